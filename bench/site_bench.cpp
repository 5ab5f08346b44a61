// Benchmark: one printer application for a whole site. 32 receipt printers
// on loopback, 64 tills printing 72 x 150 mm receipts at once: throughput
// against one printer (at a printer's speed and at full speed), the answer
// times under that load, one printer jammed beside 31 that print, the cost
// of loads one after another on one server, and its memory. Reports; never
// passes or fails.
//   site_bench                  the whole table
//   site_bench --soak SECONDS   loads one after another for that long, a
//                               line every minute
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "printerapp/site_support.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server with the site's printers p0.. on the given printers, and an idle
// one beside them that is never sent a job.
struct Site {
  explicit Site(const std::vector<PrinterPace>& paces)
      : printers(paces),
        idle({PrinterPace::kFullSpeed}),
        app(folder.Path(), std::vector<std::string>{"log-level=info"}) {
    if (!app.Running() || !printers.Listening() || !idle.Listening()) return;
    for (size_t printer = 0; printer < printers.Count(); ++printer)
      if (!app.AddPrinterOn(SitePrinterName(static_cast<int>(printer)), "halvorn_80",
                            printers.Uri(printer)))
        return;
    ready = app.AddPrinterOn("idle", "halvorn_80", idle.Uri(0));
  }
  ScratchFolder folder;
  SitePrinters printers;
  SitePrinters idle;
  PrinterApp app;
  bool ready = false;
};

struct LoadResult {
  SiteRun run;
  double seconds = 0;  // from the first Print-Job to the last job on paper
  size_t printed = 0;
  double cpuSeconds = 0;
};

// Sends the jobs and waits until those of the printers that print are on
// paper (the jammed printer, when there is one, is the last).
// The web home page is asked for meanwhile unless said.
LoadResult Load(Site& site, int jobs, int printers, uint32_t firstSeed, bool lastJammed = false,
                double waitSeconds = 300, bool askHomePage = true) {
  SiteLoad load;
  load.jobs = jobs;
  load.printers = printers;
  load.firstSeed = firstSeed;
  load.idlePrinter = "idle";
  load.askHomePage = askHomePage;
  std::vector<Bytes> documents;
  for (int job = 0; job < jobs; ++job)
    documents.push_back(SiteReceipt(firstSeed + static_cast<uint32_t>(job)));
  std::vector<Bytes> expected = BrontelDefaultBytes(documents);
  if (lastJammed)
    for (size_t job = static_cast<size_t>(printers) - 1; job < expected.size();
         job += static_cast<size_t>(printers))
      expected[job].clear();
  const size_t before = site.printers.BytesPrinted();
  const double cpuBefore = CpuSeconds(site.app.Pid());
  LoadResult result;
  // The clock stops when the last byte is in, even while a request to the
  // jammed printer still waits for its answer.
  Clock::time_point printedAt;
  std::thread waiter([&] {
    site.printers.WaitForBytes(before + TotalSize(expected),
                               std::chrono::milliseconds(static_cast<long>(waitSeconds * 1000)));
    printedAt = Clock::now();
  });
  result.run = SendSiteLoad(site.app, load);
  waiter.join();
  result.seconds = std::chrono::duration<double>(printedAt - result.run.started).count();
  // Whole jobs, as far as the bytes go.
  size_t bytes = site.printers.BytesPrinted() - before;
  for (const Bytes& job : expected)
    if (!job.empty() && bytes >= job.size()) {
      bytes -= job.size();
      ++result.printed;
    }
  result.cpuSeconds = CpuSeconds(site.app.Pid()) - cpuBefore;
  return result;
}

void PrintLatencies(const char* what, const Latencies& latencies) {
  std::printf("  %-38s p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%zu answers, %zu unanswered)\n",
              what, latencies.Quantile(0.5), latencies.Quantile(0.99), latencies.Quantile(1.0),
              latencies.ms.size(), latencies.unanswered);
}

