// Text documents as the lines of cells they print: the bytes decoded (UTF-8,
// UTF-16 with a byte order mark, or Windows-1252 when they are plainly that),
// invalid bytes as U+FFFD, control characters dropped, tabs, line ends and
// form feeds resolved, lines wrapped at the receipt's columns with wide
// characters in two cells, Arabic letters joined and right-to-left runs put
// in the order they are read.
#include <algorithm>
#include <cctype>

#include "layout/layout.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252's 0x80 to 0x9F; 0 where it has no character.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The UTF-8 sequence at bytes[i]: its character and length, or length 0
// when it is not a valid one.
struct Utf8Sequence {
  char32_t ch;
  size_t length;
};
Utf8Sequence ReadUtf8(const unsigned char* bytes, size_t size, size_t i) {
  const unsigned char lead = bytes[i];
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t ch = 0, minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, ch = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, ch = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, ch = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + length > size) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return {0, 0};
    ch = ch << 6 | (bytes[i + k] & 0x3F);
  }
  if (ch < minimum || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {0, 0};
  return {ch, length};
}

bool IsAsciiLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How the bytes are to be read. Windows-1252 (which includes Latin-1's
// letters) when they are not UTF-8, hold no UTF-8 character beyond ASCII,
// and a byte that UTF-8 cannot read sits next to an ASCII letter, as the
// accented letters of "Caf\xE9" or "Gr\xFC\xDFe" do; otherwise UTF-8, where
// a stray byte prints as U+FFFD.
enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252 };
Encoding GuessEncoding(const unsigned char* bytes, size_t size) {
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return Encoding::Utf16Le;
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return Encoding::Utf16Be;
  bool multibyte = false, strayInWord = false;
  for (size_t i = 0; i < size;) {
    const Utf8Sequence sequence = ReadUtf8(bytes, size, i);
    if (sequence.length > 1) multibyte = true;
    if (sequence.length == 0) {
      if ((i > 0 && IsAsciiLetter(bytes[i - 1])) || (i + 1 < size && IsAsciiLetter(bytes[i + 1])))
        strayInWord = true;
      ++i;
    } else {
      i += sequence.length;
    }
  }
  return !multibyte && strayInWord ? Encoding::Windows1252 : Encoding::Utf8;
}

bool IsDroppedControl(char32_t c) {
  // C0 but tab and the line and page ends, DEL, C1 (NEL ends a line), the
  // zero-width and direction controls, and the byte order mark.
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') ||
         (c >= 0x7F && c < 0xA0 && c != 0x85) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

struct Range {
  char32_t first, last;
};

bool InRanges(char32_t c, const Range* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (c >= ranges[i].first && c <= ranges[i].last) return true;
  return false;
}

// East Asian wide and fullwidth characters, and the emoji that terminals
// give two columns.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2614, 0x2615},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};

// Marks that combine with the character before them.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},   {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF},
};

bool IsWide(char32_t c) {
  return InRanges(c, kWide, sizeof kWide / sizeof kWide[0]);
}

bool IsCombining(char32_t c) {
  return InRanges(c, kCombining, sizeof kCombining / sizeof kCombining[0]);
}

// Arabic letters 0621 to 064A in the order of their presentation forms from
// U+FE80: how many forms each has (4: joins on both sides; 2: only to the
// letter before it; 1: never; 0: not in that block).
constexpr unsigned char kArabicForms[] = {1, 2, 2, 2, 2, 4, 2, 4, 2, 4, 4, 4, 4,
                                          4, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4,  // 0621-063A
                                          0, 0, 0, 0, 0, 0,                       // 063B-0640
                                          4, 4, 4, 4, 4, 4, 4, 2, 2, 4};          // 0641-064A

// The first presentation form of an Arabic letter, and its count of forms.
struct ArabicLetter {
  char32_t firstForm = 0;
  unsigned forms = 0;
};
ArabicLetter ArabicLetterOf(char32_t c) {
  if (c < 0x0621 || c > 0x064A) return {};
  char32_t form = 0xFE80;
  for (char32_t k = 0x0621; k < c; ++k) form += kArabicForms[k - 0x0621];
  return {form, kArabicForms[c - 0x0621]};
}

enum class Joining { None, Transparent, Right, Dual };
Joining JoiningOf(char32_t c) {
  if (c == 0x0640) return Joining::Dual;  // tatweel, the joining stroke
  if (IsCombining(c)) return Joining::Transparent;
  const unsigned forms = ArabicLetterOf(c).forms;
  return forms == 4 ? Joining::Dual : forms == 2 ? Joining::Right : Joining::None;
}

