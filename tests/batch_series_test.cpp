// Time series at points (--points, --series): the cell each point takes on
// grids of both earth models against PROJ's own reading of the .prj, the
// edge rule, neighbourhood means, series of sums, the long and wide tables,
// bad input refused before any work, and one table whatever the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <proj.h>
#include <unistd.h>

#include "batch/decode/composite.h"
#include "batch/decode/planes.h"
#include "batch/run/run.h"
#include "batch/analysis/series.h"
#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// The path is pasted as it stands into Python source between single quotes and into shell commands
// without quotes, so it must hold neither quotes nor blanks.
const std::string kData = std::string(REGNOLT_TEST_DATA) + "/radolan";

// The whole string goes through a shell in the test's directory. Relative names are therefore
// resolved there, and one call can chain runs with "&&"; only the first gets the program's name
// from here, so a later one in the chain has to write $REGNOLT_BATCH itself. The output returned
// is that of the whole chain.
testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return testkit::RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

// A word that tells its cell: the column and the row from the south, each modulo 64.
uint16_t CellCode(int row, int col) { return static_cast<uint16_t>(col % 64 + 64 * (row % 64)); }

// An hourly RW of `time` (YYMMDDHHMM) on a grid of format `version`, each
// cell's word CellCode unless `word` says otherwise.
std::string Coded(const std::string& time, int version, int rows = 900, int cols = 900,
                  std::function<uint16_t(int row, int col)> word = CellCode) {
    batchkit::Spec s;
    s.time = time;
    s.version = version;
    s.rows = rows;
    s.cols = cols;
    // The generator asks by the running index of a cell, which is split here with the width of
    // this very grid. On 900 columns k = 901 is row 1, column 1; on another width the same k is
    // another cell, so cols must be the value given to the spec.
    s.word_at = [=](int k) { return word(k / cols, k % cols); };
    return batchkit::Composite(s);
}

// The value of CellCode in the table: tenths of a millimetre.
std::string CodeText(int row, int col) {
    // Integer arithmetic, so that the expected text is exact and never the result of rounding a
    // floating-point number. Row 200, column 100 has the word 36 + 64 x 8 = 548, which reads 54.8;
    // a word below ten keeps its leading zero, as 5 gives 0.5.
    int v = CellCode(row, col);
    return std::to_string(v / 10) + "." + std::to_string(v % 10);
}

// The table's values by "time id".
std::map<std::string, std::string> Values(const std::string& table) {
    std::map<std::string, std::string> values;
    std::vector<std::string> lines = batchkit::Lines(table);
    // Starts at 1 to pass over the header. Ids must hold no comma here, since fields are cut at
    // the first two commas without regard to quotes. The third read takes the rest of the line, so
    // a coverage column would stay part of the value; a row that ends after its second comma gives
    // an empty value. Of two rows with the same time and id the later one stays.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string time, id, value;
        std::getline(in, time, ',');
        std::getline(in, id, ',');
        std::getline(in, value);
        values[time + " " + id] = value;
    }
    return values;
}

