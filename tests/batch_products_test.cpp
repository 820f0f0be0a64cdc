// Every kind of composite regnolt-batch converts besides the two-byte
// 900 x 900 ones: real samples of each layout and grid, with a few cells
// worked out by hand from their bytes, and hostile ones that must fail
// clearly with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/decode/layouts.h"
#include "testkit.h"

namespace {

using testkit::ReadFile;
using testkit::RunShell;
using testkit::TempDir;
using testkit::WriteFile;

const std::string kRadolan = std::string(REGNOLT_TEST_DATA) + "/radolan";

struct Grid {
    std::vector<std::string> header;  // the six lines
    std::vector<std::string> values;  // northern row first
};

Grid ReadGrid(const std::string& path) {
    std::string text = ReadFile(path);
    Grid g;
    size_t p = 0;
    for (int i = 0; i < 6; ++i) {
        size_t q = text.find("\r\n", p);
        if (q == std::string::npos) return g;
        g.header.push_back(text.substr(p, q - p));
        p = q + 2;
    }
    for (size_t q; (q = text.find(' ', p)) != std::string::npos; p = q + 1) g.values.push_back(text.substr(p, q - p));
    return g;
}

testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

// A cell by its row from the south, as the composites count them.
struct Cell {
    int row_from_south, col;
    const char *value, *physical;
};

TEST(BatchProducts, RealSamplesOfEveryLayoutGiveTheCellsOfTheirBytes) {
    struct Sample {
        std::string input, grid;
        std::vector<std::string> header;  // NCOLS .. CELLSIZE
        std::vector<Cell> cells;
    } samples[] = {
        // Two-byte, European grid: 0x0018 = 24 x 0.1 mm; 0x29C4 no data; 0x8000
        // clutter over a zero count, 0 by the flag rule.
        {"raa01-eb_10000-1408102050-dwd---bin.gz",
         "raa01-eb_10000-1408102050-dwd---asc.asc",
         {"NCOLS 1400", "NROWS 1500", "XLLCORNER -673,4622", "YLLCORNER -5008,6447", "CELLSIZE 1"},
         {{24, 118, "24", "2.4"}, {0, 743, "-2500", "-9999"}, {705, 409, "0", "0.0"}}},
        // Two-byte forecast on the 2 km grid: 0x0186 = 390 x 0.1 mm.
        {"FZ1607041020_000_MF002.gz",
         "FZ1607041020_000_MF002.asc",
         {"NCOLS 450", "NROWS 450", "XLLCORNER -523,4622", "YLLCORNER -4658,6447", "CELLSIZE 2"},
         {{0, 188, "390", "39.0"}, {0, 0, "-2500", "-9999"}}},
        // One byte per cell: 150 is 150 / 2 - 32.5 = 42.5 dBZ, 0 is -32.5 dBZ, 250 no data.
        {"raa01-rx_10000-1408102050-dwd---bin.gz",
         "raa01-rx_10000-1408102050-dwd---asc.asc",
         {"NCOLS 900", "NROWS 900", "XLLCORNER -523,4622", "YLLCORNER -4658,645", "CELLSIZE 1"},
         {{0, 358, "150", "42.5"}, {0, 235, "0", "-32.5"}, {0, 0, "-2500", "-9999"}}},
        {"raa01-ex_10000-1408102050-dwd---bin.gz",
         "raa01-ex_10000-1408102050-dwd---asc.asc",
         {"NCOLS 1400", "NROWS 1500", "XLLCORNER -673,4622", "YLLCORNER -5008,6447", "CELLSIZE 1"},
         {{283, 468, "100", "17.5"}}},
        // Run-length: the second line from the north (row 458 from the south)
        // is 16+1, offset 151-16 = 135, then 0x19 (1 cell of class 9), 0xF0 x 6
        // and 0xA0 (100 cells of class 0), 0x71 (7 of class 1), ...
        {"raa00-pc_10015-1408030905-dwd---bin.gz",
         "raa00-pc_10015-1408030905-dwd---asc.asc",
         {"NCOLS 460", "NROWS 460", "XLLCORNER -533,4622", "YLLCORNER -4668,6447", "CELLSIZE 2"},
         {{458, 134, "-2500", "-9999"},
          {458, 135, "9", "9"},
          {458, 136, "0", "0"},
          {458, 235, "0", "0"},
          {458, 236, "1", "1"},
          {458, 242, "1", "1"}}},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.input);
        TempDir dir;
        // The unit is the ASCII grid's default.
        auto r = Batch(dir, "-q --counts -o int " + kRadolan + "/" + s.input + " && $REGNOLT_BATCH -q -o phys " +
                                kRadolan + "/" + s.input);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        Grid g = ReadGrid(dir / ("int/" + s.grid)), p = ReadGrid(dir / ("phys/" + s.grid));
        ASSERT_EQ(g.header.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(g.header.begin(), g.header.begin() + 5), s.header);
        int cols = std::stoi(s.header[0].substr(6)), rows = std::stoi(s.header[1].substr(6));
        ASSERT_EQ(g.values.size(), static_cast<size_t>(rows) * cols);
        ASSERT_EQ(p.values.size(), g.values.size());
        EXPECT_EQ(g.header[5], "NODATA_VALUE -2500");
        EXPECT_EQ(p.header[5], "NODATA_VALUE -9999");
        for (const Cell& c : s.cells) {
            size_t k = static_cast<size_t>(rows - 1 - c.row_from_south) * cols + c.col;
            EXPECT_EQ(g.values[k], c.value) << c.row_from_south << "," << c.col;
            EXPECT_EQ(p.values[k], c.physical) << c.row_from_south << "," << c.col;
        }
        EXPECT_EQ(ReadFile(dir / ("int/" + s.grid.substr(0, s.grid.size() - 4) + ".prj")), ReadFile(kRadolan + "/sphere.prj"));
    }
}

