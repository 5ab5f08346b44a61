// Test fixtures shared by the unit and end-to-end tests.
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "jobcontrol/jobcontrol.h"

#ifndef HALVORN_FIXTURE_DIR
#error "HALVORN_FIXTURE_DIR must name the folder of the test fixtures"
#endif

namespace fs = std::filesystem;

TestPage BlankPage(uint32_t bytesPerLine, uint32_t height) {
  return MakePage(bytesPerLine, height, [](uint32_t, uint32_t) { return 0; });
}

TestPage RandomPage(uint32_t bytesPerLine, uint32_t height, uint32_t seed) {
  // The standard fixes the sequence of std::mt19937, so a seed gives the same numbers on every
  // platform.
  std::mt19937 random(seed);
  return MakePage(bytesPerLine, height, [&](uint32_t, uint32_t) { return random() & 0xFF; });
}

cups_page_header2_t RasterHeader(uint32_t bytesPerLine, uint32_t height) {
  cups_page_header2_t header;
  // Fields not set below stay zero, so no stray stack bytes reach the stream.
  std::memset(&header, 0, sizeof header);
  std::strcpy(header.MediaClass, "PwgRaster");
  header.HWResolution[0] = header.HWResolution[1] = 203;
  header.cupsWidth = bytesPerLine * 8;
  header.cupsHeight = height;
  header.cupsBitsPerColor = 1;
  header.cupsBitsPerPixel = 1;
  header.cupsBytesPerLine = bytesPerLine;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsColorSpace = CUPS_CSPACE_K;
  header.cupsNumColors = 1;
  // Dots to points at 203 dpi, rounded down: 72 bytes are 576 dots, and 576 * 72 / 203 gives 204.
  header.PageSize[0] = bytesPerLine * 8 * 72 / 203;
  header.PageSize[1] = height * 72 / 203;
  return header;
}

