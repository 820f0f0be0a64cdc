// Sums and maxima over time windows, end to end: window membership, the
// rule of missing steps, refusals with their reasons, and sums of real
// composites against the cells of their own --physical grids.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <random>
#include <unistd.h>
#include <cstdlib>
#include <sys/stat.h>
#include <functional>
#include <sstream>
#include <tuple>

#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::RunShell;
using testkit::TempDir;

const std::string kRadolan = std::string(REGNOLT_TEST_DATA) + "/radolan";

testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

// An hourly RW composite of time YYMMDDHHMM whose word at cell k (rows from
// the south) is word(k).
std::string Rw(const std::string& time, const std::function<uint16_t(int)>& word) {
    std::string c = batchkit::Composite(time, 0);
    size_t body = c.size() - 1620000;
    for (int k = 0; k < 810000; ++k) {
        uint16_t w = word(k);
        c[body + 2 * k] = static_cast<char>(w & 0xFF);
        c[body + 2 * k + 1] = static_cast<char>(w >> 8);
    }
    return c;
}

// The cells of an ASCII grid, northern row first, as written.
std::vector<std::string> Cells(const std::string& grid) {
    std::istringstream in(grid);
    std::string line;
    for (int i = 0; i < 6; ++i) std::getline(in, line);
    std::vector<std::string> cells;
    for (std::string v; in >> v;) cells.push_back(v);
    return cells;
}

// The cell of row `row_from_south`, column `col` of a 900 x 900 grid.
const std::string& At(const std::vector<std::string>& cells, int row_from_south, int col) {
    return cells.at(static_cast<size_t>(899 - row_from_south) * 900 + static_cast<size_t>(col));
}

// Six hours of RW, 01:50 to 06:50 on 3 August 2014: at hour h, cell k holds
// h x 10 + k % 7 tenths of a millimetre; cell 5 has no data at 03:50 and
// cell 6 is clutter (keeping its value) at 02:50.
struct SixHours {
    TempDir dir;
    std::vector<std::string> times;
    SixHours() {
        testkit::RunShell({.cwd = dir.path()}, "mkdir in");
        for (int h = 1; h <= 6; ++h) {
            char time[16];
            std::snprintf(time, sizeof time, "140803%02d50", h);
            times.push_back(time);
            testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), Rw(time, [h](int k) -> uint16_t {
                                   if (h == 3 && k == 5) return 0x2000 | 2500;
                                   auto v = static_cast<uint16_t>(h * 10 + k % 7);
                                   return h == 2 && k == 6 ? 0x8000 | v : v;
                               }));
        }
    }
    std::string Grid(const std::string& name) const { return testkit::ReadFile(dir / ("out/" + name)); }
};

TEST(BatchSums, WindowsHoldTheirEndAndSumEveryStep) {
    SixHours six;
    auto r = Batch(six.dir, "--sum 3h --align 00:50 -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(batchkit::Tree(six.dir / "out"),
              (std::vector<std::string>{"RW-sum3h-201408030350.asc", "RW-sum3h-201408030350.prj",
                                        "RW-sum3h-201408030650.asc", "RW-sum3h-201408030650.prj"}));
    // (00:50, 03:50] holds 01:50, 02:50 and 03:50.
    auto first = Cells(six.Grid("RW-sum3h-201408030350.asc"));
    auto second = Cells(six.Grid("RW-sum3h-201408030650.asc"));
    ASSERT_EQ(first.size(), 810000u);
    EXPECT_EQ(At(first, 0, 0), "6.0");   // 10 + 20 + 30 tenths
    EXPECT_EQ(At(first, 0, 4), "7.2");   // 14 + 24 + 34
    EXPECT_EQ(At(first, 0, 5), "-9999");  // no data at 03:50
    EXPECT_EQ(At(first, 0, 6), "7.8");   // clutter keeps its value
    EXPECT_EQ(At(second, 0, 0), "15.0");  // 40 + 50 + 60
    EXPECT_EQ(At(second, 0, 5), "16.5");
    EXPECT_EQ(six.Grid("RW-sum3h-201408030350.prj"), batchkit::SpherePrj());

    r = Batch(six.dir, "--max 3h --align 00:50 -o max in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto max = Cells(testkit::ReadFile(six.dir / "max/RW-max3h-201408030350.asc"));
    EXPECT_EQ(At(max, 0, 0), "3.0");
    EXPECT_EQ(At(max, 0, 5), "-9999");
}

TEST(BatchSums, AMissingStepFailsItsWindowUnlessTheCoverageAllowsIt) {
    SixHours six;
    testkit::RunShell({.cwd = six.dir.path()}, "rm in/" + batchkit::InputName("1408030550"));
    auto r = Batch(six.dir, "--sum 3h --align 00:50 -o out in");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("regnolt-batch: RW sum 3h ending 2014-08-03T06:50Z: 2 of 3 steps\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 0 refused, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(batchkit::Tree(six.dir / "out"),
              (std::vector<std::string>{"RW-sum3h-201408030350.asc", "RW-sum3h-201408030350.prj"}));

    // With 0.6 of 3 steps, 2 are needed: the window is written; a cell
    // with a value in only one of its two steps would be NoData.
    r = Batch(six.dir, "--sum 3h --align 00:50 --min-coverage 0.6 -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cells = Cells(six.Grid("RW-sum3h-201408030650.asc"));
    EXPECT_EQ(At(cells, 0, 0), "10.0");  // 40 + 60: what is there, never a 0 for what is not
    auto first = Cells(six.Grid("RW-sum3h-201408030350.asc"));
    EXPECT_EQ(At(first, 0, 5), "4.0");  // 2 of 3 steps have a value: enough at 0.6
}

TEST(BatchSums, CompositesThatCannotBeSummedAreRefusedWithTheirReason) {
    struct Case {
        const char* args;
        const char* line;  // in the failure lines
    } cases[] = {
        {"--sum 90min", ": interval of 60 minutes: does not divide the window of 90min ending 2014-08-03T"},
        {"--sum 7h", "--sum: 7h neither divides a day nor is whole days"},
    };
    SixHours six;
    for (const Case& c : cases) {
        auto r = Batch(six.dir, std::string(c.args) + " -o out in");
        EXPECT_NE(r.exit_code, 0) << c.args;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.args << "\n" << r.err;
    }
    // A reflectivity is no amount; a second composite of one time fails.
    testkit::RunShell({.cwd = six.dir.path()}, "cp " + kRadolan + "/raa01-rx_10000-1408102050-dwd---bin.gz in/ && cp in/" +
                                                    batchkit::InputName("1408030150") + " in/copy");
    auto r = Batch(six.dir, "--sum 3h --align 00:50 -o out in");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("raa01-rx_10000-1408102050-dwd---bin.gz: product RX: not an amount over an interval, no sum is made of it"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": same time 2014-08-03T01:50Z as in/"), std::string::npos) << r.err;
}

// A window short of steps only because the inputs begin or end inside it
// is no failure: counted, not written, or written as partial on request;
// a step missing inside the inputs still fails its window.
TEST(BatchSums, WindowsTheInputsBeginOrEndInsideAreCountedNotFailed) {
    struct Case {
        const char* args;
        const char* removed;  // an input taken away first, or ""
        int exit_code;
        std::vector<std::string> files;
        const char* line;  // on standard error
    } cases[] = {
        // (00:50, 04:50] is whole; (04:50, 08:50] has 05:50 and 06:50, the last inputs.
        {"--sum 4h --align 00:50", "", 0, {"RW-sum4h-201408030450.asc"},
         "regnolt-batch: 1 partial window at the ends of the inputs, not written\n"},
        // (22:50, 01:50] and (04:50, 07:50]: the inputs begin and end inside them.
        {"--sum 3h --align 01:50", "", 0, {"RW-sum3h-201408030450.asc"},
         "regnolt-batch: 2 partial windows at the ends of the inputs, not written\n"},
        {"--sum 4h --align 00:50 --edges write", "", 0,
         {"RW-sum4h-201408030450.asc", "RW-sum4h-201408030850-partial.asc"}, ""},
        // 05:50 is missing inside the inputs: the window fails as any other.
        {"--sum 4h --align 00:50", "1408030550", 1, {"RW-sum4h-201408030450.asc"},
         "regnolt-batch: RW sum 4h ending 2014-08-03T08:50Z: 1 of 4 steps\n"},
        {"--sum 4h --align 00:50 --edges write", "1408030550", 1, {"RW-sum4h-201408030450.asc"},
         "regnolt-batch: RW sum 4h ending 2014-08-03T08:50Z (partial): 1 of 4 steps\n"},
    };
    for (const Case& c : cases) {
        SixHours six;
        if (*c.removed) testkit::RunShell({.cwd = six.dir.path()}, "rm in/" + batchkit::InputName(c.removed));
        auto r = Batch(six.dir, std::string(c.args) + " --no-prj -o out in");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.err;
        EXPECT_EQ(batchkit::Tree(six.dir / "out"), c.files) << c.args;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.args << "\n" << r.err;
        if (c.exit_code == 0 && c.files.size() == 1) {
            EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "1 converted, 0 skipped as up to date, 0 refused, 0 failed")
                << r.err;
        }
    }
    // The partial window holds what the inputs have of it: 50 + 60 tenths.
    SixHours six;
    auto r = Batch(six.dir, "--sum 4h --align 00:50 --edges write -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cells = Cells(six.Grid("RW-sum4h-201408030850-partial.asc"));
    EXPECT_EQ(At(cells, 0, 0), "11.0");
    EXPECT_EQ(At(cells, 0, 6), "12.2");
}

// Two-hour amounts stamped every hour: every other one is a step of the
// windows of 6 hours ending 00:50 + 6 h; the others are told in one line.
TEST(BatchSums, AmountsThatFitNoWindowAreToldInOneLineWithTheAlignThatFits) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    for (int h = 1; h <= 6; ++h) {
        batchkit::Spec spec;
        spec.time = "140803" + std::string(1, static_cast<char>('0' + h / 10)) + std::string(1, static_cast<char>('0' + h % 10)) + "50";
        spec.interval = 120;
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(spec.time)), batchkit::Composite(spec));
    }
    auto r = Batch(dir, "--sum 6h --align 00:50 -o out in");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::vector<std::string> lines = batchkit::Lines(r.err);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "regnolt-batch: in/raa01-rw_10000-1408030150-dwd---bin: interval 2014-08-02T23:50Z to "
                         "2014-08-03T01:50Z: not a step of a window of 6h (it crosses the end of one, or overlaps the steps "
                         "of another); --align 01:50 fits it; 2 more composites fit no window, not told one by one",
                         lines.back()}))
        << r.err;
    EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "1 converted, 0 skipped as up to date, 3 refused, 0 failed");
    EXPECT_EQ(batchkit::Tree(dir / "out"), (std::vector<std::string>{"RW-sum6h-201408030650.asc", "RW-sum6h-201408030650.prj"}));
}

