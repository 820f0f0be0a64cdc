#include "rtl/textfile.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "rtl/ioresult.h"
#include "rtl/sys.h"

namespace rtl {

namespace detail {
namespace {
constexpr std::array<IntText, 2 * kIntTextMax + 1> MakeIntText() {
    std::array<IntText, 2 * kIntTextMax + 1> table{};
    for (int32_t v = -kIntTextMax; v <= kIntTextMax; ++v) {
        IntText& e = table[static_cast<size_t>(v + kIntTextMax)];
        char digits[7] = {};
        int n = 0;
        for (int32_t a = v < 0 ? -v : v; n == 0 || a > 0; a /= 10) digits[n++] = static_cast<char>('0' + a % 10);
        int k = 0;
        if (v < 0) e.text[k++] = '-';
        while (n > 0) e.text[k++] = digits[--n];
        e.len = static_cast<unsigned char>(k);
    }
    return table;
}
}  // namespace
constinit const std::array<IntText, 2 * kIntTextMax + 1> int_text = MakeIntText();
}  // namespace detail

namespace {

TextFile* unfinished = nullptr;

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
                              (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ull);
    std::string suffix;
    for (int i = 0; i < 6; ++i, seed /= 36) suffix += kDigits[seed % 36];
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(0, base) + "." + name.substr(base) + "." + suffix;
}

bool UnnamedUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed content of `t` a hidden name so it can be renamed.
bool LinkUnnamed(TextFile& t) {
    std::string proc = "/proc/self/fd/" + std::to_string(t.fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string hidden = HiddenName(t.name, attempt);
        // AT_EMPTY_PATH needs a privilege; /proc works for everybody.
        if (sys::calls.linkat(t.fd, "", AT_FDCWD, hidden.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST &&
             sys::calls.linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            t.temp = std::move(hidden);
            return true;
        }
        if (errno != EEXIST) break;
    }
    SetIOErrno(errno, t.name);
    return false;
}

}  // namespace

void TextFileAssign(TextFile& t, std::string name) {
    t.name = std::move(name);
    t.fd = -1;
    t.temp.clear();
    t.len = 0;
}

void TextFileRewrite(TextFile& t) {
    struct stat st;
    if (sys::calls.lstat(t.name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return SetIOErrno(EISDIR, t.name);
        // A file that may not be written is not replaced, not even by root.
        if (S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, t.name.c_str(), W_OK, AT_EACCESS) != 0))
            return SetIOErrno((st.st_mode & 0222) == 0 ? EACCES : errno, t.name);
    } else if (errno != ENOENT) {
        return SetIOErrno(errno, t.name);
    }

    int fd = sys::Open(DirOf(t.name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && UnnamedUnsupported(errno)) {
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::string hidden = HiddenName(t.name, attempt);
            fd = sys::Open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                t.temp = std::move(hidden);
                break;
            }
            if (errno != EEXIST) break;
        }
    }
    if (fd < 0) return SetIOErrno(errno, t.name);
    t.fd = fd;
    t.len = 0;
    unfinished = &t;
}

void TextWrite(TextFile& t, std::string_view text) {
    while (!text.empty()) {
        if (t.len == sizeof t.buf) TextFileFlushBlock(t);
        size_t k = std::min(text.size(), sizeof t.buf - t.len);
        std::memcpy(t.buf + t.len, text.data(), k);
        t.len += k;
        text.remove_prefix(k);
    }
}

void TextWriteLn(TextFile& t) { TextWrite(t, "\r\n"); }

bool TextFileFlushBlock(TextFile& t) {
    int err = sys::WriteAll(t.fd, t.buf, t.len);
    t.len = 0;
    if (err != 0) SetIOErrno(err, t.name);
    return err == 0;
}

void TextFileClose(TextFile& t) {
    if (!TextFileFlushBlock(t)) return;
    if (t.temp.empty() && !LinkUnnamed(t)) return;
    int fd = t.fd;
    t.fd = -1;
    if (sys::calls.close(fd) != 0) return SetIOErrno(errno, t.name);
    if (sys::calls.rename(t.temp.c_str(), t.name.c_str()) != 0) return SetIOErrno(errno, t.name);
    t.temp.clear();
    unfinished = nullptr;
}

void TextFileDiscardUnfinished() {
    if (unfinished == nullptr) return;
    if (unfinished->fd >= 0) sys::calls.close(unfinished->fd);
    if (!unfinished->temp.empty()) sys::calls.unlink(unfinished->temp.c_str());
    unfinished->fd = -1;
    unfinished->temp.clear();
    unfinished = nullptr;
}

}  // namespace rtl
