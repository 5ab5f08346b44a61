// Running the filters under the real CUPS tools: a private filter folder,
// cupsfilter, a private scheduler, and reading CUPS raster back.
#pragma once

#include <cups/cups.h>

#include <cstdint>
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

// The ink of a printed piece or a reference page: its box, in dots and rows.
struct Ink {
  uint32_t left = UINT32_MAX, right = 0, top = UINT32_MAX, bottom = 0;
  bool Any() const { return top != UINT32_MAX; }
  uint32_t Width() const { return right - left + 1; }
  uint32_t Height() const { return bottom - top + 1; }
};
// Whether the dot is inked, in rows of widthBytes bytes (1 is ink).
bool Dot(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t row, uint32_t x);
Ink InkOf(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t height);

// A page drawn by Ghostscript at the resolution that makes it printableDots
// wide: where its ink should land when it is fitted to the roll.
struct ReferencePage {
  uint32_t widthBytes = 0, height = 0;
  std::vector<unsigned char> rows;
};
ReferencePage RenderReference(const ScratchFolder& folder, const std::string& pdf,
                              double pageWidthPoints, uint32_t printableDots);

// Dots of a that have no dot of b within radius dots, both aligned at the
// top left of their ink.
size_t DotsMissingNearby(const std::vector<unsigned char>& a, uint32_t aBytes, uint32_t aHeight,
                         const std::vector<unsigned char>& b, uint32_t bBytes, uint32_t bHeight, int radius = 1);

// A printed page against a reference: the dots of each, the reference's
// dots with no printed dot within one dot (lost), and the other way round
// (stray). Printed on the test's output, for the record.
struct InkComparison {
  size_t referenceDots = 0, printedDots = 0, lost = 0, stray = 0;
};
InkComparison CompareInk(const ReferencePage& reference, const std::vector<unsigned char>& rows,
                         uint32_t widthBytes, uint32_t height);
// Text as crisp as the reference: at most one reference dot in 200 lost
// and as many stray, the same ink within 15 %.
void ExpectInkOfReference(const ReferencePage& reference, const std::vector<unsigned char>& rows,
                          uint32_t widthBytes, uint32_t height);

// A CUPS scheduler of the test's own on a loopback port, with its own
// configuration, spool, logs and filter folder; stopped by its pid. Tests
// read its debug log; the benchmark runs it at the "warn" level users have.
class PrivateScheduler {
 public:
  explicit PrivateScheduler(const ScratchFolder& folder, const std::string& logLevel = "debug");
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
