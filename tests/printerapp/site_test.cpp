// One printer application for a whole site: 32 network printers of the
// test's own on loopback and 64 tills printing at once. Every job prints
// once, whole, on its own printer; a jammed printer holds up no other, and
// no request goes unanswered. (How fast is the benchmark's: site_bench.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/app_support.h"
#include "printerapp/site_support.h"
#include "support/test_support.h"

namespace {

constexpr int kPrinters = 32;

// The server with the site's printers, p0 to p31.
struct Site {
  explicit Site(const std::vector<PrinterPace>& paces) : printers(paces), app(folder.Path()) {
    if (!app.Running() || !printers.Listening()) return;
    for (size_t printer = 0; printer < printers.Count(); ++printer)
      if (!app.AddPrinterOn(SitePrinterName(static_cast<int>(printer)), "halvorn_80",
                            printers.Uri(printer)))
        return;
    ready = true;
  }
  ScratchFolder folder;
  SitePrinters printers;
  PrinterApp app;
  bool ready = false;
};

// The job's state and reasons, as the server tells them.
std::string JobState(const PrinterApp& app, const std::string& printer, int job) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  app.AddPrinterUri(request, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ipp_t* response = app.Request(request, "/ipp/print/" + printer);
  char reasons[512] = "";
  ippAttributeString(ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD), reasons,
                     sizeof reasons);
  const std::string state =
      std::to_string(ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0)) +
      " " + reasons;
  ippDelete(response);
  return state;
}

// Each printer got exactly the jobs sent to it, each once and whole, as
// brontel prints them, and nothing else; the printers listed are left out
// (jammed). Waits for the bytes first.
void ExpectEachJobOnceOnItsPrinter(const Site& site, const SiteRun& run,
                                   const std::vector<int>& leftOut = {}) {
  const std::vector<Bytes> expected = BrontelDefaultBytes(run.documents);
  size_t total = 0;
  for (size_t job = 0; job < expected.size(); ++job) {
    ASSERT_FALSE(expected[job].empty()) << "brontel failed on job " << job;
    const int printer = static_cast<int>(job % site.printers.Count());
    if (std::find(leftOut.begin(), leftOut.end(), printer) == leftOut.end())
      total += expected[job].size();
  }
  const bool whole = site.printers.WaitForBytes(total, std::chrono::seconds(120));
  EXPECT_TRUE(whole) << site.printers.BytesPrinted() << " of " << total << " bytes printed";
  const Printed printed = FindPrintedJobs(site.printers, expected);
  EXPECT_EQ(printed.strayBytes, 0u);
  for (size_t job = 0; job < expected.size(); ++job) {
    const int printer = static_cast<int>(job % site.printers.Count());
    const bool left = std::find(leftOut.begin(), leftOut.end(), printer) != leftOut.end();
    if (printed.times[job] == (left ? 0 : 1)) continue;
    const std::string name = SitePrinterName(printer);
    ADD_FAILURE() << "job " << job << " (" << name << " job " << run.jobIds[job] << ", state "
                  << JobState(site.app, name, run.jobIds[job]) << ") printed " << printed.times[job]
                  << " times";
  }
}

// Every Print-Job was answered with a job.
void ExpectEveryJobAccepted(const SiteRun& run) {
  EXPECT_EQ(run.printJob.unanswered, 0u);
  for (size_t job = 0; job < run.jobIds.size(); ++job)
    EXPECT_GT(run.jobIds[job], 0) << "job " << job << " was refused";
}

// 32 printers, 64 tills, 320 receipts: each prints once, whole, on its own
// printer, and the web page and an idle printer answer all the while.
TEST(PrinterAppSiteTest, EveryJobOnceWholeOnItsOwnPrinter) {
  Site site(std::vector<PrinterPace>(kPrinters, PrinterPace::kFullSpeed));
  ASSERT_TRUE(site.ready) << site.app.Log();
  SiteLoad load;
  load.idlePrinter = SitePrinterName(kPrinters - 1);  // its jobs come last
  const SiteRun run = SendSiteLoad(site.app, load);
  ExpectEveryJobAccepted(run);
  ExpectEachJobOnceOnItsPrinter(site, run);
  EXPECT_EQ(run.idleAttributes.unanswered, 0u);
  EXPECT_EQ(run.homePage.unanswered, 0u);
  EXPECT_FALSE(run.homePage.ms.empty());
}

// One printer jammed (it took one connection and reads nothing, and takes
// no new one) beside 31 that print: theirs all print, every request to any
// printer is answered, the jammed one's own included, and its state says so.
// PAPPL 1.3.1 opens a job's device with its printer's lock held, for as long
// as the connect takes: the jammed printer's own requests are answered only
// when the device side no longer connects under that lock.
TEST(PrinterAppSiteTest, JammedPrinterHoldsUpNoOther) {
  std::vector<PrinterPace> paces(kPrinters, PrinterPace::kFullSpeed);
  const int jammed = kPrinters - 1;
  paces[jammed] = PrinterPace::kJammed;
  Site site(paces);
  ASSERT_TRUE(site.ready) << site.app.Log();
  SiteLoad load;
  load.idlePrinter = SitePrinterName(0);
  load.answerTimeout = 10;
  const SiteRun run = SendSiteLoad(site.app, load);
  ExpectEveryJobAccepted(run);
  ExpectEachJobOnceOnItsPrinter(site, run, {jammed});
  EXPECT_EQ(run.idleAttributes.unanswered, 0u);
  EXPECT_EQ(run.homePage.unanswered, 0u);
  // The jam shows once the printer has taken nothing for the stall time-out
  // (10 s by default), and every question about it is answered meanwhile.
  http_t* http = site.app.Connect();
  ASSERT_NE(http, nullptr);
  httpSetTimeout(http, 5, nullptr, nullptr);
  char reasons[256] = "";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::strcmp(reasons, "") || !std::strcmp(reasons, "none")) {
    ipp_t* ask = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    site.app.AddPrinterUri(ask, SitePrinterName(jammed));
    ipp_t* answer = cupsDoRequest(http, ask, ("/ipp/print/" + SitePrinterName(jammed)).c_str());
    ASSERT_EQ(ippGetStatusCode(answer), IPP_STATUS_OK) << cupsLastErrorString();
    ippAttributeString(ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD), reasons,
                       sizeof reasons);
    ippDelete(answer);
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_STRNE(reasons, "none") << "the jammed printer looks well";
  httpClose(http);
}

}  // namespace
