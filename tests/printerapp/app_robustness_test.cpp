// The printer application under load, across restarts, and with documents
// and values that are not what they claim: it answers, queues, keeps its
// printers and ends every job in a state that says what happened.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/cups_support.h"
#include "printer_stream.h"
#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRows = 400;

Bytes BrontelDefaults(const Bytes& raster) {
  const FilterRun run = RunProgram(
      FilterArgs(BRONTEL_PATH,
                 "OP_CutterSel=1 OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_BeeperSel=0 "
                 "OP_PrintLogo=0 OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0"),
      {{"PPD", std::string(HALVORN_BUILT_PPD_DIR) + "/halv80.ppd"}}, raster);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

// The job's final state and its state reasons.
std::pair<int, std::string> JobEnd(const PrinterApp& app, const std::string& printer, int job) {
  const int state = app.WaitForJob(printer, job, 30);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  app.AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ipp_t* response = app.Request(request, "/ipp/print/" + printer);
  char reasons[1024] = "";
  if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD))
    ippAttributeString(attr, reasons, sizeof reasons);
  ippDelete(response);
  return {state, reasons};
}

// Eight clients send three jobs each, five rounds, to two printers: every
// job completes and each printer prints exactly its own jobs, each exactly
// as brontel would. PAPPL 1.3.1 alone crashes or hangs here within a round
// or two.
TEST(PrinterAppLoadTest, EightClientsFiveRoundsAllComplete) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const char* printers[] = {"left", "right"};
  for (const char* printer : printers)
    ASSERT_TRUE(app.AddPrinter(printer, "halvorn_80", folder.Path() + "/" + printer)) << app.Log();
  constexpr int kClients = 8, kJobs = 3;
  // scripts/soak-printer-app.sh runs it for minutes instead of five rounds.
  const char* soak = std::getenv("HALVORN_SOAK_SECONDS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(soak ? std::atoi(soak) : 0);
  std::atomic<int> failures{0};
  std::mutex failureMutex;
  std::string firstFailure;
  int firstFailedJob = 0;
  int round = 0;
  size_t jobs = 0;
  for (; round < 5 || std::chrono::steady_clock::now() < until; ++round) {
    std::map<std::string, Bytes> expected;  // "printer/job-name" -> printer bytes
    std::vector<std::thread> clients;
    std::vector<std::pair<std::string, Bytes>> documents(kClients * kJobs);
    for (int client = 0; client < kClients; ++client)
      for (int job = 0; job < kJobs; ++job) {
        const std::string name = "r" + std::to_string(round) + "c" + std::to_string(client) + "j" +
                                 std::to_string(job);
        const Bytes raster = WriteRasterStream(
            {RandomPage(72, kRows, static_cast<uint32_t>(round * 100 + client * 10 + job + 1))},
            CUPS_RASTER_WRITE_PWG);
        documents[client * kJobs + job] = {name, raster};
        expected[std::string(printers[client % 2]) + "/" + name] = BrontelDefaults(raster);
      }
    for (int client = 0; client < kClients; ++client)
      clients.emplace_back([&, client] {
        for (int job = 0; job < kJobs; ++job) {
          const auto& [name, raster] = documents[client * kJobs + job];
          const std::string path = folder.Write(name + ".pwg", raster);
          const int id = app.Print(printers[client % 2], {}, path, "image/pwg-raster", name.c_str());
          const std::string refusal = id > 0 ? "" : cupsLastErrorString();
          const int state = id > 0 ? app.WaitForJob(printers[client % 2], id, 60) : 0;
          if (state != IPP_JSTATE_COMPLETED) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (failures++ == 0) {
              firstFailure = name + ": job " + std::to_string(id) + ", state " +
                             std::to_string(state) + " " + refusal;
              firstFailedJob = id;
            }
          }
          fs::remove(path);
        }
      });
    for (std::thread& client : clients) client.join();
    if (failures) {
      // The server's word on that job and on the queue, then the end of its log.
      const std::string log = app.Log();
      const std::string job = "[Job " + std::to_string(firstFailedJob) + "]";
      std::string about, line;
      std::istringstream lines(log);
      while (std::getline(lines, line))
        if (line.find(job) != std::string::npos || line.find("Queue: ") != std::string::npos)
          about += line + "\n";
      size_t from = log.size();
      for (int count = 0; count < 40 && from > 0; ++count) from = log.rfind('\n', from - 1);
      FAIL() << "round " << round << ", " << failures << " failed, first: " << firstFailure
             << "\nthe server on that job and the queue:\n"
             << about << "the end of the server's log:\n"
             << log.substr(from == std::string::npos ? 0 : from);
    }
    size_t files = 0;
    for (const char* printer : printers)
      for (const auto& entry : fs::directory_iterator(folder.Path() + "/" + printer)) {
        ++files;
        const std::string key = std::string(printer) + "/" + entry.path().stem().string();
        ASSERT_TRUE(expected.count(key)) << "printed on the wrong printer: " << key;
        const std::string text = ReadFile(entry.path().string());
        EXPECT_BYTES_EQ(expected[key], Bytes(text.begin(), text.end()));
        fs::remove(entry.path());
      }
    ASSERT_EQ(files, expected.size()) << "round " << round;
    jobs += files;
  }
  std::printf("%d rounds, %zu jobs, all completed\n", round, jobs);
}