// Failures that come by the hundred are told three times, then counted.
TEST(BatchSums, FailuresOfOneKindAreToldAFewTimesThenCounted) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir same product");
    const std::string rw = batchkit::Composite("1408030150", 7);
    for (int i = 0; i < 8; ++i) testkit::WriteFile(dir / ("same/copy" + std::to_string(i)), rw);
    testkit::WriteFile(dir / ("product/" + batchkit::InputName("1408030150")), rw);
    for (int h = 2; h <= 7; ++h) {
        batchkit::Spec spec;
        spec.product = "SF";
        spec.time = "14080" + std::to_string(h) + "2350";
        spec.interval = 1440;
        testkit::WriteFile(dir / ("product/raa01-sf_10000-" + spec.time + "-dwd---bin"), batchkit::Composite(spec));
    }
    struct Case {
        const char* args;
        const char* told;  // the start of each line told
        const char* count;
        const char* summary;
    } cases[] = {
        {"--sum 1h -o out same", ": same time 2014-08-03T01:50Z as same/copy",
         "regnolt-batch: 4 more composites alike, not told one by one: same time as another composite",
         "1 converted, 0 skipped as up to date, 0 refused, 7 failed"},
        {"--sum 1d -o out product", ": product SF: not the product RW of the first composite",
         "regnolt-batch: 3 more composites alike, not told one by one: of another product",
         "0 converted, 0 skipped as up to date, 6 refused, 0 failed"},
        {"--sum 90min -o out same", ": interval of 60 minutes: does not divide the window of 90min",
         "regnolt-batch: 5 more composites alike, not told one by one: not a step of a window",
         "0 converted, 0 skipped as up to date, 8 refused, 0 failed"},
    };
    for (const Case& c : cases) {
        auto r = Batch(dir, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.err;
        std::vector<std::string> lines = batchkit::Lines(r.err);
        ASSERT_GE(lines.size(), 4u) << r.err;
        size_t told = 0;
        for (const std::string& l : lines) told += l.find(c.told) != std::string::npos;
        EXPECT_EQ(told, 3u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string(c.count) + "\n"), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), c.summary) << c.args << "\n" << r.err;
        testkit::RunShell({.cwd = dir.path()}, "rm -rf out");
    }
}

TEST(BatchSums, UsageErrors) {
    TempDir dir;
    for (const char* args : {"--sum 0h x", "--sum 1w x", "--sum 1h --max 1h x", "--align 05:50 x", "--min-coverage 0.5 x",
                             "--sum 1d --min-coverage 0 x", "--sum 1d --min-coverage 1.5 x", "--sum 1d --align 24:00 x",
                             "--sum 1d --info x", "--sum 1d --stack a.nc -o out x", "--sum 1d --legacy-cells x"}) {
        auto r = Batch(dir, args);
        EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.err;
    }
}

