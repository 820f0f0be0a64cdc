/*
 * Turns a decoded composite into cells, flag bytes and metadata for the output files. GridCells
 * and GridFlags take one of two sources: the field of 32-bit counts if the composite has one, else
 * its two-byte words, read row by row. Both place rows by the same rule, so cells and flags match
 * when called with the same north_first. The header functions build on each other: IsAmount
 * decides the cell methods, and the valid time and interval length give the start and end times.
 */
#include "batch/decode/cells.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "cell_table.h"

namespace batch {

void Int16Row(const Composite& c, const GridOptions& o, int row_from_south, int16_t* out) {
    size_t cols = static_cast<size_t>(c.geo->cols);
    const unsigned char* w = c.words + 2 * static_cast<size_t>(row_from_south) * cols;
    for (size_t col = 0; col < cols; ++col, w += 2) {
        uint16_t word = ReadWord(w);
        // Passes the composite's own no-value bits, so that for products that add the clutter bit
        // to them such cells become NoData here too, unless the legacy rule is chosen.
        out[col] = Cell(word, o, c.physical.nan_bits);
    }
}

void FlagsRow(const Composite& c, int row_from_south, uint8_t* out) {
    size_t cols = static_cast<size_t>(c.geo->cols);
    const unsigned char* w = c.words + 2 * static_cast<size_t>(row_from_south) * cols;
    // The flags are the top four bits of the word, hence of its second byte: 0x20 there gives 2,
    // no data. The low byte need not be read.
    for (size_t col = 0; col < cols; ++col, w += 2) out[col] = static_cast<uint8_t>(w[1] >> 4);
}

std::vector<float> PhysicalTable(const Physical& p) {
    std::vector<float> table(4096);
    // Indexes below 4096 carry no flag bits, so no entry is negated; PhysicalRow computes words
    // with the sign bit directly.
    for (uint16_t v = 0; v < 4096; ++v) table[v] = PhysicalValue(p, v);
    return table;
}

void PhysicalRow(const Composite& c, const std::vector<float>& table, int row_from_south, float* out) {
    size_t cols = static_cast<size_t>(c.geo->cols);
    const unsigned char* w = c.words + 2 * static_cast<size_t>(row_from_south) * cols;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint16_t nan_bits = c.physical.nan_bits;
    for (size_t col = 0; col < cols; ++col, w += 2) {
        uint16_t word = ReadWord(w);
        // The sign bit negates the count, before any offset: rare, so not tabled.
        float v = (word & kSignBit) ? PhysicalValue(c.physical, word) : table[word & kCountBits];
        // The no-value test overrides the value already found, so a flagged cell is NaN whatever
        // its count or sign.
        out[col] = (word & nan_bits) ? nan : v;
    }
}

const void* GridCells(const Composite& c, const GridOptions& grid, bool north_first) {
    const Georef& g = *c.geo;
    size_t cells = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    // Rows are counted from the south: with north_first and 900 rows, row 0 is written at output
    // row 899 and row 899 at output row 0.
    auto at = [&](int row) { return static_cast<size_t>(north_first ? g.rows - 1 - row : row) * static_cast<size_t>(g.cols); };
    // Kept, so that each composite does not fault in megabytes of new pages.
    thread_local std::vector<int16_t> ints;
    thread_local std::vector<float> floats;
    // The field takes precedence over the words and over grid.physical: the result is then Float32
    // even if the options ask for integers.
    if (c.field != nullptr) {
        // Only ever written as physical values.
        floats.resize(cells);
        // Field values are 32-bit counts and can exceed the table of 4096, so each is computed, in
        // double, and rounded to float once at the end.
        const double scale = c.physical.scale(), offset = c.physical.offset();
        for (int row = 0; row < g.rows; ++row) {
            const int32_t* in = c.field + static_cast<size_t>(row) * static_cast<size_t>(g.cols);
            float* out = floats.data() + at(row);
            for (int col = 0; col < g.cols; ++col)
                out[col] = in[col] == kFieldNodata ? std::numeric_limits<float>::quiet_NaN()
                                                   : static_cast<float>(in[col] * scale + offset);
        }
        return floats.data();
    }
    if (grid.physical) {
        floats.resize(cells);
        // Built once per composite, so that the rows need a lookup instead of a division per cell.
        std::vector<float> table = PhysicalTable(c.physical);
        for (int row = 0; row < g.rows; ++row) PhysicalRow(c, table, row, floats.data() + at(row));
        return floats.data();
    }
    ints.resize(cells);
    for (int row = 0; row < g.rows; ++row) Int16Row(c, grid, row, ints.data() + at(row));
    return ints.data();
}

const uint8_t* GridFlags(const Composite& c, bool north_first) {
    const Georef& g = *c.geo;
    // Separate from the buffers in GridCells, so the cells and flags of one composite can be held
    // at the same time. The next call on this thread overwrites the flags.
    thread_local std::vector<uint8_t> flags;
    flags.resize(static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols));
    if (c.field != nullptr) {
        // No flags survive a sum; no data where there is no value.
        for (int row = 0; row < g.rows; ++row) {
            const int32_t* in = c.field + static_cast<size_t>(row) * static_cast<size_t>(g.cols);
            uint8_t* out = flags.data() + static_cast<size_t>(north_first ? g.rows - 1 - row : row) * static_cast<size_t>(g.cols);
            for (int col = 0; col < g.cols; ++col) out[col] = in[col] == kFieldNodata ? FlagsOf(kNodataBit) : 0;
        }
        return flags.data();
    }
    for (int row = 0; row < g.rows; ++row)
        FlagsRow(c, row, flags.data() + static_cast<size_t>(north_first ? g.rows - 1 - row : row) *
                                            static_cast<size_t>(g.cols));
    return flags.data();
}

