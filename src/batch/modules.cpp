/*
 * Fetches the code for some outputs out of shared modules at run time and hands back what they
 * make. Each loader finds the module file, gets the table of function pointers it exports and
 * calls one of them to fill in a format or a stack. Results travel as strings, empty for success
 * and a message for the user otherwise. For the stack module the creation options are checked
 * first, so a bad option is reported before a module is loaded.
 */
#include "batch/modules.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

namespace batch {

namespace {

// The modules lie beside the program in the build tree, and in
// lib/regnolt beside its bin where it is installed: found from where the
// program itself is, so an installed tree works under any prefix.
std::string ModulePath(const char* file) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink adds no terminating null, so the string is built from the length. If it fails, "."
    // has no slash and the search falls back to the current directory.
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    std::string beside = dir + "/" + file;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    // Not tested for existence: if the file is missing here too, dlopen fails and its message
    // names this path.
    return dir + "/" + kModuleDir + "/" + file;
}

// The entry `symbol` of the module `file`, loaded once and kept to the end.
const void* Entry(const char* file, const char* symbol, std::string& error) {
    std::string path = ModulePath(file);
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at its
    // first call. The handle is never closed, as the function pointers and the objects made
    // through them need the code to stay mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    const void* entry = dlsym(handle, symbol);
    if (entry == nullptr) error = path + " has no entry " + symbol;
    return entry;
}

}  // namespace

std::string BesideProgram(const char* file) { return ModulePath(file); }

std::string LoadGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format) {
    std::string error;
    auto* module = static_cast<const GdalModule*>(Entry("regnolt-batch-gdal.so", "regnolt_batch_gdal", error));
    return module != nullptr ? module->make_format(driver, options, grid, format) : "--format: " + error;
}

namespace {

// The deflate level of the creation options, or why they are not taken.
std::string Level(const std::vector<std::string>& options, const char* what, int& level) {
    level = kStackLevel;
    for (const std::string& o : options) {
        size_t eq = o.find('=');
        if (strcasecmp(o.substr(0, eq).c_str(), "ZLEVEL") != 0)
            return "--co " + o + ": " + what + " takes ZLEVEL=0..9 only (the deflate level, 0 for none)";
        char* end = nullptr;
        long v = std::strtol(o.c_str() + eq + 1, &end, 10);
        // "ZLEVEL=" needs the size test, since strtol would give 0 with nothing left over;
        // "ZLEVEL=6x" stops at the x and "ZLEVEL=12" is out of range. When the option is repeated,
        // the last one counts.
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
    auto* module = static_cast<const StackModule*>(Entry("regnolt-batch-stack.so", "regnolt_batch_stack", error));
    return module != nullptr ? module->make_files(grid, level, format) : "--format: " + error;
}

std::string LoadStack(const std::string& path, const std::vector<std::string>& options, const GridOptions& grid,
                      std::shared_ptr<Stack>& stack) {
    int level;
    std::string error = Level(options, "the stack", level);
    if (!error.empty()) return error;
    auto* module = static_cast<const StackModule*>(Entry("regnolt-batch-stack.so", "regnolt_batch_stack", error));
    return module != nullptr ? module->make_stack(path, grid, level, stack) : "--stack: " + error;
}

}  // namespace batch
