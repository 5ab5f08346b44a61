// Test fixtures: raster streams written with libcups, PPD variants, a runner
// for the built filters, and byte-string helpers with hex dumps.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// One page of a raster stream: its rows, each bytesPerLine bytes.
struct TestPage {
  uint32_t bytesPerLine = 0;
  uint32_t height = 0;
  Bytes pixels;  // height * bytesPerLine bytes; fewer means the rows are cut short
};

// A page whose every byte is f(row, byte).
template <typename F>
TestPage MakePage(uint32_t bytesPerLine, uint32_t height, F f) {
  TestPage page{bytesPerLine, height, {}};
  page.pixels.resize(static_cast<size_t>(bytesPerLine) * height);
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t b = 0; b < bytesPerLine; ++b)
      page.pixels[static_cast<size_t>(r) * bytesPerLine + b] = static_cast<unsigned char>(f(r, b));
  return page;
}

TestPage BlankPage(uint32_t bytesPerLine, uint32_t height);
TestPage RandomPage(uint32_t bytesPerLine, uint32_t height, uint32_t seed);

// A 1-bit black raster header for a page of the given size at 203 dpi.
cups_page_header2_t RasterHeader(uint32_t bytesPerLine, uint32_t height);

// Writes the pages as a raster stream with the real libcups.
Bytes WriteRasterStream(const std::vector<TestPage>& pages, cups_mode_t mode = CUPS_RASTER_WRITE);

// The stream of one header whose counts are whatever is given, with no pixels.
Bytes RasterStreamWithHeader(uint32_t bytesPerLine, uint32_t height);

// One page of a CUPS raster stream as read by libcups.
struct RasterPage {
  uint32_t bytesPerLine = 0, height = 0;
  Bytes rows;
};
std::vector<RasterPage> ReadRasterPages(const Bytes& stream);

// A scratch folder removed with its files when the test ends.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const Bytes& contents) const;
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

std::string FixturePath(const std::string& name);
std::string ReadFile(const std::string& path);

// A PDF of pages, each with its boxes ("/MediaBox [...] /CropBox [...]
// /Rotate n") and a content stream, with a true cross-reference table.
struct PdfPageSpec {
  std::string boxes;
  std::string content;
};
std::string WritePdf(const ScratchFolder& folder, const std::string& name,
                     const std::vector<PdfPageSpec>& pages);

// The test PPD with another *cupsModelNumber, written into a scratch folder.
std::string PpdWithModel(const ScratchFolder& folder, int modelNumber);

struct FilterRun {
  Bytes out;
  std::string err;
  int exitStatus = -1;  // 128 + signal when killed
};

// Runs a program with the arguments (argv[0] included), a clean environment
// plus the given variables, and the bytes on standard input.
FilterRun RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const Bytes& input);

// The standard filter command line for the program, with the job options.
std::vector<std::string> FilterArgs(const std::string& program, const std::string& options,
                                    std::optional<std::string> file = std::nullopt);

// Starts a server for a test: the program at path with argv (argv[0] may
// name it otherwise), the environment given plus the sanitizer settings, no
// input, and its output and errors into the console file. Its pid, or -1.
int StartServer(const std::string& path, const std::vector<std::string>& argv,
                std::vector<std::string> env, const std::string& console);

// Stops a server a test started: SIGTERM, a bounded wait, then SIGKILL.
// Its wait status, or -1 when there was no server.
int StopServer(int pid);

// A filter started with pipes on both ends, fed and signalled by the test.
class RunningFilter {
 public:
  RunningFilter(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env);
  ~RunningFilter();
  RunningFilter(const RunningFilter&) = delete;
  RunningFilter& operator=(const RunningFilter&) = delete;
  void Feed(const Bytes& bytes, size_t from, size_t to);
  void CloseInput();
  // Reads standard output until it ends with the given bytes, or times out.
  bool WaitForOutputEndingWith(const Bytes& tail, int timeoutMs = 10000);
  void Signal(int signalNumber);
  // Closes the input, reads everything that is left and reaps the process.
  FilterRun Finish();

 private:
  void ReadAvailable(int timeoutMs);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  FilterRun run_;
};

Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Repeat(const Bytes& part, size_t times);
template <size_t N>
Bytes B(const unsigned char (&bytes)[N]) {
  return Bytes(bytes, bytes + N);
}
Bytes B(std::initializer_list<int> bytes);

// A hex dump of both sides from the first difference, for failure messages.
std::string DescribeDifference(const Bytes& expected, const Bytes& actual);

#define EXPECT_BYTES_EQ(expected, actual) \
  EXPECT_TRUE((expected) == (actual)) << DescribeDifference((expected), (actual))

// Points WriteCommand at a temporary file for the life of the object.
class CommandCapture {
 public:
  CommandCapture();
  ~CommandCapture();
  CommandCapture(const CommandCapture&) = delete;
  CommandCapture& operator=(const CommandCapture&) = delete;
  Bytes Take();  // what was written so far; starts afresh

 private:
  FILE* file_;
  FILE* saved_;
};

// The printer bytes for packed rows, built dot by dot from the command
// definitions: the reference the fast encoders are checked against.
Bytes ReferenceRasterBands(const Bytes& rows, uint32_t printWidth, uint32_t printRows);
Bytes ReferenceColumnData(const Bytes& bandRows, uint32_t printWidth);  // 24 rows in
Bytes ReferenceColumnBands(const Bytes& rows, uint32_t printWidth, uint32_t printRows);

// The first width bytes of each row of a page, rows packed, down to rows.
Bytes PackedRows(const TestPage& page, uint32_t width, uint32_t rows);
