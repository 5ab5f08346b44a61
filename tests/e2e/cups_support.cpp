// Helpers for the tests that run the filters under real CUPS.
#include "e2e/cups_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "printer_stream.h"

namespace fs = std::filesystem;

namespace {

// The installed CUPS programs. They are only read and linked to from here; the tests build their
// own ServerBin from them.
const char* const kSystemServerBin = SYSTEM_CUPS_SERVERBIN;

// Errors are dropped, also the one for a link that already exists. The first link made under a
// name therefore stays, and callers must leave out names they mean to fill themselves.
void Link(const fs::path& target, const fs::path& link) {
  std::error_code ignored;
  fs::create_symlink(target, link, ignored);
}

// The address starts zeroed, so bind asks for port 0 and the kernel picks a free one, which
// getsockname reads back. Closing the socket gives the port up for cupsd to listen on. Returns 0
// if either call fails.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

// Both are needed to turn the test documents into raster data for the filters; the tests that
// print documents skip themselves without them.
bool HaveDocumentFilters() {
  const fs::path filters = fs::path(kSystemServerBin) / "filter";
  return fs::exists(filters / "pdftopdf") && fs::exists(filters / "gstoraster");
}

// Builds a ServerBin that mirrors the system's through links, except for filter, which is a real
// folder so that the built filters can stand among the system's. With copyFilters the built ones
// are copied, which PrivateScheduler needs; MakeCupsfilterConfig makes do with links.
std::string MakeServerBin(const ScratchFolder& folder, bool copyFilters) {
  const fs::path serverBin = fs::path(folder.Path()) / "serverbin";
  const fs::path filters = serverBin / "filter";
  fs::create_directories(filters);
  for (const auto& entry : fs::directory_iterator(kSystemServerBin))
    if (entry.path().filename() != "filter")
      Link(entry.path(), serverBin / entry.path().filename());
  // The built filters, never those of an installed package.
  for (const auto& entry : fs::directory_iterator(fs::path(kSystemServerBin) / "filter")) {
    const std::string name = entry.path().filename().string();
    // A name linked here would get in the way below: Link would quietly leave the installed filter
    // in place, and copy_file throws when its target exists.
    if (name != "brontel" && name != "dorvane" && name != "halvorn-layout" &&
        name != "halvorn-pdf-raster")
      Link(entry.path(), filters / name);
  }
  if (!copyFilters) {
    Link(BRONTEL_PATH, filters / "brontel");
    Link(DORVANE_PATH, filters / "dorvane");
    Link(LAYOUT_PATH, filters / "halvorn-layout");
    Link(PDF_RASTER_PATH, filters / "halvorn-pdf-raster");
    return serverBin.string();
  }
  // Copies, with the translations beside them as in a build tree, for a
  // scheduler whose filter user may not reach into the build tree.
  fs::copy_file(BRONTEL_PATH, filters / "brontel");
  fs::copy_file(DORVANE_PATH, filters / "dorvane");
  fs::copy_file(LAYOUT_PATH, filters / "halvorn-layout");
  fs::copy_file(PDF_RASTER_PATH, filters / "halvorn-pdf-raster");
  fs::copy(fs::path(BRONTEL_PATH).parent_path() / "halvorn-resources",
           filters / "halvorn-resources", fs::copy_options::recursive);
  return serverBin.string();
}

// Names only a ServerBin, for running a filter chain without a scheduler of its own.
std::string MakeCupsfilterConfig(const ScratchFolder& folder) {
  return folder.Write("cups-files.conf", "ServerBin " + MakeServerBin(folder, false) + "\n");
}

std::string BuiltPpd(const std::string& name) {
  return std::string(HALVORN_BUILT_PPD_DIR) + "/" + name + ".ppd";
}

// The PDF takes the stem of its source, so pages-3.ps becomes pages-3.pdf in the scratch folder,
// and a second call for the same stem writes over the first.
std::string MakePdf(const ScratchFolder& folder, const std::string& postScript) {
  const std::string pdf =
      folder.Path() + "/" + std::filesystem::path(postScript).stem().string() + ".pdf";
  RunProgram({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o",
              pdf, postScript},
             {{"PATH", "/usr/bin:/bin"}}, {});
  return pdf;
}

// Writes a PostScript file whose pages differ in their number, so a lost or repeated page changes
// the printed bytes. The page of 204 by 283 points is about 72 by 100 mm. The count is part of the
// file name, so documents of different lengths can share a folder.
std::string NumberedPages(const ScratchFolder& folder, int pages) {
  std::string document =
      "%!PS\n<< /PageSize [204 283] >> setpagedevice\n"
      "/Helvetica findfont 12 scalefont setfont\n";
  for (int page = 1; page <= pages; ++page)
    document += "20 200 moveto (Page " + std::to_string(page) +
                ") show 10 20 184 150 rectstroke showpage\n";
  return folder.Write("pages-" + std::to_string(pages) + ".ps", document);
}

// For jobs that cut after each page, where the cuts tell how many pages came out. Fewer cuts than
// pages shows that the cancel took effect, a stream that decodes without errors that no command
// was broken off, and the closing ESC @ that the printer was left reset.
void ExpectCancelledCleanly(const Bytes& printed, size_t pagesInJob) {
  const DecodedStream decoded = DecodePrinterStream(printed.data(), printed.size());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(decoded.Ok()) << decoded.errors.front();
  EXPECT_LT(decoded.paper.cutRows.size(), pagesInJob);
  ASSERT_FALSE(decoded.commands.empty());
  EXPECT_EQ(decoded.commands.back().text, "ESC @  initialize");
}

std::string SampleReceipt() {
  return std::string(HALVORN_SOURCE_DIR) + "/samples/receipt.ps";
}

// Lays out a complete CUPS tree under the scratch folder, writes its configuration, starts cupsd
// on a free port and returns once it answers or the wait runs out. Callers must check Running()
// before they use it.
PrivateScheduler::PrivateScheduler(const ScratchFolder& folder, const std::string& logLevel)
    : root_(folder.Path() + "/cups") {
  for (const char* dir : {"conf/ppd", "conf/ssl", "spool/tmp", "cache", "state/certs", "log"})
    fs::create_directories(fs::path(root_) / dir);
  // The scheduler drops to an unprivileged user for filters; let it reach its folders.
  for (const auto& entry : fs::recursive_directory_iterator(folder.Path()))
    if (entry.is_directory())
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::replace);
  // The recursive walk above yields what is inside the folder but not the folder itself, which the
  // filter user must pass through as well.
  fs::permissions(folder.Path(), fs::perms::all, fs::perm_options::replace);
  // Made after the permissions were opened, so the filter folders keep their default modes instead
  // of becoming writable for everyone.
  const std::string serverBin = MakeServerBin(folder, true);
  // CUPS's data files, with the built PPDs among its models for lpinfo -m.
  const fs::path dataDir = fs::path(root_) / "data";
  // Must exist before the links are made, since Link would hide the failure. The system's own
  // model folder is left out, so the one here is a real folder that can take the built PPDs.
  fs::create_directories(dataDir / "model");
  for (const auto& entry : fs::directory_iterator("/usr/share/cups"))
    if (entry.path().filename() != "model") Link(entry.path(), dataDir / entry.path().filename());
  // The subfolder is part of the model's name: lpadmin -m halvorn/halv80.ppd finds
  // model/halvorn/halv80.ppd.
  fs::create_directories(dataDir / "model" / "halvorn");
  for (const auto& entry : fs::directory_iterator(HALVORN_BUILT_PPD_DIR))
    if (entry.path().extension() == ".ppd")
      fs::copy_file(entry.path(), dataDir / "model" / "halvorn" / entry.path().filename());
  port_ = FreeLoopbackPort();

