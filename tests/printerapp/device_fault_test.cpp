// The printer application with network printers that misbehave as real
// ones do (the virtual printer, on loopback): switched off, dropping the
// connection mid-receipt, jammed, out of paper, and the server stopped or
// killed meanwhile. Each case states the printer's bytes (the job whole,
// once, or its retry whole, once), the job's and the printer's states over
// time, and the log.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRows = 1598;  // 200 mm at 203 dpi

struct JobStatus {
  int state = 0;
  std::string reasons, message;
};

JobStatus JobNow(const PrinterApp& app, const std::string& printer, int job) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  app.AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ipp_t* response = app.Request(request, "/ipp/print/" + printer);
  JobStatus status;
  status.state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
  char reasons[1024] = "";
  if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD))
    ippAttributeString(attr, reasons, sizeof reasons);
  status.reasons = reasons;
  if (const char* message =
          ippGetString(ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT), 0, nullptr))
    status.message = message;
  ippDelete(response);
  return status;
}

// Polls until the condition holds, within the time; whether it did.
bool Within(int seconds, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Equal bytes; else where they differ, not the bytes themselves.
testing::AssertionResult SameBytes(const Bytes& got, const Bytes& expected) {
  if (got == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes, expected " << expected.size()
                                     << "; they differ from offset " << at;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server with a printer to a folder beside the network printers: what the
// application sends for a document when nothing goes wrong.
struct Site {
  ScratchFolder folder;
  PrinterApp app;
  explicit Site(const std::vector<std::string>& options = {}) : app(folder.Path(), options) {}

  Bytes Reference(const std::string& document) {
    const std::string output = folder.Path() + "/reference";
    if (!fs::exists(output) && !app.AddPrinter("reference", "halvorn_80", output)) return {};
    for (const auto& entry : fs::directory_iterator(output)) fs::remove(entry.path());
    const int job = app.Print("reference", {}, document);
    if (job <= 0 || app.WaitForJob("reference", job, 60) != IPP_JSTATE_COMPLETED) return {};
    return PrintedJob(output);
  }

  std::string Document(const char* name, int pages, uint32_t seed) {
    std::vector<TestPage> all;
    for (int page = 0; page < pages; ++page) all.push_back(RandomPage(72, kRows, seed + page));
    return folder.Write(name, WriteRasterStream(all, CUPS_RASTER_WRITE_PWG));
  }
};

// The printer is off when the job comes: the printer says it cannot be
// reached, the job waits (held, with a message naming the device) and has
// sent nothing; once the printer is on, the job prints whole, once, and its
// connection is closed when it completes.
TEST(PrinterAppDeviceTest, JobForAPrinterThatIsOffWaitsThenPrintsOnce) {
  Site site({"job-retry-interval=1"});
  ASSERT_TRUE(site.app.Running());
  const int port = FreeLoopbackPort();
  const std::string uri = "socket://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(site.app.AddPrinterOn("kitchen", "halvorn_80", uri)) << site.app.Log();
  const std::string document = site.Document("order.pwg", 2, 11);
  const Bytes reference = site.Reference(document);
  ASSERT_FALSE(reference.empty()) << site.app.Log();

  const int job = site.app.Print("kitchen", {}, document);
  ASSERT_GT(job, 0) << site.app.Log();
  EXPECT_TRUE(Within(5, [&] { return Has(site.app.StateReasons("kitchen"), "offline"); }))
      << site.app.StateReasons("kitchen");
  JobStatus waiting;
  EXPECT_TRUE(Within(5, [&] {
    waiting = JobNow(site.app, "kitchen", job);
    return Has(waiting.message, uri);
  })) << waiting.message;
  EXPECT_EQ(waiting.state, IPP_JSTATE_HELD);
  EXPECT_TRUE(Has(waiting.message, "cannot be reached")) << waiting.message;
  // The printer's Connection page says it in words.
  const auto connectionPage = [&] {
    const WebReply page = site.app.Local().Get("/kitchen/connection");
    return page.status == HTTP_STATUS_OK ? page.body : "HTTP " + std::to_string(page.status);
  };
  EXPECT_TRUE(Has(connectionPage(), uri + " cannot be reached (Connection refused)."))
      << connectionPage();
  // Still waiting a while later, and the other printer is not held up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(JobNow(site.app, "kitchen", job).state, IPP_JSTATE_HELD);
  EXPECT_TRUE(SameBytes(site.Reference(document), reference));

  VirtualPrinter printer(site.folder.Path() + "/printer", {"--port", std::to_string(port)});
  ASSERT_TRUE(printer.Running());
  EXPECT_EQ(site.app.WaitForJob("kitchen", job, 30), IPP_JSTATE_COMPLETED) << site.app.Log();
  EXPECT_EQ(JobNow(site.app, "kitchen", job).message, "Job completed.");
  // The printer logs a job once its connection is closed.
  ASSERT_TRUE(printer.WaitForJobs(1, 5)) << "the connection stayed open";
  EXPECT_TRUE(SameBytes(printer.Job(1), reference));
  EXPECT_TRUE(Within(10, [&] { return site.app.StateReasons("kitchen") == "none"; }))
      << site.app.StateReasons("kitchen");
  // A status request that came while the printer was still busy with the
  // job may have gone unanswered: the next one, 5 s on, is.
  EXPECT_TRUE(Within(15, [&] { return Has(connectionPage(), uri + " answers; it is ready."); }))
      << connectionPage();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(printer.JobLines().size(), 1u);
  const std::string log = site.app.Log();
  EXPECT_TRUE(Has(log, "The printer " + uri + " cannot be reached")) << log;
  EXPECT_TRUE(Has(log, "The printer " + uri + " answers.")) << log;
}

// The printer drops the connection mid-receipt (a power cut): the job is
// never "completed" on what the printer did not take. It is sent again
// whole once the printer answers, or ends aborted with the reason, as the
// error policy says.
TEST(PrinterAppDeviceTest, DroppedConnectionFollowsTheErrorPolicy) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* faultyJobs;
    int endState;
    size_t connections;  // the printer's jobs: the cut ones, then the whole one
  } cases[] = {
      {"retried by default", {"job-retry-interval=1"}, "1", IPP_JSTATE_COMPLETED, 2},
      {"retry-job twice, printed on the third try",
       {"printer-error-policy=retry-job", "job-retry-limit=2", "job-retry-interval=1"},
       "2",
       IPP_JSTATE_COMPLETED,
       3},
      {"retry-job twice, given up",
       {"printer-error-policy=retry-job", "job-retry-limit=2", "job-retry-interval=1"},
       "5",
       IPP_JSTATE_ABORTED,
       3},
      {"abort-job", {"printer-error-policy=abort-job"}, "5", IPP_JSTATE_ABORTED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.options);
    ASSERT_TRUE(site.app.Running());
    VirtualPrinter printer(site.folder.Path() + "/printer",
                           {"--close-after", "3000", "--faulty-jobs", c.faultyJobs});
    ASSERT_TRUE(printer.Running());
    ASSERT_TRUE(site.app.AddPrinterOn("till", "halvorn_80", printer.Uri())) << site.app.Log();
    const std::string document = site.Document("receipt.pwg", 12, 5);
    const Bytes reference = site.Reference(document);
    ASSERT_GT(reference.size(), 1000000u);
    const int job = site.app.Print("till", {}, document);
    ASSERT_GT(job, 0) << site.app.Log();
    EXPECT_EQ(site.app.WaitForJob("till", job, 90), c.endState) << site.app.Log();
    ASSERT_TRUE(printer.WaitForJobs(c.connections, 10))
        << ReadFile(printer.Folder() + "/printer.log") << site.app.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<std::string> lines = printer.JobLines();
    ASSERT_EQ(lines.size(), c.connections);
    const size_t cut = c.endState == IPP_JSTATE_COMPLETED ? c.connections - 1 : c.connections;
    for (size_t i = 0; i < cut; ++i) {
      EXPECT_TRUE(Has(lines[i], "connection closed by the printer after 3000 bytes")) << lines[i];
      EXPECT_EQ(printer.Job(static_cast<int>(i) + 1).size(), 3000u);
    }
    if (c.endState == IPP_JSTATE_COMPLETED) {
      EXPECT_TRUE(SameBytes(printer.Job(static_cast<int>(c.connections)), reference));
      EXPECT_EQ(
          JobNow(site.app, "till", job).message,
          "Job completed: the printer took it whole on try " + std::to_string(c.connections) + ".");
    } else {
      const JobStatus ended = JobNow(site.app, "till", job);
      EXPECT_TRUE(Has(ended.message, "did not print whole")) << ended.message;
      EXPECT_TRUE(Has(ended.reasons, "aborted-by-system")) << ended.reasons;
    }
    const std::string log = site.app.Log();
    EXPECT_TRUE(Has(log, "stopped taking data: the connection broke after")) << log;
  }
}

// The printer stops reading 64 KiB in (a jam): after the stall time-out the
// printer shows it is not taking data ("other"), a client's request is
// answered at once meanwhile, another printer prints, and a cancel ends the
// job within seconds, closing the connection.
TEST(PrinterAppDeviceTest, CancelEndsAJobOnAJammedPrinterWithinSeconds) {
  Site site({"device-stall-timeout=2"});
  ASSERT_TRUE(site.app.Running());
  VirtualPrinter printer(site.folder.Path() + "/printer",
                         {"--stall", "60", "--stall-after", "65536"});
  ASSERT_TRUE(printer.Running());
  ASSERT_TRUE(site.app.AddPrinterOn("bar", "halvorn_80", printer.Uri())) << site.app.Log();
  const std::string document = site.Document("long.pwg", 12, 7);
  const int job = site.app.Print("bar", {}, document);
  ASSERT_GT(job, 0) << site.app.Log();
  EXPECT_TRUE(Within(15, [&] { return Has(site.app.StateReasons("bar"), "other"); }))
      << site.app.StateReasons("bar") << "\n"
      << site.app.Log();
  EXPECT_EQ(JobNow(site.app, "bar", job).state, IPP_JSTATE_PROCESSING);
  EXPECT_TRUE(Has(JobNow(site.app, "bar", job).message, "not taking data"));
  const auto asked = Clock::now();
  ipp_t* attributes = site.app.Local().PrinterAttributes("bar", {"printer-state-reasons"});
  EXPECT_NE(attributes, nullptr);
  ippDelete(attributes);
  EXPECT_LT(SecondsSince(asked), 1.0);
  EXPECT_FALSE(site.Reference(site.Document("other.pwg", 1, 3)).empty()) << site.app.Log();

  const auto canceled = Clock::now();
  ASSERT_TRUE(site.app.Cancel("bar", job)) << cupsLastErrorString();
  EXPECT_EQ(site.app.WaitForJob("bar", job, 10), IPP_JSTATE_CANCELED) << site.app.Log();
  const double seconds = SecondsSince(canceled);
  EXPECT_LT(seconds, 5.0);
  std::printf("cancel on a jammed printer: canceled after %.1f s\n", seconds);
  EXPECT_TRUE(Within(5, [&] { return !Has(site.app.StateReasons("bar"), "other"); }))
      << site.app.StateReasons("bar");
  EXPECT_TRUE(Has(site.app.Log(), "has taken no data for 2 s")) << site.app.Log();
}

// A printer that says it is out of paper gets no job: the job waits held,
// the printer shows media-empty, and once paper is back the job prints,
// whole, once. Paper that runs out mid-job makes the job wait (the printer
// takes nothing beyond its buffer) and it completes only after the paper
// is back.
TEST(PrinterAppDeviceTest, PaperOutMakesTheJobWaitForPaper) {
  Site site({"device-stall-timeout=2"});
  ASSERT_TRUE(site.app.Running());
  // Slow enough that the long job below prints for seconds.
  VirtualPrinter printer(site.folder.Path() + "/printer",
                         {"--status", "paper-out", "--rows-per-second", "3000"});
  ASSERT_TRUE(printer.Running());
  ASSERT_TRUE(site.app.AddPrinterOn("till", "halvorn_80", printer.Uri())) << site.app.Log();
  const std::string document = site.Document("receipt.pwg", 1, 9);
  const Bytes reference = site.Reference(document);
  ASSERT_FALSE(reference.empty());
  EXPECT_TRUE(Within(10, [&] { return Has(site.app.StateReasons("till"), "media-empty"); }));
  const int job = site.app.Print("till", {}, document);
  ASSERT_GT(job, 0) << site.app.Log();
  JobStatus waiting;
  EXPECT_TRUE(Within(5, [&] {
    waiting = JobNow(site.app, "till", job);
    return Has(waiting.message, "out of paper");
  })) << waiting.message;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(JobNow(site.app, "till", job).state, IPP_JSTATE_HELD);
  EXPECT_TRUE(printer.JobLines().empty());
  printer.SetStatus("online");
  EXPECT_EQ(site.app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << site.app.Log();
  ASSERT_TRUE(printer.WaitForJobs(1, 5));
  EXPECT_TRUE(SameBytes(printer.Job(1), reference));

  // The paper runs out while a long job prints.
  const std::string longDocument = site.Document("long.pwg", 8, 21);
  const Bytes longReference = site.Reference(longDocument);
  const int second = site.app.Print("till", {}, longDocument);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(
      Within(10, [&] { return JobNow(site.app, "till", second).state == IPP_JSTATE_PROCESSING; }));
  printer.SetStatus("paper-out");
  EXPECT_TRUE(Within(15, [&] { return Has(site.app.StateReasons("till"), "other"); }))
      << site.app.StateReasons("till");
  EXPECT_EQ(JobNow(site.app, "till", second).state, IPP_JSTATE_PROCESSING);
  printer.SetStatus("online");
  EXPECT_EQ(site.app.WaitForJob("till", second, 60), IPP_JSTATE_COMPLETED) << site.app.Log();
  ASSERT_TRUE(printer.WaitForJobs(2, 5));
  EXPECT_TRUE(SameBytes(printer.Job(2), longReference));
}

// The state file's line of the printer's job, or "".
std::string SavedJob(const std::string& stateFile, const std::string& printer, int job) {
  std::istringstream lines(ReadFile(stateFile));
  bool printers = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("<Printer ", 0) == 0) printers = Has(line, " name=\"" + printer + "\"");
    if (printers && line.rfind("Job ", 0) == 0 && Has(line, " id=\"" + std::to_string(job) + "\""))
      return line;
  }
  return "";
}

