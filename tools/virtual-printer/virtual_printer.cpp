// halvorn-virtual-printer: a raw TCP (AppSocket) receipt printer that prints
// onto files. Each connection is one job; it keeps the bytes, the decoded
// commands and a picture of the paper, and behaves like a printer on the
// wire: a print speed, a small receive buffer, real-time status answers,
// and faults on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printer_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopRequested = 0;
extern "C" void OnStop(int) {
  stopRequested = 1;
}

// A real printer's receive buffer; what it cannot take waits in the sender.
constexpr int kReceiveBuffer = 4096;

struct Settings {
  std::string folder;
  std::string address = "127.0.0.1";
  int port = 9100;
  double rowsPerSecond = 0;  // 0: as fast as the bytes come
  std::string status = "online";
  size_t closeAfter = 0;  // 0: never
  double stallSeconds = 0;
  size_t stallAfter = 0;
  double refuseSeconds = 0;
  long faultyJobs = -1;  // connections the faults may hit; -1: all
};

// The answers to DLE EOT 1 to 4 in each state, in the usual bit layout:
// bits 1 and 4 always set; n=1 bit 3 offline; n=2 bit 2 cover open, bit 5
// stopped at paper end; n=4 bits 2-3 paper near end, bits 5-6 paper end.
struct StatusState {
  const char* name;
  unsigned char answers[4];
};
constexpr StatusState kStates[] = {
    {"online", {0x12, 0x12, 0x12, 0x12}},
    {"cover-open", {0x1A, 0x16, 0x12, 0x12}},
    {"paper-near-end", {0x12, 0x12, 0x12, 0x1E}},
    {"paper-out", {0x1A, 0x32, 0x12, 0x7E}},
};

const StatusState* FindState(const std::string& name) {
  for (const StatusState& state : kStates)
    if (name == state.name) return &state;
  return nullptr;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return text;
}

class Printer {
 public:
  explicit Printer(Settings settings) : settings_(std::move(settings)) {}

