// libFuzzer target: the whole job flow on arbitrary bytes as the raster
// stream, under several printer settings; the output must decode into whole,
// well-formed commands.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"
#include "printer_stream.h"

namespace {

struct Setting {
  int model;
  const char* options;
};

// Raster and column mode, with and without a width limit, blank space on and off.
const Setting kSettings[] = {
    {1003, "OP_CutterSel=1 OP_PrinterSpeedSel=0"},
    {1003, "OP_CutterSel=1 OP_PrinterSpeedSel=1"},
    {0, "OP_CutterSel=1 OP_PrinterSpeedSel=0 OP_PrintBlankSpace=1"},
    {0, "OP_CutterSel=2 OP_PrinterSpeedSel=1 OP_PrintBlankSpace=1"},
    {1002, "OP_CutterSel=1 OP_PrintLogo=3 OP_BeeperSel=3 OP_PrinterSpeedSel=1"},
    {1005, "OP_CutterSel=0 OP_AfterCutFeedPaper=10"},
};

std::string ppdPaths[sizeof kSettings / sizeof kSettings[0]];

// A small PPD with just the options the settings choose, so that each run
// spends its time on the stream rather than on parsing the PPD.
std::string WritePpd(int model) {
  std::string ppd =
      "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*LanguageVersion: English\n"
      "*ModelName: \"Fuzz\"\n*NickName: \"Fuzz\"\n*cupsModelNumber: " +
      std::to_string(model) + "\n";
  const struct {
    const char* keyword;
    const char* choices[3];
  } options[] = {{"OP_CutterSel", {"0", "1", "2"}},  {"OP_PrinterSpeedSel", {"0", "1"}},
                 {"OP_PrintBlankSpace", {"0", "1"}}, {"OP_PrintLogo", {"0", "3"}},
                 {"OP_BeeperSel", {"0", "3"}},       {"OP_AfterCutFeedPaper", {"0", "10"}}};
  for (const auto& option : options) {
    const std::string keyword = option.keyword;
    ppd += "*OpenUI *" + keyword + ": PickOne\n*Default" + keyword + ": 0\n";
    for (const char* choice : option.choices)
      if (choice) ppd += "*" + keyword + " " + choice + ": \"\"\n";
    ppd += "*CloseUI: *" + keyword + "\n";
  }
  char path[] = "/tmp/halvorn-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, ppd.data(), ppd.size()) != static_cast<ssize_t>(ppd.size())) abort();
  close(fd);
  return path;
}

// The widest row a model prints, for checking the images that came out.
uint32_t WidestRow(int model) {
  return PrintableWidth(model, 0, UINT32_MAX);
}

}  // namespace

// libcups sizes its row buffer from the header; a hostile header asks for
// gigabytes. Refusing those allocations, as a loaded system would, keeps
// each run fast and checks that the job survives the refusal.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (size_t i = 0; i < sizeof kSettings / sizeof kSettings[0]; ++i)
    ppdPaths[i] = WritePpd(kSettings[i].model);
  std::atexit([] {
    for (const std::string& path : ppdPaths) unlink(path.c_str());
  });
  // Pages of up to 256 KiB: enough for rows wider than any band header
  // states, small enough that each input runs in milliseconds.
  PageByteLimit = 256u << 10;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t settingIndex = data[0] % (sizeof kSettings / sizeof kSettings[0]);
  const Setting& setting = kSettings[settingIndex];
  ++data;
  --size;

  // The stream arrives on standard input, as from the scheduler.
#if defined(__linux__)
  const int input = memfd_create("raster", 0);
#else
  // No memfd outside Linux: an unlinked temporary file does the same.
  char inputPath[] = "/tmp/halvorn-fuzz-XXXXXX";
  const int input = mkstemp(inputPath);
  if (input >= 0) unlink(inputPath);
#endif
  if (input < 0 || write(input, data, size) != static_cast<ssize_t>(size)) abort();
  lseek(input, 0, SEEK_SET);
  const int savedInput = dup(0);
  dup2(input, 0);
  close(input);

  char* output = nullptr;
  size_t outputSize = 0;
  FILE* sink = open_memstream(&output, &outputSize);
  CommandOutput = sink;
  setenv("PPD", ppdPaths[settingIndex].c_str(), 1);
  char program[] = "brontel", job[] = "1", user[] = "fuzz", title[] = "fuzz", copies[] = "1";
  std::string options = setting.options;
  char* argv[] = {program, job, user, title, copies, options.data(), nullptr};
  const int status = RunJob(6, argv, false);
  std::fclose(sink);
  CommandOutput = stdout;
  dup2(savedInput, 0);
  close(savedInput);

  const DecodedStream decoded =
      DecodePrinterStream(reinterpret_cast<unsigned char*>(output), outputSize);
  if (!decoded.Ok()) {
    std::fprintf(stderr, "malformed output: %s\n", decoded.errors.front().c_str());
    abort();
  }
  // Every job that got past setup starts and ends with the initialize command.
  if (outputSize < 2 || std::memcmp(output, "\x1B\x40", 2) != 0 ||
      std::memcmp(output + outputSize - 2, "\x1B\x40", 2) != 0) {
    std::fprintf(stderr, "output does not start and end with ESC @\n");
    abort();
  }
  for (const DecodedPage& page : decoded.pages)
    if (page.widthBytes > WidestRow(setting.model)) {
      std::fprintf(stderr, "image of %u bytes for model %d\n", page.widthBytes, setting.model);
      abort();
    }
  if (status != 0 && status != 1) abort();
  std::free(output);
  return 0;
}
