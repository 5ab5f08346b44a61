// halvorn-printer-status: asks a receipt printer on raw TCP for its
// real-time status, which prints nothing and moves no paper, and shows it as
// IPP printer-state-reasons.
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
  const int fd = ConnectPrinterSocket(target);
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
