// The areas of --areas: polygons read from vector files through the GDAL
// module (written here with OGR, in several coordinate systems), and the
// weights of the cells they cover, against figures worked out apart: shapes
// laid out in cell units of the plane, turned into degrees by PROJ's
// inverse from the projection's own definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <proj.h>

#include "batch/analysis/areas.h"
#include "batch/output/modules.h"
#include "testkit.h"

namespace {

using batch::Area;
using batch::AreaPolygon;
using batch::CellWeight;
using batch::EarthModel;
using batch::LonLat;
using testkit::TempDir;

// Columns run along u and rows along v, so the cell in row 20 and column 10 is the square from u
// 10 to 11 and from v 20 to 21.
struct Xy {
    double u, v;  // in cells from the grid's lower-left corner
};
using Ring = std::vector<Xy>;

// Degrees keeps a reference to the entry returned here, so the entry has to outlive it. The 900
// columns are also what Cell() and Text() count with.
const batch::Georef& Grid(EarthModel model) { return *batch::FindGeoref(900, 900, model == EarthModel::Sphere ? 3 : 5); }

const char* Name(EarthModel model) { return model == EarthModel::Sphere ? "sphere" : "WGS 84"; }

// Plane to degrees, by PROJ's inverse of the projection as DWD defines it.
class Degrees {
public:
    explicit Degrees(EarthModel model) : g_(Grid(model)) {
        ctx_ = proj_context_create();
        // The projection works in km, so the plane coordinates that Of() forms from xll_km, yll_km
        // and cell_km go in without a conversion.
        pj_ = proj_create(ctx_, model == EarthModel::Sphere
                                    ? "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +R=6370040 +units=km"
                                    : "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84 +units=km");
    }
    ~Degrees() {
        // The projection was created in the context and has to go before it.
        proj_destroy(pj_);
        proj_context_destroy(ctx_);
    }
    // The object owns two raw PROJ handles; a copy would destroy them a second time.
    Degrees(const Degrees&) = delete;
    Degrees& operator=(const Degrees&) = delete;

    // Cell units are first scaled and shifted into the plane: u 10 lies ten cell widths east of
    // xll_km. PROJ's inverse then gives longitude and latitude in radians, hence the conversion to
    // degrees.
    LonLat Of(Xy p) const {
        PJ_COORD c = proj_coord(g_.xll_km + p.u * g_.cell_km, g_.yll_km + p.v * g_.cell_km, 0, 0);
        PJ_COORD ll = proj_trans(pj_, PJ_INV, c);
        return {proj_todeg(ll.lp.lam), proj_todeg(ll.lp.phi)};
    }
    // Keeps the order of the points and does not repeat the first one at the end; Wkt() closes its
    // rings itself.
    std::vector<LonLat> Of(const Ring& ring) const {
        std::vector<LonLat> out;
        for (Xy p : ring) out.push_back(Of(p));
        return out;
    }

private:
    const batch::Georef& g_;
    PJ_CONTEXT* ctx_;
    PJ* pj_;
};

// A rectangle in cell units, anticlockwise unless `clockwise`.
Ring Box(double u0, double v0, double u1, double v1, bool clockwise = false) {
    Ring r = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
    if (clockwise) r = {{u0, v0}, {u0, v1}, {u1, v1}, {u1, v0}};
    return r;
}

// An area of polygons, each its rings in cell units.
Area AreaOf(const Degrees& d, const std::vector<std::vector<Ring>>& polygons) {
    // The first ring of a polygon is its outline and the later ones are its holes, while an island
    // in a hole is a polygon of its own.
    Area a;
    a.id = "a";
    for (const auto& rings : polygons) {
        AreaPolygon p;
        for (const Ring& r : rings) p.rings.push_back(d.Of(r));
        a.polygons.push_back(p);
    }
    return a;
}

// Cells are numbered row by row from the south-west corner: row 20, column 10 is 20 * 900 + 10 =
// 18010. Text() takes the number apart again with / and %.
uint32_t Cell(int row, int col) { return static_cast<uint32_t>(row * 900 + col); }

std::string Text(const std::vector<CellWeight>& w) {
    std::string s;
    char item[64];
    for (const CellWeight& c : w) {
        std::snprintf(item, sizeof item, "(%u %u) %.15g; ", c.cell / 900, c.cell % 900, c.weight);
        s += item;
    }
    return s;
}

// `got` as `want`, each weight within `tolerance`; with `slivers`, cells of
// `got` below the tolerance are passed over.
void ExpectWeights(std::vector<CellWeight> got, const std::vector<CellWeight>& want, double tolerance,
                   const std::string& what, bool slivers = false) {
    // `got` is a copy, so cells can be dropped from it. A cell dropped although it was wanted
    // still fails, through the count below.
    if (slivers) std::erase_if(got, [tolerance](const CellWeight& w) { return w.weight < tolerance; });
    // The loop indexes `want` by the positions of `got`, so differing sizes have to stop here. The
    // ASSERT leaves only this function; the calling test goes on with its next case.
    ASSERT_EQ(got.size(), want.size()) << what << ": " << Text(got);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].cell, want[i].cell) << what << ": " << Text(got);
        EXPECT_NEAR(got[i].weight, want[i].weight, tolerance) << what << ": " << Text(got);
    }
}

