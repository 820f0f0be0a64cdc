/*
 * Pins down the bit-string helpers and the decoder of pixel words. IntToBin is checked against
 * literal digits, then BinToInt is checked as its inverse. The lookup table CellValue must agree
 * with FlagRuleCell for each 16-bit word, and FlagRuleCell itself is held to hand-picked words, so
 * the table rests on those cases too.
 */
#include <gtest/gtest.h>

#include "Radar_Unit_1.h"
#include "Regnolt.h"

namespace {

TEST(IntToBin, SpellsEightDigits) {
    const struct {
        uint8_t value;
        const char* bits;
    } cases[] = {{0, "00000000"}, {1, "00000001"}, {3, "00000011"},  {16, "00010000"},
                 {128, "10000000"}, {196, "11000100"}, {255, "11111111"}};
    for (const auto& c : cases) EXPECT_EQ(IntToBin(c.value), c.bits) << int(c.value);
}

TEST(BinToInt, CountsOnlyOnesInTheLastTwelve) {
    const struct {
        std::string text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"1", 1},
        {"10", 2},
        {"000000000101", 5},
        {"111111111111", 4095},
        {"1000000000000", 0},             // a 1 in the thirteenth place counts nothing
        {std::string(16, '1'), 4095},     // only the last twelve count
        {"2", 0},                         // other digits count nothing
        {"1a1", 5},
        {"-1", 1},
        {" 1", 1},
        {"9999", 0},
        {std::string("1\0" "1", 3), 5},  // a NUL is just another character
    };
    for (const auto& c : cases) EXPECT_EQ(BinToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(BinToInt, InvertsIntToBinAndJoinsNibbleAndByte) {
    for (int b = 0; b < 256; ++b) EXPECT_EQ(BinToInt(IntToBin(static_cast<uint8_t>(b))), b);
    // Steps of 17 give 0x00, 0x11 up to 0xFF, so each low nibble comes up once. For h = 85 the
    // digits are 01010101, substr(4) keeps 0101, and the joined string must read 5 * 256 + l.
    for (int h = 0; h < 256; h += 17)
        for (int l = 0; l < 256; ++l)
            ASSERT_EQ(BinToInt(IntToBin(static_cast<uint8_t>(h)).substr(4) + IntToBin(static_cast<uint8_t>(l))),
                      (h & 15) * 256 + l);
}

// The decoder goes through the table; it must be the flag rule for every word.
TEST(CellTable, EqualsTheFlagRuleForEveryWord) {
    for (int w = 0; w < 65536; ++w)
        ASSERT_EQ(regnolt::CellValue[w], regnolt::FlagRuleCell(static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)))
            << std::hex << w;
}

TEST(FlagRule, GivesTheCellOfEachKindOfWord) {
    const struct {
        uint8_t low, high;
        int32_t cell;
    } cases[] = {
        {0xC4, 0x29, -2500}, {0xFF, 0x0F, 4095}, {0xFF, 0x1F, 4095}, {0x05, 0x10, 5},  {0xFF, 0x2F, -4095},
        {0x01, 0x20, -1},    {0x00, 0x20, 0},    {0x23, 0x81, -291}, {0x01, 0x80, -1}, {0x10, 0x40, 0},
        {0x01, 0x30, 0},     {0x00, 0xA0, 0},    {0x23, 0xF1, 0},
    };
    // Low 0xC4 with high 0x29 is the word 0x29C4: its lower twelve bits 0x9C4 are 2500, and the 2
    // in the top nibble makes that negative.
    for (const auto& c : cases) EXPECT_EQ(regnolt::FlagRuleCell(c.low, c.high), c.cell) << std::hex << int(c.low) << ' ' << int(c.high);
}

}  // namespace
