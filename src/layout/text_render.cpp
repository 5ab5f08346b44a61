// Drawing text documents as CUPS raster: every character in its cell (two
// for wide ones) from the first font that has it, in a fixed order of
// packaged fonts and then any font that fontconfig finds for it; U+FFFD for
// what no installed font has.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "jobcontrol/jobcontrol.h"
#include "layout/layout.h"

namespace {

// The faces tried first, in order: Latin, Greek, Cyrillic and Arabic in a
// monospaced face; Chinese, Japanese and Korean in one monospaced face with
// two-cell glyphs; Hebrew and the emoticons in DejaVu Sans; the other emoji
// and symbols in Symbola (monochrome).
constexpr const char* kFamilies[] = {"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "DejaVu Sans",
                                     "Symbola"};
constexpr size_t kMaxFaces = 16;
constexpr char32_t kReplacement = 0xFFFD;

struct FcPatternFree {
  void operator()(FcPattern* pattern) const noexcept { FcPatternDestroy(pattern); }
};
using FcPatternHandle = std::unique_ptr<FcPattern, FcPatternFree>;
struct FcCharSetFree {
  void operator()(FcCharSet* set) const noexcept { FcCharSetDestroy(set); }
};
struct FcConfigFree {
  void operator()(FcConfig* config) const noexcept { FcConfigDestroy(config); }
};
struct FtFaceFree {
  void operator()(FT_Face face) const noexcept { FT_Done_Face(face); }
};
using FtFaceHandle = std::unique_ptr<FT_FaceRec_, FtFaceFree>;
struct FtLibraryFree {
  void operator()(FT_Library library) const noexcept { FT_Done_FreeType(library); }
};

// A glyph as 1-bit dots, one byte each, placed from the pen position.
struct Glyph {
  int left = 0, top = 0;  // of the bitmap, from the pen on the baseline
  uint32_t width = 0, rows = 0;
  double advance = 0;  // dots
  std::vector<unsigned char> dots;
};

class FontSet {
 public:
  explicit FontSet(double cellDots) : cellDots_(cellDots) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) == 0) library_.reset(library);
    config_.reset(FcInitLoadConfigAndFonts());
    if (!library_ || !config_) return;
    for (const char* family : kFamilies) AddFamily(family);
    // Without the packaged faces, whatever monospaced face there is.
    if (faces_.empty()) AddFamily("monospace", false);
    if (faces_.empty()) return;
    // The size at which the first face's characters are a cell wide.
    FT_Face primary = faces_.front().get();
    FT_Set_Pixel_Sizes(primary, 0, 100);
    double advance = 60;
    if (FT_Load_Char(primary, '0', FT_LOAD_DEFAULT) == 0 && primary->glyph->advance.x > 0)
      advance = primary->glyph->advance.x / 64.0;
    pixels_ = std::max(4.0, cellDots_ * 100 / advance);
    for (const FtFaceHandle& face : faces_) SetSize(face.get(), pixels_);
    ascender_ = primary->size->metrics.ascender / 64.0;
    descender_ = -primary->size->metrics.descender / 64.0;
  }

  bool Usable() const { return !faces_.empty(); }
  double Ascender() const { return ascender_; }
  double Descender() const { return descender_; }

  // The glyph of a character drawn in `cells` cells, or of U+FFFD when no
  // face has it.
  const Glyph& GlyphOf(char32_t c, uint8_t cells) {
    const uint64_t key = uint64_t{c} << 2 | cells;
    auto found = cache_.find(key);
    if (found != cache_.end()) return found->second;
    FT_Face face = FaceFor(c);
    if (!face) {
      c = kReplacement;
      face = FaceFor(c);
    }
    Glyph glyph;
    if (face) glyph = Render(face, c, cells * cellDots_);
    return cache_.emplace(key, std::move(glyph)).first->second;
  }

 private:
  static void SetSize(FT_Face face, double pixels) {
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(pixels * 64), 72, 72);
  }

  // Family names compare without case and blanks, as fontconfig's do.
  static bool SameFamily(const char* a, const char* b) {
    const auto squeeze = [](const char* text) {
      std::string out;
      for (; *text; ++text)
        if (*text != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
      return out;
    };
    return squeeze(a) == squeeze(b);
  }

  bool AddFamily(const char* family, bool exact = true) {
    FcPatternHandle pattern(FcNameParse(reinterpret_cast<const FcChar8*>(family)));
    if (!pattern) return false;
    FcConfigSubstitute(config_.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternHandle match(FcFontMatch(config_.get(), pattern.get(), &result));
    FcChar8* found = nullptr;
    if (!match ||
        (exact && (FcPatternGetString(match.get(), FC_FAMILY, 0, &found) != FcResultMatch ||
                   !SameFamily(reinterpret_cast<const char*>(found), family))))
      return false;
    return AddFace(match.get());
  }

  bool AddFace(FcPattern* font) {
    FcChar8* file = nullptr;
    int index = 0;
    if (faces_.size() >= kMaxFaces || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
      return false;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    const std::string path = reinterpret_cast<const char*>(file) + ('#' + std::to_string(index));
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
    FT_Face face = nullptr;
    if (FT_New_Face(library_.get(), reinterpret_cast<const char*>(file), index, &face) != 0)
      return false;
    faces_.emplace_back(face);
    paths_.push_back(path);
    if (pixels_ > 0) SetSize(face, pixels_);
    return true;
  }

  // The first face with the character; else one that fontconfig finds for it.
  FT_Face FaceFor(char32_t c) {
    for (const FtFaceHandle& face : faces_)
      if (FT_Get_Char_Index(face.get(), c) != 0) return face.get();
    if (!config_ || faces_.size() >= kMaxFaces) return nullptr;
    FcPatternHandle pattern(FcPatternCreate());
    std::unique_ptr<FcCharSet, FcCharSetFree> set(FcCharSetCreate());
    if (!pattern || !set || !FcCharSetAddChar(set.get(), c)) return nullptr;
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, set.get());
    FcConfigSubstitute(config_.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternHandle match(FcFontMatch(config_.get(), pattern.get(), &result));
    FcCharSet* has = nullptr;
    if (!match || FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &has) != FcResultMatch ||
        !FcCharSetHasChar(has, c) || !AddFace(match.get()))
      return nullptr;
    FT_Face added = faces_.back().get();
    return FT_Get_Char_Index(added, c) != 0 ? added : nullptr;
  }

  // Renders in one bit per dot, shrunk to the cells when wider than them.
  Glyph Render(FT_Face face, char32_t c, double room) {
    const FT_Int32 flags = FT_LOAD_RENDER | FT_LOAD_TARGET_MONO;
    if (FT_Load_Char(face, c, flags) != 0) return {};
    const double advance = face->glyph->advance.x / 64.0;
    if (advance <= room * 1.05) return FromSlot(face->glyph);
    SetSize(face, pixels_ * room / advance);
    Glyph glyph;
    if (FT_Load_Char(face, c, flags) == 0) glyph = FromSlot(face->glyph);
    SetSize(face, pixels_);
    return glyph;
  }

  static Glyph FromSlot(const FT_GlyphSlot slot) {
    Glyph glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = bitmap.width;
    glyph.rows = bitmap.rows;
    glyph.advance = slot->advance.x / 64.0;
    glyph.dots.resize(size_t{bitmap.width} * bitmap.rows);
    for (uint32_t y = 0; y < bitmap.rows; ++y) {
      const unsigned char* row = bitmap.buffer + static_cast<long>(y) * bitmap.pitch;
      for (uint32_t x = 0; x < bitmap.width; ++x) {
        const bool inked = bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] >> (7 - x % 8)) & 1
                                                                   : row[x] >= 128;
        glyph.dots[size_t{y} * bitmap.width + x] = inked;
      }
    }
    return glyph;
  }

  double cellDots_;
  double pixels_ = 0;
  double ascender_ = 0, descender_ = 0;
  std::unique_ptr<FT_LibraryRec_, FtLibraryFree> library_;
  std::unique_ptr<FcConfig, FcConfigFree> config_;
  std::vector<FtFaceHandle> faces_;
  std::vector<std::string> paths_;
  std::unordered_map<uint64_t, Glyph> cache_;
};

