/*
 * Finds the cells of each place on a grid once, as flat lists, and then averages a composite over
 * them. PlaceOnGrid lays the cells and weights of all places end to end, with begin marking where
 * each place starts; Sample reads the stretch from begin[i] to begin[i + 1], so the composite must
 * be on that same grid.
 */
#include "batch/analysis/sampling.h"

#include <algorithm>
#include <cmath>

#include "batch/decode/cells.h"

namespace batch {

std::unique_ptr<Placed> PlaceOnGrid(const std::vector<SeriesPoint>& points, const std::vector<Area>& areas,
                                    int neighbourhood, const Georef& g) {
    auto placed = std::make_unique<Placed>();
    Planes planes;
    const int half = neighbourhood / 2;
    const auto cells = static_cast<double>(neighbourhood) * neighbourhood;
    for (const SeriesPoint& p : points) {
        placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
        // The full neighbourhood counts even off the grid: a 3 x 3 block at a corner has 4 of its
        // 9 cells, so its coverage is at most 0.444.
        placed->total.push_back(cells);
        double col, row;
        if (!OnGrid(planes, p, g, col, row)) continue;
        // The lower and left edges belong to the cell: an edge point takes the cell to its north-east.
        double c0 = std::floor(col), r0 = std::floor(row);
        for (int dr = -half; dr <= half; ++dr)
            for (int dc = -half; dc <= half; ++dc) {
                // Kept as doubles until tested, since a negative row cast to unsigned would point
                // at a wrong cell.
                double r = r0 + dr, c = c0 + dc;
                if (r < 0 || r >= g.rows || c < 0 || c >= g.cols) continue;
                placed->cells.push_back(static_cast<uint32_t>(r) * static_cast<uint32_t>(g.cols) + static_cast<uint32_t>(c));
                placed->weights.push_back(1);
            }
    }
    for (const Area& a : areas) {
        placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
        double total = 0;
        for (const CellWeight& w : AreaWeights(a, g)) {
            placed->cells.push_back(w.cell);
            placed->weights.push_back(w.weight);
            total += w.weight;
        }
        // For an area just the weight on this grid counts, so a part beyond its edge does not
        // lower the coverage.
        placed->total.push_back(total);
    }
    placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
    return placed;
}

void Sample(const Composite& c, const Placed& placed, size_t i, int more, int64_t& value, uint16_t& coverage) {
    const Physical& ph = c.physical;
    const uint16_t skip = ph.nan_bits | kNodataBit;
    // Counts are weighed, and the mean of them made physical: the
    // transform is linear, and one cell's value stays exact.
    double sw = 0, swc = 0;
    const uint32_t* cells = placed.cells.data();
    const double* weights = placed.weights.data();
    const uint32_t from = placed.begin[i], to = placed.begin[i + 1];
    if (c.field != nullptr) {
        for (uint32_t k = from; k < to; ++k) {
            int32_t v = c.field[cells[k]];
            if (v == kFieldNodata) continue;
            sw += weights[k];
            swc += weights[k] * v;
        }
    } else {
        for (uint32_t k = from; k < to; ++k) {
            uint16_t w = ReadWord(c.words + 2 * static_cast<size_t>(cells[k]));
            if ((w & skip) != 0) continue;
            int count = w & kCountBits;
            sw += weights[k];
            swc += weights[k] * ((w & kSignBit) ? -count : count);
        }
    }
    int64_t step = 1;
    for (int k = 0; k < more; ++k) step *= 10;
    // Counts 3 and 4 of weights 1 and 0.5 average 5 / 1.5 = 3.3333; with more = 3, scale 1 and
    // offset 0 the value is 3333.
    value = sw > 0 ? std::llround(swc / sw * static_cast<double>(ph.unit_scale * step)) + ph.unit_offset * step : kNoValue;
    // Floored, so that 1.000 is said only of what is complete.
    double share = placed.total[i] > 0 ? sw / placed.total[i] : 0;
    // The small addend keeps a share that rounding left just below a whole thousandth from losing
    // it.
    coverage = static_cast<uint16_t>(std::min(1000.0, std::floor(share * 1000 + 1e-9)));
}

}  // namespace batch
