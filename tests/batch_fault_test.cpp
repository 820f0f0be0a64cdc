// Faults of regnolt-batch: system calls that fail through the seam of the
// run-time layer (in a forked child that runs the batch), inputs and the
// output directory changing under the run, permissions, signals at random
// points, and a standard error that is closed or never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "batch/output/modules.h"
#include "batch/run/run.h"
#include "batch/run/signals.h"
#include "batch_kit.h"
#include "rtl/sys.h"

namespace {

using batchkit::Composite;
using batchkit::GridName;
using batchkit::InputName;
using batchkit::PrjName;
using testkit::TempDir;

const std::string kOlder = "older grid";

// ---- what the child's seam does ----

// The new grids and .prj files; the workers open, write and close them at once.
std::mutex outputs_mutex;
std::set<int> output_fds;

bool IsOutput(int fd) {
    std::lock_guard lock(outputs_mutex);
    return output_fds.count(fd) != 0;
}

long write_budget = -1;         // bytes the disk takes before it is full
std::string read_failure_path;  // its second read fails with EIO
int read_failure_fd = -1, reads_of_failure = 0;
std::string vanish_path, shrink_path, shrink_later_path;
int shrink_later_fd = -1;
std::string remove_dir;  // removed at the first write of the third grid
std::atomic<int> outputs_started{0};  // grid, .prj, grid, .prj, ...
bool no_unnamed = false;              // the file system has no files without a name
int interrupt_at_output = 0;          // SIGINT at the first write of this output; slow writes from then on
std::atomic<bool> interrupted{false};
std::string reopen_failure_path;  // the reads of its second opening fail with EIO
int reopen_failure_fd = -1, opens_of_reopen = 0;

int FaultyOpen(const char* path, int flags, mode_t mode) {
    if (no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) return errno = EOPNOTSUPP, -1;
    if (path == vanish_path) unlink(path);
    if (path == shrink_path) truncate(path, 810000);
    int fd = open(path, flags, mode);
    if (fd >= 0 && ((flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT))) {
        std::lock_guard lock(outputs_mutex);
        output_fds.insert(fd);
        ++outputs_started;
    }
    if (path == read_failure_path) read_failure_fd = fd;
    if (path == shrink_later_path) shrink_later_fd = fd;
    if (path == reopen_failure_path && ++opens_of_reopen == 2) reopen_failure_fd = fd;
    return fd;
}

ssize_t FaultyRead(int fd, void* buf, size_t n) {
    if (fd == read_failure_fd && ++reads_of_failure == 2) return errno = EIO, -1;
    if (fd == reopen_failure_fd) return errno = EIO, -1;
    ssize_t r = read(fd, buf, n);
    if (fd == shrink_later_fd) {
        truncate(shrink_later_path.c_str(), 100000);
        shrink_later_fd = -1;
    }
    return r;
}

ssize_t FaultyWrite(int fd, const void* buf, size_t n) {
    if (IsOutput(fd)) {
        if (!remove_dir.empty() && outputs_started == 5) {
            std::filesystem::remove_all(remove_dir);
            remove_dir.clear();
        }
        if (interrupt_at_output > 0 && outputs_started >= interrupt_at_output) {
            if (!interrupted.exchange(true)) kill(getpid(), SIGINT);
            usleep(20000);
        }
        if (write_budget == 0) return errno = ENOSPC, -1;
        if (write_budget > 0) n = std::min<size_t>(n, static_cast<size_t>(write_budget));
        ssize_t r = write(fd, buf, n);
        if (write_budget > 0 && r > 0) write_budget -= r;
        return r;
    }
    return write(fd, buf, n);
}

int FaultyClose(int fd) {
    std::lock_guard lock(outputs_mutex);
    output_fds.erase(fd);
    if (fd == reopen_failure_fd) reopen_failure_fd = -1;
    return close(fd);
}

// ---- the batches ----

// A directory `in` of composites, named by `times`, each of a word of its
// own, and the output directory `out` beside it.
struct Batch {
    TempDir root;
    std::vector<std::string> times;

