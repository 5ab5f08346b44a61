// The printer application over IPP: a PWG raster job prints exactly the
// bytes that brontel sends for the same pages and options, and two printers
// print side by side with options of their own.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/cups_support.h"
#include "printerapp/app_support.h"
#include "printerapp/raw_ipp.h"
#include "printer_stream.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace fs = std::filesystem;

namespace {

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
        {"media", "om_80mm-roll_80x100mm", 0}},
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

// What a client reads of the paper: the roll itself, the strips the head
// cannot reach as the side margins, the roll as long as the document the
// default; a page of the roll's width kept at 100 % by a client that draws.
TEST(PrinterAppTest, MediaIsTheRollWithTheStripsAsMargins) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  const struct {
    const char* driver;
    int width, margin;  // hundredths of millimetres
    const char* fixed;
  } cases[] = {{"halvorn_58", 5800, 497, "om_58mm-roll_58x200mm"},
               {"halvorn_80", 8000, 396, "om_80mm-roll_80x200mm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    ASSERT_TRUE(app.AddPrinter(c.driver, c.driver, folder.Path() + "/" + c.driver)) << app.Log();
    ipp_t* response = app.Local().PrinterAttributes(c.driver);
    ASSERT_NE(response, nullptr);
    const int printable = c.width - 2 * c.margin;
    EXPECT_NEAR(printable * 203 / 2540.0, c.width == 5800 ? 384 : 576, 0.5);
    EXPECT_TRUE(
        ippContainsString(ippFindAttribute(response, "media-supported", IPP_TAG_KEYWORD), c.fixed));
    ipp_t* col = ippGetCollection(
        ippFindAttribute(response, "media-col-default", IPP_TAG_BEGIN_COLLECTION), 0);
    ASSERT_NE(col, nullptr);
    ipp_t* size =
        ippGetCollection(ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(ippGetInteger(ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER), 0), c.width);
    EXPECT_EQ(ippGetInteger(ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER), 0), 500000);
    for (const char* side : {"media-left-margin", "media-right-margin"})
      EXPECT_EQ(ippGetInteger(ippFindAttribute(col, side, IPP_TAG_INTEGER), 0), c.margin) << side;
    EXPECT_STREQ(ippGetString(ippFindAttribute(response, "print-scaling-default", IPP_TAG_KEYWORD),
                              0, nullptr),
                 "auto-fit");
    ippDelete(response);
  }
}

