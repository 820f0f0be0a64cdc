// regnolt-batch writing through GDAL and into NetCDF cubes, read back with
// GDAL (and xarray where it is installed) against the ASCII grids of the
// same composites.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

#include "testkit.h"

namespace {

const std::string kData = REGNOLT_TEST_DATA;
const std::string kRw = kData + "/raa01-ry_10000-1408030950-dwd---bin";  // RW, sphere
const std::string kRy = kData + "/raa01-ry_10000-1408102050-dwd---bin";  // RY layout (RZ), sphere
const std::string kRe = kData + "/radolan/RE2210180700_000.gz";          // RE, WGS 84, no-data + clutter cells
const std::string kSpherePrj = kData + "/radolan/sphere.prj";
const std::string kWgs84Prj = kData + "/radolan/wgs84.prj";

struct Outcome {
    int exit_code = -1;
    int signal = 0;
    std::string out, err;
};

// Starts regnolt-batch with `args`, standard input from /dev/null, standard
// output and error into the files `out` and `err`; `before` runs in the child
// just before the program starts. Returns its process id.
pid_t Start(const std::vector<std::string>& args, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null", const std::function<void()>& before = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (before) before();
        std::vector<char*> argv{const_cast<char*>(REGNOLT_BATCH_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(REGNOLT_BATCH_EXE, argv.data());
        _exit(127);
    }
    return pid;
}

Outcome Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// Runs regnolt-batch to its end; see Start.
Outcome Batch(const std::vector<std::string>& args, const std::function<void()>& before = {}) {
    testkit::TempDir streams;
    std::string out = streams / "out", err = streams / "err";
    Outcome r = Wait(Start(args, out, err, before));
    r.out = testkit::ReadFile(out);
    r.err = testkit::ReadFile(err);
    return r;
}

// A composite of product `product` at day-hour-minute `dhm` of August 2014:
// the header, the byte 3, then rows x cols words from `word_at(k)`, k from
// the south-west corner on.
std::string Synthetic(const std::string& product, const std::string& dhm, const std::string& precision, int rows,
                      int cols, const std::function<uint16_t(int)>& word_at, int version = 3) {
    std::string tail = "VS " + std::to_string(version) + "SW   2.13.1PR " + precision + "INT  60GP" + (rows < 1000 ? " " : "") +
                       std::to_string(rows) + "x" + (cols < 1000 ? " " : "") + std::to_string(cols) + "MS  9<boo,ros>";
    size_t size = 2 + 6 + 5 + 4 + 2 + 7 + tail.size() + 1 + 2 * static_cast<size_t>(rows) * static_cast<size_t>(cols);
    char by[16];
    std::snprintf(by, sizeof by, "%07zu", size);
    std::string s = product + dhm + "10000" + "0814" + "BY" + by + tail + '\x03';
    for (int k = 0; k < rows * cols; ++k) {
        uint16_t w = word_at(k);
        s += static_cast<char>(w & 0xFF);
        s += static_cast<char>(w >> 8);
    }
    return s;
}

// The real RW composite at day-hour-minute `dhm`, its first word set to `first`.
std::string RwAt(const std::string& dhm, uint16_t first) {
    std::string s = testkit::ReadFile(kRw);
    s.replace(2, 6, dhm);
    size_t data = s.find('\x03') + 1;
    s[data] = static_cast<char>(first & 0xFF);
    s[data + 1] = static_cast<char>(first >> 8);
    return s;
}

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
    auto number = [](std::string v) {
        for (char& ch : v)
            if (ch == ',') ch = '.';
        return std::strtod(v.c_str(), nullptr);
    };
    for (int i = 0; i < 6 && in >> key >> value; ++i) {
        if (key == "NCOLS") g.cols = std::atoi(value.c_str());
        if (key == "NROWS") g.rows = std::atoi(value.c_str());
        if (key == "XLLCORNER") g.xll = number(value);
        if (key == "YLLCORNER") g.yll = number(value);
        if (key == "NODATA_VALUE") g.nodata = value;
    }
    g.cells.reserve(static_cast<size_t>(g.cols) * static_cast<size_t>(g.rows));
    while (in >> value) g.cells.push_back(value);
    return g;
}

// The ASCII grid regnolt-batch writes for `input` with `extra` options.
Grid AsciiOf(const std::string& input, const std::vector<std::string>& extra = {}) {
    testkit::TempDir dir;
    std::vector<std::string> args{"-q", "-o", dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    Outcome r = Batch(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : dir.Names())
        if (name.size() > 4 && name.substr(name.size() - 4) == ".asc") return ReadAscii(dir / name);
    ADD_FAILURE() << "no grid for " << input;
    return {};
}

OGRSpatialReferenceH Srs(const std::string& wkt) {
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    const char* text = wkt.c_str();
    EXPECT_EQ(OSRImportFromWkt(h, const_cast<char**>(&text)), OGRERR_NONE) << wkt;
    return h;
}

// Whether the system of `wkt` is the one of the .prj text `prj`.
bool SameSystem(const std::string& wkt, const std::string& prj) {
    OGRSpatialReferenceH a = Srs(wkt), b = Srs(testkit::ReadFile(prj));
    bool same = OSRIsSame(a, b) != 0;
    OSRRelease(a);
    OSRRelease(b);
    return same;
}

std::vector<double> ReadBand(GDALRasterBandH band, int cols, int rows) {
    std::vector<double> v(static_cast<size_t>(cols) * static_cast<size_t>(rows));
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float64, 0, 0), CE_None);
    return v;
}

