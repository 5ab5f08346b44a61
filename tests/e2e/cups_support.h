// Running the filters under the real CUPS tools: a private filter folder,
// cupsfilter, a private scheduler, and reading CUPS raster back.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

#include "support/test_support.h"

// CUPS's stock filters for documents, from cups-filters (macOS has none).
bool HaveDocumentFilters();
inline constexpr const char* kNeedsDocumentFilters =
    "needs CUPS's pdftopdf and gstoraster (cups-filters)";

// A ServerBin folder that holds the system's filters and backends and the
// built filters beside them, linked or copied.
std::string MakeServerBin(const ScratchFolder& folder, bool copyFilters);

// cups-files.conf for cupsfilter, naming that ServerBin.
std::string MakeCupsfilterConfig(const ScratchFolder& folder);

// The PPD built for a model: halv58, halv80, halv112, halv216.
std::string BuiltPpd(const std::string& name);

// A PDF made from a PostScript file with Ghostscript.
std::string MakePdf(const ScratchFolder& folder, const std::string& postScript);

// A PostScript document of numbered 72 x 100 mm pages, written into the folder.
std::string NumberedPages(const ScratchFolder& folder, int pages);

// What the printer got of a cancelled job of that many pages: fewer pages,
// whole commands, and the job's end.
void ExpectCancelledCleanly(const Bytes& printed, size_t pagesInJob);

// The bundled sample receipt and the test documents.
std::string SampleReceipt();

// A CUPS scheduler of the test's own on a loopback port, with its own
// configuration, spool, logs and filter folder; stopped by its pid.
class PrivateScheduler {
 public:
  explicit PrivateScheduler(const ScratchFolder& folder);
  ~PrivateScheduler();
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  bool Running() const { return running_; }
  std::string Server() const;  // host:port for the -h option of the CUPS tools
  int Port() const { return port_; }
  std::string ErrorLog() const;
  // Runs a CUPS command-line tool against this scheduler.
  FilterRun Tool(const std::string& tool, std::vector<std::string> args) const;
  // Prints the document with lp and "-o" options; the job id, or 0.
  int Submit(const std::string& queue, const std::vector<std::string>& options,
             const std::string& document) const;
  ipp_jstate_t JobState(int jobId) const;
  // Waits until the job reaches a final state; returns that state, or 0.
  ipp_jstate_t WaitForJobEnd(int jobId, int timeoutSeconds) const;

 private:
  std::string root_;
  int port_ = 0;
  int pid_ = -1;
  bool running_ = false;
};
