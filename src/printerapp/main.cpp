// halvorn-printer-app: the Halvorn receipt printers as driverless IPP
// Everywhere printers, with PAPPL's sub-commands (server, add, submit, ...).
//
//   halvorn-printer-app server -o server-port=8631 -o listen-hostname=localhost
//       -o spool-directory=DIR -o log-file=FILE -o state-file=FILE
#include <cstdlib>
#include <cstring>
#include <string>

#include "printerapp/printerapp.h"

namespace {

// Labels for the web interface and clients that localize.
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

// The folders and port come from the command line (-o name=value), so that
// a service, a user and a test each run one of their own.
pappl_system_t* CreateSystem(int numOptions, cups_option_t* options, void*) {
  auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
  const char* port = option("server-port");
  const char* listen = option("listen-hostname");
  pappl_system_t* system = papplSystemCreate(
      static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                    PAPPL_SOPTIONS_WEB_LOG),
      "Halvorn Receipt Printers", port ? std::atoi(port) : 0, "_print,_universal",
      option("spool-directory"), option("log-file") ? option("log-file") : "-",
      LogLevel(option("log-level")), option("auth-service"), false);
  if (!system) return nullptr;
  papplSystemAddListeners(system, listen);
  papplSystemAddStringsData(system, "/en.strings", "en", kEnglishLabels);
  static std::string stateFile;
  if (const char* state = option("state-file")) {
    stateFile = state;
    papplSystemLoadState(system, stateFile.c_str());
    papplSystemSetSaveCallback(system, reinterpret_cast<pappl_save_cb_t>(papplSystemSaveState),
                               const_cast<char*>(stateFile.c_str()));
  }
  return system;
}

// USB printers that say they speak ESC/POS get the 80 mm driver, the common size.
const char* AutoAdd(const char*, const char*, const char* deviceId, void*) {
  return deviceId && std::strstr(deviceId, "ESC/POS") ? "halvorn_80" : nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  pappl_pr_driver_t drivers[std::size(kReceiptModels)];
  for (size_t i = 0; i < std::size(kReceiptModels); ++i)
    drivers[i] = {kReceiptModels[i].driverName, kReceiptModels[i].description, nullptr, nullptr};
  // A footer is needed as well as wanted: PAPPL 1.3 looks up a missing one
  // among the labels and crashes once there are labels.
  return papplMainloop(argc, argv, HALVORN_VERSION, "Halvorn receipt printers " HALVORN_VERSION,
                       static_cast<int>(std::size(drivers)), drivers, AutoAdd,
                       ReceiptDriverCallback, nullptr, nullptr, CreateSystem, nullptr, nullptr);
}
