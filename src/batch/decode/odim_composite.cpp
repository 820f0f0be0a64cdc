#include "batch/decode/odim_composite.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <vector>

#include <proj.h>

#include "batch/input/paths.h"

namespace batch {

namespace {

std::string Metres(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The earth model a projdef names: the sphere of radius 6 370 040 m or
// WGS 84, by radius, axes, flattening or ellipsoid name. False for others.
bool EarthModelOf(const std::string& projdef, EarthModel& model, bool& metres) {
    std::istringstream in(projdef);
    std::string token;
    double a = 0, b = 0, r = 0, rf = 0;
    std::string ellps;
    metres = true;
    while (in >> token) {
        if (token.empty() || token[0] != '+') continue;
        size_t eq = token.find('=');
        std::string key = token.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        std::string value = eq == std::string::npos ? "" : token.substr(eq + 1);
        double v = std::strtod(value.c_str(), nullptr);
        if (key == "a") a = v;
        else if (key == "b") b = v;
        else if (key == "R") r = v;
        else if (key == "rf") rf = v;
        else if (key == "ellps" || key == "datum") ellps = value;
        else if (key == "units") metres = value == "m";
        else if (key == "to_meter") metres = v == 1;
    }
    auto near = [](double x, double y, double tol) { return std::fabs(x - y) <= tol; };
    if (near(r, 6370040, 0.5) || (near(a, 6370040, 0.5) && (b == 0 || near(b, 6370040, 0.5)) && rf == 0)) {
        model = EarthModel::Sphere;
        return true;
    }
    bool wgs84_axes = near(a, 6378137, 0.01) && (near(b, 6356752.314245, 0.01) || near(rf, 298.257223563, 1e-6));
    if ((r == 0 && a == 0 && ellps == "WGS84") || wgs84_axes) {
        model = EarthModel::Wgs84;
        return true;
    }
    return false;
}

// A power of ten 10^k, k from -6 to 6, or false.
bool PowerOfTen(double v, int& k) {
    for (k = -6; k <= 6; ++k)
        if (std::fabs(v / std::pow(10.0, k) - 1) < 1e-9) return true;
    return false;
}

// The fewest decimals d (0 to 6) in which v is a whole number.
bool Decimals(double v, int& d) {
    for (d = 0; d <= 6; ++d) {
        double s = v * std::pow(10.0, d);
        if (std::fabs(s - std::round(s)) < 1e-6) return true;
    }
    return false;
}

// Marks in the table of words: no word of the cell rule has the top bit.
constexpr uint16_t kNegative = 0xFFFF, kBeyond = 0xFFFE;
static_assert((kNodataWord & 0x8000) == 0);

// The products DWD publishes only as forecasts (nowcasts of 0 to 2 hours).
bool IsForecastProduct(const std::string& product) {
    return product == "RV" || product == "RE" || product == "RQ";
}

Verdict VerdictOf(const std::string& reason) {
    // A file of this format that is no composite of ours is refused; a damaged one fails.
    for (const char* refused : {"not ODIM_H5", "ODIM object", "not 8- or 16-bit", "not a grid size", "larger than",
                                "not supported", "storage layout", "external files", "not a grid of rows"})
        if (reason.find(refused) != std::string::npos) return Verdict::Refused;
    return Verdict::Failed;
}

}  // namespace

namespace {

std::string PlaceAnew(const odim::Where& w, const Georef*& geo);

}  // namespace

std::string PlaceOdimGrid(const odim::Where& w, const Georef*& geo) {
    // A run reads file after file of the same grid: the last answer of this
    // thread is kept for the same /where (PROJ's set-up costs more than a
    // grid's cells).
    struct Last {
        std::string projdef;
        uint64_t xsize = 0, ysize = 0;
        double xscale = 0, yscale = 0, ul_lon = 0, ul_lat = 0;
        const Georef* geo = nullptr;
        std::string error;
        bool set = false;
    };
    thread_local Last last;
    if (!(last.set && last.projdef == w.projdef && last.xsize == w.xsize && last.ysize == w.ysize &&
          last.xscale == w.xscale && last.yscale == w.yscale && last.ul_lon == w.ul_lon && last.ul_lat == w.ul_lat)) {
        last.set = false;
        last.error = PlaceAnew(w, last.geo);
        last.projdef = w.projdef;
        last.xsize = w.xsize, last.ysize = w.ysize, last.xscale = w.xscale, last.yscale = w.yscale;
        last.ul_lon = w.ul_lon, last.ul_lat = w.ul_lat;
        last.set = true;
    }
    geo = last.geo;
    return last.error;
}

namespace {

std::string PlaceAnew(const odim::Where& w, const Georef*& geo) {
    geo = nullptr;
    EarthModel model = EarthModel::Sphere;  // set by EarthModelOf where it holds
    bool metres = true;
    if (!EarthModelOf(w.projdef, model, metres)) return "projdef " + w.projdef + ": not on a RADOLAN earth model";
    if (!metres) return "projdef " + w.projdef + ": not in metres";
    PJ_CONTEXT* ctx = proj_context_create();
    if (ctx == nullptr) return "no PROJ context";
    proj_context_use_proj4_init_rules(ctx, 1);
    proj_log_level(ctx, PJ_LOG_NONE);
    PJ* file = proj_create(ctx, w.projdef.c_str());
    PJ* radolan = proj_create(ctx, PlaneDefinition(model));
    std::string error;
    double width = static_cast<double>(w.xsize) * w.xscale, height = static_cast<double>(w.ysize) * w.yscale;
    double ll_x = 0, ll_y = 0;
    if (file == nullptr || radolan == nullptr) {
        error = "projdef " + w.projdef + ": PROJ cannot use it";
    } else {
        // The upper-left corner in the file's plane; from there the lower-left
        // and upper-right ones by the sizes, each taken to RADOLAN's plane.
        PJ_COORD ul = proj_trans(file, PJ_FWD, proj_coord(proj_torad(w.ul_lon), proj_torad(w.ul_lat), 0, 0));
        auto to_radolan = [&](double x, double y) {
            PJ_COORD geographic = proj_trans(file, PJ_INV, proj_coord(x, y, 0, 0));
            return proj_trans(radolan, PJ_FWD, geographic);
        };
        PJ_COORD ll = to_radolan(ul.xy.x, ul.xy.y - height), ur = to_radolan(ul.xy.x + width, ul.xy.y);
        if (!std::isfinite(ll.xy.x) || !std::isfinite(ll.xy.y) || !std::isfinite(ur.xy.x) || !std::isfinite(ur.xy.y)) {
            error = "projdef " + w.projdef + ": the grid's corners do not project";
        } else if (std::fabs(ur.xy.x - ll.xy.x - width) > 1 || std::fabs(ur.xy.y - ll.xy.y - height) > 1) {
            // Another projection: the grid would be skewed in RADOLAN's plane.
            error = "projdef " + w.projdef + ": not RADOLAN's polar stereographic plane";
        } else {
            ll_x = ll.xy.x;
            ll_y = ll.xy.y;
        }
    }
    if (file != nullptr) proj_destroy(file);
    if (radolan != nullptr) proj_destroy(radolan);
    proj_context_destroy(ctx);
    if (!error.empty()) return error;

    int rows = static_cast<int>(w.ysize), cols = static_cast<int>(w.xsize);
    const Georef* g = FindGeoref(rows, cols, model == EarthModel::Wgs84 ? 5 : 0);
    std::string grid = std::to_string(rows) + "x" + std::to_string(cols) +
                       (model == EarthModel::Wgs84 ? " on WGS 84" : " on the sphere");
    if (g == nullptr) return "grid " + grid + ": not a RADOLAN grid";
    double cell = g->cell_km * 1000;
    if (std::fabs(w.xscale - cell) > 1e-6 || std::fabs(w.yscale - cell) > 1e-6)
        return "grid " + grid + ": cells of " + Metres(w.xscale) + " x " + Metres(w.yscale) + " m, not " + Metres(cell);
    double dx = ll_x - g->xll_km * 1000, dy = ll_y - g->yll_km * 1000;
    if (std::fabs(dx) > 1 || std::fabs(dy) > 1)
        return "grid " + grid + ": lower-left corner (" + Metres(ll_x) + ", " + Metres(ll_y) +
               ") m is off RADOLAN's by (" + Metres(dx) + ", " + Metres(dy) + ") m";
    geo = g;
    return "";
}

}  // namespace

Check OdimComposite(const odim::Product& p, size_t size, Composite& c, CellBuffer* buffer) {
    return OdimComposite(p, p.cells, size, c, buffer);
}

Check OdimComposite(const odim::Product& p, std::span<const uint16_t> cells, size_t size, Composite& c,
                    CellBuffer* buffer) {
    c = Composite{};
    if (cells.size() != p.where.xsize * p.where.ysize) return {Verdict::Failed, "HDF5: cells missing"};
    c.layout = Layout::Odim;
    std::string error = PlaceOdimGrid(p.where, c.geo);
    if (!error.empty()) return {Verdict::Refused, "HDF5: " + error};

    // The scale of the words: raw where gain is 10^k and offset 0, else
    // physical units of 10^-d.
    int k = 0, d = 0, offset_decimals = 0;
    bool raw = p.offset == 0 && PowerOfTen(p.gain, k);
    if (!raw) {
        if (!Decimals(p.gain, d) || !Decimals(p.offset, offset_decimals))
            return {Verdict::Refused, "HDF5: gain " + std::to_string(p.gain) + ", offset " + std::to_string(p.offset) +
                                          ": not decimal fractions of up to 6 places"};
        d = std::max(d, offset_decimals);
    }
    Header& h = c.header;
    h.product = p.prodname.empty() ? p.quantity : p.prodname;
    for (char& ch : h.product) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    h.year = p.end.year, h.month = p.end.month, h.day = p.end.day, h.hour = p.end.hour, h.minute = p.end.minute;
    int64_t seconds = odim::EpochSeconds(p.end) - odim::EpochSeconds(p.start);
    if (seconds > 0) h.interval = static_cast<int>(seconds / 60);
    // A forecast: the nominal time is its base time, the end its valid
    // time, as the binary ones carry base time and VV. Lead 0 is told by
    // the product alone.
    if (p.has_nominal) {
        int64_t lead = odim::EpochSeconds(p.end) - odim::EpochSeconds(p.nominal);
        if (lead < 0) return {Verdict::Refused, "HDF5: nominal time after the end of the interval"};
        if (lead > 0 || IsForecastProduct(h.product)) {
            h.year = p.nominal.year, h.month = p.nominal.month, h.day = p.nominal.day, h.hour = p.nominal.hour,
            h.minute = p.nominal.minute;
            h.vv = lead / 60;
        }
    }
    h.precision = raw ? k : -d;
    h.size = static_cast<int64_t>(size);
    h.rows = c.geo->rows;
    h.cols = c.geo->cols;
    h.software = p.source;
    if (raw) {
        c.physical = PrecisionPhysical(k);
    } else {
        c.physical = PrecisionPhysical(-d);
    }

    thread_local CellBuffer own;
    CellBuffer& out = buffer != nullptr ? *buffer : own;
    size_t rows = p.where.ysize, cols = p.where.xsize;
    if (out.size() < 2 * rows * cols) out.resize(2 * rows * cols);
    double units_per_raw = p.gain * std::pow(10.0, d), units_offset = p.offset * std::pow(10.0, d);
    // The word of every raw value, made once for a run of files with the
    // same transform: the cells are then one look-up each. Marked: a value
    // below 0 and one beyond 4095 in the outputs' units. Of every 16-bit
    // value: the cells may lie in memory the helper can still write, and no
    // value they hold reads outside the table.
    struct Table {
        std::vector<uint16_t> words = std::vector<uint16_t>(65536, kBeyond);
        double nodata = 0, undetect = 0, per_raw = 0, offset = 0;
        bool as_raw = false, set = false;
        // Whether every value below 4096 is its own word (raw values, nodata
        // and undetect beyond them or undetect 0): then four such cells are
        // their four words at once.
        bool identity_low = false;
    };
    thread_local Table table;
    auto fill = [&](bool as_raw) {
        if (table.set && table.as_raw == as_raw && table.nodata == p.nodata && table.undetect == p.undetect &&
            table.per_raw == units_per_raw && table.offset == units_offset)
            return;
        table.set = false;
        for (uint32_t v = 0; v < 65536; ++v) {
            uint16_t word;
            if (v == p.nodata) {
                word = kNodataWord;
            } else if (v == p.undetect) {
                word = 0;
            } else {
                double units = as_raw ? v : std::round(v * units_per_raw + units_offset);
                word = units < 0 ? kNegative : units > 4095 ? kBeyond : static_cast<uint16_t>(units);
            }
            table.words[v] = word;
        }
        table.identity_low = true;
        for (uint32_t v = 0; v < 4096; ++v) table.identity_low = table.identity_low && table.words[v] == v;
        table.nodata = p.nodata, table.undetect = p.undetect, table.per_raw = units_per_raw,
        table.offset = units_offset, table.as_raw = as_raw, table.set = true;
    };
    // Rows from the north in the file, from the south in the words. True
    // when a cell was marked.
    auto convert = [&] {
        // Locals, not references: the byte stores below may alias anything.
        const uint16_t* words = table.words.data();
        const uint16_t* from = cells.data();
        unsigned char* const to = out.data();
        // The marks alone have the top bit: any shows in the OR of all words.
        unsigned marked = 0;
        const bool identity_low = table.identity_low;
        for (size_t r = 0; r < rows; ++r, from += cols) {
            unsigned char* w = to + 2 * (rows - 1 - r) * cols;
            size_t col = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Four cells at a time where they need no look-up each: all
                // below 4096 by an identity table, or four of one value
                // (the no-data around the country, the dry land).
                constexpr uint64_t kHigh = 0xF000F000F000F000, kRepeat = 0x0001000100010001;
                for (; col + 4 <= cols; col += 4) {
                    uint64_t four;
                    std::memcpy(&four, from + col, 8);
                    if (identity_low && (four & kHigh) == 0) {
                        std::memcpy(w + 2 * col, &four, 8);
                        continue;
                    }
                    uint64_t first = four & 0xFFFF;
                    if (four == first * kRepeat) {
                        uint16_t word = words[first];
                        marked |= word;
                        uint64_t same = word * kRepeat;
                        std::memcpy(w + 2 * col, &same, 8);
                        continue;
                    }
                    for (size_t k = col; k < col + 4; ++k) {
                        uint16_t word = words[from[k]];
                        marked |= word;
                        std::memcpy(w + 2 * k, &word, 2);
                    }
                }
            }
            for (; col < cols; ++col) {
                uint16_t word = words[from[col]];
                marked |= word;
                if constexpr (std::endian::native == std::endian::little) {
                    std::memcpy(w + 2 * col, &word, 2);
                } else {
                    w[2 * col] = static_cast<unsigned char>(word & 0xFF);
                    w[2 * col + 1] = static_cast<unsigned char>(word >> 8);
                }
            }
        }
        return (marked & 0x8000) != 0;
    };
    fill(raw);
    bool marked = convert();
    if (marked && !raw) {
        // The cell rule has no negative values but flags: physical values
        // below 0 (reflectivities) stay raw, with the transform to physical.
        if (std::any_of(cells.begin(), cells.end(), [&](uint16_t v) { return table.words[v] == kNegative; })) {
            raw = true;
            c.physical = Physical{static_cast<int64_t>(std::llround(units_per_raw)),
                                  static_cast<int64_t>(std::llround(units_offset)), d, kNodataBit};
            h.precision.reset();
            fill(true);
            marked = convert();
        }
    }
    if (marked) {
        // The first cell beyond, in the file's order.
        for (uint16_t v : cells)
            if (table.words[v] == kBeyond) {
                double units = raw ? v : std::round(v * units_per_raw + units_offset);
                return {Verdict::Refused, "HDF5: cell value " + std::to_string(v) + " (" +
                                              std::to_string(static_cast<long>(units)) +
                                              " in the outputs' units) beyond 4095"};
            }
    }
    c.words = out.data();
    return {};
}

Check ReadOdimComposite(std::string_view bytes, Composite& c, CellBuffer* buffer, const std::string& helper) {
    c = Composite{};
    odim::Product p;
    std::span<const uint16_t> cells;
    std::span<const unsigned char> image(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string error = odim::ReadApartShared(image, p, helper, cells);
    if (!error.empty()) return {VerdictOf(error), "HDF5: " + error};
    return OdimComposite(p, cells, bytes.size(), c, buffer);
}

Check ReadOdimComposite(std::string_view bytes, Composite& c, CellBuffer* buffer) {
    static const std::string helper = BesideProgram("regnolt-batch-odim");
    return ReadOdimComposite(bytes, c, buffer, helper);
}

}  // namespace batch
