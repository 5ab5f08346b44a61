// halvorn-logo end to end: logos stored through a device and a file, read
// back by the virtual printer, printed by FS p where the filter asks for
// them, kept across the printer's restart; sets and pictures that cannot be
// stored refused with nothing sent; and the pictures of the preview.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "printer_stream.h"
#include "storedlogos/storedlogos.h"
#include "support/picture_support.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace {

// Follows logos from picture to paper by running the real programs: the logo tool encodes
// pictures, the receipt filter asks for one by number, and the virtual printer or the preview
// turns the bytes into a picture whose ink is measured. The printer is a separate process, so a
// test waits for a job's log line before it reads that job's files. Many expected numbers rest on
// the two shared logos, 64 x 16 and 200 x 40 dots, and on a receipt of 16 rows across 576 dots.
const std::string kLogoTool = LOGO_TOOL_PATH;
const std::string kPreview = PREVIEW_PATH;

FilterRun LogoTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kLogoTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {}, {});
}

// With SIGPIPE ignored, for the whole test process from here on, a send to a closed connection
// returns an error instead of killing the tests. The ASSERT checks leave only this helper; the
// calling test runs on.
void SendJob(int port, const Bytes& bytes) {
  signal(SIGPIPE, SIG_IGN);
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A receipt of 16 inked rows across the 80 mm width, by brontel.
Bytes ReceiptWithLogo(const std::string& options) {
  // 72 bytes of 0xFF are 72 x 8 = 576 black dots, so each row has ink from edge to edge.
  const Bytes raster =
      WriteRasterStream({MakePage(72, 16, [](uint32_t, uint32_t) { return 0xFF; })});
  const FilterRun run = RunProgram(FilterArgs(BRONTEL_PATH, options),
                                   {{"PPD", FixturePath("receipt-test.ppd")}}, raster);
  // EXPECT, because the ASSERT macros need a function that returns void.
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

// Logo 2 at the top, and the receipt's 16 rows right below it.
void ExpectLogoTwoAboveTheReceipt(const Picture& paper) {
  ExpectLogoTwoAtTheTop(paper);
  // 40 rows of logo and 16 of receipt make 56; a blank row between them, or after them, would show
  // here.
  ASSERT_EQ(56u, paper.height);
  const Picture::Box receipt = paper.Ink(40, 56);
  EXPECT_EQ(0u, receipt.left);
  EXPECT_EQ(576u, receipt.right);
  // Ink gives rows counted from the top of the paper, not from the start of the range asked for,
  // hence 40 and not 0.
  EXPECT_EQ(40u, receipt.top);
}

TEST(LogoToolTest, StoresTheSameCommandThroughADeviceAndAFile) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  const FilterRun device = LogoTool({"store", "-v", printer.Uri(), logos.first, logos.second});
  ASSERT_EQ(0, device.exitStatus) << device.err;
  const std::string file = folder.Path() + "/logos.bin";
  const FilterRun written = LogoTool({"store", "-o", file, logos.first, logos.second});
  ASSERT_EQ(0, written.exitStatus) << written.err;
  // The tool may exit before the printer has dealt with what it sent, so the logged job is awaited
  // before the printer's files are read.
  ASSERT_TRUE(printer.WaitForJobs(1, 10));
  const std::string command = ReadFile(file);
  EXPECT_EQ(command, ReadFile(printer.Folder() + "/stored-logos.bin"));
  const Bytes sent = printer.Job(1);
  EXPECT_BYTES_EQ(Bytes(command.begin(), command.end()), sent);
  EXPECT_NE(std::string::npos, printer.JobLines()[0].find("stored 2 logos"))
      << printer.JobLines()[0];
  // 64 x 16 dots and 200 x 40: one byte per 8 dots and 4 for each size.
  EXPECT_EQ(3u + 4 + 64 * 2 + 4 + 200 * 5, command.size());
}

TEST(LogoToolTest, RefusesWhatCannotBeStoredAndSendsNothing) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  const std::string tall = BlackPng(folder, "tall.png", 100, 2400);
  // The name ends in .png but the content is text: the refusal must come from the bytes, not from
  // the name.
  const std::string text = folder.Write("notes.png", std::string("not a picture\n"));
  const std::string noise = WriteGrayPng(folder, "noise.png", 300, 300, [](uint32_t x, uint32_t y) {
    return static_cast<unsigned char>((x * 7919 + y * 104729) % 251);
  });
  const std::string png = ReadFile(noise);
  // The first two thirds keep the PNG signature, so this file must be reported as a damaged PNG
  // and not, like notes.png, as no picture at all.
  const std::string cut = folder.Write("cut.png", png.substr(0, png.size() * 2 / 3));
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  // The nine logos are one file named nine times, so repeats count towards the limit of 8. The
  // 1136 bytes are (4 + 64 x 2) + (4 + 200 x 5) = 132 + 1004: the 3 bytes that open the command
  // are not counted against the memory.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"nine logos", std::vector<std::string>(9, logos.first),
       "9 logos: the printer keeps at most 8"},
      {"too high",
       {logos.first, tall},
       "logo 2: 2400 dots high: a stored logo is at most 2304 dots (288 x 8) high (" + tall + ")"},
      {"beyond the memory",
       {"--memory", "1000", logos.first, logos.second},
       "the logos take 1136 bytes: the printer's memory holds 1000"},
      {"no picture", {logos.first, text}, text + ": not a PNG, JPEG or PDF picture"},
      {"a PNG cut short", {cut}, cut + ": the PNG image is cut short or damaged"},
  };
  for (const auto& c : cases) {
    // Each set is tried towards the device and towards a file, since the refusal has to come
    // before either is written to. The file name is the same in every round, so one left behind by
    // an earlier round would fail the later ones too.
    for (const bool toFile : {false, true}) {
      const std::string file = folder.Path() + "/refused.bin";
      std::vector<std::string> args = {"store", "-v", printer.Uri()};
      if (toFile) args = {"store", "-o", file};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const FilterRun run = LogoTool(args);
      EXPECT_EQ(1, run.exitStatus) << c.name;
      EXPECT_NE(std::string::npos, run.err.find("halvorn-logo: " + c.message))
          << c.name << ": " << run.err;
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    }
  }
  // Nothing reached the printer: a last good set arrives as its first job.
  ASSERT_EQ(0, LogoTool({"store", "-v", printer.Uri(), logos.first}).exitStatus);
  ASSERT_TRUE(printer.WaitForJobs(1, 10));
  EXPECT_EQ(1u, printer.JobLines().size());
  EXPECT_NE(std::string::npos, printer.JobLines()[0].find("stored 1 logos"))
      << printer.JobLines()[0];
}