    explicit Batch(int n) {
        mkdir((root / "in").c_str(), 0755);
        mkdir((root / "out").c_str(), 0755);
        for (int i = 0; i < n; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "14080310%02d", i);
            times.push_back(time);
            testkit::WriteFile(Input(i), Composite(time, Word(i)));
        }
    }
    static uint16_t Word(int i) { return static_cast<uint16_t>(10 + i); }
    std::string Input(int i) const { return root / ("in/" + InputName(times[i])); }
    std::string Grid(int i) const { return root / ("out/" + GridName(times[i])); }
    std::string Label(int i) const { return "in/" + InputName(times[i]); }
    std::string Out(int i) const { return "out/" + GridName(times[i]); }
    // An older grid of input `i`, older than the input.
    void Older(int i) const {
        testkit::WriteFile(Grid(i), kOlder);
        struct timeval past[2] = {{946684800, 0}, {946684800, 0}};
        utimes(Grid(i).c_str(), past);
    }
    bool Converted(int i) const {
        return testkit::ReadFile(Grid(i)) == batchkit::UniformGrid(Word(i)) &&
               testkit::ReadFile(root / ("out/" + PrjName(times[i]))) == batchkit::SpherePrj();
    }
    // Runs the batch in a child with the faulty seam after `set_up`, which
    // may change the options; standard output tells the descriptors open
    // before and after the run.
    testkit::Result Run(const std::function<void(batch::Options&)>& set_up, testkit::Options o = {},
                        unsigned jobs = 1) const {
        o.cwd = root.path();
        return testkit::RunInChild(o, [&] {
            batch::Options options;
            options.inputs = {"in"};
            options.output_dir = "out";
            options.jobs = jobs;
            set_up(options);
            rtl::sys::calls.open = FaultyOpen;
            rtl::sys::calls.read = FaultyRead;
            rtl::sys::calls.write = FaultyWrite;
            rtl::sys::calls.close = FaultyClose;
            // Its pipe stays open for the rest of the process, and so does
            // PROJ's database, which placed the grids once.
            batch::TakeStopSignals();
            batch::FindGeoref(900, 900, 3);
            size_t before = OpenDescriptors();
            int status = batch::ExitStatus(batch::RunBatch(options, STDERR_FILENO, stdout));
            std::printf("descriptors: %zu before, %zu after\n", before, OpenDescriptors());
            std::fflush(stdout);
            return status;
        });
    }
    testkit::Result Run(const std::function<void()>& set_up, testkit::Options o = {}, unsigned jobs = 1) const {
        return Run([&](batch::Options&) { set_up(); }, o, jobs);
    }
    static size_t OpenDescriptors() {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

std::string Line(const std::string& label, const std::string& reason) { return "regnolt-batch: " + label + ": " + reason; }

// The lines of standard error but the summary, sorted, and the summary.
std::pair<std::vector<std::string>, batchkit::Summary> Report(const std::string& err) {
    std::vector<std::string> lines = batchkit::Lines(err);
    batchkit::Summary summary = batchkit::ParseSummary(err);
    if (summary.found) lines.pop_back();
    std::sort(lines.begin(), lines.end());
    return {lines, summary};
}

TEST(BatchFaults, TheDiskFillsAtTheFifthGrid) {
    Batch b(8);
    b.Older(4);
    b.Older(6);
    long grid = static_cast<long>(batchkit::UniformGrid(10).size()), prj = static_cast<long>(batchkit::SpherePrj().size());
    auto r = b.Run([&] { write_budget = 4 * (grid + prj) + grid / 2; });
    EXPECT_EQ(r.exit_code, 1);
    auto [lines, summary] = Report(r.err);
    std::vector<std::string> expected;
    for (int i = 4; i < 8; ++i) expected.push_back(Line(b.Label(i), b.Out(i) + ": No space left on device"));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(summary.Counts(), "4 converted, 0 skipped as up to date, 0 refused, 4 failed");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Converted(i)) << i;
    EXPECT_EQ(testkit::ReadFile(b.Grid(4)), kOlder);
    EXPECT_EQ(testkit::ReadFile(b.Grid(6)), kOlder);
    std::vector<std::string> left;
    for (int i = 0; i < 4; ++i) left.insert(left.end(), {GridName(b.times[i]), PrjName(b.times[i])});
    left.insert(left.end(), {GridName(b.times[4]), GridName(b.times[6])});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(batchkit::Tree(b.root / "out"), left);
}

// Where the file system has no unnamed files the grid is written under a
// hidden name: a grid that fails must take it and its descriptor along.
TEST(BatchFaults, FailedGridsUnderHiddenNamesLeaveNeitherFileNorDescriptor) {
    Batch b(6);
    long grid = static_cast<long>(batchkit::UniformGrid(10).size()), prj = static_cast<long>(batchkit::SpherePrj().size());
    auto r = b.Run([&] {
        no_unnamed = true;
        write_budget = 2 * (grid + prj);
    });
    EXPECT_EQ(r.exit_code, 1);
    auto [lines, summary] = Report(r.err);
    std::vector<std::string> expected;
    for (int i = 2; i < 6; ++i) expected.push_back(Line(b.Label(i), b.Out(i) + ": No space left on device"));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(summary.Counts(), "2 converted, 0 skipped as up to date, 0 refused, 4 failed");
    EXPECT_TRUE(b.Converted(0) && b.Converted(1));
    std::vector<std::string> left = {GridName(b.times[0]), GridName(b.times[1]), PrjName(b.times[0]), PrjName(b.times[1])};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(batchkit::Tree(b.root / "out"), left);
    size_t before = 0, after = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "descriptors: %zu before, %zu after", &before, &after), 2) << r.out;
    EXPECT_EQ(after, before);
}

