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

// The media of a model: its fixed lengths, then the custom range (roll_max_,
// roll_min_), all as wide as the printable width.
std::vector<std::string> ReceiptMediaNames(const ReceiptModel& model);

// The engine's options for a job on the model: "finishings" trim cuts every
// page, and otherwise the vendor attributes as the job (or the printer's
// defaults) give them; unknown values read as the engine's zero.
PrinterOptions ReceiptOptionsFor(const ReceiptModel& model, const pappl_pr_options_t& options);

bool ReceiptDriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri,
                           const char* deviceId, pappl_pr_driver_data_t* driverData,
                           ipp_t** driverAttrs, void* data);
