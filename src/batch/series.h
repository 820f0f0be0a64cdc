// Time series at points and over areas (--points, --areas, --series): one
// table of a value per composite and place instead of grids.
//
// A point takes the cell that contains it on each composite's own grid and
// earth model (a point on a cell edge takes the cell to its north-east), or
// the mean of the 3 x 3 or 5 x 5 cells around it; an area the mean of its
// cells weighted by the share of each cell inside it (areas.h). The cells
// of each grid are found once and kept.
//
// The table is sorted by time, whatever order the composites come in: rows
// are kept compactly in memory up to a bound, beyond it in sorted runs in a
// temporary file without a name, and merged when the inputs are read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/areas.h"
#include "batch/sink.h"

namespace batch {

// A point of --points: longitude and latitude, or the coordinates in the
// RADOLAN plane of WGS 84 (those of the grids of format version 5 and more)
// in km, which the grids on the sphere take by the longitude and latitude
// they stand for.
struct SeriesPoint {
    std::string id;
    LonLat at{0, 0};
    bool plane = false;  // given as x, y
    double x_km = 0, y_km = 0;
    std::string where;  // "FILE: line N", for messages
};

// Reads the points of the CSV file `path`: a header row naming the columns
// id, lon, lat (or id, x, y); other columns are ignored. Returns "" or the
// reason, naming the file and line.
std::string ReadPoints(const std::string& path, std::vector<SeriesPoint>& points);

// ReadAreas in a child process of its own, so that the GDAL module and the
// hundred libraries it brings (some 35 MB resident) never enter the run.
// Only while the process has no other thread. Returns what ReadAreas does.
std::string ReadAreasApart(const std::string& path, const std::string& id_field, std::vector<Area>& areas);

struct SeriesOptions {
    std::string out;  // "-": standard output, else FILE.csv
    bool wide = false;
    int neighbourhood = 1;  // 1, 3 or 5 cells a side around a point
    std::vector<SeriesPoint> points;
    std::vector<Area> areas;
};

// Whether the places can be sampled at all: ids unique, every point inside
// some known grid, every area covering some cell of one. Returns "" or the
// reason, naming the line or feature.
std::string CheckPlaces(const SeriesOptions& o);

// The sink of the table. Put takes single composites; Add takes what the
// sums hand on (a window's field) under its label.
class SeriesSink : public Sink {
public:
    virtual Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) = 0;
};

// What the rows of the table take in memory before they go to the temporary file.
inline constexpr size_t kSeriesRowBound = size_t{8} << 20;

// `row_bound`: the bytes of rows held in memory, beyond which they are spilled.
std::unique_ptr<SeriesSink> MakeSeriesSink(std::shared_ptr<const SeriesOptions> options, bool dry_run,
                                           size_t row_bound = kSeriesRowBound);

// A sink that hands every composite to `first` and then to `series`; a
// leaf `first` will not read (up to date) still goes into the series.
std::unique_ptr<Sink> TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series);

// A sink whose composites all go to `first` (the sums, whose windows reach
// `series` through their hook); `series` begins and ends with it.
std::unique_ptr<Sink> ThenSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series);

}  // namespace batch
