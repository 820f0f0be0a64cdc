// Conversion between bytes and binary strings ('0'/'1', most significant
// digit first). Pure functions: no state, no I/O, no failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The eight binary digits of `value`, with leading zeros.
std::string IntToBin(uint8_t value);

// The value of the rightmost twelve characters of `svalue` read as binary,
// where only the character '1' counts: always 0 to 4095.
int32_t BinToInt(std::string_view svalue);
