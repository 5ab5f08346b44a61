// The receipt printer drivers: what each model offers over IPP, and its
// raster callbacks, which run the filter's engine with a job context of
// their own and send every command to the PAPPL device.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pageoutput/pageoutput.h"
#include "printerapp/printerapp.h"

const ReceiptModel kReceiptModels[4] = {
    {"halvorn_58", "Halvorn Receipt 58 mm", 1002, 58, 384},
    {"halvorn_80", "Halvorn Receipt 80 mm", 1003, 80, 576},
    {"halvorn_112", "Halvorn Receipt 4 inch", 1004, 112, 816},
    {"halvorn_216", "Halvorn Receipt 8 inch", 1005, 216, 1624},
};

const ReceiptModel* FindReceiptModel(const char* driverName) {
  for (const ReceiptModel& model : kReceiptModels)
    if (driverName && !std::strcmp(model.driverName, driverName)) return &model;
  return nullptr;
}

namespace {

constexpr int kResolution = 203;
constexpr int kFixedLengths[] = {100, 150, 200, 297};
constexpr int kMaxLength = kRollLengthMm;  // as the PPDs' custom size
constexpr int kMinLength = 25;

// The strip at each side of the roll that the head cannot reach, in
// hundredths of millimetres: the margin of every media.
int SideMarginHundredths(const ReceiptModel& model) {
  const int printable = (model.widthDots * 2540 + kResolution - 1) / kResolution;
  return (model.rollMillimetres * 100 - printable) / 2;
}

// "om_80mm-roll_80x200mm" (om: other metric), the roll as long as the
// document "om_80mm-roll-continuous_80x5000mm"; the custom range is
// "roll_max_80x5000mm", with no name of its own, which is how libcups reads it.
std::string MediaName(const char* prefix, const ReceiptModel& model, int lengthMm) {
  char name[128];
  if (std::strncmp(prefix, "roll_", 5) == 0)
    std::snprintf(name, sizeof name, "%s_%dx%dmm", prefix, model.rollMillimetres, lengthMm);
  else
    std::snprintf(name, sizeof name, "%s_%dmm-roll%s_%dx%dmm", prefix, model.rollMillimetres,
                  lengthMm == kRollLengthMm ? "-continuous" : "", model.rollMillimetres, lengthMm);
  return name;
}

struct Choice {
  const char* keyword;
  int32_t value;
};
constexpr Choice kCutterChoices[] = {{"none", 0}, {"every-page", 1}, {"feed-at-job-end", 2}};
constexpr Choice kDrawerChoices[] = {{"none", 0}, {"job-start", 1}};
constexpr Choice kBeeperChoices[] = {
    {"none", 0}, {"page-start", 1}, {"job-start", 2}, {"page-end", 3}, {"job-end", 4}};
constexpr Choice kBlankChoices[] = {{"trim", 0}, {"keep", 1}};
constexpr Choice kImageModeChoices[] = {{"raster", 0}, {"column", 1}};
constexpr int kPaperLimits[] = {0, 1, 2, 5, 10, 20, 50, 100};  // as the PPDs' OP_PaperLimit

template <size_t N>
int32_t ChoiceValue(const Choice (&choices)[N], const char* keyword) {
  for (const Choice& choice : choices)
    if (keyword && !std::strcmp(choice.keyword, keyword)) return choice.value;
  return 0;
}

template <size_t N>
void AddKeywords(ipp_t* attrs, const char* name, const Choice (&choices)[N], const char* value) {
  const char* keywords[N];
  for (size_t i = 0; i < N; ++i) keywords[i] = choices[i].keyword;
  const std::string base = name;
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (base + "-default").c_str(), nullptr,
               value);
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, (base + "-supported").c_str(),
                static_cast<int>(N), nullptr, keywords);
}

// What one job carries from callback to callback.
struct ReceiptJob {
  PrinterOptions options{};
  std::atomic<uint8_t> cancel{0};
  pappl_job_t* job = nullptr;
  pappl_device_t* device = nullptr;
  FILE* output = nullptr;
  PageBuffer page;
  uint32_t bytesPerLine = 0;
  uint32_t rows = 0;
  PaperMeter meter;
  bool deviceFailed = false;  // a write failed: nothing more is sent
  JobContext Context() const { return {&options, output, &cancel}; }
};

