// Everyday documents printed from a queue added with no options, measured on
// what the printer receives: full-size pages, receipt PDFs, plain text and
// images, on each model's PPD.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/cups_support.h"
#include "layout/layout.h"
#include "printer_stream.h"

namespace {

namespace fs = std::filesystem;

struct Model {
  const char* ppd;
  uint32_t dots;  // printable width
};
constexpr Model k58{"halv58", 384}, k80{"halv80", 576}, k112{"halv112", 816}, k216{"halv216", 1624};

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

// The printed lines of a piece: the runs of inked rows, and how wide each is.
struct LineRun {
  uint32_t top = 0, bottom = 0;  // rows, inclusive
  uint32_t left = UINT32_MAX, right = 0;
};
std::vector<LineRun> LineRuns(const DecodedPage& piece) {
  std::vector<LineRun> runs;
  bool previous = false;
  for (uint32_t r = 0; r < piece.rowCount; ++r) {
    bool inked = false;
    for (uint32_t x = 0; x < piece.widthBytes * 8; ++x) {
      if (!Dot(piece.rows, piece.widthBytes, r, x)) continue;
      if (!previous && !inked) runs.push_back({r, r});
      inked = true;
      runs.back().left = std::min(runs.back().left, x);
      runs.back().right = std::max(runs.back().right, x);
    }
    if (inked) runs.back().bottom = r;
    previous = inked;
  }
  return runs;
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
    const Outcome outcome = PrintToEnd(model, document, options);
    EXPECT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();
    return Decoded(outcome.bytes);
  }