  // PreserveJobHistory matters to JobState: without it an ended job would vanish from the list and
  // WaitForJobEnd would run into its time limit. The stream is a temporary, so the file is closed
  // at the end of this statement, before cupsd reads it.
  std::ofstream(root_ + "/conf/cupsd.conf")
      << "LogLevel " << logLevel << "\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "Browsing No\nWebInterface No\nDefaultAuthType None\n"
      << "MaxJobs 0\nPreserveJobHistory Yes\nPreserveJobFiles No\n"
      // A retry-job queue tries again soon, so that tests need not wait long.
      << "JobRetryInterval 2\nJobRetryLimit 3\n"
      // Tests read the whole log; it must not roll over.
      << "MaxLogSize 0\n"
      << "<Location />\n  Order allow,deny\n  Allow 127.0.0.1\n</Location>\n"
      << "<Location /admin>\n  Order allow,deny\n  Allow 127.0.0.1\n</Location>\n"
      << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  // Keeps every path inside the scratch tree, apart from the system files reached through links.
  // FileDevice Yes is needed for the file: queues, which cupsd otherwise refuses.
  std::ofstream(root_ + "/conf/cups-files.conf") << "ServerRoot " << root_ << "/conf\n"
                                                 << "ServerBin " << serverBin << "\n"
                                                 << "DataDir " << dataDir.string() << "\n"
                                                 << "RequestRoot " << root_ << "/spool\n"
                                                 << "TempDir " << root_ << "/spool/tmp\n"
                                                 << "CacheDir " << root_ << "/cache\n"
                                                 << "StateDir " << root_ << "/state\n"
                                                 << "AccessLog " << root_ << "/log/access_log\n"
                                                 << "ErrorLog " << root_ << "/log/error_log\n"
                                                 << "PageLog " << root_ << "/log/page_log\n"
                                                 << "FileDevice Yes\n";

