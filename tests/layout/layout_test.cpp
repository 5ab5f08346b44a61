// The layout step: what kind a document is, the receipt defaults it gets,
// the chain it runs, and the cut of continuous pages to their ink.
#include "layout/layout.h"

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// poppler never frees what fontconfig gives it for a font it looks up (the
// leak halvorn-pdf-raster's own suppression names): while a test draws
// text with it, nothing it allocates is counted as a leak.
struct PopplerFontsLeak {
#if defined(__SANITIZE_ADDRESS__)
  PopplerFontsLeak() {
    __lsan_disable();
  }
  ~PopplerFontsLeak() {
    __lsan_enable();
  }
#else
  ~PopplerFontsLeak() {}
#endif
};

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST(DocumentKindTest, TellsKindFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string head;
    DocumentKind kind;
  } cases[] = {
      {"pdf", "%PDF-1.4\n", DocumentKind::Pdf},
      {"pdf after junk", std::string(300, ' ') + "%PDF-1.7", DocumentKind::Pdf},
      {"png", std::string("\x89PNG\r\n\x1a\n....", 12), DocumentKind::Image},
      {"jpeg", "\xFF\xD8\xFF\xE0", DocumentKind::Image},
      {"gif", "GIF89a", DocumentKind::Image},
      {"tiff", std::string("II*\0", 4), DocumentKind::Image},
      {"text", "Total 12.50\n", DocumentKind::Text},
      {"empty", "", DocumentKind::Text},
      {"test page", "#PDF-BANNER\nTemplate default-testpage.pdf\n", DocumentKind::Banner},
      // A text that quotes a PDF header past the window is still text.
      {"late pdf word", std::string(1100, 'x') + "%PDF-", DocumentKind::Text},
  };
  for (const Case& c : cases) {
    const size_t length = std::min<size_t>(c.head.size(), 1024);
    EXPECT_EQ(DocumentKindOf(reinterpret_cast<const unsigned char*>(c.head.data()), length), c.kind)
        << c.name;
  }
}

TEST(ReceiptDefaultsTest, AddsOnlyWhatTheJobLeftOpen) {
  struct Case {
    DocumentKind kind;
    const char* jobOptions;
    bool imageFits;
    const char* expected;
  } cases[] = {
      {DocumentKind::Pdf, "", true, "print-scaling=auto pdfAutoRotate=false"},
      {DocumentKind::Pdf, "print-scaling=fill landscape=true", true, ""},
      {DocumentKind::Pdf, "fit-to-page=true", true, "pdfAutoRotate=false"},
      {DocumentKind::Text, "", true, "cpi=17 lpi=8"},
      {DocumentKind::Text, "cpi=10 orientation-requested=4", true, "lpi=8"},
      {DocumentKind::Image, "", true, "orientation-requested=3 ppi=203"},
      {DocumentKind::Image, "", false, "orientation-requested=3 print-scaling=fit"},
      {DocumentKind::Image, "landscape=true ppi=100", true, ""},
      {DocumentKind::Image, "scaling=50", false, "orientation-requested=3"},
  };
  for (const Case& c : cases) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(c.jobOptions, 0, &options);
    EXPECT_EQ(Joined(ReceiptDefaults(c.kind, count, options, c.imageFits)), c.expected)
        << "job options: " << c.jobOptions;
    cupsFreeOptions(count, options);
  }
}