TEST(BatchFaults, InputsThatFailToBeReadFailAlone) {
    const struct {
        const char* what;
        std::function<void(const Batch&)> set_up;
        std::string reason;
    } cases[] = {
        {"EIO on the second read", [](const Batch& b) { read_failure_path = b.Label(1); }, "Input/output error"},
        {"deleted after the listing", [](const Batch& b) { vanish_path = b.Label(1); }, "No such file or directory"},
        {"cut after the listing", [](const Batch& b) { shrink_path = b.Label(1); },
         "truncated: 810000 of " + std::to_string(Composite("1408031001").size()) + " bytes"},
        {"cut while read", [](const Batch& b) { shrink_later_path = b.Label(1); },
         "truncated: 100000 of " + std::to_string(Composite("1408031001").size()) + " bytes"},
    };
    for (const auto& c : cases) {
        Batch b(3);
        auto r = b.Run([&] { c.set_up(b); });
        EXPECT_EQ(r.exit_code, 1) << c.what;
        auto [lines, summary] = Report(r.err);
        EXPECT_EQ(lines, std::vector<std::string>{Line(b.Label(1), c.reason)}) << c.what;
        EXPECT_EQ(summary.Counts(), "2 converted, 0 skipped as up to date, 0 refused, 1 failed") << c.what;
        EXPECT_TRUE(b.Converted(0) && b.Converted(2)) << c.what;
        EXPECT_EQ(batchkit::Tree(b.root / "out").size(), 4u) << c.what;
    }
}

TEST(BatchFaults, TheOutputDirectoryRemovedDuringTheRun) {
    Batch b(5);
    auto r = b.Run([&] { remove_dir = b.root / "out"; });
    EXPECT_EQ(r.exit_code, 1);
    auto [lines, summary] = Report(r.err);
    std::vector<std::string> expected;
    for (int i = 2; i < 5; ++i) expected.push_back(Line(b.Label(i), b.Out(i) + ": No such file or directory"));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(summary.Counts(), "2 converted, 0 skipped as up to date, 0 refused, 3 failed");
    // Gone for good: the run does not make it again behind the user's back.
    EXPECT_EQ(b.root.Names(), std::vector<std::string>{"in"});
}

