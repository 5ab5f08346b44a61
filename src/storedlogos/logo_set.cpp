// The FS q command: the set of logos as the printer stores it, its limits,
// and the set read back from the command.
#include <string>
#include <vector>

#include "pageoutput/pageoutput.h"
#include "storedlogos/storedlogos.h"

namespace {

// The bytes one image takes as data: a byte per 8 dots of each column.
size_t ImageDataBytes(const LogoImage& image) {
  // Widened before multiplying, so the product is not cut to 32 bits. A logo of 384 x 80 dots
  // takes 384 * 10 = 3840 bytes.
  return static_cast<size_t>(image.widthDots) * (image.heightDots / 8);
}

}  // namespace

size_t LogoSetBytes(const std::vector<LogoImage>& set) {
  size_t bytes = 0;
  // The three bytes that open the FS q command are not counted: one logo of 384 x 80 dots gives 4
  // + 3840 = 3844.
  for (const LogoImage& image : set) bytes += 4 + ImageDataBytes(image);
  return bytes;
}

std::string LogoSetProblem(const std::vector<LogoImage>& set, size_t memoryBytes) {
  if (set.empty()) return "no logo to store";
  if (set.size() > kMaxStoredLogos)
    return std::to_string(set.size()) + " logos: the printer keeps at most " +
           std::to_string(kMaxStoredLogos);
  for (size_t i = 0; i < set.size(); ++i) {
    const LogoImage& image = set[i];
    const std::string name = "logo " + std::to_string(i + 1) + ": ";
    if (image.widthDots == 0 || image.heightDots == 0) return name + "the picture is empty";
    // EncodeLogoSet divides both sides by 8, so a remainder would lose dots or columns' share of a
    // byte.
    if (image.widthDots % 8 != 0 || image.heightDots % 8 != 0)
      return name + std::to_string(image.widthDots) + " x " + std::to_string(image.heightDots) +
             " dots is not whole bytes of 8 dots";
    if (image.widthDots > kMaxLogoWidthDots)
      return name + std::to_string(image.widthDots) + " dots wide: a stored logo is at most " +
             std::to_string(kMaxLogoWidthDots) + " dots (1023 x 8) wide";
    if (image.heightDots > kMaxLogoHeightDots)
      return name + std::to_string(image.heightDots) + " dots high: a stored logo is at most " +
             std::to_string(kMaxLogoHeightDots) + " dots (288 x 8) high";
    // EncodeLogoSet indexes rows by the two sides without a check of its own; a shorter vector
    // would be read past its end.
    if (image.rows.size() != static_cast<size_t>(image.widthDots / 8) * image.heightDots)
      return name + "its rows do not fill " + std::to_string(image.widthDots) + " x " +
             std::to_string(image.heightDots) + " dots";
  }
  // Summed only after every side has passed its limit, which keeps the total small: at most 8 * (4
  // + 8184 * 288) bytes.
  const size_t bytes = LogoSetBytes(set);
  if (bytes > memoryBytes)
    return "the logos take " + std::to_string(bytes) + " bytes: the printer's memory holds " +
           std::to_string(memoryBytes);
  return {};
}

