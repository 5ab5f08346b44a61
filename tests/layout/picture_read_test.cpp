// The PNG and JPEG readers that the printer application and the logos
// share: gray on white, and each fault with its outcome and the library's
// own words in the notes.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>

// After stdio.h: it needs FILE.
#include <jpeglib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layout/layout.h"
#include "support/test_support.h"

namespace {

struct FileClose {
  void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileClose>;

// A PNG of the simplified API's format (PNG_FORMAT_*), from its pixels.
Bytes EncodePng(uint32_t width, uint32_t height, uint32_t format, const Bytes& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A gray PNG whose pixels no compressor shrinks much, so that half of it
// ends inside the pixel data.
Bytes NoisyPng(uint32_t width, uint32_t height) {
  Bytes gray(static_cast<size_t>(width) * height);
  uint32_t state = 12345;
  for (auto& pixel : gray) {
    state = state * 1103515245u + 12345u;
    pixel = static_cast<unsigned char>(state >> 24);
  }
  return EncodePng(width, height, PNG_FORMAT_GRAY, gray);
}

// A JPEG of width x height in the colour space, every sample at level.
Bytes EncodeJpeg(uint32_t width, uint32_t height, J_COLOR_SPACE space, int components,
                 unsigned char level) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  const Bytes row(static_cast<size_t>(width) * components, level);
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = const_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(memory, memory + size);
  std::free(memory);
  return out;
}

Bytes Head(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The lines a reader gave its notes: (isError, line).
using NoteLines = std::vector<std::pair<bool, std::string>>;
void KeepNote(void* lines, bool isError, const char* line) {
  static_cast<NoteLines*>(lines)->emplace_back(isError, line);
}

using Reader = PictureRead (*)(FILE*, uint64_t, GrayPicture&, PictureNotes);

PictureRead ReadBytes(Reader read, const ScratchFolder& folder, const Bytes& bytes,
                      uint64_t maxPixels, GrayPicture& picture, NoteLines& notes) {
  FileHandle file(std::fopen(folder.Write("picture", bytes).c_str(), "rb"));
  EXPECT_NE(nullptr, file);
  if (!file) return PictureRead::BadHeader;
  return read(file.get(), maxPixels, picture, {KeepNote, &notes});
}

// Black stays black, transparency and white are white paper, a colour is
// the gray of its luminance: pure red gives a fifth of white's light, which
// the gray's sRGB levels put half-way to white.
TEST(ReadPngPictureTest, ColourAndTransparencyBecomeGrayOnWhite) {
  ScratchFolder folder;
  const Bytes rgba = {0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 255};
  GrayPicture picture;
  NoteLines notes;
  ASSERT_EQ(PictureRead::Ok, ReadBytes(ReadPngPicture, folder,
                                       EncodePng(4, 1, PNG_FORMAT_RGBA, rgba), 4, picture, notes));
  ASSERT_EQ(4u, picture.width);
  ASSERT_EQ(1u, picture.height);
  ASSERT_EQ(4u, picture.pixels.size());
  EXPECT_EQ(0, picture.pixels[0]);
  EXPECT_EQ(255, picture.pixels[1]);
  EXPECT_EQ(255, picture.pixels[2]);
  EXPECT_GT(picture.pixels[3], 110);
  EXPECT_LT(picture.pixels[3], 140);
  for (const auto& note : notes) EXPECT_FALSE(note.first) << note.second;
}

// Each fault ends the reading with its outcome; a picture over the limit
// is refused from its header, before a pixel is decoded; the library's
// errors reach the notes under its name.
TEST(PictureReadersTest, EachFaultHasItsOutcomeAndTheLibrarysWords) {
  ScratchFolder folder;
  const Bytes png = NoisyPng(256, 256);
  const Bytes jpeg = EncodeJpeg(256, 256, JCS_GRAYSCALE, 1, 0);
  const struct {
    const char* name;
    Reader read;
    Bytes bytes;
    uint64_t maxPixels;
    PictureRead outcome;
    const char* errorPrefix;  // of an error note; null when none is given
  } cases[] = {
      {"a whole PNG", ReadPngPicture, png, 256 * 256, PictureRead::Ok, nullptr},
      {"a PNG one pixel over the limit", ReadPngPicture, png, 256 * 256 - 1, PictureRead::TooLarge,
       nullptr},
      {"a PNG cut inside its header", ReadPngPicture, Head(png, 20), 256 * 256,
       PictureRead::BadHeader, "PNG: "},
      {"a PNG cut inside its pixels", ReadPngPicture, Head(png, png.size() / 2), 256 * 256,
       PictureRead::BadData, "PNG: "},
      {"a whole JPEG", ReadJpegPicture, jpeg, 256 * 256, PictureRead::Ok, nullptr},
      {"a JPEG one pixel over the limit", ReadJpegPicture, jpeg, 256 * 256 - 1,
       PictureRead::TooLarge, nullptr},
      {"a JPEG of nothing but its start", ReadJpegPicture, Head(jpeg, 10), 256 * 256,
       PictureRead::BadHeader, "JPEG: "},
      {"a JPEG cut inside its pixels", ReadJpegPicture, Head(jpeg, jpeg.size() / 2), 256 * 256,
       PictureRead::BadData, "JPEG: "},
      {"a JPEG in CMYK", ReadJpegPicture, EncodeJpeg(16, 16, JCS_CMYK, 4, 0), 256 * 256,
       PictureRead::BadHeader, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrayPicture picture;
    NoteLines notes;
    EXPECT_EQ(c.outcome, ReadBytes(c.read, folder, c.bytes, c.maxPixels, picture, notes));
    if (c.outcome == PictureRead::Ok) {
      EXPECT_EQ(256u * 256, picture.pixels.size());
    } else if (c.outcome == PictureRead::TooLarge) {
      EXPECT_EQ(256u, picture.width);
      EXPECT_TRUE(picture.pixels.empty());
    }
    size_t errors = 0;
    for (const auto& note : notes) {
      if (!note.first) continue;
      ++errors;
      EXPECT_EQ(0u, note.second.find(c.errorPrefix ? c.errorPrefix : "")) << note.second;
    }
    EXPECT_EQ(c.errorPrefix ? 1u : 0u, errors);
  }
}

// Both readers take a picture without notes, as the logos read them.
TEST(PictureReadersTest, ReadWithoutNotes) {
  ScratchFolder folder;
  const Bytes png = NoisyPng(8, 8);
  const Bytes jpeg = EncodeJpeg(8, 8, JCS_GRAYSCALE, 1, 255);
  GrayPicture picture;
  FileHandle cutPng(std::fopen(folder.Write("cut.png", Head(png, png.size() / 2)).c_str(), "rb"));
  ASSERT_NE(nullptr, cutPng);
  EXPECT_EQ(PictureRead::BadData, ReadPngPicture(cutPng.get(), 64, picture));
  FileHandle white(std::fopen(folder.Write("white.jpg", jpeg).c_str(), "rb"));
  ASSERT_NE(nullptr, white);
  ASSERT_EQ(PictureRead::Ok, ReadJpegPicture(white.get(), 64, picture));
  ASSERT_EQ(64u, picture.pixels.size());
  EXPECT_TRUE(std::all_of(picture.pixels.begin(), picture.pixels.end(),
                          [](unsigned char pixel) { return pixel >= 250; }));
}

}  // namespace