// Jobs per second of 32 printers against one, each with the same ten jobs.
void Throughput(PrinterPace pace, const char* name) {
  constexpr int kPerPrinter = 10;
  double one = 0;
  {
    Site site({pace});
    if (!site.ready) return void(std::printf("  (no site: %s)\n", site.app.Log().c_str()));
    const LoadResult result = Load(site, kPerPrinter, 1, 1);
    one = static_cast<double>(result.printed) / result.seconds;
    std::printf("  1 printer  at %-12s %4zu jobs in %6.2f s: %6.1f jobs/s\n", name, result.printed,
                result.seconds, one);
  }
  // Then again with no one asking for the web home page, which asks each
  // printer between its jobs for its status while it holds the system's lock.
  for (bool askHomePage : {true, false}) {
    Site site(std::vector<PrinterPace>(32, pace));
    if (!site.ready) return;
    const LoadResult result = Load(site, 32 * kPerPrinter, 32, 1, false, 300, askHomePage);
    const double many = static_cast<double>(result.printed) / result.seconds;
    std::printf(
        "  32 printers at %-12s %4zu jobs in %6.2f s: %6.1f jobs/s, %.1fx one printer;"
        " CPU %.1f ms a job%s\n",
        name, result.printed, result.seconds, many, many / one,
        1000 * result.cpuSeconds / static_cast<double>(result.printed),
        askHomePage ? "" : "; no web page asked");
    std::printf("  (every Print-Job answered within %.2f s)\n", result.run.sendSeconds);
    PrintLatencies("Print-Job answer", result.run.printJob);
    PrintLatencies("Get-Printer-Attributes, idle printer", result.run.idleAttributes);
    if (askHomePage) PrintLatencies("web home page, 33 printers", result.run.homePage);
  }
}

