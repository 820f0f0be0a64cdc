#include "batch/grid_writer.h"

#include <cstring>

#include "batch/cells.h"
#include "rtl/textfile.h"

namespace batch {

namespace {

// Physical values are +-v x 10^PR with v <= 4095: -9999 is none of them for
// any PR (too large for PR <= 0, no multiple of 10 for PR > 0), and it is the
// NODATA_VALUE the readers of ASCII grids know best.
constexpr int32_t kPhysicalNodata = -9999;

char* Append(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The physical value of a word, in units of 10^PR, as decimal text with
// exactly -PR digits after the point.
char* FormatPhysical(char* p, uint16_t w, int decimals) {
    int32_t v = w & 0x0FFF;
    // A zero with the sign bit is zero: no "-0.0".
    if ((w & 0x4000) && v != 0) *p++ = '-';
    if (decimals <= 0) {
        p = rtl::FormatInt(p, v);
        for (int i = 0; i < -decimals && v != 0; ++i) *p++ = '0';
        return p;
    }
    char digits[16];
    char* end = rtl::FormatInt(digits, v);
    int n = static_cast<int>(end - digits);
    if (n <= decimals) {
        *p++ = '0';
        *p++ = '.';
        for (int i = n; i < decimals; ++i) *p++ = '0';
        return Append(p, {digits, static_cast<size_t>(n)});
    }
    p = Append(p, {digits, static_cast<size_t>(n - decimals)});
    *p++ = '.';
    return Append(p, {digits + n - decimals, static_cast<size_t>(decimals)});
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
    p = Append(p, "\r\nCELLSIZE 1\r\nNODATA_VALUE ");
    p = rtl::FormatInt(p, NodataValue(options));
    p = Append(p, "\r\n");

    // Room for the longest value of either kind and its blank.
    char* const limit = buf + kGridBlock - 32;
    int decimals = -c.header.precision.value_or(0);
    for (int row = g.rows - 1; row >= 0; --row) {
        const unsigned char* w = c.words + 2 * static_cast<size_t>(row) * static_cast<size_t>(g.cols);
        for (int col = 0; col < g.cols; ++col, w += 2) {
            if (p > limit) {
                if (int err = sink(context, buf, static_cast<size_t>(p - buf))) return err;
                p = buf;
            }
            auto word = static_cast<uint16_t>(w[0] | w[1] << 8);
            if (options.physical)
                p = (word & kNodataBit) ? rtl::FormatInt(p, kPhysicalNodata) : FormatPhysical(p, word, decimals);
            else
                p = rtl::FormatInt(p, Cell(word, options));
            *p++ = ' ';
        }
    }
    return sink(context, buf, static_cast<size_t>(p - buf));
}

}  // namespace batch