// Clients that ask after the jobs without pause (Get-Jobs, on connections
// kept open) while the queue releases one job after another: every question
// is answered and every job completes. PAPPL 1.3.1 answers from the jobs'
// attributes without their locks, so a release that changed them made the
// server read freed memory here.
TEST(PrinterAppLoadTest, ClientsAskAfterJobsWhileTheyAreReleased) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/out")) << app.Log();
  const std::string document = folder.Write(
      "page.pwg", WriteRasterStream({RandomPage(72, 40, 5)}, CUPS_RASTER_WRITE_PWG));
  std::atomic<int> unanswered{0};
  // Stopped and joined however the test ends.
  struct Askers {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    void Stop() {
      done = true;
      for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
    }
    ~Askers() { Stop(); }
  } askers;
  for (int asker = 0; asker < 8; ++asker)
    askers.threads.emplace_back([&] {
      http_t* http = app.Connect();
      while (http && !askers.done) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
        app.AddPrinterUri(request, "till");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                     "not-completed");
        ipp_t* response = cupsDoRequest(http, request, "/ipp/print/till");
        if (!response) ++unanswered;
        ippDelete(response);
        if (!response) break;
      }
      if (!http) ++unanswered;
      httpClose(http);
    });
  // One at a time: each is released as soon as its document is in.
  for (int i = 0; i < 80; ++i) {
    const int job = app.Print("till", {}, document, "image/pwg-raster", "asked-after");
    ASSERT_GT(job, 0) << app.Log();
    ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << job << "\n" << app.Log();
  }
  askers.Stop();
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// Release-Job from one connection for each entry of jobs, all sent at
// once: each connection is made first, so the requests leave as close
// together as can be.
void ReleaseAtOnce(const PrinterApp& app, const std::string& printer,
                   const std::vector<int>& jobs) {
  std::vector<http_t*> connections;
  for (size_t i = 0; i < jobs.size(); ++i) connections.push_back(app.Connect());
  std::atomic<size_t> ready{0};
  std::vector<std::thread> releasers;
  for (size_t i = 0; i < jobs.size(); ++i)
    releasers.emplace_back([&, i] {
      ipp_t* request = ippNewRequest(IPP_OP_RELEASE_JOB);
      app.AddPrinterUri(request, printer);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobs[i]);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                   "test");
      ++ready;
      while (ready < jobs.size()) std::this_thread::yield();
      if (connections[i])
        ippDelete(cupsDoRequest(connections[i], request, ("/ipp/print/" + printer).c_str()));
      else
        ippDelete(request);
    });
  for (std::thread& releaser : releasers) releaser.join();
  for (http_t* http : connections) httpClose(http);
}

// Every file in the printer's output folder is a job named in expected, with
// exactly its bytes, and every expected job has its file.
void ExpectEachJobPrintedOnce(const std::string& output, std::map<std::string, Bytes>& expected) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(output)) {
    ++files;
    const std::string name = entry.path().stem().string();
    ASSERT_TRUE(expected.count(name)) << name;
    const std::string text = ReadFile(entry.path().string());
    EXPECT_BYTES_EQ(expected[name], Bytes(text.begin(), text.end())) << name;
  }
  EXPECT_EQ(files, expected.size());
}

// Every Release-Job, of a held job or not, has PAPPL look for a job to
// start, and the job it starts shows as printing only once its thread runs:
// releases that come together started one job on several threads, which
// printed it over each other until the server crashed. Each round's job is
// released by many clients at once and prints once, whole.
TEST(PrinterAppLoadTest, ReleasesTogetherPrintTheJobOnce) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const Bytes raster = WriteRasterStream({RandomPage(72, kRows, 11)}, CUPS_RASTER_WRITE_PWG);
  const Bytes expected = BrontelDefaults(raster);
  const std::string document = folder.Write("held.pwg", raster);
  constexpr int kReleasers = 12;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string printer = "till" + std::to_string(round);
    const std::string output = folder.Path() + "/" + printer;
    ASSERT_TRUE(app.AddPrinter(printer, "halvorn_80", output)) << app.Log();
    const int job = app.Print(printer, {{"job-hold-until", "indefinite", 0}}, document);
    ASSERT_GT(job, 0) << app.Log();
    ReleaseAtOnce(app, printer, std::vector<int>(kReleasers, job));
    ASSERT_EQ(app.WaitForJob(printer, job, 60), IPP_JSTATE_COMPLETED) << app.Log();
    // The job's end is told before the last thread that might print it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_BYTES_EQ(expected, PrintedJob(output));
  }
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// PAPPL starts the newest pending job each time it looks for work, while
// the printer shows as busy only once the job's thread runs: two held jobs
// released at the same moment started side by side, and printed on one
// device at once until one closed it under the other. Each round, two
// held jobs are released together by many clients; both print, whole, one
// after the other.
TEST(PrinterAppLoadTest, JobsReleasedTogetherPrintOneAtATime) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/till";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  constexpr int kRounds = 12, kReleasersEach = 6;
  std::map<std::string, Bytes> expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> jobs;
    for (const char* kind : {"older", "newer"}) {
      const std::string name = kind + std::to_string(round);
      const Bytes raster = WriteRasterStream(
          {RandomPage(72, kRows, static_cast<uint32_t>(900 + expected.size()))},
          CUPS_RASTER_WRITE_PWG);
      expected[name] = BrontelDefaults(raster);
      jobs.push_back(app.Print("till", {{"job-hold-until", "indefinite", 0}},
                               folder.Write(name + ".pwg", raster), "image/pwg-raster",
                               name.c_str()));
      ASSERT_GT(jobs.back(), 0) << app.Log();
    }
    std::vector<int> releases;
    for (int i = 0; i < 2 * kReleasersEach; ++i) releases.push_back(jobs[i % 2]);
    ReleaseAtOnce(app, "till", releases);
    for (int job : jobs)
      ASSERT_EQ(app.WaitForJob("till", job, 60), IPP_JSTATE_COMPLETED) << app.Log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last one written whole
  ExpectEachJobPrintedOnce(output, expected);
}

// "name=values" lines of the attributes, as ipptool shows them.
std::string ValuesOf(ipp_t* response, const std::vector<std::string>& names) {
  std::string lines;
  std::vector<char> value(1 << 20);
  for (const std::string& name : names) {
    value[0] = '\0';
    ippAttributeString(ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO), value.data(),
                       value.size());
    lines += name + "=" + value.data() + "\n";
  }
  return lines;
}