std::string Exact(double v) {
    char text[40];
    // Seventeen significant digits bring back the same double when the text is read again. The
    // tests rely on this for coordinates lying exactly on a cell edge. The longest such text, with
    // sign, point and exponent, has 24 characters and fits.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The expected cells come from a second implementation: a Python script generated below projects
// the same points with pyproj, and the words written by Coded then tell which cell the program
// took. The four grids differ in size, origin and earth model, so a point has another cell, or
// none, from one grid to the next.
TEST(BatchSeries, PointsTakeTheCellThatPyprojFindsOnEveryGridAndEarthModel) {
    const char* python = "/usr/bin/python3";
    // The import is tried rather than looked up, so that an interpreter without the module skips
    // the test instead of failing it.
    if (std::system((std::string(python) + " -c 'import pyproj' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-pyproj is not installed";
    TempDir dir;
    const std::string points = "id,name,lon,lat\n"
                               "berlin,Alexanderplatz,13.4132,52.5219\n"
                               "munich,Marienplatz,11.5755,48.1374\n"
                               "list,Sylt,8.4318,55.0203\n"
                               "goerlitz,,14.9872,51.1526\n"
                               "aachen,\"Dom, Aachen\",6.0839,50.7747\n";
    testkit::WriteFile(dir / "points.csv", points);
    // The corner is written out here instead of being taken from FindGeoref, which keeps the
    // expected cells independent of the program's own table of grids.
    struct Grid {
        std::string time;
        int version, rows, cols;
        const char* prj;
        double xll, yll;  // DWD's corners of the grid
    };
    // Each grid has its own hour, because the rows of the one output table are told apart by time
    // and id alone. The order of this list is also the order in which the script prints its cells.
    const std::vector<Grid> grids = {
        {"1408030950", 3, 900, 900, "sphere.prj", -523.4622, -4658.645},
        {"1408031050", 5, 900, 900, "wgs84.prj", -523.6968, -4672.0889},
        {"1408031150", 5, 1200, 1100, "wgs84.prj", -543.6968, -4822.0889},
        {"1408031250", 4, 1100, 900, "sphere.prj", -443.4622, -4758.645},
    };
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    std::string script = "import math, pyproj\n";
    for (const Grid& g : grids) {
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(g.time)), Coded(g.time, g.version, g.rows, g.cols));
        // Subtracting the lower left corner gives the position in cells of 1 km, counted from the
        // south-west. A point within 0.001 cell, that is 1 m, of an edge stops the script: there a
        // tiny difference between two projections could change the cell. Row is printed before
        // column, the order in which the test reads them back.
        script += "p = pyproj.Proj(pyproj.CRS.from_wkt(open('" + kData + "/" + g.prj + "').read()))\n"
                  "for lon, lat in [(13.4132, 52.5219), (11.5755, 48.1374), (8.4318, 55.0203), (14.9872, 51.1526), (6.0839, 50.7747)]:\n"
                  "    x, y = p(lon, lat)\n"
                  "    c, r = x - (" + Exact(g.xll) + "), y - (" + Exact(g.yll) + ")\n"
                  "    assert min(c % 1, r % 1, 1 - c % 1, 1 - r % 1) > 0.001, 'too near an edge to tell'\n"
                  "    print(math.floor(r), math.floor(c))\n";
    }
    testkit::WriteFile(dir / "cells.py", script);
    auto cells = testkit::RunShell({.cwd = dir.path()}, std::string(python) + " cells.py");
    ASSERT_EQ(cells.exit_code, 0) << cells.err;
    // One run reads all four grids, so the points have to be placed anew for each size and earth
    // model within the same run.
    auto r = Batch(dir, "-q --points points.csv --series out.csv in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto values = Values(testkit::ReadFile(dir / "out.csv"));
    std::istringstream in(cells.out);
    const char* ids[] = {"berlin", "munich", "list", "goerlitz", "aachen"};
    // The nesting, grids outside and ids inside, has to follow the loops of the script, and the
    // ids the order of its points, since the printed cells carry no label.
    for (const Grid& g : grids)
        for (const char* id : ids) {
            int row, col;
            ASSERT_TRUE(in >> row >> col);
            // Turns the input's time into the table's form: from 1408031250 the digits at 6 and 8
            // give 2014-08-03T12:50Z.
            std::string time = "2014-08-03T" + g.time.substr(6, 2) + ":" + g.time.substr(8, 2) + "Z";
            // Off this grid (List is north of the 900 x 900 ones): no value.
            bool inside = row >= 0 && row < g.rows && col >= 0 && col < g.cols;
            EXPECT_EQ(values[time + " " + id], inside ? CodeText(row, col) : "") << id << " on " << g.rows << "x" << g.cols << " version "
                                                                  << g.version << ": cell " << row << ", " << col;
        }
}

// A cell owns its southern and western edge. The offsets 100 and 200 must therefore fall into
// column 100 and row 200, word 548, and the offsets 99.5 and 199.5 into column 99 and row 199,
// word 35 + 64 x 7 = 483. The grid's own south-west corner still belongs to cell (0, 0).
TEST(BatchSeries, APointOnAnEdgeTakesTheCellToItsNorthEast) {
    TempDir dir;
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    // Coordinates of the plane of WGS 84 stay as given on its grids: on the
    // edges exactly, between columns 99 and 100 and rows 199 and 200.
    testkit::WriteFile(dir / "points.csv", "id,x,y\n"
                                           "edge," + Exact(g.xll_km + 100) + "," + Exact(g.yll_km + 200) + "\n"
                                           "corner," + Exact(g.xll_km) + "," + Exact(g.yll_km) + "\n"
                                           "inside," + Exact(g.xll_km + 99.5) + "," + Exact(g.yll_km + 199.5) + "\n");
    testkit::WriteFile(dir / "in", Coded("1408031050", 5));
    auto r = Batch(dir, "-q --points points.csv --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "time,id,value\n"
                     "2014-08-03T10:50Z,edge," + CodeText(200, 100) + "\n"
                     "2014-08-03T10:50Z,corner," + CodeText(0, 0) + "\n"
                     "2014-08-03T10:50Z,inside," + CodeText(199, 99) + "\n");
}

// The same input is read with windows of 3 and of 5 cells. The cell without data counts neither in
// the sum nor among the cells it is divided by, but it lowers the coverage.
TEST(BatchSeries, NeighbourhoodsAreTheMeanOfTheirValidCells) {
    TempDir dir;
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    testkit::WriteFile(dir / "points.csv", "id,x,y\n"
                                           "mid," + Exact(g.xll_km + 100.5) + "," + Exact(g.yll_km + 200.5) + "\n"
                                           "corner," + Exact(g.xll_km + 0.5) + "," + Exact(g.yll_km + 0.5) + "\n"
                                           "dry," + Exact(g.xll_km + 500.5) + "," + Exact(g.yll_km + 500.5) + "\n");
    // Around (200, 100): tenths 1 to 9 by row and column, the north-east
    // cell (9) without data; 2 on the rest of the grid; none around (500, 500).
    testkit::WriteFile(dir / "in", Coded("1408031050", 5, 900, 900, [](int row, int col) -> uint16_t {
                           // Offsets from the south-west cell of the 3 x 3 block, not from its
                           // middle: (199, 99) gives 0 and 0 and so the word 1, the middle cell
                           // (200, 100) gives 1 and 1 and so 5.
                           int dr = row - 199, dc = col - 99;
                           if (dr >= 0 && dr < 3 && dc >= 0 && dc < 3) return dr == 2 && dc == 2 ? batch::kNodataWord : static_cast<uint16_t>(dr * 3 + dc + 1);
                           // The gap is 5 x 5 cells, so that the larger of the two windows around
                           // the point "dry" finds no valid cell either.
                           if (std::abs(row - 500) <= 2 && std::abs(col - 500) <= 2) return batch::kNodataWord;
                           return 2;
                       }));
    // Coverage is cut after three decimals, not rounded: 8 / 9 = 0.8888... has to read 0.888,
    // where rounding would give 0.889. A point without valid cells keeps its row, with an empty
    // value and a coverage of 0.000.
    auto r = Batch(dir, "-q --points points.csv --neighbourhood 3 --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // (1 + ... + 8) / 8 = 4.5 tenths: 0.4500 mm, a mean with three more
    // decimals than the product; the corner has 4 of its 9 cells on the grid.
    EXPECT_EQ(r.out, "time,id,value,coverage\n"
                     "2014-08-03T10:50Z,mid,0.4500,0.888\n"
                     "2014-08-03T10:50Z,corner,0.2000,0.444\n"
                     "2014-08-03T10:50Z,dry,,0.000\n");
    // At the corner the window now reaches two cells inward, so 3 x 3 of its 25 cells lie on the
    // grid, a coverage of 0.360. For the point in the middle 24 of 25 cells have data, 0.960.
    r = Batch(dir, "-q --points points.csv --neighbourhood 5 --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 5 x 5: the eight values, 2 on the 16 cells around them: 68 / 24 tenths.
    EXPECT_EQ(r.out, "time,id,value,coverage\n"
                     "2014-08-03T10:50Z,mid,0.2833,0.960\n"
                     "2014-08-03T10:50Z,corner,0.2000,0.360\n"
                     "2014-08-03T10:50Z,dry,,0.000\n");
}

// Three hours of RW on the 900 x 900 grid of WGS 84, 01:50 to 03:50: at hour h the cell
// (row, col) holds h x 10 + col % 7 tenths; cell (0, 5) has no data at 02:50.
struct ThreeHours {
    TempDir dir;
    // File names in order of time, so names[0] is the composite of 01:50.
    std::vector<std::string> names;
    ThreeHours() {
        testkit::RunShell({.cwd = dir.path()}, "mkdir in");
        for (int h = 1; h <= 3; ++h) {
            char time[16];
            // The hour fills two digits, so hour 1 becomes 1408030150, ten characters as the
            // generator expects them.
            std::snprintf(time, sizeof time, "140803%02d50", h);
            names.push_back(batchkit::InputName(time));
            testkit::WriteFile(dir / ("in/" + names.back()), Coded(time, 5, 900, 900, [h](int row, int col) -> uint16_t {
                                   // This is exactly the cell under the second point below, so
                                   // that point lacks a value in the middle hour while the first
                                   // point has one throughout. The tests of gaps and of window
                                   // coverage depend on that match.
                                   if (h == 2 && row == 0 && col == 5) return batch::kNodataWord;
                                   return static_cast<uint16_t>(h * 10 + col % 7);
                               }));
        }
        const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
        // The points sit in the middle of cells (0, 0) and (0, 5). At hour h they read h x 10 and
        // h x 10 + 5 tenths, at hour 3 thus 3.0 and 3.5. The second id holds a comma, which forces
        // the reader and the writers to handle quoting.
        testkit::WriteFile(dir / "points.csv", "id,x,y\n"
                                               "a," + Exact(g.xll_km + 0.5) + "," + Exact(g.yll_km + 0.5) + "\n"
                                               "\"b,5\"," + Exact(g.xll_km + 5.5) + "," + Exact(g.yll_km + 0.5) + "\n");
    }
};

TEST(BatchSeries, LongAndWideTables) {
    ThreeHours three;
    // The first run writes a file and the second writes to standard output, so r.out holds the
    // wide table only. A missing value keeps its place in both forms: the long row ends in a
    // comma, and so does the wide row of 02:50.
    auto r = Batch(three.dir, "-q --points points.csv --series long.csv in && $REGNOLT_BATCH -q --points points.csv --wide "
                              "--series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testkit::ReadFile(three.dir / "long.csv"), "time,id,value\n"
                                                         "2014-08-03T01:50Z,a,1.0\n"
                                                         "2014-08-03T01:50Z,\"b,5\",1.5\n"
                                                         "2014-08-03T02:50Z,a,2.0\n"
                                                         "2014-08-03T02:50Z,\"b,5\",\n"
                                                         "2014-08-03T03:50Z,a,3.0\n"
                                                         "2014-08-03T03:50Z,\"b,5\",3.5\n");
    EXPECT_EQ(r.out, "time,a,\"b,5\"\n"
                     "2014-08-03T01:50Z,1.0,1.5\n"
                     "2014-08-03T02:50Z,2.0,\n"
                     "2014-08-03T03:50Z,3.0,3.5\n");
    // No grid is written without -o, --format or --stack.
    EXPECT_EQ(batchkit::Tree(three.dir.path()),
              (std::vector<std::string>{"in", "in/" + three.names[0], "in/" + three.names[1], "in/" + three.names[2],
                                        "long.csv", "points.csv"}));
    // With a neighbourhood a place takes two columns in the wide table. The suffix is added to the
    // id before quoting, so the quotes enclose the whole column name.
    r = Batch(three.dir, "-q --points points.csv --neighbourhood 3 --wide --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(batchkit::Lines(r.out).at(0), "time,a,a_coverage,\"b,5\",\"b,5_coverage\"");
}

TEST(BatchSeries, SeriesOfSumsHoldTheWindows) {
    ThreeHours three;
    // Windows aligned to 00:50 take the hours ending at 01:50, 02:50 and 03:50 together and are
    // named by their end, hence one row for each point at 03:50.
    auto r = Batch(three.dir, "-q --sum 3h --align 00:50 --points points.csv --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 10 + 20 + 30 tenths; cell (0, 5) misses a step, so has no sum.
    EXPECT_EQ(r.out, "time,id,value\n"
                     "2014-08-03T03:50Z,a,6.0\n"
                     "2014-08-03T03:50Z,\"b,5\",\n");
    // The five entries are the input directory, its three files and points.csv.
    EXPECT_EQ(batchkit::Tree(three.dir.path()).size(), 5u) << "no window's file without -o";
    // With a minimum coverage of 0.6 two steps out of three suffice, as 2 / 3 is about 0.67. The
    // second point then gets 15 + 35 = 50 tenths although 02:50 is missing; the missing step adds
    // nothing and is not estimated.
    r = Batch(three.dir, "--sum 3h --align 00:50 --min-coverage 0.6 --points points.csv --series s.csv -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testkit::ReadFile(three.dir / "s.csv"), "time,id,value\n"
                                                      "2014-08-03T03:50Z,a,6.0\n"
                                                      "2014-08-03T03:50Z,\"b,5\",5.0\n");  // 15 + 35
    EXPECT_EQ(batchkit::Tree(three.dir / "out"),
              (std::vector<std::string>{"RW-sum3h-201408030350.asc", "RW-sum3h-201408030350.prj"}));
    // The summary counts windows here, not inputs: three composites end in one converted file.
    EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
    // A window's file up to date is made again all the same: skipped, it would have no row.
    r = Batch(three.dir, "--sum 3h --align 00:50 --min-coverage 0.6 --points points.csv --series again.csv -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testkit::ReadFile(three.dir / "again.csv"), testkit::ReadFile(three.dir / "s.csv"));
}

// The table needs the cells of all three composites even where no grid has to be written. The
// second run therefore has to report three skipped and still give the same table as the first.
TEST(BatchSeries, GridsAndTheTableInOnePassAndAgainWhenTheGridsAreUpToDate) {
    ThreeHours three;
    auto r = Batch(three.dir, "-o grids --points points.csv --series first.csv in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("3 converted, 0 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
    // Three grids with a .prj beside each of them.
    EXPECT_EQ(batchkit::Tree(three.dir / "grids").size(), 6u);
    r = Batch(three.dir, "-o grids --points points.csv --series again.csv in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("0 converted, 3 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
    std::string first = testkit::ReadFile(three.dir / "first.csv");
    // The header and three times two points. Without this count two tables equally short would
    // pass the comparison that follows.
    EXPECT_EQ(batchkit::Lines(first).size(), 7u);
    EXPECT_EQ(testkit::ReadFile(three.dir / "again.csv"), first);
}

// Which composite wins must depend on the place in the input list, not on which worker finishes
// first. The other file for 01:50 has a value that occurs nowhere else, so the table shows whose
// row was kept.
TEST(BatchSeries, OfTwoCompositesOfATimeTheFirstInTheListHoldsTheRowAtAnyJobs) {
    // The digit at the start sorts the name before the three others, which puts this file first
    // when the directory is listed.
    ThreeHours three;
    // Before the others in the list, another 01:50 of 7.7 mm everywhere.
    testkit::WriteFile(three.dir / "in/0first", Coded("1408030150", 5, 900, 900, [](int, int) -> uint16_t { return 77; }));
    std::string first;
    // The run with a single job sets the reference. Two jobs are tried six times because the order
    // in which they finish can differ from run to run, and a single attempt could hit the right
    // order by chance.
    for (const char* jobs : {"1", "2", "2", "2", "2", "2", "2"}) {
        auto r = Batch(three.dir, std::string("-j ") + jobs + " --points points.csv --series s.csv in");
        // The second composite of a time makes the exit status 1 and is named in a message, yet
        // the table is written. That is a different outcome from the 2 of a refused command line,
        // after which no table exists.
        EXPECT_EQ(r.exit_code, 1) << jobs;
        EXPECT_NE(r.err.find("in/" + three.names[0] + ": same time 2014-08-03T01:50Z as in/0first"), std::string::npos)
            << jobs << "\n" << r.err;
        std::string table = testkit::ReadFile(three.dir / "s.csv");
        if (first.empty()) first = table;
        EXPECT_EQ(table, first) << "-j " << jobs;
    }
    EXPECT_EQ(batchkit::Lines(first).at(1), "2014-08-03T01:50Z,a,7.7");
    // The composite that lost adds no row: still the header and three times two points.
    EXPECT_EQ(batchkit::Lines(first).size(), 7u);
}

TEST(BatchSeries, BadInputIsRefusedBeforeAnyWork) {
    ThreeHours three;
    struct Case {
        const char* points;  // the content of p.csv, or null for none
        const char* args;
        const char* message;
    } cases[] = {
        {"label,lon,lat\nx,10,51\n", "--points p.csv", "p.csv: line 1: the header names no columns id,lon,lat (or id,x,y)"},
        {"Stations_id;geoLaenge\n44;10\n", "--points p.csv", "p.csv: line 1: the header names no columns"},
        {"id;lon;lat\nx;10;51,2,5\n", "--points p.csv", "p.csv: line 2: lat '51,2,5' is not a number"},
        {"id,lon,lat\nx,10,51\n", "--points p.csv --counts", "--counts: not with --series: they hold the product's unit"},
        {"id,lon,lat\nx,10,51\n", "--points p.csv --layer a", "--layer applies to --areas only"},
        {"id,lon\nx,10\n", "--points p.csv", "p.csv: line 1: the header names no columns"},
        {"id,lon,lat\nx,10,5l\n", "--points p.csv", "p.csv: line 2: lat '5l' is not a number"},
        {"id,lon,lat\nx,10\n", "--points p.csv", "p.csv: line 2: 2 fields, the header has more"},
        {"id,lon,lat\nx,10,51\n\ny,11,52\nx,12,50\n", "--points p.csv", "p.csv: line 5: id x again, first at p.csv: line 2"},
        {"id,lon,lat\nx,10,51\nfar,-70,40\n", "--points p.csv", "p.csv: line 3: lon -70.000000, lat 40.000000 is outside every RADOLAN grid"},
        {"id,x,y\nfar,0,0\n", "--points p.csv", "p.csv: line 2: x 0.0000 km, y 0.0000 km is outside every RADOLAN grid"},
        {"id,lon,lat\nx,10,95\n", "--points p.csv", "p.csv: line 2: lat 95 is not a latitude"},
        {"id,lon,lat\n,10,51\n", "--points p.csv", "p.csv: line 2: no id"},
        {"id,lon,lat\n\"x,10,51\n", "--points p.csv", "p.csv: line 2: a quote is not closed"},
        {"", "--points p.csv", "p.csv: empty, without even a header"},
        {"id,lon,lat\n", "--points p.csv", "p.csv: no points below the header"},
        {nullptr, "--points missing.csv", "missing.csv: cannot be read: No such file or directory"},
        {nullptr, "--areas missing.gpkg", "missing.gpkg"},
        {"id,lon,lat\nx,10,51\n", "--points p.csv --neighbourhood 4", "--neighbourhood"},
        {"id,lon,lat\nx,10,51\n", "--points p.csv --info", "not with --info"},
        {nullptr, "", "--series: needs --points or --areas"},
    };
    for (const Case& c : cases) {
        // Cases without content get no p.csv at all, which works only because the file of the case
        // before is removed at the end of the loop.
        if (c.points != nullptr) testkit::WriteFile(three.dir / "p.csv", c.points);
        auto r = Batch(three.dir, std::string(c.args) + " --series s.csv in");
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // A missing summary shows that the run was refused while its options and places were being
        // checked, before it took up an input.
        EXPECT_EQ(batchkit::ParseSummary(r.err).found, false) << "no work begun\n" << r.err;
        testkit::RunShell({.cwd = three.dir.path()}, "rm -f p.csv");
    }
    // A good file is put back first, so that in the cases below only the options can be the reason
    // for the refusal.
    testkit::WriteFile(three.dir / "p.csv", "id,lon,lat\nx,10,51\n");
    for (const char* args : {"--series s.txt", "--wide in", "--points p.csv in", "--series s.csv --area-id f --points p.csv",
                             "--neighbourhood 3 in", "--points p.csv --wide --series s.nc", "--points p.csv --series .nc"}) {
        auto r = Batch(three.dir, std::string(args) + " in");
        EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.err;
    }
    // Looks at the directory once after all the cases: neither the table nor a hidden temporary
    // file may have come from one of them.
    std::vector<std::string> left = batchkit::Tree(three.dir.path());
    EXPECT_EQ(std::count(left.begin(), left.end(), "s.csv"), 0) << "nothing written";
    EXPECT_TRUE(batchkit::HiddenFiles(three.dir.path()).empty());
}

// The table of the run of `inputs` with rows in memory up to `bound` bytes.
std::string TableOf(const std::vector<std::string>& inputs, const std::string& out, unsigned jobs, size_t bound,
                    std::shared_ptr<batch::SeriesOptions> places) {
    // The options are shared and changed in place: a call sets only the name of the output, and
    // the points and the neighbourhood stay as the caller filled them in. Calls on the same
    // options must therefore follow one another.
    places->out = out;
    batch::Options o;
    o.inputs = inputs;
    o.jobs = jobs;
    o.quiet = true;
    auto sink = batch::MakeSeriesSink(places, false, bound);
    // The descriptor is opened for this one run and has to stay open until RunSink has returned;
    // it is closed by hand because nothing else owns it.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    batch::Summary s = batch::RunSink(o, *sink, null, stdout);
    close(null);
    // An EXPECT and not an ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value. The table is read and compared even after a bad status.
    EXPECT_EQ(batch::ExitStatus(s), 0);
    return testkit::ReadFile(out);
}

// One table is made in the plainest way, from ordered input with one job and the default bound,
// and the others are compared with it. They change the order of the archive, its compression, the
// number of jobs and the memory for rows, and none of this may show in the result.
TEST(BatchSeries, AShuffledArchiveGivesTheTableOfTheOrderedOneThroughMemoryOrTheTemporaryFile) {
    TempDir dir;
    std::vector<batchkit::Member> ordered, shuffled;
    for (int i = 0; i < 24; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "140803%02d50", i);
        // The word depends on the hour as well as on the cell, so a row sorted under a wrong time
        // would hold wrong values and could not pass unnoticed.
        ordered.push_back({batchkit::InputName(time), Coded(time, 3, 900, 900, [i](int row, int col) {
                               return static_cast<uint16_t>((row + col + i) % 100);
                           })});
    }
    // Since 7 and 24 have no common divisor, i x 7 modulo 24 takes each index exactly once: 0, 7,
    // 14, 21, 4 and so on. The archive is shuffled without losing or repeating a member, and in
    // the same way on every run.
    for (int i = 0; i < 24; ++i) shuffled.push_back(ordered[static_cast<size_t>(i * 7 % 24)]);
    testkit::WriteFile(dir / "ordered.tar", batchkit::Tar(ordered));
    testkit::WriteFile(dir / "shuffled.tar.gz", batchkit::Tar(shuffled, batchkit::Filter::Gzip));
    auto places = std::make_shared<batch::SeriesOptions>();
    places->neighbourhood = 3;
    for (int k = 0; k < 50; ++k) {
        std::string id = "p";
        id += std::to_string(k);
        // The points run from 6.0 E, 47.5 N to 14.33 E, 52.4 N in even steps, so that they do not
        // share a row or column of the grid.
        places->points.push_back({id, {6.0 + k * 0.17, 47.5 + k * 0.1}, false, 0, 0, ""});
    }
    std::string in_memory = TableOf({dir / "ordered.tar"}, dir / "a.csv", 1, batch::kSeriesRowBound, places);
    // Long form: 24 times with 50 places each, and the header, 1201 lines.
    ASSERT_EQ(batchkit::Lines(in_memory).size(), 24u * 50 + 1);
    // Rows of 516 bytes, 4 to a run: six runs merged.
    EXPECT_TRUE(TableOf({dir / "shuffled.tar.gz"}, dir / "b.csv", 3, 4 * 516, places) == in_memory);
    EXPECT_TRUE(TableOf({dir / "shuffled.tar.gz"}, dir / "c.csv", 2, batch::kSeriesRowBound, places) == in_memory);
    // And the program's own run.
    std::string csv = "id,lon,lat\n";
    // The coordinates are written with all their digits, so that the program reads the very
    // doubles used above and cannot land in a neighbouring cell through rounding.
    for (const auto& p : places->points) csv += p.id + "," + Exact(p.at.lon) + "," + Exact(p.at.lat) + "\n";
    testkit::WriteFile(dir / "p.csv", csv);
    auto r = Batch(dir, "-q -j 2 --points p.csv --neighbourhood 3 --series - shuffled.tar.gz");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == in_memory);
}

// Here the program's own grids are the reference. A first run converts the input, a second makes
// the table, and a script looks up each point in the converted grid and compares. That ties the
// table to the cells which the same input shows in its grid files.
TEST(BatchSeries, RealCompositesOfEveryKindGiveTheCellsOfTheirOwnGrids) {
    const char* python = "/usr/bin/python3";
    if (std::system((std::string(python) + " -c 'import pyproj' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-pyproj is not installed";
    TempDir dir;
    testkit::WriteFile(dir / "p.csv", "id,lon,lat\n"
                                      "a,13.4132,52.5219\nb,11.5755,48.1374\nc,6.9603,50.9375\nd,9.9937,53.5511\n"
                                      "e,8.6821,50.1109\nf,12.3731,51.3397\ng,7.4653,51.5136\nh,9.1829,48.7758\n");
    // Two-byte words, one byte per cell (dBZ), WGS 84 1200 x 1100, HDF5,
    // run-length classes on 2 km cells, DWD's ASCII grids in a tar.
    const std::vector<std::string> inputs = {
        "raa01-rw_10000-1408030950-dwd---bin.gz", "raa01-rx_10000-1408102050-dwd---bin.gz", "RE2210180700_000.gz",
        "raa01-rw_10000-latest-dwd---bin.hdf5",   "raa00-pc_10015-1408030905-dwd---bin.gz", "RW-20221018-two-hours.tar.gz"};
    // The cell of each point on each grid its .prj and header place, by
    // pyproj, against the table: the same value, or none for NoData.
    testkit::WriteFile(dir / "check.py", R"(import glob, math, sys
import pyproj
grids, table = sys.argv[1], sys.argv[2]
points = [l.split(",") for l in open("p.csv").read().split()[1:]]
rows = [l.split(",") for l in open(table).read().split("\n")[1:] if l]
k = 0
for asc in sorted(glob.glob(grids + "/*.asc")):
    lines = open(asc).read().split("\n", 6)
    head = {l.split()[0].upper(): float(l.split()[1].replace(",", ".")) for l in lines[:6]}
    cols, nrows, cell = int(head["NCOLS"]), int(head["NROWS"]), head["CELLSIZE"]
    values = lines[6].split()
    plane = pyproj.Proj(pyproj.CRS.from_wkt(open(asc[:-4] + ".prj").read()))
    for pid, lon, lat in points:
        x, y = plane(float(lon), float(lat))
        c, r = (x - head["XLLCORNER"]) / cell, (y - head["YLLCORNER"]) / cell
        assert min(c % 1, r % 1, 1 - c % 1, 1 - r % 1) > 0.001, "too near an edge to tell"
        want = values[(nrows - 1 - math.floor(r)) * cols + math.floor(c)]
        time, id, got = rows[k]
        k += 1
        if id != pid or (got == "" and want != "-9999") or (got != "" and abs(float(got) - float(want)) > 1e-9):
            print(asc, pid, "grid", want, "table", got)
assert k == len(rows), "rows left"
)");
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string n = std::to_string(i), in = kData + "/" + inputs[i];
        // The number of the input goes into the directory and the table, so the script finds only
        // the grids of this input. The grids are made with --physical to hold the same unit as the
        // table.
        auto r = Batch(dir, "-q --physical -o g" + n + " " + in + " && $REGNOLT_BATCH -q --points p.csv --series s" + n +
                                ".csv " + in + " && " + python + " check.py g" + n + " s" + n + ".csv");
        EXPECT_EQ(r.exit_code, 0) << inputs[i] << "\n" << r.err;
        // A differing value is only printed and leaves the script's status at 0, so it is the
        // empty output that shows agreement. Failed assertions, such as rows left over, show in
        // the exit status above.
        EXPECT_EQ(r.out, "") << inputs[i];
    }
}

// An undisturbed run gives the reference table and the time a run takes. Six more are then stopped
// by a signal at some moment, and each must leave either the complete table or nothing at all.
TEST(BatchSeries, AStoppedRunWritesNoTable) {
    // Inputs and output have separate directories, so that anything found in the second one was
    // written by the run.
    TempDir in, out;
    std::vector<std::string> args = {"--points", in / "p.csv", "--series", out / "s.csv"};
    testkit::WriteFile(in / "p.csv", "id,lon,lat\na,10,51\n");
    for (int i = 0; i < 48; ++i) {
        char time[16];
        // Steps of five minutes: i = 47 gives hour 3 and minute 55, so the 48 composites fill
        // 00:00 to 03:55 without repeating a time.
        std::snprintf(time, sizeof time, "140803%02d%02d", i / 12, i % 12 * 5);
        args.push_back(in / (batchkit::InputName(time) + ".gz"));
        testkit::WriteFile(args.back(), batchkit::Compress(batchkit::Composite(time, static_cast<uint16_t>(i)),
                                                           batchkit::Filter::Gzip));
    }
    batchkit::Running first(args);
    ASSERT_TRUE(batchkit::WaitUntilCatching(first.pid(), 10000));
    // The clock starts only once the program is ready for signals. The delays below are counted
    // from the same point, which makes the two times comparable.
    auto started = std::chrono::steady_clock::now();
    testkit::Result whole = first.Wait();
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    const std::string table = testkit::ReadFile(out / "s.csv");
    ASSERT_EQ(batchkit::Lines(table).size(), 49u);

    // The fixed seed gives the same sequence of random numbers on each run of the test; the
    // moments themselves still scale with the time measured above.
    std::mt19937 random(18);
    // Delays end at half the measured time, so that a signal is likely to arrive while work is
    // going on. A run may still be faster than the first, and for that reason a normal exit is
    // accepted below.
    std::uniform_int_distribution<long> delay_us(0, whole_us / 2);
    int interrupted = 0;
    for (int run = 0; run < 6; ++run) {
        // Without this the table of a run that finished earlier would be taken for one left by a
        // stopped run.
        std::remove((out / "s.csv").c_str());
        // Even runs get SIGINT and odd ones SIGTERM, so both are tried three times. The exit
        // status must be 128 plus the signal, 130 or 143.
        int sig = run % 2 ? SIGTERM : SIGINT;
        batchkit::Running running(args);
        ASSERT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000));
        usleep(static_cast<useconds_t>(delay_us(random)));
        running.Signal(sig);
        testkit::Result r = running.Wait();
        // The program has to end by itself after cleaning up. A nonzero signal here would mean
        // that it was killed instead, with no chance to remove its temporary file.
        ASSERT_EQ(r.signal, 0) << batchkit::Describe(r);
        EXPECT_TRUE(r.exit_code == 128 + sig || r.exit_code == 0) << batchkit::Describe(r);
        if (r.exit_code == 128 + sig) {
            ++interrupted;
            EXPECT_TRUE(out.Names().empty()) << "run " << run << ": a table of a stopped run";
        } else {
            // A signal that came too late must not damage the result: the table is then the whole
            // one, to the byte.
            EXPECT_TRUE(testkit::ReadFile(out / "s.csv") == table) << "run " << run;
        }
        EXPECT_TRUE(batchkit::HiddenFiles(out.path()).empty()) << "run " << run;
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal";
}

// The edge rule in the east: a point up to a cell beyond the east edge of the
// grid that reaches furthest east (2400 x 2400) is outside every grid, on
// either earth model; half a cell inside it is a point.
TEST(BatchSeries, APointJustBeyondTheEastEdgeOfEveryGridIsRefused) {
    TempDir dir;
    testkit::WriteFile(dir / "in", Coded("1408031050", 5));
    batch::Planes planes;
    int refused = 0;
    for (batch::EarthModel model : {batch::EarthModel::Sphere, batch::EarthModel::Wgs84}) {
        batch::EarthModel other = model == batch::EarthModel::Sphere ? batch::EarthModel::Wgs84 : batch::EarthModel::Sphere;
        // Format version 3 selects the grid on the sphere and 5 the one on WGS 84. The second
        // lookup fetches the same size on the other earth model, since a point counts as outside
        // only if neither grid takes it.
        const batch::Georef& g = *batch::FindGeoref(2400, 2400, model == batch::EarthModel::Sphere ? 3 : 5);
        const batch::Georef& h = *batch::FindGeoref(2400, 2400, other == batch::EarthModel::Sphere ? 3 : 5);
        // Half a cell inside the edge, and then half a cell and nearly a whole one beyond it. The
        // last value would catch a test that allows one cell too many.
        for (double beyond : {-0.5, 0.5, 0.99}) {
            double lon, lat, x, y;
            // Works backwards from the wanted place on the plane to the degrees to be written in
            // the points file, at the height of the grid's middle row.
            ASSERT_TRUE(planes.Inverse(model, g.xll_km + 2400 + beyond, g.yll_km + 1200.5, lon, lat));
            // As the file gives it, to the micro-degree (some 0.1 m).
            char text[64];
            std::snprintf(text, sizeof text, "%.6f,%.6f", lon, lat);
            // Uses the rounded text and not the full values, because the text is what the program
            // will read. Reading the longitude stops at the comma, and the latitude starts one
            // character after it.
            ASSERT_TRUE(planes.Forward(other, std::stod(text), std::stod(std::strchr(text, ',') + 1), x, y));
            // Where the other model's grid takes the point, this case tells nothing.
            if (beyond > 0 && x - h.xll_km < 2400) continue;
            testkit::WriteFile(dir / "p.csv", std::string("id,lon,lat\ne,") + text + "\n");
            auto r = Batch(dir, "-q --points p.csv --series - in");
            if (beyond < 0) {
                // Accepted as a point, yet without a value: it lies on the 2400 x 2400 grid, while
                // the input has only 900 columns.
                EXPECT_EQ(r.exit_code, 0) << text << "\n" << r.err;
                EXPECT_EQ(r.out, "time,id,value\n2014-08-03T10:50Z,e,\n");  // not on the grid of the composite
                continue;
            }
            ++refused;
            EXPECT_EQ(r.exit_code, 2) << beyond << " beyond on the plane of model " << static_cast<int>(model);
            std::string at = text;
            // The message writes a label before the latitude, so the comma of the file's text is
            // replaced to give "lon A, lat B" with the same digits.
            at.replace(at.find(','), 1, ", lat ");
            EXPECT_NE(r.err.find("p.csv: line 2: lon " + at + " is outside every RADOLAN grid"), std::string::npos) << r.err;
        }
    }
    // Guards against a loop that skips its way through: beyond the edge of at least one model both
    // distances, 0.5 and 0.99, must really have been tried.
    EXPECT_GE(refused, 2) << "a point beyond the grid of one model, within that of the other, every time";
}

// A neighbourhood at the edges takes the cells on the grid only, never a
// cell beyond: coverage is the share of the cells on it; the western
// column holds 9.0 mm, so that a window wrapping around a row would show it.
TEST(BatchSeries, NeighbourhoodsAtEveryEdgeTakeNoCellBeyondTheGrid) {
    TempDir dir;
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    // Takes column and row in cells from the south-west corner of the grid, so 899.5 is the middle
    // of the last cell.
    auto at = [&](const char* id, double col, double row) {
        return std::string(id) + "," + Exact(g.xll_km + col) + "," + Exact(g.yll_km + row) + "\n";
    };
    testkit::WriteFile(dir / "p.csv", "id,x,y\n" + at("top", 450.5, 899.5) + at("bottom", 450.5, 0.5) +
                                          at("east", 899.5, 450.5) + at("west", 0.5, 450.5) + at("north-east", 899.5, 899.5) +
                                          at("south-east", 899.5, 0.5));
    // The high value in column 0 makes a wrong index visible. If the window at the east edge ran
    // on into the next row, three cells of 90 would join six of 2 and give 282 / 9 tenths, 3.1333
    // instead of 0.2000, with a full coverage.
    testkit::WriteFile(dir / "in", Coded("1408031050", 5, 900, 900, [](int, int col) -> uint16_t { return col == 0 ? 90 : 2; }));
    // The expected rows leave out the time, which is the same throughout and is put in front of
    // each line in the loop.
    struct Case {
        int n;
        const char* table;
    } cases[] = {
        // 3 x 3: 6 of 9 cells on an edge, 4 in a corner; the west's (3 x 90 + 3 x 2) / 6 tenths.
        {3, "top,0.2000,0.666\nbottom,0.2000,0.666\neast,0.2000,0.666\nwest,4.6000,0.666\nnorth-east,0.2000,0.444\n"
            "south-east,0.2000,0.444\n"},
        // 5 x 5: 15 of 25 and 9 of 25; the west's (5 x 90 + 10 x 2) / 15.
        {5, "top,0.2000,0.600\nbottom,0.2000,0.600\neast,0.2000,0.600\nwest,3.1333,0.600\nnorth-east,0.2000,0.360\n"
            "south-east,0.2000,0.360\n"},
    };
    for (const Case& c : cases) {
        auto r = Batch(dir, "-q --points p.csv --neighbourhood " + std::to_string(c.n) + " --series - in");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string expected = "time,id,value,coverage\n";
        for (const std::string& line : batchkit::Lines(c.table)) expected += "2014-08-03T10:50Z," + line + "\n";
        EXPECT_EQ(r.out, expected) << c.n;
    }
}

// A reflectivity (offset -32.5 dBZ): a point whose cells all lack data has
// no value, whatever the offset; a point with data has its cell's value.
TEST(BatchSeries, APointWithoutDataOnAReflectivityHasNoValue) {
    TempDir dir;
    const std::string rx = kData + "/raa01-rx_10000-1408102050-dwd---bin.gz";
    // The offsets 3.5 and 896.5 are column 3 and row 896. The 5 x 5 window thus covers columns 1
    // to 5 and rows 894 to 898, entirely on the grid, so its coverage of 0 comes from missing data
    // and not from the edge.
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    // Near the north-western corner, far from any radar.
    testkit::WriteFile(dir / "p.csv", "id,x,y\nsea," + Exact(g.xll_km + 3.5) + "," + Exact(g.yll_km + 896.5) + "\n");
    // Three runs in one chain: the grid as a file, then the point alone, then its neighbourhood.
    // The last two write to standard output, so their tables follow one another in r.out, each
    // with its own header.
    auto r = Batch(dir, "-q --physical -o grid " + rx + " && $REGNOLT_BATCH -q --points p.csv --series - " + rx +
                            " && $REGNOLT_BATCH -q --points p.csv --neighbourhood 5 --series - " + rx);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "time,id,value\n2014-08-10T20:50Z,sea,\ntime,id,value,coverage\n2014-08-10T20:50Z,sea,,0.000\n");
    // The cells around it are NoData in the grid as well.
    std::istringstream grid(testkit::ReadFile(dir / "grid/raa01-rx_10000-1408102050-dwd---asc.asc"));
    std::string line;
    // Passes over the six header lines of the ASCII grid, from the number of columns to the value
    // for NoData.
    for (int i = 0; i < 6; ++i) std::getline(grid, line);
    // The file begins in the north, so its first eight lines are rows 899 to 892. With the first
    // eight columns they enclose the whole window tested above.
    for (int row = 0; row < 8; ++row) {
        std::getline(grid, line);
        std::istringstream cells(line);
        std::string v;
        for (int col = 0; col < 8 && cells >> v; ++col) EXPECT_EQ(v, "-9999") << row << " " << col;
    }
}

// Points files written on Windows, CR LF at every line's end, read as any other.
TEST(BatchSeries, APointsFileWithCrLfLineEndsIsRead) {
    ThreeHours three;
    std::string points = testkit::ReadFile(three.dir / "points.csv");
    std::string crlf;
    // Only the line ends change; the quoted id with its comma is carried over, so quoting and CR
    // LF are read together.
    for (char ch : points) ch == '\n' ? crlf += "\r\n" : crlf += ch;
    testkit::WriteFile(three.dir / "crlf.csv", crlf);
    auto r = Batch(three.dir, "-q --points points.csv --series lf.csv in && $REGNOLT_BATCH -q --points crlf.csv --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Makes sure that there is a full table to compare, the header and six rows, before the two
    // are held to be equal.
    EXPECT_EQ(batchkit::Lines(r.out).size(), 7u) << r.out;
    EXPECT_EQ(r.out, testkit::ReadFile(three.dir / "lf.csv"));
}

// ---- areas ----

// A GeoJSON ring (longitude, latitude) through the corners, in cells of the
// 900 x 900 grid of WGS 84, of the box (col0, row0) to (col1, row1).
std::string Ring(double col0, double row0, double col1, double row1) {
    // Corners are given in cells because the tests can then say how much of each cell an area
    // covers: a box from 20 to 20.5 takes the lower half of row 20. The way back to degrees goes
    // through PROJ with the definition the program uses for its plane, so that the box returns to
    // the same cells.
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    PJ_CONTEXT* ctx = proj_context_create();
    proj_context_use_proj4_init_rules(ctx, 1);
    PJ* p = proj_create(ctx, batch::PlaneDefinition(batch::EarthModel::Wgs84));
    std::string ring = "[";
    // Five corners with the first repeated at the end, as GeoJSON wants a ring closed. They run
    // counter-clockwise.
    for (auto [c, r] : std::vector<std::pair<double, double>>{{col0, row0}, {col1, row0}, {col1, row1}, {col0, row1}, {col0, row0}}) {
        // PROJ takes metres on this plane, so the kilometres of the grid are multiplied by 1000.
        // The inverse gives radians, which are turned into degrees below.
        PJ_COORD ll = proj_trans(p, PJ_INV, proj_coord((g.xll_km + c) * 1000, (g.yll_km + r) * 1000, 0, 0));
        if (ring.size() > 1) ring += ',';
        ring += '[';
        ring += Exact(proj_todeg(ll.lp.lam));
        ring += ',';
        ring += Exact(proj_todeg(ll.lp.phi));
        ring += ']';
    }
    // The projection belongs to the context and has to be destroyed before it.
    proj_destroy(p);
    proj_context_destroy(ctx);
    return ring + "]";
}

// Several rings may be passed, already joined by commas: the first is the outline and those after
// it are holes. The name goes into the JSON as it is, so it must need no escaping.
std::string Feature(const std::string& name, const std::string& rings) {
    return R"({"type":"Feature","properties":{"name":")" + name + R"("},"geometry":{"type":"Polygon","coordinates":[)" +
           rings + "]}}";
}

// With no features this is still a valid, empty collection, which the test of refused areas makes
// use of.
std::string Collection(const std::vector<std::string>& features) {
    std::string all;
    for (const std::string& f : features) {
        if (!all.empty()) all += ',';
        all += f;
    }
    return R"({"type":"FeatureCollection","features":[)" + all + "]}";
}

// The boxes lie apart in the columns of the same rows, and each tests one rule: whole cells, a
// cell without data, cells covered in part, a hole, and small amounts that rounding would change.
// An area's value is the sum of cell times covered share, divided by the covered share that has
// data.
TEST(BatchSeries, AreasAreMeansWeightedByTheShareOfEachCell) {
    TempDir dir;
    testkit::WriteFile(dir / "areas.geojson",
                       Collection({Feature("four", Ring(10, 20, 12, 22)),                              // 4 whole cells
                                   Feature("gap", Ring(30, 20, 32, 22)),                               // one without data
                                   Feature("halves", Ring(50, 20, 52, 20.5)),                          // two halves
                                   Feature("ring", Ring(70, 20, 73, 23) + "," + Ring(71, 21, 72, 22)),  // a hole
                                   Feature("light", Ring(90, 20.5, 92, 21.5))}));  // halves of 0.3, 0.1, 0.1, 0.1 mm
    // Tenths 1, 2, 3, 4 by row and column in each box; 10 and 30 under the halves.
    testkit::WriteFile(dir / "in", Coded("1408031050", 5, 900, 900, [](int row, int col) -> uint16_t {
                           // The special cells are handled before the general formula, and the
                           // order matters: the missing cell (20, 31) would otherwise get 1 + 0 +
                           // 1 = 2.
                           if (row == 20 && col == 31) return batch::kNodataWord;
                           if (row == 20 && (col == 50 || col == 51)) return col == 50 ? 10 : 30;
                           if ((row == 20 || row == 21) && (col == 90 || col == 91)) return row == 20 && col == 90 ? 3 : 1;
                           // The cell in the hole has 90 mm, so large that even a small share of
                           // it in the mean of the other eight cells would be seen.
                           if (col >= 70 && col < 73 && row >= 20 && row < 23) return row == 21 && col == 71 ? 900 : 5;
                           // For the first box this gives 1 and 2 in row 20, 3 and 4 in row 21.
                           return static_cast<uint16_t>(1 + (row - 20) * 2 + col % 2);
                       }));
    testkit::WriteFile(dir / "p.csv", "id,lon,lat\nberlin,13.4,52.5\n");
    // The point comes before the areas, and the areas keep the order of the file. The expected row
    // of the point copies its value from the output, from character 25 on, after the 18 of the
    // time and the 7 of "berlin,". Its value is therefore not checked here, only its place and,
    // below, its coverage.
    auto r = Batch(dir, "-q --areas areas.geojson --area-id name --points p.csv --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // (1 + 2 + 3 + 4) / 4 = 2.5 tenths; without the cell of 2: 8 / 3 of three
    // quarters; (10 + 30) / 2; the hole's 90 mm left out. Means, so three
    // decimals more than the product; the point's own cell keeps the product's.
    EXPECT_EQ(r.out, "time,id,value,coverage\n"
                     "2014-08-03T10:50Z,berlin," + batchkit::Lines(r.out).at(1).substr(25) + "\n"
                     "2014-08-03T10:50Z,four,0.2500,1.000\n"
                     "2014-08-03T10:50Z,gap,0.2667,0.750\n"
                     "2014-08-03T10:50Z,halves,2.0000,1.000\n"
                     "2014-08-03T10:50Z,ring,0.5000,1.000\n"
                     "2014-08-03T10:50Z,light,0.1500,1.000\n");  // not 0.2
    EXPECT_TRUE(batchkit::Lines(r.out).at(1).ends_with(",1.000")) << r.out;
}

// Ids have to be unique across points and areas together: p.csv uses the name of the first area,
// and that alone has to be reported. Features are counted from 1, so the polygon far from the
// grids is feature 2.
TEST(BatchSeries, AreasThatCannotBeSampledAreRefusedBeforeAnyWork) {
    TempDir dir;
    testkit::WriteFile(dir / "in", Coded("1408031050", 5));
    testkit::WriteFile(dir / "p.csv", "id,lon,lat\nfour,13.4,52.5\n");
    testkit::WriteFile(dir / "far.geojson", Collection({Feature("four", Ring(10, 20, 12, 22)),
                                                        Feature("far", "[[-60,-10],[-59,-10],[-59,-9],[-60,-9],[-60,-10]]")}));
    testkit::WriteFile(dir / "empty.geojson", Collection({}));
    testkit::WriteFile(dir / "garbage.geojson", "not a vector file\n");
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--areas far.geojson --area-id name", "far.geojson: feature 2: covers no cell of any RADOLAN grid"},
        {"--areas far.geojson --area-id name --points p.csv", "id four again"},
        {"--areas empty.geojson", "empty.geojson: "},
        {"--areas garbage.geojson", "garbage.geojson: cannot be read as a vector file"},
        {"--areas missing.geojson", "missing.geojson: "},
    };
    for (const Case& c : cases) {
        auto r = Batch(dir, std::string(c.args) + " --series s.csv in");
        EXPECT_EQ(r.exit_code, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // Only what the test wrote itself is left, so no table was begun.
    EXPECT_EQ(batchkit::Tree(dir.path()), (std::vector<std::string>{"empty.geojson", "far.geojson", "garbage.geojson", "in", "p.csv"}));
}

// ---- precision over time ----

// A day of light rain: each hour one of three whole cells of the box has
// 0.1 mm. Rounded to the product's 0.1 mm, every hour of the area would
// read 0.0; with three decimals more the day sums to its exact total.
TEST(BatchSeries, ADayOfLightRainSumsFromTheTableToTheExactTotal) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    for (int h = 1; h <= 24; ++h) {
        char time[16];
        // Hour 24 turns into the next day: 3 + 24 / 24 = 4 and 24 modulo 24 = 0 give 1408040050.
        // For the hours before it the division gives 0 and the day stays the third.
        std::snprintf(time, sizeof time, "1408%02d%02d50", 3 + h / 24, h % 24);
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), Coded(time, 5, 900, 900, [h](int row, int col) -> uint16_t {
                               // The wet cell moves along with the hour, column 11 for h = 1, 12
                               // for h = 2 and 10 for h = 3. Over the day each of the three cells
                               // gets eight times 0.1 mm, so the window of 24 hours has 0.8 mm in
                               // each.
                               return row == 20 && col == 10 + h % 3 ? 1 : 0;
                           }));
    }
    testkit::WriteFile(dir / "box.geojson", Collection({Feature("box", Ring(10, 20, 13, 21))}));
    auto r = Batch(dir, "-q --areas box.geojson --series day.csv in && $REGNOLT_BATCH -q --areas box.geojson "
                        "--sum 24h --align 00:50 --series - in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = batchkit::Lines(testkit::ReadFile(dir / "day.csv"));
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[1], "2014-08-03T01:50Z,box,0.0333,1.000");
    double total = 0;
    // Character 22 is where the value starts, after 18 for the time and 4 for "box,"; reading the
    // number stops at the comma before the coverage. The sum is 24 x 0.0333 = 0.7992, hence the
    // tolerance of 0.001.
    for (size_t i = 1; i < lines.size(); ++i) total += std::stod(batchkit::Lines(lines[i] + "\n").at(0).substr(22));
    // 24 x 0.1 mm over three cells.
    EXPECT_NEAR(total, 0.8, 0.001);
    // The window is a mean over the cells too.
    EXPECT_EQ(r.out, "time,id,value,coverage\n2014-08-04T00:50Z,box,0.8000,1.000\n");
}

// ---- the netCDF table ----

// Compares the netCDF table argv[1] (value variable RW) with the long CSV
// table argv[2] row for row, through xarray.
const char* const kSameAsCsv = R"(
import sys, csv, math, pandas, xarray
ds = xarray.open_dataset(sys.argv[1])
ids = [str(s) for s in ds.station_id.values]
station = {s: i for i, s in enumerate(ids)}
times = {t: k for k, t in enumerate(pandas.to_datetime(ds.time.values).strftime("%Y-%m-%dT%H:%MZ"))}
value = ds.RW.values
coverage = ds.coverage.values if "coverage" in ds else None
rows = list(csv.DictReader(open(sys.argv[2], newline="")))
assert len(rows) == len(ids) * len(times), (len(rows), len(ids), len(times))
for r in rows:
    i, k = station[r["id"]], times[r["time"]]
    if r["value"] == "":
        assert math.isnan(value[i, k]), (r, value[i, k])
    else:
        assert value[i, k] == float(r["value"]), (r, value[i, k])
    if coverage is not None:
        assert coverage[i, k] == float(r["coverage"]), (r, coverage[i, k])
)";

// A python3 that has xarray and netCDF4, or "".
std::string PythonWithXarray() {
    // The system's interpreter is tried first, then the one on the path. The modules are imported
    // for real, since an interpreter that lacks one of them would fail later in the middle of a
    // check.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        std::string command = std::string(python) + " -c 'import xarray, netCDF4, pandas' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return "";
}

// The same places are written once as netCDF and once as CSV, and a script reads both. First it
// compares the values row by row, then it checks the attributes, the time bounds and the
// coordinates of the netCDF file.
TEST(BatchSeries, TheNetcdfTableIsACfTimeSeriesThatXarrayReadsAsTheCsv) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    ThreeHours three;
    // Four whole cells of h x 10 + 3 and + 4 tenths; point "b,5" has none at 02:50.
    testkit::WriteFile(three.dir / "box.geojson", Collection({Feature("box", Ring(10, 0, 12, 2))}));
    // A file that is no netCDF stands in the place of the output, so the run has to replace it
    // rather than open or extend it.
    testkit::WriteFile(three.dir / "s.nc", "older\n");
    const std::string places = "--points points.csv --areas box.geojson --area-id name";
    auto r = Batch(three.dir, "-q " + places + " --series s.nc in && $REGNOLT_BATCH -q " + places + " --series s.csv in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(batchkit::HiddenFiles(three.dir.path()).empty());
    EXPECT_NE(testkit::ReadFile(three.dir / "s.csv").find("2014-08-03T01:50Z,box,1.3500,1.000"), std::string::npos);
    // The added lines use the variables of the common script, such as ds and ids, so they must
    // follow it. The closing print is reached only if no assertion failed, and the test looks for
    // that word.
    testkit::WriteFile(three.dir / "check.py", std::string(kSameAsCsv) + R"(
assert ds.attrs["Conventions"] == "CF-1.8" and ds.attrs["featureType"] == "timeSeries", ds.attrs
assert ds.station_id.attrs["cf_role"] == "timeseries_id"
assert ids == ["a", "b,5", "box"], ids
rw = ds.RW
assert rw.dims == ("station", "time"), rw.dims
assert rw.attrs["units"] == "mm" and rw.attrs["cell_methods"] == "time: sum area: mean", rw.attrs
assert rw.attrs["ancillary_variables"] == "coverage"
assert rw.encoding["_FillValue"] == -9999, rw.encoding
assert {"time", "lat", "lon", "station_id"} <= set(rw.coords), rw.coords
# Each time the end of an hour.
assert ((ds.time - ds.time_bnds[:, 0]) == pandas.Timedelta(minutes=60)).all()
assert (ds.time_bnds[:, 1] == ds.time).all()
by = ds.set_index(station="station_id")
box = by.sel(station="box")
assert list(box.RW.values) == [1.35, 2.35, 3.35], box.RW.values
# Four cells of 1 km2 in the plane, true to scale at 60 N, less on the ground at 47 N.
assert 3 < float(box.area) < 4, float(box.area)
assert math.isnan(float(by.sel(station="a").area))
assert 46 < float(box.lat) < 48 and 3 < float(box.lon) < 5, (float(box.lat), float(box.lon))
assert math.isnan(by.sel(station="b,5").RW.values[1])
print("same")
)");
    auto check = testkit::RunShell({.cwd = three.dir.path()}, python + " check.py s.nc s.csv");
    EXPECT_EQ(check.out, "same\n") << check.err;
}

// Many places: the file is written in several blocks along time, the last
// one short; nothing of it is left where it cannot be written.
TEST(BatchSeries, TheNetcdfTableOfManyPlacesIsWrittenInBlocks) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    ThreeHours three;
    const batch::Georef& g = *batch::FindGeoref(900, 900, 5);
    // 4 100 points: blocks of 64 KiB of values are of 2 rows.
    std::string csv = "id,x,y\n";
    // Points fill the southern rows one cell after another: k = 900 is the first cell of row 1,
    // and the last, k = 4099, lies in row 4. Each point thus has its own cell.
    for (int k = 0; k < 4100; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "p%d,%.17g,%.17g\n", k, g.xll_km + 0.5 + k % 900, g.yll_km + 0.5 + k / 900);
        csv += line;
    }
    testkit::WriteFile(three.dir / "many.csv", csv);
    auto r = Batch(three.dir, "-q -j 2 --points many.csv --series s.nc in && $REGNOLT_BATCH -q --points many.csv --series s.csv in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    testkit::WriteFile(three.dir / "check.py", std::string(kSameAsCsv) + "print('same')\n");
    auto check = testkit::RunShell({.cwd = three.dir.path()}, python + " check.py s.nc s.csv");
    EXPECT_EQ(check.out, "same\n") << check.err;

    // A directory that does not exist gives status 1, a failed run, and not the 2 of refused
    // options. The message must name the file.
    r = Batch(three.dir, "-q --points many.csv --series missing/s.nc in");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("missing/s.nc"), std::string::npos) << r.err;
    EXPECT_TRUE(batchkit::HiddenFiles(three.dir.path()).empty());
}

}  // namespace

namespace {

// Three stations of DWD, each file naming them its own way.
TEST(BatchSeries, PointsAreReadAsUsersAndDwdsStationListsHaveThem) {
    TempDir dir;
    testkit::WriteFile(dir / "in", Coded("1408031050", 5));
    // The plain form is the reference. Ids keep their leading zeros, so they have to be carried as
    // text and not as numbers.
    const std::string plain = "id,lon,lat\n00433,13.4021,52.4675\n03379,11.5429,48.1632\n01684,14.9506,51.1621\n";
    // The files differ in separator, order of columns, decimal sign, quoting and encoding, but
    // hold the same ids and positions. Each must give the same table as the plain file, byte for
    // byte.
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        // DWD's station list as CSV: latitude before longitude, a name in Latin-1.
        {"DWD's list, semicolons",
         "Stations_id;von_datum;bis_datum;Stationshoehe;geoBreite;geoLaenge;Stationsname;Bundesland\r\n"
         "00433;19380101;20261216;48;52.4675;13.4021;Berlin-Tempelhof;Berlin\r\n"
         "03379;19540601;20261216;515;48.1632;11.5429;M\xFCnchen-Stadt;Bayern\r\n"
         "01684;18930101;20261216;238;51.1621;14.9506;G\xF6rlitz;Sachsen\r\n"},
        // The same list as DWD describes its stations: columns apart by blanks, names with blanks.
        {"DWD's description in columns",
         "Stations_id von_datum bis_datum Stationshoehe geoBreite geoLaenge Stationsname Bundesland\n"
         "----------- --------- --------- ------------- --------- --------- ----------------------------------------- ----------\n"
         "00433 19380101 20261216             48     52.4675   13.4021 Berlin-Tempelhof                         Berlin\n"
         "03379 19540601 20261216            515     48.1632   11.5429 M\xFCnchen Stadt                            Bayern\n"
         "01684 18930101 20261216            238     51.1621   14.9506 G\xF6rlitz                                  Sachsen\n"},
        {"a spreadsheet's semicolons and decimal commas, quoted",
         "\"Station\";\"LAT\";\"LON\"\n\"00433\";\"52,4675\";\"13,4021\"\n\"03379\";\"48,1632\";\"11,5429\"\n"
         "\"01684\";\"51,1621\";\"14,9506\"\n"},
        {"tabs and long names", "ID\tLongitude\tLatitude\n00433\t13.4021\t52.4675\n03379\t11.5429\t48.1632\n01684\t14.9506\t51.1621\n"},
        // x and y of another meaning beside lon and lat: the degrees count.
        {"name beside x and y", "name,x,y,lon,lat\n00433,1,2,13.4021,52.4675\n03379,1,2,11.5429,48.1632\n01684,1,2,14.9506,51.1621\n"},
    };
    testkit::WriteFile(dir / "plain.csv", plain);
    auto want = Batch(dir, "-q --points plain.csv --series - in");
    ASSERT_EQ(want.exit_code, 0) << want.err;
    // The header and one row for each station, so the comparison below is not between two empty
    // results.
    ASSERT_EQ(batchkit::Lines(want.out).size(), 4u) << want.out;
    for (const Case& c : cases) {
        testkit::WriteFile(dir / "p.csv", c.file);
        auto r = Batch(dir, "-q --points p.csv --series - in");
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, want.out) << c.what;
    }
}

// A file of several layers: --layer names the one to read.
TEST(BatchSeries, TheLayerOfAFileOfSeveralIsChosenByName) {
    if (std::system("command -v ogr2ogr > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdal-bin not installed";
    TempDir dir;
    // The value changes at column 20, between the two boxes, so the mean itself shows which layer
    // was read: 1.0 mm in the west, 3.0 mm in the east.
    testkit::WriteFile(dir / "in", Coded("1408031050", 5, 900, 900, [](int, int col) { return static_cast<uint16_t>(col < 20 ? 10 : 30); }));
    testkit::WriteFile(dir / "west.geojson", Collection({Feature("w", Ring(10, 20, 12, 22))}));
    testkit::WriteFile(dir / "east.geojson", Collection({Feature("e", Ring(30, 20, 32, 22))}));
    // The first call creates the file with one layer. The second needs -update to add its layer to
    // that file instead of making a new one.
    auto made = testkit::RunShell({.cwd = dir.path()}, "ogr2ogr -f GPKG two.gpkg west.geojson -nln west && "
                                                       "ogr2ogr -update -f GPKG two.gpkg east.geojson -nln east");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // An empty layer name stands for a call without the option. With two layers to choose from
    // that is refused, and the message lists the names.
    struct Case {
        const char* layer;
        int status;
        std::string out, err;  // err: a part of it
    } cases[] = {
        {"west", 0, "time,id,value,coverage\n2014-08-03T10:50Z,w,1.0000,1.000\n", ""},
        {"east", 0, "time,id,value,coverage\n2014-08-03T10:50Z,e,3.0000,1.000\n", ""},
        {"", 2, "", "two.gpkg: 2 layers with geometry (west, east); choose one with --layer"},
        {"north", 2, "", "two.gpkg: no layer north with geometry (layers with geometry: west, east)"},
    };
    for (const Case& c : cases) {
        std::string layer = *c.layer ? std::string("--layer ") + c.layer + " " : "";
        auto r = Batch(dir, "-q --areas two.gpkg " + layer + "--series - in");
        EXPECT_EQ(r.exit_code, c.status) << c.layer << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.layer;
        // Where no message is expected the part to find is empty and matches any text, so the
        // successful cases are judged by status and table alone.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.layer << ": " << r.err;
    }
}

}  // namespace
