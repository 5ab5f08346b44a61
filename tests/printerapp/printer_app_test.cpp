// The printer application over IPP: a PWG raster job prints exactly the
// bytes that brontel sends for the same pages and options, and two printers
// print side by side with options of their own.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e/cups_support.h"
#include "printer_stream.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace fs = std::filesystem;

namespace {

int FreeLoopbackPort() {
  http_addrlist_t* list = httpAddrGetList("127.0.0.1", AF_INET, "0");
  int port = 0;
  if (list) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (bind(fd, &list->addr.addr, static_cast<socklen_t>(httpAddrLength(&list->addr))) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
    close(fd);
    httpAddrFreeList(list);
  }
  return port;
}

struct JobAttribute {
  const char* name;
  const char* keyword;  // or
  int integer;          // when keyword is null
};

// The application as a server of the test's own: a name of its own (PAPPL
// names its local socket after it), a free loopback port, private folders.
class PrinterApp {
 public:
  explicit PrinterApp(const std::string& folder) : folder_(folder) {
    static int count = 0;
    name_ = "halvorn-app-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    port_ = FreeLoopbackPort();
    fs::create_directories(folder_ + "/spool");
    std::vector<std::string> argv = {name_, "server", "-o", "server-port=" + std::to_string(port_),
                                     "-o", "listen-hostname=127.0.0.1", "-o",
                                     "spool-directory=" + folder_ + "/spool", "-o",
                                     "log-file=" + folder_ + "/log", "-o", "log-level=debug",
                                     // Else PAPPL keeps its state in a system folder.
                                     "-o", "state-file=" + folder_ + "/state"};
    pid_ = StartServer(PRINTER_APP_PATH, argv, {"TMPDIR=" + folder_}, folder_ + "/console");
    for (int attempt = 0; pid_ > 0 && attempt < 100 && !running_; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (http_t* http = Connect()) {
        running_ = true;
        httpClose(http);
      }
    }
  }

  ~PrinterApp() {
    StopServer(pid_);
    // Its local socket, wherever PAPPL put it for this user.
    std::error_code ignored;
    fs::remove("/run/" + name_ + ".sock", ignored);
    fs::remove("/var/run/" + name_ + ".sock", ignored);
  }

  bool Running() const { return running_; }
  std::string PrinterUri(const std::string& printer) const {
    return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + printer;
  }
  std::string Log() const { return ReadFile(folder_ + "/log"); }

  http_t* Connect() const {
    return httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000,
                        nullptr);
  }

  // Create-Printer on the system service, printing into a folder.
  bool AddPrinter(const std::string& printer, const std::string& driver,
                  const std::string& outputFolder) const {
    fs::create_directories(outputFolder);
    return AddPrinterOn(printer, driver, "file://" + outputFolder);
  }

  bool AddPrinterOn(const std::string& printer, const std::string& driver,
                    const std::string& device) const {
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER);
    const std::string system = "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/system";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr,
                 "print");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
                 driver.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr,
                 device.c_str());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, printer.c_str());
    return Succeeds(request, "/ipp/system");
  }

  // Print-Job with a PWG raster document; the job id, or 0.
  int Print(const std::string& printer, const std::vector<JobAttribute>& attributes,
            const std::string& document) const {
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    AddPrinterUri(request, printer);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "image/pwg-raster");
    for (const JobAttribute& attribute : attributes) {
      if (!std::strcmp(attribute.name, "finishings"))
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", attribute.integer);
      else if (attribute.keyword)
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, attribute.name, nullptr,
                     attribute.keyword);
      else
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, attribute.name, attribute.integer);
    }
    http_t* http = Connect();
    if (!http) return 0;
    ipp_t* response =
        cupsDoFileRequest(http, request, ("/ipp/print/" + printer).c_str(), document.c_str());
    const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    httpClose(http);
    return job;
  }

  // printer-state-reasons, comma-separated.
  std::string StateReasons(const std::string& printer) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    AddPrinterUri(request, printer);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-state-reasons");
    std::string reasons;
    if (http_t* http = Connect()) {
      ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str());
      char text[1024] = "";
      if (ipp_attribute_t* attr =
              ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD))
        ippAttributeString(attr, text, sizeof text);
      reasons = text;
      ippDelete(response);
      httpClose(http);
    } else {
      ippDelete(request);
    }
    return reasons;
  }

  bool Cancel(const std::string& printer, int job) const {
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    AddPrinterUri(request, printer);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    return Succeeds(request, ("/ipp/print/" + printer).c_str());
  }

  // The job's final state, within the time, or 0.
  int WaitForJob(const std::string& printer, int job, int timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
      AddPrinterUri(request, printer);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
      int state = 0;
      if (http_t* http = Connect()) {
        ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str());
        state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
        ippDelete(response);
        httpClose(http);
      } else {
        ippDelete(request);
      }
      if (state >= IPP_JSTATE_CANCELED) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

 private:
  void AddPrinterUri(ipp_t* request, const std::string& printer) const {
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + printer;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  }

  bool Succeeds(ipp_t* request, const char* resource) const {
    http_t* http = Connect();
    if (!http) {
      ippDelete(request);
      return false;
    }
    ipp_t* response = cupsDoRequest(http, request, resource);
    const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
    ippDelete(response);
    httpClose(http);
    return ok;
  }

  std::string folder_, name_;
  int port_ = 0;
  int pid_ = -1;
  bool running_ = false;
};

