// PDF pages drawn for the roll by poppler: each page fitted to the printable
// width from its top, in gray a band at a time, then ordered-dithered to
// dots. No Ghostscript or pdftopdf process to start, which is most of the
// time a short receipt takes. Nothing here uses libcups, whose loading
// would cost each PDF job another few milliseconds in halvorn-pdf-raster.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
// poppler's own renderer, below its C++ interface: one renderer kept for
// every band of a document keeps its fonts and drawn glyphs, which the
// interface makes anew for each drawing.
#include <GfxState.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "layout/layout.h"

struct PdfDocument {
  std::unique_ptr<poppler::document> document;
  // The same file for the renderer; after the document, which holds the
  // library's global settings that it needs, so that it goes first.
  std::unique_ptr<PDFDoc> pages;
};

void PdfDocumentDelete::operator()(PdfDocument* pdf) const noexcept { delete pdf; }

namespace {

// poppler's own complaints about a damaged file: for the debug log only.
void PopplerMessage(const std::string& message, void*) {
  std::fprintf(stderr, "DEBUG: poppler: %s\n", message.c_str());
}

// The left and right edges of an upright page's text, in points from its
// left edge; a right edge of -1 for a page without text (a picture is
// fitted whole) or a turned page.
void MeasureText(const poppler::page& page, PdfPageBox& box) {
  box.textRight = -1;
  if (page.orientation() != poppler::page::portrait) return;
  box.textLeft = box.width;
  for (const poppler::text_box& text : page.text_list()) {
    box.textLeft = std::min(box.textLeft, text.bbox().left());
    box.textRight = std::max(box.textRight, text.bbox().right());
  }
}

// poppler's renderer, but for its last pass over every pixel of the band,
// which lays the paper under the drawing: the dither does that, and only
// where something was drawn.
class BandRenderer : public SplashOutputDev {
 public:
  using SplashOutputDev::SplashOutputDev;
  void endPage() override {}
};

}  // namespace

PdfDocumentHandle OpenPdf(const std::string& path) {
  poppler::set_debug_error_function(PopplerMessage, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document || document->is_locked() || document->pages() <= 0) return nullptr;
  PdfDocumentHandle pdf(new PdfDocument);
  pdf->document = std::move(document);
  pdf->pages = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
  if (!pdf->pages->isOk() || pdf->pages->getNumPages() != pdf->document->pages()) return nullptr;
  return pdf;
}

std::vector<PdfPageBox> PdfPageBoxes(const PdfDocument& pdf) {
  std::vector<PdfPageBox> boxes;
  for (int i = 0; i < pdf.document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(pdf.document->create_page(i));
    if (!page) return {};
    const poppler::rectf crop = page->page_rect(poppler::crop_box);
    PdfPageBox box{std::fabs(crop.width()), std::fabs(crop.height())};
    const poppler::page::orientation_enum turn = page->orientation();
    if (turn == poppler::page::landscape || turn == poppler::page::seascape)
      std::swap(box.width, box.height);
    boxes.push_back(box);
  }
  return boxes;
}

PdfPlacement PlacePdfPage(const PdfPageBox& page, const PdfGeometry& geometry) {
  // A word processor puts a document whose paper the driver lacks on
  // office paper at 1:1 from its left edge: the document's own width is
  // then its text's right edge plus the same margin as at its left.
  double width = page.width;
  const double document = page.textRight + page.textLeft;
  constexpr double kCentimetre = 72 / 2.54;
  if (geometry.officePaper && page.textRight >= 0 && document < page.width - kCentimetre)
    width = document;
  PdfPlacement placement;
  placement.dpi = geometry.widthDots * 72.0 / width;
  if (geometry.paperDots >= geometry.widthDots && geometry.dpi > 0) {
    // A page as wide as the roll, give or take the millimetre programs
    // round a paper size to, is the paper the user laid it out on; any
    // other page was laid out for other paper, and is fitted whole.
    const double natural = width * geometry.dpi / 72.0;
    const double slack = geometry.dpi / 25.4;  // 1 mm
    if (natural >= geometry.widthDots && std::fabs(natural - geometry.paperDots) <= slack) {
      placement.dpi = geometry.dpi;
      placement.shift = -static_cast<int32_t>(std::lround((natural - geometry.widthDots) / 2));
    }
  }
  if (page.height * placement.dpi / 72.0 > geometry.maxRows) {
    placement.tooLong = !geometry.shrinkLongPages;
    const double dpi = geometry.maxRows * 72.0 / page.height;
    placement.shift =
        static_cast<int32_t>(std::floor((geometry.widthDots - width * dpi / 72.0) / 2));
    placement.dpi = dpi;
  }
  return placement;
}

