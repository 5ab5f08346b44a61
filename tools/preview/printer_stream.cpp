// Decodes the commands that receipt filters send, the way an ESC/POS-style
// printer reads them.
#include "printer_stream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Callers pass single bytes, so the result is two upper-case digits: 7 becomes "07".
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// Walks the bytes once with pos_ and builds two views side by side: pages collects image rows
// piece by piece, and paper places them at the height y_ has reached. An object serves for one
// Run, which moves the result out.
class Decoder {
 public:
  // A null storedLogos means the printer's memory is unknown, while a pointer to an empty set
  // means it is known to hold nothing. PrintLogo draws a placeholder in the first case and adds a
  // note in the second.
  Decoder(const unsigned char* bytes, size_t length, const StoredImages* storedLogos)
      : bytes_(bytes), length_(length), setKnown_(storedLogos != nullptr) {
    if (storedLogos) set_ = *storedLogos;
  }

  // Decoding ends at the first error, but what was decoded before it is still returned. An empty
  // stream gives no commands and no errors, so Ok() holds for it.
  DecodedStream Run() {
    while (pos_ < length_ && Step()) {
    }
    // The last piece has no cut to close it, so it is added here with cut left false. After a
    // final cut current_ is blank again and adds nothing.
    if (current_.rowCount != 0 || current_.widthBytes != 0) out_.pages.push_back(current_);
    // Must follow the loop, because a later image can still widen the paper. Stored logos
    // therefore appear in paper but not in pages.
    DrawLogos();
    return std::move(out_);
  }

 private:
  // Decodes the command at pos_; false when decoding cannot go on.
  bool Step() {
    const size_t start = pos_;
    const unsigned char first = bytes_[pos_];
    if (first == 0x0A) {
      ++pos_;
      Feed(kLineFeedDots);
      return Emit(start, "LF  line feed");
    }
    if (first == 0x1B || first == 0x1C || first == 0x1D) {
      if (!Need(start, 2)) return false;
      const unsigned char second = bytes_[pos_ + 1];
      // Both bytes form one key, so 0x1B followed by 0x40 selects case 0x1B40.
      switch ((first << 8) | second) {
        case 0x1B40:
          pos_ += 2;
          return Emit(start, "ESC @  initialize");
        case 0x1B42:
          if (!Need(start, 4)) return false;
          pos_ += 4;
          return Emit(start, "ESC B " + std::to_string(bytes_[start + 2]) + " " +
                                 std::to_string(bytes_[start + 3]) + "  beep");
        case 0x1B70:
          if (!Need(start, 5)) return false;
          pos_ += 5;
          return Emit(start, "ESC p " + std::to_string(bytes_[start + 2]) + " " +
                                 std::to_string(bytes_[start + 3]) + " " +
                                 std::to_string(bytes_[start + 4]) + "  cash drawer pulse");
        case 0x1B61:
          if (!Need(start, 3)) return false;
          pos_ += 3;
          // The parameter may be a number or its ASCII digit: 1 and 49 both centre. A value
          // outside the two pairs means left. The setting affects stored logos, not raster or
          // column images.
          align_ = bytes_[start + 2] == 1 || bytes_[start + 2] == 49   ? 1
                   : bytes_[start + 2] == 2 || bytes_[start + 2] == 50 ? 2
                                                                       : 0;
          return Emit(start, "ESC a " + std::to_string(bytes_[start + 2]) + "  align " +
                                 (bytes_[start + 2] == 1   ? "centre"
                                  : bytes_[start + 2] == 2 ? "right"
                                                           : "left"));
        case 0x1C70:
          return PrintLogo(start);
        case 0x1C71:
          return StoreLogos(start);
        case 0x1B4A:
          if (!Need(start, 3)) return false;
          pos_ += 3;
          Feed(bytes_[start + 2]);
          return Emit(start, "ESC J " + std::to_string(bytes_[start + 2]) + "  feed " +
                                 std::to_string(bytes_[start + 2]) + " dots");
        case 0x1D56:
          return Cut(start);
        case 0x1D76:
          return RasterImage(start);
        case 0x1B2A:
          return ColumnImage(start);
        default:
          break;
      }
    }
    if (first == kDle) {
      if (!Need(start, 3)) return false;
      // The range check also guards the table below: n = 4 reads kAsked[3]. With another n the
      // bytes fall through to the error at the end.
      if (bytes_[start + 1] == kEot && bytes_[start + 2] >= 1 && bytes_[start + 2] <= 4) {
        static const char* const kAsked[] = {"printer", "offline cause", "error cause",
                                             "paper sensor"};
        pos_ += 3;
        return Emit(start, "DLE EOT " + std::to_string(bytes_[start + 2]) + "  status request (" +
                               kAsked[bytes_[start + 2] - 1] + ")");
      }
    }
    // The length of an unknown command can't be told, so there is no sure place to resume and
    // decoding stops. An unknown second byte ends here too, though the message shows the first
    // byte.
    Error(start, "unknown byte " + Hex(first));
    return false;
  }

