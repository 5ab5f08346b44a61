// The project's ordered dither: 8-bit gray to dots, for PDF pages and the
// pictures the printer keeps as logos. A library of its own, without
// libcups or poppler, so that every program may link it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "layout/layout.h"

namespace {

// The 16 x 16 ordered dither (Bayer's): its even spread keeps the
// half-covered dots at the edges of strokes where a renderer in one bit
// puts them, so text stays as crisp as Ghostscript draws it in one bit.
struct BayerTable {
  unsigned char thresholds[16][16];
};
const BayerTable& Bayer() {
  static const BayerTable table = [] {
    BayerTable bayer{};
    for (unsigned y = 0; y < 16; ++y)
      for (unsigned x = 0; x < 16; ++x) {
        // Each bit of x and y, the lowest first, picks a quadrant of the
        // next level: 0, 2 above, 3, 1 below.
        unsigned rank = 0;
        for (unsigned bit = 0; bit < 4; ++bit) {
          const unsigned xb = (x >> bit) & 1, yb = (y >> bit) & 1;
          rank |= (((xb ^ yb) << 1) | yb) << (2 * (3 - bit));
        }
        bayer.thresholds[y][x] = static_cast<unsigned char>(rank);
      }
    return bayer;
  }();
  return table;
}

}  // namespace

// Strictly darker than the threshold, and a threshold of at least 1: white
// is never dotted, black always. Runs of white, most of a receipt and all
// of the blank roll below it, are passed over eight pixels at a time.
void DitherGrayRow(const unsigned char* gray, uint32_t width, uint32_t y, uint32_t leftDots,
                   unsigned char* dots) {
  const unsigned char* thresholds = Bayer().thresholds[y & 15];
  constexpr uint64_t kWhite8 = ~uint64_t{0};
  for (uint32_t x = 0; x < width;) {
    if (width - x >= 8) {
      uint64_t eight;
      std::memcpy(&eight, gray + x, sizeof eight);
      if (eight == kWhite8) {
        x += 8;
        continue;
      }
    }
    for (const uint32_t end = std::min(x + 8, width); x < end; ++x) {
      const uint32_t dot = x + leftDots;
      const unsigned char threshold = std::max<unsigned char>(thresholds[dot & 15], 1);
      if (gray[x] < threshold) dots[dot / 8] |= static_cast<unsigned char>(0x80 >> (dot & 7));
    }
  }
}

namespace {

// Gray laid on white paper as poppler lays it, by its alpha.
unsigned char OnPaper(unsigned char gray, unsigned char alpha) {
  const unsigned blend = (255u - alpha) * 255u + unsigned{alpha} * gray;
  return static_cast<unsigned char>((blend + (blend >> 8) + 0x80) >> 8);
}

}  // namespace

// As DitherGrayRow; where nothing was drawn, most of a receipt and all of
// the blank roll below it, the paper shows: those runs are passed over
// eight pixels at a time.
void DitherDrawnRow(const unsigned char* gray, const unsigned char* alpha, uint32_t width,
                    uint32_t y, uint32_t leftDots, unsigned char* dots) {
  const unsigned char* thresholds = Bayer().thresholds[y & 15];
  for (uint32_t x = 0; x < width;) {
    if (width - x >= 8) {
      uint64_t eight;
      std::memcpy(&eight, alpha + x, sizeof eight);
      if (eight == 0) {
        x += 8;
        continue;
      }
    }
    for (const uint32_t end = std::min(x + 8, width); x < end; ++x) {
      const uint32_t dot = x + leftDots;
      const unsigned char threshold = std::max<unsigned char>(thresholds[dot & 15], 1);
      if (OnPaper(gray[x], alpha[x]) < threshold)
        dots[dot / 8] |= static_cast<unsigned char>(0x80 >> (dot & 7));
    }
  }
}
