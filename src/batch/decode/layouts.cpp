#include "batch/decode/layouts.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "batch/decode/composite.h"

namespace batch {

namespace {

void Put(unsigned char* out, size_t k, uint16_t word) {
    out[2 * k] = static_cast<unsigned char>(word & 0xFF);
    out[2 * k + 1] = static_cast<unsigned char>(word >> 8);
}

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
    return s.substr(start, p - start);
}

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

constexpr std::array<bool, 256> MakeBlanks() {
    std::array<bool, 256> t{};
    for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kBlank = MakeBlanks();

// Eight no-data words, as they lie in the composite.
constexpr unsigned char kNodataRun[16] = {
    kNodataWord & 0xFF, kNodataWord >> 8, kNodataWord & 0xFF, kNodataWord >> 8, kNodataWord & 0xFF, kNodataWord >> 8,
    kNodataWord & 0xFF, kNodataWord >> 8, kNodataWord & 0xFF, kNodataWord >> 8, kNodataWord & 0xFF, kNodataWord >> 8,
    kNodataWord & 0xFF, kNodataWord >> 8, kNodataWord & 0xFF, kNodataWord >> 8};

// One cell of a DWD ASCII grid at `q`, which is a blank with 8 bytes
// readable from it: exactly one blank, then -1 or one to five digits up to
// 4095, then a blank. Its word, `length` the bytes up to that last blank;
// -1 for anything else (more blanks, a bad value), left to the checked loop.
// The digits are found and converted in one 64-bit word, without a branch
// on their number.
int ParseWideCell(const char* q, unsigned& length) {
    if constexpr (std::endian::native != std::endian::little) {
        return -1;
    } else {
        uint64_t bytes;
        std::memcpy(&bytes, q, 8);
        constexpr uint64_t kOnes = 0x0101010101010101;
        uint64_t values = bytes ^ (kOnes * '0');  // digits become 0..9
        // The top bit of each byte that is no digit.
        uint64_t other = ((((values & (kOnes * 0x7F)) + kOnes * 0x76) | values) & (kOnes * 0x80));
        bool negative = static_cast<unsigned char>(q[1]) == '-';
        unsigned skip = 8 + 8 * negative;  // the blank, and the sign
        unsigned n = static_cast<unsigned>(std::countr_zero(other >> skip)) / 8;  // digits
        if (n - 1 > 4) return -1;
        unsigned after = skip + 8 * n;
        if (!kBlank[(bytes >> after) & 0xFF]) return -1;
        // The digits, the first in the lowest byte, moved to the top bytes:
        // the eight-digit number with leading zeros, in three multiplications.
        uint64_t d = ((values >> skip) & ((uint64_t{1} << (8 * n)) - 1)) << (64 - 8 * n);
        d = d * 10 + (d >> 8);
        d = (((d & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
             (((d >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >> 32;
        if (d > 4095 || (negative && d != 1)) return -1;
        length = after / 8;
        return negative ? kNodataWord : static_cast<int>(d);
    }
}

// The same, values of one or two digits (most that are not 0) taken
// byte by byte first: a third of the wide path's instructions.
int ParseCell(const char* q, unsigned& length) {
    auto digit = [q](int i) { return static_cast<unsigned>(static_cast<unsigned char>(q[i])) - '0'; };
    unsigned a = digit(1), b = digit(2);
    if (a <= 9 && b > 9) {
        if (!kBlank[static_cast<unsigned char>(q[2])]) return -1;
        length = 2;
        return static_cast<int>(a);
    }
    if (a <= 9 && digit(3) > 9) {
        if (!kBlank[static_cast<unsigned char>(q[3])]) return -1;
        length = 3;
        return static_cast<int>(10 * a + b);
    }
    return ParseWideCell(q, length);
}

std::string Shown(std::string_view token) {
    return token.size() <= 24 ? std::string(token) : std::string(token.substr(0, 24)) + "...";
}

}  // namespace

void ExpandBytes(const unsigned char* cells, size_t n, unsigned char* out) {
    for (size_t k = 0; k < n; ++k) Put(out, k, kByteWords[cells[k]]);
}

std::string DecodeRunLength(std::string_view data, int rows, int cols, unsigned char* out) {
    size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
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
            col += o - 16;
            if (col > static_cast<size_t>(cols))
                return where + ": offset " + std::to_string(col) + " beyond the " + std::to_string(cols) + " columns";
            if (o != 255) break;
        }
        size_t row_start = static_cast<size_t>(rows - 1 - line) * static_cast<size_t>(cols);
        for (;;) {
            if (p >= data.size() || byte(p) == 4) return where + ": no line end";
            unsigned r = byte(p++);
            if (r == '\n') break;
            size_t run = r >> 4;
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
    for (const Item& item : kHeader) {
        std::string_view key = NextToken(text, p), value = NextToken(text, p);
        if (!SameWord(key, item.key) || value != item.value)
            return "ASCII grid: header " + (key.empty() ? std::string("ends") : Shown(key) + " " + Shown(value)) +
                   " where " + item.key + " " + item.value + " must be: not the grid of DWD's RW";
    }
    size_t cells = static_cast<size_t>(kDwdAsciiRows) * kDwdAsciiCols;
    const char* s = text.data();
    const char* const end = s + text.size();
    // Every cell is read after a blank: the header's last token ended at one
    // (or at the end), and so does each cell.
    const char* q = s + p;
    for (int row = kDwdAsciiRows - 1; row >= 0; --row) {
        unsigned char* w = out + 2 * static_cast<size_t>(row) * kDwdAsciiCols;
        for (int col = 0; col < kDwdAsciiCols;) {
            // The usual cells, while 32 bytes are left to look at: runs of
            // eight or four "0" or "-1" at once, else one cell in 64-bit
            // arithmetic.
            // Either takes only what the checked loop below takes alike.
            if (end - q >= 32) {
                // Runs are of "0" and "-1": other cells go to the word at once.
                bool run = q[1] == '0' || q[1] == '-';
                if (run && col + 8 <= kDwdAsciiCols) {
                    if (std::memcmp(q, " 0 0 0 0 0 0 0 0", 16) == 0 && kBlank[static_cast<unsigned char>(q[16])]) {
                        std::memset(w, 0, 16);
                        w += 16, q += 16, col += 8;
                        continue;
                    }
                    if (std::memcmp(q, " -1 -1 -1 -1 -1 -1 -1 -1", 24) == 0 && kBlank[static_cast<unsigned char>(q[24])]) {
                        std::memcpy(w, kNodataRun, 16);
                        w += 16, q += 24, col += 8;
                        continue;
                    }
                }
                if (run && col + 4 <= kDwdAsciiCols) {
                    if (std::memcmp(q, " 0 0 0 0", 8) == 0 && kBlank[static_cast<unsigned char>(q[8])]) {
                        std::memset(w, 0, 8);
                        w += 8, q += 8, col += 4;
                        continue;
                    }
                    if (std::memcmp(q, " -1 -1 -1 -1", 12) == 0 && kBlank[static_cast<unsigned char>(q[12])]) {
                        std::memcpy(w, kNodataRun, 8);
                        w += 8, q += 12, col += 4;
                        continue;
                    }
                }
                unsigned length = 0;
                int word = ParseCell(q, length);
                if (word >= 0) {
                    w[0] = static_cast<unsigned char>(word & 0xFF);
                    w[1] = static_cast<unsigned char>(word >> 8);
                    w += 2, q += length, ++col;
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
            size_t k = static_cast<size_t>(kDwdAsciiRows - 1 - row) * kDwdAsciiCols + static_cast<size_t>(col);
            if (start == end) return "ASCII grid: " + std::to_string(k) + " of " + std::to_string(cells) + " values";
            if (q == digits || (q < end && !IsBlank(*q)) || (negative && v != 1) || v > 4095) {
                const char* stop = start;
                while (stop < end && !IsBlank(*stop)) ++stop;
                return "ASCII grid: value " + Shown({start, static_cast<size_t>(stop - start)}) + " (cell " +
                       std::to_string(k) + "): not -1 nor a count of 0.1 mm up to 4095";
            }
            uint16_t word = negative ? kNodataWord : static_cast<uint16_t>(v);
            w[0] = static_cast<unsigned char>(word & 0xFF);
            w[1] = static_cast<unsigned char>(word >> 8);
            w += 2, ++col;
        }
    }
    p = static_cast<size_t>(q - s);
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p != text.size()) return "ASCII grid: more than " + std::to_string(cells) + " values";
    return "";
}

std::string DwdAsciiHeader(std::string_view name, Header& h) {
    h = Header{};
    if (!NamedLikeDwdAscii(name)) return "ASCII grid named " + std::string(name) + ": not RW_YYYYMMDD-HHMM.asc, no time";
    auto num = [&](size_t at, size_t n) {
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
    if (!IsCalendarDay(h.year, h.month, h.day) || h.hour > 23 || h.minute > 59)
        return "ASCII grid named " + std::string(name) + ": impossible time";
    h.radar_id = "10000";
    h.precision = -1;
    h.interval = 60;
    h.rows = kDwdAsciiRows;
    h.cols = kDwdAsciiCols;
    return "";
}

}  // namespace batch
