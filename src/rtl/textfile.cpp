#include "rtl/textfile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>

#include "rtl/ioresult.h"
#include "rtl/sys.h"

namespace rtl {

namespace detail {
namespace {
constexpr std::array<IntText, 2 * kIntTextMax + 1> MakeIntText(bool blank) {
    std::array<IntText, 2 * kIntTextMax + 1> table{};
    for (int32_t v = -kIntTextMax; v <= kIntTextMax; ++v) {
        IntText& e = table[static_cast<size_t>(v + kIntTextMax)];
        char digits[7] = {};
        int n = 0;
        for (int32_t a = v < 0 ? -v : v; n == 0 || a > 0; a /= 10) digits[n++] = static_cast<char>('0' + a % 10);
        int k = 0;
        if (v < 0) e.text[k++] = '-';
        while (n > 0) e.text[k++] = digits[--n];
        if (blank) e.text[k++] = ' ';
        e.len = static_cast<unsigned char>(k);
    }
    return table;
}
}  // namespace
constinit const std::array<IntText, 2 * kIntTextMax + 1> int_text = MakeIntText(false);
constinit const std::array<IntText, 2 * kIntTextMax + 1> cell_text = MakeIntText(true);
}  // namespace detail

namespace {

TextFile* unfinished = nullptr;

}  // namespace

void TextFileAssign(TextFile& t, std::string name) {
    t.file.name = std::move(name);
    t.file.fd = -1;
    t.file.temp.clear();
    t.len = 0;
}

void TextFileRewrite(TextFile& t) {
    int err = AtomicCreate(t.file, t.file.name);
    if (err != 0) return SetIOErrno(err, t.file.name);
    t.len = 0;
    unfinished = &t;
}

void TextWrite(TextFile& t, std::string_view text) {
    while (!text.empty()) {
        size_t k = std::min(text.size(), TextFile::kBlock - t.len);
        std::memcpy(t.buf + t.len, text.data(), k);
        t.len += k;
        text.remove_prefix(k);
        if (t.len == TextFile::kBlock) TextFileSpill(t);
    }
}

void TextWriteLn(TextFile& t) { TextWrite(t, "\r\n"); }

namespace {

// Appends `n` cells, `put(i, p)` writing cell i at p followed by a blank
// and returning its end, in runs that fit the buffer. Stops at a block the
// file system refused, its code left pending.
template <typename Put>
void WriteCells(TextFile& t, size_t n, Put put) {
    // The most one cell takes: 11 characters of an int32 and its blank (the
    // 8-byte store of a table entry stays within them).
    constexpr size_t kCellRoom = 12;
    static_assert(TextFile::kSlack >= kCellRoom);
    size_t i = 0;
    while (i < n) {
        // Enough cells to reach the block's end, the last one into the slack.
        size_t k = std::min(n - i, (TextFile::kBlock - t.len) / kCellRoom + 1);
        char* p = t.buf + t.len;
        for (size_t end = i + k; i != end; ++i) p = put(i, p);
        t.len = static_cast<size_t>(p - t.buf);
        if (t.len >= TextFile::kBlock && !TextFileSpill(t)) return;
    }
}

// Writes `v` and its blank at `p`, which has room for 12 characters.
char* PutCell(char* p, int32_t v) {
    if (v >= -detail::kIntTextMax && v <= detail::kIntTextMax) [[likely]]
        return PutCellText(p, detail::cell_text[static_cast<size_t>(v + detail::kIntTextMax)]);
    p = std::to_chars(p, p + 11, v).ptr;
    *p++ = ' ';
    return p;
}

// An entry of WordCellTexts: a CellText as one word, so that the loop loads,
// tests and stores it once.
uint64_t AsWord(const CellText& e) {
    uint64_t w;
    std::memcpy(&w, &e, sizeof w);
    return w;
}
size_t LengthOf(uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) return w >> 56;
    return w & 0xFF;
}

}  // namespace

void TextWriteCells(TextFile& t, const int32_t* cells, size_t n) {
    WriteCells(t, n, [cells](size_t i, char* p) { return PutCell(p, cells[i]); });
}

void TextWriteWordCells(TextFile& t, const unsigned char* words, size_t n, const int16_t* value,
                        WordCellTexts& texts) {
    WriteCells(t, n, [&](size_t i, char* p) {
        uint16_t word;
        std::memcpy(&word, words + 2 * i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = static_cast<uint16_t>(word << 8 | word >> 8);
        uint64_t e = texts[word];
        if (e == 0) [[unlikely]] {
            int32_t v = value[word];
            if (v < -detail::kIntTextMax || v > detail::kIntTextMax) return PutCell(p, v);
            e = texts[word] = AsWord(detail::cell_text[static_cast<size_t>(v + detail::kIntTextMax)]);
        }
        std::memcpy(p, &e, sizeof e);
        return p + LengthOf(e);
    });
}

bool TextFileFlushBlock(TextFile& t) {
    int err = sys::WriteAll(t.file.fd, t.buf, t.len);
    t.len = 0;
    if (err != 0) SetIOErrno(err, t.file.name);
    return err == 0;
}

bool TextFileSpill(TextFile& t) {
    int err = sys::WriteAll(t.file.fd, t.buf, TextFile::kBlock);
    t.len -= TextFile::kBlock;
    std::memcpy(t.buf, t.buf + TextFile::kBlock, t.len);
    if (err != 0) SetIOErrno(err, t.file.name);
    return err == 0;
}

void TextFileClose(TextFile& t) {
    if (!TextFileFlushBlock(t)) return;
    int err = AtomicCommit(t.file);
    if (err != 0) return SetIOErrno(err, t.file.name);
    unfinished = nullptr;
}

void TextFileDiscardUnfinished() {
    if (unfinished == nullptr) return;
    AtomicDiscard(unfinished->file);
    unfinished = nullptr;
}

}  // namespace rtl