// Shapes whose weights are known by hand, on both earth models: whole cells
// come out exactly 1, the cut ones exactly their share.
TEST(BatchAreas, WeighsShapesOfKnownShares) {
    struct Case {
        const char* what;
        std::vector<std::vector<Ring>> polygons;
        std::vector<CellWeight> want;
    };
    // The wanted cells stand in ascending order, because ExpectWeights compares them position by
    // position. In the quarters and halves case the box covers u 10.5 to 12.5 and v 20.5 to 21.5:
    // cell (20, 10) gets 0.5 * 0.5 = 0.25 and cell (20, 11) gets 1 * 0.5 = 0.5. In the island case
    // the hole takes 0.25 from each corner cell and 0.5 from each cell between them; it takes all
    // of the middle cell, which the second polygon gives back.
    const std::vector<Case> cases = {
        {"a square of exactly 4 cells",
         {{Box(10, 20, 12, 22)}},
         {{Cell(20, 10), 1}, {Cell(20, 11), 1}, {Cell(21, 10), 1}, {Cell(21, 11), 1}}},
        {"the same square clockwise", {{Box(10, 20, 12, 22, true)}},
         {{Cell(20, 10), 1}, {Cell(20, 11), 1}, {Cell(21, 10), 1}, {Cell(21, 11), 1}}},
        {"a square over halves of 4 cells",
         {{Box(10.5, 20, 11.5, 22)}},
         {{Cell(20, 10), 0.5}, {Cell(20, 11), 0.5}, {Cell(21, 10), 0.5}, {Cell(21, 11), 0.5}}},
        {"a square over quarters and halves",
         {{Box(10.5, 20.5, 12.5, 21.5)}},
         {{Cell(20, 10), 0.25}, {Cell(20, 11), 0.5}, {Cell(20, 12), 0.25},
          {Cell(21, 10), 0.25}, {Cell(21, 11), 0.5}, {Cell(21, 12), 0.25}}},
        {"a triangle cut by the diagonals of cells",
         {{{{30, 40}, {32, 40}, {30, 42}}}},
         {{Cell(40, 30), 1}, {Cell(40, 31), 0.5}, {Cell(41, 30), 0.5}}},
        {"a hole of whole cells, run the same way as the outline",
         {{Box(100, 100, 103, 103), Box(101, 101, 102, 102)}},
         {{Cell(100, 100), 1}, {Cell(100, 101), 1}, {Cell(100, 102), 1}, {Cell(101, 100), 1},
          {Cell(101, 102), 1}, {Cell(102, 100), 1}, {Cell(102, 101), 1}, {Cell(102, 102), 1}}},
        {"a hole over quarters of 4 cells, run the other way",
         {{Box(100, 100, 102, 102), Box(100.5, 100.5, 101.5, 101.5, true)}},
         {{Cell(100, 100), 0.75}, {Cell(100, 101), 0.75}, {Cell(101, 100), 0.75}, {Cell(101, 101), 0.75}}},
        {"a multipolygon: parts apart add their cells, either way round",
         {{Box(200, 300, 201, 301)}, {Box(500.5, 300, 501, 301, true)}},
         {{Cell(300, 200), 1}, {Cell(300, 500), 0.5}}},
        {"a multipolygon: parts side by side in one cell",
         {{Box(200, 300, 200.25, 301)}, {Box(200.25, 300, 200.75, 301, true)}},
         {{Cell(300, 200), 0.75}}},
        {"an island in the hole of an outline",
         {{Box(100, 100, 103, 103), Box(100.5, 100.5, 102.5, 102.5)}, {Box(101, 101, 102, 102)}},
         {{Cell(100, 100), 0.75}, {Cell(100, 101), 0.5}, {Cell(100, 102), 0.75}, {Cell(101, 100), 0.5},
          {Cell(101, 101), 1}, {Cell(101, 102), 0.5}, {Cell(102, 100), 0.75}, {Cell(102, 101), 0.5},
          {Cell(102, 102), 0.75}}},
        {"over the south-west corner of the grid: only what is on it", {{Box(-1.5, -1, 1, 0.5)}},
         {{Cell(0, 0), 0.5}}},
        {"over the north-east corner", {{Box(899.5, 899, 902, 903)}}, {{Cell(899, 899), 0.5}}},
        {"beside the grid: no cell", {{Box(-5, 10, -1, 20)}}, {}},
        {"a ring of no area", {{{{5, 5}, {6, 6}, {7, 7}}}}, {}},
    };
    for (EarthModel model : {EarthModel::Sphere, EarthModel::Wgs84}) {
        Degrees d(model);
        for (const Case& k : cases)
            ExpectWeights(batch::AreaWeights(AreaOf(d, k.polygons), Grid(model)), k.want, 1e-9,
                          std::string(Name(model)) + ", " + k.what);
    }
    // Whole cells are exactly 1, not 1 less some noise.
    Degrees d(EarthModel::Wgs84);
    // The tolerance of 1e-9 in the loop above would let such noise pass, so this compares for
    // equality.
    for (const CellWeight& w : batch::AreaWeights(AreaOf(d, {{Box(10, 20, 12, 22)}}), Grid(EarthModel::Wgs84)))
        EXPECT_EQ(w.weight, 1.0);
}