// A 1-byte composite of the 900 x 900 grid whose first cells are `head`, the rest 0.
std::string OneByte(const std::string& head) {
    std::string header = "RX102050100000814BY 810130VS 3SW   2.13.1PR E+00INT   5GP 900x 900MS 10<boo,ros> ";
    std::string data(810000, '\0');
    data.replace(0, head.size(), head);
    std::string s = header + '\x03' + data;
    std::string by = std::to_string(s.size());
    s.replace(s.find("BY 810130") + 2, 7, std::string(7 - by.size(), ' ') + by);
    return s;
}

TEST(BatchProducts, OneByteFlagsAreNodataInTheValuesAndNanWhenPhysical) {
    // 249 clutter, 250 and 255 no data; 65 is 0 dBZ, 254 the largest value.
    batch::Composite c;
    std::string bytes = OneByte(std::string("\xF9\xFA\xFF\x41\xFE\x00", 6));
    ASSERT_EQ(batch::ReadComposite(bytes, c).verdict, batch::Verdict::Ok);
    EXPECT_EQ(c.layout, batch::Layout::Bytes);
    struct {
        int col;
        uint16_t word;
        float dbz;  // NaN: none
    } cells[] = {{0, batch::kClutterWord, NAN}, {1, batch::kNodataWord, NAN}, {2, batch::kNodataWord, NAN},
                 {3, 65, 0.0f},                 {4, 254, 94.5f},             {5, 0, -32.5f}};
    for (const auto& cell : cells) {
        EXPECT_EQ(c.Word(0, cell.col), cell.word) << cell.col;
        float v = batch::PhysicalValue(c.physical, c.Word(0, cell.col));
        if (std::isnan(cell.dbz)) EXPECT_TRUE(std::isnan(v)) << cell.col;
        else EXPECT_EQ(v, cell.dbz) << cell.col;
    }

    // Through the program: clutter and no data both NODATA_VALUE, in either output.
    TempDir dir;
    WriteFile(dir / "rx", bytes);
    auto r = Batch(dir, "-q --counts -o int rx && $REGNOLT_BATCH -q -o phys rx && $REGNOLT_BATCH -q --physical -o p2 rx");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Grid g = ReadGrid(dir / "int/rx.asc"), p = ReadGrid(dir / "phys/rx.asc");
    ASSERT_EQ(g.values.size(), 810000u);
    size_t south = 899 * 900;
    EXPECT_EQ(std::vector<std::string>(g.values.begin() + south, g.values.begin() + south + 6),
              (std::vector<std::string>{"-2500", "-2500", "-2500", "65", "254", "0"}));
    EXPECT_EQ(std::vector<std::string>(p.values.begin() + south, p.values.begin() + south + 6),
              (std::vector<std::string>{"-9999", "-9999", "-9999", "0.0", "94.5", "-32.5"}));
    EXPECT_TRUE(ReadFile(dir / "p2/rx.asc") == ReadFile(dir / "phys/rx.asc")) << "--physical is the default's dBZ";
}

