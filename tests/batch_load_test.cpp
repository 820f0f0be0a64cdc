// regnolt-batch with more workers than work, one worker, no input at all,
// and one file named twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "batch_kit.h"

namespace {

using batchkit::Composite;
using batchkit::GridName;
using batchkit::InputName;
using batchkit::PrjName;
using testkit::TempDir;

// Reduces a run to its counts line. If standard error doesn't end in a summary, this yields "(no
// summary)", so the comparison fails with a readable text. The types of batchkit stay qualified
// below because this function takes the name Summary.
std::string Summary(const testkit::Result& r) { return batchkit::ParseSummary(r.err).Counts(); }

TEST(BatchLoad, AnyNumberOfWorkersGivesTheSameGrids) {
    // A plain file, a gzip file and a tar of four: members go to idle workers.
    TempDir root;
    std::vector<std::string> times = {"1408031000", "1408031001", "1408031002", "1408031003", "1408031004", "1408031005"};
    // Each composite gets its own word, index plus one: 1 here, 2 in the gzip file, 3 to 6 in the
    // tar. A grid written under another member's name therefore shows up as wrong cells.
    testkit::WriteFile(root / InputName(times[0]), Composite(times[0], 1));
    testkit::WriteFile(root / (InputName(times[1]) + ".gz"), batchkit::Compress(Composite(times[1], 2), batchkit::Filter::Gzip));
    std::vector<batchkit::Member> members;
    for (int i = 2; i < 6; ++i) members.push_back({InputName(times[i]), Composite(times[i], static_cast<uint16_t>(i + 1))});
    testkit::WriteFile(root / "day.tar", batchkit::Tar(members));
    std::vector<std::string> expected;
    for (const std::string& t : times) expected.insert(expected.end(), {GridName(t), PrjName(t)});
    // Tree returns sorted paths and is compared element by element, so the expected list must be
    // in the same order.
    std::sort(expected.begin(), expected.end());

    // The three inputs hold six composites, so 64 leaves workers without work, while 1 does
    // everything in turn.
    for (const char* jobs : {"1", "2", "64"}) {
        // Each worker count needs a fresh directory: in a shared one the second run could find its
        // grids up to date and skip them, and the count of 6 converted would fail.
        std::string out = root / (std::string("out-") + jobs);
        auto r = batchkit::Run({"--counts", "-j", jobs, "-o", out, root / InputName(times[0]), root / (InputName(times[1]) + ".gz"),
                                root / "day.tar"});
        EXPECT_EQ(r.exit_code, 0) << jobs << "\n" << r.err;
        EXPECT_EQ(Summary(r), "6 converted, 0 skipped as up to date, 0 refused, 0 failed") << jobs;
        EXPECT_EQ(batchkit::Tree(out), expected) << jobs;
        // Comparing inside EXPECT_TRUE keeps a failure short: it prints the worker count and the
        // time, not two grids of 810,000 cells.
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_TRUE(testkit::ReadFile(out + "/" + GridName(times[i])) == batchkit::UniformGrid(static_cast<uint16_t>(i + 1)))
                << jobs << ": " << times[i];
    }
}

TEST(BatchLoad, NoInputAtAllIsNoFailure) {
    TempDir root;
    // Both cases name "-", the list on standard input. The empty one reads /dev/null, as Launch
    // does without input; the other holds three lines, the second with only a carriage return, and
    // none names a file.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"an empty list on standard input", {"-o", "out", "-"}, ""},
        {"a list of blank lines", {"-o", "out", "-"}, "\n\r\n\n"},
    };
    for (const auto& c : cases) {
        auto r = batchkit::Run(c.args, {.cwd = root.path(), .input = c.input});
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
        // The summary is all it says.
        EXPECT_EQ(batchkit::Lines(r.err).size(), 1u) << c.what << "\n" << r.err;
        EXPECT_EQ(Summary(r), "0 converted, 0 skipped as up to date, 0 refused, 0 failed") << c.what << "\n" << r.err;
        EXPECT_EQ(batchkit::Tree(root / "out"), std::vector<std::string>{}) << c.what;
    }
}

TEST(BatchLoad, TheSameFileNamedTwiceIsConvertedOnce) {
    TempDir root;
    const std::string t = "1408031000", name = InputName(t);
    testkit::WriteFile(root / name, Composite(t));
    // The name that sorts first is converted and the other reported. In the second case "." sorts
    // before "r", so the plain name fails although it was given first.
    const struct {
        std::vector<std::string> names;
        std::string second;  // as the failure line names it
        std::string first;
    } cases[] = {
        {{name, name}, name, name},
        {{name, "./" + name}, name, "./" + name},      // sorted: ./ first
        {{name, "-"}, name, name},                     // once named, once listed
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--counts", "-j", "2", "-o", "out"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        // The list goes to every run, but only the case with "-" names it as input.
        auto r = batchkit::Run(args, {.cwd = root.path(), .input = name + "\n"});
        // One failure sets the exit code, even though the grid itself is written and checked
        // below.
        EXPECT_EQ(r.exit_code, 1) << c.second;
        std::vector<std::string> lines = batchkit::Lines(r.err);
        // Has to stop the test here, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], "regnolt-batch: " + c.second + ": same output as " + c.first);
        EXPECT_EQ(Summary(r), "1 converted, 0 skipped as up to date, 0 refused, 1 failed");
        EXPECT_TRUE(testkit::ReadFile(root / ("out/" + GridName(t))) == batchkit::UniformGrid(7));
        // Without this the next case would meet the grid of the previous one and could count it as
        // up to date instead of converted.
        std::filesystem::remove_all(root / "out");
    }
}

}  // namespace

namespace {

TEST(BatchLoad, ADryRunCountsWhatItWouldConvertAndWritesNothing) {
    TempDir root;
    const std::string done = "1408031000", todo = "1408031001";
    mkdir((root / "in").c_str(), 0755);
    testkit::WriteFile(root / ("in/" + InputName(done)), Composite(done));
    // A real run first, so that the dry run has one finished output to skip.
    auto first = batchkit::Run({"-q", "-o", "out", "in/" + InputName(done)}, {.cwd = root.path()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    testkit::WriteFile(root / ("in/" + InputName(todo)), Composite(todo));
    // Named on the command line: a directory's other files pass silently.
    testkit::WriteFile(root / "junk", std::string(100, 'j'));
    // Taken after the last input is written, so any path that differs at the end comes from the
    // dry run.
    const std::vector<std::string> before = batchkit::Tree(root.path());

    auto r = batchkit::Run({"--dry-run", "-o", "out", "in", "junk"}, {.cwd = root.path()});
    // The refused junk file alone accounts for the 1; the directory contributes one file to
    // convert and one to skip.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "skip out/" + GridName(done) + ": up to date\nwrite out/" + GridName(todo) + " and .prj from in/" +
                         InputName(todo) + "\n");
    batchkit::Summary s = batchkit::ParseSummary(r.err);
    EXPECT_TRUE(s.dry_run) << r.err;
    EXPECT_EQ(s.Counts(), "1 to convert, 1 skipped as up to date, 1 refused, 0 failed") << r.err;
    ASSERT_EQ(batchkit::Lines(r.err).size(), 2u) << r.err;
    EXPECT_EQ(batchkit::Lines(r.err).front(), "regnolt-batch: junk: not a composite") << r.err;
    EXPECT_EQ(batchkit::Tree(root.path()), before);
}

}  // namespace
