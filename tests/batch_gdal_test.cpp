// regnolt-batch writing through GDAL and into NetCDF cubes, read back with
// GDAL (and xarray where it is installed) against the ASCII grids of the
// same composites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_srs_api.h>

#include "batch/output/stack.h"
#include "batch_kit.h"
#include "odim_kit.h"

namespace {

// Runs the regnolt-batch program as a child process on real and made-up composites, then opens its
// output in this process with GDAL, or with a Python script, and compares it with a reference. The
// reference is mostly the ASCII grid that a second run with the same options writes; a few tests
// go back to the raw 16-bit words or to values worked out by hand instead. Inputs are built as
// byte strings, written to one temporary directory, converted into another, and the listing of the
// second shows whether anything was left over. Composites store the southern row first while GDAL
// and ASCII grids give the northern row first, so index arithmetic between the two turns the rows
// over. Python and cdo tests skip themselves where the tools are not installed.
const std::string kData = REGNOLT_TEST_DATA;
const std::string kRw = kData + "/raa01-ry_10000-1408030950-dwd---bin";  // RW, sphere
const std::string kRy = kData + "/raa01-ry_10000-1408102050-dwd---bin";  // RY layout (RZ), sphere
const std::string kRe = kData + "/radolan/RE2210180700_000.gz";          // RE, WGS 84, no-data + clutter cells
const std::string kSpherePrj = kData + "/radolan/sphere.prj";
const std::string kWgs84Prj = kData + "/radolan/wgs84.prj";

using Outcome = testkit::Result;

// Runs regnolt-batch to its end; `before` runs in the child just before the program starts.
Outcome Batch(const std::vector<std::string>& args, const std::function<void()>& before = {}) {
    return batchkit::Run(args, {.before = before});
}

// A composite of product `product` at day-hour-minute `dhm` of August 2014,
// rows x cols words from `word_at(k)`, k from the south-west corner on.
std::string Synthetic(const std::string& product, const std::string& dhm, const std::string& precision, int rows,
                      int cols, const std::function<uint16_t(int)>& word_at, int version = 3) {
    // The time is year, month, day, hour and minute in two digits each: "1408" before "030950"
    // gives 1408030950, 3 August 2014 09:50. The tests expect a composite of the default format
    // version 3 on the sphere and one of version 5 on WGS 84, so `version` also picks the earth
    // model.
    return batchkit::Composite({.product = product, .time = "1408" + dhm, .version = version, .rows = rows,
                                .cols = cols, .precision = precision, .sites = "boo,ros", .word_at = word_at});
}

// The real RW composite at day-hour-minute `dhm`, its first word set to `first`.
std::string RwAt(const std::string& dhm, uint16_t first) {
    std::string s = testkit::ReadFile(kRw);
    // The header opens with the two letters of the product and then six digits of day, hour and
    // minute, so position 2 is where the time starts. Six characters replace six, which keeps
    // every later field of the header at its place; `dhm` must therefore be exactly six characters
    // long. Month and year stay those of the real file.
    s.replace(2, 6, dhm);
    // The header ends with the byte 0x03 and the cells follow at once, so the next position is the
    // low byte of the first word. That word is the south-west cell, which GDAL shows at column 0
    // of the last row; tests that need to tell steps apart read it there.
    size_t data = s.find('\x03') + 1;
    // Words are stored low byte first: 500, which is 0x01F4, becomes F4 01.
    s[data] = static_cast<char>(first & 0xFF);
    s[data + 1] = static_cast<char>(first >> 8);
    return s;
}

// An ASCII grid in memory. Corners are in km, and the cells stay text, so that a comparison can
// ask for the exact NODATA_VALUE string and for the exact number of decimals, such as "1.00" and
// not "1.0".
struct Grid {
    int cols = 0, rows = 0;
    double xll = 0, yll = 0;
    std::string nodata;
    std::vector<std::string> cells;  // northern row first
};

Grid ReadAscii(const std::string& path) {
    std::istringstream in(testkit::ReadFile(path));
    Grid g;
    std::string key, value;
    // The header may write its numbers with a decimal comma. "-543,6968" is turned into
    // "-543.6968" before strtod, which would otherwise stop at the comma and return -543.
    auto number = [](std::string v) {
        for (char& ch : v)
            if (ch == ',') ch = '.';
        return std::strtod(v.c_str(), nullptr);
    };
    // The count is tested before the stream is read, so the loop takes exactly six pairs of key
    // and value and leaves the first cell for the loop below. Keys that are not asked for, such as
    // CELLSIZE, are read and dropped.
    for (int i = 0; i < 6 && in >> key >> value; ++i) {
        if (key == "NCOLS") g.cols = std::atoi(value.c_str());
        if (key == "NROWS") g.rows = std::atoi(value.c_str());
        if (key == "XLLCORNER") g.xll = number(value);
        if (key == "YLLCORNER") g.yll = number(value);
        if (key == "NODATA_VALUE") g.nodata = value;
    }
    // The largest grid here has 1,320,000 cells, so the memory is taken once from the sizes in the
    // header.
    g.cells.reserve(static_cast<size_t>(g.cols) * static_cast<size_t>(g.rows));
    while (in >> value) g.cells.push_back(value);
    return g;
}

// The ASCII grid regnolt-batch writes for `input` with `extra` options:
// counts, as the integer files hold them, unless `extra` asks for --physical.
Grid AsciiOf(const std::string& input, const std::vector<std::string>& extra = {}) {
    // The directory lives only as long as this call. The grid is read into memory before the
    // return, so nothing refers to the file afterwards.
    testkit::TempDir dir;
    std::vector<std::string> args{"-q", "-o", dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    // An ASCII grid is in mm unless told otherwise, while the integer files hold counts. Without
    // --counts a cell of 490 counts at E-01 would read "49.0" here and match nothing in an Int16
    // band.
    if (std::find(extra.begin(), extra.end(), "--physical") == extra.end()) args.push_back("--counts");
    args.push_back(input);
    Outcome r = Batch(args);
    // EXPECT and not ASSERT: googletest's ASSERT macros return without a value and so compile only
    // in void functions. A failed run falls through to the search below, which then reports the
    // missing grid and returns an empty one.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The output name derives from the input's name, so the grid is found by its ending instead of
    // being worked out again here.
    for (const std::string& name : dir.Names())
        if (name.size() > 4 && name.substr(name.size() - 4) == ".asc") return ReadAscii(dir / name);
    ADD_FAILURE() << "no grid for " << input;
    return {};
}

OGRSpatialReferenceH Srs(const std::string& wkt) {
    // The caller owns the returned handle and gives it back with OSRRelease, also after a failed
    // import, where the expectation has already reported the text.
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    const char* text = wkt.c_str();
    // The import moves the pointer it is given along the text, so it gets the address of a local
    // copy of the pointer; `wkt` itself stays as it was.
    EXPECT_EQ(OSRImportFromWkt(h, const_cast<char**>(&text)), OGRERR_NONE) << wkt;
    return h;
}

// Whether the system of `wkt` is the one of the .prj text `prj` (in km);
// with `metres`, whether it is that system in metres.
bool SameSystem(const std::string& wkt, const std::string& prj, bool metres = false) {
    OGRSpatialReferenceH a = Srs(wkt), b = Srs(testkit::ReadFile(prj));
    // False easting and northing are 0: only the unit changes.
    if (metres) OSRSetLinearUnits(b, SRS_UL_METER, 1.0);
    // OSRGetLinearUnits gives the metres in one unit, 1000 for a system in km and 1 for one in
    // metres. It is asked for besides OSRIsSame so that the unit is pinned down by its number: a
    // netCDF file must give 1, every other format 1000.
    bool same = OSRIsSame(a, b) != 0 && OSRGetLinearUnits(a, nullptr) == (metres ? 1.0 : 1000.0);
    OSRRelease(a);
    OSRRelease(b);
    return same;
}

std::vector<double> ReadBand(GDALRasterBandH band, int cols, int rows) {
    std::vector<double> v(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    // GDAL converts to double whatever the band stores. Every Int16 and Float32 value has an exact
    // double, so the callers can compare with == instead of a tolerance. Rows come back northern
    // row first, the order of an ASCII grid.
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float64, 0, 0), CE_None);
    return v;
}

// Every cell of a band against the grid's texts; NaN stands for NODATA_VALUE.
void ExpectCellsEqual(const std::vector<double>& got, const Grid& grid) {
    // ASSERT leaves only this function, not the test that called it. It has to come first, since
    // the loop indexes both vectors with the same k.
    ASSERT_EQ(got.size(), grid.cells.size());
    size_t wrong = 0, first = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        // This accepts NaN only where the text is the no-data text. An integer band needs no such
        // case: its no-data cell holds -2500 and the text "-2500" parses to the same number.
        bool nodata = grid.cells[k] == grid.nodata && std::isnan(got[k]);
        // The text goes through float because physical bands are Float32: "42.1" as a float is
        // 42.0999985 when widened to double, and a direct parse to double would differ from the
        // band. `wrong++ == 0` runs only for a cell that differs and is true for the first of
        // them, which is the one kept for the message.
        if (!nodata && got[k] != static_cast<double>(std::strtof(grid.cells[k].c_str(), nullptr)) && wrong++ == 0)
            first = k;
    }
    // One expectation for the whole band, so that a wrong grid gives one line and not 810,000. The
    // position is turned back into row and column: with 900 columns, index 1805 is row 2, column
    // 5. The message is put together only on failure, so an empty grid that matches is never
    // indexed.
    EXPECT_EQ(wrong, 0u) << "first at row " << first / static_cast<size_t>(grid.cols) << " col "
                         << first % static_cast<size_t>(grid.cols) << ": " << got[first] << " for "
                         << grid.cells[first];
}

std::string Item(GDALDatasetH ds, const std::string& key) {
    // The null domain is GDAL's default metadata domain. A missing key becomes "(none)", which
    // tells it apart from a key with an empty value and can be compared like any other text.
    const char* v = GDALGetMetadataItem(ds, key.c_str(), nullptr);
    return v != nullptr ? v : "(none)";
}

class BatchGdal : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Drivers must be registered before any
    // GDALOpen, and the quiet handler keeps GDAL's own messages out of the test output. Both act
    // on this process only: regnolt-batch runs as a process of its own and reports for itself.
    static void SetUpTestSuite() {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
    }
};

// `n` RW composites, five minutes apart from 3 August 2014 00:00 on, into
// `dir`; their paths.
std::vector<std::string> WriteSteps(const testkit::TempDir& dir, int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        char dhm[8], name[32];
        // Twelve steps of five minutes make an hour: i = 13 gives hour 1, minute 5, so "030105".
        // The names count up with the times, and the first word is i, so each step has a cell of
        // its own while the rest of the grid is the same real data.
        std::snprintf(dhm, sizeof dhm, "03%02d%02d", i / 12, i % 12 * 5);
        std::snprintf(name, sizeof name, "s%02d-dwd---bin", i);
        paths.push_back(dir / name);
        testkit::WriteFile(paths.back(), RwAt(dhm, static_cast<uint16_t>(i)));
    }
    return paths;
}

// ---- single files ----

// Counts that differ from row to row and column to column, so that a grid
// read the wrong way round shows.
uint16_t Ramp(int k) { return static_cast<uint16_t>(k * 7 % 4096); }

// One run of one driver. `file` is the name the output must have, `prj` the .prj text of the earth
// model expected in it, and `items` the header fields by their GeoTIFF metadata keys; the netCDF
// branch derives its attribute names from the same keys.
struct SingleCase {
    std::string driver, input, file, prj;
    std::vector<std::string> options;
    std::map<std::string, std::string> items;
};

// Each case is converted twice with the same options, once to an ASCII grid and once with the
// driver under test, and the second file is then checked against the first: size, corner, cell
// size, system, type, no-data value, header fields and every cell.
TEST_F(BatchGdal, SingleFilesCarryGeoreferenceNodataHeaderAndTheGridsValues) {
    // TIME is the end of the interval, so TIME_START lies the interval of 60 minutes before it:
    // 09:50 gives 08:50.
    const std::map<std::string, std::string> rw = {
        {"PRODUCT", "RW"},       {"TIME", "2014-08-03T09:50Z"}, {"TIME_START", "2014-08-03T08:50Z"},
        {"INTERVAL", "PT60M"},   {"PRECISION", "E-01"},
        {"FORMAT_VERSION", "3"}, {"SITES", "boo,ros,emd,hnr,pro,ess,asd,neu,nhb,oft,tur,isn,fbg,mem"}};
    const std::map<std::string, std::string> re = {
        {"PRODUCT", "RE"},
        {"TIME", "2022-10-18T07:00Z"},
        {"INTERVAL", "PT60M"},
        {"PRECISION", "E-03"},
        {"FORMAT_VERSION", "5"},
        {"SITES",
         "deasb,deboo,dedrs,deeis,deess,defbg,defld,dehnr,deisn,demem,deneu,denhb,deoft,depro,deros,detur,deumd"}};
    const std::map<std::string, std::string> wide = {{"PRODUCT", "RW"}, {"TIME", "2014-08-03T10:50Z"},
                                                      {"PRECISION", "E-01"}, {"FORMAT_VERSION", "5"},
                                                      {"SITES", "boo,ros"}};
    testkit::TempDir in;
    // The largest grid, 1200 rows of 1100 columns on WGS 84.
    const std::string big = in / "RW-1200x1100";
    // Format version 5 goes with WGS 84, as the table below expects. The cells come from the ramp,
    // whose neighbours differ along rows and columns alike, and with 1200 rows but 1100 columns a
    // swap of the two sizes shows as well.
    testkit::WriteFile(big, Synthetic("RW", "031050", "E-01", 1200, 1100, Ramp, 5));
    // Output names drop the ending "---bin" of the input and take the driver's own extension
    // instead.
    const std::string rw_name = "raa01-ry_10000-1408030950-dwd";
    const std::vector<SingleCase> cases = {
        {"GTiff", kRw, rw_name + ".tif", kSpherePrj, {}, rw},
        {"COG", kRw, rw_name + ".tif", kSpherePrj, {}, rw},
        {"netCDF", kRw, rw_name + ".nc", kSpherePrj, {}, rw},
        {"HFA", kRw, rw_name + ".img", kSpherePrj, {}, rw},  // writes a sidecar .aux.xml
        {"GTiff", kRe, "RE2210180700_000.tif", kWgs84Prj, {}, re},
        {"COG", kRe, "RE2210180700_000.tif", kWgs84Prj, {"--mask-nodata"}, re},
        {"netCDF", kRe, "RE2210180700_000.nc", kWgs84Prj, {"--mask-nodata"}, re},
        {"GTiff", big, "RW-1200x1100.tif", kWgs84Prj, {}, wide},
        {"netCDF", big, "RW-1200x1100.nc", kWgs84Prj, {}, wide},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.driver + " " + c.input + (c.options.empty() ? "" : " " + c.options[0]));
        // The ASCII run gets the same options, so that --mask-nodata changes both sides alike.
        Grid ascii = AsciiOf(c.input, c.options);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q", "--format", c.driver, "-o", dir.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.input);
        Outcome r = Batch(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Output is first written under a hidden name and then renamed. After a run that
        // succeeded, none of those names may be left.
        EXPECT_EQ(batchkit::HiddenFiles(dir.path()), std::vector<std::string>{});

        // A netCDF file holds the flags beside the values: GDAL opens each by its name.
        bool netcdf = c.driver == "netCDF";
        std::string product = c.items.at("PRODUCT");
        // The / of the temporary directory binds tighter than +, so directory and file are joined
        // first. The result has the form NETCDF:"/tmp/x/name.nc":RW, with quotes around the path,
        // and opens the one variable RW.
        std::string name = netcdf ? "NETCDF:\"" + dir / c.file + "\":" + product : dir / c.file;
        GDALDatasetH ds = GDALOpen(name.c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << name;
        EXPECT_EQ(GDALGetRasterXSize(ds), ascii.cols);
        EXPECT_EQ(GDALGetRasterYSize(ds), ascii.rows);
        double t[6];
        ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
        // The files hold the corner computed from the grid's rule; the ASCII
        // grid's text rounds it to three or four decimals of a km.
        // netCDF files are in metres, as CF readers take x and y.
        double unit = netcdf ? 1000 : 1, eps = 0.0005 * unit;
        // t[0] is the west edge of the grid and t[3] its north edge. The ASCII header gives the
        // south edge, and cells are 1 km, so the north edge is the south edge plus the number of
        // rows: -4822.0889 + 1200 = -3622.0889 km for the largest grid, or -3622088.9 in a netCDF
        // file. The tolerance of 0.0005 km is 0.5 m there.
        EXPECT_NEAR(t[0], ascii.xll * unit, eps);
        EXPECT_NEAR(t[3], (ascii.yll + ascii.rows) * unit, eps);
        // From the metres of x and y, so to rounding.
        EXPECT_NEAR(t[1], unit, 1e-6);
        // Negative because GDAL counts rows from the north down while y grows to the north.
        EXPECT_NEAR(t[5], -unit, 1e-6);
        EXPECT_EQ(t[2], 0.0);
        EXPECT_EQ(t[4], 0.0);
        EXPECT_TRUE(SameSystem(GDALGetProjectionRef(ds), c.prj, netcdf)) << GDALGetProjectionRef(ds);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(band), GDT_Int16);
        int has = 0;
        // The no-data value is -2500 with and without --mask-nodata; the option can change which
        // cells hold it, not the value declared for the band.
        EXPECT_EQ(GDALGetRasterNoDataValue(band, &has), -2500.0);
        EXPECT_TRUE(has);
        // netCDF files are cubes of one step: the time is on the time axis.
        for (const auto& [key, value] : c.items) {
            std::string lower = key;
            // Global attributes of the netCDF files are the same keys in lower case, and GDAL
            // lists them behind "NC_GLOBAL#": PRECISION is looked up as NC_GLOBAL#precision. The
            // cast to unsigned char is needed because tolower is undefined for negative values of
            // a plain char.
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!netcdf) {
                EXPECT_EQ(Item(ds, key), value) << key;
            } else if (key != "TIME" && key != "TIME_START" && key != "SITES") {
                EXPECT_EQ(Item(ds, "NC_GLOBAL#" + lower), value) << key;
            }
        }
        // Nothing inside names the hidden file it was written as.
        for (char** item = GDALGetMetadata(ds, nullptr); item != nullptr && *item != nullptr; ++item)
            EXPECT_EQ(std::string(*item).find("/." + c.file + "."), std::string::npos) << *item;
        // Compared last, once the sizes are known to match. GDAL presents netCDF files northern
        // row first as well, so no row is turned over here.
        ExpectCellsEqual(ReadBand(band, ascii.cols, ascii.rows), ascii);
        GDALClose(ds);
    }
}

