// The job flow through the built filters: framing commands, setup errors,
// broken input, cancellation and the exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "support/test_support.h"

namespace {

// Runs the built filter programs on small raster jobs and compares the printer bytes, the messages
// on standard error and the exit status with what the job options call for. Expected streams are
// joined with Concat and Repeat from the command constants below, so a case reads as the sequence
// the printer gets. Whole jobs go through RunBrontel or RunProgram; the cancel tests use
// RunningFilter to hold a job at a known point, signal it and then feed the rest. The last test
// calls the feed routine directly.
const Bytes Init = B(CmdInitialize);
const Bytes Beep = B(CmdBeep);
const Bytes Drawer = B(CmdDrawerKick);
const Bytes Cut = B(CmdPartialCut);
const Bytes LineFeeds = B(CmdTripleLineFeed);
// ESC J takes its distance in dots, 8 to the millimetre: 3 mm are 24 dots, 0x18.
const Bytes Feed3mm = B({0x1B, 0x4A, 0x18});
const Bytes Feed6mm = B({0x1B, 0x4A, 0x30});
// The distance is a single byte, so 33 mm, which are 264 dots, go out as 255 and then 9.
const Bytes Feed33mm = B({0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0x09});
// The CUPS scheduler reads this line as an order to drop the time-out state from the printer. It
// is expected from brontel when a job reaches its end, not when the input could not be opened.
const std::string TimeOut = "STATE: -time-out\n";

Bytes Logo(int n) {
  // ESC a 1 centres the logo and ESC a 0 returns to the left margin, so that the page after it is
  // not centred too. FS p prints the stored image n.
  return B({0x1B, 0x61, 0x01, 0x1C, 0x70, n, 0x00, 0x1B, 0x61, 0x00});
}

// Blank pages print no image, so a job of them shows the framing alone.
Bytes BlankPages(int count) {
  return WriteRasterStream(std::vector<TestPage>(static_cast<size_t>(count), BlankPage(72, 16)));
}

std::map<std::string, std::string> WithPpd(const std::string& ppd) {
  return {{"PPD", ppd}};
}

FilterRun RunBrontel(const std::string& options, const Bytes& input) {
  // Without a file name among the arguments the filter takes the job from standard input.
  return RunProgram(FilterArgs(BRONTEL_PATH, options), WithPpd(FixturePath("receipt-test.ppd")),
                    input);
}

// Fixes where each command stands. At the job start come the initialize, the beep (2) and the
// drawer; at a page start the logo, then the beep (1). Cutter choice 1 feeds and cuts after each
// page, with beep 3 ahead of the feed; otherwise the feed comes once at the job end, after beep 4,
// and cutter choice 2 adds line feeds. Choices outside the known ones send nothing extra, except
// that a logo number above 8 or below 0 prints logo 1.
TEST(JobFramingTest, CommandsFollowTheOptions) {
  struct Case {
    // The feed is (OP_AfterCutFeedPaper + 1) * 3 mm: an absent option gives 3 mm, 1 gives 6, 10
    // gives 33 and -1 gives none.
    const char* options;
    // More than one page tells a command sent for each page from one sent once a job.
    int pages;
    Bytes expected;
  } cases[] = {
      {"", 1, Concat({Init, Feed3mm, Init})},
      {"OP_CutterSel=1", 3, Concat({Init, Repeat(Concat({Feed3mm, Cut}), 3), Init})},
      {"OP_CutterSel=2", 2, Concat({Init, Feed3mm, LineFeeds, Init})},
      {"OP_CutterSel=5", 1, Concat({Init, Feed3mm, Init})},
      {"OP_BeeperSel=2 OP_CashboxSel=1", 1, Concat({Init, Beep, Drawer, Feed3mm, Init})},
      {"OP_CashboxSel=2", 1, Concat({Init, Feed3mm, Init})},
      {"OP_BeeperSel=1 OP_PrintLogo=3", 2,
       Concat({Init, Repeat(Concat({Logo(3), Beep}), 2), Feed3mm, Init})},
      {"OP_BeeperSel=3 OP_CutterSel=1", 2,
       Concat({Init, Repeat(Concat({Beep, Feed3mm, Cut}), 2), Init})},
      {"OP_BeeperSel=4 OP_CutterSel=2", 2, Concat({Init, Beep, Feed3mm, LineFeeds, Init})},
      {"OP_BeeperSel=5", 1, Concat({Init, Feed3mm, Init})},
      {"OP_AfterCutFeedPaper=1 OP_CutterSel=1", 1, Concat({Init, Feed6mm, Cut, Init})},
      {"OP_AfterCutFeedPaper=10", 1, Concat({Init, Feed33mm, Init})},
      {"OP_AfterCutFeedPaper=-1 OP_CutterSel=1", 1, Concat({Init, Cut, Init})},
      // Distances whose dot count has no 32-bit value feed nothing.
      {"OP_AfterCutFeedPaper=-2", 1, Concat({Init, Init})},
      {"OP_AfterCutFeedPaper=-99999999999", 1, Concat({Init, Init})},
      {"OP_AfterCutFeedPaper=99999999999 OP_CutterSel=1", 1, Concat({Init, Cut, Init})},
      {"OP_PrintLogo=1", 1, Concat({Init, Logo(1), Feed3mm, Init})},
      {"OP_PrintLogo=5", 1, Concat({Init, Logo(5), Feed3mm, Init})},
      {"OP_PrintLogo=8", 1, Concat({Init, Logo(8), Feed3mm, Init})},
      {"OP_PrintLogo=9", 1, Concat({Init, Logo(1), Feed3mm, Init})},
      {"OP_PrintLogo=-3", 1, Concat({Init, Logo(1), Feed3mm, Init})},
      {"OP_PrintLogo=2 OP_BeeperSel=1", 1, Concat({Init, Logo(2), Beep, Feed3mm, Init})},
  };
  for (const Case& c : cases) {
    const FilterRun run = RunBrontel(c.options, BlankPages(c.pages));
    EXPECT_BYTES_EQ(c.expected, run.out) << "options: " << c.options;
    EXPECT_EQ(run.exitStatus, 0) << c.options;
    EXPECT_EQ(run.err, TimeOut) << c.options;
  }
}

TEST(JobFramingTest, InputFromANamedFileMatchesStandardInput) {
  ScratchFolder folder;
  const std::string job = folder.Write("job.ras", BlankPages(2));
  // Standard input is left empty here, so matching output can only come from the named file.
  const FilterRun fromFile = RunProgram(FilterArgs(BRONTEL_PATH, "OP_CutterSel=1", job),
                                        WithPpd(FixturePath("receipt-test.ppd")), {});
  const FilterRun fromStdin = RunBrontel("OP_CutterSel=1", BlankPages(2));
  EXPECT_BYTES_EQ(fromStdin.out, fromFile.out);
  EXPECT_EQ(fromFile.exitStatus, 0);
}

TEST(JobFramingTest, BrontelAndDorvaneDifferOnlyInTheTimeOutLine) {
  // Inked pages, so that the image commands are compared as well as the framing.
  const Bytes job = WriteRasterStream({RandomPage(72, 30, 7), RandomPage(72, 9, 8)});
  const auto env = WithPpd(FixturePath("receipt-test.ppd"));
  const FilterRun brontel = RunProgram(FilterArgs(BRONTEL_PATH, "OP_CutterSel=1"), env, job);
  const FilterRun dorvane = RunProgram(FilterArgs(DORVANE_PATH, "OP_CutterSel=1"), env, job);
  EXPECT_BYTES_EQ(brontel.out, dorvane.out);
  EXPECT_EQ(brontel.err, TimeOut);
  EXPECT_EQ(dorvane.err, "");
  EXPECT_EQ(brontel.exitStatus, 0);
  EXPECT_EQ(dorvane.exitStatus, 0);
}

TEST(JobSetupTest, WrongArgumentCountsGiveTheUsageLine) {
  // The counts include the program name. Six (no file) and seven (with a file) are the valid ones,
  // so 5 and 8 test both edges.
  for (size_t count : {1u, 2u, 5u, 8u, 9u}) {
    std::vector<std::string> args = {DORVANE_PATH, "1", "u", "t", "1", "", "f", "extra", "more"};
    // The list holds nine words, so this only ever shortens it.
    args.resize(count);
    const FilterRun run = RunProgram(args, WithPpd(FixturePath("receipt-test.ppd")), {});
    EXPECT_EQ(run.err,
              std::string("Usage: ") + DORVANE_PATH + " job user title copies options [filename]\n")
        << count << " arguments";
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(JobSetupTest, PpdThatCannotBeOpenedIsReported) {
  ScratchFolder folder;
  struct Case {
    // No value leaves PPD out of the environment altogether, which differs from naming a file that
    // does not exist.
    std::optional<std::string> ppd;
    std::string expectedErr;  // a prefix where the reason depends on errno
  } cases[] = {
      {std::nullopt, "ERROR: Unable to open PPD file: "},
      {folder.Path() + "/missing.ppd",
       "ERROR: Unable to open PPD file: No such file or directory\n"},
      {FixturePath("not-a-ppd.txt"), "ERROR: Unable to open PPD file: "},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.ppd) env["PPD"] = *c.ppd;
    const FilterRun run = RunProgram(FilterArgs(BRONTEL_PATH, ""), env, BlankPages(1));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(run.err.rfind(c.expectedErr, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The PPD is opened before the job start goes out, so a setup error leaves the printer
    // untouched.
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.exitStatus, 1);
  }
}

// Separates a readable stream without pages from one that cannot be opened as raster. The first
// still gets the closing initialize and the time-out line; the second stops right after the job
// start. Both fail the job, and neither cuts, because with cutter choice 1 the cut belongs to a
// page.
TEST(JobInputTest, BrokenInputEndsTheJob) {
  const Bytes onePage = WriteRasterStream({RandomPage(72, 40, 3)});
  struct Case {
    const char* name;
    Bytes input;
    Bytes expectedOut;
    int expectedStatus;
    std::string expectedErr;
  } cases[] = {
      // No page: the job still ends properly, but nothing printed.
      {"no page", WriteRasterStream({}), Concat({Init, Beep, Init}), 1, TimeOut},
      // Nothing readable: the job start went out and nothing else.
      {"empty input", {}, Concat({Init, Beep}), 1, ""},
      {"garbage", B({'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 0, 1, 2}), Concat({Init, Beep}),
       1, ""},
      {"sync word only, cut", Bytes(onePage.begin(), onePage.begin() + 2), Concat({Init, Beep}), 1,
       ""},
  };
  for (const Case& c : cases) {
    const FilterRun run = RunBrontel("OP_BeeperSel=2 OP_CutterSel=1", c.input);
    EXPECT_BYTES_EQ(c.expectedOut, Bytes(run.out.begin(), run.out.end())) << c.name;
    EXPECT_EQ(run.exitStatus, c.expectedStatus) << c.name;
    EXPECT_EQ(run.err, c.expectedErr) << c.name;
  }
}

// The file is opened before the job start is sent: even the drawer asked for here must stay shut.
TEST(JobInputTest, MissingInputFileSendsNothing) {
  const FilterRun run =
      RunProgram(FilterArgs(BRONTEL_PATH, "OP_CashboxSel=1", "/nonexistent/job.ras"),
                 WithPpd(FixturePath("receipt-test.ppd")), {});
  EXPECT_TRUE(run.out.empty());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(JobInputTest, StreamEndingInsideAPageStillEndsThePage) {
  Bytes stream = WriteRasterStream({RandomPage(72, 40, 11)});
  // Drops the last 25 of the 40 rows, 72 bytes each, so the stream ends after row 15.
  stream.resize(stream.size() - 72 * 25);
  const FilterRun run = RunBrontel("OP_CutterSel=1", stream);
  // Guards the step back of 8 bytes below: 3 for the feed, 3 for the cut and 2 for the initialize.
  ASSERT_GE(run.out.size(), Init.size() + Feed3mm.size() + Cut.size() + Init.size());
  EXPECT_BYTES_EQ(Concat({Feed3mm, Cut, Init}), Bytes(run.out.end() - 8, run.out.end()));
  // The shortened page counts as printed, so the job succeeds.
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(JobInputTest, PageTooLargeIsRefusedAndFailsTheJob) {
  struct Case {
    const char* name;
    // The pages too large carry a header but no pixels. Each is one row over 2^28 bytes: 268435457
    // rows of 1 byte, and 65537 rows of 4096 bytes.
    std::vector<TestPage> pages;
    Bytes expectedOut;
    std::string expectedErr;
  } cases[] = {
      {"first page",
       {TestPage{1, 268435457, {}}},
       Concat({Init, Feed3mm, Init}),
       "ERROR: Page 1 is too large to print.\n" + TimeOut},
      {"after a printed page",
       {BlankPage(72, 8), TestPage{4096, 65537, {}}, BlankPage(72, 8)},
       Concat({Init, Feed3mm, Init}),
       "ERROR: Page 2 is too large to print.\n" + TimeOut},
  };
  for (const Case& c : cases) {
    const FilterRun run = RunBrontel("", WriteRasterStream(c.pages));
    EXPECT_BYTES_EQ(c.expectedOut, run.out) << c.name;
    EXPECT_EQ(run.err, c.expectedErr) << c.name;
    // One refused page fails the job even when a page before it was printed, yet the job end is
    // still sent.
    EXPECT_EQ(run.exitStatus, 1) << c.name;
  }
}

// Size of the sync word and one page header of an uncompressed stream.
constexpr size_t kStreamHeaderBytes = 4 + sizeof(cups_page_header2_t);

TEST(JobCancelTest, TermBeforeTheFirstPageEndsTheJobWithoutPages) {
  const Bytes job = WriteRasterStream({RandomPage(72, 40, 1), RandomPage(72, 40, 2)});
  RunningFilter filter(FilterArgs(BRONTEL_PATH, "OP_BeeperSel=2 OP_CashboxSel=1 OP_CutterSel=1"),
                       WithPpd(FixturePath("receipt-test.ppd")));
  // Seeing the job start proves that the filter is past its setup and waiting for input, so the
  // signal cannot arrive too early.
  ASSERT_TRUE(filter.WaitForOutputEndingWith(Concat({Init, Beep, Drawer})));
  filter.Signal(SIGTERM);
  // The pages are fed only after the signal, so the filter must notice the cancel before it starts
  // the first one.
  filter.Feed(job, 0, job.size());
  const FilterRun run = filter.Finish();
  EXPECT_BYTES_EQ(Concat({Init, Beep, Drawer, Init}), run.out);
  EXPECT_EQ(run.err, TimeOut);
  // No page was printed, which gives the same status as a stream without pages.
  EXPECT_EQ(run.exitStatus, 1);
}

TEST(JobCancelTest, TermWhileRowsAreReadEndsThePageWithoutImage) {
  // Both values must drop the image and end the page alike.
  for (const char* mode : {"OP_PrinterSpeedSel=0", "OP_PrinterSpeedSel=1"}) {
    const Bytes job = WriteRasterStream({RandomPage(72, 40, 1), RandomPage(72, 40, 2)});
    RunningFilter filter(
        FilterArgs(DORVANE_PATH,
                   std::string("OP_PrintLogo=2 OP_BeeperSel=3 OP_CutterSel=1 ") + mode),
        WithPpd(FixturePath("receipt-test.ppd")));
    // The header alone lets the page start, logo included, and then leaves the filter waiting for
    // rows.
    filter.Feed(job, 0, kStreamHeaderBytes);
    ASSERT_TRUE(filter.WaitForOutputEndingWith(Concat({Init, Logo(2)}))) << mode;
    filter.Signal(SIGTERM);
    filter.Feed(job, kStreamHeaderBytes, job.size());
    const FilterRun run = filter.Finish();
    // The page begun is closed with its beep, feed and cut so that the paper is left in order; the
    // second page never starts, or its logo would show.
    EXPECT_BYTES_EQ(Concat({Init, Logo(2), Beep, Feed3mm, Cut, Init}), run.out) << mode;
    EXPECT_EQ(run.err, "");
    // Unlike a cancel before the first page, this one leaves a page that was begun, and the job
    // counts as done.
    EXPECT_EQ(run.exitStatus, 0);
  }
}

// At 8 dots a millimetre, 31 mm are 248 dots and fit one command, while 64 mm are 512 and need
// 255, 255 and 2. From 2^31 dots on nothing is sent, rather than a wrapped distance.
TEST(FeedMillimetresTest, SplitsIntoCommandsOfAtMost255Dots) {
  struct Case {
    uint32_t mm;
    Bytes expected;
  } cases[] = {
      {0, {}},
      {3, Feed3mm},
      {33, Feed33mm},
      {31, B({0x1B, 0x4A, 0xF8})},
      {64, B({0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0x02})},
      {268435456, {}},  // 2^31 dots
      {UINT32_MAX, {}},
  };
  // One capture serves all cases, so Take must return only the bytes since the call before it.
  CommandCapture capture;
  for (const Case& c : cases) {
    FeedMillimetres(c.mm);
    EXPECT_BYTES_EQ(c.expected, capture.Take()) << c.mm << " mm";
  }
}

}  // namespace