// Every cell of a band against the grid's texts; NaN stands for NODATA_VALUE.
void ExpectCellsEqual(const std::vector<double>& got, const Grid& grid) {
    ASSERT_EQ(got.size(), grid.cells.size());
    size_t wrong = 0, first = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        bool nodata = grid.cells[k] == grid.nodata && std::isnan(got[k]);
        if (!nodata && got[k] != static_cast<double>(std::strtof(grid.cells[k].c_str(), nullptr)) && wrong++ == 0)
            first = k;
    }
    EXPECT_EQ(wrong, 0u) << "first at row " << first / static_cast<size_t>(grid.cols) << " col "
                         << first % static_cast<size_t>(grid.cols) << ": " << got[first] << " for "
                         << grid.cells[first];
}

std::string Item(GDALDatasetH ds, const std::string& key) {
    const char* v = GDALGetMetadataItem(ds, key.c_str(), nullptr);
    return v != nullptr ? v : "(none)";
}

bool HiddenLeft(const testkit::TempDir& dir) {
    for (const std::string& name : dir.Names())
        if (name[0] == '.') return true;
    return false;
}

class BatchGdal : public ::testing::Test {
protected:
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

struct SingleCase {
    std::string driver, input, file, prj;
    std::vector<std::string> options;
    std::map<std::string, std::string> items;
};

TEST_F(BatchGdal, SingleFilesCarryGeoreferenceNodataHeaderAndTheGridsValues) {
    const std::map<std::string, std::string> rw = {
        {"PRODUCT", "RW"},       {"TIME", "2014-08-03T09:50Z"},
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
    testkit::WriteFile(big, Synthetic("RW", "031050", "E-01", 1200, 1100, Ramp, 5));
    const std::string rw_name = "raa01-ry_10000-1408030950-dwd---asc";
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
        Grid ascii = AsciiOf(c.input, c.options);
        testkit::TempDir dir;
        std::vector<std::string> args{"-q", "--format", c.driver, "-o", dir.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.input);
        Outcome r = Batch(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(HiddenLeft(dir));

        GDALDatasetH ds = GDALOpen((dir / c.file).c_str(), GA_ReadOnly);
        ASSERT_NE(ds, nullptr) << dir / c.file;
        EXPECT_EQ(GDALGetRasterXSize(ds), ascii.cols);
        EXPECT_EQ(GDALGetRasterYSize(ds), ascii.rows);
        double t[6];
        ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
        // The files hold the corner computed from the grid's rule; the ASCII
        // grid's text rounds it to three or four decimals of a km.
        double eps = 0.0005;
        EXPECT_NEAR(t[0], ascii.xll, eps);
        EXPECT_NEAR(t[3], ascii.yll + ascii.rows, eps);
        EXPECT_EQ(t[1], 1.0);
        EXPECT_EQ(t[5], -1.0);
        EXPECT_EQ(t[2], 0.0);
        EXPECT_EQ(t[4], 0.0);
        EXPECT_TRUE(SameSystem(GDALGetProjectionRef(ds), c.prj)) << GDALGetProjectionRef(ds);
        GDALRasterBandH band = GDALGetRasterBand(ds, 1);
        EXPECT_EQ(GDALGetRasterDataType(band), GDT_Int16);
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(band, &has), -2500.0);
        EXPECT_TRUE(has);
        for (const auto& [key, value] : c.items)
            EXPECT_EQ(Item(ds, (c.driver == "netCDF" ? "NC_GLOBAL#" : "") + key), value) << key;
        // Nothing inside names the hidden file it was written as.
        for (char** item = GDALGetMetadata(ds, nullptr); item != nullptr && *item != nullptr; ++item)
            EXPECT_EQ(std::string(*item).find("/." + c.file + "."), std::string::npos) << *item;
        ExpectCellsEqual(ReadBand(band, ascii.cols, ascii.rows), ascii);
        GDALClose(ds);
    }
}

TEST_F(BatchGdal, SidecarsOfADriverComeOutOfTheHiddenDirectoryToo) {
    testkit::TempDir dir;
    Outcome r = Batch({"-q", "--format", "HFA", "-o", dir.path(), kRw});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"raa01-ry_10000-1408030950-dwd---asc.img",
                                                     "raa01-ry_10000-1408030950-dwd---asc.img.aux.xml"}));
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
        EXPECT_TRUE(std::isnan(GDALGetRasterNoDataValue(band, &has)));
        EXPECT_TRUE(has);
        tif[input] = ReadBand(band, 900, 900);
        GDALClose(ds);
        ExpectCellsEqual(tif[input], ascii[input]);
    }
    for (const PhysicalCell& c : cells) {
        SCOPED_TRACE(c.input + " row " + std::to_string(c.row) + " col " + std::to_string(c.col));
        size_t k = static_cast<size_t>(c.row) * 900 + static_cast<size_t>(c.col);
        EXPECT_EQ(ascii[c.input].cells.at(k), c.text);
        double v = tif[c.input].at(k);
        if (c.text == "-9999")
            EXPECT_TRUE(std::isnan(v)) << v;
        else
            EXPECT_EQ(v, static_cast<double>(std::strtof(c.text.c_str(), nullptr)));
    }
}

