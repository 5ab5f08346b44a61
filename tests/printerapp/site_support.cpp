// The site's printers on loopback, the tills' load on the application, and
// the clock on every answer.
#include "printerapp/site_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// A receipt printer's head: 144 KB/s, and a receive buffer that small, so
// the sender waits as it does on a real printer.
constexpr double kPrinterBytesPerSecond = 144000;
constexpr int kPrinterReceiveBuffer = 4096;

// Keeps the fraction of a millisecond, which matters for answers on loopback.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The bytes with every real-time status request (DLE EOT n) taken out.
std::string WithoutStatusRequests(const std::string& bytes) {
  std::string rest;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // All three bytes must be there and n must be 1 to 4. A request cut off at the end stays in
    // the result as ordinary bytes.
    if (i + 2 < bytes.size() && bytes[i] == 0x10 && bytes[i + 1] == 0x04 && bytes[i + 2] >= 1 &&
        bytes[i + 2] <= 4) {
      // Together with the loop's own step this skips the three bytes: A, 10 04 01, B comes out as
      // AB.
      i += 2;
      continue;
    }
    rest += bytes[i];
  }
  return rest;
}

}  // namespace

SitePrinters::SitePrinters(const std::vector<PrinterPace>& paces) {
  for (PrinterPace pace : paces) {
    auto printer = std::make_unique<Printer>();
    printer->pace = pace;
    printer->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener before listen, because accepted connections inherit the buffer size from
    // it.
    if (pace == PrinterPace::kPrinterSpeed)
      setsockopt(printer->listener, SOL_SOCKET, SO_RCVBUF, &kPrinterReceiveBuffer,
                 sizeof kPrinterReceiveBuffer);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. If any of
    // the three calls fails, `port` is not set here, and Listening relies on that.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A jammed printer took one connection and takes no more: the kernel
    // queues one, then lets new ones wait unanswered.
    if (bind(printer->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(printer->listener, pace == PrinterPace::kJammed ? 0 : 64) == 0 &&
        getsockname(printer->listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      printer->port = ntohs(address.sin_port);
    printers_.push_back(std::move(printer));
  }
  // Each thread keeps a reference to its printer. That stays valid because the printers are held
  // by pointer, wherever the vector moves the pointers. A jammed printer gets no thread, so
  // nothing ever accepts from its queue.
  for (auto& printer : printers_)
    if (printer->pace != PrinterPace::kJammed && printer->port)
      printer->acceptor = std::thread(&SitePrinters::Accept, this, std::ref(*printer));
}

SitePrinters::~SitePrinters() {
  // The order matters: flag, join, then close. Closing a listener first would leave a running
  // thread polling a descriptor that is closed or already reused.
  stopping_ = true;
  for (auto& printer : printers_)
    if (printer->acceptor.joinable()) printer->acceptor.join();
  for (auto& printer : printers_)
    if (printer->listener >= 0) close(printer->listener);
}

// A port above 0 shows that bind, listen and getsockname all worked. With no printers at all this
// is true.
bool SitePrinters::Listening() const {
  return std::all_of(printers_.begin(), printers_.end(),
                     [](const auto& printer) { return printer->port > 0; });
}

// The index must be below Count(); it is not checked.
std::string SitePrinters::Uri(size_t printer) const {
  return "socket://127.0.0.1:" + std::to_string(printers_[printer]->port);
}

// Returns a copy made under the lock, since the acceptor threads may append to the list at any
// time.
std::vector<std::string> SitePrinters::Connections(size_t printer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return printers_[printer]->connections;
}

size_t SitePrinters::BytesPrinted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesPrinted_;
}

// Receive adds a job's bytes only when its connection has ended, so a job still being read does
// not count yet. Returns at once if the total is already reached, and false if it is not reached
// in time.
bool SitePrinters::WaitForBytes(size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return bytesPrinted_ >= bytes; });
}

// Takes one connection at a time, as a printer does: the next waits in the
// kernel's queue until the one before has ended.
void SitePrinters::Accept(Printer& printer) {
  while (!stopping_) {
    pollfd ready{printer.listener, POLLIN, 0};
    // Waits at most 100 ms at a time so that the destructor's flag is noticed even when no client
    // comes.
    if (poll(&ready, 1, 100) <= 0) continue;
    const int connection = accept4(printer.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) Receive(printer, connection);
  }
}