namespace {

Bytes ReadAll(int fd) {
  Bytes bytes;
  // The writer leaves the shared file offset at the end, so reading has to start over from the
  // beginning.
  lseek(fd, 0, SEEK_SET);
  unsigned char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

// A temporary file that libcups can write a raster stream into.
class StreamFile {
 public:
  StreamFile() {
    char path[] = "/tmp/halvorn-raster-XXXXXX";
    fd_ = mkstemp(path);
    // The name goes at once and the file lives on through its descriptor, so nothing stays in /tmp
    // even when a test is killed.
    unlink(path);
  }
  ~StreamFile() { close(fd_); }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Bytes WriteRasterStream(const std::vector<TestPage>& pages, cups_mode_t mode) {
  StreamFile file;
  cups_raster_t* raster = cupsRasterOpen(file.Fd(), mode);
  if (!raster) return {};
  for (const TestPage& page : pages) {
    // The header states the page's declared height whatever pixels it holds, so a page with too
    // few pixels makes a stream that ends early.
    cups_page_header2_t header = RasterHeader(page.bytesPerLine, page.height);
    cupsRasterWriteHeader2(raster, &header);
    // Whole rows only: libcups holds a partial row back until it is complete.
    const size_t whole =
        page.bytesPerLine == 0 ? 0 : page.pixels.size() / page.bytesPerLine * page.bytesPerLine;
    // With 72 bytes per line, 150 bytes of pixels give two whole rows, 144 bytes; the last 6 are
    // dropped. Zero bytes per line writes a header alone.
    if (whole)
      cupsRasterWritePixels(raster, const_cast<unsigned char*>(page.pixels.data()),
                            static_cast<unsigned>(whole));
  }
  // This does not close the descriptor, which stays with StreamFile, so the file can still be read
  // back.
  cupsRasterClose(raster);
  return ReadAll(file.Fd());
}

Bytes RasterStreamWithHeader(uint32_t bytesPerLine, uint32_t height) {
  StreamFile file;
  cups_raster_t* raster = cupsRasterOpen(file.Fd(), CUPS_RASTER_WRITE);
  cups_page_header2_t header = RasterHeader(bytesPerLine, height);
  // Eight times the byte count would wrap from 536870912 bytes per line on; from there the byte
  // count itself stands in as the width.
  header.cupsWidth = bytesPerLine <= UINT32_MAX / 8 ? bytesPerLine * 8 : bytesPerLine;
  cupsRasterWriteHeader2(raster, &header);
  cupsRasterClose(raster);
  return ReadAll(file.Fd());
}

ScratchFolder::ScratchFolder() {
  char path[] = "/tmp/halvorn-test-XXXXXX";
  path_ = mkdtemp(path) ? path : "/tmp";
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ScratchFolder::Write(const std::string& name, const Bytes& contents) const {
  const std::string path = path_ + "/" + name;
  // The stream is a temporary that ends with this statement, so the contents are flushed and the
  // file closed before the path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(contents.data()),
             static_cast<std::streamsize>(contents.size()));
  return path;
}

std::string ScratchFolder::Write(const std::string& name, const std::string& contents) const {
  return Write(name, Bytes(contents.begin(), contents.end()));
}

std::string WritePdf(const ScratchFolder& folder, const std::string& name,
                     const std::vector<PdfPageSpec>& pages) {
  // Object 1 is the catalog. Object 2, the page tree, holds its place empty until the numbers of
  // all its pages are known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const PdfPageSpec& page : pages) {
    // Object numbers start at 1, and each page takes two: the first page is object 3 with its
    // content in 4, the second 5 and 6.
    const size_t pageObject = objects.size() + 1;
    kids += std::to_string(pageObject) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R " + page.boxes + " /Contents " +
                      std::to_string(pageObject + 1) + " 0 R >>");
    // The length counts the content only, not the line break before endstream.
    objects.push_back("<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" +
                      page.content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line; the first
    // is 9, the length of the version line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // One more than the objects, because entry 0, the head of the free list, is counted too.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: 10 + 1 + 5 + 1 + 1, then a space and a
    // line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return folder.Write(name, pdf);
}

std::string FixturePath(const std::string& name) {
  return std::string(HALVORN_FIXTURE_DIR) + "/" + name;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string PpdWithModel(const ScratchFolder& folder, int modelNumber) {
  std::string ppd = ReadFile(FixturePath("receipt-test.ppd"));
  const std::string line = "*cupsModelNumber: 1003";
  // If the fixture lacks this line, find returns npos and replace throws std::out_of_range, so the
  // test cannot go on with an unchanged model.
  ppd.replace(ppd.find(line), line.size(), "*cupsModelNumber: " + std::to_string(modelNumber));
  return folder.Write("model-" + std::to_string(modelNumber) + ".ppd", ppd);
}

namespace {

struct Spawned {
  int pid = -1;
  int in = -1, out = -1, err = -1;
};

// Starts argv with pipes on all three descriptors and only env as environment.
Spawned Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: first the pipe ends become descriptors 0 to 2,
  // then all six originals are closed. A child that kept the write end of its own input would
  // never see that input end.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
    posix_spawn_file_actions_addclose(&actions, fd);

  // HALVORN_FILTER_WRAPPER (such as a valgrind command line) runs the built
  // filters under a checker; other programs run as they are.
  std::vector<std::string> command;
  const char* wrapper = std::getenv("HALVORN_FILTER_WRAPPER");
  if (wrapper && *wrapper && (argv[0] == BRONTEL_PATH || argv[0] == DORVANE_PATH)) {
    // The wrapper is split at white space only; quotes in it have no special meaning.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) command.push_back(word);
  }
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  // Sanitizer settings pass through so that a sanitized filter reports its findings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) envText.push_back(std::string(name) + "=" + value);
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // The pointers are taken only once envText is complete, since adding to it later could move the
  // strings they point to.
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The filter must start with SIGTERM at its default action, whatever the test runner has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  // The callers ignore SIGPIPE, and an ignored signal stays ignored across exec; the child gets
  // the default action back.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The child starts with no signal blocked, whatever the calling thread's mask is.
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Spawned child;
  // posix_spawnp searches PATH, so a wrapper can be a bare command name. The pid is set back to -1
  // on failure, as its value is then unspecified.
  if (posix_spawnp(&child.pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends must be closed here too: while this process held the write ends, reading the
  // output would never reach its end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  // Drain reads until nothing is left, which would hang on a blocking pipe. Only this process's
  // ends change; the child's own ends still block.
  fcntl(child.out, F_SETFL, O_NONBLOCK);
  fcntl(child.err, F_SETFL, O_NONBLOCK);
  fcntl(child.in, F_SETFL, O_NONBLOCK);
  return child;
}

int Reap(int pid) {
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: a child ended by SIGTERM (15) gives 143, by SIGKILL (9) 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Stops both at the end of the pipe and when a non-blocking pipe is empty for now; the caller has
// to tell the two apart.
void Drain(int fd, Bytes& into) {
  unsigned char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into.insert(into.end(), buffer, buffer + n);
}

}  // namespace

FilterRun RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const Bytes& input) {
  // SIGPIPE would kill the test when a filter stops reading early.
  signal(SIGPIPE, SIG_IGN);
  Spawned child = Spawn(argv, env);
  FilterRun run;
  if (child.pid < 0) return run;
  size_t fed = 0;
  Bytes err;
  bool outOpen = true, errOpen = true;
  // With nothing to feed, the input is closed at once so that the program sees its end.
  if (input.empty()) {
    close(child.in);
    child.in = -1;
  }
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({child.out, POLLIN, 0});
    if (errOpen) fds.push_back({child.err, POLLIN, 0});
    if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
    // The 30 seconds limit one silence, not the whole run: each event starts the wait afresh.
    if (poll(fds.data(), fds.size(), 30000) <= 0) break;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (p.fd == child.in) {
        const ssize_t n = write(child.in, input.data() + fed, input.size() - fed);
        if (n > 0) fed += static_cast<size_t>(n);
        // After a write error such as EPIPE, from a program that stopped reading, the rest counts
        // as fed. The input is closed and the output is still collected.
        if (n < 0 && errno != EAGAIN) fed = input.size();
        if (fed == input.size()) {
          close(child.in);
          child.in = -1;
        }
        continue;
      }
      Bytes& into = p.fd == child.out ? run.out : err;
      const size_t before = into.size();
      Drain(p.fd, into);
      // poll reported this pipe but it gave no bytes, so the other side has closed it.
      if (into.size() == before) (p.fd == child.out ? outOpen : errOpen) = false;
    }
  }
  if (child.in >= 0) close(child.in);
  close(child.out);
  close(child.err);
  run.err.assign(err.begin(), err.end());
  run.exitStatus = Reap(child.pid);
  return run;
}

std::vector<std::string> FilterArgs(const std::string& program, const std::string& options,
                                    std::optional<std::string> file) {
  // The arguments of a CUPS filter: job, user, title, copies, options and perhaps a file. Without
  // the file, a filter takes its data from standard input.
  std::vector<std::string> args = {program, "42", "shopkeeper", "Receipt 17", "1", options};
  if (file) args.push_back(*file);
  return args;
}

int StartServer(const std::string& path, const std::vector<std::string>& argv,
                std::vector<std::string> env, const std::string& console) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  // env is a copy of the caller's list, so it can be extended here; as in Spawn, it is complete
  // before pointers into it are taken.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Standard error shares the open file of standard output, and so its offset: neither overwrites
  // the other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int StopServer(int pid) {
  // StartServer gives -1 on failure, and kill would take -1 or 0 as a whole group of processes.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = -1;
  // 100 tries of 50 ms give the server about 5 seconds to end by itself before SIGKILL.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // This is the raw wait status, unlike the result of Reap: an exit status of 3 comes back as
    // 768, to be read with WEXITSTATUS.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

RunningFilter::RunningFilter(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env) {
  signal(SIGPIPE, SIG_IGN);
  Spawned child = Spawn(argv, env);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

RunningFilter::~RunningFilter() {
  // Finish sets pid_ to -1, so only a filter that was never finished is killed and reaped here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

void RunningFilter::Feed(const Bytes& bytes, size_t from, size_t to) {
  // Output is drained meanwhile, so that a filter blocked on a full pipe
  // never blocks the feeding.
  while (from < to) {
    pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // After 10 seconds in which no pipe is ready, feeding gives up without telling the caller.
    if (poll(fds, 3, 10000) <= 0) return;
    if (fds[1].revents || fds[2].revents) ReadAvailable(0);
    // The filter has closed its input, so the remaining bytes have nowhere to go.
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
    if (!(fds[0].revents & POLLOUT)) continue;
    const ssize_t n = write(in_, bytes.data() + from, to - from);
    if (n < 0 && errno != EAGAIN) return;
    // A pipe may take only part of the bytes; the next round goes on from there.
    if (n > 0) from += static_cast<size_t>(n);
  }
}

void RunningFilter::CloseInput() {
  if (in_ >= 0) close(in_);
  // Marks the input as closed, so that Finish and the destructor do not close the same number
  // again.
  in_ = -1;
}

void RunningFilter::ReadAvailable(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  // Both pipes are drained whichever one was ready; the empty one returns at once because it does
  // not block.
  Drain(out_, run_.out);
  Bytes err;
  Drain(err_, err);
  run_.err.append(err.begin(), err.end());
}

bool RunningFilter::WaitForOutputEndingWith(const Bytes& tail, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The size check keeps the iterator from going before the start. The tail must be the very end
    // of what has been collected: if more output arrives in the same read, it is not found.
    if (run_.out.size() >= tail.size() &&
        std::equal(tail.begin(), tail.end(), run_.out.end() - static_cast<long>(tail.size())))
      return true;
    ReadAvailable(50);
  }
  return false;
}

void RunningFilter::Signal(int signalNumber) {
  kill(pid_, signalNumber);
}

FilterRun RunningFilter::Finish() {
  // The filter must see the end of its input first, or the blocking reads below could wait for
  // ever.
  CloseInput();
  // Clears O_NONBLOCK, so that Drain now reads to the end of the pipe instead of stopping whenever
  // it is empty.
  fcntl(out_, F_SETFL, 0);
  fcntl(err_, F_SETFL, 0);
  Drain(out_, run_.out);
  Bytes err;
  Drain(err_, err);
  run_.err.append(err.begin(), err.end());
  run_.exitStatus = Reap(pid_);
  // The pid is reaped and may be reused, so the destructor must not signal it.
  pid_ = -1;
  return run_;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Repeat(const Bytes& part, size_t times) {
  Bytes all;
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes B(std::initializer_list<int> bytes) {
  Bytes result;
  // Taking ints lets callers mix literals and computed values without casts; only the low eight
  // bits are kept.
  for (int b : bytes) result.push_back(static_cast<unsigned char>(b));
  return result;
}

std::string DescribeDifference(const Bytes& expected, const Bytes& actual) {
  size_t first = 0;
  // When one side is the beginning of the other, this stops at the shorter length; for equal
  // sides, at their common size.
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first])
    ++first;
  std::ostringstream out;
  out << "expected " << expected.size() << " bytes, got " << actual.size()
      << "; first difference at offset " << first << "\n";
  auto dump = [&](const char* label, const Bytes& bytes) {
    // Up to 16 bytes before the difference and 48 in all: for a difference at 100, offsets 84 to
    // 131.
    const size_t from = first >= 16 ? first - 16 : 0;
    out << label << " @" << from << ":";
    for (size_t i = from; i < bytes.size() && i < from + 48; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      // hex begins with a space, which the marked byte skips because " [" brings its own: " 1D"
      // becomes " [1D]".
      out << (i == first ? " [" : "") << hex + (i == first ? 1 : 0) << (i == first ? "]" : "");
    }
    out << "\n";
  };
  dump("expected", expected);
  dump("actual  ", actual);
  return out.str();
}

CommandCapture::CommandCapture() : file_(std::tmpfile()), saved_(CommandOutput) {
  // The previous target is already in saved_, so captures can be nested as long as they end in
  // reverse order.
  CommandOutput = file_;
}

CommandCapture::~CommandCapture() {
  // Restored before the file is closed, so that CommandOutput never points to a closed stream.
  CommandOutput = saved_;
  std::fclose(file_);
}

Bytes CommandCapture::Take() {
  // ReadAll reads the descriptor beneath stdio, so buffered bytes have to be flushed to it first.
  std::fflush(file_);
  Bytes bytes = ReadAll(fileno(file_));
  // ReadAll moved the offset behind stdio's back. Rewinding and emptying the file makes the next
  // Take return only what is written after this one.
  std::rewind(file_);
  if (ftruncate(fileno(file_), 0) != 0) bytes.clear();
  return bytes;
}

Bytes ReferenceRasterBands(const Bytes& rows, uint32_t printWidth, uint32_t printRows) {
  Bytes out;
  for (uint32_t first = 0; first < printRows; first += 8) {
    // The last band may be shorter: 20 rows make bands of 8, 8 and 4, and the header carries that
    // count.
    const uint32_t n = std::min<uint32_t>(8, printRows - first);
    // The width is in bytes, not dots, low byte first: 72 gives 72 and 0, 300 gives 44 and 1.
    const Bytes header = B({0x1D, 0x76, 0x30, 0x00, static_cast<int>(printWidth % 256),
                            static_cast<int>(printWidth / 256 % 256), static_cast<int>(n), 0});
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), rows.begin() + static_cast<long>(first) * printWidth,
               rows.begin() + static_cast<long>(first + n) * printWidth);
  }
  return out;
}

Bytes ReferenceColumnData(const Bytes& bandRows, uint32_t printWidth) {
  // 8 columns for each byte of width and 3 bytes for each column, hence 24 times the width, the
  // same size as the 24 rows read.
  Bytes columns(static_cast<size_t>(printWidth) * 24, 0);
  for (size_t x = 0; x < static_cast<size_t>(printWidth) * 8; ++x)
    for (size_t j = 0; j < 3; ++j)
      for (size_t k = 0; k < 8; ++k) {
        const size_t r = 8 * j + k;
        const bool dot = (bandRows[r * printWidth + x / 8] >> (7 - x % 8)) & 1;
        // The top row lands in the highest bit. For x = 10 and row 13, j is 1 and k is 5, so bit 5
        // of byte 1 in that row sets 1 << 2 in columns[31].
        if (dot) columns[3 * x + j] |= static_cast<unsigned char>(1 << (7 - k));
      }
  return columns;
}

Bytes ReferenceColumnBands(const Bytes& rows, uint32_t printWidth, uint32_t printRows) {
  Bytes out;
  // The header gives the width in dots, low byte first. 72 bytes are 576 dots: 576 % 256 = 64, and
  // 72 / 32 = 2 is the same as 576 / 256.
  const uint64_t dots = static_cast<uint64_t>(printWidth) * 8;
  const Bytes header =
      B({0x1B, 0x2A, 0x21, static_cast<int>(dots % 256), static_cast<int>(printWidth / 32 % 256)});
  for (uint32_t first = 0; first < printRows; first += 24) {
    const uint32_t g = std::min<uint32_t>(24, printRows - first);
    // ReferenceColumnData reads 24 full rows, so a short last band is filled up with blank ones:
    // 50 rows make bands of 24, 24 and 2 plus 22 blank.
    Bytes band(static_cast<size_t>(printWidth) * 24, 0);
    std::copy(rows.begin() + static_cast<long>(first) * printWidth,
              rows.begin() + static_cast<long>(first + g) * printWidth, band.begin());
    const Bytes columns = ReferenceColumnData(band, printWidth);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), columns.begin(), columns.end());
    out.insert(out.end(), {0x1B, 0x4A, 0x15});
  }
  return out;
}

