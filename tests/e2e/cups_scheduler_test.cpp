// The filters behind a private CUPS scheduler: a queue added with lpadmin,
// jobs printed with lp and cancelled with cancel, output to a file device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/cups_support.h"
#include "printer_stream.h"

namespace {

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scheduler_.Running()) << "the private cupsd did not start";
    output_ = folder_.Path() + "/printer-output.bin";
    // The PPD comes from the scheduler's models, as lpadmin -m finds it.
    const FilterRun add = scheduler_.Tool(
        "lpadmin", {"-p", "receipt", "-E", "-v", "file:" + output_, "-m", "halvorn/halv80.ppd"});
    ASSERT_EQ(add.exitStatus, 0) << add.err;
  }

  Bytes Output() const {
    const std::string text = ReadFile(output_);
    return Bytes(text.begin(), text.end());
  }

  ScratchFolder folder_;
  PrivateScheduler scheduler_{folder_};
  std::string output_;
};

TEST_F(SchedulerTest, ListsEveryModel) {
  const FilterRun lpinfo = scheduler_.Tool("lpinfo", {"-m"});
  ASSERT_EQ(lpinfo.exitStatus, 0) << lpinfo.err;
  const std::string models(lpinfo.out.begin(), lpinfo.out.end());
  for (const char* line :
       {"halvorn/halv58.ppd Halvorn Receipt 58 mm", "halvorn/halv80.ppd Halvorn Receipt 80 mm",
        "halvorn/halv112.ppd Halvorn Receipt 4 inch", "halvorn/halv216.ppd Halvorn Receipt 8 inch"})
    EXPECT_NE(models.find(line), std::string::npos) << line << " not in:\n" << models;
}

TEST_F(SchedulerTest, PrintsAJobWithItsOptions) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  const int job = scheduler_.Submit(
      "receipt", {"OP_CutterSel=1", "OP_CashboxSel=1", "OP_BeeperSel=2", "PageSize=Roll80x150mm"},
      SampleReceipt());
  ASSERT_GT(job, 0);
  ASSERT_EQ(scheduler_.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();

  const Bytes out = Output();
  const DecodedStream decoded = DecodePrinterStream(out.data(), out.size());
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  ASSERT_GE(decoded.commands.size(), 6u);
  EXPECT_EQ(decoded.commands[0].text, "ESC @  initialize");
  EXPECT_EQ(decoded.commands[1].text, "ESC B 4 1  beep");
  EXPECT_EQ(decoded.commands[2].text, "ESC p 0 64 80  cash drawer pulse");
  ASSERT_EQ(decoded.pages.size(), 1u);
  EXPECT_TRUE(decoded.pages[0].cut);
  EXPECT_EQ(decoded.pages[0].widthBytes, 72u);
  EXPECT_GT(decoded.pages[0].rowCount, 500u);
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
  // The filter cleared the time-out state reason of the queue.
  EXPECT_NE(scheduler_.ErrorLog().find("STATE: -time-out"), std::string::npos);
}

TEST_F(SchedulerTest, CancelledJobLeavesOnlyWholeCommands) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  // Enough pages that the job is still printing when it is cancelled.
  const std::string path = NumberedPages(folder_, 3000);
  const int job = scheduler_.Submit("receipt", {"OP_CutterSel=1"}, path);
  ASSERT_GT(job, 0);

  // Cancel once the printer has received some pages, within bounds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Output().size() < 20000 && std::chrono::steady_clock::now() < deadline &&
         scheduler_.JobState(job) < IPP_JSTATE_CANCELED)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_LT(scheduler_.JobState(job), IPP_JSTATE_CANCELED) << "the job ended before its cancel";
  const FilterRun cancel = scheduler_.Tool("cancel", {std::to_string(job)});
  ASSERT_EQ(cancel.exitStatus, 0) << cancel.err;
  EXPECT_EQ(scheduler_.WaitForJobEnd(job, 60), IPP_JSTATE_CANCELED);

  // Give the filter chain time to wind down before the output is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ExpectCancelledCleanly(Output(), 3000);
}

}  // namespace
