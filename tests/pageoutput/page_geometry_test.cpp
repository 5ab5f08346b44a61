// Page geometry: width clamp, blank-row test, bottom trim and compaction.
#include <gtest/gtest.h>

#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"
#include "support/test_support.h"

namespace {

// Sets the cancel flag for one test and clears it again afterwards.
struct CancelledForThisTest {
  CancelledForThisTest() { CancelRequested.store(1); }
  ~CancelledForThisTest() { CancelRequested.store(0); }
};

// The limits are 48, 72, 102 and 203 bytes for models 1002 to 1005. Narrower rows keep their
// width, and other numbers, including the neighbours 1001 and 1006 and a negative one, have no
// limit.
TEST(ClampPrintWidthTest, CutsToTheModelLimit) {
  struct Case {
    int32_t model;
    uint32_t bytesPerLine;
    uint32_t expected;
  } cases[] = {
      {1002, 100, 48},         {1002, 48, 48}, {1002, 47, 47},   {1003, 80, 72},   {1003, 72, 72},
      {1003, 10, 10},          {1003, 0, 0},   {1004, 200, 102}, {1004, 102, 102}, {1005, 300, 203},
      {1005, UINT32_MAX, 203}, {0, 300, 300},  {1001, 500, 500}, {1006, 500, 500}, {-1003, 80, 80},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClampPrintWidth(c.model, c.bytesPerLine), c.expected)
        << "model " << c.model << ", " << c.bytesPerLine << " bytes";
}

// A raster header states the width in bytes, so 65535 is the most it holds. A column header states
// dots: 8191 x 8 = 65528 fits, 8192 x 8 = 65536 does not. The model's limit still applies when it
// is smaller, as with 9000 bytes on model 1003.
TEST(PrintableWidthTest, AlsoCutsToWhatTheBandHeaderCanState) {
  struct Case {
    int32_t model;
    int32_t printerSpeedSel;
    uint32_t bytesPerLine;
    uint32_t expected;
  } cases[] = {
      {0, 0, 65535, 65535}, {0, 0, 65536, 65535}, {0, 2, 100000, 65535}, {0, 1, 8191, 8191},
      {0, 1, 8192, 8191},   {0, 1, 100000, 8191}, {1003, 1, 9000, 72},   {1005, 0, 70000, 203},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PrintableWidth(c.model, c.printerSpeedSel, c.bytesPerLine), c.expected)
        << c.bytesPerLine << " bytes, mode " << c.printerSpeedSel;
}

TEST(IsBlankRowTest, LooksAtExactlyTheFirstLengthBytes) {
  // Lengths around 8, and others that are not multiples of it, would expose a check that reads
  // several bytes at a time and mishandles the rest.
  for (size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 33u, 203u}) {
    // Dots right after the row must not count.
    Bytes row(length + 16, 0);
    std::fill(row.begin() + static_cast<long>(length), row.end(), 0xFF);
    EXPECT_EQ(IsBlankRow(row.data(), length), 1) << length;
    for (size_t dot = 0; dot < length; ++dot) {
      row[dot] = 0x01;
      EXPECT_EQ(IsBlankRow(row.data(), length), 0) << "dot in byte " << dot << " of " << length;
      // Cleared again so that the next pass has its single dot in one byte only.
      row[dot] = 0;
    }
  }
}

// The result is the number of rows to keep, one more than the index of the last row with a dot
// within printWidth. For {0, -1, 3, -1, -1} that is row 2, so 3, and the blank row 1 stays.
TEST(TrimBlankRowsTest, DropsOnlyTheBlankRunAtTheBottom) {
  struct Case {
    const char* name;
    uint32_t bytesPerLine, printWidth;
    std::vector<int>
        rows;  // per row: -1 blank, -2 dots only beyond printWidth, else a dot byte index
    uint32_t expected;
  } cases[] = {
      {"all blank", 8, 8, {-1, -1, -1}, 0},
      {"blank between printed rows stays", 8, 8, {0, -1, 3, -1, -1}, 3},
      {"last row printed", 8, 8, {-1, -1, 7}, 3},
      {"dots beyond the width are blank", 10, 6, {0, 5, -2, -2}, 2},
      {"one row, blank", 4, 4, {-1}, 0},
      {"one row, printed", 4, 4, {2}, 1},
      {"no rows", 4, 4, {}, 0},
      {"zero width: every row is blank", 0, 0, {-1, -1}, 0},
  };
  for (const Case& c : cases) {
    const uint32_t height = static_cast<uint32_t>(c.rows.size());
    // One byte more than needed, so that data() points at real storage for the cases with no rows
    // or zero width.
    Bytes page(static_cast<size_t>(c.bytesPerLine) * height + 1, 0);
    for (uint32_t r = 0; r < height; ++r) {
      unsigned char* row = page.data() + static_cast<size_t>(r) * c.bytesPerLine;
      // Inks from printWidth to the end of the row, bytes 6 to 9 in the 10-byte case, which the
      // trim must ignore.
      if (c.rows[r] == -2) std::memset(row + c.printWidth, 0x80, c.bytesPerLine - c.printWidth);
      if (c.rows[r] >= 0) row[c.rows[r]] = 0x10;
    }
    EXPECT_EQ(TrimBlankRows(page.data(), c.bytesPerLine, c.printWidth, height), c.expected)
        << c.name;
  }
}

