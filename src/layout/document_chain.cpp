// halvorn-layout: runs the stock CUPS filters that turn a document into
// raster with defaults that suit a receipt roll, cuts the pages of a
// continuous roll to their content, and hands the raster to the printer's
// filter. The scheduler sees one filter; its stages are ordinary children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "jobcontrol/jobcontrol.h"
#include "layout/layout.h"
#include "localization/localization.h"

namespace {

// The running stages, for the SIGTERM handler to pass the signal on.
constexpr size_t kMaxStages = 8;
volatile pid_t StagePids[kMaxStages];
volatile sig_atomic_t StageCount = 0;
volatile sig_atomic_t TerminateRequested = 0;

// Each stage leads a process group of its own, so that the signal also
// reaches what it runs in turn (gstoraster's Ghostscript, which renders on
// into a broken pipe otherwise).
void StopStage(pid_t pid) {
  if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
}

void OnLayoutTerminate(int) {
  TerminateRequested = 1;
  for (sig_atomic_t i = 0; i < StageCount; ++i)
    if (StagePids[i] > 0) StopStage(StagePids[i]);
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file of our own in TMPDIR, removed when done.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // Copies everything from fd into the file; its path, or empty on failure.
  std::string FillFrom(int fd) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvorn-layout-XXXXXX";
    const int out = mkstemp(pattern.data());
    if (out < 0) return {};
    path_ = pattern;
    char buffer[65536];
    ssize_t got;
    bool ok = true;
    while (ok && (got = read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0) {
        ok = errno == EINTR;
        continue;
      }
      ok = write(out, buffer, static_cast<size_t>(got)) == got;
    }
    close(out);
    return ok ? path_ : std::string();
  }

 private:
  std::string path_;
};

// The messages of documents that cannot be printed.
constexpr const char* kDamagedPdf =
    "The PDF document is damaged or incomplete and cannot be printed.";
constexpr const char* kDamagedImage = "The image is damaged or cut short and cannot be printed.";
constexpr const char* kUnreadableText = "The text document could not be laid out for printing.";
constexpr const char* kNoDocument =
    "The file is not a document that can be printed: it is no PDF, image or text.";
// As the scheduler says it of a filter it cannot find: a program of the
// chain that is missing is no fault of the document.
constexpr const char* kUnavailableProgram = "File \"%s\" not available: %s";
// A stage's exit status when its program could not be run.
constexpr int kExecFailed = 127;

// Whether the stage is a program started with execv (not ours in a child).
bool RunsProgram(const ChainStage& stage) {
  return !stage.trimsPages && !stage.rastersPages && !stage.rendersText && !stage.runsEngine;
}

// Passes the stock filters' messages on to the scheduler, their error and
// warning lines (which name the spool file) as debug lines: the job's one
// error line is ours. Runs until told to stop
// and everything written so far is read.
void ForwardStageMessages(int fd, const std::atomic<bool>& stop) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (stop.load()) break;
      continue;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      if (StartsWith(line.c_str(), "ERROR:") || StartsWith(line.c_str(), "WARNING:"))
        line = "DEBUG: halvorn-layout: stage " + line;
      fputs(line.c_str(), stderr);
    }
  }
  if (!pending.empty()) fprintf(stderr, "DEBUG: halvorn-layout: stage %s\n", pending.c_str());
}

}  // namespace

DocumentKind DocumentKindOf(const unsigned char* head, size_t length) {
  const auto startsWith = [&](const char* magic, size_t size) {
    return length >= size && !std::memcmp(head, magic, size);
  };
  if (startsWith("#PDF-BANNER", 11)) return DocumentKind::Banner;
  // A PDF may have bytes before its header; readers look in the first 1024.
  const size_t window = std::min<size_t>(length, 1024);
  for (size_t i = 0; i + 5 <= window; ++i)
    if (!std::memcmp(head + i, "%PDF-", 5)) return DocumentKind::Pdf;
  if (startsWith("\x89PNG\r\n\x1a\n", 8) || startsWith("\xFF\xD8\xFF", 3) ||
      startsWith("GIF8", 4) || startsWith("II*\0", 4) || startsWith("MM\0*", 4))
    return DocumentKind::Image;
  return DocumentKind::Text;
}

