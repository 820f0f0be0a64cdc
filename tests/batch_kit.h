// Helpers for the tests of regnolt-batch: composites with a real header,
// archives and compressed streams made with libarchive's writer, runs of
// the built program (to their end or stopped by a signal), its summary line,
// and listings of what a run left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "testkit.h"

namespace batchkit {

// ---- composites ----

// A composite time as in the file names: YYMMDDHHMM.
std::string InputName(const std::string& time);  // raa01-rw_10000-TIME-dwd---bin
std::string GridName(const std::string& time);   // raa01-rw_10000-TIME-dwd---asc.asc
std::string PrjName(const std::string& time);    // raa01-rw_10000-TIME-dwd---asc.prj

// A synthetic two-byte composite; every test changes what it is about.
struct Spec {
    std::string product = "RW";
    std::string time = "1408030950";  // YYMMDDHHMM
    int version = 3;
    int rows = 900, cols = 900;
    std::string precision = "E-01";
    int interval = 60;                 // minutes
    std::string software = "   2.13.1";  // after SW
    std::string extra{};               // tokens after GP, e.g. "VV 060MF 00000008"
    std::string sites = "boo,ros,emd,hnr,pro,ess,asd,neu,nhb,oft,tur,isn,fbg,mem";
    std::string by{};                  // replaces the true size
    std::string gp{};                  // replaces the grid text (" 900x 900")
    // The word of cell k, counted from the south-west corner; null: `word`.
    std::function<uint16_t(int)> word_at{};
    uint16_t word = 7;
};

// The header of `s` without the byte 3; BY counts the whole composite.
std::string Header(const Spec& s);
// The header, the byte 3, and rows x cols little-endian words.
std::string Composite(const Spec& s);

// The RW composite of format version 3 on the 900 x 900 grid at `time`.
std::string Header(const std::string& time, const std::string& by = "", const std::string& gp = "");
std::string Composite(const std::string& time, uint16_t word = 7);

// The ASCII grid of such a 900 x 900 composite for a word without flags, spelled out.
std::string UniformGrid(uint16_t word);
// The .prj of the sphere grid, from the test data.
std::string SpherePrj();

// ---- archives and streams ----

enum class Filter { None, Gzip, Bzip2, GzipStored };

struct Member {
    std::string name;
    std::string content;
    size_t size = 0;                // more than content: zeros follow
    mode_t type = 0100000;          // AE_IFREG
    std::string link{};             // a symbolic link's target
    std::string hardlink{};         // the member this one is a hard link to
};

// A tar archive (GNU format, names kept byte for byte) of `members`.
std::string Tar(const std::vector<Member>& members, Filter filter = Filter::None);
// A tar of `depth` levels: the composite of `time` in a tar, that in a tar...
std::string Nested(int depth, const std::string& time);
// `bytes`, compressed as one stream.
std::string Compress(const std::string& bytes, Filter filter);
// `head` followed by zeros up to `size` bytes, compressed, made block by block.
std::string Bomb(const std::string& head, size_t size, Filter filter);

// ---- runs of the built regnolt-batch ----

// How a run is started. Its standard output and error are captured; its
// standard input is /dev/null unless `input` holds something; SIGINT and
// SIGTERM take their default action and no signal is blocked, whatever the
// test itself does with them; LC_ALL is C.UTF-8 unless `env` sets it.
struct Launch {
    std::string cwd{};
    std::string input{};
    std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) the environment
    std::string preload{};                                   // a library for LD_PRELOAD
    std::function<void()> before{};                          // in the child just before exec (limits, say)
};

// A run that has been started. Waits for its end (or kills it, if the test
// left without) when it goes out of scope.
class Running {
public:
    Running(const std::vector<std::string>& args, const Launch& launch = {});
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid() const { return pid_; }
    void Signal(int sig) const;
    // Waits for the end: exit_code for a run that exited (else -1), signal
    // for one ended by a signal (else 0), both streams, its peak memory.
    testkit::Result Wait();

private:
    pid_t pid_ = -1;
    testkit::TempDir streams_;
    bool waited_ = false;
};

// Runs regnolt-batch with `args` to its end.
testkit::Result Run(const std::vector<std::string>& args, const Launch& launch = {});

// How a run ended, for messages: "exited 1" or "killed by signal 9".
std::string Describe(const testkit::Result& r);

// Waits up to `ms` milliseconds until process `pid` catches SIGINT and
// SIGTERM (its handlers are installed, so the run has begun); whether it
// does. False at once once it has ended.
bool WaitUntilCatching(pid_t pid, int ms);

// ---- what a run says ----

// The summary line, the last line of standard error:
// "regnolt-batch: N converted, N skipped as up to date, N refused, N failed in X s[ (interrupted)]",
// "N to convert" in a dry run, ", N outside the time range" after the skipped with --from or --to.
struct Summary {
    bool found = false;
    bool dry_run = false;  // "to convert"
    long converted = -1, skipped = -1, refused = -1, failed = -1;
    long outside = -1;  // "N outside the time range" after the skipped, only with --from or --to
    double seconds = -1;
    bool interrupted = false;
    // "N converted, N skipped as up to date, [N outside the time range, ]N refused, N failed"
    // ("to convert" in a dry run), or "(no summary)".
    std::string Counts() const;
};
// The summary of `err`; found is false unless its last line is one, to the letter.
Summary ParseSummary(const std::string& err);

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text);

// ---- what a run leaves ----

// Every path under `dir`, relative to it, hidden ones too, sorted.
std::vector<std::string> Tree(const std::string& dir);
// The paths under `dir` (relative, sorted) of hidden files and directories,
// which is what a temporary file of a run is named: none after any run.
std::vector<std::string> HiddenFiles(const std::string& dir);

}  // namespace batchkit