  // With -f cupsd stays in the foreground, so pid_ remains the process that the destructor has to
  // stop.
  const std::vector<std::string> argv = {
      "/usr/sbin/cupsd",          "-f", "-c",
      root_ + "/conf/cupsd.conf", "-s", root_ + "/conf/cups-files.conf"};
  pid_ = StartServer(argv[0], argv, {"PATH=/usr/sbin:/usr/bin:/bin"}, root_ + "/log/console");

  // Ready once it answers on its port; bounded wait.
  for (int attempt = 0; pid_ > 0 && attempt < 100 && !running_; ++attempt) {
    // Sleeps before each try, up to 100 times, so a scheduler that never answers costs at least 10
    // seconds. If the start gave no process, the loop is not entered and running_ stays as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http_t* http =
        httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr);
    if (http) {
      running_ = true;
      httpClose(http);
    }
  }
}

PrivateScheduler::~PrivateScheduler() {
  StopServer(pid_);
}

std::string PrivateScheduler::Server() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string PrivateScheduler::ErrorLog() const {
  return ReadFile(root_ + "/log/error_log");
}

FilterRun PrivateScheduler::Tool(const std::string& tool, std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/" + tool, "-h", Server()});
  // User commands such as lp and cancel are in /usr/bin, while administration tools such as
  // lpadmin may be in /usr/sbin.
  if (!fs::exists(args[0])) args[0] = "/usr/sbin/" + tool;
  return RunProgram(args, {{"PATH", "/usr/sbin:/usr/bin:/bin"}}, {});
}

// Returns the number of the new job, or 0 when lp fails or prints no request id; callers check for
// more than 0.
int PrivateScheduler::Submit(const std::string& queue, const std::vector<std::string>& options,
                             const std::string& document) const {
  std::vector<std::string> args = {"-d", queue};
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  args.push_back(document);
  const FilterRun lp = Tool("lp", args);
  // "request id is receipt-12 (1 file(s))"
  std::smatch match;
  const std::string text(lp.out.begin(), lp.out.end());
  // Digits between a hyphen and a space, so hyphens in the queue's name do no harm: "retry-job-7
  // (1 file(s))" gives 7.
  return lp.exitStatus == 0 && std::regex_search(text, match, std::regex("-([0-9]+) "))
             ? std::stoi(match[1])
             : 0;
}

// Looks the job up among all users' jobs on all queues, ended ones included. Returns 0, which is
// no IPP job state, when the scheduler can't be reached or doesn't list the job.
ipp_jstate_t PrivateScheduler::JobState(int jobId) const {
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return static_cast<ipp_jstate_t>(0);
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
  for (int i = 0; i < count; ++i)
    if (jobs[i].id == jobId) state = jobs[i].state;
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return state;
}

// Returns the state the job ended in, or 0 after the time limit, which then fails the caller's
// comparison with the expected state.
ipp_jstate_t PrivateScheduler::WaitForJobEnd(int jobId, int timeoutSeconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const ipp_jstate_t state = JobState(jobId);
    // The end states canceled, aborted and completed are 7, 8 and 9, above pending, held,
    // processing and stopped. The 0 for an unknown job is lower still, so a failed query just
    // leads to another try.
    if (state >= IPP_JSTATE_CANCELED) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return static_cast<ipp_jstate_t>(0);
}

// Rows are packed eight dots to a byte, the leftmost in the highest bit: x = 10 is byte 1 of its
// row, mask 0x80 >> 2 = 0x20. The caller keeps row and x in range.
bool Dot(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t row, uint32_t x) {
  return rows[size_t{row} * widthBytes + x / 8] & (0x80 >> (x % 8));
}

// Finds the box around all set dots. Right and bottom are the last dots with ink, not one past
// them, so loops over the box must include them.
Ink InkOf(const std::vector<unsigned char>& rows, uint32_t widthBytes, uint32_t height) {
  Ink ink;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < widthBytes * 8; ++x)
      if (Dot(rows, widthBytes, r, x)) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, r);
        // Rows are visited from top to bottom, so the latest one with ink is the lowest and no max
        // is needed.
        ink.bottom = r;
      }
  return ink;
}

