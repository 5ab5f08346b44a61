// The filters in the real CUPS chain: PPDs checked by cupstestppd, PDFs
// rendered by cupsfilter, and the printed image compared dot for dot with
// the raster that CUPS hands the filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/cups_support.h"
#include "jobcontrol/jobcontrol.h"
#include "printer_stream.h"

namespace {

const char* const kModels[] = {"halv58", "halv80", "halv112", "halv216"};

TEST(PpdTest, EveryBuiltPpdPassesCupstestppd) {
  // cupstestppd looks for the filter under its root folder: give it one.
  ScratchFolder folder;
  const std::filesystem::path filters =
      std::filesystem::path(folder.Path()) / "usr/lib/cups/filter";
  std::filesystem::create_directories(filters);
  std::filesystem::create_symlink(BRONTEL_PATH, filters / "brontel");
  std::filesystem::create_symlink(LAYOUT_PATH, filters / "halvorn-layout");
  for (const char* model : kModels) {
    // cupstestppd 2.4 looks for a ')' from the 8th character of each filter
    // name on, past the end of a shorter name such as "brontel" and into
    // whatever its stack holds; now and then it finds one and reports a
    // filter of garbage missing. An absolute name is long enough and still
    // checked under the root folder.
    std::string ppd = ReadFile(BuiltPpd(model));
    const std::string shortName = " 0 brontel\"";
    const size_t at = ppd.find(shortName);
    ASSERT_NE(at, std::string::npos) << model;
    ppd.replace(at, shortName.size(), " 0 /usr/lib/cups/filter/brontel\"");
    const std::string checked = folder.Path() + "/" + model + ".ppd";
    std::ofstream(checked, std::ios::binary) << ppd;
    const FilterRun run = RunProgram({"/usr/bin/cupstestppd", "-R", folder.Path(), checked},
                                     {{"PATH", "/usr/bin:/bin"}}, {});
    EXPECT_EQ(run.exitStatus, 0) << model << ":\n" << std::string(run.out.begin(), run.out.end());
  }
}

TEST(PpdTest, BuiltPpdsCarryTheModelAndTheOptions) {
  struct Case {
    const char* model;
    int modelNumber;
    const char* rollWidth;
  } cases[] = {{"halv58", 1002, "58"},
               {"halv80", 1003, "80"},
               {"halv112", 1004, "112"},
               {"halv216", 1005, "216"}};
  for (const Case& c : cases) {
    PpdHandle ppd(ppdOpenFile(BuiltPpd(c.model).c_str()));
    ASSERT_TRUE(ppd) << c.model;
    PrinterOptions options;
    ppdMarkDefaults(ppd.get());
    ReadPrinterOptions(ppd.get(), options);
    EXPECT_EQ(options.modelNumber, c.modelNumber);
    EXPECT_EQ(options.cutterSel, 1) << "cut every page by default";
    EXPECT_EQ(options.afterCutFeedPaper, 3);
    EXPECT_EQ(options.printerSpeedSel, 0);
    EXPECT_EQ(options.paperLimit, 0) << "no paper limit by default";
    // The dialog offers what changes the output; the options the filter
    // reads but never acts on are left out and read as 0.
    std::set<std::string> offered;
    for (int g = 0; g < ppd->num_groups; ++g)
      for (int o = 0; o < ppd->groups[g].num_options; ++o)
        offered.insert(ppd->groups[g].options[o].keyword);
    const std::set<std::string> acting = {
        "PageSize",          "PageRegion",         "Resolution",
        "OP_CutterSel",      "OP_BeeperSel",       "OP_CashboxSel",
        "OP_PrintLogo",      "OP_PrintBlankSpace", "OP_AfterCutFeedPaper",
        "OP_PrinterSpeedSel", "OP_PaperLimit"};
    EXPECT_EQ(offered, acting) << c.model;
    EXPECT_EQ(options.printSpeed, 0);
    EXPECT_EQ(options.beforeCutFeedPaper, 0);
    // Raster goes to the filter; documents to the layout step first.
    std::vector<std::string> filters;
    for (ppd_attr_t* line = ppdFindAttr(ppd.get(), "cupsFilter2", nullptr); line;
         line = ppdFindNextAttr(ppd.get(), "cupsFilter2", nullptr))
      filters.push_back(line->value);
    ASSERT_FALSE(filters.empty()) << c.model;
    EXPECT_EQ(filters.front(),
              "application/vnd.cups-raster application/vnd.halvorn-escpos 0 brontel");
    for (const char* type : {"application/pdf", "text/plain", "image/png", "image/jpeg"})
      EXPECT_NE(std::find(filters.begin(), filters.end(),
                          std::string(type) + " application/vnd.halvorn-escpos 0 halvorn-layout"),
                filters.end())
          << c.model << " " << type;
    EXPECT_STREQ(ppdFindAttr(ppd.get(), "DefaultPageSize", nullptr)->value,
                 (std::string("Roll") + c.rollWidth + "Continuous").c_str());
  }
}

// Every page size is the roll's own width, with the head's printable width
// centred in it as the imageable area, and the raster CUPS makes of any of
// them is exactly the printable width; A4 and Letter are there for programs.
TEST(PpdTest, PageSizesAreTheRollWithThePrintableWidthCentred) {
  const struct {
    const char* model;
    double rollMm;
    unsigned dots;
  } cases[] = {
      {"halv58", 58, 384}, {"halv80", 80, 576}, {"halv112", 112, 816}, {"halv216", 216, 1624}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    PpdHandle ppd(ppdOpenFile(BuiltPpd(c.model).c_str()));
    ASSERT_TRUE(ppd);
    std::set<std::string> office;
    for (int i = 0; i < ppd->num_sizes; ++i) {
      const ppd_size_t& size = ppd->sizes[i];
      SCOPED_TRACE(size.name);
      if (!std::strcmp(size.name, "Custom")) continue;  // the range, not a size
      if (!std::strcmp(size.name, "A4") || !std::strcmp(size.name, "Letter")) {
        office.insert(size.name);
        continue;
      }
      EXPECT_NEAR(size.width, c.rollMm * 72 / 25.4, 0.01) << "the roll's width";
      EXPECT_NEAR(size.left, size.width - size.right, 0.02) << "centred";
      EXPECT_NEAR((size.right - size.left) * 203 / 72, c.dots, 0.5) << "the printable width";
      EXPECT_EQ(size.bottom, 0);
      EXPECT_EQ(size.top, size.length);
      // The raster CUPS makes for the size.
      ppdMarkDefaults(ppd.get());
      ppdMarkOption(ppd.get(), "PageSize", size.name);
      cups_page_header2_t header{};
      ASSERT_EQ(cupsRasterInterpretPPD(&header, ppd.get(), 0, nullptr, nullptr), 0);
      EXPECT_EQ(header.cupsWidth, c.dots);
    }
    EXPECT_EQ(office, (std::set<std::string>{"A4", "Letter"}));
  }
}

// What the filter must print of a CUPS raster page: rows cut to the printable
// width, blank rows at the bottom dropped.
Bytes ExpectedImage(const RasterPage& page, uint32_t printWidth, uint32_t& rows) {
  const uint32_t width = std::min(page.bytesPerLine, printWidth);
  rows = page.height;
  auto blank = [&](uint32_t r) {
    const auto start = page.rows.begin() + static_cast<long>(r) * page.bytesPerLine;
    return std::all_of(start, start + width, [](unsigned char b) { return b == 0; });
  };
  while (rows > 0 && blank(rows - 1)) --rows;
  Bytes packed;
  for (uint32_t r = 0; r < rows; ++r) {
    const auto start = page.rows.begin() + static_cast<long>(r) * page.bytesPerLine;
    packed.insert(packed.end(), start, start + width);
  }
  return packed;
}

struct ChainCase {
  const char* name;
  const char* ppd;
  uint32_t printWidth;
  const char* document;
  const char* mode;
};

void PrintTo(const ChainCase& c, std::ostream* out) {
  *out << c.name;
}

class CupsChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CupsChainTest, PrintedImageMatchesTheCupsRaster) {
  if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
  const ChainCase& c = GetParam();
  ScratchFolder folder;
  const std::string config = MakeCupsfilterConfig(folder);
  const std::string document =
      std::string(c.document) == "receipt" ? SampleReceipt() : FixturePath(c.document);
  const std::string pdf = MakePdf(folder, document);
  ASSERT_TRUE(std::filesystem::exists(pdf));
  const std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}};

  std::vector<std::string> common = {"/usr/sbin/cupsfilter", "-c", config, "-p", BuiltPpd(c.ppd)};
  // A fixed page length, and the scaling and turn that the layout step would add, so
  // that both runs make the same raster.
  const std::string pageSize = "PageSize=Roll" + std::string(c.ppd).substr(4) + "x200mm";
  for (const char* option :
       {"OP_CutterSel=1", c.mode, pageSize.c_str(), "print-scaling=fit", "pdfAutoRotate=false"}) {
    common.push_back("-o");
    common.push_back(option);
  }
  std::vector<std::string> toRaster = common, toPrinter = common;
  toRaster.insert(toRaster.end(), {"-m", "application/vnd.cups-raster", pdf});
  toPrinter.insert(toPrinter.end(), {"-e", "-m", "printer/foo", pdf});
  const FilterRun raster = RunProgram(toRaster, env, {});
  const FilterRun printer = RunProgram(toPrinter, env, {});
  ASSERT_EQ(raster.exitStatus, 0) << raster.err;
  ASSERT_EQ(printer.exitStatus, 0) << printer.err;

  const std::vector<RasterPage> pages = ReadRasterPages(raster.out);
  ASSERT_FALSE(pages.empty());
  const DecodedStream decoded = DecodePrinterStream(printer.out.data(), printer.out.size());
  ASSERT_TRUE(decoded.Ok()) << decoded.errors.front();
  ASSERT_EQ(decoded.pages.size(), pages.size());
  ASSERT_GE(decoded.commands.size(), 2u);
  EXPECT_EQ(decoded.commands.front().text, "ESC @  initialize");
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
  // Each page ends with the PPD's default feed (12 mm) and a partial cut.
  size_t cuts = 0;
  for (size_t i = 1; i < decoded.commands.size(); ++i)
    if (decoded.commands[i].text == "GS V 1  partial cut") {
      ++cuts;
      EXPECT_EQ(decoded.commands[i - 1].text, "ESC J 96  feed 96 dots");
    }
  EXPECT_EQ(cuts, pages.size());

  const bool columns = std::string(c.mode) == "OP_PrinterSpeedSel=1";
  for (size_t p = 0; p < pages.size(); ++p) {
    uint32_t rows = 0;
    const Bytes expected = ExpectedImage(pages[p], c.printWidth, rows);
    ASSERT_GT(rows, 0u) << "page " << p << " printed nothing";
    const DecodedPage& got = decoded.pages[p];
    EXPECT_TRUE(got.cut);
    EXPECT_EQ(got.widthBytes, std::min(pages[p].bytesPerLine, c.printWidth));
    // Column bands are 24 rows high: the rows below the last one are blank.
    const uint32_t bandRows = columns ? (rows + 23) / 24 * 24 : rows;
    ASSERT_EQ(got.rowCount, bandRows) << "page " << p;
    Bytes padded = expected;
    padded.resize(static_cast<size_t>(bandRows) * got.widthBytes, 0);
    EXPECT_BYTES_EQ(padded, got.rows) << "page " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, CupsChainTest,
    ::testing::Values(
        ChainCase{"OnePageRaster", "halv80", 72, "receipt", "OP_PrinterSpeedSel=0"},
        ChainCase{"OnePageColumns", "halv80", 72, "receipt", "OP_PrinterSpeedSel=1"},
        ChainCase{"ThreePagesRaster", "halv80", 72, "three-pages.ps", "OP_PrinterSpeedSel=0"},
        ChainCase{"ThreePagesColumns", "halv80", 72, "three-pages.ps", "OP_PrinterSpeedSel=1"},
        ChainCase{"NarrowPrinter", "halv58", 48, "three-pages.ps", "OP_PrinterSpeedSel=0"},
        ChainCase{"WidePrinter", "halv216", 203, "three-pages.ps", "OP_PrinterSpeedSel=1"}),
    [](const ::testing::TestParamInfo<ChainCase>& param) { return std::string(param.param.name); });

}  // namespace
