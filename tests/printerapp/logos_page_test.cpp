// The printer application's Logos page: pictures uploaded, stored in the
// printer (the virtual printer, behind a socket device) in one command, an
// unchanged set not written again, a receipt with halvorn-stored-logo
// printing the logo, the test of each logo, what cannot be stored refused
// with nothing sent, and the set shown again after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "printerapp/app_support.h"
#include "support/picture_support.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

class PrinterAppLogosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(printer_.Running());
    ASSERT_TRUE(app_.Running()) << app_.Log();
    ASSERT_TRUE(app_.AddPrinterOn("till", "halvorn_80", printer_.Uri())) << app_.Log();
    logos_ = TwoLogos(folder_);
  }

  // Posts the Logos form as the page hands it out; the page that answers.
  std::string PostLogos(const std::string& action, const Files& files) const {
    const WebReply page = app_.Local().Get("/till/logos");
    EXPECT_EQ(HTTP_STATUS_OK, page.status);
    const std::string session = FormSession(page.body);
    EXPECT_NE("", session);
    const WebReply reply =
        app_.Local()
            .WithCookie(page.setCookie)
            .PostFiles("/till/logos", {{"session", session}, {"action", action}}, files);
    EXPECT_EQ(HTTP_STATUS_OK, reply.status) << app_.Log();
    return reply.body;
  }

  // The command halvorn-logo writes for the same pictures on 80 mm.
  std::string ToolCommand(const std::vector<std::string>& pictures) const {
    const std::string file = folder_.Path() + "/tool.bin";
    std::vector<std::string> argv = {LOGO_TOOL_PATH, "store", "-m", "80", "-o", file};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    EXPECT_EQ(0, RunProgram(argv, {}, {}).exitStatus);
    return ReadFile(file);
  }

  // The receipt: 16 inked rows across the width, as PWG raster.
  int PrintReceipt(const std::vector<JobAttribute>& attributes) const {
    const std::string document =
        folder_.Write("receipt.pwg",
                      WriteRasterStream({MakePage(72, 16, [](uint32_t, uint32_t) { return 0xFF; })},
                                        CUPS_RASTER_WRITE_PWG));
    const int job = app_.Print("till", attributes, document);
    EXPECT_EQ(IPP_JSTATE_COMPLETED, app_.WaitForJob("till", job, 60)) << app_.Log();
    return job;
  }

  ScratchFolder folder_;
  VirtualPrinter printer_{folder_.Path() + "/printer"};
  PrinterApp app_{folder_.Path() + "/app"};
  LogoFiles logos_;
};

TEST_F(PrinterAppLogosTest, StoresOnceAndPrintsTheLogoAtTheTopOfAReceipt) {
  const std::string stored =
      PostLogos("store", {{"logo1", logos_.first}, {"logo2", logos_.second}});
  EXPECT_NE(std::string::npos, stored.find("Stored 2 logos in the printer.")) << stored;
  EXPECT_NE(std::string::npos, stored.find("2 logos, 1136 bytes of the printer's memory"));
  EXPECT_NE(std::string::npos, stored.find("alt=\"Logo 2\""));
  ASSERT_TRUE(printer_.WaitForJobs(1, 20));
  EXPECT_EQ(ToolCommand({logos_.first, logos_.second}),
            ReadFile(printer_.Folder() + "/stored-logos.bin"));

  // The same set again: the printer's memory is not written.
  const std::string again = PostLogos("store", {{"logo1", logos_.first}, {"logo2", logos_.second}});
  EXPECT_NE(std::string::npos, again.find("The printer holds these logos already")) << again;

  PrintReceipt({{"halvorn-stored-logo", nullptr, 2}});
  ASSERT_TRUE(printer_.WaitForJobs(2, 20));
  EXPECT_EQ(2u, printer_.JobLines().size()) << "the unchanged set was sent again";
  const Picture paper = ReadPicture(printer_.Folder() + "/job-2.png");
  ExpectLogoTwoAtTheTop(paper);
  const Picture::Box receipt = paper.Ink(40, paper.height);
  EXPECT_EQ(40u, receipt.top);
  EXPECT_EQ(16u, receipt.bottom - receipt.top);

  // The test: each logo in turn, then a cut.
  const std::string tested = PostLogos("test", {});
  EXPECT_NE(std::string::npos, tested.find("A test of each logo was printed.")) << tested;
  ASSERT_TRUE(printer_.WaitForJobs(3, 20));
  const std::string commands = ReadFile(printer_.Folder() + "/job-3.txt");
  EXPECT_LT(commands.find("FS p 1 0"), commands.find("FS p 2 0")) << commands;
  EXPECT_NE(std::string::npos, commands.find("GS V")) << commands;
  const Picture test = ReadPicture(printer_.Folder() + "/job-3.png");
  EXPECT_EQ(16u + 24 + 40, test.Ink(0, test.height).bottom);  // logo 1, a feed, logo 2
}