// Whether `p` is inside the rings (even-odd), for sampling.
bool Inside(const std::vector<Ring>& rings, Xy p) {
    // Counts the edges that a ray from p towards greater u crosses, flipping `in` at each.
    // Comparing both ends with the same > counts a vertex at the height of p once for an edge
    // chain passing through it, and it skips level edges, so the division never meets zero. A
    // point in a hole crosses the outline and the hole an odd number of times each and ends up
    // outside.
    bool in = false;
    for (const Ring& r : rings)
        for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
            if ((r[i].v > p.v) != (r[j].v > p.v) &&
                p.u < (r[j].u - r[i].u) * (p.v - r[i].v) / (r[j].v - r[i].v) + r[i].u)
                in = !in;
    return in;
}

double Shoelace(const Ring& r) {
    // The sign follows the direction of the ring, positive for anticlockwise: Box(0, 0, 1, 1) sums
    // to 2 and gives 1, the same box clockwise gives -1. Callers that want the size take the
    // absolute value.
    double twice = 0;
    for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) twice += r[j].u * r[i].v - r[i].u * r[j].v;
    return twice / 2;
}

// A star of `points` spikes round (u, v), the radii from r0 to r1: far from convex.
Ring Star(double u, double v, double r0, double r1, int points, int per_edge) {
    Ring ring;
    const double pi = std::acos(-1.0);
    // Each of the 2 * points edges between a tip and a notch gives per_edge vertices, so 7 points
    // with 5 per edge make 70.
    for (int i = 0; i < 2 * points * per_edge; ++i) {
        // Even edges run from a tip at r1 to a notch at r0, odd ones back out to the next tip.
        // With 7 points the last edge, k = 13, ends at the angle 2 pi, where the first began.
        int k = i / per_edge;
        // Runs over 0, 0.2, 0.4, 0.6 and 0.8 for 5 vertices per edge. It never reaches 1, since
        // that point is the first of the next edge and would come twice.
        double f = static_cast<double>(i % per_edge) / per_edge;
        double a0 = pi * k / points, a1 = pi * (k + 1) / points;
        double ra = k % 2 == 0 ? r1 : r0, rb = k % 2 == 0 ? r0 : r1;
        Xy p0{u + ra * std::cos(a0), v + ra * std::sin(a0)}, p1{u + rb * std::cos(a1), v + rb * std::sin(a1)};
        ring.push_back({p0.u + f * (p1.u - p0.u), p0.v + f * (p1.v - p0.v)});
    }
    return ring;
}

