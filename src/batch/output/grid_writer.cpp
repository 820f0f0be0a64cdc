#include "batch/output/grid_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/decode/cells.h"
#include "rtl/textfile.h"

namespace batch {

namespace {

// Physical values are +-v x 10^PR with v <= 4095: -9999 is none of them for
// any PR (too large for PR <= 0, no multiple of 10 for PR > 0), nor a
// reflectivity (-32.5 to 95) or a class; and it is the NODATA_VALUE the
// readers of ASCII grids know best.
constexpr int32_t kPhysicalNodata = -9999;

char* Append(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The cell of `word` by the rule, formatted on its own; the one place both
// writers take a word's text from.
inline char* FormatWord(char* p, uint16_t word, const GridOptions& options, const Physical& physical) {
    int64_t units;
    if (options.physical)
        return PhysicalUnits(physical, word, units) ? FormatUnits(p, units, physical.decimals)
                                                    : rtl::FormatInt(p, kPhysicalNodata);
    return rtl::FormatInt(p, Cell(word, options, physical.nan_bits));
}

char* WriteHeader(char* p, const Georef& g, const GridOptions& options) {
    p = Append(p, "NCOLS ");
    p = rtl::FormatInt(p, g.cols);
    p = Append(p, "\r\nNROWS ");
    p = rtl::FormatInt(p, g.rows);
    p = Append(p, "\r\nXLLCORNER ");
    p = Append(p, g.xll);
    p = Append(p, "\r\nYLLCORNER ");
    p = Append(p, g.yll);
    p = Append(p, "\r\nCELLSIZE ");
    p = Append(p, g.cellsize);
    p = Append(p, "\r\nNODATA_VALUE ");
    p = rtl::FormatInt(p, NodataValue(options));
    return Append(p, "\r\n");
}

// What decides a word's text: the options of the cell rule and the transform.
struct TextRule {
    bool physical, legacy_cells, mask_nodata;
    uint16_t nan_bits;
    int64_t unit_scale, unit_offset;
    int decimals;
    bool operator==(const TextRule&) const = default;
};

TextRule RuleOf(const GridOptions& o, const Physical& p) {
    // Only what FormatWord reads: the counts ignore the transform but for nan_bits.
    if (!o.physical) return {false, o.legacy_cells, o.legacy_cells && o.mask_nodata, o.legacy_cells ? uint16_t{0} : p.nan_bits, 0, 0, 0};
    return {true, false, false, p.nan_bits, p.unit_scale, p.unit_offset, p.decimals};
}

template <typename Entry>
std::unique_ptr<std::array<Entry, 65536>> MakeTexts(const GridOptions& options, const Physical& physical) {
    auto table = std::make_unique<std::array<Entry, 65536>>();
    for (uint32_t word = 0; word < 65536; ++word) {
        char text[40];
        char* end = FormatWord(text, static_cast<uint16_t>(word), options, physical);
        *end++ = ' ';
        auto n = static_cast<size_t>(end - text);
        Entry& e = (*table)[word];
        if (n > sizeof e.text) return nullptr;
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.text, text, n);
        e.len = static_cast<unsigned char>(n);
    }
    return table;
}

std::unique_ptr<WordTextTable> MakeWordTexts(const GridOptions& options, const Physical& physical) {
    auto t = std::make_unique<WordTextTable>();
    t->narrow = MakeTexts<rtl::CellText>(options, physical);
    if (t->narrow == nullptr) t->wide = MakeTexts<WideCellText>(options, physical);
    if (t->narrow == nullptr && t->wide == nullptr) return nullptr;
    return t;
}

// The cells of `c` from `texts`, northern row first, after the header at `p`.
template <typename Entry>
int WriteWordCells(const Composite& c, const std::array<Entry, 65536>& texts, char* buf, char* p, BlockSink sink,
                   void* context) {
    const Georef& g = *c.geo;
    const auto cols = static_cast<size_t>(g.cols);
    for (int row = g.rows - 1; row >= 0; --row) {
        const unsigned char* w = c.words + 2 * static_cast<size_t>(row) * cols;
        const unsigned char* const row_end = w + 2 * cols;
        while (w != row_end) {
            // Each entry is stored whole: room for that many at the end.
            auto room = static_cast<size_t>(buf + kGridBlock - p) / sizeof(Entry);
            if (room == 0) {
                if (int err = sink(context, buf, static_cast<size_t>(p - buf))) return err;
                p = buf;
                continue;
            }
            const unsigned char* end = w + 2 * std::min(room, static_cast<size_t>(row_end - w) / 2);
            for (; w != end; w += 2) {
                const Entry& e = texts[ReadWord(w)];
                std::memcpy(p, &e, sizeof e);
                p += e.len;
            }
        }
    }
    return sink(context, buf, static_cast<size_t>(p - buf));
}

struct TableCache {
    std::mutex mutex;
    std::vector<std::pair<TextRule, std::unique_ptr<WordTextTable>>> tables;
};

TableCache& Tables() {
    static TableCache cache;
    return cache;
}

}  // namespace

int NodataValue(const GridOptions& options) { return options.physical ? kPhysicalNodata : kInt16Nodata; }

const WordTextTable* WordTexts(const GridOptions& options, const Physical& physical) {
    TextRule rule = RuleOf(options, physical);
    TableCache& cache = Tables();
    std::lock_guard lock(cache.mutex);
    for (const auto& [r, table] : cache.tables)
        if (r == rule) return table.get();
    if (cache.tables.size() == kWordTextTables) return nullptr;
    // A rule whose texts do not fit is kept too, as null: it is not tried again.
    cache.tables.emplace_back(rule, MakeWordTexts(options, physical));
    return cache.tables.back().second.get();
}

int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context) {
    const WordTextTable* texts = c.field == nullptr ? WordTexts(options, c.physical) : nullptr;
    if (texts == nullptr) return WriteAsciiGridPerCell(c, options, buf, sink, context);
    char* p = WriteHeader(buf, *c.geo, options);
    return texts->narrow ? WriteWordCells(c, *texts->narrow, buf, p, sink, context)
                         : WriteWordCells(c, *texts->wide, buf, p, sink, context);
}