TEST(BatchFaults, AnUnreadableInputFailsAsNobody) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Batch b(3);
    chmod(b.root.path().c_str(), 0755);
    chmod((b.root / "out").c_str(), 0777);
    chmod(b.Input(1).c_str(), 0600);
    testkit::Options o;
    o.as_nobody = true;
    auto r = b.Run([] {}, o);
    EXPECT_EQ(r.exit_code, 1);
    auto [lines, summary] = Report(r.err);
    EXPECT_EQ(lines, std::vector<std::string>{Line(b.Label(1), "Permission denied")});
    EXPECT_TRUE(b.Converted(0) && b.Converted(2));
}

TEST(BatchFaults, AReadOnlyOutputDirectoryIsNotWrittenEvenByRoot) {
    for (bool nobody : {false, true}) {
        Batch b(3);
        b.Older(1);
        chmod(b.root.path().c_str(), 0755);
        chmod((b.root / "out").c_str(), 0555);
        testkit::Options o;
        o.as_nobody = nobody;
        auto r = b.Run([] {}, o);
        EXPECT_EQ(r.exit_code, 1) << nobody;
        auto [lines, summary] = Report(r.err);
        // One line for the run, which reads no input.
        EXPECT_EQ(lines, std::vector<std::string>{Line("out", "cannot write in the output directory: Permission denied")})
            << nobody;
        EXPECT_EQ(summary.Counts(), "0 converted, 0 skipped as up to date, 0 refused, 1 failed") << nobody;
        EXPECT_EQ(batchkit::Tree(b.root / "out"), std::vector<std::string>{GridName(b.times[1])}) << nobody;
        EXPECT_EQ(testkit::ReadFile(b.Grid(1)), kOlder) << nobody;
    }
}


// A read-only mount refuses root too: one line, and no input is read (the
// missing one would fail).
TEST(BatchFaults, AnOutputDirectoryOnAReadOnlyMountStopsTheRunBeforeAnyInput) {
    Batch b(3);
    auto r = b.Run([&](batch::Options& o) {
        o.inputs = {"in", "missing"};
        rtl::sys::calls.faccessat = [](int dirfd, const char* path, int mode, int flags) {
            if (std::string(path) == "out" && (mode & W_OK)) return errno = EROFS, -1;
            return faccessat(dirfd, path, mode, flags);
        };
    });
    EXPECT_EQ(r.exit_code, 1);
    auto [lines, summary] = Report(r.err);
    EXPECT_EQ(lines, std::vector<std::string>{Line("out", "cannot write in the output directory: Read-only file system")});
    EXPECT_EQ(summary.Counts(), "0 converted, 0 skipped as up to date, 0 refused, 1 failed");
    EXPECT_EQ(batchkit::Tree(b.root / "out"), std::vector<std::string>{});
}

// A stop abandons the grid being written: no failure of its input, and
// the summary counts what was written.
TEST(BatchFaults, AGridAbandonedAtAStopIsNoFailure) {
    Batch b(5);
    // Outputs 1 to 4 are the first two grids and their .prj files.
    auto r = b.Run([] { interrupt_at_output = 5; });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 128 + SIGINT);
    auto [lines, summary] = Report(r.err);
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(summary.Counts(), "2 converted, 0 skipped as up to date, 0 refused, 0 failed");
    EXPECT_TRUE(summary.interrupted) << r.err;
    EXPECT_TRUE(b.Converted(0) && b.Converted(1));
    EXPECT_EQ(batchkit::Tree(b.root / "out").size(), 4u);
}

