#include "cell_table.h"

#include "Radar_Unit_1.h"

namespace regnolt {

namespace {

// The flag code: the four flag bits of the high byte as a decimal number.
constexpr int32_t FlagCode(uint8_t high) {
    std::string bits = IntToBin(high);
    int32_t code = 0;
    for (size_t i = 0; i < 4; ++i) code = code * 10 + (bits[i] - '0');
    return code;
}

constexpr int32_t ApplyFlagRule(int32_t flag_code, int32_t data) {
    switch (flag_code) {
        case 0:
        case 1: return data;
        case 10:
        case 1000: return -data;
        default: return 0;
    }
}

// Made by the compiler: the table then costs a run neither time nor the
// page faults of fresh memory (bench/compare: whole run). BinToInt of the
// twelve data digits is the value of the high byte's four times 256 plus
// that of the low byte's eight: 512 conversions instead of 65 536.
constexpr std::array<int16_t, 65536> MakeCellTable() {
    std::array<int16_t, 65536> table{};
    std::array<int32_t, 256> low_value{};
    for (int b = 0; b < 256; ++b) low_value[b] = BinToInt(IntToBin(static_cast<uint8_t>(b)));
    for (int high = 0; high < 256; ++high) {
        int32_t flag_code = FlagCode(static_cast<uint8_t>(high));
        int32_t high_value = BinToInt(IntToBin(static_cast<uint8_t>(high)).substr(4)) * 256;
        for (int low = 0; low < 256; ++low)
            table[static_cast<size_t>(high << 8 | low)] =
                static_cast<int16_t>(ApplyFlagRule(flag_code, high_value + low_value[static_cast<size_t>(low)]));
    }
    return table;
}

}  // namespace

// Constant-initialized where the compiler can run std::string at compile
// time (g++), else made at start-up.
const std::array<int16_t, 65536> CellValue = MakeCellTable();

int32_t FlagRuleCell(uint8_t low, uint8_t high) {
    std::string data = IntToBin(high).substr(4) + IntToBin(low);
    return ApplyFlagRule(FlagCode(high), BinToInt(data));
}

}  // namespace regnolt
