// The one interface between regnolt-batch and its writer modules
// (regnolt-batch-gdal.so, regnolt-batch-stack.so, regnolt-batch-picture.so).
//
// A module takes the program's code from the shared core library
// (libregnolt-batch-core.so), which the program loads too: one copy of it,
// and one system-call table (rtl/sys.h), in the process. It names nothing
// of the program itself. Its one entry is the C function
// regnolt_batch_module(), which returns what it offers; the program checks
// the interface number, the size of the entry and the version of the build
// before it calls anything, and refuses a module of another build with the
// reason (modules.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/places.h"
#include "batch/output/outputs.h"
#include "batch/output/picture.h"
#include "batch/output/series_file.h"
#include "batch/output/stack.h"

namespace batch {

// Raised whenever this entry or anything its functions take or give
// changes: OutputFormat, Stack, CubeChunks, SeriesFile, Composite, GridOptions, Area, Painter and what they hold.
inline constexpr uint32_t kModuleAbi = 5;

struct ModuleEntry {
    // First in every interface there will be, so that any build can read it.
    uint32_t abi;         // kModuleAbi of the module's build
    uint32_t size;        // sizeof(ModuleEntry) of the module's build
    const char* version;  // REGNOLT_VERSION of the module's build
    const char* name;     // "gdal", "stack" or "picture"

    // regnolt-batch-gdal: the format of single files through the GDAL driver
    // `driver`. Returns "" and sets `format`, or the reason.
    std::string (*make_format)(const std::string& driver, const std::vector<std::string>& options,
                               const GridOptions& grid, std::shared_ptr<OutputFormat>& format);
    // regnolt-batch-stack: the cube `path` with the deflate `level` in `chunks`.
    std::string (*make_stack)(const std::string& path, const GridOptions& grid, int level, const CubeChunks& chunks,
                              std::shared_ptr<Stack>& stack);
    // regnolt-batch-stack: single netCDF files, each what a cube of one step is.
    std::string (*make_files)(const GridOptions& grid, int level, std::shared_ptr<OutputFormat>& format);
    // regnolt-batch-gdal: the areas of the vector file `path` (areas.h, ReadAreas).
    std::string (*read_areas)(const std::string& path, const std::string& id_field, const std::string& layer,
                              std::vector<Area>& areas);
    // regnolt-batch-stack: the table of a series as netCDF time series, created
    // under a hidden name. Returns "" and sets `file`, or the reason.
    std::string (*make_series)(const SeriesFileSpec& spec, std::unique_ptr<SeriesFile>& file);
    // regnolt-batch-picture: what draws the pictures of `options` (picture.h).
    std::string (*make_painter)(const PictureOptions& options, std::shared_ptr<Painter>& painter);
    // regnolt-batch-stack: of the netCDF part `path` (a cube or a table),
    // its record's text (kPartItem, "" where none) and its times, minutes
    // since 1970. Returns "" or the reason.
    std::string (*read_netcdf_part)(const std::string& path, std::string& part, std::vector<int64_t>& times);
    // regnolt-batch-stack: the parts `parts` (times as read_netcdf_part gave
    // them, in no time twice) merged along time into `out`, under a hidden
    // name until complete. Refused, naming the part, where one is not
    // defined like the first (variables, grid, places). Returns "" or the
    // reason; "", nothing written and `stopped` set when stopped by `stop`
    // before the file got its name.
    std::string (*join_netcdf)(const std::string& out, const std::vector<std::string>& parts,
                               const std::vector<std::vector<int64_t>>& times, const std::atomic<int>& stop,
                               bool& stopped);
};

}  // namespace batch

extern "C" {
// The entry every module defines; the program looks it up by this name.
const batch::ModuleEntry* regnolt_batch_module(void);
}

// The name of the entry, for dlsym.
inline constexpr const char* kModuleEntrySymbol = "regnolt_batch_module";