struct FlagCase {
    std::string precision;
    uint16_t word;
    std::string text;  // -9999 for NaN
};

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
    std::map<std::string, std::vector<FlagCase>> by_precision;
    for (const FlagCase& c : cases) by_precision[c.precision].push_back(c);
    for (const auto& [precision, group] : by_precision) {
        SCOPED_TRACE(precision);
        std::string input = in / ("RW" + precision);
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
            EXPECT_FALSE(std::signbit(v.at(k)) && v.at(k) == 0) << "negative zero";
        }
    }
}

// ---- failures ----

struct FailureCase {
    std::string name;
    std::vector<std::string> args;  // the output directory is appended after -o
    int exit_code;
    std::string message;
};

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
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        std::string out = dir / "out";
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "x.nc") a = dir / "x.nc";
        args.insert(args.end(), {"-o", out, kRw});
        Outcome r = Batch(args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(dir.Names().empty());
    }
}

TEST_F(BatchGdal, AFailedWriteLeavesTheOlderFileAndNoTemporaryOne) {
    // A file size limit holds for root as well: writes past it fail with EFBIG.
    auto small_files = [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    struct Case {
        std::string driver, file;
    };
    for (const Case& c : std::vector<Case>{{"GTiff", "raa01-ry_10000-1408102050-dwd---asc.tif"},
                                           {"netCDF", "raa01-ry_10000-1408102050-dwd---asc.nc"}}) {
        SCOPED_TRACE(c.driver);
        testkit::TempDir dir;
        testkit::WriteFile(dir / c.file, "older");
        // Older than the input would make it up to date; --force converts anyway.
        Outcome r = Batch({"-q", "--force", "--format", c.driver, "-o", dir.path(), kRy}, small_files);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(kRy + ": " + dir / c.file + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('.' + c.file + '.'), std::string::npos) << "names the hidden file: " << r.err;
        EXPECT_EQ(dir.Names(), std::vector<std::string>{c.file});
        EXPECT_EQ(testkit::ReadFile(dir / c.file), "older");
    }
}

TEST_F(BatchGdal, TargetsThatMayNotBeReplacedAreRefusedEvenForRoot) {
    const std::string name = "raa01-ry_10000-1408030950-dwd---asc.tif";
    struct Case {
        std::string what, reason;
        std::function<void(const testkit::TempDir&)> make;
    };
    const std::vector<Case> cases = {
        {"read-only file", "Permission denied",
         [&](const testkit::TempDir& d) {
             testkit::WriteFile(d / name, "older");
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
        EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    }
}

TEST_F(BatchGdal, AnOutputDirectoryUnderARegularFileFailsForFilesAndStacks) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "file", "");
    Outcome single = Batch({"-q", "--format", "GTiff", "-o", dir / "file/out", kRw});
    EXPECT_EQ(single.exit_code, 1);
    EXPECT_NE(single.err.find("cannot create the output directory"), std::string::npos) << single.err;
    Outcome stack = Batch({"-q", "--stack", dir / "file/cube.nc", kRw});
    EXPECT_EQ(stack.exit_code, 1);
    EXPECT_NE(stack.err.find(dir / "file/cube.nc: Not a directory"), std::string::npos) << stack.err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"file"});
}

