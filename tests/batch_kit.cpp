/*
 * Makes the inputs for tests of the regnolt-batch program in memory, runs the program as a child
 * process and turns what it leaves behind into values a test can compare. Composites are a header
 * text, a byte 3 and two bytes per cell; libarchive packs them into tars or compressed streams
 * held in strings. A run starts when a Running is constructed, may be signalled while it lasts,
 * and is reaped once, by Wait or else by the destructor. Its standard streams are files in a
 * directory of its own, read back after it has ended. The remaining helpers list directories and
 * parse the program's closing summary line.
 */
#include "batch_kit.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace batchkit {

namespace {

// The write callback of libarchive: `context` is the string handed to archive_write_open, and
// returning n reports the whole block as taken.
la_ssize_t Append(struct archive*, void* context, const void* data, size_t n) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

// Warnings pass, since ARCHIVE_WARN itself is not below the limit; failed and fatal results are
// lower and throw with the archive's own message.
void Check(int r, struct archive* a) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

// The caller's `out` must outlive the returned archive, because blocks are appended to it until
// Finish. Without `tar` the raw format is used, which takes a single entry and writes its bytes
// with no header around them. GzipStored is gzip at level 0, so the stream is about as long as its
// content.
struct archive* Writer(Filter filter, std::string& out, bool tar) {
    struct archive* a = archive_write_new();
    Check(tar ? archive_write_set_format_gnutar(a) : archive_write_set_format_raw(a), a);
    if (filter == Filter::Gzip || filter == Filter::GzipStored) Check(archive_write_add_filter_gzip(a), a);
    if (filter == Filter::GzipStored) Check(archive_write_set_filter_option(a, "gzip", "compression-level", "0"), a);
    if (filter == Filter::Bzip2) Check(archive_write_add_filter_bzip2(a), a);
    // No padding of the compressed stream to whole blocks.
    if (filter != Filter::None) archive_write_set_bytes_in_last_block(a, 1);
    Check(archive_write_open(a, &out, nullptr, Append, nullptr), a);
    return a;
}

// Writes `content` and then zeros up to `size` bytes.
void Data(struct archive* a, const std::string& content, size_t size) {
    if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0) Check(ARCHIVE_FATAL, a);
    static const std::string zeros(1 << 20, '\0');
    // Reuses one block of 1 MiB, so a huge entry needs no huge buffer. With empty content and size
    // 2500000 it writes 1048576, 1048576 and 402848 bytes; a size not above the content's adds
    // nothing.
    for (size_t done = content.size(); done < size;) {
        size_t n = std::min(zeros.size(), size - done);
        if (archive_write_data(a, zeros.data(), n) < 0) Check(ARCHIVE_FATAL, a);
        done += n;
    }
}

// Closing pushes out what the format and the filter still hold, so the output string is complete
// only after this.
void Finish(struct archive* a) {
    Check(archive_write_close(a), a);
    archive_write_free(a);
}

}  // namespace

std::string InputName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---bin"; }
std::string GridName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---asc.asc"; }
std::string PrjName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---asc.prj"; }

namespace {

// Right-aligned in `width` characters.
std::string Padded(long n, int width) {
    // A number wider than `width` stays whole; the test keeps the unsigned subtraction from
    // wrapping. 900 in 4 gives " 900", 12345 in 4 gives "12345".
    std::string t = std::to_string(n);
    return std::string(t.size() < static_cast<size_t>(width) ? static_cast<size_t>(width) - t.size() : 0, ' ') + t;
}

}  // namespace

