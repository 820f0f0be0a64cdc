// The areas of --areas from a vector file, through OGR: any file it opens
// (GeoPackage, GeoJSON, Shapefile, ...), its one layer with geometry (or
// the one named), each
// feature's polygons turned into WGS 84 longitude and latitude from the
// layer's own coordinate system. Part of the GDAL module (areas.h).
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "batch/analysis/areas.h"
#include "batch/output/gdal_output.h"

namespace batch {

namespace {

bool IdType(OGRFieldType t) { return t == OFTString || t == OFTInteger || t == OFTInteger64; }

// Releases what OGR hands out, on every way out.
struct Owned {
    GDALDatasetH ds = nullptr;
    OGRSpatialReferenceH wgs84 = nullptr;
    OGRCoordinateTransformationH to_wgs84 = nullptr;
    ~Owned() {
        if (to_wgs84 != nullptr) OCTDestroyCoordinateTransformation(to_wgs84);
        if (wgs84 != nullptr) OSRRelease(wgs84);
        if (ds != nullptr) GDALClose(ds);
    }
};

struct FeatureGuard {
    OGRFeatureH f;
    ~FeatureGuard() { OGR_F_Destroy(f); }
};

struct GeometryGuard {
    OGRGeometryH g;
    ~GeometryGuard() {
        if (g != nullptr) OGR_G_DestroyGeometry(g);
    }
};

// The layer's type of geometry, as OGR names it.
std::string TypeName(OGRwkbGeometryType t) { return OGRGeometryTypeToName(wkbFlatten(t)); }

// One ring in longitude and latitude; false where a point cannot be transformed.
bool Ring(OGRGeometryH ring, OGRCoordinateTransformationH to_wgs84, std::vector<LonLat>& out) {
    int n = OGR_G_GetPointCount(ring);
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) OGR_G_GetPoint(ring, i, &x[static_cast<size_t>(i)], &y[static_cast<size_t>(i)], nullptr);
    std::vector<int> ok(static_cast<size_t>(n), 0);
    if (n > 0 && (!OCTTransformEx(to_wgs84, n, x.data(), y.data(), nullptr, ok.data()))) return false;
    out.clear();
    for (size_t i = 0; i < x.size(); ++i) {
        if (ok[i] == 0 || !std::isfinite(x[i]) || !std::isfinite(y[i])) return false;
        out.push_back({x[i], y[i]});
    }
    // The closing point again adds nothing.
    if (out.size() > 1 && out.front().lon == out.back().lon && out.front().lat == out.back().lat) out.pop_back();
    return true;
}

std::string Read(const std::string& path, const std::string& id_field, const std::string& layer_name,
                 std::vector<Area>& areas) {
    SetUpGdal();
    GdalErrors errors;
    Owned own;
    own.ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (own.ds == nullptr)
        return path + ": cannot be read as a vector file" + (errors.Last().empty() ? "" : " (" + errors.Last() + ")");

    // The one layer with geometry, or the one named: with several, which
    // one is meant is no guess to make.
    OGRLayerH layer = nullptr, named = nullptr;
    std::string names;
    int with_geometry = 0;
    for (int i = 0; i < GDALDatasetGetLayerCount(own.ds); ++i) {
        OGRLayerH l = GDALDatasetGetLayer(own.ds, i);
        if (OGR_L_GetGeomType(l) == wkbNone) continue;
        ++with_geometry;
        if (layer == nullptr) layer = l;
        if (layer_name == OGR_L_GetName(l)) named = l;
        names += (names.empty() ? "" : ", ") + std::string(OGR_L_GetName(l));
    }
    if (!layer_name.empty()) {
        if (named == nullptr)
            return path + ": no layer " + layer_name + " with geometry" +
                   (names.empty() ? "" : " (layers with geometry: " + names + ")");
        layer = named;
    } else {
        if (layer == nullptr) return path + ": no layer with geometry";
        if (with_geometry > 1)
            return path + ": " + std::to_string(with_geometry) + " layers with geometry (" + names +
                   "); choose one with --layer";
    }

    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    int field = -1;
    if (id_field.empty()) {
        for (int i = 0; i < OGR_FD_GetFieldCount(defn) && field < 0; ++i)
            if (IdType(OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, i)))) field = i;
        if (field < 0) return path + ": no string or integer field to take the ids from";
    } else {
        field = OGR_FD_GetFieldIndex(defn, id_field.c_str());
        if (field < 0) {
            std::string fields;
            for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
                fields += (i > 0 ? ", " : "") + std::string(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)));
            return path + ": no field " + id_field + " (" + (fields.empty() ? "it has no fields" : "fields: " + fields) +
                   ")";
        }
        OGRFieldType t = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, field));
        if (!IdType(t))
            return path + ": the field " + id_field + " holds " + OGR_GetFieldTypeName(t) +
                   " values, not strings or integers";
    }
    std::string field_name = OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, field));

    // Coordinates without a system could be anything: degrees, metres of any
    // projection. Taking them for one would place the areas wrongly unseen.
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
    if (srs == nullptr)
        return path + ": the layer " + OGR_L_GetName(layer) +
               " has no coordinate reference system (a Shapefile without its .prj?)";
    OGRSpatialReferenceH source = OSRClone(srs);
    OSRSetAxisMappingStrategy(source, OAMS_TRADITIONAL_GIS_ORDER);
    own.wgs84 = OSRNewSpatialReference(nullptr);
    OSRSetWellKnownGeogCS(own.wgs84, "WGS84");
    OSRSetAxisMappingStrategy(own.wgs84, OAMS_TRADITIONAL_GIS_ORDER);
    own.to_wgs84 = OCTNewCoordinateTransformation(source, own.wgs84);
    OSRRelease(source);
    if (own.to_wgs84 == nullptr)
        return path + ": no transformation from the layer's coordinate reference system to WGS 84" +
               (errors.Last().empty() ? "" : " (" + errors.Last() + ")");

    std::map<std::string, std::string> seen;  // id, where it was first
    // A driver that fails while reading ends the features early: what it read is not all.
    int failures = errors.failures();
    OGR_L_ResetReading(layer);
    int number = 0;
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        FeatureGuard feature{f};
        // Counted from 1 in the order of the file: FIDs start at 0 or 1 by format.
        Area a;
        a.where = path + ": feature " + std::to_string(++number);
        if (!OGR_F_IsFieldSetAndNotNull(f, field)) return a.where + ": no id (" + field_name + " is null)";
        a.id = OGR_F_GetFieldAsString(f, field);
        if (a.id.empty()) return a.where + ": an empty id (" + field_name + ")";
        std::string named = a.where + " (" + a.id + ")";
        auto [first, fresh] = seen.emplace(a.id, "feature " + std::to_string(number));
        if (!fresh) return named + ": the id " + a.id + " again (" + first->second + " has it)";

        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        if (g == nullptr) return named + ": no geometry";
        OGRwkbGeometryType t = wkbFlatten(OGR_G_GetGeometryType(g));
        bool surface = t == wkbPolygon || t == wkbMultiPolygon || t == wkbCurvePolygon || t == wkbMultiSurface ||
                       t == wkbPolyhedralSurface || t == wkbTIN || t == wkbTriangle;
        if (!surface) return named + ": a " + TypeName(t) + ", not a polygon";
        if (OGR_G_IsEmpty(g)) return named + ": an empty " + TypeName(t);
        // Curves become straight segments, every kind of surface a multipolygon.
        GeometryGuard multi{OGR_G_ForceToMultiPolygon(OGR_G_Clone(g))};
        if (multi.g == nullptr || wkbFlatten(OGR_G_GetGeometryType(multi.g)) != wkbMultiPolygon)
            return named + ": a " + TypeName(t) + " that cannot be read as polygons";
        for (int p = 0; p < OGR_G_GetGeometryCount(multi.g); ++p) {
            OGRGeometryH polygon = OGR_G_GetGeometryRef(multi.g, p);
            AreaPolygon part;
            for (int r = 0; r < OGR_G_GetGeometryCount(polygon); ++r) {
                std::vector<LonLat> ring;
                if (!Ring(OGR_G_GetGeometryRef(polygon, r), own.to_wgs84, ring))
                    return named + ": a point that cannot be transformed to WGS 84 longitude and latitude";
                part.rings.push_back(std::move(ring));
            }
            if (!part.rings.empty()) a.polygons.push_back(std::move(part));
        }
        areas.push_back(std::move(a));
    }
    if (errors.failures() > failures) return path + ": " + errors.Last();
    if (areas.empty()) return path + ": no features in the layer " + std::string(OGR_L_GetName(layer));
    return "";
}

}  // namespace

std::string ReadVectorAreas(const std::string& path, const std::string& id_field, const std::string& layer,
                            std::vector<Area>& areas) {
    areas.clear();
    std::string error = Read(path, id_field, layer, areas);
    if (!error.empty()) areas.clear();
    return error;
}

}  // namespace batch