// ---- the cube ----

struct Step {
    std::string name, dhm;
    uint16_t first;
};

// Writes the inputs of `steps` into `dir`; their paths.
std::vector<std::string> WriteSteps(const testkit::TempDir& dir, const std::vector<Step>& steps) {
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
    t.tm_year = 114;
    t.tm_mon = 7;
    t.tm_mday = std::atoi(dhm.substr(0, 2).c_str());
    t.tm_hour = std::atoi(dhm.substr(2, 2).c_str());
    t.tm_min = std::atoi(dhm.substr(4, 2).c_str());
    return static_cast<long long>(timegm(&t)) / 60;
}

std::string Attribute(GDALMDArrayH array, const char* name) {
    GDALAttributeH a = GDALMDArrayGetAttribute(array, name);
    if (a == nullptr) return "(none)";
    std::string v;
    GDALExtendedDataTypeH type = GDALAttributeGetDataType(a);
    if (GDALExtendedDataTypeGetClass(type) == GEDTC_STRING) {
        const char* s = GDALAttributeReadAsString(a);
        v = s != nullptr ? s : "";
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", GDALAttributeReadAsDouble(a));
        v = text;
    }
    GDALExtendedDataTypeRelease(type);
    GDALAttributeRelease(a);
    return v;
}

TEST_F(BatchGdal, TheCubeHoldsEveryStepSortedWithTheGridsValuesAndItsGridMapping) {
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

    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 3);
    double t[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
    // DWD's corner of the grid, to the 0.1 m of its table.
    EXPECT_NEAR(t[0], -523.4622, 0.00005);
    EXPECT_NEAR(t[3], -4658.6447 + 900, 0.00005);
    EXPECT_EQ(t[1], 1.0);
    EXPECT_EQ(t[5], -1.0);
    EXPECT_TRUE(SameSystem(GDALGetProjectionRef(ds), kSpherePrj)) << GDALGetProjectionRef(ds);
    // In time order: b, c, a.
    const std::vector<size_t> order = {1, 2, 0};
    for (int b = 1; b <= 3; ++b) {
        const Step& s = steps[order[static_cast<size_t>(b - 1)]];
        SCOPED_TRACE(s.name);
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        EXPECT_EQ(std::atoll(GDALGetMetadataItem(band, "NETCDF_DIM_time", nullptr)), Minutes(s.dhm));
        int has = 0;
        EXPECT_EQ(GDALGetRasterNoDataValue(band, &has), -2500.0);
        ExpectCellsEqual(ReadBand(band, 900, 900), AsciiOf(in / s.name));
    }
    GDALClose(ds);

    GDALDatasetH md = GDALOpenEx(cube.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr);
    ASSERT_NE(md, nullptr);
    GDALGroupH root = GDALDatasetGetRootGroup(md);
    size_t n = 0;
    GDALDimensionH* dims = GDALGroupGetDimensions(root, &n, nullptr);
    std::map<std::string, GUInt64> sizes;
    for (size_t i = 0; i < n; ++i) sizes[GDALDimensionGetName(dims[i])] = GDALDimensionGetSize(dims[i]);
    GDALReleaseDimensions(dims, n);
    EXPECT_EQ(sizes, (std::map<std::string, GUInt64>{{"time", 3}, {"x", 900}, {"y", 900}}));
    GDALMDArrayH crs = GDALGroupOpenMDArray(root, "crs", nullptr);
    ASSERT_NE(crs, nullptr);
    EXPECT_EQ(Attribute(crs, "grid_mapping_name"), "polar_stereographic");
    EXPECT_EQ(Attribute(crs, "straight_vertical_longitude_from_pole"), "10");
    EXPECT_EQ(Attribute(crs, "standard_parallel"), "60");
    EXPECT_EQ(Attribute(crs, "latitude_of_projection_origin"), "90");
    EXPECT_EQ(Attribute(crs, "earth_radius"), "6370040");
    EXPECT_TRUE(SameSystem(Attribute(crs, "crs_wkt"), kSpherePrj));
    GDALMDArrayRelease(crs);
    GDALMDArrayH data = GDALGroupOpenMDArray(root, "RW", nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Attribute(data, "grid_mapping"), "crs");
    size_t nblock = 0;
    GUInt64* block = GDALMDArrayGetBlockSize(data, &nblock);
    ASSERT_EQ(nblock, 3u);
    EXPECT_EQ(block[0], 1u);
    EXPECT_EQ(block[1], 900u);
    EXPECT_EQ(block[2], 900u);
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

TEST_F(BatchGdal, APhysicalCubeIsFloat32InMillimetres) {
    testkit::TempDir in, out;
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
    EXPECT_NEAR(t[0], -443.4622, 0.00005);
    EXPECT_NEAR(t[3], -4758.6447 + 1100, 0.00005);
    ASSERT_EQ(GDALGetRasterCount(ds), 2);
    ExpectCellsEqual(ReadBand(GDALGetRasterBand(ds, 1), 900, 1100), AsciiOf(in / dhm[1]));
    GDALClose(ds);
}

TEST_F(BatchGdal, ASecondCompositeOfATimeFailsAndTheCubeKeepsTheFirst) {
    testkit::TempDir in, out;
    std::vector<std::string> inputs =
        WriteSteps(in, {{"a-dwd---bin", "030950", 1}, {"b-dwd---bin", "030950", 2}, {"c-dwd---bin", "031050", 3}});
    std::string cube = out / "day.nc";
    Outcome r = Batch({"--stack", cube, inputs[0], inputs[1], inputs[2]});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(inputs[1] + ": same time 2014-08-03T09:50Z as " + inputs[0]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 converted, 0 skipped as up to date, 0 refused, 1 failed"), std::string::npos) << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 2);
    double first = 0;
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 899, 1, 1, &first, 1, 1, GDT_Float64, 0, 0), CE_None);
    EXPECT_EQ(first, 1.0);
    GDALClose(ds);
}

