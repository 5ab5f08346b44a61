// The job flow: from setup through the job-start commands, the page loop and
// the job-end commands to the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "jobcontrol/jobcontrol.h"
#include "localization/localization.h"
#include "pageoutput/pageoutput.h"

PrinterOptions Printer{};
std::atomic<uint8_t> CancelRequested{0};
FILE* CommandOutput = stdout;
uint64_t PageByteLimit = kMaxPageBytes;

void WriteCommand(const void* bytes, size_t length, const JobContext& job) {
  if (length != 0) std::fwrite(bytes, 1, length, job.output);
  std::fflush(job.output);
}

void WriteCommand(std::initializer_list<CommandPart> parts, const JobContext& job) {
  // The filters' output is unbuffered: a command small enough is put
  // together here, for one write.
  unsigned char joined[4096];
  size_t total = 0;
  for (const CommandPart& part : parts) total += part.length;
  if (total <= sizeof joined) {
    size_t at = 0;
    for (const CommandPart& part : parts) {
      if (part.length != 0) std::memcpy(joined + at, part.bytes, part.length);
      at += part.length;
    }
    if (total != 0) std::fwrite(joined, 1, total, job.output);
  } else {
    for (const CommandPart& part : parts)
      if (part.length != 0) std::fwrite(part.bytes, 1, part.length, job.output);
  }
  std::fflush(job.output);
}

FILE* OpenWriteStream(void* cookie, StreamWriter write) {
#if defined(__APPLE__)
  // funopen has no room for the writer beside the cookie: pair them.
  struct Pair {
    void* cookie;
    StreamWriter write;
  };
  auto* pair = new Pair{cookie, write};
  FILE* stream = funopen(
      pair, nullptr,
      [](void* self, const char* bytes, int length) -> int {
        auto* p = static_cast<Pair*>(self);
        return static_cast<int>(p->write(p->cookie, bytes, static_cast<size_t>(length)));
      },
      nullptr,
      [](void* self) -> int {
        delete static_cast<Pair*>(self);
        return 0;
      });
  if (!stream) delete pair;
  return stream;
#else
  cookie_io_functions_t io{};
  io.write = write;
  return fopencookie(cookie, "w", io);
#endif
}

void FeedMillimetres(uint32_t mm, const JobContext& job) {
  // Distances of 2^28 mm and more have no 32-bit dot count; feeding a
  // wrapped count would waste paper, so such a feed is dropped.
  const double exactDots = static_cast<double>(mm) * 8.0;
  if (exactDots > static_cast<double>(INT32_MAX)) return;
  int32_t dots = static_cast<int32_t>(exactDots);
  while (dots != 0) {
    const int32_t n = std::min<int32_t>(255, dots);
    unsigned char command[sizeof CmdFeedDots];
    std::copy(std::begin(CmdFeedDots), std::end(CmdFeedDots), command);
    command[2] = static_cast<unsigned char>(n);
    WriteCommand(command, sizeof command, job);
    dots -= n;
  }
}

extern "C" void OnTerminate(int) {
  CancelRequested.store(1, std::memory_order_relaxed);
}

namespace {

// afterCutFeedPaper * 3 + 3 mm, wrapping like 32-bit hardware arithmetic.
uint32_t FeedDistance(const PrinterOptions& options) {
  return static_cast<uint32_t>(options.afterCutFeedPaper) * 3u + 3u;
}

void SendBeep(const JobContext& job) {
  WriteCommand(CmdBeep, sizeof CmdBeep, job);
}

}  // namespace

void SendJobStart(const JobContext& job) {
  const PrinterOptions& options = *job.options;
  WriteCommand(CmdInitialize, sizeof CmdInitialize, job);
  if (options.beeperSel == 2) SendBeep(job);
  if (options.cashboxSel == 1) WriteCommand(CmdDrawerKick, sizeof CmdDrawerKick, job);
}