  // Checks that count bytes exist from start, not from pos_. Callers keep start within length_, so
  // the subtraction can't wrap, and they call this before reading parameters.
  bool Need(size_t start, size_t count) {
    if (length_ - start >= count) return true;
    Error(start, "command cut short: " + std::to_string(length_ - start) + " of " +
                     std::to_string(count) + " bytes");
    return false;
  }

  // Always returns true, so a handler can end with "return Emit(...)" to record its command and
  // let Run go on.
  bool Emit(size_t start, std::string text) {
    out_.commands.push_back({start, std::move(text)});
    return true;
  }

  void Error(size_t offset, const std::string& what) {
    out_.errors.push_back("offset " + std::to_string(offset) + ": " + what);
  }

  uint32_t Y() const { return y_; }

  // FS p n m: image n of the set, m doubling its width (bit 0) and height
  // (bit 1), laid down where the paper is and aligned as ESC a says.
  bool PrintLogo(size_t start) {
    if (!Need(start, 4)) return false;
    pos_ += 4;
    const unsigned n = bytes_[start + 2], m = bytes_[start + 3];
    const std::string text = "FS p " + std::to_string(n) + " " + std::to_string(m) +
                             "  print stored logo " + std::to_string(n);
    // The real height is unknown here, so the box and the feed both use the placeholder height.
    // The box's top is taken before the feed.
    if (!setKnown_) {
      out_.paper.logos.push_back({Y(), kLogoPlaceholderDots});
      Feed(kLogoPlaceholderDots);
      return Emit(start, text);
    }
    // Logos are numbered from 1, so n = 0 is missing as well. This is a note and not an error:
    // Ok() stays true, the paper doesn't move and decoding continues.
    if (n == 0 || n > set_.size()) {
      out_.notes.push_back("offset " + std::to_string(start) + ": logo " + std::to_string(n) +
                           " is not stored in the printer (it holds " +
                           std::to_string(set_.size()) + "): nothing printed");
      return Emit(start, text + " (not stored)");
    }
    // The image is copied, so a later FS q that replaces the set doesn't change a logo already
    // printed. With m = 3 both factors are 2, and an image 64 dots high feeds 128.
    PlacedLogo placed{Y(), align_, (m & 1) ? 2u : 1u, (m & 2) ? 2u : 1u, set_[n - 1]};
    Feed(placed.image.heightDots * placed.tall);
    logos_.push_back(std::move(placed));
    return Emit(start, text);
  }