TEST(ImagePixelWidthTest, ReadsTheWidthFromTheHeader) {
  ScratchFolder folder;
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,    13, 'I',
                     'H',  'D', 'R', 0,   0,    0x02, 0x58, 0,    0, 0, 0x20, 8,  0};
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x2C, 0x01, 0x10, 0x00, 0, 0};
  // SOI, an APP0 segment of 16 bytes to skip, then SOF0 with 8-bit samples,
  // height 0x00C8 and width 0x03E8.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  jpeg.resize(jpeg.size() + 14, 0);
  for (int b : {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0xC8, 0x03, 0xE8, 0x01}) jpeg.push_back(b);
  EXPECT_EQ(ImagePixelWidth(folder.Write("a.png", png)), 600u);
  EXPECT_EQ(ImagePixelWidth(folder.Write("a.gif", gif)), 300u);
  EXPECT_EQ(ImagePixelWidth(folder.Write("a.jpg", jpeg)), 1000u);
  EXPECT_EQ(ImagePixelWidth(folder.Write("cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + 12))), 0u);
  EXPECT_EQ(ImagePixelWidth(folder.Path() + "/missing.png"), 0u);
}

TEST(PlanChainTest, StockFiltersThenThePrinterFilter) {
  const auto programs = [](const std::vector<ChainStage>& stages) {
    std::string text;
    for (const ChainStage& stage : stages)
      text +=
          (text.empty() ? "" : " | ") +
          (stage.trimsPages     ? "trim"
           : stage.rendersText  ? "text"
           : stage.rastersPages ? "raster"
           : stage.runsEngine   ? std::string(stage.clearsTimeOut ? "engine, -time-out" : "engine")
                                : stage.program);
    return text;
  };
  EXPECT_EQ(programs(PlanChain(DocumentKind::Pdf, "/f", "brontel", false)),
            "/f/pdftopdf | /f/gstoraster | engine, -time-out");
  const PdfDrawing drawing{576, 40000, 0, 0, false, ""};
  const std::vector<ChainStage> drawn =
      PlanChain(DocumentKind::Pdf, "/f", "brontel", true, &drawing);
  EXPECT_EQ(programs(drawn), "/f/halvorn-pdf-raster | raster | engine, -time-out");
  EXPECT_EQ(Joined(drawn[0].arguments), "/f/halvorn-pdf-raster --shrink-long-pages 576 40000");
  // The roll's own width, when the page size gives it, for pages laid out on it.
  const PdfDrawing onTheRoll{576, 40000, 640, 203, false, ""};
  EXPECT_EQ(Joined(PlanChain(DocumentKind::Pdf, "/f", "brontel", true, &onTheRoll)[0].arguments),
            "/f/halvorn-pdf-raster --shrink-long-pages --paper 640 203 576 40000");
  PdfDrawing onOfficePaper = onTheRoll;
  onOfficePaper.officePaper = true;
  EXPECT_EQ(
      Joined(PlanChain(DocumentKind::Pdf, "/f", "brontel", true, &onOfficePaper)[0].arguments),
      "/f/halvorn-pdf-raster --shrink-long-pages --paper 640 203 --office-paper 576 40000");
  EXPECT_EQ(programs(PlanChain(DocumentKind::Text, "/f", "dorvane", true)), "text | trim | engine");
  // The test page: laid out by bannertopdf on the page drawing names, then
  // drawn from its output; or the stock filters' PDF chain after it.
  const PdfDrawing banner{576, 40000, 0, 0, false, "PageSize=Custom.204.30x288.94"};
  const std::vector<ChainStage> bannerDrawn =
      PlanChain(DocumentKind::Banner, "/f", "brontel", true, &banner);
  EXPECT_EQ(programs(bannerDrawn),
            "/f/bannertopdf | /f/halvorn-pdf-raster | raster | engine, -time-out");
  EXPECT_EQ(bannerDrawn[0].extraOptions, banner.bannerPageSize);
  EXPECT_EQ(Joined(bannerDrawn[1].arguments),
            "/f/halvorn-pdf-raster --shrink-long-pages 576 40000 -");
  const std::vector<ChainStage> bannerStock =
      PlanChain(DocumentKind::Banner, "/f", "brontel", false);
  EXPECT_EQ(programs(bannerStock),
            "/f/bannertopdf | /f/pdftopdf | /f/gstoraster | engine, -time-out");
  EXPECT_EQ(bannerStock[0].extraOptions, "");
  // A filter named by its path, or another one, is run as it is.
  EXPECT_EQ(programs(PlanChain(DocumentKind::Image, "/f", "/Library/Printers/H/brontel", true)),
            "/f/imagetoraster | trim | /Library/Printers/H/brontel");
  EXPECT_EQ(programs(PlanChain(DocumentKind::Text, "/f", "rastertoother", false)),
            "text | /f/rastertoother");
}

// The page size of a banner's template, found where bannertopdf finds it,
// and nothing when there is no template, no page size to read, or what the
// banner names is no file.
TEST(BannerTemplateSizeTest, ReadsTheTemplatesPageSize) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.Path() + "/cups/data");
  const std::string a4 =
      WritePdf(folder, "cups/data/form.pdf", {{"/MediaBox [ 0 0 595.28 841.89 ]", ""}});
  WritePdf(folder, "letter.pdf", {{"/MediaBox[0 0 612 792]", ""}});
  folder.Write("cups/data/boxless.pdf", "%PDF-1.4\n1 0 obj << /Type /Page >> endobj\n");
  struct Case {
    const char* name;
    std::string banner;
    double width, height;
  } cases[] = {
      {"in the data folder", "#PDF-BANNER\nTemplate form.pdf\nShow job-id\n", 595.28, 841.89},
      {"by its path", "#PDF-BANNER\nTemplate " + folder.Path() + "/letter.pdf  \n", 612, 792},
      {"no template line", "#PDF-BANNER\nShow job-id\n", 0, 0},
      {"missing template", "#PDF-BANNER\nTemplate gone.pdf\n", 0, 0},
      {"no page size", "#PDF-BANNER\nTemplate boxless.pdf\n", 0, 0},
      // The banner is the job's: what it names is read only if it is a
      // file, and only the heads of both.
      {"a device", "#PDF-BANNER\nTemplate /dev/zero\n", 0, 0},
      {"a folder", "#PDF-BANNER\nTemplate " + folder.Path() + "\n", 0, 0},
      {"past the banner's head",
       "#PDF-BANNER\n" + std::string(70000, '#') + "\nTemplate form.pdf\n", 0, 0},
  };
  for (const Case& c : cases) {
    const PdfPageBox box =
        BannerTemplateSize(folder.Write("banner", c.banner), folder.Path() + "/cups");
    EXPECT_DOUBLE_EQ(box.width, c.width) << c.name;
    EXPECT_DOUBLE_EQ(box.height, c.height) << c.name;
  }
  const PdfPageBox testPage =
      BannerTemplateSize("/usr/share/cups/data/testprint", "/usr/share/cups");
  EXPECT_NEAR(testPage.height / testPage.width, 841.89 / 595.28, 0.001) << "CUPS's A4 test page";
}

// Which PDF jobs halvorn-pdf-raster draws: on a continuous roll, one copy,
// nothing that lays out pages; every other job takes the stock filters.
TEST(DrawsPdfItselfTest, OnlyJobsLeftToTheReceiptDefaults) {
  ScratchFolder folder;
  const std::string fixture = ReadFile(FixturePath("receipt-test.ppd"));
  std::string rollText = fixture;
  for (size_t at; (at = rollText.find("X80MMY200MM")) != std::string::npos;)
    rollText.replace(at, 11, "Roll80Continuous");
  struct Case {
    const char* options;
    const char* copies;
    bool roll;
    bool drawn;
  } cases[] = {
      {"", "1", true, true},
      {"number-up=1 job-uuid=urn:uuid:1 OP_CutterSel=2", "1", true, true},
      {"PageSize=Roll80Continuous", "1", true, true},  // as a program names it
      {"media=Roll80Continuous", "1", true, true},
      {"", "2", true, false},
      {"number-up=2", "1", true, false},
      {"print-scaling=fit", "1", true, false},
      {"page-ranges=2-3", "1", true, false},
      {"orientation-requested=4", "1", true, false},
      {"mirror=true", "1", true, false},
      {"", "1", false, false},  // a page of a fixed length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.roll ? " on the roll" : " on a fixed page"));
    ppd_file_t* ppd = ppdOpenFile(folder.Write("job.ppd", c.roll ? rollText : fixture).c_str());
    ASSERT_NE(ppd, nullptr);
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(c.options, 0, &options);
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, count, options);
    EXPECT_EQ(DrawsPdfItself(ppd, count, options, c.copies), c.drawn);
    cupsFreeOptions(count, options);
    ppdClose(ppd);
  }
}

TEST(PdfPageBoxesTest, TakesEachPagesCropBoxTurnedByItsRotation) {
  ScratchFolder folder;
  const std::string pdf = WritePdf(folder, "boxes.pdf",
                                   {{"/MediaBox [0 0 204 425]", ""},
                                    {"/MediaBox [0 0 204 425] /CropBox [2 2 202 423]", ""},
                                    {"/MediaBox [0 0 842 595] /Rotate 90", ""},
                                    {"/MediaBox [100 100 300 200] /Rotate -270", ""}});
  const PdfDocumentHandle document = OpenPdf(pdf);
  ASSERT_TRUE(document);
  const std::vector<PdfPageBox> pages = PdfPageBoxes(*document);
  ASSERT_EQ(pages.size(), 4u);
  const double expected[][2] = {{204, 425}, {200, 421}, {595, 842}, {100, 200}};
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_DOUBLE_EQ(pages[i].width, expected[i][0]) << "page " << i + 1;
    EXPECT_DOUBLE_EQ(pages[i].height, expected[i][1]) << "page " << i + 1;
  }
  EXPECT_FALSE(OpenPdf(folder.Write("damaged.pdf", "%PDF-1.4\n1 0 obj\n<<")));
  EXPECT_FALSE(OpenPdf(folder.Path() + "/missing.pdf"));
}

