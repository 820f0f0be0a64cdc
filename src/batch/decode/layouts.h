// The cell layouts other than two-byte words, each decoded into rows x cols
// little-endian words of the RADOLAN layout, southern row first (see
// composite.h). Each decoder checks everything it reads: a hostile stream
// gives a reason, never a write outside `out`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "batch/decode/header.h"

namespace batch {

// One byte per cell, southern row first: the byte's value; 249 clutter,
// 250 and 255 no data.
void ExpandBytes(const unsigned char* cells, size_t n, unsigned char* out);

// Run-length lines of class values, the northern line first. Each line: its
// number (+16, counting on from 16 after 255), the offset of its first run
// (+16; each 255 before it adds 239), then one byte per run (high nibble the
// length, low nibble the class) up to a line feed; the byte 4 ends the data.
// Cells no run covers are no data. "" or the reason.
std::string DecodeRunLength(std::string_view data, int rows, int cols, unsigned char* out);

// DWD's ASCII grid of hourly RW sums: exactly the header of the 900 x 900
// sphere grid in metres, NODATA_value -1, then 810 000 integers in 0.1 mm,
// the northern row first. "" or the reason.
std::string ReadDwdAscii(std::string_view text, unsigned char* out);

// The time of DWD's ASCII grid named `name` (RW_YYYYMMDD-HHMM.asc): the
// header it stands for (RW, 60 minutes, E-01). "" or the reason.
std::string DwdAsciiHeader(std::string_view name, Header& h);

inline constexpr int kDwdAsciiRows = 900, kDwdAsciiCols = 900;

}  // namespace batch