// A star with a hole, each cell's weight against the share of a fine
// lattice of points inside it, and all weights against the area.
TEST(BatchAreas, WeightsOfAStarWithAHoleMatchSamplingAndItsArea) {
    Ring outline = Star(400.3, 500.6, 2.2, 6.1, 7, 5);
    Ring hole = Box(399.2, 499.7, 401.9, 501.4, true);
    // The hole runs clockwise, so its signed area is negative and both sizes are taken first.
    // Subtracting them is right because the hole lies wholly inside the star: its farthest corner
    // is about 1.84 cells from the centre, less than the inner radius of 2.2.
    double area = std::fabs(Shoelace(outline)) - std::fabs(Shoelace(hole));
    for (EarthModel model : {EarthModel::Sphere, EarthModel::Wgs84}) {
        Degrees d(model);
        std::vector<CellWeight> w = batch::AreaWeights(AreaOf(d, {{outline, hole}}), Grid(model));
        ASSERT_FALSE(w.empty());
        double sum = 0;
        for (size_t i = 0; i < w.size(); ++i) {
            sum += w[i].weight;
            EXPECT_GT(w[i].weight, 0);
            EXPECT_LE(w[i].weight, 1);
            if (i > 0) {
                // Strictly ascending cells also rule out a cell listed twice. The walk through `w`
                // in the sampling below depends on this order.
                EXPECT_LT(w[i - 1].cell, w[i].cell);
            }
        }
        // Vertices are taken to 2^-20 of a cell.
        EXPECT_NEAR(sum, area, 1e-4) << Name(model);
        // The lattice and the rings are both in cell units, so the sampled shares are the same for
        // either model, and they are worked out for WGS 84 alone.
        if (model == EarthModel::Sphere) continue;
        // 60 x 60 points in each cell of the star's box.
        size_t next = 0;
        // The star reaches 6.1 cells from (400.3, 500.6), that is from u 394.2 to 406.4 and from v
        // 494.5 to 506.7. Rows 494 to 506 and columns 394 to 406 therefore hold all of it.
        for (int row = 494; row < 507; ++row)
            for (int col = 394; col < 407; ++col) {
                // Each point sits in the middle of its lattice square, half a step off the cell's
                // edges, so a whole cell counts exactly 3600.
                int in = 0;
                for (int i = 0; i < 60; ++i)
                    for (int j = 0; j < 60; ++j) in += Inside({outline, hole}, {col + (j + 0.5) / 60, row + (i + 0.5) / 60});
                double weight = 0;
                // `next` moves through `w` in step with the cells visited here, row by row. A cell
                // missing from `w` keeps the weight 0 and passes only if hardly any of its points
                // are inside.
                if (next < w.size() && w[next].cell == Cell(row, col)) weight = w[next++].weight;
                EXPECT_NEAR(weight, in / 3600.0, 0.02) << "row " << row << " col " << col;
            }
        // A listed cell outside the box is never matched, so `next` would stay on it and end short
        // of the size.
        EXPECT_EQ(next, w.size()) << Name(model) << ": cells outside the star's box";
    }
}

// The vector files of the tests, written with OGR.
struct Field {
    const char* name;
    OGRFieldType type;
};
// The values stand in the order of the layer's fields and are text whatever the field's type.
struct Feature {
    std::vector<std::optional<std::string>> values;  // one per field; none is null
    std::string wkt;                                 // "" for no geometry
};
// The default type suits plain polygons. A layer of mixed or other geometries needs wkbUnknown,
// and wkbNone makes a table without geometry.
struct Layer {
    std::string name;
    std::vector<Field> fields;
    std::vector<Feature> features;
    OGRwkbGeometryType type = wkbPolygon;
};

