// Pictures for the tests: PNG files written and read with libpng, and the
// logos of the stored-logo tests with where they must print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/test_support.h"

// A gray PNG whose pixel (x, y) is gray(x, y).
std::string WriteGrayPng(const ScratchFolder& folder, const std::string& name, uint32_t width,
                         uint32_t height,
                         const std::function<unsigned char(uint32_t, uint32_t)>& gray);
std::string BlackPng(const ScratchFolder& folder, const std::string& name, uint32_t width,
                     uint32_t height);

// A PNG picture as RGB.
struct Picture {
  uint32_t width = 0, height = 0;
  Bytes rgb;
  bool Black(uint32_t x, uint32_t y) const;
  bool Blue(uint32_t x, uint32_t y) const;
  // The box of the black dots in rows [top, bottom); left is UINT32_MAX when none.
  struct Box {
    uint32_t left = UINT32_MAX, right = 0, top = UINT32_MAX, bottom = 0;
  };
  Box Ink(uint32_t top, uint32_t bottom) const;
};
Picture ReadPicture(const std::string& path);

// The two logos of the tests: 1 a 64 x 16 block, 2 a 200 x 40 block.
struct LogoFiles {
  std::string first, second;
};
LogoFiles TwoLogos(const ScratchFolder& folder);

// Logo 2 at the top of 80 mm paper, centred across its 576 dots, and
// nothing else in its rows; what follows starts below it.
void ExpectLogoTwoAtTheTop(const Picture& paper);
