// The grids placed by the one rule against DWD's table of corners, and the
// cell layouts other than two-byte words decoded against cells worked out
// by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "batch/decode/composite.h"
#include "batch/decode/layouts.h"

namespace {

TEST(BatchGrids, EveryGridOfTheTableHasDwdsCornersToOneMetre) {
    // rows x cols, cell, lower-left corner in km on the sphere and on WGS 84
    // ("Radarkomposits - Projektionen und Gitter").
    struct Row {
        int rows, cols;
        double cell_km;
        double sphere_x, sphere_y, wgs84_x, wgs84_y;
    } table[] = {
        {900, 900, 1, -523.4622, -4658.6447, -523.6968, -4672.0889},
        {1100, 900, 1, -443.4622, -4758.6447, -443.6968, -4772.0889},
        {1200, 1100, 1, -543.4622, -4808.6447, -543.6968, -4822.0889},
        {1500, 1400, 1, -673.4622, -5008.6447, -673.6968, -5022.0889},
        {450, 450, 2, -523.4622, -4658.6447, -523.6968, -4672.0889},
        {460, 460, 2, -533.4622, -4668.6447, -533.6968, -4682.0889},
        {2400, 2400, 1, -1623.4622, -5458.6447, -1623.6968, -5472.0889},
        {4800, 4400, 0.25, -543.4622, -4808.6447, -543.6968, -4822.0889},
    };
    for (const Row& r : table) {
        for (int version : {4, 5}) {
            SCOPED_TRACE(std::to_string(r.rows) + "x" + std::to_string(r.cols) + " VS " + std::to_string(version));
            const batch::Georef* g = batch::FindGeoref(r.rows, r.cols, version);
            ASSERT_NE(g, nullptr);
            bool wgs84 = version >= 5;
            EXPECT_EQ(g->model, wgs84 ? batch::EarthModel::Wgs84 : batch::EarthModel::Sphere);
            EXPECT_EQ(g->wgs84_grid, wgs84);
            EXPECT_EQ(g->cell_km, r.cell_km);
            EXPECT_NEAR(g->xll_km, wgs84 ? r.wgs84_x : r.sphere_x, 0.001);
            EXPECT_NEAR(g->yll_km, wgs84 ? r.wgs84_y : r.sphere_y, 0.001);
            // The ASCII corner text says the same to its last digit.
            std::string x = g->xll, y = g->yll;
            for (std::string* t : {&x, &y}) {
                ASSERT_NE(t->find(','), std::string::npos) << *t;
                (*t)[t->find(',')] = '.';
            }
            EXPECT_NEAR(std::stod(x), g->xll_km, 0.00005);
            EXPECT_NEAR(std::stod(y), g->yll_km, 0.0005);
            EXPECT_EQ(batch::FindGeoref(r.rows, r.cols, version), g) << "one object per grid";
        }
    }
    // DWD's false easting and northing are the negatives of the upper-left cell centre.
    const batch::Georef* de900 = batch::FindGeoref(900, 900, 5);
    EXPECT_NEAR(de900->xll_km + 0.5, -523.196835, 0.001);
    EXPECT_NEAR(de900->yll_km + 900 - 0.5, -3772.588862, 0.001);
    const batch::Georef* de1200 = batch::FindGeoref(1200, 1100, 5);
    EXPECT_NEAR(de1200->xll_km + 0.5, -543.196835, 0.001);
    EXPECT_NEAR(de1200->yll_km + 1200 - 0.5, -3622.588862, 0.001);
}

TEST(BatchGrids, CornerTextsOfTheGridsDefinedBeforeStayAndNewOnesFollowTheirStyle) {
    struct Text {
        int rows, cols, version;
        const char *xll, *yll, *cellsize;
    } texts[] = {
        // Fixed: the 900 x 900 sphere grid's are regnolt's own.
        {900, 900, 3, "-523,4622", "-4658,645", "1"},
        {900, 900, 5, "-523,6968", "-4672,0889", "1"},
        {1100, 900, 4, "-443,4622", "-4758,645", "1"},
        {1200, 1100, 5, "-543,6968", "-4822,0889", "1"},
        // Derived from the computed corner.
        {1500, 1400, 3, "-673,4622", "-5008,6447", "1"},
        {450, 450, 3, "-523,4622", "-4658,6447", "2"},
        {460, 460, 0, "-533,4622", "-4668,6447", "2"},
        {4800, 4400, 5, "-543,6968", "-4822,0889", "0,25"},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(std::to_string(t.rows) + "x" + std::to_string(t.cols) + " VS " + std::to_string(t.version));
        const batch::Georef* g = batch::FindGeoref(t.rows, t.cols, t.version);
        ASSERT_NE(g, nullptr);
        EXPECT_STREQ(g->xll, t.xll);
        EXPECT_STREQ(g->yll, t.yll);
        EXPECT_STREQ(g->cellsize, t.cellsize);
    }
}

TEST(BatchGrids, GridsOutsideTheTableHaveNone) {
    for (auto [rows, cols] : {std::pair{100, 100}, {900, 1100}, {1400, 1500}, {0, 0}, {450, 460}})
        EXPECT_EQ(batch::FindGeoref(rows, cols, 3), nullptr) << rows << "x" << cols;
}

}  // namespace