// A device that is no network printer, or one that refuses the
// connection, is named in the error; the logos go nowhere else.
TEST(LogoToolTest, SaysWhichDeviceItCannotReach) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, which lets bind choose a free one; getsockname then reads
  // back which it was.
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
  close(probe);  // a free port that nothing listens on
  for (const std::string& device :
       {std::string("usb://Printer/Receipt"),
        "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port))}) {
    const FilterRun run = LogoTool({"store", "-v", device, logos.first});
    EXPECT_EQ(1, run.exitStatus) << device;
    EXPECT_NE(std::string::npos, run.err.find("halvorn-logo: cannot connect to " + device))
        << run.err;
  }
}

TEST(VirtualPrinterLogoTest, PrintsTheStoredLogoAndKeepsItAcrossARestart) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  const std::string file = folder.Path() + "/logos.bin";
  ASSERT_EQ(0, LogoTool({"store", "-o", file, logos.first, logos.second}).exitStatus);
  const std::string command = ReadFile(file);
  // Made once and sent to both printers, so that a difference between the two prints can only come
  // from the printer.
  const Bytes receipt = ReceiptWithLogo("OP_PrintLogo=2 OP_CutterSel=0");
  const std::string folderPath = folder.Path() + "/printer";
  {
    // The inner scope ends this printer's process before the second one starts on the same folder,
    // which is all that passes from one to the other.
    VirtualPrinter printer(folderPath);
    ASSERT_TRUE(printer.Running());
    SendJob(printer.Port(), Bytes(command.begin(), command.end()));
    ASSERT_TRUE(printer.WaitForJobs(1, 10));
    SendJob(printer.Port(), receipt);
    ASSERT_TRUE(printer.WaitForJobs(2, 10));
    // The logo command was job 1, so the receipt's picture is that of job 2.
    ExpectLogoTwoAboveTheReceipt(ReadPicture(folderPath + "/job-2.png"));
  }
  VirtualPrinter restarted(folderPath);
  ASSERT_TRUE(restarted.Running());
  EXPECT_NE(std::string::npos, ReadFile(folderPath + "/console").find("holds 2 stored logos"));
  SendJob(restarted.Port(), receipt);
  ASSERT_TRUE(restarted.WaitForJobs(3, 10));  // its log goes on; its job numbers start again
  ExpectLogoTwoAboveTheReceipt(ReadPicture(folderPath + "/job-1.png"));
}