Bytes PackedRows(const TestPage& page, uint32_t width, uint32_t rows) {
  Bytes packed;
  for (uint32_t r = 0; r < rows; ++r) {
    // The step is the page's own row length, so a smaller width cuts each row on the right. A
    // larger one would run into the next row. Bytes past the end of the pixels count as blank.
    const size_t start = static_cast<size_t>(r) * page.bytesPerLine;
    for (uint32_t b = 0; b < width; ++b)
      packed.push_back(start + b < page.pixels.size() ? page.pixels[start + b] : 0);
  }
  return packed;
}

std::vector<RasterPage> ReadRasterPages(const Bytes& stream) {
  std::vector<RasterPage> pages;
  char path[] = "/tmp/halvorn-read-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  if (write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
    close(fd);
    return pages;
  }
  // The write left the offset at the end, where libcups would find no stream.
  lseek(fd, 0, SEEK_SET);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  while (raster && cupsRasterReadHeader2(raster, &header)) {
    RasterPage page{header.cupsBytesPerLine, header.cupsHeight, {}};
    // Resizing fills with zeros, so rows missing from a stream that ends early stay blank, and the
    // page is still returned at its full declared height.
    page.rows.resize(static_cast<size_t>(page.bytesPerLine) * page.height);
    for (uint32_t r = 0; r < page.height; ++r)
      if (cupsRasterReadPixels(raster,
                               page.rows.data() + static_cast<size_t>(r) * page.bytesPerLine,
                               page.bytesPerLine) == 0)
        break;
    pages.push_back(std::move(page));
  }
  if (raster) cupsRasterClose(raster);
  close(fd);
  return pages;
}