// A client draws its raster on the media, the roll's own width (80 mm, 640
// dots): the head's 576 dots in its middle print, exactly as brontel prints
// those 576 dots; the strips at the sides are lost. On the roll "as long as
// the document" (the default) a page is cut to its ink at the top as at the
// foot, however much blank the client put above; on a fixed length it is not.
TEST(PrinterAppTest, RollWidthRasterPrintsItsMiddleOnTheHead) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  constexpr uint32_t kBlankAbove = 1000, kInked = 500;
  // Blank above, then ink in the middle and in the strips.
  const TestPage full = MakePage(80, kBlankAbove + kInked, [](uint32_t r, uint32_t b) {
    return r < kBlankAbove ? 0 : (b < 4 || b >= 76) ? 0xFF : (r * 7 + b * 13) & 0xFF;
  });
  const TestPage middle = MakePage(72, kInked, [&](uint32_t r, uint32_t b) {
    return full.pixels[size_t{r + kBlankAbove} * 80 + b + 4];
  });
  const TestPage middleWithBlank = MakePage(72, kBlankAbove + kInked, [&](uint32_t r, uint32_t b) {
    return full.pixels[size_t{r} * 80 + b + 4];
  });
  const char* defaults =
      "OP_CutterSel=1 OP_AfterCutFeedPaper=3 OP_CashboxSel=0 OP_BeeperSel=0 OP_PrintLogo=0 "
      "OP_PrintBlankSpace=0 OP_PrinterSpeedSel=0";
  const struct {
    const char* printer;
    std::vector<JobAttribute> attributes;
    const TestPage& expected;  // what brontel gets for the same print
  } cases[] = {
      {"roll", {}, middle},
      {"fixed", {{"media", "om_80mm-roll_80x200mm", 0}}, middleWithBlank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    const std::string output = folder.Path() + "/" + c.printer;
    ASSERT_TRUE(app.AddPrinter(c.printer, "halvorn_80", output)) << app.Log();
    const std::string document = folder.Write(std::string(c.printer) + ".pwg",
                                              WriteRasterStream({full}, CUPS_RASTER_WRITE_PWG));
    const int job = app.Print(c.printer, c.attributes, document);
    ASSERT_GT(job, 0) << cupsLastErrorString();
    ASSERT_EQ(app.WaitForJob(c.printer, job, 60), IPP_JSTATE_COMPLETED) << app.Log();
    EXPECT_BYTES_EQ(BrontelOutput(defaults, WriteRasterStream({c.expected}, CUPS_RASTER_WRITE_PWG)),
                    PrintedJob(output));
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

// The printer-supply value of the printer's paper roll, or "".
std::string PaperSupply(const PrinterApp& app, const std::string& printer) {
  ipp_t* response = app.Local().PrinterAttributes(printer, {"printer-supply"});
  int size = 0;
  const void* value =
      ippGetOctetString(ippFindAttribute(response, "printer-supply", IPP_TAG_STRING), 0, &size);
  const std::string supply = value ? std::string(static_cast<const char*>(value), size) : "";
  ippDelete(response);
  return supply;
}

std::string PaperSupplyAt(int level) {
  return "index=0;type=other;maxcapacity=100;level=" + std::to_string(level) +
         ";colorantname=no-color;";
}

// Between jobs the application asks a network printer for its real-time
// status and reports its paper and cover, and clears them again; the paper
// roll's printer-supply says what the paper sensor says, and of a printer
// that tells nothing (a file here) that its level is not known.
// The form on a web page as the browser sends it untouched: every input's
// name and the value it was drawn with, submit buttons aside.
WebForm DrawnForm(const std::string& page) {
  WebForm form;
  const auto field = [](const std::string& tag, const std::string& attribute) {
    const std::string marker = " " + attribute + "=\"";
    const size_t at = tag.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t from = at + marker.size();
    return tag.substr(from, tag.find('"', from) - from);
  };
  for (size_t at = page.find("<input"); at != std::string::npos; at = page.find("<input", at + 1)) {
    const std::string tag = page.substr(at, page.find('>', at) - at);
    if (field(tag, "type") == "submit" || field(tag, "name").empty()) continue;
    form.emplace_back(field(tag, "name"), field(tag, "value"));
  }
  return form;
}

void SetField(WebForm& form, const std::string& name, const std::string& value) {
  for (auto& [key, current] : form)
    if (key == name) current = value;
}

// printer-geo-location or system-geo-location: "" when unknown.
std::string GeoLocation(const PrinterApp& app, bool ofSystem) {
  ipp_t* response;
  if (ofSystem) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
                 app.Local().SystemUri().c_str());
    response = app.Request(request, "/ipp/system");
  } else {
    response = app.Local().PrinterAttributes("receipt", {"printer-geo-location"});
  }
  ipp_attribute_t* geo = ippFindAttribute(
      response, ofSystem ? "system-geo-location" : "printer-geo-location", IPP_TAG_URI);
  const std::string value = geo ? ippGetString(geo, 0, nullptr) : "";
  ippDelete(response);
  return value;
}