TEST(BatchSums, ShuffledArchivesAndShardsWriteTheSameFilesAsOneRun) {
    SixHours six;
    std::vector<batchkit::Member> a, b;
    for (size_t i = 0; i < six.times.size(); ++i)
        (i % 3 == 1 ? a : b).insert((i % 3 == 1 ? a : b).begin(),
                                    {batchkit::InputName(six.times[i]),
                                     testkit::ReadFile(six.dir / ("in/" + batchkit::InputName(six.times[i])))});
    testkit::WriteFile(six.dir / "a.tar", batchkit::Tar(a));
    testkit::WriteFile(six.dir / "b.tar.gz", batchkit::Tar(b, batchkit::Filter::Gzip));
    auto r = Batch(six.dir, "-q --sum 3h --align 00:50 -o one in && $REGNOLT_BATCH -q -j 3 --sum 3h --align 00:50 -o "
                            "shuffled a.tar b.tar.gz && for k in 0 1 2; do $REGNOLT_BATCH -q --shard $k/3 --sum 3h "
                            "--align 00:50 -o shards b.tar.gz a.tar || exit; done");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto one = batchkit::Tree(six.dir / "one");
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(batchkit::Tree(six.dir / "shuffled"), one);
    EXPECT_EQ(batchkit::Tree(six.dir / "shards"), one);
    for (const std::string& name : one) {
        std::string expected = testkit::ReadFile(six.dir / ("one/" + name));
        EXPECT_TRUE(testkit::ReadFile(six.dir / ("shuffled/" + name)) == expected) << name;
        EXPECT_TRUE(testkit::ReadFile(six.dir / ("shards/" + name)) == expected) << name;
    }
}

TEST(BatchSums, RealCompositesSumToTheSumOfTheirOwnCells) {
    TempDir dir;
    // DWD's ASCII RW of 00:50 and 12:50: the inputs begin inside the day
    // ending at 12:50, of whose 13 steps from 00:50 they have 2, enough at a
    // coverage of 0.08; written as partial.
    auto r = Batch(dir, "-q --physical -o steps " + kRadolan + "/RW-20221018-two-hours.tar.gz && $REGNOLT_BATCH --sum 1d "
                        "--align 12:50 --min-coverage 0.08 --edges write -o sum " + kRadolan + "/RW-20221018-two-hours.tar.gz");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto a = Cells(testkit::ReadFile(dir / "steps/RW_20221018-0050.asc.asc"));
    auto b = Cells(testkit::ReadFile(dir / "steps/RW_20221018-1250.asc.asc"));
    auto sum = Cells(testkit::ReadFile(dir / "sum/RW-sum1d-202210181250-partial.asc"));
    ASSERT_EQ(sum.size(), a.size());
    size_t valid = 0;
    for (size_t i = 0; i < sum.size(); ++i) {
        if (a[i] == "-9999" || b[i] == "-9999") {
            ASSERT_EQ(sum[i], "-9999") << i;
            continue;
        }
        ++valid;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%.1f", (std::lround(std::stod(a[i]) * 10) + std::lround(std::stod(b[i]) * 10)) / 10.0);
        ASSERT_EQ(sum[i], expected) << i;
    }
    EXPECT_GT(valid, 100000u);

    // One step of a binary RW is its own --physical grid.
    r = Batch(dir, "-q --physical -o one " + kRadolan + "/raa01-rw_10000-1408030950-dwd---bin.gz && $REGNOLT_BATCH -q "
                   "--sum 1h --align 00:50 -o sum1 " + kRadolan + "/raa01-rw_10000-1408030950-dwd---bin.gz");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Cells(testkit::ReadFile(dir / "sum1/RW-sum1h-201408030950.asc")) ==
                Cells(testkit::ReadFile(dir / "one/raa01-rw_10000-1408030950-dwd---asc.asc")));
}

}  // namespace