  bool Start() {
    log_.open(settings_.folder + "/printer.log", std::ios::app);
    if (!log_) return Fail("cannot write " + settings_.folder + "/printer.log");
    if (!FindState(settings_.status)) return Fail("unknown state " + settings_.status);
    state_ = FindState(settings_.status);
    std::ofstream(StatusFile()) << state_->name << "\n";
    LoadStoredLogos();

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen, so that every connection starts with the small window.
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings_.port));
    if (inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1)
      return Fail("not an IPv4 address: " + settings_.address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return Fail("cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                  ": " + std::strerror(errno));
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    Log("listening on " + settings_.address + ":" + std::to_string(ntohs(address.sin_port)));
    // Bound but not listening: the system refuses connections meanwhile.
    if (settings_.refuseSeconds > 0) {
      Log("refusing connections for " + Number(settings_.refuseSeconds) + " s");
      if (!Pause(settings_.refuseSeconds)) return true;
    }
    if (listen(listener_, 8) != 0) return Fail(std::string("listen: ") + std::strerror(errno));
    return true;
  }

  void Serve() {
    while (!stopRequested) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ServeConnection(connection);
    }
    close(listener_);
  }

 private:
  bool Fail(const std::string& message) {
    std::fprintf(stderr, "halvorn-virtual-printer: %s\n", message.c_str());
    return false;
  }

  void Log(const std::string& line) {
    std::printf("halvorn-virtual-printer: %s\n", line.c_str());
    std::fflush(stdout);
    if (log_) log_ << line << std::endl;
  }

  static std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
  }

  std::string StatusFile() const { return settings_.folder + "/status"; }
  std::string LogosFile() const { return settings_.folder + "/stored-logos.bin"; }

  // What an earlier FS q stored survives a restart, as in a printer's
  // memory; without it the printer holds no logo.
  void LoadStoredLogos() {
    std::string problem;
    if (access(LogosFile().c_str(), F_OK) != 0) return;
    if (ReadStoredLogos(LogosFile(), logos_, problem))
      Log("holds " + std::to_string(logos_.size()) + " stored logos");
    else
      Log("problem: " + problem + "; holds no stored logos");
  }

  // Keeps the job's FS q command as it came, written whole before it
  // replaces the last one.
  void KeepStoredLogos(const std::vector<unsigned char>& received, const DecodedStream& stream) {
    logos_ = stream.storedLogos;
    const std::string temporary = LogosFile() + ".new";
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(received.data() + stream.storeOffset),
               static_cast<std::streamsize>(stream.storeLength));
    std::rename(temporary.c_str(), LogosFile().c_str());
  }

  // The state may be changed while the printer runs by writing its name
  // into the status file.
  const StatusState& CurrentState() {
    std::ifstream file(StatusFile());
    std::string name;
    std::getline(file, name);
    if (const StatusState* state = FindState(Trimmed(name))) {
      if (state != state_) Log(std::string("status now ") + state->name);
      state_ = state;
    }
    return *state_;
  }

  // Sleeps, waking for a stop; false when stopped.
  static bool Pause(double seconds) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (!stopRequested && Clock::now() < until)
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
    return !stopRequested;
  }

  // Whether a fault may hit this connection: one that a fault hit before,
  // or, while fewer than K were hit, any (a status request's connection,
  // which no fault reaches, is not counted).
  bool FaultsApply(bool hitBefore) const {
    return hitBefore || settings_.faultyJobs < 0 || faultsHit_ < settings_.faultyJobs;
  }

  // Follows command boundaries as bytes arrive, so that a status request is
  // told from image data that happens to hold the same bytes.
  struct Scanner {
    size_t skip = 0;
    unsigned char head[8];
    size_t headLength = 0;
    uint64_t rows = 0;
    uint32_t logoImagesLeft = 0;  // of an FS q, each behind its 4 size bytes
  };

  void Scan(Scanner& scanner, const unsigned char* bytes, size_t length, int connection,
            size_t& statusRequests) {
    for (size_t i = 0; i < length;) {
      if (scanner.skip != 0) {
        const size_t taken = std::min(scanner.skip, length - i);
        scanner.skip -= taken;
        i += taken;
        continue;
      }
      scanner.head[scanner.headLength++] = bytes[i++];
      if (scanner.logoImagesLeft != 0) {
        if (scanner.headLength < 4) continue;
        const size_t x = scanner.head[0] | (scanner.head[1] << 8);
        const size_t y = scanner.head[2] | (scanner.head[3] << 8);
        scanner.skip = x * 8 * y;
        scanner.headLength = 0;
        --scanner.logoImagesLeft;
        continue;
      }
      const CommandSize size = MeasureCommand(scanner.head, scanner.headLength);
      if (size.bytes == kNotACommand) {
        // Not a command: look again from the next byte, as a printer resyncs.
        std::memmove(scanner.head, scanner.head + 1, --scanner.headLength);
        continue;
      }
      if (size.bytes == 0) continue;
      if (scanner.head[0] == kDle && scanner.head[1] == kEot) {
        const unsigned n = scanner.head[2];
        if (n >= 1 && n <= 4) {
          const unsigned char answer = CurrentState().answers[n - 1];
          (void)!send(connection, &answer, 1, 0);
          ++statusRequests;
        }
      }
      scanner.rows += size.rows;
      scanner.logoImagesLeft = size.moreImages;
      scanner.skip = size.bytes - scanner.headLength;
      scanner.headLength = 0;
    }
  }

  void ServeConnection(int connection) {
    bool hit = false;
    std::vector<unsigned char> received;
    Scanner scanner;
    size_t statusRequests = 0;
    bool stalled = false, cutOff = false, interrupted = false;
    Clock::time_point firstByte{};
    unsigned char chunk[kReceiveBuffer];
    size_t takenWhileIdle = 0;
    for (;;) {
      if (stopRequested) {
        interrupted = true;
        break;
      }
      if (FaultsApply(hit) && settings_.stallSeconds > 0 && !stalled &&
          received.size() >= settings_.stallAfter) {
        if (!hit) ++faultsHit_;
        hit = true;
        stalled = true;
        if (!Pause(settings_.stallSeconds)) continue;
      }
      size_t want = sizeof chunk;
      if (FaultsApply(hit) && settings_.closeAfter != 0) {
        if (received.size() >= settings_.closeAfter) {
          if (!hit) ++faultsHit_;
          hit = true;
          cutOff = true;
          break;
        }
        want = std::min(want, settings_.closeAfter - received.size());
      }
      // Out of paper or with its cover open it prints nothing: what comes
      // fills its buffer, and then waits in the sender.
      const std::string state = CurrentState().name;
      const bool idle = state == "paper-out" || state == "cover-open";
      if (!idle) {
        takenWhileIdle = 0;
      } else if (takenWhileIdle >= sizeof chunk) {
        Pause(0.1);
        continue;
      } else {
        want = std::min(want, sizeof chunk - takenWhileIdle);
      }
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      const ssize_t got = recv(connection, chunk, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (idle) takenWhileIdle += static_cast<size_t>(got);
      if (received.empty()) firstByte = Clock::now();
      received.insert(received.end(), chunk, chunk + got);
      Scan(scanner, chunk, static_cast<size_t>(got), connection, statusRequests);
      // Printing takes its time; meanwhile the buffer fills and the sender waits.
      if (settings_.rowsPerSecond > 0) {
        const auto printed =
            firstByte + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(scanner.rows) / settings_.rowsPerSecond));
        if (printed > Clock::now())
          Pause(std::chrono::duration<double>(printed - Clock::now()).count());
      }
    }
    if (cutOff) {
      // A reset, as from a printer that drops the connection.
      const linger abort{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(connection);
    Report(received, statusRequests, cutOff, interrupted);
  }

  void Report(const std::vector<unsigned char>& received, size_t statusRequests, bool cutOff,
              bool interrupted) {
    const DecodedStream stream = DecodePrinterStream(received.data(), received.size(), &logos_);
    if (stream.storesLogos) KeepStoredLogos(received, stream);
    const bool onlyStatus = !cutOff && stream.Ok() &&
                            std::all_of(stream.commands.begin(), stream.commands.end(),
                                        [](const StreamCommand& command) {
                                          return command.text.rfind("DLE EOT", 0) == 0;
                                        });
    if (onlyStatus) {
      Log("status: " + std::to_string(statusRequests) + " requests answered (" + state_->name +
          ")");
      return;
    }
    const std::string name = settings_.folder + "/job-" + std::to_string(++jobs_);
    std::ofstream(name + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(received.data()),
               static_cast<std::streamsize>(received.size()));
    std::ofstream text(name + ".txt");
    size_t cuts = 0, pulses = 0, beeps = 0;
    for (const StreamCommand& command : stream.commands) {
      char offset[24];
      std::snprintf(offset, sizeof offset, "%08zu  ", command.offset);
      text << offset << command.text << "\n";
      if (command.text.rfind("GS V", 0) == 0) ++cuts;
      if (command.text.rfind("ESC p", 0) == 0) ++pulses;
      if (command.text.rfind("ESC B", 0) == 0) ++beeps;
    }
    std::vector<std::string> problems = stream.errors;
    for (const std::string& note : stream.notes) text << "note: " << note << "\n";
    if (cutOff)
      problems.push_back("connection closed by the printer after " +
                         std::to_string(received.size()) + " bytes (fault)");
    if (interrupted) problems.push_back("printer stopped during the job");
    for (const std::string& problem : problems) text << "problem: " << problem << "\n";
    if (!stream.paper.rows.empty() && !WritePaperPng(stream.paper, name + ".png"))
      problems.push_back("cannot write " + name + ".png");

    std::string line = "job " + std::to_string(jobs_) + ": " + std::to_string(received.size()) +
                       " bytes, " + std::to_string(stream.pages.size()) + " pieces of paper, " +
                       std::to_string(cuts) + " cuts, " + std::to_string(pulses) +
                       " drawer pulses, " + std::to_string(beeps) + " beeps, " +
                       std::to_string(statusRequests) + " status requests";
    if (!stream.commands.empty()) line += "; starts with " + stream.commands.front().text;
    if (!stream.commands.empty()) line += "; ends with " + stream.commands.back().text;
    if (stream.storesLogos)
      line += "; stored " + std::to_string(stream.storedLogos.size()) + " logos";
    for (const std::string& note : stream.notes) line += "; " + note;
    if (problems.empty()) {
      line += "; no problems";
    } else {
      line += "; problems:";
      for (const std::string& problem : problems) line += " " + problem + ";";
      line.pop_back();
    }
    Log(line);
  }

  Settings settings_;
  const StatusState* state_ = nullptr;
  std::ofstream log_;
  int listener_ = -1;
  long faultsHit_ = 0;  // connections a fault hit
  long jobs_ = 0;
  StoredImages logos_;  // what FS q stored, as the printer's memory holds it
};

