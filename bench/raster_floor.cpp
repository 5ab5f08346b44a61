// The benchmark's floor: reads a raster stream with libcups, headers and
// every row, and throws it away. No filter can do less.
#include <cups/raster.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  cups_raster_t* raster = cupsRasterOpen(0, CUPS_RASTER_READ);
  if (!raster) return 1;
  cups_page_header2_t header;
  std::vector<unsigned char> row;
  uint64_t checksum = 0;
  while (cupsRasterReadHeader2(raster, &header)) {
    row.resize(header.cupsBytesPerLine);
    for (uint32_t r = 0; r < header.cupsHeight; ++r) {
      if (cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine) == 0) break;
      checksum += row[0];
    }
  }
  cupsRasterClose(raster);
  return checksum == 1 ? 2 : 0;  // keeps the reads from being optimized away
}
