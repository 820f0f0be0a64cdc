// The ASCII grid of a composite: the six header lines, then every cell
// followed by a blank, northern row first, all values on one line.
//
// The text is made block by block in a small buffer of the caller's and
// handed to a sink, so that a grid never exists whole in memory.
#pragma once

#include <cstddef>

#include "batch/composite.h"

namespace batch {

struct GridOptions {
    // With legacy_cells: every cell with the no-data bit becomes NODATA_VALUE
    // (without legacy_cells that is the rule anyway).
    bool mask_nodata = false;
    bool physical = false;      // values in the product's unit, value x 10^PR
    bool legacy_cells = false;  // counts by regnolt's flag rule, byte for byte its grid
    bool flags = false;         // GDAL files: a second band with the flag bits
    bool lonlat = false;        // netCDF files and the cube: 2-D lat/lon coordinates
};

// Takes one block; returns 0 or the errno of the failure, which ends the grid.
using BlockSink = int (*)(void* context, const char* data, size_t n);

inline constexpr size_t kGridBlock = 65536;

// Writes the grid of `c` through `sink`, in blocks of at most kGridBlock
// bytes made in `buf` (kGridBlock bytes). Returns 0 or the sink's errno.
int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context);

// The NODATA_VALUE of a grid written with `options`.
int NodataValue(const GridOptions& options);

}  // namespace batch
