// halvorn-pdf-raster: draws a PDF for the receipt roll with poppler, each
// page fitted to the printable width from its top and dithered, as 1-bit
// CUPS raster on standard output. A program of its own, so that only PDF
// jobs load poppler, and a document that crashes it, or draws for ever,
// ends only its job.
//
//   halvorn-pdf-raster job user title copies options file
//     A stage of halvorn-layout's chain: the raster of the PPD in PPD, each
//     page cut to its ink. Exits 0, or 1 with the reason in the debug log.
//   halvorn-pdf-raster --for-app DPI WIDTH-DOTS MAX-ROWS FILE
//     For the printer application: pages WIDTH-DOTS wide. Exits 0 when every
//     page is drawn, 2 when the PDF cannot be read or a page drawn, 3 when a
//     page is longer than MAX-ROWS, 1 on a usage or write error.
#include <cups/raster.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "layout/layout.h"

namespace {

bool ParseCount(const char* text, uint32_t max, uint32_t& value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (!*text || *end || parsed == 0 || parsed > max) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

int DrawForApp(uint32_t dpi, uint32_t width, uint32_t maxRows, const char* path) {
  const PdfDocumentHandle pdf = OpenPdf(path);
  if (!pdf) return 2;
  RasterHandle output(cupsRasterOpen(1, CUPS_RASTER_WRITE));
  if (!output) return 1;
  cups_page_header2_t header{};
  header.HWResolution[0] = header.HWResolution[1] = dpi;
  header.cupsWidth = width;
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
  header.cupsBytesPerLine = (width + 7) / 8;
  header.cupsColorSpace = CUPS_CSPACE_K;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.PageSize[0] = (width * 72 + dpi - 1) / dpi;
  PdfGeometry geometry;
  geometry.widthDots = width;
  geometry.bytesPerLine = header.cupsBytesPerLine;
  geometry.maxRows = maxRows;
  bool written = true;
  const PdfDrawn drawn = DrawPdfPages(*pdf, geometry, [&](const unsigned char* rows,
                                                          uint32_t rowCount) {
    header.cupsHeight = rowCount;
    header.PageSize[1] = (rowCount * 72 + dpi - 1) / dpi;
    written = cupsRasterWriteHeader2(output.get(), &header) &&
              cupsRasterWritePixels(output.get(), const_cast<unsigned char*>(rows),
                                    rowCount * header.cupsBytesPerLine) != 0;
    return written;
  });
  if (!written) return 1;
  return drawn == PdfDrawn::Ok ? 0 : drawn == PdfDrawn::PageTooLong ? 3 : 2;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// What fontconfig allocates for poppler's font lookups and never frees is
// not ours to mend; the leak check at exit would fail every document.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

int main(int argc, char* argv[]) {
  uint32_t dpi = 0, width = 0, maxRows = 0;
  if (argc == 6 && !std::strcmp(argv[1], "--for-app") && ParseCount(argv[2], 2400, dpi) &&
      ParseCount(argv[3], 65536, width) && ParseCount(argv[4], 1u << 24, maxRows))
    return DrawForApp(dpi, width, maxRows, argv[5]);
  if (argc == 7) {
    if (RenderPdfDocument(argv[6], argv[5], 1)) return 0;
    std::fputs("DEBUG: halvorn-pdf-raster: the PDF could not be drawn\n", stderr);
    return 1;
  }
  std::fputs("Usage: halvorn-pdf-raster job user title copies options file\n"
             "       halvorn-pdf-raster --for-app DPI WIDTH-DOTS MAX-ROWS FILE\n",
             stderr);
  return 1;
}