// Which part of a page lands on the head: the roll's own paper at 1:1, its
// middle on the head; any other page fitted whole to the printable width.
TEST(PlacePdfPageTest, RollPaperAtOneToOneOtherPagesFitted) {
  const double mm = 72 / 25.4;
  PdfGeometry roll80;  // 576 of 640 dots
  roll80.widthDots = 576;
  roll80.maxRows = 40000;
  roll80.paperDots = 640;
  roll80.dpi = 203;
  PdfGeometry unknownPaper = roll80;
  unknownPaper.paperDots = 0;
  PdfGeometry shortRoll = roll80;
  shortRoll.maxRows = 1600;
  shortRoll.shrinkLongPages = true;
  PdfGeometry shortRollNoShrink = shortRoll;
  shortRollNoShrink.shrinkLongPages = false;
  PdfGeometry office80 = roll80;
  office80.officePaper = true;
  struct Case {
    const char* name;
    PdfPageBox page;
    const PdfGeometry& geometry;
    double dpi;
    int32_t shift;
    bool tooLong;
  } cases[] = {
      {"80 mm receipt", {80 * mm, 200 * mm}, roll80, 203, -32, false},
      {"80.9 mm, as a program rounds it", {80.9 * mm, 200 * mm}, roll80, 203, -35, false},
      {"82 mm: other paper", {82 * mm, 200 * mm}, roll80, 576 * 72 / (82 * mm), 0, false},
      {"A4", {595.28, 841.89}, roll80, 576 * 72 / 595.28, 0, false},
      {"A4 on office paper, text from 20 to 190 mm",
       {595.28, 841.89, 20 * mm, 190 * mm},
       office80,
       576 * 72 / 595.28,
       0,
       false},
      {"office paper, text from 4 to 76 mm: an 80 mm receipt put on it",
       {595.28, 841.89, 4 * mm, 76 * mm},
       office80,
       203,
       -32,
       false},
      {"office paper, text from 6 to 52 mm: a 58 mm receipt, enlarged",
       {595.28, 841.89, 6 * mm, 52 * mm},
       office80,
       576 * 72 / (58 * mm),
       0,
       false},
      {"office paper, no text", {595.28, 841.89, 0, -1}, office80, 576 * 72 / 595.28, 0, false},
      {"A4, text from 4 to 76 mm, paper not office",
       {595.28, 841.89, 4 * mm, 76 * mm},
       roll80,
       576 * 72 / 595.28,
       0,
       false},
      {"72 mm, the printable width", {204.3, 500}, roll80, 576 * 72 / 204.3, 0, false},
      {"58 mm, enlarged", {58 * mm, 200 * mm}, roll80, 576 * 72 / (58 * mm), 0, false},
      {"80 mm on paper not known",
       {80 * mm, 200 * mm},
       unknownPaper,
       576 * 72 / (80 * mm),
       0,
       false},
      {"80 x 400 mm, shrunk to 200 mm",
       {80 * mm, 400 * mm},
       shortRoll,
       1600 * 72 / (400 * mm),
       128,
       false},
      {"80 x 400 mm, too long",
       {80 * mm, 400 * mm},
       shortRollNoShrink,
       1600 * 72 / (400 * mm),
       128,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PdfPlacement placed = PlacePdfPage(c.page, c.geometry);
    EXPECT_NEAR(placed.dpi, c.dpi, 1e-6);
    EXPECT_EQ(placed.shift, c.shift);
    EXPECT_EQ(placed.tooLong, c.tooLong);
  }
}

// The pages DrawPdfPages hands on, each its rows as one block; a page's
// bands must add up to the row count it announced.
struct DrawnPdfPage {
  std::vector<unsigned char> rows;
  uint32_t count = 0;
};
PdfPageSink KeepPdfPages(std::vector<DrawnPdfPage>& pages, uint32_t bytesPerLine) {
  PdfPageSink sink;
  sink.startPage = [&pages](uint32_t rowCount) {
    pages.push_back({{}, rowCount});
    return true;
  };
  sink.takeRows = [&pages, bytesPerLine](const unsigned char* rows, uint32_t rowCount) {
    std::vector<unsigned char>& kept = pages.back().rows;
    kept.insert(kept.end(), rows, rows + size_t{rowCount} * bytesPerLine);
    return kept.size() <= size_t{pages.back().count} * bytesPerLine;
  };
  return sink;
}

// What DrawPdfPages makes of a page: the page fitted to the width from its
// top, ink where the page has it, white left white.
TEST(DrawPdfPagesTest, FitsEachPageToTheWidthAndKeepsWhiteWhite) {
  ScratchFolder folder;
  // 204 x 102 points: the left half black, a 50 % gray band across the
  // bottom quarter; a second page twice as wide, its top half black.
  const std::string pdf =
      WritePdf(folder, "pages.pdf",
               {{"/MediaBox [0 0 204 102]", "0 g 0 25.5 102 76.5 re f 0.5 g 0 0 204 25.5 re f"},
                {"/MediaBox [0 0 408 102]", "0 g 0 51 408 51 re f"}});
  const PdfDocumentHandle document = OpenPdf(pdf);
  ASSERT_TRUE(document);
  std::vector<DrawnPdfPage> pages;
  const PdfPageSink keep = KeepPdfPages(pages, 74);
  PdfGeometry geometry;
  geometry.widthDots = 576;
  geometry.bytesPerLine = 74;
  geometry.maxRows = 1000;
  ASSERT_EQ(DrawPdfPages(*document, geometry, keep), PdfDrawn::Ok);
  ASSERT_EQ(pages.size(), 2u);
  for (const DrawnPdfPage& page : pages) ASSERT_EQ(page.rows.size(), size_t{page.count} * 74);
  EXPECT_NEAR(pages[0].count, 288, 1);
  EXPECT_NEAR(pages[1].count, 144, 1);
  const auto dot = [](const DrawnPdfPage& page, uint32_t x, uint32_t y) {
    return (page.rows[size_t{y} * 74 + x / 8] >> (7 - x % 8)) & 1;
  };
  // Share of ink in a box of dots [x0, x1) x [y0, y1).
  const auto cover = [&](const DrawnPdfPage& page, uint32_t x0, uint32_t x1, uint32_t y0,
                         uint32_t y1) {
    size_t inked = 0;
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) inked += dot(page, x, y);
    return static_cast<double>(inked) / ((x1 - x0) * (y1 - y0));
  };
  EXPECT_EQ(cover(pages[0], 2, 286, 2, 214), 1) << "the black half";
  EXPECT_EQ(cover(pages[0], 290, 576, 0, 214), 0) << "the white half";
  EXPECT_NEAR(cover(pages[0], 0, 576, 218, 286), 0.5, 0.05) << "the gray band";
  EXPECT_EQ(cover(pages[0], 576, 74 * 8, 0, pages[0].count), 0) << "past the width";
  EXPECT_EQ(cover(pages[1], 0, 576, 0, 70), 1);
  EXPECT_EQ(cover(pages[1], 0, 576, 74, 144), 0);

  geometry.maxRows = 200;
  EXPECT_EQ(DrawPdfPages(*document, geometry, keep), PdfDrawn::PageTooLong);
  // Shrunk to the length instead, as CUPS fits a page: 400 dots wide, centred.
  geometry.shrinkLongPages = true;
  pages.clear();
  ASSERT_EQ(DrawPdfPages(*document, geometry, keep), PdfDrawn::Ok);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].count, 200u);
  EXPECT_EQ(cover(pages[0], 0, 86, 0, 200), 0) << "the space left of the shrunk page";
  EXPECT_EQ(cover(pages[0], 90, 286, 2, 148), 1) << "its black half";
  EXPECT_EQ(cover(pages[0], 290, 74 * 8, 0, 148), 0) << "its white half";
  EXPECT_NEAR(pages[1].count, 144, 1) << "short enough as it is";
  geometry.maxRows = 1000;
  PdfPageSink refuses = keep;
  refuses.startPage = [](uint32_t) { return false; };
  EXPECT_EQ(DrawPdfPages(*document, geometry, refuses), PdfDrawn::Stopped);
  refuses = keep;
  refuses.takeRows = [](const unsigned char*, uint32_t) { return false; };
  EXPECT_EQ(DrawPdfPages(*document, geometry, refuses), PdfDrawn::Stopped);
}

