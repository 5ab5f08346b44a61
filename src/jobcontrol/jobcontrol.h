// Job control: the filter's job flow, its setup, the printer option record,
// and the items that every part of the filter shares.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

// The model number and the integer options of the printer's PPD, read once
// during setup and only read afterwards.
struct PrinterOptions {
  int32_t modelNumber;
  int32_t printSpeed;
  int32_t printDensity;
  int32_t labelGap;
  int32_t paperSel;
  int32_t mediaSel;
  int32_t afterDo;
  int32_t cutPage;
  int32_t offset;
  int32_t rotate;
  int32_t mirror;
  int32_t reversePhase;
  int32_t horizontalOffset;
  int32_t verticalOffset;
  int32_t rememberToPrint;
  int32_t printerSpeedSel;
  int32_t cutterSel;
  int32_t beeperSel;
  int32_t cashboxSel;
  int32_t beforeCutFeedPaper;
  int32_t afterCutFeedPaper;
  int32_t printBlankSpace;
  int32_t printLogo;
  int32_t paperLimit;  // OP_PaperLimit: metres of paper a job may use; 0 for no limit
};

// The job's identity and its parsed options; user and title point into argv.
struct JobInfo {
  int32_t jobId;
  const char* user;
  const char* title;
  int32_t numOptions;
  cups_option_t* options;
};

// The process-wide option record.
extern PrinterOptions Printer;

// Set to 1 by the SIGTERM handler, never cleared.
extern std::atomic<uint8_t> CancelRequested;
static_assert(std::atomic<uint8_t>::is_always_lock_free,
              "the cancel flag is stored from a signal handler");

// Where WriteCommand sends printer commands: standard output in the filters.
extern FILE* CommandOutput;

// What one job's commands depend on and where they go. The filter has one
// job at a time, made of its option record, its output and its SIGTERM flag;
// the printer application has one per job, so that printers print side by
// side with options of their own.
struct JobContext {
  const PrinterOptions* options;
  FILE* output;  // every command is written and flushed at once
  const std::atomic<uint8_t>* cancel;
};

// The filter's job: Printer, CommandOutput and CancelRequested as they are now.
inline JobContext FilterJob() {
  return {&Printer, CommandOutput, &CancelRequested};
}

inline bool IsCancelRequested(const JobContext& job = FilterJob()) {
  return job.cancel->load(std::memory_order_relaxed) != 0;
}

// A write-only stream whose bytes go to write(cookie, bytes, length), which
// returns what it took or -1: a sink for WriteCommand other than a file
// (a PAPPL device, a test's capture). fopencookie on glibc, funopen on macOS.
using StreamWriter = ssize_t (*)(void* cookie, const char* bytes, size_t length);
FILE* OpenWriteStream(void* cookie, StreamWriter write);

// Printer commands that frame a job and its pages.
inline constexpr unsigned char CmdInitialize[] = {0x1B, 0x40};
inline constexpr unsigned char CmdBeep[] = {0x1B, 0x42, 0x04, 0x01};
inline constexpr unsigned char CmdDrawerKick[] = {0x1B, 0x70, 0x00, 0x40, 0x50};
inline constexpr unsigned char CmdLogo[] = {0x1B, 0x61, 0x01, 0x1C, 0x70,
                                            0x01, 0x00, 0x1B, 0x61, 0x00};
inline constexpr size_t kLogoNumberIndex = 5;
inline constexpr unsigned char CmdPartialCut[] = {0x1D, 0x56, 0x01};
inline constexpr unsigned char CmdFeedDots[] = {0x1B, 0x4A, 0x00};
inline constexpr unsigned char CmdTripleLineFeed[] = {0x0A, 0x0A, 0x0A};

// A page larger than this is refused like a failed allocation.
inline constexpr uint64_t kMaxPageBytes = 256ull * 1024 * 1024;
// The ceiling in force: kMaxPageBytes, lowered only by the fuzzer so that it
// spends its time on stream contents rather than on huge blank pages.
extern uint64_t PageByteLimit;