  // FS q n: replaces the set with n images, each xL xH yL yH and its columns.
  bool StoreLogos(size_t start) {
    if (!Need(start, 3)) return false;
    const unsigned count = bytes_[start + 2];
    if (count == 0 || count > 8) {
      Error(start, "FS q of " + std::to_string(count) + " images: 1 to 8 are stored");
      return false;
    }
    StoredImages set;
    size_t at = start + 3;
    for (unsigned i = 0; i < count; ++i) {
      if (!Need(at, 4)) return false;
      // Sizes come low byte first and count units of 8 dots. Bytes 10 00 08 00 (hex) give x = 16
      // and y = 8: 128 x 64 dots in 16 * 8 * 8 = 1024 bytes.
      const uint32_t x = bytes_[at] | (bytes_[at + 1] << 8),
                     y = bytes_[at + 2] | (bytes_[at + 3] << 8);
      if (x == 0 || x > 1023 || y == 0 || y > 288) {
        Error(at, "FS q image " + std::to_string(i + 1) + " of " + std::to_string(x) + " x " +
                      std::to_string(y) + " bytes of 8 dots: 1 to 1023 wide, 1 to 288 high");
        return false;
      }
      const size_t data = static_cast<size_t>(x) * 8 * y;
      if (length_ - at - 4 < data) {
        Error(at, "FS q image " + std::to_string(i + 1) + " needs " + std::to_string(data) +
                      " bytes, " + std::to_string(length_ - at - 4) + " follow");
        return false;
      }
      at += 4;
      StoredImage image;
      image.widthDots = x * 8;
      image.heightDots = y * 8;
      image.rows.assign(static_cast<size_t>(x) * image.heightDots, 0);
      // The data runs column by column, y bytes down each, and is turned into rows here. Bit 0x20
      // (k = 2) of band 1 in column 10 is row 10, byte 1, mask 0x20.
      for (uint32_t dot = 0; dot < image.widthDots; ++dot)
        for (uint32_t band = 0; band < y; ++band) {
          const unsigned char byte = bytes_[at++];
          for (uint32_t k = 0; k < 8; ++k)
            if (byte & (0x80 >> k))
              image.rows[static_cast<size_t>(band * 8 + k) * x + dot / 8] |=
                  static_cast<unsigned char>(0x80 >> (dot % 8));
        }
      set.push_back(std::move(image));
    }
    pos_ = at;
    // Copied before the move below empties the local set. Later FS p commands print from set_,
    // while out_ keeps the last FS q, since each one overwrites these fields.
    set_ = set;
    setKnown_ = true;
    out_.storesLogos = true;
    out_.storedLogos = std::move(set);
    // The range covers the whole command, header included, so those bytes saved alone can be
    // decoded again by ReadStoredLogos.
    out_.storeOffset = start;
    out_.storeLength = at - start;
    std::string sizes;
    for (const StoredImage& image : out_.storedLogos)
      sizes += (sizes.empty() ? " " : ", ") + std::to_string(image.widthDots) + " x " +
               std::to_string(image.heightDots);
    return Emit(start, "FS q " + std::to_string(count) + "  store logos" + sizes + " dots");
  }