// Run-length data of `rows` x `cols` made of `lines` (each without its line
// feed), ended by the byte 4.
std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s + '\x04';
}

TEST(BatchProducts, RunLengthLinesDecodeAndHostileOnesFailWithTheirReason) {
    // 4 x 20 cells. Line 0 (north): offset 0x12 - 16 = 2, then 0x35 (3 cells
    // of class 5) and 0x1F (1 of class 15). Line 2: offset 1, 0xF1 (15 cells
    // of class 1) and 0x42 (4 of class 2), to the end of the row.
    std::vector<unsigned char> out(2 * 4 * 20);
    auto word = [&](int row_from_south, int col) {
        size_t k = 2 * (static_cast<size_t>(row_from_south) * 20 + static_cast<size_t>(col));
        return static_cast<uint16_t>(out[k] | out[k + 1] << 8);
    };
    std::string good = Lines({"\x10\x12\x35\x1F", "\x12\x11\xF1\x42"});
    ASSERT_EQ(batch::DecodeRunLength(good, 4, 20, out.data()), "");
    EXPECT_EQ(word(3, 0), batch::kNodataWord);
    EXPECT_EQ(word(3, 2), 5);
    EXPECT_EQ(word(3, 4), 5);
    EXPECT_EQ(word(3, 5), 15);
    EXPECT_EQ(word(3, 6), batch::kNodataWord);
    EXPECT_EQ(word(2, 7), batch::kNodataWord) << "a line not sent is no data";
    EXPECT_EQ(word(1, 0), batch::kNodataWord);
    EXPECT_EQ(word(1, 1), 1);
    EXPECT_EQ(word(1, 15), 1);
    EXPECT_EQ(word(1, 16), 2);
    EXPECT_EQ(word(1, 19), 2);

    // An offset of 255 adds 239 and goes on with the next byte; line numbers
    // count on from 16 after 255 (line 240 is 16 again).
    std::vector<unsigned char> wide(2 * 242 * 250);
    std::string far = Lines({"\x10\xFF\x11\x12"});  // line 0: offset 239 + 1 = 240, 1 cell of class 2
    ASSERT_EQ(batch::DecodeRunLength(far, 242, 250, wide.data()), "");
    size_t k = 2 * (241 * 250 + 240);
    EXPECT_EQ(wide[k] | wide[k + 1] << 8, 2);
    std::string wrapped = Lines({"\xFF\x10\x11", "\x10\x10\x13", "\x11\x10\x14"});  // lines 239, 240, 241
    ASSERT_EQ(batch::DecodeRunLength(wrapped, 242, 250, wide.data()), "");
    EXPECT_EQ(wide[2 * (2 * 250)], 1);
    EXPECT_EQ(wide[2 * (1 * 250)], 3);
    EXPECT_EQ(wide[0], 4);

    // Lines whose last run (or offset) reaches exactly the last column: its cell and the one before.
    struct Full {
        const char* what;
        std::string data;
        int rows, cols, row_from_south;
        uint16_t last, before;
    } full[] = {
        {"runs of 15 and 4 after an offset of 1", Lines({"\x10\x11\xF1\x42"}), 4, 20, 3, 2, 2},
        {"an offset of 19 and a run of 1", Lines({"\x10\x23\x17"}), 4, 20, 3, 7, batch::kNodataWord},
        {"an offset of 239 + 10 and a run of 1", Lines({"\x10\xFF\x1A\x19"}), 242, 250, 241, 9, batch::kNodataWord},
        {"runs across the whole row", Lines({"\x13\x10\xF3\x53"}), 4, 20, 0, 3, 3},
        {"an offset to the end of the row and no run", Lines({"\x10\x24"}), 4, 20, 3, batch::kNodataWord, batch::kNodataWord},
    };
    for (const Full& f : full) {
        std::vector<unsigned char> cells(2 * static_cast<size_t>(f.rows) * static_cast<size_t>(f.cols));
        ASSERT_EQ(batch::DecodeRunLength(f.data, f.rows, f.cols, cells.data()), "") << f.what;
        size_t last = 2 * (static_cast<size_t>(f.row_from_south + 1) * static_cast<size_t>(f.cols) - 1);
        EXPECT_EQ(cells[last] | cells[last + 1] << 8, f.last) << f.what;
        EXPECT_EQ(cells[last - 2] | cells[last - 1] << 8, f.before) << f.what;
    }

    struct Hostile {
        const char* what;
        std::string data;
        const char* reason;
        int rows = 4, cols = 20;
    } hostile[] = {
        {"a run past the row", Lines({"\x10\x10\xF1\x61"}), "line 0: a run past the 20 columns"},
        {"an offset past the row", Lines({"\x10\x30\x11"}), "line 0: offset 32 beyond the 20 columns"},
        {"no line end before the end mark", std::string("\x10\x10\x31\x04", 4), "line 0: no line end"},
        {"no line end, data cut", "\x10\x10\x31", "line 0: no line end"},
        {"no end mark", "\x10\x10\x31\n", "no end (byte 4)"},
        {"a line number below 16", Lines({"\x05\x10\x31"}), "run-length data: line number byte 5 (below 16)"},
        {"a line number just below 16", Lines({"\x0F\x10\x31"}), "run-length data: line number byte 15 (below 16)"},
        // Tall enough that a line number taken modulo 240 would land on a line of the grid.
        {"a line number below 16 on a tall grid", Lines({"\x0F\x10\x31"}), "run-length data: line number byte 15 (below 16)",
         242, 250},
        {"a line number 0 on a tall grid", Lines({std::string(1, '\0') + "\x10\x31"}),
         "run-length data: line number byte 0 (below 16)", 242, 250},
        {"a line number past the grid", Lines({"\x14\x10\x31"}), "line 4 beyond the 4 lines"},
        {"lines out of order wrap past the grid", Lines({"\x11\x10\x31", "\x10\x10\x31"}), "line 240 beyond the 4 lines"},
        {"an offset byte below 16", Lines({"\x10\x05\x31"}), "line 0: offset byte 5"},
    };
    for (const Hostile& h : hostile) {
        std::vector<unsigned char> cells(2 * static_cast<size_t>(h.rows) * static_cast<size_t>(h.cols));
        std::string reason = batch::DecodeRunLength(h.data, h.rows, h.cols, cells.data());
        EXPECT_NE(reason.find(h.reason), std::string::npos) << h.what << ": " << reason;
    }

    // Through the program: the real sample with its first line's end taken
    // out fails, and nothing is written.
    std::string real;
    {
        TempDir dir;
        auto r = RunShell({.cwd = dir.path()}, "zcat " + kRadolan + "/raa00-pc_10015-1408030905-dwd---bin.gz");
        ASSERT_EQ(r.exit_code, 0);
        real = r.out;
    }
    size_t data = real.find('\x03') + 1, lf = real.find('\n', data);
    ASSERT_NE(lf, std::string::npos);
    std::string cut = real;
    cut[lf] = static_cast<char>(0x19);  // a run of 1 where the line ended: the row overflows later
    for (const std::string& bytes : {cut, real.substr(0, data) + std::string(real.size() - data, '\x10')}) {
        TempDir dir;
        WriteFile(dir / "pc", bytes);
        auto r = Batch(dir, "pc");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("regnolt-batch: pc: run-length data: line "), std::string::npos) << r.err;
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"pc"});
    }
}

