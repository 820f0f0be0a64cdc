// Conversion between bytes and binary strings ('0'/'1', most significant
// digit first). Pure functions: no state, no I/O, no failure. They are
// constexpr so that the decoder's table of cells is made by the compiler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The eight binary digits of `value`, with leading zeros.
constexpr std::string IntToBin(uint8_t value) {
    std::string s = "00000000";
    for (int i = 7; i >= 0; --i) {
        s[static_cast<size_t>(i)] = (value & 1) ? '1' : '0';
        value = static_cast<uint8_t>(value >> 1);
    }
    return s;
}

// The value of the rightmost twelve characters of `svalue` read as binary,
// where only the character '1' counts: always 0 to 4095.
constexpr int32_t BinToInt(std::string_view svalue) {
    size_t lstring = svalue.size();
    int32_t summe = 0;
    for (size_t i = 1; i <= lstring; ++i) {
        char c = svalue[lstring - i];
        // A character counts as its decimal digit; anything else is 0.
        int bit = (c >= '0' && c <= '9') ? c - '0' : 0;
        if (i <= 12 && bit == 1) summe += int32_t{1} << (i - 1);
    }
    return summe;
}