// Gives each Arabic letter the form that joins it to its neighbours, with
// the lam-alef ligatures; marks keep their place.
std::u32string JoinArabic(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto neighbour = [&](size_t i, int step) -> char32_t {
    for (long k = static_cast<long>(i) + step; k >= 0 && k < static_cast<long>(text.size());
         k += step)
      if (JoiningOf(text[static_cast<size_t>(k)]) != Joining::Transparent)
        return text[static_cast<size_t>(k)];
    return 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const ArabicLetter letter = ArabicLetterOf(c);
    if (letter.forms < 2) {
      out += c;
      continue;
    }
    const bool joinsBefore = JoiningOf(neighbour(i, -1)) == Joining::Dual;
    const char32_t next = neighbour(i, 1);
    const bool alefAfterLam =
        c == 0x0644 && (next == 0x0622 || next == 0x0623 || next == 0x0625 || next == 0x0627);
    if (alefAfterLam) {
      const char32_t ligature = next == 0x0622   ? 0xFEF5
                                : next == 0x0623 ? 0xFEF7
                                : next == 0x0625 ? 0xFEF9
                                                 : 0xFEFB;
      out += ligature + (joinsBefore ? 1 : 0);
      // The alef is in the ligature; marks between the two stay after it.
      size_t k = i + 1;
      while (text[k] != next) out += text[k++];
      i = k;
      continue;
    }
    const Joining nextJoining = JoiningOf(next);
    const bool joinsAfter = letter.forms == 4 && nextJoining != Joining::None && next != 0;
    unsigned form = 0;  // isolated, final, initial, medial
    if (joinsBefore && joinsAfter)
      form = 3;
    else if (joinsBefore)
      form = 1;
    else if (joinsAfter)
      form = 2;
    out += letter.firstForm + form;
  }
  return out;
}

enum class BidiClass { L, R, EN, ES, ET, N };
BidiClass BidiClassOf(char32_t c) {
  if (c >= '0' && c <= '9') return BidiClass::EN;
  if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) return BidiClass::EN;
  if (c == '.' || c == ',' || c == ':' || c == '/' || c == '+' || c == '-') return BidiClass::ES;
  if (c == '$' || c == '%' || c == '#' || c == 0xA3 || c == 0xB0 || c == 0x20AC)
    return BidiClass::ET;
  if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
      (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
      (c >= 0x1E800 && c <= 0x1EFFF))
    return BidiClass::R;
  if (c < 0x80) return std::isalpha(static_cast<int>(c)) ? BidiClass::L : BidiClass::N;
  if ((c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) ||
      (c >= 0x3000 && c <= 0x3003) || c == kReplacement)
    return BidiClass::N;
  return BidiClass::L;
}

// Puts a display line in the order it is read: runs of right-to-left
// letters (and the numbers among them, which read left to right) reversed,
// as the bidirectional algorithm does for text without explicit controls.
void ReorderLine(std::vector<TextCell>& cells, bool rightToLeft) {
  const size_t n = cells.size();
  if (n == 0) return;
  std::vector<BidiClass> type(n);
  bool anyRtl = rightToLeft;
  for (size_t i = 0; i < n; ++i) {
    type[i] = BidiClassOf(cells[i].ch);
    anyRtl = anyRtl || type[i] == BidiClass::R;
  }
  if (!anyRtl) return;
  // A separator between two digits, and currency or percent signs beside
  // digits, belong to the number.
  for (size_t i = 1; i + 1 < n; ++i)
    if (type[i] == BidiClass::ES && type[i - 1] == BidiClass::EN && type[i + 1] == BidiClass::EN)
      type[i] = BidiClass::EN;
  for (size_t i = 0; i < n; ++i)
    if (type[i] == BidiClass::ET &&
        ((i > 0 && type[i - 1] == BidiClass::EN) || (i + 1 < n && type[i + 1] == BidiClass::EN)))
      type[i] = BidiClass::EN;
  for (BidiClass& t : type)
    if (t == BidiClass::ES || t == BidiClass::ET) t = BidiClass::N;
  // Numbers after left-to-right letters are left-to-right text.
  BidiClass strong = rightToLeft ? BidiClass::R : BidiClass::L;
  for (BidiClass& t : type) {
    if (t == BidiClass::L || t == BidiClass::R) strong = t;
    if (t == BidiClass::EN && strong == BidiClass::L) t = BidiClass::L;
  }
  // Neutrals take the direction of their sides when both agree (numbers
  // count as right-to-left here), else the paragraph's.
  const BidiClass base = rightToLeft ? BidiClass::R : BidiClass::L;
  for (size_t i = 0; i < n;) {
    if (type[i] != BidiClass::N) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && type[end] == BidiClass::N) ++end;
    const auto direction = [&](BidiClass t) { return t == BidiClass::EN ? BidiClass::R : t; };
    const BidiClass before = i > 0 ? direction(type[i - 1]) : base;
    const BidiClass after = end < n ? direction(type[end]) : base;
    const BidiClass resolved = before == after ? before : base;
    for (size_t k = i; k < end; ++k) type[k] = resolved;
    i = end;
  }
  std::vector<int> level(n);
  int maxLevel = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!rightToLeft)
      level[i] = type[i] == BidiClass::R ? 1 : type[i] == BidiClass::EN ? 2 : 0;
    else
      level[i] = type[i] == BidiClass::R ? 1 : 2;
    maxLevel = std::max(maxLevel, level[i]);
  }
  for (int at = maxLevel; at >= 1; --at)
    for (size_t i = 0; i < n;) {
      if (level[i] < at) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < n && level[end] >= at) ++end;
      std::reverse(cells.begin() + static_cast<long>(i), cells.begin() + static_cast<long>(end));
      std::reverse(level.begin() + static_cast<long>(i), level.begin() + static_cast<long>(end));
      i = end;
    }
  // Brackets read right to left face the other way.
  for (size_t i = 0; i < n; ++i) {
    if (level[i] % 2 == 0) continue;
    static const char32_t pairs[][2] = {{'(', ')'}, {'[', ']'}, {'{', '}'}, {'<', '>'}};
    for (const auto& pair : pairs) {
      if (cells[i].ch == pair[0])
        cells[i].ch = pair[1];
      else if (cells[i].ch == pair[1])
        cells[i].ch = pair[0];
    }
  }
}

