// Decoding a printer command stream into what the printer would do: the
// commands, the image rows of each cut-off piece, and the printed paper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StreamCommand {
  size_t offset;
  std::string text;  // the command and its parameters, readable
};

// The image rows printed between two cuts (or the start and the end), or
// the run of one width among them.
struct DecodedPage {
  uint32_t widthBytes = 0;  // of its image rows; 0 when it has none
  uint32_t rowCount = 0;
  std::vector<unsigned char> rows;  // rowCount rows of widthBytes bytes
  bool cut = false;                 // ended by a cut
};

// The paper as the printer lays it down, one bit per dot.
struct Paper {
  uint32_t widthBytes = 0;
  std::vector<std::vector<unsigned char>> rows;  // each widthBytes bytes
  std::vector<uint32_t> cutRows;                 // the row before which a cut falls
  struct Box {
    uint32_t top, height;
  };
  std::vector<Box> logos;  // where a stored logo prints (its picture is in the printer)
};

// A bit image the printer keeps in its memory (FS q): rows of widthDots / 8
// bytes from the top, the leftmost dot in the high bit, 1 is ink.
struct StoredImage {
  uint32_t widthDots = 0, heightDots = 0;
  std::vector<unsigned char> rows;
};
using StoredImages = std::vector<StoredImage>;

struct DecodedStream {
  std::vector<StreamCommand> commands;
  std::vector<std::string> errors;  // malformed input, with offsets
  std::vector<std::string> notes;   // what a well-formed stream asked in vain
  std::vector<DecodedPage> pages;
  Paper paper;
  // The last FS q of the stream: the set the printer keeps from now on, and
  // where its command lies in the bytes.
  bool storesLogos = false;
  StoredImages storedLogos;
  size_t storeOffset = 0, storeLength = 0;
  bool Ok() const { return errors.empty(); }
};

// Rows fed by LF, and the height given to a stored logo in the picture.
inline constexpr uint32_t kLineFeedDots = 30;
inline constexpr uint32_t kLogoPlaceholderDots = 48;

// Decodes the stream. A stored logo (FS p) prints from the set the printer
// holds: the stream's own FS q, else storedLogos; a logo not in the set
// prints nothing (a note says so). Without a set from either, the printer's
// memory is not known and each logo is a placeholder box.
DecodedStream DecodePrinterStream(const unsigned char* bytes, size_t length,
                                  const StoredImages* storedLogos = nullptr);

// The set of logos in a file that holds an FS q command (what the virtual
// printer keeps, what halvorn-logo -o writes); false, with why in problem,
// when it holds none.
bool ReadStoredLogos(const std::string& path, StoredImages& set, std::string& problem);

// The size of the command that starts at bytes, told from the first
// `available` of them, for a printer that reads a stream as it arrives.
// bytes is 0 while too few are there to tell, kNotACommand when they start
// no command; rows is how far the head prints or feeds for it.
inline constexpr size_t kNotACommand = static_cast<size_t>(-1);
struct CommandSize {
  size_t bytes;
  uint32_t rows;
  // FS q: the images that follow the first, each a 4-byte size (xL xH yL yH)
  // and its x * 8 * y bytes.
  uint32_t moreImages = 0;
};
CommandSize MeasureCommand(const unsigned char* bytes, size_t available);

// DLE EOT n: the real-time status request, answered at once by the printer.
inline constexpr unsigned char kDle = 0x10, kEot = 0x04;

// Writes the paper as a PNG: black dots on white, cuts as red dashes, stored
// logos as blue boxes. minWidthDots widens a narrow picture.
bool WritePaperPng(const Paper& paper, const std::string& path, uint32_t minWidthDots = 0);
