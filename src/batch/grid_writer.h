// The ASCII grid of a composite: the six header lines, then every cell
// followed by a blank, northern row first, all values on one line.
//
// The text is made block by block in a small buffer of the caller's and
// handed to a sink, so that a grid never exists whole in memory.
#pragma once

#include <cstddef>

#include "batch/composite.h"

namespace batch {

// Takes one block; returns 0 or the errno of the failure, which ends the grid.
using BlockSink = int (*)(void* context, const char* data, size_t n);

inline constexpr size_t kGridBlock = 65536;

// Writes the grid of `c` through `sink`, in blocks of at most kGridBlock
// bytes made in `buf` (kGridBlock bytes). Returns 0 or the sink's errno.
int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context);

// The NODATA_VALUE of a grid written with `options`.
int NodataValue(const GridOptions& options);

}  // namespace batch
