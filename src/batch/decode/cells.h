// What the GDAL files and the cube take from a composite: its cells as
// Int16 by the flag rule or as physical values, and its header as metadata.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/decode/composite.h"
#include "cell_table.h"

namespace batch {

// The NoData value of Int16 cells, the same as the ASCII grid's.
inline constexpr int16_t kInt16Nodata = -2500;

// The cell of one pixel word, the same in every output: NoData wherever the
// no-data bit is set (newer composites add the clutter bit to it), else the
// 12-bit count, negative with the sign bit; clutter and secondary cells keep
// their count. With `legacy_cells` regnolt's flag rule instead (NoData for
// the no-data bit only with `mask_nodata`). The ASCII grid, the GDAL files
// and the cube share it.
// `nan_bits` are the composite's bits of "no value" (Physical::nan_bits:
// 1-byte products add clutter).
inline int16_t Cell(uint16_t word, const GridOptions& o, uint16_t nan_bits = kNodataBit) {
    if (o.legacy_cells) return (o.mask_nodata && (word & kNodataBit)) ? kInt16Nodata : regnolt::CellValue[word];
    if (word & (nan_bits | kNodataBit)) return kInt16Nodata;
    auto count = static_cast<int16_t>(word & kCountBits);
    return (word & kSignBit) ? static_cast<int16_t>(-count) : count;
}

// The four flag bits of a word as one byte: secondary 1, no data 2,
// negative 4, clutter 8. The cells lose none of them this way.
inline uint8_t FlagsOf(uint16_t word) { return static_cast<uint8_t>(word >> 12); }
inline constexpr const char* kFlagMeanings = "secondary no_data negative clutter";

// One row of Int16 cells by the cell rule of `o`.
void Int16Row(const Composite& c, const GridOptions& o, int row_from_south, int16_t* out);

// One row of flag bytes (FlagsOf).
void FlagsRow(const Composite& c, int row_from_south, uint8_t* out);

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

// The flag bytes of all cells of `c`, rows as in GridCells; the same kind
// of buffer, apart from the cells'.
const uint8_t* GridFlags(const Composite& c, bool north_first);

// The lead time of a forecast (VV, minutes), 0 for an analysis.
inline int64_t LeadMinutes(const Header& h) { return h.vv.value_or(0); }
// The time the values hold for, minutes since 1970: the end of the
// interval, for a forecast the base time plus the lead.
inline int64_t ValidMinutes(const Header& h) { return EpochMinutes(h) + LeadMinutes(h); }
// The length of the interval in minutes (U1 counts days), 0 without INT.
int64_t IntervalMinutes(const Header& h);
// Minutes since 1970 in ISO 8601, UTC: 2014-08-10T20:50Z.
std::string IsoMinutes(int64_t minutes);
// Whether the values are amounts summed over the interval.
bool IsAmount(const Header& h);
// The CF cell_methods of the values ("time: sum" for amounts), or "".
std::string CellMethods(const Header& h);

// What the header tells about a composite, as metadata items: PRODUCT,
// TIME (the valid time, the end of the interval; ISO 8601, UTC),
// TIME_START, INTERVAL (ISO 8601 duration), CELL_METHODS, for forecasts
// FORECAST_REFERENCE_TIME and FORECAST_PERIOD, PRECISION, FORMAT_VERSION,
// SITES.
std::vector<std::pair<std::string, std::string>> HeaderItems(const Header& h);

// The unit of the physical values of `product` ("mm"), "" where unknown.
std::string PhysicalUnit(const std::string& product);

// A long name of the values of `h`'s product for humans.
std::string LongName(const Header& h, bool physical);

}  // namespace batch
