// The cell value of a pixel word by the flag rule, shared by both
// converters: the 12-bit count, made negative by the no-data or clutter
// flag alone, 0 for any other combination of flags but the secondary one.
#pragma once

#include <array>
#include <cstdint>

namespace regnolt {

// The cell of every pixel word (low byte | high byte << 8), made from
// IntToBin and BinToInt.
extern const std::array<int16_t, 65536> CellValue;
// The cell of one pixel word by the flag rule, spelled out with the
// bit-string functions; the table must agree with it for every word.
int32_t FlagRuleCell(uint8_t low, uint8_t high);

}  // namespace regnolt
