// Pictures made into logos: PNG and JPEG read to 8-bit gray on white (by
// the readers that the printer application prints images with), PDF drawn
// by halvorn-pdf-raster, each fitted to the printable width and dithered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "storedlogos/storedlogos.h"

namespace {

// A picture larger than this is refused before it is decoded.
constexpr uint64_t kMaxPicturePixels = 64ull * 1024 * 1024;

struct FileClose {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

// Why a PNG or JPEG picture cannot be a logo; empty when it was read.
std::string PictureProblem(PictureRead read, const char* damaged, const char* cutShort) {
  switch (read) {
    case PictureRead::Ok:
      return {};
    case PictureRead::OutOfMemory:
      return "out of memory";
    case PictureRead::BadHeader:
      return damaged;
    case PictureRead::TooLarge:
      return "the picture is too large";
    case PictureRead::BadData:
      break;
  }
  return cutShort;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The first page of a PDF, fitted to the width (a page longer than a logo
// shrunk to it), as dots from halvorn-pdf-raster's first PBM page.
std::string ReadPdf(const std::string& path, uint32_t widthDots, LogoImage& image) {
  const std::string program = PdfRasterProgram();
  const std::string width = std::to_string(widthDots), rows = std::to_string(kMaxLogoHeightDots);
  PdfRasterRun run;
  if (!StartPdfRaster({program, "--shrink-long-pages", width, rows, path}, 60, run))
    return "PDF needs halvorn-pdf-raster, which could not be started";
  const pid_t pid = run.pid;
  close(run.execErrors);
  Descriptor output{run.output};
  // The first page is all that is kept: the rest is not read.
  const size_t rowBytes = (widthDots + 7) / 8;
  const size_t most = 32 + rowBytes * kMaxLogoHeightDots;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t got = read(output.fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() >= most) break;
  }
  close(output.fd);
  output.fd = -1;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // halvorn-pdf-raster's header: "P4\nWIDTH HEIGHT\n".
  unsigned pageWidth = 0, pageHeight = 0;
  int at = 0;
  const std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 32));
  if (std::sscanf(head.c_str(), "P4\n%u %u\n%n", &pageWidth, &pageHeight, &at) != 2 || at == 0 ||
      pageWidth != widthDots || bytes.size() - static_cast<size_t>(at) < rowBytes * pageHeight)
    return "the PDF document is damaged or has no page";
  // Cut to its ink at the top and the foot.
  const unsigned char* page = bytes.data() + at;
  uint32_t first = 0, last = pageHeight;
  auto blank = [&](uint32_t row) {
    const unsigned char* data = page + row * rowBytes;
    return std::all_of(data, data + rowBytes, [](unsigned char b) { return b == 0; });
  };
  while (first < last && blank(first)) ++first;
  while (last > first && blank(last - 1)) --last;
  if (first == last) return "the PDF's first page is blank";
  const uint32_t inked = last - first;
  image.widthDots = static_cast<uint32_t>(rowBytes * 8);
  image.heightDots = (inked + 7) / 8 * 8;
  image.rows.assign(rowBytes * image.heightDots, 0);
  std::copy(page + first * rowBytes, page + last * rowBytes, image.rows.begin());
  return {};
}

}  // namespace

LogoImage LogoFromGray(const unsigned char* gray, uint32_t width, uint32_t height,
                       uint32_t maxWidthDots) {
  LogoImage image;
  if (width == 0 || height == 0 || maxWidthDots == 0) return image;
  const uint32_t outWidth = std::min(width, maxWidthDots);
  const uint32_t outHeight = ShrunkHeight(width, height, outWidth);
  image.widthDots = (outWidth + 7) / 8 * 8;
  image.heightDots = (outHeight + 7) / 8 * 8;
  const size_t rowBytes = image.widthDots / 8;
  image.rows.assign(rowBytes * image.heightDots, 0);
  std::vector<unsigned char> line(outWidth);
  for (uint32_t y = 0; y < outHeight; ++y) {
    ShrinkGrayRow(gray, width, height, outWidth, outHeight, y, line.data());
    DitherGrayRow(line.data(), outWidth, y, 0, image.rows.data() + y * rowBytes);
  }
  return image;
}

LogoPicture ReadLogoPicture(const std::string& path, uint32_t maxWidthDots) {
  LogoPicture result;
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    result.problem = std::string("cannot open it: ") + std::strerror(errno);
    return result;
  }
  unsigned char head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  std::rewind(file.get());
  GrayPicture picture;
  if (got >= 8 && !std::memcmp(head, "\x89PNG\r\n\x1a\n", 8)) {
    result.problem =
        PictureProblem(ReadPngPicture(file.get(), kMaxPicturePixels, picture),
                       "the PNG image is damaged", "the PNG image is cut short or damaged");
  } else if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    result.problem = PictureProblem(ReadJpegPicture(file.get(), kMaxPicturePixels, picture),
                                    "the JPEG image is damaged or in CMYK",
                                    "the JPEG image is cut short or damaged");
  } else if (got >= 5 && !std::memcmp(head, "%PDF-", 5)) {
    file.reset();
    result.problem = ReadPdf(path, maxWidthDots, result.image);
    return result;
  } else {
    result.problem = "not a PNG, JPEG or PDF picture";
  }
  if (result.problem.empty())
    result.image = LogoFromGray(picture.pixels.data(), picture.width, picture.height, maxWidthDots);
  return result;
}
