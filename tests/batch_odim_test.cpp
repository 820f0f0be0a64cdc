// regnolt-batch on DWD's HDF5 composites (ODIM_H5): the real RW file and
// files made here, through every output, placed as GDAL places the file
// itself, and mixed with binary composites in one cube.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <gdal.h>
#include <ogr_srs_api.h>
#include <proj.h>

#include "batch/decode/composite.h"
#include "batch_kit.h"
#include "odim_kit.h"
#include "testkit.h"

namespace {

const std::string kData = REGNOLT_TEST_DATA;
const std::string kHdf = kData + "/radolan/raa01-rw_10000-latest-dwd---bin.hdf5";
const std::string kHdfGrid = "raa01-rw_10000-latest-dwd---asc.asc";

struct Ascii {
    std::vector<std::string> header;  // the six lines
    std::vector<std::string> cells;   // northern row first
    int cols = 0;
    const std::string& At(int row_from_north, int col) const {
        return cells[static_cast<size_t>(row_from_north) * static_cast<size_t>(cols) + static_cast<size_t>(col)];
    }
};

Ascii ReadAscii(const std::string& path) {
    std::istringstream in(testkit::ReadFile(path));
    Ascii a;
    std::string line;
    for (int i = 0; i < 6 && std::getline(in, line); ++i) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        a.header.push_back(line);
    }
    if (!a.header.empty()) a.cols = std::atoi(a.header[0].substr(6).c_str());
    std::string v;
    while (in >> v) a.cells.push_back(v);
    return a;
}