  // A job printed to its end, whatever that is: its final state, what the
  // printer got, and the scheduler's error lines for it.
  struct Outcome {
    ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
    int job = 0;
    std::string bytes;
    std::vector<std::string> errorLines;
  };
  Outcome PrintToEnd(const Model& model, const std::string& document,
                     const std::vector<std::string>& options = {}) {
    const std::string queue = model.ppd;
    const std::string output = folder_.Path() + "/" + queue + ".bin";
    if (std::find(queues_.begin(), queues_.end(), queue) == queues_.end()) {
      const FilterRun add = scheduler_.Tool("lpadmin", {"-p", queue, "-E", "-v", "file:" + output,
                                                        "-m", "halvorn/" + queue + ".ppd"});
      EXPECT_EQ(add.exitStatus, 0) << add.err;
      queues_.push_back(queue);
    }
    Outcome outcome;
    std::remove(output.c_str());
    outcome.job = scheduler_.Submit(queue, options, document);
    EXPECT_GT(outcome.job, 0);
    // A job whose filter failed is stopped, and stays so.
    for (int wait = 0; wait < 1200 && outcome.state < IPP_JSTATE_STOPPED; ++wait) {
      outcome.state = scheduler_.JobState(outcome.job);
      if (outcome.state < IPP_JSTATE_STOPPED)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    outcome.bytes = ReadFile(output);
    const std::string tag = "[Job " + std::to_string(outcome.job) + "] ";
    // cupsd logs what a failed filter said as it reads its pipe, which may
    // be after the job's state has changed: read the log once it is still.
    std::string errorLog = scheduler_.ErrorLog();
    for (int wait = 0; wait < 25 && outcome.state != IPP_JSTATE_COMPLETED; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string now = scheduler_.ErrorLog();
      if (now == errorLog) break;
      errorLog = now;
    }
    std::istringstream log(errorLog);
    for (std::string line; std::getline(log, line);)
      if (line.rfind("E ", 0) == 0 && line.find(tag) != std::string::npos)
        outcome.errorLines.push_back(line.substr(line.find(tag) + tag.size()));
    return outcome;
  }

  static DecodedStream Decoded(const std::string& bytes) {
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

// A text receipt as PDF prints as crisp as Ghostscript draws it at the same
// scale: no stroke lost, no stray dots, about as much ink.
TEST_F(DocumentTest, PdfTextPrintsAsCrispAsAReferenceRendering) {
  const std::string pdf = MakePdf(folder_, SampleReceipt());
  const ReferencePage reference = RenderReference(folder_, pdf, 204, k80.dots);
  const DecodedStream decoded = Print(k80, pdf);
  const std::vector<DecodedPage> pieces = InkedPieces(decoded);
  ASSERT_EQ(pieces.size(), 1u);
  const DecodedPage& piece = pieces[0];
  ASSERT_NO_FATAL_FAILURE(
      ExpectInkOfReference(reference, piece.rows, piece.widthBytes, piece.rowCount));
}

// A receipt PDF left to the receipt defaults is drawn by poppler in
// halvorn-pdf-raster, without the stock filters: it prints what they print,
// in the same pieces, every stroke within two dots (Ghostscript draws a rule
// a dot thicker: it inks every dot a shape touches, poppler the dots whose
// middle it covers). An option that lays out pages takes the stock
// filters: "print-scaling=auto", the default's own value, prints pages of
// the roll's own width at 1:1 both ways, their middle on the head;
// "print-scaling=fit" fits narrower pages to the width, as poppler does.
TEST_F(DocumentTest, PdfDrawnByPopplerPrintsWhatTheStockFiltersPrint) {
  const std::string serverBin = MakeServerBin(folder_, false);
  const auto layout = [&](const std::string& pdf, const std::string& options) {
    return RunProgram(FilterArgs(LAYOUT_PATH, options, pdf),
                      {{"PPD", BuiltPpd(k80.ppd)}, {"CUPS_SERVERBIN", serverBin}}, {});
  };
  const auto receipt = [&](const char* name, double widthMm, std::vector<double> lengthsMm) {
    const double mm = 72 / 25.4;
    std::string ps = "%!PS\n/Courier findfont 9 scalefont setfont\n";
    for (double length : lengthsMm) {
      ps += "<< /PageSize [" + std::to_string(widthMm * mm) + " " + std::to_string(length * mm) +
            "] >> setpagedevice\n";
      for (double y = length - 8; y > 4; y -= 4)
        ps += std::to_string(4 * mm) + " " + std::to_string(y * mm) +
              " moveto (Item ........ 1.00) show\n";
      ps += "2 setlinewidth 4 4 moveto " + std::to_string((widthMm - 4) * mm) +
            " 4 lineto stroke showpage\n";
    }
    return MakePdf(folder_, folder_.Write(std::string(name) + ".ps", ps));
  };
  const struct {
    std::string pdf;
    const char* stockScaling;
  } pdfs[] = {
      {MakePdf(folder_, SampleReceipt()), "print-scaling=fit"},
      {receipt("pages", 72, {100, 260, 40}), "print-scaling=fit"},
      {receipt("wider", 80, {400}), "print-scaling=auto"},
      {receipt("long", 80, {3000}), "print-scaling=auto"},
  };
  // Through the scheduler too, whose options for every job include number-up.
  const Outcome queued = PrintToEnd(k80, pdfs[0].pdf);
  EXPECT_EQ(queued.state, IPP_JSTATE_COMPLETED);
  EXPECT_NE(scheduler_.ErrorLog().find("[Job " + std::to_string(queued.job) + "] halvorn-layout: options"),
            std::string::npos);
  EXPECT_NE(scheduler_.ErrorLog().find("the PDF drawn by halvorn-pdf-raster"), std::string::npos)
      << scheduler_.ErrorLog();
  for (const auto& [pdf, stockScaling] : pdfs) {
    SCOPED_TRACE(pdf);
    const FilterRun here = layout(pdf, "");
    const FilterRun stock = layout(pdf, stockScaling);
    ASSERT_EQ(here.exitStatus, 0) << here.err;
    ASSERT_EQ(stock.exitStatus, 0) << stock.err;
    EXPECT_NE(here.err.find("the PDF drawn by halvorn-pdf-raster"), std::string::npos) << here.err;
    EXPECT_EQ(stock.err.find("the PDF drawn by halvorn-pdf-raster"), std::string::npos) << stock.err;
    const std::vector<DecodedPage> got =
        InkedPieces(Decoded(std::string(here.out.begin(), here.out.end())));
    const std::vector<DecodedPage> want =
        InkedPieces(Decoded(std::string(stock.out.begin(), stock.out.end())));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Ink gotInk = InkOf(got[i].rows, got[i].widthBytes, got[i].rowCount);
      const Ink wantInk = InkOf(want[i].rows, want[i].widthBytes, want[i].rowCount);
      EXPECT_NEAR(gotInk.top, wantInk.top, 2);
      EXPECT_NEAR(gotInk.left, wantInk.left, 2);
      EXPECT_NEAR(gotInk.Width(), wantInk.Width(), 2);
      EXPECT_NEAR(gotInk.Height(), wantInk.Height(), wantInk.Height() * 0.002 + 2);
      size_t dots = 0;
      for (unsigned char byte : want[i].rows) dots += __builtin_popcount(byte);
      const size_t lost = DotsMissingNearby(want[i].rows, want[i].widthBytes, want[i].rowCount,
                                            got[i].rows, got[i].widthBytes, got[i].rowCount, 2);
      const size_t stray = DotsMissingNearby(got[i].rows, got[i].widthBytes, got[i].rowCount,
                                             want[i].rows, want[i].widthBytes, want[i].rowCount, 2);
      std::printf("piece %zu: %zu dots, lost %zu, stray %zu\n", i, dots, lost, stray);
      EXPECT_LE(lost, dots / 200);
      EXPECT_LE(stray, dots / 200);
    }
  }
}

// Receipt PDFs: a receipt laid out on the roll's own width prints at 1:1
// with its middle on the head (the strips the head cannot reach lost evenly
// at both sides); one wider than the roll is fitted whole to the printable
// width. One piece, both ends there.
TEST_F(DocumentTest, ReceiptPdfsPrintInOnePiece) {
  constexpr double kDotsPerMm = 203 / 25.4;
  struct Case {
    double widthMm, lengthMm;
    Model model;
    double scale;  // of the page on the head
    std::vector<std::string> options;
  } cases[] = {
      {80, 60, k80, 1, {}},
      {80, 400, k80, 1, {}},
      {80, 3000, k80, 1, {}},
      {58, 400, k58, 1, {}},
      {80, 200, k58, 384 / (80 * kDotsPerMm), {}},  // wider than the 58 mm roll: fitted
      {80, 200, k80, 1, {"copies=2"}},              // the stock filters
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
    std::vector<DecodedPage> pieces = InkedPieces(decoded);
    if (!c.options.empty() && pieces.size() == 2) pieces.pop_back();  // the second copy
    ASSERT_EQ(pieces.size(), 1u) << "no cut inside a receipt";
    const DecodedPage& piece = pieces[0];
    const Ink ink = InkOf(piece.rows, piece.widthBytes, piece.rowCount);
    // Where the page's middle is on the head, and its scale: from the two rules,
    // found on the row halfway down.
    const double pageDots = c.widthMm * kDotsPerMm * c.scale;
    const double crop = (pageDots - c.model.dots) / 2;  // negative: space at the sides
    std::vector<uint32_t> ruled;
    const uint32_t middle = (ink.top + ink.bottom) / 2;
    for (uint32_t x = 0; x < c.model.dots; ++x)
      if (Dot(piece.rows, piece.widthBytes, middle, x) && (ruled.empty() || x > ruled.back() + 1))
        ruled.push_back(x);
    ASSERT_EQ(ruled.size(), 2u) << "both rules on the paper";
    EXPECT_NEAR(ruled[0], 10 * kDotsPerMm * c.scale - crop, 2) << "left rule";
    EXPECT_NEAR(ruled[1], (c.widthMm - 10) * kDotsPerMm * c.scale - crop, 2) << "right rule";
    // Both bars are there: the first and the last inked rows are wide.
    const auto widthAt = [&](uint32_t row) {
      uint32_t dots = 0;
      for (uint32_t x = 0; x < piece.widthBytes * 8; ++x)
        dots += Dot(piece.rows, piece.widthBytes, row, x);
      return dots;
    };
    const double barDots = std::min<double>(c.model.dots, (c.widthMm - 6) * kDotsPerMm * c.scale);
    EXPECT_GE(widthAt(ink.top), barDots - 3) << "top bar";
    EXPECT_GE(widthAt(ink.bottom), barDots - 3) << "bottom bar";
    EXPECT_NEAR(ink.Height(), (c.lengthMm - 6) * kDotsPerMm * c.scale,
                (c.lengthMm - 6) * 8 * c.scale * 0.01 + 4);
    if (c.options.empty()) {
      EXPECT_LE(ink.top, 4u) << "the receipt starts at the top of the paper";
    }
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

// CUPS's test page, as "Print Test Page" sends it: laid out by bannertopdf
// at the roll's width and its own length, the A4 template's shape, rather
// than over the 5 m of a continuous roll; a fixed length is kept.
TEST_F(DocumentTest, CupsTestPagePrintsAtItsOwnLength) {
  const std::string testPage = "/usr/share/cups/data/testprint";
  // The template's shape on the roll's own width, at 1:1: its frame lies
  // within the printable part, the strips beside it left blank.
  const struct {
    Model model;
    double rollMillimetres;
  } rolls[] = {{k58, 58}, {k80, 80}};
  for (const auto& roll : rolls) {
    const Model& model = roll.model;
    SCOPED_TRACE(model.ppd);
    const std::vector<DecodedPage> pieces = InkedPieces(Print(model, testPage));
    ASSERT_EQ(pieces.size(), 1u);
    const double ownLength = roll.rollMillimetres * 203 / 25.4 * 841.89 / 595.28;
    EXPECT_NEAR(pieces[0].rowCount, ownLength, ownLength * 0.02) << "its frame, top to bottom";
    const Ink ink = InkOf(pieces[0].rows, pieces[0].widthBytes, pieces[0].rowCount);
    EXPECT_LE(ink.left, 2u) << "its frame, across the width";
    EXPECT_GE(ink.right + 3, model.dots);
  }
  const std::vector<DecodedPage> fixed =
      InkedPieces(Print(k80, testPage, {"PageSize=Roll80x297mm"}));
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_LE(fixed[0].rowCount, 2376u) << "297 mm at 8 dots per mm";
  EXPECT_GT(fixed[0].rowCount, 2200u);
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

// Text that CUPS's own text filter cut short at its first odd byte: every
// line prints, and the line after the odd one lands where it belongs.
TEST_F(DocumentTest, TextWithAnyContentPrintsEveryLine) {
  const std::string marker(48, '#');  // the only line that fills the roll's width
  const auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string(1, c) + std::string(1, '\0');
    return out;
  };
  struct Case {
    const char* name;
    std::string hard;  // the line between "|before" and "|after"
    int hardLines;     // the lines it prints as
    size_t pieces;
    bool crlf = false;
    bool wholeUtf16 = false;
  } cases[] = {
      {"a 4-byte character", "|Cafe \xF0\x9F\x98\x80 latte 3.40", 1, 1},
      {"characters of planes 1 and 2", "|\xF0\xA0\x80\x80 \xF0\x9D\x90\x80 \xF0\x9F\x8D\x95 end", 1,
       1},
      {"an invalid byte", "|Cafe \xFF latte", 1, 1},
      {"invalid sequences", "|\xC3\xA9 \xC0\xAF \xED\xA0\x80 \xF8\x88\x80\x80\x80 \xE4\xB8", 1, 1},
      {"latin-1",
       "|Caf\xE9 cr\xE8me br\xFBl\xE9"
       "e 3,40",
       1, 1},
      {"windows-1252",
       "|\x93"
       "Caf\xE9\x94 3,40 \x80 \x85",
       1, 1},
      {"NUL and control characters",
       std::string("|a\0b\x01"
                   "c\x1Bp\0\x40P\x7F\x1B@d\x9B",
                   16),
       1, 1},
      {"tabs", "|a\tb\tc\td", 1, 1},
      {"CR LF line ends", "|windows line", 1, 1, true},
      {"a line of 200 characters", "|" + std::string(199, 'x'), 5, 1},
      {"a form feed", "|page one\f|page two", 2, 2},
      {"UTF-16 with a byte order mark", "|utf-16 text", 1, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "|before\n" + c.hard + "\n|after\n" + marker + "\n";
    if (c.crlf) {
      std::string crlf;
      for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      text = crlf;
    }
    if (c.wholeUtf16) text = utf16(text);
    const DecodedStream decoded = Print(k80, folder_.Write("odd.txt", text));
    for (const StreamCommand& command : decoded.commands)
      EXPECT_EQ(command.text.find("cash drawer"), std::string::npos) << "text is never a command";
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), c.pieces);
    size_t lines = 0;
    for (const DecodedPage& piece : pieces) lines += LineRuns(piece).size();
    EXPECT_EQ(lines, static_cast<size_t>(3 + c.hardLines)) << "every line printed, none lost";
    // The marker is the last line of the last piece, as many lines down as it should be.
    const std::vector<LineRun> runs = LineRuns(pieces.back());
    ASSERT_GE(runs.size(), 2u);
    const auto wide = [&](const LineRun& run) { return run.right - run.left + 1 >= 576 * 9 / 10; };
    EXPECT_TRUE(wide(runs.back())) << "the marker line came last";
    const double expectedTop = runs.front().top + (runs.size() - 1) * 203 / 8.0;
    EXPECT_NEAR(runs.back().top, expectedTop, 5.0);
  }
}

// The ink of one character's cells on a printed line.
struct CellInk {
  uint32_t dots = 0;
  std::vector<unsigned char> bits;  // the cells' dots, row by row
  bool hollowBox = false;           // a frame with nothing inside: a missing glyph
};
CellInk InkOfCells(const DecodedPage& piece, const LineRun& line, double left, double right) {
  CellInk ink;
  Ink box;
  const uint32_t from = static_cast<uint32_t>(std::lround(left));
  const uint32_t to = static_cast<uint32_t>(std::lround(right));
  for (uint32_t r = line.top; r <= line.bottom; ++r)
    for (uint32_t x = from; x < to; ++x) {
      const bool dot = Dot(piece.rows, piece.widthBytes, r, x);
      ink.bits.push_back(dot);
      if (!dot) continue;
      ++ink.dots;
      box.left = std::min(box.left, x), box.right = std::max(box.right, x);
      box.top = std::min(box.top, r), box.bottom = std::max(box.bottom, r);
    }
  if (!box.Any() || box.Width() < 6 || box.Height() < 6) return ink;
  uint32_t frame = 0, frameDots = 0, inside = 0;
  for (uint32_t r = box.top; r <= box.bottom; ++r)
    for (uint32_t x = box.left; x <= box.right; ++x) {
      const bool edge = r == box.top || r == box.bottom || x == box.left || x == box.right;
      const bool deep =
          r > box.top + 2 && r + 2 < box.bottom && x > box.left + 2 && x + 2 < box.right;
      const bool dot = Dot(piece.rows, piece.widthBytes, r, x);
      if (edge) ++frame, frameDots += dot;
      if (deep) inside += dot;
    }
  ink.hollowBox = frameDots * 10 >= frame * 8 && inside == 0;
  return ink;
}

// Each script prints in real glyphs: ink in every character's cells, a glyph
// of its own for each character (a missing one would repeat one box), and
// neither the empty box of a font without it nor the replacement character.
TEST_F(DocumentTest, TextInTheWorldsScriptsPrintsRealGlyphs) {
  struct Script {
    const char* name;
    std::string text;  // characters that differ, one or two cells each
    int cells;
  } scripts[] = {
      {"Latin",
       "\xC3\x87\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\xB1 \xC3\x86\xC3\xB8\xC3\x9F "
       "\xC5\x81\xC5\xBA\xC4\x99",
       15},
      {"Greek", "\xCE\x91\xCF\x80\xCF\x8C\xCE\xB4\xCE\xB5\xCE\xB9\xCE\xBE\xCE\xB7", 8},
      {"Cyrillic", "\xD0\xA9\xD1\x91\xD0\xBB\xD0\xBA\xD0\xBD\xD1\x83\xD1\x82\xD1\x8C", 8},
      {"Japanese",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC", 14},
      {"Chinese (simplified)",
       "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\x89\x93\xE5\x8D\xB0", 12},
      {"Chinese (traditional)",
       "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87\xE5\x88\x97\xE5\x8D\xB0", 12},
      {"Korean", "\xEC\x98\x81\xEC\x88\x98\xEC\xA6\x9D\xED\x95\xA9\xEA\xB3\x84", 10},
      {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 4},
      {"Arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", 5},
      {"emoji", "\xF0\x9F\x98\x80\xE2\x98\x95\xF0\x9F\x8D\x95", 6},
  };
  // The replacement character, as printed, for comparison.
  std::string text = "|\xEF\xBF\xBD\n";
  for (const Script& script : scripts) text += "|" + script.text + "\n";
  const DecodedStream decoded = Print(k80, folder_.Write("scripts.txt", text));
  const std::vector<DecodedPage> pieces = InkedPieces(decoded);
  ASSERT_EQ(pieces.size(), 1u);
  const std::vector<LineRun> runs = LineRuns(pieces[0]);
  ASSERT_EQ(runs.size(), std::size(scripts) + 1) << "one line each";
  const double cell = 203 / 17.0;
  const CellInk replacement = InkOfCells(pieces[0], runs[0], cell, 2 * cell);
  ASSERT_GT(replacement.dots, 20u);
  for (size_t s = 0; s < std::size(scripts); ++s) {
    const Script& script = scripts[s];
    SCOPED_TRACE(script.name);
    const LineRun& line = runs[s + 1];
    // The characters' cells, one or two wide, from the second cell on.
    std::vector<CellInk> glyphs;
    const std::u32string chars =
        DecodeText(reinterpret_cast<const unsigned char*>(script.text.data()), script.text.size());
    // The cells as the layout orders them (right to left runs turned).
    std::vector<TextCell> printed;
    ForEachTextLine(chars, 48, [&](const TextLine& l) {
      printed.insert(printed.end(), l.cells.begin(), l.cells.end());
      return true;
    });
    double x = cell;
    int cells = 0;
    for (const TextCell& c : printed) {
      if (c.ch != U' ') glyphs.push_back(InkOfCells(pieces[0], line, x, x + c.width * cell));
      x += c.width * cell, cells += c.width;
    }
    EXPECT_EQ(cells, script.cells);
    EXPECT_EQ(InkOfCells(pieces[0], line, x, x + 3 * cell).dots, 0u) << "nothing past the text";
    for (size_t i = 0; i < glyphs.size(); ++i) {
      EXPECT_GT(glyphs[i].dots, 8u) << "character " << i << " has ink";
      EXPECT_FALSE(glyphs[i].hollowBox) << "character " << i << " is an empty box";
      EXPECT_NE(glyphs[i].bits, replacement.bits) << "character " << i << " is U+FFFD";
      for (size_t j = 0; j < i; ++j) {
        if (glyphs[i].bits.size() == glyphs[j].bits.size()) {
          EXPECT_NE(glyphs[i].bits, glyphs[j].bits) << "characters " << j << " and " << i;
        }
      }
    }
  }
}

// Chinese, Japanese and Korean characters take two of the receipt's columns.
TEST_F(DocumentTest, WideCharactersTakeTwoColumns) {
  struct Case {
    Model model;
    int fits;  // characters on one line
  } cases[] = {{k58, 16}, {k80, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.ppd);
    std::string line, longer;
    for (int i = 0; i < c.fits; ++i) line += "\xE4\xB8\xAD";  // 中
    longer = line + "\xE6\x96\x87";                           // and 文
    const DecodedStream decoded =
        Print(c.model, folder_.Write("wide.txt", "|\n" + line + "\n|\n" + longer + "\n|\n"));
    const std::vector<DecodedPage> pieces = InkedPieces(decoded);
    ASSERT_EQ(pieces.size(), 1u);
    const std::vector<LineRun> runs = LineRuns(pieces[0]);
    ASSERT_EQ(runs.size(), 6u) << "the longer line wraps once";
    EXPECT_GE(runs[1].right - runs[1].left + 1, c.model.dots * 9 / 10) << "a full line";
    EXPECT_LE(runs[4].right - runs[4].left + 1, c.model.dots / c.fits + 2) << "one wrapped";
  }
}

// A damaged PDF, a cut image and bytes that are no document each stop the
// job with one error line in plain words, shown by lpstat, naming no file.
TEST_F(DocumentTest, BrokenDocumentsSayWhatIsWrong) {
  const std::string pdf = ReadFile(MakePdf(folder_, SampleReceipt()));
  const std::string png = ReadFile(WriteGrayPng(folder_, "whole.png", 300, 200, Gradient));
  std::mt19937 random(18);
  std::string noise(65536, '\0');
  for (char& b : noise) b = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string file, contents, message;
  } cases[] = {
      {"a PDF cut short", "receipt.pdf", pdf.substr(0, pdf.size() / 3),
       "The PDF document is damaged or incomplete and cannot be printed."},
      {"a PNG cut short", "picture.png", png.substr(0, png.size() / 2),
       "The image is damaged or cut short and cannot be printed."},
      {"a JPEG of noise", "picture.jpg",
       std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
           noise.substr(0, 3000),
       "The image is damaged or cut short and cannot be printed."},
      {"random bytes named .pdf", "random.pdf", noise,
       "The file is not a document that can be printed: it is no PDF, image or text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = PrintToEnd(k80, folder_.Write(c.file, c.contents));
    EXPECT_NE(outcome.state, IPP_JSTATE_COMPLETED);
    EXPECT_TRUE(InkedPieces(Decoded(outcome.bytes)).empty()) << "nothing printed";
    size_t ours = 0;
    for (const std::string& line : outcome.errorLines) {
      ours += line == c.message;
      EXPECT_EQ(line.find(c.file), std::string::npos) << line;
    }
    EXPECT_EQ(ours, 1u) << scheduler_.ErrorLog();
    const FilterRun lpstat = scheduler_.Tool("lpstat", {"-p", k80.ppd});
    EXPECT_NE(std::string(lpstat.out.begin(), lpstat.out.end()).find(c.message), std::string::npos);
  }
}

// A runaway text stops at the paper limit the job sets, and says so.
TEST_F(DocumentTest, PaperLimitStopsARunawayJob) {
  const std::string text = std::string(200000, 'x') + "\n";  // 4167 lines, some 13 m
  const Outcome outcome = PrintToEnd(k80, folder_.Write("runaway.txt", text), {"OP_PaperLimit=1"});
  EXPECT_NE(outcome.state, IPP_JSTATE_COMPLETED);
  const DecodedStream decoded = Decoded(outcome.bytes);
  uint32_t rows = 0;
  for (const DecodedPage& page : decoded.pages) rows += page.rowCount;
  EXPECT_EQ(rows, 8000u) << "1 m at 8 dots per mm";
  EXPECT_EQ(decoded.paper.cutRows.size(), 1u) << "fed and cut";
  const std::string message =
      "The job was stopped after 1 m of paper: the paper limit of this printer.";
  EXPECT_NE(std::find(outcome.errorLines.begin(), outcome.errorLines.end(), message),
            outcome.errorLines.end())
      << scheduler_.ErrorLog();
}

}  // namespace