std::vector<std::string> ReceiptDefaults(DocumentKind kind, int numOptions, cups_option_t* options,
                                         bool imageFitsWidth) {
  const auto noneSet = [&](std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (cupsGetOption(name, numOptions, options)) return false;
    return true;
  };
  std::vector<std::string> defaults;
  if (kind == DocumentKind::Pdf || kind == DocumentKind::Banner) {
    // CUPS's "auto" on paper with margins (the strips the head cannot
    // reach): a page that fits the roll at 100 %, centred, its middle on the
    // head; a larger page fitted whole to the printable width. ("auto-fit"
    // prints a short receipt, a page wider than long, with its sides cut
    // off, as it would fit turned.)
    if (noneSet({"print-scaling", "fitplot", "fit-to-page", "fill", "crop-to-fit"}))
      defaults.push_back("print-scaling=auto");
    // A landscape page (a short receipt) is printed as drawn, not turned.
    if (noneSet({"pdfAutoRotate", "pdftopdfAutoRotate", "orientation-requested", "landscape"}))
      defaults.push_back("pdfAutoRotate=false");
  }
  if (kind == DocumentKind::Text) {
    // 12-dot characters: 48 columns on 72 mm, 32 on 48 mm; receipt line pitch.
    if (noneSet({"cpi"})) defaults.push_back("cpi=17");
    if (noneSet({"lpi"})) defaults.push_back("lpi=8");
  }
  if (kind == DocumentKind::Image) {
    // Upright as drawn; one image pixel per printer dot, or the roll's width.
    if (noneSet({"orientation-requested", "landscape"}))
      defaults.push_back("orientation-requested=3");
    if (noneSet({"ppi", "scaling", "natural-scaling", "print-scaling", "fit-to-page", "fitplot",
                 "fill", "crop-to-fit"}))
      defaults.push_back(imageFitsWidth ? "ppi=203" : "print-scaling=fit");
  }
  return defaults;
}

PdfPageBox BannerTemplateSize(const std::string& bannerPath, const std::string& dataDir) {
  // The banner is the job's document and names any file it likes: only the
  // head of each is read, and only a template that is a file.
  const auto head = [](const std::string& path, size_t limit) {
    struct stat info {};
    std::string bytes;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return bytes;
    std::ifstream in(path, std::ios::binary);
    bytes.resize(limit);
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  };
  std::istringstream banner(head(bannerPath, 64 * 1024));
  std::string name;
  for (std::string line; name.empty() && std::getline(banner, line);)
    if (StartsWith(line.c_str(), "Template ")) name = line.substr(9);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (name.empty()) return {};
  const std::string bytes = head(name.front() == '/' ? name : dataDir + "/data/" + name, 1 << 20);
  const size_t at = bytes.find("/MediaBox");
  const size_t open = at == std::string::npos ? at : bytes.find_first_not_of(" \t\r\n", at + 9);
  if (open == std::string::npos || bytes[open] != '[') return {};
  double corners[4];
  const char* cursor = bytes.c_str() + open + 1;
  for (double& corner : corners) {
    char* end = nullptr;
    corner = std::strtod(cursor, &end);
    if (end == cursor) return {};
    cursor = end;
  }
  const PdfPageBox box{std::fabs(corners[2] - corners[0]), std::fabs(corners[3] - corners[1])};
  return box.width > 0 && box.height > 0 ? box : PdfPageBox{};
}

uint32_t ImagePixelWidth(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return 0;
  unsigned char head[32] = {};
  const size_t got = fread(head, 1, sizeof head, file);
  uint32_t width = 0;
  if (got >= 24 && !std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) &&
      !std::memcmp(head + 12, "IHDR", 4)) {
    width =
        uint32_t{head[16]} << 24 | uint32_t{head[17]} << 16 | uint32_t{head[18]} << 8 | head[19];
  } else if (got >= 10 && (!std::memcmp(head, "GIF87a", 6) || !std::memcmp(head, "GIF89a", 6))) {
    width = uint32_t{head[6]} | uint32_t{head[7]} << 8;
  } else if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    // JPEG: walk the segments to the first start-of-frame.
    fseek(file, 2, SEEK_SET);
    unsigned char segment[9];
    while (fread(segment, 1, 4, file) == 4 && segment[0] == 0xFF) {
      const unsigned marker = segment[1];
      const long length = long{segment[2]} << 8 | segment[3];
      const bool startOfFrame =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (startOfFrame) {
        if (fread(segment, 1, 5, file) == 5) width = uint32_t{segment[3]} << 8 | segment[4];
        break;
      }
      if (length < 2 || fseek(file, length - 2, SEEK_CUR) != 0) break;
    }
  }
  fclose(file);
  return width;
}

