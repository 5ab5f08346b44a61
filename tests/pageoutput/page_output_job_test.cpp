// Whole jobs through the built filters: what each page prints.
#include <gtest/gtest.h>

#include "jobcontrol/jobcontrol.h"
#include "support/test_support.h"

namespace {

// Runs the built filter programs on raster streams and compares their complete output with an
// expected job. That job is the initialize command, then for each page its bands, a feed and a
// cut, then initialize again. The bands come from the reference encoders, fed with rows already
// packed to the expected width and length. A PPD written to a scratch folder gives the filter its
// model, and the option string selects the mode, the cutter and the handling of blank space.
const Bytes Init = B(CmdInitialize);
// The last byte, 0x18, is 24 dots: 3 mm at 8 dots a millimetre.
const Bytes Feed3mm = B({0x1B, 0x4A, 0x18});
const Bytes Cut = B(CmdPartialCut);

struct PageJobCase {
  const char* name;
  int model;
  const char* options;
  TestPage page;
  uint32_t printWidth;  // expected
  uint32_t printRows;   // expected
  // The default lets a case leave this out; the compressed stream is the one case that sets it.
  cups_mode_t streamMode = CUPS_RASTER_WRITE;
};

TEST(PageOutputJobTest, PagesPrintAtTheirWidthAndLength) {
  // Rows 6 to 9 carry dots beyond byte 72 only.
  const TestPage dotsBeyondWidth = MakePage(80, 10, [](uint32_t r, uint32_t b) {
    return r < 6 ? (b * 7 + r) & 0xFF : (b >= 72 ? 0xFF : 0);
  });
  // 300 rows of which 100 arrive, the last 20 of them blank.
  TestPage truncated =
      MakePage(72, 300, [](uint32_t r, uint32_t b) { return r < 80 ? (r + b) | 1 : 0; });
  // The page still states 300 rows, but the stream ends after 100. Trimming leaves the 80 inked
  // rows; with blank space printed, the full stated 300 are expected.
  truncated.pixels.resize(72 * 100);

  const PageJobCase cases[] = {
      {"model 1003, 80-byte rows", 1003, "", RandomPage(80, 5, 1), 72, 5},
      {"model 1003, 72-byte rows", 1003, "", RandomPage(72, 20, 2), 72, 20},
      {"compressed stream", 1003, "", RandomPage(72, 20, 2), 72, 20, CUPS_RASTER_WRITE_COMPRESSED},
      {"model 1002, 72-byte rows", 1002, "", RandomPage(72, 9, 3), 48, 9},
      {"model 1004", 1004, "", RandomPage(110, 9, 4), 102, 9},
      {"model 1005", 1005, "", RandomPage(210, 9, 5), 203, 9},
      {"no model limit", 0, "", RandomPage(300, 3, 6), 300, 3},
      {"all blank", 1003, "", BlankPage(72, 50), 72, 0},
      {"all blank, blank space printed", 1003, "OP_PrintBlankSpace=1", BlankPage(72, 50), 72, 50},
      {"dots only beyond the width", 1003, "", dotsBeyondWidth, 72, 6},
      {"truncated page", 1003, "", truncated, 72, 80},
      {"truncated page, blank space printed", 1003, "OP_PrintBlankSpace=1", truncated, 72, 300},
      {"column mode, 1 byte, 26 rows", 0, "OP_PrinterSpeedSel=1", RandomPage(1, 26, 7), 1, 26},
      {"column mode, model 1003, 80-byte rows", 1003, "OP_PrinterSpeedSel=1", RandomPage(80, 50, 8),
       72, 50},
      {"column mode, truncated", 1003, "OP_PrinterSpeedSel=1", truncated, 72, 80},
      {"raster rows wider than a header states", 0, "", RandomPage(65536 + 7, 2, 9), 65535, 2},
      {"column rows wider than a header states", 0, "OP_PrinterSpeedSel=1", RandomPage(8200, 3, 10),
       8191, 3},
  };
  ScratchFolder folder;
  for (const PageJobCase& c : cases) {
    // The mode is read from the same option string the filter gets, so the reference cannot
    // disagree with the mode requested.
    const bool columns = std::string(c.options).find("OP_PrinterSpeedSel=1") != std::string::npos;
    const Bytes rows = PackedRows(c.page, c.printWidth, c.printRows);
    const Bytes image = columns ? ReferenceColumnBands(rows, c.printWidth, c.printRows)
                                : ReferenceRasterBands(rows, c.printWidth, c.printRows);
    // The cutter is turned on for every case, since the expected bytes below always contain a cut.
    const std::string options = std::string(c.options) + " OP_CutterSel=1";
    const FilterRun run =
        RunProgram(FilterArgs(BRONTEL_PATH, options), {{"PPD", PpdWithModel(folder, c.model)}},
                   WriteRasterStream({c.page}, c.streamMode));
    // For an all-blank page the image is empty, yet the feed and the cut are still expected.
    EXPECT_BYTES_EQ(Concat({Init, image, Feed3mm, Cut, Init}), run.out) << c.name;
    EXPECT_EQ(run.exitStatus, 0) << c.name;
  }
}

// Widths of 80, 40 and 64 bytes with a blank page in the middle would reveal a width or row count
// carried over from the page before.
TEST(PageOutputJobTest, EveryPageOfAJobIsShapedOnItsOwn) {
  const std::vector<TestPage> pages = {RandomPage(80, 10, 1), BlankPage(40, 3),
                                       RandomPage(64, 30, 2)};
  ScratchFolder folder;
  for (const char* mode : {"OP_PrinterSpeedSel=0", "OP_PrinterSpeedSel=1"}) {
    const bool columns = std::string(mode).back() == '1';
    Bytes expected = Init;
    for (const TestPage& page : pages) {
      // 72 is the limit of model 1003, so the pages print at 72, 40 and 64 bytes.
      const uint32_t width = std::min<uint32_t>(page.bytesPerLine, 72);
      // A page that is not wholly blank is expected at its full height, which holds only while its
      // last row has a dot within the width.
      const uint32_t rows =
          page.pixels == BlankPage(page.bytesPerLine, page.height).pixels ? 0 : page.height;
      const Bytes packed = PackedRows(page, width, rows);
      expected = Concat({expected,
                         columns ? ReferenceColumnBands(packed, width, rows)
                                 : ReferenceRasterBands(packed, width, rows),
                         Feed3mm, Cut});
    }
    // Initialize closes the job once, after the last page, and is not repeated between pages.
    expected = Concat({expected, Init});
    const FilterRun run =
        RunProgram(FilterArgs(DORVANE_PATH, std::string(mode) + " OP_CutterSel=1"),
                   {{"PPD", PpdWithModel(folder, 1003)}}, WriteRasterStream(pages));
    EXPECT_BYTES_EQ(expected, run.out) << mode;
    EXPECT_EQ(run.exitStatus, 0);
  }
}

}  // namespace
