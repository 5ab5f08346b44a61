// Cutting the pages of a continuous roll to the rows that carry ink, so that
// a page laid out on metres of roll prints as long as its content; and the
// PDF pages that halvorn-pdf-raster draws made into raster so.
#include <cups/raster.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "jobcontrol/jobcontrol.h"
#include "layout/layout.h"
#include "pageoutput/pageoutput.h"

namespace {

// A compressed raster stream written through a buffer of its own: libcups
// writes such a stream a row at a time, one system call a row, thousands
// for a metre of roll. Flush sends a page on as soon as it is whole.
class BufferedRaster {
 public:
  explicit BufferedRaster(int fd) : fd_(fd) {
    pending_.reserve(kBufferBytes);
    raster_.reset(cupsRasterOpenIO(&Take, this, CUPS_RASTER_WRITE_COMPRESSED));
  }
  BufferedRaster(const BufferedRaster&) = delete;
  BufferedRaster& operator=(const BufferedRaster&) = delete;
  cups_raster_t* Raster() const { return raster_.get(); }
  // Writes out what is held; false when a write failed, now or before.
  bool Flush() {
    failed_ = failed_ || !WriteAll(pending_.data(), pending_.size());
    pending_.clear();
    return !failed_;
  }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  static ssize_t Take(void* context, unsigned char* bytes, size_t length) {
    auto* self = static_cast<BufferedRaster*>(context);
    if (self->pending_.size() + length > kBufferBytes && !self->Flush()) return -1;
    if (length > kBufferBytes)
      return self->WriteAll(bytes, length) ? static_cast<ssize_t>(length) : -1;
    self->pending_.insert(self->pending_.end(), bytes, bytes + length);
    return static_cast<ssize_t>(length);
  }
  bool WriteAll(const unsigned char* bytes, size_t length) const {
    while (length > 0) {
      const ssize_t wrote = write(fd_, bytes, length);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      bytes += wrote;
      length -= static_cast<size_t>(wrote);
    }
    return true;
  }
  int fd_;
  bool failed_ = false;
  std::vector<unsigned char> pending_;
  RasterHandle raster_;  // last, so that it is closed first
};

}  // namespace

InkedRows FindInkedRows(const unsigned char* page, uint32_t bytesPerLine, uint32_t rows) {
  uint32_t first = 0;
  while (first < rows && IsBlankRow(page + size_t{first} * bytesPerLine, bytesPerLine)) ++first;
  uint32_t end = rows;
  while (end > first && IsBlankRow(page + size_t{end - 1} * bytesPerLine, bytesPerLine)) --end;
  return {first, end - first};
}

bool TrimRasterStream(int inputFd, int outputFd) {
  RasterHandle input(cupsRasterOpen(inputFd, CUPS_RASTER_READ));
  BufferedRaster output(outputFd);
  if (!input || !output.Raster()) return false;
  cups_page_header2_t header;
  while (cupsRasterReadHeader2(input.get(), &header)) {
    const size_t pageBytes = size_t{header.cupsBytesPerLine} * header.cupsHeight;
    if (header.cupsBytesPerLine == 0 || pageBytes > kMaxPageBytes) return false;
    const uint32_t height = header.cupsHeight;
    // At least one row, for the blank row that stands in for an empty page.
    std::unique_ptr<unsigned char, decltype(&free)> page(
        static_cast<unsigned char*>(
            calloc(std::max<size_t>(pageBytes, header.cupsBytesPerLine), 1)),
        &free);
    if (!page) return false;
    uint32_t rowsRead = 0;
    while (rowsRead < height &&
           cupsRasterReadPixels(input.get(),
                                page.get() + size_t{rowsRead} * header.cupsBytesPerLine,
                                header.cupsBytesPerLine) == header.cupsBytesPerLine)
      ++rowsRead;

    InkedRows inked = FindInkedRows(page.get(), header.cupsBytesPerLine, rowsRead);
    // A raster page cannot be empty: a blank page keeps one blank row.
    if (inked.count == 0) inked = {0, 1};
    header.cupsHeight = inked.count;
    header.PageSize[1] =
        static_cast<unsigned>((uint64_t{inked.count} * 72 + header.HWResolution[1] - 1) /
                              (header.HWResolution[1] ? header.HWResolution[1] : 72));
    header.cupsPageSize[1] = static_cast<float>(header.PageSize[1]);
    header.ImagingBoundingBox[1] = 0;
    header.ImagingBoundingBox[3] = header.PageSize[1];
    header.cupsImagingBBox[1] = 0;
    header.cupsImagingBBox[3] = header.cupsPageSize[1];
    if (!cupsRasterWriteHeader2(output.Raster(), &header)) return false;
    const unsigned char* rows = page.get() + size_t{inked.first} * header.cupsBytesPerLine;
    if (cupsRasterWritePixels(output.Raster(), const_cast<unsigned char*>(rows),
                              inked.count * header.cupsBytesPerLine) == 0 ||
        !output.Flush())
      return false;
    if (rowsRead < height) break;  // the input ended inside the page
  }
  return true;
}