// Each command goes to the device and is flushed there; a Cancel-Job is
// noticed here, so that the band being sent is finished and no other follows.
// A write that fails (the device side gave the job up) ends the sending the
// same way, and the job is not reported completed.
ssize_t WriteToDevice(void* cookie, const char* bytes, size_t length) {
  auto* receipt = static_cast<ReceiptJob*>(cookie);
  if (receipt->job && papplJobIsCanceled(receipt->job))
    receipt->cancel.store(1, std::memory_order_relaxed);
  if (receipt->deviceFailed) return -1;
  const ssize_t written = papplDeviceWrite(receipt->device, bytes, length);
  papplDeviceFlush(receipt->device);
  if (written < 0 || DeviceGaveUp(receipt->device, receipt->job)) {
    receipt->deviceFailed = true;
    receipt->cancel.store(1, std::memory_order_relaxed);
    return -1;
  }
  return written;
}

FILE* OpenDeviceStream(ReceiptJob* receipt) {
  return OpenWriteStream(receipt, WriteToDevice);
}

// The job's value when it is a supported one, else the printer's own
// default, as set on its web page.
const char* VendorValue(pappl_job_t* job, ipp_t* printerAttrs, const char* name,
                        std::string& storage) {
  if (ipp_attribute_t* attr = papplJobGetAttribute(job, name)) {
    if (IsSupportedVendorValue(attr)) {
      char value[256];
      ippAttributeString(attr, value, sizeof value);
      storage = value;
      return storage.c_str();
    }
  }
  const std::string defaultName = std::string(name) + "-default";
  ipp_attribute_t* attr =
      printerAttrs ? ippFindAttribute(printerAttrs, defaultName.c_str(), IPP_TAG_ZERO) : nullptr;
  if (!attr) return nullptr;
  char value[256];
  ippAttributeString(attr, value, sizeof value);
  storage = value;
  return storage.c_str();
}

}  // namespace

bool ReceiptStartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const ReceiptModel* model = FindReceiptModel(papplPrinterGetDriverName(printer));
  if (!model) return false;
  auto* receipt = new ReceiptJob;
  receipt->job = job;
  receipt->device = device;
  // Job attributes first, then the printer's defaults as set on its web page.
  ipp_t* printerAttrs = VendorDefaults(printer);
  pappl_pr_options_t withDefaults = *options;
  cups_option_t* vendor = nullptr;
  int numVendor = 0;
  for (const char* name : kVendorAttrs) {
    std::string storage;
    if (const char* value = VendorValue(job, printerAttrs, name, storage))
      numVendor = static_cast<int>(cupsAddOption(name, value, numVendor, &vendor));
  }
  ippDelete(printerAttrs);
  withDefaults.num_vendor = numVendor;
  withDefaults.vendor = vendor;
  receipt->options = ReceiptOptionsFor(*model, withDefaults);
  receipt->meter = PaperMeterFor(receipt->options);
  cupsFreeOptions(numVendor, vendor);

  receipt->output = OpenDeviceStream(receipt);
  if (!receipt->output) {
    delete receipt;
    return false;
  }
  BeginDeviceJob(device, job);
  papplJobSetData(job, receipt);
  SendJobStart(receipt->Context());
  return true;
}

bool ReceiptStartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*,
                      unsigned page) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  receipt->bytesPerLine = options->header.cupsBytesPerLine;
  receipt->rows = options->header.cupsHeight;
  const uint64_t bytes = static_cast<uint64_t>(receipt->bytesPerLine) * receipt->rows;
  if (bytes <= kMaxPageBytes)
    receipt->page.reset(static_cast<unsigned char*>(std::calloc(std::max<uint64_t>(bytes, 1), 1)));
  if (!receipt->page) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u is too large to print.", page);
    return false;
  }
  SendPageStart(receipt->Context());
  return true;
}