  // The logos once the paper's width is known: aligned across it as the
  // printer aligns them across its printable width.
  void DrawLogos() {
    Paper& paper = out_.paper;
    for (const PlacedLogo& logo : logos_) {
      const uint32_t width = logo.image.widthDots * logo.wide;
      const uint32_t height = logo.image.heightDots * logo.tall;
      // A logo wider than the paper sets the width itself, which keeps the subtractions below from
      // wrapping. Draw then widens the paper, so the logos after it align across the new width.
      const uint32_t paperDots = std::max(paper.widthBytes * 8, width);
      // On 576-dot paper a 200-dot logo at double width takes 400 dots, so centring leaves (576 -
      // 400) / 2 = 88 on the left.
      const uint32_t left = logo.align == 1   ? (paperDots - width) / 2
                            : logo.align == 2 ? paperDots - width
                                              : 0;
      std::vector<unsigned char> rows(static_cast<size_t>((paperDots + 7) / 8) * height, 0);
      const uint32_t rowBytes = (paperDots + 7) / 8, imageBytes = logo.image.widthDots / 8;
      // Copied dot by dot because the left margin need not be a whole number of bytes: a 200-dot
      // logo centred on 576 dots starts at dot 188, bit 4 of byte 23. Dividing by wide and tall
      // repeats each source dot.
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t ix = x / logo.wide, iy = y / logo.tall;
          if (logo.image.rows[static_cast<size_t>(iy) * imageBytes + ix / 8] & (0x80 >> (ix % 8))) {
            const uint32_t dot = left + x;
            rows[static_cast<size_t>(y) * rowBytes + dot / 8] |=
                static_cast<unsigned char>(0x80 >> (dot % 8));
          }
        }
      Draw(logo.top, rowBytes, rows.data(), height);
    }
  }

  void Feed(uint32_t dots) { y_ += dots; }

  // For m = 65 or 66 a fourth byte gives a feed that comes before the cut. At row 200, GS V 65 100
  // puts the cut before row 300.
  bool Cut(size_t start) {
    if (!Need(start, 3)) return false;
    const unsigned char m = bytes_[start + 2];
    size_t size = 3;
    if (m == 65 || m == 66) size = 4;  // feed n, then cut
    if (!Need(start, size)) return false;
    if (size == 4) Feed(bytes_[start + 3]);
    pos_ += size;
    out_.paper.cutRows.push_back(Y());
    current_.cut = true;
    // Pushed even when it has no image rows, so two cuts in a row give an empty piece between
    // them.
    out_.pages.push_back(current_);
    current_ = DecodedPage{};
    return Emit(start, "GS V " + std::to_string(m) +
                           (m == 0 || m == 48 || m == 65 ? "  full cut" : "  partial cut"));
  }

  // A piece of paper holds images of one width; a new width starts a new
  // piece (only a job without cuts between pages shows one).
  void AddImageRows(uint32_t widthBytes, const unsigned char* rows, uint32_t count) {
    if (current_.rowCount != 0 && current_.widthBytes != widthBytes) {
      out_.pages.push_back(current_);
      current_ = DecodedPage{};
    }
    current_.widthBytes = widthBytes;
    current_.rows.insert(current_.rows.end(), rows, rows + static_cast<size_t>(widthBytes) * count);
    current_.rowCount += count;
  }

  // Adds dots to the paper with OR, so images laid over the same rows combine. Rows are created
  // down to the last one drawn; a feed alone adds none.
  void Draw(uint32_t top, uint32_t widthBytes, const unsigned char* rows, uint32_t count) {
    Paper& paper = out_.paper;
    if (widthBytes > paper.widthBytes) {
      paper.widthBytes = widthBytes;
      // Keeps every row at widthBytes: older rows get blank bytes on the right, and rows added
      // below start at the new width.
      for (auto& row : paper.rows) row.resize(widthBytes, 0);
    }
    if (paper.rows.size() < static_cast<size_t>(top) + count)
      paper.rows.resize(static_cast<size_t>(top) + count,
                        std::vector<unsigned char>(paper.widthBytes, 0));
    for (uint32_t r = 0; r < count; ++r)
      for (uint32_t b = 0; b < widthBytes; ++b)
        paper.rows[top + r][b] |= rows[static_cast<size_t>(r) * widthBytes + b];
  }

  bool RasterImage(size_t start) {
    if (!Need(start, 8)) return false;
    const unsigned char m = bytes_[start + 3];
    // Width is in bytes and height in dot rows, each low byte first. A width of 72 and a height of
    // 24 mean 576 x 24 dots and 1728 bytes of data.
    const uint32_t width = bytes_[start + 4] | (bytes_[start + 5] << 8);
    const uint32_t height = bytes_[start + 6] | (bytes_[start + 7] << 8);
    if (bytes_[start + 2] != 0x30 || m != 0) {
      Error(start, "raster image in an unsupported mode (GS v " + Hex(bytes_[start + 2]) + " " +
                       std::to_string(m) + ")");
      return false;
    }
    const size_t data = static_cast<size_t>(width) * height;
    if (length_ - start - 8 < data) {
      Error(start, "raster image of " + std::to_string(width) + " x " + std::to_string(height) +
                       " needs " + std::to_string(data) + " bytes, " +
                       std::to_string(length_ - start - 8) + " follow");
      return false;
    }
    const unsigned char* rows = bytes_ + start + 8;
    pos_ += 8 + data;
    AddImageRows(width, rows, height);
    // Drawn before the feed, so the image starts at the current row and the next one lands below
    // it.
    Draw(Y(), width, rows, height);
    Feed(height);
    return Emit(start, "GS v 0 0  raster image " + std::to_string(width) + " bytes x " +
                           std::to_string(height) + " rows");
  }

  bool ColumnImage(size_t start) {
    if (!Need(start, 5)) return false;
    const unsigned char m = bytes_[start + 2];
    const uint32_t columns = bytes_[start + 3] | (bytes_[start + 4] << 8);
    if (m != 33) {
      Error(start, "column image in an unsupported mode (ESC * " + std::to_string(m) + ")");
      return false;
    }
    // Rows are stored as whole bytes, so a width that isn't a multiple of 8 can't be represented.
    if (columns % 8 != 0) {
      Error(start, "column image of " + std::to_string(columns) + " dots is not whole bytes wide");
      return false;
    }
    // Three bytes per column make 24 dots: 576 columns need 1728 bytes.
    const size_t data = static_cast<size_t>(columns) * 3;
    if (length_ - start - 5 < data) {
      Error(start, "column image of " + std::to_string(columns) + " dots needs " +
                       std::to_string(data) + " bytes, " + std::to_string(length_ - start - 5) +
                       " follow");
      return false;
    }
    // Back to rows: bit 7 - k of byte j of column x is the dot of row 8j + k.
    const unsigned char* columnData = bytes_ + start + 5;
    const uint32_t widthBytes = columns / 8;
    std::vector<unsigned char> rows(static_cast<size_t>(widthBytes) * 24, 0);
    // For example, bit 0x10 (k = 3) of byte 1 in column 9 becomes row 11, byte 1, mask 0x40.
    for (uint32_t x = 0; x < columns; ++x)
      for (uint32_t j = 0; j < 3; ++j) {
        const unsigned char byte = columnData[3 * x + j];
        for (uint32_t k = 0; k < 8; ++k)
          if (byte & (0x80 >> k))
            rows[(8 * j + k) * static_cast<size_t>(widthBytes) + x / 8] |=
                static_cast<unsigned char>(0x80 >> (x % 8));
      }
    pos_ += 5 + data;
    AddImageRows(widthBytes, rows.data(), 24);
    // The print head lays the band down where it is; only a feed moves on.
    Draw(Y(), widthBytes, rows.data(), 24);
    return Emit(start, "ESC * 33  column image " + std::to_string(columns) + " dots x 24 rows");
  }

  // A stored logo waiting for DrawLogos: its top row and alignment are fixed when FS p is met, its
  // left edge only when the paper's width is known.
  struct PlacedLogo {
    uint32_t top;
    int align;  // 0 left, 1 centre, 2 right
    uint32_t wide, tall;
    StoredImage image;
  };

  const unsigned char* bytes_;
  size_t length_;
  size_t pos_ = 0;
  // The paper row where the next image or cut falls; it only grows.
  uint32_t y_ = 0;
  bool setKnown_;
  StoredImages set_;
  int align_ = 0;
  std::vector<PlacedLogo> logos_;
  DecodedPage current_;
  DecodedStream out_;
};

}  // namespace

