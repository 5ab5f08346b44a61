// Document layout for the receipt roll: the stock CUPS filters that turn a
// document into raster, run with receipt defaults, and the cut of each page
// of a continuous roll to the length of what is printed on it.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Banner: CUPS's test page and banner pages, a file naming a PDF template
// that CUPS's bannertopdf lays out on the job's page.
enum class DocumentKind { Pdf, Text, Image, Banner };

// A page's width and height in points, and the left and right edges of
// its text, in points from its left edge (textRight -1 when not measured).
struct PdfPageBox {
  double width = 0, height = 0;
  double textLeft = 0, textRight = -1;
};

// Text documents. CUPS's texttopdf ends a document at the first byte
// sequence it cannot map, draws empty boxes for what its fonts lack and
// overlaps wide characters, so text is drawn here, cell by cell, straight
// into raster for the printer's filter.

// The characters of a text document: UTF-8, UTF-16 with a byte order mark,
// or Windows-1252 when the bytes are plainly that (no UTF-8 character in
// them, and letters around the bytes UTF-8 cannot read). Bytes that are
// not valid are U+FFFD, and strayBytes counts them.
std::u32string DecodeText(const unsigned char* bytes, size_t size, size_t* strayBytes = nullptr);

// True for bytes that are no text at all (random or binary data): a quarter
// of them are stray bytes or control characters, 3 % or more control
// characters.
bool LooksLikeNoDocument(const unsigned char* bytes, size_t size);

// A character on a printed line: two cells wide or one, with the mark that
// combines with it.
struct TextCell {
  char32_t ch;
  char32_t mark;
  uint8_t width;
};
struct TextLine {
  std::vector<TextCell> cells;  // in the order they print, left to right
  bool newPage = false;         // a form feed came before it
};

// Calls emit with each line that the text prints at that many columns:
// control characters dropped, tabs to every 8th column, LF, CR LF, CR and
// form feeds ending lines, long lines wrapped, Arabic letters joined,
// right-to-left runs in reading order. Stops when emit returns false.
void ForEachTextLine(const std::u32string& text, uint32_t columns,
                     const std::function<bool(const TextLine&)>& emit);

// Where text goes on the page, in dots: from the PPD's page size and
// resolution and the job's cpi, lpi and page-left/right/top/bottom.
struct TextGeometry {
  uint32_t widthDots = 0;   // of a raster row
  uint32_t pageRows = 0;    // of the page size
  bool continuous = false;  // pages as long as their lines
  uint32_t dpi = 0;
  double cellDots = 0;  // a column
  double lineDots = 0;  // a line
  uint32_t leftDots = 0, topDots = 0, bottomDots = 0;
  uint32_t columns = 0;
};
TextGeometry TextGeometryFor(ppd_file_t* ppd, int numOptions, cups_option_t* options);

// Draws a text document page by page at a geometry, in rows of bytesPerLine
// bytes (1 bit per dot, 1 is ink), handing each page's rows to takePage;
// the way in for a front end without a PPD. A continuous page is as long
// as its lines. False when no font is found or takePage returns false.
using TextPageSink = std::function<bool(const unsigned char* rows, uint32_t rowCount)>;
bool DrawTextPages(const std::u32string& text, const TextGeometry& geometry, uint32_t bytesPerLine,
                   const TextPageSink& takePage);

// Draws a text document as 1-bit CUPS raster pages on outputFd, with the
// fonts that fontconfig finds (a character that none has prints as U+FFFD).
// False when the raster cannot be written.
bool WriteTextRaster(const std::u32string& text, ppd_file_t* ppd, int numOptions,
                     cups_option_t* options, int outputFd);

// The kind of a document from its first bytes. The scheduler's CONTENT_TYPE
// names the job's original format, not what reaches this step (PostScript
// arrives here as PDF), and the PPD sends only PDF, images and text here.
DocumentKind DocumentKindOf(const unsigned char* head, size_t length);

// The options the job did not set that make its kind of document print
// right on a receipt roll, as "name=value" words. An image prints one pixel
// per dot when it fits the roll's width, else scaled down to that width.
std::vector<std::string> ReceiptDefaults(DocumentKind kind, int numOptions, cups_option_t* options,
                                         bool imageFitsWidth);

// The page size of the PDF template that a banner file names, in points,
// from the template's first MediaBox (a name without a folder is in
// dataDir's "data" folder, as bannertopdf finds it); zero when there is
// none to read.
PdfPageBox BannerTemplateSize(const std::string& bannerPath, const std::string& dataDir);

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

// The PPD's roll "as long as the document" when the job's page size is
// office paper (A4, Letter), which programs lay documents out on when they
// find it among the printer's sizes: the chain lays such a job out on that
// roll instead, each page fitted to the printable width and cut to its ink.
// Empty for any other page size.
std::string RollForOfficePaper(ppd_file_t* ppd);

