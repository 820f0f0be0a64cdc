// Single rasters through GDAL: any raster driver that can create files,
// with the projection, the geotransform, the NoData value and the header
// inside; and the polygons of --areas from vector files (vectors.cpp).
// Built as a module of its own (see modules.h, module_abi.h).
//
// GDAL reports its errors through CPLError. Here they are collected per
// thread and become the failure of the file being written; GDAL itself
// never prints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/places.h"
#include "batch/output/outputs.h"

namespace batch {

// The format of single files written by the GDAL driver `driver` with the
// creation options `options` (KEY=VALUE; GTiff, COG and netCDF get their defaults
// for every key the user does not give). Returns "" and sets `format`, or
// the reason the driver or an option cannot be used. The first call sets
// GDAL up for the process: it must come before the workers start.
std::string MakeGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format);

// The areas of the vector file `path` through OGR (areas.h, ReadAreas).
std::string ReadVectorAreas(const std::string& path, const std::string& id_field, const std::string& layer,
                            std::vector<Area>& areas);

// Registers the drivers and silences GDAL and HDF5 for the process, once.
void SetUpGdal();

// While alive, catches what GDAL reports in this thread.
class GdalErrors {
public:
    GdalErrors();
    ~GdalErrors();
    GdalErrors(const GdalErrors&) = delete;
    GdalErrors& operator=(const GdalErrors&) = delete;

    int failures() const { return failures_; }
    // The last failure, else the last warning, else "".
    std::string Last() const { return !failure_.empty() ? failure_ : warning_; }

    void Take(bool failure, const char* message);

private:
    int failures_ = 0;
    std::string failure_, warning_;
};

}  // namespace batch
