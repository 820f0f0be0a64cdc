// The places of a series (--points, --areas): read from their files,
// checked against the grids RADOLAN knows, and found on a grid.
#pragma once

#include <string>
#include <vector>

#include "batch/analysis/areas.h"
#include "batch/decode/planes.h"

namespace batch {

// A point of --points: longitude and latitude, or the coordinates in the
// RADOLAN plane of WGS 84 (those of the grids of format version 5 and more)
// in km, which the grids on the sphere take by the longitude and latitude
// they stand for.
struct SeriesPoint {
    std::string id;
    LonLat at{0, 0};
    bool plane = false;  // given as x, y
    double x_km = 0, y_km = 0;
    std::string where;  // "FILE: line N", for messages
};

// Reads the points of the CSV file `path`: a header row naming the columns
// id, lon, lat (or id, x, y); other columns are ignored. Returns "" or the
// reason, naming the file and line.
std::string ReadPoints(const std::string& path, std::vector<SeriesPoint>& points);

// ReadAreas in a child process of its own, so that the GDAL module and the
// hundred libraries it brings (some 35 MB resident) never enter the run.
// Only while the process has no other thread. Returns what ReadAreas does.
std::string ReadAreasApart(const std::string& path, const std::string& id_field, const std::string& layer,
                           std::vector<Area>& areas);

// Whether the places can be sampled at all: ids unique, every point inside
// some known grid, every area covering some cell of one. Returns "" or the
// reason, naming the line or feature.
std::string CheckPlaces(const std::vector<SeriesPoint>& points, const std::vector<Area>& areas);

// Where `p` lies on grid `g`, in cells from the lower-left corner
// (fractional); false where it has no place in the grid's plane.
bool OnGrid(const Planes& planes, const SeriesPoint& p, const Georef& g, double& col, double& row);

// Whether the cell that holds (`col`, `row`) is one of `g`.
bool Inside(double col, double row, const Georef& g);

}  // namespace batch
