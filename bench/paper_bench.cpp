// Benchmark: time to paper. How long a receipt takes from "print" to the
// last byte at the printer, through the classic queue (a private cupsd with
// the built PPD) and through the printer application, each document against
// its floor on the same machine in the same run: what cupsd itself costs for
// a job (a raw queue printing the document's finished printer bytes) plus
// poppler's pdftoppm drawing the same document at the size it prints.
// Prints medians in milliseconds, the ratio to the floor, and the peak
// memory of the chain. Reports; never passes or fails.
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
#include "layout/layout.h"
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

// Runs a program to its end, its output into a file or thrown away; its
// wall time in ms and the peak resident memory in MiB of the largest
// process it ran (itself or a stage it waited for).
struct ProgramRun {
  double ms = 0, peakMiB = 0;
  int status = -1;
};
ProgramRun Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input = "/dev/null", const std::string& output = "/dev/null") {
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

  // From the click on the web page's "Print Test Page" to its job completed.
  double PrintTestPage() {
    const int before = LastJob();
    const WebReply page = app_.Local().Get("/till");
    const std::string session = FormSession(page.body);
    if (session.empty()) return -1;
    const Clock::time_point start = Clock::now();
    app_.Local()
        .WithCookie(page.setCookie)
        .Post("/till", {{"session", session}, {"action", "print-test-page"}});
    int job = 0;
    for (int wait = 0; wait < 10000 && job <= before; ++wait) {
      job = LastJob();
      if (job <= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (job <= before || !WaitCompleted(http_, app_.PrinterUri("till"), "/ipp/print/till", job))
      return -1;
    return MillisecondsSince(start);
  }

 private:
  // The newest job of the printer's, or 0.
  int LastJob() {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app_.PrinterUri("till").c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-id");
    ipp_t* response = cupsDoRequest(http_, request, "/ipp/print/till");
    int last = 0;
    for (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER); id;
         id = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER))
      last = std::max(last, ippGetInteger(id, 0));
    ippDelete(response);
    return last;
  }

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
  return MakePdf(folder, folder.Write("receipt-" + std::to_string(lengthMm) + "mm.ps", ps));
}