// The printer's and the system's configuration forms, saved as drawn with
// only the location changed, leave an unset position unset (PAPPL draws it
// as 0, 0), and a position entered or kept is the one saved.
TEST(PrinterAppWebConfigTest, UntouchedPositionStaysAsItWas) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", folder.Path() + "/out")) << app.Log();
  for (const bool ofSystem : {false, true}) {
    const std::string page = ofSystem ? "/config" : "/receipt/config";
    SCOPED_TRACE(page);
    const auto save = [&](const std::string& location, const char* lat, const char* lon) {
      WebForm form = DrawnForm(app.Local().Get(page).body);
      ASSERT_NE(FormSession(app.Local().Get(page).body), "");
      SetField(form, "location", location);
      if (lat) SetField(form, "geo_location_lat", lat);
      if (lon) SetField(form, "geo_location_lon", lon);
      // Saved, and the browser sent back to the page.
      ASSERT_EQ(app.Local().Post(page, form).status, HTTP_STATUS_SEE_OTHER);
    };
    save("Front counter", nullptr, nullptr);
    EXPECT_EQ(GeoLocation(app, ofSystem), "") << "an unset position was saved";
    save("Front counter", "51.5", "-0.12");
    EXPECT_EQ(GeoLocation(app, ofSystem), "geo:51.5,-0.12");
    save("Back office", nullptr, nullptr);
    EXPECT_EQ(GeoLocation(app, ofSystem), "geo:51.5,-0.12") << "a position kept was changed";
  }
  ipp_t* response = app.Local().PrinterAttributes("receipt", {"printer-location"});
  EXPECT_STREQ(
      ippGetString(ippFindAttribute(response, "printer-location", IPP_TAG_TEXT), 0, nullptr),
      "Back office");
  ippDelete(response);
}

TEST(PrinterAppTest, StateReasonsFollowThePrinter) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("unwatched", "halvorn_80", folder.Path() + "/file")) << app.Log();
  EXPECT_EQ(PaperSupply(app, "unwatched"), PaperSupplyAt(-2));
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  ASSERT_TRUE(app.AddPrinterOn("watched", "halvorn_80", printer.Uri())) << app.Log();
  // The page printer-supply-info-uri names says it in words.
  const auto supplyPage = [&](const char* printerName) {
    ipp_t* response = app.Local().PrinterAttributes(printerName, {"printer-supply-info-uri"});
    const char* uri =
        ippGetString(ippFindAttribute(response, "printer-supply-info-uri", IPP_TAG_URI), 0, nullptr);
    char scheme[32], user[64], host[256], resource[256];
    int port = 0;
    const bool parsed = uri && httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user,
                                               sizeof user, host, sizeof host, &port, resource,
                                               sizeof resource) >= HTTP_URI_STATUS_OK;
    ippDelete(response);
    if (!parsed) return std::string("no printer-supply-info-uri");
    const WebReply page = app.Local().Get(resource);
    return page.status == HTTP_STATUS_OK ? page.body : "HTTP " + std::to_string(page.status);
  };
  EXPECT_NE(supplyPage("unwatched").find("Paper roll: Not known"), std::string::npos)
      << supplyPage("unwatched");
  const struct {
    const char* state;
    const char* reasons;
    int paperLevel;  // -3: some left
    const char* page;
  } cases[] = {
      {"online", "none", -3, "Paper roll: Paper in the printer."},
      {"paper-out", "media-empty", 0, "Paper roll: Out of paper."},
      {"cover-open", "cover-open", -3, "Paper roll: Paper in the printer."},
      {"paper-near-end", "media-low", -3, "Paper roll: Near its end."},
      {"online", "none", -3, "Paper roll: Paper in the printer."},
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
    EXPECT_EQ(PaperSupply(app, "watched"), PaperSupplyAt(c.paperLevel));
    const std::string page = supplyPage("watched");
    EXPECT_NE(page.find(c.page), std::string::npos) << page;
  }
  EXPECT_TRUE(printer.JobLines().empty()) << "asking printed something";
}

