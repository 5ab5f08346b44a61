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
    const PdfPageBox& box = boxes[i];
    if (box.width <= 0 || box.height <= 0) return PdfDrawn::Damaged;
    double dpi = geometry.widthDots * 72.0 / box.width;
    uint32_t left = 0;
    if (box.height * dpi / 72.0 > geometry.maxRows) {
      if (!geometry.shrinkLongPages) return PdfDrawn::PageTooLong;
      dpi = geometry.maxRows * 72.0 / box.height;
      left += static_cast<uint32_t>((geometry.widthDots - box.width * dpi / 72.0) / 2);
    }
    std::unique_ptr<poppler::page> page(pdf.document->create_page(static_cast<int>(i)));
    if (!page) return PdfDrawn::Damaged;
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return PdfDrawn::Damaged;
    const uint32_t height = std::min(static_cast<uint32_t>(image.height()), geometry.maxRows);
    const uint32_t width = std::min(static_cast<uint32_t>(image.width()),
                                    geometry.widthDots - left);
    rows.assign(size_t{geometry.bytesPerLine} * height, 0);
    for (uint32_t y = 0; y < height; ++y)
      DitherGrayRow(reinterpret_cast<const unsigned char*>(image.const_data()) +
                        size_t{y} * static_cast<size_t>(image.bytes_per_row()),
                    width, y, left, rows.data() + size_t{y} * geometry.bytesPerLine);
    if (!takePage(rows.data(), height)) return PdfDrawn::Stopped;
  }
  return PdfDrawn::Ok;
}
