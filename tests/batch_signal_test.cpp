// SIGINT and SIGTERM stop regnolt-batch by its own exit whatever threads
// the libraries in its process start: here a preloaded library's thread that
// takes every signal, the way a numerical library's thread pool can.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch_kit.h"

namespace {

using testkit::TempDir;

// Starts regnolt-batch with the foreign thread preloaded, streams to /dev/null.
pid_t StartWithForeignThread(const std::vector<std::string>& args) {
    std::vector<std::string> all = {REGNOLT_BATCH_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv("LD_PRELOAD", FOREIGN_THREAD_LIB, 1);
        // The sanitizer's run-time then comes second; that is what is meant.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string Describe(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited " + std::to_string(WEXITSTATUS(status));
}

struct Kind {
    std::string name;
    std::vector<std::string> options;  // before the output directory and the inputs
    bool stack;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class BatchSignals : public ::testing::TestWithParam<Kind> {};

// Interrupted at random points, every run exits by itself with 128 + the
// signal (or 0 where it ended first), no hidden file is left, whatever is in
// place is whole, and a rerun makes the rest.
TEST_P(BatchSignals, AForeignThreadNeverTurnsAStopIntoADeathBySignal) {
    const Kind& kind = GetParam();
    constexpr int kInputs = 24, kRuns = 8;
    TempDir in, whole, out;
    std::vector<std::string> inputs;
    for (int i = 0; i < kInputs; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "140803%02d%02d", i / 12, i % 12 * 5);
        inputs.push_back(in / (batchkit::InputName(time) + ".gz"));
        testkit::WriteFile(inputs.back(), batchkit::Compress(batchkit::Composite(time, static_cast<uint16_t>(i)),
                                                             batchkit::Filter::Gzip));
    }
    auto args = [&](const TempDir& dir) {
        std::vector<std::string> a = kind.options;
        if (kind.stack) {
            a.push_back(dir / "day.nc");
        } else {
            a.push_back("-o");
            a.push_back(dir.path());
        }
        a.insert(a.end(), inputs.begin(), inputs.end());
        return a;
    };
    // Files of one run compared with those of the run to its end.
    auto expect_whole = [&](const std::string& when) {
        for (const std::string& name : out.Names()) {
            EXPECT_NE(name[0], '.') << when << ": hidden file " << name << " left";
            if (kind.stack) continue;  // a cube's bytes need not repeat; that it is there at all says it is whole
            EXPECT_TRUE(testkit::ReadFile(out / name) == testkit::ReadFile(whole / name))
                << when << ": " << name << " is not whole";
        }
    };

    // The delays spread over the run itself, from the moment it takes the signals.
    pid_t first = StartWithForeignThread(args(whole));
    ASSERT_TRUE(batchkit::WaitUntilCatching(first, 10000));
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitStatus(first), 0);
    auto whole_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

    std::mt19937 random(13);
    std::uniform_int_distribution<long> delay_us(0, whole_us / 2);
    int interrupted = 0;
    for (int run = 0; run < kRuns; ++run) {
        int sig = run % 2 ? SIGTERM : SIGINT;
        if (kind.stack) std::remove((out / "day.nc").c_str());
        pid_t pid = StartWithForeignThread(args(out));
        // Before its handlers are in place the signal would end any program;
        // one that never installs them is sent the signal anyway, to show why.
        EXPECT_TRUE(batchkit::WaitUntilCatching(pid, 10000)) << "run " << run << ": never caught SIGINT and SIGTERM";
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(pid, sig);
        int status = WaitStatus(pid);
        ASSERT_TRUE(WIFEXITED(status)) << kind.name << " run " << run << ": " << Describe(status);
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 128 + sig || code == 0) << kind.name << " run " << run << ": " << Describe(status);
        interrupted += code == 128 + sig;
        if (kind.stack && code != 0) {
            EXPECT_TRUE(out.Names().empty()) << "run " << run << ": a cube of a stopped run";
        }
        expect_whole("run " + std::to_string(run));
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal";

    ASSERT_EQ(WaitStatus(StartWithForeignThread(args(out))), 0);
    EXPECT_EQ(out.Names(), whole.Names());
    expect_whole("rerun");
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchSignals,
                         ::testing::Values(Kind{"Ascii", {"-j", "2"}, false},
                                           Kind{"GTiff", {"-j", "2", "--format", "GTiff"}, false},
                                           Kind{"netCDF", {"-j", "2", "--format", "netCDF"}, false},
                                           Kind{"Stack", {"-j", "2", "--stack"}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