// PDF documents, drawn by poppler in halvorn-pdf-raster rather than by the
// stock filters when the job leaves their layout to the receipt defaults
// (a program of its own, so that only PDF jobs load poppler).
struct PdfDocument;  // a PDF that poppler has read
struct PdfDocumentDelete {
  void operator()(PdfDocument* pdf) const noexcept;
};
using PdfDocumentHandle = std::unique_ptr<PdfDocument, PdfDocumentDelete>;

// The PDF at path, or null when poppler cannot read it (damaged, locked or
// without pages). poppler's messages go to stderr as debug lines.
PdfDocumentHandle OpenPdf(const std::string& path);

// The size of each page as it prints, in points: its crop box, turned by
// the page's rotation. Empty when a page cannot be read.
std::vector<PdfPageBox> PdfPageBoxes(const PdfDocument& pdf);

// Where the pages go: widthDots wide, in rows of bytesPerLine
// bytes, no page longer than maxRows. A longer page is PageTooLong, or with
// shrinkLongPages made as long as maxRows and centred, as CUPS fits a page.
// paperDots is the roll's own width at dpi, the printable width centred in
// it; 0 when not known, and then every page is fitted to the width.
// officePaper: the program laid the job out on office paper (A4, Letter),
// as a word processor does with a receipt whose paper the driver lacks: at
// 1:1 from the paper's left edge.
// A page is drawn bandRows rows at a time in gray, eight times as many in
// black and white: each band interprets the whole page again, so bands are
// few, and 4096 rows of 576 dots hold 5 MiB in gray.
constexpr uint32_t kPdfBandRows = 4096;
struct PdfGeometry {
  uint32_t widthDots = 0, bytesPerLine = 0, maxRows = 0;
  bool shrinkLongPages = false;
  uint32_t paperDots = 0, dpi = 0;
  bool officePaper = false;
  uint32_t bandRows = kPdfBandRows;
};

// Where a page of that size lands on the head: drawn at dpi, its column
// shift on the head's first dot (negative where its left edge falls on
// the strip the head cannot reach). A page laid out on the roll's width
// (within 1 mm) prints at 1:1 with its middle on the head, the strips lost
// evenly at both sides. On office paper, a narrower document the program
// put at its left edge (its text in the left part, as wide as the text's
// right edge plus its left margin) is placed as that document's own page
// would be. Any other page, wider or narrower, is fitted to the printable
// width; one longer than maxRows is shrunk to it (with shrinkLongPages) and
// centred.
struct PdfPlacement {
  double dpi = 0;
  int32_t shift = 0;
  bool tooLong = false;
};
PdfPlacement PlacePdfPage(const PdfPageBox& page, const PdfGeometry& geometry);
enum class PdfDrawn { Ok, PageTooLong, Damaged, Stopped };

// Draws each page fitted to the width, from its top, as long as its shape
// makes it, ordered-dithered to 1-bit rows (1 is ink; white stays white):
// startPage is told each page's row count, then takeRows gets its rows in
// bands, top down. Either stops the drawing by returning false.
struct PdfPageSink {
  std::function<bool(uint32_t rowCount)> startPage;
  std::function<bool(const unsigned char* rows, uint32_t rowCount)> takeRows;
};
PdfDrawn DrawPdfPages(const PdfDocument& pdf, const PdfGeometry& geometry, const PdfPageSink& sink);

// The project's 16 x 16 ordered dither: one row of 8-bit gray (0 black,
// width pixels, row y of the picture) ORed into 1-bit dots from dot
// leftDots on. White is never dotted, black always.
void DitherGrayRow(const unsigned char* gray, uint32_t width, uint32_t y, uint32_t leftDots,
                   unsigned char* dots);
// The same for what poppler drew on a band without its paper: gray where
// alpha (0 where nothing was drawn, 255 where something opaque was) says,
// laid on white paper as poppler lays it.
void DitherDrawnRow(const unsigned char* gray, const unsigned char* alpha, uint32_t width,
                    uint32_t y, uint32_t leftDots, unsigned char* dots);

// PNG and JPEG pictures as 8-bit gray (0 black), rows from the top: colour
// by its luminance, transparency over white, 16 bits cut to 8. Each reader
// stops at the first damaged byte and decodes no pixel of a picture that is
// empty or larger than maxPixels; a JPEG in CMYK is refused as a bad header.
// libpng's and libjpeg's own messages go to the notes, when given, as lines
// "PNG: text" and "JPEG: text" (isError false for a warning that did not end
// the reading).
struct GrayPicture {
  uint32_t width = 0, height = 0;
  std::vector<unsigned char> pixels;
};
enum class PictureRead { Ok, OutOfMemory, BadHeader, TooLarge, BadData };
struct PictureNotes {
  void (*write)(void* context, bool isError, const char* line) = nullptr;
  void* context = nullptr;
};
// A picture width x height made outWidth wide (no wider than it is): its
// height then, at least 1; and its row y at that size, each pixel the mean
// of the pixels it covers, into outWidth bytes of line.
uint32_t ShrunkHeight(uint32_t width, uint32_t height, uint32_t outWidth);
void ShrinkGrayRow(const unsigned char* gray, uint32_t width, uint32_t height, uint32_t outWidth,
                   uint32_t outHeight, uint32_t y, unsigned char* line);
