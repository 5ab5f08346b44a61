// halvorn-printer-app: the Halvorn receipt printers as driverless IPP
// Everywhere printers, with PAPPL's sub-commands (server, add, submit, ...).
//
//   halvorn-printer-app server -o server-port=8631 -o listen-hostname=localhost
//       -o spool-directory=DIR -o log-file=FILE -o state-file=FILE
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

// Labels for the web interface.
constexpr const char kEnglishLabels[] = R"strings("halvorn-cutter" = "Cutter";
"halvorn-cutter.none" = "No cut";
"halvorn-cutter.every-page" = "Cut every page";
"halvorn-cutter.feed-at-job-end" = "Feed at job end, no cut";
"halvorn-drawer-pulse" = "Cash Drawer";
"halvorn-drawer-pulse.none" = "Do not open";
"halvorn-drawer-pulse.job-start" = "Open at job start";
"halvorn-beeper" = "Beeper";
"halvorn-beeper.none" = "Off";
"halvorn-beeper.page-start" = "At the start of every page";
"halvorn-beeper.job-start" = "At job start";
"halvorn-beeper.page-end" = "At the end of every page";
"halvorn-beeper.job-end" = "At job end";
"halvorn-stored-logo" = "Stored Logo (0 for none)";
"halvorn-feed-before-cut" = "Feed Before Cut (mm)";
"halvorn-blank-space" = "Blank Space at Page End";
"halvorn-blank-space.trim" = "Skip";
"halvorn-blank-space.keep" = "Print";
"halvorn-image-mode" = "Image Mode";
"halvorn-image-mode.raster" = "Raster bands";
"halvorn-image-mode.column" = "Column bands (older printers)";
"halvorn-paper-limit" = "Paper Limit per Job (m, 0 for none)";
)strings";

pappl_loglevel_t LogLevel(const char* name) {
  static const struct {
    const char* name;
    pappl_loglevel_t level;
  } kLevels[] = {{"fatal", PAPPL_LOGLEVEL_FATAL},
                 {"error", PAPPL_LOGLEVEL_ERROR},
                 {"warn", PAPPL_LOGLEVEL_WARN},
                 {"info", PAPPL_LOGLEVEL_INFO},
                 {"debug", PAPPL_LOGLEVEL_DEBUG}};
  for (const auto& level : kLevels)
    if (name && !std::strcmp(level.name, name)) return level.level;
  return PAPPL_LOGLEVEL_WARN;
}

pappl_pr_driver_t Drivers[std::size(kReceiptModels)];

// USB printers that say they speak ESC/POS get the 80 mm driver, the common size.
const char* AutoAdd(const char*, const char*, const char* deviceId, void*) {
  return deviceId && std::strstr(deviceId, "ESC/POS") ? "halvorn_80" : nullptr;
}

std::string StateFile;

// A job the state file has as printing was cut off by a kill or a crash:
// it had not reached the printer whole (else it would be completed), and
// PAPPL 1.3.1 would show it printing for ever, with nothing to print it.
// Such a job is made pending again before PAPPL reads the file, so that the
// job queue takes it and it prints, whole, once. PAPPL writes each value in
// quotes and escapes every quote within one, so ' state="5"' is the job's
// state and nothing a user named.
void ResumeInterruptedJobs(pappl_system_t* system, const std::string& stateFile) {
  constexpr const char kPrinting[] = " state=\"5\"", kPending[] = " state=\"3\"";
  std::ifstream in(stateFile);
  if (!in) return;
  std::ostringstream out;
  bool changed = false;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.rfind(kPrinting);
    if (line.rfind("Job ", 0) == 0 && at != std::string::npos) {
      line.replace(at, std::strlen(kPrinting), kPending);
      changed = true;
      cups_option_t* options = nullptr;
      const int count = cupsParseOptions(line.c_str() + 4, 0, &options);
      const char* id = cupsGetOption("id", count, options);
      papplLog(system, PAPPL_LOGLEVEL_WARN,
               "Job %s was printing when the server ended; it prints again, whole.", id ? id : "?");
      cupsFreeOptions(count, options);
    }
    out << line << "\n";
  }
  in.close();
  if (!changed) return;
  const std::string written = stateFile + ".resumed";
  std::ofstream(written) << out.str();
  std::rename(written.c_str(), stateFile.c_str());
}

