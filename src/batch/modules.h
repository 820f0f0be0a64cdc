// GDAL brings about a hundred shared libraries with it; loading it makes
// some 30 MB resident. So the code that writes through it is built as a
// module beside the program, and only a run that asks for a GDAL format
// loads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/grid_writer.h"
#include "batch/outputs.h"

namespace batch {

// The entry of regnolt-batch-gdal.so, named regnolt_batch_gdal.
struct GdalModule {
    std::string (*make_format)(const std::string& driver, const std::vector<std::string>& options,
                               const GridOptions& grid, std::shared_ptr<OutputFormat>& format);
};

// The format of single files through the GDAL driver `driver`. Returns ""
// and sets `format`, or the reason it cannot be had.
std::string LoadGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format);

}  // namespace batch
