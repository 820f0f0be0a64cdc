// Pictures of composites and windows (--quicklook, --animate): a map of the
// grid in classes of the product's unit, with a legend, a title and the
// borders, as a PNG per composite or as one frame of a looping GIF. The
// drawing lives in the module regnolt-batch-picture.so (cairo, fontconfig,
// giflib), so that runs without pictures load none of it; this is what the
// program hands it and gets back (module_abi.h).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/places.h"

namespace batch {

struct PictureOptions {
    // Pixels per cell, 1 to 8; 0: one per cell, or per 2 x 2 or 4 x 4 cells
    // for grids over 1500 cells a side.
    int scale = 0;
    std::string borders;                   // the GeoJSON of the country borders, "" for none
    std::vector<std::vector<LonLat>> overlay;  // lines drawn over the map (--overlay)
    std::string animate;                   // FILE.gif, or "" for no loop
    int frame_ms = 200;                    // how long each frame of the loop shows
};

class Painter {
public:
    virtual ~Painter() = default;
    // The picture of `c` as a PNG at `path`, atomically. Returns "" or the
    // reason. From any thread.
    virtual std::string Quicklook(const Composite& c, const std::string& path) = 0;
    // `c` as a frame of the loop, placed by its valid time (`key` orders
    // frames of one time). Returns "" or the reason. From any thread.
    virtual std::string Frame(const Composite& c, const std::string& key) = 0;
    // Writes the loop of the frames in time order (none with `abandon`).
    // Returns "" or the reason; no frame at all writes nothing and says so.
    virtual std::string Finish(bool abandon) = 0;
};

}  // namespace batch