// Returns the header without the byte 3 that ends it; Composite adds that. The time must be ten
// digits: for product RW and 1408032050 the opening is RW, 032050, 10000, 0814 run together.
std::string Header(const Spec& s) {
    // YYMMDDHHMM in the name; DDHHMM, radar id, MMYY in the header.
    std::string opening = s.product + s.time.substr(4, 6) + "10000" + s.time.substr(2, 2) + s.time.substr(0, 2);
    std::string gp = !s.gp.empty() ? s.gp : Padded(s.rows, 4) + "x" + Padded(s.cols, 4);
    // The number after MS counts the angle brackets too, hence the 2: ten characters of sites give
    // " 12".
    std::string rest = "VS " + std::to_string(s.version) + "SW" + s.software + "PR " + s.precision + "INT" +
                       Padded(s.interval, 4) + "GP" + gp + s.extra + "MS" +
                       Padded(static_cast<long>(s.sites.size() + 2), 3) + "<" + s.sites + ">";
    // A given `by` goes in as it is, so a test can state a length that does not match the data.
    if (!s.by.empty()) return opening + "BY" + s.by + rest;
    // BY counts the whole composite: this header, the byte 3 and the words;
    // its own digits count too.
    size_t data = 2 * static_cast<size_t>(s.rows) * static_cast<size_t>(s.cols);
    // Repeats until the number written agrees with the length it causes. If the header without the
    // digits has 100 characters and the data 1620000 bytes, total goes from 0 to 1620102, then to
    // 1620108 as seven digits replace one, and the third pass agrees. The total only grows with
    // its digits, so the loop ends.
    for (size_t total = 0;;) {
        std::string header = opening + "BY" + std::to_string(total) + rest;
        if (header.size() + 1 + data == total) return header;
        total = header.size() + 1 + data;
    }
}

std::string Composite(const Spec& s) {
    std::string c = Header(s) + '\x03';
    size_t cells = static_cast<size_t>(s.rows) * static_cast<size_t>(s.cols);
    c.reserve(c.size() + 2 * cells);
    for (size_t k = 0; k < cells; ++k) {
        // A `word_at` function, when set, takes precedence over the uniform `word` and gets the
        // cell's index in file order.
        uint16_t w = s.word_at ? s.word_at(static_cast<int>(k)) : s.word;
        // Low byte first, whatever the host's byte order: 258 is written as 02 01.
        c += static_cast<char>(w & 0xFF);
        c += static_cast<char>(w >> 8);
    }
    return c;
}

// An empty `by` or `gp` leaves that field to be computed from the Spec.
std::string Header(const std::string& time, const std::string& by, const std::string& gp) {
    return Header(Spec{.time = time, .by = by, .gp = gp});
}

std::string Composite(const std::string& time, uint16_t word) { return Composite(Spec{.time = time, .word = word}); }

// The cells follow the grid header on one line, each with a space after it, the last included.
std::string UniformGrid(uint16_t word) {
    std::string cell = std::to_string(word) + " ";
    std::string grid = testkit::kGridHeader;
    grid.reserve(grid.size() + 810000 * cell.size());
    for (int k = 0; k < 810000; ++k) grid += cell;
    return grid;
}

std::string SpherePrj() { return testkit::ReadFile(std::string(REGNOLT_TEST_DATA) + "/radolan/sphere.prj"); }

std::string Tar(const std::vector<Member>& members, Filter filter) {
    std::string out;
    struct archive* a = Writer(filter, out, true);
    for (const Member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1407700000, 0);
        if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        // 0100000 is the mode of a regular file. Only such a member, and not a hard link, carries
        // data; the others must announce size 0, as no bytes follow their header.
        bool data = m.type == 0100000 && m.hardlink.empty();
        // A size above the content's is filled up with zeros by Data; a smaller one is ignored. It
        // has to be set before the header is written, which records it.
        size_t size = std::max(m.size, m.content.size());
        archive_entry_set_size(e, data ? static_cast<la_int64_t>(size) : 0);
        Check(archive_write_header(a, e), a);
        if (data) Data(a, m.content, size);
        archive_entry_free(e);
    }
    Finish(a);
    return out;
}

// The composite lies inside `depth` tars: 3 wraps the first tar twice more. A depth below 1 still
// gives one tar.
std::string Nested(int depth, const std::string& time) {
    std::string tar = Tar({{InputName(time), Composite(time)}});
    for (int level = 1; level < depth; ++level) tar = Tar({{"inner.tar", tar}});
    return tar;
}

std::string Compress(const std::string& bytes, Filter filter) { return Bomb(bytes, bytes.size(), filter); }

// Compresses `head` followed by zeros up to `size` bytes in all. The zeros go through the filter
// block by block, so only the compressed result is held in memory.
std::string Bomb(const std::string& head, size_t size, Filter filter) {
    std::string out;
    struct archive* a = Writer(filter, out, false);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    Check(archive_write_header(a, e), a);
    Data(a, head, size);
    archive_entry_free(e);
    Finish(a);
    return out;
}