TEST_F(BatchGdal, CompositesOfAnotherProductOrGridAreRefusedForTheCube) {
    struct Case {
        std::string what, bytes, reason;
    };
    const std::vector<Case> cases = {
        {"product", testkit::ReadFile(kRy), "product RZ: not the product RW of the stack"},
        {"grid", Synthetic("RW", "031050", "E-01", 1100, 900, [](int) { return uint16_t{0}; }),
         "grid 1100x900 (format version below 5): not the grid of the stack"},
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
        EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 1 refused, 0 failed"), std::string::npos) << r.err;
        EXPECT_EQ(out.Names(), std::vector<std::string>{"day.nc"});
    }
}

TEST_F(BatchGdal, ACubeThatCannotBeWrittenLeavesNothingBehind) {
    testkit::TempDir in, out;
    std::vector<std::string> inputs = WriteSteps(in, {{"a-dwd---bin", "030950", 1}, {"b-dwd---bin", "031050", 2}});
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--stack", cube, inputs[0], inputs[1]}, [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(cube + ": not written: NetCDF: HDF error (File too large)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HDF5-DIAG"), std::string::npos) << r.err;
    EXPECT_TRUE(out.Names().empty());
}

TEST_F(BatchGdal, SigtermInTheMiddleOfACubeLeavesNoFile) {
    testkit::TempDir in, out;
    std::vector<std::string> args{"-j", "1", "--stack", out / "day.nc", "--co", "ZLEVEL=9"};
    for (const std::string& path : WriteSteps(in, 40)) args.push_back(path);
    pid_t pid = Start(args);
    // The hidden cube appears after the first pass; once it has grown, steps are being written.
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
        for (const std::string& name : out.Names()) {
            struct stat st;
            if (name[0] == '.' && stat((out / name).c_str(), &st) == 0 && st.st_size > 200000) writing = true;
        }
        if (!writing) usleep(2000);
    }
    kill(pid, SIGTERM);
    Outcome r = Wait(pid);
    ASSERT_TRUE(writing) << "the cube was never seen being written";
    EXPECT_EQ(r.exit_code, 143);
    EXPECT_TRUE(out.Names().empty());
}

