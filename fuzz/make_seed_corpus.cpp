// Writes the fuzzer's seed corpus: real raster streams made with libcups,
// each behind the byte that picks the printer setting.
#include <cups/raster.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds small raster streams in temporary files and writes each into the folder named on the
// command line, behind one byte that the fuzz target reduces to an index into its kSettings table.
// Page descriptions go through Stream, which returns the finished bytes, then through Save, which
// puts the byte in front; two streams are altered in between. Reordering kSettings changes what
// these seeds exercise.
struct Page {
  unsigned bytesPerLine, height;
  bool writeRows;
};

std::vector<unsigned char> Stream(const std::vector<Page>& pages, cups_mode_t mode) {
  char path[] = "/tmp/halvorn-seed-XXXXXX";
  const int fd = mkstemp(path);
  // The open descriptor keeps the file alive without its name, so it is gone once closed.
  unlink(path);
  cups_raster_t* raster = cupsRasterOpen(fd, mode);
  // The fixed seed, set anew in each call, makes every run produce the same dots.
  std::mt19937 random(7);
  for (const Page& page : pages) {
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    std::strcpy(header.MediaClass, "PwgRaster");
    header.HWResolution[0] = header.HWResolution[1] = 203;
    header.cupsWidth = page.bytesPerLine * 8;
    header.cupsHeight = page.height;
    header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
    header.cupsBytesPerLine = page.bytesPerLine;
    header.cupsColorSpace = CUPS_CSPACE_K;
    header.cupsNumColors = 1;
    // Dots become points, rounded down: 72 bytes are 576 dots, which at 203 dpi give 204 points.
    header.PageSize[0] = page.bytesPerLine * 8 * 72 / 203;
    header.PageSize[1] = page.height * 72 / 203;
    cupsRasterWriteHeader2(raster, &header);
    if (!page.writeRows) continue;
    std::vector<unsigned char> row(page.bytesPerLine);
    for (unsigned r = 0; r < page.height; ++r) {
      // Text-like runs of dots with blank lines between them and at the bottom.
      const bool blank = r % 12 >= 9 || r + 5 >= page.height;
      // ANDing two draws sets about one bit in four. On a 40-row page everything from row 33 down
      // is blank, which gives the trimming of blank rows something to remove.
      for (unsigned char& b : row) b = blank ? 0 : static_cast<unsigned char>(random() & random());
      cupsRasterWritePixels(raster, row.data(), page.bytesPerLine);
    }
  }
  cupsRasterClose(raster);
  std::vector<unsigned char> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
  close(fd);
  return bytes;
}

void Save(const std::string& folder, const std::string& name, unsigned char setting,
          std::vector<unsigned char> stream) {
  stream.insert(stream.begin(), setting);
  FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (!file) return;
  std::fwrite(stream.data(), 1, stream.size(), file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  Save(folder, "one-page", 0, Stream({{72, 40, true}}, CUPS_RASTER_WRITE));
  Save(folder, "one-page-compressed-columns", 1,
       Stream({{80, 50, true}}, CUPS_RASTER_WRITE_COMPRESSED));
  Save(folder, "three-pages-compressed", 2,
       Stream({{16, 30, true}, {40, 9, true}, {3, 26, true}}, CUPS_RASTER_WRITE_COMPRESSED));
  Save(folder, "two-pages-columns-blank-space", 3,
       Stream({{9, 25, true}, {1, 48, true}}, CUPS_RASTER_WRITE));
  std::vector<unsigned char> truncated = Stream({{48, 60, true}}, CUPS_RASTER_WRITE_COMPRESSED);
  // The cut falls among the rows, so reading stops partway down the page.
  truncated.resize(truncated.size() * 2 / 3);
  Save(folder, "truncated-page", 4, truncated);
  Save(folder, "no-pages", 5, Stream({}, CUPS_RASTER_WRITE));
  // 4096 * 1000 bytes exceed the fuzzer's limit of 262144, so the header alone gets the page
  // refused.
  Save(folder, "page-too-large", 0, Stream({{4096, 1000, false}}, CUPS_RASTER_WRITE));
  Save(folder, "pwg-page", 1, Stream({{26, 30, true}}, CUPS_RASTER_WRITE_PWG));
  // A compressed page whose header claims rows of 2 GiB: libcups then asks
  // for a row buffer that large.
  std::vector<unsigned char> huge = Stream({{16, 4, true}}, CUPS_RASTER_WRITE_COMPRESSED);
  const uint32_t hugeRow = 0x7FFFFFF0;
  // The header follows the stream's four-byte sync word uncompressed, so field offsets count from
  // byte 4.
  std::memcpy(huge.data() + 4 + offsetof(cups_page_header2_t, cupsBytesPerLine), &hugeRow, 4);
  // The product wraps in 32 bits to 0xFFFFFF80.
  const uint32_t hugeWidth = hugeRow * 8;
  std::memcpy(huge.data() + 4 + offsetof(cups_page_header2_t, cupsWidth), &hugeWidth, 4);
  Save(folder, "huge-row-compressed", 2, huge);
  return 0;
}