PageDots PageWidthDots(ppd_file_t* ppd) {
  const ppd_size_t* size = ppd ? ppdPageSize(ppd, nullptr) : nullptr;
  const ppd_choice_t* resolution = ppd ? ppdFindMarkedChoice(ppd, "Resolution") : nullptr;
  const ppd_attr_t* fallback = ppd ? ppdFindAttr(ppd, "DefaultResolution", nullptr) : nullptr;
  const int dpi = resolution                    ? atoi(resolution->choice)
                  : fallback && fallback->value ? atoi(fallback->value)
                                                : 0;
  if (!size || dpi <= 0) return {};
  return {static_cast<uint32_t>((size->right - size->left) * dpi / 72.0 + 0.5),
          static_cast<uint32_t>(dpi)};
}

bool DrawsPdfItself(ppd_file_t* ppd, int numOptions, cups_option_t* options, const char* copies) {
  const ppd_choice_t* marked = ppdFindMarkedChoice(ppd, "PageSize");
  if (!marked || !EndsWith(marked->choice, "Continuous") || !ppdPageSize(ppd, nullptr)) return false;
  // Copies are made by pdftopdf; the printer's filter makes none.
  if (!copies || std::strcmp(copies, "1") != 0) return false;
  // The scheduler always gives number-up, 1 unless the user asked for more.
  const char* numberUp = cupsGetOption("number-up", numOptions, options);
  if (numberUp && std::strcmp(numberUp, "1") != 0) return false;
  // The page size chosen by name (programs always name it) is the roll, as
  // its marked choice says; any option that lays pages out on it is not.
  for (const char* name :
       {"page-border", "booklet", "orientation-requested", "landscape", "print-scaling",
        "fitplot", "fit-to-page", "fill", "crop-to-fit", "scaling", "natural-scaling", "ppi",
        "pdfAutoRotate", "pdftopdfAutoRotate", "nopdfAutoRotate", "position", "page-left",
        "page-right", "page-top", "page-bottom", "page-ranges", "page-set", "mirror",
        "mirror-image", "outputorder", "output-order", "number-up-layout", "page-label",
        "even-duplex", "brightness", "gamma"})
    if (cupsGetOption(name, numOptions, options)) return false;
  return true;
}

bool IsContinuousPageSize(ppd_file_t* ppd) {
  const ppd_choice_t* size = ppd ? ppdFindMarkedChoice(ppd, "PageSize") : nullptr;
  if (!size) return false;
  const std::string name = size->choice;
  return EndsWith(name, "Continuous") || StartsWith(name.c_str(), "Custom");
}

std::string RollForOfficePaper(ppd_file_t* ppd) {
  const ppd_choice_t* size = ppd ? ppdFindMarkedChoice(ppd, "PageSize") : nullptr;
  if (!size || (std::strcmp(size->choice, "A4") != 0 && std::strcmp(size->choice, "Letter") != 0))
    return {};
  const ppd_option_t* sizes = ppdFindOption(ppd, "PageSize");
  for (int i = 0; sizes && i < sizes->num_choices; ++i)
    if (EndsWith(sizes->choices[i].choice, "Continuous")) return sizes->choices[i].choice;
  return {};
}

std::string RasterFilterOf(ppd_file_t* ppd) {
  if (!ppd) return {};
  // "source destination cost program"
  for (ppd_attr_t* line = ppdFindAttr(ppd, "cupsFilter2", nullptr); line;
       line = ppdFindNextAttr(ppd, "cupsFilter2", nullptr)) {
    char source[256], destination[256], program[1024];
    int cost = 0;
    if (line->value &&
        sscanf(line->value, "%255s %255s %d %1023[^\n]", source, destination, &cost, program) ==
            4 &&
        !std::strcmp(source, "application/vnd.cups-raster"))
      return program;
  }
  // "source cost program"
  for (int i = 0; i < ppd->num_filters; ++i) {
    char source[256], program[1024];
    int cost = 0;
    if (sscanf(ppd->filters[i], "%255s %d %1023[^\n]", source, &cost, program) == 3 &&
        !std::strcmp(source, "application/vnd.cups-raster"))
      return program;
  }
  return {};
}