// Reads one connection to its end at the printer's pace. A connection of
// status requests gets the answers of an online printer with paper; a job's
// bytes get none (a printer answers only the requests, and an answer the
// sender never reads would make its close drop what it has not sent yet).
void SitePrinters::Receive(Printer& printer, int connection) {
  std::string bytes;
  const Clock::time_point start = Clock::now();
  // At printer speed the pieces are small, about 7 ms of printing each, so that the reading is
  // spread evenly instead of going in bursts.
  const size_t chunk = printer.pace == PrinterPace::kPrinterSpeed ? 1024 : 65536;
  std::vector<char> buffer(chunk);
  size_t answered = 0;
  bool statusOnly = true;
  while (!stopping_) {
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = read(connection, buffer.data(), buffer.size());
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(got));
    // Only whole requests of three bytes are looked at: 7 bytes hold two, and the seventh waits
    // for the next read.
    const size_t requests = bytes.size() / 3;
    // Once a job byte has been seen this stays false, so later requests on the same connection get
    // no answer.
    statusOnly = statusOnly && WithoutStatusRequests(bytes.substr(0, requests * 3)).empty();
    if (statusOnly && requests > answered) {
      // One byte for each request not yet answered: with 3 received and 1 answered, two bytes go
      // out.
      const std::string answers(requests - answered, 0x12);
      if (write(connection, answers.data(), answers.size()) > 0) answered = requests;
    }
    if (printer.pace == PrinterPace::kPrinterSpeed) {
      // The due time is counted from the start and the total so far, so delays do not add up:
      // 14400 bytes are due 100 ms after the start. If that moment has passed, the sleep returns
      // at once.
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      static_cast<double>(bytes.size()) / kPrinterBytesPerSecond));
      std::this_thread::sleep_until(due);
    }
  }
  close(connection);
  // A connection that brought nothing, or only status requests, is no job and is not recorded. A
  // job is stored with all its bytes, including any status requests in it.
  if (WithoutStatusRequests(bytes).empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The size must be added before the next line moves the bytes away.
    bytesPrinted_ += bytes.size();
    printer.connections.push_back(std::move(bytes));
  }
  arrived_.notify_all();
}

Bytes SiteReceipt(uint32_t seed, int millimetres) {
  // 203 dots per inch and 25.4 mm per inch: 100 mm gives 799.2, rounded to 799 rows.
  const auto rows = static_cast<uint32_t>(std::lround(millimetres * 203 / 25.4));
  return WriteRasterStream({RandomPage(72, rows, seed)}, CUPS_RASTER_WRITE_PWG);
}

std::vector<Bytes> BrontelDefaultBytes(const std::vector<Bytes>& rasters) {
  // One at a time: RunProgram's pipes would leak into a child started beside it.
  std::vector<Bytes> printed;
  for (const Bytes& raster : rasters) {
    const FilterRun run = RunProgram(
        FilterArgs(BRONTEL_PATH,
                   "OP_CutterSel=1 OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_BeeperSel=0 "
                   "OP_PrintLogo=0 OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0"),
        {{"PPD", std::string(HALVORN_BUILT_PPD_DIR) + "/halv80.ppd"}}, raster);
    // A failed run leaves an empty entry, so that index i still belongs to raster i.
    // FindPrintedJobs skips empty entries, and such a job shows as printed 0 times.
    printed.push_back(run.exitStatus == 0 ? run.out : Bytes{});
  }
  return printed;
}

size_t TotalSize(const std::vector<Bytes>& jobs) {
  size_t total = 0;
  for (const Bytes& job : jobs) total += job.size();
  return total;
}

