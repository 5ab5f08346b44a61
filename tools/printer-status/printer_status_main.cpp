// halvorn-printer-status: asks a receipt printer on raw TCP for its
// real-time status, which prints nothing and moves no paper, and shows it as
// IPP printer-state-reasons.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobcontrol/jobcontrol.h"
#include "printerstatus/printerstatus.h"

namespace {

void Usage(FILE* to) {
  std::fputs(
      "Usage: halvorn-printer-status [--timeout MS] [socket://]HOST[:PORT]\n"
      "Prints the printer's state reasons (media-empty, media-low, cover-open,\n"
      "offline, or none). Exits 1 when the printer does not answer.\n",
      to);
}

// A connected TCP socket to HOST[:PORT], or -1.
int Connect(std::string target) {
  if (target.rfind("socket://", 0) == 0) target.erase(0, 9);
  target = target.substr(0, target.find_first_of("/?"));
  std::string port = "9100";
  const size_t colon = target.rfind(':');
  if (colon != std::string::npos && target.find(']') == std::string::npos) {
    port = target.substr(colon + 1);
    target.erase(colon);
  }
  if (target.size() > 2 && target.front() == '[' && target.back() == ']')
    target = target.substr(1, target.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(target.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char* argv[]) {
  int timeoutMs = 2000;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      timeoutMs = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg.empty() || arg[0] == '-' || !target.empty()) {
      Usage(stderr);
      return 2;
    } else {
      target = arg;
    }
  }
  if (target.empty()) {
    Usage(stderr);
    return 2;
  }
  // A printer that drops the connection must not end the tool with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const int fd = Connect(target);
  if (fd < 0) {
    std::fprintf(stderr, "halvorn-printer-status: cannot connect to %s: %s\n", target.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The requests go out through the printer command sink, like every command.
  CommandOutput = fdopen(dup(fd), "w");
  PrinterStatus status;
  const bool answered = CommandOutput && QueryPrinterStatus(fd, timeoutMs, status);
  if (CommandOutput) std::fclose(CommandOutput);
  close(fd);
  if (!answered) {
    std::fprintf(stderr, "halvorn-printer-status: %s gave no status answer\n", target.c_str());
    return 1;
  }
  std::printf("%s\n", StatusReasons(status).c_str());
  return 0;
}