std::vector<ChainStage> PlanChain(DocumentKind kind, const std::string& filterDir,
                                  const std::string& printerFilter, bool continuous,
                                  const PdfDrawing* drawsPdf) {
  const auto program = [](std::string path, const char* failure) {
    ChainStage stage;
    stage.program = std::move(path);
    stage.failure = failure;
    return stage;
  };
  const auto inChild = [](bool ChainStage::*runs, const char* failure) {
    ChainStage stage;
    stage.*runs = true;
    stage.failure = failure;
    return stage;
  };
  std::vector<ChainStage> stages;
  if (kind == DocumentKind::Banner) {
    // bannertopdf lays the test page out, on a page of its own length when
    // halvorn-pdf-raster draws it: on the roll's it would fill metres.
    ChainStage banner = program(filterDir + "/bannertopdf", kDamagedPdf);
    if (drawsPdf) banner.extraOptions = drawsPdf->bannerPageSize;
    stages.push_back(banner);
    kind = DocumentKind::Pdf;
  }
  switch (kind) {
    case DocumentKind::Text:
      stages.push_back(inChild(&ChainStage::rendersText, kUnreadableText));
      break;
    case DocumentKind::Pdf:
      if (drawsPdf) {
        ChainStage draw = program(filterDir + "/halvorn-pdf-raster", kDamagedPdf);
        draw.arguments = {draw.program, "--shrink-long-pages"};
        if (drawsPdf->paperDots > 0)
          draw.arguments.insert(
              draw.arguments.end(),
              {"--paper", std::to_string(drawsPdf->paperDots), std::to_string(drawsPdf->dpi)});
        if (drawsPdf->paperDots > 0 && drawsPdf->officePaper)
          draw.arguments.push_back("--office-paper");
        draw.arguments.insert(draw.arguments.end(), {std::to_string(drawsPdf->widthDots),
                                                     std::to_string(drawsPdf->maxRows)});
        // After a stage, its PDF comes in on standard input.
        if (!stages.empty()) draw.arguments.push_back("-");
        stages.push_back(draw);
        // Its pages made into raster and cut to their ink.
        stages.push_back(inChild(&ChainStage::rastersPages, kDamagedPdf));
        continuous = false;
        break;
      }
      stages.push_back(program(filterDir + "/pdftopdf", kDamagedPdf));
      stages.push_back(program(filterDir + "/gstoraster", kDamagedPdf));
      break;
    case DocumentKind::Image:
      stages.push_back(program(filterDir + "/imagetoraster", kDamagedImage));
      break;
    case DocumentKind::Banner:
      break;
  }
  if (continuous) stages.push_back(inChild(&ChainStage::trimsPages, nullptr));
  const bool absolute = !printerFilter.empty() && printerFilter.front() == '/';
  ChainStage printer =
      program(absolute ? printerFilter : filterDir + "/" + printerFilter, nullptr);
  // Our PPDs name these two by their bare names; each one's main says
  // whether it clears the time-out state.
  printer.runsEngine = printerFilter == "brontel" || printerFilter == "dorvane";
  printer.clearsTimeOut = printerFilter == "brontel";
  stages.push_back(printer);
  return stages;
}

