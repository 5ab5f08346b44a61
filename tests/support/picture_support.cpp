// Pictures for the tests, with libpng's simplified interface.
#include "support/picture_support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

// A gray PNG whose pixel (x, y) is gray(x, y), written with libpng.
std::string WriteGrayPng(const ScratchFolder& folder, const std::string& name, uint32_t width,
                         uint32_t height,
                         const std::function<unsigned char(uint32_t, uint32_t)>& gray) {
  // The size_t cast comes before the multiplication, so a large picture does not wrap in 32 bits.
  Bytes pixels(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = gray(x, y);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  const std::string path = folder.Path() + "/" + name;
  // A stride of 0 tells libpng that the rows are packed without padding. A failed write is
  // recorded but the path is still returned.
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << path;
  return path;
}

std::string BlackPng(const ScratchFolder& folder, const std::string& name, uint32_t width,
                     uint32_t height) {
  return WriteGrayPng(folder, name, width, height, [](uint32_t, uint32_t) { return 0; });
}

bool Picture::Black(uint32_t x, uint32_t y) const {
  // Three bytes per dot, with no bounds check: in a picture 64 wide, dot (2, 1) starts at byte (64
  // + 2) * 3 = 198.
  const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

bool Picture::Blue(uint32_t x, uint32_t y) const {
  const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return p[2] > 200 && p[0] < 100;
}

Picture::Box Picture::Ink(uint32_t top, uint32_t bottom) const {
  Box box;
  for (uint32_t y = top; y < std::min(bottom, height); ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (Black(x, y)) {
        box.left = std::min(box.left, x);
        // right and bottom are exclusive: a single dot at (5, 3) gives left 5, right 6, top 3,
        // bottom 4.
        box.right = std::max(box.right, x + 1);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y + 1);
      }
  return box;
}

Picture ReadPicture(const std::string& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on the format, so the format has to be set first.
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return picture;
  // The size is filled in last, so a picture that could not be read shows 0 x 0.
  picture.width = image.width;
  picture.height = image.height;
  return picture;
}

LogoFiles TwoLogos(const ScratchFolder& folder) {
  return {BlackPng(folder, "one.png", 64, 16), BlackPng(folder, "two.png", 200, 40)};
}

void ExpectLogoTwoAtTheTop(const Picture& paper) {
  ASSERT_EQ(576u, paper.width);
  ASSERT_GE(paper.height, 40u);
  const Picture::Box logo = paper.Ink(0, 40);
  // Centred: (576 - 200) / 2 = 188, and 188 + 200 = 388.
  EXPECT_EQ(188u, logo.left);
  EXPECT_EQ(388u, logo.right);
  EXPECT_EQ(0u, logo.top);
  EXPECT_EQ(40u, logo.bottom);
  // The box alone would not show holes inside the logo, so every 13th column is sampled in each
  // row.
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 188; x < 388; x += 13) EXPECT_TRUE(paper.Black(x, y)) << x << "," << y;
}
