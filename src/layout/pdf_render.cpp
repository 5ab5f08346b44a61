// PDF pages drawn for the roll by poppler: each page fitted to the printable
// width from its top, in gray, then ordered-dithered to dots. No Ghostscript
// or pdftopdf process to start, which is most of the time a short receipt
// takes. Nothing here uses libcups, whose loading would cost each PDF job
// another few milliseconds in halvorn-pdf-raster.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "layout/layout.h"

struct PdfDocument {
  std::unique_ptr<poppler::document> document;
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

}  // namespace

PdfDocumentHandle OpenPdf(const std::string& path) {
  poppler::set_debug_error_function(PopplerMessage, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document || document->is_locked() || document->pages() <= 0) return nullptr;
  PdfDocumentHandle pdf(new PdfDocument);
  pdf->document = std::move(document);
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

PdfDrawn DrawPdfPages(const PdfDocument& pdf, const PdfGeometry& geometry,
                      const PdfPageSink& takePage) {
  if (geometry.widthDots == 0 || geometry.widthDots > geometry.bytesPerLine * 8)
    return PdfDrawn::Damaged;
  const std::vector<PdfPageBox> boxes = PdfPageBoxes(pdf);
  if (boxes.empty()) return PdfDrawn::Damaged;
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  // Shapes and text in whole dots, as Ghostscript draws them in one bit:
  // half-covered edge dots, dithered, would fray every stroke. Pictures
  // still come in gray, for the dither.
  renderer.set_render_hint(poppler::page_renderer::antialiasing, false);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, false);
  std::vector<unsigned char> rows;
  for (size_t i = 0; i < boxes.size(); ++i) {
    PdfPageBox box = boxes[i];
    if (box.width <= 0 || box.height <= 0) return PdfDrawn::Damaged;
    std::unique_ptr<poppler::page> page(pdf.document->create_page(static_cast<int>(i)));
    if (!page) return PdfDrawn::Damaged;
    if (geometry.officePaper) MeasureText(*page, box);
    const PdfPlacement placement = PlacePdfPage(box, geometry);
    if (placement.tooLong) return PdfDrawn::PageTooLong;
    const double dpi = placement.dpi;
    // The image's columns that fall on the head, and the head's dot the first lands on.
    const uint32_t skip = placement.shift < 0 ? static_cast<uint32_t>(-placement.shift) : 0;
    const uint32_t left = placement.shift > 0 ? static_cast<uint32_t>(placement.shift) : 0;
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return PdfDrawn::Damaged;
    const uint32_t height = std::min(static_cast<uint32_t>(image.height()), geometry.maxRows);
    const uint32_t imageWidth = static_cast<uint32_t>(image.width());
    const uint32_t width =
        std::min(imageWidth > skip ? imageWidth - skip : 0, geometry.widthDots - left);
    rows.assign(size_t{geometry.bytesPerLine} * height, 0);
    for (uint32_t y = 0; y < height; ++y)
      DitherGrayRow(reinterpret_cast<const unsigned char*>(image.const_data()) +
                        size_t{y} * static_cast<size_t>(image.bytes_per_row()) + skip,
                    width, y, left, rows.data() + size_t{y} * geometry.bytesPerLine);
    if (!takePage(rows.data(), height)) return PdfDrawn::Stopped;
  }
  return PdfDrawn::Ok;
}