// The stop. PAPPL 1.3.1 waits up to a minute for every job to end, held
// and waiting ones too, and then frees its printers and jobs while job
// threads (and the job queue) still use them, and crashes now and then;
// with no job active it ends without saving what changed last. So SIGTERM,
// SIGINT and a Shutdown-System are the application's: the state is saved
// (a job not yet printed whole is in it as waiting or printing, and prints
// after the next start) and the process ends at once. The two signals are
// blocked in every thread of the server from before its first thread, and
// taken by a thread of their own: PAPPL's handlers, which its main loop sets
// as it starts, never run.
[[noreturn]] void Stop(pappl_system_t* system) {
  NotifyService("STOPPING=1");
  papplLog(system, PAPPL_LOGLEVEL_INFO,
           "Stopping; jobs that have not reached their printer whole print after the next start.");
  if (!StateFile.empty()) SaveFinalState(system);
  _exit(0);
}

// Blocks the stop signals in this thread, and so in every thread it starts;
// before the server starts any.
void BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// Runs in PAPPL's main loop each second: stops on a Shutdown-System.
bool WatchForShutdown(pappl_system_t* system, void*) {
  if (papplSystemIsShutdown(system)) Stop(system);
  return true;
}

void StartStopWatch(pappl_system_t* system) {
  std::thread([system] {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    Stop(system);
  }).detach();
  papplSystemAddTimerCallback(system, 0, 1, WatchForShutdown, nullptr);
}

// The folders and port come from the command line (-o name=value), so that
// a service, a user and a test each run one of their own.
pappl_system_t* CreateSystem(int numOptions, cups_option_t* options, void*) {
  BlockStopSignals();
  auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
  const char* port = option("server-port");
  const char* listen = option("listen-hostname");
  // Before the system, which would add PAPPL's own device schemes.
  if (!SetUpDeviceLinks(numOptions, options)) {
    std::fputs(
        "halvorn-printer-app: bad printer-error-policy, job-retry-interval, "
        "job-retry-limit or device-stall-timeout\n",
        stderr);
    return nullptr;
  }
  // PAPPL keeps one old log beside the log once it reaches 1 MiB; 0 keeps it
  // all. PAPPL 1.3.1 logs its first line while it makes the system, at its
  // 1 MiB, and renames a longer old log then: so with a size of our own it
  // logs nothing until the size is set.
  const char* maxSize = option("log-max-size");
  const pappl_loglevel_t level = LogLevel(option("log-level"));
  pappl_system_t* system = papplSystemCreate(
      static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                    PAPPL_SOPTIONS_WEB_LOG),
      "Halvorn Receipt Printers", port ? std::atoi(port) : 0, "_print,_universal",
      option("spool-directory"), option("log-file") ? option("log-file") : "-",
      maxSize ? PAPPL_LOGLEVEL_FATAL : level, nullptr, false);
  if (!system) return nullptr;
  if (maxSize) {
    papplSystemSetMaxLogSize(system, std::strtoull(maxSize, nullptr, 10));
    papplSystemSetLogLevel(system, level);
  }
  if (!SetUpTillPolicy(system, numOptions, options)) {
    papplSystemDelete(system);
    return nullptr;
  }
  // A port that is taken ends the server, loudly, rather than leaving it
  // deaf to the network.
  if (!papplSystemAddListeners(system, listen)) {
    papplLog(system, PAPPL_LOGLEVEL_FATAL, "Unable to listen on port %s.", port ? port : "(any)");
    papplSystemDelete(system);
    return nullptr;
  }
  StartServiceWatchdog(system, listen);
  // The labels stay with the web interface, but the strings file does not
  // stay a resource: for each Get-Printer-Attributes, PAPPL 1.3.1 adds one
  // more printer-strings-languages-supported to the printer's stored
  // attributes, unlocked and without end, for every language it serves.
  papplSystemAddStringsData(system, "/en.strings", "en", kEnglishLabels);
  papplSystemRemoveResource(system, "/en.strings");
  AddDocumentFilters(system);
  AddSystemPages(system);
  // The drivers before the state: PAPPL drops every saved printer whose
  // driver it does not know yet.
  if (!SetUpLogos(system, numOptions, options)) {
    papplSystemDelete(system);
    return nullptr;
  }
  papplSystemSetPrinterDrivers(
      system, static_cast<int>(std::size(Drivers)), Drivers, AutoAdd,
      [](pappl_printer_t* printer, void* data) {
        ReceiptPrinterCreated(printer, data);
        AddLogosPage(printer);
      },
      ReceiptDriverCallback, nullptr);
  if (const char* state = option("state-file")) {
    StateFile = state;
    // The TLS key and certificate beside the state: libcups would put a
    // root server's in CUPS's own /etc/cups/ssl.
    std::string tls = StateFile.substr(0, StateFile.find_last_of('/') + 1) + "ssl";
    if (tls == "ssl") tls = "./ssl";
    mkdir(tls.c_str(), 0700);
    char host[256];
    cupsSetServerCredentials(tls.c_str(), papplSystemGetHostName(system, host, sizeof host), 1);
    ResumeInterruptedJobs(system, StateFile);
    papplSystemLoadState(system, StateFile.c_str());
    StartStateSaver(StateFile);
    papplSystemSetSaveCallback(system, SaveState, nullptr);
    // PAPPL saves from its main loop, which wakes for a connection or every
    // 30 s: a timer wakes it each second and writes what changed since the
    // last save, so that a job's end (and any change) is on disk within a
    // second or two, not lost in a crash.
    papplSystemAddTimerCallback(
        system, 0, 1,
        [](pappl_system_t* saved, void*) {
          SaveWaitingChange(saved);
          return true;
        },
        nullptr);
  }
  StartJobQueue(system);
  StartStopWatch(system);
  StartAdvertising(system, listen, StateFile);
  return system;
}