// Sets the glyph's dots into rows of bytesPerLine bytes, pen at (x, baseline).
void Blit(const Glyph& glyph, long penX, long baseline, unsigned char* rows, uint32_t bytesPerLine,
          uint32_t widthDots, uint32_t rowCount) {
  for (uint32_t gy = 0; gy < glyph.rows; ++gy) {
    const long y = baseline - glyph.top + static_cast<long>(gy);
    if (y < 0 || y >= static_cast<long>(rowCount)) continue;
    unsigned char* row = rows + static_cast<size_t>(y) * bytesPerLine;
    for (uint32_t gx = 0; gx < glyph.width; ++gx) {
      const long x = penX + glyph.left + static_cast<long>(gx);
      if (glyph.dots[size_t{gy} * glyph.width + gx] && x >= 0 && x < static_cast<long>(widthDots))
        row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
  }
}

double OptionPoints(const char* name, int numOptions, cups_option_t* options, double fallback) {
  const char* value = cupsGetOption(name, numOptions, options);
  return value ? std::max(0.0, std::atof(value)) : fallback;
}

}  // namespace

TextGeometry TextGeometryFor(ppd_file_t* ppd, int numOptions, cups_option_t* options) {
  TextGeometry geometry;
  const PageDots page = PageWidthDots(ppd);
  const ppd_size_t* size = ppd ? ppdPageSize(ppd, nullptr) : nullptr;
  geometry.dpi = page.dpi ? page.dpi : 203;
  const double dotsPerPoint = geometry.dpi / 72.0;
  geometry.widthDots = page.dots ? page.dots : 576;
  geometry.pageRows = static_cast<uint32_t>((size ? size->length : 842) * dotsPerPoint + 0.5);
  geometry.continuous = IsContinuousPageSize(ppd);
  const double cpi = std::max(1.0, OptionPoints("cpi", numOptions, options, 10));
  const double lpi = std::max(1.0, OptionPoints("lpi", numOptions, options, 6));
  geometry.cellDots = geometry.dpi / cpi;
  geometry.lineDots = geometry.dpi / lpi;
  // A margin counts from the paper's edge, as CUPS's page-left and its
  // siblings do; the raster begins at the PPD's margin, the strip the head
  // cannot reach, so only what lies beyond that strip is left blank in it.
  const auto margin = [&](const char* name, double ppdMargin) {
    const double points = OptionPoints(name, numOptions, options, ppdMargin) - ppdMargin;
    return static_cast<uint32_t>(std::max(0.0, points) * dotsPerPoint + 0.5);
  };
  geometry.leftDots = margin("page-left", size ? size->left : 0);
  const uint32_t rightDots = margin("page-right", size ? size->width - size->right : 0);
  geometry.topDots = margin("page-top", size ? size->length - size->top : 0);
  geometry.bottomDots = margin("page-bottom", size ? size->bottom : 0);
  const double room = static_cast<double>(geometry.widthDots) - geometry.leftDots - rightDots;
  geometry.columns = room > 0 ? static_cast<uint32_t>(room / geometry.cellDots + 1e-6) : 0;
  return geometry;
}