// The reference for DrawPdfPages: the page drawn whole by poppler's own
// page renderer (gray, no smoothing, on white paper), then dithered with
// Bayer's 16 x 16 matrix built by its recursion: a dot where the gray is
// darker than the threshold, never on white.
unsigned BayerRank(unsigned x, unsigned y, unsigned size) {
  static const unsigned kQuadrants[2][2] = {{0, 2}, {3, 1}};
  return size == 1
             ? 0
             : kQuadrants[y & 1][x & 1] * (size * size / 4) + BayerRank(x >> 1, y >> 1, size / 2);
}
// With a dpi, the page is drawn at it instead, and the head takes its
// columns from skip on.
DrawnPdfPage ReferencePdfPage(const std::string& path, uint32_t widthDots, uint32_t bytesPerLine,
                              double dpi = 0, uint32_t skip = 0) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  std::unique_ptr<poppler::page> page(document ? document->create_page(0) : nullptr);
  if (!page) return {};
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, false);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, false);
  if (dpi <= 0) dpi = widthDots * 72.0 / page->page_rect(poppler::crop_box).width();
  const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  DrawnPdfPage drawn;
  drawn.count = static_cast<uint32_t>(image.height());
  drawn.rows.assign(size_t{drawn.count} * bytesPerLine, 0);
  const uint32_t imageWidth = static_cast<uint32_t>(image.width());
  const uint32_t width = std::min(imageWidth > skip ? imageWidth - skip : 0, widthDots);
  for (uint32_t y = 0; y < drawn.count; ++y) {
    const auto* gray = reinterpret_cast<const unsigned char*>(image.const_data()) +
                       size_t{y} * static_cast<size_t>(image.bytes_per_row()) + skip;
    for (uint32_t x = 0; x < width; ++x)
      if (gray[x] < std::max(BayerRank(x % 16, y % 16, 16), 1u))
        drawn.rows[size_t{y} * bytesPerLine + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  }
  return drawn;
}

// A 16 x 16 gray picture inline in a page's content, every level from
// white to black.
std::string GradientPicture() {
  std::string gradient;
  for (int i = 0; i < 256; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", (i * 37) % 256);
    gradient += hex;
  }
  return "BI /W 16 /H 16 /CS /G /BPC 8 /F /AHx ID " + gradient + "> EI";
}

// How many of a drawing's bytes hold a dot.
size_t InkedBytes(const std::vector<unsigned char>& rows) {
  size_t inked = 0;
  for (unsigned char byte : rows) inked += byte != 0;
  return inked;
}

// The page drawn in bands of geometry.bandRows rows: one page, each row
// that of the whole drawing.
void ExpectBandsDrawTheWholePage(const PdfDocument& document, const PdfGeometry& geometry,
                                 const DrawnPdfPage& whole) {
  std::vector<DrawnPdfPage> banded;
  ASSERT_EQ(DrawPdfPages(document, geometry, KeepPdfPages(banded, geometry.bytesPerLine)),
            PdfDrawn::Ok);
  ASSERT_EQ(banded.size(), 1u);
  ASSERT_EQ(banded[0].count, whole.count);
  ASSERT_EQ(banded[0].rows.size(), whole.rows.size());
  for (uint32_t row = 0; row < whole.count; ++row) {
    const size_t at = size_t{row} * geometry.bytesPerLine;
    ASSERT_TRUE(std::equal(whole.rows.begin() + at, whole.rows.begin() + at + geometry.bytesPerLine,
                           banded[0].rows.begin() + at))
        << "row " << row << " differs, " << row % geometry.bandRows << " into its band";
  }
}