// One worker keeps the systems of both earth models from file to file;
// each file gets the one of its own composite.
TEST_F(BatchGdal, OneWorkerGivesEachFileTheEarthModelOfItsComposite) {
    testkit::TempDir dir;
    // With -j 1 the same worker handles all three files. They go from sphere to WGS 84 and back to
    // the sphere, so a system left over from the file before would show at either change.
    Outcome r = Batch({"-q", "-j", "1", "--format", "GTiff", "-o", dir.path(), kRw, kRe, kRy});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::pair<std::string, std::string> files[] = {{"raa01-ry_10000-1408030950-dwd.tif", kSpherePrj},
                                                         {"RE2210180700_000.tif", kWgs84Prj},
                                                         {"raa01-ry_10000-1408102050-dwd.tif", kSpherePrj}};
    for (const auto& [name, prj] : files) {
        GDALDatasetH ds = GDALOpen((dir / name).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << name;
        EXPECT_TRUE(SameSystem(GDALGetProjectionRef(ds), prj)) << name << ": " << GDALGetProjectionRef(ds);
        GDALClose(ds);
    }
}

// The defaults the help text states: deflate with the horizontal
// predictor, in tiles.
TEST_F(BatchGdal, ADefaultGeoTiffIsDeflatedWithThePredictorInTiles) {
    testkit::TempDir dir;
    Outcome r = Batch({"-q", "--format", "GTiff", "-o", dir.path(), kRw});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH ds = GDALOpen((dir / "raa01-ry_10000-1408030950-dwd.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    // GDAL reports how a file is stored in the metadata domain IMAGE_STRUCTURE, apart from the
    // header fields. The lambda turns a missing key into "(none)", so a file without compression
    // fails with a readable message.
    auto structure = [ds](const char* key) {
        const char* v = GDALGetMetadataItem(ds, key, "IMAGE_STRUCTURE");
        return std::string(v != nullptr ? v : "(none)");
    };
    EXPECT_EQ(structure("COMPRESSION"), "DEFLATE");
    // Predictor 2 is TIFF's horizontal differencing, which stores each cell as its difference from
    // the one to its left before deflating. It suits integer cells; the float files are checked in
    // a later test and have none.
    EXPECT_EQ(structure("PREDICTOR"), "2");
    int x = 0, y = 0;
    // For a file in strips GDAL gives a block as wide as the raster, 900 here, so a width of 256
    // shows tiles.
    GDALGetBlockSize(GDALGetRasterBand(ds, 1), &x, &y);
    EXPECT_EQ(x, 256) << "tiles, not strips of whole rows";
    EXPECT_EQ(y, 256);
    GDALClose(ds);
}

// The HFA driver writes a second file, .img.aux.xml, beside the .img. Both must arrive in the
// output directory under their final names. The whole listing is compared, hidden names included,
// so a leftover directory or a sidecar still named after the hidden file fails too.
TEST_F(BatchGdal, SidecarsOfADriverComeOutOfTheHiddenDirectoryToo) {
    testkit::TempDir dir;
    Outcome r = Batch({"-q", "--format", "HFA", "-o", dir.path(), kRw});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"raa01-ry_10000-1408030950-dwd.img",
                                                     "raa01-ry_10000-1408030950-dwd.img.aux.xml"}));
}

// ---- physical values ----

struct PhysicalCell {
    std::string input;
    int row, col;      // northern row first
    std::string text;  // in the ASCII grid; -9999 for NaN
};

TEST_F(BatchGdal, PhysicalValuesOfRealCompositesAreTheHandWorkedOnes) {
    // Words read off the files: RW E-01, RY layout E-02, RE E-03.
    const std::vector<PhysicalCell> cells = {
        {kRw, 461, 609, "42.1"},   // 0x01A5
        {kRw, 899, 188, "1.0"},    // 0x100A, secondary
        {kRw, 899, 0, "-9999"},    // 0x29C4, no data
        {kRy, 320, 606, "36.27"},  // 0x0E2B
        {kRy, 899, 0, "-9999"},    // 0x29C4
        {kRe, 443, 638, "0.935"},  // 0x13A7, secondary
        {kRe, 899, 226, "-9999"},  // 0xA9C4, no data and clutter
        {kRe, 871, 650, "0.000"},  // 0x0000
    };
    // Each input is converted once and kept here, so that the cells of the table below look their
    // values up without another run.
    std::map<std::string, Grid> ascii;
    std::map<std::string, std::vector<double>> tif;
    for (const std::string& input : {kRw, kRy, kRe}) {
        ascii[input] = AsciiOf(input, {"--physical"});
        EXPECT_EQ(ascii[input].nodata, "-9999");
        testkit::TempDir dir;
        Outcome r = Batch({"-q", "--physical", "--format", "GTiff", "-o", dir.path(), input});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        GDALDatasetH ds = GDALOpen((dir / dir.Names().at(0)).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(band), GDT_Float32);
        EXPECT_STREQ(GDALGetRasterUnitType(band), "mm");
        int has = 0;
        // Physical files mark no data with NaN, not with -9999, which is only the text of the
        // ASCII grid. The check has to be isnan, since NaN equals nothing, itself included.
        EXPECT_TRUE(std::isnan(GDALGetRasterNoDataValue(band, &has)));
        EXPECT_TRUE(has);
        tif[input] = ReadBand(band, 900, 900);
        GDALClose(ds);
        // First the two outputs are held against each other over the whole grid. That alone would
        // pass if both were wrong in the same way; the hand-worked cells below tie them to the
        // words of the file.
        ExpectCellsEqual(tif[input], ascii[input]);
    }
    for (const PhysicalCell& c : cells) {
        SCOPED_TRACE(c.input + " row " + std::to_string(c.row) + " col " + std::to_string(c.col));
        // Cells are numbered row by row from the north: row 461, column 609 is 461 * 900 + 609 =
        // 415509. Each composite in the table has 900 columns.
        size_t k = static_cast<size_t>(c.row) * 900 + static_cast<size_t>(c.col);
        EXPECT_EQ(ascii[c.input].cells.at(k), c.text);
        double v = tif[c.input].at(k);
        if (c.text == "-9999")
            EXPECT_TRUE(std::isnan(v)) << v;
        else
            EXPECT_EQ(v, static_cast<double>(std::strtof(c.text.c_str(), nullptr)));
    }
}

// One word and the text its cell must have at the given precision. The number of decimals follows
// the precision: 7 is "0.007" at E-03, "7" times ten, "70", at E+01, and 100 is "1.00" at E-02.
struct FlagCase {
    std::string precision;
    uint16_t word;
    std::string text;  // -9999 for NaN
};

// The sign bit 0x4000 negates the count, so 0x4005 at E-01 is -0.5, and the clutter bit 0x8000
// leaves the value alone: 0xC005 is -0.5 too. The no-data bit 0x2000 wins over both, so 0x6005 and
// 0xA005 are no data. 0x0FFF is the largest count, 4095.
TEST_F(BatchGdal, PhysicalValuesFollowEveryFlagAndPrecision) {
    // The flags real composites do not show: the sign bit, clutter alone.
    const std::vector<FlagCase> cases = {
        {"E-01", 0x0000, "0.0"},   {"E-01", 0x0005, "0.5"},   {"E-01", 0x0FFF, "409.5"}, {"E-01", 0x4005, "-0.5"},
        {"E-01", 0x4000, "0.0"},   {"E-01", 0x1005, "0.5"},   {"E-01", 0x8005, "0.5"},   {"E-01", 0xC005, "-0.5"},
        {"E-01", 0x2005, "-9999"}, {"E-01", 0x6005, "-9999"}, {"E-01", 0xA005, "-9999"}, {"E+00", 0x0FFF, "4095"},
        {"E+00", 0x4007, "-7"},    {"E-03", 0x0007, "0.007"}, {"E-03", 0x0FFF, "4.095"}, {"E-02", 0x0064, "1.00"},
        {"E+01", 0x0007, "70"},    {"E+01", 0x0000, "0"},
    };
    testkit::TempDir in;
    // A composite states one precision in its header for all its cells, so the cases are sorted
    // into one composite per precision.
    std::map<std::string, std::vector<FlagCase>> by_precision;
    for (const FlagCase& c : cases) by_precision[c.precision].push_back(c);
    for (const auto& [precision, group] : by_precision) {
        SCOPED_TRACE(precision);
        std::string input = in / ("RW" + precision);
        // The words of the group fill the start of the southern row from west to east, and every
        // other cell is 0.
        testkit::WriteFile(input, Synthetic("RW", "030950", precision, 900, 900, [&group](int k) {
                               return k < static_cast<int>(group.size()) ? group[static_cast<size_t>(k)].word
                                                                         : uint16_t{0};
                           }));
        Grid ascii = AsciiOf(input, {"--physical"});
        testkit::TempDir dir;
        Outcome r = Batch({"-q", "--physical", "--format", "GTiff", "-o", dir.path(), input});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        GDALDatasetH ds = GDALOpen((dir / dir.Names().at(0)).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr);
        std::vector<double> v = ReadBand(GDALGetRasterBand(ds, 1), 900, 900);
        GDALClose(ds);
        for (size_t i = 0; i < group.size(); ++i) {
            SCOPED_TRACE(group[i].word);
            // The southern row comes last, westernmost cell first.
            size_t k = 899 * 900 + i;
            EXPECT_EQ(ascii.cells.at(k), group[i].text);
            if (group[i].text == "-9999")
                EXPECT_TRUE(std::isnan(v.at(k)));
            else
                EXPECT_EQ(v.at(k), static_cast<double>(std::strtof(group[i].text.c_str(), nullptr)));
            // -0.0 == 0.0 is true, so the comparison above cannot see the difference. The sign bit
            // shows it: 0x4000, a negative zero count, must come out as plain 0. NaN cells pass,
            // since NaN == 0 is false.
            EXPECT_FALSE(std::signbit(v.at(k)) && v.at(k) == 0) << "negative zero";
        }
    }
}

// ---- failures ----

struct FailureCase {
    // One wrong command line, the exit code it must give and a part of the message that must stand
    // in its error output.
    std::string name;
    std::vector<std::string> args;  // the output directory is appended after -o
    int exit_code;
    std::string message;
};

