/*
 * Loads the writer modules on demand and passes calls through their entry tables. Each loader
 * finds its shared object beside the program, has OpenModule check it, and only then calls a
 * function of the entry, so a load failure comes back as text with the command-line option in
 * front, while the module's own errors pass unchanged. For netCDF files and cubes the creation
 * options are parsed before any loading, so a bad one is refused without touching the module.
 * Chunk sizes and the path of the borders are worked out here without a module.
 */
#include "batch/output/modules.h"

#include <charconv>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include "batch/input/paths.h"

namespace batch {

const char* ModuleVersion() { return REGNOLT_MODULE_VERSION; }

// `entry` stays null until every check has passed, so a caller may use it only when the returned
// text is empty. A repeated call for the same path is cheap: dlopen hands back the object already
// loaded.
std::string OpenModule(const std::string& path, const char* name, const ModuleEntry*& entry) {
    entry = nullptr;
    // RTLD_NOW resolves all functions here, so a missing library or symbol becomes an error text
    // instead of ending the process in the middle of a run. RTLD_LOCAL keeps the modules' symbols
    // apart, as each defines an entry of the same name.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
    }
    // Kept loaded to the end: the formats it makes live as long as the run.
    auto make = reinterpret_cast<const ModuleEntry* (*)()>(dlsym(handle, kModuleEntrySymbol));
    if (make == nullptr) return path + ": no module of regnolt-batch (it has no entry " + kModuleEntrySymbol + ")";
    const ModuleEntry* e = make();
    // The number and the size first: only then may the rest be read.
    if (e == nullptr || e->abi != kModuleAbi || e->size != sizeof(ModuleEntry))
        return path + ": a module of another regnolt-batch (interface " + (e != nullptr ? std::to_string(e->abi) : "?") +
               ", this program takes " + std::to_string(kModuleAbi) + "); install the modules of this build";
    // An equal interface number and size do not prove equal layouts of the classes passed across,
    // so the version text must match exactly too.
    if (std::strcmp(e->version, ModuleVersion()) != 0)
        return path + ": a module of another build of regnolt-batch (" + e->version + ", this program is " +
               ModuleVersion() + "); install the modules of this build";
    // All modules share one entry symbol and one struct; only this name tells a misplaced module
    // from the wanted one.
    if (std::strcmp(e->name, name) != 0)
        return path + ": the module " + e->name + ", not " + name;
    entry = e;
    return "";
}

namespace {

// The entry of the installed module `file`.
std::string Entry(const char* file, const char* name, const ModuleEntry*& entry) {
    // Looked for beside the program only, not along the library search path.
    return OpenModule(BesideProgram(file), name, entry);
}

}  // namespace

std::string LoadGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format) {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-gdal.so", "gdal", module);
    // The entry is null after an error, so it is dereferenced only on the empty text.
    return error.empty() ? module->make_format(driver, options, grid, format) : "--format: " + error;
}

namespace {

// The deflate level of the creation options, or why they are not taken.
std::string Level(const std::vector<std::string>& options, const char* what, int& level) {
    // The default holds when no option is given. Of several ZLEVEL options the last wins, but each
    // must be valid: 3 then 7 gives 7.
    level = kStackLevel;
    for (const std::string& o : options) {
        size_t eq = o.find('=');
        if (strcasecmp(o.substr(0, eq).c_str(), "ZLEVEL") != 0)
            return "--co " + o + ": " + what + " takes ZLEVEL=0..9 only (the deflate level, 0 for none)";
        char* end = nullptr;
        long v = std::strtol(o.c_str() + eq + 1, &end, 10);
        // "ZLEVEL=" needs the size test, as strtol would read the empty text as 0. Without any '='
        // the sum eq + 1 wraps to 0, parsing starts at the Z and stops there, and the option is
        // refused.
        if (eq + 1 >= o.size() || *end != '\0' || v < 0 || v > 9) return "--co " + o + ": ZLEVEL must be 0 to 9";
        level = static_cast<int>(v);
    }
    return "";
}

}  // namespace

