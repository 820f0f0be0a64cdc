// The areas of --areas: read through the GDAL module, weighed here.
//
// A cell's weight is the exact share of its square in the plane that the
// area covers. Each ring, projected into cell units (the grid's lower-left
// corner at 0, a cell 1 x 1), is cut in halves along cell lines, again and
// again, first into rows, then each row into cells; a piece's signed area
// is then what the ring adds to that cell. Cutting a ring by a line keeps,
// on each side, every point's winding number, so a ring of any shape is
// weighed exactly, and the cost is the ring's length times the number of
// halvings, not its length times the cells of its box.
#include "batch/analysis/areas.h"

#include <algorithm>
#include <cmath>

#include "batch/output/modules.h"
#include "batch/decode/planes.h"

namespace batch {

std::string ReadAreas(const std::string& path, const std::string& id_field, const std::string& layer,
                      std::vector<Area>& areas) {
    areas.clear();
    const ModuleEntry* module;
    std::string error = OpenModule(BesideProgram("regnolt-batch-gdal.so"), "gdal", module);
    if (!error.empty()) return "--areas: " + error;
    return module->read_areas(path, id_field, layer, areas);
}

namespace {

struct Pt {
    double u, v;  // in cells from the grid's lower-left corner, east and north
};
using Piece = std::vector<Pt>;

// The parts of `in` with a <= c and with a >= c, where a is the member
// `A` of each point and b the other: one pass of polygon clipping for both
// sides, the points on the line shared, computed once for both.
template <double Pt::*A, double Pt::*B>
void Split(const Piece& in, double c, Piece& low, Piece& high) {
    low.clear();
    high.clear();
    size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        const Pt& s = in[i == 0 ? n - 1 : i - 1];
        const Pt& e = in[i];
        double sa = s.*A, ea = e.*A;
        if ((sa < c && ea > c) || (sa > c && ea < c)) {
            Pt x;
            x.*A = c;
            x.*B = s.*B + (c - sa) / (ea - sa) * (e.*B - s.*B);
            low.push_back(x);
            high.push_back(x);
        }
        if (ea <= c) low.push_back(e);
        if (ea >= c) high.push_back(e);
    }
}

// The signed area of `p`, taken from the corner (u0, v0) for precision.
double SignedArea(const Piece& p, double u0, double v0) {
    double twice = 0;
    size_t n = p.size();
    for (size_t i = 0, j = n - 1; i < n; j = i++)
        twice += (p[j].u - u0) * (p[i].v - v0) - (p[i].u - u0) * (p[j].v - v0);
    return twice / 2;
}

// The cells [lo, hi) of the axis `A` that `p` spans, within [lo, hi).
template <double Pt::*A>
void Span(const Piece& p, int& lo, int& hi) {
    double min = p[0].*A, max = min;
    for (const Pt& q : p) {
        min = std::min(min, q.*A);
        max = std::max(max, q.*A);
    }
    lo = std::max(lo, static_cast<int>(std::floor(min)));
    hi = std::min(hi, static_cast<int>(std::ceil(max)));
}

class Weigher {
public:
    // Deeper than any grid's halvings of rows and then columns.
    Weigher(int cols, std::vector<CellWeight>& out) : cols_(cols), out_(out), scratch_(64) {}

    // Adds `factor` times the area of `p` in each cell; `p` lies within the grid.
    void Add(const Piece& p, int rows, double factor) {
        factor_ = factor;
        Rows(p, 0, rows, 0);
    }

private:
    // `p` within the rows [r0, r1).
    void Rows(const Piece& p, int r0, int r1, size_t depth) {
        if (p.size() < 3) return;
        Span<&Pt::v>(p, r0, r1);
        if (r1 - r0 <= 0) return;
        if (r1 - r0 == 1) {
            Columns(p, r0, 0, cols_, depth);
            return;
        }
        int mid = r0 + (r1 - r0) / 2;
        auto& [low, high] = Scratch(depth);
        Split<&Pt::v, &Pt::u>(p, mid, low, high);
        Rows(low, r0, mid, depth + 1);
        Rows(high, mid, r1, depth + 1);
    }