int RunChain(const std::vector<ChainStage>& stages, int argc, char* argv[],
             const std::string& options) {
  for (const ChainStage& stage : stages)
    if (RunsProgram(stage) && access(stage.program.c_str(), X_OK) != 0) {
      ReportLocalizedError("ERROR", CopyLocalizedString(kUnavailableProgram), stage.program.c_str(),
                           strerror(errno));
      return 1;
    }
  struct sigaction action {};
  action.sa_handler = OnLayoutTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);

  // The stock filters' messages, read by ForwardStageMessages.
  int messages[2] = {-1, -1};
  if (pipe(messages) != 0) messages[0] = messages[1] = -1;
  std::vector<pid_t> children;
  int input = -1;  // the first stage reads our standard input or argv[6]
  for (size_t i = 0; i < stages.size(); ++i) {
    const bool last = i + 1 == stages.size();
    int pipeFds[2] = {-1, -1};
    if (!last && pipe(pipeFds) != 0) {
      perror("ERROR: Unable to create a pipe");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      signal(SIGTERM, SIG_DFL);
      if (input >= 0) {
        dup2(input, 0);
        close(input);
      }
      if (!last) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
      }
      if (stages[i].trimsPages) _exit(TrimRasterStream(0, 1) ? 0 : 1);
      if (stages[i].rastersPages) _exit(RasterPdfPages(options, 0, 1) ? 0 : 1);
      if (stages[i].rendersText)
        _exit(RenderTextDocument(i == 0 && argc == 7 ? argv[6] : "/dev/stdin", options, 1) ? 0 : 1);
      const bool stock = !last;
      // The scheduler's own stderr, for the one line that says the program
      // could not be run.
      const int schedulerErrors = fcntl(2, F_DUPFD_CLOEXEC, 3);
      if (stock && messages[1] >= 0) dup2(messages[1], 2);
      if (messages[0] >= 0) close(messages[0]);
      if (messages[1] >= 0) close(messages[1]);
      const std::string stageOptions =
          stages[i].extraOptions.empty() ? options : options + " " + stages[i].extraOptions;
      std::vector<char*> stageArgs = {argv[0], argv[1], argv[2],
                                      argv[3], argv[4], const_cast<char*>(stageOptions.c_str())};
      if (!stages[i].arguments.empty()) {
        stageArgs.clear();
        for (const std::string& argument : stages[i].arguments)
          stageArgs.push_back(const_cast<char*>(argument.c_str()));
      }
      if (i == 0 && argc == 7) stageArgs.push_back(argv[6]);
      if (stages[i].runsEngine) {
        const int status = RunJob(static_cast<int>(stageArgs.size()), stageArgs.data(),
                                  stages[i].clearsTimeOut);
        fflush(nullptr);
        _exit(status);
      }
      stageArgs.push_back(nullptr);
      execv(stages[i].program.c_str(), stageArgs.data());
      const int execError = errno;
      if (schedulerErrors >= 0) dup2(schedulerErrors, 2);
      ReportLocalizedError("ERROR", CopyLocalizedString(kUnavailableProgram),
                           stages[i].program.c_str(), strerror(execError));
      _exit(kExecFailed);
    }
    if (pid < 0) {
      perror("ERROR: Unable to start a filter");
    } else {
      setpgid(pid, pid);  // whichever of parent and child runs first
      children.push_back(pid);
      if (children.size() <= kMaxStages) {
        StagePids[children.size() - 1] = pid;
        StageCount = static_cast<sig_atomic_t>(children.size());
      }
    }
    if (input >= 0) close(input);
    if (!last) {
      close(pipeFds[1]);
      input = pipeFds[0];
    }
    if (pid < 0) break;
  }
  if (input >= 0) close(input);
  std::atomic<bool> stopForwarding{false};
  std::thread forwarder;
  if (messages[1] >= 0) {
    close(messages[1]);
    forwarder = std::thread(ForwardStageMessages, messages[0], std::cref(stopForwarding));
  }

  // A SIGTERM that came before the stages started reaches them now; the
  // handler passes on the later ones (the printer's filter then ends the
  // page and the job cleanly).
  if (TerminateRequested)
    for (pid_t child : children) StopStage(child);
  // Every stage must succeed, but for the stages a cancel ended.
  int result = children.size() == stages.size() ? 0 : 1;
  bool printerGone = false;
  // Which stages failed of themselves (exited with an error), rather than
  // being stopped while they ran or losing their reader (SIGPIPE).
  // The first of them in the chain is the cause: the stages after it fail
  // for want of its output. It may be reaped after them, since a stage's
  // pipe closes before its exit status is there to collect.
  std::vector<bool> stopped(children.size(), false);
  size_t firstFailed = children.size();
  size_t running = children.size();
  bool firstFailedUnstarted = false;  // its program could not be run
  const auto reaped = [&](size_t i, int status) {
    children[i] = -1;
    if (i < kMaxStages) StagePids[i] = -1;
    --running;
    const bool failed = (WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
                        (WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE);
    if (!stopped[i] && failed && i < firstFailed) {
      firstFailed = i;
      firstFailedUnstarted =
          RunsProgram(stages[i]) && WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed;
    }
  };
  // Collects stage j if it ends within the grace; false if it still runs.
  const auto endsWithin = [&](size_t j, std::chrono::steady_clock::time_point grace) {
    for (;;) {
      int status = 0;
      if (waitpid(children[j], &status, WNOHANG) == children[j]) {
        reaped(j, status);
        return true;
      }
      if (std::chrono::steady_clock::now() >= grace) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  while (running > 0) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i] != done) continue;
      reaped(i, status);
      const bool printerFilter = i + 1 == stages.size();
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (printerFilter && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) printerGone = true;
      if (!ok && (printerFilter || !TerminateRequested)) {
        result = 1;
        fprintf(stderr, "DEBUG: halvorn-layout: %s ended with status %d\n",
                stages[i].trimsPages     ? "page trim"
                : stages[i].rendersText  ? "text layout"
                : stages[i].rastersPages ? "PDF pages to raster"
                                        : stages[i].program.c_str(),
                status);
        // What the stages before it make has nowhere to go: stop them, rather
        // than render on into a dead pipe and bury the error under their news.
        // One that has ended, or ends in a moment, keeps its own outcome.
        const auto grace = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(printerGone ? 0 : 100);
        for (size_t j = 0; j < i; ++j) {
          if (children[j] <= 0 || endsWithin(j, grace)) continue;
          stopped[j] = true;
          StopStage(children[j]);
        }
      }
    }
  }
  const char* failure = firstFailed < stages.size() ? stages[firstFailed].failure : nullptr;
  if (forwarder.joinable()) {
    stopForwarding = true;
    forwarder.join();
  }
  if (messages[0] >= 0) close(messages[0]);
  // A stage that could not be run has said so itself.
  if (failure && !firstFailedUnstarted && !TerminateRequested && !printerGone)
    ReportLocalizedError("ERROR", CopyLocalizedString(failure));
  // The backend stopped reading. Said last, once every stage is gone, so
  // that the queue's state message shows this rather than a stage's progress.
  if (printerGone && !TerminateRequested)
    fputs("ERROR: The printer stopped taking data; the job did not print whole\n", stderr);
  return result;
}

