// The printers' icons, drawn once at start: a receipt printer with its
// receipt coming out, at the three sizes that clients and the web page ask
// for, as PNG.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "printerapp/printerapp.h"

namespace {

struct Rgba {
  unsigned char r, g, b, a;
};

constexpr Rgba kBody{58, 63, 68, 255}, kSlot{24, 26, 28, 255}, kPaper{255, 255, 255, 255},
    kPrint{110, 116, 122, 255}, kPaperEdge{180, 186, 192, 255}, kLight{76, 175, 80, 255};

// What covers the point (x, y), in units of the icon's side, from the top
// down: the receipt with its edge and printed lines, the printer, its paper
// slot and its light. Transparent elsewhere.
Rgba ColourAt(double x, double y) {
  const auto inRoundedBox = [x, y](double left, double top, double right, double bottom,
                                    double radius) {
    if (x < left || x > right || y < top || y > bottom) return false;
    const double cx = std::clamp(x, left + radius, right - radius);
    const double cy = std::clamp(y, top + radius, bottom - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
  if (std::hypot(x - 0.76, y - 0.80) <= 0.035) return kLight;
  if (x >= 0.22 && x <= 0.78 && y >= 0.53 && y <= 0.56) return kSlot;
  if (inRoundedBox(0.10, 0.48, 0.90, 0.90, 0.07)) return kBody;
  // The receipt, its top torn in a zigzag.
  const double tooth = std::fmod(x - 0.28, 0.07) / 0.07;
  const double tornEdge = 0.06 + 0.03 * std::fabs(2 * tooth - 1);
  if (x >= 0.28 && x <= 0.72 && y >= tornEdge && y <= 0.54) {
    // An edge, so that the paper shows on a white page too.
    if (x - 0.28 < 0.015 || 0.72 - x < 0.015 || y - tornEdge < 0.015) return kPaperEdge;
    for (double line : {0.16, 0.24, 0.32, 0.40})
      if (y >= line && y <= line + 0.035 && x >= 0.34 && x <= (line == 0.40 ? 0.54 : 0.66))
        return kPrint;
    return kPaper;
  }
  return {0, 0, 0, 0};
}

void AppendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* buffer = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  buffer->insert(buffer->end(), data, data + length);
}

// The icon at side pixels, each pixel the average of 4 x 4 samples (2 x 2
// at the large size, which is drawn when the first printer is made).
std::vector<unsigned char> DrawIcon(unsigned side) {
  std::vector<unsigned char> png;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = writer ? png_create_info_struct(writer) : nullptr;
  if (!info || setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    return {};
  }
  png_set_write_fn(writer, &png, AppendToBuffer, nullptr);
  png_set_IHDR(writer, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  std::vector<unsigned char> row(size_t{side} * 4);
  const int samples = side >= 256 ? 2 : 4;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      double sum[4] = {};
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          const Rgba c = ColourAt((x + (sx + 0.5) / samples) / side,
                                  (y + (sy + 0.5) / samples) / side);
          // Colours weighted by their cover, so that edges do not darken.
          sum[0] += c.r * c.a;
          sum[1] += c.g * c.a;
          sum[2] += c.b * c.a;
          sum[3] += c.a;
        }
      unsigned char* pixel = &row[size_t{x} * 4];
      for (int i = 0; i < 3; ++i)
        pixel[i] = static_cast<unsigned char>(sum[3] > 0 ? sum[i] / sum[3] : 0);
      pixel[3] = static_cast<unsigned char>(sum[3] / (samples * samples) + 0.5);
    }
    png_write_row(writer, row.data());
  }
  png_write_end(writer, info);
  png_destroy_write_struct(&writer, &info);
  return png;
}

}  // namespace

void SetReceiptIcons(pappl_icon_t (&icons)[3]) {
  // Drawn once, kept for the life of the process: every printer's driver
  // data points at them.
  static const std::vector<unsigned char> drawn[3] = {DrawIcon(48), DrawIcon(128), DrawIcon(512)};
  for (int i = 0; i < 3; ++i) {
    icons[i].filename[0] = '\0';
    icons[i].data = drawn[i].empty() ? nullptr : drawn[i].data();
    icons[i].datalen = drawn[i].size();
  }
}