// Whether the file begins as a PWG or Apple raster document does.
bool IsRasterFile(const char* path) {
  char magic[8] = {};
  FILE* file = std::fopen(path, "rb");
  const bool read = file && std::fread(magic, 1, sizeof magic, file) == sizeof magic;
  if (file) std::fclose(file);
  return read && (!std::memcmp(magic, "RaS2PwgR", 8) || !std::memcmp(magic, "UNIRAST", 8));
}

// An option value with image/pwg-raster or image/urf named as the spooled
// raster; the strings live as long as the program.
char* RasterNamedSpooled(char* value) {
  static std::deque<std::string> kept;  // grows without moving what it holds
  std::string text = value;
  bool changed = false;
  for (const char* raster : {"document-format=image/pwg-raster", "document-format=image/urf"})
    for (size_t at = text.find(raster); at != std::string::npos; at = text.find(raster, at)) {
      text.replace(at, std::strlen(raster), std::string("document-format=") + kSpooledRasterFormat);
      changed = true;
    }
  if (!changed) return value;
  kept.push_back(text);
  return kept.back().data();
}

// "submit" sends over the local socket, where no screening of ours sees
// the request: so it asks for the job queue's hold itself (the queue takes
// an indefinite hold from the local socket as its own), and names raster as
// the spooled raster it is (PAPPL 1.3.1 would print raster while it
// arrives, beside the queue), unless the user named a hold or a format.
std::vector<char*> SubmitArguments(int argc, char* argv[]) {
  std::vector<char*> args(argv, argv + argc);
  if (argc < 3 || std::strcmp(argv[1], "submit") != 0) return args;
  bool allRaster = true, anyFile = false, ownHold = false, ownFormat = false;
  for (int i = 2; i < argc; ++i) {
    // The options that take a value (PAPPL's -d -h -j -m -n -o -t -u -v).
    if (argv[i][0] == '-' && argv[i][1] && !argv[i][2] && std::strchr("dhjmnotuv", argv[i][1])) {
      if (i + 1 < argc && argv[i][1] == 'o') {
        ownHold = ownHold || std::strstr(argv[i + 1], "job-hold-until");
        ownFormat = ownFormat || std::strstr(argv[i + 1], "document-format=");
        args[i + 1] = RasterNamedSpooled(argv[i + 1]);
      }
      ++i;
      continue;
    }
    if (argv[i][0] == '-') continue;
    anyFile = true;
    allRaster = allRaster && IsRasterFile(argv[i]);
  }
  static char optionFlag[] = "-o";
  static std::string hold = "job-hold-until=indefinite";
  static std::string format = std::string("document-format=") + kSpooledRasterFormat;
  if (!ownHold) args.insert(args.begin() + 2, {optionFlag, hold.data()});
  if (anyFile && allRaster && !ownFormat) args.insert(args.begin() + 2, {optionFlag, format.data()});
  return args;
}