void Usage(FILE* to) {
  std::fputs(
      "Usage: halvorn-virtual-printer [options] FOLDER\n"
      "A receipt printer on raw TCP that prints into FOLDER: job-N.bin (the bytes),\n"
      "job-N.txt (the commands) and job-N.png (the paper), one line per job in\n"
      "printer.log and on standard output. What FS q stores is kept in\n"
      "FOLDER/stored-logos.bin, and FS p prints it.\n"
      "  --port N             TCP port (9100); 0 picks a free one, shown at start\n"
      "  --listen ADDRESS     IPv4 address to listen on (127.0.0.1; 0.0.0.0 for all)\n"
      "  --rows-per-second R  print speed in dot rows (unlimited; 2400 is a fast head)\n"
      "  --status STATE       online, cover-open, paper-near-end or paper-out, as\n"
      "                       answered to DLE EOT; write a state into FOLDER/status\n"
      "                       to change it while the printer runs; out of paper or\n"
      "                       with its cover open it takes no more than its buffer\n"
      "Faults:\n"
      "  --close-after N      drop the connection after N bytes of a job\n"
      "  --stall S            stop reading for S seconds ...\n"
      "  --stall-after N      ... once N bytes of the job are in (0)\n"
      "  --refuse-for S       refuse connections for the first S seconds\n"
      "  --faulty-jobs K      only the first K connections that reach them get\n"
      "                       --close-after and --stall\n",
      to);
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto number = [&]() { return std::strtod(argv[++i], nullptr); };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--port" && hasValue) {
      settings.port = static_cast<int>(number());
    } else if (arg == "--listen" && hasValue) {
      settings.address = argv[++i];
    } else if (arg == "--rows-per-second" && hasValue) {
      settings.rowsPerSecond = number();
    } else if (arg == "--status" && hasValue) {
      settings.status = argv[++i];
    } else if (arg == "--close-after" && hasValue) {
      settings.closeAfter = static_cast<size_t>(number());
    } else if (arg == "--stall" && hasValue) {
      settings.stallSeconds = number();
    } else if (arg == "--stall-after" && hasValue) {
      settings.stallAfter = static_cast<size_t>(number());
    } else if (arg == "--refuse-for" && hasValue) {
      settings.refuseSeconds = number();
    } else if (arg == "--faulty-jobs" && hasValue) {
      settings.faultyJobs = static_cast<long>(number());
    } else if (arg.empty() || arg[0] == '-' || !settings.folder.empty()) {
      Usage(stderr);
      return 2;
    } else {
      settings.folder = arg;
    }
  }
  if (settings.folder.empty() || settings.port < 0 || settings.port > 65535) {
    Usage(stderr);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A host that hangs up while an answer is on its way must not stop the printer.
  signal(SIGPIPE, SIG_IGN);

  Printer printer(settings);
  if (!printer.Start()) return 1;
  printer.Serve();
  return 0;
}