// The first clients to ask after a new printer come all at once (every till
// that finds it): each gets its whole answer, with the printer's whole
// capabilities. Answers sent at the same time share the printer's
// collections unless the application copies them: one came out short, and
// its client waited for the rest until the connection timed out.
TEST(PrinterAppLoadTest, FirstQuestionsToANewPrinterAreAllAnswered) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::vector<std::string> capabilities = {
      "media-supported", "media-col-ready", "pdf-k-octets-supported", "halvorn-cutter-supported"};
  constexpr int kPrinters = 6, kAskers = 16;
  for (int number = 0; number < kPrinters; ++number) {
    const std::string printer = "till" + std::to_string(number);
    ASSERT_TRUE(app.AddPrinter(printer, "halvorn_80", folder.Path() + "/" + printer)) << app.Log();
    std::vector<std::string> answers(kAskers);
    std::atomic<int> ready{0};
    std::vector<std::thread> askers;
    for (int asker = 0; asker < kAskers; ++asker)
      askers.emplace_back([&, asker] {
        http_t* http = app.Connect();
        if (!http) return;
        httpSetTimeout(http, 5.0, nullptr, nullptr);
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        app.AddPrinterUri(request, printer);
        for (++ready; ready < kAskers;) std::this_thread::yield();
        ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str());
        if (ippGetStatusCode(response) == IPP_STATUS_OK)
          answers[asker] = ValuesOf(response, capabilities);
        ippDelete(response);
        httpClose(http);
      });
    for (std::thread& asker : askers) asker.join();
    ipp_t* calm = app.Local().PrinterAttributes(printer, capabilities);
    ASSERT_NE(calm, nullptr);
    const std::string expected = ValuesOf(calm, capabilities);
    ippDelete(calm);
    EXPECT_EQ(expected.find("pdf-k-octets-supported=0-0"), std::string::npos) << expected;
    for (int asker = 0; asker < kAskers; ++asker)
      ASSERT_EQ(answers[asker], expected) << printer << ", asker " << asker;
  }
  EXPECT_EQ(SanitizerReport(app.Console()), "");
}

// The sanitizer's options for a child, with more: the first ASAN_OPTIONS in
// a child's environment is the one it reads.
std::string SanitizerOptionsWith(const char* more) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + more;
}

// PAPPL's "submit" leaks at exit, which is not ours to report.
std::string SubmitSanitizerOptions() { return SanitizerOptionsWith("detect_leaks=0"); }

// "options" lists the receipt options after PAPPL's own, with the
// printer's defaults as the server has them.
TEST(PrinterAppOptionsTest, ListsTheReceiptOptionsWithThePrintersDefaults) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  ASSERT_EQ(app.Local().SetPrinterAttributes("till", {{"halvorn-beeper-default", "job-end", 0}}),
            IPP_STATUS_OK);
  const std::string out = folder.Path() + "/options.out";
  const int pid = StartServer(PRINTER_APP_PATH, {app.Name(), "options", "-d", "till"},
                              {"TMPDIR=" + folder.Path(), SubmitSanitizerOptions()}, out);
  int status = -1;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  const std::string listed = ReadFile(out);
  const size_t receipt = listed.find("Receipt options:");
  ASSERT_NE(receipt, std::string::npos) << listed;
  EXPECT_LT(listed.find("-o media="), receipt) << "PAPPL's own come first";
  for (const char* line :
       {"  -o halvorn-beeper=job-end (default)\n", "  -o halvorn-beeper=none\n",
        "  -o halvorn-drawer-pulse=none (default)\n", "  -o halvorn-drawer-pulse=job-start\n",
        "  -o halvorn-feed-before-cut=12 (default)\n", "  -o halvorn-cutter=feed-at-job-end\n"})
    EXPECT_NE(listed.find(line), std::string::npos) << line << listed;
}

// The state is saved to disk when anything changes, and a small till's SD
// card can take seconds for an fsync while something else writes. The
// server answers all the while, and the state still reaches the disk.
TEST(PrinterAppSlowDiskTest, AnswersWhileTheStateIsSynced) {
  ScratchFolder folder;
  // The preloaded library is not the sanitizer's, which would refuse it.
  PrinterApp app(folder.Path(), AppPlace{"", false,
                                         {"LD_PRELOAD=" HALVORN_SLOW_FSYNC,
                                          "HALVORN_SLOW_FSYNC_MS=4000",
                                          SanitizerOptionsWith("verify_asan_link_order=0")}});
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  // The new printer is being saved now, its fsyncs taking 8 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    http_t* http = app.Connect();
    ASSERT_NE(http, nullptr);
    httpSetTimeout(http, 2.0, nullptr, nullptr);
    ipp_t* ask = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    app.AddPrinterUri(ask, "till");
    ippAddString(ask, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-state");
    ipp_t* answer = cupsDoRequest(http, ask, "/ipp/print/till");
    EXPECT_EQ(ippGetStatusCode(answer), IPP_STATUS_OK) << cupsLastErrorString();
    ippDelete(answer);
    httpClose(http);
  }
  // And the printer is in the saved state, once the disk has it.
  bool saved = false;
  for (int attempt = 0; attempt < 200 && !saved; ++attempt) {
    saved = ReadFile(folder.Path() + "/state").find("till") != std::string::npos;
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(saved);
}

// Jobs that come over the local socket ("submit") and jobs from clients
// over TCP, at once on one printer: each prints whole, once, one after the
// other. Over the local socket PAPPL would start them itself, and race.
TEST(PrinterAppLoadTest, LocalSocketAndNetworkJobsTakeTurns) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/till";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  constexpr int kEach = 4, kJobs = 3;
  std::map<std::string, Bytes> expected;
  std::vector<std::pair<std::string, std::string>> documents;  // name, path
  for (int i = 0; i < 2 * kEach * kJobs; ++i) {
    const std::string name = "job" + std::to_string(i);
    const Bytes raster = WriteRasterStream({RandomPage(72, kRows, static_cast<uint32_t>(500 + i))},
                                           CUPS_RASTER_WRITE_PWG);
    documents.push_back({name, folder.Write(name + ".pwg", raster)});
    expected[name] = BrontelDefaults(raster);
  }
  std::atomic<int> failures{0};
  std::mutex failureMutex;
  std::string firstFailure;
  std::vector<std::thread> clients;
  for (int client = 0; client < 2 * kEach; ++client)
    clients.emplace_back([&, client] {
      for (int job = 0; job < kJobs; ++job) {
        const auto& [name, path] = documents[client * kJobs + job];
        if (client % 2 == 0) {
          const int id = app.Print("till", {}, path, "image/pwg-raster", name.c_str());
          const int state = id > 0 ? app.WaitForJob("till", id, 60) : 0;
          if (state != IPP_JSTATE_COMPLETED) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (failures++ == 0)
              firstFailure = name + ": job " + std::to_string(id) + ", state " + std::to_string(state);
          }
          continue;
        }
        const int pid = StartServer(PRINTER_APP_PATH,
                                    {app.Name(), "submit", "-d", "till", "-o", "job-name=" + name,
                                     "-o", "document-format=image/pwg-raster", path},
                                    {"TMPDIR=" + folder.Path(), SubmitSanitizerOptions()},
                                    folder.Path() + "/" + name + ".out");
        int status = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || status != 0) {
          std::lock_guard<std::mutex> lock(failureMutex);
          if (failures++ == 0)
            firstFailure = name + " (submit, status " + std::to_string(status) +
                           "): " + ReadFile(folder.Path() + "/" + name + ".out");
        }
      }
    });
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(failures, 0) << "first: " << firstFailure;
  // The submitted jobs print after "submit" returns: wait for all files.
  for (int attempt = 0; attempt < 200; ++attempt) {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(output)) files += entry.is_regular_file();
    if (files >= expected.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last one written whole
  ExpectEachJobPrintedOnce(output, expected);
}

