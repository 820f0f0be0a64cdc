// The ASCII grid of a composite: the six header lines, then every cell
// followed by a blank, northern row first, all values on one line.
//
// The text is made block by block in a small buffer of the caller's and
// handed to a sink, so that a grid never exists whole in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "batch/decode/composite.h"
#include "rtl/textfile.h"

namespace batch {

// Takes one block; returns 0 or the errno of the failure, which ends the grid.
using BlockSink = int (*)(void* context, const char* data, size_t n);

inline constexpr size_t kGridBlock = 65536;

// Writes the grid of `c` through `sink`, in blocks of at most kGridBlock
// bytes made in `buf` (kGridBlock bytes). Returns 0 or the sink's errno.
// The cells of words come from the table of their texts (WordTexts).
int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context);

// The same text, each cell formatted on its own: what the table is made
// from, and the grid of a rule whose texts do not fit a table entry.
int WriteAsciiGridPerCell(const Composite& c, const GridOptions& options, char* buf, BlockSink sink,
                          void* context);

// The text of every pixel word's cell with its blank by the cell rule of
// `options` and the transform `physical`, indexed by the word: in entries
// of 8 bytes where every text fits (the counts, the products' physical
// values), else of 16.
struct WideCellText {
    char text[15];
    unsigned char len;
};
struct WordTextTable {
    std::unique_ptr<std::array<rtl::CellText, 65536>> narrow;
    std::unique_ptr<std::array<WideCellText, 65536>> wide;
};

// The table of that rule, made on first use and kept for the run (512 KiB
// or 1 MiB each, at most kWordTextTables of them: 16 MiB; another rule then
// has none), or null where some cell's text is longer than 15 bytes. From
// any thread.
const WordTextTable* WordTexts(const GridOptions& options, const Physical& physical);
inline constexpr size_t kWordTextTables = 16;

// A physical value held as `units` of 10^-decimals as decimal text with
// exactly `decimals` digits after the point, at `p`; returns its end.
// Inline: the grid's loop over every cell calls it.
inline char* FormatUnits(char* p, int64_t units, int decimals) {
    // A zero is zero: no "-0.0".
    if (units < 0) *p++ = '-';
    uint64_t v = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    char digits[24];
    char* end = digits + sizeof digits;
    char* q = end;
    do *--q = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    auto n = static_cast<size_t>(end - q), d = static_cast<size_t>(decimals > 0 ? decimals : 0);
    if (d > 0 && n <= d) {
        *p++ = '0';
        *p++ = '.';
        for (size_t i = n; i < d; ++i) *p++ = '0';
        std::memcpy(p, q, n);
        return p + n;
    }
    std::memcpy(p, q, n - d);
    p += n - d;
    if (d == 0) return p;
    *p++ = '.';
    std::memcpy(p, q + n - d, d);
    return p + d;
}

// The NODATA_VALUE of a grid written with `options`.
int NodataValue(const GridOptions& options);

}  // namespace batch
