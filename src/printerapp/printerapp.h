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

// The media of a model: its fixed lengths, the roll "as long as the
// document" (the default), then the custom range (roll_max_, roll_min_),
// all as wide as the roll, with the strips the head cannot reach as the
// side margins.
std::vector<std::string> ReceiptMediaNames(const ReceiptModel& model);

// The length of the roll "as long as the document", as the PPDs' custom
// maximum: the default media, on which every page is cut to its ink.
inline constexpr int kRollLengthMm = 5000;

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
// Whether the job keeps the blank rows of its pages (halvorn-blank-space keep).
bool ReceiptKeepsBlankSpace(pappl_job_t* job);
// A raw job: the file's bytes to the printer as they are.
bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Whether a vendor attribute's value is one the printer lists as supported.
bool IsSupportedVendorValue(ipp_attribute_t* attr);

// Checks a Print-Job, Create-Job or Send-Document before PAPPL acts on it:
// vendor values that are not supported are dropped (the default is used)
// and reported, and raster documents are marked to be spooled.
void ScreenJobRequest(pappl_client_t* client, ipp_t* request);

// Copies that share no collection with their source (attribute_copies.cpp):
// libcups shares collections between copies, and neither their counts nor
// their cursors are safe from two threads. The attributes of the group
// (IPP_TAG_ZERO: all) that are requested (null: all but media-col-database);
// each as the screen takes it, when there is one: true when it has added the
// attribute itself or leaves it out, false to have it copied as it is.
using CopyScreen = bool (*)(ipp_t* to, ipp_attribute_t* attr);
void CopyUnshared(ipp_t* to, ipp_t* from, cups_array_t* requested, ipp_tag_t group,
                  CopyScreen screen = nullptr);
// The driver attributes of those names (papplPrinterGetDriverAttributes'),
// so copied. The caller deletes them.
ipp_t* DriverAttributesNamed(pappl_printer_t* printer, const std::vector<std::string>& names);
// The printer's defaults of the vendor attributes ("NAME-default").
ipp_t* VendorDefaults(pappl_printer_t* printer);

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
// on the disk; SaveFinalState, for the stop, writes the state at once and
// waits until it is on the disk.
void StartStateSaver(const std::string& stateFile);
bool SaveState(pappl_system_t* system, void*);
void SaveWaitingChange(pappl_system_t* system);
void FinishStateSaves();
void SaveFinalState(pappl_system_t* system);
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

// The device side of network printers (device_link.cpp): PAPPL's socket://
// scheme replaced by one that connects when the job's first byte comes and
// waits for the printer, sends a job again whole when its connection breaks
// (as the error policy says), ends a job only once the printer took every
// byte, and asks each printer for its status on a thread of its own.
enum class ErrorPolicy { kRetryCurrentJob, kRetryJob, kAbortJob };
struct DevicePolicy {
  ErrorPolicy policy = ErrorPolicy::kRetryCurrentJob;  // printer-error-policy
  // job-retry-interval: seconds between tries.
  int retryInterval = 10;
  // job-retry-limit: how often retry-job sends a job again.
  int retryLimit = 5;
  // device-stall-timeout: a printer that takes no data for so long shows "other".
  int stallSeconds = 10;
};
// From the server's options; before PAPPL adds its own schemes (that is,
// before the system is made). False when an option cannot be read.
bool SetUpDeviceLinks(int numOptions, cups_option_t* options);
// The printer's status is asked for from now on (a network printer: true),
// or no longer (another URI); called again when its URI may have changed.
bool WatchPrinter(pappl_printer_t* printer);
void ForgetPrinter(pappl_printer_t* printer);  // as PAPPL deletes it
// The printer's "Connection" web page: what is known of the printer, in
// words (the device, and whether it answers, has paper, takes data), as
// PAPPL 1.3.1's printer-state-message cannot say it.
void AddConnectionPage(pappl_printer_t* printer);
// Whether the job may start on the printer now: a network printer that
// answers, with paper and its cover shut. Otherwise the job is told why it
// waits (once for each reason), and the printer is asked again soon.
bool DeviceReadyFor(pappl_printer_t* printer, pappl_job_t* job);
// The start and end of a job on its device. The end waits until the printer
// has taken every byte, and closes the connection; false when the job did
// not reach the printer whole (canceled, or given up under the policy).
void BeginDeviceJob(pappl_device_t* device, pappl_job_t* job);
bool EndDeviceJob(pappl_device_t* device, pappl_job_t* job);
// After a send without a job (the stored logos), flushed: whether it reached
// a network printer's connection whole. PAPPL's flush says nothing of a
// write that failed, and the connection is made only at the first byte.
bool DeviceTookSend(pappl_printer_t* printer, pappl_device_t* device);
// Whether the job's device gave it up: nothing more of it is to be sent.
bool DeviceGaveUp(pappl_device_t* device, pappl_job_t* job);