    // `p` within the row `row` and the columns [c0, c1).
    void Columns(const Piece& p, int row, int c0, int c1, size_t depth) {
        if (p.size() < 3) return;
        Span<&Pt::u>(p, c0, c1);
        if (c1 - c0 <= 0) return;
        if (c1 - c0 == 1) {
            double a = SignedArea(p, c0, row);
            if (a != 0)
                out_.push_back({static_cast<uint32_t>(row) * static_cast<uint32_t>(cols_) + static_cast<uint32_t>(c0),
                                factor_ * a});
            return;
        }
        int mid = c0 + (c1 - c0) / 2;
        auto& [low, high] = Scratch(depth);
        Split<&Pt::u, &Pt::v>(p, mid, low, high);
        Columns(low, row, c0, mid, depth + 1);
        Columns(high, row, mid, c1, depth + 1);
    }

    // The two pieces of a cut at `depth`, kept from one cut to the next;
    // never resized, as the cuts above hold theirs.
    std::pair<Piece, Piece>& Scratch(size_t depth) { return scratch_.at(depth); }

    int cols_;
    std::vector<CellWeight>& out_;
    double factor_ = 0;
    std::vector<std::pair<Piece, Piece>> scratch_;
};

// A point in cell units taken to 2^-20 of a cell (a millimetre on the 1 km
// grids): a boundary along cell lines, given in degrees, comes back from
// the projection some 1e-9 cells off them, and would otherwise leave
// slivers in the cells beside it and whole cells a little short of 1.
double Snapped(double x) {
    constexpr double kSteps = 1 << 20;
    return std::round(x * kSteps) / kSteps;
}

// Shares within this of 1 are whole cells, below it none: float noise of
// cutting along the cell lines.
constexpr double kNoise = 1e-12;

}  // namespace

std::vector<CellWeight> AreaWeights(const Area& a, const Georef& g) {
    std::vector<CellWeight> parts;
    const Planes planes;
    Weigher weigher(g.cols, parts);
    bool placed = true;
    Piece ring, low, high;
    for (const AreaPolygon& polygon : a.polygons) {
        for (size_t r = 0; r < polygon.rings.size() && placed; ++r) {
            ring.clear();
            for (const LonLat& p : polygon.rings[r]) {
                double x, y;
                if (!planes.Forward(g.model, p.lon, p.lat, x, y)) {
                    placed = false;
                    break;
                }
                ring.push_back({Snapped((x - g.xll_km) / g.cell_km), Snapped((y - g.yll_km) / g.cell_km)});
            }
            if (!placed || ring.size() < 3) continue;
            // Outer rings add, holes take away, whichever way each runs.
            double area = SignedArea(ring, ring[0].u, ring[0].v);
            if (area == 0) continue;
            double factor = (r == 0 ? 1.0 : -1.0) * (area > 0 ? 1.0 : -1.0);
            // Only what lies on the grid.
            Split<&Pt::u, &Pt::v>(ring, 0, low, high);
            Split<&Pt::u, &Pt::v>(high, g.cols, ring, low);
            Split<&Pt::v, &Pt::u>(ring, 0, low, high);
            Split<&Pt::v, &Pt::u>(high, g.rows, ring, low);
            weigher.Add(ring, g.rows, factor);
        }
    }
    if (!placed) return {};

    std::sort(parts.begin(), parts.end(), [](const CellWeight& x, const CellWeight& y) { return x.cell < y.cell; });
    std::vector<CellWeight> weights;
    for (size_t i = 0; i < parts.size();) {
        CellWeight w{parts[i].cell, 0};
        for (; i < parts.size() && parts[i].cell == w.cell; ++i) w.weight += parts[i].weight;
        // Overlapping parts of one area count a cell once at most.
        if (w.weight > 1 - kNoise) w.weight = 1;
        if (w.weight >= kNoise) weights.push_back(w);
    }
    return weights;
}

}  // namespace batch
