// Documents laid out in a real word processor, LibreOffice Writer (flat ODF
// written here), printed as it prints them (`soffice --headless --pt QUEUE`)
// to the classic queues and to the printer application's driverless queue,
// and judged on the printer's bytes: the whole width, at 1:1 or fitted, every
// line there, one piece, no blank paper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/cups_support.h"
#include "printer_stream.h"
#include "printerapp/app_support.h"

namespace {

namespace fs = std::filesystem;

constexpr double kDotsPerMm = 203 / 25.4;
constexpr const char* kSoffice = "/usr/bin/soffice";

// A paragraph of the document: its text, and whether it is centred or set
// to the right margin (else it starts at the left margin).
enum class Align { Left, Centre, Right };
struct Paragraph {
  std::string text;
  Align align;
};

// A document as Writer lays it out: its paper, its side margins, and its
// paragraphs in 10 point type (the first, the shop's name, in 14 point).
struct Document {
  const char* name;
  double widthMm, heightMm, sideMarginMm;
  std::vector<Paragraph> paragraphs;
};

// A till receipt: the shop's name centred, then items with their prices
// set to the right margin, a left-aligned line among them. Every price
// ends in 0, whose right edge is that of its cell (a 1 stands back from it).
std::vector<Paragraph> Receipt(int items) {
  std::vector<Paragraph> paragraphs = {{"HALVORN CAFE", Align::Centre}, {"No. 0042", Align::Left}};
  for (int i = 1; i <= items; ++i)
    paragraphs.push_back({"Item " + std::to_string(i) + "  " + std::to_string(i % 9 + 1) + "." +
                              std::to_string(i % 9 + 1) + "0",
                          Align::Right});
  paragraphs.push_back({"TOTAL 42.40", Align::Right});
  return paragraphs;
}

// The document as flat ODF (one XML file, which Writer opens as it is).
std::string FlatOdt(const Document& document) {
  const auto mm = [](double value) { return std::to_string(value) + "mm"; };
  std::string body;
  for (size_t i = 0; i < document.paragraphs.size(); ++i) {
    const Paragraph& p = document.paragraphs[i];
    const char* style = p.align == Align::Centre ? "C" : p.align == Align::Right ? "R" : "L";
    body += std::string("<text:p text:style-name=\"") + (i == 0 ? "Title" : style) + "\">" +
            p.text + "</text:p>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"\n"
         " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\"\n"
         " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"\n"
         " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"\n"
         " office:version=\"1.3\" office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
         "<office:automatic-styles>\n"
         "<style:page-layout style:name=\"page\"><style:page-layout-properties fo:page-width=\"" +
         mm(document.widthMm) + "\" fo:page-height=\"" + mm(document.heightMm) +
         "\" fo:margin-top=\"4mm\" fo:margin-bottom=\"4mm\" fo:margin-left=\"" +
         mm(document.sideMarginMm) + "\" fo:margin-right=\"" + mm(document.sideMarginMm) +
         "\"/></style:page-layout>\n"
         "<style:style style:name=\"Title\" style:family=\"paragraph\">"
         "<style:paragraph-properties fo:text-align=\"center\"/>"
         "<style:text-properties style:font-name=\"DejaVu Sans\" "
         "fo:font-size=\"14pt\"/></style:style>\n"
         "<style:style style:name=\"C\" style:family=\"paragraph\">"
         "<style:paragraph-properties fo:text-align=\"center\"/>"
         "<style:text-properties style:font-name=\"DejaVu Sans\" "
         "fo:font-size=\"10pt\"/></style:style>\n"
         "<style:style style:name=\"R\" style:family=\"paragraph\">"
         "<style:paragraph-properties fo:text-align=\"end\"/>"
         "<style:text-properties style:font-name=\"DejaVu Sans\" "
         "fo:font-size=\"10pt\"/></style:style>\n"
         "<style:style style:name=\"L\" style:family=\"paragraph\">"
         "<style:paragraph-properties fo:text-align=\"start\"/>"
         "<style:text-properties style:font-name=\"DejaVu Sans\" "
         "fo:font-size=\"10pt\"/></style:style>\n"
         "</office:automatic-styles>\n"
         "<office:master-styles><style:master-page style:name=\"Standard\" "
         "style:page-layout-name=\"page\"/></office:master-styles>\n"
         "<office:body><office:text>\n" +
         body + "</office:text></office:body></office:document>\n";
}

// The printed lines of a piece: the runs of inked rows, and how far each
// reaches to the left and the right.
struct PrintedLine {
  uint32_t top = 0, bottom = 0;
  uint32_t left = UINT32_MAX, right = 0;
};
std::vector<PrintedLine> PrintedLines(const DecodedPage& piece) {
  std::vector<PrintedLine> lines;
  bool previous = false;
  for (uint32_t r = 0; r < piece.rowCount; ++r) {
    bool inked = false;
    for (uint32_t x = 0; x < piece.widthBytes * 8; ++x) {
      if (!Dot(piece.rows, piece.widthBytes, r, x)) continue;
      if (!previous && !inked) lines.push_back({r, r});
      inked = true;
      lines.back().left = std::min(lines.back().left, x);
      lines.back().right = std::max(lines.back().right, x);
    }
    if (inked) lines.back().bottom = r;
    previous = inked;
  }
  return lines;
}

// Where a document's paragraphs must land on the head: the page at scale
// (1 at 1:1), its middle on the head's middle.
struct Expected {
  double scale;
  uint32_t headDots;
};

// Writer and the queues it prints to: one private scheduler with a classic
// queue per model (a file device each) and a driverless queue on the
// printer application, and one LibreOffice profile for every document
// (its first start is slow).
class WriterPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSoffice, X_OK) != 0)
      GTEST_SKIP() << "needs LibreOffice Writer (libreoffice-writer)";
    if (!HaveDocumentFilters()) GTEST_SKIP() << kNeedsDocumentFilters;
    ASSERT_TRUE(scheduler_.Running());
    ASSERT_TRUE(app_.Running());
    for (const char* model : {"halv58", "halv80"}) {
      const FilterRun add =
          scheduler_.Tool("lpadmin", {"-p", model, "-E", "-v", "file:" + Output(model), "-m",
                                      std::string("halvorn/") + model + ".ppd"});
      ASSERT_EQ(add.exitStatus, 0) << add.err;
    }
    ASSERT_TRUE(app_.AddPrinter("receipt", "halvorn_80", AppOutput())) << app_.Log();
    const FilterRun add = scheduler_.Tool(
        "lpadmin",
        {"-p", "driverless", "-E", "-v", app_.PrinterUri("receipt"), "-m", "everywhere"});
    ASSERT_EQ(add.exitStatus, 0) << add.err;
    // Ready once cupsd has made the queue's PPD from the application's attributes.
    bool ready = false;
    for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
      ready = scheduler_.ErrorLog().find("Printer \"driverless\" is now available.") !=
              std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << scheduler_.ErrorLog();
  }

  std::string Output(const std::string& queue) const {
    return folder_.Path() + "/" + queue + ".bin";
  }
  std::string AppOutput() const { return folder_.Path() + "/app-out"; }

  // Prints the document from Writer to the queue; what the printer got.
  Bytes PrintFromWriter(const Document& document, const std::string& queue) {
    const std::string file = folder_.Write(std::string(document.name) + ".fodt", FlatOdt(document));
    const bool driverless = queue == "driverless";
    if (driverless && fs::exists(AppOutput()))
      for (const auto& entry : fs::directory_iterator(AppOutput())) fs::remove(entry.path());
    else
      fs::remove(Output(queue));
    const int jobsBefore = Jobs();
    const FilterRun run = RunProgram({kSoffice, "-env:UserInstallation=file://" + profile_.Path(),
                                      "--headless", "--pt", queue, file},
                                     {{"CUPS_SERVER", scheduler_.Server()},
                                      {"HOME", profile_.Path()},
                                      {"PATH", "/usr/bin:/bin"},
                                      {"SAL_USE_VCLPLUGIN", "svp"}},
                                     {});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // soffice hands the job to cupsd and ends; the job prints after.
    const int job = jobsBefore + 1;
    for (int attempt = 0; attempt < 600 && Jobs() < job; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(scheduler_.WaitForJobEnd(job, 120), IPP_JSTATE_COMPLETED) << scheduler_.ErrorLog();
    if (!driverless) return ToBytes(ReadFile(Output(queue)));
    EXPECT_EQ(app_.WaitForJob("receipt", ++appJobs_, 60), IPP_JSTATE_COMPLETED) << app_.Log();
    return PrintedJob(AppOutput());
  }

  // The jobs the scheduler has had.
  int Jobs() const {
    const std::string log = scheduler_.ErrorLog();
    int jobs = 0;
    for (size_t at = log.find("] Queued on "); at != std::string::npos;
         at = log.find("] Queued on ", at + 1))
      ++jobs;
    return jobs;
  }

  static Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  ScratchFolder folder_;
  ScratchFolder profile_;
  PrivateScheduler scheduler_{folder_};
  PrinterApp app_{folder_.Path() + "/app"};
  int appJobs_ = 0;
};

