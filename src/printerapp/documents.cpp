// The documents the printers take besides their own commands, each read
// from the spool by code that stops at the first damaged byte and printed
// through the receipt callbacks: PWG and Apple raster, PNG and JPEG images,
// and plain text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "pageoutput/pageoutput.h"
#include "printerapp/printerapp.h"

namespace {

struct OptionsDelete {
  void operator()(pappl_pr_options_t* options) const noexcept {
    papplJobDeletePrintOptions(options);
  }
};
using OptionsHandle = std::unique_ptr<pappl_pr_options_t, OptionsDelete>;

struct Descriptor {
  explicit Descriptor(const char* path) : fd(path ? open(path, O_RDONLY) : -1) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// The largest image decoded, as 8-bit gray: as much as the tallest page.
constexpr uint64_t kMaxImagePixels = 256ull * 1024 * 1024;
// The longest page: 5 m, as the PPDs' custom size.
constexpr uint32_t kMaxPageRows = 5000 * 8;

// Ends the job with the reason a client can read, and the message the log
// and the web page show.
bool Fail(pappl_job_t* job, pappl_jreason_t reason, const char* message) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message);
  papplJobSetMessage(job, "%s", message);
  papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
  return false;
}

// One row of 8-bit gray (0 black) as dots, through the job's dither matrix.
// Strictly darker than the threshold, so that white is never dotted even
// where the matrix holds 255, and a threshold of at least 1, so that black
// is dotted even where it holds 0.
void DitherRow(const unsigned char* gray, uint32_t width, uint32_t y, bool blackIsHigh,
               const pappl_dither_t& dither, unsigned char* dots) {
  const unsigned char* thresholds = dither[y & 15];
  for (uint32_t x = 0; x < width; ++x) {
    const unsigned char level = blackIsHigh ? static_cast<unsigned char>(255 - gray[x]) : gray[x];
    const unsigned char threshold = std::max<unsigned char>(thresholds[x & 15], 1);
    if (level < threshold) dots[x / 8] |= static_cast<unsigned char>(0x80 >> (x & 7));
  }
}