int RunLayout(int argc, char* argv[]) {
  if (argc < 6 || argc > 7) {
    fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return 1;
  }
  setbuf(stderr, nullptr);
  SetMessageLanguage();
  const char* ppdPath = getenv("PPD");
  PpdHandle ppd(ppdPath ? ppdOpenFile(ppdPath) : nullptr);
  if (!ppd) {
    fprintf(stderr, "ERROR: Unable to open PPD file: %s\n", ppdPath ? ppdPath : "(none)");
    return 1;
  }
  cups_option_t* options = nullptr;
  const int numOptions = cupsParseOptions(argv[5], 0, &options);
  ppdMarkDefaults(ppd.get());
  cupsMarkOptions(ppd.get(), numOptions, options);

  // The document is needed whole to tell its kind and an image's width.
  std::string documentPath = argc == 7 ? argv[6] : "";
  TemporaryFile spooled;
  if (documentPath.empty()) documentPath = spooled.FillFrom(0);
  // Enough of it to tell text from bytes that are no document.
  std::vector<unsigned char> head(65536);
  size_t headLength = 0;
  if (FILE* document = documentPath.empty() ? nullptr : fopen(documentPath.c_str(), "rb")) {
    headLength = fread(head.data(), 1, head.size(), document);
    fclose(document);
  } else {
    perror("ERROR: Unable to open the print file");
    cupsFreeOptions(numOptions, options);
    return 1;
  }
  std::string jobOptions = argv[5];
  const std::string officeRoll = RollForOfficePaper(ppd.get());
  if (!officeRoll.empty()) {
    ppdMarkOption(ppd.get(), "PageSize", officeRoll.c_str());
    jobOptions += (jobOptions.empty() ? "" : " ") + std::string("PageSize=") + officeRoll;
  }
  const DocumentKind kind = DocumentKindOf(head.data(), std::min<size_t>(headLength, 1024));
  if (kind == DocumentKind::Text && LooksLikeNoDocument(head.data(), headLength)) {
    ReportLocalizedError("ERROR", CopyLocalizedString(kNoDocument));
    cupsFreeOptions(numOptions, options);
    return 1;
  }
  const PageDots printable = PageWidthDots(ppd.get());
  bool imageFits = true;
  if (kind == DocumentKind::Image) {
    const uint32_t pixels = ImagePixelWidth(documentPath);
    imageFits = pixels == 0 || printable.dots == 0 || pixels <= printable.dots;
  }
  const std::string printerFilter = RasterFilterOf(ppd.get());
  const char* serverBin = getenv("CUPS_SERVERBIN");
  const std::string filterDir =
      std::string(serverBin && *serverBin ? serverBin : HALVORN_CUPS_SERVERBIN) + "/filter";
  const bool continuous = IsContinuousPageSize(ppd.get());

  std::vector<std::string> defaults = ReceiptDefaults(kind, numOptions, options, imageFits);
  PdfDrawing pdfDrawing;
  const ppd_size_t* pageSize = ppdPageSize(ppd.get(), nullptr);
  const bool drawsPdf = (kind == DocumentKind::Pdf || kind == DocumentKind::Banner) && pageSize &&
                        printable.dots > 0 &&
                        DrawsPdfItself(ppd.get(), numOptions, options, argv[4]);
  if (drawsPdf) {
    pdfDrawing.widthDots = printable.dots;
    pdfDrawing.maxRows = static_cast<uint32_t>(pageSize->length * printable.dpi / 72.0);
    pdfDrawing.paperDots = static_cast<uint32_t>(pageSize->width * printable.dpi / 72.0 + 0.5);
    pdfDrawing.dpi = printable.dpi;
    pdfDrawing.officePaper = !officeRoll.empty();
  }
  if (drawsPdf && kind == DocumentKind::Banner) {
    // The roll's width and the template's shape: the test page as long as
    // it is drawn, not the 5 m of a continuous roll.
    const char* dataDir = getenv("CUPS_DATADIR");
    const PdfPageBox layout =
        BannerTemplateSize(documentPath, dataDir && *dataDir ? dataDir : "/usr/share/cups");
    if (layout.width > 0) {
      char size[96];
      std::snprintf(
          size, sizeof size, "PageSize=Custom.%.2fx%.2f", pageSize->width,
          std::min<double>(pageSize->length, pageSize->width * layout.height / layout.width));
      pdfDrawing.bannerPageSize = size;
    }
  }
  for (const std::string& word : defaults) jobOptions += (jobOptions.empty() ? "" : " ") + word;
  cupsFreeOptions(numOptions, options);
  ppd.reset();

  if (printerFilter.empty()) {
    fputs("ERROR: The PPD names no filter for CUPS raster\n", stderr);
    return 1;
  }
  const std::vector<ChainStage> stages =
      PlanChain(kind, filterDir, printerFilter, continuous, drawsPdf ? &pdfDrawing : nullptr);
  fprintf(stderr, "DEBUG: halvorn-layout: options \"%s\"%s\n", jobOptions.c_str(),
          drawsPdf ? ", the PDF drawn by halvorn-pdf-raster" : "");
  std::vector<char*> chainArgs(argv, argv + 6);
  chainArgs.push_back(const_cast<char*>(documentPath.c_str()));
  return RunChain(stages, static_cast<int>(chainArgs.size()), chainArgs.data(), jobOptions);
}

bool WithJobPpd(const std::string& options,
                const std::function<bool(ppd_file_t*, int, cups_option_t*)>& use) {
  const char* ppdPath = getenv("PPD");
  PpdHandle ppd(ppdPath ? ppdOpenFile(ppdPath) : nullptr);
  if (!ppd) return false;
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options.c_str(), 0, &parsed);
  ppdMarkDefaults(ppd.get());
  cupsMarkOptions(ppd.get(), count, parsed);
  const bool ok = use(ppd.get(), count, parsed);
  cupsFreeOptions(count, parsed);
  return ok;
}

bool RenderTextDocument(const std::string& path, const std::string& options, int outputFd) {
  return WithJobPpd(options, [&](ppd_file_t* ppd, int count, cups_option_t* parsed) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    return (in.good() || in.eof()) &&
           WriteTextRaster(
               DecodeText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
               ppd, count, parsed, outputFd);
  });
}
