// halvorn-pdf-raster: draws a PDF for the printer application, in a process
// of its own so that a document that crashes poppler, or draws for ever,
// ends only its job and never the server.
//
//   halvorn-pdf-raster DPI WIDTH-DOTS MAX-ROWS FILE
//
// Writes each page, fitted to the width from its top and dithered, as 1-bit
// CUPS raster on standard output. Exits 0 when every page is drawn, 2 when
// the PDF cannot be read or a page drawn, 3 when a page is longer than
// MAX-ROWS, 1 on a usage or write error.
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

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// What fontconfig allocates for poppler's font lookups and never frees is
// not ours to mend; the leak check at exit would fail every document.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

int main(int argc, char* argv[]) {
  uint32_t dpi = 0, width = 0, maxRows = 0;
  if (argc != 5 || !ParseCount(argv[1], 2400, dpi) || !ParseCount(argv[2], 65536, width) ||
      !ParseCount(argv[3], 1u << 24, maxRows)) {
    std::fputs("Usage: halvorn-pdf-raster DPI WIDTH-DOTS MAX-ROWS FILE\n", stderr);
    return 1;
  }
  const PdfDocumentHandle pdf = OpenPdf(argv[4]);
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
