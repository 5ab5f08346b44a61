// Band encoding: a packed page as GS v 0 raster bands or ESC * 33 column
// bands.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"

namespace {

// Transposes an 8 x 8 bit block: byte k of the input (most significant first)
// is row k, bit 7 - c its dot in column c; byte c of the result is column c,
// bit 7 - k its dot in row k.
inline uint64_t TransposeBits8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace

void TransposeBand(const unsigned char* bandRows, uint32_t printWidth, unsigned char* bandColumns) {
  for (uint32_t byteColumn = 0; byteColumn < printWidth; ++byteColumn) {
    unsigned char* columns = bandColumns + static_cast<uint64_t>(byteColumn) * 24;
    for (uint32_t group = 0; group < 3; ++group) {
      const unsigned char* source =
          bandRows + static_cast<uint64_t>(group) * 8 * printWidth + byteColumn;
      uint64_t block = 0;
      for (uint32_t k = 0; k < 8; ++k) block = (block << 8) | source[k * printWidth];
      if (block == 0) {
        for (uint32_t c = 0; c < 8; ++c) columns[3 * c + group] = 0;
        continue;
      }
      block = TransposeBits8x8(block);
      for (uint32_t c = 0; c < 8; ++c)
        columns[3 * c + group] = static_cast<unsigned char>(block >> (56 - 8 * c));
    }
  }
}

void SendRasterBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                     const JobContext& job) {
  unsigned char header[sizeof CmdRasterBand];
  std::copy(std::begin(CmdRasterBand), std::end(CmdRasterBand), header);
  header[4] = static_cast<unsigned char>(printWidth & 0xFF);
  header[5] = static_cast<unsigned char>((printWidth >> 8) & 0xFF);
  uint64_t firstRow = 0;
  uint32_t rowsLeft = printRows;
  while (rowsLeft != 0) {
    if (IsCancelRequested(job)) return;
    const uint32_t n = std::min(rowsLeft, kRasterBandRows);
    header[6] = static_cast<unsigned char>(n);
    header[7] = 0;
    WriteCommand({{header, sizeof header},
                  {pageBuffer + firstRow * printWidth, static_cast<size_t>(n) * printWidth}},
                 job);
    rowsLeft -= n;
    firstRow += n;
  }
}

bool SendColumnBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                     const JobContext& job) {
  const size_t bandBytes = static_cast<size_t>(kColumnBandRows) * printWidth;
  // One byte at least, so that a zero-width page is not taken for a failure.
  PageBuffer bandRows(static_cast<unsigned char*>(std::malloc(std::max<size_t>(bandBytes, 1))));
  PageBuffer bandColumns(static_cast<unsigned char*>(std::malloc(std::max<size_t>(bandBytes, 1))));
  if (!bandRows || !bandColumns) return false;

  unsigned char header[sizeof CmdColumnBand];
  std::copy(std::begin(CmdColumnBand), std::end(CmdColumnBand), header);
  const uint64_t dots = static_cast<uint64_t>(printWidth) * 8;
  header[3] = static_cast<unsigned char>(dots & 0xFF);
  header[4] = static_cast<unsigned char>((dots >> 8) & 0xFF);

  uint64_t firstRow = 0;
  uint32_t rowsLeft = printRows;
  while (rowsLeft != 0) {
    if (IsCancelRequested(job)) break;
    const uint32_t g = std::min(rowsLeft, kColumnBandRows);
    // Every column byte is rewritten by the transposition, so only the rows
    // below the page's last row need clearing.
    const size_t copied = static_cast<size_t>(g) * printWidth;
    std::memcpy(bandRows.get(), pageBuffer + firstRow * printWidth, copied);
    std::memset(bandRows.get() + copied, 0, bandBytes - copied);
    TransposeBand(bandRows.get(), printWidth, bandColumns.get());
    WriteCommand({{header, sizeof header}, {bandColumns.get(), bandBytes}}, job);
    WriteCommand(CmdBandFeed, sizeof CmdBandFeed, job);
    rowsLeft -= g;
    firstRow += g;
  }
  return true;
}

bool SendPageBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                   const JobContext& job) {
  if (job.options->printerSpeedSel == 1)
    return SendColumnBands(pageBuffer, printWidth, printRows, job);
  SendRasterBands(pageBuffer, printWidth, printRows, job);
  return true;
}
