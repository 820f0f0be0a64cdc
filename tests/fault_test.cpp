// Failures forced through the layer's system-call seam, in a forked child
// that runs the whole program: what the console shows, the exit code, and
// the files left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Regnolt.h"
#include "rtl/sys.h"
#include "testkit.h"

// Allocation fails once `fail_new` is set (in a child only).
namespace {
bool fail_new = false;
}
// g++ cannot see that the replaced new below is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    // The replacement serves the whole test program, the test library included, so the flag may be
    // set only where the process ends soon after.
    if (fail_new) throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms of delete must call free, since the replaced new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using testkit::AfterProgress;
using testkit::kAnswers;
using testkit::kInputName;
using testkit::kOutputName;
using testkit::TempDir;

const std::string kOlder = "older grid";
// The console text once the header has been read. An expected text that starts with it places the
// failure after that point, one without it before.
const std::string kEcho = "RY test\x03";

// What the child's seam saw, and how it misbehaves.
int input_fd = -1;
// FaultyOpen stores the descriptor here, and FaultyWrite and FaultyClose compare against it. That
// way the faults meant for the output do not hit the console. The -1 matches no open file.
int output_fd = -1;
// Counts from 1 and lets a fault strike at a chosen read. These variables are changed in the child
// only, so each case starts from the values given here.
int reads_of_input = 0;
// The number of the read at which the signal is raised; 0 means never.
int signal_at_read = 0;
int signal_to_raise = 0;
int read_errno = 0;
int write_errno = 0;
int close_errno = 0;
int rename_errno = 0;
int link_errno = 0;
// The most bytes one write may take; 0 means no limit.
size_t write_limit = 0;
bool refuse_last_block = false;
bool input_closed = false;
bool writes_take_nothing = false;
bool no_unnamed_files = false;
bool output_to_dev_full = false;
bool input_becomes_directory = false;
bool input_shrinks = false;
bool interrupt_calls = false;
bool would_block = false;
bool oom_after_dialogue = false;

// True for every other call while `enabled`.
bool EveryOther(bool enabled, bool& flip) { return enabled && (flip = !flip); }

// Open, read and write share one flip: the first call fails, the next goes through, and so on. A
// caller that simply repeats an interrupted call thus succeeds on the second try.
bool InterruptNow() {
    static bool flip = false;
    return EveryOther(interrupt_calls, flip);
}

int FaultyOpen(const char* path, int flags, mode_t mode) {
    // The whole mask is compared because O_TMPFILE contains the bit of O_DIRECTORY, and a plain
    // test for any bit would also catch opens of directories.
    if ((flags & O_TMPFILE) != O_TMPFILE && InterruptNow()) return errno = EINTR, -1;
    bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    // The answer of a file system that has no unnamed files. It drives the program to its other
    // way, a hidden file with a name.
    if (unnamed && no_unnamed_files) return errno = EOPNOTSUPP, -1;
    // The kernel itself refuses each write to this device with ENOSPC, so this case needs no
    // made-up write error.
    if (unnamed && output_to_dev_full) return output_fd = open("/dev/full", O_WRONLY);
    // Runs after the existence test has seen a regular file and just before the real open. The
    // comparison is by text and fits because the program works in the test's directory with the
    // bare name.
    if (path == kInputName && input_becomes_directory) {
        unlink(path);
        mkdir(path, 0755);
    }
    int fd = open(path, flags, mode);
    if (path == kInputName) input_fd = fd;
    // Covers both ways of making the output: an unnamed file, or a named one opened with O_CREAT.
    if (unnamed || (flags & O_CREAT)) output_fd = fd;
    return fd;
}