// Exit code 2 marks a command line that is refused, as against 1 for a conversion that failed.
// Each case adds a real composite that converts without trouble in other tests, so the options
// alone can be the cause.
TEST_F(BatchGdal, UsageErrorsOfDriversAndOptionsAreClearAndWriteNothing) {
    const std::vector<FailureCase> cases = {
        {"unknown driver", {"--format", "NoSuchDriver"}, 2, "--format NoSuchDriver: no such GDAL driver"},
        {"not a raster driver", {"--format", "ESRI Shapefile"}, 2, "not a raster driver"},
        {"no file of its own", {"--format", "MEM"}, 2, "writes no file of its own"},
        {"cell type", {"--format", "PNG"}, 2, "cannot store Int16 cells"},
        {"bad value",
         {"--format", "GTiff", "--co", "COMPRESS=BOGUS"},
         2,
         "'BOGUS' is an unexpected value for COMPRESS"},
        {"unknown option", {"--format", "GTiff", "--co", "FOO=1"}, 2, "does not support creation option FOO"},
        {"not KEY=VALUE", {"--format", "GTiff", "--co", "DEFLATE"}, 2, "--co DEFLATE: not KEY=VALUE"},
        {"--co without a format", {"--co", "ZLEVEL=1"}, 2, "--co applies to --format or --stack only"},
        {"stack option", {"--stack", "x.nc", "--co", "COMPRESS=NONE"}, 2, "the stack takes ZLEVEL=0..9 only"},
        {"stack level", {"--stack", "x.nc", "--co", "ZLEVEL=10"}, 2, "ZLEVEL must be 0 to 9"},
        {"stack and format", {"--stack", "x.nc", "--format", "GTiff"}, 2, "excludes"},
        {"stack not .nc", {"--stack", "x.tif"}, 2, "its name must end in .nc, not "},
        {"stack named .nc only", {"--stack", ".nc"}, 2, "its name must end in .nc, not "},
        {"stack and -o", {"--stack", "x.nc", "-o", "out"}, 2, "-o: not with --stack"},
        {"lonlat of a GeoTIFF", {"--format", "GTiff", "--lonlat"}, 2, "--lonlat applies to --format netCDF or --stack only"},
        {"lonlat of a grid", {"--lonlat"}, 2, "--lonlat applies to --format netCDF or --stack only"},
        {"flags of a grid", {"--flags"}, 2, "--flags applies to --format or --stack only"},
        {"netCDF option", {"--format", "netCDF", "--co", "FORMAT=NC4"}, 2, "netCDF takes ZLEVEL=0..9 only"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        std::string out = dir / "out";
        std::vector<std::string> args = c.args;
        bool stack = false;
        for (std::string& a : args) {
            // The names x.nc, x.tif and out are moved into the temporary directory, so that a run
            // that wrongly goes ahead writes where the listing below looks. The bare ".nc" stays
            // as it is, since that very name is what the case is about.
            stack = stack || a == "--stack";
            if (a == "x.nc" || a == "x.tif" || a == "out") a = dir / a;
        }
        // A cube goes where --stack names it, single files into -o.
        if (!stack) args.insert(args.end(), {"-o", out});
        args.push_back(kRw);
        Outcome r = Batch(args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // An empty listing also shows that the directory given with -o was not created: the
        // options are checked before anything is made on disk.
        EXPECT_TRUE(dir.Names().empty());
    }
}

// The target already holds the text "older". Output goes to a hidden file and replaces the target
// only once complete, so a write that breaks off must leave those five bytes as they were.
TEST_F(BatchGdal, AFailedWriteLeavesTheOlderFileAndNoTemporaryOne) {
    // A file size limit holds for root as well: writes past it fail with EFBIG.
    auto small_files = [] {
        // Going over the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets
        // the write return EFBIG, so the program sees an ordinary error and can clean up. Both the
        // ignored signal and the limit outlast the exec that starts the program. 64 KiB is less
        // than either driver needs for this composite.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    struct Case {
        std::string driver, file;
    };
    for (const Case& c : std::vector<Case>{{"GTiff", "raa01-ry_10000-1408102050-dwd.tif"},
                                           {"netCDF", "raa01-ry_10000-1408102050-dwd.nc"}}) {
        SCOPED_TRACE(c.driver);
        testkit::TempDir dir;
        testkit::WriteFile(dir / c.file, "older");
        // Older than the input would make it up to date; --force converts anyway.
        Outcome r = Batch({"-q", "--force", "--format", c.driver, "-o", dir.path(), kRy}, small_files);
        EXPECT_EQ(r.exit_code, 1);
        // The line names the input first and then the target, by its final name.
        EXPECT_NE(r.err.find(kRy + ": " + dir / c.file + ": "), std::string::npos) << r.err;
        // The hidden name is the final one between two dots, with more behind it. A user could do
        // nothing with it, so the driver's own message has to be rewritten before it is printed.
        EXPECT_EQ(r.err.find('.' + c.file + '.'), std::string::npos) << "names the hidden file: " << r.err;
        EXPECT_EQ(dir.Names(), std::vector<std::string>{c.file});
        EXPECT_EQ(testkit::ReadFile(dir / c.file), "older");
    }
}

// Renaming over a file needs permission on the directory only, not on the file, and root passes
// permission checks anyway. A plain rename would therefore replace a file of mode 0444; the
// refusal has to come from a check of the target itself, and the test holds under either kind of
// user.
TEST_F(BatchGdal, TargetsThatMayNotBeReplacedAreRefusedEvenForRoot) {
    const std::string name = "raa01-ry_10000-1408030950-dwd.tif";
    struct Case {
        std::string what, reason;
        std::function<void(const testkit::TempDir&)> make;
    };
    const std::vector<Case> cases = {
        {"read-only file", "Permission denied",
         [&](const testkit::TempDir& d) {
             testkit::WriteFile(d / name, "older");
             // Owner and all others may only read. The content is written before the mode is
             // changed, since an ordinary user could not write it afterwards.
             chmod((d / name).c_str(), 0444);
         }},
        {"directory", "Is a directory", [&](const testkit::TempDir& d) { mkdir((d / name).c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        c.make(dir);
        Outcome r = Batch({"-q", "--force", "--format", "GTiff", "-o", dir.path(), kRw});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(dir / name + ": " + c.reason), std::string::npos) << r.err;
        // Neither target was removed, and no hidden file was left beside it.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    }
}

TEST_F(BatchGdal, AnOutputDirectoryUnderARegularFileFailsForFilesAndStacks) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "file", "");
    // A path that leads through a regular file cannot be created by anyone, root included, so the
    // failure does not depend on who runs the test.
    Outcome single = Batch({"-q", "--format", "GTiff", "-o", dir / "file/out", kRw});
    EXPECT_EQ(single.exit_code, 1);
    EXPECT_NE(single.err.find("cannot create the output directory"), std::string::npos) << single.err;
    // Without -q, because the summary line is read below.
    Outcome stack = Batch({"--stack", dir / "file/cube.nc", kRw});
    EXPECT_EQ(stack.exit_code, 1);
    EXPECT_NE(stack.err.find(dir / "file/cube.nc: Not a directory"), std::string::npos) << stack.err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"file"});
    // A cube into a directory that is not there: the one cube failed.
    Outcome missing = Batch({"--stack", dir / "missing/cube.nc", kRw});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find(dir / "missing/cube.nc: No such file or directory\n"), std::string::npos) << missing.err;
    for (const Outcome* r : {&stack, &missing})
        EXPECT_EQ(batchkit::ParseSummary(r->err).Counts(), "0 converted, 0 skipped as up to date, 0 refused, 1 failed")
            << r->err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"file"});
}

// ---- the cube ----

struct Step {
    // One composite of a cube. `name` decides where it stands among the files, `dhm` where it
    // stands in time, and `first` is the value of its south-west cell; the tests let the first two
    // disagree to show that the time decides.
    std::string name, dhm;
    uint16_t first;
};

// Writes the inputs of `steps` into `dir`; their paths.
std::vector<std::string> WriteSteps(const testkit::TempDir& dir, const std::vector<Step>& steps) {
    // The paths come back in the order of `steps`, so inputs[i] is the file of steps[i] whatever
    // its name or time.
    std::vector<std::string> paths;
    for (const Step& s : steps) {
        testkit::WriteFile(dir / s.name, RwAt(s.dhm, s.first));
        paths.push_back(dir / s.name);
    }
    return paths;
}

// Minutes since 1970 of August 2014, day-hour-minute `dhm`.
long long Minutes(const std::string& dhm) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 114 and 7 are August 2014.
    t.tm_year = 114;
    t.tm_mon = 7;
    t.tm_mday = std::atoi(dhm.substr(0, 2).c_str());
    t.tm_hour = std::atoi(dhm.substr(2, 2).c_str());
    t.tm_min = std::atoi(dhm.substr(4, 2).c_str());
    // timegm reads the fields as UTC. mktime would apply the time zone of the machine and shift
    // every expected time.
    return static_cast<long long>(timegm(&t)) / 60;
}

std::string Attribute(GDALMDArrayH array, const char* name) {
    GDALAttributeH a = GDALMDArrayGetAttribute(array, name);
    // "(none)" for a missing attribute lets a caller test for absence in the same way as for a
    // value.
    if (a == nullptr) return "(none)";
    std::string v;
    GDALExtendedDataTypeH type = GDALAttributeGetDataType(a);
    if (GDALExtendedDataTypeGetClass(type) == GEDTC_STRING) {
        const char* s = GDALAttributeReadAsString(a);
        v = s != nullptr ? s : "";
    } else {
        char text[64];
        // 17 significant digits restore any double, and %g drops trailing zeros, so whole numbers
        // stay short: 60 gives "60" and 6370040 gives "6370040". Numbers and texts can then be
        // compared alike.
        std::snprintf(text, sizeof text, "%.17g", GDALAttributeReadAsDouble(a));
        v = text;
    }
    // The handles of the type and of the attribute are the caller's to release; the array stays
    // with whoever opened it.
    GDALExtendedDataTypeRelease(type);
    GDALAttributeRelease(a);
    return v;
}

TEST_F(BatchGdal, TheCubeHoldsEveryStepSortedWithTheGridsValuesAndItsGridMapping) {
    // Inputs and output have directories of their own, so the listing of `out` shows exactly what
    // the run wrote.
    testkit::TempDir in, out;
    // Named against their time order; a first word of their own tells them apart.
    const std::vector<Step> steps = {
        {"a-dwd---bin", "031150", 3}, {"b-dwd---bin", "030950", 1}, {"c-dwd---bin", "031050", 2}};
    std::vector<std::string> inputs = WriteSteps(in, steps);
    std::string cube = out / "day.nc";
    std::vector<std::string> args{"-q", "--stack", cube};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Outcome r = Batch(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(out.Names(), std::vector<std::string>{"day.nc"});

    // Opened by variable, the cube appears as an ordinary raster with one band per time step,
    // which gives the cells, the corner and the system. Dimensions, chunks and attributes of other
    // variables need the second opening further down.
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 3);
    double t[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
    // DWD's corner of the grid, to the 0.1 m of its table, in metres.
    EXPECT_NEAR(t[0], -523462.2, 0.05);
    // The south edge plus 900 rows of 1000 m: -4658644.7 + 900000 = -3758644.7.
    EXPECT_NEAR(t[3], -4658644.7 + 900000, 0.05);
    EXPECT_NEAR(t[1], 1000.0, 1e-6);
    EXPECT_NEAR(t[5], -1000.0, 1e-6);
    EXPECT_TRUE(SameSystem(GDALGetProjectionRef(ds), kSpherePrj, true)) << GDALGetProjectionRef(ds);
    // In time order: b, c, a.
    const std::vector<size_t> order = {1, 2, 0};
    for (int b = 1; b <= 3; ++b) {
        const Step& s = steps[order[static_cast<size_t>(b - 1)]];
        SCOPED_TRACE(s.name);
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        // GDAL attaches the value of the time axis to each band under NETCDF_DIM_time. It is in
        // minutes since 1970, the unit checked at the end of this test.
        EXPECT_EQ(std::atoll(GDALGetMetadataItem(band, "NETCDF_DIM_time", nullptr)), Minutes(s.dhm));
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(band, &has), -2500.0);
        // All steps share their cells but one, the first word, so it is the south-west corner that
        // proves the right composite lies under this time.
        ExpectCellsEqual(ReadBand(band, 900, 900), AsciiOf(in / s.name));
    }
    GDALClose(ds);

    // The multidimensional view shows the file as it is stored: named dimensions, arrays and their
    // attributes, instead of bands.
    GDALDatasetH md = GDALOpenEx(cube.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    ASSERT_NE(md, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    size_t n = 0;
    GDALDimensionH* dims = GDALGroupGetDimensions(root, &n, nullptr);
    std::map<std::string, GUInt64> sizes;
    for (size_t i = 0; i < n; ++i) sizes[GDALDimensionGetName(dims[i])] = GDALDimensionGetSize(dims[i]);
    // The array and the handles in it are released together; names and sizes have been copied by
    // then.
    GDALReleaseDimensions(dims, n);
    // `nv` is the pair of start and end that each step has in the bounds of the time. The
    // comparison is of the whole map, so a dimension too many fails as well.
    EXPECT_EQ(sizes, (std::map<std::string, GUInt64>{{"nv", 2}, {"time", 3}, {"x", 900}, {"y", 900}}));
    GDALMDArrayH crs = GDALGroupOpenMDArray(root, "crs", nullptr);
    ASSERT_NE(crs, nullptr);
    // The CF parameters of the projection: a polar stereographic grid true at 60 N with 10 E as
    // its vertical, on a sphere of 6370040 m. The WKT beside them must describe the same system,
    // since readers use one or the other.
    EXPECT_EQ(Attribute(crs, "grid_mapping_name"), "polar_stereographic");
    EXPECT_EQ(Attribute(crs, "straight_vertical_longitude_from_pole"), "10");
    EXPECT_EQ(Attribute(crs, "standard_parallel"), "60");
    EXPECT_EQ(Attribute(crs, "latitude_of_projection_origin"), "90");
    EXPECT_EQ(Attribute(crs, "earth_radius"), "6370040");
    EXPECT_TRUE(SameSystem(Attribute(crs, "crs_wkt"), kSpherePrj, true));
    GDALMDArrayRelease(crs);
    GDALMDArrayH data = GDALGroupOpenMDArray(root, "RW", nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Attribute(data, "grid_mapping"), "crs");
    size_t nblock = 0;
    GUInt64* block = GDALMDArrayGetBlockSize(data, &nblock);
    ASSERT_EQ(nblock, 3u);
    // The default chunks, no more steps than the cube has.
    EXPECT_EQ(block[0], std::min<GUInt64>(batch::kDefaultChunks.steps, 3));
    EXPECT_EQ(block[1], batch::kDefaultChunks.rows);
    EXPECT_EQ(block[2], batch::kDefaultChunks.cols);
    CPLFree(block);
    EXPECT_STREQ(CSLFetchNameValue(GDALMDArrayGetStructuralInfo(data), "COMPRESS"), "DEFLATE");
    GDALMDArrayRelease(data);
    GDALMDArrayH time = GDALGroupOpenMDArray(root, "time", nullptr);
    ASSERT_NE(time, nullptr);
    EXPECT_STREQ(GDALMDArrayGetUnit(time), "minutes since 1970-01-01 00:00:00");
    GDALMDArrayRelease(time);
    GDALGroupRelease(root);
    GDALClose(md);
}

// The ellipsoid is described by semi_major_axis in place of earth_radius. Both are checked: a
// radius left beside the axis would leave the earth model ambiguous.
TEST_F(BatchGdal, ACubeOfWgs84CompositesHasTheWgs84GridMapping) {
    testkit::TempDir out;
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--stack", cube, kRe});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH md = GDALOpenEx(cube.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    ASSERT_NE(md, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    GDALMDArrayH crs = GDALGroupOpenMDArray(root, "crs", nullptr);
    ASSERT_NE(crs, nullptr);
    EXPECT_EQ(Attribute(crs, "semi_major_axis"), "6378137");
    EXPECT_EQ(Attribute(crs, "earth_radius"), "(none)");
    std::string wkt = Attribute(crs, "crs_wkt");
    EXPECT_TRUE(SameSystem(wkt, kWgs84Prj, true)) << wkt;
    GDALMDArrayRelease(crs);
    GDALGroupRelease(root);
    GDALClose(md);
}

TEST_F(BatchGdal, APhysicalCubeIsFloat32InMillimetres) {
    testkit::TempDir in, out;
    // The first word 5 at precision E-01 is 0.5 mm in the south-west corner; the other cells are
    // those of the real composite.
    std::vector<std::string> inputs = WriteSteps(in, {{"a-dwd---bin", "030950", 5}});
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--physical", "--stack", cube, inputs[0]});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Float32);
    EXPECT_STREQ(GDALGetRasterUnitType(band), "mm");
    ExpectCellsEqual(ReadBand(band, 900, 900), AsciiOf(inputs[0], {"--physical"}));
    GDALClose(ds);
}

TEST_F(BatchGdal, ACubeOfTheTallerGridHasItsRowsAndColumns) {
    testkit::TempDir in, out;
    const std::vector<std::string> dhm = {"031050", "030950"};
    // 1100 rows by 900 columns, and the later time is written and named first. Band 1 must
    // therefore be dhm[1], 09:50.
    for (const std::string& t : dhm) testkit::WriteFile(in / t, Synthetic("RW", t, "E-01", 1100, 900, Ramp));
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--stack", cube, in / dhm[0], in / dhm[1]});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterXSize(ds), 900);
    EXPECT_EQ(GDALGetRasterYSize(ds), 1100);
    double t[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
    EXPECT_NEAR(t[0], -443462.2, 0.05);
    // The north edge of the taller grid: -4758644.7 + 1100 * 1000 = -3658644.7. Its south edge
    // lies 100 km further south than that of the 900 x 900 grid.
    EXPECT_NEAR(t[3], -4758644.7 + 1100000, 0.05);
    ASSERT_EQ(GDALGetRasterCount(ds), 2);
    ExpectCellsEqual(ReadBand(GDALGetRasterBand(ds, 1), 900, 1100), AsciiOf(in / dhm[1]));
    GDALClose(ds);
}

TEST_F(BatchGdal, ASecondCompositeOfATimeFailsAndTheCubeKeepsTheFirst) {
    testkit::TempDir in, out;
    std::vector<std::string> inputs =
        WriteSteps(in, {{"a-dwd---bin", "030950", 1}, {"b-dwd---bin", "030950", 2}, {"c-dwd---bin", "031050", 3}});
    std::string cube = out / "day.nc";
    // a and b share the time 09:50, and a comes first on the command line. The exit code is 1 for
    // the one that failed, yet the cube is written with the other two.
    Outcome r = Batch({"--stack", cube, inputs[0], inputs[1], inputs[2]});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(inputs[1] + ": same time 2014-08-03T09:50Z as " + inputs[0]), std::string::npos) << r.err;
    EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "2 converted, 0 skipped as up to date, 0 refused, 1 failed") << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 2);
    double first = 0;
    // Reads one cell, column 0 of row 899: the south-west corner, where the first word of the
    // composite ends up. 1 is the word of a; 2 would mean that b had replaced it.
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 899, 1, 1, &first, 1, 1, GDT_Float64, 0, 0), CE_None);
    EXPECT_EQ(first, 1.0);
    GDALClose(ds);
}

