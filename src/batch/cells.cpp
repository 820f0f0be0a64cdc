/*
 * Turns the two-byte pixel words of a composite into grid cells, and its header into metadata
 * text. GridCells sizes a buffer and fills it row by row, through PhysicalRow and a lookup table
 * for physical values, or through Int16Row for integers. Rows are read in their stored order from
 * the south, and the wanted row order comes from where each one is placed. HeaderItems and
 * LongName need the header alone, and LongName takes its wording from the unit that PhysicalUnit
 * finds.
 */
#include "batch/cells.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cell_table.h"

namespace batch {

namespace {

// Lies outside the 12 count bits 0x0FFF, so masking a word down to its count drops the sign and it
// has to be tested separately.
constexpr uint16_t kSignBit = 0x4000;

}  // namespace

void Int16Row(const Composite& c, bool mask_nodata, int row_from_south, int16_t* out) {
    size_t cols = static_cast<size_t>(c.geo->cols);
    const unsigned char* w = c.words + 2 * static_cast<size_t>(row_from_south) * cols;
    for (size_t col = 0; col < cols; ++col, w += 2) {
        // Joined from single bytes, low byte first, so that neither the byte order of the host nor
        // the alignment of the words matters.
        auto word = static_cast<uint16_t>(w[0] | w[1] << 8);
        out[col] = Cell(word, mask_nodata);
    }
}

// With precision -1 the count 123 becomes 12.3, with 1 it becomes 1230, and with 0 it stays 123.
std::vector<float> PhysicalTable(int precision) {
    double scale = 1;
    for (int i = 0; i < std::abs(precision); ++i) scale *= 10;
    std::vector<float> table(4096);
    // A division by the exact power of ten gives the float nearest the decimal value.
    for (int v = 0; v < 4096; ++v)
        table[static_cast<size_t>(v)] = static_cast<float>(precision < 0 ? v / scale : v * scale);
    return table;
}

std::vector<float> PhysicalTable(const Physical& p) {
    std::vector<float> table(4096);
    // An index below 4096 has no flag bit set, so the entries are plain counts; PhysicalRow deals
    // with the sign and the no-data bits itself.
    for (uint16_t v = 0; v < 4096; ++v) table[v] = PhysicalValue(p, v);
    return table;
}

void PhysicalRow(const Composite& c, const std::vector<float>& table, int row_from_south, float* out) {
    size_t cols = static_cast<size_t>(c.geo->cols);
    const unsigned char* w = c.words + 2 * static_cast<size_t>(row_from_south) * cols;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint16_t nan_bits = c.physical.nan_bits;
    for (size_t col = 0; col < cols; ++col, w += 2) {
        auto word = static_cast<uint16_t>(w[0] | w[1] << 8);
        // The sign bit negates the count, before any offset: rare, so not tabled.
        float v = (word & kSignBit) ? PhysicalValue(c.physical, word) : table[word & 0x0FFF];
        // Decided last, so that a no-data bit wins over whatever the count and the sign bit gave.
        out[col] = (word & nan_bits) ? nan : v;
    }
}

const void* GridCells(const Composite& c, const GridOptions& grid, bool north_first) {
    const Georef& g = *c.geo;
    size_t cells = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    // The offset in the output of a row counted from the south: with 900 rows and north_first, row
    // 0 goes to output row 899.
    auto at = [&](int row) { return static_cast<size_t>(north_first ? g.rows - 1 - row : row) * static_cast<size_t>(g.cols); };
    // Kept, so that each composite does not fault in megabytes of new pages.
    thread_local std::vector<int16_t> ints;
    // One buffer per cell type. A later call that needs more room may move the buffer, so a
    // pointer returned earlier must not be kept across calls.
    thread_local std::vector<float> floats;
    if (grid.physical) {
        floats.resize(cells);
        std::vector<float> table = PhysicalTable(c.physical);
        for (int row = 0; row < g.rows; ++row) PhysicalRow(c, table, row, floats.data() + at(row));
        return floats.data();
    }
    ints.resize(cells);
    for (int row = 0; row < g.rows; ++row) Int16Row(c, grid.mask_nodata, row, ints.data() + at(row));
    return ints.data();
}

std::vector<std::pair<std::string, std::string>> HeaderItems(const Header& h) {
    std::vector<std::pair<std::string, std::string>> items;
    items.emplace_back("PRODUCT", h.product);
    items.emplace_back("TIME", IsoTime(h));
    // U1 counts the interval in days, else it is minutes.
    if (h.interval) {
        char text[32];
        // An interval of 60 gives PT60M; an interval of 2 with unit 1 gives P2D.
        std::snprintf(text, sizeof text, h.unit.value_or(0) == 1 ? "P%dD" : "PT%dM", *h.interval);
        items.emplace_back("INTERVAL", text);
    }
    if (h.precision) {
        char text[16];
        // The sign is printed apart from the magnitude to keep two digits: -1 gives E-01, 0 gives
        // E+00.
        std::snprintf(text, sizeof text, "E%c%02d", *h.precision < 0 ? '-' : '+', std::abs(*h.precision));
        items.emplace_back("PRECISION", text);
    }
    if (h.version) items.emplace_back("FORMAT_VERSION", std::to_string(*h.version));
    std::string sites;
    // The comma goes before the second and later names. Without sites the SITES item is still
    // written, with an empty value.
    for (const std::string& s : h.sites) sites += (sites.empty() ? "" : ",") + s;
    items.emplace_back("SITES", sites);
    // The class limits of the run-length products.
    for (const auto& [key, value] : h.unknown)
        if (key == "LV") items.emplace_back("LEVELS", value);
    return items;
}

std::string PhysicalUnit(const std::string& product) {
    // The products of precipitation depth in two-byte words.
    static const char* const kPrecipitation[] = {"RW", "RY", "RZ", "RH", "RB", "RU", "RV", "RS", "RQ",
                                                 "RE", "SF", "SH", "SQ", "YW", "W1", "W2", "W3", "W4"};
    for (const char* p : kPrecipitation)
        if (product == p) return "mm";
    // The reflectivities in one byte per cell.
    if (product == "RX" || product == "EX" || product == "WX") return "dBZ";
    return "";
}

std::string LongName(const Header& h, bool physical) {
    std::string interval;
    if (h.interval)
        interval = " over " + std::to_string(*h.interval) + (h.unit.value_or(0) == 1 ? " days" : " minutes");
    std::string unit = PhysicalUnit(h.product);
    std::string name = unit.empty()   ? h.product + " composite"
                       : unit == "mm" ? h.product + ": precipitation" + interval
                                      : h.product + ": reflectivity";
    if (!physical) {
        char text[48];
        // A header without a precision is described like one of precision 0, as counts of 1E+00.
        int pr = h.precision.value_or(0);
        std::snprintf(text, sizeof text, ", counts of 1E%c%02d", pr < 0 ? '-' : '+', std::abs(pr));
        name += text;
        if (unit == "mm") name += " mm";
    }
    return name;
}

}  // namespace batch
