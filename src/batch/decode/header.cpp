/*
 * Turns the text that opens a composite, up to byte 3, into a Header, and writes a header's time,
 * precision, interval and summary back as text. ParseHeader reads the first 17 characters by
 * position, then walks the tokens behind them: KnownAt picks a token from the table, MatchValue
 * reads its value, and what neither accepts is kept as an unknown token with free text.
 * FreeTextEnd calls KnownAt again to find where such text stops, so the token table decides both
 * what is read and where free text ends.
 */
#include "batch/decode/header.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace batch {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Reads the number at `p` (after blanks); false when there is none or it
// does not fit.
bool Number(std::string_view s, size_t& p, int64_t& value) {
    // Works on a copy of the position, so a failed read leaves `p` where it was; `value` may be
    // overwritten all the same. From "  900x900" it takes 900 and leaves `p` at the x.
    size_t q = p;
    while (q < s.size() && s[q] == ' ') ++q;
    size_t start = q;
    value = 0;
    while (q < s.size() && IsDigit(s[q]) && q - start < 12) value = value * 10 + (s[q++] - '0');
    // At most 12 digits are taken, which 64 bits hold easily; a 13th digit refuses the number
    // rather than cutting it in two.
    if (q == start || (q < s.size() && IsDigit(s[q]))) return false;
    p = q;
    return true;
}

// Checks neither the length nor that the characters are digits: the caller must have made sure of
// both.
int Digits(std::string_view s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
}

// The form of the value behind a token's name, which selects the branch of MatchValue.
enum class Kind { Number, Exponent, Digit, Grid, Counted, Text };
struct Token {
    std::string_view name;
    Kind kind;
};
// Longest names first where one begins another.
constexpr Token kTokens[] = {{"INT", Kind::Number}, {"BY", Kind::Number},  {"VS", Kind::Number},
                             {"SW", Kind::Text},    {"PR", Kind::Exponent}, {"GP", Kind::Grid},
                             {"VV", Kind::Number},  {"MF", Kind::Number},  {"QN", Kind::Number},
                             {"MS", Kind::Counted}, {"ST", Kind::Counted}, {"U", Kind::Digit}};

// `second` is filled for a grid only (the columns), `text` for a counted list only; `text` points
// into the header's bytes and owns nothing.
struct Value {
    int64_t number = 0, second = 0;
    std::string_view text;
};

// Whether the known token `t` with a well-formed value stands at `p`; on
// success `end` is the position after its value (a free text ends at once,
// its caller finds its end).
bool MatchValue(std::string_view s, size_t p, const Token& t, Value& v, size_t& end) {
    if (s.substr(p, t.name.size()) != t.name) return false;
    size_t q = p + t.name.size();
    switch (t.kind) {
        case Kind::Number:
            if (!Number(s, q, v.number)) return false;
            break;
        case Kind::Exponent: {
            while (q < s.size() && s[q] == ' ') ++q;
            if (q + 1 >= s.size() || s[q] != 'E' || (s[q + 1] != '+' && s[q + 1] != '-')) return false;
            bool negative = s[q + 1] == '-';
            q += 2;
            // The digit is tested first because Number would skip blanks: "E-02" gives -2, but "E-
            // 2" is no match.
            if (q >= s.size() || !IsDigit(s[q]) || !Number(s, q, v.number)) return false;
            if (negative) v.number = -v.number;
            break;
        }
        case Kind::Digit:
            if (q >= s.size() || !IsDigit(s[q])) return false;
            v.number = s[q++] - '0';
            break;
        case Kind::Grid:
            // Blanks may stand before either number, as Number skips them, but not before the x.
            if (!Number(s, q, v.number) || q >= s.size() || s[q] != 'x') return false;
            ++q;
            if (!Number(s, q, v.second)) return false;
            break;
        case Kind::Counted: {
            // A count of the bytes that follow, then the list in <...>.
            int64_t count;
            if (!Number(s, q, count) || q >= s.size() || s[q] != '<') return false;
            size_t close = s.find('>', q);
            if (close == std::string_view::npos) return false;
            // The count runs from the '<' itself. For "<a,b>" a count of 5 ends right after the
            // '>', and 7 takes two more bytes along. A count beyond the end of the header is
            // ignored in favour of the '>'.
            size_t stop = static_cast<size_t>(count) <= s.size() - q ? q + static_cast<size_t>(count) : close + 1;
            // A count too small, such as 3 for "<a,b>", is stretched to the '>', so the text
            // always holds the whole list.
            if (stop <= close) stop = close + 1;
            v.text = s.substr(q, stop - q);
            q = stop;
            break;
        }
        case Kind::Text:
            break;
    }
    end = q;
    return true;
}

