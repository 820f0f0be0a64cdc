/*
 * Reads an HDF5 image into a Product by way of a helper process, so that a crash on a damaged file
 * ends the helper and not this program. ReadApart gives the helper the image as standard input,
 * gathers its standard output through a pipe, waits for it to exit and only then lets Parse take
 * the answer apart. Errors come back as text, with an empty string for success.
 */
#include "batch/odim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace batch::odim {

bool IsHdf5(std::span<const unsigned char> bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    // HDF5 lets a user block precede the signature, which may then stand at 512, 1024, 2048 and so
    // on. In 600 bytes, offsets 0 and 512 are tried; under 8 bytes, none.
    for (size_t at = 0; at + sizeof kSignature <= bytes.size(); at = at == 0 ? 512 : 2 * at)
        if (std::memcmp(bytes.data() + at, kSignature, sizeof kSignature) == 0) return true;
    return false;
}

int64_t EpochSeconds(const Time& t) {
    // Days from civil (proleptic Gregorian).
    int y = t.year - (t.month <= 2 ? 1 : 0);
    // Division truncates toward zero, so a negative year is shifted first to round down to its
    // 400-year era.
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    // Years are counted from March, which puts the leap day last: March is month 0, January 10 and
    // February 11.
    int doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
    // 719468 gives day 0.
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

namespace {

// The helper's answer, read back with every length checked.
class Answer {
public:
    explicit Answer(const std::vector<char>& bytes) : bytes_(bytes) {}
    template <typename T> bool Get(T& v) {
        // at_ never passes the size, so this subtraction cannot wrap, as a sum with a large length
        // might.
        if (bytes_.size() - at_ < sizeof v) return false;
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    bool GetText(std::string& text) {
        uint32_t n = 0;
        if (!Get(n) || n > 65536 || bytes_.size() - at_ < n) return false;
        text.assign(bytes_.data() + at_, n);
        at_ += n;
        return true;
    }
    size_t Left() const { return bytes_.size() - at_; }
    const char* Here() const { return bytes_.data() + at_; }

private:
    const std::vector<char>& bytes_;
    size_t at_ = 0;
};

std::string Parse(const std::vector<char>& bytes, Product& p) {
    Answer a(bytes);
    uint8_t status = 2;
    if (!a.Get(status) || status > 1) return "the HDF5 reader answered out of form";
    if (status == 1) {
        std::string reason;
        return a.GetText(reason) && !reason.empty() ? reason : "the HDF5 reader answered out of form";
    }
    bool ok = true;
    // The order of these reads is the format of the answer, so the helper must write the fields in
    // the same order. After the first failure the rest are skipped.
    for (std::string* t : {&p.conventions, &p.object, &p.source, &p.product, &p.prodname, &p.quantity,
                           &p.where.projdef})
        ok = ok && a.GetText(*t);
    for (Time* t : {&p.start, &p.end})
        for (int* v : {&t->year, &t->month, &t->day, &t->hour, &t->minute, &t->second}) {
            int32_t x = 0;
            ok = ok && a.Get(x);
            *v = x;
        }
    Where& w = p.where;
    for (double* v : {&p.gain, &p.offset, &p.nodata, &p.undetect, &w.xscale, &w.yscale, &w.ll_lon, &w.ll_lat,
                      &w.ul_lon, &w.ul_lat, &w.ur_lon, &w.ur_lat, &w.lr_lon, &w.lr_lat})
        ok = ok && a.Get(*v);
    uint32_t bits = 0;
    ok = ok && a.Get(bits) && a.Get(w.xsize) && a.Get(w.ysize);
    // Both sides are bounded before they are multiplied, and the remaining bytes must match
    // exactly: a grid of 3 by 2 needs 12, whether bits is 8 or 16.
    if (!ok || (bits != 8 && bits != 16) || w.xsize < 1 || w.ysize < 1 || w.xsize > kMaxCols || w.ysize > kMaxRows ||
        w.xsize * w.ysize > kMaxCells || a.Left() != w.xsize * w.ysize * sizeof(uint16_t))
        return "the HDF5 reader answered out of form";
    p.bits = static_cast<int>(bits);
    p.cells.resize(static_cast<size_t>(w.xsize * w.ysize));
    std::memcpy(p.cells.data(), a.Here(), a.Left());
    return "";
}

// Owns one descriptor, with -1 for none. Copying is barred because two owners would close the same
// number twice, perhaps after it had been reused.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string ReadApart(std::span<const unsigned char> bytes, Product& p, const std::string& helper) {
    if (!IsHdf5(bytes)) return "not an HDF5 file";
    p = Product();
    // The image goes to the helper as its standard input, a file in memory.
    Fd image(memfd_create("odim-image", MFD_CLOEXEC));
    if (image.get() < 0) return Errno("HDF5 reader: memfd_create");
    for (size_t done = 0; done < bytes.size();) {
        ssize_t k = write(image.get(), bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return Errno("HDF5 reader: write");
        done += static_cast<size_t>(k);
    }
    // The helper's copy of the descriptor shares this file offset; without the rewind it would
    // start reading at the end.
    if (lseek(image.get(), 0, SEEK_SET) != 0) return Errno("HDF5 reader: lseek");
    int ends[2];
    // Close-on-exec, so that no other thread's helper keeps this pipe open.
    if (pipe2(ends, O_CLOEXEC) != 0) return Errno("HDF5 reader: pipe");
    Fd from(ends[0]), to(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    // The copies made as 0 and 1 lose the close-on-exec flag, so they alone stay open in the
    // helper.
    posix_spawn_file_actions_adddup2(&actions, image.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, to.get(), 1);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the helper gets the default action back even
    // if this program ignores SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string program = helper;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    image.Close();
    // The pipe reports end of file only when every write end is closed, so keeping this one would
    // leave the read loop below waiting forever.
    to.Close();
    // posix_spawn returns the error number itself, hence no use of errno here.
    if (spawned != 0) return "cannot start " + helper + ": " + std::strerror(spawned);

    // Two bytes a cell, eight texts of the greatest length GetText takes with their 4-byte counts,
    // and 4096 for the numbers.
    constexpr size_t kMaxAnswer = 2 * kMaxCells + 8 * 65540 + 4096;
    std::vector<char> answer;
    bool too_long = false;
    char block[65536];
    for (;;) {
        ssize_t k = read(from.get(), block, sizeof block);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        if (answer.size() + static_cast<size_t>(k) > kMaxAnswer) {
            too_long = true;
            break;
        }
        answer.insert(answer.end(), block, block + k);
    }
    // Closed before the wait, since after an overlong answer the helper may be blocked on a full
    // pipe and would never exit.
    from.Close();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return "damaged HDF5 file: the HDF5 reader died of signal " + std::to_string(WTERMSIG(status));
    // The exit status is judged before the answer is read, so a helper that reports a reason of
    // its own must still exit with 0 for that reason to be passed on.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the HDF5 reader failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (too_long) return "the HDF5 reader answered out of form";
    std::string error = Parse(answer, p);
    // After an error p may keep fields read before the failure, but no cells.
    if (!error.empty()) p.cells = {};
    return error;
}

}  // namespace batch::odim
