/*
 * Turns a pair of grids into a rule for fetching cells, then copies two-byte words by that rule.
 * Regrid asks Regridding::Of for the pair's mapping, which Build works out as either a whole-cell
 * offset or a table of source indices, and Apply then runs it over the composite's words. An empty
 * index_ is what marks the offset form, so Source and Apply both test it first. Finished mappings
 * are const and shared between threads through a map that lives as long as the process.
 */
#include "batch/decode/regrid.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "batch/decode/planes.h"

namespace batch {

namespace {

// Every corner of the grid table lies a whole number of quarter kilometres
// from the reference point: differences of corners are taken to 1/1024 km,
// which PROJ's rounding in the corners cannot reach, so that the
// arithmetic of grids of one plane is exact in binary.
double Snapped(double km) { return std::round(km * 1024) / 1024; }

std::string SizeText(const Georef& g) { return std::to_string(g.rows) + "x" + std::to_string(g.cols); }

// The cell of `at` (km from the source's corner) among `count` of `cell`
// km, or -1 off the grid.
int CellOf(double at, double cell, int count) {
    if (!(at >= 0)) return -1;  // NaN too
    // Squares are half open: with 1 km cells and a count of 1100, 2.5 gives 2 and exactly 1100
    // gives -1. The comparison is made in double, before the cast, so a huge distance cannot
    // overflow the int.
    double k = std::floor(at / cell);
    return k < count ? static_cast<int>(k) : -1;
}

// One pair's slot. A null mapping after the once flag has run means Build failed, and that answer
// is kept too.
struct Kept {
    std::once_flag once;
    std::shared_ptr<const Regridding> mapping;
};

}  // namespace

const Georef* GridNamed(std::string_view name) {
    EarthModel model = EarthModel::Wgs84;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        std::string_view suffix = name.substr(colon + 1);
        if (suffix == "sphere") model = EarthModel::Sphere;
        else if (suffix != "wgs84") return nullptr;
        name = name.substr(0, colon);
    }
    for (const Georef* g : KnownGeorefs())
        if (g->model == model && SizeText(*g) == name) return g;
    return nullptr;
}

std::string GridName(const Georef& g) {
    return SizeText(g) + (g.model == EarthModel::Sphere ? ":sphere" : ":wgs84");
}

std::shared_ptr<const Regridding> Regridding::Of(const Georef& source, const Georef& target) {
    static std::mutex mutex;
    // Keyed by the addresses of the grids, and the mapping holds references to them, so both must
    // outlive every use. Equal grids at two addresses get two entries.
    static std::map<std::pair<const Georef*, const Georef*>, std::shared_ptr<Kept>>* kept =
        new std::map<std::pair<const Georef*, const Georef*>, std::shared_ptr<Kept>>;
    std::shared_ptr<Kept> k;
    {
        std::lock_guard lock(mutex);
        auto& slot = (*kept)[{&source, &target}];
        if (!slot) slot = std::make_shared<Kept>();
        k = slot;
    }
    // Made once, outside the lock: the workers that need another pair go on.
    std::call_once(k->once, [&] {
        std::shared_ptr<Regridding> r(new Regridding(source, target));
        // An object whose Build failed still has an empty index_ and would pass for an offset of
        // 0, so it is dropped here.
        if (r->Build()) k->mapping = std::move(r);
    });
    return k->mapping;
}

