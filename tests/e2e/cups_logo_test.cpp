// Stored logos through a classic queue: halvorn-logo sends them as one raw
// job of a private cupsd to the virtual printer behind CUPS's socket
// backend, and a receipt with OP_PrintLogo then prints the logo on top.
#include <gtest/gtest.h>

#include "e2e/cups_support.h"
#include "support/picture_support.h"
#include "support/virtual_printer_support.h"

namespace {

TEST(CupsLogoTest, StoredThroughTheQueueThenPrintedAtTheTopOfAReceipt) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  ScratchFolder folder;
  PrivateScheduler scheduler(folder);
  ASSERT_TRUE(scheduler.Running()) << "the private cupsd did not start";
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  const FilterRun add = scheduler.Tool(
      "lpadmin", {"-p", "till", "-E", "-v", printer.Uri(), "-m", "halvorn/halv80.ppd"});
  ASSERT_EQ(add.exitStatus, 0) << add.err;

  const LogoFiles logos = TwoLogos(folder);
  const FilterRun store = RunProgram(
      {LOGO_TOOL_PATH, "store", "-d", "till", "-h", scheduler.Server(), logos.first, logos.second},
      {}, {});
  ASSERT_EQ(0, store.exitStatus) << store.err;
  ASSERT_TRUE(printer.WaitForJobs(1, 60)) << scheduler.ErrorLog();
  // The queue's model is 80 mm; the command arrives as the file would hold it.
  const std::string file = folder.Path() + "/logos.bin";
  ASSERT_EQ(0,
            RunProgram({LOGO_TOOL_PATH, "store", "-m", "80", "-o", file, logos.first, logos.second},
                       {}, {})
                .exitStatus);
  EXPECT_EQ(ReadFile(file), ReadFile(printer.Folder() + "/stored-logos.bin"));

  // A receipt: a full-width bar 16 dots high, as a PNG, one pixel a dot.
  const std::string receipt = BlackPng(folder, "receipt.png", 576, 16);
  const int job = scheduler.Submit("till", {"OP_PrintLogo=2", "OP_CutterSel=1"}, receipt);
  ASSERT_GT(job, 0);
  EXPECT_EQ(IPP_JSTATE_COMPLETED, scheduler.WaitForJobEnd(job, 120)) << scheduler.ErrorLog();
  ASSERT_TRUE(printer.WaitForJobs(2, 60));
  const Picture paper = ReadPicture(printer.Folder() + "/job-2.png");
  ExpectLogoTwoAtTheTop(paper);
  const Picture::Box bar = paper.Ink(40, paper.height);
  EXPECT_EQ(40u, bar.top);
  EXPECT_EQ(16u, bar.bottom - bar.top);
  EXPECT_EQ(576u, bar.right - bar.left);
}

}  // namespace