// Deleters and holders for the C handles of one job.
struct PpdClose {
  void operator()(ppd_file_t* ppd) const noexcept { ppdClose(ppd); }
};
using PpdHandle = std::unique_ptr<ppd_file_t, PpdClose>;

struct RasterClose {
  void operator()(cups_raster_t* raster) const noexcept { cupsRasterClose(raster); }
};
using RasterHandle = std::unique_ptr<cups_raster_t, RasterClose>;

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};
using PageBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Releases the parsed job options of a JobInfo when the job ends, on any path.
class JobOptionsGuard {
 public:
  explicit JobOptionsGuard(JobInfo& jobInfo) : jobInfo_(jobInfo) {}
  ~JobOptionsGuard() { Release(); }
  JobOptionsGuard(const JobOptionsGuard&) = delete;
  JobOptionsGuard& operator=(const JobOptionsGuard&) = delete;
  void Release() noexcept {
    cupsFreeOptions(jobInfo_.numOptions, jobInfo_.options);
    jobInfo_.numOptions = 0;
    jobInfo_.options = nullptr;
  }

 private:
  JobInfo& jobInfo_;
};

// Runs one print job from its command line to its exit status.
int RunJob(int argc, char* argv[], bool clearsTimeOutState);

// Checks the command line, opens and marks the PPD and fills the option
// record; returns no PPD when the job cannot go on, having said why.
ppd_file_t* SetupJob(int argc, char* argv[], JobInfo& jobInfo, PrinterOptions& printerOptions);

// Fills the option record from a PPD on which the defaults and the job's
// options are marked; all zero without a PPD.
void ReadPrinterOptions(ppd_file_t* ppd, PrinterOptions& printerOptions);

// The number that the marked (or else default) choice of an option begins with.
int32_t LookupIntOption(ppd_file_t* ppd, const char* keyword);

// atoi's reading of a leading number, saturated to the 32-bit range.
int32_t LeadingNumber(const char* text);

// Writes printer bytes and flushes them at once.
void WriteCommand(const void* bytes, size_t length, const JobContext& job = FilterJob());

// Writes a command given in parts (its header, then its data) and flushes
// once, so that it reaches the printer in one write rather than one a part.
struct CommandPart {
  const void* bytes;
  size_t length;
};
void WriteCommand(std::initializer_list<CommandPart> parts, const JobContext& job = FilterJob());

// Feeds the paper by mm millimetres at 8 dots per millimetre.
void FeedMillimetres(uint32_t mm, const JobContext& job = FilterJob());

// The commands that frame a job and each of its pages, as the options say.
void SendJobStart(const JobContext& job);
void SendPageStart(const JobContext& job);
void SendPageEnd(const JobContext& job);
void SendJobEnd(const JobContext& job);

// The rest of a page once its rows are in pageBuffer (rows of bytesPerLine
// bytes): cut to the printable width, the blank rows at the bottom dropped
// unless the options keep them, sent as bands, then the page end. False
// when the image could not be sent for lack of memory; the page end still is.
bool FinishPage(unsigned char* pageBuffer, uint32_t bytesPerLine, uint32_t rows,
                const JobContext& job);

// What a job may still print under its paper limit, in dot rows (8 per mm).
struct PaperMeter {
  uint64_t rowsLeft = UINT64_MAX;  // no limit
  bool reached = false;            // a page was cut short at the limit
};
PaperMeter PaperMeterFor(const PrinterOptions& options);

// FinishPage under a paper limit: sends no more of the page's image than
// meter.rowsLeft rows, takes what it sent from them, and marks the meter
// reached when the page had more.
bool FinishPageWithin(unsigned char* pageBuffer, uint32_t bytesPerLine, uint32_t rows,
                      PaperMeter& meter, const JobContext& job);

// The SIGTERM handler.
extern "C" void OnTerminate(int signalNumber);
