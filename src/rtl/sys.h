// The one seam between the run-time layer and the operating system. Every
// system call of the layer goes through `calls`, so a test can force ENOSPC,
// EIO, a short write or a vanishing file without root or a full disk.
#pragma once

#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace rtl::sys {

struct Calls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    // Added later, so at the end: tests that set the entries above by name stay as they are.
    int (*chmod)(const char* path, mode_t mode);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*faccessat)(int dirfd, const char* path, int mode, int flags);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fadvise)(int fd, off_t offset, off_t len, int advice);
};

// The live table; tests swap single entries and restore them with Reset().
extern Calls calls;
void Reset();

// Wrappers that restart on EINTR. They return what the call returned, with
// errno as the call left it.
int Open(const char* path, int flags, mode_t mode = 0);
ssize_t Read(int fd, void* buf, size_t n);
ssize_t Write(int fd, const void* buf, size_t n);

// Writes all n bytes, continuing short writes and waiting where the
// descriptor is non-blocking. Returns 0, or the errno of the failure (ENOSPC
// when the file system takes nothing without saying why).
int WriteAll(int fd, const void* buf, size_t n);

// A new file in the directory `dir` without a name, read and written, gone
// with its last descriptor: nothing of it is left by a stop or a crash.
// Where the file system cannot make one, a name removed at once. Returns
// the descriptor, or -1 with errno.
int OpenTemporary(const char* dir);

// Where temporary files go: TMPDIR, or /tmp where it is unset or empty.
std::string TemporaryDirectory();

}  // namespace rtl::sys
