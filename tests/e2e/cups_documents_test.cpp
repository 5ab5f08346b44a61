// Everyday documents printed from a queue added with no options, measured on
// what the printer receives: full-size pages, receipt PDFs, plain text and
// images, on each model's PPD.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "e2e/cups_support.h"
#include "printer_stream.h"

namespace {

struct Model {
  const char* ppd;
  uint32_t dots;  // printable width
};
constexpr Model k58{"halv58", 384}, k80{"halv80", 576}, k112{"halv112", 816}, k216{"halv216", 1624};

// The ink of a printed piece or a reference page: its box, in dots and rows.
struct Ink {
  uint32_t left = UINT32_MAX, right = 0, top = UINT32_MAX, bottom = 0;
  bool Any() const { return top != UINT32_MAX; }
  uint32_t Width() const { return right - left + 1; }
  uint32_t Height() const { return bottom - top + 1; }
};

bool Dot(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t row, uint32_t x) {
  return rows[size_t{row} * widthBytes + x / 8] & (0x80 >> (x % 8));
}

Ink InkOf(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t height) {
  Ink ink;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < widthBytes * 8; ++x)
      if (Dot(rows, widthBytes, r, x)) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, r);
        ink.bottom = r;
      }
  return ink;
}

// The pieces of paper that carry ink.
std::vector<DecodedPage> InkedPieces(const DecodedStream& decoded) {
  std::vector<DecodedPage> pieces;
  for (const DecodedPage& page : decoded.pages)
    if (page.rowCount > 0 && InkOf(page.rows, page.widthBytes, page.rowCount).Any())
      pieces.push_back(page);
  return pieces;
}

// Runs of inked rows apart from each other: the printed lines of a text.
int InkedLines(const DecodedPage& piece) {
  int lines = 0;
  bool previous = false;
  for (uint32_t r = 0; r < piece.rowCount; ++r) {
    const auto row = piece.rows.begin() + static_cast<long>(r) * piece.widthBytes;
    const bool inked = std::any_of(row, row + piece.widthBytes, [](unsigned char b) { return b; });
    if (inked && !previous) ++lines;
    previous = inked;
  }
  return lines;
}

// A page drawn by Ghostscript at the resolution that makes it printableDots
// wide: where its ink should land when it is fitted to the roll.
struct ReferencePage {
  uint32_t widthBytes = 0, height = 0;
  std::vector<unsigned char> rows;
};
ReferencePage RenderReference(const ScratchFolder& folder, const std::string& pdf,
                              double pageWidthPoints, uint32_t printableDots) {
  const std::string out = folder.Path() + "/reference.pbm";
  const double dpi = printableDots * 72.0 / pageWidthPoints;
  char resolution[32];
  snprintf(resolution, sizeof resolution, "-r%.4f", dpi);
  RunProgram({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dFirstPage=1",
              "-dLastPage=1", "-sDEVICE=pbmraw", resolution, "-o", out, pdf},
             {{"PATH", "/usr/bin:/bin"}}, {});
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  uint32_t width = 0;
  ReferencePage page;
  in >> magic;
  // Ghostscript writes a comment line after the magic number.
  while (in >> std::ws && in.peek() == '#') in.ignore(1 << 16, '\n');
  in >> width >> page.height;
  in.get();
  page.widthBytes = (width + 7) / 8;
  page.rows.resize(size_t{page.widthBytes} * page.height);
  in.read(reinterpret_cast<char*>(page.rows.data()), static_cast<long>(page.rows.size()));
  return page;
}

std::string WriteGrayPng(const ScratchFolder& folder, const std::string& name, uint32_t width,
                         uint32_t height,
                         unsigned char (*shade)(uint32_t x, uint32_t y, uint32_t w)) {
  const std::string path = folder.Path() + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = shade(x, y, width);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(file);
  return path;
}

