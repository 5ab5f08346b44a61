// The engine driven with a job context of its own, as the printer
// application drives it: the same bytes as the filter for the same pages and
// options, and jobs side by side on threads, each with its own options,
// output and cancel flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"
#include "support/test_support.h"

namespace {

struct JobSetting {
  const char* name;
  const char* filterOptions;  // the same settings as job options for brontel
  PrinterOptions options;
};

PrinterOptions Model80(void (*set)(PrinterOptions&)) {
  PrinterOptions options{};
  options.modelNumber = 1003;
  set(options);
  return options;
}

const JobSetting kSettings[] = {
    {"raster, cut, drawer, beep at job start",
     "OP_CutterSel=1 OP_CashboxSel=1 OP_BeeperSel=2 OP_AfterCutFeedPaper=4", Model80([](auto& o) {
       o.cutterSel = 1;
       o.cashboxSel = 1;
       o.beeperSel = 2;
       o.afterCutFeedPaper = 4;
     })},
    {"columns, logo, blank space kept, feed at job end",
     "OP_PrinterSpeedSel=1 OP_PrintLogo=3 OP_PrintBlankSpace=1 OP_CutterSel=2 OP_BeeperSel=4",
     Model80([](auto& o) {
       o.printerSpeedSel = 1;
       o.printLogo = 3;
       o.printBlankSpace = 1;
       o.cutterSel = 2;
       o.beeperSel = 4;
     })},
    {"beep at every page, no cut", "OP_BeeperSel=1 OP_AfterCutFeedPaper=10", Model80([](auto& o) {
       o.beeperSel = 1;
       o.afterCutFeedPaper = 10;
     })},
};

// Ink, a page whose lower half is blank, a blank page, and rows wider than
// the head.
std::vector<TestPage> Pages() {
  return {RandomPage(72, 40, 11),
          MakePage(72, 60, [](uint32_t r, uint32_t b) { return r < 30 ? (r * 3 + b) | 1 : 0; }),
          BlankPage(72, 10), RandomPage(80, 25, 12)};
}

// One job through the engine's framing and page finish, into memory.
Bytes RunEngineJob(const PrinterOptions& options, const std::vector<TestPage>& pages) {
  char* data = nullptr;
  size_t size = 0;
  FILE* output = open_memstream(&data, &size);
  std::atomic<uint8_t> cancel{0};
  const JobContext job{&options, output, &cancel};
  SendJobStart(job);
  for (const TestPage& page : pages) {
    SendPageStart(job);
    Bytes rows = page.pixels;  // finished in place
    FinishPage(rows.data(), page.bytesPerLine, page.height, job);
  }
  SendJobEnd(job);
  std::fclose(output);
  Bytes bytes(data, data + size);
  std::free(data);
  return bytes;
}

Bytes FilterOutput(const JobSetting& setting, const std::vector<TestPage>& pages) {
  const FilterRun run =
      RunProgram(FilterArgs(BRONTEL_PATH, setting.filterOptions),
                 {{"PPD", FixturePath("receipt-test.ppd")}}, WriteRasterStream(pages));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

TEST(JobContextTest, EngineJobSendsWhatTheFilterSends) {
  const std::vector<TestPage> pages = Pages();
  for (const JobSetting& setting : kSettings) {
    SCOPED_TRACE(setting.name);
    EXPECT_BYTES_EQ(FilterOutput(setting, pages), RunEngineJob(setting.options, pages));
  }
}

// Two jobs per setting at once, over and over: no job may take another's
// options or write into another's output.
TEST(JobContextTest, JobsSideBySideKeepTheirOwnOptionsAndOutput) {
  const std::vector<TestPage> pages = Pages();
  std::vector<Bytes> expected;
  for (const JobSetting& setting : kSettings) expected.push_back(FilterOutput(setting, pages));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t copy = 0; copy < 2; ++copy)
    for (size_t s = 0; s < std::size(kSettings); ++s)
      threads.emplace_back([&, s] {
        for (int round = 0; round < 30; ++round)
          if (RunEngineJob(kSettings[s].options, pages) != expected[s]) ++wrong;
      });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A job's cancel flag stops its own bands only.
TEST(JobContextTest, CancelStopsOnlyItsOwnJob) {
  const PrinterOptions options = kSettings[0].options;
  const TestPage page = RandomPage(72, 64, 13);
  std::atomic<uint8_t> cancelled{1}, running{0};
  char* data[2] = {nullptr, nullptr};
  size_t size[2] = {0, 0};
  FILE* outputs[2] = {open_memstream(&data[0], &size[0]), open_memstream(&data[1], &size[1])};
  const JobContext jobs[2] = {{&options, outputs[0], &cancelled}, {&options, outputs[1], &running}};
  for (const JobContext& job : jobs) {
    Bytes rows = page.pixels;
    FinishPage(rows.data(), page.bytesPerLine, page.height, job);
    std::fclose(job.output);
  }
  const Bytes stopped(data[0], data[0] + size[0]), whole(data[1], data[1] + size[1]);
  std::free(data[0]);
  std::free(data[1]);
  // The cancelled page sends no band but still its end: the feed and the cut.
  EXPECT_BYTES_EQ(Concat({B({0x1B, 0x4A, 0x78}), B(CmdPartialCut)}), stopped);
  EXPECT_BYTES_EQ(
      Concat({ReferenceRasterBands(page.pixels, 72, 64), B({0x1B, 0x4A, 0x78}), B(CmdPartialCut)}),
      whole);
}

}  // namespace