TEST(BatchProducts, LevelsOfRunLengthProductsAreInTheMetadata) {
    TempDir dir;
    auto r = Batch(dir, "-q --format GTiff -o out " + kRadolan + "/raa00-pc_10015-1408030905-dwd---bin.gz && gdalinfo "
                        "out/raa00-pc_10015-1408030905-dwd.tif");
    if (r.exit_code != 0 && r.err.find("gdalinfo: not found") != std::string::npos) GTEST_SKIP() << "no gdalinfo";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("LEVELS=6  1.0 19.0 28.0 37.0 46.0 55.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Pixel Size = (2.000000000000000,-2.000000000000000)"), std::string::npos) << r.out;
}

TEST(BatchProducts, DwdAsciiGridsAreRwCompositesOfTheTimeInTheirName) {
    // North row 291, column 602 holds 37 (3.7 mm); row 586, column 285 the
    // largest, 219; the corner -1, no data.
    TempDir dir;
    auto r = Batch(dir, "--counts -o int " + kRadolan + "/RW-20221018-two-hours.tar.gz && $REGNOLT_BATCH -q --physical -o phys " +
                            kRadolan + "/RW-20221018-two-hours.tar.gz && $REGNOLT_BATCH --info " + kRadolan +
                            "/RW-20221018-two-hours.tar.gz");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("2 converted, 0 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("RW_20221018-0050.asc\nproduct: RW\ntime: 2022-10-18T00:50Z\ninterval: 60 min\nprecision: E-01\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("time: 2022-10-18T12:50Z"), std::string::npos) << r.out;
    Grid g = ReadGrid(dir / "int/RW_20221018-0050.asc.asc"), p = ReadGrid(dir / "phys/RW_20221018-0050.asc.asc");
    ASSERT_EQ(g.values.size(), 810000u);
    EXPECT_EQ(g.header, (std::vector<std::string>{"NCOLS 900", "NROWS 900", "XLLCORNER -523,4622", "YLLCORNER -4658,645",
                                                  "CELLSIZE 1", "NODATA_VALUE -2500"}));
    EXPECT_EQ(g.values[291 * 900 + 602], "37");
    EXPECT_EQ(p.values[291 * 900 + 602], "3.7");
    EXPECT_EQ(g.values[586 * 900 + 285], "219");
    EXPECT_EQ(p.values[586 * 900 + 285], "21.9");
    EXPECT_EQ(g.values[0], "-2500");
    EXPECT_EQ(p.values[0], "-9999");
    EXPECT_EQ(ReadFile(dir / "int/RW_20221018-0050.asc.prj"), ReadFile(kRadolan + "/sphere.prj"));

    // As DWD's archives hold them: daily tar.gz in a monthly tar.
    auto month = RunShell({.cwd = dir.path()}, "mkdir day && cp " + kRadolan + "/RW-20221018-two-hours.tar.gz day/ && "
                                               "tar -cf RW-202210.tar -C day . && $REGNOLT_BATCH --counts -o month RW-202210.tar");
    ASSERT_EQ(month.exit_code, 0) << month.err;
    EXPECT_EQ(ReadFile(dir / "month/RW_20221018-1250.asc.asc"), ReadFile(dir / "int/RW_20221018-1250.asc.asc"));
}