bool ReceiptWriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y,
                      const unsigned char* line) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  if (y < receipt->rows)
    std::memcpy(receipt->page.get() + static_cast<size_t>(y) * receipt->bytesPerLine, line,
                receipt->bytesPerLine);
  return true;
}

bool ReceiptEndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  if (papplJobIsCanceled(job)) receipt->cancel.store(1, std::memory_order_relaxed);
  const bool imageSent = FinishPageWithin(receipt->page.get(), receipt->bytesPerLine,
                                          receipt->rows, receipt->meter, receipt->Context());
  receipt->page.reset();
  if (!imageSent)
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Not enough memory to print the image of page %u.",
                page);
  if (receipt->meter.reached) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "The job was stopped after %d m of paper: the paper limit of this printer.",
                receipt->options.paperLimit);
    papplJobSetMessage(job, "The job was stopped after %d m of paper: the paper limit of this printer.",
                       receipt->options.paperLimit);
    return false;  // no more pages
  }
  return imageSent;
}

bool ReceiptPaperLimitReached(pappl_job_t* job) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  return receipt && receipt->meter.reached;
}

bool ReceiptKeepsBlankSpace(pappl_job_t* job) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  return receipt && receipt->options.printBlankSpace != 0;
}

bool ReceiptEndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  auto* receipt = static_cast<ReceiptJob*>(papplJobGetData(job));
  SendJobEnd(receipt->Context());
  std::fclose(receipt->output);
  const bool whole = !receipt->deviceFailed && EndDeviceJob(device, job);
  papplJobSetData(job, nullptr);
  delete receipt;
  return whole;
}

bool PrintRawFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  const char* path = papplJobGetFilename(job);  // none for a job whose document never came
  const int fd = path ? open(path, O_RDONLY) : -1;
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the document: %s", std::strerror(errno));
    return false;
  }
  ReceiptJob raw;
  raw.job = job;
  raw.device = device;
  raw.output = OpenDeviceStream(&raw);
  bool ok = raw.output != nullptr;
  if (ok) BeginDeviceJob(device, job);
  char buffer[16384];
  ssize_t bytes = 0;
  while (ok && !raw.deviceFailed && !papplJobIsCanceled(job) &&
         (bytes = read(fd, buffer, sizeof buffer)) > 0)
    WriteCommand(buffer, static_cast<size_t>(bytes), raw.Context());
  if (bytes < 0) ok = false;
  bool sent = false;
  if (raw.output) {
    sent = ok && std::fflush(raw.output) == 0 && !std::ferror(raw.output);
    std::fclose(raw.output);
    ok = !raw.deviceFailed && EndDeviceJob(device, job) && ok;
  }
  close(fd);
  if (ok && sent && !papplJobIsCanceled(job)) NoteStoredLogos(papplJobGetPrinter(job), path);
  return ok;
}

namespace {

// Identify-Printer: a beep, the one thing a receipt printer can do to be
// found without printing.
void Identify(pappl_printer_t* printer, pappl_identify_actions_t actions, const char*) {
  if (!(actions & PAPPL_IDENTIFY_ACTIONS_SOUND)) return;
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return;
  ReceiptJob beep;
  beep.device = device;
  beep.output = OpenDeviceStream(&beep);
  if (beep.output) {
    WriteCommand(CmdBeep, sizeof CmdBeep, beep.Context());
    std::fclose(beep.output);
  }
  papplPrinterCloseDevice(printer);
}

}  // namespace

// The paper roll, the printers' one supply. The sensor tells no more than
// out or not; near its end shows as media-low. PAPPL 1.3.1 has no paper
// supply type: "other". Set only when it changes, as PAPPL takes any change
// for a change of the printer's state.
void SetPaperSupply(pappl_printer_t* printer, PaperLevel level) {
  pappl_supply_t now[PAPPL_MAX_SUPPLY];
  if (papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, now) == 1 &&
      now[0].level == static_cast<int>(level))
    return;
  pappl_supply_t paper{};
  paper.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
  std::snprintf(paper.description, sizeof paper.description, "Paper Roll");
  paper.is_consumed = true;
  paper.level = static_cast<int>(level);
  paper.type = PAPPL_SUPPLY_TYPE_OTHER;
  papplPrinterSetSupplies(printer, 1, &paper);
}