// Till receipts, a kitchen ticket and an A4 letter from Writer, each
// judged by where its lines land: a document laid out on the roll's 80 mm
// prints at 1:1 with its middle on the head (the side strips the head cannot
// reach lost evenly, the prices at the right margin whole, the centred name
// centred); a page wider than the roll is fitted whole. Every line there,
// in one piece, with no blank paper above it.
TEST_F(WriterPrintTest, DocumentsPrintWholeOnTheHead) {
  const Expected oneToOne80{1, 576};
  const struct {
    Document document;
    const char* queue;
    Expected expected;
  } cases[] = {
      {{"till-receipt", 80, 200, 6, Receipt(25)}, "halv80", oneToOne80},
      {{"kitchen-ticket", 80, 120, 5, Receipt(8)}, "halv80", oneToOne80},
      {{"a4-letter", 210, 297, 20, Receipt(20)}, "halv80", {576 / (210 * kDotsPerMm), 576}},
      {{"till-receipt-58", 80, 200, 6, Receipt(25)}, "halv58", {384 / (80 * kDotsPerMm), 384}},
      {{"till-receipt-driverless", 80, 200, 6, Receipt(25)}, "driverless", oneToOne80},
      {{"long-receipt-driverless", 80, 400, 6, Receipt(60)}, "driverless", oneToOne80},
      {{"very-long-receipt-driverless", 80, 1500, 6, Receipt(230)}, "driverless", oneToOne80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document.name) + " to " + c.queue);
    const Bytes printed = PrintFromWriter(c.document, c.queue);
    const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
    ASSERT_TRUE(decoded.Ok()) << (decoded.errors.empty() ? "" : decoded.errors.front());
    std::vector<DecodedPage> pieces;
    for (const DecodedPage& page : decoded.pages)
      if (page.rowCount > 0 && InkOf(page.rows, page.widthBytes, page.rowCount).Any())
        pieces.push_back(page);
    ASSERT_EQ(pieces.size(), 1u) << "one piece";
    const DecodedPage& piece = pieces[0];
    EXPECT_EQ(piece.widthBytes * 8, c.expected.headDots);
    const std::vector<PrintedLine> lines = PrintedLines(piece);
    ASSERT_EQ(lines.size(), c.document.paragraphs.size()) << "every line there";
    // The page's x (from its left edge, in mm) on the head, in dots.
    const double pageDots = c.document.widthMm * kDotsPerMm * c.expected.scale;
    const auto onHead = [&](double mm) {
      return mm * kDotsPerMm * c.expected.scale - (pageDots - c.expected.headDots) / 2;
    };
    const double left = onHead(c.document.sideMarginMm);
    const double right = onHead(c.document.widthMm - c.document.sideMarginMm);
    const double slack = 3 * c.expected.scale + 2;  // a glyph's side bearing, a dot of rounding
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + c.document.paragraphs[i].text);
      const PrintedLine& line = lines[i];
      EXPECT_LT(line.right, c.expected.headDots - 1) << "nothing cut at the right";
      switch (c.document.paragraphs[i].align) {
        case Align::Left:
          EXPECT_NEAR(line.left, left, slack);
          break;
        case Align::Right:
          EXPECT_NEAR(line.right, right, slack);
          break;
        case Align::Centre:
          EXPECT_NEAR((line.left + line.right) / 2.0, c.expected.headDots / 2.0, slack);
          break;
      }
    }
    // No more paper above the first line than the document's 4 mm top margin.
    EXPECT_LE(lines.front().top, 4 * kDotsPerMm * c.expected.scale + 16) << "blank paper above";
  }
}

}  // namespace