// A stop with jobs waiting for a printer that is off: within a second or
// two, never a crash, round after round (PAPPL 1.3.1 alone took a minute and then
// crashed one stop in two); the jobs are all kept, and print once each when
// the printer is on.
TEST(PrinterAppStopTest, StopsAtOnceWithJobsWaitingAndKeepsThem) {
  Site site;
  ASSERT_TRUE(site.app.Running());
  const int port = FreeLoopbackPort();
  ASSERT_TRUE(
      site.app.AddPrinterOn("kitchen", "halvorn_80", "socket://127.0.0.1:" + std::to_string(port)))
      << site.app.Log();
  const std::string document = site.Document("order.pwg", 1, 2);
  const Bytes reference = site.Reference(document);
  std::vector<int> jobs;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      jobs.push_back(site.app.Print("kitchen", {}, document));
      ASSERT_GT(jobs.back(), 0) << site.app.Log();
    }
    ASSERT_TRUE(Within(5, [&] {
      return Has(SavedJob(site.folder.Path() + "/state", "kitchen", jobs.back()), "filename=");
    }));
    // SIGTERM, and in every other round Shutdown-All-Printers (the
    // "shutdown" sub-command's request).
    const auto stopped = Clock::now();
    int status = -1;
    if (round % 2) {
      ipp_t* request = ippNewRequest(IPP_OP_SHUTDOWN_ALL_PRINTERS);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
                   site.app.Local().SystemUri().c_str());
      ipp_t* response = site.app.Request(request, "/ipp/system");
      EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK) << site.app.Log();
      ippDelete(response);
      status = site.app.End(0, 20);
    } else {
      status = site.app.End(SIGTERM, 20);
    }
    const double seconds = SecondsSince(stopped);
    ASSERT_NE(status, -1) << "did not stop within 20 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << site.app.Log();
    EXPECT_LT(seconds, 5.0);
    std::printf("stop (%s) with %zu jobs waiting: ended after %.2f s\n",
                round % 2 ? "Shutdown-All-Printers" : "SIGTERM", jobs.size(), seconds);
    EXPECT_EQ(site.app.Console().find("ERROR: AddressSanitizer"), std::string::npos)
        << site.app.Console();
    ASSERT_TRUE(site.app.Restart(0)) << site.app.Log();
  }
  VirtualPrinter printer(site.folder.Path() + "/printer", {"--port", std::to_string(port)});
  ASSERT_TRUE(printer.Running());
  for (int job : jobs)
    EXPECT_EQ(site.app.WaitForJob("kitchen", job, 60), IPP_JSTATE_COMPLETED) << job;
  ASSERT_TRUE(printer.WaitForJobs(jobs.size(), 10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(printer.JobLines().size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i)
    EXPECT_TRUE(SameBytes(printer.Job(static_cast<int>(i) + 1), reference));
}

// A stop or a kill while a job waits for a printer that is off, or while
// it prints on one that stopped reading, with a job behind it: after the
// start both print once, whole and in turn (a cut-off one again from its
// first byte), and none stays "processing".
TEST(PrinterAppRestartTest, JobsNotPrintedWholePrintOnceAfterTheStart) {
  const struct {
    const char* name;
    int signalNumber;
    bool printing;  // the job had begun on the printer
  } cases[] = {
      {"SIGTERM, waiting", SIGTERM, false},
      {"SIGKILL, waiting", SIGKILL, false},
      {"SIGTERM, printing", SIGTERM, true},
      {"SIGKILL, printing", SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    ASSERT_TRUE(site.app.Running());
    const int port = FreeLoopbackPort();
    ASSERT_TRUE(
        site.app.AddPrinterOn("till", "halvorn_80", "socket://127.0.0.1:" + std::to_string(port)))
        << site.app.Log();
    const std::string document = site.Document("receipt.pwg", 6, 4);
    const Bytes reference = site.Reference(document);
    int job = 0, behind = 0;
    {
      // A printer that takes 64 KiB and then stops reading.
      std::unique_ptr<VirtualPrinter> stalled;
      if (c.printing) {
        stalled = std::make_unique<VirtualPrinter>(
            site.folder.Path() + "/stalled",
            std::vector<std::string>{"--port", std::to_string(port), "--stall", "600",
                                     "--stall-after", "65536"});
        ASSERT_TRUE(stalled->Running());
      }
      job = site.app.Print("till", {}, document);
      ASSERT_GT(job, 0) << site.app.Log();
      const int expected = c.printing ? IPP_JSTATE_PROCESSING : IPP_JSTATE_HELD;
      ASSERT_TRUE(Within(10, [&] { return JobNow(site.app, "till", job).state == expected; }));
      // The job behind it; its coming saves the state, with the first as it is.
      behind = site.app.Print("till", {}, document);
      ASSERT_GT(behind, 0) << site.app.Log();
      const std::string saved = "state=\"" + std::to_string(expected) + "\"";
      ASSERT_TRUE(Within(10, [&] {
        const std::string line = SavedJob(site.folder.Path() + "/state", "till", job);
        return Has(line, saved) && Has(line, "filename=") &&
               Has(SavedJob(site.folder.Path() + "/state", "till", behind), "filename=");
      })) << SavedJob(site.folder.Path() + "/state", "till", job);
      const int status = site.app.End(c.signalNumber, 20);
      if (c.signalNumber == SIGTERM) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << site.app.Log();
      }
    }  // the stalled printer is gone
    ASSERT_TRUE(site.app.Restart(0)) << site.app.Log();
    EXPECT_NE(JobNow(site.app, "till", job).state, IPP_JSTATE_PROCESSING);
    VirtualPrinter printer(site.folder.Path() + "/printer", {"--port", std::to_string(port)});
    ASSERT_TRUE(printer.Running());
    EXPECT_EQ(site.app.WaitForJob("till", job, 60), IPP_JSTATE_COMPLETED) << site.app.Log();
    EXPECT_EQ(site.app.WaitForJob("till", behind, 60), IPP_JSTATE_COMPLETED) << site.app.Log();
    ASSERT_TRUE(printer.WaitForJobs(2, 10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(printer.JobLines().size(), 2u);
    EXPECT_TRUE(SameBytes(printer.Job(1), reference));
    EXPECT_TRUE(SameBytes(printer.Job(2), reference));
    if (c.printing) {
      EXPECT_TRUE(
          Has(site.app.Log(), "Job " + std::to_string(job) + " was printing when the server ended"))
          << site.app.Log();
    }
  }
}

// With log-max-size=0 the log is kept whole across starts: no "log.O".
TEST(PrinterAppLogTest, NoOldLogWithoutASizeLimit) {
  ScratchFolder folder;
  const std::string old(2 * 1024 * 1024, 'x');
  folder.Write("log", old + "\n");
  PrinterApp app(folder.Path());  // with log-max-size=0
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  EXPECT_FALSE(fs::exists(folder.Path() + "/log.O"));
  const std::string log = ReadFile(folder.Path() + "/log");
  EXPECT_EQ(log.compare(0, old.size(), old), 0);
  EXPECT_TRUE(Has(log, "till")) << "nothing logged after the old lines";
}

}  // namespace