// A file's inode and time of change: whether a run wrote it again.
std::string Written(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

TEST(BatchSums, WindowsUpToDateAreSkippedAndMadeAgainWhenAnInputOrOptionChanges) {
    SixHours six;
    const std::string first = "out/RW-sum3h-201408030350.asc", second = "out/RW-sum3h-201408030650.asc";
    auto r = Batch(six.dir, "--sum 3h --align 00:50 -o out in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes[2] = {testkit::ReadFile(six.dir / first), testkit::ReadFile(six.dir / second)};
    struct Step {
        const char* what;
        const char* shell;  // before the run
        const char* args;
        int converted, up_to_date;
    } steps[] = {
        {"the same again", "true", "", 0, 2},
        {"an input of the second window touched", "touch -d '+1 min' in/" "raa01-rw_10000-1408030550-dwd---bin", "", 1, 1},
        {"nothing changed since", "true", "", 0, 2},
        {"another coverage", "true", "--min-coverage 0.9", 2, 0},
        {"back to the first", "true", "", 2, 0},
        {"a .prj gone", "rm out/RW-sum3h-201408030350.prj", "", 1, 1},
        {"--force", "true", "--force", 2, 0},
        {"an input gone: its window fails, the other stays", "rm in/raa01-rw_10000-1408030250-dwd---bin", "", 0, 1},
    };
    for (const Step& s : steps) {
        testkit::RunShell({.cwd = six.dir.path()}, s.shell);
        std::string before[2] = {Written(six.dir / first), Written(six.dir / second)};
        r = Batch(six.dir, std::string("--sum 3h --align 00:50 ") + s.args + " -o out in");
        batchkit::Summary summary = batchkit::ParseSummary(r.err);
        ASSERT_TRUE(summary.found) << s.what << "\n" << r.err;
        EXPECT_EQ(summary.converted, s.converted) << s.what << "\n" << r.err;
        EXPECT_EQ(summary.skipped, s.up_to_date) << s.what << "\n" << r.err;
        // What was skipped is untouched; what was made again is what it was.
        int untouched = (Written(six.dir / first) == before[0]) + (Written(six.dir / second) == before[1]);
        EXPECT_EQ(untouched, s.up_to_date + (summary.failed > 0)) << s.what;
        EXPECT_TRUE(testkit::ReadFile(six.dir / second) == bytes[1]) << s.what;
        if (summary.failed == 0) {
            EXPECT_TRUE(testkit::ReadFile(six.dir / first) == bytes[0]) << s.what;
        }
    }
    EXPECT_NE(r.err.find("RW sum 3h ending 2014-08-03T03:50Z: 2 of 3 steps"), std::string::npos) << r.err;

    // A dry run says which are up to date.
    r = Batch(six.dir, "--dry-run --sum 3h --align 00:50 -o out in");
    EXPECT_NE(r.out.find("skip out/RW-sum3h-201408030650.asc: up to date\n"), std::string::npos) << r.out;
}

// Shards read the headers of every composite but no further into the
// others': a composite cut short in another shard's window is no failure there.
TEST(BatchSums, AShardReadsNoMoreThanTheHeadersOfOtherShardsComposites) {
    SixHours six;
    testkit::RunShell({.cwd = six.dir.path()}, "mkdir gz");
    for (const std::string& t : six.times) {
        std::string gz = batchkit::Compress(testkit::ReadFile(six.dir / ("in/" + batchkit::InputName(t))), batchkit::Filter::Gzip);
        // The step of 05:50 (in the window ending 06:50) loses the second half of its stream.
        if (t == "1408030550") gz.resize(gz.size() / 2);
        testkit::WriteFile(six.dir / ("gz/" + batchkit::InputName(t) + ".gz"), gz);
    }
    auto whole = Batch(six.dir, "-q --sum 3h --align 00:50 -o one in");
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    int failed = 0;
    for (int k = 0; k < 2; ++k) {
        std::string dir = "shard" + std::to_string(k);
        auto r = Batch(six.dir, "--shard " + std::to_string(k) + "/2 -j 2 --sum 3h --align 00:50 -o " + dir + " gz");
        std::vector<std::string> names = batchkit::Tree(six.dir / dir);
        if (r.exit_code != 0) {
            // The shard of 06:50 reads the cut composite and fails it and its window.
            ++failed;
            EXPECT_NE(r.err.find("raa01-rw_10000-1408030550-dwd---bin.gz: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("RW sum 3h ending 2014-08-03T06:50Z: 2 of 3 steps"), std::string::npos) << r.err;
            EXPECT_EQ(names, std::vector<std::string>{}) << r.err;
            continue;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"RW-sum3h-201408030350.asc", "RW-sum3h-201408030350.prj"}));
        EXPECT_TRUE(testkit::ReadFile(six.dir / (dir + "/RW-sum3h-201408030350.asc")) ==
                    testkit::ReadFile(six.dir / "one/RW-sum3h-201408030350.asc"));
    }
    EXPECT_EQ(failed, 1);
}

// The first composite in the order of the input list sets product, grid and
// precision, whichever a worker finishes first: here the first member of a
// compressed archive, slower to reach than the loose files after it.
TEST(BatchSums, TheFirstCompositeInListOrderSetsTheRun) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    std::vector<batchkit::Member> members;
    members.push_back({batchkit::InputName("1408030150"), batchkit::Composite(batchkit::Spec{.time = "1408030150", .precision = "E-02"})});
    for (const char* t : {"1408030250", "1408030350"})
        members.push_back({batchkit::InputName(t), batchkit::Composite(batchkit::Spec{.time = t, .precision = "E-02"})});
    testkit::WriteFile(dir / "in/a.tar.gz", batchkit::Tar(members, batchkit::Filter::Gzip));
    for (const char* t : {"1408030450", "1408030550", "1408030650"})
        testkit::WriteFile(dir / ("in/b-" + batchkit::InputName(t)), batchkit::Composite(t));
    for (int run = 0; run < 3; ++run) {
        auto r = Batch(dir, "-j 2 --sum 3h --align 00:50 -o out in");
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).refused, 3) << r.err;
        EXPECT_NE(r.err.find("b-raa01-rw_10000-1408030450-dwd---bin: precision E-01: not the precision E-02 of the first composite"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(batchkit::Tree(dir / "out"), (std::vector<std::string>{"RW-sum3h-201408030350.asc", "RW-sum3h-201408030350.prj"}));
    }
}

// The windows as one cube, read back by netCDF4: time at the ends, their
// bounds, the cell methods, the steps of each, and the values of the files.
TEST(BatchSums, AStackOfWindowsHoldsTheirBoundsStepsAndValues) {
    if (std::system("/usr/bin/python3 -c 'import netCDF4, numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-netcdf4 is not installed";
    SixHours six;
    testkit::RunShell({.cwd = six.dir.path()}, "rm in/" + batchkit::InputName("1408030550"));
    for (const char* how : {"sum", "max"}) {
        std::string args = std::string("--") + how + " 3h --align 00:50 --min-coverage 0.6 ";
        auto r = Batch(six.dir, args + "-o out in && $REGNOLT_BATCH -q " + args + "--stack cube.nc in");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string script = R"(
import sys, numpy, netCDF4
d = netCDF4.Dataset(sys.argv[1])
v = d[d['RW'].name]
assert list(d['time'][:]) == [23450630, 23450810], list(d['time'][:])
assert d['time'].bounds == 'time_bnds'
assert d['time_bnds'][:].tolist() == [[23450450, 23450630], [23450630, 23450810]], d['time_bnds'][:].tolist()
assert v.cell_methods == sys.argv[2], v.cell_methods
assert list(d['steps_present'][:]) == [3, 2], list(d['steps_present'][:])
assert list(d['steps_expected'][:]) == [3, 3], list(d['steps_expected'][:])
assert d.min_coverage == '0.6'
for i, name in enumerate(sys.argv[3:]):
    grid = numpy.array(open(name).read().split()[12:], float).reshape(900, 900)[::-1]
    grid[grid == -9999] = numpy.nan
    cube = numpy.ma.filled(v[i].astype(float), numpy.nan)
    assert numpy.array_equal(numpy.isnan(cube), numpy.isnan(grid)), name
    assert numpy.nanmax(numpy.abs(cube - grid)) < 1e-4, name
print('ok')
)";
        testkit::WriteFile(six.dir / "check.py", script);
        std::string kind = how;
        r = RunShell({.cwd = six.dir.path()}, "/usr/bin/python3 check.py cube.nc 'time: " +
                                                  std::string(kind == "sum" ? "sum" : "maximum") + "' out/RW-" + kind +
                                                  "3h-201408030350.asc out/RW-" + kind + "3h-201408030650.asc");
        EXPECT_EQ(r.exit_code, 0) << how << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n") << how;
    }
    // A window short of steps is told and left out of the cube; the cube holds the rest.
    auto r = Batch(six.dir, "--sum 3h --align 00:50 --stack short.nc in");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("RW sum 3h ending 2014-08-03T06:50Z: 2 of 3 steps"), std::string::npos) << r.err;
    EXPECT_NE(Written(six.dir / "short.nc"), "missing");
}

// SIGTERM at random points: the run exits by itself with 143 (or 0 where it
// ended first), no window is left in part or under a hidden name, and a
// rerun makes what is missing, skipping what was written.
TEST(BatchSums, SigtermLeavesNoPartialWindowAndARerunCompletes) {
    constexpr int kRuns = 6;
    TempDir in, whole, out;
    std::vector<std::string> args = {"-j", "2", "--sum", "2h", "--align", "01:50", "-o"};
    std::vector<std::string> inputs;
    for (int i = 0; i < 48; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "1408%02d%02d50", 3 + i / 24, i % 24);
        inputs.push_back(in / (batchkit::InputName(time) + ".gz"));
        testkit::WriteFile(inputs.back(), batchkit::Compress(batchkit::Composite(time, static_cast<uint16_t>(i)),
                                                             batchkit::Filter::Gzip));
    }
    auto run_args = [&](const TempDir& dir) {
        std::vector<std::string> a = args;
        a.push_back(dir.path());
        a.insert(a.end(), inputs.begin(), inputs.end());
        return a;
    };
    auto started = std::chrono::steady_clock::now();
    testkit::Result reference = batchkit::Run(run_args(whole));
    auto whole_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_EQ(whole.Names().size(), 48u);  // 24 windows and their .prj
    auto expect_whole = [&](const std::string& when) {
        EXPECT_EQ(batchkit::HiddenFiles(out.path()), std::vector<std::string>{}) << when;
        for (const std::string& name : out.Names())
            EXPECT_TRUE(testkit::ReadFile(out / name) == testkit::ReadFile(whole / name)) << when << ": " << name;
    };

    std::mt19937 random(17);
    std::uniform_int_distribution<long> delay_us(0, whole_us / 2);
    int interrupted = 0;
    for (int run = 0; run < kRuns; ++run) {
        batchkit::Running running(run_args(out));
        EXPECT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000)) << "run " << run;
        usleep(static_cast<useconds_t>(delay_us(random)));
        running.Signal(SIGTERM);
        testkit::Result r = running.Wait();
        ASSERT_EQ(r.signal, 0) << "run " << run << ": " << batchkit::Describe(r);
        EXPECT_TRUE(r.exit_code == 143 || r.exit_code == 0) << "run " << run << ": " << batchkit::Describe(r);
        if (r.exit_code == 143) {
            ++interrupted;
            EXPECT_TRUE(batchkit::ParseSummary(r.err).interrupted) << r.err;
        }
        expect_whole("run " + std::to_string(run));
    }
    EXPECT_GT(interrupted, 0) << "every run ended before its signal";

    size_t before = out.Names().size() / 2;
    testkit::Result rerun = batchkit::Run(run_args(out));
    ASSERT_EQ(rerun.exit_code, 0) << batchkit::Describe(rerun) << "\n" << rerun.err;
    batchkit::Summary s = batchkit::ParseSummary(rerun.err);
    EXPECT_EQ(s.skipped, static_cast<long>(before)) << rerun.err;
    EXPECT_EQ(s.converted + s.skipped, 24) << rerun.err;
    EXPECT_EQ(out.Names(), whole.Names());
    expect_whole("rerun");
}

