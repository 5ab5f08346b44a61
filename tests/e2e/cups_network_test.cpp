// The network path: CUPS's own socket backend carrying jobs to the virtual
// printer, and what a queue does when that printer misbehaves.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/cups_support.h"
#include "printer_stream.h"
#include "support/virtual_printer_support.h"

namespace {

// The zero state is not an IPP printer state (idle, the lowest, is 3), so an untouched QueueState
// means that the scheduler gave no answer.
struct QueueState {
  ipp_pstate_t state = static_cast<ipp_pstate_t>(0);
  std::string message;
};

// Each test gets its own cupsd and scratch folder. A test first takes the expected bytes from a
// file: queue, then sends the same document and options to a VirtualPrinter over a socket queue
// and compares the two.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests need
    // not check the scheduler again.
    if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
    ASSERT_TRUE(scheduler_.Running()) << "the private cupsd did not start";
  }

  // Adds a queue that is ready to print. After -p, -E enables the queue and lets it accept jobs;
  // ahead of -p it would ask for encryption instead. A failed assertion here leaves only this
  // helper, and the calling test goes on.
  void AddQueue(const std::string& name, const std::string& uri,
                const std::string& errorPolicy = "stop-printer") {
    const FilterRun add =
        scheduler_.Tool("lpadmin", {"-p", name, "-E", "-v", uri, "-m", "halvorn/halv80.ppd", "-o",
                                    "printer-error-policy=" + errorPolicy});
    ASSERT_EQ(add.exitStatus, 0) << add.err;
  }

  // What a file: queue with the same PPD receives for the document.
  Bytes FileQueueOutput(const std::vector<std::string>& options, const std::string& document) {
    // The counter goes up before its first use, so the first call makes queue file1 with
    // file-1.bin. A new pair for each call keeps one output from mixing with another.
    const std::string output = folder_.Path() + "/file-" + std::to_string(++fileJobs_) + ".bin";
    AddQueue("file" + std::to_string(fileJobs_), "file:" + output);
    const int job = scheduler_.Submit("file" + std::to_string(fileJobs_), options, document);
    // EXPECT and not ASSERT, because a fatal assertion can't return from a function that has a
    // result.
    EXPECT_EQ(scheduler_.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();
    const std::string text = ReadFile(output);
    return Bytes(text.begin(), text.end());
  }

  // Asks the scheduler afresh on each call, so it can be polled. On a failed connection or request
  // the result keeps its zero state and empty message, which no test takes for a stopped queue.
  QueueState Queue(const std::string& name) const {
    QueueState queue;
    http_t* http = httpConnect2("127.0.0.1", scheduler_.Port(), nullptr, AF_INET,
                                HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) return queue;
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://" + scheduler_.Server() + "/printers/" + name;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    // cupsDoRequest frees the request itself, so only the response is deleted here.
    if (ipp_t* response = cupsDoRequest(http, request, "/")) {
      if (ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM))
        queue.state = static_cast<ipp_pstate_t>(ippGetInteger(state, 0));
      if (ipp_attribute_t* message =
              ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT))
        queue.message = ippGetString(message, 0, nullptr);
      ippDelete(response);
    }
    httpClose(http);
    return queue;
  }

  // Members are built in this order and destroyed in reverse: scheduler_ needs folder_ when it
  // starts, and cupsd is stopped before folder_ goes.
  ScratchFolder folder_;
  PrivateScheduler scheduler_{folder_};
  int fileJobs_ = 0;
};

// Shared by the file queue and the socket queues, since their bytes can match only with equal
// options. For three pages they give the counts checked below: a cut for each page, one drawer
// pulse and one beep.
const std::vector<std::string> kOptions = {"OP_CutterSel=1", "OP_CashboxSel=1", "OP_BeeperSel=2"};