// The printers, their defaults and their jobs are there again after the
// server stops, and after it is killed.
TEST(PrinterAppRestartTest, PrintersDefaultsAndJobsSurvive) {
  for (int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    ScratchFolder folder;
    PrinterApp app(folder.Path());
    ASSERT_TRUE(app.Running());
    ASSERT_TRUE(app.AddPrinter("till", "halvorn_58", folder.Path() + "/out")) << app.Log();
    ipp_t* set = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    app.AddPrinterUri(set, "till");
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "halvorn-cutter-default", nullptr,
                 "feed-at-job-end");
    ippDelete(app.Request(set, "/ipp/print/till"));
    const std::string document = folder.Write(
        "page.pwg", WriteRasterStream({RandomPage(48, 200, 5)}, CUPS_RASTER_WRITE_PWG));
    const int job = app.Print("till", {}, document);
    ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << app.Log();
    // PAPPL saves the state from its main loop, about once a second: wait
    // until the saved state has the job as completed.
    const std::string id = "id=\"" + std::to_string(job) + "\"";
    const auto savedCompleted = [&] {
      std::istringstream lines(ReadFile(folder.Path() + "/state"));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("Job ", 0) == 0 && line.find(" " + id) != std::string::npos)
          return line.find("state=\"9\"") != std::string::npos;
      return false;
    };
    bool saved = false;
    for (int attempt = 0; attempt < 200 && !saved; ++attempt) {
      saved = savedCompleted();
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(saved) << ReadFile(folder.Path() + "/state");
    ASSERT_TRUE(app.Restart(signalNumber)) << app.Log();

    ipp_t* get = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    app.AddPrinterUri(get, "till");
    ipp_t* printer = app.Request(get, "/ipp/print/till");
    ASSERT_EQ(ippGetStatusCode(printer), IPP_STATUS_OK) << app.Log();
    EXPECT_STREQ(ippGetString(ippFindAttribute(printer, "printer-make-and-model", IPP_TAG_TEXT), 0,
                              nullptr),
                 "Halvorn Receipt 58 mm");
    EXPECT_STREQ(ippGetString(ippFindAttribute(printer, "halvorn-cutter-default", IPP_TAG_KEYWORD),
                              0, nullptr),
                 "feed-at-job-end");
    ippDelete(printer);
    EXPECT_EQ(app.WaitForJob("till", job, 5), IPP_JSTATE_COMPLETED) << "the job history";
  }
}

// The state is written at most once a second. A server told to end right
// after its jobs ended still has them on disk as ended: none prints again
// after the restart, and each is listed completed.
TEST(PrinterAppRestartTest, JobsEndedJustBeforeSigtermStayEnded) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  const std::string document = folder.Write(
      "page.pwg", WriteRasterStream({RandomPage(72, 60, 4)}, CUPS_RASTER_WRITE_PWG));
  std::vector<int> jobs;
  for (const char* name : {"first", "second"}) {
    jobs.push_back(app.Print("till", {}, document, "image/pwg-raster", name));
    ASSERT_GT(jobs.back(), 0) << app.Log();
  }
  for (int job : jobs) ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << app.Log();
  ASSERT_TRUE(app.Restart(SIGTERM)) << app.Log();
  for (int job : jobs)
    EXPECT_EQ(app.WaitForJob("till", job, 5), IPP_JSTATE_COMPLETED)
        << job << "\n" << ReadFile(folder.Path() + "/state") << app.Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // what would print again, printed
  EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator{}), 2)
      << app.Log();
}

struct DocumentCase {
  const char* name;
  const char* format;
  Bytes document;
  int state;             // the job's end
  const char* reason;    // in job-state-reasons, or null
};

Bytes Cut(const Bytes& bytes, size_t keep) { return Bytes(bytes.begin(), bytes.begin() + keep); }

Bytes PngOf(const ScratchFolder& folder, int width, int height) {
  const std::string path = folder.Path() + "/image.png";
  const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pnggray -r72 -g" +
                              std::to_string(width) + "x" + std::to_string(height) +
                              " -sOutputFile=" + path +
                              " -c 'newpath 10 10 moveto 200 200 lineto 9 setlinewidth stroke "
                              "showpage' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// Jobs that wait their turn when the server dies (here behind a paused
// printer) print once it is started again, each once. (On SIGTERM PAPPL
// first waits up to a minute for waiting jobs to end, then saves them.)
TEST(PrinterAppRestartTest, WaitingJobsPrintAfterTheRestart) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  ipp_t* pause = ippNewRequest(IPP_OP_PAUSE_PRINTER);
  app.AddPrinterUri(pause, "till");
  ipp_t* paused = app.Request(pause, "/ipp/print/till");
  ASSERT_EQ(ippGetStatusCode(paused), IPP_STATUS_OK) << app.Log();
  ippDelete(paused);
  const std::string document = folder.Write(
      "page.pwg", WriteRasterStream({RandomPage(72, 60, 3)}, CUPS_RASTER_WRITE_PWG));
  std::vector<int> jobs;
  for (const char* name : {"first", "second", "third"}) {
    jobs.push_back(app.Print("till", {}, document, "image/pwg-raster", name));
    ASSERT_GT(jobs.back(), 0) << app.Log();
  }
  // A killed server has only what it saved: wait until all three are in
  // it with their documents (a job saved before its document came is
  // brought back aborted).
  const auto allSaved = [&] {
    size_t saved = 0;
    std::istringstream lines(ReadFile(folder.Path() + "/state"));
    for (std::string line; std::getline(lines, line);)
      for (int job : jobs)
        saved += line.rfind("Job ", 0) == 0 &&
                 line.find(" id=\"" + std::to_string(job) + "\"") != std::string::npos &&
                 line.find(" filename=") != std::string::npos;
    return saved == jobs.size();
  };
  for (int attempt = 0; attempt < 200 && !allSaved(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(allSaved()) << ReadFile(folder.Path() + "/state");
  ASSERT_TRUE(app.Restart(SIGKILL)) << app.Log();
  for (int job : jobs)
    EXPECT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << job << "\n" << app.Log();
  EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator{}), 3);
}