namespace {

// Real cells, summed by numpy from its own decoding of the bytes: the real
// five-minute RZ of the test data as the three steps of a quarter hour, the
// second moved 37 columns east, the third 61 rows south, so that every cell
// of the sum adds three real cells. NoData wherever any step has none (F = 1).
TEST(BatchSums, RealCompositesSumToWhatNumpyMakesOfTheirBytes) {
    const char* python = "/usr/bin/python3";
    if (std::system((std::string(python) + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-numpy is not installed";
    TempDir dir;
    const std::string data = REGNOLT_TEST_DATA;
    testkit::WriteFile(dir / "numpy_sum.py", R"(import os, sys
import numpy as np
data, out = sys.argv[1], sys.argv[2]
def read(name):
    raw = open(os.path.join(data, name), "rb").read()
    etx = raw.index(b"\x03")
    return raw[:etx + 1], np.frombuffer(raw, "<u2", 900 * 900, etx + 1).reshape(900, 900)
h, w = read("raa01-ry_10000-1408102050-dwd---bin")
steps = [(h, w, b"102050"), (h, np.roll(w, 37, axis=1), b"102055"), (h, np.roll(w, -61, axis=0), b"102100")]
os.makedirs(os.path.join(out, "in"))
total = np.zeros((900, 900), np.int64)
nodata = np.zeros((900, 900), bool)
for header, words, stamp in steps:
    header = header[:2] + stamp + header[8:13] + b"0814" + header[17:]
    with open(os.path.join(out, "in", "raa01-rz_10000-1408%s-dwd---bin" % stamp.decode()), "wb") as f:
        f.write(header + words.astype("<u2").tobytes())
    count = (words & 0x0FFF).astype(np.int64)
    total += np.where(words & 0x4000, -count, count)
    nodata |= (words & 0x2000) != 0
rows = []
for row in range(899, -1, -1):  # the grid's northern row first
    rows.append(" ".join("-9999" if nodata[row, c] else "%.2f" % (total[row, c] / 100) for c in range(900)))
open(os.path.join(out, "expected"), "w").write("\n".join(rows) + "\n")
)");
    auto r = testkit::RunShell({.cwd = dir.path()}, std::string(python) + " numpy_sum.py " + data + " . && "
                                                    "$REGNOLT_BATCH -q --sum 15min -o sum in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream expected_in(testkit::ReadFile(dir / "expected"));
    std::vector<std::string> expected;
    for (std::string v; expected_in >> v;) expected.push_back(v);
    std::vector<std::string> sum = Cells(testkit::ReadFile(dir / "sum/RZ-sum15min-201408102100.asc"));
    ASSERT_EQ(sum.size(), expected.size());
    size_t valid = 0, differ = 0;
    for (size_t i = 0; i < sum.size(); ++i) {
        valid += expected[i] != "-9999";
        if (sum[i] != expected[i] && differ++ < 5) ADD_FAILURE() << "cell " << i << ": " << sum[i] << ", numpy " << expected[i];
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(valid, 100000u) << "most cells of real composites have data";
}

}  // namespace

namespace {

// Words with the sign bit (0x4000) are negative amounts, in the sum as in
// --physical; the maximum of a cell whose steps are all negative is the
// largest of them, not the 0 a window starts from.
TEST(BatchSums, NegativeAmountsSumNegativeAndTheirMaximumIsTheLargest) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    // Tenths of a millimetre at cells 0 (all negative), 1 (mixed) and 2 (positive).
    const int amounts[3][3] = {{-5, -2, -9}, {-5, 3, 0}, {4, 1, 2}};
    for (int h = 1; h <= 3; ++h) {
        std::string time = "140803" + std::string("0") + std::to_string(h) + "50";
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), Rw(time, [&](int k) -> uint16_t {
                               int a = k < 3 ? amounts[k][h - 1] : 1;
                               return static_cast<uint16_t>(a < 0 ? 0x4000 | -a : a);
                           }));
    }
    auto r = Batch(dir, "-q --sum 3h --align 00:50 -o sum in && $REGNOLT_BATCH -q --max 3h --align 00:50 -o max in && "
                        "$REGNOLT_BATCH -q --physical -o one in/" + batchkit::InputName("1408030150"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sum = Cells(testkit::ReadFile(dir / "sum/RW-sum3h-201408030350.asc"));
    auto max = Cells(testkit::ReadFile(dir / "max/RW-max3h-201408030350.asc"));
    auto one = Cells(testkit::ReadFile(dir / ("one/" + batchkit::GridName("1408030150"))));
    const struct {
        int cell;
        const char *sum, *max, *first;
    } expected[] = {{0, "-1.6", "-0.2", "-0.5"}, {1, "-0.2", "0.3", "-0.5"}, {2, "0.7", "0.4", "0.4"}};
    for (const auto& e : expected) {
        EXPECT_EQ(At(sum, 0, e.cell), e.sum) << e.cell;
        EXPECT_EQ(At(max, 0, e.cell), e.max) << e.cell;
        EXPECT_EQ(At(one, 0, e.cell), e.first) << e.cell;
    }
}

// The last steps of a window are added in 16 bits a cell and taken into its
// 32-bit sums every few steps: twelve steps of the largest amounts of either
// sign, and cells missing in some of them, sum exactly as one by one.
TEST(BatchSums, TheLargestAmountsOfEitherSignSumExactlyOverManySteps) {
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    for (int h = 1; h <= 12; ++h) {
        std::string time = "140803" + std::string(h < 10 ? "0" : "") + std::to_string(h) + "50";
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), Rw(time, [&](int k) -> uint16_t {
                               switch (k) {
                                   case 0: return 0x0FFF;
                                   case 1: return 0x4FFF;
                                   case 2: return h % 2 ? 0x0FFF : 0x4FFF;
                                   case 3: return h <= 3 ? 0x2000 : 100;   // missing in 3 of 12
                                   case 4: return h >= 9 ? 0x2000 : 0x0FFF;  // missing in 4 of 12
                                   default: return static_cast<uint16_t>(h);
                               }
                           }));
    }
    auto r = Batch(dir, "-q --sum 12h --align 00:50 --min-coverage 0.75 -o sum in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sum = Cells(testkit::ReadFile(dir / "sum/RW-sum12h-201408031250.asc"));
    const char* expected[] = {"4914.0", "-4914.0", "0.0", "90.0", "-9999", "7.8"};
    for (int cell = 0; cell < 6; ++cell) EXPECT_EQ(At(sum, 0, cell), expected[cell]) << cell;
}

// A case of a table whose cases each take a sixteenth of the national grid
// (the stripes the adding goes by): the word of its cells at each step, and
// the sum expected of them.
struct SixteenthCase {
    std::function<uint16_t(int)> word;
    const char* sum;
};
constexpr int kSixteenth = 810000 / 16;

// The RW composite of `time`, step `step` of the cases; cells beyond them 0.
std::string SixteenthsRw(const std::string& time, const std::vector<SixteenthCase>& cases, int step) {
    return Rw(time, [&](int k) -> uint16_t {
        size_t c = static_cast<size_t>(k / kSixteenth);
        return c < cases.size() ? cases[c].word(step) : 0;
    });
}

// The first and the last cell of each case's sixteenth of `sum`.
void ExpectSixteenths(const std::vector<std::string>& sum, const std::vector<SixteenthCase>& cases) {
    for (size_t c = 0; c < cases.size(); ++c)
        for (int k : {static_cast<int>(c) * kSixteenth, static_cast<int>(c + 1) * kSixteenth - 1})
            EXPECT_EQ(At(sum, k / 900, k % 900), cases[c].sum) << "case " << c << ", cell " << k;
}

// Steps are added as if no amount were negative, in 16 bits (sixteen at a
// time at the largest amounts), per sixteenth of the grid: a negative
// amount in the first, a middle or the last of those steps, a sign bit on
// a word without a value, and cells missing, each in a sixteenth of its
// own, sum exactly as one by one over a day of hours (16 steps, then 8).
TEST(BatchSums, ANegativeAmountAnywhereAmongTheStepsAddedTogetherSumsExactly) {
    constexpr uint16_t kMax = 0x0FFF, kNegativeMax = 0x4FFF, kMissing = 0x2000;
    const std::vector<SixteenthCase> cases = {  // by the hour, 1 to 24
        {[](int) { return kMax; }, "9828.0"},
        {[](int) { return kNegativeMax; }, "-9828.0"},
        {[](int h) { return h == 14 ? kNegativeMax : kMax; }, "9009.0"},  // a middle step
        {[](int h) { return h == 15 ? kNegativeMax : kMax; }, "9009.0"},
        {[](int h) { return h == 16 ? kNegativeMax : kMax; }, "9009.0"},  // the last of 16
        {[](int h) { return h == 1 ? kNegativeMax : kMax; }, "9009.0"},   // the first
        {[](int h) { return h == 17 ? kNegativeMax : kMax; }, "9009.0"},  // the first after 16
        {[](int h) { return h % 2 ? kMax : kNegativeMax; }, "0.0"},
        {[](int h) { return static_cast<uint16_t>(h <= 6 ? kMissing : kMax); }, "7371.0"},  // 18 of 24
        {[](int h) { return static_cast<uint16_t>(h <= 7 ? kMissing : kMax); }, "-9999"},   // 17 of 24
        {[](int h) { return static_cast<uint16_t>(h == 3 ? (kMissing | 0x4000 | 5) : 100); }, "230.0"},
        {[](int h) { return static_cast<uint16_t>(h); }, "30.0"},
    };
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    for (int h = 1; h <= 24; ++h) {
        char time[32];
        std::snprintf(time, sizeof time, "1408%02d%02d50", 3 + h / 24, h % 24);
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(time)), SixteenthsRw(time, cases, h));
    }
    auto r = Batch(dir, "-q --sum 1d --align 00:50 --min-coverage 0.75 -o sum in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ExpectSixteenths(Cells(testkit::ReadFile(dir / "sum/RW-sum1d-201408040050.asc")), cases);
}

// Steps of small amounts are added together in 16 bits for as long as
// their amounts allow, and their counts in 8 for at most 255 steps: 300
// hourly steps with amounts that grow, counts on either side of
// --min-coverage past 255, and negative amounts after many small steps.
TEST(BatchSums, ManyStepsOfSmallAmountsAndThenLargeOnesSumExactly) {
    constexpr int kSteps = 300;
    constexpr uint16_t kMissing = 0x2000, kNegative = 0x4000;
    const std::vector<SixteenthCase> cases = {  // by the step, 0 to 299
        {[](int) { return uint16_t{1}; }, "30.0"},  // 300 counted
        {[](int h) { return static_cast<uint16_t>(h < 76 ? kMissing : 1); }, "22.4"},   // 224 of 300
        {[](int h) { return static_cast<uint16_t>(h < 77 ? kMissing : 1); }, "-9999"},  // 223 of 300
        {[](int h) { return static_cast<uint16_t>(h < 200 ? 1 : 0x0FFF); }, "40970.0"},
        {[](int h) { return static_cast<uint16_t>(h % 2 ? 2047 : 0); }, "30705.0"},
        {[](int h) { return static_cast<uint16_t>(h == 150 ? kNegative | 0x0FFF : 3); }, "-319.8"},
        {[](int h) { return static_cast<uint16_t>(h == 254 ? kNegative | 1 : 1); }, "29.8"},
        {[](int h) { return static_cast<uint16_t>(h == 299 ? kNegative | 0x0FFF : 200); }, "5570.5"},
    };
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    for (int h = 0; h < kSteps; ++h) {
        char time[32];
        std::snprintf(time, sizeof time, "1408%02d%02d50", 1 + h / 24, h % 24);
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(time) + ".gz"),
                           batchkit::Compress(SixteenthsRw(time, cases, h), batchkit::Filter::Gzip));
    }
    auto r = Batch(dir, "-q --sum 1mo --edges write --min-coverage 0.745 -o sum in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ExpectSixteenths(Cells(testkit::ReadFile(dir / "sum/RW-sum1mo-201408312350-partial.asc")), cases);
}

}  // namespace

namespace {

// A cube of month windows over June (30 days) and July (31): each window's
// bounds are its own month and its steps its own hours; what belongs to
// each window (its start, end and steps) is no global attribute of the cube.
TEST(BatchSums, AStackOfMonthsHoldsEachMonthsOwnBoundsAndNoWindowAsAWhole) {
    if (std::system("/usr/bin/python3 -c 'import netCDF4, numpy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-netcdf4 is not installed";
    TempDir dir;
    testkit::RunShell({.cwd = dir.path()}, "mkdir in");
    // Two hours of each month, enough at a coverage of 0.002 (2 of 720 or 744 steps);
    // one of May, so that June is no window the inputs begin inside.
    for (const char* t : {"1405150000", "1406150000", "1407010000", "1407150000", "1408010000"})
        testkit::WriteFile(dir / ("in/" + batchkit::InputName(t)), batchkit::Composite(t, 3));
    auto r = Batch(dir, "-q --sum 1mo --min-coverage 0.002 --stack cube.nc in");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    testkit::WriteFile(dir / "check.py", R"(
import calendar, netCDF4
d = netCDF4.Dataset('cube.nc')
minutes = lambda y, m, day: calendar.timegm((y, m, day, 0, 0, 0)) // 60
june, july, august = minutes(2014, 6, 1), minutes(2014, 7, 1), minutes(2014, 8, 1)
print(list(d['time'][:]) == [july, august], d['time_bnds'][:].tolist() == [[june, july], [july, august]])
print(list(d['steps_expected'][:]), list(d['steps_present'][:]))
print(sorted(a for a in d.ncattrs() if a in ('window_start', 'window_end', 'steps_expected', 'steps_present', 'interval')))
print(d.accumulation, d.min_coverage)
)");
    r = testkit::RunShell({.cwd = dir.path()}, "/usr/bin/python3 check.py");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "True True\n[720, 744] [2, 2]\n[]\nsum 1mo 0.002\n");
}

// A month of hourly RW as DWD ships it: RW201408.tar.gz of 744 plain
// binaries stamped 1 August 00:50 to 31 August 23:50, made from the real RW
// of the test data, moved by hour and day so that neighbouring steps differ.
// numpy sums exactly the files each window should hold.
class SlowSums : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) return;
        dir_ = new TempDir;
        testkit::WriteFile(*dir_ / "month.py", R"(import gzip, io, os, sys, tarfile
import numpy as np
raw = gzip.open(os.path.join(sys.argv[2], "raa01-rw_10000-1408030950-dwd---bin.gz")).read()
etx = raw.index(b"\x03")
head, words = raw[:etx + 1], np.frombuffer(raw, "<u2", 900 * 900, etx + 1).reshape(900, 900)
def step(k):  # each hour of a day moved its own columns east, each day its own rows north
    return np.roll(np.roll(words, k % 24, axis=1), k // 24 % 5, axis=0)
if sys.argv[1] == "make":
    with open("RW201408.tar.gz", "wb") as f, gzip.GzipFile(fileobj=f, mode="wb", compresslevel=1, mtime=0) as z, \
            tarfile.open(fileobj=z, mode="w|") as tar:
        for k in range(744):
            stamp = b"%02d%02d50" % (k // 24 + 1, k % 24)
            body = head[:2] + stamp + head[8:] + step(k).astype("<u2").tobytes()
            info = tarfile.TarInfo("raa01-rw_10000-1408%s-dwd---bin" % stamp.decode())
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    sys.exit(0)
# check FILE FIRST COUNT ...: the file sums steps FIRST to FIRST + COUNT - 1.
args = sys.argv[3:]
for name, first, count in zip(args[0::3], map(int, args[1::3]), map(int, args[2::3])):
    total = np.zeros((900, 900), np.int64)
    nodata = np.zeros((900, 900), bool)
    for k in range(first, first + count):
        w = step(k)
        c = (w & 0x0FFF).astype(np.int64)
        total += np.where(w & 0x4000, -c, c)
        nodata |= (w & 0x2000) != 0
    grid = np.array(open(name).read().split()[12:], float).reshape(900, 900)[::-1]
    assert np.array_equal(grid == -9999, nodata), name
    assert np.abs(grid[~nodata] - total[~nodata] / 10).max() < 1e-6, name
    assert (~nodata).sum() > 100000, name
print("ok")
)");
        auto r = RunShell({.cwd = dir_->path()}, "/usr/bin/python3 month.py make " + kRadolan);
        if (r.exit_code != 0) ADD_FAILURE() << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (dir_ == nullptr) GTEST_SKIP() << "python3-numpy is not installed";
    }
    // numpy's word on the files of `windows`: (file, first step, steps).
    static void Check(const std::vector<std::tuple<std::string, int, int>>& windows) {
        std::string args;
        for (const auto& [file, first, count] : windows) args += " " + file + " " + std::to_string(first) + " " + std::to_string(count);
        auto r = RunShell({.cwd = dir_->path()}, "/usr/bin/python3 month.py check " + kRadolan + args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
    }
    static std::vector<std::string> Grids(const std::string& out) {
        std::vector<std::string> grids;
        for (const std::string& name : batchkit::Tree(*dir_ / out))
            if (name.ends_with(".asc")) grids.push_back(name);
        return grids;
    }
    static TempDir* dir_;
};

TempDir* SlowSums::dir_ = nullptr;

// Into days, the month of DWD's archive, and hydrological days: one test,
// so that the month is made once.
TEST_F(SlowSums, AMonthOfRwIntoDaysMonthAndHydrologicalDays) {
    struct Case {
        const char* args;
        const char* counts;
        const char* partial;  // the line of partial windows, or ""
        size_t grids;
        const char* first;
        const char* last;
        std::vector<std::tuple<std::string, int, int>> checked;  // (file, first step, steps)
    } cases[] = {
        // The files stamped each day, 00:50 to 23:50.
        {"--sum 1d -o days", "31 converted, 0 skipped as up to date, 0 refused, 0 failed", "", 31,
         "RW-sum1d-201408012350.asc", "RW-sum1d-201408312350.asc",
         {{"days/RW-sum1d-201408012350.asc", 0, 24}, {"days/RW-sum1d-201408152350.asc", 336, 24},
          {"days/RW-sum1d-201408312350.asc", 720, 24}}},
        // The month of 744 steps.
        {"--sum 1mo -o month", "1 converted, 0 skipped as up to date, 0 refused, 0 failed", "", 1,
         "RW-sum1mo-201408312350.asc", "RW-sum1mo-201408312350.asc", {{"month/RW-sum1mo-201408312350.asc", 0, 744}}},
        // The 24 stamped 06:50 to 05:50 of the next day; the month begins
        // and ends inside the first and the last.
        {"--sum 1d --align 06:00 -o hydro", "30 converted, 0 skipped as up to date, 0 refused, 0 failed",
         "regnolt-batch: 2 partial windows at the ends of the inputs, not written\n", 30, "RW-sum1d-201408020550.asc",
         "RW-sum1d-201408310550.asc",
         {{"hydro/RW-sum1d-201408020550.asc", 6, 24}, {"hydro/RW-sum1d-201408310550.asc", 702, 24}}},
    };
    for (const Case& c : cases) {
        auto r = Batch(*dir_, std::string(c.args) + " RW201408.tar.gz");
        ASSERT_EQ(r.exit_code, 0) << c.args << "\n" << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), c.counts) << c.args;
        if (*c.partial) {
            EXPECT_NE(r.err.find(c.partial), std::string::npos) << c.args << "\n" << r.err;
        } else {
            EXPECT_EQ(r.err.find("partial"), std::string::npos) << c.args << "\n" << r.err;
        }
        std::string out = std::string(c.args).substr(std::string(c.args).rfind(' ') + 1);
        std::vector<std::string> grids = Grids(out);
        ASSERT_EQ(grids.size(), c.grids) << c.args;
        EXPECT_EQ(grids.front(), c.first) << c.args;
        EXPECT_EQ(grids.back(), c.last) << c.args;
        Check(c.checked);
    }
}

}  // namespace

