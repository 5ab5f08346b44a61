// The printer application: the receipt printers as IPP Everywhere printers
// on PAPPL, printing through the filter's own engine.
#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jobcontrol/jobcontrol.h"

struct ReceiptModel {
  const char* driverName;   // PAPPL driver name
  const char* description;  // as the PPD's NickName
  int32_t modelNumber;      // as the PPD's cupsModelNumber
  int rollMillimetres;      // the paper roll
  int widthDots;            // printable width at 203 dpi
};

extern const ReceiptModel kReceiptModels[4];
const ReceiptModel* FindReceiptModel(const char* driverName);

// The vendor attributes: what IPP has no word for, as printer defaults
// ("NAME-default") and job attributes.
inline constexpr const char* kCutterAttr = "halvorn-cutter";  // none every-page feed-at-job-end
inline constexpr const char* kDrawerAttr = "halvorn-drawer-pulse";  // none job-start
inline constexpr const char* kBeeperAttr =
    "halvorn-beeper";  // none page-start job-start page-end job-end
inline constexpr const char* kLogoAttr = "halvorn-stored-logo";      // 0 (none) to 8
inline constexpr const char* kFeedAttr = "halvorn-feed-before-cut";  // 3 to 33 mm in steps of 3
inline constexpr const char* kBlankAttr = "halvorn-blank-space";     // trim keep
inline constexpr const char* kImageModeAttr = "halvorn-image-mode";  // raster column
inline constexpr const char* kPaperLimitAttr =
    "halvorn-paper-limit";  // metres a job may use: 0 (none) 1 2 5 10 20 50 100
// All of them, in the order the web page shows them.
inline constexpr const char* kVendorAttrs[] = {kCutterAttr,    kDrawerAttr, kBeeperAttr,
                                               kLogoAttr,      kFeedAttr,   kBlankAttr,
                                               kImageModeAttr, kPaperLimitAttr};

// The media of a model: its fixed lengths, then the custom range (roll_max_,
// roll_min_), all as wide as the printable width.
std::vector<std::string> ReceiptMediaNames(const ReceiptModel& model);

// The engine's options for a job on the model: "finishings" trim cuts every
// page, and otherwise the vendor attributes as the job (or the printer's
// defaults) give them; unknown values read as the engine's zero.
PrinterOptions ReceiptOptionsFor(const ReceiptModel& model, const pappl_pr_options_t& options);

// The printer's own command language, printed as it comes (trusted clients only).
inline constexpr const char* kRawFormat = "application/vnd.halvorn-escpos";
// What a PWG or Apple raster document is spooled as: PAPPL 1.3.1 prints those
// two formats while the request is still being received, which refuses jobs
// while the printer prints and can hang the server; under this name they
// queue like every other document and are read back from the spool.
inline constexpr const char* kSpooledRasterFormat = "image/vnd.halvorn-spooled-raster";

// The raster callbacks, for the document filters as for PAPPL.
bool ReceiptStartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool ReceiptStartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                      unsigned page);
bool ReceiptWriteLine(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                      unsigned y, const unsigned char* line);
bool ReceiptEndPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
                    unsigned page);
bool ReceiptEndJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
// Whether the job has used the paper its printer allows; the page that
// reached it was cut there and ended, and the job is to end now.
bool ReceiptPaperLimitReached(pappl_job_t* job);
// A raw job: the file's bytes to the printer as they are.
bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Whether a vendor attribute's value is one the printer lists as supported.
bool IsSupportedVendorValue(ipp_attribute_t* attr);

// Checks a Print-Job, Create-Job or Send-Document before PAPPL acts on it:
// vendor values that are not supported are dropped (the default is used)
// and reported, and raster documents are marked to be spooled.
void ScreenJobRequest(pappl_client_t* client, ipp_t* request);

// The self test page (test_page.cpp): a PWG raster file of the printer's
// model and settings under a millimetre ruler; its path in buffer, or null.
const char* ReceiptTestPage(pappl_printer_t* printer, char* buffer, size_t size);

// The printers' own icons (small, medium, large), drawn once.
void SetReceiptIcons(pappl_icon_t (&icons)[3]);

// The state file (state_saver.cpp): PAPPL's save callback writes it, at
// most once a second, and a thread of its own syncs it and puts it in
// place, so that the main loop never waits for the disk. A change that came
// within the second is written by SaveWaitingChange, which the main loop's
// timer calls every second. FinishStateSaves waits until the last state is
// on the disk.
void StartStateSaver(const std::string& stateFile);
bool SaveState(pappl_system_t* system, void*);
void SaveWaitingChange(pappl_system_t* system);
void FinishStateSaves();
// From PAPPL's events: a printer's job thread opens its device (true) and
// is done with opening it (false). No save is written meanwhile.
void NoteDeviceOpening(pappl_printer_t* printer, bool opening);

// The document filters: spooled raster, PNG, JPEG and text, to the receipt
// callbacks; and whether a document-format is one the printers take.
void AddDocumentFilters(pappl_system_t* system);
bool IsPrintableFormat(const char* format);

// One job at a time per printer (job_queue.cpp): jobs are held when they
// are created (from the request) and released in turn.
void StartJobQueue(pappl_system_t* system);
void HoldForTheQueue(ipp_t* request);  // from the screening of the request

// The till's policy (rights_policy.cpp), from the server's options:
// admin-group, drawer-group, drawer-hosts, auth-service. False when an
// option cannot be read.
bool SetUpTillPolicy(pappl_system_t* system, int numOptions, cups_option_t* options);

// After PAPPL has made a printer: the page its printer-supply-info-uri
// names, linked from its web page.
void ReceiptPrinterCreated(pappl_printer_t* printer, void* data);

bool ReceiptDriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri,
                           const char* deviceId, pappl_pr_driver_data_t* driverData,
                           ipp_t** driverAttrs, void* data);

// Tells systemd through $NOTIFY_SOCKET (nothing when unset) that the service
// is up once the server first answers, and with $WATCHDOG_USEC that it still
// answers: a thread asks it over its own port at half that interval and
// pings only after an answer, so a server that hangs is restarted. Called
// once the listeners are added.
void StartServiceWatchdog(pappl_system_t* system, const char* listenHostname);

// Sends one state line ("READY=1", ...) to $NOTIFY_SOCKET; false when unset
// or not sent.
bool NotifyService(const char* state);