// Files of GDAL stop like grids: the ones in place are whole, no hidden one
// is left, and a rerun makes exactly the rest.
TEST_F(BatchGdal, SigtermAmongGeoTiffsLeavesWholeFilesAndARerunMakesTheRest) {
    const int n = 40;
    testkit::TempDir in, out, whole;
    WriteSteps(in, n);
    const std::vector<std::string> options{"--format", "GTiff", "--co", "ZLEVEL=9", "-j", "2", "-o"};
    auto args = [&](const std::string& dir) {
        std::vector<std::string> a = options;
        a.push_back(dir);
        a.push_back(in.path());
        return a;
    };
    auto checksum = [](const std::string& path) {
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        if (ds == nullptr) return -1;
        int sum = GDALChecksumImage(GDALGetRasterBand(ds, 1), 0, 0, GDALGetRasterXSize(ds), GDALGetRasterYSize(ds));
        GDALClose(ds);
        return sum;
    };
    ASSERT_EQ(Batch(args(whole.path())).exit_code, 0);

    pid_t pid = Start(args(out.path()));
    size_t seen = 0;
    for (int i = 0; i < 5000 && seen < 3; ++i) {
        seen = 0;
        for (const std::string& name : out.Names()) seen += name[0] != '.';
        if (seen < 3) usleep(1000);
    }
    kill(pid, SIGTERM);
    Outcome r = Wait(pid);
    ASSERT_GE(seen, 3u) << "no file was seen being written";
    EXPECT_EQ(r.exit_code, 143);
    std::vector<std::string> kept = out.Names();
    EXPECT_FALSE(HiddenLeft(out));
    EXPECT_LT(kept.size(), static_cast<size_t>(n)) << "the run ended before the signal";
    for (const std::string& name : kept) EXPECT_EQ(checksum(out / name), checksum(whole / name)) << name;

    Outcome again = Batch(args(out.path()));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find(std::to_string(n - kept.size()) + " converted, " + std::to_string(kept.size()) +
                             " skipped as up to date"),
              std::string::npos)
        << again.err;
    ASSERT_EQ(out.Names(), whole.Names());
    for (const std::string& name : whole.Names()) EXPECT_EQ(checksum(out / name), checksum(whole / name)) << name;
}

// ---- xarray ----

// A python3 that has xarray, or "".
std::string PythonWithXarray() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        std::string command = std::string(python) + " -c 'import xarray, netCDF4' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return python;
    }
    return "";
}

TEST_F(BatchGdal, XarrayReadsTheCubeByTime) {
    std::string python = PythonWithXarray();
    if (python.empty()) GTEST_SKIP() << "python3-xarray is not installed";
    testkit::TempDir in, out;
    const std::vector<Step> steps = {{"a-dwd---bin", "031050", 2}, {"b-dwd---bin", "030950", 1}};
    std::vector<std::string> inputs = WriteSteps(in, steps);
    std::string cube = out / "day.nc";
    Outcome r = Batch({"-q", "--stack", cube, inputs[0], inputs[1]});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const Step& s : steps) {
        testkit::TempDir grid;
        ASSERT_EQ(Batch({"-q", "-o", grid.path(), in / s.name}).exit_code, 0);
        std::rename((grid / grid.Names().at(0)).c_str(), (out / (s.dhm + ".asc")).c_str());
    }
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
    size_t wkt = text.find("wkt ");
    ASSERT_NE(wkt, std::string::npos) << text;
    std::string crs_wkt = text.substr(wkt + 4);
    while (!crs_wkt.empty() && crs_wkt.back() == '\n') crs_wkt.pop_back();
    EXPECT_TRUE(SameSystem(crs_wkt, kSpherePrj)) << crs_wkt;
}

}  // namespace