// PAPPL's "options" lists the standard options only. The receipt options
// follow, asked of the server over the local socket that PAPPL's
// sub-commands use (named as PAPPL 1.3.1 names it).
void ShowReceiptOptions(int argc, char* argv[]) {
  std::string printer;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-d") && i + 1 < argc)
      printer = argv[++i];
    else if (!std::strncmp(argv[i], "-d", 2) && argv[i][2])
      printer = argv[i] + 2;
  }
  const char* slash = std::strrchr(argv[0], '/');
  const std::string base = slash ? slash + 1 : argv[0];
  const char* snap = std::getenv("SNAP_COMMON");
  const std::string socket = getuid() ? std::string(papplGetTempDir()) + "/" + base +
                                            std::to_string(getuid()) + ".sock"
                             : snap   ? std::string(snap) + "/" + base + ".sock"
                                      : "/run/" + base + ".sock";
  http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                              1, 30000, nullptr);
  if (!http) return;
  const std::string resource = printer.empty() ? "/ipp/print" : "/ipp/print/" + printer;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://localhost" + resource).c_str());
  std::vector<std::string> names;
  for (const char* name : kVendorAttrs) {
    names.push_back(std::string(name) + "-default");
    names.push_back(std::string(name) + "-supported");
  }
  std::vector<const char*> requested;
  for (const std::string& name : names) requested.push_back(name.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(requested.size()), nullptr, requested.data());
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  httpClose(http);
  const auto value = [](ipp_attribute_t* attr, int i) {
    if (ippGetValueTag(attr) == IPP_TAG_RANGE) {
      int upper = 0;
      const int lower = ippGetRange(attr, i, &upper);
      return std::to_string(lower) + "-" + std::to_string(upper);
    }
    if (ippGetValueTag(attr) == IPP_TAG_INTEGER) return std::to_string(ippGetInteger(attr, i));
    const char* text = ippGetString(attr, i, nullptr);
    return std::string(text ? text : "");
  };
  bool heading = false;
  for (const char* name : kVendorAttrs) {
    ipp_attribute_t* supported =
        ippFindAttribute(response, (std::string(name) + "-supported").c_str(), IPP_TAG_ZERO);
    ipp_attribute_t* configured =
        ippFindAttribute(response, (std::string(name) + "-default").c_str(), IPP_TAG_ZERO);
    if (!supported) continue;
    if (!heading) std::printf("\nReceipt options:\n");
    heading = true;
    const std::string current = configured ? value(configured, 0) : "";
    if (!current.empty()) std::printf("  -o %s=%s (default)\n", name, current.c_str());
    for (int i = 0; i < ippGetCount(supported); ++i)
      if (value(supported, i) != current) std::printf("  -o %s=%s\n", name, value(supported, i).c_str());
  }
  ippDelete(response);
}

}  // namespace

int main(int argc, char* argv[]) {
  // PAPPL serves each connection on a thread of its own: with many tills at
  // once glibc gives the threads arenas of their own, and the server kept
  // twice the memory after a busy hour for no gain in speed.
  mallopt(M_ARENA_MAX, 2);
  std::vector<char*> args = SubmitArguments(argc, argv);
  args.push_back(nullptr);
  for (size_t i = 0; i < std::size(kReceiptModels); ++i)
    Drivers[i] = {kReceiptModels[i].driverName, kReceiptModels[i].description, nullptr, nullptr};
  // A footer is needed as well as wanted: PAPPL 1.3 looks up a missing one
  // among the labels and crashes once there are labels.
  const int status = papplMainloop(
      static_cast<int>(args.size()) - 1, args.data(), HALVORN_VERSION,
      "Halvorn receipt printers " HALVORN_VERSION, static_cast<int>(std::size(Drivers)), Drivers,
      AutoAdd, ReceiptDriverCallback, nullptr, nullptr, CreateSystem, nullptr, nullptr);
  if (status == 0 && argc >= 2 && !std::strcmp(argv[1], "options")) ShowReceiptOptions(argc, argv);
  FinishStateSaves();
  return status;
}