// Every document ends in a state that says what happened: cut or damaged
// ones aborted with document-format-error, never "completed"; and the
// server answers after each.
TEST(PrinterAppDocumentTest, DamagedDocumentsEndAborted) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/out")) << app.Log();
  const Bytes pwg = WriteRasterStream({RandomPage(72, 800, 7)}, CUPS_RASTER_WRITE_PWG);
  const Bytes urf = WriteRasterStream({RandomPage(72, 800, 8)}, CUPS_RASTER_WRITE_APPLE);
  const Bytes png = PngOf(folder, 500, 500);
  ASSERT_FALSE(png.empty()) << "Ghostscript made no PNG";
  const Bytes jpeg = JpegDocument(500, 500, 500);
  const std::vector<DocumentCase> cases = {
      {"whole PWG raster", "image/pwg-raster", pwg, IPP_JSTATE_COMPLETED, nullptr},
      {"PWG raster cut inside the page", "image/pwg-raster", Cut(pwg, pwg.size() / 2),
       IPP_JSTATE_ABORTED, "document-format-error"},
      {"Apple raster cut inside the page", "image/urf", Cut(urf, urf.size() / 2),
       IPP_JSTATE_ABORTED, "document-format-error"},
      {"PWG header of 100000 x 100000 pixels", "image/pwg-raster",
       WriteRasterStream({TestPage{12500, 100000, Bytes(4096, 0x55)}}, CUPS_RASTER_WRITE_PWG),
       IPP_JSTATE_ABORTED, "document-format-error"},
      {"whole PNG", "image/png", png, IPP_JSTATE_COMPLETED, nullptr},
      {"PNG cut short", "image/png", Cut(png, png.size() / 2), IPP_JSTATE_ABORTED,
       "document-format-error"},
      {"whole JPEG", "image/jpeg", jpeg, IPP_JSTATE_COMPLETED, nullptr},
      {"JPEG cut short", "image/jpeg", Cut(jpeg, jpeg.size() / 2), IPP_JSTATE_ABORTED,
       "document-format-error"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Write("document", c.document);
    const int job = app.Print("till", {}, path, c.format);
    ASSERT_GT(job, 0) << cupsLastErrorString();
    const auto [state, reasons] = JobEnd(app, "till", job);
    EXPECT_EQ(state, c.state) << reasons << "\n" << app.Log().substr(0, 3000);
    if (c.reason) {
      EXPECT_NE(reasons.find(c.reason), std::string::npos) << reasons;
    }
  }
  // What libpng and libjpeg said of the pictures cut short is in the log.
  const std::string log = app.Log();
  EXPECT_NE(log.find("PNG: "), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("JPEG: "), std::string::npos) << log.substr(0, 3000);
}

// A value the printer does not list is not used: the job prints with the
// default and the answer says which attribute was ignored.
TEST(PrinterAppValueTest, UnsupportedValuesAreIgnoredAndReported) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  const Bytes raster = WriteRasterStream({RandomPage(72, kRows, 9)}, CUPS_RASTER_WRITE_PWG);
  const std::string document = folder.Write("page.pwg", raster);
  const struct {
    const char* name;
    const char* keyword;
    int integer;
  } cases[] = {
      {"halvorn-stored-logo", nullptr, 2147483647}, {"halvorn-stored-logo", nullptr, -1},
      {"halvorn-feed-before-cut", "lots", 0},       {"halvorn-feed-before-cut", nullptr, -3},
      {"halvorn-feed-before-cut", nullptr, 13},     {"halvorn-cutter", "sideways", 0},
      {"halvorn-drawer-pulse", "twice", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.keyword ? c.keyword : std::to_string(c.integer)));
    fs::remove_all(output);
    fs::create_directories(output);
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    app.AddPrinterUri(request, "till");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "image/pwg-raster");
    if (c.keyword)
      ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, c.name, nullptr, c.keyword);
    else
      ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, c.name, c.integer);
    http_t* http = app.Connect();
    ASSERT_NE(http, nullptr);
    ipp_t* response = cupsDoFileRequest(http, request, "/ipp/print/till", document.c_str());
    httpClose(http);
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
    ipp_attribute_t* unsupported = ippFindAttribute(response, c.name, IPP_TAG_ZERO);
    EXPECT_TRUE(unsupported && ippGetGroupTag(unsupported) == IPP_TAG_UNSUPPORTED_GROUP);
    const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << app.Log();
    EXPECT_BYTES_EQ(BrontelDefaults(raster), PrintedJob(output));
  }
}

// The printer's own commands print as they are, from the till itself.
TEST(PrinterAppRawTest, RawJobFromLoopbackPrintsItsBytes) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  const Bytes raw = B({0x1B, '@', 'O', 'K', '\n', 0x1B, 'p', 0, 25, 250, 0x1D, 'V', 1});
  const int job =
      app.Print("till", {}, folder.Write("raw.bin", raw), "application/vnd.halvorn-escpos");
  ASSERT_GT(job, 0) << cupsLastErrorString();
  ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << app.Log();
  EXPECT_BYTES_EQ(raw, PrintedJob(output));
}

}  // namespace