namespace {

// The page printer-supply-info-uri names, which PAPPL 1.3.1 leaves out for
// a printer without its supplies page (whose bar is empty for any level
// that is not a percentage): what is known of the paper, in words.
bool ShowPaperSupply(pappl_client_t* client, void* data) {
  pappl_printer_t* printer = static_cast<pappl_printer_t*>(data);
  pappl_supply_t paper[PAPPL_MAX_SUPPLY];
  const int count = papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, paper);
  const pappl_preason_t reasons = papplPrinterGetReasons(printer);
  const char* state = "Not known: the printer does not say.";
  if (count >= 1 && paper[0].level == static_cast<int>(PaperLevel::kOut))
    state = "Out of paper.";
  else if (count >= 1 && paper[0].level == static_cast<int>(PaperLevel::kSomeLeft))
    state = reasons & PAPPL_PREASON_MEDIA_LOW ? "Near its end." : "Paper in the printer.";
  papplClientHTMLPrinterHeader(client, printer, "Supplies", 0, nullptr, nullptr);
  papplClientHTMLPrintf(client, "          <p>Paper roll: %s</p>\n", state);
  papplClientHTMLPrinterFooter(client);
  return true;
}

// The receipt options and what IPP Everywhere asks beside PAPPL's own
// capabilities: the driver's extra attributes.
ipp_t* CapabilityAttributes() {
  ipp_t* attrs = ippNew();
  AddKeywords(attrs, kCutterAttr, kCutterChoices, "every-page");
  AddKeywords(attrs, kDrawerAttr, kDrawerChoices, "none");
  AddKeywords(attrs, kBeeperAttr, kBeeperChoices, "none");
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "halvorn-stored-logo-default", 0);
  ippAddRange(attrs, IPP_TAG_PRINTER, "halvorn-stored-logo-supported", 0, 8);
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "halvorn-feed-before-cut-default", 12);
  const int feeds[] = {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33};
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "halvorn-feed-before-cut-supported",
                 static_cast<int>(std::size(feeds)), feeds);
  AddKeywords(attrs, kBlankAttr, kBlankChoices, "trim");
  AddKeywords(attrs, kImageModeAttr, kImageModeChoices, "raster");
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "halvorn-paper-limit-default", 0);
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "halvorn-paper-limit-supported",
                 static_cast<int>(std::size(kPaperLimits)), kPaperLimits);
  // What IPP Everywhere asks every printer to state, though a one-sided
  // black printer has no use for it.
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
               "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr,
               "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr,
               "normal");
  return attrs;
}

// PAPPL 1.3.1 makes a new printer's capabilities before it has its
// job-k-octets-supported, and so states pdf-k-octets-supported and
// jpeg-k-octets-supported as 0-0: no PDF or JPEG of any size. Made again
// once the printer is whole (PAPPL then takes them from it), as it is
// created, so that the first answer has them already and no answer is
// being made while they are replaced.
void CompleteCapabilities(pappl_printer_t* printer) {
  pappl_pr_driver_data_t data;
  if (!papplPrinterGetDriverData(printer, &data)) return;
  // The extra attributes as they are now: the receipt options' defaults
  // the user chose live among them.
  ipp_t* factory = CapabilityAttributes();
  std::vector<std::string> names;
  for (ipp_attribute_t* attr = ippFirstAttribute(factory); attr; attr = ippNextAttribute(factory))
    names.push_back(ippGetName(attr));
  ippDelete(factory);
  ipp_t* extras = DriverAttributesNamed(printer, names);
  papplPrinterSetDriverData(printer, &data, extras);
  ippDelete(extras);
}

