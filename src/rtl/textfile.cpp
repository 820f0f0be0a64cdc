#include "rtl/textfile.h"

#include <array>
#include <cerrno>

#include "rtl/ioresult.h"
#include "rtl/sys.h"

namespace rtl {

namespace detail {
namespace {
constexpr std::array<IntText, 2 * kIntTextMax + 1> MakeIntText() {
    std::array<IntText, 2 * kIntTextMax + 1> table{};
    for (int32_t v = -kIntTextMax; v <= kIntTextMax; ++v) {
        IntText& e = table[static_cast<size_t>(v + kIntTextMax)];
        char digits[7] = {};
        int n = 0;
        for (int32_t a = v < 0 ? -v : v; n == 0 || a > 0; a /= 10) digits[n++] = static_cast<char>('0' + a % 10);
        int k = 0;
        if (v < 0) e.text[k++] = '-';
        while (n > 0) e.text[k++] = digits[--n];
        e.len = static_cast<unsigned char>(k);
    }
    return table;
}
}  // namespace
constinit const std::array<IntText, 2 * kIntTextMax + 1> int_text = MakeIntText();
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