// The printer drops the connection in the first job's first kilobytes; it
// is back for the next connection. No policy may call that job completed.
TEST_F(NetworkTest, DroppedConnectionFollowsTheErrorPolicy) {
  const std::string document = NumberedPages(folder_, 20);
  const Bytes expected = FileQueueOutput({"OP_CutterSel=1"}, document);
  // end is the state after any restart: under stop-printer the job completes only because the test
  // enables the queue again.
  const struct {
    const char* policy;
    ipp_jstate_t end;
    bool stopsTheQueue;
  } cases[] = {
      {"abort-job", IPP_JSTATE_ABORTED, false},
      {"retry-job", IPP_JSTATE_COMPLETED, false},
      {"stop-printer", IPP_JSTATE_COMPLETED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Only the first job is cut off, after 4096 bytes, so a second attempt at the same printer can
    // succeed.
    VirtualPrinter printer(folder_.Path() + "/printer-" + c.policy,
                           {"--close-after", "4096", "--faulty-jobs", "1"});
    ASSERT_TRUE(printer.Running());
    AddQueue(c.policy, printer.Uri(), c.policy);
    const int job = scheduler_.Submit(c.policy, {"OP_CutterSel=1"}, document);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(printer.WaitForJobs(1, 60));
    EXPECT_NE(printer.JobLines()[0].find("connection closed by the printer after 4096 bytes"),
              std::string::npos);
    if (c.stopsTheQueue) {
      // Stopped with the job kept, saying why, until someone starts it again.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The queue stops some time after the connection drops, so its state is polled for up to 30
      // seconds. Running out of time is reported by the check below, not by the loop.
      while (Queue(c.policy).state != IPP_PSTATE_STOPPED &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const QueueState stopped = Queue(c.policy);
      EXPECT_EQ(stopped.state, IPP_PSTATE_STOPPED);
      EXPECT_NE(stopped.message.find("The printer stopped taking data"), std::string::npos)
          << "printer-state-message: " << stopped.message;
      // Pending, not ended: the stopped queue holds the job, and cupsenable then lets it print
      // without a new submit.
      EXPECT_EQ(scheduler_.JobState(job), IPP_JSTATE_PENDING);
      ASSERT_EQ(scheduler_.Tool("cupsenable", {c.policy}).exitStatus, 0);
    }
    EXPECT_EQ(scheduler_.WaitForJobEnd(job, 60), c.end);
    if (c.end == IPP_JSTATE_COMPLETED) {
      ASSERT_TRUE(printer.WaitForJobs(2, 10));
      // The second attempt must hold the whole document from its first byte, not just the rest
      // after byte 4096.
      EXPECT_BYTES_EQ(expected, printer.Job(2));
      const std::string line = printer.JobLines()[1];
      EXPECT_NE(
          line.find("starts with ESC @  initialize; ends with ESC @  initialize; no problems"),
          std::string::npos)
          << line;
    } else {
      // Longer than the scheduler's JobRetryInterval of 2 seconds, so a wrongly repeated job would
      // have had time to show up.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_EQ(printer.JobLines().size(), 1u) << "an aborted job printed again";
    }
  }
}

// Whatever the printer's pace, and when it is away for a while (refusing
// connections, or not reading), the job waits for it and prints once, with
// the bytes a file queue gets.
TEST_F(NetworkTest, SocketQueueSendsWhatAFileQueueWrites) {
  const std::string document = NumberedPages(folder_, 3);
  const Bytes expected = FileQueueOutput(kOptions, document);
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"fast", {}},
      {"slow", {"--rows-per-second", "2400"}},
      {"refusing", {"--refuse-for", "3"}},
      {"stalling", {"--stall", "3", "--stall-after", "4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPrinter printer(folder_.Path() + "/" + c.name, c.options);
    ASSERT_TRUE(printer.Running());
    AddQueue(c.name, printer.Uri());
    const int job = scheduler_.Submit(c.name, kOptions, document);
    EXPECT_EQ(scheduler_.WaitForJobEnd(job, 60), IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();
    ASSERT_TRUE(printer.WaitForJobs(1, 10));
    // A completed job could still be sent a second time; this pause lets such a copy arrive before
    // the jobs are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(printer.JobLines().size(), 1u);
    EXPECT_NE(printer.JobLines()[0].find("3 cuts, 1 drawer pulses, 1 beeps, 0 status requests"),
              std::string::npos)
        << printer.JobLines()[0];
    EXPECT_NE(printer.JobLines()[0].find("no problems"), std::string::npos);
    EXPECT_BYTES_EQ(expected, printer.Job(1));
  }
}

// A cancel while a slow printer prints: the backend passes on what the
// filter sends after the cancel, so the printer gets whole commands.
TEST_F(NetworkTest, CancelWhileASlowPrinterPrintsEndsInWholeCommands) {
  VirtualPrinter printer(folder_.Path() + "/printer", {"--rows-per-second", "2400"});
  ASSERT_TRUE(printer.Running());
  AddQueue("slow", printer.Uri());
  // At 2400 rows a second, 500 pages take far longer than the waits below, so the cancel lands in
  // the middle of the job.
  const int job = scheduler_.Submit("slow", {"OP_CutterSel=1"}, NumberedPages(folder_, 500));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the processing state first, so that the two seconds that follow count from the start
  // of the job and not from its time in the queue.
  while (scheduler_.JobState(job) != IPP_JSTATE_PROCESSING &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // printing by now
  ASSERT_EQ(scheduler_.Tool("cancel", {std::to_string(job)}).exitStatus, 0);
  EXPECT_EQ(scheduler_.WaitForJobEnd(job, 60), IPP_JSTATE_CANCELED);
  ASSERT_TRUE(printer.WaitForJobs(1, 60));
  ExpectCancelledCleanly(printer.Job(1), 500);
}

}  // namespace
