// SIGINT and SIGTERM stop regnolt-batch by its own exit whatever threads
// the libraries in its process start: here a preloaded library's thread that
// takes every signal, the way a numerical library's thread pool can.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>

#include "batch_kit.h"

namespace {

using testkit::TempDir;

// regnolt-batch with the foreign thread preloaded.
const batchkit::Launch kForeignThread{.preload = FOREIGN_THREAD_LIB};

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
        EXPECT_EQ(batchkit::HiddenFiles(out.path()), std::vector<std::string>{}) << when;
        for (const std::string& name : out.Names()) {
            if (name[0] == '.') continue;
            if (kind.stack) continue;  // a cube's bytes need not repeat; that it is there at all says it is whole
            EXPECT_TRUE(testkit::ReadFile(out / name) == testkit::ReadFile(whole / name))
                << when << ": " << name << " is not whole";
        }
    };

    // The delays spread over the run itself, from the moment it takes the signals.
    batchkit::Running first(args(whole), kForeignThread);
    ASSERT_TRUE(batchkit::WaitUntilCatching(first.pid(), 10000));
    auto started = std::chrono::steady_clock::now();
    testkit::Result whole_run = first.Wait();
    ASSERT_EQ(whole_run.exit_code, 0) << batchkit::Describe(whole_run) << "\n" << whole_run.err;
    auto whole_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

    std::mt19937 random(13);
    std::uniform_int_distribution<long> delay_us(0, whole_us / 2);
    int interrupted = 0;
    for (int run = 0; run < kRuns; ++run) {
        int sig = run % 2 ? SIGTERM : SIGINT;
        if (kind.stack) std::remove((out / "day.nc").c_str());
        batchkit::Running running(args(out), kForeignThread);
        // Before its handlers are in place the signal would end any program;
        // one that never installs them is sent the signal anyway, to show why.
        EXPECT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000))
            << "run " << run << ": never caught SIGINT and SIGTERM";
        usleep(static_cast<useconds_t>(delay_us(random)));
        running.Signal(sig);
        testkit::Result r = running.Wait();
        ASSERT_EQ(r.signal, 0) << kind.name << " run " << run << ": " << batchkit::Describe(r);
        int code = r.exit_code;
        EXPECT_TRUE(code == 128 + sig || code == 0) << kind.name << " run " << run << ": " << batchkit::Describe(r);
        // The summary says so too.
        if (code == 128 + sig) {
            EXPECT_TRUE(batchkit::ParseSummary(r.err).interrupted) << kind.name << " run " << run << ": " << r.err;
        }
        interrupted += code == 128 + sig;
        if (kind.stack && code != 0) {
            EXPECT_TRUE(out.Names().empty()) << "run " << run << ": a cube of a stopped run";
        }
        expect_whole("run " + std::to_string(run));
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal";

    testkit::Result rerun = batchkit::Run(args(out), kForeignThread);
    ASSERT_EQ(rerun.exit_code, 0) << batchkit::Describe(rerun) << "\n" << rerun.err;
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
