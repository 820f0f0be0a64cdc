// DWD's HDF5 composites (ODIM_H5) as composites of this program: the grid
// placed from /where's projdef and corners, which must be one of the
// RADOLAN grids to 1 m, and the cells as words of the RADOLAN layout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "batch/decode/composite.h"
#include "batch/decode/odim.h"

namespace batch {

// Reads the ODIM_H5 composite `bytes` (through the helper program beside
// this one) into `c`, its words in `buffer` (null: one of the calling
// thread). Cells: nodata is no data, undetect is 0 (a value). Where gain is
// a power of ten and offset 0, the words hold the raw values (the binary
// products' scale, precision 10^k); else the physical value raw x gain +
// offset in units of the finest decimal that holds gain and offset exactly
// (precision 10^-d). Where that would be below 0 for some cell (the cell
// rule has no negative values but flags: reflectivities), the words hold the
// raw values, as the binary 1-byte products do, and the composite carries
// the transform to physical values.
Check ReadOdimComposite(std::string_view bytes, Composite& c, CellBuffer* buffer);

// The same with the helper program `helper`.
Check ReadOdimComposite(std::string_view bytes, Composite& c, CellBuffer* buffer, const std::string& helper);

// The same from a product already read (the tests give it directly), its
// cells in p.cells or in `cells`.
Check OdimComposite(const odim::Product& p, size_t size, Composite& c, CellBuffer* buffer);
Check OdimComposite(const odim::Product& p, std::span<const uint16_t> cells, size_t size, Composite& c,
                    CellBuffer* buffer);

// The RADOLAN grid of `p`'s /where, or the reason it is none.
std::string PlaceOdimGrid(const odim::Where& w, const Georef*& geo);

}  // namespace batch
