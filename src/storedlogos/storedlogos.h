// Stored logos: the bit images a printer keeps in its own memory (FS q) and
// prints by number (FS p n 0), made from pictures for the printable width
// and checked against what the command and the printer's memory can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jobcontrol/jobcontrol.h"

// FS q n: replaces the whole set; each image follows as xL xH yL yH (its
// size in bytes of 8 dots) and its columns from the left, each column from
// the top, the top dot of a byte in its high bit.
inline constexpr unsigned char CmdStoreLogos[] = {0x1C, 0x71, 0x00};
inline constexpr size_t kLogoCountIndex = 2;

inline constexpr size_t kMaxStoredLogos = 8;
inline constexpr uint32_t kMaxLogoWidthDots = 1023 * 8;
inline constexpr uint32_t kMaxLogoHeightDots = 288 * 8;
// What printers of this class hold at the least; a model with more memory
// is given its size by the setting.
inline constexpr size_t kDefaultLogoMemoryBytes = 64 * 1024;
// The widest picture kept in the printable width of each model's PPD and
// driver: the roll in millimetres and the model number.
struct LogoModel {
  int rollMillimetres;
  int32_t modelNumber;
};
inline constexpr LogoModel kLogoModels[] = {{58, 1002}, {80, 1003}, {112, 1004}, {216, 1005}};

// A picture in dots: rows of widthDots / 8 bytes from the top, the leftmost
// dot in the high bit, 1 is ink. Both sides are whole bytes of 8 dots.
struct LogoImage {
  uint32_t widthDots = 0, heightDots = 0;
  std::vector<unsigned char> rows;
};

// The bytes the set takes in the printer's memory: each image's four size
// bytes and its data.
size_t LogoSetBytes(const std::vector<LogoImage>& set);

// Empty when the set can be stored in a memory of memoryBytes; else why
// not, naming the logo by its number and the limit it passes.
std::string LogoSetProblem(const std::vector<LogoImage>& set, size_t memoryBytes);

// The FS q command that stores the set (which LogoSetProblem has passed).
std::vector<unsigned char> EncodeLogoSet(const std::vector<LogoImage>& set);

// Sends the set as one command when it can be stored, and returns empty;
// else sends nothing and returns the problem.
std::string SendLogoSet(const std::vector<LogoImage>& set, size_t memoryBytes,
                        const JobContext& job);

// The set an FS q command holds (as EncodeLogoSet writes it, alone in the
// bytes); false when the bytes are not one such command.
bool DecodeLogoSet(const unsigned char* bytes, size_t length, std::vector<LogoImage>& set);

// 8-bit gray pixels (0 black) as a logo: made smaller to maxWidthDots when
// wider (each dot the mean of the pixels it covers), dithered with the
// project's ordered dither, white added to whole bytes at the right and
// the foot.
LogoImage LogoFromGray(const unsigned char* gray, uint32_t width, uint32_t height,
                       uint32_t maxWidthDots);

// A picture file as a logo: PNG and JPEG as LogoFromGray makes them, a PDF's
// first page fitted to maxWidthDots by halvorn-pdf-raster (a process of its
// own, with its time and memory bounded) and cut to its ink at the top and
// the foot. problem says why not when it cannot be read.
struct LogoPicture {
  LogoImage image;
  std::string problem;  // empty when image holds the picture
};
LogoPicture ReadLogoPicture(const std::string& path, uint32_t maxWidthDots);

// The widest logo for a model number (the printable width); 0 for a model
// that is none of ours.
uint32_t LogoWidthForModel(int32_t modelNumber);
