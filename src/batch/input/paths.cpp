#include "batch/input/paths.h"

#include <climits>
#include <unistd.h>

namespace batch {

// The modules lie beside the program in the build tree, and in
// lib/regnolt beside its bin where it is installed: found from where the
// program itself is, so an installed tree works under any prefix.
std::string ProgramDir() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? DirName(std::string_view(exe, static_cast<size_t>(n))) : std::string(".");
}

std::string BesideProgram(const char* file) {
    std::string dir = ProgramDir();
    std::string beside = dir + "/" + file;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return dir + "/" + kModuleDir + "/" + file;
}

}  // namespace batch