// A tall page is drawn in bands, and only where poppler drew is the paper
// laid under the drawing; every dot must still be the dot of poppler's own
// drawing of the whole page: rules and strokes at odd positions, text,
// pictures (in gray, dithered), see-through and multiplied fills, shadings, at
// poppler's fitted resolution and at one dot a point, where edges fall
// exactly on the seams.
TEST(DrawPdfPagesTest, BandsGiveTheDotsOfPopplersWholeDrawing) {
  const PopplerFontsLeak fonts;
  const std::string resources =
      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
      "/ExtGState << /Half << /ca 0.5 /CA 0.5 >> /Faint << /ca 0.13 >> "
      "/Darken << /BM /Multiply /ca 0.7 >> >> /Shading << /Fade << /ShadingType 2 "
      "/ColorSpace /DeviceGray /Coords [0 0 204 0] /Function << /FunctionType 2 /Domain [0 1] "
      "/C0 [0] /C1 [1] /N 1 >> >> >> >>";
  const std::string picture = GradientPicture();
  std::string text = "BT /F1 9 Tf 6 290 Td";
  for (int line = 0; line < 26; ++line)
    text += " (Item " + std::to_string(line) + " ........ " + std::to_string(line * 7) +
            ".50) Tj 0 -11.13 Td";
  text += " /F1 41 Tf (Total) Tj ET";
  struct Case {
    const char* name;
    std::string box, content;
    uint32_t widthDots;
  } cases[] = {
      {"rules and strokes", "[0 0 204 300]",
       "0 g 0.3 w 10 10 m 190 290 l S 1 w 5 100.37 m 200 100.37 l S 2.5 w 20 150 m 180 153 l S "
       "12 50.5 100 0.2 re f 30 200.13 3.3 80.7 re f 0 0 204 0.4 re f 3 J 4 w 100 20 m 100 280 l S "
       "1 j 0.7 w 20 250 m 60 270 l 100 230 l 140 275 l S 150 40 40 40 re f",
       576},
      {"text", "[0 0 204 300]", text, 576},
      {"pictures", "[0 0 204 300]",
       "q 180 0 0 250 12 20 cm " + picture + " Q q 60 25 -25 60 150 100 cm " + picture + " Q", 576},
      {"see-through", "[0 0 204 300]",
       "0.2 g 10 10 120 200 re f /Half gs 0 g 60 60 130 200 re f /Faint gs 0 0 204 300 re f "
       "/Darken gs 0.6 g 30 150 150 40 re f q 100 0 0 120 90 20 cm " +
           picture + " Q " + text,
       576},
      {"rules on the seams at a dot a point", "[0 0 576 300]",
       "0 g 0 236 576 64 re f 0 199 300 1 re f 10 0 5 300 re f 100 100 100 100.5 re f 1 w "
       "0 44 m 576 44 l S 0.5 w 20 0 m 556 300 l S /Half gs 300 0 200 150 re f",
       576},
      {"filled shapes and text in black and white", "[0 0 204 300]",
       "0 g 10 10 60.3 0.7 re f 20 40 m 60 40 60 90 20 90 c 0 60 l h f "
       "100 100 m 180 100 l 140 180 l h 120 120 m 160 120 l 140 150 l h f* "
       "q 0 0 100 150 re W n 0 0 0 1 k 50 50 120 120 re f Q 1 g 60 60 20 20 re f "
       "0 0 0 rg " +
           text,
       576},
      {"a shading under black text", "[0 0 204 300]",
       "q 0 40 204 120 re W n /Fade sh Q 0 g " + text, 576},
      {"everything at an odd width", "[0 0 150.7 300]",
       "q 100 0 0 120 20 100 cm " + picture + " Q 0 g 1.3 w 5 33.3 m 145 33.3 l S " + text, 431},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        WritePdf(folder, "seams.pdf", {{"/MediaBox " + c.box + " " + resources, c.content}});
    const PdfDocumentHandle document = OpenPdf(path);
    ASSERT_TRUE(document);
    PdfGeometry geometry;
    geometry.widthDots = c.widthDots;
    geometry.bytesPerLine = (c.widthDots + 7) / 8 + 2;
    geometry.maxRows = 100000;
    const DrawnPdfPage whole = ReferencePdfPage(path, c.widthDots, geometry.bytesPerLine);
    ASSERT_GE(whole.count, 300u);
    ASSERT_GT(InkedBytes(whole.rows), whole.rows.size() / 50) << "a page with something on it";
    for (uint32_t bandRows : {1u, 7u, 64u, 100u, 333u, kPdfBandRows}) {
      SCOPED_TRACE("bands of " + std::to_string(bandRows) + " rows");
      geometry.bandRows = bandRows;
      ExpectBandsDrawTheWholePage(*document, geometry, whole);
    }
  }
}

// A page as wide as the roll prints at 1:1 with its middle on the head: in
// bands too, each begun at the page's first column on the head, the dots
// are those of poppler's drawing of the whole page, its strips cut off.
TEST(DrawPdfPagesTest, RollWidePagesGiveTheMiddleOfTheWholeDrawing) {
  const PopplerFontsLeak fonts;
  const std::string resources =
      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
      "/ExtGState << /Half << /ca 0.5 >> >> /Shading << /Fade << /ShadingType 2 "
      "/ColorSpace /DeviceGray /Coords [0 0 226 0] /Function << /FunctionType 2 /Domain [0 1] "
      "/C0 [0] /C1 [1] /N 1 >> >> >> >>";
  const std::string picture = GradientPicture();
  std::string text = "BT /F1 9 Tf 2 290 Td";
  for (int line = 0; line < 26; ++line)
    text += " (Item " + std::to_string(line) + " ................ " + std::to_string(line * 7) +
            ".50) Tj 0 -11.13 Td";
  text += " ET";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"rules across the strips",
       "0 g 0.7 w 0 10 m 226.77 290 l S 0 100.3 226.77 2 re f "
       "5 0 3 300 re f 218 0 3 300 re f"},
      {"text from edge to edge", text},
      {"a picture and a see-through fill",
       "q 200 0 0 250 13 20 cm " + picture + " Q /Half gs 0 g 0 60 226.77 100 re f"},
      {"a shading under text", "q 0 40 226.77 120 re W n /Fade sh Q 0 g " + text},
  };
  ScratchFolder folder;
  PdfGeometry geometry;
  geometry.widthDots = 576;
  geometry.bytesPerLine = 74;
  geometry.maxRows = 100000;
  geometry.paperDots = 640;
  geometry.dpi = 203;
  const PdfPlacement placed = PlacePdfPage({226.77, 300}, geometry);
  ASSERT_EQ(placed.dpi, 203);
  ASSERT_EQ(placed.shift, -32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        WritePdf(folder, "roll.pdf", {{"/MediaBox [0 0 226.77 300] " + resources, c.content}});
    const PdfDocumentHandle document = OpenPdf(path);
    ASSERT_TRUE(document);
    const DrawnPdfPage whole = ReferencePdfPage(path, 576, geometry.bytesPerLine, 203, 32);
    ASSERT_GT(InkedBytes(whole.rows), whole.rows.size() / 50) << "a page with something on it";
    for (uint32_t bandRows : {1u, 64u, 333u, kPdfBandRows}) {
      SCOPED_TRACE("bands of " + std::to_string(bandRows) + " rows");
      geometry.bandRows = bandRows;
      ExpectBandsDrawTheWholePage(*document, geometry, whole);
    }
  }
}

