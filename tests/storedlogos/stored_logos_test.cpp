// The FS q command byte for byte, its limits, the set read back by the
// printer's decoder, and pictures made into logos.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>

// After stdio.h: it needs FILE.
#include <jpeglib.h>

#include <random>

#include "printer_stream.h"
#include "storedlogos/storedlogos.h"
#include "support/test_support.h"

namespace {

// A logo whose dot (x, y) is ink where inked(x, y).
template <typename F>
LogoImage MakeLogo(uint32_t widthDots, uint32_t heightDots, F inked) {
  // The rows lie packed from the top, widthDots / 8 bytes each with the leftmost dot in the high
  // bit. So widthDots has to be a multiple of 8, or rows would run into each other. Dot (10, 0)
  // lands in byte 1 under the mask 0x80 >> 2 = 0x20.
  LogoImage logo;
  logo.widthDots = widthDots;
  logo.heightDots = heightDots;
  logo.rows.assign(static_cast<size_t>(widthDots / 8) * heightDots, 0);
  for (uint32_t y = 0; y < heightDots; ++y)
    for (uint32_t x = 0; x < widthDots; ++x)
      if (inked(x, y))
        logo.rows[static_cast<size_t>(y) * (widthDots / 8) + x / 8] |=
            static_cast<unsigned char>(0x80 >> (x % 8));
  return logo;
}

// For tests where the size alone matters: the rows have their full length, so the set is refused
// or taken for its dimensions and not for missing data.
LogoImage BlankLogo(uint32_t widthDots, uint32_t heightDots) {
  return MakeLogo(widthDots, heightDots, [](uint32_t, uint32_t) { return false; });
}

// The command turns the picture around: LogoImage keeps it row by row, the command column by
// column. The cases are lopsided on purpose, so that swapped axes, a mirrored picture or a
// reversed bit order each give other bytes.
TEST(EncodeLogoSetTest, WritesColumnsFromTheLeftTopDotInTheHighBit) {
  const struct {
    const char* name;
    std::vector<LogoImage> set;
    // After 0x1C 0x71 and the number of images, each image has width / 8 and height / 8, two bytes
    // each with the low one first, then its columns. 16 x 8 dots give 2, 0, 1, 0 and 16 bytes of
    // one column each. In the 8 x 16 case row 15 stays white, so the column reads 0xFF, 0xFE and
    // shows which byte is the upper one.
    Bytes expected;
  } cases[] = {
      {"the diagonal of 8 x 8: column x has row x",
       {MakeLogo(8, 8, [](uint32_t x, uint32_t y) { return x == y; })},
       B({0x1C, 0x71, 1, 1, 0, 1, 0, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01})},
      {"the top row of 16 x 8: every column's high bit",
       {MakeLogo(16, 8, [](uint32_t, uint32_t y) { return y == 0; })},
       Concat({B({0x1C, 0x71, 1, 2, 0, 1, 0}), Repeat(B({0x80}), 16)})},
      {"the left column of 8 x 16: two bytes a column, the top one first",
       {MakeLogo(8, 16, [](uint32_t x, uint32_t y) { return x == 0 && y != 15; })},
       Concat({B({0x1C, 0x71, 1, 1, 0, 2, 0, 0xFF, 0xFE}), Repeat(B({0x00}), 14)})},
      {"the bottom right dot of 8 x 16",
       {MakeLogo(8, 16, [](uint32_t x, uint32_t y) { return x == 7 && y == 15; })},
       Concat({B({0x1C, 0x71, 1, 1, 0, 2, 0}), Repeat(B({0x00}), 15), B({0x01})})},
      {"two images, in order, each behind its size",
       {MakeLogo(8, 8, [](uint32_t x, uint32_t) { return x == 3; }),
        MakeLogo(8, 8, [](uint32_t, uint32_t y) { return y == 7; })},
       Concat({B({0x1C, 0x71, 2, 1, 0, 1, 0}), Repeat(B({0}), 3), B({0xFF}), Repeat(B({0}), 4),
               B({1, 0, 1, 0}), Repeat(B({0x01}), 8)})},
  };
  for (const auto& c : cases) EXPECT_BYTES_EQ(c.expected, EncodeLogoSet(c.set)) << c.name;
}

TEST(EncodeLogoSetTest, SizesOverAByteUseTheHighByte) {
  // One logo is large in width and the other in height, so both high bytes are exercised: 8184 / 8
  // = 1023 is 0xFF, 0x03, and 2048 / 8 = 256 is 0x00, 0x01.
  const Bytes command = EncodeLogoSet({BlankLogo(kMaxLogoWidthDots, 8), BlankLogo(8, 2048)});
  ASSERT_GE(command.size(), 7u);
  EXPECT_BYTES_EQ(B({0x1C, 0x71, 2, 0xFF, 0x03, 1, 0}),
                  Bytes(command.begin(), command.begin() + 7));
  // The second image's size follows 3 bytes of command head, 4 of the first size and one byte for
  // each of the first logo's 8184 columns, which are 8 dots high. Its own data is 8 columns of 256
  // bytes.
  const size_t second = 7 + size_t{kMaxLogoWidthDots};
  ASSERT_EQ(command.size(), second + 4 + 8 * 256);
  EXPECT_BYTES_EQ(B({1, 0, 0x00, 0x01}),
                  Bytes(command.begin() + second, command.begin() + second + 4));
}

// Problems of the whole set (none, too many, too much memory) are told without a number, those of
// a single logo with its place counted from 1.
TEST(LogoSetProblemTest, NamesTheLogoAndTheLimit) {
  const struct {
    const char* name;
    std::vector<LogoImage> set;
    // Memory is counted as 4 bytes of size plus the dots for each logo, without the command's
    // first three bytes: 16 x 16 dots take 4 + 32 = 36. Cases about other limits get far more than
    // they need, so that memory is not what refuses them.
    size_t memory;
    std::string problem;  // empty: stored
  } cases[] = {
      {"the widest and the highest",
       {BlankLogo(kMaxLogoWidthDots, 8), BlankLogo(8, kMaxLogoHeightDots)},
       1 << 20,
       ""},
      {"a set of 8", std::vector<LogoImage>(8, BlankLogo(8, 8)), 1 << 20, ""},
      {"memory just enough", {BlankLogo(16, 16)}, 4 + 32, ""},
      {"memory one byte short",
       {BlankLogo(16, 16)},
       4 + 31,
       "the logos take 36 bytes: the printer's memory holds 35"},
      {"none", {}, 1 << 20, "no logo to store"},
      {"a set of 9", std::vector<LogoImage>(9, BlankLogo(8, 8)), 1 << 20,
       "9 logos: the printer keeps at most 8"},
      {"one byte too wide",
       {BlankLogo(8, 8), BlankLogo(kMaxLogoWidthDots + 8, 8)},
       1 << 22,
       "logo 2: 8192 dots wide: a stored logo is at most 8184 dots (1023 x 8) wide"},
      {"one byte too high",
       {BlankLogo(8, kMaxLogoHeightDots + 8)},
       1 << 22,
       "logo 1: 2312 dots high: a stored logo is at most 2304 dots (288 x 8) high"},
      {"not whole bytes",
       {BlankLogo(8, 8), BlankLogo(8, 8), {12, 8, Bytes(16)}},
       1 << 20,
       "logo 3: 12 x 8 dots is not whole bytes of 8 dots"},
      {"empty", {{0, 0, {}}}, 1 << 20, "logo 1: the picture is empty"},
      {"rows cut short", {{16, 8, Bytes(15)}}, 1 << 20, "logo 1: its rows do not fill 16 x 8 dots"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.problem, LogoSetProblem(c.set, c.memory)) << c.name;
}

TEST(SendLogoSetTest, SendsTheWholeSetOrNothing) {
  CommandCapture capture;
  const std::vector<LogoImage> set = {MakeLogo(16, 8, [](uint32_t x, uint32_t) { return x < 4; })};
  EXPECT_EQ("", SendLogoSet(set, kDefaultLogoMemoryBytes, FilterJob()));
  EXPECT_BYTES_EQ(EncodeLogoSet(set), capture.Take());
  // A 16 x 8 logo takes 4 + 16 = 20 bytes, so 19 is one too few. The capture was emptied by the
  // Take above, so the empty result below shows that not even the start of a command went out.
  EXPECT_EQ("the logos take 20 bytes: the printer's memory holds 19",
            SendLogoSet(set, 19, FilterJob()));
  EXPECT_BYTES_EQ(Bytes(), capture.Take());
}

// Random sets through the command and back, by the library's own reader
// and by the decoder of the preview and the virtual printer.
TEST(DecodeLogoSetTest, RandomSetsComeBackDotForDot) {
  // The fixed seed makes a failing round come again on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // One to 8 logos, up to the limit of a set; each is 8 to 320 dots wide and 8 to 160 high, in
    // steps of 8, with about a third of the dots inked.
    std::vector<LogoImage> set(1 + random() % 8);
    for (LogoImage& logo : set)
      logo = MakeLogo(8 * (1 + random() % 40), 8 * (1 + random() % 20),
                      [&](uint32_t, uint32_t) { return random() % 3 == 0; });
    const Bytes command = EncodeLogoSet(set);
    std::vector<LogoImage> back;
    ASSERT_TRUE(DecodeLogoSet(command.data(), command.size(), back));
    const DecodedStream stream = DecodePrinterStream(command.data(), command.size());
    ASSERT_TRUE(stream.Ok()) << stream.errors.front();
    ASSERT_TRUE(stream.storesLogos);
    // These two stop the test on a mismatch, since the loop below indexes all three lists by the
    // first one's size.
    ASSERT_EQ(set.size(), back.size());
    ASSERT_EQ(set.size(), stream.storedLogos.size());
    for (size_t i = 0; i < set.size(); ++i) {
      EXPECT_EQ(set[i].widthDots, back[i].widthDots);
      EXPECT_EQ(set[i].heightDots, back[i].heightDots);
      EXPECT_BYTES_EQ(set[i].rows, back[i].rows) << "logo " << i + 1;
      EXPECT_EQ(set[i].widthDots, stream.storedLogos[i].widthDots);
      EXPECT_BYTES_EQ(set[i].rows, stream.storedLogos[i].rows) << "logo " << i + 1;
    }
    // Cut short anywhere: neither reader takes it.
    const size_t cut = 1 + random() % (command.size() - 1);
    // The cut runs from 1 to size - 1, so at least one byte is there and at least one is missing.
    EXPECT_FALSE(DecodeLogoSet(command.data(), cut, back)) << cut;
    EXPECT_FALSE(DecodePrinterStream(command.data(), cut).Ok()) << cut;
  }
}

// Both sides are rounded up to whole 8 dots after scaling: 1152 x 100 at a width of 576 becomes
// 576 x 50, then 576 x 56. A picture narrower than the limit is not enlarged: 100 x 50 becomes 104
// x 56, with no ink beyond column 100 or row 50.
TEST(LogoFromGrayTest, ScalesDownToTheWidthAndPadsWithWhite) {
  const struct {
    const char* name;
    uint32_t width, height, maxWidth;
    unsigned char gray;
    uint32_t logoWidth, logoHeight, inkWidth, inkHeight;
  } cases[] = {
      {"black, narrower than the paper: one pixel a dot", 100, 50, 576, 0, 104, 56, 100, 50},
      {"black, wider: made smaller, height in proportion", 1152, 100, 576, 0, 576, 56, 576, 50},
      {"white: no dot", 300, 30, 384, 255, 304, 32, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes gray(static_cast<size_t>(c.width) * c.height, c.gray);
    const LogoImage logo = LogoFromGray(gray.data(), c.width, c.height, c.maxWidth);
    EXPECT_EQ(c.logoWidth, logo.widthDots) << c.name;
    EXPECT_EQ(c.logoHeight, logo.heightDots) << c.name;
    uint32_t inkWidth = 0, inkHeight = 0;
    for (uint32_t y = 0; y < logo.heightDots; ++y)
      for (uint32_t x = 0; x < logo.widthDots; ++x)
        if (logo.rows[y * (logo.widthDots / 8) + x / 8] & (0x80 >> (x % 8))) {
          // One past the furthest inked column and row, so that 0 stands for no ink at all.
          inkWidth = std::max(inkWidth, x + 1);
          inkHeight = std::max(inkHeight, y + 1);
        }
    EXPECT_EQ(c.inkWidth, inkWidth) << c.name;
    EXPECT_EQ(c.inkHeight, inkHeight) << c.name;
  }
}

TEST(ReadLogoPictureTest, ReadsPdfAndRefusesWhatIsNoPicture) {
  ScratchFolder folder;
  // A PDF of 72 x 36 points with a black bar 36 points wide, 18 high, at its top left.
  const std::string pdf =
      WritePdf(folder, "bar.pdf", {{"/MediaBox [0 0 72 36]", "0 g 0 18 36 18 re f"}});
  // 72 points across 384 dots is 16 / 3 dots a point, so the page is 384 x 192 and the bar 192 x
  // 96. PDF counts y from the bottom, hence the bar from 18 to 36 is the upper half. The blank
  // rows below are cut, the blank columns on the right stay: the first byte of the top row is ink,
  // its last one white.
  const LogoPicture drawn = ReadLogoPicture(pdf, 384);
  ASSERT_EQ("", drawn.problem);
  EXPECT_EQ(384u, drawn.image.widthDots);  // fitted to the width, as the project draws PDF
  EXPECT_EQ(96u, drawn.image.heightDots);  // cut to the bar's 96 rows
  EXPECT_EQ(0xFF, drawn.image.rows[0]);
  EXPECT_EQ(0x00, drawn.image.rows[384 / 8 - 1]);

  // The PNG and JPEG contents hold zero bytes, so their lengths, 16 and 10, are given; without
  // them the string would end at the first zero.
  const struct {
    const char* name;
    std::string contents;
    std::string problem;
  } refused[] = {
      {"text", "a logo, in words\n", "not a PNG, JPEG or PDF picture"},
      {"a PNG cut after its signature", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16),
       "the PNG image is damaged"},
      {"a JPEG of nothing but its start", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10),
       "the JPEG image is damaged or in CMYK"},
      {"a PDF of no page", "%PDF-1.4\n%%EOF\n", "the PDF document is damaged or has no page"},
  };
  // The file name has no extension, so the kind of picture has to be told from the contents.
  for (const auto& c : refused)
    EXPECT_EQ(c.problem, ReadLogoPicture(folder.Write("picture", c.contents), 576).problem)
        << c.name;
  // Position 0 means the problem starts with these words; what follows them is left open.
  EXPECT_EQ(0u, ReadLogoPicture(folder.Path() + "/none.png", 576).problem.find("cannot open it"));
}