// p31 jammed, the others at full speed: their rate against 31 alone.
void Jammed() {
  constexpr int kPerPrinter = 10;
  double alone = 0;
  {
    Site site(std::vector<PrinterPace>(31, PrinterPace::kFullSpeed));
    if (!site.ready) return;
    const LoadResult result = Load(site, 31 * kPerPrinter, 31, 1);
    alone = static_cast<double>(result.printed) / result.seconds;
    std::printf("  31 printers alone: %zu jobs in %.2f s, %.1f jobs/s\n", result.printed,
                result.seconds, alone);
  }
  std::vector<PrinterPace> paces(32, PrinterPace::kFullSpeed);
  paces[31] = PrinterPace::kJammed;
  Site site(paces);
  if (!site.ready) return;
  const LoadResult result = Load(site, 32 * kPerPrinter, 32, 1, true, 120);
  const double rate = static_cast<double>(result.printed) / result.seconds;
  std::printf("  beside one jammed: %zu of %d jobs in %.2f s, %.1f jobs/s (%.0f %% of alone)\n",
              result.printed, 31 * kPerPrinter, result.seconds, rate, 100 * rate / alone);
  PrintLatencies("Print-Job answer", result.run.printJob);
  PrintLatencies("Get-Printer-Attributes, idle printer", result.run.idleAttributes);
  PrintLatencies("web home page, 33 printers", result.run.homePage);
  const Clock::time_point asked = Clock::now();
  const std::string reasons = site.app.StateReasons(SitePrinterName(31));
  std::printf("  the jammed printer's printer-state-reasons: \"%s\" (answered in %.0f ms)\n",
              reasons.c_str(), 1000 * SecondsSince(asked));
  const Clock::time_point stopping = Clock::now();
  kill(site.app.Pid(), SIGTERM);
  bool ended = false;
  while (!ended && SecondsSince(stopping) < 90) {
    ended = HasEnded(site.app.Pid());
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("  SIGTERM to the end of the server: %.1f s%s\n", SecondsSince(stopping),
              ended ? "" : " (had not ended)");
  Site quiet(paces);
  if (!quiet.ready) return;
  const LoadResult unasked = Load(quiet, 32 * kPerPrinter, 32, 1, true, 120, false);
  const double quietRate = static_cast<double>(unasked.printed) / unasked.seconds;
  std::printf("  again, no web page asked: %zu jobs in %.2f s, %.1f jobs/s (%.0f %% of alone)\n",
              unasked.printed, unasked.seconds, quietRate, 100 * quietRate / alone);
  PrintLatencies("Print-Job answer", unasked.run.printJob);
  PrintLatencies("Get-Printer-Attributes, idle printer", unasked.run.idleAttributes);
}

// Loads of 320 jobs one after another on one server: the cost of a job
// as its history grows; then the memory.
void BackToBack(int loads) {
  Site site(std::vector<PrinterPace>(32, PrinterPace::kFullSpeed));
  if (!site.ready) return;
  const long idleKiB = ResidentKiB(site.app.Pid());
  size_t total = 0;
  for (int round = 0; round < loads; ++round) {
    const LoadResult result = Load(site, 320, 32, 1 + static_cast<uint32_t>(round) * 320);
    total += result.printed;
    std::printf(
        "  load %d: %zu jobs in %.2f s, %.1f jobs/s, CPU %.1f ms a job,"
        " Print-Job p50 %.0f ms p99 %.0f ms\n",
        round + 1, result.printed, result.seconds,
        static_cast<double>(result.printed) / result.seconds,
        1000 * result.cpuSeconds / static_cast<double>(result.printed),
        result.run.printJob.Quantile(0.5), result.run.printJob.Quantile(0.99));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("  memory: %.1f MiB idle, %+.1f MiB after %zu jobs\n", idleKiB / 1024.0,
              (ResidentKiB(site.app.Pid()) - idleKiB) / 1024.0, total);
}

// Loads one after another until the time is up, with a line every minute.
void Soak(int seconds) {
  Site site(std::vector<PrinterPace>(32, PrinterPace::kPrinterSpeed));
  if (!site.ready) return void(std::printf("no site\n"));
  const Clock::time_point start = Clock::now();
  Clock::time_point minute = start;
  const long idleKiB = ResidentKiB(site.app.Pid());
  Latencies printJob;
  size_t printed = 0, total = 0, refused = 0;
  uint32_t seed = 1;
  while (SecondsSince(start) < seconds) {
    const LoadResult result = Load(site, 320, 32, seed);
    seed += 320;
    printed += result.printed;
    printJob.ms.insert(printJob.ms.end(), result.run.printJob.ms.begin(),
                       result.run.printJob.ms.end());
    for (int id : result.run.jobIds) refused += id == 0;
    const double sinceMinute = std::chrono::duration<double>(Clock::now() - minute).count();
    if (sinceMinute >= 60 || SecondsSince(start) >= seconds) {
      total += printed;
      std::printf(
          "%5.0f s: %5zu jobs (%zu in all, %zu refused or unanswered), %.1f jobs/s,"
          " Print-Job p50 %.0f ms p99 %.0f ms, memory %.1f MiB (%+.1f)\n",
          SecondsSince(start), printed, total, refused, printed / sinceMinute,
          printJob.Quantile(0.5), printJob.Quantile(0.99), ResidentKiB(site.app.Pid()) / 1024.0,
          (ResidentKiB(site.app.Pid()) - idleKiB) / 1024.0);
      std::fflush(stdout);
      printJob = {};
      printed = 0;
      minute = Clock::now();
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && !std::strcmp(argv[1], "--soak")) {
    Soak(std::atoi(argv[2]));
    return 0;
  }
  std::printf("site: 32 printers, 64 tills, 72 x 150 mm receipts, %u cores\n",
              std::thread::hardware_concurrency());
  std::printf("printers at a printer's speed (144 KB/s):\n");
  Throughput(PrinterPace::kPrinterSpeed, "144 KB/s");
  std::printf("printers at full speed:\n");
  Throughput(PrinterPace::kFullSpeed, "full speed");
  std::printf("one printer jammed (reads nothing, takes no new connection):\n");
  Jammed();
  std::printf("four loads of 320 jobs, one after another, on one server:\n");
  BackToBack(4);
  return 0;
}
