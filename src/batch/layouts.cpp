/*
 * Turns three cell layouts (one byte per cell, run-length lines, DWD's ASCII grid) into one form:
 * two bytes per cell, low byte first, with the no-data word where a cell has no value. The
 * run-length and ASCII readers put the first line they read into the last row of the output, while
 * ExpandBytes keeps the order it finds. The caller provides an output buffer for the whole grid;
 * the two readers return "" or a reason, and after a reason the buffer may be partly filled. An
 * ASCII grid carries no time, so DwdAsciiHeader builds its header from the file name.
 */
#include "batch/layouts.h"

#include <array>
#include <cstdint>

#include "batch/composite.h"

namespace batch {

namespace {

// `k` counts cells, not bytes. Writing byte by byte gives the same output on a host of either byte
// order and needs no aligned buffer.
void Put(unsigned char* out, size_t k, uint16_t word) {
    out[2 * k] = static_cast<unsigned char>(word & 0xFF);
    out[2 * k + 1] = static_cast<unsigned char>(word >> 8);
}

// One lookup replaces the tests for special bytes in each cell: 249 becomes the clutter word, 250
// and 255 the no-data word, and the other values stay as they are.
constexpr std::array<uint16_t, 256> MakeByteWords() {
    std::array<uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = static_cast<uint16_t>(b);
    t[249] = kClutterWord;
    t[250] = kNodataWord;
    t[255] = kNodataWord;
    return t;
}
constexpr std::array<uint16_t, 256> kByteWords = MakeByteWords();

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The next blank-separated token of `s` from `p`.
std::string_view NextToken(std::string_view s, size_t& p) {
    while (p < s.size() && IsBlank(s[p])) ++p;
    size_t start = p;
    while (p < s.size() && !IsBlank(s[p])) ++p;
    // At the end of the text this is an empty token with `p` at the end, which ReadDwdAscii
    // reports as a header that ends.
    return s.substr(start, p - start);
}

// Compares without regard to the case of ASCII letters, whatever the locale.
bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string Shown(std::string_view token) {
    return token.size() <= 24 ? std::string(token) : std::string(token.substr(0, 24)) + "...";
}

}  // namespace

// `out` takes 2 * n bytes and must not overlap `cells`: the output runs ahead of the input and
// would overwrite cells not yet read.
void ExpandBytes(const unsigned char* cells, size_t n, unsigned char* out) {
    for (size_t k = 0; k < n; ++k) Put(out, k, kByteWords[cells[k]]);
}

std::string DecodeRunLength(std::string_view data, int rows, int cols, unsigned char* out) {
    size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // The loop below writes nothing but runs, so lines and columns the data leaves out must hold
    // no-data beforehand.
    for (size_t k = 0; k < cells; ++k) Put(out, k, kNodataWord);
    auto byte = [&](size_t p) { return static_cast<unsigned char>(data[p]); };
    size_t p = 0;
    int next_line = 0;  // the first line a line number may name
    for (;;) {
        if (p >= data.size()) return "run-length data: no end (byte 4)";
        if (byte(p) == 4) return "";
        unsigned b = byte(p++);
        if (b < 16) return "run-length data: line number byte " + std::to_string(b) + " (below 16)";
        // Line numbers count 0..239 and then start again: the line is the
        // first one from `next_line` on with that remainder.
        int low = static_cast<int>(b) - 16;
        // The inner % can give a negative remainder in C++, hence + 240 and the second %. With
        // next_line 250 and byte 20, low is 4, (4 - 10) % 240 is -6, which becomes 234, and the
        // line is 484, whose remainder is 4 again.
        int line = next_line + ((low - next_line % 240) % 240 + 240) % 240;
        if (line >= rows)
            return "run-length data: line " + std::to_string(line) + " beyond the " + std::to_string(rows) + " lines";
        next_line = line + 1;
        std::string where = "run-length data: line " + std::to_string(line);
        size_t col = 0;
        for (;;) {
            if (p >= data.size()) return where + ": no line end";
            unsigned o = byte(p++);
            if (o < 16) return where + ": offset byte " + std::to_string(o) + " (below 16)";
            // Byte 255 adds 239 and says that another offset byte follows: column 300 is 255 then
            // 77, 239 + 61. An offset of exactly 239 needs 255 then 16. An offset equal to `cols`
            // is allowed and leaves no room for a run.
            col += o - 16;
            if (col > static_cast<size_t>(cols))
                return where + ": offset " + std::to_string(col) + " beyond the " + std::to_string(cols) + " columns";
            if (o != 255) break;
        }
        size_t row_start = static_cast<size_t>(rows - 1 - line) * static_cast<size_t>(cols);
        for (;;) {
            if (p >= data.size() || byte(p) == 4) return where + ": no line end";
            unsigned r = byte(p++);
            // Ten would otherwise be a run of length zero, so the line end cannot be mistaken for
            // cells: a run of at least one cell has a byte of 16 or more.
            if (r == '\n') break;
            size_t run = r >> 4;
            // Checked before writing, which keeps each run inside its row and the buffer. Byte
            // 0x53 is five cells of value 3.
            if (col + run > static_cast<size_t>(cols))
                return where + ": a run past the " + std::to_string(cols) + " columns";
            for (size_t i = 0; i < run; ++i) Put(out, row_start + col + i, static_cast<uint16_t>(r & 15));
            col += run;
        }
    }
}

std::string ReadDwdAscii(std::string_view text, unsigned char* out) {
    struct Item {
        const char* key;
        const char* value;
    };
    // The one header DWD writes: the 900 x 900 sphere grid in metres.
    static constexpr Item kHeader[] = {{"ncols", "900"},           {"nrows", "900"},     {"xllcorner", "-523462"},
                                       {"yllcorner", "-4658645"}, {"cellsize", "1000"}, {"NODATA_value", "-1"}};
    size_t p = 0;
    // Keys are compared without case, values as text: a cellsize written 1000.0 is refused, as are
    // the same items in another order.
    for (const Item& item : kHeader) {
        std::string_view key = NextToken(text, p), value = NextToken(text, p);
        if (!SameWord(key, item.key) || value != item.value)
            return "ASCII grid: header " + (key.empty() ? std::string("ends") : Shown(key) + " " + Shown(value)) +
                   " where " + item.key + " " + item.value + " must be: not the grid of DWD's RW";
    }
    size_t cells = static_cast<size_t>(kDwdAsciiRows) * kDwdAsciiCols;
    const char* s = text.data();
    const char* const end = s + text.size();
    const char* q = s + p;
    for (int row = kDwdAsciiRows - 1; row >= 0; --row) {
        unsigned char* w = out + 2 * static_cast<size_t>(row) * kDwdAsciiCols;
        for (int col = 0; col < kDwdAsciiCols; ++col, w += 2) {
            // Most cells are "0" or "-1" after one blank: taken at once.
            if (end - q >= 4 && q[0] == ' ') {
                if (q[1] == '0' && IsBlank(q[2])) {
                    w[0] = w[1] = 0;
                    // Stops on the blank after the value, which serves as the leading blank of the
                    // next cell, so a row of zeros stays on this short path.
                    q += 2;
                    continue;
                }
                if (q[1] == '-' && q[2] == '1' && IsBlank(q[3])) {
                    w[0] = kNodataWord & 0xFF;
                    w[1] = kNodataWord >> 8;
                    q += 3;
                    continue;
                }
            }
            while (q < end && IsBlank(*q)) ++q;
            const char* start = q;
            bool negative = q < end && *q == '-';
            q += negative;
            // At most five digits: the value is checked below, no overflow.
            uint32_t v = 0;
            const char* digits = q;
            while (q < end && IsDigit(*q) && q - digits < 5) v = v * 10 + static_cast<uint32_t>(*q++ - '0');
            // The cell's number in the order of the text, from 0, which is also how many values
            // were read before it.
            size_t k = static_cast<size_t>(kDwdAsciiRows - 1 - row) * kDwdAsciiCols + static_cast<size_t>(col);
            if (q == start) return "ASCII grid: " + std::to_string(k) + " of " + std::to_string(cells) + " values";
            // Refuses a lone minus, trailing characters, any negative but -1 and counts above
            // 4095. Of 123456 five digits are read, and the sixth is then caught as something that
            // is no blank.
            if (q == digits || (q < end && !IsBlank(*q)) || (negative && v != 1) || v > 4095) {
                const char* stop = start;
                while (stop < end && !IsBlank(*stop)) ++stop;
                return "ASCII grid: value " + Shown({start, static_cast<size_t>(stop - start)}) + " (cell " +
                       std::to_string(k) + "): not -1 nor a count of 0.1 mm up to 4095";
            }
            uint16_t word = negative ? kNodataWord : static_cast<uint16_t>(v);
            w[0] = static_cast<unsigned char>(word & 0xFF);
            w[1] = static_cast<unsigned char>(word >> 8);
        }
    }
    p = static_cast<size_t>(q - s);
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p != text.size()) return "ASCII grid: more than " + std::to_string(cells) + " values";
    return "";
}

