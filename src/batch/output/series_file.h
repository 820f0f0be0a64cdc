// The table of a series as a netCDF file of time series (--series
// FILE.nc): a CF discrete sampling geometry of featureType timeSeries,
// written by the stack module (modules.h), block by block along time, so
// that the table is never whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/decode/composite.h"

namespace batch {

// One place of the table: a point, or an area with its centroid.
struct SeriesStation {
    std::string id;
    double lon = 0, lat = 0;  // degrees, WGS 84
    double area_km2 = -1;     // of an area; below 0 for a point
};

struct SeriesFileSpec {
    std::string path;
    Header header;  // of the first composite: the product, its unit and cell methods
    std::vector<SeriesStation> stations;
    bool mean = false;      // the values are means over cells (areas, neighbourhoods)
    bool coverage = false;  // a coverage beside each value
    size_t times = 0;       // rows of the table
    size_t block = 1;       // rows of each block but the last: a chunk of the file along time
    std::string part;       // a shard's record (record.h), a global attribute; empty: none
};

// The values of one block of consecutive rows, `n` times, the places' in
// their order within each time (time-major, as the rows are).
struct SeriesBlock {
    size_t n = 0;
    std::vector<int32_t> time, start;  // minutes since 1970: the end and the start of each interval
    std::vector<double> value;          // NaN where none
    std::vector<double> coverage;       // only with SeriesFileSpec::coverage
};

// The file under its hidden name until Commit; dropped unless committed.
class SeriesFile {
public:
    virtual ~SeriesFile() = default;
    // The next rows. Returns "" or the reason.
    virtual std::string Put(const SeriesBlock& block) = 0;
    // After the last block: the file complete under its name. Returns "" or the reason.
    virtual std::string Commit() = 0;
};

}  // namespace batch
