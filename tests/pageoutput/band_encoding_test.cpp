// Band encoding: raster and column bands, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"
#include "support/test_support.h"

namespace {

// Checks the command bytes that the band senders write, using examples worked out by hand and the
// reference encoders from the test support. A test builds a page of rows packed at printWidth,
// sets up a capture of the output, calls a sender and compares what was captured. The output
// stream, the cancel flag and the speed selection are globals shared with the code under test, so
// a test that changes one must put it back before the next runs. The capture has to exist before
// the sender is called.
Bytes Sequence(size_t count) {
  Bytes bytes(count);
  // The cast keeps the low eight bits, so the values repeat after 256 bytes. In the 30-byte
  // example below each byte equals its own offset, which makes a misplaced byte easy to spot.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// Output that sets the cancel flag as soon as the first command is written,
// to check that the band in progress is still finished.
class CancelOnFirstWrite {
 public:
  // The old stream is saved in the initializer, before the body replaces it. The new stream keeps
  // this object's address, so the object must not be copied or moved while it is open.
  CancelOnFirstWrite() : saved_(CommandOutput) {
    file_ = OpenWriteStream(this, [](void* self, const char* data, size_t size) -> ssize_t {
      return static_cast<ssize_t>(Take(self, data, size));
    });
    CommandOutput = file_;
  }
  // The order matters: the old stream goes back first, so that CommandOutput does not point at a
  // closed one. Closing may flush buffered bytes through Take, which sets the flag again, so the
  // flag is cleared last.
  ~CancelOnFirstWrite() {
    CommandOutput = saved_;
    std::fclose(file_);
    CancelRequested.store(0);
  }
  // Holds what stdio has handed to Take so far. Bytes still in the stream's buffer are missing
  // until a flush.
  const Bytes& Written() const { return bytes_; }

 private:
  static size_t Take(void* self, const char* data, size_t size) {
    auto* sink = static_cast<CancelOnFirstWrite*>(self);
    sink->bytes_.insert(sink->bytes_.end(), data, data + size);
    CancelRequested.store(1);
    // Reporting the full size tells stdio that everything was accepted; a smaller count would
    // count as a short write.
    return size;
  }

  FILE* file_;
  FILE* saved_;
  Bytes bytes_;
};

// Selects the mode for one scope. The destructor sets 0 instead of the earlier value, so these
// objects should not be nested.
struct ModeForThisTest {
  explicit ModeForThisTest(int32_t printerSpeedSel) { Printer.printerSpeedSel = printerSpeedSel; }
  ~ModeForThisTest() { Printer.printerSpeedSel = 0; }
};

// Ten rows split into bands of 8 and 2. The header's last four bytes are the width and the row
// count, low byte first, and the second band's data starts at 0x18 because the first used 3 x 8 =
// 24 bytes. With zero width the two headers are still sent, without data.
TEST(SendRasterBandsTest, WorkedExamples) {
  struct Case {
    const char* name;
    uint32_t printWidth, printRows;
    Bytes expected;
  } cases[] = {
      {"3 bytes, 10 rows", 3, 10,
       Concat({B({0x1D, 0x76, 0x30, 0x00, 0x03, 0x00, 0x08, 0x00}), Sequence(24),
               B({0x1D, 0x76, 0x30, 0x00, 0x03, 0x00, 0x02, 0x00}),
               B({0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D})})},
      {"no rows", 72, 0, {}},
      {"zero width", 0, 10,
       B({0x1D, 0x76, 0x30, 0x00, 0x00, 0x00, 0x08, 0x00, 0x1D, 0x76, 0x30, 0x00, 0x00, 0x00, 0x02,
          0x00})},
  };
  for (const Case& c : cases) {
    CommandCapture capture;
    const Bytes page = Sequence(static_cast<size_t>(c.printWidth) * c.printRows);
    SendRasterBands(page.data(), c.printWidth, c.printRows);
    EXPECT_BYTES_EQ(c.expected, capture.Take()) << c.name;
  }
}

// Widths above 255 need the header's high byte: 300 is 0x012C, sent as 2C 01. The width 65535
// fills both bytes.
TEST(SendRasterBandsTest, HeadersCarryTheWidthAndRowCount) {
  struct Case {
    uint32_t printWidth, printRows;
    Bytes firstHeader, lastHeader;
  } cases[] = {
      {72, 20, B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x08, 0x00}),
       B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x04, 0x00})},
      {300, 9, B({0x1D, 0x76, 0x30, 0x00, 0x2C, 0x01, 0x08, 0x00}),
       B({0x1D, 0x76, 0x30, 0x00, 0x2C, 0x01, 0x01, 0x00})},
      {65535, 1, B({0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0x01, 0x00}),
       B({0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    const TestPage page = RandomPage(c.printWidth, c.printRows, c.printWidth);
    CommandCapture capture;
    SendRasterBands(page.pixels.data(), c.printWidth, c.printRows);
    const Bytes out = capture.Take();
    EXPECT_BYTES_EQ(ReferenceRasterBands(page.pixels, c.printWidth, c.printRows), out);
    EXPECT_BYTES_EQ(c.firstHeader, Bytes(out.begin(), out.begin() + 8));
    // Gives 1 to 8, never 0 for a full last band: 20 rows give 19 % 8 + 1 = 4, and 9 rows give 1.
    const size_t lastRows = (c.printRows - 1) % 8 + 1;
    // Counts back over the last band's data and its 8-byte header; for 72 x 20 that is 4 x 72 + 8
    // = 296 bytes.
    const auto last = out.end() - static_cast<long>(lastRows * c.printWidth + 8);
    EXPECT_BYTES_EQ(c.lastHeader, Bytes(last, last + 8));
  }
}

// Each dot column becomes three bytes, top dot in the highest bit. Row 9 with 0x40 is column 1,
// second byte, bit 6, hence 0x40 there. Row 16 sets the top bit of every column's third byte, and
// row 23 adds bit 0 in column 7, which makes 0x81.
TEST(SendColumnBandsTest, WorkedExample) {
  Bytes rows(24, 0);
  rows[0] = 0x80;
  rows[9] = 0x40;
  rows[16] = 0xFF;
  rows[23] = 0x01;
  CommandCapture capture;
  ASSERT_TRUE(SendColumnBands(rows.data(), 1, 24));
  EXPECT_BYTES_EQ(B({0x1B, 0x2A, 0x21, 0x08, 0x00,                          //
                     0x80, 0x00, 0x80, 0x00, 0x40, 0x80, 0x00, 0x00, 0x80,  //
                     0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80,  //
                     0x00, 0x00, 0x80, 0x00, 0x00, 0x81,                    //
                     0x1B, 0x4A, 0x15}),
                  capture.Take());
}

// The column header counts dots, not bytes: 203 x 8 = 1624 = 0x0658, sent as 58 06. At 8191 bytes
// the count is 65528, the last multiple of 8 that fits in two bytes.
TEST(SendColumnBandsTest, HeadersFollowTheWidth) {
  struct Case {
    uint32_t printWidth;
    int nL, nH;
  } cases[] = {{1, 0x08, 0x00},  {32, 0x00, 0x01},  {33, 0x08, 0x01},  {48, 0x80, 0x01},
               {72, 0x40, 0x02}, {102, 0x30, 0x03}, {203, 0x58, 0x06}, {8191, 0xF8, 0xFF}};
  for (const Case& c : cases) {
    const TestPage page = RandomPage(c.printWidth, 30, 1);
    CommandCapture capture;
    ASSERT_TRUE(SendColumnBands(page.pixels.data(), c.printWidth, 30));
    const Bytes out = capture.Take();
    const Bytes header = B({0x1B, 0x2A, 0x21, c.nL, c.nH});
    // A width byte gives 8 columns of 3 bytes, so 24. The second band has just 6 of the 30 rows
    // but is the same length, as short bands are padded.
    const size_t band = 5 + 24 * static_cast<size_t>(c.printWidth) + 3;
    ASSERT_EQ(out.size(), 2 * band) << c.printWidth;
    for (size_t start : {size_t{0}, band}) {
      EXPECT_BYTES_EQ(header, Bytes(out.begin() + static_cast<long>(start),
                                    out.begin() + static_cast<long>(start) + 5));
      EXPECT_BYTES_EQ(B(CmdBandFeed), Bytes(out.begin() + static_cast<long>(start + band - 3),
                                            out.begin() + static_cast<long>(start + band)));
    }
  }
}

TEST(SendColumnBandsTest, LastBandIsPaddedWithBlankDots) {
  // Width 1, 26 rows: the second band holds rows 24 and 25 in bits 7 and 6.
  Bytes rows(26, 0);
  rows[24] = 0xF0;
  rows[25] = 0x0F;
  CommandCapture capture;
  ASSERT_TRUE(SendColumnBands(rows.data(), 1, 26));
  const Bytes out = capture.Take();
  ASSERT_EQ(out.size(), 2u * (5 + 24 + 3));
  // Skips the first band's 32 bytes and the second band's 5-byte header.
  const Bytes second(out.begin() + 32 + 5, out.begin() + 32 + 5 + 24);
  Bytes expected(24, 0);
  // Index 3 * x is the top byte of column x. Row 24 (0xF0) inks columns 0 to 3 in bit 7, and row
  // 25 (0x0F) inks columns 4 to 7 in bit 6.
  for (int x = 0; x < 4; ++x) expected[3 * x] = 0x80;
  for (int x = 4; x < 8; ++x) expected[3 * x] = 0x40;
  EXPECT_BYTES_EQ(expected, second);
}

TEST(SendColumnBandsTest, ZeroWidthAndNoRows) {
  struct Case {
    const char* name;
    uint32_t printWidth, printRows;
    Bytes expected;
  } cases[] = {
      {"no rows", 72, 0, {}},
      {"zero width, 30 rows", 0, 30,
       Repeat(B({0x1B, 0x2A, 0x21, 0x00, 0x00, 0x1B, 0x4A, 0x15}), 2)},
  };
  for (const Case& c : cases) {
    // The extra byte keeps the pointer on real storage when the page is empty, and its 0xFF would
    // show up as dots if it were encoded.
    const Bytes page(static_cast<size_t>(c.printWidth) * c.printRows + 1, 0xFF);
    CommandCapture capture;
    EXPECT_TRUE(SendColumnBands(page.data(), c.printWidth, c.printRows));
    EXPECT_BYTES_EQ(c.expected, capture.Take()) << c.name;
  }
}

TEST(TransposeBandTest, MatchesTheDotByDotDefinition) {
  std::mt19937 random(2024);
  for (uint32_t width : {1u, 7u, 8u, 33u, 48u, 72u, 102u, 203u}) {
    for (int trial = 0; trial < 20; ++trial) {
      Bytes rows(24 * static_cast<size_t>(width));
      // Sparse and dense dots both, so every bit position is exercised.
      const unsigned mask = trial % 2 ? 0xFF : (random() & 0xFF);
      for (unsigned char& b : rows) b = static_cast<unsigned char>(random() & mask);
      // The filler is not zero, so a blank column byte that TransposeBand fails to write shows up
      // as a difference.
      Bytes columns(rows.size(), 0xEE);
      TransposeBand(rows.data(), width, columns.data());
      EXPECT_BYTES_EQ(ReferenceColumnData(rows, width), columns) << "width " << width;
    }
  }
}

TEST(SendColumnBandsTest, RandomPagesMatchTheReference) {
  // Row counts of 23, 24 and 25 lie around the edge of a band; 100 rows make four full bands and
  // one of 4 rows.
  for (uint32_t width : {1u, 7u, 8u, 33u, 48u, 72u, 102u, 203u})
    for (uint32_t rows : {1u, 23u, 24u, 25u, 100u}) {
      const TestPage page = RandomPage(width, rows, width * 1000 + rows);
      CommandCapture capture;
      ASSERT_TRUE(SendColumnBands(page.pixels.data(), width, rows));
      EXPECT_BYTES_EQ(ReferenceColumnBands(page.pixels, width, rows), capture.Take())
          << width << " x " << rows;
    }
}

TEST(SendPageBandsTest, PrinterSpeedSelOneSelectsColumnMode) {
  const TestPage page = RandomPage(4, 10, 77);
  struct Case {
    int32_t printerSpeedSel;
    bool columns;
  } cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const Case& c : cases) {
    ModeForThisTest mode(c.printerSpeedSel);
    CommandCapture capture;
    EXPECT_TRUE(SendPageBands(page.pixels.data(), 4, 10));
    const Bytes expected = c.columns ? ReferenceColumnBands(page.pixels, 4, 10)
                                     : ReferenceRasterBands(page.pixels, 4, 10);
    EXPECT_BYTES_EQ(expected, capture.Take()) << c.printerSpeedSel;
  }
}

