// The job flow: from setup through the job-start commands, the page loop and
// the job-end commands to the exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "jobcontrol/jobcontrol.h"
#include "localization/localization.h"
#include "pageoutput/pageoutput.h"

PrinterOptions Printer{};
std::atomic<uint8_t> CancelRequested{0};
FILE* CommandOutput = stdout;
uint64_t PageByteLimit = kMaxPageBytes;

void WriteCommand(const void* bytes, size_t length) {
  if (length != 0) std::fwrite(bytes, 1, length, CommandOutput);
  std::fflush(CommandOutput);
}

void FeedMillimetres(uint32_t mm) {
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
    WriteCommand(command, sizeof command);
    dots -= n;
  }
}

extern "C" void OnTerminate(int) {
  CancelRequested.store(1, std::memory_order_relaxed);
}

namespace {

// afterCutFeedPaper * 3 + 3 mm, wrapping like 32-bit hardware arithmetic.
uint32_t FeedDistance() {
  return static_cast<uint32_t>(Printer.afterCutFeedPaper) * 3u + 3u;
}

void SendBeep() {
  WriteCommand(CmdBeep, sizeof CmdBeep);
}

void SendJobStart() {
  WriteCommand(CmdInitialize, sizeof CmdInitialize);
  if (Printer.beeperSel == 2) SendBeep();
  if (Printer.cashboxSel == 1) WriteCommand(CmdDrawerKick, sizeof CmdDrawerKick);
}

void SendPageStart() {
  if (Printer.printLogo != 0) {
    unsigned char command[sizeof CmdLogo];
    std::copy(std::begin(CmdLogo), std::end(CmdLogo), command);
    const bool stored = Printer.printLogo >= 2 && Printer.printLogo <= 8;
    command[kLogoNumberIndex] = static_cast<unsigned char>(stored ? Printer.printLogo : 1);
    WriteCommand(command, sizeof command);
  }
  if (Printer.beeperSel == 1) SendBeep();
}

void SendPageEnd() {
  if (Printer.beeperSel == 3) SendBeep();
  if (Printer.cutterSel == 1) {
    FeedMillimetres(FeedDistance());
    WriteCommand(CmdPartialCut, sizeof CmdPartialCut);
  }
}

void SendJobEnd() {
  if (Printer.beeperSel == 4) SendBeep();
  if (Printer.cutterSel != 1) FeedMillimetres(FeedDistance());
  if (Printer.cutterSel == 2) WriteCommand(CmdTripleLineFeed, sizeof CmdTripleLineFeed);
  WriteCommand(CmdInitialize, sizeof CmdInitialize);
}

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
PageOutcome PrintPage(cups_raster_t* raster, const cups_page_header2_t& header,
                      unsigned pageNumber) {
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

  SendPageStart();
  const uint32_t printWidth =
      PrintableWidth(Printer.modelNumber, Printer.printerSpeedSel, bytesPerLine);
  uint32_t printRows = height;
  unsigned char* row = pageBuffer.get();
  for (uint32_t i = 0; i < height; ++i, row += bytesPerLine) {
    if (IsCancelRequested()) break;
    if (cupsRasterReadPixels(raster, row, bytesPerLine) == 0) break;
  }
  if (Printer.printBlankSpace == 0)
    printRows = TrimBlankRows(pageBuffer.get(), bytesPerLine, printWidth, printRows);
  CompactRows(pageBuffer.get(), bytesPerLine, printWidth, printRows);
  const bool imageSent = SendPageBands(pageBuffer.get(), printWidth, printRows);
  SendPageEnd();
  if (!imageSent) {
    ReportPageError("Not enough memory to print the image of page %s.", pageNumber);
    return PageOutcome::kImageLost;
  }
  return PageOutcome::kPrinted;
}

struct PageLoopResult {
  unsigned pagesDone = 0;
  bool anyPageLost = false;
};

PageLoopResult RunPageLoop(cups_raster_t* raster) {
  PageLoopResult result;
  cups_page_header2_t header;
  while (cupsRasterReadHeader2(raster, &header)) {
    if (IsCancelRequested()) break;
    const PageOutcome outcome = PrintPage(raster, header, result.pagesDone + 1);
    if (outcome == PageOutcome::kNotStarted) {
      result.anyPageLost = true;
      break;
    }
    if (outcome == PageOutcome::kImageLost) result.anyPageLost = true;
    ++result.pagesDone;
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
  SendJobStart();
  RasterHandle raster(cupsRasterOpen(input, CUPS_RASTER_READ));
  // Nothing readable came in: the job failed, whatever was sent so far.
  if (!raster) return 1;

  const PageLoopResult pages = RunPageLoop(raster.get());
  raster.reset();
  SendJobEnd();

  ppd.reset();
  jobOptions.Release();
  if (clearsTimeOutState) std::fputs("STATE: -time-out\n", stderr);
  return (pages.pagesDone == 0 || pages.anyPageLost) ? 1 : 0;
}