namespace {

// NAME=VALUE in `env`, replacing any NAME= there.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    // The comparison includes the "=", so setting LC does not replace LC_ALL.
    for (std::string& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = name + "=" + value;
            return;
        }
    env.push_back(name + "=" + value);
}

// The pointer leads into the string in `env`, so it is good only until that entry or the vector
// changes; the caller copies it before its next SetEnv.
const char* EnvValue(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0) return e.c_str() + name.size() + 1;
    return nullptr;
}

}  // namespace

Running::Running(const std::vector<std::string>& args, const Launch& launch) {
    // Everything the child needs is made here: between fork and exec a
    // process with threads may only make the simplest calls.
    std::vector<std::string> all = {REGNOLT_BATCH_EXE};
    all.insert(all.end(), args.begin(), args.end());
    // Pointers are taken only once the strings are all in place, since a growing vector would move
    // them. The same holds for envp below.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    SetEnv(env, "LC_ALL", "C.UTF-8");
    // Applied after LC_ALL, so a launch can choose another locale.
    for (const auto& [name, value] : launch.env) SetEnv(env, name, value);
    if (!launch.preload.empty()) {
        SetEnv(env, "LD_PRELOAD", launch.preload);
        // The sanitizer's run-time then comes second; that is what is meant.
        const char* asan = EnvValue(env, "ASAN_OPTIONS");
        std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
        SetEnv(env, "ASAN_OPTIONS", options + "verify_asan_link_order=0");
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string in = launch.input.empty() ? "/dev/null" : streams_ / "in";
    if (!launch.input.empty()) testkit::WriteFile(in, launch.input);
    const std::string out = streams_ / "out", err = streams_ / "err";
    // The child opens these without O_CREAT, so they must exist before the fork. Files rather than
    // pipes also mean that a run with much output never blocks waiting for a reader.
    testkit::WriteFile(out, "");
    testkit::WriteFile(err, "");

    // Empties the stdio buffers, so that the child has no copy of pending output that could be
    // written twice.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd_in = open(in.c_str(), O_RDONLY), fd_out = open(out.c_str(), O_WRONLY), fd_err = open(err.c_str(), O_WRONLY);
        // The child leaves with _exit, which skips the test process's exit handlers. The codes
        // tell the failures apart: 120 for the streams, 121 for the directory, 127 for the exec.
        if (fd_in < 0 || fd_out < 0 || fd_err < 0) _exit(120);
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        // Whatever the test inherited or does with them, a stop is the program's own.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The signal mask survives execve, so a signal blocked in the test would otherwise stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(121);
        if (launch.before) launch.before();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

// A run nobody waited for, as after a failed assertion, is killed and reaped here, so it neither
// outlives the test nor stays a zombie.
Running::~Running() {
    if (waited_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// For use before Wait: once the child is reaped, its pid may belong to another process.
void Running::Signal(int sig) const { kill(pid_, sig); }

testkit::Result Running::Wait() {
    testkit::Result r;
    if (waited_) throw std::logic_error("a run is waited for once");
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so the peak memory is not mixed with that of
    // earlier runs. An interrupted wait is taken up again.
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Set as soon as the child is reaped, so the destructor cannot kill a pid that is no longer
    // ours, even if reading the streams throws.
    waited_ = true;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.max_rss_kb = usage.ru_maxrss;
    r.out = testkit::ReadFile(streams_ / "out");
    r.err = testkit::ReadFile(streams_ / "err");
    return r;
}

testkit::Result Run(const std::vector<std::string>& args, const Launch& launch) { return Running(args, launch).Wait(); }

std::string Describe(const testkit::Result& r) {
    if (r.signal != 0) return "killed by signal " + std::to_string(r.signal);
    return "exited " + std::to_string(r.exit_code);
}

// Polls /proc until the program has installed handlers for both SIGINT and SIGTERM; a signal sent
// earlier would kill it by default action. False means that it ended first or that `ms` ran out.
bool WaitUntilCatching(pid_t pid, int ms) {
    // Signal n is bit n-1 of the mask: SIGINT (2) and SIGTERM (15) together make 0x4002.
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A test that ran the program's code in its own process catches them
    // too, and so does its fork until the exec: only the program counts.
    char self[4096] = {}, exe[4096] = {};
    [[maybe_unused]] ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    do {
        // readlink adds no terminator, so the buffer is cleared each time; otherwise a shorter
        // path would keep the tail of the one before.
        std::fill(std::begin(exe), std::end(exe), '\0');
        if (readlink(exe_link.c_str(), exe, sizeof exe - 1) > 0 && std::strcmp(exe, self) == 0) {
            usleep(1000);
            // In a do-while this jumps to the condition, so the time limit still holds.
            continue;
        }
        std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:");
        if (at == std::string::npos || status.find("State:\tZ") != std::string::npos) return false;  // ended
        // The value is hexadecimal; stoull skips the tab before it and stops at the line's end.
        if ((std::stoull(status.substr(at + 7), nullptr, 16) & both) == both) return true;
        usleep(1000);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Lists files and directories at every depth, relative to `dir`, sorted because directory order is
// unspecified. An error ends the walk with what was found so far, so a directory that cannot be
// opened gives an empty list.
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The newlines are dropped and empty lines kept; a last line without a newline counts, but no
// empty line follows a final newline. "a\n\nb" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Only the last part of a path decides: a plain name inside a hidden directory is not listed.
std::vector<std::string> HiddenFiles(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const std::string& path : Tree(dir))
        if (std::filesystem::path(path).filename().string().starts_with(".")) hidden.push_back(path);
    return hidden;
}

// Leaves `found` false unless the line matches exactly; the fields are filled only after the last
// check, so a rejected line leaves no partial values.
Summary ParseSummary(const std::string& err) {
    Summary s;
    std::vector<std::string> lines = Lines(err);
    // The program's last line: every line of its own begins with its name;
    // what may follow is a sanitizer's report at exit (of a library's leak).
    auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return l.starts_with("regnolt-batch: "); });
    if (last == lines.rend()) return s;
    const std::string& line = *last;
    long counts[4];
    // Stays -1 when the line names no time range, which Counts tells apart from a range with 0
    // outside.
    long outside = -1;
    char kind[16];
    double seconds = 0;
    // With a time range, its count after the skipped.
    const bool ranged = line.find(" outside the time range, ") != std::string::npos;
    if (ranged ? std::sscanf(line.c_str(),
                             "regnolt-batch: %ld %15[a-z ], %ld skipped as up to date, %ld outside the time range, %ld "
                             "refused, %ld failed in %lf s",
                             &counts[0], kind, &counts[1], &outside, &counts[2], &counts[3], &seconds) != 7
               : std::sscanf(line.c_str(), "regnolt-batch: %ld %15[a-z ], %ld skipped as up to date, %ld refused, %ld failed in %lf s",
                             &counts[0], kind, &counts[1], &counts[2], &counts[3], &seconds) != 6)
        return s;
    // Any other wording is taken as "converted" for now; the comparison with the respelled line
    // then rejects a wrong one.
    const bool dry_run = std::string(kind) == "to convert";
    const bool interrupted = line.ends_with(" (interrupted)");
    // To the letter: the line spelled again from what was read is the line.
    char again[320];
    std::string range = ranged ? ", " + std::to_string(outside) + " outside the time range" : "";
    std::snprintf(again, sizeof again, "regnolt-batch: %ld %s, %ld skipped as up to date%s, %ld refused, %ld failed in %.2f s%s",
                  counts[0], dry_run ? "to convert" : "converted", counts[1], range.c_str(), counts[2], counts[3], seconds,
                  interrupted ? " (interrupted)" : "");
    // Catches what sscanf lets through, such as other text after the seconds, or "1.5 s" where two
    // decimals give "1.50 s".
    if (line != again) return s;
    s.outside = outside;
    s.found = true;
    s.dry_run = dry_run;
    s.converted = counts[0];
    s.skipped = counts[1];
    s.refused = counts[2];
    s.failed = counts[3];
    s.seconds = seconds;
    s.interrupted = interrupted;
    return s;
}

// Leaves out the seconds, which differ from run to run, and the interruption, so a test can
// compare the whole string: "12 converted, 0 skipped as up to date, 0 refused, 0 failed".
std::string Summary::Counts() const {
    if (!found) return "(no summary)";
    return std::to_string(converted) + (dry_run ? " to convert, " : " converted, ") + std::to_string(skipped) +
           " skipped as up to date, " + (outside >= 0 ? std::to_string(outside) + " outside the time range, " : "") +
           std::to_string(refused) + " refused, " + std::to_string(failed) + " failed";
}

}  // namespace batchkit