// An enum field of a header as the number the document holds: any value
// may be there, and not all are values of the enum.
template <typename Enum>
unsigned Raw(const Enum& field) {
  unsigned value = 0;
  static_assert(sizeof field == sizeof value);
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// The job's print options with the page narrowed to the head's printable
// width: PAPPL makes the page as wide as the media, the roll, whose strips
// at both sides the head cannot reach. Null when out of memory.
OptionsHandle CreateHeadOptions(pappl_job_t* job, unsigned pages) {
  OptionsHandle options(papplJobCreatePrintOptions(job, pages, false));
  const ReceiptModel* model = FindReceiptModel(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  if (options && model && options->header.cupsBitsPerPixel == 1 &&
      options->header.cupsWidth > static_cast<unsigned>(model->widthDots)) {
    options->header.cupsWidth = static_cast<unsigned>(model->widthDots);
    options->header.cupsBytesPerLine = (options->header.cupsWidth + 7) / 8;
  }
  return options;
}

// Copies width dots of a 1-bit row from dot first on: the middle of a page
// wider than the head.
void CopyDots(const unsigned char* row, uint32_t first, uint32_t width, unsigned char* dots) {
  if (first % 8 == 0) {
    std::memcpy(dots, row + first / 8, (width + 7) / 8);
  } else {
    const unsigned shift = first % 8;
    for (uint32_t i = 0; i < (width + 7) / 8; ++i) {
      const uint32_t at = first / 8 + i;
      dots[i] = static_cast<unsigned char>(row[at] << shift | row[at + 1] >> (8 - shift));
    }
  }
  if (width % 8) dots[(width - 1) / 8] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
}

bool IsReadableHeader(const cups_page_header2_t& header) {
  return header.cupsWidth > 0 && header.cupsHeight > 0 &&
         (header.cupsBitsPerPixel == 1 || header.cupsBitsPerPixel == 8) &&
         header.cupsBitsPerColor == header.cupsBitsPerPixel &&
         Raw(header.cupsColorOrder) == CUPS_ORDER_CHUNKED &&
         header.cupsBytesPerLine == (header.cupsWidth * header.cupsBitsPerPixel + 7) / 8;
}

// A PWG or Apple raster document from the spool. Each page goes onto the
// job's page as PAPPL lays it: rows from the top, the excess cut off. A
// page cut short or a header that cannot be printed ends the job aborted.
bool PrintSpooledRaster(pappl_job_t* job, pappl_device_t* device, void*) {
  Descriptor file(papplJobGetFilename(job));
  if (file.fd < 0)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to open the document.");
  RasterHandle raster(cupsRasterOpen(file.fd, CUPS_RASTER_READ));
  cups_page_header2_t header;
  if (!raster || !cupsRasterReadHeader2(raster.get(), &header))
    return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "The document has no raster page.");
  const unsigned totalPages = header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount];
  if (totalPages > 0) papplJobSetImpressions(job, static_cast<int>(totalPages));
  OptionsHandle options(CreateHeadOptions(job, totalPages));
  if (!options || !ReceiptStartJob(job, options.get(), device))
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to start the job.");
  const uint32_t outBytes = options->header.cupsBytesPerLine;
  const uint32_t outRows = options->header.cupsHeight;
  // On the roll as long as the document, a page is cut to its ink at the
  // top too (as at its foot), as the classic queue cuts its roll: a client
  // that centred a short receipt on the roll's length sends metres of
  // blank rows above it.
  const bool roll =
      options->media.size_length >= kRollLengthMm * 100 && !ReceiptKeepsBlankSpace(job);
  bool ok = true;
  unsigned page = 0;
  do {
    if (papplJobIsCanceled(job)) break;
    ++page;
    if (!IsReadableHeader(header)) {
      ok = Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                "A page of the document has a bad header.");
      break;
    }
    const unsigned space = Raw(header.cupsColorSpace);
    if (header.cupsBitsPerPixel == 8 && space != CUPS_CSPACE_K && space != CUPS_CSPACE_W &&
        space != CUPS_CSPACE_SW) {
      ok = Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                "A page of the document is in colour; the printer prints black only.");
      break;
    }
    papplJobSetImpressionsCompleted(job, 1);
    // As long as the client's page, never longer than the media.
    options->header.cupsHeight = std::min(header.cupsHeight, outRows);
    if (!ReceiptStartPage(job, options.get(), device, page)) {
      ok = Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                "A page of the document is too large to print.");
      break;
    }
    // pixels has a byte to spare for CopyDots, which reads one past the dots it copies.
    std::vector<unsigned char> pixels(header.cupsBytesPerLine + 1);
    std::vector<unsigned char> dots(std::max(outBytes, header.cupsBytesPerLine));
    const bool blackIsHigh = space == CUPS_CSPACE_K;
    // A page as wide as the roll (as a client draws it on the media) puts
    // its middle on the head; a narrower one prints from its left edge.
    const uint32_t headDots = options->header.cupsWidth;
    const uint32_t first = header.cupsWidth > headDots ? (header.cupsWidth - headDots) / 2 : 0;
    const uint32_t width = std::min(header.cupsWidth - first, headDots);
    uint32_t y = 0, blankAbove = 0;
    for (; y < header.cupsHeight && !papplJobIsCanceled(job); ++y) {
      if (cupsRasterReadPixels(raster.get(), pixels.data(), header.cupsBytesPerLine) !=
          header.cupsBytesPerLine)
        break;
      if (y >= outRows) continue;  // beyond the paper: read and dropped
      std::fill(dots.begin(), dots.end(), 0);
      if (header.cupsBitsPerPixel == 1)
        CopyDots(pixels.data(), first, width, dots.data());
      else
        DitherRow(pixels.data() + first, width, y, blackIsHigh, options->dither, dots.data());
      if (roll && blankAbove == y && IsBlankRow(dots.data(), outBytes)) {
        ++blankAbove;
        continue;
      }
      ReceiptWriteLine(job, options.get(), device, y - blankAbove, dots.data());
    }
    const bool cutShort = y < header.cupsHeight && !papplJobIsCanceled(job);
    ReceiptEndPage(job, options.get(), device, page);
    if (ReceiptPaperLimitReached(job)) {
      ok = false;  // the message is the job's
      break;
    }
    if (cutShort) {
      ok = Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                "The document ends inside a page; it is cut short or damaged.");
      break;
    }
  } while (cupsRasterReadHeader2(raster.get(), &header));
  ok = ReceiptEndJob(job, options.get(), device) && ok;
  if (totalPages == 0) papplJobSetImpressions(job, static_cast<int>(page));
  return ok;
}

// libpng's and libjpeg's messages go to the job's log.
void LogPictureNote(void* job, bool isError, const char* line) {
  papplLogJob(static_cast<pappl_job_t*>(job), isError ? PAPPL_LOGLEVEL_ERROR : PAPPL_LOGLEVEL_DEBUG,
              "%s", line);
}

