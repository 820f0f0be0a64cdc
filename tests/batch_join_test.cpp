// --join: what the shards of a run (--shard K/N) wrote of a cube or a
// table, joined into what one run writes; parts that are not one run's,
// a part missing or two that overlap refused with the part's name and
// nothing written; the outputs of a run without --shard as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return testkit::RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

// Twelve hours of RW in "in", a cell value of its own each, and two points.
struct HalfDay {
    TempDir dir;
    HalfDay() {
        testkit::RunShell({.cwd = dir.path()}, "mkdir in");
        for (int h = 0; h < 12; ++h) {
            char time[16];
            std::snprintf(time, sizeof time, "14080%d%02d50", 3 + (h + 20) / 24, (h + 20) % 24);
            testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), batchkit::Composite(time, static_cast<uint16_t>(h * 3 + 1)));
        }
        testkit::WriteFile(dir / "points.csv", "id,lon,lat\na,10,51\n\"b,5\",8.5,50.1\n");
    }
    // The outputs of `options` (with OUT for the output's name) by `shards`
    // runs of --shard K/N into part-K.EXT; "" or what failed.
    std::string Shards(const std::string& options, const std::string& ext, int shards) {
        for (int k = 0; k < shards; ++k) {
            std::string o = options;
            o.replace(o.find("OUT"), 3, "part-" + std::to_string(k) + ext);
            auto r = Batch(dir, "-q --shard " + std::to_string(k) + "/" + std::to_string(shards) + " " + o + " in");
            if (r.exit_code != 0) return r.err;
        }
        return "";
    }
};

std::string Python() {
    return std::system("/usr/bin/python3 -c 'import xarray, netCDF4' >/dev/null 2>&1") == 0 ? "/usr/bin/python3" : "";
}

TEST(BatchJoin, TheShardsOfTablesAndCubesJoinIntoWhatOneRunWrites) {
    struct Case {
        const char* options;
        const char* ext;
        int shards;
    };
    // Three shards of twelve hours, and more shards than some have inputs for.
    const Case cases[] = {
        {"--points points.csv --series OUT", ".csv", 3},
        {"--points points.csv --wide --series OUT", ".csv", 5},
        {"--points points.csv --neighbourhood 3 --series OUT", ".csv", 12},
        {"--points points.csv --series OUT", ".nc", 3},
        {"--stack OUT", ".nc", 3},
        {"--physical --flags --stack OUT", ".nc", 5},
        // Windows shard every N-th: the join merges them in time.
        {"--sum 3h --align 02:50 --points points.csv --series OUT", ".csv", 2},
        {"--sum 3h --align 02:50 --stack OUT", ".nc", 2},
    };
    const std::string python = Python();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.ext + " in " + std::to_string(c.shards));
        HalfDay day;
        std::string one = c.options;
        one.replace(one.find("OUT"), 3, std::string("one") + c.ext);
        auto r = Batch(day.dir, "-q " + one + " in");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(day.Shards(c.options, c.ext, c.shards), "");
        std::string parts;
        for (int k = c.shards; k-- > 0;) parts += " part-" + std::to_string(k) + c.ext;
        r = Batch(day.dir, std::string("--join joined") + c.ext + parts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(batchkit::HiddenFiles(day.dir.path()).empty());
        if (std::string(c.ext) == ".csv") {
            const std::string table = testkit::ReadFile(day.dir / "one.csv");
            // A run without --shard writes no record: the table begins with its header.
            EXPECT_EQ(table.compare(0, 5, "time,"), 0);
            EXPECT_EQ(testkit::ReadFile(day.dir / "part-0.csv").compare(0, 16, "# regnolt-batch "), 0);
            EXPECT_TRUE(testkit::ReadFile(day.dir / "joined.csv") == table);
        } else if (!python.empty()) {
            auto check = testkit::RunShell({.cwd = day.dir.path()}, python + R"( -c '
import xarray as xr
a = xr.open_dataset("one.nc", mask_and_scale=False)
b = xr.open_dataset("joined.nc", mask_and_scale=False)
assert a.identical(b), (a, b)
assert "regnolt_batch_part" not in a.attrs and "regnolt_batch_part" not in b.attrs
assert "regnolt_batch_part" in xr.open_dataset("part-0.nc").attrs
print("same")')");
            EXPECT_EQ(check.out, "same\n") << check.err;
        }
    }
}

