#include "batch/modules.h"

#include <climits>
#include <dlfcn.h>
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

std::string LoadGdalFormat(const std::string& driver, const std::vector<std::string>& options, const GridOptions& grid,
                           std::shared_ptr<OutputFormat>& format) {
    std::string error;
    auto* module = static_cast<const GdalModule*>(Entry("regnolt-batch-gdal.so", "regnolt_batch_gdal", error));
    return module != nullptr ? module->make_format(driver, options, grid, format) : "--format: " + error;
}

}  // namespace batch
