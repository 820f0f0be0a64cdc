/*
 * Passes the layer's file calls through a table of function pointers that starts out holding the
 * POSIX functions. The wrappers repeat a call that a signal interrupted, and WriteAll builds on
 * Write to finish short writes. A replaced table entry is therefore met by these loops as well.
 */
#include "rtl/sys.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace rtl::sys {

namespace {
int OpenPosix(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int StatPosix(const char* path, struct stat* st) { return ::stat(path, st); }
int LstatPosix(const char* path, struct stat* st) { return ::lstat(path, st); }
int FstatPosix(int fd, struct stat* st) { return ::fstat(fd, st); }

constexpr Calls kPosix = {OpenPosix, ::read,   ::write,   ::close,     FstatPosix, LstatPosix, StatPosix,
                          ::linkat,  ::rename, ::unlink,  ::chmod,     ::fchmod,   ::mkdir,    ::rmdir,
                          ::faccessat, ::opendir, ::readdir, ::closedir, ::lseek,
                          ::posix_fadvise};
}  // namespace

// Constant-initialised, so the table is filled before any constructor of a static object can call
// through it.
Calls calls = kPosix;

void Reset() { calls = kPosix; }

int Open(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = calls.open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t Read(int fd, void* buf, size_t n) {
    ssize_t r;
    do r = calls.read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t Write(int fd, const void* buf, size_t n) {
    ssize_t r;
    do r = calls.write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

int WriteAll(int fd, const void* buf, size_t n) {
    auto p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = Write(fd, p, n);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever passed it on.
            pollfd wait = {fd, POLLOUT, 0};
            // Waits without a time limit; the result needs no check, since the next Write shows
            // how the descriptor stands.
            poll(&wait, 1, -1);
            continue;
        }
        if (r < 0) return errno;
        if (r == 0) return ENOSPC;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

int OpenTemporary(const char* dir) {
    int fd = Open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A kernel or file system without O_TMPFILE answers with one of these three codes, so only
    // they lead to the named file; others, such as EACCES, go back to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = std::string(dir) + "/.regnolt-temporary.XXXXXX";
    // mkostemp fills in the X's in place, so `name` then holds the path to unlink.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) calls.unlink(name.c_str());
    return fd;
}

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace rtl::sys