// An input that fails when it is read for the cube would leave a hole in
// the time axis (the plan has read it once already): no cube with a hole.
TEST(BatchFaults, AnInputThatFailsWhenReadForTheCubeMeansNoCube) {
    Batch b(3);
    auto r = b.Run([&](batch::Options& o) {
        reopen_failure_path = b.Label(1);
        const batch::ModuleEntry* entry;
        std::string error = batch::OpenModule(REGNOLT_BATCH_STACK_MODULE, "stack", entry);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            _exit(120);
        }
        if (!entry->make_stack("out/day.nc", o.grid, batch::kStackLevel, batch::kDefaultChunks, o.stack).empty()) _exit(121);
        o.output_dir.clear();
    });
    EXPECT_EQ(batchkit::Tree(b.root / "out"), std::vector<std::string>{});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto [lines, summary] = Report(r.err);
    EXPECT_EQ(summary.converted, 2) << r.err;
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], Line(b.Label(1), "Input/output error"));
    EXPECT_TRUE(lines[1].starts_with(Line("out/day.nc", "not written: "))) << lines[1];
}

// ---- standard error ----

// A directory of good composites (gzip) and of cut ones that fail, in turns,
// so that failure lines are written while grids are open.
struct Mixed {
    TempDir root;
    std::vector<std::string> times;
    explicit Mixed(int n) {
        mkdir((root / "in").c_str(), 0755);
        std::string gz = batchkit::Compress(Composite("1408031000"), batchkit::Filter::Gzip);
        std::string cut = Composite("1408031000").substr(0, 5000);
        for (int i = 0; i < n; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "140803%04d", i);
            times.push_back(time);
            testkit::WriteFile(root / ("in/" + InputName(time) + (i % 2 ? "" : ".gz")), i % 2 ? cut : gz);
        }
    }
    // Every grid of a good input is whole, and nothing else is in `out`.
    void ExpectGrids() const {
        std::vector<std::string> expected;
        for (size_t i = 0; i < times.size(); i += 2) expected.insert(expected.end(), {GridName(times[i]), PrjName(times[i])});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(batchkit::Tree(root / "out"), expected);
        std::string grid = batchkit::UniformGrid(7);
        for (size_t i = 0; i < times.size(); i += 2)
            EXPECT_TRUE(testkit::ReadFile(root / ("out/" + GridName(times[i]))) == grid) << times[i];
    }
};

