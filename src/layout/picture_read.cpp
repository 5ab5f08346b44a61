// PNG and JPEG pictures read to 8-bit gray on white, for the printer
// application's image jobs and the logos kept in the printer. A library of
// its own with libpng and libjpeg, which the filters do not load.
#include <png.h>
#include <stdio.h>

// After stdio.h: it needs FILE.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "layout/layout.h"

namespace {

// One line of a library's own, "PNG: text" or "JPEG: text", to the
// caller's notes.
void Note(const PictureNotes& notes, bool isError, const char* library, const char* text) {
  if (!notes.write) return;
  char line[JMSG_LENGTH_MAX + 16];
  std::snprintf(line, sizeof line, "%s: %s", library, text);
  notes.write(notes.context, isError, line);
}

// libpng ends a damaged file through the jump buffer.
void PngError(png_structp png, png_const_charp text) {
  Note(*static_cast<const PictureNotes*>(png_get_error_ptr(png)), true, "PNG", text);
  png_longjmp(png, 1);
}
void PngWarning(png_structp png, png_const_charp text) {
  Note(*static_cast<const PictureNotes*>(png_get_error_ptr(png)), false, "PNG", text);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The header, with the transforms to 8-bit gray on white set. Only plain
// data lives in this frame, since libpng leaves it by longjmp.
bool ReadPngHeader(PngReader& reader, FILE* file, uint32_t& width, uint32_t& height) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_init_io(reader.png, file);
  png_set_user_limits(reader.png, 1u << 20, 1u << 20);
  png_read_info(reader.png, reader.info);
  width = png_get_image_width(reader.png, reader.info);
  height = png_get_image_height(reader.png, reader.info);
  png_set_expand(reader.png);
  png_set_strip_16(reader.png);
  png_set_rgb_to_gray_fixed(reader.png, 1, -1, -1);
  png_color_16 white{};
  white.red = white.green = white.blue = white.gray = 255;
  png_set_background(reader.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  return png_get_channels(reader.png, reader.info) == 1 &&
         png_get_bit_depth(reader.png, reader.info) == 8;
}

bool ReadPngRows(PngReader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_image(reader.png, rows);
  png_read_end(reader.png, nullptr);
  return true;
}

// libjpeg's errors end the decoding through the jump buffer, as libpng's;
// its warnings (data cut short or corrupt, which it would paint grey) end it
// as well.
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  const PictureNotes* notes;
};

void JpegFail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  Note(*error->notes, true, "JPEG", text);
  longjmp(error->jump, 1);
}

void JpegMessage(j_common_ptr info, int level) {
  if (level < 0) JpegFail(info);  // a warning: the data is damaged
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// As for PNG: only plain data in the frames that libjpeg leaves by longjmp.
bool ReadJpegHeader(JpegReader& reader, FILE* file, uint32_t& width, uint32_t& height) {
  reader.info.err = jpeg_std_error(&reader.error.manager);
  reader.error.manager.error_exit = JpegFail;
  reader.error.manager.emit_message = JpegMessage;
  if (setjmp(reader.error.jump)) return false;
  jpeg_create_decompress(&reader.info);
  reader.created = true;
  jpeg_stdio_src(&reader.info, file);
  jpeg_read_header(&reader.info, TRUE);
  if (reader.info.jpeg_color_space == JCS_CMYK || reader.info.jpeg_color_space == JCS_YCCK)
    return false;
  reader.info.out_color_space = JCS_GRAYSCALE;
  width = reader.info.image_width;
  height = reader.info.image_height;
  return true;
}

bool ReadJpegRows(JpegReader& reader, unsigned char* gray, uint32_t width) {
  if (setjmp(reader.error.jump)) return false;
  jpeg_start_decompress(&reader.info);
  if (reader.info.output_components != 1 || reader.info.output_width != width) return false;
  while (reader.info.output_scanline < reader.info.output_height) {
    JSAMPROW row = gray + static_cast<size_t>(reader.info.output_scanline) * width;
    jpeg_read_scanlines(&reader.info, &row, 1);
  }
  jpeg_finish_decompress(&reader.info);
  return true;
}

// The size read from a header, checked before any pixel is decoded.
bool FitsPixels(uint32_t width, uint32_t height, uint64_t maxPixels) {
  return width > 0 && height > 0 && static_cast<uint64_t>(width) * height <= maxPixels;
}

}  // namespace

PictureRead ReadPngPicture(FILE* file, uint64_t maxPixels, GrayPicture& picture,
                           PictureNotes notes) {
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &notes, PngError, PngWarning);
  reader.info = reader.png ? png_create_info_struct(reader.png) : nullptr;
  if (!reader.info) return PictureRead::OutOfMemory;
  if (!ReadPngHeader(reader, file, picture.width, picture.height)) return PictureRead::BadHeader;
  if (!FitsPixels(picture.width, picture.height, maxPixels)) return PictureRead::TooLarge;
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 255);
  std::vector<png_bytep> rows(picture.height);
  for (uint32_t y = 0; y < picture.height; ++y)
    rows[y] = picture.pixels.data() + static_cast<size_t>(y) * picture.width;
  return ReadPngRows(reader, rows.data()) ? PictureRead::Ok : PictureRead::BadData;
}

PictureRead ReadJpegPicture(FILE* file, uint64_t maxPixels, GrayPicture& picture,
                            PictureNotes notes) {
  JpegReader reader;
  reader.error.notes = &notes;
  if (!ReadJpegHeader(reader, file, picture.width, picture.height)) return PictureRead::BadHeader;
  if (!FitsPixels(picture.width, picture.height, maxPixels)) return PictureRead::TooLarge;
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 255);
  return ReadJpegRows(reader, picture.pixels.data(), picture.width) ? PictureRead::Ok
                                                                    : PictureRead::BadData;
}

uint32_t ShrunkHeight(uint32_t width, uint32_t height, uint32_t outWidth) {
  return static_cast<uint32_t>(
      std::max<uint64_t>(1, static_cast<uint64_t>(height) * outWidth / width));
}

void ShrinkGrayRow(const unsigned char* gray, uint32_t width, uint32_t height, uint32_t outWidth,
                   uint32_t outHeight, uint32_t y, unsigned char* line) {
  const uint32_t top = static_cast<uint32_t>(static_cast<uint64_t>(y) * height / outHeight);
  const uint32_t bottom =
      std::max(top + 1, static_cast<uint32_t>(static_cast<uint64_t>(y + 1) * height / outHeight));
  for (uint32_t x = 0; x < outWidth; ++x) {
    const uint32_t from = static_cast<uint32_t>(static_cast<uint64_t>(x) * width / outWidth);
    const uint32_t to =
        std::max(from + 1, static_cast<uint32_t>(static_cast<uint64_t>(x + 1) * width / outWidth));
    uint64_t sum = 0;
    for (uint32_t sy = top; sy < bottom; ++sy)
      for (uint32_t sx = from; sx < to; ++sx) sum += gray[static_cast<size_t>(sy) * width + sx];
    line[x] = static_cast<unsigned char>(sum / (static_cast<uint64_t>(bottom - top) * (to - from)));
  }
}
