// Page geometry: the printable width of a page, the blank rows dropped at its
// bottom, and the packing of its rows at the printable width.
#include <algorithm>
#include <cstring>

#include "jobcontrol/jobcontrol.h"
#include "pageoutput/pageoutput.h"

namespace {

struct ModelWidthLimit {
  int32_t modelNumber;
  uint32_t widestRow;  // bytes
};

constexpr ModelWidthLimit modelWidthLimits[] = {{1002, 48}, {1003, 72}, {1004, 102}, {1005, 203}};

}  // namespace

uint32_t ClampPrintWidth(int32_t modelNumber, uint32_t cupsBytesPerLine) {
  for (const ModelWidthLimit& limit : modelWidthLimits)
    if (limit.modelNumber == modelNumber) return std::min(cupsBytesPerLine, limit.widestRow);
  return cupsBytesPerLine;
}

uint32_t PrintableWidth(int32_t modelNumber, int32_t printerSpeedSel, uint32_t cupsBytesPerLine) {
  const uint32_t headerLimit = printerSpeedSel == 1 ? kMaxColumnBandWidth : kMaxRasterBandWidth;
  return std::min(ClampPrintWidth(modelNumber, cupsBytesPerLine), headerLimit);
}

int IsBlankRow(const unsigned char* row, size_t length) {
  if (length == 0) return 1;
  // Zero first byte, and every byte equal to the one before it: all zero.
  // memcmp compares a word or a vector at a time and stops at a difference.
  return row[0] == 0 && std::memcmp(row, row + 1, length - 1) == 0 ? 1 : 0;
}

uint32_t TrimBlankRows(const unsigned char* pageBuffer, uint32_t cupsBytesPerLine,
                       uint32_t printWidth, uint32_t printRows, const JobContext& job) {
  while (printRows > 0) {
    if (IsCancelRequested(job)) break;
    const uint64_t offset = static_cast<uint64_t>(printRows - 1) * cupsBytesPerLine;
    if (IsBlankRow(pageBuffer + offset, printWidth) != 1) break;
    --printRows;
  }
  return printRows;
}

void CompactRows(unsigned char* pageBuffer, uint32_t cupsBytesPerLine, uint32_t printWidth,
                 uint32_t printRows) {
  if (printWidth == cupsBytesPerLine || printRows < 2 || printWidth == 0) return;
  for (uint64_t k = 1; k < printRows; ++k)
    std::memmove(pageBuffer + k * printWidth, pageBuffer + k * cupsBytesPerLine, printWidth);
}
