// Placing composites onto another grid (regrid.h): the one-off cost of a
// mapping across earth models (PROJ on every cell centre of the target),
// and per composite the gather of its words, beside the pure offset of
// nested grids and a plain copy of as many words.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "batch/decode/planes.h"
#include "batch/decode/regrid.h"

namespace {

const batch::Georef& Sphere900() { return *batch::FindGeoref(900, 900, 3); }
const batch::Georef& Wgs84_1200() { return *batch::FindGeoref(1200, 1100, 5); }
const batch::Georef& Wgs84_900() { return *batch::FindGeoref(900, 900, 5); }

// What a mapping of 900 x 900 (sphere) onto 1200 x 1100 (WGS 84) costs
// once: the centres of the target through PROJ, in bulk.
void BM_CentresThroughProj(benchmark::State& state) {
    const batch::Georef& t = Wgs84_1200();
    batch::Planes planes;
    std::vector<double> x, y;
    for (auto _ : state) {
        x.assign(static_cast<size_t>(t.rows) * static_cast<size_t>(t.cols), 0);
        y.assign(x.size(), 0);
        for (size_t k = 0; k < x.size(); ++k) {
            x[k] = t.xll_km + static_cast<double>(k % static_cast<size_t>(t.cols)) + 0.5;
            y[k] = t.yll_km + static_cast<double>(k / static_cast<size_t>(t.cols)) + 0.5;
        }
        planes.Reproject(t.model, batch::EarthModel::Sphere, x, y);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_CentresThroughProj)->Unit(benchmark::kMillisecond);

void Apply(benchmark::State& state, const batch::Georef& source, const batch::Georef& target) {
    auto mapping = batch::Regridding::Of(source, target);
    std::vector<unsigned char> from(2 * static_cast<size_t>(source.rows) * static_cast<size_t>(source.cols), 7);
    std::vector<unsigned char> to(2 * static_cast<size_t>(target.rows) * static_cast<size_t>(target.cols));
    for (auto _ : state) {
        mapping->Apply(from.data(), to.data());
        benchmark::DoNotOptimize(to.data());
    }
}

// Per composite: across earth models (a gather by index), nested (rows copied).
void BM_GatherAcrossModels(benchmark::State& state) { Apply(state, Sphere900(), Wgs84_1200()); }
void BM_OffsetNested(benchmark::State& state) { Apply(state, Wgs84_900(), Wgs84_1200()); }
// The floor: as many words copied as they are.
void BM_PlainCopy(benchmark::State& state) {
    std::vector<unsigned char> from(2 * 1200 * 1100, 7), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_GatherAcrossModels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OffsetNested)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