// A page filled in black and white only is drawn in one bit; its dots are
// those of the same page drawn in gray, which a white picture on it makes
// it: at the fitted width, at an odd one, shrunk to the roll's length and
// centred (an offset not on a byte), in bands of any height.
TEST(DrawPdfPagesTest, BlackAndWhitePagesGiveTheDotsOfTheirGrayDrawing) {
  const PopplerFontsLeak fonts;
  const std::string font =
      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
      "/F2 << /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold >> >> >>";
  const std::string whitePicture =
      " q 1 0 0 1 3 3 cm BI /W 1 /H 1 /CS /G /BPC 8 /F /AHx ID ff> EI Q";
  const struct {
    const char* name;
    std::string content;
  } pages[] = {
      {"text",
       "BT /F1 7 Tf 3 280 Td (Till 2   Receipt 0017) Tj 0 -30.7 Td /F2 13 Tf (TOTAL 22.30) Tj "
       "0 -71.3 Td /F1 33 Tf 0 0 0 1 k (Thank you) Tj ET"},
      {"filled shapes",
       "0 g 7.3 13.1 100.9 0.45 re f 150 20 m 190 20 190 70 150 70 c h f "
       "20 150 m 180 150 l 100 260 l h 60 170 m 140 170 l 100 230 l h f* "
       "q 0 0 120 200 re W n 90 90 100 100 re f Q 1 g 100 100 20 20 re f"},
  };
  const struct {
    const char* name;
    uint32_t widthDots, maxRows, bandRows;
  } geometries[] = {
      {"fitted", 576, 100000, kPdfBandRows},
      {"odd width, small bands", 431, 100000, 37},
      {"shrunk and centred", 576, 500, kPdfBandRows},
      {"shrunk, bands of 3", 384, 301, 3},
  };
  ScratchFolder folder;
  for (const auto& page : pages) {
    const std::string boxes = "/MediaBox [0 0 204 300] " + font;
    const PdfDocumentHandle blackAndWhite =
        OpenPdf(WritePdf(folder, "bw.pdf", {{boxes, page.content}}));
    const PdfDocumentHandle gray =
        OpenPdf(WritePdf(folder, "gray.pdf", {{boxes, page.content + whitePicture}}));
    ASSERT_TRUE(blackAndWhite && gray);
    for (const auto& g : geometries) {
      SCOPED_TRACE(std::string(page.name) + ", " + g.name);
      PdfGeometry geometry;
      geometry.widthDots = g.widthDots;
      geometry.bytesPerLine = (g.widthDots + 7) / 8;
      geometry.maxRows = g.maxRows;
      geometry.shrinkLongPages = true;
      geometry.bandRows = g.bandRows;
      std::vector<DrawnPdfPage> oneBit, dithered;
      ASSERT_EQ(DrawPdfPages(*blackAndWhite, geometry, KeepPdfPages(oneBit, geometry.bytesPerLine)),
                PdfDrawn::Ok);
      ASSERT_EQ(DrawPdfPages(*gray, geometry, KeepPdfPages(dithered, geometry.bytesPerLine)),
                PdfDrawn::Ok);
      ASSERT_EQ(oneBit.size(), 1u);
      ASSERT_EQ(dithered.size(), 1u);
      ASSERT_EQ(oneBit[0].count, dithered[0].count);
      EXPECT_GT(InkedBytes(oneBit[0].rows), oneBit[0].rows.size() / 50)
          << "a page with something on it";
      for (uint32_t row = 0; row < oneBit[0].count; ++row) {
        const size_t at = size_t{row} * geometry.bytesPerLine;
        ASSERT_TRUE(std::equal(oneBit[0].rows.begin() + at,
                               oneBit[0].rows.begin() + at + geometry.bytesPerLine,
                               dithered[0].rows.begin() + at))
            << "row " << row << " differs";
      }
    }
  }
}

TEST(FindInkedRowsTest, FindsTheRowsBetweenTheBlankEdges) {
  struct Case {
    const char* name;
    std::vector<int> inkedRows;  // of 10 rows
    uint32_t first, count;
  } cases[] = {
      {"blank", {}, 10, 0},        {"one row", {4}, 4, 1},  {"edges", {0, 9}, 0, 10},
      {"middle", {3, 5, 6}, 3, 4}, {"last row", {9}, 9, 1},
  };
  for (const Case& c : cases) {
    TestPage page = BlankPage(3, 10);
    for (int row : c.inkedRows) page.pixels[static_cast<size_t>(row) * 3 + 2] = 0x01;
    const InkedRows inked = FindInkedRows(page.pixels.data(), 3, 10);
    EXPECT_EQ(inked.first, c.first) << c.name;
    EXPECT_EQ(inked.count, c.count) << c.name;
  }
}

// Runs TrimRasterStream over a stream through a pipe and a file.
Bytes Trimmed(const Bytes& stream, bool& ok) {
  ScratchFolder folder;
  const std::string in = folder.Write("in.ras", stream);
  const std::string outPath = folder.Path() + "/out.ras";
  FILE* input = fopen(in.c_str(), "rb");
  FILE* output = fopen(outPath.c_str(), "wb");
  ok = TrimRasterStream(fileno(input), fileno(output));
  fclose(input);
  fclose(output);
  const std::string text = ReadFile(outPath);
  return Bytes(text.begin(), text.end());
}

TEST(TrimRasterStreamTest, CutsEveryPageToItsInk) {
  // Ink in the middle of a tall page; a blank page; ink on the first and last rows.
  const TestPage middle =
      MakePage(9, 4000, [](uint32_t r, uint32_t b) { return r >= 1500 && r < 1520 ? b + r : 0; });
  const TestPage blank = BlankPage(9, 3000);
  const TestPage full = MakePage(9, 50, [](uint32_t r, uint32_t) { return r == 0 || r == 49; });
  for (cups_mode_t mode : {CUPS_RASTER_WRITE, CUPS_RASTER_WRITE_COMPRESSED}) {
    bool ok = false;
    const std::vector<RasterPage> pages =
        ReadRasterPages(Trimmed(WriteRasterStream({middle, blank, full}, mode), ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].height, 20u);
    EXPECT_BYTES_EQ(Bytes(middle.pixels.begin() + 1500 * 9, middle.pixels.begin() + 1520 * 9),
                    pages[0].rows);
    EXPECT_EQ(pages[1].height, 1u) << "a blank page keeps one blank row";
    EXPECT_BYTES_EQ(Bytes(9, 0), pages[1].rows);
    EXPECT_BYTES_EQ(full.pixels, pages[2].rows);
  }
}

TEST(TrimRasterStreamTest, RefusesWhatIsNotRaster) {
  bool ok = true;
  Trimmed(B({'%', 'P', 'D', 'F'}), ok);
  EXPECT_FALSE(ok);
}

TEST(TrimRasterStreamTest, KeepsTheRowsOfAPageCutShort) {
  TestPage page = MakePage(4, 100, [](uint32_t r, uint32_t) { return r >= 10 ? 0xFF : 0; });
  page.pixels.resize(4 * 30);  // the stream ends 30 rows into the page
  bool ok = false;
  const std::vector<RasterPage> pages = ReadRasterPages(Trimmed(WriteRasterStream({page}), ok));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].height, 20u);
}

