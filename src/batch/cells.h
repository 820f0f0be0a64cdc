// What the GDAL files and the cube take from a composite: its cells as
// Int16 by the flag rule or as physical values, and its header as metadata.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/composite.h"
#include "batch/grid_writer.h"
#include "cell_table.h"

namespace batch {

// The NoData value of Int16 cells, the same as the ASCII grid's.
inline constexpr int16_t kInt16Nodata = -2500;
inline constexpr uint16_t kNodataBit = 0x2000;

// The cell of one pixel word by the flag rule, NoData for the no-data bit
// with `mask_nodata`; the ASCII grid and the GDAL files share it.
inline int16_t Cell(uint16_t word, bool mask_nodata) {
    return (mask_nodata && (word & kNodataBit)) ? kInt16Nodata : regnolt::CellValue[word];
}

// One row of Int16 cells by the flag rule, NoData -2500 for the no-data
// bit with `mask_nodata`.
void Int16Row(const Composite& c, bool mask_nodata, int row_from_south, int16_t* out);

// The physical values of the 4096 counts of a composite with precision
// `precision` (value x 10^PR).
std::vector<float> PhysicalTable(int precision);
// The physical values of the 4096 counts, without flags, by `p`.
std::vector<float> PhysicalTable(const Physical& p);

// One row of physical values of `c` (PhysicalValue by c.physical, looked up
// in `table`, made by PhysicalTable(c.physical)): NaN where the no-data bit
// is set (for 1-byte products also the clutter bit), negative with the sign
// bit; the secondary and clutter bits keep the value.
void PhysicalRow(const Composite& c, const std::vector<float>& table, int row_from_south, float* out);

// All cells of `c`: Int16 by the flag rule, or with `grid.physical` Float32
// physical values; rows from the north with `north_first`, else from the
// south. In buffers the calling thread keeps from one composite to the next,
// valid until its next call.
const void* GridCells(const Composite& c, const GridOptions& grid, bool north_first);

// What the header tells about a composite, as metadata items: PRODUCT,
// TIME (ISO 8601, UTC), INTERVAL (ISO 8601 duration), PRECISION,
// FORMAT_VERSION, SITES.
std::vector<std::pair<std::string, std::string>> HeaderItems(const Header& h);

// The unit of the physical values of `product` ("mm"), "" where unknown.
std::string PhysicalUnit(const std::string& product);

// A long name of the values of `h`'s product for humans.
std::string LongName(const Header& h, bool physical);

}  // namespace batch