// The dots of a logo in columns [left, right), all rows.
size_t InkIn(const LogoImage& logo, uint32_t left, uint32_t right) {
  // The shift brings the dot to the lowest bit: x = 10 is byte 1 shifted by 5. right must not
  // exceed widthDots, or the index would reach into the next row.
  size_t dots = 0;
  for (uint32_t y = 0; y < logo.heightDots; ++y)
    for (uint32_t x = left; x < right; ++x)
      dots += (logo.rows[y * (logo.widthDots / 8) + x / 8] >> (7 - x % 8)) & 1;
  return dots;
}

// A transparent PNG prints on white, as the printer application prints
// one; a JPEG's black is ink, whatever its compression left of it.
TEST(ReadLogoPictureTest, ReadsPngAndJpegOnWhitePaper) {
  ScratchFolder folder;
  Bytes rgba(40 * 16 * 4, 0);
  // Every pixel is black and only alpha differs: opaque in the left 20 columns, transparent in the
  // right 20. A reader that dropped alpha would ink the right half too.
  for (size_t i = 0; i < 40 * 16; ++i) rgba[i * 4 + 3] = (i % 40) < 20 ? 255 : 0;
  png_image image{};
  // libpng checks the version before it uses the struct, and the fields not set here have to be
  // zero. In the write call, a row stride of 0 means rows packed without gaps.
  image.version = PNG_IMAGE_VERSION;
  image.width = 40;
  image.height = 16;
  image.format = PNG_FORMAT_RGBA;
  const std::string png = folder.Path() + "/half.png";
  ASSERT_TRUE(png_image_write_to_file(&image, png.c_str(), 0, rgba.data(), 0, nullptr));
  const LogoPicture half = ReadLogoPicture(png, 576);
  ASSERT_EQ("", half.problem);
  EXPECT_EQ(40u, half.image.widthDots);
  EXPECT_EQ(16u, half.image.heightDots);
  EXPECT_EQ(20u * 16, InkIn(half.image, 0, 20));
  EXPECT_EQ(0u, InkIn(half.image, 20, 40));

  const std::string jpeg = folder.Path() + "/black.jpg";
  FILE* file = std::fopen(jpeg.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = 48;
  info.image_height = 16;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so that is set before, and the quality after, as the
  // defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  const Bytes row(48, 0);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a pointer to non-const but only reads the row. The same black row serves all
    // 16 lines; each write moves next_scanline on, which ends the loop.
    JSAMPROW line = const_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&info, &line, 1);
  }
  // Finishing writes out what is still buffered and fclose flushes the file, so both come before
  // the picture is read back.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  const LogoPicture black = ReadLogoPicture(jpeg, 576);
  ASSERT_EQ("", black.problem);
  EXPECT_EQ(48u, black.image.widthDots);
  EXPECT_EQ(16u, black.image.heightDots);
  // At least 729 of the 768 dots, which leaves room for blacks that compression made slightly
  // lighter.
  EXPECT_GE(InkIn(black.image, 0, 48), 48u * 16 * 95 / 100);
}

}  // namespace
