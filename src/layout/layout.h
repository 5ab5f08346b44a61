// Document layout for the receipt roll: the stock CUPS filters that turn a
// document into raster, run with receipt defaults, and the cut of each page
// of a continuous roll to the length of what is printed on it.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class DocumentKind { Pdf, Text, Image };

// The kind of a document from its first bytes. The scheduler's CONTENT_TYPE
// names the job's original format, not what reaches this step (PostScript
// arrives here as PDF), and the PPD sends only PDF, images and text here.
DocumentKind DocumentKindOf(const unsigned char* head, size_t length);

// The options the job did not set that make its kind of document print
// right on a receipt roll, as "name=value" words. An image prints one pixel
// per dot when it fits the roll's width, else scaled down to that width.
std::vector<std::string> ReceiptDefaults(DocumentKind kind, int numOptions, cups_option_t* options,
                                         bool imageFitsWidth);

// The width in pixels of a PNG, GIF or JPEG file; 0 when it cannot tell.
uint32_t ImagePixelWidth(const std::string& path);

// The printable width of the job's page size in dots, and the resolution.
struct PageDots {
  uint32_t dots = 0;
  uint32_t dpi = 0;
};
PageDots PageWidthDots(ppd_file_t* ppd);

// True when the job's page size is a continuous roll (the PPD's
// "...Continuous" sizes or a custom size): its pages are cut to their ink.
bool IsContinuousPageSize(ppd_file_t* ppd);

// The program of the PPD's cupsFilter2 line for CUPS raster: the printer's
// filter. Empty when there is none.
std::string RasterFilterOf(ppd_file_t* ppd);

// The rows of a page that carry ink: [first, first + count).
struct InkedRows {
  uint32_t first = 0;
  uint32_t count = 0;
};
InkedRows FindInkedRows(const unsigned char* page, uint32_t bytesPerLine, uint32_t rows);

// Copies a CUPS raster stream, each page cut to its inked rows (one blank
// row for a blank page). False when the input is not raster or a write fails.
bool TrimRasterStream(int inputFd, int outputFd);

// The programs of the chain for a document kind, in order, from the stock
// filters in filterDir and the printer's filter.
struct ChainStage {
  std::string program;      // full path
  bool trimsPages = false;  // runs TrimRasterStream in a child instead
};
std::vector<ChainStage> PlanChain(DocumentKind kind, const std::string& filterDir,
                                  const std::string& printerFilter, bool continuous);

// Runs the chain: the first stage reads the document (stdin, or the file in
// argv[6]), the last writes to stdout; SIGTERM is passed on to every stage.
// 0 when every stage succeeded.
int RunChain(const std::vector<ChainStage>& stages, int argc, char* argv[],
             const std::string& options);

// The filter's entry: job user title copies options [file], with PPD,
// CONTENT_TYPE and CUPS_SERVERBIN from the scheduler.
int RunLayout(int argc, char* argv[]);