// Relies on job i having gone to printer i modulo Count(), the way SendSiteLoad deals them out
// when its number of printers is the same. A count of 0 is a lost job, and more than 1 a repeated
// one.
Printed FindPrintedJobs(const SitePrinters& printers, const std::vector<Bytes>& expected) {
  Printed printed;
  printed.times.assign(expected.size(), 0);
  for (size_t printer = 0; printer < printers.Count(); ++printer)
    for (const std::string& connection : printers.Connections(printer)) {
      // The jobs one after the other, each one of the printer's own.
      size_t at = 0;
      while (at < connection.size()) {
        // expected.size() stands for "not found" and also ends the search loop at the first match.
        size_t found = expected.size();
        // Tries only this printer's own jobs: of three printers, number 1 tries jobs 1, 4, 7 and
        // so on. The check for an empty job is vital, as it would match anywhere and `at` would
        // never move on.
        for (size_t job = printer; job < expected.size() && found == expected.size();
             job += printers.Count())
          if (!expected[job].empty() && connection.size() - at >= expected[job].size() &&
              !std::memcmp(connection.data() + at, expected[job].data(), expected[job].size()))
            found = job;
        if (found == expected.size()) {
          // Where no job matches, the start of the next one is unknown, so the whole rest of the
          // connection counts as stray.
          printed.strayBytes += connection.size() - at;
          break;
        }
        ++printed.times[found];
        at += expected[found].size();
      }
    }
  return printed;
}

// Works on a sorted copy, so `ms` keeps its order of arrival. The index is q times the count,
// rounded down: of 4 values, 0.5 takes the third smallest, and 1.0 would give index 4 and is held
// at 3. Unanswered requests are not in it.
double Latencies::Quantile(double q) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()));
  return sorted[at];
}

std::string SitePrinterName(int printer) {
  return "p" + std::to_string(printer);
}

namespace {

// One request on a connection of its own with the load's time-out; the
// milliseconds it took, or a negative number when it had no answer.
double TimedPrint(const AppClient& client, const std::string& printer, const std::string& path,
                  const std::string& jobName, double timeout, int& jobId) {
  // Started before connecting, so a slow accept is part of the measured time.
  const Clock::time_point start = Clock::now();
  // Cleared first, so that no early return leaves an old id with the caller.
  jobId = 0;
  http_t* http = client.Connect();
  if (!http) return -1;
  // Limits each wait on the connection, not the whole exchange; with no callback, a time-out makes
  // the request fail.
  httpSetTimeout(http, timeout, nullptr, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  client.AddPrinterUri(request, printer);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "till");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, jobName.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "image/pwg-raster");
  // libcups frees the request itself, so only the response is deleted here. Any IPP response
  // counts as an answer, even a refusal; the caller sees that from a job id of 0.
  ipp_t* response =
      cupsDoFileRequest(http, request, ("/ipp/print/" + printer).c_str(), path.c_str());
  const double ms = MillisecondsSince(start);
  if (response) jobId = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  httpClose(http);
  return response ? ms : -1;
}

double TimedAttributes(const AppClient& client, const std::string& printer, double timeout) {
  const Clock::time_point start = Clock::now();
  http_t* http = client.Connect();
  if (!http) return -1;
  httpSetTimeout(http, timeout, nullptr, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  client.AddPrinterUri(request, printer);
  ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str());
  // Stricter than TimedPrint: only successful-ok counts. For a null response ippGetStatusCode
  // returns an error status, so no answer fails here too.
  const bool ok = ippGetStatusCode(response) == IPP_STATUS_OK;
  ippDelete(response);
  httpClose(http);
  return ok ? MillisecondsSince(start) : -1;
}

double TimedHomePage(const AppClient& client, double timeout) {
  const Clock::time_point start = Clock::now();
  http_t* http = client.Connect();
  if (!http) return -1;
  httpSetTimeout(http, timeout, nullptr, nullptr);
  bool ok = false;
  httpClearFields(http);
  if (httpGet(http, "/") == 0) {
    http_status_t status;
    // httpUpdate returns "continue" while header lines are still coming in; the loop ends with the
    // final status or an error.
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    char buffer[8192];
    size_t length = 0;
    // The page is read to its end, so the time covers the whole transfer and not just the first
    // bytes.
    ssize_t got;
    while ((got = httpRead2(http, buffer, sizeof buffer)) > 0) length += static_cast<size_t>(got);
    ok = status == HTTP_STATUS_OK && length > 0;
  }
  httpClose(http);
  return ok ? MillisecondsSince(start) : -1;
}