TEST_F(PrinterAppLogosTest, RefusesWhatCannotBeStoredAndSendsNothing) {
  const std::string text = folder_.Write("menu.png", std::string("today's menu\n"));
  const std::string tall = BlackPng(folder_, "tall.png", 50, 2400);
  const struct {
    const char* name;
    Files files;
    std::string message;
  } cases[] = {
      {"no picture",
       {{"logo1", logos_.first}, {"logo2", text}},
       "Picture 2: not a PNG, JPEG or PDF picture. Nothing was stored."},
      {"too high",
       {{"logo1", tall}},
       "Nothing was stored: logo 1: 2400 dots high: a stored logo is at most 2304 dots (288 x 8) "
       "high."},
      {"nine",
       {{"logo1", logos_.first},
        {"logo2", logos_.first},
        {"logo3", logos_.first},
        {"logo4", logos_.first},
        {"logo5", logos_.first},
        {"logo6", logos_.first},
        {"logo7", logos_.first},
        {"logo8", logos_.first},
        {"logo9", logos_.first}},
       "Nothing was stored: 9 logos: the printer keeps at most 8."},
      {"none", {}, "Nothing was stored: no logo to store."},
  };
  for (const auto& c : cases) {
    const std::string page = PostLogos("store", c.files);
    EXPECT_NE(std::string::npos, page.find(c.message)) << c.name << "\n" << page;
    EXPECT_NE(std::string::npos, page.find("No logos stored from this page.")) << c.name;
  }
  // A plain field in place of a file names a file of the server's: not read.
  const WebReply page = app_.Local().Get("/till/logos");
  const WebReply named = app_.Local().WithCookie(page.setCookie).PostFiles(
      "/till/logos",
      {{"session", FormSession(page.body)}, {"action", "store"}, {"logo1", logos_.first}}, {});
  EXPECT_NE(std::string::npos, named.body.find("Nothing was stored: no logo to store.")) << named.body;
  // Seen first, then stored as seen: the first job the printer gets.
  const std::string seen = PostLogos("preview", {{"logo1", logos_.second}});
  EXPECT_NE(std::string::npos, seen.find("As they will print")) << seen;
  EXPECT_NE(std::string::npos, seen.find("alt=\"Logo 1\" style=\"image-rendering: pixelated; "
                                         "border: 1px solid #ccc\" width=\"200\" height=\"40\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(printer_.JobLines().empty()) << "something reached the printer";
  EXPECT_NE(std::string::npos, PostLogos("store", {}).find("Stored 1 logos in the printer."));
  ASSERT_TRUE(printer_.WaitForJobs(1, 20));
  EXPECT_EQ(ToolCommand({logos_.second}), ReadFile(printer_.Folder() + "/stored-logos.bin"));
}

TEST_F(PrinterAppLogosTest, ARestartShowsWhatThePrinterHolds) {
  PostLogos("store", {{"logo1", logos_.first}, {"logo2", logos_.second}});
  ASSERT_TRUE(printer_.WaitForJobs(1, 20));
  ASSERT_TRUE(app_.Restart(SIGTERM)) << app_.Log();
  const WebReply page = app_.Local().Get("/till/logos");
  EXPECT_NE(std::string::npos, page.body.find("2 logos, 1136 bytes of the printer's memory"))
      << page.body;
  const std::string again = PostLogos("store", {{"logo1", logos_.first}, {"logo2", logos_.second}});
  EXPECT_NE(std::string::npos, again.find("The printer holds these logos already")) << again;
  EXPECT_NE(std::string::npos, PostLogos("test", {}).find("A test of each logo was printed."));
  ASSERT_TRUE(printer_.WaitForJobs(2, 20));
  const std::string commands = ReadFile(printer_.Folder() + "/job-2.txt");
  EXPECT_NE(std::string::npos, commands.find("FS p 2 0")) << commands;
}

// Scripts store logos with a raw job of halvorn-logo's command (trusted
// clients only, as every raw job): the printer gets it, and the page shows
// what it holds; another raw job leaves that as it was.
TEST_F(PrinterAppLogosTest, ARawJobOfTheCommandIsWhatThePageShows) {
  const std::string command = ToolCommand({logos_.first, logos_.second});
  const std::string set = folder_.Write("set.bin", command);
  const int job = app_.Print("till", {}, set, "application/vnd.halvorn-escpos");
  EXPECT_EQ(IPP_JSTATE_COMPLETED, app_.WaitForJob("till", job, 60)) << app_.Log();
  ASSERT_TRUE(printer_.WaitForJobs(1, 20));
  EXPECT_EQ(command, ReadFile(printer_.Folder() + "/stored-logos.bin"));
  const std::string held = "2 logos, 1136 bytes of the printer's memory";
  EXPECT_NE(std::string::npos, app_.Local().Get("/till/logos").body.find(held));
  const std::string other = folder_.Write("init.bin", std::string("\x1b@"));
  const int plain = app_.Print("till", {}, other, "application/vnd.halvorn-escpos");
  EXPECT_EQ(IPP_JSTATE_COMPLETED, app_.WaitForJob("till", plain, 60)) << app_.Log();
  EXPECT_NE(std::string::npos, app_.Local().Get("/till/logos").body.find(held));
}

// The printer's memory is written between jobs only, and only when the
// printer takes it: while a job prints, and while the printer cannot be
// reached, the page says so and keeps nothing.
TEST(PrinterAppLogosBetweenJobsTest, StoresOnlyWhenThePrinterIsFree) {
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer", {"--rows-per-second", "20000"});
  ASSERT_TRUE(printer.Running());
  PrinterApp app(folder.Path() + "/app");
  ASSERT_TRUE(app.Running()) << app.Log();
  ASSERT_TRUE(app.AddPrinterOn("till", "halvorn_80", printer.Uri())) << app.Log();
  ASSERT_TRUE(app.AddPrinterOn("gone", "halvorn_80",
                               "socket://127.0.0.1:" + std::to_string(FreeLoopbackPort())));
  const std::string logo = BlackPng(folder, "logo.png", 64, 16);
  auto store = [&](const std::string& queue) {
    const WebReply page = app.Local().Get("/" + queue + "/logos");
    return app.Local()
        .WithCookie(page.setCookie)
        .PostFiles("/" + queue + "/logos", {{"session", FormSession(page.body)}, {"action", "store"}},
                   {{"logo1", logo}})
        .body;
  };
  const std::string busy = "The printer is printing or cannot be reached: try again when it is idle.";
  const std::string unreachable = store("gone");
  EXPECT_NE(std::string::npos, unreachable.find(busy)) << unreachable;
  EXPECT_NE(std::string::npos, unreachable.find("No logos stored from this page."));

  // 40 pages of 2000 rows: seconds at the printer's pace, megabytes more
  // than the connection holds.
  std::vector<TestPage> pages;
  for (uint32_t i = 0; i < 40; ++i) pages.push_back(RandomPage(72, 2000, i));
  const std::string document =
      folder.Write("long.pwg", WriteRasterStream(pages, CUPS_RASTER_WRITE_PWG));
  const int job = app.Print("till", {}, document);
  ASSERT_GT(job, 0);
  ipp_jstate_t state = IPP_JSTATE_PENDING;
  for (int i = 0; i < 100 && state != IPP_JSTATE_PROCESSING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    app.AddPrinterUri(request, "till");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ipp_t* response = app.Request(request, "/ipp/print/till");
    state = static_cast<ipp_jstate_t>(
        ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0));
    ippDelete(response);
  }
  ASSERT_EQ(IPP_JSTATE_PROCESSING, state);
  const std::string whilePrinting = store("till");
  EXPECT_NE(std::string::npos, whilePrinting.find(busy)) << whilePrinting;
  EXPECT_EQ(IPP_JSTATE_COMPLETED, app.WaitForJob("till", job, 120)) << app.Log();
  ASSERT_TRUE(printer.WaitForJobs(1, 60));
  EXPECT_NE(std::string::npos, store("till").find("Stored 1 logos in the printer."));
  ASSERT_TRUE(printer.WaitForJobs(2, 20));
  EXPECT_NE(std::string::npos, printer.JobLines()[1].find("stored 1 logos")) << printer.JobLines()[1];
}

}  // namespace