// Cancelling is not an error for the column sender: it still returns true with nothing sent.
TEST(BandCancelTest, FlagSetBeforehandSendsNoBand) {
  const TestPage page = RandomPage(8, 50, 5);
  CommandCapture capture;
  CancelRequested.store(1);
  SendRasterBands(page.pixels.data(), 8, 50);
  EXPECT_TRUE(SendColumnBands(page.pixels.data(), 8, 50));
  // Reached even if a check above fails, since EXPECT does not leave the test as ASSERT would.
  CancelRequested.store(0);
  EXPECT_TRUE(capture.Take().empty());
}

TEST(BandCancelTest, BandInProgressIsFinishedAndNoOtherFollows) {
  const TestPage page = RandomPage(8, 50, 6);
  {
    CancelOnFirstWrite sink;
    SendRasterBands(page.pixels.data(), 8, 50);
    EXPECT_BYTES_EQ(ReferenceRasterBands(page.pixels, 8, 8), sink.Written());
  }
  {
    // The first sink has been destroyed by now, which cleared the flag; otherwise this sender
    // would start cancelled and send nothing. Here the band to finish is 24 rows, against 8 for
    // raster.
    CancelOnFirstWrite sink;
    EXPECT_TRUE(SendColumnBands(page.pixels.data(), 8, 50));
    EXPECT_BYTES_EQ(ReferenceColumnBands(page.pixels, 8, 24), sink.Written());
  }
}

}  // namespace