// CUPS asks a driverless printer for its attributes every few seconds, for
// months: every answer is the same, with no attribute twice, and the web
// page keeps its labels.
TEST(PrinterAppTest, PrinterAttributesStayTheSameAnswerAfterAnswer) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  size_t firstLength = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ipp_t* response = app.Local().PrinterAttributes("till");
    ASSERT_NE(response, nullptr);
    std::vector<std::string> names;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
         attr = ippNextAttribute(response))
      if (ippGetName(attr) && ippGetGroupTag(attr) == IPP_TAG_PRINTER) names.push_back(ippGetName(attr));
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    EXPECT_EQ(twice, names.end()) << *twice;
    const size_t length = ippLength(response);
    if (round == 0) firstLength = length;
    EXPECT_EQ(length, firstLength);
    ippDelete(response);
  }
  const WebReply page = app.Local().Get("/till/printing");
  EXPECT_NE(page.body.find("Cash Drawer"), std::string::npos) << page.body;
}

// A job's attributes are each listed once, however the job came (ipptool's
// IPP/1.1 tests refuse an answer that lists one twice): a raster document's
// request names the application's spooled format and PAPPL's own.
TEST(PrinterAppTest, JobAttributesAreEachListedOnce) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  const std::string raster = folder.Write("page.pwg", PwgRasterDocument(72, 40, 3));
  const std::string jpeg = folder.Write("page.jpg", JpegDocument(64, 32, 32));
  const std::vector<JobAttribute> options = {{"halvorn-cutter", "every-page", 0},
                                             {"copies", nullptr, 1}};
  struct Submission {
    const char* what;
    std::function<int()> submit;
  };
  const std::vector<Submission> submissions = {
      {"Print-Job, PWG raster", [&] { return app.Local().Print("till", options, raster); }},
      {"Print-Job, raster as octet-stream",
       [&] { return app.Local().Print("till", options, raster, "application/octet-stream"); }},
      {"Print-Job, JPEG", [&] { return app.Local().Print("till", options, jpeg, "image/jpeg"); }},
      {"Create-Job and Send-Document",
       [&] { return app.Local().CreateJobAndSend("till", options, raster); }},
  };
  for (const Submission& submission : submissions) {
    SCOPED_TRACE(submission.what);
    const int job = submission.submit();
    ASSERT_GT(job, 0);
    ASSERT_EQ(app.WaitForJob("till", job, 30), IPP_JSTATE_COMPLETED);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    app.AddPrinterUri(request, "till");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ipp_t* response = app.Request(request, "/ipp/print/till");
    ASSERT_NE(response, nullptr);
    std::vector<std::string> names;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
         attr = ippNextAttribute(response))
      if (ippGetName(attr) && ippGetGroupTag(attr) == IPP_TAG_JOB) names.push_back(ippGetName(attr));
    ippDelete(response);
    EXPECT_NE(std::find(names.begin(), names.end(), "halvorn-cutter"), names.end());
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    EXPECT_TRUE(twice == names.end()) << *twice << " twice";
  }
}

// The size a PDF or JPEG may have is what any job may have, for a new
// printer and for one loaded from the state at a restart (PAPPL 1.3.1 first
// states 0-0, no document at all).
TEST(PrinterAppTest, PdfAndJpegMayBeAsLargeAsAnyJob) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  for (const char* when : {"new", "after a restart"}) {
    SCOPED_TRACE(when);
    ipp_t* response = app.Local().PrinterAttributes(
        "till", {"job-k-octets-supported", "pdf-k-octets-supported", "jpeg-k-octets-supported"});
    ASSERT_NE(response, nullptr);
    const auto range = [&](const char* name) {
      int upper = -1;
      const int lower = ippGetRange(ippFindAttribute(response, name, IPP_TAG_RANGE), 0, &upper);
      return std::make_pair(lower, upper);
    };
    EXPECT_GT(range("job-k-octets-supported").second, 1000);
    EXPECT_EQ(range("pdf-k-octets-supported"), range("job-k-octets-supported"));
    EXPECT_EQ(range("jpeg-k-octets-supported"), range("job-k-octets-supported"));
    ippDelete(response);
    ASSERT_TRUE(app.Restart(SIGTERM)) << app.Log();
  }
}

