// Starting and reading the virtual printer for tests.
#include "support/virtual_printer_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

// Runs the virtual printer as a child process and reads what it leaves in its folder. The
// constructor makes the folder first, since the console file lies there, asks for port 0 and polls
// that file for the port the printer got. Log, job and status files in the same folder then link
// test and printer, until the destructor stops the process.
VirtualPrinter::VirtualPrinter(const std::string& folder, const std::vector<std::string>& options)
    : folder_(folder) {
  std::filesystem::create_directories(folder_);
  std::vector<std::string> argv = {VIRTUAL_PRINTER_PATH, "--port", "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(folder_);
  const std::string console = folder_ + "/console";
  pid_ = StartServer(VIRTUAL_PRINTER_PATH, argv, {"PATH=/usr/bin:/bin"}, console);

  // It names its port first thing; bounded wait.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  // 100 tries with 50 ms between them give about five seconds; after that, or when the start
  // failed, port_ stays 0 and Running() is false.
  for (int attempt = 0; pid_ > 0 && attempt < 100 && port_ == 0; ++attempt) {
    std::smatch match;
    const std::string text = ReadFile(console);
    if (std::regex_search(text, match, listening))
      port_ = std::stoi(match[1]);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

VirtualPrinter::~VirtualPrinter() {
  StopServer(pid_);
}

std::vector<std::string> VirtualPrinter::JobLines() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ + "/printer.log");
  for (std::string line; std::getline(log, line);)
    if (line.rfind("job ", 0) == 0) lines.push_back(line);
  return lines;
}

bool VirtualPrinter::WaitForJobs(size_t count, int timeoutSeconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // The jobs are counted before the clock is read, so a timeout of 0 still succeeds when they are
  // already logged.
  while (JobLines().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Bytes VirtualPrinter::Job(int number) const {
  const std::string text = ReadFile(folder_ + "/job-" + std::to_string(number) + ".bin");
  return Bytes(text.begin(), text.end());
}

void VirtualPrinter::SetStatus(const std::string& state) const {
  // Written whole under another name, so that the printer never reads half of it.
  const std::string file = folder_ + "/status";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(file + ".new") << state << "\n";
  std::filesystem::rename(file + ".new", file);
}

// The caller owns the descriptor and must close it.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}
