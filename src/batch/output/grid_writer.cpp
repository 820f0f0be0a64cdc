#include "batch/output/grid_writer.h"

#include <cmath>
#include <cstring>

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

}  // namespace

int NodataValue(const GridOptions& options) { return options.physical ? kPhysicalNodata : kInt16Nodata; }

int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context) {
    const Georef& g = *c.geo;
    char* p = buf;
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
    p = Append(p, "\r\n");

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
            uint16_t word = ReadWord(w);
            int64_t units;
            if (options.physical)
                p = PhysicalUnits(physical, word, units) ? FormatUnits(p, units, physical.decimals)
                                                         : rtl::FormatInt(p, kPhysicalNodata);
            else
                p = rtl::FormatInt(p, Cell(word, options, physical.nan_bits));
            *p++ = ' ';
        }
    }
    return sink(context, buf, static_cast<size_t>(p - buf));
}

}  // namespace batch