namespace {

// Hourly RW from 22:50 on 2 August 2014 to 09:50 on the 4th, 05:50 of the
// 3rd missing, each of one word; by day.
struct Days {
    std::vector<std::vector<batchkit::Member>> days{3};
    Days() {
        for (int h = 0; h < 36; ++h) {
            int day = 2 + (h + 22) / 24, hour = (h + 22) % 24;
            if (day == 3 && hour == 5) continue;
            char time[16];
            std::snprintf(time, sizeof time, "1408%02d%02d50", day, hour);
            days[day - 2].push_back({batchkit::InputName(time), batchkit::Composite(time, static_cast<uint16_t>(1 + h % 13))});
        }
    }
};

// The output directory's files and their bytes.
std::vector<std::pair<std::string, std::string>> Contents(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : batchkit::Tree(dir)) files.emplace_back(name, testkit::ReadFile(dir + "/" + name));
    return files;
}

}  // namespace

// The same composites as files (looked at first) and in the archives' forms
// of `inputs` (read once, planned as they come): for each of `args`, at -j 3
// and, for the plain tar of compressed days, at -j 1 too, the same outputs,
// summary and listing.
void ExpectArchivesAsFiles(const std::vector<const char*>& args, const std::vector<const char*>& inputs) {
    TempDir dir;
    Days d;
    using batchkit::Filter;
    using batchkit::Tar;
    RunShell({.cwd = dir.path()}, "mkdir plain days radklim unnamed mixed");
    const char* names[] = {"RW-20140802.tar.gz", "RW-20140803.tar.gz", "RW-20140804.tar.gz"};
    std::vector<batchkit::Member> daily;
    std::vector<batchkit::Member> all;
    for (size_t k = 0; k < 3; ++k) {
        for (const batchkit::Member& m : d.days[k]) {
            testkit::WriteFile(dir / ("plain/" + m.name), m.content);
            all.push_back(m);
            if (k == 2) testkit::WriteFile(dir / ("mixed/" + m.name), m.content);
        }
        std::string archive = Tar(d.days[k], Filter::Gzip);
        testkit::WriteFile(dir / ("days/" + std::string(names[k])), archive);
        if (k < 2) testkit::WriteFile(dir / ("mixed/" + std::string(names[k])), archive);
        daily.push_back({names[k], archive});
    }
    // DWD's RADKLIM form: a plain tar of daily .tar.gz, whose members the workers share.
    testkit::WriteFile(dir / "radklim/RW201408.tar", Tar(daily));
    // A name that tells no time: looked at first all the same.
    testkit::WriteFile(dir / "unnamed/all.tar.gz", Tar(all, Filter::Gzip));
    testkit::WriteFile(dir / "points.csv", "id,lon,lat\nberlin,13.4,52.5\nlist,8.43,55.02\n");
    for (const char* a : args) {
        auto want = Batch(dir, std::string(a) + " -o out-plain plain");
        ASSERT_LE(want.exit_code, 1) << want.err;
        const auto expected = Contents(dir / "out-plain");
        for (const char* in : inputs)
            for (const char* jobs : {"1", "3"}) {
                // One worker reads as the list goes; the handed members of a plain tar are the case apart.
                if (*jobs == '1' && std::string(in) != "radklim") continue;
                std::string out = std::string("out-") + in + jobs;
                auto r = Batch(dir, std::string(a) + " -j " + jobs + " -o " + out + " " + in);
                SCOPED_TRACE(std::string(a) + " -j " + jobs + " " + in);
                EXPECT_EQ(r.exit_code, want.exit_code) << r.err;
                EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), batchkit::ParseSummary(want.err).Counts()) << r.err;
                EXPECT_EQ(r.out, want.out);
                EXPECT_EQ(Contents(dir / out), expected);
            }
    }
}