namespace {

// Rows from the first to the last with ink, of the first printed page.
uint32_t InkedRows(const Bytes& printed, uint32_t* widthBytes) {
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  if (!decoded.Ok() || decoded.pages.empty()) return 0;
  const DecodedPage& page = decoded.pages[0];
  *widthBytes = page.widthBytes;
  uint32_t first = UINT32_MAX, last = 0;
  for (uint32_t row = 0; page.widthBytes && row < page.rows.size() / page.widthBytes; ++row)
    for (uint32_t byte = 0; byte < page.widthBytes; ++byte)
      if (page.rows[static_cast<size_t>(row) * page.widthBytes + byte]) {
        first = std::min(first, row);
        last = row;
      }
  return first == UINT32_MAX ? 0 : last - first + 1;
}

// Plain text prints every line, as the classic queue does by default: 48
// columns on 80 mm and 32 on 58 mm at 8 lines an inch (25.4 dots a line),
// a character no font has or an invalid byte never ending the document.
TEST(PrinterAppTextTest, EveryLinePrintsAtTheReceiptsColumns) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const struct {
    const char* name;
    const char* driver;
    std::string text;
    int lines;  // as printed
    uint32_t widthBytes;
  } cases[] = {
      {"a 4-byte character, then more lines", "halvorn_80",
       "Line one\nCafe \xF0\x9F\x98\x80 latte 3.40\nTOTAL 12.30\nThank you\n", 4, 72},
      {"an invalid byte, then more lines", "halvorn_80", "Line one\nCafe \xFF latte\nTOTAL 12.30\n",
       3, 72},
      {"48 columns on one line", "halvorn_80", std::string(48, 'W') + "\n", 1, 72},
      {"49 columns wrap", "halvorn_80", std::string(49, 'W') + "\n", 2, 72},
      {"32 columns on 58 mm", "halvorn_58", std::string(32, 'W') + "\n", 1, 48},
      {"33 columns on 58 mm wrap", "halvorn_58", std::string(33, 'W') + "\n", 2, 48},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printer = "text" + std::to_string(++number);
    const std::string output = folder.Path() + "/" + printer;
    ASSERT_TRUE(app.AddPrinter(printer, c.driver, output)) << app.Log();
    const int job = app.Print(printer, {}, folder.Write(printer + ".txt", c.text), "text/plain");
    ASSERT_GT(job, 0) << cupsLastErrorString();
    ASSERT_EQ(app.WaitForJob(printer, job, 30), IPP_JSTATE_COMPLETED) << app.Log();
    uint32_t widthBytes = 0;
    const uint32_t inked = InkedRows(PrintedJob(output), &widthBytes);
    EXPECT_EQ(widthBytes, c.widthBytes);
    // The ink of n lines spans more than n - 1 lines and at most n.
    EXPECT_GT(inked, static_cast<uint32_t>((c.lines - 1) * 25.4));
    EXPECT_LE(inked, static_cast<uint32_t>(c.lines * 25.4 + 1));
  }
}

}  // namespace

namespace {

// A paper limit stops a runaway job at that length of paper, says why, and
// leaves the printer with whole commands and a cut.
TEST(PrinterAppPaperLimitTest, JobStopsAtTheLimit) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  // Six pages of 200 mm of ink: 1.2 m against a limit of 1 m.
  const std::vector<TestPage> pages(6, RandomPage(72, 1598, 11));
  const std::string document =
      folder.Write("long.pwg", WriteRasterStream(pages, CUPS_RASTER_WRITE_PWG));
  const int job = app.Print("till", {{"halvorn-paper-limit", nullptr, 1}}, document);
  ASSERT_GT(job, 0) << cupsLastErrorString();
  const auto [state, reasons] = JobEnd(app, "till", job);
  EXPECT_EQ(state, IPP_JSTATE_ABORTED) << reasons;
  EXPECT_NE(app.Log().find("stopped after 1 m of paper"), std::string::npos);
  const Bytes printed = PrintedJob(output);
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  size_t imageRows = 0;
  for (const DecodedPage& page : decoded.pages) imageRows += page.rowCount;
  EXPECT_EQ(imageRows, 8000u) << "1 m at 8 dots a millimetre";
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
  EXPECT_FALSE(decoded.paper.cutRows.empty());
}

}  // namespace

namespace {

// One 8-bit page of one grey level, as PWG raster in the colour space given.
Bytes GrayPwgPage(cups_cspace_t space, unsigned char level, uint32_t width, uint32_t rows) {
  char path[] = "/tmp/halvorn-gray-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  unlink(path);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t header = RasterHeader(width / 8, rows);
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 8;
  header.cupsBytesPerLine = width;
  header.cupsColorSpace = space;
  cupsRasterWriteHeader2(raster, &header);
  std::vector<unsigned char> row(width, level);
  for (uint32_t y = 0; y < rows; ++y) cupsRasterWritePixels(raster, row.data(), width);
  cupsRasterClose(raster);
  Bytes bytes;
  lseek(fd, 0, SEEK_SET);
  unsigned char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  close(fd);
  return bytes;
}

// Grey raster is dithered with the job's quality: white stays white and
// black is black at every print-quality, in both grey spaces, and a middle
// grey is about half ink.
TEST(PrinterAppDitherTest, WhiteStaysWhiteAtEveryQuality) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  const struct {
    const char* name;
    cups_cspace_t space;
    unsigned char white, black;
  } spaces[] = {{"sgray", CUPS_CSPACE_SW, 255, 0}, {"black", CUPS_CSPACE_K, 0, 255}};
  for (const auto& space : spaces)
    for (int quality : {IPP_QUALITY_DRAFT, IPP_QUALITY_NORMAL, IPP_QUALITY_HIGH}) {
      const struct {
        const char* name;
        unsigned char level;
        double least, most;
      } levels[] = {{"white", space.white, 0, 0},
                    {"black", space.black, 1, 1},
                    {"middle grey", 128, 0.3, 0.7}};
      for (const auto& level : levels) {
        SCOPED_TRACE(std::string(space.name) + ", quality " + std::to_string(quality) + ", " +
                     level.name);
        fs::remove_all(output);
        fs::create_directories(output);
        const std::string document =
            folder.Write("gray.pwg", GrayPwgPage(space.space, level.level, 576, 64));
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        app.AddPrinterUri(request, "till");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     "test");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     "image/pwg-raster");
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "halvorn-blank-space", nullptr, "keep");
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", quality);
        http_t* http = app.Connect();
        ASSERT_NE(http, nullptr);
        ipp_t* response = cupsDoFileRequest(http, request, "/ipp/print/till", document.c_str());
        httpClose(http);
        const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
        ippDelete(response);
        ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED) << app.Log();
        // Blank space kept, so a white page prints too: its first 64 rows are
        // the document's, the rest the paper's blank length.
        const Bytes printed = PrintedJob(output);
        const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
        ASSERT_FALSE(decoded.pages.empty());
        const DecodedPage& page = decoded.pages[0];
        ASSERT_GE(page.rowCount, 64u);
        const Bytes top(page.rows.begin(), page.rows.begin() + 64 * page.widthBytes);
        size_t inked = 0;
        for (unsigned char byte : top) inked += static_cast<size_t>(__builtin_popcount(byte));
        const double share = static_cast<double>(inked) / (top.size() * 8);
        EXPECT_GE(share, level.least);
        EXPECT_LE(share, level.most);
      }
    }
}

}  // namespace