TEST(BatchJoin, PartsNotOfOneRunAreRefusedNamingThePartAndNothingIsWritten) {
    HalfDay day;
    ASSERT_EQ(day.Shards("--points points.csv --series OUT", ".csv", 4), "");
    ASSERT_EQ(day.Shards("--stack OUT", ".nc", 2), "");
    auto r = Batch(day.dir, "-q --shard 1/4 --points points.csv --neighbourhood 3 --series other-1.csv in && "
                            "$REGNOLT_BATCH -q --shard 1/3 --points points.csv --series third-1.csv in && "
                            "$REGNOLT_BATCH -q --points points.csv --series whole.csv in && "
                            "$REGNOLT_BATCH -q --points points.csv --series whole.nc in && "
                            // Part 1 again under the record of part 2: its times overlap part 1's.
                            "sed 1s,1/4,2/4, part-1.csv > again-2.csv");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"out.csv part-0.csv part-1.csv part-3.csv",
         "part 2/4 is missing (1 of 4 missing; a failed task?): nothing after 2014-08-04T01:50Z until 2014-08-04T05:50Z"},
        {"out.csv part-1.csv part-2.csv part-3.csv", "part 0/4 is missing (1 of 4 missing; a failed task?): nothing before 2014-08-03T23:50Z"},
        {"out.csv part-0.csv part-1.csv part-2.csv", "part 3/4 is missing (1 of 4 missing; a failed task?): nothing after 2014-08-04T04:50Z"},
        {"out.csv part-0.csv part-1.csv part-1.csv part-2.csv part-3.csv", "part-1.csv and part-1.csv are both part 1/4"},
        {"out.csv part-0.csv other-1.csv part-2.csv part-3.csv", "other-1.csv: another run than part-0.csv (other options or inputs)"},
        {"out.csv part-0.csv third-1.csv", "third-1.csv: part 1 of 3, not of 4 like part-0.csv"},
        {"out.csv part-0.csv whole.csv", "whole.csv: no record of a shard's part (written without --shard?)"},
        {"out.nc part-0.nc whole.nc", "whole.nc: no record of a shard's part (written without --shard?)"},
        {"out.csv part-0.csv part-1.csv again-2.csv part-3.csv", "part-1.csv and again-2.csv both hold 2014-08-03T23:50Z: the parts overlap"},
        {"out.csv part-0.csv missing.csv", "missing.csv: No such file or directory"},
        {"part-0.csv part-0.csv part-1.csv part-2.csv part-3.csv", "part-0.csv: the join would write over its own part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        r = Batch(day.dir, std::string("--join ") + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("regnolt-batch: --join: ") + c.message + "\n");
        EXPECT_FALSE((access((day.dir / "out.csv").c_str(), F_OK) == 0));
        EXPECT_FALSE((access((day.dir / "out.nc").c_str(), F_OK) == 0));
        EXPECT_TRUE(batchkit::HiddenFiles(day.dir.path()).empty());
    }
    // Usage errors: before anything is read.
    for (const char* args : {"--join out.csv", "--join out.txt part-0.csv", "--join out.csv -j 2 part-0.csv",
                             "--join out.csv --shard 0/2 part-0.csv"}) {
        SCOPED_TRACE(args);
        r = Batch(day.dir, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("--join"), std::string::npos) << r.err;
    }
}

// A signal stops the join with 128 + its number, leaving neither the
// output nor a hidden file; one that comes after the output is complete
// changes nothing.
TEST(BatchJoin, AStoppedJoinLeavesNothing) {
    HalfDay day;
    ASSERT_EQ(day.Shards("--stack OUT", ".nc", 3), "");
    const std::vector<std::string> args = {"--join", "joined.nc", "part-0.nc", "part-1.nc", "part-2.nc"};
    batchkit::Running whole(args, {.cwd = day.dir.path()});
    ASSERT_TRUE(batchkit::WaitUntilCatching(whole.pid(), 10000));
    auto started = std::chrono::steady_clock::now();
    testkit::Result r = whole.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const long whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(31);
    std::uniform_int_distribution<long> delay_us(0, whole_us / 2);
    int stopped = 0;
    for (int run = 0; run < 6; ++run) {
        std::remove((day.dir / "joined.nc").c_str());
        const int sig = run % 2 ? SIGTERM : SIGINT;
        batchkit::Running running(args, {.cwd = day.dir.path()});
        ASSERT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000));
        usleep(static_cast<useconds_t>(delay_us(random)));
        running.Signal(sig);
        r = running.Wait();
        ASSERT_EQ(r.signal, 0) << batchkit::Describe(r);
        ASSERT_TRUE(r.exit_code == 128 + sig || r.exit_code == 0) << batchkit::Describe(r);
        EXPECT_EQ(access((day.dir / "joined.nc").c_str(), F_OK) == 0, r.exit_code == 0) << "run " << run;
        EXPECT_TRUE(batchkit::HiddenFiles(day.dir.path()).empty()) << "run " << run;
        stopped += r.exit_code != 0;
    }
    EXPECT_GT(stopped, 0);
}

}  // namespace