// The known token standing at `p`, if any.
const Token* KnownAt(std::string_view s, size_t p, Value& v, size_t& end) {
    // A known name with a malformed value does not match, so ParseHeader files it under the
    // unknown tokens instead of refusing the header.
    for (const Token& t : kTokens)
        if (t.kind != Kind::Text ? MatchValue(s, p, t, v, end) : s.substr(p, t.name.size()) == t.name) {
            if (t.kind == Kind::Text) end = p + t.name.size();
            return &t;
        }
    return nullptr;
}

// The end of a free text that starts at `p`: the next known token, or for
// the value of an unknown token also the next name of two capitals that
// follows no letter.
size_t FreeTextEnd(std::string_view s, size_t p, bool stop_at_names) {
    for (size_t q = p; q < s.size(); ++q) {
        if (!IsUpper(s[q])) continue;
        Value v;
        size_t end;
        // Tested before the look at the preceding letter: a known token ends the text even in the
        // middle of a word.
        if (KnownAt(s, q, v, end)) return q;
        // Keeps the later capitals of a longer word from passing for the start of a name.
        bool after_letter = q > 0 && (IsUpper(s[q - 1]) || (s[q - 1] >= 'a' && s[q - 1] <= 'z'));
        if (stop_at_names && !after_letter && q + 1 < s.size() && IsUpper(s[q + 1])) return q;
    }
    return s.size();
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

void SetSites(Header& h, std::string_view text) {
    h.site_text = std::string(text);
    h.sites.clear();
    // MatchValue hands over text that begins with '<' and contains a '>', so the length taken
    // between them cannot wrap around.
    size_t open = text.find('<'), close = text.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos) return;
    std::string_view list = text.substr(open + 1, close - open - 1);
    while (!Trim(list).empty()) {
        size_t comma = list.find(',');
        std::string_view site = Trim(list.substr(0, comma));
        // Empty entries are dropped: "<a,,b >" gives the two sites a and b.
        if (!site.empty()) h.sites.emplace_back(site);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

// Returns "" on success, else the reason for refusal. `h` is reset first, and after a refusal
// holds whatever was read up to that point.
std::string ParseHeader(std::string_view bytes, Header& h) {
    h = Header{};
    size_t etx = bytes.substr(0, kMaxHeaderBytes).find('\x03');
    if (etx == std::string_view::npos)
        return bytes.size() < kMaxHeaderBytes ? "header: no end (byte 3)"
                                              : "header: no end (byte 3) within " + std::to_string(kMaxHeaderBytes) + " bytes";
    std::string_view s = bytes.substr(0, etx);
    h.length = etx + 1;
    // Must come before the fixed positions are read, since Digits checks nothing itself.
    if (!LooksLikeComposite(s)) return "header: not a composite header";
    h.product = std::string(s.substr(0, 2));
    h.day = Digits(s, 2, 2);
    h.hour = Digits(s, 4, 2);
    h.minute = Digits(s, 6, 2);
    h.radar_id = std::string(s.substr(8, 5));
    h.month = Digits(s, 13, 2);
    h.year = 2000 + Digits(s, 15, 2);
    if (!IsCalendarDay(h.year, h.month, h.day) || h.hour > 23 || h.minute > 59)
        return "header: impossible time " + std::string(s.substr(2, 6)) + " " + std::string(s.substr(13, 4));

    // Each branch moves `p` forward, which is what ends the loop. When a token is repeated, its
    // last value stands.
    for (size_t p = 17; p < s.size();) {
        if (s[p] == ' ') {
            ++p;
            continue;
        }
        Value v;
        size_t end;
        const Token* t = KnownAt(s, p, v, end);
        if (t == nullptr) {
            // A token nobody knows yet: its letters, then text to the next known one.
            size_t name_end = p;
            while (name_end < s.size() && IsUpper(s[name_end])) ++name_end;
            // A character that is no capital becomes a name of its own, so that the walk still
            // advances.
            if (name_end == p) ++name_end;
            size_t value_end = FreeTextEnd(s, name_end, true);
            h.unknown.emplace_back(std::string(s.substr(p, name_end - p)),
                                   std::string(Trim(s.substr(name_end, value_end - name_end))));
            p = value_end;
            continue;
        }
        std::string_view name = t->name;
        if (t->kind == Kind::Text) {
            size_t text_end = FreeTextEnd(s, end, false);
            h.software = std::string(Trim(s.substr(end, text_end - end)));
            p = text_end;
            continue;
        }
        // Anything above 1000000000 becomes -1 so that it fits 32 bits; BY, VV, MF and QN take the
        // 64-bit number instead.
        int32_t small = v.number > 1000000000 ? -1 : static_cast<int32_t>(v.number);
        if (name == "BY") h.size = v.number;
        else if (name == "VS") h.version = small;
        else if (name == "PR") {
            // Values are counts times 10^PR in 64 bits: far beyond any product's.
            if (v.number < -9 || v.number > 9) return "header: impossible precision PR";
            // The range is tested on the 64-bit number because `small` would hide a huge exponent
            // as -1, which is within range.
            h.precision = small;
        }
        else if (name == "INT") h.interval = small;
        else if (name == "U") h.unit = small;
        else if (name == "GP") {
            if (v.number > 100000 || v.second > 100000) return "header: impossible grid GP";
            // Rows and columns are set together, so Describe may read the columns once it has seen
            // rows. The limit above keeps both within an int.
            h.rows = static_cast<int>(v.number);
            h.cols = static_cast<int>(v.second);
        } else if (name == "VV") h.vv = v.number;
        else if (name == "MF") h.mf = v.number;
        else if (name == "QN") h.qn = v.number;
        else if (name == "MS") SetSites(h, v.text);
        else if (name == "ST") h.stations = std::string(v.text);
        p = end;
    }
    return {};
}

// The base time only; a forecast's lead time is added by Describe.
int64_t EpochMinutes(const Header& h) {
    return CivilDays(h.year, h.month, h.day) * 1440 + h.hour * 60 + h.minute;
}

std::string IsoTime(const Header& h) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", h.year, h.month, h.day, h.hour, h.minute);
    return text;
}

std::string PrecisionText(int pr) {
    char text[16];
    // The sign is written apart from the magnitude so that two digits remain: -2 gives "E-02", 0
    // gives "E+00".
    std::snprintf(text, sizeof text, "E%c%02d", pr < 0 ? '-' : '+', std::abs(pr));
    return text;
}

// The number is printed unconverted; only the word for its unit changes. Without an interval the
// text is empty.
std::string IntervalText(const Header& h, const char* minutes, const char* days) {
    if (!h.interval) return "";
    return std::to_string(*h.interval) + " " + (IntervalInDays(h) ? days : minutes);
}

std::string Describe(const Header& h) {
    auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::string out;
    out += "product: " + h.product + "\n";
    out += "time: " + IsoTime(h) + "\n";
    // A forecast's values hold for the base time plus the lead.
    if (h.vv) {
        // Adding in minutes and converting back carries over midnight and month ends: 23:50 plus
        // 30 minutes is 00:20 on the next day.
        auto t = static_cast<time_t>((EpochMinutes(h) + *h.vv) * 60);
        struct tm tm;
        gmtime_r(&t, &tm);
        char valid[40];
        // gmtime_r counts years from 1900 and months from 0.
        std::snprintf(valid, sizeof valid, "%04d-%02d-%02dT%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min);
        out += "lead time: " + std::to_string(*h.vv) + " min (valid " + valid + ")\n";
    }
    out += "interval: " + (h.interval ? IntervalText(h, "min", "days") : std::string("-")) + "\n";
    out += "precision: " + (h.precision ? PrecisionText(*h.precision) : std::string("-")) + "\n";
    out += "format version: " + opt(h.version) + "\n";
    out += "grid: " + (h.rows ? std::to_string(*h.rows) + " rows x " + std::to_string(*h.cols) + " columns" : std::string("-")) +
           "\n";
    out += "sites: " + std::to_string(h.sites.size());
    // A blank before the first site, commas before the others, as in "sites: 2 a,b"; with no sites
    // the line ends at the 0.
    for (size_t i = 0; i < h.sites.size(); ++i) out += (i == 0 ? " " : ",") + h.sites[i];
    out += "\n";
    out += "size: " + (h.size ? std::to_string(*h.size) + " bytes" : std::string("-")) + " (header " +
           std::to_string(h.length) + " bytes)\n";
    return out;
}

}  // namespace batch