TEST(BatchFaults, AClosedStandardErrorChangesNothingButTheMessages) {
    // One worker converts the first member of a.tar while the other, done
    // with b at once, reads on and fails on the second; no input takes the
    // number 2, so a new grid would.
    TempDir root;
    testkit::WriteFile(root / "a.tar", batchkit::Tar({{InputName("1408031000"), Composite("1408031000")},
                                                      {"README", std::string(200000, 'x')},
                                                      {InputName("1408031001"), Composite("1408031001").substr(0, 5000)}}));
    testkit::WriteFile(root / "b", "");
    testkit::Options o;
    o.cwd = root.path();
    o.close_stderr = true;
    static std::atomic<int> tar_fd{-1};
    static size_t tar_read = 0;  // by the one worker that reads a.tar
    auto r = testkit::RunInChild(o, [] {
        rtl::sys::calls.open = [](const char* path, int flags, mode_t mode) {
            int fd = FaultyOpen(path, flags, mode);
            if (fd == STDERR_FILENO && !IsOutput(fd)) {
                int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                close(fd);
                fd = moved;
            }
            if (std::string(path) == "a.tar") tar_fd = fd;
            return fd;
        };
        // The blocks after the first composite come slowly, so the cut one
        // fails while the first one's grid is still being written.
        rtl::sys::calls.read = [](int fd, void* buf, size_t n) {
            if (fd == tar_fd && tar_read > 1700000) usleep(20000);
            ssize_t r = read(fd, buf, n);
            if (fd == tar_fd && r > 0) tar_read += static_cast<size_t>(r);
            return r;
        };
        rtl::sys::calls.write = [](int fd, const void* buf, size_t n) {
            if (IsOutput(fd)) usleep(4000);
            return write(fd, buf, n);
        };
        rtl::sys::calls.close = FaultyClose;
        batch::Options options;
        options.inputs = {"a.tar", "b"};
        options.output_dir = "out";
        options.jobs = 2;
        return batch::ExitStatus(batch::RunBatch(options, STDERR_FILENO, stdout));
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(batchkit::Tree(root / "out"), (std::vector<std::string>{GridName("1408031000"), PrjName("1408031000")}));
    EXPECT_TRUE(testkit::ReadFile(root / ("out/" + GridName("1408031000"))) == batchkit::UniformGrid(7));
    EXPECT_EQ(testkit::ReadFile(root / ("out/" + PrjName("1408031000"))), batchkit::SpherePrj());
}

TEST(BatchFaults, AFullPipeOnStandardErrorThatNobodyReadsStopsNothing) {
    for (bool nonblocking : {false, true}) {
        Mixed m(40);
        auto r = batchkit::Run({"--counts", "-j", "2", "-o", "out", "in"}, {.cwd = m.root.path(), .before = [nonblocking] {
            // The reading end stays open in the run, and is never read.
            int p[2];
            if (pipe(p) != 0) _exit(120);
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            static const char block[4096] = {};
            while (write(p[1], block, sizeof block) > 0) {
            }
            if (!nonblocking) fcntl(p[1], F_SETFL, 0);
            dup2(p[1], 2);
            close(p[1]);
            alarm(120);  // a run that hangs ends as SIGALRM
        }});
        EXPECT_EQ(r.signal, 0) << nonblocking;
        EXPECT_EQ(r.exit_code, 1) << nonblocking;
        m.ExpectGrids();
    }
}

// ---- signals ----

// The counts of a run's summary: converted, skipped; -1 without one.
std::pair<long, long> Counts(const testkit::Result& r) {
    batchkit::Summary s = batchkit::ParseSummary(r.err);
    return {s.converted, s.skipped};
}

TEST(BatchFaults, SignalsAtRandomPointsLeaveOnlyWholeGridsAndARerunMakesTheRest) {
#ifdef __SANITIZE_THREAD__
    // A smaller batch under ThreadSanitizer, where a conversion is fifty
    // times slower: the interleavings are the point there, not the count.
    constexpr int kInputs = 40;
#else
    constexpr int kInputs = 500;
#endif
    constexpr int kWords = 10, kInterrupts = 100, kCycle = 50;
    TempDir root;
    mkdir((root / "in").c_str(), 0755);
    std::vector<std::string> gz, grids;
    for (int w = 0; w < kWords; ++w) {
        gz.push_back(batchkit::Compress(Composite("1408031000", static_cast<uint16_t>(w)), batchkit::Filter::Gzip));
        grids.push_back(batchkit::UniformGrid(static_cast<uint16_t>(w)));
    }
    std::map<std::string, int> word_of;  // output name to the word of its input
    for (int i = 0; i < kInputs; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "1408%02d%02d%02d", 1 + i / 288, i / 12 % 24, i % 12 * 5);
        testkit::WriteFile(root / ("in/" + InputName(time) + ".gz"), gz[i % kWords]);
        word_of[GridName(time)] = word_of[PrjName(time)] = i % kWords;
    }
    const std::string prj = batchkit::SpherePrj();
    const std::vector<std::string> args = {"--counts", "-j", "2", "-o", "out", "in"};
    const batchkit::Launch in_root{.cwd = root.path()};

    // Checks every file of `out` that is new or changed; returns the number
    // of inputs whose grid and .prj are both there.
    std::map<std::string, std::pair<ino_t, long>> seen;
    auto check_outputs = [&](int run) {
        std::map<std::string, int> halves;
        for (const std::string& name : batchkit::Tree(root / "out")) {
            auto it = word_of.find(name);
            EXPECT_TRUE(it != word_of.end()) << "run " << run << " left " << name;
            if (it == word_of.end()) continue;
            struct stat st;
            stat((root / ("out/" + name)).c_str(), &st);
            std::pair<ino_t, long> id{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
            if (seen[name] != id) {
                bool is_prj = name.ends_with(".prj");
                EXPECT_TRUE(testkit::ReadFile(root / ("out/" + name)) == (is_prj ? prj : grids[it->second]))
                    << "run " << run << ": " << name << " is not whole";
                seen[name] = id;
            }
            ++halves[name.substr(0, name.size() - 4)];
        }
        return std::count_if(halves.begin(), halves.end(), [](const auto& h) { return h.second == 2; });
    };

    // A whole run first, to make the interrupted ones of a cycle of
    // kCycle cover about the whole batch on this machine.
    auto started = std::chrono::steady_clock::now();
    testkit::Result whole = batchkit::Run(args, in_root);
    auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(whole.exit_code, 0) << batchkit::Describe(whole);
    EXPECT_EQ(Counts(whole), std::make_pair(long{kInputs}, 0L));
    EXPECT_EQ(check_outputs(0), kInputs);
    std::filesystem::remove_all(root / "out");
    seen.clear();

    std::mt19937 random(9);
    std::uniform_int_distribution<long> delay_us(0, 2 * whole_us / kCycle);
    long complete = 0;
    for (int run = 1; run <= kInterrupts; ++run) {
        int sig = run % 2 ? SIGINT : SIGTERM;
        batchkit::Running running(args, in_root);
        // Before main takes the signals their default action ends any program.
        EXPECT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000))
            << "run " << run << ": never caught SIGINT and SIGTERM";
        usleep(static_cast<useconds_t>(delay_us(random)));
        running.Signal(sig);
        testkit::Result r = running.Wait();
        // Interrupted, or done first; never ended by the signal itself.
        bool ok = r.signal == 0 && (r.exit_code == 128 + sig || r.exit_code == 0);
        EXPECT_TRUE(ok) << "run " << run << ": " << batchkit::Describe(r);
        long before = complete;
        complete = check_outputs(run);
        // What the summary counts as converted is exactly what became whole.
        auto [converted, skipped] = Counts(r);
        if (converted >= 0) {
            EXPECT_EQ(converted, complete - before) << "run " << run;
        }
        if (run % kCycle == 0) {
            // A rerun without --force converts exactly what is missing; then start afresh.
            testkit::Result rerun = batchkit::Run(args, in_root);
            EXPECT_EQ(rerun.exit_code, 0) << "rerun after " << run << ": " << batchkit::Describe(rerun);
            EXPECT_EQ(Counts(rerun), std::make_pair(kInputs - complete, complete)) << "rerun after " << run;
            EXPECT_EQ(check_outputs(run), kInputs);
            std::filesystem::remove_all(root / "out");
            seen.clear();
            complete = 0;
        }
        if (HasFailure()) break;
    }
}

