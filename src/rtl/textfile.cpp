#include "rtl/textfile.h"

#include <array>
#include <algorithm>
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
        if (t.len == sizeof t.buf) TextFileFlushBlock(t);
        size_t k = std::min(text.size(), sizeof t.buf - t.len);
        std::memcpy(t.buf + t.len, text.data(), k);
        t.len += k;
        text.remove_prefix(k);
    }
}

void TextWriteLn(TextFile& t) { TextWrite(t, "\r\n"); }

void TextWriteCells(TextFile& t, const int32_t* cells, size_t n) {
    // The most one cell takes: 11 characters of an int32, its blank, and the
    // 8-byte store of a table entry.
    constexpr size_t kCellRoom = 12;
    while (n > 0) {
        size_t k = std::min(n, (sizeof t.buf - t.len) / kCellRoom);
        if (k == 0) {
            if (!TextFileFlushBlock(t)) return;
            continue;
        }
        char* p = t.buf + t.len;
        for (const int32_t* end = cells + k; cells != end; ++cells) {
            int32_t v = *cells;
            if (v >= -detail::kIntTextMax && v <= detail::kIntTextMax) [[likely]]
                p = PutCellText(p, detail::cell_text[static_cast<size_t>(v + detail::kIntTextMax)]);
            else {
                p = std::to_chars(p, p + 11, v).ptr;
                *p++ = ' ';
            }
        }
        t.len = static_cast<size_t>(p - t.buf);
        n -= k;
    }
}

bool TextFileFlushBlock(TextFile& t) {
    int err = sys::WriteAll(t.file.fd, t.buf, t.len);
    t.len = 0;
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
