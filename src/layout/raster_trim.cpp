// Cutting the pages of a continuous roll to the rows that carry ink, so that
// a page laid out on metres of roll prints as long as its content.
#include <cups/raster.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "jobcontrol/jobcontrol.h"
#include "layout/layout.h"
#include "pageoutput/pageoutput.h"

InkedRows FindInkedRows(const unsigned char* page, uint32_t bytesPerLine, uint32_t rows) {
  uint32_t first = 0;
  while (first < rows && IsBlankRow(page + size_t{first} * bytesPerLine, bytesPerLine)) ++first;
  uint32_t end = rows;
  while (end > first && IsBlankRow(page + size_t{end - 1} * bytesPerLine, bytesPerLine)) --end;
  return {first, end - first};
}

bool TrimRasterStream(int inputFd, int outputFd) {
  RasterHandle input(cupsRasterOpen(inputFd, CUPS_RASTER_READ));
  RasterHandle output(cupsRasterOpen(outputFd, CUPS_RASTER_WRITE_COMPRESSED));
  if (!input || !output) return false;
  cups_page_header2_t header;
  while (cupsRasterReadHeader2(input.get(), &header)) {
    const size_t pageBytes = size_t{header.cupsBytesPerLine} * header.cupsHeight;
    if (header.cupsBytesPerLine == 0 || pageBytes > kMaxPageBytes) return false;
    const uint32_t height = header.cupsHeight;
    // At least one row, for the blank row that stands in for an empty page.
    std::unique_ptr<unsigned char, decltype(&free)> page(
        static_cast<unsigned char*>(
            calloc(std::max<size_t>(pageBytes, header.cupsBytesPerLine), 1)),
        &free);
    if (!page) return false;
    uint32_t rowsRead = 0;
    while (rowsRead < height &&
           cupsRasterReadPixels(input.get(),
                                page.get() + size_t{rowsRead} * header.cupsBytesPerLine,
                                header.cupsBytesPerLine) == header.cupsBytesPerLine)
      ++rowsRead;

    InkedRows inked = FindInkedRows(page.get(), header.cupsBytesPerLine, rowsRead);
    // A raster page cannot be empty: a blank page keeps one blank row.
    if (inked.count == 0) inked = {0, 1};
    header.cupsHeight = inked.count;
    header.PageSize[1] =
        static_cast<unsigned>((uint64_t{inked.count} * 72 + header.HWResolution[1] - 1) /
                              (header.HWResolution[1] ? header.HWResolution[1] : 72));
    header.cupsPageSize[1] = static_cast<float>(header.PageSize[1]);
    header.ImagingBoundingBox[1] = 0;
    header.ImagingBoundingBox[3] = header.PageSize[1];
    header.cupsImagingBBox[1] = 0;
    header.cupsImagingBBox[3] = header.cupsPageSize[1];
    if (!cupsRasterWriteHeader2(output.get(), &header)) return false;
    const unsigned char* rows = page.get() + size_t{inked.first} * header.cupsBytesPerLine;
    if (cupsRasterWritePixels(output.get(), const_cast<unsigned char*>(rows),
                              inked.count * header.cupsBytesPerLine) == 0)
      return false;
    if (rowsRead < height) break;  // the input ended inside the page
  }
  return true;
}
