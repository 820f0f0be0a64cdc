#include "rtl/fileexists.h"

#include <cerrno>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "rtl/sys.h"

namespace rtl {

namespace {
// The fallback when the entry cannot be asked directly: look for it among
// the directory's entries.
bool FoundInDirectory(const std::string& name) {
    DIR* dir = opendir(".");
    // "." is itself a name to look up: a directory that may be read but not
    // searched is opened by its path.
    if (dir == nullptr && errno == EACCES) {
        char path[PATH_MAX];
        if (getcwd(path, sizeof path) != nullptr) dir = opendir(path);
    }
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (name == e->d_name) {
            found = e->d_type != DT_DIR;
            break;
        }
    }
    closedir(dir);
    return found;
}
}  // namespace

bool FileExists(std::string_view name_view) {
    if (name_view.empty() || name_view.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
    std::string name(name_view);
    struct stat st;
    if (sys::calls.lstat(name.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EILSEQ || err == EINVAL) return false;
        return FoundInDirectory(name);
    }
    if (!S_ISLNK(st.st_mode)) return !S_ISDIR(st.st_mode);
    if (sys::calls.stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // O_NONBLOCK: a link to a FIFO must not wait for a writer.
    int fd = sys::Open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    sys::calls.close(fd);
    return true;
}

}  // namespace rtl
