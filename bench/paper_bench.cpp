// Benchmark: time to paper. How long a receipt takes from "print" to the
// last byte at the printer, through the classic queue (a private cupsd with
// the built PPD) and through the printer application, against the floor on
// the same machine in the same run: what cupsd itself costs for a job (a raw
// queue printing the finished printer bytes) plus poppler rendering the same
// PDF at the printer's resolution. Prints medians in milliseconds, the ratio
// to the floor, and the chain's peak memory. Reports; never passes or fails.
#include <cups/cups.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cups_support.h"
#include "printerapp/app_support.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs a program to its end with its output thrown away; its wall time in
// ms and the peak resident memory in MiB of the largest process it ran
// (itself or a stage it waited for).
struct ProgramRun {
  double ms = 0, peakMiB = 0;
  int status = -1;
};
ProgramRun Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input = "/dev/null") {
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ProgramRun run;
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    rusage usage{};
    int status = 0;
    if (wait4(pid, &status, 0, &usage) == pid) {
      run.ms = MillisecondsSince(start);
      run.peakMiB = usage.ru_maxrss / 1024.0;
      run.status = status;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The state of a job, asked on an open connection; 0 when unknown.
int JobState(http_t* http, const std::string& printerUri, const std::string& resource, int job) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-state");
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  const int state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
  ippDelete(response);
  return state;
}

// Polls until the job has ended; false when it did not complete.
bool WaitCompleted(http_t* http, const std::string& printerUri, const std::string& resource,
                   int job) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    const int state = JobState(http, printerUri, resource, job);
    if (state >= IPP_JSTATE_CANCELED) return state == IPP_JSTATE_COMPLETED;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Row {
  std::string name;
  double ms = 0, peakMiB = 0;
  int failures = 0;
};

// A private cupsd with a raw queue and a receipt queue on the 80 mm PPD.
class ClassicQueue {
 public:
  explicit ClassicQueue(const ScratchFolder& folder) : folder_(folder), scheduler_(folder, "warn") {
    scheduler_.Tool("lpadmin", {"-p", "raw", "-E", "-v", "file:" + folder.Path() + "/raw.bin"});
    scheduler_.Tool("lpadmin",
                    {"-p", "receipt", "-E", "-v", "file:" + folder.Path() + "/receipt.bin", "-m",
                     "halvorn/halv80.ppd"});
    http_ = httpConnect2("127.0.0.1", scheduler_.Port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                         5000, nullptr);
  }
  ~ClassicQueue() { httpClose(http_); }
  bool Ready() const { return scheduler_.Running() && http_; }

  // From the start of lp to the job completed, in ms; negative on failure.
  double Print(const std::string& queue, const std::string& document,
               const std::vector<std::string>& options = {}) {
    const Clock::time_point start = Clock::now();
    const int job = scheduler_.Submit(queue, options, document);
    const std::string uri =
        "ipp://127.0.0.1:" + std::to_string(scheduler_.Port()) + "/printers/" + queue;
    if (job <= 0 || !WaitCompleted(http_, uri, "/jobs", job)) return -1;
    return MillisecondsSince(start);
  }
  std::string Printed(const std::string& queue) const {
    return ReadFile(folder_.Path() + "/" + queue + ".bin");
  }

 private:
  const ScratchFolder& folder_;
  PrivateScheduler scheduler_;
  http_t* http_ = nullptr;
};

// The printer application with one 80 mm printer writing into a folder.
class AppQueue {
 public:
  explicit AppQueue(const ScratchFolder& folder)
      : app_(folder.Path() + "/app", std::vector<std::string>{"log-level=warn"}) {
    if (!app_.Running() || !app_.AddPrinter("till", "halvorn_80", folder.Path() + "/app-out"))
      return;
    http_ = app_.Connect();
  }
  ~AppQueue() { httpClose(http_); }
  bool Ready() const { return http_ != nullptr; }
  int Pid() const { return app_.Pid(); }

  // From the start of Print-Job to the job completed (the device closed).
  double Print(const std::string& document, const char* format) {
    const Clock::time_point start = Clock::now();
    const int job = app_.Print("till", {}, document, format);
    if (job <= 0 || !WaitCompleted(http_, app_.PrinterUri("till"), "/ipp/print/till", job))
      return -1;
    return MillisecondsSince(start);
  }

 private:
  PrinterApp app_;
  http_t* http_ = nullptr;
};

// The server's peak resident memory so far, in MiB.
double PeakMiB(int pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024.0;
}

// A receipt of lines of text on an 80 mm page that long, as PDF.
std::string LongReceipt(const ScratchFolder& folder, int lengthMm) {
  const double mm = 72 / 25.4;
  std::string ps = "%!PS\n<< /PageSize [" + std::to_string(80 * mm) + " " +
                   std::to_string(lengthMm * mm) + "] >> setpagedevice\n" +
                   "/Courier findfont 9 scalefont setfont\n";
  for (int line = 0; line * 4 + 10 < lengthMm; ++line)
    ps += std::to_string(4 * mm) + " " + std::to_string((lengthMm - 8 - line * 4) * mm) +
          " moveto (Item " + std::to_string(line + 1) + " .................... 1.00) show\n";
  ps += "showpage\n";
  return MakePdf(folder, folder.Write("long-receipt.ps", ps));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (!HaveDocumentFilters()) {
    std::fprintf(stderr, "paper_bench: %s\n", kNeedsDocumentFilters);
    return 1;
  }
  ScratchFolder folder;
  const std::string receiptPdf = MakePdf(folder, SampleReceipt());
  const std::string receiptText = std::string(HALVORN_SOURCE_DIR) + "/samples/receipt.txt";
  const std::string testPage = "/usr/share/cups/data/testprint";
  const std::string longPdf = LongReceipt(folder, 3000);
  // The receipt as a PWG raster page at the printer's resolution, as a
  // phone's print service sends it.
  const std::string receiptPwg = folder.Path() + "/receipt.pwg";
  Run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pwgraster", "-r203",
       "-dcupsColorSpace=3", "-dcupsBitsPerColor=1", "-sOutputFile=" + receiptPwg, receiptPdf},
      {"PATH=/usr/bin:/bin"});

  // A picture as a PNG at the printer's resolution, as the sample gallery makes it.
  const std::string picturePng = folder.Path() + "/picture.png";
  Run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pnggray", "-r203",
       "-sOutputFile=" + picturePng, std::string(HALVORN_SOURCE_DIR) + "/samples/picture.ps"},
      {"PATH=/usr/bin:/bin"});

  ClassicQueue classic(folder);
  AppQueue app(folder);
  if (!classic.Ready() || !app.Ready()) {
    std::fprintf(stderr,
                 "paper_bench: the private cupsd or the printer application did not start\n");
    return 1;
  }
  // The printer's bytes for the receipt, for the raw queue.
  if (classic.Print("receipt", receiptPdf) < 0) {
    std::fprintf(stderr, "paper_bench: the receipt did not print\n");
    return 1;
  }
  const std::string printerBytes = folder.Write("receipt.prn", classic.Printed("receipt"));

  // The peak memory of the classic chain, run as cupsd runs it, without cupsd.
  const std::string serverBin = MakeServerBin(folder, false);
  const auto layoutPeak = [&](const std::string& document) {
    return Run({serverBin + "/filter/halvorn-layout", "1", "bench", "bench", "1", "", document},
               {"PATH=/usr/bin:/bin", "PPD=" + BuiltPpd("halv80"), "CUPS_SERVERBIN=" + serverBin})
        .peakMiB;
  };

  struct Measure {
    std::string name;
    std::function<double()> once;
    double peakMiB;
  };
  const std::vector<Measure> measures = {
      {"floor: raw queue, the printer's bytes", [&] { return classic.Print("raw", printerBytes); },
       0},
      {"floor: pdftoppm -mono -r 203, the receipt",
       [&] {
         const ProgramRun run = Run(
             {"/usr/bin/pdftoppm", "-mono", "-r", "203", receiptPdf, folder.Path() + "/pdftoppm"},
             {"PATH=/usr/bin:/bin"});
         return run.status == 0 ? run.ms : -1;
       },
       0},
      {"classic queue: receipt PDF", [&] { return classic.Print("receipt", receiptPdf); },
       layoutPeak(receiptPdf)},
      {"classic queue: receipt text", [&] { return classic.Print("receipt", receiptText); },
       layoutPeak(receiptText)},
      {"classic queue: CUPS test page", [&] { return classic.Print("receipt", testPage); }, 0},
      {"classic queue: 3 m receipt PDF", [&] { return classic.Print("receipt", longPdf); },
       layoutPeak(longPdf)},
      {"classic queue: PNG picture", [&] { return classic.Print("receipt", picturePng); },
       layoutPeak(picturePng)},
      {"printer app: receipt PDF", [&] { return app.Print(receiptPdf, "application/pdf"); }, 0},
      {"printer app: receipt text", [&] { return app.Print(receiptText, "text/plain"); }, 0},
      {"printer app: receipt PWG raster", [&] { return app.Print(receiptPwg, "image/pwg-raster"); },
       0},
  };
  std::vector<Row> rows;
  for (const Measure& measure : measures) {
    Row row{measure.name, 0, measure.peakMiB, 0};
    measure.once();  // warm: the first job of a kind loads what the rest find cached
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const double ms = measure.once();
      if (ms < 0)
        ++row.failures;
      else
        times.push_back(ms);
    }
    row.ms = Median(times);
    rows.push_back(row);
  }
  const double floor = rows[0].ms + rows[1].ms;
  const double appPeak = PeakMiB(app.Pid());
  cpu_set_t cpus;
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                        ? CPU_COUNT(&cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("time to paper, medians of %d runs on %d cores\n", runs, cores);
  std::printf("%-42s %9s %9s %10s\n", "", "ms", "x floor", "peak MiB");
  for (const Row& row : rows) {
    const bool isFloor = row.name.rfind("floor", 0) == 0;
    const bool isApp = row.name.rfind("printer app", 0) == 0;
    std::printf("%-42s %9.1f ", row.name.c_str(), row.ms);
    if (isFloor)
      std::printf("%9s", "");
    else
      std::printf("%9.2f", row.ms / floor);
    if (isApp)
      std::printf(" %10.1f", appPeak);
    else if (row.peakMiB > 0)
      std::printf(" %10.1f", row.peakMiB);
    if (row.failures) std::printf("   (%d runs failed)", row.failures);
    std::printf("\n");
  }
  std::printf("%-42s %9.1f\n", "floor (raw queue + pdftoppm)", floor);
  std::printf(
      "peak MiB: the largest process of the classic chain; the printer application's "
      "server\n");
  return 0;
}