bool DrawTextPages(const std::u32string& text, const TextGeometry& geometry, uint32_t bytesPerLine,
                   const TextPageSink& takePage) {
  FontSet fonts(geometry.cellDots);
  if (!fonts.Usable() || bytesPerLine == 0) return false;
  const uint32_t widthDots = std::min(geometry.widthDots, bytesPerLine * 8);
  const uint32_t pageRows = std::max<uint32_t>(geometry.pageRows, 1);
  const double usable = static_cast<double>(pageRows) - geometry.topDots - geometry.bottomDots;
  const uint32_t linesPerPage =
      std::max<uint32_t>(1, static_cast<uint32_t>(usable / geometry.lineDots));
  // The baseline within a line: the first face's ascender and descender centred in it.
  const double baseline =
      (geometry.lineDots - fonts.Ascender() - fonts.Descender()) / 2 + fonts.Ascender();
  std::vector<unsigned char> page(size_t{bytesPerLine} * pageRows);
  uint32_t lines = 0;
  bool ok = true;

  const auto finishPage = [&]() {
    uint32_t rows = pageRows;
    if (geometry.continuous)
      rows = std::min(pageRows, geometry.topDots + geometry.bottomDots +
                                    static_cast<uint32_t>(std::ceil(lines * geometry.lineDots)));
    ok = ok && takePage(page.data(), std::max<uint32_t>(rows, 1));
    std::fill(page.begin(), page.end(), 0);
    lines = 0;
    return ok;
  };

  ForEachTextLine(text, geometry.columns, [&](const TextLine& line) {
    if ((line.newPage || lines == linesPerPage) && lines > 0 && !finishPage()) return false;
    const long lineBaseline =
        static_cast<long>(geometry.topDots + lines * geometry.lineDots + baseline + 0.5);
    double cellLeft = geometry.leftDots;
    for (const TextCell& cell : line.cells) {
      const double room = cell.width * geometry.cellDots;
      const Glyph& glyph = fonts.GlyphOf(cell.ch, cell.width);
      const long pen = std::lround(cellLeft + (room - glyph.advance) / 2);
      Blit(glyph, pen, lineBaseline, page.data(), bytesPerLine, widthDots, pageRows);
      if (cell.mark) {
        // A mark without an advance of its own is drawn back over the
        // character before its pen.
        const Glyph& mark = fonts.GlyphOf(cell.mark, cell.width);
        const long markPen = mark.advance < 1 ? pen + std::lround(glyph.advance)
                                              : std::lround(cellLeft + (room - mark.advance) / 2);
        Blit(mark, markPen, lineBaseline, page.data(), bytesPerLine, widthDots, pageRows);
      }
      cellLeft += room;
    }
    ++lines;
    return true;
  });
  if (ok && lines > 0) finishPage();
  return ok;
}