// A cube has one variable with one scale, so its first composite settles product and precision.
// One that differs counts as refused, not as failed; the exit code is 1 all the same, and the cube
// of the first composite is still put in place.
TEST_F(BatchGdal, CompositesOfAnotherProductOrPrecisionAreRefusedForTheCube) {
    struct Case {
        std::string what, bytes, reason;
    };
    const std::vector<Case> cases = {
        {"product", testkit::ReadFile(kRy), "product RZ: not the product RW of the stack"},
        {"precision", Synthetic("RW", "031050", "E-02", 900, 900, [](int) { return uint16_t{0}; }),
         "precision E-02: not the precision E-01 of the stack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir in, out;
        std::vector<std::string> inputs = WriteSteps(in, {{"a-dwd---bin", "030950", 1}});
        testkit::WriteFile(in / "b-dwd---bin", c.bytes);
        std::string cube = out / "day.nc";
        Outcome r = Batch({"--stack", cube, inputs[0], in / "b-dwd---bin"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(in / "b-dwd---bin: " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "1 converted, 0 skipped as up to date, 1 refused, 0 failed")
            << r.err;
        EXPECT_EQ(out.Names(), std::vector<std::string>{"day.nc"});
    }
}

TEST_F(BatchGdal, ACubeThatCannotBeWrittenLeavesNothingBehind) {
    // Step by step the first write fails; in chunks of both steps the one
    // write of both, after the first composite was taken in.
    struct Case {
        // With chunks of one step each composite is written as soon as it is read, so the first
        // write fails before anything counts as converted. With chunks of two steps the first
        // composite is only held in memory and counted, and the write that fails is the one after
        // the second.
        const char* chunks;
        const char* counts;
    } cases[] = {{"1,900,900", "0 converted, 0 skipped as up to date, 0 refused, 1 failed"},
                 {"2,150,150", "1 converted, 0 skipped as up to date, 0 refused, 1 failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks);
        testkit::TempDir in, out;
        std::vector<std::string> inputs = WriteSteps(in, {{"a-dwd---bin", "030950", 1}, {"b-dwd---bin", "031050", 2}});
        std::string cube = out / "day.nc";
        // One worker makes the order of reading and writing fixed, without which the counts
        // expected above could vary.
        Outcome r = Batch({"-j", "1", "--stack", cube, "--chunks", c.chunks, inputs[0], inputs[1]}, [] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {64 * 1024, 64 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(r.exit_code, 1);
        // The program ended by itself with an error and was not killed by a signal, so it had the
        // chance to remove its hidden file.
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.err.find(cube + ": not written: NetCDF: HDF error (File too large)"), std::string::npos) << r.err;
        // One cube failed, not each composite of it besides.
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), c.counts) << r.err;
        // The HDF5 library prints its own error stack, headed HDF5-DIAG, unless that is switched
        // off. Only the program's one line may appear.
        EXPECT_EQ(r.err.find("HDF5-DIAG"), std::string::npos) << r.err;
        EXPECT_TRUE(out.Names().empty());
    }
}

TEST_F(BatchGdal, SigtermInTheMiddleOfACubeLeavesNoFile) {
    testkit::TempDir in, out;
    // Forty steps at the highest compression level on one worker make the writing long enough to
    // be caught in the middle.
    std::vector<std::string> args{"-j", "1", "--stack", out / "day.nc", "--co", "ZLEVEL=9"};
    for (const std::string& path : WriteSteps(in, 40)) args.push_back(path);
    batchkit::Running run(args);
    // The hidden cube appears after the first pass; once it has grown, steps are being written.
    bool writing = false;
    // Looks every 2 ms, at most 3000 times, so the wait ends after some six seconds even if the
    // cube never appears.
    for (int i = 0; i < 3000 && !writing; ++i) {
        for (const std::string& name : out.Names()) {
            struct stat st;
            // Names lists hidden files too, and a leading dot marks the one being written. It may
            // vanish between the listing and the look at its size, so a failing stat just means
            // another round. More than 200,000 bytes means that cells have gone in, not only the
            // header.
            if (name[0] == '.' && stat((out / name).c_str(), &st) == 0 && st.st_size > 200000) writing = true;
        }
        if (!writing) usleep(2000);
    }
    // Sent and waited for before the assertion, so that the child is not left running when the
    // test ends early.
    run.Signal(SIGTERM);
    Outcome r = run.Wait();
    ASSERT_TRUE(writing) << "the cube was never seen being written";
    // 128 plus 15, the number of SIGTERM: the usual exit code of a process stopped by that signal.
    EXPECT_EQ(r.exit_code, 143) << batchkit::Describe(r);
    EXPECT_TRUE(batchkit::ParseSummary(r.err).interrupted) << r.err;
    EXPECT_TRUE(out.Names().empty());
}

// Files of GDAL stop like grids: the ones in place are whole, no hidden one
// is left, and a rerun makes exactly the rest.
TEST_F(BatchGdal, SigtermAmongGeoTiffsLeavesWholeFilesAndARerunMakesTheRest) {
    // Enough files for a signal after the third to arrive well before the last.
    const int n = 40;
    // `whole` receives an undisturbed run over the same inputs, against which both the interrupted
    // run and its rerun are held.
    testkit::TempDir in, out, whole;
    WriteSteps(in, n);
    const std::vector<std::string> options{"--format", "GTiff", "--co", "ZLEVEL=9", "-j", "2", "-o"};
    // The three runs share every option and differ only in the directory, which has to follow
    // directly because -o is the last of the options. The inputs are given as one directory.
    auto args = [&](const std::string& dir) {
        std::vector<std::string> a = options;
        a.push_back(dir);
        a.push_back(in.path());
        return a;
    };
    auto checksum = [](const std::string& path) {
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        // GDAL's checksum lies between 0 and 65535, so -1 for a file that does not open matches no
        // whole file and shows as a difference.
        if (ds == nullptr) return -1;
        int sum = GDALChecksumImage(GDALGetRasterBand(ds, 1), 0, 0, GDALGetRasterXSize(ds), GDALGetRasterYSize(ds));
        GDALClose(ds);
        return sum;
    };
    ASSERT_EQ(Batch(args(whole.path())).exit_code, 0);

    batchkit::Running run(args(out.path()));
    size_t seen = 0;
    for (int i = 0; i < 5000 && seen < 3; ++i) {
        seen = 0;
        // Counts finished files only, those without a leading dot; the comparison adds 0 or 1.
        // `seen` starts again in each round, as the whole directory is listed anew.
        for (const std::string& name : out.Names()) seen += name[0] != '.';
        if (seen < 3) usleep(1000);
    }
    run.Signal(SIGTERM);
    Outcome r = run.Wait();
    ASSERT_GE(seen, 3u) << "no file was seen being written";
    EXPECT_EQ(r.exit_code, 143) << batchkit::Describe(r);
    std::vector<std::string> kept = out.Names();
    EXPECT_EQ(batchkit::HiddenFiles(out.path()), std::vector<std::string>{});
    // With all forty files in place the signal would have come too late and the test would prove
    // nothing about stopping.
    EXPECT_LT(kept.size(), static_cast<size_t>(n)) << "the run ended before the signal";
    for (const std::string& name : kept) EXPECT_EQ(checksum(out / name), checksum(whole / name)) << name;

    Outcome again = Batch(args(out.path()));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The finished files must be recognised and left alone. With five of them kept the line reads
    // "35 converted, 5 skipped as up to date, 0 refused, 0 failed".
    EXPECT_EQ(batchkit::ParseSummary(again.err).Counts(), std::to_string(n - kept.size()) + " converted, " +
                                                            std::to_string(kept.size()) +
                                                            " skipped as up to date, 0 refused, 0 failed")
        << again.err;
    // First the same names, then the same cells. ASSERT, since the loop opens every name of the
    // whole run in `out`.
    ASSERT_EQ(out.Names(), whole.Names());
    for (const std::string& name : whole.Names()) EXPECT_EQ(checksum(out / name), checksum(whole / name)) << name;
}

// ---- xarray ----

// A python3 that has xarray, or "".
std::string PythonWithXarray() {
    // The fixed path is tried before the one found through PATH, which may lead to another
    // installation without the modules. Both modules are imported, since the scripts below use one
    // or the other; an empty answer makes the tests skip themselves.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        std::string command = std::string(python) + " -c 'import xarray, netCDF4' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return "";
}

// Two netCDF files alike in every dimension, variable, attribute and value
// (raw, unpacked by nothing), told by netCDF4-python; and the chunks of the
// variable `var` of the first, "chunks T Y X".
std::string CompareNetcdf(const std::string& python, const testkit::TempDir& dir, const std::string& a,
                          const std::string& b, const std::string& var) {
    // Masking and scaling are switched off, so the stored numbers are compared and not what the
    // library would make of them. NaN counts as equal to NaN for floats, else no physical cube
    // with no-data cells could equal another. Attributes go through repr, so 1 and 1.0 differ. The
    // script prints its verdict and leaves the judgement to the caller.
    const std::string script =
        "import sys, numpy, netCDF4\n"
        "a, b = netCDF4.Dataset(sys.argv[1]), netCDF4.Dataset(sys.argv[2])\n"
        "def attrs(o): return {k: repr(o.getncattr(k)) for k in o.ncattrs()}\n"
        "same = attrs(a) == attrs(b) and {k: len(d) for k, d in a.dimensions.items()} == "
        "{k: len(d) for k, d in b.dimensions.items()} and sorted(a.variables) == sorted(b.variables)\n"
        "for name in a.variables:\n"
        "    x, y = a.variables[name], b.variables[name]\n"
        "    x.set_auto_maskandscale(False); y.set_auto_maskandscale(False)\n"
        "    u, v = x[...], y[...]\n"
        "    same = same and x.dimensions == y.dimensions and x.dtype == y.dtype and attrs(x) == attrs(y) and "
        "x.filters() == y.filters() and numpy.array_equal(u, v, equal_nan=u.dtype.kind == 'f')\n"
        "print('same', same)\n"
        "print('chunks', *a.variables[sys.argv[3]].chunking())\n";
    testkit::WriteFile(dir / "compare.py", script);
    std::string result = dir / "compare.out";
    std::string command = python + " " + dir / "compare.py" + " " + a + " " + b + " " + var + " > " + result + " 2>&1";
    int status = std::system(command.c_str());
    // Output and errors of the script go into one file. If Python stops with an exception, its
    // traceback stands behind "failed: " and so reaches the test's message; the callers look for
    // "same True" and do not find it.
    return (status == 0 ? "" : "failed: ") + testkit::ReadFile(result);
}

TEST_F(BatchGdal, ACubeInChunksOfManyStepsHoldsWhatOneChunkPerStepHolds) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-netcdf4 is not installed";
    testkit::TempDir in, out;
    // Ten steps, every other one first in the order of the names: with rows
    // of two steps all five rows are open at once and the oldest go out
    // before they are complete.
    std::vector<Step> steps;
    for (int i = 0; i < 10; ++i) {
        // The first five names take the even places and the last five the odd ones: a to e are 0,
        // 2, 4, 6, 8 and f to j are 1, 3, 5, 7, 9. So h, i = 7, gets place 5 and the time 09:25.
        int at = i < 5 ? 2 * i : 2 * (i - 5) + 1;
        char dhm[8];
        std::snprintf(dhm, sizeof dhm, "03%02d%02d", 9 + at / 12, at % 12 * 5);
        steps.push_back({std::string(1, static_cast<char>('a' + i)) + "-dwd---bin", dhm, static_cast<uint16_t>(10 * i)});
    }
    const std::vector<std::string> inputs = WriteSteps(in, steps);
    // Twelve hours for five whole windows of two.
    std::vector<Step> hours;
    // One composite an hour from 00:50 to 11:50. Windows of two hours that start at 00:50 end at
    // 02:50, 04:50 and so on to 10:50, which uses ten of the twelve; the first and the last hour
    // belong to windows that are not complete.
    for (int i = 0; i < 12; ++i) {
        char name[32], dhm[8];
        std::snprintf(name, sizeof name, "h%02d-dwd---bin", i);
        std::snprintf(dhm, sizeof dhm, "03%02d50", i);
        hours.push_back({name, dhm, static_cast<uint16_t>(i)});
    }
    const std::vector<std::string> hourly = WriteSteps(in, hours);
    struct Case {
        std::string what;
        std::vector<std::string> args;
        // A reference to one of the two lists above, which live as long as the cases do.
        const std::vector<std::string>& inputs;
        std::string chunks;
    } cases[] = {
        {"default, in order", {"--flags"}, inputs, "chunks 2 150 150"},
        {"rows out of order", {"-j", "1", "--chunks", "2,300,300"}, inputs, "chunks 2 300 300"},
        {"larger than the cube", {"--physical", "--chunks", "100,1000,1000"}, inputs, "chunks 10 900 900"},
        {"windows", {"--sum", "2h", "--align", "00:50", "--chunks", "3,450,900"}, hourly, "chunks 3 450 900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string>& inputs = c.inputs;
        // `args` runs with the chunks of the case, `one` with the same options but one whole grid
        // per step. That second cube is the reference: its chunks need no other step to be
        // complete.
        std::vector<std::string> args = c.args, one = c.args;
        for (size_t i = 0; i < one.size(); ++i)
            if (one[i] == "--chunks") one.erase(one.begin() + static_cast<std::ptrdiff_t>(i), one.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        // Expected chunks are clipped to the cube: 100,1000,1000 over ten steps of 900 x 900
        // becomes 10 900 900. The windows give five steps in chunks of three, so the last chunk is
        // only partly filled.
        args.insert(args.end(), {"-q", "--stack", out / "chunked.nc"});
        one.insert(one.end(), {"-q", "--chunks", "1,900,900", "--stack", out / "steps.nc"});
        args.insert(args.end(), inputs.begin(), inputs.end());
        one.insert(one.end(), inputs.begin(), inputs.end());
        ASSERT_EQ(Batch(args).exit_code, 0);
        ASSERT_EQ(Batch(one).exit_code, 0);
        // The script compares everything but the chunk sizes, which it only prints for the first
        // file; those must be the ones of the case.
        std::string text = CompareNetcdf(python, out, out / "chunked.nc", out / "steps.nc", "RW");
        EXPECT_NE(text.find("same True\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.chunks + "\n"), std::string::npos) << text;
        // Each case starts without the cubes of the one before, so a file left over cannot stand
        // in for one that was not written.
        std::filesystem::remove(out / "chunked.nc");
        std::filesystem::remove(out / "steps.nc");
    }
}

// The chunks are deflated by one library up to level 4 and by another
// above it; each level's cube reads back, through HDF5's own inflate (which
// checks the zlib trailer), to the cells of the cube without compression:
// real cells, noise that deflate cannot shrink, counts and physical values.
TEST_F(BatchGdal, ACubeHoldsTheSameCellsAtEveryDeflateLevel) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-netcdf4 is not installed";
    testkit::TempDir in, out;
    std::vector<std::string> inputs = WriteSteps(in, 3);
    // A fixed start makes the noise the same in every run. The unsigned arithmetic wraps around at
    // 32 bits, which is defined, and the lambda keeps its state between calls.
    uint32_t state = 12345;
    inputs.push_back(in / "noise-dwd---bin");
    // At 03:00, after the three real steps of 00:00, 00:05 and 00:10, so it becomes the last step
    // of the cube.
    testkit::WriteFile(inputs.back(), Synthetic("RW", "030300", "E-01", 900, 900, [&](int) {
                           state = state * 1664525u + 1013904223u;
                           return static_cast<uint16_t>(state >> 20);  // 12 bits: a value, no flags
                       }));
    // The first path is the cube without compression; each of the others is compared with it cell
    // by cell, and its level is read back from the file, so that the option is shown to have
    // reached it.
    const std::string script =
        "import sys, numpy, netCDF4\n"
        "def cells(path):\n"
        "    v = netCDF4.Dataset(path).variables['RW']\n"
        "    v.set_auto_maskandscale(False)\n"
        "    return v[...], v.filters()['complevel']\n"
        "plain, _ = cells(sys.argv[1])\n"
        "for path in sys.argv[2:]:\n"
        "    u, level = cells(path)\n"
        "    print(level, numpy.array_equal(u, plain, equal_nan=u.dtype.kind == 'f'))\n";
    testkit::WriteFile(out / "levels.py", script);
    for (bool physical : {false, true}) {
        SCOPED_TRACE(physical ? "physical" : "counts");
        std::vector<std::string> cubes;
        // Level 0 must come first: the script takes its first argument as the reference, and the
        // sizes below are compared with cubes[0].
        for (int level : {0, 1, 4, 6, 9}) {
            cubes.push_back(out / ("l" + std::to_string(level) + ".nc"));
            std::vector<std::string> args{"-q", "--co", "ZLEVEL=" + std::to_string(level), "--stack", cubes.back()};
            if (physical) args.push_back("--physical");
            args.insert(args.end(), inputs.begin(), inputs.end());
            ASSERT_EQ(Batch(args).exit_code, 0) << level;
        }
        std::string command = python + " " + out / "levels.py";
        for (const std::string& cube : cubes) command += " " + cube;
        testkit::Result r = testkit::RunShell({}, command);
        // The whole output is compared, so a level that differs, a missing line or a warning in
        // between fails.
        EXPECT_EQ(r.out, "1 True\n4 True\n6 True\n9 True\n") << r.err;
        // Starts at 1 because cubes[0] is the uncompressed one. Even with a step of noise every
        // compressed cube has to be the smaller file, thanks to the three real ones.
        for (size_t i = 1; i < cubes.size(); ++i)
            EXPECT_LT(std::filesystem::file_size(cubes[i]), std::filesystem::file_size(cubes[0])) << cubes[i];
    }
}

// Steps s00-dwd---bin ... of `n` times, the time of the i-th `dhm(i)`.
std::vector<Step> NumberedSteps(int n, const std::function<std::string(int)>& dhm) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%02d-dwd---bin", i);
        // 7 * i + 1 gives 1, 8, 15 and so on: different for each step and never 0, so an empty or
        // misplaced step shows.
        steps.push_back({name, dhm(i), static_cast<uint16_t>(7 * i + 1)});
    }
    return steps;
}

// A run over an archive and the same run over its composites as files.
struct ArchiveCube {
    // `archive` and `files` are paths below the input directory that hold the same composites.
    // `exit_code` is for the run over the archive only; the run over the files must succeed in
    // every case.
    std::string what, archive, files;
    std::vector<std::string> args;
    int exit_code = 0;
};

// Each case's run over its archive (into archive.nc) and over its files
// (files.nc) in `out`: the archive's exits as the case says and its cube
// holds what the files' holds. `check` sees each archive run's result.
void ExpectArchiveCubesAsFiles(const std::string& python, const testkit::TempDir& in, const testkit::TempDir& out,
                               const std::vector<ArchiveCube>& cases,
                               const std::function<void(const ArchiveCube&, const testkit::Result&)>& check = {}) {
    for (const ArchiveCube& c : cases) {
        SCOPED_TRACE(c.what);
        // Both runs get the same options, so the way the input arrives is the one difference
        // between the two cubes.
        std::vector<std::string> archive = c.args, files = c.args;
        archive.insert(archive.end(), {"-q", "--stack", out / "archive.nc", in / c.archive});
        files.insert(files.end(), {"-q", "--stack", out / "files.nc", in / c.files});
        testkit::Result r = Batch(archive);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // Called before the cubes are compared, while the result of the archive run is at hand; an
        // empty function means that there is nothing more to check.
        if (check) check(c, r);
        ASSERT_EQ(Batch(files).exit_code, 0);
        std::string text = CompareNetcdf(python, out, out / "archive.nc", out / "files.nc", "RW");
        EXPECT_NE(text.find("same True\n"), std::string::npos) << text;
        // The names are the same for every case, so both cubes go before the next one is made.
        std::filesystem::remove(out / "archive.nc");
        std::filesystem::remove(out / "files.nc");
    }
}

// A cube of archives is planned from the one pass over them, the steps
// taking their places as the reading meets them; it holds what the cube of
// the same composites as files holds (planned by a look), whatever the
// order of the members, the nesting, the cells or the grid. A second
// composite of a time later in an archive fails alone, as among files.
TEST_F(BatchGdal, ACubeOfArchivesReadOnceHoldsWhatTheCubeOfTheirFilesHolds) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-netcdf4 is not installed";
    testkit::TempDir in, out;
    // Nine steps from 00:00 to 00:40, s04 being 00:20.
    std::vector<Step> steps = NumberedSteps(9, [](int i) {
        char dhm[32];
        std::snprintf(dhm, sizeof dhm, "03%02d%02d", i / 12, i % 12 * 5);
        return std::string(dhm);
    });
    // Of the time of s04, other cells.
    steps.push_back({"twin-dwd---bin", steps[4].dhm, 500});
    WriteSteps(in, steps);
    // Tar keeps the order in which the members are named, which is how the shuffled archive gets
    // its order. In twin.tar.gz the twin stands after s04, so s04 is the one kept; days.tar is an
    // archive of two archives.
    testkit::Result made = testkit::RunShell(
        {.cwd = in.path()},
        "mkdir files && cp s0* files/ && "
        "tar czf sorted.tar.gz s0* && tar czf shuffled.tar.gz s05* s01* s08* s00* s03* s07* s02* s06* s04* && "
        "tar czf twin.tar.gz s00* s01* s02* s03* s04* twin-dwd---bin s05* s06* s07* s08* && "
        "tar czf a.tar.gz s00* s01* s02* s03* && tar czf b.tar.gz s04* s05* s06* s07* s08* && tar cf days.tar a.tar.gz b.tar.gz && "
        "mkdir one && cp s00* one/ && tar czf one.tar.gz s00*");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ExpectArchiveCubesAsFiles(
        python, in, out,
        {
            {"in order", "sorted.tar.gz", "files", {"-j", "2"}},
            {"one worker", "sorted.tar.gz", "files", {"-j", "1"}},
            {"out of order: written again in the order of time", "shuffled.tar.gz", "files", {"-j", "2"}},
            {"physical values and flags, out of order", "shuffled.tar.gz", "files", {"--physical", "--flags"}},
            {"a tar of daily .tar.gz", "days.tar", "files", {"-j", "2"}},
            {"onto another grid", "sorted.tar.gz", "files", {"--grid", "1100x900"}},
            {"fewer steps than a chunk", "one.tar.gz", "one", {}},
            {"a second composite of a time", "twin.tar.gz", "files", {"-j", "2"}, 1},
        },
        [](const ArchiveCube& c, const testkit::Result& r) {
            // The run with the twin has to name it with the shared time. The first and the last
            // place of "same time" must be the same one, so there is exactly one complaint and no
            // other step was blamed.
            if (c.exit_code == 0) return;
            const std::string line = "twin-dwd---bin: same time 2014-08-03T00:20Z as ";
            EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("same time"), r.err.rfind("same time")) << r.err;
        });
}

// A cube of windows of archives is made from the one pass over them, its
// windows kept until the pass is over: it holds what the cube of windows of
// the same composites as files holds (planned by a look), whatever the
// order of the members, the nesting, the windows at the ends or the sum.
TEST_F(BatchGdal, ACubeOfWindowsOfArchivesHoldsWhatTheCubeOfTheirFilesHolds) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-netcdf4 is not installed";
    testkit::TempDir in, out;
    // Ten hours from 19:50 of the 3rd; archives named as DWD names them, so
    // that they are not looked at first.
    WriteSteps(in, NumberedSteps(10, [](int i) {
                   char dhm[32];
                   // Hours beyond 23 carry into the day: i = 0 is "031950", and i = 5 gives 24, so
                   // day 4 and hour 0, "040050". Windows of several hours thus cross midnight and,
                   // in the nested archive, the border between its two daily archives.
                   std::snprintf(dhm, sizeof dhm, "%02d%02d50", 3 + (19 + i) / 24, (19 + i) % 24);
                   return std::string(dhm);
               }));
    // Ten hourly composites are split five and five over the daily archives: s00 to s04 end on the
    // 3rd, s05 to s09 on the 4th. The monthly name is used in three directories, so order and
    // nesting vary while the name stays.
    testkit::Result made = testkit::RunShell(
        {.cwd = in.path()},
        "mkdir files sorted shuffled days && cp s0* files/ && tar czf sorted/RW201408.tar.gz s0* && "
        "tar czf shuffled/RW201408.tar.gz s05* s01* s08* s00* s09* s03* s07* s02* s06* s04* && "
        "tar czf RW-20140803.tar.gz s00* s01* s02* s03* s04* && tar czf RW-20140804.tar.gz s05* s06* s07* s08* s09* && "
        "tar cf days/RW201408.tar RW-20140803.tar.gz RW-20140804.tar.gz");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ExpectArchiveCubesAsFiles(
        python, in, out,
        {
            {"in order", "sorted/RW201408.tar.gz", "files", {"-j", "2", "--sum", "3h", "--align", "00:50"}},
            {"out of order", "shuffled/RW201408.tar.gz", "files", {"-j", "3", "--sum", "3h", "--align", "00:50"}},
            {"a tar of daily .tar.gz", "days/RW201408.tar", "files", {"-j", "2", "--sum", "3h", "--align", "00:50"}},
            {"windows at the ends written", "shuffled/RW201408.tar.gz", "files", {"--sum", "4h", "--edges", "write"}},
            {"maxima", "sorted/RW201408.tar.gz", "files", {"-j", "1", "--max", "2h", "--align", "00:50"}},
        });
    // Where the windows cannot be kept, the cube fails and nothing of it is left.
    testkit::Result r = batchkit::Run(
        {"-q", "--sum", "3h", "--align", "00:50", "--stack", out / "archive.nc", in / "sorted/RW201408.tar.gz"},
        {.env = {{"TMPDIR", "/nonexistent"}}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("archive.nc: not written: temporary file in /nonexistent: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // The directory still holds the script and its output from the comparisons, so it cannot be
    // asked to be empty. No name may contain "archive", which covers the hidden form of the cube's
    // name as well.
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        EXPECT_EQ(entry.path().filename().string().find("archive"), std::string::npos) << entry.path();
}

// T, Y and X must each be digits only, so a sign, a space, an empty place or a letter is turned
// away, and so is a number with more digits than an integer can hold. Zero is a number but no
// size, hence a message of its own. 1025 is one more than the largest number of steps allowed.
TEST_F(BatchGdal, ChunksThatAreNoSizesAreAUsageError) {
    testkit::TempDir out;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--chunks", "0,150,150"}, "sizes from 1"},
        {{"--chunks", "8,0,150"}, "sizes from 1"},
        {{"--chunks", "8,150"}, "three sizes T,Y,X"},
        {{"--chunks", "8,150,150,1"}, "three whole numbers"},
        {{"--chunks", "8,150,x"}, "three whole numbers"},
        {{"--chunks", "-1,150,150"}, "three whole numbers"},
        {{"--chunks", "+8,150,150"}, "three whole numbers"},
        {{"--chunks", "8, 150,150"}, "three whole numbers"},
        {{"--chunks", "8,,150"}, "three whole numbers"},
        {{"--chunks", "1025,1,1"}, "at most 1024 steps"},
        {{"--chunks", "99999999999999999999999,1,1"}, "three whole numbers"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The value after --chunks, taken before more arguments are added.
        SCOPED_TRACE(args[1]);
        args.insert(args.end(), {"--stack", out / "day.nc", kRw});
        Outcome r = Batch(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The sizes are valid here; what is wrong is the option itself, since single files are not
    // laid out by it.
    Outcome r = Batch({"--chunks", "8,150,150", "-o", out.path(), kRw});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--chunks applies to --stack only"), std::string::npos) << r.err;
    // Covers all runs above at once, those with --stack and this one with -o.
    EXPECT_TRUE(out.Names().empty());
}

TEST_F(BatchGdal, XarrayReadsTheCubeByTime) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    testkit::TempDir in, out;
    // Written with the later time first, so that the order of the time axis cannot come from the
    // order of the inputs.
    const std::vector<Step> steps = {{"a-dwd---bin", "031050", 2}, {"b-dwd---bin", "030950", 1}};
    std::vector<std::string> inputs = WriteSteps(in, steps);
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--stack", cube, inputs[0], inputs[1]});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const Step& s : steps) {
        testkit::TempDir grid;
        ASSERT_EQ(Batch({"-q", "--counts", "-o", grid.path(), in / s.name}).exit_code, 0);
        // Each grid is renamed to its time, 030950.asc for instance, which is how the script finds
        // the grid that belongs to a step it picked by time.
        std::rename((grid / grid.Names().at(0)).c_str(), (out / (s.dhm + ".asc")).c_str());
    }
    // The cube stores its southern row first and the ASCII grid its northern one, so the script
    // turns the rows of the step over before comparing. It skips the six header lines of the grid,
    // and it reads the cube without scaling because the grids hold counts.
    const std::string script =
        "import sys, numpy, xarray, netCDF4\n"
        "cube, folder = sys.argv[1], sys.argv[2]\n"
        "ds = xarray.open_dataset(cube, mask_and_scale=False)\n"
        "times = [str(t)[:16] for t in ds['time'].values]\n"
        "print('times', ' '.join(times))\n"
        "for t, dhm in (('2014-08-03T09:50', '030950'), ('2014-08-03T10:50', '031050')):\n"
        "    grid = numpy.loadtxt(folder + '/' + dhm + '.asc', skiprows=6).reshape(900, 900)\n"
        "    step = ds['RW'].sel(time=numpy.datetime64(t)).values[::-1, :]\n"
        "    print('equal', dhm, bool((step == grid).all()))\n"
        "print('grid_mapping', ds['RW'].attrs['grid_mapping'])\n"
        "print('unlimited', netCDF4.Dataset(cube).dimensions['time'].isunlimited())\n"
        "print('wkt', ds['crs'].attrs['crs_wkt'])\n";
    testkit::WriteFile(out / "check.py", script);
    std::string result = out / "result";
    std::string command = python + " " + out / "check.py" + " " + cube + " " + out.path() + " > " + result + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testkit::ReadFile(result);
    std::string text = testkit::ReadFile(result);
    EXPECT_NE(text.find("times 2014-08-03T09:50 2014-08-03T10:50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("equal 030950 True\n"), std::string::npos) << text;
    EXPECT_NE(text.find("equal 031050 True\n"), std::string::npos) << text;
    EXPECT_NE(text.find("grid_mapping crs\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unlimited True\n"), std::string::npos) << text;
    // The WKT is printed last, so everything after "wkt " belongs to it, line breaks included.
    // Only the newlines that end the output are taken off.
    size_t wkt = text.find("wkt ");
    ASSERT_NE(wkt, std::string::npos) << text;
    std::string crs_wkt = text.substr(wkt + 4);
    while (!crs_wkt.empty() && crs_wkt.back() == '\n') crs_wkt.pop_back();
    EXPECT_TRUE(SameSystem(crs_wkt, kSpherePrj, true)) << crs_wkt;
}


// ---- what cells, flags and times mean ----

const std::string kRv = kData + "/radolan/forecast/DE1200_RV2210180700_060.gz";  // RV, lead 60 min, 1200 x 1100

// The words of a composite, plain or gzip, southern row first.
std::vector<uint16_t> Words(const std::string& path) {
    // The prefix makes GDAL unpack the file while reading it. The length is checked first because
    // substr with a start below zero would wrap around to a huge number and throw.
    std::string name = (path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? "/vsigzip/" : "") + path;
    std::string bytes;
    if (VSILFILE* f = VSIFOpenL(name.c_str(), "rb")) {
        char buf[65536];
        // Reads blocks of 64 KiB until one comes back empty, which also ends the loop for a file
        // whose size is not known beforehand.
        for (size_t n; (n = VSIFReadL(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        VSIFCloseL(f);
    }
    // If the file could not be opened, `bytes` is empty and find returns npos, which plus 1 wraps
    // around to 0. The result is then an empty vector, and a check of its size reports it.
    size_t data = bytes.find('\x03') + 1;
    std::vector<uint16_t> words((bytes.size() - data) / 2);
    for (size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[data + 2 * k]) |
                                         static_cast<unsigned char>(bytes[data + 2 * k + 1]) << 8);
    return words;
}

// The word under cell `k` of a grid read northern row first.
uint16_t WordAt(const std::vector<uint16_t>& words, size_t k, size_t rows, size_t cols) {
    // Turns the row over and keeps the column. In a grid of 900 x 900, cell 0 is the north-west
    // corner and lies at word 899 * 900 = 809100; cell 809100, the south-west corner, is word 0.
    return words[(rows - 1 - k / cols) * cols + k % cols];
}

// The one file `dir` holds, opened (a netCDF file at its variable `var`).
GDALDatasetH OpenOnly(const testkit::TempDir& dir, const std::string& var = "") {
    std::vector<std::string> names = dir.Names();
    // More than one file is reported but the first is still opened, so the test can go on; none at
    // all gives a null handle. The caller closes what it gets.
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return nullptr;
    std::string path = dir / names[0];
    return GDALOpen((var.empty() ? path : "NETCDF:\"" + path + "\":" + var).c_str(), GA_ReadOnly);
}

// The values of the array `name` of the netCDF file `path`, as doubles.
std::vector<double> ReadArray(const std::string& path, const std::string& name) {
    // Stays empty if the file or the array is not there. Tests use that to show that a coordinate
    // was not written.
    std::vector<double> values;
    GDALDatasetH md = GDALOpenEx(path.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    if (md == nullptr) return values;
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    if (GDALMDArrayH a = GDALGroupOpenMDArray(root, name.c_str(), nullptr)) {
        size_t n = 0;
        GDALDimensionH* dims = GDALMDArrayGetDimensions(a, &n);
        std::vector<GUInt64> start(n, 0);
        std::vector<size_t> count(n);
        size_t total = 1;
        // Stores the size of each dimension as its count and multiplies it into the total in one
        // go. A bounds array of 25 steps by 2 gives 50 values, those of step i at 2 * i and 2 * i
        // + 1.
        for (size_t i = 0; i < n; ++i) total *= count[i] = static_cast<size_t>(GDALDimensionGetSize(dims[i]));
        GDALReleaseDimensions(dims, n);
        values.resize(total);
        GDALExtendedDataTypeH type = GDALExtendedDataTypeCreate(GDT_Float64);
        // Reads from the start of each dimension over its full length. The null pointers leave
        // step and stride at their defaults, so the values lie close together with the last
        // dimension running fastest.
        EXPECT_TRUE(GDALMDArrayRead(a, start.data(), count.data(), nullptr, nullptr, type, values.data(), nullptr, 0));
        GDALExtendedDataTypeRelease(type);
        GDALMDArrayRelease(a);
    }
    GDALGroupRelease(root);
    GDALClose(md);
    return values;
}

std::string ArrayAttribute(const std::string& path, const std::string& array, const char* name) {
    // Opens the file by itself for a single attribute, so callers need no handles. Unlike
    // Attribute it lists all the values of a numeric attribute, joined by commas: four masks read
    // "1,2,4,8". A missing file has a text of its own; a missing array gives "(none)" like a
    // missing attribute.
    GDALDatasetH md = GDALOpenEx(path.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    if (md == nullptr) return "(no file)";
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    std::string v = "(none)";
    if (GDALMDArrayH a = GDALGroupOpenMDArray(root, array.c_str(), nullptr)) {
        GDALAttributeH attr = GDALMDArrayGetAttribute(a, name);
        GDALExtendedDataTypeH type = attr != nullptr ? GDALAttributeGetDataType(attr) : nullptr;
        if (type != nullptr && GDALExtendedDataTypeGetClass(type) != GEDTC_STRING) {
            size_t n = 0;
            const double* d = GDALAttributeReadAsDoubleArray(attr, &n);
            v.clear();
            for (size_t i = 0; i < n; ++i) {
                char text[32];
                std::snprintf(text, sizeof text, "%s%.17g", i == 0 ? "" : ",", d[i]);
                v += text;
            }
            // GDAL allocates the list of numbers for the caller, who frees it with CPLFree; the
            // cast only takes off the const.
            CPLFree(const_cast<double*>(d));
        } else if (type != nullptr) {
            v = Attribute(a, name);
        }
        if (type != nullptr) GDALExtendedDataTypeRelease(type);
        if (attr != nullptr) GDALAttributeRelease(attr);
        GDALMDArrayRelease(a);
    }
    GDALGroupRelease(root);
    GDALClose(md);
    return v;
}

// The words of the real file decide which cells have no data, and the physical GeoTIFF gives the
// amounts. Every other output must agree with both in each of the 810,000 cells.
TEST_F(BatchGdal, NoDataCellsOfARealReAreNoDataInEveryOutputAndCountsTimesTheScaleArePhysical) {
    const std::vector<uint16_t> words = Words(kRe);
    ASSERT_EQ(words.size(), 810000u);
    size_t nodata_words = 0;
    for (uint16_t w : words) nodata_words += (w & 0x2000) != 0;
    // More than 400,000 no-data cells make sure that the branch for them is really exercised, and
    // exercised often.
    ASSERT_GT(nodata_words, 400000u) << "the sample's no-data cells";

    testkit::TempDir phys;
    ASSERT_EQ(Batch({"-q", "--physical", "--format", "GTiff", "-o", phys.path(), kRe}).exit_code, 0);
    GDALDatasetH pds = OpenOnly(phys);
    ASSERT_NE(pds, nullptr);
    const std::vector<double> physical = ReadBand(GDALGetRasterBand(pds, 1), 900, 900);
    GDALClose(pds);

    // Every cell: NoData exactly where the word has the no-data bit, else
    // the count times the scale is the physical value.
    auto check = [&](const std::vector<double>& got, double nodata, double scale) {
        size_t wrong = 0, first = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            // A declared no-data value of NaN needs isnan, since NaN never equals itself; -2500 is
            // compared directly.
            bool nd = std::isnan(nodata) ? std::isnan(got[k]) : got[k] == nodata;
            // A cell passes if it is no data exactly where the word has the bit 0x2000 and where
            // the physical file has NaN, and if otherwise count times scale gives the physical
            // value. Both sides are narrowed to float because that file stores Float32: 935 *
            // 0.001 as a double need not equal the stored 0.935.
            bool ok = nd == ((WordAt(words, k, 900, 900) & 0x2000) != 0) && nd == std::isnan(physical[k]) &&
                      (nd || static_cast<float>(got[k] * scale) == static_cast<float>(physical[k]));
            if (!ok && wrong++ == 0) first = k;
        }
        EXPECT_EQ(wrong, 0u) << "first at " << first << ": " << got[first] << " for word " << std::hex
                             << WordAt(words, first, 900, 900);
    };
    // The ASCII grid carries neither scale nor a declared type, so its no-data value -2500 and the
    // scale 0.001 of E-03 are passed in by hand below.
    Grid ascii = AsciiOf(kRe);
    std::vector<double> cells;
    for (const std::string& c : ascii.cells) cells.push_back(std::strtod(c.c_str(), nullptr));
    {
        SCOPED_TRACE("ASCII");
        check(cells, -2500, 0.001);
    }
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string var;
    };
    const std::vector<Case> cases = {
        {"GTiff", {"--format", "GTiff"}, ""},
        {"COG", {"--format", "COG"}, ""},
        {"netCDF", {"--format", "netCDF"}, "RE"},
        {"cube", {"--stack", "CUBE"}, "RE"},
        {"physical cube", {"--physical", "--stack", "CUBE"}, "RE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q"};
        // "CUBE" stands for a path that exists only once the temporary directory does. Single
        // files need -o instead, which the next line adds.
        for (const std::string& a : c.args) args.push_back(a == "CUBE" ? dir / "re.nc" : a);
        if (c.args[0] == "--format") args.insert(args.end(), {"-o", dir.path()});
        args.push_back(kRe);
        Outcome r = Batch(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        GDALDatasetH ds = OpenOnly(dir, c.var);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        bool physical_values = c.args[0] == "--physical";
        int has = 0;
        double nodata = GDALGetRasterNoDataValue(band, &has);
        EXPECT_TRUE(has);
        EXPECT_STREQ(GDALGetRasterUnitType(band), "mm");
        double scale = GDALGetRasterScale(band, &has);
        // Counts at E-03 carry 0.001; physical values are in mm already and have the scale 1.
        // Multiplying by what the file states is right for both, so one check serves all.
        EXPECT_EQ(scale, physical_values ? 1.0 : 0.001);
        EXPECT_EQ(GDALGetRasterOffset(band, &has), 0.0);
        check(ReadBand(band, 900, 900), nodata, scale);
        GDALClose(ds);
    }
}

// Every combination of the four flag bits, on counts that vary.
uint16_t FlagRamp(int k) { return static_cast<uint16_t>((k % 16) << 12 | (k * 7 % 4096)); }

// Bits 12 to 15 hold k modulo 16, so all sixteen combinations appear side by side: k = 5 gives
// 0x5000 for the flags and 35 for the count, 0x5023 together.
TEST_F(BatchGdal, TheFlagsKeepTheFourBitsOfEveryWord) {
    testkit::TempDir in;
    const std::string input = in / "RW-flags";
    testkit::WriteFile(input, Synthetic("RW", "030950", "E-01", 900, 900, FlagRamp));
    std::vector<uint16_t> words(810000);
    // The expected words are computed from the same function that filled the composite, in its
    // order, southern row first.
    for (int k = 0; k < 810000; ++k) words[static_cast<size_t>(k)] = FlagRamp(k);
    auto check_flags = [&](const std::vector<double>& got) {
        ASSERT_EQ(got.size(), words.size());
        size_t wrong = 0, first = 0;
        // Shifted down by 12 the four bits form a number from 0 to 15: 1 secondary, 2 no data, 4
        // negative, 8 clutter. All bits of a cell are kept, also those of no-data cells, whose
        // value is lost in the first band.
        for (size_t k = 0; k < got.size(); ++k)
            if (got[k] != (WordAt(words, k, 900, 900) >> 12) && wrong++ == 0) first = k;
        EXPECT_EQ(wrong, 0u) << "first at " << first << ": " << got[first];
    };
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string var;  // the flags in a netCDF file
    };
    const std::vector<Case> cases = {
        {"GTiff", {"--flags", "--format", "GTiff"}, ""},
        {"physical GTiff", {"--flags", "--physical", "--format", "GTiff"}, ""},
        {"COG", {"--flags", "--format", "COG"}, ""},
        {"netCDF", {"--flags", "--format", "netCDF"}, "RW_flags"},
        {"cube", {"--flags", "--stack", "CUBE"}, "RW_flags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q"};
        for (const std::string& a : c.args) args.push_back(a == "CUBE" ? dir / "rw.nc" : a);
        if (c.what != "cube") args.insert(args.end(), {"-o", dir.path()});
        args.push_back(input);
        Outcome r = Batch(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        GDALDatasetH ds = OpenOnly(dir, c.var);
        ASSERT_NE(ds, nullptr);
        if (c.var.empty()) {
            // In a TIFF the flags are the second band of the file; in netCDF they are a variable
            // of their own, opened by its name in the other branch.
            ASSERT_EQ(GDALGetRasterCount(ds), 2);
            GDALRasterBandH flags = GDALGetRasterBand(ds, 2);
            EXPECT_STREQ(GDALGetMetadataItem(flags, "flag_meanings", nullptr), "secondary no_data negative clutter");
            check_flags(ReadBand(flags, 900, 900));
            // Overviews pick the flags of one of their cells, never average them.
            for (int i = 0; i < GDALGetOverviewCount(flags); ++i) {
                GDALRasterBandH o = GDALGetOverview(flags, i);
                // The factor between the full grid and the overview: 900 / 450 = 2, so each
                // overview cell stands for a block of 2 x 2 cells.
                int w = GDALGetRasterBandXSize(o), h = GDALGetRasterBandYSize(o), f = 900 / w;
                std::vector<double> v = ReadBand(o, w, h);
                size_t picked = 0;
                // The last row and column are left out, since their blocks may reach past the edge
                // of the grid when the sizes do not divide evenly.
                for (int y = 0; y + 1 < h; ++y)
                    for (int x = 0; x + 1 < w; ++x) {
                        // The overview cell must equal the flags of one cell of its block. An
                        // average would invent flags: 2 for no data and 4 for negative would give
                        // 3, which reads as secondary and no data.
                        bool found = false;
                        for (int dy = 0; dy < f; ++dy)
                            for (int dx = 0; dx < f; ++dx)
                                found = found || v[static_cast<size_t>(y * w + x)] ==
                                                     (WordAt(words, static_cast<size_t>((y * f + dy) * 900 + x * f + dx),
                                                             900, 900) >> 12);
                        picked += found;
                    }
                EXPECT_EQ(picked, static_cast<size_t>((w - 1) * (h - 1))) << "overview " << i;
            }
            if (c.what == "COG") {
                // Only a COG has to have overviews. For a plain GeoTIFF without any, the loop
                // above simply does not run.
                EXPECT_GT(GDALGetOverviewCount(flags), 0);
            }
        } else {
            GDALRasterBandH flags = GDALGetRasterBand(ds, 1);
            EXPECT_EQ(GDALGetRasterDataType(flags), GDT_Byte);
            check_flags(ReadBand(flags, 900, 900));
            std::string path = dir / dir.Names().at(0);
            EXPECT_EQ(ArrayAttribute(path, "RW_flags", "flag_masks"), "1,2,4,8");
            EXPECT_EQ(ArrayAttribute(path, "RW_flags", "flag_meanings"), "secondary no_data negative clutter");
            // The link from the values to their flags, by which CF readers find the second
            // variable.
            EXPECT_EQ(ArrayAttribute(path, "RW", "ancillary_variables"), "RW_flags");
        }
        GDALClose(ds);
    }
    // No flags band unless asked for.
    testkit::TempDir plain;
    ASSERT_EQ(Batch({"-q", "--format", "GTiff", "-o", plain.path(), input}).exit_code, 0);
    GDALDatasetH ds = OpenOnly(plain);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterCount(ds), 1);
    GDALClose(ds);
    // Nor a flags variable in netCDF files and the cube.
    for (const std::vector<std::string>& how : {std::vector<std::string>{"--format", "netCDF", "-o", plain / "nc"},
                                                std::vector<std::string>{"--stack", plain / "cube.nc"}}) {
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), how.begin(), how.end());
        args.push_back(input);
        ASSERT_EQ(Batch(args).exit_code, 0);
        std::string path = how[0] == "--stack" ? how[1] : plain / "nc/RW-flags.nc";
        EXPECT_EQ(ArrayAttribute(path, "RW_flags", "flag_masks"), "(none)") << path;
        EXPECT_EQ(ArrayAttribute(path, "RW", "ancillary_variables"), "(none)") << path;
        // "(none)" would also come from a file without the variable RW. Finding its unit shows
        // that the file is there and that only the flags are missing.
        EXPECT_EQ(ArrayAttribute(path, "RW", "units"), "mm") << path;
    }
}


// A member of a forecast run made at 3 August 2014 07:00, lead `lead`
// minutes: RV of five minutes, format version 5, 900 x 900; its first word
// the lead, to tell the members apart.
std::string Member(int lead) {
    char vv[8];
    std::snprintf(vv, sizeof vv, "%03d", lead);
    // The lead stands in the header as three digits after VV, "VV 005" for five minutes, while the
    // time stays that of the run for all members. Only cell 0, the south-west corner, carries the
    // lead; everything else is 0.
    return batchkit::Composite({.product = "RV", .time = "1408030700", .version = 5, .precision = "E-02",
                                .interval = 5, .software = " P300001H", .extra = std::string("VV ") + vv + "MF 00000008",
                                .sites = "boo,ros", .word_at = [lead](int k) { return static_cast<uint16_t>(k == 0 ? lead : 0); }});
}

// All members carry the same time in their headers, 07:00, so they can be told apart on the time
// axis only by time plus lead. 25 leads from 0 to 120 minutes must give 25 steps, the last at
// 09:00.
TEST_F(BatchGdal, AForecastRunIsACubeOfItsValidTimesInOrder) {
    testkit::TempDir in, out;
    std::vector<std::string> args{"-q", "--stack", out / "run.nc"};
    // Named against the order of their leads.
    for (int i = 0; i < 25; ++i) {
        char member[16];
        // The names fall from m100 to m076 while the leads rise, so sorting by name would turn the
        // run round.
        std::snprintf(member, sizeof member, "m%03d", 100 - i);
        std::string name = in / member;
        testkit::WriteFile(name, Member(5 * i));
        args.push_back(name);
    }
    Outcome r = Batch(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string cube = out / "run.nc";
    long long base = Minutes("030700");
    std::vector<double> time = ReadArray(cube, "time"), reference = ReadArray(cube, "forecast_reference_time"),
                        period = ReadArray(cube, "forecast_period"), bounds = ReadArray(cube, "time_bnds");
    ASSERT_EQ(time.size(), 25u);
    ASSERT_EQ(reference.size(), 25u);
    ASSERT_EQ(period.size(), 25u);
    ASSERT_EQ(bounds.size(), 50u);
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RV").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    for (size_t i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        // For i = 12 the lead is 60: the valid time is 08:00, the reference time stays 07:00, the
        // period is 60, and the bounds are 07:55 and 08:00, the five minutes that the amount fell
        // in.
        EXPECT_EQ(time[i], static_cast<double>(base + 5 * static_cast<long long>(i)));
        EXPECT_EQ(reference[i], static_cast<double>(base));
        EXPECT_EQ(period[i], 5.0 * static_cast<double>(i));
        EXPECT_EQ(bounds[2 * i], time[i] - 5);
        EXPECT_EQ(bounds[2 * i + 1], time[i]);
        double first = 0;
        // Band i + 1, because bands count from 1; column 0 of row 899 is the cell that holds the
        // lead.
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, static_cast<int>(i) + 1), GF_Read, 0, 899, 1, 1, &first, 1, 1,
                               GDT_Float64, 0, 0),
                  CE_None);
        EXPECT_EQ(first, 5.0 * static_cast<double>(i)) << "the member of that lead";
    }
    GDALClose(ds);
    EXPECT_EQ(ArrayAttribute(cube, "forecast_reference_time", "standard_name"), "forecast_reference_time");
    EXPECT_EQ(ArrayAttribute(cube, "forecast_period", "standard_name"), "forecast_period");
    EXPECT_EQ(ArrayAttribute(cube, "RV", "coordinates"), "forecast_reference_time forecast_period");
}

// DWD's binary nowcast run as it is shipped: one tar.bz2 of the 25 members,
// each named by its lead; a grid per member and one cube of the run.
TEST_F(BatchGdal, ANowcastArchiveIsOneForecastRun) {
    testkit::TempDir in, out;
    std::vector<batchkit::Member> members;
    // The members are added from the longest lead to the shortest, so the order in the archive is
    // not that of the cube.
    for (int i = 24; i >= 0; --i) {
        char name[40];
        std::snprintf(name, sizeof name, "DE1200_RV1408030700_%03d", 5 * i);
        members.push_back({name, Member(5 * i)});
    }
    const std::string tar = in / "DE1200_RV1408030700.tar.bz2";
    testkit::WriteFile(tar, batchkit::Tar(members, batchkit::Filter::Bzip2));
    // Without -q, since the summary is what tells that all 25 members were converted.
    Outcome ascii = Batch({"-o", out / "asc", tar});
    ASSERT_EQ(ascii.exit_code, 0) << ascii.err;
    EXPECT_NE(ascii.err.find("25 converted"), std::string::npos) << ascii.err;
    struct stat st {};
    // Every member becomes a grid named after itself, not after the archive.
    EXPECT_EQ(stat((out / "asc/DE1200_RV1408030700_120.asc").c_str(), &st), 0);
    Outcome stacked = Batch({"-q", "--stack", out / "run.nc", tar});
    ASSERT_EQ(stacked.exit_code, 0) << stacked.err;
    std::vector<double> period = ReadArray(out / "run.nc", "forecast_period"), time = ReadArray(out / "run.nc", "time");
    ASSERT_EQ(period.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(period[i], 5.0 * static_cast<double>(i)) << i;
        EXPECT_EQ(time[i], static_cast<double>(Minutes("030700") + 5 * static_cast<long long>(i))) << i;
    }
}

// DWD's HDF5 nowcast run: a tar composite_rv_YYYYMMDD_HHMM.tar of one
// member per lead, each with the run's time as /what/date,time and its
// interval ending at the valid time; one deflated chunk of 1200 x 1100 cells
// on WGS 84, as DWD's HDF5 files are. The north-west cell is ten times the
// lead, to tell the members apart.
std::string HdfMember(int lead) {
    odimkit::Spec s;
    s.rows = s.ysize = 1200, s.cols = s.xsize = 1100;
    s.chunk_rows = 1200, s.chunk_cols = 1100, s.deflate = true;
    s.ul_lon = 1.46330151, s.ul_lat = 55.86208711;  // DWD's own files of this grid
    s.prodname = "RV", s.quantity = "ACRR", s.gain = 0.01;
    s.date = "20251023", s.time = "104000";
    auto at = [](int minutes, std::string& date, std::string& time) {
        char d[16], t[16];
        // Minutes of the day, counted from 10:40, which is 640. Lead 0 starts five minutes earlier
        // at 635, 10:35; lead 120 ends at 760, 12:40. Past 1440 the day goes up by one and the
        // rest becomes the time.
        int m = 10 * 60 + 40 + minutes;
        std::snprintf(d, sizeof d, "202510%02d", 23 + m / 1440);
        std::snprintf(t, sizeof t, "%02d%02d00", m % 1440 / 60, m % 60);
        date = d, time = t;
    };
    // The interval of a member is the five minutes that end at its valid time, while date and time
    // above stay those of the run. The lead has to come from the difference between the two.
    at(lead - 5, s.startdate, s.starttime);
    at(lead, s.enddate, s.endtime);
    s.value = [lead](uint64_t r, uint64_t c) {
        // Row 0 is the northern one in this format, so the marked cell is the north-west corner,
        // unlike in the binary composites. Ten times the lead is 1200 at most. The other cells
        // follow a small pattern, except the south-east corner.
        return static_cast<uint16_t>(r == 0 && c == 0 ? 10 * lead : r == 1199 && c == 1099 ? 65535 : (r + c) % 50);
    };
    std::vector<unsigned char> bytes = odimkit::Make(s);
    return {bytes.begin(), bytes.end()};
}

TEST_F(BatchGdal, AnHdfForecastRunInOneTarGivesAGridPerLeadAndACubeOfItsValidTimes) {
    testkit::TempDir in, out;
    const int leads[] = {120, 0, 60, 5, 10};  // in the tar against their order
    std::vector<batchkit::Member> members;
    for (int lead : leads) {
        char name[64];
        std::snprintf(name, sizeof name, "composite_rv_20251023_1040_%03d-hd5", lead);
        members.push_back({name, HdfMember(lead)});
    }
    const std::string tar = in / "composite_rv_20251023_1040.tar";
    testkit::WriteFile(tar, batchkit::Tar(members));

    // --counts leaves the stored numbers as they are, so the first cell reads ten times the lead
    // instead of an amount in mm.
    Outcome ascii = Batch({"-q", "--counts", "-o", out / "asc", tar});
    ASSERT_EQ(ascii.exit_code, 0) << ascii.err;
    for (int lead : leads) {
        SCOPED_TRACE(lead);
        char name[64];
        std::snprintf(name, sizeof name, "/composite_rv_20251023_1040_%03d.asc", lead);
        std::istringstream grid(testkit::ReadFile(out / "asc" + name));
        std::string header, line;
        // Header lines are cut at a carriage return if they have one; if not, find gives npos and
        // the whole line is kept. The six lines are joined with bars so that one comparison covers
        // them all.
        for (int i = 0; i < 6 && std::getline(grid, line); ++i) header += line.substr(0, line.find('\r')) + "|";
        EXPECT_EQ(header, "NCOLS 1100|NROWS 1200|XLLCORNER -543,6968|YLLCORNER -4822,0889|CELLSIZE 1|NODATA_VALUE -2500|")
            << "the header of the binary 1200 x 1100 WGS 84 grid";
        std::string first;
        // The stream now stands behind the header, so the next word is the first cell, the
        // north-west corner.
        grid >> first;
        EXPECT_EQ(first, std::to_string(10 * lead));
    }
    Outcome info = Batch({"--info", tar});
    // --info prints to standard output and converts nothing; the valid time of the lead of 60
    // minutes is 10:40 plus an hour.
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("lead time: 60 min (valid 2025-10-23T11:40Z)"), std::string::npos) << info.out;

    const std::string cube = out / "run.nc";
    Outcome stacked = Batch({"-q", "--stack", cube, tar});
    ASSERT_EQ(stacked.exit_code, 0) << stacked.err;
    std::vector<double> time = ReadArray(cube, "time"), reference = ReadArray(cube, "forecast_reference_time"),
                        period = ReadArray(cube, "forecast_period"), bounds = ReadArray(cube, "time_bnds");
    // The leads sorted; the members lie in the tar as 120, 0, 60, 5, 10. The steps are not evenly
    // spaced, so time, period and bounds must come from each member and not from a fixed step.
    const std::vector<double> in_order = {0, 5, 10, 60, 120};
    ASSERT_EQ(time.size(), in_order.size());
    ASSERT_EQ(reference.size(), in_order.size());
    ASSERT_EQ(bounds.size(), 2 * in_order.size());
    EXPECT_EQ(period, in_order);
    const double base = 29'353'600;  // 2025-10-23 10:40 UTC in minutes since 1970
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RV").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    for (size_t i = 0; i < in_order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reference[i], base);
        EXPECT_EQ(time[i], base + in_order[i]);
        EXPECT_EQ(bounds[2 * i], time[i] - 5);
        EXPECT_EQ(bounds[2 * i + 1], time[i]);
        double first = 0;
        // Column 0 of row 0 here, since these members are marked in the north-west corner.
        EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, static_cast<int>(i) + 1), GF_Read, 0, 0, 1, 1, &first, 1, 1,
                               GDT_Float64, 0, 0),
                  CE_None);
        EXPECT_EQ(first, 10 * in_order[i]) << "the member of that lead";
    }
    GDALClose(ds);
}

