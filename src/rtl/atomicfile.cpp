/*
 * Replaces files by building the new content out of sight and renaming it over the target. The
 * create functions ask TargetRefuses first and then leave in the AtomicFile an open descriptor, a
 * hidden name or both; AtomicCommit tells the cases apart by `directory` and `temp`, and calls
 * AtomicDiscard when a step fails. Hidden names lie in the target's own directory because rename
 * cannot cross file systems. Failures travel as errno values.
 */
#include "rtl/atomicfile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtl/sys.h"

namespace rtl {

namespace {

// The slash stays on, so "/x" gives "/" and not an empty path; "a/b" gives "a/", and a bare name
// gives ".".
std::string DirOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : name.substr(0, slash + 1);
}

// A random hidden name beside `name`; the callers try again when it is taken.
std::string HiddenName(const std::string& name, unsigned attempt) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Mixes clock, process, attempt and an address so that writers running at once seldom draw the
    // same name. Uniqueness itself rests on the creating call failing with EEXIST.
    unsigned long long seed = static_cast<unsigned long long>(ts.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ull) ^
                              reinterpret_cast<unsigned long long>(&name);
    std::string suffix;
    // Takes six base-36 digits, lowest first: a seed of 37 gives "110000".
    for (int i = 0; i < 6; ++i, seed /= 36) suffix += kDigits[seed % 36];
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(0, base) + "." + name.substr(base) + "." + suffix;
}

// The errors after which AtomicCreate turns to a hidden name. A kernel that does not know
// O_TMPFILE sees a directory opened for writing and answers EISDIR.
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
        // EEXIST only means that the drawn name is taken, so another one is worth trying; a
        // different errno ends the loop.
        if (errno != EEXIST) break;
    }
    return errno;
}

// The base name of `name`, the part after its last slash.
std::string BaseOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The names in the directory `dir`, but . and ..; the errno where it cannot be read.
int EntriesOf(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = sys::calls.opendir(dir.c_str());
    if (d == nullptr) return errno;
    // readdir returns null both at the end and on failure; only an errno that was zero beforehand
    // tells the two apart.
    errno = 0;
    while (dirent* e = sys::calls.readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    // Saved before closedir, which may set errno itself.
    int err = errno;
    sys::calls.closedir(d);
    return err;
}

// Removes `path` and, where it is a directory, all it holds.
void RemoveTree(const std::string& path) {
    // lstat, so that a symbolic link is itself removed and the tree it points to is left alone.
    struct stat st;
    if (sys::calls.lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        sys::calls.unlink(path.c_str());
        return;
    }
    std::vector<std::string> names;
    EntriesOf(path, names);
    // The entries go first, since rmdir takes only an empty directory.
    for (const std::string& n : names) RemoveTree(path + "/" + n);
    sys::calls.rmdir(path.c_str());
}

// Moves the entries of the hidden directory beside the target, the target's own last.
int CommitDirectory(AtomicFile& a) {
    std::string base = BaseOf(a.name);
    std::vector<std::string> names;
    int err = EntriesOf(a.temp, names);
    bool found = false;
    for (size_t i = 0; err == 0 && i < names.size(); ++i) {
        if (names[i] == base) {
            found = true;
            continue;
        }
        // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the prefix is empty. For
        // the target "d/b.nc" the entry "b.aux" goes to "d/b.aux", for "b.nc" to "b.aux".
        std::string beside = a.name.substr(0, a.name.rfind('/') + 1) + names[i];
        if (sys::calls.rename((a.temp + "/" + names[i]).c_str(), beside.c_str()) != 0) err = errno;
    }
    if (err == 0 && !found) err = ENOENT;
    if (err == 0 && sys::calls.rename(AtomicContent(a).c_str(), a.name.c_str()) != 0) err = errno;
    if (err != 0) {
        AtomicDiscard(a);
        return err;
    }
    sys::calls.rmdir(a.temp.c_str());
    a.temp.clear();
    a.directory = false;
    return 0;
}

// Creates the hidden `make` beside a.name: its errno, EEXIST tried again.
template <typename Make>
int CreateHidden(AtomicFile& a, std::string name, bool directory, Make make) {
    a.name = std::move(name);
    a.fd = -1;
    a.temp.clear();
    a.directory = false;
    // Asked before anything is created, so a refusal leaves nothing to remove.
    if (int err = TargetRefuses(a.name)) return err;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string hidden = HiddenName(a.name, attempt);
        // `make` must leave its errno untouched when it returns false: the loop and the final
        // return both read it.
        if (make(hidden)) {
            a.temp = std::move(hidden);
            a.directory = directory;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return errno;
}

}  // namespace

// A symbolic link is looked at itself, is neither directory nor regular file, and so passes; the
// rename then replaces the link, not what it points to. A missing name passes too.
int TargetRefuses(const std::string& name) {
    struct stat st;
    if (sys::calls.lstat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        // A file that may not be written is not replaced, not even by root.
        if (S_ISREG(st.st_mode) &&
            ((st.st_mode & 0222) == 0 || sys::calls.faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0))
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

    // O_TMPFILE takes the directory, not the file's name; without O_EXCL the content may still be
    // linked to a name later.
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

int AtomicCreateNamed(AtomicFile& a, std::string name) {
    return CreateHidden(a, std::move(name), false, [](const std::string& hidden) {
        int fd = sys::Open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // When the open failed, close is skipped and the open's errno reaches CreateHidden;
        // otherwise the comma yields true whatever close returns.
        return fd >= 0 && (sys::calls.close(fd), true);
    });
}

int AtomicCreateDirectory(AtomicFile& a, std::string name) {
    return CreateHidden(a, std::move(name), true,
                        [](const std::string& hidden) { return sys::calls.mkdir(hidden.c_str(), 0700) == 0; });
}

std::string AtomicContent(const AtomicFile& a) { return a.directory ? a.temp + "/" + BaseOf(a.name) : a.temp; }

int AtomicCommit(AtomicFile& a) {
    if (a.directory) return CommitDirectory(a);
    // An empty `temp` means that the content has no name yet, and rename needs one.
    int err = a.temp.empty() ? LinkUnnamed(a) : 0;
    if (err != 0) {
        AtomicDiscard(a);
        return err;
    }
    int fd = a.fd;
    // Cleared first, so that AtomicDiscard cannot close the same number a second time.
    a.fd = -1;
    // A content written by name has no descriptor left to close.
    if ((fd >= 0 && sys::calls.close(fd) != 0) || sys::calls.rename(a.temp.c_str(), a.name.c_str()) != 0) {
        // The || stops at the first failure, so this is the errno of close or of rename; a failed
        // close keeps the rename from running.
        err = errno;
        AtomicDiscard(a);
        return err;
    }
    a.temp.clear();
    return 0;
}

void AtomicDiscard(AtomicFile& a) {
    // The clean-up calls may change errno, so the caller's value is put back at the end.
    int saved = errno;
    if (a.fd >= 0) sys::calls.close(a.fd);
    if (a.directory) RemoveTree(a.temp);
    else if (!a.temp.empty()) sys::calls.unlink(a.temp.c_str());
    a.fd = -1;
    a.temp.clear();
    a.directory = false;
    errno = saved;
}

}  // namespace rtl