// Renders page 1 with Ghostscript at the resolution that makes the page as wide as the printable
// dots, then reads the bitmap back. Raw PBM packs dots as Dot expects them, with 1 for black, so
// the rows can be compared with printed ones directly.
ReferencePage RenderReference(const ScratchFolder& folder, const std::string& pdf,
                              double pageWidthPoints, uint32_t printableDots) {
  const std::string out = folder.Path() + "/reference.pbm";
  // A point is 1/72 inch: 576 dots across 204 points give 576 * 72 / 204, about 203.2941 dpi. Four
  // decimals keep the rounding far below one dot over the width.
  const double dpi = printableDots * 72.0 / pageWidthPoints;
  char resolution[32];
  snprintf(resolution, sizeof resolution, "-r%.4f", dpi);
  RunProgram({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dFirstPage=1",
              "-dLastPage=1", "-sDEVICE=pbmraw", resolution, "-o", out, pdf},
             {{"PATH", "/usr/bin:/bin"}}, {});
  std::ifstream in(out, std::ios::binary);
  std::string magic;
  uint32_t width = 0;
  ReferencePage page;
  in >> magic;
  // Ghostscript writes a comment line after the magic number.
  while (in >> std::ws && in.peek() == '#') in.ignore(1 << 16, '\n');
  in >> width >> page.height;
  // Exactly one whitespace byte separates the height from the dots. Skipping more could swallow
  // data bytes that happen to look like whitespace.
  in.get();
  // Each PBM row is padded to a whole byte: 575 dots take 72 bytes, as 576 do.
  page.widthBytes = (width + 7) / 8;
  page.rows.resize(size_t{page.widthBytes} * page.height);
  in.read(reinterpret_cast<char*>(page.rows.data()), static_cast<long>(page.rows.size()));
  return page;
}

// Counts the dots of a that have no dot of b within radius in either direction. Both are lined up
// by the top left corner of their ink, so a different margin doesn't count as a difference. It
// works one way only; swap a and b for the other.
size_t DotsMissingNearby(const std::vector<unsigned char>& a, uint32_t aBytes, uint32_t aHeight,
                         const std::vector<unsigned char>& b, uint32_t bBytes, uint32_t bHeight,
                         int radius) {
  const Ink aInk = InkOf(a, aBytes, aHeight), bInk = InkOf(b, bBytes, bHeight);
  size_t missing = 0;
  for (uint32_t r = aInk.top; r <= aInk.bottom; ++r)
    for (uint32_t x = aInk.left; x <= aInk.right; ++x) {
      if (!Dot(a, aBytes, r, x)) continue;
      bool near = false;
      for (int dr = -radius; dr <= radius && !near; ++dr)
        for (int dx = -radius; dx <= radius && !near; ++dx) {
          // If a's ink starts at row 10 and b's at row 14, row 12 of a is compared with row 16 of
          // b, give or take the radius. Signed 64-bit values let the result go below zero near an
          // edge, which the next test rejects before the cast.
          const int64_t br = int64_t{r} - aInk.top + bInk.top + dr;
          const int64_t bx = int64_t{x} - aInk.left + bInk.left + dx;
          near = br >= 0 && bx >= 0 && br < bHeight && bx < int64_t{bBytes} * 8 &&
                 Dot(b, bBytes, static_cast<uint32_t>(br), static_cast<uint32_t>(bx));
        }
      missing += !near;
    }
  return missing;
}

// Lost dots are in the reference but not near any printed one; stray dots are the reverse. Both
// are needed: a blank print has no stray dots, and a solid black one loses none.
InkComparison CompareInk(const ReferencePage& reference, const std::vector<unsigned char>& rows,
                         uint32_t widthBytes, uint32_t height) {
  InkComparison ink;
  for (unsigned char byte : reference.rows) ink.referenceDots += __builtin_popcount(byte);
  for (unsigned char byte : rows) ink.printedDots += __builtin_popcount(byte);
  ink.lost = DotsMissingNearby(reference.rows, reference.widthBytes, reference.height, rows,
                               widthBytes, height);
  ink.stray = DotsMissingNearby(rows, widthBytes, height, reference.rows, reference.widthBytes,
                                reference.height);
  // Printed on success too, so the log shows how close a passing page is to the limits.
  std::printf("ink: reference %zu dots, printed %zu; lost %zu, stray %zu\n", ink.referenceDots,
              ink.printedDots, ink.lost, ink.stray);
  return ink;
}

// Allows for small differences in rasterizing: with 20000 reference dots, up to 100 may be lost,
// 100 may be stray, and the printed total may lie from 17000 to 23000.
void ExpectInkOfReference(const ReferencePage& reference, const std::vector<unsigned char>& rows,
                          uint32_t widthBytes, uint32_t height) {
  const InkComparison ink = CompareInk(reference, rows, widthBytes, height);
  // Without enough reference ink the limits below mean nothing: a blank reference and a blank
  // print would agree.
  ASSERT_GT(ink.referenceDots, 1000u);
  EXPECT_LE(ink.lost, ink.referenceDots / 200) << "strokes lost";
  EXPECT_LE(ink.stray, ink.referenceDots / 200) << "dots where the reference has none";
  // The total catches strokes that are evenly too thick or too thin, which the search within a
  // radius forgives.
  EXPECT_NEAR(static_cast<double>(ink.printedDots), static_cast<double>(ink.referenceDots),
              ink.referenceDots * 0.15);
}