// Each printer shows the application's own icon, at the three sizes.
TEST(PrinterAppTest, PrintersHaveTheirOwnIcons) {
  ScratchFolder folder;
  PrinterApp app(folder.Path());
  ASSERT_TRUE(app.Running());
  ASSERT_TRUE(app.AddPrinter("till", "halvorn_80", folder.Path() + "/till")) << app.Log();
  ipp_t* response = app.Local().PrinterAttributes("till", {"printer-icons"});
  ipp_attribute_t* icons = ippFindAttribute(response, "printer-icons", IPP_TAG_URI);
  ASSERT_EQ(ippGetCount(icons), 3);
  const unsigned sides[] = {48, 128, 512};
  for (int i = 0; i < 3; ++i) {
    const std::string uri = ippGetString(icons, i, nullptr);
    SCOPED_TRACE(uri);
    const WebReply reply = app.Local().Get(uri.substr(uri.find('/', uri.find("//") + 2)));
    ASSERT_EQ(reply.status, HTTP_STATUS_OK);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, reply.body.data(), reply.body.size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(image.width, sides[i]);
    EXPECT_EQ(image.height, sides[i]);
    const auto at = [&](double x, double y) {
      return &pixels[(size_t{static_cast<unsigned>(y * image.height)} * image.width +
                      static_cast<unsigned>(x * image.width)) *
                     4];
    };
    // The receipt above the printer: white paper, then the dark body.
    EXPECT_GT(at(0.62, 0.45)[0], 240);
    EXPECT_EQ(at(0.62, 0.45)[3], 255);
    EXPECT_LT(at(0.5, 0.75)[0], 80);
    EXPECT_EQ(at(0.02, 0.02)[3], 0) << "a transparent corner";
  }
  ippDelete(response);
}

// Driverless from CUPS: a queue made with "-m everywhere" from what the
// application says over IPP, and a PDF printed to it. CUPS renders the page
// as raster for the application, which prints it at the model's width.
// A queue that cupsd has made with "-m everywhere" converts nothing until
// cupsd has loaded its PPD and filters, which it may do after lpadmin has
// returned: waits until the queue takes the format.
bool QueueTakes(const PrivateScheduler& scheduler, const std::string& queue, const char* format) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    http_t* http = httpConnect2("127.0.0.1", scheduler.Port(), nullptr, AF_INET,
                                HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri =
        "ipp://127.0.0.1:" + std::to_string(scheduler.Port()) + "/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "document-format-supported");
    ipp_t* response = http ? cupsDoRequest(http, request, "/") : nullptr;
    if (!http) ippDelete(request);
    // The queue lists the format before its PPD is made; it converts only
    // once cupsd says it is available.
    const bool takes =
        ippContainsString(
            ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE), format) &&
        scheduler.ErrorLog().find("Printer \"" + queue + "\" is now available.") !=
            std::string::npos;
    ippDelete(response);
    httpClose(http);
    if (takes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A long text from CUPS driverless comes out in one piece: CUPS lays it out
// on the application's default, the roll as long as the document, rather
// than breaking it into pages of a cut length. 120 lines of 42 columns,
// 500 mm at CUPS's own 6 lines an inch; every line there.
TEST(PrinterAppTest, LongTextFromCupsDriverlessIsOnePiece) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  ScratchFolder folder;
  PrinterApp app(folder.Path() + "/app");
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", output)) << app.Log();
  PrivateScheduler scheduler(folder);
  ASSERT_TRUE(scheduler.Running());
  ASSERT_EQ(scheduler
                .Tool("lpadmin", {"-p", "r", "-E", "-v", app.PrinterUri("receipt"), "-m",
                                  "everywhere", "-o", "cpi-default=17", "-o", "lpi-default=6"})
                .exitStatus,
            0);
  ASSERT_TRUE(QueueTakes(scheduler, "r", "text/plain")) << scheduler.ErrorLog();
  constexpr int kLines = 120;
  std::string text;
  for (int line = 1; line <= kLines; ++line) {
    char row[64];
    std::snprintf(row, sizeof row, "%03d Item of forty-two columns ...... %5.2f\n", line,
                  line * 1.25);
    text += row;
  }
  ASSERT_EQ(text.find('\n'), 42u);
  const int job = scheduler.Submit("r", {}, folder.Write("long.txt", text));
  ASSERT_EQ(scheduler.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler.ErrorLog();
  ASSERT_EQ(app.WaitForJob("receipt", 1, 60), IPP_JSTATE_COMPLETED) << app.Log();
  const Bytes printed = PrintedJob(output);
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.Ok());
  ASSERT_EQ(decoded.pages.size(), 1u) << "one piece";
  const DecodedPage& page = decoded.pages[0];
  int lines = 0;
  bool previous = false;
  for (uint32_t r = 0; r < page.rowCount; ++r) {
    const auto row = page.rows.begin() + static_cast<long>(r) * page.widthBytes;
    const bool inked = std::any_of(row, row + page.widthBytes, [](unsigned char b) { return b; });
    lines += inked && !previous;
    previous = inked;
  }
  EXPECT_EQ(lines, kLines) << "every line, none wrapped";
  EXPECT_GT(page.rowCount, 3800u) << "500 mm at 1:1";
}