std::string Bytes(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// The upper-left corner, in degrees, of the RADOLAN grid `rows` x `cols`
// of format version `version`, by PROJ from the binary grid's corner.
void UpperLeft(int rows, int cols, int version, double& lon, double& lat) {
    const batch::Georef* g = batch::FindGeoref(rows, cols, version);
    ASSERT_NE(g, nullptr);
    PJ_CONTEXT* ctx = proj_context_create();
    proj_context_use_proj4_init_rules(ctx, 1);
    PJ* p = proj_create(ctx, version >= 5 ? "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84 +units=m"
                                          : "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +R=6370040 +units=m");
    PJ_COORD c = proj_trans(p, PJ_INV, proj_coord(g->xll_km * 1000, (g->yll_km + rows * g->cell_km) * 1000, 0, 0));
    lon = proj_todeg(c.lp.lam);
    lat = proj_todeg(c.lp.phi);
    proj_destroy(p);
    proj_context_destroy(ctx);
}

// A made file on the 1200 x 1100 grid of WGS 84, one chunk, every cell `raw`.
odimkit::Spec Grid1200(uint16_t raw) {
    odimkit::Spec s;
    s.rows = s.ysize = 1200, s.cols = s.xsize = 1100;
    s.chunk_rows = 1200, s.chunk_cols = 1100, s.deflate = true;
    s.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802 +units=m";
    UpperLeft(1200, 1100, 5, s.ul_lon, s.ul_lat);
    s.value = [raw](uint64_t, uint64_t) { return raw; };
    return s;
}

TEST(BatchOdim, DwdHdfRwGivesTheGridOfTheBinaryRwOfItsSizeAndItsCells) {
    testkit::TempDir out;
    testkit::Result r = batchkit::Run({"-q", "--counts", "-o", out.path(), kHdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Ascii a = ReadAscii(out / kHdfGrid);
    // The header of the binary 1200 x 1100 WGS 84 grid (RV, RE, WN).
    EXPECT_EQ(a.header, (std::vector<std::string>{"NCOLS 1100", "NROWS 1200", "XLLCORNER -543,6968",
                                                   "YLLCORNER -4822,0889", "CELLSIZE 1", "NODATA_VALUE -2500"}));
    EXPECT_EQ(testkit::ReadFile(out / "raa01-rw_10000-latest-dwd---asc.prj"),
              testkit::ReadFile(kData + "/radolan/wgs84.prj"));
    ASSERT_EQ(a.cells.size(), 1200u * 1100u);
    // Cells read by hand with h5py: raw 65535 (nodata), 0 (undetect), 158, 1, 3; gain 0.1.
    struct Cell {
        int row, col;
        const char *raw, *physical;
    };
    const Cell cells[] = {{0, 0, "-2500", ""}, {600, 550, "0", "0"}, {1101, 372, "158", "15.8"},
                          {136, 1059, "1", "0.1"}, {787, 644, "3", "0.3"}};
    for (const Cell& c : cells) EXPECT_EQ(a.At(c.row, c.col), c.raw) << c.row << " " << c.col;
    size_t nodata = 0;
    long sum = 0;
    for (const std::string& v : a.cells) v == "-2500" ? ++nodata : sum += std::atol(v.c_str());
    EXPECT_EQ(nodata, 574637u);
    EXPECT_EQ(sum, 3038839);

    testkit::TempDir physical;
    r = batchkit::Run({"-q", "--physical", "-o", physical.path(), kHdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Ascii p = ReadAscii(physical / kHdfGrid);
    std::string nodata_text = p.header[5].substr(p.header[5].find(' ') + 1);
    for (const Cell& c : cells) {
        if (*c.physical == '\0')
            EXPECT_EQ(p.At(c.row, c.col), nodata_text);
        else
            EXPECT_EQ(std::strtod(p.At(c.row, c.col).c_str(), nullptr), std::strtod(c.physical, nullptr))
                << c.row << " " << c.col << " " << p.At(c.row, c.col);
    }

    // The same file as a member of an archive: the same grid.
    testkit::TempDir tar, member_out;
    testkit::WriteFile(tar / "rw.tar", batchkit::Tar({{"hdf/raa01-rw_10000-latest-dwd---bin.hdf5", testkit::ReadFile(kHdf)}}));
    r = batchkit::Run({"-q", "--counts", "-o", member_out.path(), tar / "rw.tar"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testkit::ReadFile(member_out / kHdfGrid), testkit::ReadFile(out / kHdfGrid));
}

// GDAL's own reading of the HDF5 file and its reading of our GeoTIFF put
// the grid in the same place, to 1 m.
TEST(BatchOdim, GeoTiffOfTheHdfIsWhereGdalPutsTheHdfItself) {
    GDALAllRegister();
    testkit::TempDir out;
    testkit::Result r = batchkit::Run({"-q", "--format", "GTiff", "-o", out.path(), kHdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string tif;
    for (const std::string& name : out.Names())
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tif") tif = out / name;
    ASSERT_FALSE(tif.empty()) << testing::PrintToString(out.Names());
    GDALDatasetH ours = GDALOpen(tif.c_str(), GA_ReadOnly);
    GDALDatasetH theirs = GDALOpen(kHdf.c_str(), GA_ReadOnly);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    double t[6], h[6];
    ASSERT_EQ(GDALGetGeoTransform(ours, t), CE_None);
    ASSERT_EQ(GDALGetGeoTransform(theirs, h), CE_None);
    OGRSpatialReferenceH ours_srs = OSRNewSpatialReference(GDALGetProjectionRef(ours));
    OGRSpatialReferenceH theirs_srs = OSRNewSpatialReference(GDALGetProjectionRef(theirs));
    OSRSetAxisMappingStrategy(ours_srs, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(theirs_srs, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH to_ours = OCTNewCoordinateTransformation(theirs_srs, ours_srs);
    ASSERT_NE(to_ours, nullptr);
    // Both corners of the file's upper row and the lower-right one, from
    // GDAL's geotransform of the HDF5 (metres) to ours (kilometres).
    const double corners[][2] = {{0, 0}, {1100, 0}, {1100, 1200}};
    for (const auto& c : corners) {
        double x = h[0] + c[0] * h[1] + c[1] * h[2], y = h[3] + c[0] * h[4] + c[1] * h[5];
        ASSERT_TRUE(OCTTransform(to_ours, 1, &x, &y, nullptr));
        double ox = t[0] + c[0] * t[1] + c[1] * t[2], oy = t[3] + c[0] * t[4] + c[1] * t[5];
        EXPECT_NEAR(x, ox, 0.001) << c[0] << " " << c[1];
        EXPECT_NEAR(y, oy, 0.001) << c[0] << " " << c[1];
    }
    EXPECT_EQ(GDALGetRasterXSize(ours), 1100);
    EXPECT_EQ(GDALGetRasterYSize(ours), 1200);
    // Cells as in the file: raw where it holds a value.
    GDALRasterBandH band = GDALGetRasterBand(ours, 1), file_band = GDALGetRasterBand(theirs, 1);
    std::vector<double> a(1100 * 1200), b(1100 * 1200);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 1100, 1200, a.data(), 1100, 1200, GDT_Float64, 0, 0), CE_None);
    ASSERT_EQ(GDALRasterIO(file_band, GF_Read, 0, 0, 1100, 1200, b.data(), 1100, 1200, GDT_Float64, 0, 0), CE_None);
    size_t wrong = 0;
    for (size_t k = 0; k < a.size(); ++k) wrong += b[k] == 65535 ? a[k] != -2500 : a[k] != b[k];
    EXPECT_EQ(wrong, 0u);
    OCTDestroyCoordinateTransformation(to_ours);
    OSRRelease(ours_srs);
    OSRRelease(theirs_srs);
    GDALClose(ours);
    GDALClose(theirs);
}

// A binary RW on the same grid, 1200 x 1100 of format version 5, all cells `word`.
std::string BinaryRw1200(const std::string& dhm, uint16_t word) {
    return batchkit::Composite(
        {.time = "2509" + dhm, .version = 5, .rows = 1200, .cols = 1100, .sites = "boo,ros", .word = word});
}

TEST(BatchOdim, ACubeTakesBinaryAndHdfCompositesOfTheSameProductAndGrid) {
    GDALAllRegister();
    testkit::TempDir in, out;
    testkit::WriteFile(in / "raa01-rw_10000-2509220440-dwd---bin", BinaryRw1200("220440", 7));
    std::string cube = out / "rw.nc";
    testkit::Result r =
        batchkit::Run({"-q", "--stack", cube, in / "raa01-rw_10000-2509220440-dwd---bin", kHdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    GDALDatasetH ds = GDALOpen(("NETCDF:\"" + cube + "\":RW").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALGetRasterCount(ds), 2);
    // The binary one first (04:40), then the HDF5 one (05:40).
    std::vector<double> v(1100 * 1200);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 1100, 1200, v.data(), 1100, 1200, GDT_Float64, 0,
                           0),
              CE_None);
    EXPECT_EQ(v[0], 7);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 2), GF_Read, 0, 0, 1100, 1200, v.data(), 1100, 1200, GDT_Float64, 0,
                           0),
              CE_None);
    EXPECT_EQ(v[1101 * 1100 + 372], 158);
    EXPECT_EQ(v[600 * 1100 + 550], 0);
    GDALClose(ds);
}

// A sum of a binary step (04:40) and the HDF5 one (05:40) of the same
// product and grid is the sum of their own physical cells, NoData where
// either has none.
TEST(BatchOdim, ASumTakesBinaryAndHdfStepsAlike) {
    testkit::TempDir in, steps, sum;
    const std::string binary = in / "raa01-rw_10000-2509220440-dwd---bin";
    testkit::WriteFile(binary, BinaryRw1200("220440", 7));
    testkit::Result r = batchkit::Run({"-q", "--physical", "-o", steps.path(), binary, kHdf});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = batchkit::Run({"-q", "--sum", "2h", "--align", "05:40", "-o", sum.path(), kHdf, binary});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cells = [](const std::string& path) {
        std::istringstream text(testkit::ReadFile(path));
        std::vector<std::string> v;
        for (std::string word; text >> word;) v.push_back(word);
        return std::vector<std::string>(v.begin() + 12, v.end());
    };
    auto a = cells(steps / "raa01-rw_10000-2509220440-dwd---asc.asc"), b = cells(steps / kHdfGrid);
    auto total = cells(sum / "RW-sum2h-202509220540.asc");
    ASSERT_EQ(total.size(), 1200u * 1100u);
    ASSERT_EQ(a.size(), total.size());
    ASSERT_EQ(b.size(), total.size());
    size_t wrong = 0, valued = 0;
    for (size_t k = 0; k < total.size(); ++k) {
        if (a[k] == "-9999" || b[k] == "-9999") {
            wrong += total[k] != "-9999";
            continue;
        }
        ++valued;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.1f", std::strtod(a[k].c_str(), nullptr) + std::strtod(b[k].c_str(), nullptr));
        wrong += total[k] != expected;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(valued, 700000u);  // the HDF5 file has no data beyond the radars
}

// An 8-bit reflectivity (gain 0.5, offset -32) on the 900 x 900 sphere
// grid: the binary grid's header; cells raw (physical values below 0 have
// no place in the cell rule), physical in dBZ.
TEST(BatchOdim, ReflectivityOnTheSphereGridHoldsTenthsOfDbz) {
    odimkit::Spec s;
    s.rows = s.cols = 900, s.ysize = s.xsize = 900;
    s.cells = odimkit::Cells::U8, s.quantity = "DBZH", s.prodname = "";
    s.gain = 0.5, s.offset = -32, s.nodata = 255, s.undetect = 0;
    s.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6370040 +b=6370040 +x_0=0 +y_0=0 +units=m";
    UpperLeft(900, 900, 3, s.ul_lon, s.ul_lat);
    testkit::TempDir in, out, physical;
    testkit::WriteFile(in / "dbzh.h5", Bytes(odimkit::Make(s)));
    testkit::Result r = batchkit::Run({"-q", "--counts", "-o", out.path(), in / "dbzh.h5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Ascii a = ReadAscii(out / "dbzh.asc");
    EXPECT_EQ(a.header, (std::vector<std::string>{"NCOLS 900", "NROWS 900", "XLLCORNER -523,4622",
                                                   "YLLCORNER -4658,645", "CELLSIZE 1", "NODATA_VALUE -2500"}));
    r = batchkit::Run({"-q", "--physical", "-o", physical.path(), in / "dbzh.h5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Ascii p = ReadAscii(physical / "dbzh.asc");
    // Raw r * 100 + c modulo 256: (1, 0) 100 -> 18 dBZ; (0, 10) 10 -> -27 dBZ;
    // (2, 55) 255 nodata; (0, 0) 0 undetect, the value 0, which the
    // transform makes -32 dBZ (nothing detected: below any echo).
    EXPECT_EQ(a.At(1, 0), "100");
    EXPECT_EQ(a.At(0, 10), "10");
    EXPECT_EQ(a.At(2, 55), "-2500");
    EXPECT_EQ(a.At(0, 0), "0");
    EXPECT_EQ(std::strtod(p.At(1, 0).c_str(), nullptr), 18);
    EXPECT_EQ(std::strtod(p.At(0, 10).c_str(), nullptr), -27);
    EXPECT_EQ(std::strtod(p.At(0, 0).c_str(), nullptr), -32);
    EXPECT_EQ(p.At(2, 55), p.header[5].substr(p.header[5].find(' ') + 1));
}

// HDF5 files that are not composites of ours, or damaged: refused or
// failed with their reason, nothing written.
TEST(BatchOdim, DamagedOrForeignHdfFilesAreRefusedAndWriteNothing) {
    std::string real = testkit::ReadFile(kHdf);
    odimkit::Spec small;  // 7 x 5
    odimkit::Spec off = small;  // the real grid, its corner 0.002 degrees east
    off.rows = off.ysize = 1200, off.cols = off.xsize = 1100, off.write_cells = false;
    off.chunk_rows = 1200, off.chunk_cols = 1100, off.deflate = true;
    off.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802 +units=m";
    UpperLeft(1200, 1100, 5, off.ul_lon, off.ul_lat);
    off.ul_lon += 0.002;
    odimkit::Spec skewed = off;  // another projection
    UpperLeft(1200, 1100, 5, skewed.ul_lon, skewed.ul_lat);
    skewed.projdef = "+proj=stere +lat_0=90 +lat_ts=61 +lon_0=10 +a=6378137 +b=6356752.3142451802 +units=m";
    odimkit::Spec volume = small;
    volume.object = "PVOL";
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"cut", real.substr(0, real.size() / 3), "HDF5: "},
        {"a grid of no RADOLAN size", Bytes(odimkit::Make(small)), "HDF5: grid 7x5 on WGS 84: not a RADOLAN grid"},
        {"off the RADOLAN grid", Bytes(odimkit::Make(off)), "HDF5: grid 1200x1100 on WGS 84: lower-left corner"},
        {"another projection", Bytes(odimkit::Make(skewed)), "not RADOLAN's polar stereographic plane"},
        {"a polar volume", Bytes(odimkit::Make(volume)), "HDF5: ODIM object PVOL: not a Cartesian product"},
    };
    for (const Case& c : cases) {
        testkit::TempDir in, out;
        testkit::WriteFile(in / "x.h5", c.bytes);
        testkit::Result r = batchkit::Run({"-o", out.path(), in / "x.h5"});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(out.Names().empty()) << c.what;
    }
}

// An offset with a gain that is no power of ten, and an offset of half a
// unit, on grids with values below 0 (which keep the raw cells and the
// file's transform): each value in the ASCII grid and the series, and (for
// the first) the GeoTIFF's and the cube's by their scale and offset, is
// the file's gain x raw + offset.
TEST(BatchOdim, AnOffsetAndItsHalfUnitAreKeptInEveryOutput) {
    GDALAllRegister();
    const batch::Georef& g = *batch::FindGeoref(1200, 1100, 5);
    struct Case {
        double gain, offset;
        uint16_t raw, low;  // everywhere, and in the south-western cell
        const char *text, *low_text;
        double value, low_value;
        bool gdal;
    } cases[] = {{0.1, -32, 500, 100, "18.0", "-22.0", 18, -22, true},
                 {1, -32.5, 100, 20, "67.5", "-12.5", 67.5, -12.5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        odimkit::Spec s = Grid1200(c.raw);
        s.value = [&c](uint64_t r, uint64_t col) { return r == 1199 && col == 0 ? c.low : c.raw; };
        s.gain = c.gain, s.offset = c.offset, s.quantity = "DBZH", s.prodname = "";
        testkit::TempDir dir;
        testkit::WriteFile(dir / "x.h5", Bytes(odimkit::Make(s)));
        testkit::WriteFile(dir / "p.csv", "id,x,y\na," + std::to_string(g.xll_km + 600.5) + "," +
                                              std::to_string(g.yll_km + 300.5) + "\n");
        testkit::Result r = testkit::RunShell({.cwd = dir.path()},
                                              "$REGNOLT_BATCH -q --physical -o asc --points p.csv --series - x.h5" +
                                                  std::string(c.gdal ? " && $REGNOLT_BATCH -q --format GTiff -o tif x.h5 && "
                                                                       "$REGNOLT_BATCH -q --stack cube.nc x.h5"
                                                                     : ""));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        Ascii a = ReadAscii(dir / "asc/x.asc");
        ASSERT_EQ(a.cells.size(), 1200u * 1100u);
        EXPECT_EQ(a.At(0, 0), c.text);
        EXPECT_EQ(a.At(1199, 1099), c.text);
        EXPECT_EQ(a.At(1199, 0), c.low_text);
        EXPECT_EQ(r.out, std::string("time,id,value\n2025-10-23T10:50Z,a,") + c.text + "\n");
        if (!c.gdal) continue;
        for (const std::string& file : {dir / "tif/x.tif", "NETCDF:\"" + dir / "cube.nc" + "\":DBZH"}) {
            GDALDatasetH d = GDALOpen(file.c_str(), GA_ReadOnly);
            ASSERT_NE(d, nullptr) << file;
            GDALRasterBandH band = GDALGetRasterBand(d, 1);
            double scale = GDALGetRasterScale(band, nullptr), offset = GDALGetRasterOffset(band, nullptr);
            // The cube's rows may run from the south: the row of the low cell tells.
            double first = 0, last = 0, cell = 0;
            ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 1, 1, &first, 1, 1, GDT_Float64, 0, 0), CE_None);
            ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 1199, 1, 1, &last, 1, 1, GDT_Float64, 0, 0), CE_None);
            ASSERT_EQ(GDALRasterIO(band, GF_Read, 10, 10, 1, 1, &cell, 1, 1, GDT_Float64, 0, 0), CE_None);
            EXPECT_NEAR(cell * scale + offset, c.value, 1e-6) << file;
            EXPECT_NEAR(std::min(first, last) * scale + offset, c.low_value, 1e-6) << file;
            GDALClose(d);
        }
    }
}

}  // namespace
