// Each printer's "Logos" page: up to 8 pictures made into the printer's
// stored logos, seen as they will print, stored in the printer's memory in
// one command, and a test that prints each. What was stored is kept in a
// file of the application's own beside the state file (one per printer),
// so that the page shows what the printer holds after a restart. Only
// administrators (loopback, or the admin group) see or use it, as every
// other setting; the memory wears out with writes, so an unchanged set is
// not written again.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "printerapp/printerapp.h"
#include "storedlogos/storedlogos.h"

namespace {

// The logos of one printer: the set it holds (as stored by this page) and
// the one last uploaded to be seen before it is stored.
struct PrinterLogos {
  std::vector<LogoImage> held;
  std::vector<LogoImage> pending;
};

std::mutex LogosLock;
std::map<int, PrinterLogos> Logos;  // by printer id
std::string LogoFolder;             // empty: not kept across restarts
size_t LogoMemory = kDefaultLogoMemoryBytes;
std::string UploadFolder;  // where libcups makes PAPPL's copies of uploaded files

// The folder of a path, its links resolved; empty when it has none.
std::string RealFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  char resolved[PATH_MAX];
  return realpath(path.substr(0, slash).c_str(), resolved) ? resolved : std::string();
}

// Whether a form value names a file PAPPL made of this request's upload:
// a file field's value is the path of its copy, but a plain field of the
// same name is any text the client likes, such as a file of the server's.
bool IsUploadedFile(const char* path, time_t requestStart) {
  struct stat info;
  return path && *path && lstat(path, &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_uid == geteuid() && info.st_mtime >= requestStart &&
         !UploadFolder.empty() && RealFolder(path) == UploadFolder;
}

std::string HeldFile(int printerId) {
  return LogoFolder + "/printer-" + std::to_string(printerId) + ".bin";
}

// The held set as its FS q command, written whole and synced before it
// replaces the last one.
bool SaveHeld(int printerId, const std::vector<LogoImage>& set) {
  if (LogoFolder.empty()) return true;
  const std::vector<unsigned char> command = EncodeLogoSet(set);
  const std::string path = HeldFile(printerId), temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
      fsync(fd) == 0;
  close(fd);
  return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::vector<LogoImage> LoadHeld(int printerId) {
  std::vector<LogoImage> set;
  if (LogoFolder.empty()) return set;
  std::ifstream file(HeldFile(printerId), std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  if (!DecodeLogoSet(bytes.data(), bytes.size(), set)) set.clear();
  return set;
}

// A logo as a PNG picture, one pixel a dot, for an <img> of the page.
std::string LogoPngBase64(const LogoImage& logo) {
  std::vector<unsigned char> png;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = writer ? png_create_info_struct(writer) : nullptr;
  if (!info) {
    png_destroy_write_struct(&writer, nullptr);
    return {};
  }
  if (setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    return {};
  }
  png_set_write_fn(
      writer, &png,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(writer, info, logo.widthDots, logo.heightDots, 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  png_set_invert_mono(writer);  // a dot is ink: black
  const size_t rowBytes = logo.widthDots / 8;
  for (uint32_t y = 0; y < logo.heightDots; ++y)
    png_write_row(writer, const_cast<png_bytep>(logo.rows.data() + y * rowBytes));
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  std::string text(png.size() * 4 / 3 + 8, '\0');
  httpEncode64_2(text.data(), static_cast<int>(text.size()),
                 reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
  text.resize(std::strlen(text.c_str()));
  return text;
}

ssize_t WriteToPrinter(void* device, const char* bytes, size_t length) {
  return papplDeviceWrite(static_cast<pappl_device_t*>(device), bytes, length);
}

// Runs send with the engine's output on the printer's device, between jobs;
// false when the printer is printing or its device cannot be opened, or a
// write failed.
template <typename Send>
bool SendToPrinter(pappl_printer_t* printer, Send send) {
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return false;
  FILE* stream = OpenWriteStream(device, WriteToPrinter);
  bool ok = stream != nullptr;
  if (stream) {
    PrinterOptions options{};
    const ReceiptModel* model = FindReceiptModel(papplPrinterGetDriverName(printer));
    options.modelNumber = model ? model->modelNumber : 0;
    const std::atomic<uint8_t> never{0};
    const JobContext job{&options, stream, &never};
    ok = send(job);
    ok = !std::ferror(stream) && ok;
    ok = std::fclose(stream) == 0 && ok;
  }
  papplDeviceFlush(device);
  ok = DeviceTookSend(printer, device) && ok;
  papplPrinterCloseDevice(printer);
  return ok;
}

// A test of each logo: each printed as a job's page prints it, then a feed
// and a cut.
bool PrintLogoTest(const JobContext& job, size_t count) {
  PrinterOptions options = *job.options;
  options.cutterSel = 1;
  options.afterCutFeedPaper = 1;
  const JobContext test{&options, job.output, job.cancel};
  SendJobStart(test);
  for (size_t n = 1; n <= count; ++n) {
    options.printLogo = static_cast<int32_t>(n);
    SendPageStart(test);
    FeedMillimetres(3, test);
  }
  SendPageEnd(test);
  SendJobEnd(test);
  return true;
}

void ShowSet(pappl_client_t* client, const std::vector<LogoImage>& set) {
  papplClientHTMLPuts(client, "          <table class=\"form\">\n");
  for (size_t i = 0; i < set.size(); ++i) {
    papplClientHTMLPrintf(
        client,
        "            <tr><th>Logo %u</th><td><img class=\"logo\" alt=\"Logo %u\" "
        "style=\"image-rendering: pixelated; border: 1px solid #ccc\" width=\"%u\" "
        "height=\"%u\" src=\"data:image/png;base64,%s\"><br>%u x %u dots",
        static_cast<unsigned>(i + 1), static_cast<unsigned>(i + 1), set[i].widthDots,
        set[i].heightDots, LogoPngBase64(set[i]).c_str(), set[i].widthDots, set[i].heightDots);
    papplClientHTMLPuts(client, "</td></tr>\n");
  }
  papplClientHTMLPuts(client, "          </table>\n");
}

// What the form asks: "preview" the uploaded pictures, "store" them (or,
// with none uploaded, the ones seen last), or "test" the held set. The
// message for the page.
std::string Act(pappl_printer_t* printer, int numForm, cups_option_t* form, time_t requestStart) {
  const char* action = cupsGetOption("action", numForm, form);
  if (!action) return "Nothing was asked.";
  const int id = papplPrinterGetID(printer);
  const ReceiptModel* model = FindReceiptModel(papplPrinterGetDriverName(printer));
  const uint32_t width = model ? static_cast<uint32_t>(model->widthDots) : 0;
  if (!std::strcmp(action, "test")) {
    size_t count;
    {
      std::lock_guard<std::mutex> lock(LogosLock);
      count = Logos[id].held.size();
    }
    if (count == 0) return "The printer holds no logos stored here: nothing to test.";
    if (!SendToPrinter(printer, [&](const JobContext& job) { return PrintLogoTest(job, count); }))
      return "The printer is printing or cannot be reached: try again when it is idle.";
    return "A test of each logo was printed.";
  }
  if (std::strcmp(action, "preview") != 0 && std::strcmp(action, "store") != 0)
    return "Nothing was asked.";
  std::vector<LogoImage> uploaded;
  for (int n = 1; n <= static_cast<int>(kMaxStoredLogos) + 1; ++n) {
    const std::string field = "logo" + std::to_string(n);
    const char* path = cupsGetOption(field.c_str(), numForm, form);
    // An empty file field comes as a plain value, and so does a hostile one.
    struct stat info;
    if (!IsUploadedFile(path, requestStart) || stat(path, &info) != 0 || info.st_size == 0)
      continue;
    const LogoPicture picture = ReadLogoPicture(path, width);
    if (!picture.problem.empty())
      return "Picture " + std::to_string(uploaded.size() + 1) + ": " + picture.problem +
             ". Nothing was stored.";
    uploaded.push_back(picture.image);
  }
  std::lock_guard<std::mutex> lock(LogosLock);
  PrinterLogos& logos = Logos[id];
  if (!std::strcmp(action, "preview")) {
    if (uploaded.empty()) return "Choose up to 8 pictures first.";
    const std::string problem = LogoSetProblem(uploaded, LogoMemory);
    logos.pending = uploaded;
    return problem.empty() ? "As they will print: store them when they are right."
                           : "These cannot be stored: " + problem + ".";
  }
  const std::vector<LogoImage>& set = uploaded.empty() ? logos.pending : uploaded;
  const std::string problem = LogoSetProblem(set, LogoMemory);
  if (!problem.empty()) return "Nothing was stored: " + problem + ".";
  if (EncodeLogoSet(set) == EncodeLogoSet(logos.held))
    return "The printer holds these logos already: its memory was not written again.";
  const std::vector<LogoImage> toStore = set;
  std::string failure;
  if (!SendToPrinter(printer, [&](const JobContext& job) {
        failure = SendLogoSet(toStore, LogoMemory, job);
        return failure.empty();
      }))
    return failure.empty()
               ? "The printer is printing or cannot be reached: try again when it is idle."
               : "Nothing was stored: " + failure + ".";
  logos.held = toStore;
  logos.pending.clear();
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Stored %u logos in the printer (%u bytes).",
                  static_cast<unsigned>(toStore.size()),
                  static_cast<unsigned>(LogoSetBytes(toStore)));
  if (!SaveHeld(id, logos.held))
    return "Stored in the printer, but not kept by the application: it will not show them after a "
           "restart.";
  return "Stored " + std::to_string(toStore.size()) + " logos in the printer.";
}

bool ShowLogosPage(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  if (!papplClientHTMLAuthorize(client)) return true;
  std::string message;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    const time_t requestStart = time(nullptr) - 1;  // file times are whole seconds
    cups_option_t* form = nullptr;
    const int numForm = papplClientGetForm(client, &form);
    message = !papplClientIsValidForm(client, numForm, form)
                  ? "The form has expired: load the page again."
                  : Act(printer, numForm, form, requestStart);
    // PAPPL's copies of the uploaded files are its own to remove.
    cupsFreeOptions(numForm, form);
  }
  const int id = papplPrinterGetID(printer);
  std::vector<LogoImage> held, pending;
  {
    std::lock_guard<std::mutex> lock(LogosLock);
    held = Logos[id].held;
    pending = Logos[id].pending;
  }
  char path[256];
  papplPrinterGetPath(printer, "logos", path, sizeof path);
  papplClientHTMLPrinterHeader(client, printer, "Logos", 0, nullptr, nullptr);
  if (!message.empty()) {
    papplClientHTMLPuts(client, "          <div class=\"banner\" id=\"logo-message\">");
    papplClientHTMLEscape(client, message.c_str(), 0);
    papplClientHTMLPuts(client, "</div>\n");
  }
  papplClientHTMLPuts(client, "          <h2 class=\"title\">In the printer</h2>\n");
  if (held.empty()) {
    papplClientHTMLPuts(client, "          <p id=\"held\">No logos stored from this page.</p>\n");
  } else {
    papplClientHTMLPrintf(client,
                          "          <p id=\"held\">%u logos, %u bytes of the printer's memory. "
                          "A job prints logo N with the printer's or the job's Stored Logo "
                          "(halvorn-stored-logo) set to N.</p>\n",
                          static_cast<unsigned>(held.size()),
                          static_cast<unsigned>(LogoSetBytes(held)));
    ShowSet(client, held);
    papplClientHTMLStartForm(client, path, false);
    papplClientHTMLPuts(client,
                        "          <button type=\"submit\" name=\"action\" value=\"test\">Print a "
                        "test with each logo</button>\n          </form>\n");
  }
  papplClientHTMLPuts(client, "          <h2 class=\"title\">New logos</h2>\n");
  papplClientHTMLPrintf(
      client,
      "          <p>Up to 8 pictures (PNG, JPEG or the first page of a PDF), "
      "logos 1 to 8 in order, made smaller to the printable width and dithered. "
      "They replace every logo in the printer, in one step. The printer's memory "
      "wears out with writes: store logos when they change, not before every job. "
      "Memory for logos: %u bytes.</p>\n",
      static_cast<unsigned>(LogoMemory));
  if (!pending.empty()) {
    papplClientHTMLPuts(client, "          <p>As they will print:</p>\n");
    ShowSet(client, pending);
  }
  papplClientHTMLStartForm(client, path, true);
  papplClientHTMLPuts(client, "          <table class=\"form\">\n");
  for (size_t n = 1; n <= kMaxStoredLogos; ++n)
    papplClientHTMLPrintf(client,
                          "            <tr><th><label for=\"logo%u\">Logo %u:</label></th><td>"
                          "<input type=\"file\" id=\"logo%u\" name=\"logo%u\" "
                          "accept=\"image/png,image/jpeg,application/pdf\"></td></tr>\n",
                          static_cast<unsigned>(n), static_cast<unsigned>(n),
                          static_cast<unsigned>(n), static_cast<unsigned>(n));
  papplClientHTMLPuts(client,
                      "            <tr><th></th><td>"
                      "<button type=\"submit\" name=\"action\" value=\"preview\">See them as "
                      "they will print</button> "
                      "<button type=\"submit\" name=\"action\" value=\"store\">Store in the "
                      "printer</button></td></tr>\n"
                      "          </table>\n          </form>\n");
  papplClientHTMLPrinterFooter(client);
  return true;
}

}  // namespace

bool SetUpLogos(pappl_system_t* system, int numOptions, cups_option_t* options) {
  if (const char* memory = cupsGetOption("logo-memory", numOptions, options)) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(memory, &end, 10);
    if (!*memory || *end || bytes < 16 || bytes > (1ull << 30)) {
      papplLog(system, PAPPL_LOGLEVEL_FATAL, "logo-memory: \"%s\" is not a number of bytes.",
               memory);
      return false;
    }
    LogoMemory = static_cast<size_t>(bytes);
  }
  // libcups makes each temporary file in the same folder: where uploads are.
  char temporary[1024];
  const int fd = cupsTempFd(temporary, sizeof temporary);
  if (fd >= 0) {
    close(fd);
    UploadFolder = RealFolder(temporary);
    unlink(temporary);
  }
  if (const char* state = cupsGetOption("state-file", numOptions, options)) {
    LogoFolder = std::string(state) + ".logos";
    mkdir(LogoFolder.c_str(), 0700);
  }
  return true;
}

void NoteStoredLogos(pappl_printer_t* printer, const char* documentPath) {
  // The largest set: 8 logos of the widest and highest.
  constexpr off_t kLargestSet = 3 + 8 * (4 + off_t{kMaxLogoWidthDots} * (kMaxLogoHeightDots / 8));
  struct stat info;
  if (!documentPath || stat(documentPath, &info) != 0 || info.st_size < 3 ||
      info.st_size > kLargestSet)
    return;
  std::ifstream file(documentPath, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  std::vector<LogoImage> set;
  if (!DecodeLogoSet(bytes.data(), bytes.size(), set)) return;
  const int id = papplPrinterGetID(printer);
  std::lock_guard<std::mutex> lock(LogosLock);
  Logos[id].held = set;
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "A raw job stored %u logos in the printer.",
                  static_cast<unsigned>(set.size()));
  if (!SaveHeld(id, set))
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to keep the stored logos in %s.",
                    HeldFile(id).c_str());
}

void AddLogosPage(pappl_printer_t* printer) {
  char path[256];
  if (!papplPrinterGetPath(printer, "logos", path, sizeof path)) return;
  {
    std::lock_guard<std::mutex> lock(LogosLock);
    Logos[papplPrinterGetID(printer)].held = LoadHeld(papplPrinterGetID(printer));
  }
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", ShowLogosPage,
                                 printer);
  papplPrinterAddLink(printer, "Logos", path, PAPPL_LOPTIONS_NAVIGATION);
}