// A negative time means no answer and must not enter the list, where it would pull the quantiles
// down. While the load runs, the callers hold the mutex.
void Note(Latencies& latencies, double ms) {
  if (ms < 0)
    ++latencies.unanswered;
  else
    latencies.ms.push_back(ms);
}

}  // namespace

SiteRun SendSiteLoad(const PrinterApp& app, const SiteLoad& load) {
  SiteRun run;
  run.jobIds.assign(static_cast<size_t>(load.jobs), 0);
  ScratchFolder documents;
  std::vector<std::string> paths;
  // All documents are made and written before the clock starts, so that making them does not count
  // as load. Each job has its own seed: with firstSeed 10, job 3 uses 13.
  for (int job = 0; job < load.jobs; ++job) {
    run.documents.push_back(
        SiteReceipt(load.firstSeed + static_cast<uint32_t>(job), load.receiptMillimetres));
    paths.push_back(documents.Write("job" + std::to_string(job) + ".pwg", run.documents.back()));
  }
  std::mutex mutex;
  std::atomic<bool> sending{true};
  std::vector<std::thread> askers;
  if (!load.idlePrinter.empty())
    askers.emplace_back([&] {
      while (sending) {
        // Asked without the lock, which is taken only to note the result. Holding it during the
        // request would make the clients wait for each other.
        const double ms = TimedAttributes(app.Local(), load.idlePrinter, load.answerTimeout);
        std::lock_guard<std::mutex> lock(mutex);
        Note(run.idleAttributes, ms);
      }
    });
  if (load.askHomePage)
    askers.emplace_back([&] {
      while (sending) {
        const double ms = TimedHomePage(app.Local(), load.answerTimeout);
        {
          // The inner block frees the lock before the pause; otherwise the clients could not note
          // their results for 100 ms.
          std::lock_guard<std::mutex> lock(mutex);
          Note(run.homePage, ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  run.started = Clock::now();
  std::vector<std::thread> clients;
  for (int client = 0; client < load.clients; ++client)
    clients.emplace_back([&, client] {
      // The clients share the jobs by stride: of 4 clients, number 1 sends jobs 1, 5, 9 and so on.
      // Each job is sent once, and each client sends its own in order.
      for (int job = client; job < load.jobs; job += load.clients) {
        int id = 0;
        const double ms = TimedPrint(app.Local(), SitePrinterName(job % load.printers),
                                     paths[static_cast<size_t>(job)],
                                     "receipt " + std::to_string(job), load.answerTimeout, id);
        std::lock_guard<std::mutex> lock(mutex);
        Note(run.printJob, ms);
        // Stored by job number, so the ids line up with `documents` in whatever order the answers
        // come. It stays 0 for a job without an id.
        run.jobIds[static_cast<size_t>(job)] = id;
      }
    });
  for (std::thread& client : clients) client.join();
  // Taken before the askers are joined, so that their last request does not lengthen the sending
  // time.
  run.sendSeconds = MillisecondsSince(run.started) / 1000;
  sending = false;
  // The askers write into `run` and read `sending`, both local to this function, so they must have
  // ended before it returns.
  for (std::thread& asker : askers) asker.join();
  return run;
}

long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The number starts behind the 6 characters of "VmRSS:", and strtol skips the blanks and stops
  // before the unit. A process that is gone, or a zombie without this line, gives 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

namespace {

// The fields of /proc/PID/stat after the program's name, from the state on.
std::vector<std::string> StatFields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold blanks or a ')', so the last one is
  // searched. From "42 (my app) S 1" the fields begin with S.
  const size_t end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream words(text.substr(end + 2));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

}  // namespace

bool HasEnded(int pid) {
  // An ended child that nobody has waited for keeps its entry in /proc with state Z, so a missing
  // file alone would not show every end.
  const std::vector<std::string> fields = StatFields(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

double CpuSeconds(int pid) {
  // utime and stime, fields 14 and 15 of the file, 12 and 13 after the state.
  const std::vector<std::string> fields = StatFields(pid);
  // Index 12 is the last one used. A process that is gone has no fields and gives 0.
  if (fields.size() < 13) return 0;
  // Both values are in clock ticks: 250 and 50 ticks at 100 per second make 3 seconds.
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}
