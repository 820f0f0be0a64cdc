// Sums and cubes on one grid across DWD's format changes (--grid):
// composites of other grids and earth models placed onto it, exactly by
// whole cells where the grids share a plane, and through the ground
// positions of the cell centres (checked against pyproj) where they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "batch/decode/composite.h"
#include "batch/decode/planes.h"
#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::RunShell;
using testkit::TempDir;

const std::string kData = std::string(REGNOLT_TEST_DATA) + "/radolan";
const char* kPython = "/usr/bin/python3";

// The checker of placed grids against pyproj (its opening says how) on
// each of `targets` ("TARGET=SOURCE+SOURCE"): "" or what it says otherwise.
std::string Check(const TempDir& dir, const std::vector<std::string>& targets) {
    std::string command = std::string(kPython) + " " + REGNOLT_TEST_DATA + "/../regrid_check.py " + kData;
    for (const std::string& t : targets) command += " " + t;
    testkit::Result r = RunShell({.cwd = dir.path()}, command);
    std::vector<std::string> lines = batchkit::Lines(r.out);
    bool ok = r.exit_code == 0 && lines.size() == targets.size();
    for (size_t k = 0; ok && k < lines.size(); ++k)
        ok = lines[k].rfind(targets[k].substr(0, targets[k].find('=')) + " ok ", 0) == 0;
    return ok ? "" : r.out + r.err;
}

testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

bool HasPython(const std::string& modules) {
    return std::system((std::string(kPython) + " -c 'import " + modules + "' >/dev/null 2>&1").c_str()) == 0;
}

// The word of source cell k: counts of every size, and no data here and there.
uint16_t Word(int k) { return k % 997 == 0 ? uint16_t{0x2000 | 2500} : static_cast<uint16_t>((k * 7 + 3) % 4000); }

struct Ascii {
    int rows = 0, cols = 0;
    std::vector<std::string> cells;  // northern row first
    const std::string& At(int row_from_south, int col) const {
        return cells.at(static_cast<size_t>(rows - 1 - row_from_south) * static_cast<size_t>(cols) + static_cast<size_t>(col));
    }
};

Ascii ReadAscii(const std::string& text) {
    std::istringstream in(text);
    Ascii a;
    std::string key, value;
    for (int i = 0; i < 6 && in >> key >> value; ++i) {
        if (key == "NCOLS") a.cols = std::stoi(value);
        if (key == "NROWS") a.rows = std::stoi(value);
    }
    for (std::string v; in >> v;) a.cells.push_back(v);
    return a;
}

