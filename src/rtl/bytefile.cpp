#include "rtl/bytefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "rtl/ioresult.h"
#include "rtl/sys.h"

namespace rtl {

namespace {
// Refills the buffer; false at the end of the file or on failure, with the
// pending code set.
bool Fill(ByteFile& f) {
    ssize_t r = sys::Read(f.fd, f.buf, sizeof f.buf);
    if (r > 0) {
        f.pos = 0;
        f.end = static_cast<size_t>(r);
        return true;
    }
    if (r == 0)
        SetIOResult(kReadBeyondEnd);
    else
        SetIOErrno(errno, f.name);
    return false;
}
}  // namespace

void ByteFileOpen(ByteFile& f, std::string name) {
    f.name = std::move(name);
    f.pos = f.end = 0;
    // A FIFO waits here for its writer, as other readers do: a writer that
    // starts a moment later is not taken for an empty file.
    int fd = sys::Open(f.name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        SetIOErrno(errno, f.name);
        return;
    }
    struct stat st;
    int err = 0;
    if (sys::calls.fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    if (err != 0) {
        sys::calls.close(fd);
        SetIOErrno(err, f.name);
        return;
    }
    f.fd = fd;
}

unsigned char ByteFileRead(ByteFile& f) {
    if (f.pos == f.end && !Fill(f)) return 0;
    return f.buf[f.pos++];
}

size_t ByteFileReadBlock(ByteFile& f, void* dst, size_t n) {
    auto out = static_cast<unsigned char*>(dst);
    size_t done = 0;
    while (done < n) {
        if (f.pos == f.end && !Fill(f)) break;
        size_t k = std::min(n - done, f.end - f.pos);
        std::memcpy(out + done, f.buf + f.pos, k);
        f.pos += k;
        done += k;
    }
    return done;
}

bool ByteFileSeekable(ByteFile& f, uint64_t& next, uint64_t& size) {
    struct stat st;
    if (sys::calls.fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t at = sys::calls.lseek(f.fd, 0, SEEK_CUR);
    if (at < 0) return false;
    next = static_cast<uint64_t>(at) - (f.end - f.pos);
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

void ByteFileWillRead(ByteFile& f, uint64_t offset, uint64_t n) {
    // Only advice: a refusal changes nothing but the speed.
    sys::calls.fadvise(f.fd, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

const unsigned char* ByteFileReadAt(ByteFile& f, uint64_t offset, size_t n) {
    f.pos = f.end = 0;
    if (sys::calls.lseek(f.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        SetIOErrno(errno, f.name);
        return nullptr;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t r = sys::Read(f.fd, f.buf + done, n - done);
        if (r <= 0) {
            if (r == 0)
                SetIOResult(kReadBeyondEnd);
            else
                SetIOErrno(errno, f.name);
            return nullptr;
        }
        done += static_cast<size_t>(r);
    }
    return f.buf;
}

void ByteFileClose(ByteFile& f) {
    int fd = f.fd;
    f.fd = -1;
    if (sys::calls.close(fd) != 0) SetIOErrno(errno, f.name);
}

}  // namespace rtl