// Writes `layers` into `path` by `driver`, in EPSG `epsg` (0: no system).
void WriteVector(const std::string& path, const char* driver, int epsg, const std::vector<Layer>& layers) {
    // Registering the drivers again does no harm, so each call does it for itself. A failing
    // ASSERT below returns from this helper only, and the calling test goes on.
    GDALAllRegister();
    // A raster size of 0 x 0, no bands and an unknown data type are how GDAL is asked for a
    // dataset of vectors only.
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr) << path;
    OGRSpatialReferenceH srs = nullptr;
    if (epsg != 0) {
        srs = OSRNewSpatialReference(nullptr);
        ASSERT_EQ(OSRImportFromEPSG(srs, epsg), OGRERR_NONE);
        // The WKT texts put longitude or easting first, while EPSG defines 4326 with latitude
        // first. Without this setting the layer's system and its coordinates could be taken in
        // different orders.
        OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    }
    for (const Layer& l : layers) {
        OGRLayerH layer = GDALDatasetCreateLayer(ds, l.name.c_str(), srs, l.type, nullptr);
        ASSERT_NE(layer, nullptr) << path;
        for (const Field& f : l.fields) {
            OGRFieldDefnH fd = OGR_Fld_Create(f.name, f.type);
            ASSERT_EQ(OGR_L_CreateField(layer, fd, TRUE), OGRERR_NONE);
            // The layer has made its own field from the definition, which still belongs to this
            // function.
            OGR_Fld_Destroy(fd);
        }
        for (const Feature& f : l.features) {
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            for (size_t i = 0; i < f.values.size(); ++i) {
                // OGR converts the text to the field's type, so "17" becomes the integer 17 in an
                // integer field. A null is set explicitly, which is not the same as an empty
                // string.
                if (f.values[i])
                    OGR_F_SetFieldString(feature, static_cast<int>(i), f.values[i]->c_str());
                else
                    OGR_F_SetFieldNull(feature, static_cast<int>(i));
            }
            if (!f.wkt.empty()) {
                OGRGeometryH g = nullptr;
                // OGR moves the pointer it is given past the text it has parsed, so it gets a
                // local one and `f.wkt` stays as it is.
                char* text = const_cast<char*>(f.wkt.c_str());
                ASSERT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &g), OGRERR_NONE) << f.wkt;
                // The feature takes over the geometry and frees it with itself; destroying `g`
                // here as well would free it twice.
                OGR_F_SetGeometryDirectly(feature, g);
            }
            ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
            OGR_F_Destroy(feature);
        }
    }
    if (srs != nullptr) OSRRelease(srs);
    // Closing writes out what the driver still holds, so the file can be read only after this.
    GDALClose(ds);
}

// The polygon of `polygons` (rings in cell units of the WGS 84 grid) as WKT
// in EPSG `epsg`, by PROJ from the degrees.
std::string Wkt(const std::vector<std::vector<Ring>>& polygons, int epsg) {
    // The text nests one pair of brackets per polygon and one per ring: a single box becomes
    // POLYGON ((x y,...)), and several polygons get one more pair round them all.
    Degrees d(EarthModel::Wgs84);
    PJ_CONTEXT* ctx = proj_context_create();
    // The degrees from Degrees::Of() are already the coordinates of 4326, so that system needs no
    // transformation and `to` stays null.
    PJ* to = epsg == 4326 ? nullptr : proj_create_crs_to_crs(ctx, "EPSG:4326", ("EPSG:" + std::to_string(epsg)).c_str(), nullptr);
    // Makes a second transformation that takes longitude before latitude and gives easting before
    // northing, whatever order the two systems define. It is an object of its own, so both are
    // destroyed at the end.
    PJ* norm = to != nullptr ? proj_normalize_for_visualization(ctx, to) : nullptr;
    std::string wkt = polygons.size() > 1 ? "MULTIPOLYGON (" : "POLYGON ";
    char number[64];
    for (size_t p = 0; p < polygons.size(); ++p) {
        wkt += p > 0 ? ",(" : "(";
        for (size_t r = 0; r < polygons[p].size(); ++r) {
            wkt += r > 0 ? ",(" : "(";
            Ring ring = polygons[p][r];
            // WKT wants a ring to end on its first point, so a box of four corners is written with
            // five. `ring` is a copy, and the caller's rings stay open.
            ring.push_back(ring.front());
            for (size_t i = 0; i < ring.size(); ++i) {
                LonLat ll = d.Of(ring[i]);
                double x = ll.lon, y = ll.lat;
                if (norm != nullptr) {
                    PJ_COORD c = proj_trans(norm, PJ_FWD, proj_coord(ll.lon, ll.lat, 0, 0));
                    x = c.xy.x;
                    y = c.xy.y;
                }
                // Seventeen significant digits bring a double back unchanged, so the text adds no
                // error of its own to the weights.
                std::snprintf(number, sizeof number, "%s%.17g %.17g", i > 0 ? "," : "", x, y);
                wkt += number;
            }
            wkt += ")";
        }
        wkt += ")";
    }
    if (polygons.size() > 1) wkt += ")";
    // Either pointer is null for 4326, which proj_destroy accepts. The context goes last, as in
    // Degrees.
    proj_destroy(norm);
    proj_destroy(to);
    proj_context_destroy(ctx);
    return wkt;
}

const batch::ModuleEntry& Gdal() {
    // The module is opened at the first use and the entry kept for the whole run, so the tests
    // share it. A failure to open shows up in the test that came first.
    static const batch::ModuleEntry* entry = [] {
        const batch::ModuleEntry* e = nullptr;
        std::string error = batch::OpenModule(REGNOLT_BATCH_GDAL_MODULE, "gdal", e);
        EXPECT_EQ(error, "");
        return e;
    }();
    return *entry;
}