ssize_t FaultyRead(int fd, void* buf, size_t n) {
    if (fd == input_fd) {
        ++reads_of_input;
        if (signal_at_read != 0 && reads_of_input == signal_at_read) raise(signal_to_raise);
        // The second read, so the header has already come in with the first and its echo is
        // expected before the error.
        if (read_errno != 0 && reads_of_input == 2) return errno = read_errno, -1;
        // Cuts the file to 40000 of its 1620008 bytes before the read takes place, so the pixel
        // block ends early although the file was complete when opened.
        if (input_shrinks && reads_of_input == 2) ftruncate(open(kInputName.c_str(), O_WRONLY), 40000);
    }
    if (InterruptNow()) return errno = EINTR, -1;
    return read(fd, buf, n);
}

ssize_t FaultyWrite(int fd, const void* buf, size_t n) {
    if (fd == output_fd) {
        if (write_errno != 0) return errno = write_errno, -1;
        // The input is closed just before the output: what comes now is the
        // last block, handed over by the close.
        if (refuse_last_block && input_closed) return errno = ENOSPC, -1;
        // Zero bytes taken and errno cleared: the caller gets no reason and must make its own
        // error of it, or it would try for ever. Code 112 is expected.
        if (writes_take_nothing) return errno = 0, 0;
        // Shortens the request before the real write, which then returns the smaller count, and
        // the caller has to go on from there.
        if (write_limit != 0 && n > write_limit) n = write_limit;
    }
    if (InterruptNow()) return errno = EINTR, -1;
    static bool block_flip = false;
    // Has a flip of its own, apart from that of InterruptNow, and applies to any descriptor,
    // console output included.
    if (EveryOther(would_block, block_flip)) return errno = EAGAIN, -1;
    return write(fd, buf, n);
}

int FaultyClose(int fd) {
    // Tells FaultyWrite that later writes to the output carry the last block.
    if (fd == input_fd) input_closed = true;
    // The descriptor is really closed before the error is reported, as on Linux, where it is gone
    // even if close fails.
    int r = close(fd);
    if (fd == output_fd && close_errno != 0) return errno = close_errno, -1;
    return r;
}

int FaultyRename(const char* from, const char* to) {
    if (rename_errno != 0) return errno = rename_errno, -1;
    return rename(from, to);
}

int FaultyLinkat(int a, const char* b, int c, const char* d, int e) {
    // Linking is how an unnamed file gets its name, so this fault concerns only that way of
    // writing.
    if (link_errno != 0) return errno = link_errno, -1;
    return linkat(a, b, c, d, e);
}

int FaultyLstat(const char* path, struct stat* st) {
    int r = lstat(path, st);
    // The existence test found the file: from here on memory is gone.
    if (oom_after_dialogue && r == 0 && path == kInputName) fail_new = true;
    return r;
}

// The input and the directory in `options` are overwritten here; a caller sets only the other
// fields. The faulty calls are installed inside the child, so the test process keeps the real
// ones.
testkit::Result RunFaulty(const TempDir& dir, const std::function<void()>& set_up, testkit::Options options = {}) {
    options.input = kAnswers;
    options.cwd = dir.path();
    return testkit::RunInChild(options, [&] {
        set_up();
        rtl::sys::calls.open = FaultyOpen;
        rtl::sys::calls.read = FaultyRead;
        rtl::sys::calls.write = FaultyWrite;
        rtl::sys::calls.close = FaultyClose;
        rtl::sys::calls.rename = FaultyRename;
        rtl::sys::calls.linkat = FaultyLinkat;
        rtl::sys::calls.lstat = FaultyLstat;
        // The program's return value becomes the child's exit code.
        return regnolt::Regnolt();
    });
}

// A directory with an input of all-0x29C4 words and an older output.
void Prepare(const TempDir& dir) {
    testkit::WriteFile(dir / kInputName, testkit::UniformComposite(0x29C4));
    testkit::WriteFile(dir / kOutputName, kOlder);
}

// Compared with the exact listing, so any temporary file left behind makes the test fail.
const std::vector<std::string> kBothFiles = {kOutputName, kInputName};

