/*
 * Runs a piece of code or an executable in a forked child and hands back its output, exit status
 * and memory use, next to small builders for input files and expected console text. RunProgram and
 * RunShell both pass an exec body to RunInChild, which creates scratch files, forks into
 * ChildMain, optionally watches the child through EndsWithin, then collects it and reads the
 * files. Scratch files carry the streams, so a child can write any amount without the test having
 * to drain it meanwhile.
 */
#include "testkit.h"

#include <algorithm>
#include <clocale>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/regnolt-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer closed by a NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Each directory is opened up before the increment descends into it, so one left with mode 0
    // can still be entered and emptied. Symlinks are skipped because chmod would follow them out
    // of the tree.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Names() const { return ListOf(path_); }

std::vector<std::string> TempDir::ListOf(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps CR LF as it is. A file that cannot be opened gives an empty string, not an
    // exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Answers(const std::string& jj, const std::string& mm, const std::string& tt, const std::string& hh,
                    const std::string& mi) {
    return jj + "\n" + mm + "\n" + tt + "\n" + hh + "\n" + mi + "\n";
}

std::string Composite(const std::string& header, const std::function<uint16_t(int)>& word_at) {
    std::string s = header + '\x03';
    s.reserve(s.size() + 1620000);
    for (int k = 0; k < 810000; ++k) {
        // Words are stored low byte first: 0x09C4 becomes C4 09. At two bytes each, 810000 words
        // fill the 1620000 bytes reserved above.
        uint16_t w = word_at(k);
        s += static_cast<char>(w & 0xFF);
        s += static_cast<char>(w >> 8);
    }
    return s;
}

std::string UniformComposite(uint16_t word) {
    return Composite("RY test", [word](int) { return word; });
}

const std::string kBannerUtf8 =
    "Routine zum Einlesen und Umwandeln von RADOLAN RY Dateien\r\n"
    "Ausgabe ASCII Format f\xC3\xBCr ArcGIS Raster\r\n"
    " \r\n"
    "RADOLAN Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---bin.gz  (Bin\xC3\xA4r Format)\r\n"
    "AUSGABE Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---asc.asc (ASCII Format)\r\n"
    " \r\n";

const std::string kPromptsUtf8 = "Jahr   (JJ): Monat  (MM): Tag    (TT): Stunde (HH): Minute (MM): ";

std::string Progress(const std::string& input) {
    return " \r\nDatei wird umgewandelt\r\nDateiname: " + input + "\r\n";
}

std::string AfterProgress(const std::string& out) {
    // The full name is part of the mark, so the "Dateiname:" lines of the banner do not match.
    // Without a match the caller gets a readable text that shows up in a failed comparison.
    std::string mark = "Dateiname: " + kInputName + "\r\n";
    size_t p = out.find(mark);
    return p == std::string::npos ? "<no progress lines>" : out.substr(p + mark.size());
}

bool Ended(pid_t pid) {
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the child collectable, so wait4 can still fetch its status and usage. With
    // WNOHANG a running child gives 0 and leaves si_pid at 0; an error other than EINTR counts as
    // ended.
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
    }
    return r != 0 || info.si_pid == pid;
}

bool EndsWithin(pid_t pid, int ms) {
    // Polls in steps of 5 ms and looks once more after the last sleep. With ms = 12 it checks at
    // 0, 5, 10 and 15, then gives up; with ms = 0 it checks once.
    for (int waited = 0; !Ended(pid); waited += 5) {
        if (waited >= ms) return false;
        usleep(5000);
    }
    return true;
}

bool HaveLocale(const char* name) {
    locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
    if (l == nullptr) return false;
    freelocale(l);
    return true;
}

bool HasCrLfAfter(const std::string& s, size_t skip) { return s.find("\r\n", skip) != std::string::npos; }

namespace {

std::string ScratchFile(const std::string& content) {
    char name[] = "/tmp/regnolt-io-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    WriteFile(name, content);
    return name;
}

// Sets up the child's descriptors, directory and locale, then runs `body`.
[[noreturn]] void ChildMain(const Options& o, const std::string& in, const std::string& out, const std::string& err,
                            int pipe_write, const std::function<int()>& body) {
    // Opened before the change of directory and user: relative paths resolve against the test's
    // directory, and mkstemp's owner-only files stay usable after root is dropped. Without
    // O_CREAT, stdout_path must name an existing file.
    int fd_in = open(in.c_str(), O_RDONLY);
    int fd_out = open(o.stdout_path.empty() ? out.c_str() : o.stdout_path.c_str(), O_WRONLY);
    int fd_err = open(err.c_str(), O_WRONLY);
    dup2(fd_in, 0);
    dup2(o.broken_pipe_stdout ? pipe_write : fd_out, 1);
    dup2(fd_err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (o.close_stdin) close(0);
    if (o.close_stdout) close(1);
    if (o.close_stderr) close(2);
    // Whatever the test itself inherited, an interrupt ends the run the
    // usual way.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(121);
    setenv("LC_ALL", o.locale.c_str(), 1);
    // The group goes first, since setgid would no longer be permitted once the user is changed. A
    // test not run as root keeps its own user.
    if (o.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(122);
    // _exit skips the destructors and exit handlers copied from the test, and does not flush
    // stdio, so a body that prints through stdio must flush it itself.
    _exit(body());
}

}  // namespace

Result RunInChild(const Options& o, const std::function<int()>& body) {
    std::string in = ScratchFile(o.input), out = ScratchFile(""), err = ScratchFile("");
    int pipe_fds[2] = {-1, -1};
    if (o.broken_pipe_stdout) {
        // The reader is gone before the child writes its first byte.
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        close(pipe_fds[0]);
    }
    // Empties the stdio buffers so the child does not inherit pending text that it could write a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) ChildMain(o, in, out, err, pipe_fds[1], body);
    if (o.broken_pipe_stdout) close(pipe_fds[1]);
    if (o.while_running) o.while_running(pid);
    // The child is still uncollected here, so its process id cannot have passed to another
    // process. A killed run reports SIGKILL in signal and keeps exit_code at -1.
    if (o.time_limit_ms > 0 && !EndsWithin(pid, o.time_limit_ms)) kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Result r;
    // Stays empty when standard output went to stdout_path or the broken pipe.
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.max_rss_kb = usage.ru_maxrss;
    unlink(in.c_str());
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

Result RunProgram(const Options& o) {
    return RunInChild(o, [] {
        // execl returns only on failure, so 127 means the program could not be started.
        execl(REGNOLT_EXE, REGNOLT_EXE, static_cast<char*>(nullptr));
        return 127;
    });
}

}  // namespace testkit

namespace testkit {

Result RunShell(const Options& o, const std::string& command) {
    return RunInChild(o, [&] {
        // Set in the child only, so the test's own environment stays unchanged.
        setenv("REGNOLT", REGNOLT_EXE, 1);
        setenv("REGNOLT_BATCH", REGNOLT_BATCH_EXE, 1);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

}  // namespace testkit