TEST(VirtualPrinterLogoTest, PrintsNothingForALogoItDoesNotHold) {
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  // The receipt asks for logo 2 as before, but nothing was stored in this new folder. The job must
  // still be printed and logged, with the missing logo named on its line.
  SendJob(printer.Port(), ReceiptWithLogo("OP_PrintLogo=2 OP_CutterSel=0"));
  ASSERT_TRUE(printer.WaitForJobs(1, 10));
  const std::string line = printer.JobLines()[0];
  EXPECT_NE(std::string::npos,
            line.find("logo 2 is not stored in the printer (it holds 0): nothing printed"))
      << line;
  const Picture paper = ReadPicture(printer.Folder() + "/job-1.png");
  ASSERT_EQ(16u, paper.height);  // the receipt alone, from the top
  EXPECT_EQ(0u, paper.Ink(0, 16).top);
}

TEST(PreviewLogoTest, DrawsTheSetItIsGivenElseABox) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  const std::string set = folder.Path() + "/logos.bin";
  ASSERT_EQ(0, LogoTool({"store", "-o", set, logos.first, logos.second}).exitStatus);
  const std::string job = folder.Write("job.bin", ReceiptWithLogo("OP_PrintLogo=2 OP_CutterSel=0"));
  const std::string drawn = folder.Path() + "/drawn.png", boxed = folder.Path() + "/boxed.png";
  const FilterRun withSet =
      RunProgram({kPreview, "--quiet", "--logos", set, "--png", drawn, job}, {}, {});
  ASSERT_EQ(0, withSet.exitStatus) << withSet.err;
  ExpectLogoTwoAboveTheReceipt(ReadPicture(drawn));
  // The same job without --logos: the stream holds only the number of the logo, not its size, so a
  // box of fixed height takes its place.
  const FilterRun without = RunProgram({kPreview, "--quiet", "--png", boxed, job}, {}, {});
  ASSERT_EQ(0, without.exitStatus) << without.err;
  const Picture box = ReadPicture(boxed);
  EXPECT_EQ(kLogoPlaceholderDots + 16, box.height);
  // One point of the box, a quarter of the way across in the top row, is enough to tell its
  // colour.
  EXPECT_TRUE(box.Blue(576 / 4, 0));
  // A bottom of 0 stands for no ink in these rows: the blue box must not be taken for printed
  // dots.
  EXPECT_FALSE(box.Ink(0, kLogoPlaceholderDots).bottom != 0);
  // A set that is no FS q is refused by name.
  const std::string notSet = folder.Write("not-a-set.bin", std::string("\x1b@"));
  const FilterRun refused = RunProgram({kPreview, "--logos", notSet, job}, {}, {});
  EXPECT_EQ(2, refused.exitStatus);
  EXPECT_NE(std::string::npos, refused.err.find(notSet + " holds no stored logos")) << refused.err;
}