// The direction of a paragraph: that of its first letter.
bool IsRightToLeft(const std::u32string& paragraph) {
  for (char32_t c : paragraph) {
    const BidiClass type = BidiClassOf(c);
    if (type == BidiClass::L) return false;
    if (type == BidiClass::R) return true;
  }
  return false;
}

}  // namespace

std::u32string DecodeText(const unsigned char* bytes, size_t size, size_t* strayBytes) {
  std::u32string text;
  text.reserve(size);
  size_t stray = 0;
  switch (GuessEncoding(bytes, size)) {
    case Encoding::Utf8:
      for (size_t i = 0; i < size;) {
        const Utf8Sequence sequence = ReadUtf8(bytes, size, i);
        if (sequence.length == 0) {
          text += kReplacement;
          ++stray;
          ++i;
        } else {
          text += sequence.ch;
          i += sequence.length;
        }
      }
      break;
    case Encoding::Windows1252:
      for (size_t i = 0; i < size; ++i) {
        const unsigned char b = bytes[i];
        const char32_t c = b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : b;
        text += c ? c : kReplacement;
        if (!c) ++stray;
      }
      break;
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
      const bool little = bytes[0] == 0xFF;
      for (size_t i = 2; i + 1 < size; i += 2) {
        char32_t unit = little ? (bytes[i] | bytes[i + 1] << 8) : (bytes[i] << 8 | bytes[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
          const char32_t low =
              little ? (bytes[i + 2] | bytes[i + 3] << 8) : (bytes[i + 2] << 8 | bytes[i + 3]);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          unit = kReplacement;
          ++stray;
        }
        text += unit;
      }
      if (size % 2) text += kReplacement;
      break;
    }
  }
  if (strayBytes) *strayBytes = stray;
  return text;
}

bool LooksLikeNoDocument(const unsigned char* bytes, size_t size) {
  if (size == 0) return false;
  size_t stray = 0;
  const std::u32string text = DecodeText(bytes, size, &stray);
  size_t controls = 0;
  for (char32_t c : text)
    if (IsDroppedControl(c) && c != 0x1B && c < 0xA0) ++controls;
  // In random bytes every other one is odd and one in ten a control
  // character. Text in an encoding not read here (Shift-JIS, Big5) has as
  // many stray bytes but no control characters, and prints.
  return controls * 100 >= size * 3 && (stray + controls) * 4 > size;
}

void ForEachTextLine(const std::u32string& text, uint32_t columns,
                     const std::function<bool(const TextLine&)>& emit) {
  columns = std::max<uint32_t>(columns, 2);
  size_t start = 0;
  bool newPage = false;
  while (start <= text.size()) {
    // One paragraph: up to LF, CR LF, CR, NEL, FF, VT or the separators.
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\f' &&
           text[end] != '\v' && text[end] != 0x85 && text[end] != 0x2028 && text[end] != 0x2029)
      ++end;
    if (end == text.size() && start == end && start > 0 && !newPage) break;  // the last line end

    std::u32string paragraph;
    uint32_t column = 0;
    for (size_t i = start; i < end; ++i) {
      const char32_t c = text[i];
      if (c == '\t') {
        const uint32_t stop = (column / 8 + 1) * 8;
        paragraph.append(stop - column, U' ');
        column = stop;
      } else if (!IsDroppedControl(c)) {
        paragraph += c;
        if (!IsCombining(c)) column += IsWide(c) ? 2 : 1;
      }
    }
    paragraph = JoinArabic(paragraph);
    const bool rightToLeft = IsRightToLeft(paragraph);

    TextLine line;
    line.newPage = newPage;
    uint32_t used = 0;
    const auto flush = [&]() {
      ReorderLine(line.cells, rightToLeft);
      const bool go = emit(line);
      line.cells.clear();
      line.newPage = false;
      used = 0;
      return go;
    };
    for (char32_t c : paragraph) {
      if (IsCombining(c) && !line.cells.empty()) {
        TextCell& cell = line.cells.back();
        if (!cell.mark) cell.mark = c;  // one mark per character is drawn
        continue;
      }
      const uint8_t width = IsWide(c) ? 2 : 1;
      if (used + width > columns && !flush()) return;
      line.cells.push_back({c, 0, width});
      used += width;
    }
    if (!flush()) return;

    if (end >= text.size()) break;
    newPage = text[end] == '\f';
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    // A document that ends with its page end opens no empty page.
    if (newPage && start >= text.size()) break;
  }
}