namespace {

// Where a placed page is drawn: its resolution, the columns of poppler's
// drawing of it that fall left of the head (skipDots) and the head's dot
// that its first drawn column lands on (leftDots), and its size in dots,
// as poppler sizes a whole page.
struct PdfPagePlacement {
  double dpi = 0;
  uint32_t skipDots = 0, leftDots = 0, widthDots = 0, rows = 0;
};
PdfDrawn PlaceForDrawing(const PdfPageBox& box, const PdfGeometry& geometry,
                         PdfPagePlacement& placement) {
  if (box.width <= 0 || box.height <= 0) return PdfDrawn::Damaged;
  const PdfPlacement placed = PlacePdfPage(box, geometry);
  if (placed.tooLong) return PdfDrawn::PageTooLong;
  const uint32_t skip = placed.shift < 0 ? static_cast<uint32_t>(-placed.shift) : 0;
  const uint32_t left = placed.shift > 0 ? static_cast<uint32_t>(placed.shift) : 0;
  if (left >= geometry.widthDots) return PdfDrawn::Damaged;
  const double dotsPerPoint = placed.dpi / 72.0;
  const double width = dotsPerPoint * box.width + 0.5, rows = dotsPerPoint * box.height + 0.5;
  if (width < 1 + skip || rows < 1) return PdfDrawn::Damaged;
  placement.dpi = placed.dpi;
  placement.skipDots = skip;
  placement.leftDots = left;
  placement.widthDots =
      std::min(static_cast<uint32_t>(width) - skip, geometry.widthDots - left);
  placement.rows = std::min(static_cast<uint32_t>(rows), geometry.maxRows);
  return PdfDrawn::Ok;
}

// What a page holds, for how it is drawn. Filled in black and white only:
// every fill and text black or white, opaque, and no picture, shading or
// Type 3 glyph (whose scaled pixels come in gray), nor stroke (which
// poppler draws a dot thinner in one bit); such a page, drawn by poppler in
// one bit, has the dots of its gray drawing dithered, at a fraction of the
// work. Drawn whole: a page with a shading, a pattern or a Type 3 glyph,
// whose dots poppler moves at the edge of a band (a clipped shading does).
class PageScan : public OutputDev {
 public:
  explicit PageScan(bool askWhole) : askWhole_(askWhole) {}
  bool BlackAndWhite() const { return blackAndWhite_; }
  bool DrawnWhole() const { return drawnWhole_; }
  // Nothing more to learn from the rest of the page.
  bool Known() const { return !blackAndWhite_ && (drawnWhole_ || !askWhole_); }

  bool upsideDown() override { return true; }
  bool useDrawChar() override { return false; }
  bool interpretType3Chars() override { return true; }
  // Patterns and shadings are no black and white; neither is a Type 3
  // glyph, whose drawing poppler keeps as a picture.
  bool useShadedFills(int) override { return true; }
  bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return Whole(); }
  bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return Whole(); }
  bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return Whole(); }
  bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override { return Whole(); }
  bool patchMeshShadedFill(GfxState*, GfxPatchMeshShading*) override { return Whole(); }
  bool useTilingPatternFill() override { return true; }
  bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern*, const double*, int, int, int,
                         int, double, double) override {
    return Whole();
  }
  bool beginType3Char(GfxState*, double, double, double, double, CharCode, const Unicode*,
                      int) override {
    return Whole();
  }
  void stroke(GfxState*) override { blackAndWhite_ = false; }
  void fill(GfxState* state) override { CheckFill(state); }
  void eoFill(GfxState* state) override { CheckFill(state); }
  void beginStringOp(GfxState* state) override {
    const int mode = state->getRender() & 3;  // 0 filled, 3 invisible
    if (mode == 0)
      CheckFill(state);
    else if (mode != 3)
      blackAndWhite_ = false;
  }
  // Pictures: read past as poppler's own device does, for inline ones.
  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                     bool interpolate, bool inlineImg) override {
    blackAndWhite_ = false;
    OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
  }
  void setSoftMaskFromImageMask(GfxState* state, Object* ref, Stream* str, int width, int height,
                                bool invert, bool inlineImg, double* baseMatrix) override {
    blackAndWhite_ = false;
    OutputDev::setSoftMaskFromImageMask(state, ref, str, width, height, invert, inlineImg,
                                        baseMatrix);
  }
  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                 GfxImageColorMap* colorMap, bool interpolate, const int* maskColors,
                 bool inlineImg) override {
    blackAndWhite_ = false;
    OutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors,
                         inlineImg);
  }
  void drawMaskedImage(GfxState*, Object*, Stream*, int, int, GfxImageColorMap*, bool, Stream*, int,
                       int, bool, bool) override {
    blackAndWhite_ = false;
  }
  void drawSoftMaskedImage(GfxState*, Object*, Stream*, int, int, GfxImageColorMap*, bool, Stream*,
                           int, int, GfxImageColorMap*, bool) override {
    blackAndWhite_ = false;
  }
  void beginTransparencyGroup(GfxState*, const double*, GfxColorSpace*, bool, bool, bool) override {
    blackAndWhite_ = false;
  }
  void setSoftMask(GfxState*, const double*, bool, Function*, GfxColor*) override {
    blackAndWhite_ = false;
  }

 private:
  // Black or white, opaque, blended normally, no pattern, no transfer.
  bool Plain(GfxState* state, GfxColorSpace* space, const GfxColor* color, double opacity) {
    if (!space || space->getMode() == csPattern || opacity != 1 ||
        state->getBlendMode() != gfxBlendNormal || state->getTransfer()[0])
      return false;
    GfxGray gray = 0;
    space->getGray(color, &gray);
    return gray == 0 || gray == gfxColorComp1;
  }
  void CheckFill(GfxState* state) {
    if (!Plain(state, state->getFillColorSpace(), state->getFillColor(), state->getFillOpacity()))
      blackAndWhite_ = false;
  }
  // A shading, a pattern or a Type 3 glyph: the page is drawn whole, and
  // true tells poppler that the scan need not see what it is made of.
  bool Whole() {
    blackAndWhite_ = false;
    drawnWhole_ = true;
    return true;
  }
  bool askWhole_;
  bool blackAndWhite_ = true, drawnWhole_ = false;
};