// What a document's floor is made of: what cupsd costs to print its
// printer bytes through a raw queue, and pdftoppm drawing it (or, for a
// document that is no PDF, the same receipt as PDF) at the size it prints.
struct Floor {
  std::string printed;  // the classic queue's bytes for the document
  std::string pdf;
  double rawMs = 0, drawMs = 0;
  double Ms() const { return rawMs + drawMs; }
};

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
  constexpr uint32_t kDots = 576;  // the 80 mm roll's printable width
  ScratchFolder folder;
  const std::vector<std::string> path = {"PATH=/usr/bin:/bin"};
  const std::string receiptPdf = MakePdf(folder, SampleReceipt());
  const std::string receiptText = std::string(HALVORN_SOURCE_DIR) + "/samples/receipt.txt";
  const std::string testPage = "/usr/share/cups/data/testprint";
  const std::string longPdf = LongReceipt(folder, 3000);
  const std::string metrePdf = LongReceipt(folder, 1000);
  // The receipt as a PWG raster page at the printer's resolution, as a
  // phone's print service sends it.
  const std::string receiptPwg = folder.Path() + "/receipt.pwg";
  Run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pwgraster", "-r203",
       "-dcupsColorSpace=3", "-dcupsBitsPerColor=1", "-sOutputFile=" + receiptPwg, receiptPdf},
      path);

  // A picture as a PNG at the printer's resolution, as the sample gallery makes it.
  const std::string picturePs = std::string(HALVORN_SOURCE_DIR) + "/samples/picture.ps";
  const std::string picturePng = folder.Path() + "/picture.png";
  Run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pnggray", "-r203",
       "-sOutputFile=" + picturePng, picturePs},
      path);
  const std::string picturePdf = MakePdf(folder, picturePs);

  // The test page as bannertopdf lays it out for the queue: the roll's
  // width, the template's shape.
  constexpr double kRollPoints = 204.3;  // the 80 mm PPD's page width
  const PdfPageBox shape = BannerTemplateSize(testPage, "/usr/share/cups");
  char bannerSize[96];
  std::snprintf(bannerSize, sizeof bannerSize, "PageSize=Custom.%.2fx%.2f", kRollPoints,
                kRollPoints * shape.height / shape.width);
  const std::string testPagePdf = folder.Path() + "/testpage.pdf";
  Run({std::string(SYSTEM_CUPS_SERVERBIN) + "/filter/bannertopdf", "1", "bench", "bench", "1",
       bannerSize, testPage},
      {"PATH=/usr/bin:/bin", "PPD=" + BuiltPpd("halv80")}, "/dev/null", testPagePdf);

  ClassicQueue classic(folder);
  AppQueue app(folder);
  if (!classic.Ready() || !app.Ready()) {
    std::fprintf(stderr,
                 "paper_bench: the private cupsd or the printer application did not start\n");
    return 1;
  }

  // Each document's floor, from the printer bytes the classic queue makes of it.
  std::map<std::string, Floor> floors = {
      {"receipt", {receiptPdf, receiptPdf}},  {"text", {receiptText, receiptPdf}},
      {"1 m", {metrePdf, metrePdf}},          {"3 m", {longPdf, longPdf}},
      {"test page", {testPage, testPagePdf}}, {"picture", {picturePng, picturePdf}},
  };
  for (auto& [name, floor] : floors) {
    if (classic.Print("receipt", floor.printed) < 0) {
      std::fprintf(stderr, "paper_bench: the %s did not print\n", name.c_str());
      return 1;
    }
    floor.printed = folder.Write(name + ".prn", classic.Printed("receipt"));
  }

  // The peak memory of the classic chain, run as cupsd runs it, without
  // cupsd; and of the printer application's PDF renderer, run as it runs it.
  const std::string serverBin = MakeServerBin(folder, false);
  const auto layoutPeak = [&](const std::string& document) {
    return Run({serverBin + "/filter/halvorn-layout", "1", "bench", "bench", "1", "", document},
               {"PATH=/usr/bin:/bin", "PPD=" + BuiltPpd("halv80"), "CUPS_SERVERBIN=" + serverBin})
        .peakMiB;
  };
  const auto rendererPeak = [&](const std::string& document) {
    return Run({serverBin + "/filter/halvorn-pdf-raster", std::to_string(kDots), "40000", document},
               path)
        .peakMiB;
  };

  struct Measure {
    std::string name;
    std::function<double()> once;
    double peakMiB;  // 0: the server's
    std::string floor;
  };
  const std::vector<Measure> measures = {
      {"classic queue: receipt PDF", [&] { return classic.Print("receipt", receiptPdf); },
       layoutPeak(receiptPdf), "receipt"},
      {"classic queue: receipt text", [&] { return classic.Print("receipt", receiptText); },
       layoutPeak(receiptText), "text"},
      {"classic queue: 1 m receipt PDF", [&] { return classic.Print("receipt", metrePdf); },
       layoutPeak(metrePdf), "1 m"},
      {"classic queue: 3 m receipt PDF", [&] { return classic.Print("receipt", longPdf); },
       layoutPeak(longPdf), "3 m"},
      {"classic queue: CUPS test page", [&] { return classic.Print("receipt", testPage); },
       layoutPeak(testPage), "test page"},
      {"classic queue: PNG picture", [&] { return classic.Print("receipt", picturePng); },
       layoutPeak(picturePng), "picture"},
      {"printer app: receipt PDF", [&] { return app.Print(receiptPdf, "application/pdf"); },
       rendererPeak(receiptPdf), "receipt"},
      {"printer app: receipt text", [&] { return app.Print(receiptText, "text/plain"); }, 0,
       "text"},
      {"printer app: receipt PWG raster", [&] { return app.Print(receiptPwg, "image/pwg-raster"); },
       0, "receipt"},
      {"printer app: 1 m receipt PDF", [&] { return app.Print(metrePdf, "application/pdf"); },
       rendererPeak(metrePdf), "1 m"},
      {"printer app: 3 m receipt PDF", [&] { return app.Print(longPdf, "application/pdf"); },
       rendererPeak(longPdf), "3 m"},
      {"printer app: test page (web button)", [&] { return app.PrintTestPage(); }, 0, "test page"},
  };
  // Every timing, floors and rows, taken once a round, round after round,
  // so that all of them see the same load of a shared machine; the first
  // round warms the caches and is not counted. Medians of the rest.
  struct Timing {
    std::function<double()> once;
    std::vector<double> times;
    int failures = 0;
  };
  std::vector<Timing> timings;
  for (auto& [name, floor] : floors) {
    const Floor* of = &floor;
    timings.push_back({[&, of] { return classic.Print("raw", of->printed); }, {}, 0});
    timings.push_back({[&, of] {
                         const ProgramRun run = Run(
                             {"/usr/bin/pdftoppm", "-mono", "-scale-to-x", std::to_string(kDots),
                              "-scale-to-y", "-1", of->pdf, folder.Path() + "/pdftoppm"},
                             path);
                         return run.status == 0 ? run.ms : -1;
                       },
                       {},
                       0});
  }
  for (const Measure& measure : measures) timings.push_back({measure.once, {}, 0});
  for (int round = 0; round <= runs; ++round)
    for (Timing& timing : timings) {
      const double ms = timing.once();
      if (round == 0) continue;
      if (ms < 0)
        ++timing.failures;
      else
        timing.times.push_back(ms);
    }
  int floorFailures = 0;
  size_t next = 0;
  for (auto& [name, floor] : floors) {
    floor.rawMs = Median(timings[next].times);
    floor.drawMs = Median(timings[next + 1].times);
    floorFailures += timings[next].failures + timings[next + 1].failures;
    next += 2;
  }
  std::vector<Row> rows;
  for (const Measure& measure : measures) {
    rows.push_back(
        {measure.name, Median(timings[next].times), measure.peakMiB, timings[next].failures});
    ++next;
  }
  const double appPeak = PeakMiB(app.Pid());
  cpu_set_t cpus;
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                        ? CPU_COUNT(&cpus)
                        : static_cast<int>(std::thread::hardware_concurrency());
  std::printf("time to paper, medians of %d runs on %d cores\n", runs, cores);
  std::printf("%-38s %8s %8s %8s %9s\n", "", "ms", "floor", "x floor", "peak MiB");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Floor& floor = floors.at(measures[i].floor);
    std::printf("%-38s %8.1f %8.1f %8.2f %9.1f", row.name.c_str(), row.ms, floor.Ms(),
                row.ms / floor.Ms(), row.peakMiB > 0 ? row.peakMiB : appPeak);
    if (row.failures) std::printf("   (%d runs failed)", row.failures);
    std::printf("\n");
  }
  std::printf("\nfloors: raw queue + pdftoppm -mono at %u dots wide\n", kDots);
  for (const auto& [name, floor] : floors)
    std::printf("  %-12s %6.1f + %6.1f = %6.1f ms\n", name.c_str(), floor.rawMs, floor.drawMs,
                floor.Ms());
  if (floorFailures) std::printf("  (%d floor runs failed)\n", floorFailures);
  std::printf(
      "peak MiB: the largest process of the classic chain; the printer application's PDF "
      "renderer,\nor for its other rows its server (%.1f MiB over the whole run)\n",
      appPeak);
  return 0;
}