// An image of 8-bit gray rows (0 black), one pixel a dot, made smaller to
// the printable width when it is wider and centred across the paper; the
// page is as long as the image.
bool PrintGrayImage(pappl_job_t* job, pappl_device_t* device, const unsigned char* gray,
                    uint32_t width, uint32_t height) {
  papplJobSetImpressions(job, 1);
  OptionsHandle options(CreateHeadOptions(job, 1));
  if (!options) return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Out of memory.");
  const uint32_t paperDots = options->header.cupsBytesPerLine * 8;
  const uint32_t outWidth = std::min(width, paperDots);
  const uint32_t outHeight = ShrunkHeight(width, height, outWidth);
  options->header.cupsHeight = outHeight;
  if (!ReceiptStartJob(job, options.get(), device))
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to start the job.");
  bool ok = ReceiptStartPage(job, options.get(), device, 1);
  if (ok) {
    papplJobSetImpressionsCompleted(job, 1);
    const uint32_t left = (paperDots - outWidth) / 2;
    std::vector<unsigned char> line(outWidth + left);
    std::vector<unsigned char> dots(options->header.cupsBytesPerLine);
    for (uint32_t y = 0; y < outHeight && !papplJobIsCanceled(job); ++y) {
      std::fill(line.begin(), line.end(), 255);
      ShrinkGrayRow(gray, width, height, outWidth, outHeight, y, line.data() + left);
      std::fill(dots.begin(), dots.end(), 0);
      DitherRow(line.data(), static_cast<uint32_t>(line.size()), y, false, options->dither,
                dots.data());
      ReceiptWriteLine(job, options.get(), device, y, dots.data());
    }
    ReceiptEndPage(job, options.get(), device, 1);
    ok = !ReceiptPaperLimitReached(job);
  } else {
    Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "The image is too large to print.");
  }
  return ReceiptEndJob(job, options.get(), device) && ok;
}

struct FileClose {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

// A PNG or JPEG document, read by readPicture; damaged is the message for
// a header that it cannot read.
using PictureReader = PictureRead (*)(FILE*, uint64_t, GrayPicture&, PictureNotes);
bool PrintPicture(pappl_job_t* job, pappl_device_t* device, PictureReader readPicture,
                  const char* damaged) {
  const char* path = papplJobGetFilename(job);
  FileHandle file(path ? std::fopen(path, "rb") : nullptr);
  if (!file)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to open the document.");
  GrayPicture picture;
  switch (readPicture(file.get(), kMaxImagePixels, picture, {LogPictureNote, job})) {
    case PictureRead::Ok:
      break;
    case PictureRead::OutOfMemory:
      return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Out of memory.");
    case PictureRead::BadHeader:
      return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, damaged);
    case PictureRead::TooLarge:
      return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                  "The image is too large to print.");
    case PictureRead::BadData:
      return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "The image is cut short or damaged.");
  }
  return PrintGrayImage(job, device, picture.pixels.data(), picture.width, picture.height);
}

bool PrintPng(pappl_job_t* job, pappl_device_t* device, void*) {
  return PrintPicture(job, device, ReadPngPicture, "The image is damaged or not a PNG image.");
}

bool PrintJpeg(pappl_job_t* job, pappl_device_t* device, void*) {
  return PrintPicture(job, device, ReadJpegPicture,
                      "The image is damaged, not a JPEG image, or in CMYK.");
}