// A renderer of poppler's, kept for every band and page of a document.
std::unique_ptr<BandRenderer> StartRenderer(SplashColorMode mode, PDFDoc* document) {
  SplashColor paper{0xff, 0xff, 0xff};
  auto renderer =
      std::make_unique<BandRenderer>(mode, 4, false, paper, true, splashThinLineDefault);
  renderer->setFontAntialias(false);
  renderer->setFreeTypeHinting(false, false);
  renderer->setVectorAntialias(false);
  renderer->startDoc(document);
  return renderer;
}

// The two ways a page is drawn: in gray then dithered, shapes and text in
// whole dots as Ghostscript draws them in one bit (half-covered edge dots,
// dithered, would fray every stroke) and pictures in gray for the dither;
// or a page in black and white straight in one bit.
struct PdfRenderers {
  std::unique_ptr<BandRenderer> gray, blackAndWhite;
};

// Copies width dots of a row of poppler's one-bit drawing (1 is white),
// from its dot skip on, as dots (1 is ink) from leftDots on.
void CopyBlackAndWhiteRow(const unsigned char* white, uint32_t skip, uint32_t width,
                          uint32_t leftDots, unsigned char* dots) {
  if (leftDots == 0) {
    // Whole bytes, each put together from the two bytes it straddles.
    const unsigned char* from = white + skip / 8;
    const unsigned shift = skip % 8;
    const uint32_t bytes = (width + 7) / 8;
    const uint32_t drawnBytes = (skip + width + 7) / 8 - skip / 8;
    for (uint32_t byte = 0; byte < bytes; ++byte) {
      const unsigned next = byte + 1 < drawnBytes ? from[byte + 1] : 0xFF;
      dots[byte] = static_cast<unsigned char>(~((from[byte] << shift) | (next >> (8 - shift))));
    }
    if (width % 8) dots[width / 8] &= static_cast<unsigned char>(0xFF00 >> (width % 8));
    return;
  }
  for (uint32_t x = 0; x < width; ++x)
    if (!((white[(x + skip) / 8] >> (7 - (x + skip) % 8)) & 1)) {
      const uint32_t dot = x + leftDots;
      dots[dot / 8] |= static_cast<unsigned char>(0x80 >> (dot & 7));
    }
}