// halvorn-pdf-raster's PBM pages made into raster for a PPD (its printable
// area, margins aside), cut to their ink, and nothing but whole,
// well-formed pages taken.
TEST(PbmToRasterTest, FillsThePrintableAreaAndCutsEachPageToItsInk) {
  ScratchFolder folder;
  std::string ppdText = ReadFile(FixturePath("receipt-test.ppd"));
  const std::string area = "\"0 0 226 567\"";
  ASSERT_NE(ppdText.find(area), std::string::npos);
  ppdText.replace(ppdText.find(area), area.size(), "\"4 0 222 567\"");
  ppdText +=
      "*OpenUI *Resolution/Resolution: PickOne\n*DefaultResolution: 203dpi\n"
      "*Resolution 203dpi/203 dpi: \"<</HWResolution[203 203]>>setpagedevice\"\n"
      "*CloseUI: *Resolution\n";
  ppd_file_t* ppd = ppdOpenFile(folder.Write("margin.ppd", ppdText).c_str());
  ASSERT_NE(ppd, nullptr);
  ppdMarkDefaults(ppd);
  // A 10-dot page of 6 rows, ink on rows 2 and 3 (the pad bits set, which
  // are no ink); then a blank page.
  const std::string rows =
      std::string("\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 8) + std::string("\x00\x00\x00\x00", 4);
  const std::string twoPages = "P4\n# drawn\n10 6\n" + rows + "P4 10 2\n" + std::string(4, '\0');
  struct Case {
    const char* name;
    std::string pbm;
    bool ok;
    size_t pages;
  } cases[] = {
      {"two pages", twoPages, true, 2},
      {"none", "", true, 0},
      {"cut inside a page", twoPages.substr(0, twoPages.size() - 1), false, 1},
      {"not PBM", "P5\n10 6\n255\n" + rows, false, 0},
      {"wider than the roll", "P4\n2000 1\n" + std::string(250, '\0'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = folder.Write("pages.pbm", c.pbm);
    const std::string outPath = folder.Path() + "/out.ras";
    FILE* input = fopen(in.c_str(), "rb");
    FILE* output = fopen(outPath.c_str(), "wb");
    EXPECT_EQ(PbmToRaster(fileno(input), fileno(output), ppd, 0, nullptr), c.ok);
    fclose(input);
    fclose(output);
    const std::string text = ReadFile(outPath);
    const std::vector<RasterPage> pages = ReadRasterPages(Bytes(text.begin(), text.end()));
    ASSERT_EQ(pages.size(), c.pages);
    if (c.pages < 2) continue;
    const uint32_t bytes = pages[0].bytesPerLine;
    EXPECT_EQ(bytes, (615 + 7) / 8u) << "the printable 218 points at 203 dpi";
    ASSERT_EQ(pages[0].height, 2u) << "cut to its ink";
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < bytes * 8; ++x)
        EXPECT_EQ((pages[0].rows[y * bytes + x / 8] >> (7 - x % 8)) & 1, x < 10) << "dot " << x;
    EXPECT_EQ(pages[1].height, 1u) << "a blank page keeps one blank row";
  }
  ppdClose(ppd);
}

// A CUPS_SERVERBIN of the test's own: its filter folder, for stand-in stages.
std::string StageFolder(const ScratchFolder& folder) {
  const std::string filters = folder.Path() + "/serverbin/filter";
  std::filesystem::create_directories(filters);
  return filters;
}

// A stand-in stage: a shell script with the given body.
void WriteStage(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// The printer's engine run in the layout step's own child prints what the
// filter program prints from the same raster, and says the same to the
// scheduler: brontel clears the time-out state, dorvane does not.
TEST(RunLayoutTest, EngineInAChildPrintsWhatItsFilterPrints) {
  ScratchFolder folder;
  const std::string filters = StageFolder(folder);
  const std::string receipt = folder.Write("receipt.txt", "TOTAL        12.50\nThank you\n");
  const auto layout = [&](const std::string& printerFilter) {
    const std::string ppd = folder.Write(
        "printer.ppd",
        ReadFile(FixturePath("receipt-test.ppd")) +
            "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos 0 " +
            printerFilter + "\"\n");
    return RunProgram(FilterArgs(LAYOUT_PATH, "", receipt),
                      {{"PPD", ppd},
                       {"CUPS_SERVERBIN", folder.Path() + "/serverbin"},
                       {"LANG", "C"},
                       {"PATH", "/usr/bin:/bin"}},
                      {});
  };
  const struct {
    const char* name;
    const char* path;
    bool clearsTimeOut;
  } filtersBuilt[] = {{"brontel", BRONTEL_PATH, true}, {"dorvane", DORVANE_PATH, false}};
  for (const auto& filter : filtersBuilt) {
    SCOPED_TRACE(filter.name);
    const FilterRun inChild = layout(filter.name);
    const FilterRun program = layout(filter.path);
    ASSERT_EQ(inChild.exitStatus, 0) << inChild.err;
    ASSERT_EQ(program.exitStatus, 0) << program.err;
    EXPECT_GT(inChild.out.size(), 100u);
    EXPECT_TRUE(inChild.out == program.out) << "the bytes differ";
    EXPECT_EQ(inChild.err.find("STATE: -time-out\n") != std::string::npos, filter.clearsTimeOut)
        << inChild.err;
    EXPECT_EQ(program.err.find("STATE: -time-out\n") != std::string::npos, filter.clearsTimeOut)
        << program.err;
  }
}

// A stage that fails on a broken document says why in its own words, with
// the spool file's name; the job's one error line is the layout step's, in
// the job's language. Bytes that are no document never reach a stage.
TEST(RunLayoutTest, BrokenDocumentGivesOneErrorLineInTheJobLanguage) {
  ScratchFolder folder;
  const std::string filters = StageFolder(folder);
  const std::string spoolError = "ERROR: /var/spool/cups/d00042-001: unable to find trailer";
  WriteStage(filters + "/pdftopdf",
             "echo 'WARNING: /var/spool/cups/d00042-001: file is damaged' >&2\necho '" +
                 spoolError + "' >&2\nexit 1\n");
  WriteStage(filters + "/gstoraster", "cat >/dev/null\nexit 1\n");
  WriteStage(filters + "/printer-filter", "cat >/dev/null\nexit 1\n");
  const std::string ppd =
      folder.Write("printer.ppd",
                   ReadFile(FixturePath("receipt-test.ppd")) +
                       "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos "
                       "0 printer-filter\"\n");
  std::mt19937 random(18);
  std::string noise(4096, '\0');
  for (char& b : noise) b = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string document, language, error;
  } cases[] = {
      {"damaged PDF", "%PDF-1.4\n1 0 obj", "de_DE.UTF-8",
       "ERROR: Das PDF-Dokument ist besch\xC3\xA4"
       "digt oder unvollst\xC3\xA4ndig und kann nicht "
       "gedruckt werden.\n"},
      {"damaged PDF in English", "%PDF-1.4\n1 0 obj", "C",
       "ERROR: The PDF document is damaged or incomplete and cannot be printed.\n"},
      {"no document", noise, "fr_FR.UTF-8",
       "ERROR: Le fichier n'est pas un document imprimable : ni PDF, ni image, ni texte.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterRun run = RunProgram(FilterArgs(LAYOUT_PATH, "", folder.Write("job", c.document)),
                                     {{"PPD", ppd},
                                      {"CUPS_SERVERBIN", folder.Path() + "/serverbin"},
                                      {"LANG", c.language},
                                      {"PATH", "/usr/bin:/bin"}},
                                     {});
    EXPECT_EQ(run.exitStatus, 1);
    std::string errors;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ERROR:", 0) == 0 || line.rfind("WARNING:", 0) == 0) errors += line + "\n";
    EXPECT_EQ(errors, c.error) << run.err;
  }
}

// A program of the chain that is missing, or that cannot be run, is named
// as the scheduler names a filter it cannot find, never taken for a
// damaged document; nothing reaches the printer's filter.
TEST(RunLayoutTest, ProgramThatCannotRunIsNamedNotTakenForADamagedDocument) {
  ScratchFolder folder;
  const std::string filters = StageFolder(folder);
  const std::string printed = folder.Path() + "/printed";
  WriteStage(filters + "/printer-filter", "cat >\"" + printed + "\"\n");
  WriteStage(filters + "/gstoraster", "exec cat\n");
  // There, but its interpreter is not: execv fails in the stage's child.
  WriteStage(filters + "/imagetoraster", "");
  std::ofstream(filters + "/imagetoraster") << "#!/nonexistent/interpreter\n";
  const std::string ppd =
      folder.Write("printer.ppd",
                   ReadFile(FixturePath("receipt-test.ppd")) +
                       "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos "
                       "0 printer-filter\"\n");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\0\0\0\0", 29);
  struct Case {
    const char* name;
    std::string document, language, error;
  } cases[] = {
      {"missing pdftopdf", "%PDF-1.4\n1 0 obj", "C",
       "ERROR: File \"" + filters + "/pdftopdf\" not available: No such file or directory\n"},
      {"missing pdftopdf, in German", "%PDF-1.4\n1 0 obj", "de_DE.UTF-8",
       "ERROR: Datei \"" + filters + "/pdftopdf\" nicht verf\xC3\xBCgbar: "},
      {"imagetoraster without its interpreter", png, "C",
       "ERROR: File \"" + filters + "/imagetoraster\" not available: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(printed);
    const FilterRun run = RunProgram(FilterArgs(LAYOUT_PATH, "", folder.Write("job", c.document)),
                                     {{"PPD", ppd},
                                      {"CUPS_SERVERBIN", folder.Path() + "/serverbin"},
                                      {"LANG", c.language},
                                      {"PATH", "/usr/bin:/bin"}},
                                     {});
    EXPECT_EQ(run.exitStatus, 1);
    std::string errors;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ERROR:", 0) == 0) errors += line + "\n";
    EXPECT_EQ(errors.substr(0, c.error.size()), c.error) << run.err;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ReadFile(printed), "") << "the printer got bytes";
  }
}

// The stage that fails first in the chain is the cause, even when the
// stages after it end before it can be reaped: a pipe closes before the
// exit status is there to collect, and on a busy machine the printer
// filter's failure for want of pages comes in first.
TEST(RunLayoutTest, FailureIsTheFirstFailingStagesEvenWhenItEndsLast) {
  ScratchFolder folder;
  const std::string filters = StageFolder(folder);
  WriteStage(filters + "/pdftopdf", "exec >&-\nsleep 0.05\nexit 1\n");
  WriteStage(filters + "/gstoraster", "exec cat\n");
  WriteStage(filters + "/printer-filter", "cat >/dev/null\nexit 1\n");
  const std::string ppd =
      folder.Write("printer.ppd",
                   ReadFile(FixturePath("receipt-test.ppd")) +
                       "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos "
                       "0 printer-filter\"\n");
  const FilterRun run =
      RunProgram(FilterArgs(LAYOUT_PATH, "", folder.Write("job", "%PDF-1.4\n1 0 obj")),
                 {{"PPD", ppd},
                  {"CUPS_SERVERBIN", folder.Path() + "/serverbin"},
                  {"LANG", "C"},
                  {"PATH", "/usr/bin:/bin"}},
                 {});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(
      run.err.find("ERROR: The PDF document is damaged or incomplete and cannot be printed.\n"),
      std::string::npos)
      << run.err;
}

// When the backend stops reading, the printer filter dies of SIGPIPE. The
// stages before it must stop too, with what they started (a renderer that
// ignores SIGPIPE and would render on), and the job's last word is why.
TEST(RunLayoutTest, LostPrinterStopsEveryStageAndSaysSoLast) {
  ScratchFolder folder;
  const std::string filters = StageFolder(folder);
  WriteStage(filters + "/pdftopdf", "exec cat \"$6\"\n");
  // Renders on for 5 s, page after page, as a stage that ignores SIGPIPE does.
  WriteStage(filters + "/gstoraster",
             "trap '' PIPE\nsleep 8 &\necho $! > \"$GRANDCHILD\"\n"
             "for page in $(seq 100); do echo 'INFO: Processing page' >&2; echo data; sleep 0.05; "
             "done\n");
  const std::string printerFilter = folder.Path() + "/printer-filter";
  // Loses its printer once the renderer has started its own child.
  WriteStage(printerFilter,
             "for try in $(seq 500); do [ -s \"$GRANDCHILD\" ] && break; sleep 0.01; done\n"
             "kill -PIPE $$\n");
  const std::string ppd = folder.Write(
      "printer.ppd",
      ReadFile(FixturePath("receipt-test.ppd")) +
          "*cupsFilter2: \"application/vnd.cups-raster application/vnd.halvorn-escpos 0 " +
          printerFilter + "\"\n");
  const std::string pdf = folder.Write("job.pdf", "%PDF-1.4\n%%EOF\n");
  const std::string grandchildFile = folder.Path() + "/grandchild";

  const auto start = std::chrono::steady_clock::now();
  const FilterRun run = RunProgram(FilterArgs(LAYOUT_PATH, "", pdf),
                                   {{"PPD", ppd},
                                    {"CUPS_SERVERBIN", folder.Path() + "/serverbin"},
                                    {"GRANDCHILD", grandchildFile},
                                    {"PATH", "/usr/bin:/bin"}},
                                   {});
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
  EXPECT_EQ(run.exitStatus, 1);
  const std::string lastLine =
      "ERROR: The printer stopped taking data; the job did not print whole\n";
  ASSERT_GE(run.err.size(), lastLine.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - lastLine.size()), lastLine) << run.err;
  const pid_t grandchild = std::stoi("0" + ReadFile(grandchildFile));
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int attempt = 0; attempt < 50 && !gone; ++attempt) {
#if defined(__linux__)
    // Gone, or dead and waiting for a parent that may never reap it.
    const std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
#else
    gone = kill(grandchild, 0) != 0;  // launchd reaps orphans at once
#endif
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the renderer's own child still runs";
  if (!gone) kill(grandchild, SIGKILL);
}

}  // namespace
