// The text header of a composite, read by its tokens.
//
// A header is the fixed opening (product, day-hour-minute, radar id,
// month-year) followed by tokens in any order, ended by the first byte 3.
// Token values have no fixed columns: a number may be padded with blanks,
// a free text (SW, tokens nobody knows yet) runs to the next known token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/input/calendar.h"
#include "batch/input/kinds.h"

namespace batch {

struct Header {
    std::string product;  // two characters: "RW", "%J"
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // UTC
    std::string radar_id;
    std::optional<int64_t> size;      // BY: bytes of the whole composite
    std::optional<int> version;       // VS
    std::string software;             // SW
    std::optional<int> precision;     // PR: the exponent, -1 for E-01
    std::optional<int> interval;      // INT, minutes
    std::optional<int> unit;          // U
    std::optional<int> rows, cols;    // GP, rows first
    std::optional<int64_t> vv, mf, qn;
    std::vector<std::string> sites;   // MS
    std::string site_text;            // MS, as written
    std::string stations;             // ST, as written
    std::vector<std::pair<std::string, std::string>> unknown;
    // Of what is made of many composites: how (CF cell_methods, "" for
    // that of the product) and more metadata items.
    std::string cell_methods;
    std::vector<std::pair<std::string, std::string>> items;
    size_t length = 0;  // bytes up to and including the byte 3
};

// Reads the header at the start of `bytes`. Returns an empty string, or
// the reason in plain words; `h` is then unspecified.
std::string ParseHeader(std::string_view bytes, Header& h);

// The time of the header in ISO 8601, UTC: 2014-08-10T20:50Z.
std::string IsoTime(const Header& h);
// Minutes since 1970-01-01 00:00 UTC.
int64_t EpochMinutes(const Header& h);

// The precision PR as the header writes it: "E-01", "E+00".
std::string PrecisionText(int pr);

// Whether INT counts days (the unit item U1) rather than minutes.
inline bool IntervalInDays(const Header& h) { return h.unit.value_or(0) == 1; }

// INT with its unit: "60 " + `minutes`, or "1 " + `days` under U1; "" without INT.
std::string IntervalText(const Header& h, const char* minutes, const char* days);

// The header as lines "key: value", for --info.
std::string Describe(const Header& h);

}  // namespace batch