bool ReadPbmHeader(const std::function<int()>& nextByte, uint32_t& width, uint32_t& height) {
  if (nextByte() != 'P' || nextByte() != '4') return false;
  // Two numbers, each after white space or comments; one white space after
  // the second, where the rows begin.
  uint32_t numbers[2] = {0, 0};
  for (uint32_t& number : numbers) {
    int c = nextByte();
    for (;;) {
      if (c == '#')
        while (c != '\n' && c != -1) c = nextByte();
      else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        c = nextByte();
      else
        break;
    }
    if (c < '0' || c > '9') return false;
    uint64_t value = 0;
    for (; c >= '0' && c <= '9'; c = nextByte()) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 1u << 24) return false;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    number = static_cast<uint32_t>(value);
  }
  width = numbers[0];
  height = numbers[1];
  return width > 0 && height > 0;
}

bool PbmToRaster(int inputFd, int outputFd, ppd_file_t* ppd, int numOptions,
                 cups_option_t* options) {
  // The raster is the printable area, from its left.
  cups_page_header2_t header{};
  if (cupsRasterInterpretPPD(&header, ppd, numOptions, options, nullptr) != 0 ||
      header.cupsBitsPerPixel != 1 || header.cupsBytesPerLine == 0 || header.HWResolution[1] == 0)
    return false;
  FILE* input = fdopen(dup(inputFd), "rb");
  if (!input) return false;
  const std::unique_ptr<FILE, decltype(&fclose)> closer(input, &fclose);
  // Compressed: libcups reads an uncompressed stream a row at a time, one
  // read a row, in the printer's engine.
  BufferedRaster output(outputFd);
  if (!output.Raster()) return false;
  const auto nextByte = [&] { return getc(input); };
  std::vector<unsigned char> page;
  uint32_t width = 0, height = 0;
  while (ReadPbmHeader(nextByte, width, height)) {
    const uint32_t rowBytes = (width + 7) / 8;
    if (width > header.cupsWidth || uint64_t{header.cupsBytesPerLine} * height > kMaxPageBytes)
      return false;
    page.assign(size_t{header.cupsBytesPerLine} * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
      unsigned char* line = page.data() + size_t{y} * header.cupsBytesPerLine;
      if (fread(line, 1, rowBytes, input) != rowBytes) return false;
      // The bits past the width in the last byte are no ink.
      if (width % 8) line[rowBytes - 1] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
    }
    // The page cut to its ink, as the roll's pages are; a blank page keeps
    // one blank row.
    InkedRows inked = FindInkedRows(page.data(), header.cupsBytesPerLine, height);
    if (inked.count == 0) inked = {0, 1};
    cups_page_header2_t out = header;
    out.cupsHeight = inked.count;
    out.PageSize[1] = (inked.count * 72 + header.HWResolution[1] - 1) / header.HWResolution[1];
    out.cupsPageSize[1] = static_cast<float>(out.PageSize[1]);
    out.ImagingBoundingBox[1] = 0;
    out.ImagingBoundingBox[3] = out.PageSize[1];
    out.cupsImagingBBox[1] = 0;
    out.cupsImagingBBox[3] = out.cupsPageSize[1];
    if (!cupsRasterWriteHeader2(output.Raster(), &out) ||
        cupsRasterWritePixels(output.Raster(),
                              page.data() + size_t{inked.first} * header.cupsBytesPerLine,
                              inked.count * header.cupsBytesPerLine) == 0 ||
        !output.Flush())
      return false;
  }
  return feof(input) && !ferror(input);
}

bool RasterPdfPages(const std::string& options, int inputFd, int outputFd) {
  return WithJobPpd(options, [&](ppd_file_t* ppd, int count, cups_option_t* parsed) {
    return PbmToRaster(inputFd, outputFd, ppd, count, parsed);
  });
}