// Draws a placed page band by band into 1-bit rows, handing each band on.
// Only a band's rows are ever held, so a page of metres takes no more
// memory than a short one; but a page within one band, or one the scan
// says is to be drawn whole, is drawn whole, and the columns left of the
// head passed over. A band starts at the page's first column on the head.
PdfDrawn DrawPlacedPage(PDFDoc& doc, PdfRenderers& renderers, int pageNumber,
                        const PdfPagePlacement& placement, const PdfGeometry& geometry,
                        const PdfPageSink& sink, std::vector<unsigned char>& dots) {
  // A page poppler cannot read would leave the last page's drawing.
  if (!doc.getPage(pageNumber)) return PdfDrawn::Damaged;
  // The scan stops as soon as it knows: at the first thing that is not
  // black and white, on a page within one band.
  uint32_t bandRows = std::max<uint32_t>(geometry.bandRows, 1);
  PageScan scan(placement.rows > bandRows);
  doc.displayPage(
      &scan, pageNumber, 72, 72, 0, false, true, false,
      [](void* scanned) { return static_cast<PageScan*>(scanned)->Known(); }, &scan);
  const bool blackAndWhite = scan.BlackAndWhite();
  // In one bit, eight times the rows fit in the bytes of a gray band: each
  // band of a tall receipt interprets the whole page again.
  if (blackAndWhite) bandRows = bandRows > UINT32_MAX / 8 ? UINT32_MAX : bandRows * 8;
  if (scan.DrawnWhole()) bandRows = placement.rows;
  std::unique_ptr<BandRenderer>& renderer =
      blackAndWhite ? renderers.blackAndWhite : renderers.gray;
  if (!renderer) renderer = StartRenderer(blackAndWhite ? splashModeMono1 : splashModeMono8, &doc);
  if (!sink.startPage(placement.rows)) return PdfDrawn::Stopped;
  const bool whole = placement.rows <= bandRows;
  const uint32_t skip = whole ? placement.skipDots : 0;
  for (uint32_t top = 0; top < placement.rows; top += bandRows) {
    const uint32_t rows = std::min(bandRows, placement.rows - top);
    doc.displayPageSlice(renderer.get(), pageNumber, placement.dpi, placement.dpi, 0, false, true,
                         false, whole ? -1 : static_cast<int>(placement.skipDots),
                         whole ? -1 : static_cast<int>(top),
                         whole ? -1 : static_cast<int>(placement.widthDots),
                         whole ? -1 : static_cast<int>(rows));
    const SplashBitmap* image = renderer->getBitmap();
    if (!image || image->getWidth() <= 0 || static_cast<uint32_t>(image->getHeight()) < rows ||
        (!blackAndWhite && !image->getAlphaPtr()))
      return PdfDrawn::Damaged;
    const uint32_t drawnWidth = static_cast<uint32_t>(image->getWidth());
    if (drawnWidth <= skip) return PdfDrawn::Damaged;
    const uint32_t width = std::min(drawnWidth - skip, placement.widthDots);
    dots.assign(size_t{geometry.bytesPerLine} * rows, 0);
    for (uint32_t y = 0; y < rows; ++y) {
      const unsigned char* drawn =
          image->getDataPtr() + size_t{y} * static_cast<size_t>(image->getRowSize());
      unsigned char* row = dots.data() + size_t{y} * geometry.bytesPerLine;
      if (blackAndWhite)
        CopyBlackAndWhiteRow(drawn, skip, width, placement.leftDots, row);
      else
        DitherDrawnRow(drawn + skip, image->getAlphaPtr() + size_t{y} * drawnWidth + skip, width,
                       top + y, placement.leftDots, row);
    }
    if (!sink.takeRows(dots.data(), rows)) return PdfDrawn::Stopped;
  }
  return PdfDrawn::Ok;
}

}  // namespace

PdfDrawn DrawPdfPages(const PdfDocument& pdf, const PdfGeometry& geometry,
                      const PdfPageSink& sink) {
  if (geometry.widthDots == 0 || geometry.widthDots > geometry.bytesPerLine * 8)
    return PdfDrawn::Damaged;
  const std::vector<PdfPageBox> boxes = PdfPageBoxes(pdf);
  if (boxes.empty()) return PdfDrawn::Damaged;
  PdfRenderers renderers;
  std::vector<unsigned char> dots;
  for (size_t i = 0; i < boxes.size(); ++i) {
    PdfPageBox box = boxes[i];
    if (geometry.officePaper) {
      std::unique_ptr<poppler::page> page(pdf.document->create_page(static_cast<int>(i)));
      if (!page) return PdfDrawn::Damaged;
      MeasureText(*page, box);
    }
    PdfPagePlacement placement;
    const PdfDrawn placed = PlaceForDrawing(box, geometry, placement);
    if (placed != PdfDrawn::Ok) return placed;
    const PdfDrawn drawn = DrawPlacedPage(*pdf.pages, renderers, static_cast<int>(i) + 1, placement,
                                          geometry, sink, dots);
    if (drawn != PdfDrawn::Ok) return drawn;
  }
  return PdfDrawn::Ok;
}