bool WriteTextRaster(const std::u32string& text, ppd_file_t* ppd, int numOptions,
                     cups_option_t* options, int outputFd) {
  TextGeometry geometry = TextGeometryFor(ppd, numOptions, options);
  cups_page_header2_t header{};
  if (cupsRasterInterpretPPD(&header, ppd, numOptions, options, nullptr) != 0 ||
      header.cupsBitsPerPixel != 1 || header.cupsBytesPerLine == 0)
    return false;
  RasterHandle output(cupsRasterOpen(outputFd, CUPS_RASTER_WRITE_COMPRESSED));
  if (!output) return false;
  geometry.widthDots = header.cupsWidth;
  geometry.pageRows = header.cupsHeight;
  return DrawTextPages(
      text, geometry, header.cupsBytesPerLine, [&](const unsigned char* rows, uint32_t rowCount) {
        cups_page_header2_t page = header;
        page.cupsHeight = rowCount;
        page.PageSize[1] = (rowCount * 72 + geometry.dpi - 1) / geometry.dpi;
        page.cupsPageSize[1] = static_cast<float>(page.PageSize[1]);
        page.ImagingBoundingBox[3] = page.PageSize[1];
        page.cupsImagingBBox[3] = page.cupsPageSize[1];
        return cupsRasterWriteHeader2(output.get(), &page) &&
               cupsRasterWritePixels(output.get(), const_cast<unsigned char*>(rows),
                                     rowCount * header.cupsBytesPerLine) != 0;
      });
}