TEST(BatchProducts, DwdAsciiGridsOfAnotherHeaderNameOrBodyAreRefusedOrFail) {
    std::string header = "ncols         900\nnrows         900\nxllcorner     -523462\nyllcorner     -4658645\n"
                         "cellsize      1000\nNODATA_value  -1\n";
    std::string body;
    for (int i = 0; i < 810000; ++i) body += (i % 900 == 899) ? "0\n" : "0 ";
    auto with = [&](const std::string& from, const std::string& to) {
        std::string h = header;
        h.replace(h.find(from), from.size(), to);
        return h + body;
    };
    struct Case {
        const char* what;
        std::string name, text, reason;
        int status;
    } cases[] = {
        {"the good one", "RW_20221018-0050.asc", header + body, "", 0},
        {"another corner", "RW_20221018-0050.asc", with("-523462", "-523000"),
         "ASCII grid: header xllcorner -523000 where xllcorner -523462 must be: not the grid of DWD's RW", 1},
        {"another cell size", "RW_20221018-0050.asc", with("1000", "2000"), "header cellsize 2000 where cellsize 1000", 1},
        {"another no-data value", "RW_20221018-0050.asc", with("-1\n", "-9999\n"), "NODATA_value -9999", 1},
        // Nor are ASCII grids of other names, such as those of earlier runs beside their inputs.
        {"a name without time", "grid.asc", header + body, "not a composite", 1},
        {"an impossible time", "RW_20221318-0050.asc", header + body, "impossible time", 1},
        {"too few values", "RW_20221018-0050.asc", header + body.substr(0, body.size() - 4), "ASCII grid: 809998 of 810000 values", 1},
        {"too many values", "RW_20221018-0050.asc", header + body + "7\n", "more than 810000 values", 1},
        {"a value beyond 12 bits", "RW_20221018-0050.asc", header + "4096" + body.substr(1), "value 4096 (cell 0)", 1},
        {"a value not a number", "RW_20221018-0050.asc", header + "1e3" + body.substr(1), "value 1e3 (cell 0)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / c.name, c.text);
        auto r = Batch(dir, "-o out " + c.name);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(ReadGrid(dir / ("out/" + c.name + ".asc")).values.size(), 810000u);
            continue;
        }
        EXPECT_NE(r.err.find("regnolt-batch: " + c.name + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_TRUE(dir.Names() == std::vector<std::string>{c.name} ||
                    dir.Names() == (std::vector<std::string>{c.name, "out"}));
        EXPECT_TRUE(testkit::RunShell({}, "[ -z \"$(ls -A '" + dir / "out" + "' 2>/dev/null)\" ]").exit_code == 0)
            << "nothing written";
    }

    // A directory converted twice: the grid of the first run beside its
    // input is no input of the second.
    TempDir dir;
    WriteFile(dir / "RW_20221018-0050.asc", header + body);
    auto r = Batch(dir, "-q . && $REGNOLT_BATCH --force .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The words ReadDwdAscii gives for `tokens` (northern row first), the
// southern row first as in the composite; -1 (with any zeros) is no data.
std::vector<uint16_t> WordsOf(const std::vector<std::string>& tokens) {
    std::vector<uint16_t> words(tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
        size_t row = k / batch::kDwdAsciiCols, col = k % batch::kDwdAsciiCols;
        int v = std::stoi(tokens[k]);
        words[(batch::kDwdAsciiRows - 1 - row) * batch::kDwdAsciiCols + col] =
            v < 0 ? batch::kNodataWord : static_cast<uint16_t>(v);
    }
    return words;
}

}  // namespace

// The grid's values in every form the reader takes them, runs of "0" and
// "-1" broken at every place, other blanks, and bad values among them:
// each cell as its text says, or the bad cell named.
TEST(BatchProducts, DwdAsciiCellsInEveryFormAndPlace) {
    const std::string header = "ncols 900\nnrows 900\nxllcorner -523462\nyllcorner -4658645\ncellsize 1000\nNODATA_value -1";
    const char* kValues[] = {"0", "0", "0", "-1", "-1", "-1", "7", "42", "219", "4095", "00012", "-01", "-00001", "1000", "0000", "3", "08", "99"};
    const char* kBlanks[] = {" ", " ", " ", " ", " ", " ", "  ", "\t", "\r\n", " \n"};
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    std::vector<std::string> tokens(810000), blanks(810000);
    for (size_t k = 0; k < tokens.size(); ++k) {
        // Mostly runs of one value, as in real grids.
        tokens[k] = k > 0 && next(4) != 0 ? tokens[k - 1] : kValues[next(std::size(kValues))];
        blanks[k] = kBlanks[next(std::size(kBlanks))];
    }
    auto text = [&](const std::vector<std::string>& t) {
        std::string s = header;
        for (size_t k = 0; k < t.size(); ++k) s += blanks[k] + t[k];
        return s;
    };
    std::vector<unsigned char> out(2 * tokens.size());
    for (const char* tail : {"", "\n", " \r\n  "}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        std::fill(out.begin(), out.end(), 0xA5);  // every cell must be written
        ASSERT_EQ(batch::ReadDwdAscii(text(tokens) + tail, out.data()), "");
        std::vector<uint16_t> expected = WordsOf(tokens);
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i) wrong += (out[2 * i] | out[2 * i + 1] << 8) != expected[i];
        EXPECT_EQ(wrong, 0u);
    }

    // Bad values at the start, amid runs, and among the last cells.
    for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{100001}, size_t{555555}, size_t{809996}, size_t{809999}}) {
        for (const char* bad : {"4096", "99999", "123456", "000000", "-2", "-0", "--1", "-", "1-", "1x", "12x", "0-1", "+1"}) {
            SCOPED_TRACE(std::to_string(k) + " " + bad);
            std::vector<std::string> t = tokens;
            t[k] = bad;
            EXPECT_NE(batch::ReadDwdAscii(text(t), out.data()).find("(cell " + std::to_string(k) + ")"), std::string::npos);
        }
    }
}