// Text from CUPS driverless: CUPS lays it out itself (texttopdf, at its own
// 10 characters and 6 lines an inch) and sends PDF, so a 48-column receipt
// wraps. The queue's defaults of 17 cpi and 8 lpi, as the README says, make
// each line print as one, the receipt in one piece, however CUPS sends it.
TEST(PrinterAppTest, TextFromCupsDriverlessPrintsAtTheQueuesCpiAndLpi) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  ScratchFolder folder;
  PrinterApp app(folder.Path() + "/app");
  ASSERT_TRUE(app.Running());
  const std::string output = folder.Path() + "/out";
  ASSERT_TRUE(app.AddPrinter("receipt", "halvorn_80", output)) << app.Log();
  PrivateScheduler scheduler(folder);
  ASSERT_TRUE(scheduler.Running());
  ASSERT_EQ(scheduler
                .Tool("lpadmin",
                      {"-p", "r", "-E", "-v", app.PrinterUri("receipt"), "-m", "everywhere"})
                .exitStatus,
            0);
  ASSERT_TRUE(QueueTakes(scheduler, "r", "text/plain")) << scheduler.ErrorLog();
  const std::string text = std::string(HALVORN_SOURCE_DIR) + "/samples/receipt.txt";
  constexpr uint32_t kLinesOfText = 13;  // the longest 48 characters
  // The printed lines of the one piece that the job gives.
  int appJobs = 0;
  const auto printedLines = [&]() -> uint32_t {
    const int job = scheduler.Submit("r", {}, text);
    EXPECT_EQ(scheduler.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler.ErrorLog();
    // CUPS may be done before the application has printed the whole job.
    EXPECT_EQ(app.WaitForJob("receipt", ++appJobs, 60), IPP_JSTATE_COMPLETED);
    const Bytes printed = PrintedJob(output);
    for (const auto& entry : fs::directory_iterator(output)) fs::remove(entry.path());
    const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
    EXPECT_EQ(decoded.pages.size(), 1u);
    if (decoded.pages.empty()) return 0;
    const DecodedPage& page = decoded.pages[0];
    uint32_t lines = 0;
    bool previous = false;
    for (uint32_t r = 0; r < page.rowCount; ++r) {
      const auto row = page.rows.begin() + static_cast<long>(r) * page.widthBytes;
      const bool inked =
          std::any_of(row, row + page.widthBytes, [](unsigned char byte) { return byte; });
      lines += inked && !previous;
      previous = inked;
    }
    return lines;
  };
  // The format CUPS sent the last job in, from the application's log.
  const auto lastFormatSent = [&] {
    const std::string log = app.Log();
    const size_t created = log.rfind("Created job file");
    const size_t format = created == std::string::npos ? created : log.find("format \"", created);
    return format == std::string::npos
               ? std::string()
               : log.substr(format + 8, log.find('"', format + 8) - format - 8);
  };
  // Once cupsd has the queue's PPD it lays the text out; before, it may pass
  // it on as it is, and the application lays it out at the receipt's columns.
  const uint32_t lines = printedLines();
  const std::string sent = lastFormatSent();
  if (sent == "application/pdf")
    EXPECT_GT(lines, kLinesOfText) << "CUPS's own 10 cpi wraps the receipt's lines";
  else
    EXPECT_EQ(lines, kLinesOfText) << sent;
  ASSERT_EQ(scheduler.Tool("lpadmin", {"-p", "r", "-o", "cpi-default=17", "-o", "lpi-default=8"})
                .exitStatus,
            0);
  EXPECT_EQ(printedLines(), kLinesOfText) << lastFormatSent();
}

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
  ASSERT_TRUE(QueueTakes(scheduler, "r", "application/pdf")) << scheduler.ErrorLog();
  // What CUPS makes of the media: the roll's own width, the strips the head
  // cannot reach as the margins, the roll as long as the document the default.
  const std::string ppd = ReadFile(folder.Path() + "/cups/conf/ppd/r.ppd");
  EXPECT_NE(ppd.find("*DefaultPageSize: 80x5000mm\n"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*PaperDimension 80x200mm: \"226.77"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*ImageableArea 80x200mm: \"11.22"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find(" 215.54"), std::string::npos) << ppd;
  const int job = scheduler.Submit("r", {}, MakePdf(folder, SampleReceipt()));
  ASSERT_GT(job, 0);
  ASSERT_EQ(scheduler.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler.ErrorLog();
  // CUPS may be done before the application has printed the whole job.
  ASSERT_EQ(app.WaitForJob("receipt", 1, 60), IPP_JSTATE_COMPLETED) << app.Log();
  const Bytes printed = PrintedJob(output);
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  ASSERT_FALSE(decoded.pages.empty());
  EXPECT_EQ(decoded.pages[0].widthBytes, 72u);
  size_t inked = 0;
  for (unsigned char byte : decoded.pages[0].rows) inked += byte != 0;
  EXPECT_GT(inked, 1000u) << "the receipt's text and rules";
  EXPECT_EQ(decoded.commands.front().text, "ESC @  initialize");
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
  // CUPS sends the PDF (the application lists PDF), the 72 mm receipt at
  // 100 % centred on the application's default, the 80 mm roll as long as
  // the document, and it prints as the classic queue prints it: its 72 mm
  // on the head (204 x 425 points at 576 dots wide are 1200 rows, its text
  // and rules some 780), in one piece, cut to its ink at the top and the foot.
  EXPECT_EQ(decoded.pages.size(), 1u);
  const DecodedPage& page = decoded.pages[0];
  EXPECT_LE(page.rowCount, 1200u);
  EXPECT_GT(page.rowCount, 700u);
  uint32_t firstInk = 0;
  while (firstInk < page.rowCount &&
         std::all_of(page.rows.begin() + size_t{firstInk} * page.widthBytes,
                     page.rows.begin() + size_t{firstInk + 1} * page.widthBytes,
                     [](unsigned char byte) { return byte == 0; }))
    ++firstInk;
  EXPECT_EQ(firstInk, 0u) << "no blank paper above the receipt";
}

}  // namespace
