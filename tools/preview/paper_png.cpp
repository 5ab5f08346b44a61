// The printed paper as a PNG picture, through libpng.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "printer_stream.h"

namespace {

// Draws decoded paper as an RGB image, one row buffer at a time, so the coloured picture is never
// held whole. The size is settled first, from the rows, cuts and logo boxes. Each row is then
// painted in layers, later ones covering earlier: white, logo boxes, black dots, cut lines.
// FileClose shuts the file on each way out.
struct FileClose {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

bool WritePaperPng(const Paper& paper, const std::string& path, uint32_t minWidthDots) {
  const uint32_t width = std::max<uint32_t>({paper.widthBytes * 8, minWidthDots, 8});
  uint32_t height = static_cast<uint32_t>(paper.rows.size());
  // A cut at or past the end of the rows extends the picture: 100 rows and a cut at 100 give a
  // height of 101.
  for (uint32_t cut : paper.cutRows) height = std::max(height, cut + 1);
  for (const Paper::Box& logo : paper.logos) height = std::max(height, logo.top + logo.height);
  height = std::max<uint32_t>(height, 1);

  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  // libpng reports errors by jumping back here, so the row buffer and the file are created before
  // this point and the plain return releases them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);

  auto paint = [&](uint32_t x, png_byte r, png_byte g, png_byte b) {
    row[3 * x] = r;
    row[3 * x + 1] = g;
    row[3 * x + 2] = b;
  };
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 255);
    for (const Paper::Box& logo : paper.logos) {
      if (y < logo.top || y >= logo.top + logo.height) continue;
      const uint32_t left = width / 4, right = width - width / 4;
      const bool edge = y == logo.top || y == logo.top + logo.height - 1;
      for (uint32_t x = left; x < right; ++x)
        if (edge || x == left || x == right - 1 || (x + y) % 12 == 0) paint(x, 60, 90, 220);
    }
    // The top bit is the leftmost dot: x = 10 reads byte 1 with mask 0x20.
    if (y < paper.rows.size())
      for (uint32_t x = 0; x < paper.widthBytes * 8; ++x)
        if (paper.rows[y][x / 8] & (0x80 >> (x % 8))) paint(x, 0, 0, 0);
    for (uint32_t cut : paper.cutRows)
      if (cut == y)
        for (uint32_t x = 0; x < width; ++x)
          if (x % 16 < 10) paint(x, 220, 0, 0);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
