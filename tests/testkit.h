// Helpers for the tests: temporary directories, files, composites built in
// memory, and runs of the program in a child process with captured streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace testkit {

// A fresh directory under the system's temporary directory, removed (with
// whatever permissions its content has) at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The names in the directory, sorted.
    std::vector<std::string> Names() const;
    // The names in any directory, sorted; none when it cannot be read.
    static std::vector<std::string> ListOf(const std::string& dir);

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Five answers, each closed by LF.
std::string Answers(const std::string& jj, const std::string& mm, const std::string& tt, const std::string& hh,
                    const std::string& mi);

// A composite: `header` (without the closing byte 3), the byte 3, then the
// 810 000 words from `word_at(k)` for k from 0 (south-west) on.
std::string Composite(const std::string& header, const std::function<uint16_t(int)>& word_at);
std::string UniformComposite(uint16_t word);

// The input and output names for the answers 14, 08, 10, 20, 50.
inline const std::string kInputName = "raa01-ry_10000-1408102050-dwd---bin";
inline const std::string kOutputName = "raa01-ry_10000-1408102050-dwd---asc.asc";
inline const std::string kAnswers = "14\n08\n10\n20\n50\n";

inline const std::string kGridHeader =
    "NCOLS 900\r\nNROWS 900\r\nXLLCORNER -523,4622\r\nYLLCORNER -4658,645\r\nCELLSIZE 1\r\nNODATA_VALUE -2500\r\n";

// The banner and the prompts of one pass, as UTF-8.
extern const std::string kBannerUtf8;
extern const std::string kPromptsUtf8;
// The progress lines for `input`.
std::string Progress(const std::string& input);
// The console text after the progress lines for kInputName.
std::string AfterProgress(const std::string& out);

struct Options {
    std::string input{};          // standard input
    std::string cwd{};            // the current directory of the run
    std::string locale = "C.UTF-8";
    bool close_stdin = false;
    bool close_stdout = false;
    bool close_stderr = false;
    bool broken_pipe_stdout = false;  // a pipe whose reader has gone
    std::string stdout_path{};    // standard output to this file instead
    bool as_nobody = false;       // drop root to uid/gid 65534 before the run
    // Called in the test with the child's process id once it runs; the
    // result is collected when it returns.
    std::function<void(pid_t)> while_running{};
    // > 0: a run not ended this many milliseconds after while_running (or
    // the start) is killed.
    int time_limit_ms = 0;
};

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // the exit code, or -1 when killed
    int signal = 0;      // the signal that ended the run
    long max_rss_kb = 0;
};

// Runs the built program.
Result RunProgram(const Options& options);

// Runs a shell command line with bash, set up like the program; $REGNOLT and
// $REGNOLT_BATCH name the two built programs.
Result RunShell(const Options& options, const std::string& command);

// Runs `body` in a forked child set up like the program's process; its
// return value is the child's exit code. The child's changes (to the layer's
// seam, say) do not reach the test.
Result RunInChild(const Options& options, const std::function<int()>& body);

// Whether child `pid` has ended, looked at without collecting it.
bool Ended(pid_t pid);
// Waits up to `ms` milliseconds for child `pid` to end; whether it did.
bool EndsWithin(pid_t pid, int ms);

// Whether locale `name` is installed (generated).
bool HaveLocale(const char* name);

// Whether `s` holds the line end CR LF anywhere but in the first `skip` bytes.
bool HasCrLfAfter(const std::string& s, size_t skip);

}  // namespace testkit