// The paper roll as printer-supply gives it: level 0 when the paper sensor
// says it is out, -3 ("some left") when the printer says it is not, and -2
// (not known) when nothing says. Set only when it changes.
enum class PaperLevel { kNotKnown = -2, kSomeLeft = -3, kOut = 0 };
void SetPaperSupply(pappl_printer_t* printer, PaperLevel level);
// The printers' DNS-SD advertising (advertising.cpp), by the application
// with Avahi rather than by PAPPL: printers added, changed, renamed or
// deleted while the server runs follow within seconds, and a service name
// taken on the network is replaced by Avahi's alternative and kept in the
// file STATEFILE.dns-sd. Called once the state is loaded, before the server runs.
void StartAdvertising(pappl_system_t* system, const char* listenHostname,
                      const std::string& stateFile);

// Gives the printer a new service name (from its web page), announced
// within a second and kept.
void SetServiceName(pappl_printer_t* printer, const std::string& name);

// The till's policy (rights_policy.cpp), from the server's options:
// admin-group, drawer-group, drawer-hosts, auth-service. False when an
// option cannot be read.
bool SetUpTillPolicy(pappl_system_t* system, int numOptions, cups_option_t* options);
// What the policy says of the client's request: HTTP_STATUS_CONTINUE when
// it may go on, else the HTTP status to answer it with.
http_status_t DecideRights(pappl_client_t* client);

// PAPPL's web pages, mended (web_pages.cpp): the printer's home page, whose
// buttons PAPPL 1.3.1 carries out for any client, behind the till's policy
// as PAPPL's other forms are; and the printer's and the system's
// configuration pages, whose form no longer sets an unset position to
// geo:0,0. Added before PAPPL adds its own pages at those paths (the first
// one added is kept): the printer's when it is made, the system's before
// the server runs. A page of the application's own that changes something
// calls papplClientHTMLAuthorize(client) before it reads its form, and so
// gets the till's policy (loopback, else a user of the admin group).
void AddPrinterPages(pappl_printer_t* printer);
void AddSystemPages(pappl_system_t* system);

// After PAPPL has made a printer: its mended pages, and the page its
// printer-supply-info-uri names, linked from its web page.
void ReceiptPrinterCreated(pappl_printer_t* printer, void* data);

// Each printer's Logos page (logos.cpp): pictures stored in the printer as
// its logos, kept in STATE-FILE.logos/ so that the page shows them after a
// restart. SetUpLogos reads the server's logo-memory option (the printer's
// memory for logos, in bytes); false when it cannot be read. AddLogosPage
// adds the page once PAPPL has made the printer.
bool SetUpLogos(pappl_system_t* system, int numOptions, cups_option_t* options);
void AddLogosPage(pappl_printer_t* printer);
// After a raw job printed: a document that is one FS q command (as
// halvorn-logo -o writes it) stored its logos, and the page shows them.
void NoteStoredLogos(pappl_printer_t* printer, const char* documentPath);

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
