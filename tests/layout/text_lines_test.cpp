// Text documents as the lines they print: decoding whatever bytes come,
// telling text from bytes that are no document, and the lines of cells.
#include <gtest/gtest.h>

#include <random>

#include "layout/layout.h"

namespace {

// Hands over the bytes with their length, so a text with zero bytes in it, as the UTF-16 cases
// have, arrives whole. The count of stray bytes is asked for only when the caller gives a place
// for it.
std::u32string Decoded(const std::string& bytes, size_t* stray = nullptr) {
  return DecodeText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), stray);
}

// Encodes each code point in one to four bytes, written apart from the decoder so that a fault
// there cannot hide itself. Shifts bind tighter than "|": for U+00E9, 0xC0 | c >> 6 is 0xC0 | 3,
// so the bytes are C3 A9.
std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // U+1F600 takes this branch: its upper bits give F0 and 9F, its lower ones 98 and 80.
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(DecodeTextTest, ReadsEveryByteAsACharacter) {
  // Some byte strings are split in two because a hex escape runs on over any hex digit: the "b"
  // after \xAF would become part of it. The UTF-16 cases give their length, since a plain literal
  // would end at its first zero byte.
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string text;
    // Equals the number of U+FFFD in the text. The overlong C0 AF counts two and the surrogate ED
    // A0 80 three, one for each byte, but a lone UTF-16 surrogate counts one for its two bytes.
    size_t stray;
  } cases[] = {
      {"ascii", "Total 12.30\n", U"Total 12.30\n", 0},
      {"utf-8 of every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600",
       0},
      {"a stray byte in UTF-8", "caf\xC3\xA9 \xFF latte", U"caf\u00E9 \uFFFD latte", 1},
      {"a stray byte alone", "Cafe \xFF latte", U"Cafe \uFFFD latte", 1},
      {"overlong and surrogate",
       "\xC3\xA9 a\xC0\xAF"
       "b\xED\xA0\x80",
       U"\u00E9 a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD", 5},
      {"cut at the end", "\xC3\xA9 ab\xE4\xB8", U"\u00E9 ab\uFFFD\uFFFD", 2},
      {"latin-1", "Caf\xE9 cr\xE8me", U"Caf\u00E9 cr\u00E8me", 0},
      {"windows-1252",
       "\x93Gr\xFC\xDF"
       "e\x94 3,40 \x80",
       U"\u201CGr\u00FC\u00DFe\u201D 3,40 \u20AC", 0},
      {"windows-1252 hole", "Caf\xE9 \x81", U"Caf\u00E9 \uFFFD", 1},
      {"utf-16le",
       std::string("\xFF\xFE"
                   "A\0\x14\x04=\xD8\x00\xDE",
                   10),
       U"A\u0414\U0001F600", 0},
      {"utf-16be", std::string("\xFE\xFF\0B\xD8\0", 6), U"B\uFFFD", 1},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so a count left unwritten shows up even where zero is right.
    size_t stray = 99;
    EXPECT_EQ(Utf8(Decoded(c.bytes, &stray)), Utf8(c.text)) << c.name;
    EXPECT_EQ(stray, c.stray) << c.name;
  }
}

