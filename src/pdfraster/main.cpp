// halvorn-pdf-raster: draws a PDF for the receipt roll with poppler, each
// page fitted to the printable width from its top and dithered, as binary
// PBM pages on standard output, for halvorn-layout's chain and for the
// printer application. A program of its own, so that only PDF jobs load
// poppler, and a document that crashes it, or draws for ever, ends only its
// job; it links no libcups, which would cost every PDF job its loading.
//
//   halvorn-pdf-raster [--shrink-long-pages] [--paper PAPER-DOTS DPI [--office-paper]]
//                      WIDTH-DOTS MAX-ROWS FILE
//
// FILE "-" is standard input, the PDF of a stage before it.
// A page longer than MAX-ROWS at that width is shrunk to that length,
// centred, or else ends the run. With --paper, the roll is PAPER-DOTS wide
// at DPI, the printable WIDTH-DOTS centred in it: a page as wide as the
// roll prints at 1:1, its middle on the head; with --office-paper, a
// narrower document put at the left edge of office paper is placed as its
// own page would be. Exits 0 when every page is drawn, 2 when the PDF
// cannot be read or a page drawn, 3 when a page is too long, 1 on a usage
// or write error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layout/layout.h"

namespace {

// Opens the PDF at path, or on standard input for "-": poppler reads a
// file, so the input is kept in one of TMPDIR's, gone once it is open.
PdfDocumentHandle OpenInput(const char* path) {
  if (std::strcmp(path, "-") != 0) return OpenPdf(path);
  const char* tmp = getenv("TMPDIR");
  std::string spooled = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvorn-pdf-raster-XXXXXX";
  const int fd = mkstemp(spooled.data());
  if (fd < 0) return nullptr;
  char buffer[65536];
  size_t got;
  bool copied = true;
  while (copied && (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
    copied = write(fd, buffer, got) == static_cast<ssize_t>(got);
  copied = copied && !std::ferror(stdin);
  close(fd);
  PdfDocumentHandle pdf = copied ? OpenPdf(spooled) : nullptr;
  unlink(spooled.c_str());
  return pdf;
}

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
  PdfGeometry geometry;
  int first = 1;
  bool argumentsOk = true;
  if (argc > first && !std::strcmp(argv[first], "--shrink-long-pages")) {
    geometry.shrinkLongPages = true;
    ++first;
  }
  if (argc > first + 2 && !std::strcmp(argv[first], "--paper")) {
    argumentsOk = ParseCount(argv[first + 1], 65536, geometry.paperDots) &&
                  ParseCount(argv[first + 2], 10000, geometry.dpi);
    first += 3;
    if (argc > first && !std::strcmp(argv[first], "--office-paper")) {
      geometry.officePaper = true;
      ++first;
    }
  }
  if (!argumentsOk || argc - first != 3 || !ParseCount(argv[first], 65536, geometry.widthDots) ||
      !ParseCount(argv[first + 1], 1u << 24, geometry.maxRows)) {
    std::fputs("Usage: halvorn-pdf-raster [--shrink-long-pages] [--paper PAPER-DOTS DPI "
               "[--office-paper]] WIDTH-DOTS MAX-ROWS FILE\n",
               stderr);
    return 1;
  }
  const PdfDocumentHandle pdf = OpenInput(argv[first + 2]);
  if (!pdf) {
    std::fputs("DEBUG: halvorn-pdf-raster: poppler cannot read the PDF\n", stderr);
    return 2;
  }
  geometry.bytesPerLine = (geometry.widthDots + 7) / 8;
  // Each page goes out band by band as it is drawn: its length is known
  // before its first row.
  bool written = true;
  PdfPageSink sink;
  sink.startPage = [&](uint32_t rowCount) {
    return written = std::printf("P4\n%u %u\n", geometry.widthDots, rowCount) > 0;
  };
  sink.takeRows = [&](const unsigned char* rows, uint32_t rowCount) {
    return written = std::fwrite(rows, geometry.bytesPerLine, rowCount, stdout) == rowCount;
  };
  const PdfDrawn drawn = DrawPdfPages(*pdf, geometry, sink);
  written = std::fflush(stdout) == 0 && written;
  if (!written) return 1;
  if (drawn == PdfDrawn::PageTooLong)
    std::fputs("DEBUG: halvorn-pdf-raster: a page is too long to print\n", stderr);
  else if (drawn != PdfDrawn::Ok)
    std::fputs("DEBUG: halvorn-pdf-raster: a page could not be drawn\n", stderr);
  return drawn == PdfDrawn::Ok ? 0 : drawn == PdfDrawn::PageTooLong ? 3 : 2;
}
