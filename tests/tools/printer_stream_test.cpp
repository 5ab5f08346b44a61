// The preview decoder: what it reads back from printer streams, and the
// malformed streams it flags.
#include "printer_stream.h"

#include <gtest/gtest.h>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"
#include "support/test_support.h"

namespace {

// Feeds byte streams to the printer stream decoder and compares its pages, paper positions,
// command texts and errors with values worked out by hand or built by the reference encoders. Good
// streams must come back as the rows and commands that went in, and malformed ones must give one
// error each. MeasureCommand, which sizes a command from its first bytes, is held against the
// offsets the full decoder finds.
DecodedStream Decode(const Bytes& bytes) {
  return DecodePrinterStream(bytes.data(), bytes.size());
}

TEST(PrinterStreamTest, ReadsBackWhatTheEncodersWrite) {
  const TestPage page = RandomPage(9, 30, 4);
  for (bool columns : {false, true}) {
    const Bytes image = columns ? ReferenceColumnBands(page.pixels, 9, 30)
                                : ReferenceRasterBands(page.pixels, 9, 30);
    // The feed of 0x18 = 24 dots stands before the cut and the three line feeds after it, so only
    // the former counts towards the cut's position.
    const Bytes stream = Concat({B(CmdInitialize), image, B({0x1B, 0x4A, 0x18}), B(CmdPartialCut),
                                 B(CmdTripleLineFeed), B(CmdInitialize)});
    const DecodedStream decoded = Decode(stream);
    ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
    ASSERT_EQ(decoded.pages.size(), 1u);
    Bytes expected = page.pixels;
    // A column band is 24 rows high, so 30 rows take two bands and come back as 48, the last 18
    // blank. Raster bands return just the 30.
    expected.resize(columns ? 9 * 48 : 9 * 30, 0);
    EXPECT_BYTES_EQ(expected, decoded.pages[0].rows);
    EXPECT_EQ(decoded.pages[0].widthBytes, 9u);
    EXPECT_TRUE(decoded.pages[0].cut);
    // Raster bands advance the paper by their rows; column bands by their feeds.
    const uint32_t imageRows = columns ? 2 * 21 : 30;
    ASSERT_EQ(decoded.paper.cutRows.size(), 1u);
    // 30 + 24 = 54 for raster and 42 + 24 = 66 for columns.
    EXPECT_EQ(decoded.paper.cutRows[0], imageRows + 24);
    EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
  }
}

TEST(PrinterStreamTest, NamesEveryFramingCommand) {
  const Bytes stream =
      Concat({B(CmdInitialize), B(CmdBeep), B(CmdDrawerKick),
              B({0x1B, 0x61, 0x01, 0x1C, 0x70, 0x03, 0x00, 0x1B, 0x61, 0x00}),
              B({0x1B, 0x4A, 0xFF}), B(CmdPartialCut), B({0x0A}), B({0x10, 0x04, 0x04})});
  const DecodedStream decoded = Decode(stream);
  ASSERT_TRUE(decoded.Ok());
  std::vector<std::string> texts;
  for (const StreamCommand& command : decoded.commands) texts.push_back(command.text);
  // One text for each command, in stream order, with the parameters in decimal: 1B 4A FF becomes a
  // feed of 255.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ESC @  initialize", "ESC B 4 1  beep", "ESC p 0 64 80  cash drawer pulse",
                       "ESC a 1  align centre", "FS p 3 0  print stored logo 3",
                       "ESC a 0  align left", "ESC J 255  feed 255 dots", "GS V 1  partial cut",
                       "LF  line feed", "DLE EOT 4  status request (paper sensor)"}));
  // Only FS p puts a logo on the paper; the alignment commands around it add none.
  ASSERT_EQ(decoded.paper.logos.size(), 1u);
}