// A text document as the classic queue prints it by default: 17 characters
// an inch (48 columns on 80 mm, 32 on 58 mm), 8 lines an inch, each piece
// as long as its lines; every line prints, in the fonts that have its
// characters.
bool PrintText(pappl_job_t* job, pappl_device_t* device, void*) {
  constexpr off_t kMaxTextBytes = 64 << 20;
  Descriptor file(papplJobGetFilename(job));
  struct stat info;
  if (file.fd < 0 || fstat(file.fd, &info) != 0)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to open the document.");
  if (info.st_size > kMaxTextBytes)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "The text is too long to print.");
  std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
  size_t have = 0;
  for (ssize_t got = 1; have < bytes.size() && got > 0;
       have += static_cast<size_t>(std::max<ssize_t>(got, 0)))
    got = read(file.fd, bytes.data() + have, bytes.size() - have);
  if (have < bytes.size())
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to read the document.");
  const std::u32string text = DecodeText(bytes.data(), bytes.size());

  OptionsHandle options(CreateHeadOptions(job, 0));
  if (!options || !ReceiptStartJob(job, options.get(), device))
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to start the job.");
  const uint32_t bytesPerLine = options->header.cupsBytesPerLine;
  TextGeometry geometry;
  geometry.dpi = options->header.HWResolution[1] ? options->header.HWResolution[1] : 203;
  geometry.widthDots = bytesPerLine * 8;
  geometry.continuous = true;
  geometry.pageRows = kMaxPageRows;
  geometry.cellDots = geometry.dpi / 17.0;
  geometry.lineDots = geometry.dpi / 8.0;
  geometry.columns = static_cast<uint32_t>(geometry.widthDots / geometry.cellDots + 1e-6);
  unsigned page = 0;
  bool pagesOk = true;
  const bool drawn = DrawTextPages(
      text, geometry, bytesPerLine, [&](const unsigned char* rows, uint32_t rowCount) {
        if (papplJobIsCanceled(job)) return false;
        options->header.cupsHeight = rowCount;
        if (!ReceiptStartPage(job, options.get(), device, ++page)) return pagesOk = false;
        papplJobSetImpressionsCompleted(job, 1);
        for (uint32_t y = 0; y < rowCount; ++y)
          ReceiptWriteLine(job, options.get(), device, y,
                           rows + static_cast<size_t>(y) * bytesPerLine);
        ReceiptEndPage(job, options.get(), device, page);
        return !ReceiptPaperLimitReached(job);
      });
  const bool limitReached = ReceiptPaperLimitReached(job);
  const bool reached = ReceiptEndJob(job, options.get(), device);
  papplJobSetImpressions(job, static_cast<int>(page));
  if (papplJobIsCanceled(job)) return true;
  if (limitReached || !reached) return false;  // the message is the job's
  if (!drawn || !pagesOk)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                "The text document could not be laid out for printing.");
  return true;
}

// The renderer's process, its pages read from a pipe; killed and collected
// when the job is done with it.
struct PdfRenderer {
  pid_t pid = -1;
  int output = -1;
  pappl_job_t* job = nullptr;
  bool killed = false;
  int execErrors = -1;  // the errno of an execv that failed
  unsigned char buffer[65536];
  size_t have = 0, used = 0;
  ~PdfRenderer() {
    if (output >= 0) close(output);
    if (execErrors >= 0) close(execErrors);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Reads what the renderer wrote, ending it at once when the job is
  // cancelled; false at its end or the job's.
  bool Fill() {
    for (;;) {
      if (papplJobIsCanceled(job)) {
        kill(pid, SIGKILL);
        killed = true;
        return false;
      }
      pollfd ready{output, POLLIN, 0};
      const int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) return false;
      if (polled <= 0) continue;
      const ssize_t got = read(output, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have = static_cast<size_t>(got);
      used = 0;
      return true;
    }
  }
  int NextByte() { return used < have || Fill() ? buffer[used++] : -1; }
  bool Read(unsigned char* to, size_t bytes) {
    while (bytes > 0) {
      if (used == have && !Fill()) return false;
      const size_t part = std::min(bytes, have - used);
      std::memcpy(to, buffer + used, part);
      used += part;
      to += part;
      bytes -= part;
    }
    return true;
  }
  // Why the program could not be run, once it has ended; 0 when it ran.
  int ExecError() const {
    int error = 0;
    return read(execErrors, &error, sizeof error) == sizeof error ? error : 0;
  }
  // The exit status once it has ended by itself; -1 when it did not.
  int Finish() {
    close(output);
    output = -1;
    int status = 0;
    const pid_t done = waitpid(pid, &status, 0);
    pid = -1;
    return done > 0 && WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
  }
};

// A renderer that is missing or cannot run is the installation's fault, not
// the document's: the job says which program, as CUPS says it of a filter.
bool FailUnavailable(pappl_job_t* job, const std::string& program, int error) {
  const std::string message = "File \"" + program + "\" not available: " + std::strerror(error);
  return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, message.c_str());
}

// Starts the renderer on the job's document, with memory and time bounded:
// widthDots wide, on a roll paperDots wide at dpi. False with errno set when
// it cannot be.
bool StartPdfRenderer(pappl_job_t* job, const std::string& program, uint32_t widthDots,
                      uint32_t paperDots, uint32_t dpi, PdfRenderer& renderer) {
  const char* document = papplJobGetFilename(job);
  if (!document) {
    errno = ENOENT;
    return false;
  }
  PdfRasterRun run;
  const bool started =
      StartPdfRaster({program, "--paper", std::to_string(paperDots), std::to_string(dpi),
                      std::to_string(widthDots), std::to_string(kMaxPageRows), document},
                     120, run);
  renderer.job = job;
  renderer.pid = run.pid;
  renderer.output = run.output;
  renderer.execErrors = run.execErrors;
  return started;
}