int64_t IntervalMinutes(const Header& h) {
    // Widened to 64 bits before the multiplication. An interval of 2 days gives 2880, one of 60
    // minutes gives 60.
    return h.interval ? int64_t{*h.interval} * (IntervalInDays(h) ? 1440 : 1) : 0;
}

std::string IsoMinutes(int64_t minutes) {
    time_t t = static_cast<time_t>(minutes * 60);
    struct tm tm;
    // The reentrant form fills a local struct, so threads do not share a result. It counts years
    // from 1900 and months from 0, which the formatting below makes up for.
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    return text;
}

// Both conditions are needed: a precipitation product without an interval has nothing it was
// summed over.
bool IsAmount(const Header& h) { return PhysicalUnit(h.product) == "mm" && h.interval; }

std::string CellMethods(const Header& h) {
    // A text already in the header wins over the one derived from the product.
    if (!h.cell_methods.empty()) return h.cell_methods;
    return IsAmount(h) ? "time: sum" : "";
}

std::vector<std::pair<std::string, std::string>> HeaderItems(const Header& h) {
    std::vector<std::pair<std::string, std::string>> items;
    items.emplace_back("PRODUCT", h.product);
    // The end of the interval, with the lead added: a forecast based at 12:00 with a lead of 30
    // minutes and an interval of 5 has TIME 12:30 and TIME_START 12:25.
    items.emplace_back("TIME", IsoMinutes(ValidMinutes(h)));
    if (h.interval) {
        items.emplace_back("TIME_START", IsoMinutes(ValidMinutes(h) - IntervalMinutes(h)));
        char text[32];
        std::snprintf(text, sizeof text, IntervalInDays(h) ? "P%dD" : "PT%dM", *h.interval);
        items.emplace_back("INTERVAL", text);
    }
    if (!CellMethods(h).empty()) items.emplace_back("CELL_METHODS", CellMethods(h));
    // Tests whether a lead is present, not whether it is above zero, so a forecast step of 0
    // minutes still gets both items. The reference time is the base time, without the lead.
    if (h.vv) {
        items.emplace_back("FORECAST_REFERENCE_TIME", IsoTime(h));
        items.emplace_back("FORECAST_PERIOD", "PT" + std::to_string(LeadMinutes(h)) + "M");
    }
    if (h.precision) items.emplace_back("PRECISION", PrecisionText(*h.precision));
    if (h.version) items.emplace_back("FORMAT_VERSION", std::to_string(*h.version));
    std::string sites;
    for (const std::string& s : h.sites) sites += (sites.empty() ? "" : ",") + s;
    items.emplace_back("SITES", sites);
    // The class limits of the run-length products.
    for (const auto& [key, value] : h.unknown)
        if (key == "LV") items.emplace_back("LEVELS", value);
    // The header's own items go last and are not checked against the names above, so a repeated
    // name would appear twice.
    items.insert(items.end(), h.items.begin(), h.items.end());
    return items;
}

std::string PhysicalUnit(const std::string& product) {
    // The products of precipitation depth in two-byte words.
    static const char* const kPrecipitation[] = {"RW", "RY", "RZ", "RH", "RB", "RU", "RV", "RS", "RQ",
                                                 "RE", "SF", "SH", "SQ", "YW", "W1", "W2", "W3", "W4"};
    // The comparison is exact, and an unlisted product falls through to the empty unit. That also
    // makes IsAmount false for it.
    for (const char* p : kPrecipitation)
        if (product == p) return "mm";
    // The reflectivities in one byte per cell.
    if (product == "RX" || product == "EX" || product == "WX") return "dBZ";
    return "";
}

std::string LongName(const Header& h, bool physical) {
    std::string interval;
    if (h.interval) interval = " over " + IntervalText(h, "minutes", "days");
    std::string unit = PhysicalUnit(h.product);
    // A missing interval leaves its part of the name empty, and reflectivities and products of
    // unknown unit are named without one.
    std::string name = unit.empty()   ? h.product + " composite"
                       : unit == "mm" ? h.product + ": precipitation" + interval
                                      : h.product + ": reflectivity";
    if (!physical) {
        name += ", counts of 1" + PrecisionText(h.precision.value_or(0));
        if (unit == "mm") name += " mm";
    }
    return name;
}

}  // namespace batch