TEST(PrinterStreamTest, FlagsMalformedStreams) {
  const Bytes raster = ReferenceRasterBands(RandomPage(4, 8, 1).pixels, 4, 8);
  const Bytes columns = ReferenceColumnBands(RandomPage(2, 24, 1).pixels, 2, 24);
  // The byte counts leave out the header. The raster image has 8 header and 4 x 8 = 32 data bytes,
  // so one byte less leaves 31. The column image is 2 x 8 = 16 dots wide at 3 bytes each, 48 in
  // all; of the 40 bytes kept, 5 are header and 35 data.
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;
  } cases[] = {
      {"unknown byte", B({0x1B, 0x40, 0x7F}), "offset 2: unknown byte 7F"},
      {"unknown escape", B({0x1B, 0x99}), "offset 0: unknown byte 1B"},
      {"cut-short command", B({0x1B, 0x40, 0x1B, 0x42, 0x04}), "offset 2: command cut short"},
      {"raster data short", Bytes(raster.begin(), raster.end() - 1),
       "offset 0: raster image of 4 x 8 needs 32 bytes, 31 follow"},
      {"raster header short", Bytes(raster.begin(), raster.begin() + 6),
       "offset 0: command cut short"},
      {"column data short", Bytes(columns.begin(), columns.begin() + 40),
       "offset 0: column image of 16 dots needs 48 bytes, 35 follow"},
      {"column mode", B({0x1B, 0x2A, 0x00, 0x08, 0x00}), "unsupported mode (ESC * 0)"},
      {"column count", B({0x1B, 0x2A, 0x21, 0x07, 0x00}), "not whole bytes wide"},
      {"raster mode", B({0x1D, 0x76, 0x30, 0x01, 0x01, 0x00, 0x01, 0x00, 0xFF}),
       "unsupported mode (GS v 30 1)"},
  };
  for (const Case& c : cases) {
    const DecodedStream decoded = Decode(c.stream);
    // Exactly one error: the bytes after the fault must not be reported as further ones.
    ASSERT_EQ(decoded.errors.size(), 1u) << c.name;
    EXPECT_NE(decoded.errors[0].find(c.error), std::string::npos)
        << c.name << ": " << decoded.errors[0];
  }
}

// A printer reading as bytes arrive must find each command's end from its
// first bytes alone, never from what follows.
TEST(PrinterStreamTest, MeasuresEachCommandFromItsFirstBytes) {
  const TestPage page = RandomPage(9, 30, 7);
  // The cut 1D 56 42 10 ends in the same byte that opens the status request 10 04 02, so a size
  // wrong by one here would show at once.
  const Bytes stream =
      Concat({B(CmdInitialize), B(CmdBeep), B(CmdDrawerKick), B({0x1C, 0x70, 0x01, 0x00}),
              ReferenceRasterBands(page.pixels, 9, 30), ReferenceColumnBands(page.pixels, 9, 30),
              B({0x1B, 0x4A, 0x18, 0x1D, 0x56, 0x42, 0x10, 0x10, 0x04, 0x02}), B(CmdPartialCut),
              B(CmdTripleLineFeed), B(CmdInitialize)});
  const DecodedStream decoded = Decode(stream);
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  uint32_t rows = 0;
  for (size_t i = 0; i < decoded.commands.size(); ++i) {
    const size_t start = decoded.commands[i].offset;
    // A command ends where the next begins, and the last one at the end of the stream.
    const size_t end =
        i + 1 < decoded.commands.size() ? decoded.commands[i + 1].offset : stream.size();
    // Bytes are handed over one more at a time until a size comes back; 0 means that more are
    // needed. The loop stops at the command's end, so a size that needed later bytes stays 0 and
    // fails the comparison.
    size_t told = 0;
    CommandSize size{0, 0};
    while (size.bytes == 0 && told < end - start) size = MeasureCommand(&stream[start], ++told);
    EXPECT_EQ(size.bytes, end - start) << decoded.commands[i].text;
    rows += size.rows;
  }
  // 30 raster rows; two column bands of 24 with a feed of 21 after each;
  // 24 + 16 fed; a logo; three LFs.
  EXPECT_EQ(rows, 30 + 2 * (24 + 21) + 24 + 16 + kLogoPlaceholderDots + 3 * kLineFeedDots);
  // 7F is rejected on its first byte, but 1B may open many commands and needs the second byte to
  // be ruled out.
  EXPECT_EQ(MeasureCommand(B({0x7F}).data(), 1).bytes, kNotACommand);
  EXPECT_EQ(MeasureCommand(B({0x1B, 0x99}).data(), 2).bytes, kNotACommand);
}

TEST(PrinterStreamTest, ImagesOfAnotherWidthStartANewPiece) {
  // Two rows of 4 bytes, then one row of 5, with no command between them: the change of width
  // alone starts the second page.
  const Bytes stream =
      Concat({ReferenceRasterBands(Bytes(8, 1), 4, 2), ReferenceRasterBands(Bytes(5, 2), 5, 1)});
  const DecodedStream decoded = Decode(stream);
  ASSERT_TRUE(decoded.Ok());
  ASSERT_EQ(decoded.pages.size(), 2u);
  EXPECT_EQ(decoded.pages[0].widthBytes, 4u);
  EXPECT_EQ(decoded.pages[0].rowCount, 2u);
  // The first page ended without a cut command, so it must not be marked as cut.
  EXPECT_FALSE(decoded.pages[0].cut);
  EXPECT_EQ(decoded.pages[1].widthBytes, 5u);
  EXPECT_EQ(decoded.paper.widthBytes, 5u);
}

}  // namespace