bool IsNetcdf(const std::string& driver) { return strcasecmp(driver.c_str(), "netCDF") == 0; }

std::string LoadNetcdfFiles(const std::vector<std::string>& options, const GridOptions& grid,
                            std::shared_ptr<OutputFormat>& format) {
    int level;
    std::string error = Level(options, "netCDF", level);
    if (!error.empty()) return error;
    const ModuleEntry* module;
    error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? module->make_files(grid, level, format) : "--format: " + error;
}

std::string LoadStack(const std::string& path, const std::vector<std::string>& options, const GridOptions& grid,
                      const CubeChunks& chunks, std::shared_ptr<Stack>& stack) {
    int level;
    std::string error = Level(options, "the stack", level);
    if (!error.empty()) return error;
    const ModuleEntry* module;
    error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? module->make_stack(path, grid, level, chunks, stack) : "--stack: " + error;
}

// Cuts one size off the front per round: "12,200,300" gives 12 and leaves "200,300". `chunks` is
// untouched unless all three sizes pass.
std::string ParseChunks(const std::string& text, CubeChunks& chunks) {
    size_t sides[3];
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        // The last size takes all that remains, so a fourth one, as in "1,2,3,4", leaves "3,4",
        // which fails as a number.
        size_t comma = i < 2 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos) return "three sizes T,Y,X (steps, rows, columns), not " + text;
        std::string_view side = rest.substr(0, comma);
        // Digits only: no sign, blank or unit; more than the cube is taken as the cube.
        unsigned long long v = 0;
        auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), v);
        if (side.empty() || ec != std::errc() || end != side.data() + side.size() || side[0] == '+')
            return "three whole numbers T,Y,X, not " + text;
        if (v == 0) return "sizes from 1, not " + text;
        // Capped at 2^30, so that a huge size stays in a range that later arithmetic can bear:
        // 5000000000 rows become 1073741824.
        sides[i] = v > 1u << 30 ? size_t{1} << 30 : static_cast<size_t>(v);
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
    // Only the steps have this tighter limit: "2000,100,100" gets through the loop and is refused
    // here.
    if (sides[0] > kMaxChunkSteps)
        return "at most " + std::to_string(kMaxChunkSteps) + " steps in a chunk (each held in memory until all are in), not " + text;
    chunks = {sides[0], sides[1], sides[2]};
    return "";
}

// Loads the module and makes no file, so a run can learn early that the series cannot be written.
std::string CanWriteSeriesFile() {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? "" : "--series: " + error;
}

std::string LoadSeriesFile(const SeriesFileSpec& spec, std::unique_ptr<SeriesFile>& file) {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? module->make_series(spec, file) : "--series: " + error;
}

std::string ReadNetcdfPart(const std::string& path, std::string& part, std::vector<int64_t>& times) {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? module->read_netcdf_part(path, part, times) : "--join: " + error;
}

std::string JoinNetcdf(const std::string& out, const std::vector<std::string>& parts,
                       const std::vector<std::vector<int64_t>>& times, const std::atomic<int>& stop, bool& stopped) {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-stack.so", "stack", module);
    return error.empty() ? module->join_netcdf(out, parts, times, stop, stopped) : "--join: " + error;
}

std::string BordersPath() {
    const char* file = "country_borders.geojson";
    std::string beside = BesideProgram(file);
    if (access(beside.c_str(), F_OK) == 0) return beside;
    // Returned without a look whether it exists; a missing file shows only when the caller opens
    // it.
    return ProgramDir() + "/../share/regnolt/" + file;
}

std::string LoadPainter(const PictureOptions& options, std::shared_ptr<Painter>& painter) {
    const ModuleEntry* module;
    std::string error = Entry("regnolt-batch-picture.so", "picture", module);
    return error.empty() ? module->make_painter(options, painter) : "--quicklook, --animate: " + error;
}

}  // namespace batch
