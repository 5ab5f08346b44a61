// Reading strings tables ("key" = "value"; with comments and backslash
// escapes, in UTF-8) and checking a translation's placeholders.
#include <cstdint>

#include "localization/localization.h"

namespace {

// Reads a strings table in one forward pass and compares the placeholders of a key and its
// translation. Read takes a quoted key, an equals sign, a quoted value and a semicolon in turn,
// and stores the pair only when all four are there. The helpers share one read position, so the
// order in which they are called is the grammar. The placeholder check is separate:
// FindTranslation applies it to the one entry it looked up, not to the whole table.
class StringsReader {
 public:
  explicit StringsReader(const std::string& text) : text_(text) {
    // A leading UTF-8 byte order mark is stepped over, or it would stand in the way of the first
    // key's quote.
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
  }

  StringsTable Read() {
    StringsTable table;
    // The comma runs the skip before each test, so trailing blanks and comments end the loop
    // instead of counting as an entry.
    while (SkipBlanksAndComments(), pos_ < text_.size()) {
      std::optional<std::string> key, value;
      // Evaluated left to right, stopping at the first part that is absent. A key that occurs
      // twice keeps its last value.
      if ((key = Quoted()) && Expect('=') && (value = Quoted()) && Expect(';'))
        table[*key] = *value;
      else
        SkipEntry();
    }
    return table;
  }

 private:
  void SkipBlanksAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (text_.compare(pos_, 2, "//") == 0) {
        const size_t end = text_.find('\n', pos_);
        pos_ = end == std::string::npos ? text_.size() : end + 1;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        const size_t end = text_.find("*/", pos_ + 2);
        // A block comment that is never closed takes the rest of the text.
        pos_ = end == std::string::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // Blanks and comments may precede the character; on a mismatch it is left unread.
  bool Expect(char wanted) {
    SkipBlanksAndComments();
    if (pos_ >= text_.size() || text_[pos_] != wanted) return false;
    ++pos_;
    return true;
  }

  // A malformed entry is dropped up to its line's end, so the next line
  // starts afresh.
  void SkipEntry() {
    const size_t end = text_.find('\n', pos_);
    pos_ = end == std::string::npos ? text_.size() : end + 1;
  }

  // Three bytes are enough, because four hex digits reach 0xFFFF at most. 0xE9 becomes C3 A9: 0xC0
  // | 3, then 0x80 | 0x29.
  static void AppendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
      out += static_cast<char>(0xC0 | (codePoint >> 6));
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (codePoint >> 12));
      out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
  }

  // The position moves only once all the digits are valid: "00e9" gives 233 and advances by four.
  std::optional<uint32_t> HexDigits(size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
      value = value * 16 + digit;
    }
    pos_ += count;
    return value;
  }

  std::optional<std::string> Quoted() {
    SkipBlanksAndComments();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') return std::nullopt;  // no closing quote on this line
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'U':
        case 'u': {
          const std::optional<uint32_t> codePoint = HexDigits(4);
          // Half of a surrogate pair has no UTF-8 form, so pairs are not joined and the string is
          // refused.
          if (!codePoint || (*codePoint >= 0xD800 && *codePoint <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, *codePoint);
          break;
        }
        default:
          out += escaped;
          break;  // \" \\ \' and the like stand for themselves
      }
    }
    return std::nullopt;
  }

  // Held by reference: the text must outlive the reader, as it does in ParseStringsTable, where
  // the reader lasts for one expression.
  const std::string& text_;
  // The next unread byte, never beyond the text's size, so the subtraction in HexDigits cannot
  // wrap.
  size_t pos_ = 0;
};

// The number of %s in a format, or none when it holds any other conversion.
std::optional<int> CountStringPlaceholders(const std::string& format) {
  int count = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return std::nullopt;
    // Steps over the conversion as well, so "%%s" is a percent sign and a plain s, counting none.
    // "%1$s" meets '1' and is refused.
    const char conversion = format[++i];
    if (conversion == 's')
      ++count;
    else if (conversion != '%')
      return std::nullopt;
  }
  return count;
}

}  // namespace

StringsTable ParseStringsTable(const std::string& text) {
  return StringsReader(text).Read();
}

bool HasSamePlaceholders(const std::string& key, const std::string& translation) {
  const std::optional<int> keyCount = CountStringPlaceholders(key);
  // The first test is needed because two empty optionals compare equal, which would let two
  // unusable formats match.
  return keyCount && keyCount == CountStringPlaceholders(translation);
}