int WriteAsciiGridPerCell(const Composite& c, const GridOptions& options, char* buf, BlockSink sink,
                          void* context) {
    const Georef& g = *c.geo;
    char* p = WriteHeader(buf, g, options);

    // Room for the longest value of either kind and its blank.
    char* const limit = buf + kGridBlock - 32;
    const Physical& physical = c.physical;
    if (c.field != nullptr) {
        // Counts of the words' scale, exact integers: the decimals of the product.
        for (int row = g.rows - 1; row >= 0; --row) {
            const int32_t* v = c.field + static_cast<size_t>(row) * static_cast<size_t>(g.cols);
            for (int col = 0; col < g.cols; ++col) {
                if (p > limit) {
                    if (int err = sink(context, buf, static_cast<size_t>(p - buf))) return err;
                    p = buf;
                }
                p = v[col] == kFieldNodata ? rtl::FormatInt(p, kPhysicalNodata)
                                           : FormatUnits(p, int64_t{v[col]} * physical.unit_scale + physical.unit_offset,
                                                         physical.decimals);
                *p++ = ' ';
            }
        }
        return sink(context, buf, static_cast<size_t>(p - buf));
    }
    for (int row = g.rows - 1; row >= 0; --row) {
        const unsigned char* w = c.words + 2 * static_cast<size_t>(row) * static_cast<size_t>(g.cols);
        for (int col = 0; col < g.cols; ++col, w += 2) {
            if (p > limit) {
                if (int err = sink(context, buf, static_cast<size_t>(p - buf))) return err;
                p = buf;
            }
            p = FormatWord(p, ReadWord(w), options, physical);
            *p++ = ' ';
        }
    }
    return sink(context, buf, static_cast<size_t>(p - buf));
}

}  // namespace batch