// PAPPL asks for the status when a client asks for the printer's state:
// what the device side knows already is there (device_link.cpp), so this
// only makes sure the printer is watched, under its URI as it is now.
bool UpdateStatus(pappl_printer_t* printer) {
  if (!WatchPrinter(printer)) SetPaperSupply(printer, PaperLevel::kNotKnown);
  return true;
}

}  // namespace

std::vector<std::string> ReceiptMediaNames(const ReceiptModel& model) {
  std::vector<std::string> names;
  for (int length : kFixedLengths) names.push_back(MediaName("om", model, length));
  names.push_back(MediaName("om", model, kRollLengthMm));
  names.push_back(MediaName("roll_max", model, kMaxLength));
  names.push_back(MediaName("roll_min", model, kMinLength));
  return names;
}

PrinterOptions ReceiptOptionsFor(const ReceiptModel& model, const pappl_pr_options_t& options) {
  auto vendor = [&options](const char* name) {
    return cupsGetOption(name, options.num_vendor, options.vendor);
  };
  auto number = [&vendor](const char* name) {
    const char* value = vendor(name);
    return value ? LeadingNumber(value) : 0;
  };
  PrinterOptions printer{};
  printer.modelNumber = model.modelNumber;
  printer.cutterSel = (options.finishings & PAPPL_FINISHINGS_TRIM)
                          ? 1
                          : ChoiceValue(kCutterChoices, vendor(kCutterAttr));
  printer.cashboxSel = ChoiceValue(kDrawerChoices, vendor(kDrawerAttr));
  printer.beeperSel = ChoiceValue(kBeeperChoices, vendor(kBeeperAttr));
  printer.printLogo = std::clamp(number(kLogoAttr), 0, 8);
  // 3 mm and then steps of 3 mm, as the engine counts them.
  printer.afterCutFeedPaper = std::clamp((number(kFeedAttr) - 3) / 3, 0, 10);
  printer.printBlankSpace = ChoiceValue(kBlankChoices, vendor(kBlankAttr));
  printer.printerSpeedSel = ChoiceValue(kImageModeChoices, vendor(kImageModeAttr));
  printer.paperLimit = std::max(0, number(kPaperLimitAttr));
  return printer;
}

bool IsSupportedVendorValue(ipp_attribute_t* attr) {
  const char* name = ippGetName(attr);
  if (!name || ippGetCount(attr) != 1) return false;
  const ipp_tag_t tag = ippGetValueTag(attr);
  if (!std::strcmp(name, kLogoAttr) || !std::strcmp(name, kFeedAttr) ||
      !std::strcmp(name, kPaperLimitAttr)) {
    if (tag != IPP_TAG_INTEGER) return false;
    const int value = ippGetInteger(attr, 0);
    if (!std::strcmp(name, kLogoAttr)) return value >= 0 && value <= 8;
    if (!std::strcmp(name, kPaperLimitAttr))
      return std::find(std::begin(kPaperLimits), std::end(kPaperLimits), value) !=
             std::end(kPaperLimits);
    return value >= 3 && value <= 33 && value % 3 == 0;
  }
  if (tag != IPP_TAG_KEYWORD) return false;
  const char* keyword = ippGetString(attr, 0, nullptr);
  auto listed = [keyword](const auto& choices) {
    for (const Choice& choice : choices)
      if (keyword && !std::strcmp(choice.keyword, keyword)) return true;
    return false;
  };
  if (!std::strcmp(name, kCutterAttr)) return listed(kCutterChoices);
  if (!std::strcmp(name, kDrawerAttr)) return listed(kDrawerChoices);
  if (!std::strcmp(name, kBeeperAttr)) return listed(kBeeperChoices);
  if (!std::strcmp(name, kBlankAttr)) return listed(kBlankChoices);
  if (!std::strcmp(name, kImageModeAttr)) return listed(kImageModeChoices);
  return false;
}

namespace {

bool IsOneString(ipp_attribute_t* attr) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  return ippGetCount(attr) == 1 &&
         (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG);
}