// Judges from the header alone, so the size returned may exceed available and the caller skips the
// rest. The virtual printer's scanner calls it after each added byte and holds 8 header bytes, so
// no case may need more than 8 to decide.
CommandSize MeasureCommand(const unsigned char* bytes, size_t available) {
  if (available == 0) return {0, 0};
  const unsigned char first = bytes[0];
  if (first == 0x0A) return {1, kLineFeedDots};
  if (first != 0x1B && first != 0x1C && first != 0x1D && first != kDle) return {kNotACommand, 0};
  if (available < 2) return {0, 0};
  // Fixed sizes are read whole, so that the caller has the parameters.
  auto fixed = [&](size_t size, uint32_t rows) -> CommandSize {
    return available < size ? CommandSize{0, 0} : CommandSize{size, rows};
  };
  switch ((first << 8) | bytes[1]) {
    case 0x1B40:
      return {2, 0};
    case 0x1B42:
      return fixed(4, 0);
    case 0x1B70:
      return fixed(5, 0);
    case 0x1B61:
      return fixed(3, 0);
    case 0x1C70:
      // The logo's real height isn't looked up here; the placeholder height stands for it.
      return fixed(4, kLogoPlaceholderDots);
    case 0x1C71: {
      if (available < 3) return {0, 0};
      // Without this, bytes[2] - 1u below would wrap to a huge image count.
      if (bytes[2] == 0) return {3, 0};
      if (available < 7) return {0, 0};
      const size_t x = bytes[3] | (bytes[4] << 8), y = bytes[5] | (bytes[6] << 8);
      // Sizes of later images lie behind the first one's data, so they are left to the caller.
      // With n = 3, x = 16 and y = 8 this gives 7 + 1024 = 1031 bytes and 2 more images.
      return {7 + x * 8 * y, 0, bytes[2] - 1u};
    }
    case 0x1B4A:
      return available < 3 ? CommandSize{0, 0} : CommandSize{3, bytes[2]};
    case (kDle << 8) | kEot:
      return fixed(3, 0);
    case 0x1D56:
      if (available < 3) return {0, 0};
      if (bytes[2] != 65 && bytes[2] != 66) return {3, 0};
      return available < 4 ? CommandSize{0, 0} : CommandSize{4, bytes[3]};
    case 0x1D76: {
      if (available < 8) return {0, 0};
      const size_t width = bytes[4] | (bytes[5] << 8);
      const uint32_t height = bytes[6] | (bytes[7] << 8);
      // The mode bytes aren't examined: the size follows from width and height. 72 x 24 gives 1736
      // bytes and 24 rows.
      return {8 + width * height, height};
    }
    case 0x1B2A: {
      if (available < 5) return {0, 0};
      const size_t columns = bytes[3] | (bytes[4] << 8);
      const bool tall = bytes[2] >= 32;  // 24 dots high, else 8
      // The band counts as printed rows here, although Decoder doesn't advance y_ for it. With m =
      // 33 and 576 columns the size is 5 + 1728 = 1733 bytes.
      return {5 + columns * (tall ? 3 : 1), tall ? 24u : 8u};
    }
    default:
      return {kNotACommand, 0};
  }
}

DecodedStream DecodePrinterStream(const unsigned char* bytes, size_t length,
                                  const StoredImages* storedLogos) {
  return Decoder(bytes, length, storedLogos).Run();
}

// The whole file must decode without errors, and the last FS q in it wins. On failure set is left
// untouched; on success problem is.
bool ReadStoredLogos(const std::string& path, StoredImages& set, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot open " + path;
    return false;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  // An empty file decodes without errors but stores nothing, so the test below needs both
  // conditions.
  const DecodedStream stream = DecodePrinterStream(bytes.data(), bytes.size());
  if (!stream.Ok() || !stream.storesLogos) {
    problem = path + " holds no stored logos (FS q)" +
              (stream.errors.empty() ? std::string() : ": " + stream.errors.front());
    return false;
  }
  set = stream.storedLogos;
  return true;
}