// ---- the final rename of the GDAL and netCDF writers ----

// The target whose final rename fails, with EBUSY; every other rename goes through.
std::string refused_rename_target;
int RefusingRename(const char* from, const char* to) {
    if (to == refused_rename_target) return errno = EBUSY, -1;
    return rename(from, to);
}

// The modules are loaded into this process, as regnolt-batch loads them:
// they share its core library, so the seam swapped here is theirs too.
TEST(BatchFaults, AFailedFinalRenameKeepsTheOlderFileAndLeavesNothingHidden) {
    const std::string bytes = Composite("1408031000");
    batch::Composite c;
    ASSERT_EQ(batch::ReadComposite(bytes, c, InputName("1408031000")).verdict, batch::Verdict::Ok);
    batch::GridOptions grid;
    std::atomic<int> stop{0};

    struct Case {
        const char* what;
        const char* file;
        // Writes `path` (the cube reads `input`); "" or the failure.
        std::function<std::string(const std::string& path, const std::string& input)> write;
    };
    const std::vector<Case> cases = {
        {"GeoTIFF", "grid.tif",
         [&](const std::string& path, const std::string&) {
             const batch::ModuleEntry* gdal;
             std::string error = batch::OpenModule(REGNOLT_BATCH_GDAL_MODULE, "gdal", gdal);
             std::shared_ptr<batch::OutputFormat> format;
             if (error.empty()) error = gdal->make_format("GTiff", {}, grid, format);
             return error.empty() ? format->Write(c, path, stop) : "module: " + error;
         }},
        {"cube", "day.nc",
         [&](const std::string& path, const std::string& input) {
             const batch::ModuleEntry* netcdf;
             std::string error = batch::OpenModule(REGNOLT_BATCH_STACK_MODULE, "stack", netcdf);
             std::shared_ptr<batch::Stack> stack;
             if (error.empty()) error = netcdf->make_stack(path, grid, batch::kStackLevel, batch::kDefaultChunks, stack);
             if (!error.empty()) return "module: " + error;
             stack->Look(c, input, 0, 0);
             error = stack->Plan(false, nullptr);
             if (!error.empty()) return "plan: " + error;
             batch::Check added = stack->Add(c, input, stop);
             if (added.verdict != batch::Verdict::Ok) return "add: " + added.reason;
             return stack->Finish(false);
         }},
        {"series", "series.nc",
         [&](const std::string& path, const std::string&) {
             const batch::ModuleEntry* netcdf;
             std::string error = batch::OpenModule(REGNOLT_BATCH_STACK_MODULE, "stack", netcdf);
             batch::SeriesFileSpec spec{path, c.header, {{"p", 10, 51, -1}}, false, false, 1, 1, ""};
             std::unique_ptr<batch::SeriesFile> file;
             if (error.empty()) error = netcdf->make_series(spec, file);
             if (!error.empty()) return "module: " + error;
             batch::SeriesBlock block{1, {29000000}, {28999940}, {1.5}, {}};
             error = file->Put(block);
             return error.empty() ? file->Commit() : "put: " + error;
         }},
    };
    for (const Case& k : cases) {
        TempDir root;
        std::string input = root / InputName("1408031000");
        testkit::WriteFile(input, bytes);
        mkdir((root / "out").c_str(), 0755);
        std::string path = root / ("out/" + std::string(k.file));
        testkit::WriteFile(path, kOlder);

        refused_rename_target = path;
        rtl::sys::calls.rename = RefusingRename;
        std::string error = k.write(path, input);
        rtl::sys::Reset();

        std::string expected = k.file == std::string("day.nc")      ? "not written: Device or resource busy"
                               : k.file == std::string("series.nc") ? "Device or resource busy"
                                                                    : path + ": Device or resource busy";
        EXPECT_EQ(error, expected) << k.what;
        EXPECT_EQ(batchkit::Tree(root / "out"), std::vector<std::string>{k.file}) << k.what;
        EXPECT_TRUE(testkit::ReadFile(path) == kOlder) << k.what;

        // The same write with the seam as it is: the file replaces the older one.
        EXPECT_EQ(k.write(path, input), "") << k.what;
        EXPECT_EQ(batchkit::Tree(root / "out"), std::vector<std::string>{k.file}) << k.what;
        EXPECT_GT(testkit::ReadFile(path).size(), kOlder.size()) << k.what;
    }
}