// PAPPL 1.3.1 checks a media-col's size but copies its media-source,
// media-type and media-tracking as strings whatever their value tag: one
// of another type is a null string, and the job's thread dies on it.
bool IsReadableMediaCol(ipp_attribute_t* mediaCol) {
  if (ippGetCount(mediaCol) != 1 || ippGetValueTag(mediaCol) != IPP_TAG_BEGIN_COLLECTION)
    return false;
  ipp_t* col = ippGetCollection(mediaCol, 0);
  for (ipp_attribute_t* member = ippFirstAttribute(col); member; member = ippNextAttribute(col)) {
    const char* name = ippGetName(member);
    if (!name) return false;
    const bool stringMember = !std::strcmp(name, "media-size-name") ||
                              !std::strcmp(name, "media-source") ||
                              !std::strcmp(name, "media-type") ||
                              !std::strcmp(name, "media-tracking");
    if (stringMember && !IsOneString(member)) return false;
  }
  return true;
}

void DropIgnored(pappl_client_t* client, ipp_t* request, ipp_attribute_t* attr,
                 const char* message) {
  papplClientRespondIPP(client, IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, message, ippGetName(attr));
  ipp_t* response = papplClientGetResponse(client);
  ipp_attribute_t* reported = ippCopyAttribute(response, attr, 0);
  ippSetGroupTag(response, &reported, IPP_TAG_UNSUPPORTED_GROUP);
  ippDeleteAttribute(request, attr);
}

}  // namespace

void ScreenJobRequest(pappl_client_t* client, ipp_t* request) {
  // PAPPL 1.3.1 checks only the first of a repeated attribute and uses
  // another (a second media-col without a size crashes the job): the
  // repeats go, and are reported.
  std::vector<std::string> seen;
  std::vector<ipp_attribute_t*> repeats;
  for (ipp_attribute_t* attr = ippFirstAttribute(request); attr;
       attr = ippNextAttribute(request)) {
    const char* name = ippGetName(attr);
    if (!name || ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      repeats.push_back(attr);
    else
      seen.push_back(name);
  }
  for (ipp_attribute_t* attr : repeats)
    DropIgnored(client, request, attr, "%s is given more than once; the first is used.");
  if (ipp_attribute_t* attr = ippFindAttribute(request, "media-col", IPP_TAG_ZERO);
      attr && ippGetGroupTag(attr) == IPP_TAG_JOB && !IsReadableMediaCol(attr))
    DropIgnored(client, request, attr, "Unsupported %s value; the printer's default is used.");
  for (const char* name : kVendorAttrs) {
    while (ipp_attribute_t* attr = ippFindAttribute(request, name, IPP_TAG_ZERO)) {
      if (IsSupportedVendorValue(attr)) break;
      DropIgnored(client, request, attr, "Unsupported %s value; the printer's default is used.");
    }
  }
  // Raster documents, named or to be recognised by their first bytes.
  const char* format =
      ippGetString(ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE), 0, nullptr);
  bool raster = format && (!strcasecmp(format, "image/pwg-raster") || !strcasecmp(format, "image/urf"));
  if (ippGetOperation(request) != IPP_OP_CREATE_JOB && (!format || !strcasecmp(format, "application/octet-stream"))) {
    char magic[8] = {};
    http_t* http = papplClientGetHTTP(client);
    if (httpPeek(http, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic))
      raster = !std::memcmp(magic, "RaS2PwgR", 8) || !std::memcmp(magic, "UNIRAST", 8);
  }
  if (raster && ippGetOperation(request) != IPP_OP_CREATE_JOB)
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_MIMETYPE, "document-format-detected", nullptr,
                 kSpooledRasterFormat);
}

ipp_t* VendorDefaults(pappl_printer_t* printer) {
  std::vector<std::string> names;
  for (const char* name : kVendorAttrs) names.push_back(std::string(name) + "-default");
  return DriverAttributesNamed(printer, names);
}

void ReceiptPrinterCreated(pappl_printer_t* printer, void*) {
  CompleteCapabilities(printer);
  WatchPrinter(printer);
  AddConnectionPage(printer);
  AddPrinterPages(printer);
  char path[256];
  if (!papplPrinterGetPath(printer, "supplies", path, sizeof path)) return;
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html",
                                 ShowPaperSupply, printer);
  papplPrinterAddLink(printer, "Supplies", path, PAPPL_LOPTIONS_STATUS);
}