void SendPageStart(const JobContext& job) {
  const PrinterOptions& options = *job.options;
  if (options.printLogo != 0) {
    unsigned char command[sizeof CmdLogo];
    std::copy(std::begin(CmdLogo), std::end(CmdLogo), command);
    const bool stored = options.printLogo >= 2 && options.printLogo <= 8;
    command[kLogoNumberIndex] = static_cast<unsigned char>(stored ? options.printLogo : 1);
    WriteCommand(command, sizeof command, job);
  }
  if (options.beeperSel == 1) SendBeep(job);
}

void SendPageEnd(const JobContext& job) {
  const PrinterOptions& options = *job.options;
  if (options.beeperSel == 3) SendBeep(job);
  if (options.cutterSel == 1) {
    FeedMillimetres(FeedDistance(options), job);
    WriteCommand(CmdPartialCut, sizeof CmdPartialCut, job);
  }
}

void SendJobEnd(const JobContext& job) {
  const PrinterOptions& options = *job.options;
  if (options.beeperSel == 4) SendBeep(job);
  if (options.cutterSel != 1) FeedMillimetres(FeedDistance(options), job);
  if (options.cutterSel == 2) WriteCommand(CmdTripleLineFeed, sizeof CmdTripleLineFeed, job);
  WriteCommand(CmdInitialize, sizeof CmdInitialize, job);
}

PaperMeter PaperMeterFor(const PrinterOptions& options) {
  PaperMeter meter;
  if (options.paperLimit > 0)
    meter.rowsLeft = uint64_t{8000} * static_cast<uint32_t>(options.paperLimit);
  return meter;
}

bool FinishPage(unsigned char* pageBuffer, uint32_t bytesPerLine, uint32_t rows,
                const JobContext& job) {
  PaperMeter unlimited;
  return FinishPageWithin(pageBuffer, bytesPerLine, rows, unlimited, job);
}

bool FinishPageWithin(unsigned char* pageBuffer, uint32_t bytesPerLine, uint32_t rows,
                      PaperMeter& meter, const JobContext& job) {
  const PrinterOptions& options = *job.options;
  const uint32_t printWidth =
      PrintableWidth(options.modelNumber, options.printerSpeedSel, bytesPerLine);
  uint32_t printRows = rows;
  if (options.printBlankSpace == 0)
    printRows = TrimBlankRows(pageBuffer, bytesPerLine, printWidth, printRows, job);
  if (printRows > meter.rowsLeft) {
    printRows = static_cast<uint32_t>(meter.rowsLeft);
    meter.reached = true;
  }
  meter.rowsLeft -= printRows;
  CompactRows(pageBuffer, bytesPerLine, printWidth, printRows);
  const bool imageSent = SendPageBands(pageBuffer, printWidth, printRows, job);
  SendPageEnd(job);
  return imageSent;
}

