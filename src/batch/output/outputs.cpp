/*
 * Writes results so that a name shows either its old content or the complete new one: text goes to
 * an rtl::AtomicFile, which is committed after success and discarded otherwise. The ASCII grid
 * streams through WriteBlock, which also watches the stop flag; errors travel as errno values
 * until Reason words them. Names of grids and sidecars are derived here from text alone.
 */
#include "batch/output/outputs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/output/grid_writer.h"
#include "batch/input/paths.h"
#include "batch/output/record.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

struct FileSink {
    int fd;
    const std::atomic<int>* stop;
};

int WriteBlock(void* context, const char* data, size_t n) {
    auto* s = static_cast<FileSink*>(context);
    // Asked before each block, so a stop takes effect within one block. EINTR stands for it, which
    // Reason turns into "interrupted".
    if (s->stop->load(std::memory_order_relaxed) != 0) return EINTR;
    return rtl::sys::WriteAll(s->fd, data, n);
}

bool EndsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string Reason(int err) { return err == EINTR ? "interrupted" : std::strerror(err); }

}  // namespace

AsciiGrid::AsciiGrid(GridOptions options) : options_(options), record_(RecordText("asc", {}, options)) {}

std::string AsciiGrid::Recorded(const std::string& path) const { return ReadRecordAttribute(path); }

std::string AsciiGrid::Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) {
    rtl::AtomicFile file;
    if (int err = rtl::AtomicCreate(file, path)) return path + ": " + Reason(err);
    // One block of the grid at a time, in memory that stays in the cache.
    auto buf = std::make_unique<char[]>(kGridBlock);
    FileSink sink{file.fd, &stop};
    int err = WriteAsciiGrid(c, options_, buf.get(), WriteBlock, &sink);
    // Catches a stop that came after the last block, while the file can still be dropped.
    if (err == 0 && stop.load() != 0) err = EINTR;
    // On the new content's inode before it gets the name: file and record come together.
    if (err == 0) WriteRecordAttribute(file.fd, c.record.empty() ? record_ : c.record);
    if (err == 0) err = rtl::AtomicCommit(file);
    else rtl::AtomicDiscard(file);
    return err == 0 ? "" : path + ": " + Reason(err);
}

int DirectoryRefuses(const std::string& path) {
    std::string dir = DirName(path);
    struct stat st;
    if (rtl::sys::calls.stat(dir.c_str(), &st) != 0) return errno;
    // Root passes faccessat whatever the mode, hence the test of the bits first: 0555 & 0222 is 0
    // and refuses. Creating a name needs both write and search permission.
    if ((st.st_mode & 0222) == 0 || rtl::sys::calls.faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return EACCES;
    return 0;
}

std::string WriteWholeFile(const std::string& path, std::string_view text) {
    rtl::AtomicFile file;
    int err = rtl::AtomicCreate(file, path);
    if (err == 0) err = rtl::sys::WriteAll(file.fd, text.data(), text.size());
    if (err == 0) err = rtl::AtomicCommit(file);
    else rtl::AtomicDiscard(file);
    return err == 0 ? "" : path + ": " + Reason(err);
}

// At most one suffix of each group goes: "x.hdf5.gz" loses .gz, then .hdf5, and becomes "x". A
// name that is nothing but a suffix is kept, so the stem is never emptied.
std::string OutputName(std::string_view name, std::string_view extension, bool ascii_grid) {
    // The compression first, then the container: DWD names HDF5 composites
    // like binary ones plus .hdf5 (and archive members -hd5).
    for (const auto& suffixes : {std::initializer_list<std::string_view>{".gz", ".bz2", ".xz"},
                                 std::initializer_list<std::string_view>{".hdf5", ".h5", "-hd5"}})
        for (std::string_view suffix : suffixes)
            if (EndsWith(name, suffix) && name.size() > suffix.size()) {
                name.remove_suffix(suffix.size());
                break;
            }
    std::string out(name);
    // With "a-dwd---bin" the grid swaps the last three characters, giving "a-dwd---asc"; other
    // formats cut six, giving "a-dwd".
    if (EndsWith(name, "-dwd---bin")) {
        if (ascii_grid) out.replace(out.size() - 3, 3, "asc");
        else out.resize(out.size() - 6);
    }
    return out + std::string(extension);
}

std::string PrjPath(const std::string& grid_path) {
    size_t dot = grid_path.rfind('.');
    size_t slash = grid_path.rfind('/');
    // A dot before the last slash belongs to a directory: "/out.d/grid" becomes "/out.d/grid.prj",
    // not "/out.prj".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return grid_path + ".prj";
    return grid_path.substr(0, dot) + ".prj";
}

}  // namespace batch