bool ReceiptDriverCallback(pappl_system_t* system, const char* driverName, const char*, const char*,
                           pappl_pr_driver_data_t* data, ipp_t** driverAttrs, void*) {
  const ReceiptModel* model = FindReceiptModel(driverName);
  if (!model) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No such driver: %s", driverName ? driverName : "");
    return false;
  }
  data->printfile_cb = PrintRawFile;
  data->rstartjob_cb = ReceiptStartJob;
  data->rstartpage_cb = ReceiptStartPage;
  data->rwriteline_cb = ReceiptWriteLine;
  data->rendpage_cb = ReceiptEndPage;
  data->rendjob_cb = ReceiptEndJob;
  data->status_cb = UpdateStatus;
  data->identify_cb = Identify;
  data->testpage_cb = ReceiptTestPage;
  SetReceiptIcons(data->icons);
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_SOUND;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;
  data->format = kRawFormat;
  std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s", model->description);
  data->kind = PAPPL_KIND_RECEIPT;
  data->ppm = 10;
  data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
  data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types =
      PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  // A client that draws the page itself keeps a page of the roll's width
  // at 100 %, its middle on the head, and fits only a larger one: "fit"
  // would shrink every page into the printable width within the margins.
  data->scaling_default = PAPPL_SCALING_AUTO_FIT;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->content_default = PAPPL_CONTENT_AUTO;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = kResolution;
  data->x_default = data->y_default = kResolution;
  // The media is the roll, the head's printable width centred in it: the
  // side margins are the strips it cannot reach, so that a client lays its
  // page out on the paper the user holds and sees what will be lost. A
  // margin of 0.01 mm at top and bottom, far below a dot, keeps the sizes
  // from being all-zero-margin ones: for those CUPS 2.4's driverless PPDs
  // name only ".Borderless" page sizes and then default to a size that is
  // not among them, and render on Letter.
  data->left_right = SideMarginHundredths(*model);
  data->bottom_top = 1;
  data->borderless = false;
  data->finishings = PAPPL_FINISHINGS_TRIM;

  // The names live as long as the program: PAPPL keeps the pointers.
  static std::vector<std::string> names[std::size(kReceiptModels)];
  std::vector<std::string>& media = names[model - kReceiptModels];
  if (media.empty()) media = ReceiptMediaNames(*model);
  data->num_media = static_cast<int>(media.size());
  for (size_t i = 0; i < media.size(); ++i) data->media[i] = media[i].c_str();
  data->num_source = 1;
  data->source[0] = "main-roll";
  data->tracking_supported = PAPPL_MEDIA_TRACKING_CONTINUOUS;
  data->num_type = 1;
  data->type[0] = "continuous";
  pappl_media_col_t& ready = data->media_ready[0];
  ready = pappl_media_col_t{};
  // The roll as long as the document: a client lays a long receipt out at
  // full size, and each page is cut to its ink, so a short one takes no
  // more paper than it needs.
  const std::string defaultName = MediaName("om", *model, kRollLengthMm);
  std::snprintf(ready.size_name, sizeof ready.size_name, "%s", defaultName.c_str());
  std::snprintf(ready.source, sizeof ready.source, "main-roll");
  std::snprintf(ready.type, sizeof ready.type, "continuous");
  ready.top_margin = ready.bottom_margin = data->bottom_top;
  ready.left_margin = ready.right_margin = data->left_right;
  ready.size_width = model->rollMillimetres * 100;
  ready.size_length = kRollLengthMm * 100;
  ready.tracking = PAPPL_MEDIA_TRACKING_CONTINUOUS;
  data->media_default = ready;

  data->num_vendor = static_cast<int>(std::size(kVendorAttrs));
  for (size_t i = 0; i < std::size(kVendorAttrs); ++i) data->vendor[i] = kVendorAttrs[i];

  *driverAttrs = CapabilityAttributes();
  return true;
}