// A queue per model on one private scheduler, added with no options.
class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
    ASSERT_TRUE(scheduler_.Running()) << "the private cupsd did not start";
  }

  DecodedStream Print(const Model& model, const std::string& document,
                      const std::vector<std::string>& options = {}) {
    const std::string queue = model.ppd;
    const std::string output = folder_.Path() + "/" + queue + ".bin";
    if (std::find(queues_.begin(), queues_.end(), queue) == queues_.end()) {
      const FilterRun add = scheduler_.Tool("lpadmin", {"-p", queue, "-E", "-v", "file:" + output,
                                                        "-m", "halvorn/" + queue + ".ppd"});
      EXPECT_EQ(add.exitStatus, 0) << add.err;
      queues_.push_back(queue);
    }
    const int job = scheduler_.Submit(queue, options, document);
    EXPECT_GT(job, 0);
    EXPECT_EQ(scheduler_.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();
    const std::string bytes = ReadFile(output);
    DecodedStream decoded =
        DecodePrinterStream(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(decoded.Ok()) << (decoded.errors.empty() ? "" : decoded.errors.front());
    return decoded;
  }

  ScratchFolder folder_;
  PrivateScheduler scheduler_{folder_};
  std::vector<std::string> queues_;
};

// Full-size pages: the whole page, fitted to the roll's width, from the top.
TEST_F(DocumentTest, FullSizePagesPrintWholeAtTheRollWidth) {
  const std::string letter = MakePdf(
      folder_,
      folder_.Write("letter.ps",
                    "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"
                    "2 setlinewidth\n"
                    "1 1 2 { pop 72 720 moveto 540 720 lineto stroke\n"
                    "100 100 moveto 100 650 lineto stroke 500 72 moveto 500 650 lineto stroke\n"
                    "showpage } for\n"));
  struct Case {
    std::string document;
    double pageWidthPoints;
    int pages;
    Model model;
  } cases[] = {
      {"/usr/share/cups/data/default-testpage.pdf", 595.28, 1, k80},
      {"/usr/share/cups/data/default-testpage.pdf", 595.28, 1, k58},
      {"/usr/share/cups/data/default-testpage.pdf", 595.28, 1, k216},
      {letter, 612, 2, k80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " on " + c.model.ppd);
    const ReferencePage reference =
        RenderReference(folder_, c.document, c.pageWidthPoints, c.model.dots);
    const Ink expected = InkOf(reference.rows, reference.widthBytes, reference.height);
    ASSERT_TRUE(expected.Any());
    const DecodedStream decoded = Print(c.model, c.document);
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), static_cast<size_t>(c.pages)) << "one piece per page";
    for (const DecodedPage& piece : pieces) {
      EXPECT_TRUE(piece.cut);
      const Ink got = InkOf(piece.rows, piece.widthBytes, piece.rowCount);
      EXPECT_NEAR(got.left, expected.left, 4.0);
      EXPECT_NEAR(got.right, expected.right, 4.0);
      EXPECT_NEAR(got.Height(), expected.Height(), expected.Height() * 0.02 + 4);
      // No more paper above the ink than the page's own top margin, scaled, plus 3 mm.
      EXPECT_LE(got.top, expected.top + 24);
    }
  }
}

// Receipt PDFs: fitted to the printable width, one piece, both ends there.
TEST_F(DocumentTest, ReceiptPdfsPrintInOnePiece) {
  struct Case {
    double widthMm, lengthMm;
    Model model;
    double minScale, maxScale;
    std::vector<std::string> options;
  } cases[] = {
      {80, 60, k80, 0.9, 1.0, {}},
      {80, 400, k80, 0.9, 1.0, {}},
      {80, 3000, k80, 0.9, 1.0, {}},
      {58, 400, k58, 0.82, 1.0, {}},  // the 58 mm paper is 48 mm printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.widthMm) + " x " + std::to_string(c.lengthMm) + " mm on " +
                 c.model.ppd);
    const double mm = 72 / 25.4, w = c.widthMm * mm, h = c.lengthMm * mm;
    // A bar across the top and the bottom, 3 mm in, and two rules 10 mm in from the sides.
    char ps[1024];
    snprintf(ps, sizeof ps,
             "%%!PS\n<< /PageSize [%.2f %.2f] >> setpagedevice\n"
             "%.2f %.2f %.2f %.2f rectfill\n%.2f %.2f %.2f %.2f rectfill\n"
             "0.5 setlinewidth %.2f %.2f moveto 0 %.2f rlineto stroke\n"
             "%.2f %.2f moveto 0 %.2f rlineto stroke\nshowpage\n",
             w, h, 3 * mm, h - 5 * mm, w - 6 * mm, 2 * mm, 3 * mm, 3 * mm, w - 6 * mm, 2 * mm,
             10 * mm, 8 * mm, h - 16 * mm, w - 10 * mm, 8 * mm, h - 16 * mm);
    const std::string pdf = MakePdf(folder_, folder_.Write("receipt.ps", ps));
    const DecodedStream decoded = Print(c.model, pdf, c.options);
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), 1u) << "no cut inside a receipt";
    const DecodedPage& piece = pieces[0];
    const Ink ink = InkOf(piece.rows, piece.widthBytes, piece.rowCount);
    const double scale = ink.Width() / ((c.widthMm - 6) * 8);
    EXPECT_GE(scale, c.minScale);
    EXPECT_LE(scale, c.maxScale * 1.01);
    // Both bars are there: the first and the last inked rows are wide.
    const auto widthAt = [&](uint32_t row) {
      uint32_t dots = 0;
      for (uint32_t x = 0; x < piece.widthBytes * 8; ++x)
        dots += Dot(piece.rows, piece.widthBytes, row, x);
      return dots;
    };
    EXPECT_GE(widthAt(ink.top), ink.Width() * 9 / 10) << "top bar";
    EXPECT_GE(widthAt(ink.bottom), ink.Width() * 9 / 10) << "bottom bar";
    EXPECT_NEAR(ink.Height(), (c.lengthMm - 6) * 8 * scale,
                (c.lengthMm - 6) * 8 * scale * 0.01 + 4);
    EXPECT_LE(ink.top, 4u) << "the receipt starts at the top of the paper";
  }
}

