#include "batch/decode/odim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace batch::odim {

bool IsHdf5(std::span<const unsigned char> bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (size_t at = 0; at + sizeof kSignature <= bytes.size(); at = at == 0 ? 512 : 2 * at)
        if (std::memcmp(bytes.data() + at, kSignature, sizeof kSignature) == 0) return true;
    return false;
}

int64_t EpochSeconds(const Time& t) {
    // Days from civil (proleptic Gregorian).
    int y = t.year - (t.month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

namespace {

// One helper per thread, started by its first HDF5 file and kept for the
// next ones (the library's start costs more than a file); one socket both
// ways, so that a helper that has died makes a send fail, not a signal.
class Helper {
public:
    ~Helper() {
        Stop(false);
        if (shared_ != nullptr) munmap(shared_, kSharedBytes);
        if (memfd_ >= 0) close(memfd_);
    }

    // Where the image goes and the cells come back.
    unsigned char* shared() const { return shared_; }

    // Starts `path` unless it runs already. "" or the reason.
    std::string Ensure(const std::string& path) {
        if (pid_ > 0 && path == path_) return "";
        Stop(true);
        int ends[2];
        // Close-on-exec, so that no other thread's helper holds this socket.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::string("HDF5 reader: socketpair: ") + std::strerror(errno);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        if (shared_ == nullptr) {
            if (std::string error = Share(); !error.empty()) {
                close(ends[0]);
                close(ends[1]);
                posix_spawn_file_actions_destroy(&actions);
                return error;
            }
        }
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, memfd_, 3);
        // Nothing else of this process: a file it has open without
        // close-on-exec (HDF5 opens the cube so) would stay open in the
        // helper, with its lock, and the cube could not be opened again.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // A process group of its own: ending the helper ends whatever it
        // started, and a terminal's ^C reaches this process only, which
        // then stops the run (the helper is not left to die mid-file).
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        std::string program = path;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(ends[1]);
        if (spawned != 0) {
            close(ends[0]);
            return "cannot start " + path + ": " + std::strerror(spawned);
        }
        pid_ = pid;
        fd_ = ends[0];
        path_ = path;
        return "";
    }

    bool Send(const void* data, size_t n) {
        auto* at = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t k = send(fd_, at, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            at += k, n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool Receive(void* data, size_t n) {
        auto* at = static_cast<char*>(data);
        while (n > 0) {
            ssize_t k = recv(fd_, at, n, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            at += k, n -= static_cast<size_t>(k);
        }
        return true;
    }
    template <typename T> bool Get(T& v) { return Receive(&v, sizeof v); }
    bool GetText(std::string& text) {
        uint32_t n = 0;
        if (!Get(n) || n > 65536) return false;
        text.resize(n);
        return Receive(text.data(), n);
    }

    // Ends the helper: with `kill_it` at once (it may be alive and out of
    // step), else by the end of its input. Tells how it ended, in words.
    std::string Stop(bool kill_it) {
        if (pid_ <= 0) return "";
        // The group, while the helper's pid still names it (not yet waited
        // for): a child it left would hold the descriptors it inherited,
        // such as a standard error that someone reads to its end.
        if (kill_it) kill(-pid_, SIGKILL);
        close(fd_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        fd_ = -1;
        // A helper that had ended by itself keeps its own status.
        if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
            return "damaged HDF5 file: the HDF5 reader died of signal " + std::to_string(WTERMSIG(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            return "the HDF5 reader failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        return "the HDF5 reader answered out of form";
    }

private:
    // The memory shared with every helper of this thread, made once: sized
    // and sealed before a helper sees it, so that no helper can shrink it
    // under this process's mapping.
    std::string Share() {
        int fd = memfd_create("regnolt-batch-odim", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return std::string("HDF5 reader: memfd_create: ") + std::strerror(errno);
        if (ftruncate(fd, static_cast<off_t>(kSharedBytes)) != 0 ||
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            std::string error = std::string("HDF5 reader: shared memory: ") + std::strerror(errno);
            close(fd);
            return error;
        }
        void* at = mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            std::string error = std::string("HDF5 reader: mmap: ") + std::strerror(errno);
            close(fd);
            return error;
        }
        // Never one of the descriptors the helper gets (0, 1, 3), which
        // posix_spawn would leave to close on exec.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (high < 0) {
            munmap(at, kSharedBytes);
            return std::string("HDF5 reader: shared memory: ") + std::strerror(errno);
        }
        memfd_ = high;
        shared_ = static_cast<unsigned char*>(at);
        return "";
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string path_;
    int memfd_ = -1;
    unsigned char* shared_ = nullptr;
};

// Reads one answer. "" or the reason; `broken` when the helper is out of
// step or gone and must be ended.
std::string Answer(Helper& h, Product& p, std::span<const uint16_t>& cells, bool& broken) {
    broken = true;
    uint8_t status = 2;
    if (!h.Get(status)) return "";
    if (status == 1) {
        std::string reason;
        if (!h.GetText(reason) || reason.empty()) return "";
        broken = false;
        return reason;
    }
    if (status != 0) return "";
    bool ok = true;
    for (std::string* t : {&p.conventions, &p.object, &p.source, &p.product, &p.prodname, &p.quantity,
                           &p.where.projdef})
        ok = ok && h.GetText(*t);
    uint8_t has_nominal = 2;
    ok = ok && h.Get(has_nominal) && has_nominal <= 1;
    p.has_nominal = has_nominal == 1;
    for (Time* t : {&p.start, &p.end, &p.nominal})
        for (int* v : {&t->year, &t->month, &t->day, &t->hour, &t->minute, &t->second}) {
            int32_t x = 0;
            ok = ok && h.Get(x);
            *v = x;
        }
    Where& w = p.where;
    for (double* v : {&p.gain, &p.offset, &p.nodata, &p.undetect, &w.xscale, &w.yscale, &w.ll_lon, &w.ll_lat,
                      &w.ul_lon, &w.ul_lat, &w.ur_lon, &w.ur_lat, &w.lr_lon, &w.lr_lat})
        ok = ok && h.Get(*v);
    uint32_t bits = 0;
    ok = ok && h.Get(bits) && h.Get(w.xsize) && h.Get(w.ysize);
    if (!ok || (bits != 8 && bits != 16) || w.xsize < 1 || w.ysize < 1 || w.xsize > kMaxCols || w.ysize > kMaxRows ||
        w.xsize * w.ysize > kMaxCells)
        return "";
    p.bits = static_cast<int>(bits);
    // Within the shared memory whatever the helper wrote: the size is checked above.
    cells = {reinterpret_cast<const uint16_t*>(h.shared() + kSharedCells), static_cast<size_t>(w.xsize * w.ysize)};
    broken = false;
    return "";
}

}  // namespace

std::string ReadApartShared(std::span<const unsigned char> bytes, Product& p, const std::string& helper,
                            std::span<const uint16_t>& cells) {
    cells = {};
    p = Product();
    if (!IsHdf5(bytes)) return "not an HDF5 file";
    if (bytes.size() > kMaxImage) return "larger than " + std::to_string(kMaxImage) + " bytes";
    thread_local Helper h;
    if (std::string error = h.Ensure(helper); !error.empty()) return error;
    std::memcpy(h.shared(), bytes.data(), bytes.size());
    uint64_t size = bytes.size();
    bool sent = h.Send(&size, sizeof size);
    bool broken = true;
    std::string error = sent ? Answer(h, p, cells, broken) : "";
    // Gone, or out of step: ended, and the next file gets a new one.
    if (broken) error = h.Stop(true);
    if (!error.empty()) cells = {};
    return error;
}

std::string ReadApart(std::span<const unsigned char> bytes, Product& p, const std::string& helper) {
    std::span<const uint16_t> cells;
    std::string error = ReadApartShared(bytes, p, helper, cells);
    p.cells.assign(cells.begin(), cells.end());
    return error;
}

}  // namespace batch::odim