bool NamedLikeDwdAscii(std::string_view name) {
    bool shaped = name.size() == 20 && name.substr(0, 3) == "RW_" && name[11] == '-' && name.substr(16) == ".asc";
    // `shaped` stands before the index, so a name of another length is never read past its end.
    for (size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}) shaped = shaped && IsDigit(name[i]);
    return shaped;
}

std::string DwdAsciiHeader(std::string_view name, Header& h) {
    h = Header{};
    if (!NamedLikeDwdAscii(name)) return "ASCII grid named " + std::string(name) + ": not RW_YYYYMMDD-HHMM.asc, no time";
    auto num = [&](size_t at, size_t n) {
        // Does no check of its own: NamedLikeDwdAscii has already shown that these positions hold
        // digits.
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (name[at + i] - '0');
        return v;
    };
    h.product = "RW";
    h.year = num(3, 4);
    h.month = num(7, 2);
    h.day = num(9, 2);
    h.hour = num(12, 2);
    h.minute = num(14, 2);
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (h.month < 1 || h.month > 12 || h.day < 1 || h.day > kDays[h.month - 1] || h.hour > 23 || h.minute > 59)
        return "ASCII grid named " + std::string(name) + ": impossible time";
    // Neither the name nor the text is asked for these: they are the same for each such grid and
    // match the one header and the counts of 0.1 mm that ReadDwdAscii accepts.
    h.radar_id = "10000";
    h.precision = -1;
    h.interval = 60;
    h.rows = kDwdAsciiRows;
    h.cols = kDwdAsciiCols;
    return "";
}

}  // namespace batch