// What the printer got: the one job file in its output folder.
Bytes PrintedJob(const std::string& outputFolder) {
  for (const auto& entry : fs::directory_iterator(outputFolder)) {
    const std::string text = ReadFile(entry.path().string());
    return Bytes(text.begin(), text.end());
  }
  return {};
}

// brontel with the 80 mm model's own PPD and every option stated.
Bytes BrontelOutput(const std::string& options, const Bytes& raster) {
  const FilterRun run =
      RunProgram(FilterArgs(BRONTEL_PATH, options),
                 {{"PPD", std::string(HALVORN_BUILT_PPD_DIR) + "/halv80.ppd"}}, raster);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

// Rows of a 200 mm and a 100 mm page at 203 dpi, as the media's lengths.
constexpr uint32_t kRows200mm = 1598, kRows100mm = 799;

struct SameBytesCase {
  const char* name;
  std::vector<JobAttribute> attributes;
  const char* brontelOptions;  // the same settings for the filter
  std::vector<TestPage> pages;
};

std::vector<SameBytesCase> SameBytesCases() {
  const TestPage ink = RandomPage(72, kRows200mm, 1);
  const TestPage topHalf = MakePage(
      72, kRows200mm, [](uint32_t r, uint32_t b) { return r < 700 ? (r * 5 + b) & 0xFF : 0; });
  const TestPage blank = BlankPage(72, kRows200mm);
  return {
      {"the printer's defaults",
       {},
       "OP_CutterSel=1 OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_BeeperSel=0 OP_PrintLogo=0 "
       "OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0",
       {ink, topHalf}},
      {"column bands, stored logo, blank space kept, no cut",
       {{"halvorn-image-mode", "column", 0},
        {"halvorn-stored-logo", nullptr, 3},
        {"halvorn-blank-space", "keep", 0},
        {"halvorn-cutter", "none", 0}},
       "OP_PrinterSpeedSel=1 OP_PrintLogo=3 OP_PrintBlankSpace=1 OP_CutterSel=0 "
       "OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_BeeperSel=0",
       {topHalf, ink}},
      {"trim finishing, drawer, beeper at job end, 21 mm feed",
       {{"finishings", nullptr, IPP_FINISHINGS_TRIM},
        {"halvorn-cutter", "none", 0},
        {"halvorn-drawer-pulse", "job-start", 0},
        {"halvorn-beeper", "job-end", 0},
        {"halvorn-feed-before-cut", nullptr, 21}},
       "OP_CutterSel=1 OP_CashboxSel=1 OP_BeeperSel=4 OP_AfterCutFeedPaper=6 OP_PrintLogo=0 "
       "OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0",
       {ink, blank, topHalf}},
      {"feed at job end, beeper on every page, a 100 mm page",
       {{"halvorn-cutter", "feed-at-job-end", 0},
        {"halvorn-beeper", "page-start", 0},
        {"media", "om_80mm-roll_72.08x100mm", 0}},
       "OP_CutterSel=2 OP_BeeperSel=1 OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_PrintLogo=0 "
       "OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0",
       {RandomPage(72, kRows100mm, 2)}},
  };
}

TEST(PrinterAppTest, PwgRasterJobSendsWhatBrontelSends) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  int number = 0;
  for (const SameBytesCase& c : SameBytesCases()) {
    SCOPED_TRACE(c.name);
    const std::string printer = "receipt" + std::to_string(++number);
    const std::string output = folder.Path() + "/" + printer;
    ASSERT_TRUE(app.AddPrinter(printer, "halvorn_80", output)) << app.Log();
    const Bytes raster = WriteRasterStream(c.pages, CUPS_RASTER_WRITE_PWG);
    const std::string document = folder.Write(printer + ".pwg", raster);
    const int job = app.Print(printer, c.attributes, document);
    ASSERT_GT(job, 0) << cupsLastErrorString();
    ASSERT_EQ(app.WaitForJob(printer, job, 60), IPP_JSTATE_COMPLETED) << app.Log();
    EXPECT_BYTES_EQ(BrontelOutput(c.brontelOptions, raster), PrintedJob(output));
  }
}

