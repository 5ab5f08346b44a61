// The virtual printer on its own: what it keeps of each job, its answers to
// status requests, and the back-pressure of a slow printer on the filter;
// and the status query that reads those answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jobcontrol/jobcontrol.h"
#include "printer_stream.h"
#include "printerstatus/printerstatus.h"
#include "support/test_support.h"
#include "support/virtual_printer_support.h"

namespace {

Bytes BrontelOutput(const std::string& options, const Bytes& raster) {
  const FilterRun run = RunProgram(FilterArgs(BRONTEL_PATH, options),
                                   {{"PPD", FixturePath("receipt-test.ppd")}}, raster);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run.out;
}

void SendJob(int port, const Bytes& bytes) {
  signal(SIGPIPE, SIG_IGN);  // a printer may hang up first
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The answers that come back within the time, byte by byte.
Bytes Answers(int fd, size_t expected, int timeoutMs) {
  Bytes answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (answers.size() < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    unsigned char byte;
    if (recv(fd, &byte, 1, 0) != 1) break;
    answers.push_back(byte);
  }
  return answers;
}

TEST(VirtualPrinterTest, KeepsAndDecodesEachJobAndServesOnAfterABadOne) {
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer");
  ASSERT_TRUE(printer.Running());
  const Bytes receipt = BrontelOutput("OP_CutterSel=1 OP_CashboxSel=1 OP_BeeperSel=2",
                                      WriteRasterStream({RandomPage(72, 100, 3)}));
  SendJob(printer.Port(), receipt);
  SendJob(printer.Port(), B({0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x48}));  // cut short
  SendJob(printer.Port(), receipt);
  ASSERT_TRUE(printer.WaitForJobs(3, 20));

  const std::vector<std::string> lines = printer.JobLines();
  EXPECT_EQ(lines[0],
            "job 1: " + std::to_string(receipt.size()) +
                " bytes, 1 pieces of paper, 1 cuts, 1 drawer pulses, 1 beeps, 0 status requests; "
                "starts with ESC @  initialize; ends with ESC @  initialize; no problems");
  EXPECT_NE(lines[1].find("problems: offset 2: command cut short"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].substr(lines[2].find(':')), lines[0].substr(lines[0].find(':')));
  EXPECT_BYTES_EQ(receipt, printer.Job(1));
  EXPECT_BYTES_EQ(receipt, printer.Job(3));
  const std::string commands = ReadFile(printer.Folder() + "/job-1.txt");
  EXPECT_EQ(commands.rfind("00000000  ESC @  initialize\n", 0), 0u) << commands;
  EXPECT_NE(commands.find("GS v 0 0  raster image 72 bytes x"), std::string::npos);
  EXPECT_GT(std::filesystem::file_size(printer.Folder() + "/job-1.png"), 100u);
  EXPECT_NE(ReadFile(printer.Folder() + "/job-2.txt").find("problem: offset 2"), std::string::npos);
}

// Bytes that look like DLE EOT inside image data are pixels, not requests.
TEST(VirtualPrinterTest, AnswersOnlyTheStatusRequestsBetweenCommands) {
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer", {"--status", "paper-out"});
  ASSERT_TRUE(printer.Running());
  const int fd = ConnectLoopback(printer.Port());
  ASSERT_GE(fd, 0);
  const Bytes stream =
      Concat({B(CmdInitialize), B({0x1D, 0x76, 0x30, 0x00, 0x03, 0x00, 0x01, 0x00}),
              B({0x10, 0x04, 0x01}), B({0x10, 0x04, 0x04}), B(CmdInitialize)});
  ASSERT_EQ(send(fd, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  EXPECT_BYTES_EQ(B({0x7E}), Answers(fd, 2, 1000));
  close(fd);
  ASSERT_TRUE(printer.WaitForJobs(1, 10));
  EXPECT_NE(printer.JobLines()[0].find("1 status requests"), std::string::npos);
}

struct StatusRun {
  int exitStatus;
  std::string reasons;
};

StatusRun QueryStatus(const std::string& target) {
  const FilterRun run = RunProgram({PRINTER_STATUS_PATH, "--timeout", "1000", target}, {}, {});
  std::string text(run.out.begin(), run.out.end());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return {run.exitStatus, text};
}

TEST(PrinterStatusTest, ReportsEachStateAsItChanges) {
  ScratchFolder folder;
  VirtualPrinter printer(folder.Path() + "/printer", {"--status", "cover-open"});
  ASSERT_TRUE(printer.Running());
  const StatusRun atStart = QueryStatus(printer.Uri());
  EXPECT_EQ(atStart.exitStatus, 0);
  EXPECT_EQ(atStart.reasons, "cover-open");
  const struct {
    const char* state;
    const char* reasons;
  } cases[] = {
      {"paper-out", "media-empty"}, {"paper-near-end", "media-low"},
      {"online", "none"},           {"cover-open", "cover-open"},
      {"online", "none"},
  };
  for (const auto& c : cases) {
    printer.SetStatus(c.state);
    const StatusRun run = QueryStatus("127.0.0.1:" + std::to_string(printer.Port()));
    EXPECT_EQ(run.exitStatus, 0) << c.state;
    EXPECT_EQ(run.reasons, c.reasons) << c.state;
  }
  // Asking printed nothing: no job was kept.
  EXPECT_TRUE(printer.JobLines().empty());
}

TEST(PrinterStatusTest, DecodesCombinedBitsAndRejectsOtherBytes) {
  const struct {
    unsigned char answers[3];
    const char* reasons;
  } cases[] = {
      {{0x12, 0x12, 0x12}, "none"},        {{0x1A, 0x36, 0x7E}, "media-empty,cover-open"},
      {{0x12, 0x12, 0x1E}, "media-low"},   {{0x1A, 0x12, 0x12}, "offline"},
      {{0x1A, 0x32, 0x12}, "media-empty"},  // stopped at the paper end
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusReasons(DecodeStatusAnswers(c.answers)), c.reasons) << c.reasons;
  for (unsigned char byte : {0x00, 0xFF, 0x10, 0x02, 0x92})
    EXPECT_FALSE(IsStatusAnswer(byte)) << int(byte);
}

TEST(PrinterStatusTest, FailsClearlyWithoutAnAnswer) {
  // A port that takes the connection and never answers, and one that refuses it.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 1), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silentTarget = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const FilterRun noAnswer =
      RunProgram({PRINTER_STATUS_PATH, "--timeout", "300", silentTarget}, {}, {});
  EXPECT_EQ(noAnswer.exitStatus, 1);
  EXPECT_NE(noAnswer.err.find("gave no status answer"), std::string::npos) << noAnswer.err;
  close(silent);
  const FilterRun refused = RunProgram({PRINTER_STATUS_PATH, silentTarget}, {}, {});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("cannot connect"), std::string::npos) << refused.err;
}

// A loopback socket bound to a free port, listening when asked; its port.
int LoopbackSocket(bool listening, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 8) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

// Every way the tools name a network printer reaches it; a port that
// refuses the connection or is no number gives -1.
TEST(ConnectPrinterSocketTest, TakesEachFormOfTheTargetAndFailsWithoutAPrinter) {
  int port = 0;
  const int listener = LoopbackSocket(true, port);
  ASSERT_GE(listener, 0);
  const std::string p = std::to_string(port);
  for (const std::string& target :
       {"socket://127.0.0.1:" + p, "127.0.0.1:" + p, "socket://127.0.0.1:" + p + "/raw?wait=no",
        "[127.0.0.1]:" + p, "socket://[127.0.0.1]:" + p}) {
    const int fd = ConnectPrinterSocket(target);
    ASSERT_GE(fd, 0) << target;
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << target;
    close(accepted);
    close(fd);
  }
  close(listener);
  int closedPort = 0;
  close(LoopbackSocket(false, closedPort));
  for (const std::string& target :
       {"socket://127.0.0.1:" + std::to_string(closedPort), std::string("127.0.0.1:no-port")})
    EXPECT_EQ(-1, ConnectPrinterSocket(target)) << target;
}

struct SocketRun {
  Bytes received;
  long peakKb = 0;  // the largest resident size seen while it ran
  double seconds = 0;
};

// Linux only: elsewhere there is no /proc to read, and the bound is not checked.
long ResidentPeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// brontel with its output on a connection to the printer, as CUPS's socket
// backend would carry it. Its peak memory is read from /proc while it runs:
// the rusage of a spawned child also counts the parent it was spawned from.
SocketRun RunBrontelIntoPrinter(const VirtualPrinter& printer, size_t jobNumber,
                                const std::string& rasterPath) {
  SocketRun result;
  const int fd = ConnectLoopback(printer.Port());
  EXPECT_GE(fd, 0);
  // A small send buffer, so that the printer's pace reaches the filter at
  // once rather than after the megabytes a socket buffer can grow to.
  const int sendBuffer = 16384;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  std::vector<std::string> argv = FilterArgs(BRONTEL_PATH, "OP_CutterSel=1", rasterPath);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::string ppd = "PPD=" + FixturePath("receipt-test.ppd");
  // Without a quarantine a sanitized filter reuses freed pages as it would otherwise.
  std::string asan = std::string("ASAN_OPTIONS=") +
                     (std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                     ":quarantine_size_mb=0";
  char* env[] = {ppd.data(), asan.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    result.peakKb = std::max(result.peakKb, ResidentPeakKb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(printer.WaitForJobs(jobNumber, 60));
  result.received = printer.Job(static_cast<int>(jobNumber));
  return result;
}

// A printer slower than the filter holds it back through TCP; the filter
// waits, holding one page, rather than gathering its output in memory.
TEST(VirtualPrinterTest, SlowPrinterHoldsTheFilterBackAtOnePage) {
  ScratchFolder folder;
  std::vector<TestPage> pages;
  // Pages of 1.7 MB, well above what the allocator's habits move the
  // resident size by.
  for (uint32_t seed = 1; seed <= 4; ++seed) pages.push_back(RandomPage(72, 24000, seed));
  const Bytes raster = WriteRasterStream(pages);
  const Bytes expected = BrontelOutput("OP_CutterSel=1", raster);
  const std::string onePage = folder.Write("one.ras", WriteRasterStream({pages[0]}));
  const std::string fourPages = folder.Write("four.ras", raster);

  VirtualPrinter slow(folder.Path() + "/printer", {"--rows-per-second", "24000"});
  ASSERT_TRUE(slow.Running());
  const SocketRun single = RunBrontelIntoPrinter(slow, 1, onePage);
  const SocketRun heldBack = RunBrontelIntoPrinter(slow, 2, fourPages);
  EXPECT_BYTES_EQ(expected, heldBack.received);
  // 96000 rows and their feeds take the printer four seconds; the filter can
  // only be done once nearly all of it is in.
  EXPECT_GT(heldBack.seconds, 3.0);
  const long pageKb = 72 * 24000 / 1024;
#if !defined(__linux__)
  GTEST_SKIP() << "the resident size is read from /proc, which only Linux has";
#endif
  ASSERT_GT(single.peakKb, pageKb);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer maps each large block afresh, with its shadow, so the
  // resident size follows its allocator rather than the filter; the release
  // build checks the bound.
  GTEST_SKIP() << "resident size under AddressSanitizer: four pages " << heldBack.peakKb
               << " KiB, one page " << single.peakKb << " KiB";
#endif
  EXPECT_LT(heldBack.peakKb, single.peakKb + pageKb)
      << "four pages " << heldBack.peakKb << " KiB, one page " << single.peakKb << " KiB";
}

}  // namespace
