// Time series at points and over areas (--points, --areas, --series): one
// table of a value per composite and place instead of grids.
//
// The places are read from their files (places.h), found on each
// composite's own grid and earth model once per grid and sampled
// (sampling.h), and the rows written sorted by time, whatever order the
// composites come in (table.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/analysis/places.h"
#include "batch/output/sink.h"

namespace batch {

struct SeriesOptions {
    std::string out;  // "-": standard output, else FILE.csv
    bool wide = false;
    int neighbourhood = 1;  // 1, 3 or 5 cells a side around a point
    std::vector<SeriesPoint> points;
    std::vector<Area> areas;
    // A shard's record (record.h, PartText): the first line of a CSV table
    // (after kPartLine), a global attribute of a netCDF one; empty: none.
    std::string part;
};

// The sink of the table. Put takes single composites; Add takes what the
// sums hand on (a window's field) under its label.
class SeriesSink : public Sink {
public:
    virtual Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) = 0;
};

// What the rows of the table take in memory before they go to the temporary file.
inline constexpr size_t kSeriesRowBound = size_t{8} << 20;

// `row_bound`: the bytes of rows held in memory, beyond which they are
// spilled. `one_worker`: the composites come in the order of the input
// list, so the first of a time is the first to come and no first look is
// needed to find it.
std::unique_ptr<SeriesSink> MakeSeriesSink(std::shared_ptr<const SeriesOptions> options, bool dry_run,
                                           size_t row_bound = kSeriesRowBound, bool one_worker = false);

// A sink that hands every composite to `first` and then to `series`; a
// leaf `first` will not read (up to date) still goes into the series.
std::unique_ptr<Sink> TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series);

// A sink whose composites all go to `first` (the sums, whose windows reach
// `series` through their hook); `series` begins and ends with it.
std::unique_ptr<Sink> ThenSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series);

}  // namespace batch