bool Regridding::Build() {
    const Georef &s = source_, &t = target_;
    const double dx = Snapped(t.xll_km - s.xll_km), dy = Snapped(t.yll_km - s.yll_km);
    // The offset is target corner minus source corner: a target starting 100 km further west with
    // 1 km cells gives -100, so its column 100 is source column 0.
    if (s.model == t.model && s.cell_km == t.cell_km && std::fmod(dx, s.cell_km) == 0 && std::fmod(dy, s.cell_km) == 0) {
        col_offset_ = static_cast<int>(dx / s.cell_km);
        row_offset_ = static_cast<int>(dy / s.cell_km);
        return true;
    }
    const size_t rows = static_cast<size_t>(t.rows), cols = static_cast<size_t>(t.cols);
    std::vector<double> x(rows * cols), y(rows * cols);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            // The centre, from the source's corner where the plane is one.
            x[i * cols + j] = (s.model == t.model ? dx : t.xll_km) + (static_cast<double>(j) + 0.5) * t.cell_km;
            y[i * cols + j] = (s.model == t.model ? dy : t.yll_km) + (static_cast<double>(i) + 0.5) * t.cell_km;
        }
    if (s.model != t.model) {
        // The target's centres are carried into the source's plane, since the lookup below runs
        // from target to source. A centre that became NaN ends as -1.
        if (!Planes().Reproject(t.model, s.model, x, y)) return false;
        for (size_t k = 0; k < x.size(); ++k) x[k] -= s.xll_km, y[k] -= s.yll_km;
    }
    index_.resize(rows * cols);
    for (size_t k = 0; k < index_.size(); ++k) {
        int row = CellOf(y[k], s.cell_km, s.rows), col = CellOf(x[k], s.cell_km, s.cols);
        index_[k] = row < 0 || col < 0 ? -1 : row * s.cols + col;
    }
    return true;
}

int32_t Regridding::Source(size_t k) const {
    if (!offset()) return index_[k];
    int row = static_cast<int>(k / static_cast<size_t>(target_.cols)) + row_offset_;
    int col = static_cast<int>(k % static_cast<size_t>(target_.cols)) + col_offset_;
    if (row < 0 || row >= source_.rows || col < 0 || col >= source_.cols) return -1;
    return row * source_.cols + col;
}

void Regridding::Apply(const unsigned char* from, unsigned char* to) const {
    const unsigned char nodata[2] = {kNodataWord & 0xFF, kNodataWord >> 8};
    const size_t cols = static_cast<size_t>(target_.cols);
    auto fill = [&](unsigned char* p, size_t n) {
        for (size_t k = 0; k < n; ++k) std::memcpy(p + 2 * k, nodata, 2);
    };
    // With offset -100, 1100 target columns and 900 source columns, first is 100 and last is 1000.
    if (offset()) {
        // Row by row: the columns both grids have are copied as they are.
        int first = std::max(0, -col_offset_), last = std::min(target_.cols, source_.cols - col_offset_);
        for (int i = 0; i < target_.rows; ++i) {
            unsigned char* row = to + 2 * static_cast<size_t>(i) * cols;
            int si = i + row_offset_;
            // Without the first >= last test, grids with no common column would give a negative
            // length, huge once cast to size_t.
            if (si < 0 || si >= source_.rows || first >= last) {
                fill(row, cols);
                continue;
            }
            fill(row, static_cast<size_t>(first));
            std::memcpy(row + 2 * static_cast<size_t>(first),
                        from + 2 * (static_cast<size_t>(si) * static_cast<size_t>(source_.cols) +
                                    static_cast<size_t>(first + col_offset_)),
                        2 * static_cast<size_t>(last - first));
            fill(row + 2 * static_cast<size_t>(last), cols - static_cast<size_t>(last));
        }
        return;
    }
    for (size_t k = 0; k < index_.size(); ++k) {
        int32_t at = index_[k];
        if (at < 0) std::memcpy(to + 2 * k, nodata, 2);
        else std::memcpy(to + 2 * k, from + 2 * static_cast<size_t>(at), 2);
    }
}

// `out` points into `buffer`, so it holds only until that is resized or freed, and `c.words` must
// not lie in it. On false, both are left untouched.
bool Regrid(const Composite& c, const Georef& target, Composite& out, std::vector<unsigned char>& buffer) {
    std::shared_ptr<const Regridding> mapping = Regridding::Of(*c.geo, target);
    if (!mapping) return false;
    buffer.resize(2 * static_cast<size_t>(target.rows) * static_cast<size_t>(target.cols));
    mapping->Apply(c.words, buffer.data());
    out = c;
    out.geo = &target;
    out.layout = Layout::Words;
    out.words = buffer.data();
    out.header.rows = target.rows;
    out.header.cols = target.cols;
    return true;
}

}  // namespace batch
