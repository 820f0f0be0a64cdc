// Sampling composites at the places of a series: the cells of each place
// on a grid, found once per grid, and on each composite the value and
// coverage of every place.
//
// A point takes the cell that contains it (a point on a cell edge takes the
// cell to its north-east), or the 3 x 3 or 5 x 5 cells around it; an area
// its cells weighted by the share of each cell inside it (areas.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "batch/analysis/places.h"
#include "batch/analysis/table.h"
#include "batch/decode/composite.h"

namespace batch {

// The cells of each place on one grid.
struct Placed {
    std::vector<uint32_t> begin;  // per place, into cells; one more at the end
    std::vector<uint32_t> cells;
    std::vector<double> weights;
    std::vector<double> total;  // per place: the weight of all its cells, inside the grid or not
};

// The places on grid `g`: the points first, then the areas; `neighbourhood`
// 1, 3 or 5 cells a side around a point.
std::unique_ptr<Placed> PlaceOnGrid(const std::vector<SeriesPoint>& points, const std::vector<Area>& areas,
                                    int neighbourhood, const Georef& g);

// The decimals a mean takes beyond the product's: a mean is not a count,
// and rounded to the product's step it would bias light rain towards 0.
inline constexpr int kMeanDecimals = 3;

// Place `i` of `placed` on the composite `c` (of the grid it was placed
// on): the weighted mean of its valid cells in the product's unit, in units
// of 10^-(decimals + `more`) rounded half away from zero, or kNoValue
// (table.h); and the share of its weight that is valid, in thousandths,
// floored (1.000 is said only of what is complete).
void Sample(const Composite& c, const Placed& placed, size_t i, int more, int64_t& value, uint16_t& coverage);

}  // namespace batch