// The page is blank and would trim to 0, so getting the full 5 back shows that no row was dropped
// once the flag was set.
TEST(TrimBlankRowsTest, CancellationStopsBeforeTheFirstRow) {
  const Bytes page(8 * 5, 0);
  CancelledForThisTest cancelled;
  EXPECT_EQ(TrimBlankRows(page.data(), 8, 8, 5), 5u);
}

// Row r moves from r * bytesPerLine down to r * printWidth. With 203 and 200, row 1 moves from
// offset 203 to 200, so source and target share 197 bytes and the move must cope with overlap.
TEST(CompactRowsTest, PacksRowsAtThePrintWidth) {
  struct Case {
    const char* name;
    uint32_t bytesPerLine, printWidth, rows;
  } cases[] = {
      {"model 1003, 80-byte rows", 80, 72, 5},
      // Rows cut by a little overlap their own source.
      {"overlapping moves", 203, 200, 40},
      {"one byte left", 9, 1, 30},
  };
  for (const Case& c : cases) {
    const TestPage page = RandomPage(c.bytesPerLine, c.rows, c.rows);
    Bytes buffer = page.pixels;
    CompactRows(buffer.data(), c.bytesPerLine, c.printWidth, c.rows);
    // For 80-byte rows cut to 72 this is 360 of 400 bytes. Rows move only towards the start, so
    // nothing should be written from here on.
    const size_t packed = static_cast<size_t>(c.printWidth) * c.rows;
    EXPECT_BYTES_EQ(PackedRows(page, c.printWidth, c.rows),
                    Bytes(buffer.begin(), buffer.begin() + static_cast<long>(packed)))
        << c.name;
    // Beyond the packed rows the buffer keeps what it had.
    EXPECT_TRUE(std::equal(page.pixels.begin() + static_cast<long>(packed), page.pixels.end(),
                           buffer.begin() + static_cast<long>(packed)))
        << c.name;
  }
}

// Row 0 is in place already, so a single row needs no move, and neither do rows of equal or zero
// width.
TEST(CompactRowsTest, LeavesTheBufferAloneWhenNothingMoves) {
  struct Case {
    const char* name;
    uint32_t bytesPerLine, printWidth, printRows;
  } cases[] = {
      {"width unchanged", 72, 72, 5},
      {"one row", 80, 72, 1},
      {"no rows", 80, 72, 0},
      {"zero width", 80, 0, 5},
  };
  for (const Case& c : cases) {
    // The page has 5 rows whatever printRows says, so a stray move has real data to disturb and
    // would be noticed.
    const TestPage page = RandomPage(c.bytesPerLine, 5, 3);
    Bytes buffer = page.pixels;
    CompactRows(buffer.data(), c.bytesPerLine, c.printWidth, c.printRows);
    EXPECT_TRUE(buffer == page.pixels) << c.name;
  }
}

TEST(CompactRowsTest, TrimmedRowsAreNotMoved) {
  const TestPage page = RandomPage(80, 6, 17);
  Bytes buffer = page.pixels;
  // Row 2, the last one kept, moves from offset 160 to 144 and ends at 215, just before the area
  // checked below.
  CompactRows(buffer.data(), 80, 72, 3);
  // Rows 3 to 5 would have landed from offset 216 on; that area is untouched.
  EXPECT_TRUE(std::equal(page.pixels.begin() + 216, page.pixels.end(), buffer.begin() + 216));
}

}  // namespace
