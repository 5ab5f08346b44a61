// Hostile input and cancellation through the built filters: absurd page
// headers, and SIGTERM at random moments of a long job.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "jobcontrol/jobcontrol.h"
#include "printer_stream.h"
#include "support/test_support.h"

namespace {

const Bytes Init = B(CmdInitialize);
const Bytes Feed3mm = B({0x1B, 0x4A, 0x18});
const Bytes Cut = B(CmdPartialCut);

TEST(AbsurdHeaderTest, HugePagesAreRefusedWithoutTouchingMemory) {
  struct Case {
    const char* name;
    uint32_t bytesPerLine, height;
    Bytes expectedOut;
    int expectedStatus;
    std::string expectedErr;
  } cases[] = {
      {"4e9 rows", 1, 4000000000u, Concat({Init, Init}), 1,
       "ERROR: Page 1 is too large to print.\n"},
      {"4e9-byte rows", 4000000000u, 1, Concat({Init, Init}), 1, ""},  // libcups refuses it
      {"just above the ceiling", 4096, 65537, Concat({Init, Init}), 1,
       "ERROR: Page 1 is too large to print.\n"},
      {"at the ceiling", 4096, 65536, Concat({Init, Feed3mm, Cut, Init}), 0, ""},
  };
  for (const Case& c : cases) {
    const FilterRun run = RunProgram(FilterArgs(DORVANE_PATH, "OP_CutterSel=1"),
                                     {{"PPD", FixturePath("receipt-test.ppd")}},
                                     WriteRasterStream({TestPage{c.bytesPerLine, c.height, {}}}));
    EXPECT_BYTES_EQ(c.expectedOut, run.out) << c.name;
    EXPECT_EQ(run.exitStatus, c.expectedStatus) << c.name;
    EXPECT_EQ(run.err, c.expectedErr) << c.name;
  }
}

// A long job whose pages each begin with a logo, so that every page start
// shows in the output; the job ends with a beep.
constexpr int kPages = 12;
constexpr uint32_t kRows = 600;

std::vector<TestPage> LongJob() {
  std::vector<TestPage> pages;
  for (int p = 0; p < kPages; ++p)
    pages.push_back(MakePage(72, kRows, [p](uint32_t r, uint32_t b) {
      return r % 16 < 10 ? (r * 31 + b * 7 + static_cast<uint32_t>(p)) | 1 : 0;
    }));
  return pages;
}

TEST(CancelStormTest, EveryCancelledJobEndsCleanly) {
  const std::vector<TestPage> pages = LongJob();
  const Bytes job = WriteRasterStream(pages);
  const Bytes fullPage = ReferenceRasterBands(PackedRows(pages[0], 72, kRows), 72, kRows);
  std::mt19937 random(20261218);
  constexpr size_t kChunk = 8192;
  const size_t chunks = (job.size() + kChunk - 1) / kChunk;
  int killedEarly = 0, cancelledMidJob = 0;

  for (int attempt = 0; attempt < 60; ++attempt) {
    const std::string mode = attempt % 3 == 2 ? "OP_PrinterSpeedSel=1" : "OP_PrinterSpeedSel=0";
    RunningFilter filter(
        FilterArgs(BRONTEL_PATH, "OP_CutterSel=1 OP_PrintLogo=2 OP_BeeperSel=4 " + mode),
        {{"PPD", FixturePath("receipt-test.ppd")}});
    // Signal at once (maybe before the handler exists), after some of the
    // stream, or after all of it (during the last bands or the job end).
    const size_t signalAt = attempt % 10 == 0 ? 0 : random() % (chunks + 1);
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      if (chunk == signalAt) filter.Signal(SIGTERM);
      filter.Feed(job, chunk * kChunk, std::min(job.size(), (chunk + 1) * kChunk));
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 800));
    }
    if (signalAt == chunks) filter.Signal(SIGTERM);
    const FilterRun run = filter.Finish();
    const DecodedStream decoded = DecodePrinterStream(run.out.data(), run.out.size());
    ASSERT_TRUE(decoded.Ok()) << "attempt " << attempt << ": " << decoded.errors.front();

    if (run.exitStatus == 128 + SIGTERM) {
      // Killed before the handler was installed: at most the job start went out.
      EXPECT_TRUE(run.out.empty() || run.out == Init) << "attempt " << attempt;
      ++killedEarly;
      continue;
    }
    const size_t started = decoded.paper.logos.size();
    const size_t cut = decoded.paper.cutRows.size();
    EXPECT_EQ(cut, started) << "attempt " << attempt << ": every started page is cut";
    ASSERT_GE(decoded.commands.size(), 3u);
    EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize") << "attempt " << attempt;
    EXPECT_EQ(decoded.commands[decoded.commands.size() - 2].text, "ESC B 4 1  beep");
    EXPECT_EQ(run.exitStatus, started == 0 ? 1 : 0) << "attempt " << attempt;
    EXPECT_EQ(run.err, "STATE: -time-out\n");
    if (started < static_cast<size_t>(kPages)) ++cancelledMidJob;
    // A cancelled page prints whole bands of its own image and nothing else.
    if (mode == "OP_PrinterSpeedSel=0" && !decoded.pages.empty()) {
      const DecodedPage& first = decoded.pages.front();
      const Bytes printed = ReferenceRasterBands(first.rows, first.widthBytes, first.rowCount);
      EXPECT_TRUE(first.rowCount % 8 == 0 || first.rowCount == kRows);
      EXPECT_TRUE(std::equal(printed.begin(), printed.end(), fullPage.begin()))
          << "attempt " << attempt;
    }
  }
  // The storm must have cut jobs short, not only let them finish.
  EXPECT_GT(cancelledMidJob, 10);
  RecordProperty("killedBeforeHandler", killedEarly);
  RecordProperty("cancelledMidJob", cancelledMidJob);
}

}  // namespace

