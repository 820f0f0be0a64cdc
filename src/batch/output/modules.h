// GDAL and the netCDF library bring about a hundred shared libraries with
// them: loaded at start they double the start-up time of every run and add
// some 20 MB resident (README, "Modules"). So the code that writes through
// them is built as two modules beside the program, and only a run that asks
// for a GDAL format or a cube loads one of them. Their interface is
// module_abi.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/paths.h"
#include "batch/output/module_abi.h"
#include "batch/output/outputs.h"
#include "batch/output/picture.h"
#include "batch/output/series_file.h"
#include "batch/output/stack.h"

namespace batch {

// The version every module must have been built as: the project's version
// and a digest of the headers of the interface.
const char* ModuleVersion();

// The entry of the module at `path`, whose name must be `name` ("gdal",
// "stack"), loaded once and kept to the end. Returns "" and sets `entry`,
// or why the module cannot be used: it cannot be loaded, has no entry, or
// is of another build.
std::string OpenModule(const std::string& path, const char* name, const ModuleEntry*& entry);

// The deflate level of a cube when the command line gives none.
inline constexpr int kStackLevel = 4;

// The format of single files through the GDAL driver `driver`. Returns ""
// and sets `format`, or the reason it cannot be had.
std::string LoadGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format);

// The cube `path` with the creation options of the command line (only
// ZLEVEL=0..9, the deflate level, 0 for none). Returns "" and sets
// `stack`, or the reason.
std::string LoadStack(const std::string& path, const std::vector<std::string>& options, const GridOptions& grid,
                      const CubeChunks& chunks, std::shared_ptr<Stack>& stack);

// The chunks of --chunks T,Y,X: three whole numbers from 1 (steps at most
// kMaxChunkSteps). Returns "" and sets `chunks`, or why the text is none.
std::string ParseChunks(const std::string& text, CubeChunks& chunks);
inline constexpr size_t kMaxChunkSteps = 1024;

// Whether `driver` names the netCDF format, which the cube's code writes.
bool IsNetcdf(const std::string& driver);

// Single netCDF files with the creation options of the command line (those
// of the cube). Returns "" and sets `format`, or the reason.
std::string LoadNetcdfFiles(const std::vector<std::string>& options, const GridOptions& grid,
                            std::shared_ptr<OutputFormat>& format);

// Whether the netCDF file of a series can be written: "" once the stack
// module is loaded, or why it cannot be.
std::string CanWriteSeriesFile();

// The netCDF file of a series (series_file.h), created under a hidden name.
// Returns "" and sets `file`, or the reason.
std::string LoadSeriesFile(const SeriesFileSpec& spec, std::unique_ptr<SeriesFile>& file);

// The stack module's reading of a netCDF part and join of parts (module_abi.h).
std::string ReadNetcdfPart(const std::string& path, std::string& part, std::vector<int64_t>& times);
std::string JoinNetcdf(const std::string& out, const std::vector<std::string>& parts,
                       const std::vector<std::vector<int64_t>>& times, const std::atomic<int>& stop, bool& stopped);

// The country borders the program ships: beside it (a build tree), else in
// ../share/regnolt from its directory.
std::string BordersPath();

// What draws the pictures of `options`, from regnolt-batch-picture.so.
// Returns "" and sets `painter`, or the reason.
std::string LoadPainter(const PictureOptions& options, std::shared_ptr<Painter>& painter);

}  // namespace batch