// A module of another build is refused by its interface number or its
// version, with the reason, before any of its functions is called.
TEST(BatchFaults, AModuleOfAnotherBuildIsRefused) {
    const std::string install = "); install the modules of this build";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {REGNOLT_BATCH_FOREIGN_ABI_MODULE, ": a module of another regnolt-batch (interface " +
                                               std::to_string(batch::kModuleAbi + 1) + ", this program takes " +
                                               std::to_string(batch::kModuleAbi) + install},
        {REGNOLT_BATCH_FOREIGN_VERSION_MODULE, ": a module of another build of regnolt-batch (0.9.0+0, this program is " +
                                                   std::string(batch::ModuleVersion()) + install},
    };
    const batch::ModuleEntry* entry = nullptr;
    for (const auto& [path, reason] : cases) {
        EXPECT_EQ(batch::OpenModule(path, "gdal", entry), path + reason);
        EXPECT_EQ(entry, nullptr) << path;
    }
    // The program's own modules pass, each under its own name only.
    EXPECT_EQ(batch::OpenModule(REGNOLT_BATCH_GDAL_MODULE, "gdal", entry), "");
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(batch::OpenModule(REGNOLT_BATCH_STACK_MODULE, "gdal", entry),
              std::string(REGNOLT_BATCH_STACK_MODULE) + ": the module stack, not gdal");
}

}  // namespace