namespace {

// The web page's "Print Test Page" prints the self test: a millimetre ruler
// across the printable width (its foot a line of full width) and the
// printer's model and settings under it.
TEST(PrinterAppTestPageTest, WebButtonPrintsRulerAndSettings) {
  for (const char* driver : {"halvorn_58", "halvorn_80"}) {
    SCOPED_TRACE(driver);
    ScratchFolder folder;
    PrinterApp app(folder.Path());
    ASSERT_TRUE(app.Running());
    const std::string output = folder.Path() + "/out";
    ASSERT_TRUE(app.AddPrinter("till", driver, output)) << app.Log();
    const WebReply page = app.Local().Get("/till");
    ASSERT_EQ(page.status, HTTP_STATUS_OK);
    const std::string session = FormSession(page.body);
    ASSERT_NE(session, "");
    app.Local().WithCookie(page.setCookie).Post("/till", {{"session", session}, {"action", "print-test-page"}});
    Bytes printed;
    for (int attempt = 0; attempt < 100 && printed.empty(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      printed = PrintedJob(output);
    }
    const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
    ASSERT_TRUE(decoded.Ok()) << app.Log().substr(0, 2000);
    ASSERT_FALSE(decoded.pages.empty());
    const DecodedPage& receipt = decoded.pages[0];
    const uint32_t widthBytes = std::string(driver) == "halvorn_58" ? 48 : 72;
    EXPECT_EQ(receipt.widthBytes, widthBytes);
    bool fullLine = false;
    size_t inkedRowsBelow = 0;
    for (uint32_t row = 0; row < receipt.rowCount; ++row) {
      const unsigned char* bytes = receipt.rows.data() + size_t{row} * receipt.widthBytes;
      bool full = true, any = false;
      for (uint32_t b = 0; b < receipt.widthBytes; ++b) {
        full = full && bytes[b] == 0xFF;
        any = any || bytes[b];
      }
      fullLine = fullLine || full;
      if (fullLine && !full && any) ++inkedRowsBelow;
    }
    EXPECT_TRUE(fullLine) << "the ruler's foot";
    EXPECT_GT(inkedRowsBelow, 200u) << "the text under the ruler";
  }
}

}  // namespace

namespace {

// A PDF page of the size in points, with a bar across its top and its foot.
Bytes BarsPdf(const ScratchFolder& folder, int widthPoints, int heightPoints) {
  const std::string path = folder.Path() + "/bars.pdf";
  const std::string command =
      "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dDEVICEWIDTHPOINTS=" +
      std::to_string(widthPoints) + " -dDEVICEHEIGHTPOINTS=" + std::to_string(heightPoints) +
      " -sOutputFile=" + path + " -c '0 " + std::to_string(heightPoints - 20) + " " +
      std::to_string(widthPoints) + " 20 rectfill 0 0 " + std::to_string(widthPoints) +
      " 20 rectfill showpage' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// A PDF laid out on the roll's own width prints at 1:1 with its middle on
// the head, a wider page fitted to the printable width, from its top, in one
// piece as long as the page's shape makes it; a damaged one is refused.
TEST(PrinterAppPdfTest, ReceiptFitsTheWidthInOnePiece) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const struct {
    const char* printer;
    int widthPoints, heightPoints;
    double rows;  // from the top bar to the foot bar
  } cases[] = {
      {"wide", 595, 842, 842 * 576 / 595.0},   // A4, fitted to 72 mm
      {"till", 227, 1134, 1134 * 203 / 72.0},  // 80 x 400 mm, at 1:1
  };
  Bytes pdf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    const std::string output = folder.Path() + "/" + c.printer;
    ASSERT_TRUE(app.AddPrinter(c.printer, "halvorn_80", output)) << app.Log();
    pdf = BarsPdf(folder, c.widthPoints, c.heightPoints);
    ASSERT_FALSE(pdf.empty()) << "Ghostscript made no PDF";
    const int job = app.Print(c.printer, {}, folder.Write("receipt.pdf", pdf), "application/pdf");
    ASSERT_GT(job, 0) << cupsLastErrorString();
    ASSERT_EQ(app.WaitForJob(c.printer, job, 60), IPP_JSTATE_COMPLETED) << app.Log();
    const Bytes printed = PrintedJob(output);
    const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
    ASSERT_TRUE(decoded.Ok());
    ASSERT_EQ(decoded.pages.size(), 1u);
    const DecodedPage& page = decoded.pages[0];
    EXPECT_EQ(page.widthBytes, 72u);
    EXPECT_NEAR(static_cast<double>(page.rowCount), c.rows, 20) << "trimmed at the foot bar";
    EXPECT_EQ(page.rows[0], 0xFF) << "the top bar on the first row";
  }