// Two printers, each with jobs of its own options, all at once.
TEST(PrinterAppTest, TwoPrintersPrintSideBySide) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const std::vector<SameBytesCase> cases = SameBytesCases();
  const SameBytesCase* chosen[2] = {&cases[1], &cases[2]};
  std::vector<std::thread> senders;
  std::vector<int> states(2, 0);
  std::vector<std::string> outputs(2);
  for (int i = 0; i < 2; ++i) {
    const std::string printer = "side" + std::to_string(i);
    outputs[i] = folder.Path() + "/" + printer;
    ASSERT_TRUE(app.AddPrinter(printer, "halvorn_80", outputs[i])) << app.Log();
  }
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&, i] {
      const std::string printer = "side" + std::to_string(i);
      const std::string document = folder.Write(
          printer + ".pwg", WriteRasterStream(chosen[i]->pages, CUPS_RASTER_WRITE_PWG));
      const int job = app.Print(printer, chosen[i]->attributes, document);
      states[i] = job > 0 ? app.WaitForJob(printer, job, 60) : 0;
    });
  for (std::thread& sender : senders) sender.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(chosen[i]->name);
    ASSERT_EQ(states[i], IPP_JSTATE_COMPLETED) << app.Log();
    EXPECT_BYTES_EQ(BrontelOutput(chosen[i]->brontelOptions,
                                  WriteRasterStream(chosen[i]->pages, CUPS_RASTER_WRITE_PWG)),
                    PrintedJob(outputs[i]));
  }
}

// Cancel-Job while the printer holds the application back: the band being
// sent is finished, and the page end and the job end still go out, so the
// printer is left with whole commands and reset. The job is larger than the
// megabytes that the socket buffers take, or it would be sent before the
// cancel comes.
TEST(PrinterAppTest, CancelJobEndsInWholeCommands) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  VirtualPrinter printer(folder.Path() + "/printer", {"--rows-per-second", "24000"});
  ASSERT_TRUE(printer.Running());
  ASSERT_TRUE(app.AddPrinterOn("slow", "halvorn_80", printer.Uri())) << app.Log();
  const std::vector<TestPage> pages(80, RandomPage(72, kRows200mm, 3));
  const std::string document =
      folder.Write("long.pwg", WriteRasterStream(pages, CUPS_RASTER_WRITE_PWG));
  // A raster job prints as it arrives, so the cancel comes during Print-Job;
  // the new server's first job is number 1.
  std::thread sender([&] { app.Print("slow", {}, document); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // pages printed by now
  const bool cancelled = app.Cancel("slow", 1);
  const std::string why = cupsLastErrorString();
  sender.join();
  ASSERT_TRUE(cancelled) << why;
  EXPECT_EQ(app.WaitForJob("slow", 1, 60), IPP_JSTATE_CANCELED) << app.Log();
  ASSERT_TRUE(printer.WaitForJobs(1, 60));
  const Bytes printed = printer.Job(1);
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  EXPECT_TRUE(decoded.Ok()) << decoded.errors.front();
  EXPECT_LT(decoded.paper.cutRows.size(), pages.size());
  ASSERT_FALSE(decoded.commands.empty());
  EXPECT_EQ(decoded.commands.front().text, "ESC @  initialize");
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
}

// Between jobs the application asks a network printer for its real-time
// status and reports its paper and cover, and clears them again.
TEST(PrinterAppTest, StateReasonsFollowThePrinter) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  ASSERT_TRUE(app.AddPrinterOn("watched", "halvorn_80", printer.Uri())) << app.Log();
  const struct {
    const char* state;
    const char* reasons;
  } cases[] = {
      {"online", "none"},           {"paper-out", "media-empty"},
      {"cover-open", "cover-open"}, {"paper-near-end", "media-low"},
      {"online", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    printer.SetStatus(c.state);
    // Asked at most every second or so; bounded wait for the new answer.
    std::string reasons;
    for (int attempt = 0; attempt < 50 && reasons != c.reasons; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reasons = app.StateReasons("watched");
    }
    EXPECT_EQ(reasons, c.reasons);
  }
  EXPECT_TRUE(printer.JobLines().empty()) << "asking printed something";
}

// Driverless from CUPS: a queue made with "-m everywhere" from what the
// application says over IPP, and a PDF printed to it. CUPS renders the page
// as raster for the application, which prints it at the model's width.
TEST(PrinterAppTest, CupsPrintsToItDriverless) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  ScratchFolder folder;
  PrinterApp app(folder.Path() + "/app");
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", output)) << app.Log();
  PrivateScheduler scheduler(folder);
  ASSERT_TRUE(scheduler.Running());
  const FilterRun add = scheduler.Tool(
      "lpadmin", {"-p", "r", "-E", "-v", app.PrinterUri("receipt"), "-m", "everywhere"});
  ASSERT_EQ(add.exitStatus, 0) << add.err;
  const int job = scheduler.Submit("r", {}, MakePdf(folder, SampleReceipt()));
  ASSERT_GT(job, 0);
  ASSERT_EQ(scheduler.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler.ErrorLog();
  Bytes printed;
  for (int attempt = 0; attempt < 100 && printed.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printed = PrintedJob(output);
  }
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  ASSERT_FALSE(decoded.pages.empty());
  EXPECT_EQ(decoded.pages[0].widthBytes, 72u);
  size_t inked = 0;
  for (unsigned char byte : decoded.pages[0].rows) inked += byte != 0;
  EXPECT_GT(inked, 1000u) << "the receipt's text and rules";
  EXPECT_EQ(decoded.commands.front().text, "ESC @  initialize");
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
}

}  // namespace
