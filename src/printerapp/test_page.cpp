// The self test page, from the printer's web page: what the printer is and
// how it is set, under a millimetre ruler across the printable width, as
// one receipt.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "layout/layout.h"
#include "printerapp/printerapp.h"

namespace {

// Builds the receipt as a 1-bit bitmap in memory, then writes it to a temporary PWG raster file
// whose name goes back in the caller's buffer. Ruler rows come first, then a blank gap, then the
// drawn text, all with the same bytes per line, so the page height follows from the bitmap's size.
// The text is put together from the receipt model and the printer's defaults. An unknown model,
// failed drawing or failed write gives a null pointer, and a partly written file is deleted.
constexpr int kDotsPerMm = 8;  // at 203 dpi

// A ruler across the width: a tick every millimetre, longer every 5 and
// 10 mm, on a line along its foot.
std::vector<unsigned char> RulerRows(uint32_t widthDots, uint32_t bytesPerLine) {
  constexpr uint32_t kRows = 40;
  std::vector<unsigned char> rows(size_t{bytesPerLine} * kRows, 0);
  auto dot = [&](uint32_t x, uint32_t y) {
    // The leftmost dot is the highest bit of its byte: x = 10 sets 0x20 in byte 1 of the row.
    rows[size_t{y} * bytesPerLine + x / 8] |= static_cast<unsigned char>(0x80 >> (x & 7));
  };
  for (uint32_t x = 0; x < widthDots; ++x)
    for (uint32_t y = kRows - 3; y < kRows; ++y) dot(x, y);
  for (uint32_t mm = 0; mm * kDotsPerMm < widthDots; ++mm) {
    // Row 0 is the top, so ticks rise from the foot: 40 rows at 10 mm, 26 at 5 mm, 13 elsewhere.
    // Ten is tested first because its multiples also divide by 5.
    const uint32_t length = mm % 10 == 0 ? kRows : mm % 5 == 0 ? kRows * 2 / 3 : kRows / 3;
    const uint32_t x = mm * kDotsPerMm;
    for (uint32_t y = kRows - length; y < kRows; ++y) {
      dot(x, y);
      if (x + 1 < widthDots) dot(x + 1, y);
    }
  }
  return rows;
}

std::string TestPageText(pappl_printer_t* printer, const ReceiptModel& model) {
  char line[512];
  std::string text = std::string(model.description) + "\nSelf test\n\n";
  // One decimal in integer arithmetic, cut rather than rounded: 420 dots give 52 and 4 * 10 / 8 =
  // 5, so 52.5 mm.
  std::snprintf(line, sizeof line, "Printable width %d.%d mm, %d dots at 203 dpi\n",
                model.widthDots / kDotsPerMm, model.widthDots % kDotsPerMm * 10 / kDotsPerMm,
                model.widthDots);
  text += line;
  text += "Ruler above: a tick every mm, long every 10 mm\n\n";
  if (const char* uri = papplPrinterGetDeviceURI(printer)) text += std::string("Device ") + uri + "\n";
  text += "Printer application " HALVORN_VERSION "\n\nDefaults:\n";
  ipp_t* attrs = VendorDefaults(printer);
  for (const char* name : kVendorAttrs) {
    // Emptied for each name, so a default that is not found prints blank instead of the previous
    // value.
    char value[256] = "";
    const std::string defaultName = std::string(name) + "-default";
    if (ipp_attribute_t* attr = ippFindAttribute(attrs, defaultName.c_str(), IPP_TAG_ZERO))
      ippAttributeString(attr, value, sizeof value);
    std::snprintf(line, sizeof line, "  %s: %s\n", name + 8, value);  // without "halvorn-"
    text += line;
  }
  ippDelete(attrs);
  text += "\nEnd of the self test\n";
  return text;
}

}  // namespace

const char* ReceiptTestPage(pappl_printer_t* printer, char* buffer, size_t size) {
  const ReceiptModel* model = FindReceiptModel(papplPrinterGetDriverName(printer));
  if (!model) return nullptr;
  const uint32_t bytesPerLine = static_cast<uint32_t>(model->widthDots + 7) / 8;
  std::vector<unsigned char> page = RulerRows(static_cast<uint32_t>(model->widthDots), bytesPerLine);
  page.resize(page.size() + size_t{bytesPerLine} * 2 * kDotsPerMm, 0);  // 2 mm of space

  TextGeometry geometry;
  geometry.dpi = 203;
  geometry.widthDots = static_cast<uint32_t>(model->widthDots);
  geometry.continuous = true;
  geometry.pageRows = 4000;
  geometry.cellDots = geometry.dpi / 17.0;
  geometry.lineDots = geometry.dpi / 8.0;
  // For 576 dots, 576 / (203 / 17) is 48.2, so 48 columns; the small addend keeps a whole quotient
  // from being truncated to one less.
  geometry.columns = static_cast<uint32_t>(geometry.widthDots / geometry.cellDots + 1e-6);
  const std::string text = TestPageText(printer, *model);
  const bool drawn = DrawTextPages(
      DecodeText(reinterpret_cast<const unsigned char*>(text.data()), text.size()), geometry,
      bytesPerLine, [&](const unsigned char* rows, uint32_t rowCount) {
        page.insert(page.end(), rows, rows + size_t{bytesPerLine} * rowCount);
        return true;
      });
  if (!drawn) return nullptr;

  // A PWG raster file for PAPPL to print as a job of its own; it removes
  // the file once the job is done.
  std::snprintf(buffer, size, "%s/halvorn-test-page-XXXXXX.pwg", papplGetTempDir());
  // The 4 is the length of ".pwg". The X's are replaced in buffer itself, and a name cut short by
  // size fails here.
  const int fd = mkstemps(buffer, 4);
  if (fd < 0) return nullptr;
  RasterHandle raster(cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG));
  cups_page_header2_t header{};
  std::snprintf(header.MediaClass, sizeof header.MediaClass, "PwgRaster");
  header.HWResolution[0] = header.HWResolution[1] = 203;
  // Counts the padding bits too: 420 dots take 53 bytes, so the width is 424 and agrees with
  // cupsBytesPerLine.
  header.cupsWidth = bytesPerLine * 8;
  header.cupsHeight = static_cast<unsigned>(page.size() / bytesPerLine);
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
  header.cupsBytesPerLine = bytesPerLine;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsColorSpace = CUPS_CSPACE_K;
  header.cupsNumColors = 1;
  header.PageSize[0] = header.cupsWidth * 72 / 203;
  header.PageSize[1] = header.cupsHeight * 72 / 203;
  const bool written =
      raster && cupsRasterWriteHeader2(raster.get(), &header) &&
      cupsRasterWritePixels(raster.get(), page.data(), static_cast<unsigned>(page.size())) ==
          page.size();
  // The raster stream writes through fd, so it is closed before the descriptor.
  raster.reset();
  close(fd);
  if (!written) {
    unlink(buffer);
    return nullptr;
  }
  return buffer;
}
