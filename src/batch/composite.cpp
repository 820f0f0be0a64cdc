/*
 * Checks a composite's header against its bytes and against a fixed table of grids, and attaches
 * the georeference. ReadComposite parses the header, compares the sizes, looks up the grid with
 * FindGeoref and then points the composite at its words. Nothing is copied, so the bytes must
 * outlive the composite's use of them.
 */
#include "batch/composite.h"

namespace batch {

namespace {

// The corners are given twice, as text with a decimal comma and as numbers in km; both must be
// changed together. The size alone does not identify a grid, as 900 x 900 occurs on both earth
// models.
constexpr Georef kGrids[] = {
    {900, 900, false, "-523,4622", "-4658,645", -523.4622, -4658.645, EarthModel::Sphere},
    {900, 900, true, "-523,6968", "-4672,0889", -523.6968, -4672.0889, EarthModel::Wgs84},
    {1100, 900, false, "-443,4622", "-4758,645", -443.4622, -4758.645, EarthModel::Sphere},
    {1200, 1100, true, "-543,6968", "-4822,0889", -543.6968, -4822.0889, EarthModel::Wgs84},
};

constexpr std::string_view kSpherePrj =
    "PROJCS[\"Radolan_Projection\",GEOGCS[\"GCS_Radolan_Coordinate_System\",DATUM[\"D_Radolan_Kugel\","
    "SPHEROID[\"Erdkugel\",6370040.0,0.0]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Stereographic_North_Pole\"],PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",10.0],PARAMETER[\"Standard_Parallel_1\",60.0],UNIT[\"kilometre\",1000.0]]";
constexpr std::string_view kWgs84Prj =
    "PROJCS[\"Radolan_Projection_WGS84\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Stereographic_North_Pole\"],PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",10.0],PARAMETER[\"Standard_Parallel_1\",60.0],UNIT[\"kilometre\",1000.0]]";

// Dereferences rows and cols, so it may be called only after they are known to be set.
std::string GridText(const Header& h) { return std::to_string(*h.rows) + "x" + std::to_string(*h.cols); }

}  // namespace

const Georef* FindGeoref(int rows, int cols, int version) {
    // Version 5 is the threshold: 900 x 900 finds the sphere grid with version 4 and the WGS84
    // grid with version 5, while 1100 x 900 with version 5 finds nothing.
    for (const Georef& g : kGrids)
        if (g.rows == rows && g.cols == cols && g.wgs84_grid == (version >= 5)) return &g;
    return nullptr;
}

std::string_view PrjText(EarthModel model) { return model == EarthModel::Sphere ? kSpherePrj : kWgs84Prj; }

Check ReadComposite(std::string_view bytes, Composite& c) {
    c = Composite{};
    Header& h = c.header;
    std::string error = ParseHeader(bytes, h);
    if (!error.empty()) return {Verdict::Failed, error};
    if (!h.size) return {Verdict::Refused, "product " + h.product + ": no size (BY) in the header"};
    auto size = static_cast<uint64_t>(*h.size);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge data
    // length.
    if (size < h.length)
        return {Verdict::Failed, "BY " + std::to_string(size) + " is smaller than the header of " + std::to_string(h.length) + " bytes"};
    // Bytes beyond the stated size are tolerated; only missing ones are an error.
    if (bytes.size() < size)
        return {Verdict::Failed, "truncated: " + std::to_string(bytes.size()) + " of " + std::to_string(size) + " bytes"};
    if (!h.rows) return {Verdict::Refused, "product " + h.product + ": not a grid of this layout (no GP)"};
    uint64_t cells = static_cast<uint64_t>(*h.rows) * static_cast<uint64_t>(*h.cols);
    uint64_t data = size - h.length;
    // For 900 x 900, 810000 data bytes are one byte per cell and refused, while 1620000 pass as
    // words. An empty grid is not taken for a 1-byte product.
    if (data == cells && cells != 0) return {Verdict::Refused, "1-byte product " + h.product + ": not converted"};
    if (data != 2 * cells)
        return {Verdict::Failed, "GP " + GridText(h) + " does not match the data: " + std::to_string(data) + " bytes"};
    // A header without a version counts as version 0 and so selects a sphere grid.
    int version = h.version.value_or(0);
    c.geo = FindGeoref(*h.rows, *h.cols, version);
    if (c.geo == nullptr)
        return {Verdict::Refused, "grid " + GridText(h) + " of format version " + std::to_string(version) + ": not converted"};
    c.words = reinterpret_cast<const unsigned char*>(bytes.data()) + h.length;
    return {};
}

}  // namespace batch