TEST(Faults, FailuresLeaveTheOlderOutputAndNoTemporaryFile) {
    const struct {
        const char* what;
        std::function<void()> set_up;
        // ENOSPC, EDQUOT and a write of zero bytes all show as 112. The other forced errors keep
        // their errno number, such as 16 for EBUSY and 31 for EMLINK.
        std::string console;  // after the progress lines
    } cases[] = {
        {"full disk (/dev/full)", [] { output_to_dev_full = true; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"full disk, hidden file", [] { no_unnamed_files = true; write_errno = ENOSPC; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"full disk on the last block only", [] { refuse_last_block = true; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"full disk on the last block only, hidden file", [] { no_unnamed_files = true; refuse_last_block = true; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"a write that takes nothing and says nothing", [] { writes_take_nothing = true; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"quota exceeded", [] { write_errno = EDQUOT; }, kEcho + "EInOutError: E/A-Fehler 112\r\n"},
        {"I/O error on write", [] { write_errno = EIO; }, kEcho + "EInOutError: E/A-Fehler 5\r\n"},
        {"I/O error on read", [] { read_errno = EIO; }, kEcho + "EInOutError: E/A-Fehler 5\r\n"},
        {"input shrinks while read", [] { input_shrinks = true; }, kEcho + "EInOutError: Versuch hinter dem Dateiende zu lesen\r\n"},
        {"close fails", [] { close_errno = EIO; }, kEcho + "EInOutError: E/A-Fehler 5\r\n"},
        {"close fails, hidden file", [] { no_unnamed_files = true; close_errno = EIO; }, kEcho + "EInOutError: E/A-Fehler 5\r\n"},
        {"rename fails", [] { rename_errno = EBUSY; }, kEcho + "EInOutError: E/A-Fehler 16\r\n"},
        {"rename fails, hidden file", [] { no_unnamed_files = true; rename_errno = EBUSY; }, kEcho + "EInOutError: E/A-Fehler 16\r\n"},
        {"link fails", [] { link_errno = EMLINK; }, kEcho + "EInOutError: E/A-Fehler 31\r\n"},
        {"input replaced by a directory", [] { input_becomes_directory = true; }, "EInOutError: Dateizugriff verweigert\r\n"},
        {"memory runs out", [] { oom_after_dialogue = true; }, "EOutOfMemory: Zu wenig Arbeitsspeicher\r\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Prepare(dir);
        auto r = RunFaulty(dir, c.set_up);
        EXPECT_EQ(AfterProgress(r.out), c.console) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what;
        std::string output = testkit::ReadFile(dir / kOutputName);
        // Shows the size and the first 20 bytes on failure, as a wrongly replaced output could be
        // several megabytes long.
        EXPECT_TRUE(output == kOlder) << c.what << ": " << output.size() << " bytes, " << output.substr(0, 20);
        EXPECT_EQ(dir.Names(), kBothFiles) << c.what;
    }
}

TEST(Faults, ShortWritesAndInterruptedCallsGiveTheSameGrid) {
    const struct {
        const char* what;
        std::function<void()> set_up;
    } cases[] = {
        {"short writes", [] { write_limit = 1000; }},
        {"short writes, hidden file", [] { write_limit = 777; no_unnamed_files = true; }},
        {"EINTR everywhere", [] { interrupt_calls = true; }},
        {"writes that would block", [] { would_block = true; }},
    };
    // A real grid with varying values, so a block that is lost, repeated or shifted by a wrong
    // resume shows up in the comparison.
    std::string expected = testkit::ReadFile(std::string(REGNOLT_TEST_DATA) + "/" + kOutputName);
    for (const auto& c : cases) {
        TempDir dir;
        testkit::WriteFile(dir / kInputName, testkit::ReadFile(std::string(REGNOLT_TEST_DATA) + "/" + kInputName));
        testkit::WriteFile(dir / kOutputName, kOlder);
        auto r = RunFaulty(dir, c.set_up);
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_TRUE(testkit::ReadFile(dir / kOutputName) == expected) << c.what;
        EXPECT_EQ(dir.Names(), kBothFiles) << c.what;
    }
}

TEST(Faults, AnInterruptLeavesTheOlderOutputAndNoTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        Prepare(dir);
        auto r = RunFaulty(dir, [sig] {
            signal_at_read = 20;  // well inside the pixel block
            signal_to_raise = sig;
        });
        // Death by signal leaves no time for cleaning up. A file opened with O_TMPFILE has no name
        // until it is linked, so the kernel drops it together with the process.
        EXPECT_EQ(r.signal, sig);
        // Standard output is a file: its buffered text is lost with the process.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testkit::ReadFile(dir / kOutputName), kOlder);
        EXPECT_EQ(dir.Names(), kBothFiles);
    }
}

TEST(Faults, TheNewFileHasNormalPermissionsEitherWay) {
    const struct {
        bool unnamed;
        // The expected mode is 0666 without the bits of the mask: 022 gives 0644, 077 gives 0600
        // and 027 gives 0640. Both ways of creating the file must agree on this.
        mode_t mask, mode;
    } cases[] = {{true, 022, 0644}, {false, 022, 0644}, {true, 077, 0600}, {false, 027, 0640}};
    for (const auto& c : cases) {
        TempDir dir;
        Prepare(dir);
        auto r = RunFaulty(dir, [&c] {
            // Set in the child, so the mask of the test process stays as it is.
            umask(c.mask);
            no_unnamed_files = !c.unnamed;
        });
        EXPECT_EQ(r.exit_code, 0);
        struct stat st;
        ASSERT_EQ(stat((dir / kOutputName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.unnamed << ' ' << c.mask;
        EXPECT_EQ(dir.Names(), kBothFiles);
    }
}

TEST(Faults, ADirectoryThatRefusesNewFilesGivesCode5) {
    TempDir dir;
    Prepare(dir);
    // Without write permission on the directory no new file can be made in it, named or unnamed,
    // even though the older output is there.
    chmod(dir.path().c_str(), 0555);
    // As root the directory would not refuse: the run drops to nobody.
    testkit::Options o;
    o.as_nobody = true;
    auto r = RunFaulty(dir, [] {}, o);
    EXPECT_EQ(AfterProgress(r.out), "EInOutError: Dateizugriff verweigert\r\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(testkit::ReadFile(dir / kOutputName), kOlder);
    EXPECT_EQ(dir.Names(), kBothFiles);
}

TEST(Faults, AnOutputThatMayNotBeWrittenIsKept) {
    // Write bits for others only: nobody may not write it, so it is not
    // replaced, though the directory would allow that.
    TempDir dir;
    Prepare(dir);
    // Anybody may create and rename files in here, so only the mode of the output itself can be
    // the reason for the refusal.
    chmod(dir.path().c_str(), 0777);
    // The owner may read and write, others may only read.
    chmod((dir / kOutputName).c_str(), 0604);
    testkit::Options o;
    o.as_nobody = true;
    auto r = RunFaulty(dir, [] {}, o);
    // Without root the run cannot change its user. It would act as the owner of the file, who may
    // write it, and the checks below would not apply.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(AfterProgress(r.out), "EInOutError: Dateizugriff verweigert\r\n");
    EXPECT_EQ(testkit::ReadFile(dir / kOutputName), kOlder);
}

TEST(Faults, AFullStandardOutputIsReportedOnStandardError) {
    TempDir dir;
    Prepare(dir);
    testkit::Options o;
    // The buffered console text cannot be delivered here, so the error has to go to the other
    // stream, and the exit code is 1 although the conversion went through.
    o.stdout_path = "/dev/full";
    auto r = RunFaulty(dir, [] {}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("E/A-Fehler 112."), std::string::npos) << r.err;
    // The grid itself was written.
    EXPECT_EQ(testkit::ReadFile(dir / kOutputName).size(), 4860096u);
}

}  // namespace