namespace {

void ReportPageError(const char* key, unsigned pageNumber) {
  const std::string page = std::to_string(pageNumber);
  ReportLocalizedError("ERROR", CopyLocalizedString(key), page.c_str());
}

// A zero-filled page buffer. Large buffers ask for huge pages before their
// first touch: the rows of a long receipt would otherwise pay one page fault
// per 4 KiB as they arrive.
unsigned char* AllocatePageBuffer(uint64_t bytes) {
  // A zero-sized page still needs a valid buffer to go through the loop.
  void* buffer = std::calloc(std::max<uint64_t>(bytes, 1), 1);
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = 2u << 20;
  if (buffer && bytes >= 2 * kHugePage) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (first + bytes) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
  return static_cast<unsigned char*>(buffer);
}

enum class PageOutcome { kPrinted, kImageLost, kNotStarted };

// Reads, shapes and sends one page; the page-end commands follow whatever
// happened to its rows and bands.
PageOutcome PrintPage(cups_raster_t* raster, const cups_page_header2_t& header, unsigned pageNumber,
                      PaperMeter& meter) {
  const uint32_t bytesPerLine = header.cupsBytesPerLine;
  const uint32_t height = header.cupsHeight;
  const uint64_t pageBytes = static_cast<uint64_t>(bytesPerLine) * height;
  if (pageBytes > PageByteLimit) {
    ReportPageError("Page %s is too large to print.", pageNumber);
    return PageOutcome::kNotStarted;
  }
  PageBuffer pageBuffer(AllocatePageBuffer(pageBytes));
  if (!pageBuffer) {
    ReportPageError("Not enough memory to print page %s.", pageNumber);
    return PageOutcome::kNotStarted;
  }

  const JobContext job = FilterJob();
  SendPageStart(job);
  unsigned char* row = pageBuffer.get();
  for (uint32_t i = 0; i < height; ++i, row += bytesPerLine) {
    if (IsCancelRequested(job)) break;
    if (cupsRasterReadPixels(raster, row, bytesPerLine) == 0) break;
  }
  if (!FinishPageWithin(pageBuffer.get(), bytesPerLine, height, meter, job)) {
    ReportPageError("Not enough memory to print the image of page %s.", pageNumber);
    return PageOutcome::kImageLost;
  }
  return PageOutcome::kPrinted;
}

struct PageLoopResult {
  unsigned pagesDone = 0;
  bool anyPageLost = false;
};

// Says that the job stopped at its paper limit.
void ReportPaperLimit(int32_t metres) {
  const std::string limit = std::to_string(metres);
  ReportLocalizedError(
      "ERROR",
      CopyLocalizedString(
          "The job was stopped after %s m of paper: the paper limit of this printer."),
      limit.c_str());
}

PageLoopResult RunPageLoop(cups_raster_t* raster) {
  PageLoopResult result;
  PaperMeter meter = PaperMeterFor(Printer);
  cups_page_header2_t header;
  while (cupsRasterReadHeader2(raster, &header)) {
    if (IsCancelRequested()) break;
    // A page after the last of the paper has no room.
    if (meter.rowsLeft == 0) {
      ReportPaperLimit(Printer.paperLimit);
      result.anyPageLost = true;
      break;
    }
    const PageOutcome outcome = PrintPage(raster, header, result.pagesDone + 1, meter);
    if (outcome == PageOutcome::kNotStarted) {
      result.anyPageLost = true;
      break;
    }
    if (outcome == PageOutcome::kImageLost) result.anyPageLost = true;
    ++result.pagesDone;
    // The rest of the job, rendered on by the stages before, stays unread.
    if (meter.reached) {
      ReportPaperLimit(Printer.paperLimit);
      result.anyPageLost = true;
      break;
    }
  }
  return result;
}

}  // namespace

int RunJob(int argc, char* argv[], bool clearsTimeOutState) {
  JobInfo jobInfo{};
  JobOptionsGuard jobOptions(jobInfo);
  PpdHandle ppd(SetupJob(argc, argv, jobInfo, Printer));
  if (!ppd) return 1;

  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // what signal() gives on BSD and glibc
  sigaction(SIGTERM, &action, nullptr);

  // The input descriptor stays open until the process ends.
  int input = 0;
  if (argc == 7) {
    input = open(argv[6], O_RDONLY);
    if (input < 0) return 1;
  }

  // Every command is flushed as it is written, so a stdio buffer would only
  // add a copy of each band.
  if (CommandOutput == stdout) std::setvbuf(stdout, nullptr, _IONBF, 0);
  SendJobStart(FilterJob());
  RasterHandle raster(cupsRasterOpen(input, CUPS_RASTER_READ));
  // Nothing readable came in: the job failed, whatever was sent so far.
  if (!raster) return 1;

  const PageLoopResult pages = RunPageLoop(raster.get());
  raster.reset();
  SendJobEnd(FilterJob());

  ppd.reset();
  jobOptions.Release();
  if (clearsTimeOutState) std::fputs("STATE: -time-out\n", stderr);
  return (pages.pagesDone == 0 || pages.anyPageLost) ? 1 : 0;
}
