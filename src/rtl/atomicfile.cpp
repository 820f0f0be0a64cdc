#include "rtl/atomicfile.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtl/sys.h"

namespace rtl {

namespace {

std::string DirOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : name.substr(0, slash + 1);
}

// A random hidden name beside `name`; the callers try again when it is taken.
std::string HiddenName(const std::string& name, unsigned attempt) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long seed = static_cast<unsigned long long>(ts.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ull) ^
                              reinterpret_cast<unsigned long long>(&name);
    std::string suffix;
    for (int i = 0; i < 6; ++i, seed /= 36) suffix += kDigits[seed % 36];
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(0, base) + "." + name.substr(base) + "." + suffix;
}

bool UnnamedUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed content a hidden name so it can be renamed.
int LinkUnnamed(AtomicFile& a) {
    std::string proc = "/proc/self/fd/" + std::to_string(a.fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string hidden = HiddenName(a.name, attempt);
        // AT_EMPTY_PATH needs a privilege; /proc works for everybody.
        if (sys::calls.linkat(a.fd, "", AT_FDCWD, hidden.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             sys::calls.linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            a.temp = std::move(hidden);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return errno;
}

}  // namespace

int TargetRefuses(const std::string& name) {
    struct stat st;
    if (sys::calls.lstat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        // A file that may not be written is not replaced, not even by root.
        if (S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0))
            return (st.st_mode & 0222) == 0 ? EACCES : errno;
        return 0;
    }
    return errno == ENOENT ? 0 : errno;
}

int AtomicCreate(AtomicFile& a, std::string name) {
    a.name = std::move(name);
    a.fd = -1;
    a.temp.clear();
    if (int err = TargetRefuses(a.name)) return err;

    int fd = sys::Open(DirOf(a.name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && UnnamedUnsupported(errno)) {
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string hidden = HiddenName(a.name, attempt);
            fd = sys::Open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                a.temp = std::move(hidden);
                break;
            }
            if (errno != EEXIST) break;
        }
    }
    if (fd < 0) return errno;
    a.fd = fd;
    return 0;
}

int AtomicCommit(AtomicFile& a) {
    int err = a.temp.empty() ? LinkUnnamed(a) : 0;
    if (err != 0) {
        AtomicDiscard(a);
        return err;
    }
    int fd = a.fd;
    a.fd = -1;
    if (sys::calls.close(fd) != 0 || sys::calls.rename(a.temp.c_str(), a.name.c_str()) != 0) {
        err = errno;
        AtomicDiscard(a);
        return err;
    }
    a.temp.clear();
    return 0;
}

void AtomicDiscard(AtomicFile& a) {
    int saved = errno;
    if (a.fd >= 0) sys::calls.close(a.fd);
    if (!a.temp.empty()) sys::calls.unlink(a.temp.c_str());
    a.fd = -1;
    a.temp.clear();
    errno = saved;
}

}  // namespace rtl
