// Buffered text files for output, replaced atomically.
//
// The new content is written to a file without a name (or, where the file
// system cannot do that, to a hidden one) in the target's directory and put
// in place under the name only by the close. Until then an older file of
// that name stays as it was; after a failure the new content is dropped.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "rtl/atomicfile.h"

namespace rtl {

struct TextFile {
    // The text goes to the file system in whole blocks, each at a multiple
    // of the block size in the file: the page cache then takes them in large
    // pieces (bench/compare). The slack holds what crosses a block's end.
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kSlack = 64;
    AtomicFile file;  // the target's name and the new content
    size_t len = 0;   // less than kBlock between calls
    char buf[kBlock + kSlack];
};

// Names `t`; nothing is touched yet.
void TextFileAssign(TextFile& t, std::string name);

// Prepares the replacement of the file: refuses (code 5) a directory of
// that name and an existing file that may not be written (no write bit
// set, or no write access), then creates the new, still empty content.
// Pending code on failure: the refusal's own.
void TextFileRewrite(TextFile& t);

// Appends text; a full block goes to the file system.
void TextWrite(TextFile& t, std::string_view text);
// Appends CR LF.
void TextWriteLn(TextFile& t);

// Hands the buffer to the file system; false when it refused the block,
// which is dropped, its code left pending.
bool TextFileFlushBlock(TextFile& t);

// Once the buffer holds a whole block or more: hands the block to the file
// system and keeps the rest. False as TextFileFlushBlock.
bool TextFileSpill(TextFile& t);

// Hands over the rest, closes, and puts the new file in place under its
// name with normal permissions. Pending code on failure; the old file then
// stays as it was.
void TextFileClose(TextFile& t);

// Drops the content of a file that was never closed; for the exit.
void TextFileDiscardUnfinished();

namespace detail {
inline constexpr int32_t kIntTextMax = 4095;
struct IntText {
    char text[7];
    unsigned char len;
};
extern const std::array<IntText, 2 * kIntTextMax + 1> int_text;
// The same texts followed by a blank: a cell of a grid.
extern const std::array<IntText, 2 * kIntTextMax + 1> cell_text;
}  // namespace detail

// A cell's text of at most 7 characters with its length, copied as one
// 8-byte word: the grids' loops write a cell with one store.
using CellText = detail::IntText;
static_assert(sizeof(CellText) == 8);

// Writes `e` at `p` (which needs room for 8 bytes) and returns its end.
inline char* PutCellText(char* p, const CellText& e) {
    std::memcpy(p, &e, sizeof e);
    return p + e.len;
}

// Writes `v` in decimal at `p`, with a minus sign when negative, and returns
// the end; `p` must have room for 11 characters beyond the 8 of a table entry.
// The values of a grid come from a table (bench: value formatting).
inline char* FormatInt(char* p, int32_t v) {
    if (v >= -detail::kIntTextMax && v <= detail::kIntTextMax) {
        const detail::IntText& e = detail::int_text[v + detail::kIntTextMax];
        std::memcpy(p, &e, sizeof e);
        return p + e.len;
    }
    return std::to_chars(p, p + 16, v).ptr;
}

// Appends `n` cells, each in decimal followed by a blank. Stops at a block
// the file system refused, its code left pending.
void TextWriteCells(TextFile& t, const int32_t* cells, size_t n);

// The cells' texts by their 16-bit word, each made on first use (0 until
// then): a run touches only the pages of the words it meets.
using WordCellTexts = std::array<uint64_t, 65536>;

// The same for `n` little-endian 16-bit words, each cell the word's entry
// in `value` (65 536 of them): a grid written straight from its file.
// `texts` keeps the texts made from `value`, for all calls with it.
void TextWriteWordCells(TextFile& t, const unsigned char* words, size_t n, const int16_t* value,
                        WordCellTexts& texts);

// Appends one character.
inline void TextWriteChar(TextFile& t, char c) {
    t.buf[t.len++] = c;
    if (t.len == TextFile::kBlock) TextFileSpill(t);
}

// Appends an integer in decimal, with a minus sign when negative.
inline void TextWriteInt(TextFile& t, int32_t v) {
    static_assert(TextFile::kSlack >= 19, "room for FormatInt");
    t.len = static_cast<size_t>(FormatInt(t.buf + t.len, v) - t.buf);
    if (t.len >= TextFile::kBlock) TextFileSpill(t);
}

}  // namespace rtl