// Returns the module's error text, empty on success. The layer name moves to the end here so that
// it can have a default, while the module takes it before the areas.
std::string Read(const std::string& path, const std::string& id_field, std::vector<Area>& areas,
                 const std::string& layer = "") {
    return Gdal().read_areas(path, id_field, layer, areas);
}

// The same areas in three formats and systems come back with their ids,
// parts and holes, and weigh alike on the grid.
TEST(BatchAreas, ReadsPolygonsOfAnyFormatAndSystem) {
    // One shape for each structure that has to survive the formats: a plain polygon, one with a
    // hole, and one of two parts.
    const std::vector<std::vector<Ring>> square = {{Box(10, 20, 12, 22)}};
    const std::vector<std::vector<Ring>> holed = {{Box(100, 100, 102, 102), Box(100.5, 100.5, 101.5, 101.5, true)}};
    const std::vector<std::vector<Ring>> parts = {{Box(200, 300, 201, 301)}, {Box(500.5, 300, 501, 301)}};
    const std::vector<std::vector<CellWeight>> want = {
        {{Cell(20, 10), 1}, {Cell(20, 11), 1}, {Cell(21, 10), 1}, {Cell(21, 11), 1}},
        {{Cell(100, 100), 0.75}, {Cell(100, 101), 0.75}, {Cell(101, 100), 0.75}, {Cell(101, 101), 0.75}},
        {{Cell(300, 200), 1}, {Cell(300, 500), 0.5}},
    };
    struct Case {
        const char* file;
        const char* driver;
        int epsg;
    };
    TempDir dir;
    for (const Case& k : {Case{"areas.geojson", "GeoJSON", 4326}, Case{"areas.gpkg", "GPKG", 25832},
                          Case{"areas.shp", "ESRI Shapefile", 3035}}) {
        std::string path = dir / k.file;
        // The first string or integer field gives the ids: not the real one before it.
        Layer l{"catchments",
                {{"ratio", OFTReal}, {"code", OFTInteger}, {"name", OFTString}},
                {{{"0.5", "17", "Ems"}, Wkt(square, k.epsg)},
                 {{"0.5", "4", "Hase"}, Wkt(holed, k.epsg)},
                 {{"0.5", "23", "Vechte"}, Wkt(parts, k.epsg)}},
                wkbUnknown};
        // The layer's type is wkbUnknown because the third feature is a MULTIPOLYGON beside two
        // plain POLYGONs.
        WriteVector(path, k.driver, k.epsg, {l});
        std::vector<Area> areas;
        ASSERT_EQ(Read(path, "", areas), "") << k.file;
        ASSERT_EQ(areas.size(), 3u) << k.file;
        EXPECT_EQ(areas[0].id, "17");
        EXPECT_EQ(areas[1].id, "4");
        EXPECT_EQ(areas[2].id, "23");
        // All three formats are expected to give the same number, so features are counted from 1
        // in the order they were written.
        EXPECT_EQ(areas[1].where, path + ": feature 2");
        EXPECT_EQ(areas[1].polygons.size(), 1u) << k.file;
        EXPECT_EQ(areas[1].polygons[0].rings.size(), 2u) << k.file;
        EXPECT_EQ(areas[2].polygons.size(), 2u) << k.file;
        // The tolerance is wider than in the hand-made cases, and slivers are passed over: a
        // boundary that moved a little across a cell's edge gives the neighbour a tiny share,
        // which would otherwise upset the count.
        for (size_t i = 0; i < areas.size(); ++i) {
            // Through another system and back, boundaries move by a fraction of a millimetre.
            ExpectWeights(batch::AreaWeights(areas[i], Grid(EarthModel::Wgs84)), want[i], 1e-5,
                          std::string(k.file) + ", " + areas[i].id, true);
            // The lower-left corner of the square, east then north.
            if (i == 0) {
                // Box() starts at its lower-left corner whichever way it runs, so the first vertex
                // read has to be that point, and swapped axes would show at once. A difference of
                // 1e-7 degrees of latitude is about a centimetre.
                LonLat corner = Degrees(EarthModel::Wgs84).Of(Xy{10, 20});
                EXPECT_NEAR(areas[0].polygons[0].rings[0][0].lon, corner.lon, 1e-7) << k.file;
                EXPECT_NEAR(areas[0].polygons[0].rings[0][0].lat, corner.lat, 1e-7) << k.file;
            }
        }
        // `areas` still holds the three of the first read. Had the second read appended to them,
        // areas[2] would still be 23.
        ASSERT_EQ(Read(path, "name", areas), "") << k.file;
        EXPECT_EQ(areas[2].id, "Vechte");
    }
}

