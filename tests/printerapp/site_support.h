// A whole site for the printer application: network printers of the test's
// own on loopback (at a real printer's speed, at full speed, or jammed),
// many tills printing at once, and the time each answer took.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "support/test_support.h"

// How a site printer takes its bytes.
enum class PrinterPace {
  kFullSpeed,     // as fast as they come
  kPrinterSpeed,  // 144 KB/s, as a receipt printer's head prints them
  kJammed,        // reads nothing and accepts no new connection
};

// Raw TCP (AppSocket) printers on loopback, each on a port of its own, that
// keep every job's bytes and answer real-time status requests as a printer
// does. A connection that carried status requests only is not a job.
class SitePrinters {
 public:
  explicit SitePrinters(const std::vector<PrinterPace>& paces);
  ~SitePrinters();
  SitePrinters(const SitePrinters&) = delete;
  SitePrinters& operator=(const SitePrinters&) = delete;

  size_t Count() const { return printers_.size(); }
  bool Listening() const;
  std::string Uri(size_t printer) const;
  // What the printer got on each connection that carried a job, once the
  // connection closed: PAPPL sends the jobs waiting one after the other on
  // one connection.
  std::vector<std::string> Connections(size_t printer) const;
  // The bytes of those connections, of all the printers.
  size_t BytesPrinted() const;
  // Whether that many bytes have come within the time.
  bool WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const;

 private:
  struct Printer {
    PrinterPace pace = PrinterPace::kFullSpeed;
    int listener = -1;
    int port = 0;
    std::thread acceptor;
    std::vector<std::string> connections;
  };
  void Accept(Printer& printer);
  void Receive(Printer& printer, int connection);

  std::vector<std::unique_ptr<Printer>> printers_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  size_t bytesPrinted_ = 0;
};

// A 72 mm wide receipt of the given length, different for every seed.
Bytes SiteReceipt(uint32_t seed, int millimetres = 150);
// What brontel sends for each raster with the printer's defaults, which is
// what the application sends for it; empty where brontel failed.
std::vector<Bytes> BrontelDefaultBytes(const std::vector<Bytes>& rasters);
size_t TotalSize(const std::vector<Bytes>& jobs);

// How many times each job was printed whole on its own printer (job j on
// printer j % printers), from the printers' connections, and how many bytes
// they got that are no job of theirs.
struct Printed {
  std::vector<int> times;  // by job
  size_t strayBytes = 0;
};
Printed FindPrintedJobs(const SitePrinters& printers, const std::vector<Bytes>& expected);

// Milliseconds of each answer, and their quantiles.
struct Latencies {
  std::vector<double> ms;  // in the order they came
  size_t unanswered = 0;
  double Quantile(double q) const;
};

// A load on the site: each client sends its share of jobs, job j to printer
// j % printers; meanwhile one asks an idle printer for its attributes and
// one fetches the web home page, each in turn, until the jobs are sent.
struct SiteLoad {
  int clients = 64;
  int jobs = 320;
  int printers = 32;
  int receiptMillimetres = 150;
  uint32_t firstSeed = 1;
  std::string idlePrinter;  // asked for its attributes; none when empty
  bool askHomePage = true;
  double answerTimeout = 20;  // seconds a request may take before it counts as unanswered
};

struct SiteRun {
  std::vector<int> jobIds;       // by job index; 0 when Print-Job was refused or unanswered
  std::vector<Bytes> documents;  // by job index
  Latencies printJob, idleAttributes, homePage;
  std::chrono::steady_clock::time_point started;  // the first Print-Job
  double sendSeconds = 0;                         // from the first Print-Job to the last answer
};

// The site's printers are named "p0", "p1", ...
std::string SitePrinterName(int printer);

// Sends the load; returns once every Print-Job has its answer (or none).
SiteRun SendSiteLoad(const PrinterApp& app, const SiteLoad& load);

// The server's resident memory in KiB (VmRSS), or 0.
long ResidentKiB(int pid);
// Whether the process has ended (and waits to be reaped by its starter).
bool HasEnded(int pid);
// The CPU time the process has used, user and system, in seconds.
double CpuSeconds(int pid);