// A PDF, each page fitted to the printable width from its top, each its
// own length (a receipt in one piece), drawn and dithered by
// halvorn-pdf-raster, and cut to its ink as the classic queue cuts its
// roll: no blank paper above or below, even when the sender centred the
// document on a longer page.
bool PrintPdf(pappl_job_t* job, pappl_device_t* device, void*) {
  OptionsHandle options(CreateHeadOptions(job, 0));
  if (!options) return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Out of memory.");
  const uint32_t bytesPerLine = options->header.cupsBytesPerLine;
  PdfRenderer renderer;
  const std::string program = PdfRasterProgram();
  // The roll's own width: a page laid out on it prints at 1:1, its middle on the head.
  const uint32_t dpi = options->header.HWResolution[0];
  const uint32_t paperDots = static_cast<uint32_t>(options->media.size_width * dpi / 2540.0 + 0.5);
  if (!StartPdfRenderer(job, program, bytesPerLine * 8, paperDots, dpi, renderer))
    return FailUnavailable(job, program, errno);
  bool started = false, ok = true;
  unsigned page = 0;
  std::vector<unsigned char> rows;
  uint32_t width = 0, height = 0;
  while (ReadPbmHeader([&] { return renderer.NextByte(); }, width, height)) {
    if (width != bytesPerLine * 8 || height > kMaxPageRows) {
      ok = false;
      break;
    }
    rows.resize(size_t{bytesPerLine} * height);
    if (!renderer.Read(rows.data(), rows.size())) {
      ok = false;
      break;
    }
    if (!started && !(started = ReceiptStartJob(job, options.get(), device)))
      return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "Unable to start the job.");
    // The page whole, then cut to the rows that carry ink.
    const InkedRows inked = FindInkedRows(rows.data(), bytesPerLine, height);
    options->header.cupsHeight = std::max<uint32_t>(inked.count, 1);  // a blank page: one row
    if (!ReceiptStartPage(job, options.get(), device, ++page)) {
      ok = Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, "A page is too large to print.");
      break;
    }
    papplJobSetImpressionsCompleted(job, 1);
    for (uint32_t row = 0; row < inked.count && !papplJobIsCanceled(job); ++row)
      ReceiptWriteLine(job, options.get(), device, row,
                       rows.data() + size_t{inked.first + row} * bytesPerLine);
    ReceiptEndPage(job, options.get(), device, page);
    if (ReceiptPaperLimitReached(job)) {
      ReceiptEndJob(job, options.get(), device);
      return false;  // the message is the job's
    }
  }
  const int status = renderer.Finish();
  const bool reached = !started || ReceiptEndJob(job, options.get(), device);
  papplJobSetImpressions(job, static_cast<int>(page));
  if (papplJobIsCanceled(job)) return true;
  if (const int error = status == kPdfRasterNotRun ? renderer.ExecError() : 0)
    return FailUnavailable(job, program, error);
  if (!reached) return false;  // the message is the job's
  if (status == 3)
    return Fail(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                "A page of the PDF document is too long to print.");
  if (status != 0 || !ok)
    return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                "The PDF document is damaged or incomplete and cannot be printed.");
  if (page == 0)
    return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, "The PDF document has no page.");
  return true;
}

// Bytes that no reader recognised: refused, never sent to the printer as
// they are.
bool RefuseUnknownDocument(pappl_job_t* job, pappl_device_t*, void*) {
  return Fail(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
              "The document is in no format this printer reads.");
}

}  // namespace

namespace {

// The document filters, to the printer's own format, which PAPPL looks for
// before its own filters to raster.
const struct {
  const char* format;
  pappl_mime_filter_cb_t filter;
} kFilters[] = {
    {kSpooledRasterFormat, PrintSpooledRaster},
    // Raster files that PAPPL makes into jobs itself (the test page).
    {"image/pwg-raster", PrintSpooledRaster},
    {"image/urf", PrintSpooledRaster},
    {"image/png", PrintPng},
    {"image/jpeg", PrintJpeg},
    {"text/plain", PrintText},
    {"application/pdf", PrintPdf},
    {"application/octet-stream", RefuseUnknownDocument},
};

}  // namespace

void AddDocumentFilters(pappl_system_t* system) {
  for (const auto& entry : kFilters)
    papplSystemAddMIMEFilter(system, entry.format, kRawFormat, entry.filter, nullptr);
}

bool IsPrintableFormat(const char* format) {
  if (!format) return true;  // the default, application/octet-stream
  if (!strcasecmp(format, kRawFormat)) return true;
  for (const auto& entry : kFilters)
    if (!strcasecmp(format, entry.format)) return true;
  return false;
}
