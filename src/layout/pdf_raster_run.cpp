// halvorn-pdf-raster started by the programs that hand it a PDF of their
// own (the printer application's jobs, halvorn-logo's pictures), in a
// process of its own with its time and memory bounded, so that a PDF that
// crashes or hangs poppler ends only its job.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "layout/layout.h"

std::string PdfRasterProgram() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, static_cast<size_t>(length));
    beside = beside.substr(0, beside.rfind('/') + 1) + "halvorn-pdf-raster";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return HALVORN_PDF_RASTER;
}

bool StartPdfRaster(const std::vector<std::string>& arguments, unsigned cpuSeconds,
                    PdfRasterRun& run) {
  if (arguments.empty() || access(arguments[0].c_str(), X_OK) != 0) return false;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pages[2];
  if (pipe2(pages, O_CLOEXEC) != 0) return false;
  // Closed by a successful execv; else the child's errno comes through it.
  int execErrors[2];
  if (pipe2(execErrors, O_CLOEXEC) != 0) {
    close(pages[0]);
    close(pages[1]);
    return false;
  }
  run.pid = fork();
  if (run.pid == 0) {
    // The renderer takes signals as any program, whatever its parent blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit seconds{cpuSeconds, cpuSeconds};
    setrlimit(RLIMIT_CPU, &seconds);
#if !defined(__SANITIZE_ADDRESS__)
    // (A renderer built with AddressSanitizer maps terabytes for its shadow.)
    const rlimit memory{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(pages[1], 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    const int error = errno;
    const ssize_t told = write(execErrors[1], &error, sizeof error);
    _exit(told == sizeof error ? kPdfRasterNotRun : 1);
  }
  const int forkError = errno;
  close(pages[1]);
  close(execErrors[1]);
  if (run.pid < 0) {
    close(pages[0]);
    close(execErrors[0]);
    errno = forkError;
    return false;
  }
  run.output = pages[0];
  run.execErrors = execErrors[0];
  return true;
}
