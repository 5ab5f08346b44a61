// Page output: the printable width and length of a page, and its encoding as
// printer image bands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jobcontrol/jobcontrol.h"

// Band commands; the count bytes are filled in per page or per band.
inline constexpr unsigned char CmdRasterBand[] = {0x1D, 0x76, 0x30, 0x00, 0, 0, 0, 0};
inline constexpr unsigned char CmdColumnBand[] = {0x1B, 0x2A, 0x21, 0, 0};
inline constexpr unsigned char CmdBandFeed[] = {0x1B, 0x4A, 0x15};

inline constexpr uint32_t kRasterBandRows = 8;
inline constexpr uint32_t kColumnBandRows = 24;

// The widest rows that the image headers can state.
inline constexpr uint32_t kMaxRasterBandWidth = 0xFFFF;      // bytes
inline constexpr uint32_t kMaxColumnBandWidth = 0xFFFF / 8;  // bytes (65528 dots)

// The printable width of a row: cupsBytesPerLine cut to the model's limit.
uint32_t ClampPrintWidth(int32_t modelNumber, uint32_t cupsBytesPerLine);

// The printable width for the job's image mode: also cut to what its band
// header can state.
uint32_t PrintableWidth(int32_t modelNumber, int32_t printerSpeedSel, uint32_t cupsBytesPerLine);

// 1 when the length bytes at row are all zero (also for length 0), else 0.
int IsBlankRow(const unsigned char* row, size_t length);

// Drops the blank rows at the bottom of the page, as read (rows
// cupsBytesPerLine apart); stops early on cancellation.
uint32_t TrimBlankRows(const unsigned char* pageBuffer, uint32_t cupsBytesPerLine,
                       uint32_t printWidth, uint32_t printRows,
                       const JobContext& job = FilterJob());

// Packs the first printRows rows printWidth bytes apart, in place.
void CompactRows(unsigned char* pageBuffer, uint32_t cupsBytesPerLine, uint32_t printWidth,
                 uint32_t printRows);

// Sends the packed page as bands in the job's image mode. False when the
// image could not be sent for lack of memory; nothing was written then.
bool SendPageBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                   const JobContext& job = FilterJob());

// GS v 0 bands of up to 8 rows, straight out of the page buffer.
void SendRasterBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                     const JobContext& job = FilterJob());

// ESC * 33 bands of 24 rows, each followed by a feed. False when the work
// buffers could not be allocated.
bool SendColumnBands(const unsigned char* pageBuffer, uint32_t printWidth, uint32_t printRows,
                     const JobContext& job = FilterJob());

// Turns 24 rows of printWidth bytes into 8 * printWidth columns of 3 bytes.
void TransposeBand(const unsigned char* bandRows, uint32_t printWidth, unsigned char* bandColumns);