std::vector<unsigned char> EncodeLogoSet(const std::vector<LogoImage>& set) {
  std::vector<unsigned char> command(std::begin(CmdStoreLogos), std::end(CmdStoreLogos));
  // The count has one byte in the command; the limit checked by LogoSetProblem keeps it from being
  // cut.
  command[kLogoCountIndex] = static_cast<unsigned char>(set.size());
  command.reserve(sizeof CmdStoreLogos + LogoSetBytes(set));
  for (const LogoImage& image : set) {
    // Both sizes go low byte first: 2304 dots high is y = 288, sent as 0x20 0x01.
    const uint32_t x = image.widthDots / 8, y = image.heightDots / 8;
    const uint32_t rowBytes = image.widthDots / 8;
    command.insert(command.end(),
                   {static_cast<unsigned char>(x & 0xFF), static_cast<unsigned char>(x >> 8),
                    static_cast<unsigned char>(y & 0xFF), static_cast<unsigned char>(y >> 8)});
    // Column by column from the left; in each, 8 rows to a byte from the top.
    for (uint32_t dot = 0; dot < image.widthDots; ++dot) {
      // The rows hold dots side by side, the command holds them top to bottom, so each bit is
      // moved singly. Dot 10 of row 19 is mask 0x20 in byte 1 of its row, and becomes bit 0x10 (k
      // = 3) of band 2 in column 10.
      const unsigned char mask = static_cast<unsigned char>(0x80 >> (dot % 8));
      for (uint32_t band = 0; band < y; ++band) {
        unsigned char byte = 0;
        for (uint32_t k = 0; k < 8; ++k)
          if (image.rows[static_cast<size_t>(band * 8 + k) * rowBytes + dot / 8] & mask)
            byte |= static_cast<unsigned char>(0x80 >> k);
        command.push_back(byte);
      }
    }
  }
  return command;
}

std::string SendLogoSet(const std::vector<LogoImage>& set, size_t memoryBytes,
                        const JobContext& job) {
  // The whole set is checked before a byte is written, as the command replaces all the stored
  // logos at once.
  std::string problem = LogoSetProblem(set, memoryBytes);
  if (!problem.empty()) return problem;
  const std::vector<unsigned char> command = EncodeLogoSet(set);
  WriteCommand(command.data(), command.size(), job);
  return {};
}

bool DecodeLogoSet(const unsigned char* bytes, size_t length, std::vector<LogoImage>& set) {
  // Images are added as they are read, so after a false return the set may hold those that came
  // before the bad one.
  set.clear();
  if (length < sizeof CmdStoreLogos || bytes[0] != CmdStoreLogos[0] || bytes[1] != CmdStoreLogos[1])
    return false;
  const size_t count = bytes[kLogoCountIndex];
  if (count == 0 || count > kMaxStoredLogos) return false;
  size_t at = sizeof CmdStoreLogos;
  for (size_t i = 0; i < count; ++i) {
    // at never passes length, so this unsigned subtraction cannot wrap round.
    if (length - at < 4) return false;
    const uint32_t x = bytes[at] | (bytes[at + 1] << 8), y = bytes[at + 2] | (bytes[at + 3] << 8);
    at += 4;
    if (x == 0 || y == 0 || x > kMaxLogoWidthDots / 8 || y > kMaxLogoHeightDots / 8) return false;
    const size_t data = static_cast<size_t>(x) * 8 * y;
    // This one check covers every bytes[at++] below: the loops read exactly x * 8 columns of y
    // bytes.
    if (length - at < data) return false;
    LogoImage image;
    image.widthDots = x * 8;
    image.heightDots = y * 8;
    image.rows.assign(static_cast<size_t>(x) * image.heightDots, 0);
    for (uint32_t dot = 0; dot < image.widthDots; ++dot)
      for (uint32_t band = 0; band < y; ++band) {
        const unsigned char byte = bytes[at++];
        for (uint32_t k = 0; k < 8; ++k)
          if (byte & (0x80 >> k))
            image.rows[static_cast<size_t>(band * 8 + k) * x + dot / 8] |=
                static_cast<unsigned char>(0x80 >> (dot % 8));
      }
    set.push_back(std::move(image));
  }
  // Bytes left over after the last image make the command invalid too.
  return at == length;
}

uint32_t LogoWidthForModel(int32_t modelNumber) {
  // The largest value serves as a probe: if it comes back unchanged, no width limited it and the
  // model counts as unknown. Otherwise the result is in bytes, so 72 gives 576 dots.
  const uint32_t bytes = ClampPrintWidth(modelNumber, UINT32_MAX);
  return bytes == UINT32_MAX ? 0 : bytes * 8;
}