PictureRead ReadPngPicture(FILE* file, uint64_t maxPixels, GrayPicture& picture,
                           PictureNotes notes = {});
PictureRead ReadJpegPicture(FILE* file, uint64_t maxPixels, GrayPicture& picture,
                            PictureNotes notes = {});

// halvorn-pdf-raster for the programs that run it themselves (the printer
// application, halvorn-logo): beside the running program in a build, else
// where the classic queue's filters are installed.
std::string PdfRasterProgram();
// A run of it, arguments[0] the program: its pages come through output,
// and execErrors carries the errno of an execv that failed (a successful
// one closes it), the run then ending with kPdfRasterNotRun. Its CPU time
// is bounded by cpuSeconds, its memory by 1 GiB. False with errno set when
// it cannot be started; else the caller closes both descriptors and
// collects pid.
constexpr int kPdfRasterNotRun = 127;
struct PdfRasterRun {
  pid_t pid = -1;
  int output = -1, execErrors = -1;
};
bool StartPdfRaster(const std::vector<std::string>& arguments, unsigned cpuSeconds,
                    PdfRasterRun& run);

// The pages between halvorn-pdf-raster and its readers: binary PBM ("P4"
// and the width and height, then the rows, 1 is ink), one after another.
// The header of the next page from nextByte (which gives -1 at the end);
// false at the end of the stream or for anything else.
bool ReadPbmHeader(const std::function<int()>& nextByte, uint32_t& width, uint32_t& height);

// Copies PBM pages from inputFd to outputFd as 1-bit CUPS raster pages of
// the PPD's marked page size and the job's options (the printable area),
// each cut to its ink. False when the input is not such pages, a page is
// wider than the printable width, or a write fails.
bool PbmToRaster(int inputFd, int outputFd, ppd_file_t* ppd, int numOptions,
                 cups_option_t* options);

// PbmToRaster for the PPD in the environment's PPD and the job's options
// (for the chain's stage after halvorn-pdf-raster).
bool RasterPdfPages(const std::string& options, int inputFd, int outputFd);

// True when the PDF job on this PPD and options is drawn by
// halvorn-pdf-raster: a continuous roll, one copy, and no option that lays
// out pages (scaling, number-up, page ranges, turning, placing, mirroring).
// Else the stock filters lay it out.
bool DrawsPdfItself(ppd_file_t* ppd, int numOptions, cups_option_t* options, const char* copies);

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
  std::string program;       // full path
  bool trimsPages = false;   // runs TrimRasterStream in a child instead
  bool rendersText = false;  // runs WriteTextRaster in a child instead
  // What the job's message says when this stage fails on its own (the key
  // of a localized message); the stock filters' own error lines name the
  // spool file and the library's reason, so they go to the debug log.
  const char* failure = nullptr;
  bool rastersPages = false;  // runs RasterPdfPages in a child instead
  // A program of ours with its own arguments (the document comes after
  // them), rather than a CUPS filter's.
  std::vector<std::string> arguments;
  // The printer's filter is one built from this source: its engine runs in
  // a child of ours, which saves loading libcups again for every job.
  bool runsEngine = false;
  bool clearsTimeOut = false;  // as brontel does at the end of a job
  // Options added to the job's for this stage alone.
  std::string extraOptions;
};
// How halvorn-pdf-raster draws a job's PDF: the printable width, the
// roll's length, to which a longer page is shrunk, and the roll's own width
// at the printer's resolution (the printable width centred in it). A banner
// is laid out on bannerPageSize (a PageSize option) when it is not empty.
struct PdfDrawing {
  uint32_t widthDots = 0, maxRows = 0;
  uint32_t paperDots = 0, dpi = 0;
  bool officePaper = false;  // the job's paper is office paper (PdfGeometry)
  std::string bannerPageSize;
};
std::vector<ChainStage> PlanChain(DocumentKind kind, const std::string& filterDir,
                                  const std::string& printerFilter, bool continuous,
                                  const PdfDrawing* drawsPdf = nullptr);

// Runs the chain: the first stage reads the document (stdin, or the file in
// argv[6]), the last writes to stdout; SIGTERM is passed on to every stage.
// 0 when every stage succeeded; else one error line says why.
int RunChain(const std::vector<ChainStage>& stages, int argc, char* argv[],
             const std::string& options);

// Calls use with the PPD in the environment's PPD, its defaults and the
// job's options marked, and those options; false without a PPD.
bool WithJobPpd(const std::string& options,
                const std::function<bool(ppd_file_t*, int, cups_option_t*)>& use);

// Draws the text document at path as raster on outputFd for the PPD in the
// environment's PPD and the job's options (for the chain's text stage).
bool RenderTextDocument(const std::string& path, const std::string& options, int outputFd);

// The filter's entry: job user title copies options [file], with PPD,
// CONTENT_TYPE and CUPS_SERVERBIN from the scheduler.
int RunLayout(int argc, char* argv[]);