// The time is the end of the interval, which for a forecast is the reference time plus the lead:
// the RV composite made at 07:00 with a lead of 60 minutes is valid at 08:00 and covers the five
// minutes from 07:55. RE has a lead of 0, so it still has a reference time and the period PT0M; RW
// has neither, which the empty fields stand for.
TEST_F(BatchGdal, RealCompositesCarryTheEndOfTheirIntervalItsBoundsAndTheirLead) {
    struct Case {
        std::string input, var, time, start, reference, period;
    };
    const std::vector<Case> cases = {
        {kRe, "RE", "2022-10-18T07:00Z", "2022-10-18T06:00Z", "2022-10-18T07:00Z", "PT0M"},
        {kRv, "RV", "2022-10-18T08:00Z", "2022-10-18T07:55Z", "2022-10-18T07:00Z", "PT60M"},
        {kRw, "RW", "2014-08-03T09:50Z", "2014-08-03T08:50Z", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testkit::TempDir tif, nc;
        ASSERT_EQ(Batch({"-q", "--format", "GTiff", "-o", tif.path(), c.input}).exit_code, 0);
        ASSERT_EQ(Batch({"-q", "--format", "netCDF", "-o", nc.path(), c.input}).exit_code, 0);
        GDALDatasetH ds = OpenOnly(tif);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(Item(ds, "TIME"), c.time);
        EXPECT_EQ(Item(ds, "TIME_START"), c.start);
        EXPECT_EQ(Item(ds, "CELL_METHODS"), "time: sum");
        EXPECT_EQ(Item(ds, "FORECAST_REFERENCE_TIME"), c.reference.empty() ? "(none)" : c.reference);
        EXPECT_EQ(Item(ds, "FORECAST_PERIOD"), c.period.empty() ? "(none)" : c.period);
        GDALClose(ds);

        std::string file = nc / nc.Names().at(0);
        auto minutes = [](const std::string& iso) {
            struct tm t = {};
            // The same ISO text serves for the GeoTIFF's metadata and, turned into minutes since
            // 1970 in UTC, for the time axis of the netCDF file.
            strptime(iso.c_str(), "%Y-%m-%dT%H:%MZ", &t);
            return static_cast<double>(timegm(&t) / 60);
        };
        EXPECT_EQ(ReadArray(file, "time"), std::vector<double>{minutes(c.time)});
        EXPECT_EQ(ReadArray(file, "time_bnds"), (std::vector<double>{minutes(c.start), minutes(c.time)}));
        EXPECT_EQ(ArrayAttribute(file, "time", "bounds"), "time_bnds");
        EXPECT_EQ(ArrayAttribute(file, c.var, "cell_methods"), "time: sum");
        if (!c.reference.empty()) {
            EXPECT_EQ(ReadArray(file, "forecast_reference_time"), std::vector<double>{minutes(c.reference)});
            EXPECT_EQ(ReadArray(file, "forecast_period"), std::vector<double>{c.var == "RV" ? 60.0 : 0.0});
        } else {
            // An array that does not exist reads as an empty vector.
            EXPECT_TRUE(ReadArray(file, "forecast_period").empty());
        }
        EXPECT_EQ(ArrayAttribute(file, c.var, "units"), "mm");
        EXPECT_EQ(ArrayAttribute(file, c.var, "standard_name"), "lwe_thickness_of_precipitation_amount");
    }
    Outcome info = Batch({"--info", kRv});
    EXPECT_NE(info.out.find("\nlead time: 60 min (valid 2022-10-18T08:00Z)\n"), std::string::npos) << info.out;
}

// The same composite is written once as a single netCDF file and once as a cube, and both must
// pass the same checks, down to the names of their coordinates.
TEST_F(BatchGdal, NetcdfFilesAreCubesOfOneStepWithLonLatOnRequest) {
    testkit::TempDir nc, cube;
    ASSERT_EQ(Batch({"-q", "--lonlat", "--format", "netCDF", "-o", nc.path(), kRe}).exit_code, 0);
    ASSERT_EQ(Batch({"-q", "--lonlat", "--stack", cube / "re.nc", kRe}).exit_code, 0);
    for (const std::string& file : {nc / nc.Names().at(0), cube / "re.nc"}) {
        SCOPED_TRACE(file);
        GDALDatasetH ds = GDALOpenEx(file.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr);
        ASSERT_NE(ds, nullptr);
        EXPECT_STREQ(GDALGetMetadataItem(ds, "NC_GLOBAL#Conventions", nullptr), "CF-1.8");
        GDALClose(ds);
        GDALDatasetH md = GDALOpenEx(file.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
        ASSERT_NE(md, nullptr);
        GDALGroupH root = GDALDatasetGetRootGroup(md);
        GDALMDArrayH data = GDALGroupOpenMDArray(root, "RE", nullptr);
        ASSERT_NE(data, nullptr);
        EXPECT_STREQ(CSLFetchNameValue(GDALMDArrayGetStructuralInfo(data), "COMPRESS"), "DEFLATE");
        GDALMDArrayRelease(data);
        GDALGroupRelease(root);
        GDALClose(md);
        EXPECT_EQ(ArrayAttribute(file, "RE", "coordinates"), "forecast_reference_time forecast_period lat lon");
        EXPECT_EQ(ArrayAttribute(file, "RE", "grid_mapping"), "crs");
        std::vector<double> lat = ReadArray(file, "lat"), lon = ReadArray(file, "lon");
        ASSERT_EQ(lat.size(), 810000u);
        ASSERT_EQ(lon.size(), 810000u);
        // The cell centres, southern row first, against PROJ through GDAL.
        OGRSpatialReferenceH grid = Srs(testkit::ReadFile(kWgs84Prj)), wgs84 = OSRNewSpatialReference(nullptr);
        OSRSetWellKnownGeogCS(wgs84, "WGS84");
        // Since GDAL 3 the axes follow the definition of the system, which for WGS 84 means
        // latitude first. The traditional order gives x as longitude and y as latitude, as the
        // comparison below takes them.
        OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(grid, OAMS_TRADITIONAL_GIS_ORDER);
        OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(grid, wgs84);
        // The four corners and a cell at the middle, southern row first: 0 is the south-west
        // corner, 899 the south-east, 809100 the north-west and 809999 the north-east. 404550 is
        // row 449, column 450.
        for (size_t k : {size_t{0}, size_t{899}, size_t{404550}, size_t{809100}, size_t{809999}}) {
            // The .prj is in km, so a cell is 1 and its centre lies 0.5 from its edge. For k =
            // 404550 that is x = -523.6968 + 0.5 + 450 = -73.1968 and y = -4672.0889 + 0.5 + 449 =
            // -4222.5889. k / 900 is divided as an integer before the cast, which gives the row.
            double x = -523.6968 + 0.5 + static_cast<double>(k % 900), y = -4672.0889 + 0.5 + static_cast<double>(k / 900);
            ASSERT_TRUE(OCTTransform(t, 1, &x, &y, nullptr));
            // The transformation has replaced x and y by longitude and latitude. 1e-5 degrees is
            // about one metre on the ground.
            EXPECT_NEAR(lon[k], x, 1e-5) << k;
            EXPECT_NEAR(lat[k], y, 1e-5) << k;
        }
        OCTDestroyCoordinateTransformation(t);
        OSRRelease(grid);
        OSRRelease(wgs84);
    }
    // Without --lonlat no such coordinates.
    testkit::TempDir plain;
    ASSERT_EQ(Batch({"-q", "--format", "netCDF", "-o", plain.path(), kRe}).exit_code, 0);
    EXPECT_TRUE(ReadArray(plain / plain.Names().at(0), "lat").empty());
}

// Averaging amounts cannot give less than the smallest of them, so no overview cell may fall below
// 0. Cubic resampling can, and the case that asks for it shows that the composite has edges sharp
// enough for the check to mean something.
TEST_F(BatchGdal, CogOverviewsAverageAndFloatTiffsDeflateWithoutAPredictor) {
    struct Case {
        std::vector<std::string> args;
        const char* predictor;  // null: none
        bool negative;          // cubic resampling rings below zero at the edges of rain
    };
    const std::vector<Case> cases = {
        {{"--format", "COG"}, nullptr, false},
        {{"--physical", "--format", "COG"}, nullptr, false},
        {{"--physical", "--format", "COG", "--co", "RESAMPLING=CUBIC"}, nullptr, true},
        {{"--physical", "--format", "GTiff"}, nullptr, false},
        {{"--physical", "--format", "GTiff", "--co", "PREDICTOR=3"}, "3", false},
        {{"--format", "GTiff"}, "2", false},
    };
    std::map<std::string, off_t> sizes;
    for (const Case& c : cases) {
        std::string what;
        // The options joined, each with a space behind it. The text is also the key under which
        // the size is kept, so the look-ups at the end need that last space too.
        for (const std::string& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q", "-o", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(kRw);
        Outcome r = Batch(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((dir / dir.Names().at(0)).c_str(), &st), 0);
        sizes[what] = st.st_size;
        GDALDatasetH ds = OpenOnly(dir);
        ASSERT_NE(ds, nullptr);
        // The string comparison takes null on both sides as equal, so the cases without a
        // predictor expect the key to be missing.
        EXPECT_STREQ(GDALGetMetadataItem(ds, "PREDICTOR", "IMAGE_STRUCTURE"), c.predictor);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        if (what.find("COG") != std::string::npos) {
            ASSERT_GT(GDALGetOverviewCount(band), 0);
            GDALRasterBandH o = GDALGetOverview(band, 0);
            int has = 0;
            double nodata = GDALGetRasterNoDataValue(band, &has);
            // Starts at 0 and only goes down, so it stays 0 unless some cell is negative. No-data
            // cells are skipped first: -2500 would otherwise count as the lowest amount.
            double low = 0;
            for (double v : ReadBand(o, GDALGetRasterBandXSize(o), GDALGetRasterBandYSize(o)))
                if (!std::isnan(v) && v != nodata) low = std::min(low, v);
            if (c.negative)
                EXPECT_LT(low, 0) << "the fixture shows no ringing";
            else
                EXPECT_GE(low, 0);
        }
        GDALClose(ds);
    }
    // For these cells the plain deflate of the default gives a smaller file than the
    // floating-point predictor 3 does.
    EXPECT_LT(sizes["--physical --format GTiff "], sizes["--physical --format GTiff --co PREDICTOR=3 "]);
}

// The same composite as counts with a scale and as Float32 in mm. xarray decodes the first by the
// attributes alone, and the result must be the second.
TEST_F(BatchGdal, XarrayDecodesTheIntegerCubeToTheMillimetresOfThePhysicalOne) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    testkit::TempDir out;
    ASSERT_EQ(Batch({"-q", "--flags", "--stack", out / "int.nc", kRe}).exit_code, 0);
    ASSERT_EQ(Batch({"-q", "--physical", "--stack", out / "float.nc", kRe}).exit_code, 0);
    // "equal" tests what xarray makes of the file, within its own rounding. "exact" repeats the
    // unpacking in double precision, with -2500 as NaN, and narrows only the result to float32;
    // that must match bit for bit.
    const std::string script =
        "import sys, numpy, xarray\n"
        "a = xarray.open_dataset(sys.argv[1])\n"
        "b = xarray.open_dataset(sys.argv[2])\n"
        "print('kind', a['RE'].dtype.kind, a['RE'].attrs['units'])\n"
        // xarray unpacks into float32 by its own arithmetic: within a unit in the last place.
        "print('equal', numpy.allclose(a['RE'].values, b['RE'].values, rtol=2.4e-7, atol=0, equal_nan=True))\n"
        "raw = xarray.open_dataset(sys.argv[1], mask_and_scale=False)['RE']\n"
        "mm = numpy.where(raw.values == -2500, numpy.nan, raw.values * raw.attrs['scale_factor']).astype('float32')\n"
        "print('exact', numpy.array_equal(mm, b['RE'].values, equal_nan=True))\n"
        "print('nodata', int(numpy.isnan(a['RE'].values).sum()))\n"
        "print('bounds', ' '.join(str(t)[:16] for t in a['time_bnds'].values[0]))\n"
        "print('cell_methods', a['RE'].attrs['cell_methods'])\n"
        "print('flags', a['RE_flags'].attrs['flag_meanings'])\n";
    testkit::WriteFile(out / "check.py", script);
    std::string result = out / "result";
    std::string command =
        python + " " + out / "check.py" + " " + out / "int.nc" + " " + out / "float.nc" + " > " + result + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testkit::ReadFile(result);
    std::string text = testkit::ReadFile(result);
    EXPECT_NE(text.find("kind f mm\n"), std::string::npos) << text;
    EXPECT_NE(text.find("equal True\n"), std::string::npos) << text;
    EXPECT_NE(text.find("exact True\n"), std::string::npos) << text;
    // The count of NaN cells must not be 0, since the composite has many no-data cells; 0 would
    // mean that the fill value was not recognised.
    EXPECT_EQ(text.find("nodata 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("bounds 2022-10-18T06:00 2022-10-18T07:00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cell_methods time: sum\n"), std::string::npos) << text;
    EXPECT_NE(text.find("flags secondary no_data negative clutter\n"), std::string::npos) << text;
}

// ---- units ----

// 49 mm everywhere but a no-data cell in the south-west corner.
uint16_t FortyNine(int k) { return k == 0 ? 0x2005 : 490; }

// 490 counts at E-01 are 49.0 mm. With one value everywhere, reading a file in the wrong unit
// shows at once: 490 mm or 4.9 mm instead of 49.
TEST_F(BatchGdal, EveryOutputHoldsTheUnitOrCarriesItsScale) {
    testkit::TempDir in;
    const std::string input = in / "RW-49";
    testkit::WriteFile(input, Synthetic("RW", "030950", "E-01", 900, 900, FortyNine));
    // What cannot carry a scale is in mm: the ASCII grid, with --physical the
    // same grid; counts only when asked for.
    struct AsciiCase {
        // No options, --physical and --counts, in that order: the first run leaves its text in
        // `by_default` for the second to be compared with.
        std::vector<std::string> options;
        std::string nodata, value;
    } asciis[] = {{{}, "-9999", "49.0"}, {{"--physical"}, "-9999", "49.0"}, {{"--counts"}, "-2500", "490"}};
    std::string by_default;
    for (const AsciiCase& c : asciis) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q", "-o", dir.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(input);
        ASSERT_EQ(Batch(args).exit_code, 0);
        Grid g = ReadAscii(dir / "RW-49.asc");
        EXPECT_EQ(g.nodata, c.nodata);
        ASSERT_EQ(g.cells.size(), 810000u);
        EXPECT_EQ(g.cells[899 * 900], c.nodata) << "the south-west corner";
        // All 810,000 cells but the one without data.
        EXPECT_EQ(std::count(g.cells.begin(), g.cells.end(), c.value), 809999);
        if (c.options.empty()) {
            by_default = testkit::ReadFile(dir / "RW-49.asc");
        } else if (c.options[0] == "--physical") {
            // A plain truth value instead of EXPECT_EQ, which would print both grids in full if
            // they differed.
            EXPECT_TRUE(testkit::ReadFile(dir / "RW-49.asc") == by_default);
        }
    }
    // The table too.
    testkit::TempDir table;
    // One point at 9 E 51 N, the middle of the grid, far from the no-data corner. The series goes
    // to standard output and its value is in mm like the grid's.
    testkit::WriteFile(table / "p.csv", "id,lon,lat\nmid,9,51\n");
    Outcome t = Batch({"--points", table / "p.csv", "--series", "-", input});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.out, "time,id,value\n2014-08-03T09:50Z,mid,49.0\n");

    // Files that carry a scale keep the counts, with the scale and the unit.
    struct Packed {
        std::vector<std::string> args;
        std::string var;
    } packed[] = {{{"--format", "GTiff"}, ""}, {{"--format", "netCDF"}, "RW"}, {{"--stack", "CUBE"}, "RW"}};
    for (const Packed& c : packed) {
        SCOPED_TRACE(c.args[0]);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q"};
        // The word CUBE is replaced by a path in the directory of this case, as a cube is named
        // directly and a single file goes where -o says.
        for (const std::string& a : c.args) args.push_back(a == "CUBE" ? dir / "rw.nc" : a);
        if (c.args[0] != "--stack") args.insert(args.end(), {"-o", dir.path()});
        args.push_back(input);
        ASSERT_EQ(Batch(args).exit_code, 0);
        GDALDatasetH ds = OpenOnly(dir, c.var);
        ASSERT_NE(ds, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(band), GDT_Int16);
        int has = 0;
        // The stored 490 times 0.1 is the 49.0 of the text outputs. Type, scale and unit are
        // checked together, because counts without their scale would be taken for mm.
        EXPECT_EQ(GDALGetRasterScale(band, &has), 0.1);
        EXPECT_STREQ(GDALGetRasterUnitType(band), "mm");
        std::vector<double> v = ReadBand(band, 900, 900);
        EXPECT_EQ(v[899 * 900], -2500.0) << "the south-west corner";
        EXPECT_EQ(std::count(v.begin(), v.end(), 490.0), 809999);
        GDALClose(ds);
    }
}

// The cube's x and y are metres by its CF attributes and by its WKT alike:
// the centre of the 900 x 900 grids is the reference point 9 E 51 N, on the
// sphere and on WGS 84, by pyproj from either and by GDAL.
TEST_F(BatchGdal, TheCubeIsPlacedInMetresByItsCfAttributesAndItsWkt) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    if (std::system((python + " -c 'import pyproj, osgeo.gdal' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-pyproj or python3-gdal is not installed";
    testkit::TempDir out;
    ASSERT_EQ(Batch({"-q", "--stack", out / "sphere.nc", kRw}).exit_code, 0);
    ASSERT_EQ(Batch({"-q", "--stack", out / "wgs84.nc", kRe}).exit_code, 0);
    // The 2-D lat/lon of a grid of 2 km cells are those of its x and y.
    testkit::WriteFile(out / "fz", Synthetic("RW", "030950", "E-01", 450, 450, Ramp));
    ASSERT_EQ(Batch({"-q", "--lonlat", "--stack", out / "lonlat.nc", out / "fz"}).exit_code, 0);
    // The middle of 900 cells lies between cells 449 and 450, so the script takes the mean of
    // their centres. It goes from there to longitude and latitude three ways: by the CF parameters
    // with the WKT taken out, by the WKT, and by GDAL's corner plus 450 cells. A file in which
    // they disagree would lie in different places for different readers.
    const std::string script =
        "import sys, numpy, xarray, pyproj\n"
        "from osgeo import gdal, osr\n"
        "for path, var in ((sys.argv[1], 'RW'), (sys.argv[2], 'RE')):\n"
        "    ds = xarray.open_dataset(path)\n"
        "    print('units', ds['x'].attrs['units'], ds['y'].attrs['units'], ds['x'].attrs['standard_name'])\n"
        "    attrs = dict(ds['crs'].attrs)\n"
        "    x = (ds['x'].values[449] + ds['x'].values[450]) / 2\n"
        "    y = (ds['y'].values[449] + ds['y'].values[450]) / 2\n"
        // from_cf takes crs_wkt where there is one: without it, the CF parameters alone.
        "    cf = pyproj.CRS.from_cf({k: v for k, v in attrs.items() if k != 'crs_wkt'})\n"
        "    wkt = pyproj.CRS.from_wkt(attrs['crs_wkt'])\n"
        "    for name, crs in (('cf', cf), ('wkt', wkt)):\n"
        "        lon, lat = pyproj.Transformer.from_crs(crs, crs.geodetic_crs, always_xy=True).transform(x, y)\n"
        "        print(name, '%.6f %.6f' % (lon, lat))\n"
        "    g = gdal.Open('NETCDF:\"%s\":%s' % (path, var))\n"
        "    t = g.GetGeoTransform()\n"
        "    srs = osr.SpatialReference(wkt=g.GetProjection())\n"
        "    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)\n"
        "    geo = srs.CloneGeogCS()\n"
        "    geo.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)\n"
        "    lon, lat, _ = osr.CoordinateTransformation(srs, geo).TransformPoint(t[0] + 450 * t[1], t[3] + 450 * t[5])\n"
        "    print('gdal', '%.6f %.6f' % (lon, lat))\n"
        "ds = xarray.open_dataset(sys.argv[3])\n"
        "crs = pyproj.CRS.from_wkt(ds['crs'].attrs['crs_wkt'])\n"
        "x, y = numpy.meshgrid(ds['x'].values, ds['y'].values)\n"
        "lon, lat = pyproj.Transformer.from_crs(crs, crs.geodetic_crs, always_xy=True).transform(x, y)\n"
        "print('lonlat', bool(abs(ds['lon'].values - lon).max() < 1e-4 and abs(ds['lat'].values - lat).max() < 1e-4))\n";
    testkit::WriteFile(out / "check.py", script);
    std::string result = out / "result";
    std::string command = python + " " + out / "check.py" + " " + out / "sphere.nc" + " " + out / "wgs84.nc" + " " +
                          out / "lonlat.nc" + " > " + result + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testkit::ReadFile(result);
    // The block for one file, expected once for the sphere and once for WGS 84: their corners
    // differ, but both grids are centred on the same point. The whole output is compared, so
    // nothing else may be printed.
    const std::string each = "units m m projection_x_coordinate\ncf 9.000000 51.000000\nwkt 9.000000 51.000000\n"
                             "gdal 9.000000 51.000000\n";
    EXPECT_EQ(testkit::ReadFile(result), each + each + "lonlat True\n");
}

// cdo reduces every variable of the time axis: a default cube (no flags
// bytes) sums in one command, to the amounts of the steps.
TEST_F(BatchGdal, CdoSumsTheDefaultCube) {
    if (std::system("command -v cdo > /dev/null 2>&1") != 0) GTEST_SKIP() << "cdo is not installed";
    testkit::TempDir in, out;
    std::vector<std::string> args{"-q", "--stack", out / "cube.nc"};
    for (int h = 0; h < 3; ++h) {
        std::string path = in / ("RW-" + std::to_string(h));
        // Each row holds 0 to 899 from west to east, raised by 100 per hour, so the largest count
        // is 1099 and no flag bit is touched. The times are 10:50, 11:50 and 12:50.
        testkit::WriteFile(path, Synthetic("RW", "03" + std::to_string(10 + h) + "50", "E-01", 900, 900,
                                           [h](int k) { return static_cast<uint16_t>(k % 900 + 100 * h); }));
        args.push_back(path);
    }
    ASSERT_EQ(Batch(args).exit_code, 0);
    auto r = testkit::RunShell({.cwd = out.path()}, "cdo -s timsum cube.nc sum.nc");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + out / "sum.nc" + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 1);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    // cdo may store the sum packed or as plain numbers. GDAL reports scale 1 and offset 0 where a
    // file states none, so the same formula turns either into mm.
    double scale = GDALGetRasterScale(band, &has), offset = GDALGetRasterOffset(band, &has);
    std::vector<double> v = ReadBand(band, 900, 900);
    size_t wrong = 0, first = 0;
    for (size_t k = 0; k < v.size(); ++k) {
        // Northern row first; each step's count is its column (+100 per hour) tenths of a mm.
        double want = 0.1 * (3 * static_cast<double>(k % 900) + 300);
        // A tolerance, since the sum has been through another program's arithmetic and perhaps its
        // packing; it is a thousandth of the smallest step of the input.
        if (std::fabs(v[k] * scale + offset - want) > 1e-4 && wrong++ == 0) first = k;
    }
    EXPECT_EQ(wrong, 0u) << "first at " << first << ": " << v[first] * scale + offset;
    GDALClose(ds);
}

}  // namespace