// Curved and 3-D surfaces are read as the polygons they stand for.
TEST(BatchAreas, ReadsCurvedAndThreeDimensionalSurfaces) {
    std::string square = Wkt({{Box(10, 20, 12, 22)}}, 4326);  // POLYGON ((...))
    // Leaves the bracketed rings, ((...)), which the curve and surface texts below wrap in their
    // own keywords.
    std::string rings = square.substr(std::string("POLYGON ").size());
    std::string three_d = "POLYGON Z " + rings;
    // Puts a height behind each point that a comma ends: "x y,x y" becomes "x y 5,x y". The
    // insertion moves the comma from p to p + 2, so the search goes on at p + 3; from p + 1 it
    // would find the same comma again without end.
    for (size_t p = three_d.find(','); p != std::string::npos; p = three_d.find(',', p + 3)) three_d.insert(p, " 5");
    // The last point of the ring ends at a bracket instead of a comma and gets its height here.
    three_d.insert(three_d.find(')'), " 5");
    const std::vector<CellWeight> four = {{Cell(20, 10), 1}, {Cell(20, 11), 1}, {Cell(21, 10), 1}, {Cell(21, 11), 1}};
    TempDir dir;
    std::string path = dir / "curved.gpkg";
    WriteVector(path, "GPKG", 4326,
                {{"basins",
                  {{"name", OFTString}},
                  {{{"curve"}, "CURVEPOLYGON " + rings},
                   {{"surface"}, "MULTISURFACE (" + rings + ")"},
                   {{"high"}, three_d}},
                  wkbUnknown}});
    std::vector<Area> areas;
    ASSERT_EQ(Read(path, "", areas), "");
    ASSERT_EQ(areas.size(), 3u);
    // The file is in degrees like the grid's input, so nothing is converted to another system and
    // the narrow tolerance of 1e-9 holds.
    for (const Area& a : areas)
        ExpectWeights(batch::AreaWeights(a, Grid(EarthModel::Wgs84)), four, 1e-9, a.id);
}

// --layer takes the layer named, of a file of several, and only that one.
TEST(BatchAreas, TheLayerNamedIsReadOfAFileOfSeveral) {
    const std::vector<Field> fields = {{"name", OFTString}};
    TempDir dir;
    const std::string path = dir / "two.gpkg";
    // The layers differ in their number of features as well as in their names, so reading the
    // wrong one, or both, changes the list of ids.
    WriteVector(path, "GPKG", 4326,
                {{"rivers", fields, {{{"Rhein"}, Wkt({{Box(10, 20, 12, 22)}}, 4326)}}},
                 {"lakes", fields, {{{"Mueritz"}, Wkt({{Box(30, 20, 32, 22)}}, 4326)}, {{"Chiemsee"}, Wkt({{Box(40, 20, 42, 22)}}, 4326)}}}});
    for (const auto& [layer, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"rivers", {"Rhein"}}, {"lakes", {"Mueritz", "Chiemsee"}}}) {
        std::vector<Area> areas;
        // The name is needed here: RefusesWhatGivesNoAreas shows that a file with two layers of
        // geometry is refused without one.
        ASSERT_EQ(Read(path, "", areas, layer), "") << layer;
        std::vector<std::string> got;
        for (const Area& a : areas) got.push_back(a.id);
        EXPECT_EQ(got, ids) << layer;
    }
}

