// The weights of --areas: AreaWeights for catchments of realistic size and
// detail, beside the plain way (each cell of the area's box clipped
// against the whole ring) on the same rings, so the ratio shows what the
// halving along cell lines saves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <proj.h>

#include "batch/analysis/areas.h"

namespace {

struct Xy {
    double u, v;  // in cells from the grid's lower-left corner
};

// A catchment-like ring: a circle of `area` cells round (u, v) whose
// radius wanders by up to a quarter, `vertices` points.
std::vector<Xy> Catchment(double u, double v, double area, int vertices, unsigned seed) {
    const double pi = std::acos(-1.0);
    double r = std::sqrt(area / pi);
    std::vector<Xy> ring;
    for (int i = 0; i < vertices; ++i) {
        double a = 2 * pi * i / vertices;
        double wobble = 0;
        for (int k = 1; k <= 6; ++k) wobble += std::sin(k * 3 * a + seed * 1.7 * k) / (2.0 * k);
        wobble += 0.05 * std::sin(97 * a + seed);
        double radius = r * (1 + 0.25 * wobble / 1.3);
        ring.push_back({u + radius * std::cos(a), v + radius * std::sin(a)});
    }
    return ring;
}

batch::Area InDegrees(const std::vector<Xy>& ring, const batch::Georef& g) {
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84 +units=km");
    batch::Area a;
    a.id = "catchment";
    a.polygons.resize(1);
    a.polygons[0].rings.resize(1);
    for (Xy p : ring) {
        PJ_COORD ll = proj_trans(pj, PJ_INV, proj_coord(g.xll_km + p.u * g.cell_km, g.yll_km + p.v * g.cell_km, 0, 0));
        a.polygons[0].rings[0].push_back({proj_todeg(ll.lp.lam), proj_todeg(ll.lp.phi)});
    }
    proj_destroy(pj);
    proj_context_destroy(ctx);
    return a;
}

const batch::Georef& Grid(int rows, int cols) { return *batch::FindGeoref(rows, cols, 5); }

// The catchments of a run: `count` of `area` km² on the 1200 x 1100 grid.
std::vector<batch::Area> Catchments(int count, double area, int vertices) {
    const batch::Georef& g = Grid(1200, 1100);
    std::vector<batch::Area> areas;
    for (int i = 0; i < count; ++i)
        areas.push_back(InDegrees(Catchment(200 + (i % 10) * 70, 200 + (i / 10) * 70, area, vertices, i), g));
    return areas;
}

void AreaWeights(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    std::vector<batch::Area> areas = Catchments(count, 1000, 2000);
    const batch::Georef& g = Grid(1200, 1100);
    size_t cells = 0;
    for (auto _ : state)
        for (const batch::Area& a : areas) {
            std::vector<batch::CellWeight> w = batch::AreaWeights(a, g);
            cells = w.size();
            benchmark::DoNotOptimize(w.data());
        }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["areas"] = count;
}
BENCHMARK(AreaWeights)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// A large basin in detail: 20 000 km², 20 000 vertices, on the 250 m grid
// (320 000 cells).
void AreaWeightsLargeBasin(benchmark::State& state) {
    const batch::Georef& g = Grid(4800, 4400);
    batch::Area a = InDegrees(Catchment(2000, 2000, 20000 * 16, 20000, 3), g);
    size_t cells = 0;
    for (auto _ : state) {
        std::vector<batch::CellWeight> w = batch::AreaWeights(a, g);
        cells = w.size();
        benchmark::DoNotOptimize(w.data());
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(AreaWeightsLargeBasin)->Unit(benchmark::kMillisecond);

// The fixed cost of a call: PROJ set up, a triangle of three cells.
void AreaWeightsTriangle(benchmark::State& state) {
    const batch::Georef& g = Grid(1200, 1100);
    batch::Area a = InDegrees({{10, 10}, {12, 10}, {10, 12}}, g);
    for (auto _ : state) benchmark::DoNotOptimize(batch::AreaWeights(a, g).data());
}
BENCHMARK(AreaWeightsTriangle)->Unit(benchmark::kMicrosecond);

// The plain way: every cell of the ring's box, the ring clipped against
// its four sides (Sutherland-Hodgman), the piece's area.
double Clipped(std::vector<Xy> p, double u0, double v0) {
    std::vector<Xy> out;
    auto clip = [&](auto inside, auto cross) {
        out.clear();
        for (size_t i = 0; i < p.size(); ++i) {
            Xy s = p[i == 0 ? p.size() - 1 : i - 1], e = p[i];
            bool in_s = inside(s), in_e = inside(e);
            if (in_e != in_s) out.push_back(cross(s, e));
            if (in_e) out.push_back(e);
        }
        p.swap(out);
    };
    auto at_u = [](double c) {
        return [c](Xy s, Xy e) { return Xy{c, s.v + (c - s.u) / (e.u - s.u) * (e.v - s.v)}; };
    };
    auto at_v = [](double c) {
        return [c](Xy s, Xy e) { return Xy{s.u + (c - s.v) / (e.v - s.v) * (e.u - s.u), c}; };
    };
    clip([u0](Xy q) { return q.u >= u0; }, at_u(u0));
    clip([u0](Xy q) { return q.u <= u0 + 1; }, at_u(u0 + 1));
    clip([v0](Xy q) { return q.v >= v0; }, at_v(v0));
    clip([v0](Xy q) { return q.v <= v0 + 1; }, at_v(v0 + 1));
    double twice = 0;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
        twice += (p[j].u - u0) * (p[i].v - v0) - (p[i].u - u0) * (p[j].v - v0);
    return std::fabs(twice / 2);
}

void PlainClipping(benchmark::State& state) {
    std::vector<Xy> ring = Catchment(200, 200, 1000, 2000, 0);
    double umin = ring[0].u, umax = umin, vmin = ring[0].v, vmax = vmin;
    for (Xy p : ring) {
        umin = std::min(umin, p.u), umax = std::max(umax, p.u);
        vmin = std::min(vmin, p.v), vmax = std::max(vmax, p.v);
    }
    size_t cells = 0;
    for (auto _ : state) {
        cells = 0;
        for (int row = static_cast<int>(std::floor(vmin)); row < std::ceil(vmax); ++row)
            for (int col = static_cast<int>(std::floor(umin)); col < std::ceil(umax); ++col)
                if (Clipped(ring, col, row) > 1e-12) ++cells;
        benchmark::DoNotOptimize(cells);
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(PlainClipping)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
