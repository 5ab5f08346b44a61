// Job setup: the command line, the message language, the job's options and
// the printer's PPD.
#include <cerrno>
#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "localization/localization.h"

// Turns the filter's arguments and the PPD named in the environment into the job record and
// printer options. A null return makes RunJob exit with status 1; the options parsed by then are
// still released by its JobOptionsGuard.
ppd_file_t* SetupJob(int argc, char* argv[], JobInfo& jobInfo, PrinterOptions& printerOptions) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job user title copies options [filename]\n",
                 argc > 0 && argv[0] ? argv[0] : "filter");
    return nullptr;
  }
  std::setbuf(stderr, nullptr);
  SetMessageLanguage();

  jobInfo.jobId = LeadingNumber(argv[1]);
  jobInfo.user = argv[2];
  jobInfo.title = argv[3];
  jobInfo.numOptions = cupsParseOptions(argv[5], 0, &jobInfo.options);

  const char* ppdPath = std::getenv("PPD");
  ppd_file_t* ppd = ppdPath ? ppdOpenFile(ppdPath) : nullptr;
  if (!ppd) {
    // Read before the message lookup, which could change errno.
    const char* reason = std::strerror(errno);
    ReportLocalizedError("ERROR", CopyLocalizedString("Unable to open PPD file: %s"), reason);
    return nullptr;
  }
  ppdMarkDefaults(ppd);
  // The job's choices must follow the defaults to override them, and precede the reading of the
  // marked options.
  cupsMarkOptions(ppd, jobInfo.numOptions, jobInfo.options);
  ReadPrinterOptions(ppd, printerOptions);
  return ppd;
}
