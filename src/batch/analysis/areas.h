// Catchments as weighted cells of a grid (--areas): polygons read from any
// vector file GDAL's OGR reads, in any CRS, and for each grid the exact
// fraction of every cell's area that lies inside them.
//
// The vector file is read through the GDAL module (module_abi.h), so an
// ASCII run never loads GDAL; the geometry itself is ours and needs only
// PROJ, which the core library links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/places.h"

namespace batch {

// Reads the areas of `path` (the layer named `layer`, or with "" the one
// layer with geometry, of any vector file OGR reads, in any coordinate
// system it names) through the GDAL module; `id_field` "" takes the first
// string or integer field. Returns "" and fills `areas` in the order of the
// file, or the reason, naming the file and the feature (counted from 1):
// unreadable, no such layer, no or several layers with geometry and none
// named, no features, no such field, no coordinate system, a feature
// without a polygon or an id, an id twice.
std::string ReadAreas(const std::string& path, const std::string& id_field, const std::string& layer,
                      std::vector<Area>& areas);

// A cell of a grid, rows counted from the south, and the share that counts.
struct CellWeight {
    uint32_t cell;  // row_from_south * cols + col
    double weight;  // the fraction of the cell's area inside, in (0, 1]
};

// The cells of `g` that `a` covers, in order of `cell`, with the exact
// fraction of each cell inside the area (holes excluded, parts added).
// The first ring of a polygon is its outline and adds, the others are holes
// and take away, whichever way each runs; edges are straight in the grid's
// plane. Shares within 1e-12 of 1 are 1, smaller ones than 1e-12 are left
// out, and overlapping parts count a cell once at most. Empty where the
// area covers no cell of the grid, or a point has no place in its plane.
std::vector<CellWeight> AreaWeights(const Area& a, const Georef& g);

}  // namespace batch