// A fixed length the user picks still gives pieces of that length.
TEST_F(DocumentTest, FixedPageLengthIsKept) {
  const std::string pdf =
      MakePdf(folder_, folder_.Write("long.ps",
                                     "%!PS\n<< /PageSize [226.77 1133.86] >> setpagedevice\n"
                                     "20 20 186.77 1093.86 rectstroke showpage\n"));
  const DecodedStream decoded = Print(k80, pdf, {"PageSize=Roll80x200mm"});
  const std::vector<DecodedPage> pieces = InkedPieces(decoded);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_LE(pieces[0].rowCount, 1600u) << "200 mm at 8 dots per mm";
  EXPECT_GT(pieces[0].rowCount, 1400u);
}

// Plain text: the receipt's columns, no wrap, one piece.
TEST_F(DocumentTest, PlainTextPrintsTheReceiptColumns) {
  struct Case {
    Model model;
    int columns;
  } cases[] = {{k58, 32}, {k80, 48}, {k112, 68}, {k216, 136}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.ppd);
    std::string text;
    for (int line = 1; line <= 40; ++line) {
      std::string row = "Item " + std::to_string(line);
      row += std::string(static_cast<size_t>(c.columns) - row.size() - 5, '.') + "12.50";
      text += row + "\n";
    }
    const DecodedStream decoded = Print(c.model, folder_.Write("receipt.txt", text));
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(InkedLines(pieces[0]), 40) << "a line that fits does not wrap";
    const Ink ink = InkOf(pieces[0].rows, pieces[0].widthBytes, pieces[0].rowCount);
    EXPECT_GE(ink.Width(), c.model.dots * 9 / 10) << "the lines fill the width";
    // Receipt line pitch: 8 lines per inch is 25 dots.
    EXPECT_NEAR(ink.Height() / 40.0, 203 / 8.0, 1.5);
  }
}

TEST_F(DocumentTest, LongTextFileIsOneReceipt) {
  const DecodedStream decoded = Print(k80, "/usr/share/common-licenses/GPL-3");
  EXPECT_EQ(InkedPieces(decoded).size(), 1u);
}

unsigned char Gradient(uint32_t x, uint32_t, uint32_t width) {
  return static_cast<unsigned char>(220 * x / (width - 1));  // black to light grey
}
unsigned char Frame(uint32_t x, uint32_t y, uint32_t width) {
  return x < 10 || x >= width - 10 || y < 10 ? 0 : 255;
}

// Images: a pixel per dot when they fit, the roll's width when wider, and
// halftoned.
TEST_F(DocumentTest, ImagesPrintAtOnePixelPerDot) {
  struct Case {
    const char* name;
    uint32_t width, height;
    unsigned char (*shade)(uint32_t, uint32_t, uint32_t);
    Model model;
    uint32_t printedWidth, printedHeight;
  } cases[] = {
      {"landscape gradient", 300, 200, Gradient, k80, 300, 200},
      {"on 58 mm", 300, 200, Gradient, k58, 300, 200},
      {"wider than the roll", 1000, 300, Frame, k80, 576, 173},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = WriteGrayPng(folder_, "image.png", c.width, c.height, c.shade);
    const DecodedStream decoded = Print(c.model, png);
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), 1u);
    const DecodedPage& piece = pieces[0];
    const Ink ink = InkOf(piece.rows, piece.widthBytes, piece.rowCount);
    EXPECT_NEAR(ink.Width(), c.printedWidth, 3.0);
    EXPECT_NEAR(ink.Height(), c.printedHeight, 3.0);
    if (c.shade != Gradient) continue;
    // Dot density follows the tone: dark on the left, a middle grey, light on the right.
    const auto density = [&](uint32_t from, uint32_t to) {
      uint32_t dots = 0;
      for (uint32_t r = ink.top; r <= ink.bottom; ++r)
        for (uint32_t x = ink.left + from; x < ink.left + to; ++x)
          dots += Dot(piece.rows, piece.widthBytes, r, x);
      return double(dots) / ((to - from) * ink.Height());
    };
    EXPECT_GT(density(0, 30), 0.8);
    EXPECT_NEAR(density(135, 165), 0.5, 0.15) << "halftoned, not thresholded";
    EXPECT_LT(density(270, 300), 0.2);
  }
}

}  // namespace