namespace {

bool FiltersRunUnderAChecker() {
#if defined(__SANITIZE_ADDRESS__)
  return true;  // the sanitizer's allocator must come first; a preload cannot
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  const char* wrapper = std::getenv("HALVORN_FILTER_WRAPPER");
  return wrapper && *wrapper;
}

TEST(OutOfMemoryTest, LostImagesAreReportedAndFailTheJob) {
  if (FiltersRunUnderAChecker())
    GTEST_SKIP() << "allocation failures are injected by a preload, which a sanitizer or "
                    "valgrind replaces";
  const TestPage wide = RandomPage(331, 30, 1);  // column buffers of 24 x 331 bytes
  const TestPage narrow = RandomPage(72, 30, 2);
  const Bytes narrowImage = ReferenceColumnBands(PackedRows(narrow, 72, 30), 72, 30);
  struct Case {
    const char* name;
    size_t failingSize;
    Bytes expectedOut;
    std::string expectedErr;
  } cases[] = {
      {"column work buffer", 24 * 331,
       Concat({Init, Feed3mm, Cut, narrowImage, Feed3mm, Cut, Init}),
       "ERROR: Not enough memory to print the image of page 1.\n"},
      {"page buffer", 331 * 30, Concat({Init, Init}),
       "ERROR: Not enough memory to print page 1.\n"},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    const FilterRun run =
        RunProgram(FilterArgs(DORVANE_PATH, "OP_CutterSel=1 OP_PrinterSpeedSel=1"),
                   {{"PPD", PpdWithModel(folder, 0)},
                    {"LD_PRELOAD", HALVORN_FAILING_MALLOC},
                    {"HALVORN_FAIL_MALLOC_SIZE", std::to_string(c.failingSize)}},
                   WriteRasterStream({wide, narrow}));
    EXPECT_BYTES_EQ(c.expectedOut, run.out) << c.name;
    EXPECT_EQ(run.err, c.expectedErr) << c.name;
    EXPECT_EQ(run.exitStatus, 1) << c.name;
  }
}

}  // namespace
