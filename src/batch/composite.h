// A composite checked against its bytes, with the georeference of its grid.
//
// Only grids of two-byte words whose size and format version have a known
// place on the earth are converted; everything else is refused with the
// reason, never converted wrongly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "batch/header.h"

namespace batch {

enum class EarthModel { Sphere, Wgs84 };

struct Georef {
    int rows, cols;
    bool wgs84_grid;      // format version 5 or more
    const char* xll;      // the ASCII grid's corner texts, decimal comma
    const char* yll;
    double xll_km, yll_km;
    EarthModel model;
};

// The georeference of a grid of `rows` x `cols` of format `version`, or null.
const Georef* FindGeoref(int rows, int cols, int version);

// The ESRI WKT of the polar stereographic projection on `model`, one line.
std::string_view PrjText(EarthModel model);

struct Composite {
    Header header;
    const Georef* geo = nullptr;
    const unsigned char* words = nullptr;  // rows x cols little-endian words, southern row first

    uint16_t Word(int row_from_south, int col) const {
        size_t k = 2 * (static_cast<size_t>(row_from_south) * static_cast<size_t>(geo->cols) + static_cast<size_t>(col));
        return static_cast<uint16_t>(words[k] | words[k + 1] << 8);
    }
};

enum class Verdict { Ok, Refused, Failed };

struct Check {
    Verdict verdict = Verdict::Ok;
    std::string reason;
};

// Reads the header of `bytes` and checks it against them and against the
// known grids; on Ok `c` points into `bytes`.
Check ReadComposite(std::string_view bytes, Composite& c);

}  // namespace batch