  for (const auto& [name, document] :
       std::vector<std::pair<std::string, Bytes>>{{"cut short", Cut(pdf, pdf.size() / 3)},
                                                  {"random bytes", Repeat({0x25, 0x7A, 0x00}, 5000)}}) {
    SCOPED_TRACE(name);
    const int bad = app.Print("till", {}, folder.Write("bad.pdf", document), "application/pdf");
    ASSERT_GT(bad, 0) << cupsLastErrorString();
    const auto [state, reasons] = JobEnd(app, "till", bad);
    EXPECT_EQ(state, IPP_JSTATE_ABORTED);
    EXPECT_NE(reasons.find("document-format-error"), std::string::npos) << reasons;
  }
}

// A PDF renderer that cannot be run is the installation's fault: the job
// names the program, as CUPS names a filter it cannot find, and is never
// taken for a damaged document. The server runs from a folder of its own,
// beside a renderer whose interpreter is missing.
TEST(PrinterAppPdfTest, RendererThatCannotRunIsNamed) {
  ScratchFolder folder;
  const std::string bin = folder.Path() + "/bin";
  fs::create_directories(bin);
  fs::copy_file(PRINTER_APP_PATH, bin + "/halvorn-printer-app");
  const std::string renderer = bin + "/halvorn-pdf-raster";
  std::ofstream(renderer) << "#!/nonexistent/interpreter\n";
  fs::permissions(renderer, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  PrinterApp app(folder.Path() + "/app", {}, {}, bin + "/halvorn-printer-app");
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/out")) << app.Log();
  const Bytes pdf = BarsPdf(folder, 227, 600);
  ASSERT_FALSE(pdf.empty()) << "Ghostscript made no PDF";
  const int job = app.Print("till", {}, folder.Write("receipt.pdf", pdf), "application/pdf");
  ASSERT_GT(job, 0) << cupsLastErrorString();
  const auto [state, reasons] = JobEnd(app, "till", job);
  EXPECT_EQ(state, IPP_JSTATE_ABORTED);
  EXPECT_EQ(reasons.find("document-format-error"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("document-unprintable-error"), std::string::npos) << reasons;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  app.AddPrinterUri(request, "till");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ipp_t* response = app.Request(request, "/ipp/print/till");
  const char* message =
      ippGetString(ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT), 0, nullptr);
  EXPECT_STREQ(message ? message : "",
               ("File \"" + renderer + "\" not available: No such file or directory").c_str());
  ippDelete(response);
}

// The children of a process that run the PDF renderer.
int RenderersOf(int parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    int ppid = 0;
    // "pid (name) state ppid ...": the name holds no space here.
    if (stat >> pid >> name >> state >> ppid && ppid == parent &&
        name.rfind("(halvorn-pdf-ra", 0) == 0)
      ++count;
  }
  return count;
}

// A PDF that takes poppler many seconds to draw is cancelled at once: the
// renderer is ended, the job canceled, and the next job prints.
TEST(PrinterAppPdfTest, CancelEndsTheRendererAtOnce) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  // A 5 m page of lines dashed every 0.02 points.
  std::string lines = "[0.02 0.02] 0 d 0.5 w";
  for (int x = 0; x < 204; x += 4)
    lines += " " + std::to_string(x) + " 0 m " + std::to_string(204 - x) + " 14000 l S";
  const std::string slow = WritePdf(folder, "slow.pdf", {{"/MediaBox [0 0 204 14000]", lines}});
  const int job = app.Print("till", {}, slow, "application/pdf");
  ASSERT_GT(job, 0) << cupsLastErrorString();
  for (int wait = 0; wait < 200 && RenderersOf(app.Pid()) == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(RenderersOf(app.Pid()), 1) << "the renderer did not start";
  ASSERT_TRUE(app.Local().Cancel("till", job));
  EXPECT_EQ(app.WaitForJob("till", job, 5), IPP_JSTATE_CANCELED) << app.Log();
  EXPECT_EQ(RenderersOf(app.Pid()), 0);
  const int next = app.Print("till", {}, MakePdf(folder, SampleReceipt()), "application/pdf");
  EXPECT_EQ(app.WaitForJob("till", next, 60), IPP_JSTATE_COMPLETED) << app.Log();
}

// A text receipt as PDF prints as crisp as Ghostscript draws it at the same
// scale, as from the classic queue: no stroke lost, no stray dots, about as
// much ink, and grey stays grey.
TEST(PrinterAppPdfTest, PrintsAsCrispAsAReferenceRendering) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", output)) << app.Log();
  const std::string pdf = MakePdf(folder, SampleReceipt());
  const int job = app.Print("till", {}, pdf, "application/pdf");
  ASSERT_GT(job, 0) << cupsLastErrorString();
  ASSERT_EQ(app.WaitForJob("till", job, 60), IPP_JSTATE_COMPLETED) << app.Log();
  const Bytes printed = PrintedJob(output);
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.Ok());
  ASSERT_FALSE(decoded.pages.empty());
  const DecodedPage& piece = decoded.pages[0];
  const ReferencePage reference = RenderReference(folder, pdf, 204, 576);
  ASSERT_NO_FATAL_FAILURE(
      ExpectInkOfReference(reference, piece.rows, piece.widthBytes, piece.rowCount));

  // A mid grey box prints as a mid grey, not white and not black.
  for (const auto& entry : fs::directory_iterator(output)) fs::remove(entry.path());
  const std::string grey = MakePdf(
      folder, folder.Write("grey.ps", "%!PS\n<< /PageSize [204 100] >> setpagedevice\n"
                                      "0.5 setgray 20 20 164 60 rectfill showpage\n"));
  const int greyJob = app.Print("till", {}, grey, "application/pdf");
  ASSERT_EQ(app.WaitForJob("till", greyJob, 60), IPP_JSTATE_COMPLETED) << app.Log();
  const Bytes greyPrinted = PrintedJob(output);
  const DecodedStream greyDecoded = DecodePrinterStream(greyPrinted.data(), greyPrinted.size());
  ASSERT_FALSE(greyDecoded.pages.empty());
  size_t dots = 0;
  for (unsigned char byte : greyDecoded.pages[0].rows) dots += __builtin_popcount(byte);
  const double cover = static_cast<double>(dots) / (greyDecoded.pages[0].rows.size() * 8);
  EXPECT_GT(cover, 0.3);
  EXPECT_LT(cover, 0.7);
}

}  // namespace