TEST(LooksLikeNoDocumentTest, TellsRandomBytesFromOddText) {
  // The fixed seed gives the same noise in every run.
  std::mt19937 random(18);
  std::string noise(65536, '\0');
  for (char& b : noise) b = static_cast<char>(random());
  EXPECT_TRUE(
      LooksLikeNoDocument(reinterpret_cast<const unsigned char*>(noise.data()), noise.size()));
  // A receipt a point-of-sale program wrote with its printer commands in it,
  // and a text with some broken bytes, are documents.
  std::string receipt;
  for (int line = 0; line < 41; ++line)
    receipt += "Item " + std::to_string(line) + " \x1Bp\x00\x40P \xFF\x01 12.50\r\n";
  // The "m" of the first "Item" becomes a zero byte. A plain "\0" literal would be read as an
  // empty string and merely delete the letter.
  receipt.replace(3, 1, std::string(1, '\0'));
  // Japanese in Shift-JIS: no byte of it is UTF-8, none a control character.
  const std::string shiftJis = "\x83\x8C\x83\x56\x81\x5B\x83\x67 \x8D\x87\x8C\x76\n";
  for (const std::string& text : {receipt, std::string("Cafe \xFF latte\n"), shiftJis})
    EXPECT_FALSE(
        LooksLikeNoDocument(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
        << text;
  EXPECT_FALSE(LooksLikeNoDocument(nullptr, 0)) << "an empty text prints an empty receipt";
}

// The lines as text, "|" between them and "^" before one that starts a page.
std::string Lines(const std::u32string& text, uint32_t columns) {
  std::string out;
  ForEachTextLine(text, columns, [&](const TextLine& line) {
    // The separator depends on what is already written, so the texts below all begin with a line
    // that has cells; an empty first line would leave no trace.
    if (!out.empty()) out += "|";
    if (line.newPage) out += "^";
    std::u32string cells;
    for (const TextCell& cell : line.cells) {
      cells += cell.ch;
      // A mark of zero means the cell has none; otherwise it follows its letter, as in the Unicode
      // text.
      if (cell.mark) cells += cell.mark;
    }
    out += Utf8(cells);
    return true;
  });
  return out;
}

TEST(ForEachTextLineTest, EveryLineOfTheTextInItsCells) {
  struct Case {
    const char* name;
    std::u32string text;
    uint32_t columns;
    // Cells are expected in the order seen from left to right, so Hebrew comes out reversed while
    // the digits of a price keep their order. Width counts columns, not characters: in five
    // columns, "ab" and one wide character fill four, and the next wide one needs two, so it
    // wraps.
    std::string lines;
  } cases[] = {
      {"line ends", U"a\nb\r\nc\rd\n", 10, "a|b|c|d"},
      {"no last line end", U"a\nb", 10, "a|b"},
      {"empty lines", U"a\n\n\nb\n", 10, "a|||b"},
      {"form feed", U"a\fb\f", 10, "a|^b"},
      {"tabs", U"a\tb\tc", 20, "a       b       c"},
      {"controls dropped", std::u32string(U"a\0b\x1Bp\x7F\u0085c\u200Bd", 10), 10, "abp|cd"},
      {"wrapped", U"abcdefghijk", 4, "abcd|efgh|ijk"},
      {"wide characters in two cells", U"ab\u4E2D\u6587cd", 5, "ab\u4E2D|\u6587cd"},
      {"a mark stays with its letter", U"e\u0301x", 2, "e\u0301x"},
      {"hebrew read right to left", U"abc \u05D0\u05D1\u05D2 d", 20, "abc \u05D2\u05D1\u05D0 d"},
      {"hebrew line with a price", U"\u05D0\u05D1 12.50", 20, "12.50 \u05D1\u05D0"},
      // Seen left to right: meem alone, lam-alef joined to seen, seen's initial form.
      {"arabic letters joined", U"\u0633\u0644\u0627\u0645", 10, "\uFEE1\uFEFC\uFEB3"},
      {"arabic medial form", U"\u0628\u0628\u0628", 10, "\uFE90\uFE92\uFE91"},
      {"lam-alef ligature", U"\u0644\u0627", 10, "\uFEFB"},
      {"brackets turn in right to left", U"\u05D0(\u05D1)", 10, "(\u05D1)\u05D0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.text, c.columns), c.lines) << c.name;
}

TEST(ForEachTextLineTest, StopsWhenTold) {
  int calls = 0;
  // The callback returns true for the first line and false for the second, so the third must not
  // be delivered.
  ForEachTextLine(U"a\nb\nc\n", 10, [&](const TextLine&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