TEST(LogoToolTest, PreviewDrawsEachLogoAsItWillPrint) {
  ScratchFolder folder;
  const LogoFiles logos = TwoLogos(folder);
  const std::string out = folder.Path() + "/preview.png";
  const FilterRun run = LogoTool({"preview", "-m", "58", logos.first, logos.second, "--png", out});
  ASSERT_EQ(0, run.exitStatus) << run.err;
  // The output is bytes and is made a string for the search; empty output gives npos and so fails
  // the check.
  EXPECT_NE(std::string::npos,
            run.out.size()
                ? std::string(run.out.begin(), run.out.end()).find("logo 2: 200 x 40 dots")
                : std::string::npos);
  const Picture picture = ReadPicture(out);
  ASSERT_EQ(384u, picture.width);  // the 58 mm model
  // The first logo is 16 rows high, so row 16 parts the two; the second may start lower, which is
  // why only its height is checked.
  const Picture::Box first = picture.Ink(0, 16), second = picture.Ink(16, picture.height);
  // Logos are centred on the paper: (384 - 64) / 2 = 160 dots to the left of the first, (384 -
  // 200) / 2 = 92 of the second.
  EXPECT_EQ((384u - 64) / 2, first.left);
  EXPECT_EQ(64u, first.right - first.left);
  EXPECT_EQ(16u, first.bottom);
  EXPECT_EQ((384u - 200) / 2, second.left);
  EXPECT_EQ(40u, second.bottom - second.top);
  // An incomplete command line gives status 2, while the width of 60 on the next line gives 1, as
  // refused logos do.
  EXPECT_EQ(2, LogoTool({"preview", logos.first}).exitStatus);  // no --png
  EXPECT_EQ(1, LogoTool({"preview", "-m", "60", logos.first, "--png", out}).exitStatus);
}

// Logo data that holds the bytes of a status request (DLE EOT 1), in the
// second image of the set: the printer follows the command's images and
// answers nothing.
TEST(VirtualPrinterLogoTest, FollowsEveryImageOfTheCommandAndAnswersNoStatusInside) {
  // The request sits in the second image because a printer that measured only the first would take
  // the rest for commands.
  std::vector<LogoImage> set(2);
  set[0] = {8, 8, Bytes(8, 0xFF)};
  set[1] = {8, 24, Bytes(24, 0)};
  // Columns are sent top to bottom, 8 dots a byte, the upper dot in the high bit. Row 3 is bit 4
  // of byte 0 (10), row 13 is bit 2 of byte 1 (04), row 23 is bit 0 of byte 2 (01).
  for (const uint32_t row : {3u, 13u, 23u}) set[1].rows[row] = 0xFF;  // each column: 10 04 01
  const Bytes command = EncodeLogoSet(set);
  // Makes sure the encoder really produced the request bytes; without them the test would pass and
  // prove nothing.
  ASSERT_EQ(Bytes({0x10, 0x04, 0x01}), Bytes(command.end() - 3, command.end()));
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  const int fd = ConnectLoopback(printer.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(command.size()), send(fd, command.data(), command.size(), 0));
  // Ends only the sending side, so an answer could still arrive. The recv below then returns 0
  // when the printer closes without a word, and 1 if it answered.
  shutdown(fd, SHUT_WR);
  unsigned char answer;
  EXPECT_EQ(0, recv(fd, &answer, 1, 0)) << "the printer answered a status request inside logo data";
  close(fd);
  ASSERT_TRUE(printer.WaitForJobs(1, 10));
  EXPECT_NE(std::string::npos, printer.JobLines()[0].find("0 status requests; starts with FS q 2"))
      << printer.JobLines()[0];
}

}  // namespace
