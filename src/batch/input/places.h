// Places as their files give them: points and the polygons of vector
// files, in longitude and latitude. The series reads and weighs them
// (analysis/); the GDAL module, which reads vector files, hands them back
// through its interface (output/module_abi.h), so they lie below both.
#pragma once

#include <string>
#include <vector>

namespace batch {

struct LonLat {
    double lon, lat;  // degrees
};

// A polygon: its outer ring, then its holes. Rings need not be closed and
// may run either way round.
struct AreaPolygon {
    std::vector<std::vector<LonLat>> rings;
};

// One feature of the vector file, its geometry in longitude and latitude
// (WGS 84 axes, east then north), taken as they are on either earth model.
struct Area {
    std::string id;
    std::vector<AreaPolygon> polygons;  // the parts of a multipolygon
    std::string where;                  // "FILE: feature N", for messages
};

}  // namespace batch