// Archives are read once, their composites planned as they come: the sums,
// the windows at the ends and the failures are those of the same files.
TEST(BatchSums, ArchivesReadOnceSumAsTheirFilesDo) {
    ExpectArchivesAsFiles({"--sum 1d --min-coverage 0.9"}, {"radklim", "mixed"});
}

// Every form, with windows at the ends written, maxima, and a series.
TEST(SlowArchives, OfEveryFormReadOnceGiveWhatTheirFilesGive) {
    ExpectArchivesAsFiles({"--sum 1d --min-coverage 0.9", "--max 6h --edges write", "--points points.csv --series -"},
                          {"days", "radklim", "unnamed", "mixed"});
}

// Of two composites of one time the first in the list holds its step, also
// where both come from archives (whose spans, by their names, overlap).
TEST(BatchSums, OfTwoArchivesHoldingOneTimeTheFirstInTheListHoldsIt) {
    TempDir dir;
    Days d;
    RunShell({.cwd = dir.path()}, "mkdir in plain");
    for (const auto& day : d.days)
        for (const batchkit::Member& m : day) testkit::WriteFile(dir / ("plain/" + m.name), m.content);
    testkit::WriteFile(dir / "in/RW-20140803.tar.gz", batchkit::Tar(d.days[1], batchkit::Filter::Gzip));
    // The month's archive comes after the day's in the list, with another 12:50 of the 3rd.
    std::vector<batchkit::Member> month = d.days[0];
    month.push_back({batchkit::InputName("1408031250"), batchkit::Composite("1408031250", 100)});
    month.insert(month.end(), d.days[2].begin(), d.days[2].end());
    testkit::WriteFile(dir / "in/RW201408.tar.gz", batchkit::Tar(month, batchkit::Filter::Gzip));
    auto want = Batch(dir, "-q --sum 1d --min-coverage 0.9 --edges write -o want plain");
    ASSERT_EQ(want.exit_code, 0) << want.err;
    for (const char* jobs : {"1", "3"}) {
        std::string out = std::string("out") + jobs;
        auto r = Batch(dir, std::string("-q --sum 1d --min-coverage 0.9 --edges write -j ") + jobs + " -o " + out + " in");
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // As the day's composite, or as its window if that is written by then.
        EXPECT_EQ(batchkit::Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("regnolt-batch: in/RW201408.tar.gz: " + batchkit::InputName("1408031250") +
                                  ": same time 2014-08-03T12:50Z as ",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(Contents(dir / out), Contents(dir / "want")) << jobs;
    }
}
