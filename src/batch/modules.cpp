#include "batch/modules.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

namespace batch {

namespace {

// The modules lie beside the program, wherever it was started from.
std::string ModulePath(const char* file) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/" + file;
}

// The entry `symbol` of the module `file`, loaded once and kept to the end.
const void* Entry(const char* file, const char* symbol, std::string& error) {
    std::string path = ModulePath(file);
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

std::string LoadStack(const std::string& path, const std::vector<std::string>& options, const GridOptions& grid,
                      std::shared_ptr<Stack>& stack) {
    int level = kStackLevel;
    for (const std::string& o : options) {
        size_t eq = o.find('=');
        if (strcasecmp(o.substr(0, eq).c_str(), "ZLEVEL") != 0)
            return "--co " + o + ": the stack takes ZLEVEL=0..9 only (the deflate level, 0 for none)";
        char* end = nullptr;
        long v = std::strtol(o.c_str() + eq + 1, &end, 10);
        if (eq + 1 >= o.size() || *end != '\0' || v < 0 || v > 9) return "--co " + o + ": ZLEVEL must be 0 to 9";
        level = static_cast<int>(v);
    }
    std::string error;
    auto* module = static_cast<const StackModule*>(Entry("regnolt-batch-stack.so", "regnolt_batch_stack", error));
    return module != nullptr ? module->make_stack(path, grid, level, stack) : "--stack: " + error;
}

}  // namespace batch
