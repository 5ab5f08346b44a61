// The paper limit: a job stops after OP_PaperLimit metres of printed image,
// says so, and still ends cleanly; without the option nothing changes.
#include <gtest/gtest.h>

#include "jobcontrol/jobcontrol.h"
#include "printer_stream.h"
#include "support/test_support.h"

namespace {

// The test PPD with the paper limit option, as the built PPDs have it.
std::string PpdWithPaperLimit(const ScratchFolder& folder) {
  // The option has to be declared in the PPD with its choices, since libcups marks only options
  // that the PPD knows.
  return folder.Write("limit.ppd", ReadFile(FixturePath("receipt-test.ppd")) +
                                       "*OpenUI *OP_PaperLimit/Paper Limit: PickOne\n"
                                       "*DefaultOP_PaperLimit: 0\n"
                                       "*OP_PaperLimit 0/No limit: \"\"\n"
                                       "*OP_PaperLimit 1/1 m: \"\"\n"
                                       "*OP_PaperLimit 2/2 m: \"\"\n"
                                       "*CloseUI: *OP_PaperLimit\n");
}

// Pages inked on every row, so that none of them is trimmed.
Bytes InkedPages(const std::vector<uint32_t>& rows) {
  std::vector<TestPage> pages;
  // The value 0x81 inks the first and last dot of each byte; any value but zero would keep a row
  // from counting as blank.
  for (uint32_t height : rows)
    pages.push_back(MakePage(72, height, [](uint32_t, uint32_t) { return 0x81; }));
  // The rows are all alike, so compression keeps the stream small: 12000 rows of 72 bytes would
  // otherwise be 864000 bytes.
  return WriteRasterStream(pages, CUPS_RASTER_WRITE_COMPRESSED);
}

uint32_t PrintedRows(const DecodedStream& decoded) {
  // Counts image rows only, as the limit does; the feed after each page is not part of the sum.
  uint32_t rows = 0;
  for (const DecodedPage& page : decoded.pages) rows += page.rowCount;
  return rows;
}

// The limit runs over the whole job, not page by page: after 4800 rows a second page of 4800 gets
// the 3200 left. Using up the limit exactly is no stop; it takes one more page or row to make it
// one.
TEST(PaperLimitTest, StopsTheJobAtTheLimit) {
  ScratchFolder folder;
  const std::string ppd = PpdWithPaperLimit(folder);
  const std::string message =
      "ERROR: The job was stopped after 1 m of paper: the paper limit of this printer.\n";
  struct Case {
    const char* name;
    std::vector<uint32_t> pages;  // rows; 8000 rows are 1 m
    const char* options;
    uint32_t printedRows;
    // A page cut short is still fed and cut, but one that finds no paper left is not started:
    // 4800, 3200 and 100 rows give two cuts.
    size_t cuts;
    bool stopped;
  } cases[] = {
      {"one long page", {12000}, "OP_PaperLimit=1", 8000, 1, true},
      {"the second page cut short", {4800, 4800}, "OP_PaperLimit=1", 8000, 2, true},
      {"a page after the paper is used up", {4800, 3200, 100}, "OP_PaperLimit=1", 8000, 2, true},
      {"exactly the limit", {4800, 3200}, "OP_PaperLimit=1", 8000, 2, false},
      {"under a higher limit", {12000}, "OP_PaperLimit=2", 12000, 1, false},
      {"no limit", {12000, 9000}, "OP_PaperLimit=0", 21000, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterRun run =
        RunProgram(FilterArgs(BRONTEL_PATH, std::string(c.options) + " OP_CutterSel=1"),
                   {{"PPD", ppd}}, InkedPages(c.pages));
    const DecodedStream decoded = DecodePrinterStream(run.out.data(), run.out.size());
    // The message is built only when the check fails, so front() is not called for a stream that
    // decoded well.
    ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
    EXPECT_EQ(PrintedRows(decoded), c.printedRows);
    EXPECT_EQ(decoded.paper.cutRows.size(), c.cuts) << "each page printed is fed and cut";
    ASSERT_FALSE(decoded.commands.empty());
    // A stopped job must still leave the printer initialized for the next one.
    EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
    EXPECT_EQ(run.exitStatus, c.stopped ? 1 : 0);
    // The message has to be there when the job was stopped and absent when it was not.
    EXPECT_EQ(run.err.find(message) != std::string::npos, c.stopped) << run.err;
  }
}

// The option reads 0 when it is absent, and 0 changes no byte.
TEST(PaperLimitTest, NoLimitSendsTheSameBytes) {
  ScratchFolder folder;
  const Bytes job = InkedPages({3000, 200});
  // Here the job names the option but the PPD lacks it; in the run below the PPD has it and the
  // job leaves it at its default.
  const FilterRun without = RunProgram(FilterArgs(BRONTEL_PATH, "OP_PaperLimit=1"),
                                       {{"PPD", FixturePath("receipt-test.ppd")}}, job);
  const FilterRun none =
      RunProgram(FilterArgs(BRONTEL_PATH, ""), {{"PPD", PpdWithPaperLimit(folder)}}, job);
  EXPECT_EQ(without.exitStatus, 0);
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_BYTES_EQ(without.out, none.out);
}

}  // namespace