// Every input that cannot give areas is refused with the file, the feature
// and the reason; nothing is returned.
TEST(BatchAreas, RefusesWhatGivesNoAreas) {
    const std::string square = Wkt({{Box(10, 20, 12, 22)}}, 4326);
    const std::vector<Field> fields = {{"name", OFTString}, {"ratio", OFTReal}};
    struct Case {
        const char* what;
        const char* file;  // written as GeoPackage unless named otherwise
        std::vector<Layer> layers;
        std::string id_field;
        std::string error;  // after "FILE: "
        // Stands last with a default, so that only the Shapefile row, which wants no system, has
        // to give it.
        int epsg = 4326;
    };
    // Each row goes wrong in one way only. Where a later feature is at fault, good ones come
    // before it, so the row also shows that areas already read are not handed back. In the row
    // with an id twice, a, b, a, the message names both feature 3 and feature 1.
    const std::vector<Case> cases = {
        {"no features", "a.gpkg", {{"basins", fields, {}}}, "", "no features in the layer basins"},
        {"no such field", "a.gpkg", {{"basins", fields, {{{"a", "1"}, square}}}}, "code",
         "no field code (fields: name, ratio)"},
        {"a field of reals", "a.gpkg", {{"basins", fields, {{{"a", "1"}, square}}}}, "ratio",
         "the field ratio holds Real values, not strings or integers"},
        {"no field to take ids from", "a.gpkg", {{"basins", {{"ratio", OFTReal}}, {{{"1"}, square}}}}, "",
         "no string or integer field to take the ids from"},
        {"a null id", "a.gpkg", {{"basins", fields, {{{"a", "1"}, square}, {{std::nullopt, "1"}, square}}}}, "",
         "feature 2: no id (name is null)"},
        {"an empty id", "a.gpkg", {{"basins", fields, {{{"", "1"}, square}}}}, "", "feature 1: an empty id (name)"},
        {"an id twice", "a.gpkg",
         {{"basins", fields, {{{"a", "1"}, square}, {{"b", "1"}, square}, {{"a", "1"}, square}}}}, "",
         "feature 3 (a): the id a again (feature 1 has it)"},
        {"no geometry", "a.gpkg", {{"basins", fields, {{{"a", "1"}, square}, {{"b", "1"}, ""}}}}, "",
         "feature 2 (b): no geometry"},
        {"a point", "a.gpkg", {{"basins", fields, {{{"a", "1"}, "POINT (9 51)"}}, wkbUnknown}}, "",
         "feature 1 (a): a Point, not a polygon"},
        {"a line", "a.gpkg", {{"basins", fields, {{{"a", "1"}, "LINESTRING (9 51,10 52)"}}, wkbUnknown}}, "",
         "feature 1 (a): a Line String, not a polygon"},
        {"an empty polygon", "a.gpkg", {{"basins", fields, {{{"a", "1"}, "POLYGON EMPTY"}}}}, "",
         "feature 1 (a): an empty Polygon"},
        {"a table without geometry", "a.gpkg", {{"codes", fields, {{{"a", "1"}, ""}}, wkbNone}}, "",
         "no layer with geometry"},
        {"two layers with geometry", "a.gpkg",
         {{"rivers", fields, {{{"a", "1"}, square}}}, {"lakes", fields, {{{"a", "1"}, square}}}}, "",
         "2 layers with geometry (rivers, lakes); choose one with --layer"},
        {"no coordinate system", "a.shp", {{"a", fields, {{{"a", "1"}, square}}}}, "",
         "the layer a has no coordinate reference system (a Shapefile without its .prj?)", 0},
    };
    for (const Case& k : cases) {
        // Most rows use the same file name, so each gets a directory of its own and never meets
        // the file of the row before.
        TempDir dir;
        std::string path = dir / k.file;
        std::string file(k.file);
        WriteVector(path, file.ends_with(".shp") ? "ESRI Shapefile" : "GPKG", k.epsg, k.layers);
        // Starts with one area in the list, so that finding it empty afterwards proves that the
        // refused read cleared it.
        std::vector<Area> areas = {Area{}};
        EXPECT_EQ(Read(path, k.id_field, areas), path + ": " + k.error) << k.what;
        EXPECT_TRUE(areas.empty()) << k.what;
    }

    // A layer named that is not there, or has no geometry: the layers that could be meant.
    {
        TempDir dir;
        const std::string path = dir / "a.gpkg";
        WriteVector(path, "GPKG", 4326,
                    {{"rivers", fields, {{{"a", "1"}, square}}}, {"codes", fields, {{{"a", "1"}, ""}}, wkbNone}});
        // The first name does not exist in the file, the second is a table without geometry; both
        // get the same message, which lists only the layer rivers.
        for (const char* layer : {"lakes", "codes"}) {
            std::vector<Area> areas = {Area{}};
            EXPECT_EQ(Read(path, "", areas, layer), path + ": no layer " + layer + " with geometry (layers with geometry: rivers)");
            EXPECT_TRUE(areas.empty());
        }
    }

    // Files that no driver reads as vectors.
    TempDir dir;
    testkit::WriteFile(dir / "areas.gpkg", "not a GeoPackage\n");
    // One path does not exist and the other holds plain text under the name of a GeoPackage.
    for (const std::string& path : {dir / "none.gpkg", dir / "areas.gpkg"}) {
        std::vector<Area> areas;
        std::string error = Read(path, "", areas);
        // Only the start of the message is compared, which leaves the reason that may follow it
        // open.
        EXPECT_TRUE(error.starts_with(path + ": cannot be read as a vector file")) << error;
    }
}

}  // namespace