// Grids of one earth model: the source cell of each target cell follows
// from the corners alone, by whole cells (or halves of the 2 km cells), and
// every cell is checked.
TEST(BatchRegrid, GridsOfOneEarthModelArePlacedByWholeCells) {
    struct Case {
        int rows, cols, version;  // the composite's grid
        std::string grid;         // --grid
        int target_rows, target_cols;
        // The source cell (row from the south, column) of a target cell.
        std::function<std::pair<int, int>(int, int)> source;
    };
    const std::vector<Case> cases = {
        // Offsets 370, 550 km onto 450, 450 km; 900 x 900 onto 470, 600 km and back.
        {1100, 900, 3, "900x900:sphere", 900, 900, [](int i, int j) { return std::pair(i + 100, j - 80); }},
        {900, 900, 5, "1200x1100", 1200, 1100, [](int i, int j) { return std::pair(i - 150, j - 20); }},
        {1200, 1100, 5, "900x900:wgs84", 900, 900, [](int i, int j) { return std::pair(i + 150, j + 20); }},
        // 2 km cells onto 1 km ones of the same corner: each covers four.
        {450, 450, 3, "900x900:sphere", 900, 900, [](int i, int j) { return std::pair(i / 2, j / 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " onto " + c.grid);
        TempDir dir;
        testkit::WriteFile(dir / batchkit::InputName("1408031050"),
                           batchkit::Composite({.time = "1408031050", .version = c.version, .rows = c.rows,
                                                .cols = c.cols, .word_at = Word}));
        auto r = Batch(dir, "-q --grid " + c.grid + " --sum 1h --align 00:50 -o out " + batchkit::InputName("1408031050"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        Ascii sum = ReadAscii(testkit::ReadFile(dir / "out/RW-sum1h-201408031050.asc"));
        ASSERT_EQ(sum.rows, c.target_rows);
        ASSERT_EQ(sum.cols, c.target_cols);
        ASSERT_EQ(sum.cells.size(), static_cast<size_t>(sum.rows) * static_cast<size_t>(sum.cols));
        int wrong = 0, inside = 0;
        for (int i = 0; i < sum.rows; ++i)
            for (int j = 0; j < sum.cols; ++j) {
                auto [si, sj] = c.source(i, j);
                bool on = si >= 0 && si < c.rows && sj >= 0 && sj < c.cols;
                inside += on;
                uint16_t w = on ? Word(si * c.cols + sj) : uint16_t{0x2000};
                const std::string& got = sum.At(i, j);
                bool right = (w & 0x2000) ? got == "-9999" : std::lround(std::stod(got) * 10) == w;
                if (!right && ++wrong <= 5) ADD_FAILURE() << "cell " << i << ", " << j << ": " << got << ", not word " << w;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(inside, 100000);
    }
}

// Across earth models, in a cube: the sphere's 900 x 900 onto WGS 84's.
// Each step has the cell of the other plane under the centre, which these
// few cells work out point by point (the tests against pyproj, on real
// composites, are under SlowRegrid); a composite on the cube's own grid is
// as it is.
TEST(BatchRegrid, AcrossEarthModelsEachCellTakesTheCellUnderItsCentre) {
    TempDir dir;
    auto word = [](int k) { return static_cast<uint16_t>((k / 900 * 7 + k % 900 * 13) % 4000); };
    testkit::WriteFile(dir / "a", batchkit::Composite({.time = "1408030950", .version = 5, .word_at = word}));
    testkit::WriteFile(dir / "b", batchkit::Composite({.time = "1408031050", .version = 3, .word_at = word}));
    auto r = Batch(dir, "-q --stack cube.nc a b");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (!HasPython("netCDF4, numpy")) GTEST_SKIP() << "python3-netcdf4 is not installed";
    const batch::Georef& wgs84 = *batch::FindGeoref(900, 900, 5);
    const batch::Georef& sphere = *batch::FindGeoref(900, 900, 3);
    batch::Planes planes;
    std::string cells, want;
    for (auto [i, j] : std::vector<std::pair<int, int>>{{0, 0}, {450, 450}, {899, 899}, {123, 777}, {880, 5}, {3, 620}}) {
        double lon, lat, x, y;
        ASSERT_TRUE(planes.Inverse(batch::EarthModel::Wgs84, wgs84.xll_km + j + 0.5, wgs84.yll_km + i + 0.5, lon, lat));
        ASSERT_TRUE(planes.Forward(batch::EarthModel::Sphere, lon, lat, x, y));
        int si = static_cast<int>(std::floor(y - sphere.yll_km)), sj = static_cast<int>(std::floor(x - sphere.xll_km));
        bool on = si >= 0 && si < 900 && sj >= 0 && sj < 900;
        cells += std::string("(").append(std::to_string(i)).append(", ").append(std::to_string(j)).append("), ");
        want += (on ? std::to_string(word(si * 900 + sj)) : std::string("--")) + " " + std::to_string(word(i * 900 + j)) + "\n";
    }
    testkit::WriteFile(dir / "cells.py", "import netCDF4, numpy\n"
                                         "d = netCDF4.Dataset('cube.nc')\n"
                                         "d.set_auto_scale(False)\n"
                                         "for i, j in [" + cells + "]:\n"
                                         "    print(d['RW'][1, i, j], d['RW'][0, i, j])\n");
    r = RunShell({.cwd = dir.path()}, std::string(kPython) + " cells.py");
    EXPECT_EQ(r.out, want) << r.err;
}

// Which grid a window was made on belongs to its record: another --grid
// makes it again, the same one finds it up to date.
TEST(BatchRegrid, AnotherGridMakesAWindowAgain) {
    TempDir dir;
    testkit::WriteFile(dir / batchkit::InputName("1408031050"), batchkit::Composite("1408031050"));
    const std::string input = " --sum 1h --align 00:50 -o out " + batchkit::InputName("1408031050");
    for (const auto& [grid, counts] : std::vector<std::pair<std::string, std::string>>{
             {"", "1 converted, 0 skipped"},
             {"", "0 converted, 1 skipped"},
             {"--grid 1200x1100", "1 converted, 0 skipped"},
             {"--grid 1200x1100", "0 converted, 1 skipped"},
             {"--grid 900x900:sphere", "1 converted, 0 skipped"}}) {
        auto r = Batch(dir, grid + input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts().rfind(counts, 0), 0u) << grid << "\n" << r.err;
    }
    EXPECT_EQ(ReadAscii(testkit::ReadFile(dir / "out/RW-sum1h-201408031050.asc")).rows, 900);
}

TEST(BatchRegrid, GridNamesAndWhereTheOptionApplies) {
    TempDir dir;
    testkit::WriteFile(dir / "in", batchkit::Composite("1408031050"));
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"--grid 900x901 --sum 1h", "--grid: not a grid of the table"},
        {"--grid 900x900:mars --sum 1h", "--grid: not a grid of the table"},
        {"--grid 900x900", "--grid applies to --sum, --max and --stack only"},
    };
    for (const Case& c : cases) {
        auto r = Batch(dir, c.args + " in");
        EXPECT_EQ(r.exit_code, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// The binary RW (900 x 900 on the sphere) and DWD's HDF5 RW (1200 x 1100 on
// WGS 84) in one window of two hours: the binary is the real one, its time
// moved to the hour before the HDF5 one. On the first composite's grid and
// on the other's by --grid, each cell is the sum of the two cells pyproj
// finds under its centre.
TEST(SlowRegrid, TheBinaryAndTheHdf5RwInOneSum) {
    if (!HasPython("numpy, pyproj, osgeo, netCDF4"))
        GTEST_SKIP() << "python3-pyproj, -numpy, -gdal or -netcdf4 is not installed";
    TempDir dir;
    std::string binary = RunShell({}, "zcat " + kData + "/raa01-rw_10000-1408030950-dwd---bin.gz").out;
    ASSERT_EQ(binary.compare(0, 17, "RW030950100000814"), 0);
    binary.replace(2, 15, "220440100000925");
    RunShell({.cwd = dir.path()}, "mkdir in");
    testkit::WriteFile(dir / "in/raa01-rw_10000-2509220440-dwd---bin", binary);
    RunShell({.cwd = dir.path()}, "cp " + kData + "/raa01-rw_10000-latest-dwd---bin.hdf5 in/");
    const std::string window = " --sum 2h --align 01:40 ";
    auto r = Batch(dir, "-q --physical -o own in && $REGNOLT_BATCH -q" + window + "-o sum in && $REGNOLT_BATCH -q" +
                            window + "--grid 1200x1100 --format GTiff -o tif in && $REGNOLT_BATCH -q" + window +
                            "--stack sums.nc in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string own = "=own/raa01-rw_10000-2509220440-dwd---asc.asc+own/raa01-rw_10000-latest-dwd---asc.asc";
    EXPECT_EQ(Check(dir, {"asc:sum/RW-sum2h-202509220540.asc" + own, "tif:tif/RW-sum2h-202509220540.tif" + own,
                          "nc:sums.nc:0" + own}),
              "");
    // The window on the HDF5 grid says which of its steps were placed.
    r = RunShell({.cwd = dir.path()}, "gdalinfo tif/RW-sum2h-202509220540.tif");
    EXPECT_NE(r.out.find("Size is 1100, 1200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STEPS_REGRIDDED=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("REGRIDDED_FROM=900x900:sphere\n"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::ReadFile(dir / "sum/RW-sum2h-202509220540.prj"), testkit::ReadFile(kData + "/sphere.prj"));
    // And a cube of windows, by the count of each one's.
    r = RunShell({.cwd = dir.path()}, std::string(kPython) + " -c 'import netCDF4; d = netCDF4.Dataset(\"sums.nc\"); "
                                                             "print(list(d[\"steps_regridded\"][:]), d.regridded)'");
    EXPECT_EQ(r.out, "[1] 1 steps of the windows, from other grids, onto 900x900:sphere by the nearest cell of each cell centre\n")
        << r.err;
}

// The same two as they are, 2014 and 2025, in one cube: by default on the
// binary's grid (the first in the order of the input list), with --grid on
// the HDF5 one; each step against pyproj, and which was placed from where.
TEST(SlowRegrid, TheBinaryAndTheHdf5RwInOneCube) {
    if (!HasPython("numpy, pyproj, netCDF4")) GTEST_SKIP() << "python3-pyproj, -numpy or -netcdf4 is not installed";
    TempDir dir;
    RunShell({.cwd = dir.path()}, "mkdir in && cp " + kData + "/raa01-rw_10000-1408030950-dwd---bin.gz " + kData +
                                      "/raa01-rw_10000-latest-dwd---bin.hdf5 in/");
    auto r = Batch(dir, "-q --physical -o own in && $REGNOLT_BATCH -q --stack first.nc in && $REGNOLT_BATCH -q --grid "
                        "1200x1100 --stack hdf5.nc in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string own[] = {"=own/raa01-rw_10000-1408030950-dwd---asc.asc", "=own/raa01-rw_10000-latest-dwd---asc.asc"};
    EXPECT_EQ(Check(dir, {"nc:first.nc:0" + own[0], "nc:first.nc:1" + own[1], "nc:hdf5.nc:0" + own[0], "nc:hdf5.nc:1" + own[1]}),
              "");
    testkit::WriteFile(dir / "meta.py", R"(import sys, netCDF4
for name, shape, sources, meanings in [("first.nc", (2, 900, 900), [0, 1], "900x900_sphere 1200x1100_wgs84"),
                                       ("hdf5.nc", (2, 1200, 1100), [1, 0], "1200x1100_wgs84 900x900_sphere")]:
    d = netCDF4.Dataset(name)
    assert d["RW"].shape == shape, (name, d["RW"].shape)
    assert list(d["source_grid"][:]) == sources, (name, list(d["source_grid"][:]))
    assert list(d["source_grid"].flag_values) == [0, 1], name
    assert d["source_grid"].flag_meanings == meanings, (name, d["source_grid"].flag_meanings)
    assert d.regridded.startswith("1 of 2 composites, from " + meanings.split()[1].replace("_", ":")), d.regridded
print("ok")
)");
    r = RunShell({.cwd = dir.path()}, std::string(kPython) + " meta.py");
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

}  // namespace
