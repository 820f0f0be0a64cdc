// The time range of a run (--from, --to): the time each kind of DWD name
// tells, the bounds' inclusivity, and runs over archives that read nothing
// outside the range, by name or, where the name tells no time, by header.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "batch/input/spans.h"
#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// Unix seconds of "YYYY-MM-DDTHH:MM".
std::int64_t At(const std::string& text) {
    std::int64_t t = 0;
    EXPECT_EQ(batch::ParseRangeBound(text, false, t), "") << text;
    return t;
}

testkit::Result Batch(const TempDir& dir, const std::string& args) {
    return testkit::RunShell({.cwd = dir.path()}, "$REGNOLT_BATCH " + args);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

TEST(BatchRange, NamesTellTheSpanOfTheirTime) {
    struct Case {
        const char* name;
        const char* begin;  // null: the name tells no time
        const char* end;
    };
    const Case cases[] = {
        // A month's archive, December's ending with the new year; February of a leap year.
        {"RW201408.tar.gz", "2014-08-01T00:00", "2014-09-01T00:00"},
        {"SF201412.tar.gz", "2014-12-01T00:00", "2015-01-01T00:00"},
        {"RW-201602.tar", "2016-02-01T00:00", "2016-03-01T00:00"},
        {"YW2017.002_201712.tar", "2017-12-01T00:00", "2018-01-01T00:00"},
        // A day's.
        {"YW2017.002_20171231.tar.gz", "2017-12-31T00:00", "2018-01-01T00:00"},
        {"RW-20221018.tar.gz", "2022-10-18T00:00", "2022-10-19T00:00"},
        {"RW-hdf5-250922.tar.gz", "2025-09-22T00:00", "2025-09-23T00:00"},
        {"RW-20160229.tgz", "2016-02-29T00:00", "2016-03-01T00:00"},
        // A composite: the minute of its stamp, however compressed or stored.
        {"raa01-rw_10000-1408030950-dwd---bin", "2014-08-03T09:50", "2014-08-03T09:51"},
        {"raa01-rw_10000-1408030950-dwd---bin.gz", "2014-08-03T09:50", "2014-08-03T09:51"},
        {"raa01-rw_10000-1412312350-dwd---bin.bz2", "2014-12-31T23:50", "2014-12-31T23:51"},
        {"raa01-rw_10000-2509220540-dwd---bin.hdf5", "2025-09-22T05:40", "2025-09-22T05:41"},
        {"raa01-yw2017.002_10000-1712312355-dwd---bin", "2017-12-31T23:55", "2017-12-31T23:56"},
        {"raa00-pc_10015-1408030905-dwd---bin.gz", "2014-08-03T09:05", "2014-08-03T09:06"},
        {"raa01-%j_10000-2108010550-dwd---bin.gz", "2021-08-01T05:50", "2021-08-01T05:51"},
        {"RW_20221018-0050.asc", "2022-10-18T00:50", "2022-10-18T00:51"},
        {"RW-20221018-1250.bin.gz", "2022-10-18T12:50", "2022-10-18T12:51"},
        // Open-data names: the stamp plus the lead.
        {"RE2210180700_000.gz", "2022-10-18T07:00", "2022-10-18T07:01"},
        {"DE1200_RV2210182330_060.gz", "2022-10-19T00:30", "2022-10-19T00:31"},
        {"FZ1607041020_000_MF002.gz", "2016-07-04T10:20", "2016-07-04T10:21"},
        // No time, or none that is one.
        {"raa01-rw_10000-latest-dwd---bin.hdf5", nullptr, nullptr},
        {"RW-20221018-two-hours.tar.gz", nullptr, nullptr},
        {"samples.tar.gz", nullptr, nullptr},
        {"RW201413.tar.gz", nullptr, nullptr},
        {"RW-20150229.tar.gz", nullptr, nullptr},
        {"raa01-rw_10000-1402300950-dwd---bin", nullptr, nullptr},
        {"raa01-rw_10000-1408032450-dwd---bin", nullptr, nullptr},
        {"RW2014.tar", nullptr, nullptr},
        {"rw201408.tar", nullptr, nullptr},
        {"RW_20221018-0050x.asc", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto span = batch::NameSpan(c.name);
        if (c.begin == nullptr) {
            EXPECT_FALSE(span.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(span.has_value()) << c.name;
        EXPECT_EQ(span->first, At(c.begin)) << c.name;
        EXPECT_EQ(span->second, At(c.end)) << c.name;
    }
}

TEST(BatchRange, BoundsIncludeTheirWholeDayOrMinute) {
    auto bound = [](const std::string& text, bool to) {
        std::int64_t t = 0;
        EXPECT_EQ(batch::ParseRangeBound(text, to, t), "") << text;
        return t;
    };
    struct Case {
        const char* from;  // "" open
        const char* to;
        const char* name;
        bool in;
    };
    const Case cases[] = {
        {"2014-08-03", "", "raa01-rw_10000-1408030000-dwd---bin", true},
        {"2014-08-03", "", "raa01-rw_10000-1408022359-dwd---bin", false},
        {"", "2014-08-03", "raa01-rw_10000-1408032359-dwd---bin", true},
        {"", "2014-08-03", "raa01-rw_10000-1408040000-dwd---bin", false},
        {"2014-08-03T09:50", "2014-08-03T09:50", "raa01-rw_10000-1408030950-dwd---bin", true},
        {"2014-08-03T09:51", "", "raa01-rw_10000-1408030950-dwd---bin", false},
        {"", "2014-08-03T09:49", "raa01-rw_10000-1408030950-dwd---bin", false},
        // The hourly composite of 00:50 is of the day it is stamped with.
        {"2014-08-03", "2014-08-03", "raa01-rw_10000-1408030050-dwd---bin", true},
        {"2014-08-04", "", "raa01-rw_10000-1408032350-dwd---bin", false},
        // An archive is in when any minute of it is.
        {"2014-08-31T23:59", "", "RW201408.tar.gz", true},
        {"2014-09-01", "", "RW201408.tar.gz", false},
        {"", "2014-08-01T00:00", "RW201408.tar.gz", true},
        {"", "2014-07-31", "RW201408.tar.gz", false},
        {"2015-01-01", "", "SF201412.tar.gz", false},
        {"2014-12-31T23:59", "2015-02-01", "SF201412.tar.gz", true},
        {"2014-08-03T12:00", "2014-08-03T12:00", "RW-20140803.tar.gz", true},
        {"2014-08-04", "", "RW-20140803.tar.gz", false},
        // What tells no time is read, its headers decide.
        {"2030-01-01", "", "raa01-rw_10000-latest-dwd---bin.hdf5", true},
    };
    for (const Case& c : cases) {
        batch::TimeRange range;
        if (*c.from) range.from = bound(c.from, false);
        if (*c.to) range.to = bound(c.to, true);
        EXPECT_EQ(batch::InRange(range, c.name), c.in) << "--from " << c.from << " --to " << c.to << ": " << c.name;
    }
    // A composite's time against the bounds: the first and the last second count.
    batch::TimeRange day{bound("2014-08-03", false), bound("2014-08-03", true)};
    EXPECT_TRUE(batch::Contains(day, At("2014-08-03T00:00")));
    EXPECT_TRUE(batch::Contains(day, At("2014-08-03T23:59")));
    EXPECT_FALSE(batch::Contains(day, At("2014-08-04T00:00")));
    EXPECT_FALSE(batch::Contains(day, At("2014-08-03T00:00") - 60));
    EXPECT_TRUE(batch::InRange({}, "RW201408.tar.gz"));
}

// A month's archive with composites about 3 August 2014, beside an archive
// and a file of other months that are not even readable.
struct Month {
    TempDir dir;
    Month() {
        using batchkit::Member;
        const std::string bad_gzip = std::string("\x1f\x8b\x08\x00", 4) + std::string(64, '\x55');
        auto rw = [](const std::string& t) { return Member{batchkit::InputName(t), batchkit::Composite(t)}; };
        std::string cut = batchkit::Tar({rw("1408020550")}, batchkit::Filter::Gzip);
        cut.resize(cut.size() / 2);
        std::vector<Member> members = {
            rw("1408022350"),
            rw("1408030050"),
            rw("1408032350"),
            rw("1408040050"),
            // Damaged: it fails wherever it is read.
            {batchkit::InputName("1408010050") + ".gz", bad_gzip},
            // Names that tell no time: the headers decide.
            {"composite-a", batchkit::Composite("1408050050")},
            {"composite-b", batchkit::Composite("1408031250")},
            // A name the header belies: the header wins.
            {batchkit::InputName("1408031050"), batchkit::Composite("1408051050")},
            // A day's archive of another day inside, damaged too, and one of the day.
            {"YW2017.002_20140802.tar.gz", cut},
            {"YW2017.002_20140803.tar.gz", batchkit::Tar({rw("1408030550")}, batchkit::Filter::Gzip)},
        };
        testkit::WriteFile(dir / "RW201408.tar", batchkit::Tar(members));
        testkit::WriteFile(dir / "RW201407.tar.gz", "not an archive at all");
    }
};

TEST(BatchRange, ARunConvertsExactlyTheCompositesOfTheRange) {
    Month m;
    // The missing file of another day is not missed.
    auto r = Batch(m.dir, "-o out --from 2014-08-03 --to 2014-08-03 RW201408.tar RW201407.tar.gz " +
                              batchkit::InputName("1408100050"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    batchkit::Summary s = batchkit::ParseSummary(r.err);
    // Outside: 02 23:50, 04 00:50, the damaged 01 00:50, composite-a, the
    // belied 10:50, the day archive of the 2nd, the July archive, the missing file.
    EXPECT_EQ(s.Counts(), "4 converted, 0 skipped as up to date, 8 outside the time range, 0 refused, 0 failed") << r.err;
    EXPECT_EQ(Joined(batchkit::Tree(m.dir / "out")),
              Joined({"composite-b.asc", "composite-b.prj", batchkit::GridName("1408030050"),
                      batchkit::PrjName("1408030050"), batchkit::GridName("1408030550"), batchkit::PrjName("1408030550"),
                      batchkit::GridName("1408032350"), batchkit::PrjName("1408032350")}));

    // A dry run lists the same, and nothing else.
    r = Batch(m.dir, "-o dry --dry-run --from 2014-08-03T00:50 --to 2014-08-03T23:50 RW201408.tar");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(batchkit::Lines(r.out).size(), 4u) << r.out;
    EXPECT_EQ(r.out.find("1408022350"), std::string::npos) << r.out;
    EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(),
              "4 to convert, 0 skipped as up to date, 6 outside the time range, 0 refused, 0 failed")
        << r.err;

    // The damaged members fail where the range takes them in.
    r = Batch(m.dir, "-o dry --dry-run --to 2014-08-02 RW201408.tar");
    s = batchkit::ParseSummary(r.err);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(s.failed, 2) << r.err;
    EXPECT_EQ(s.converted, 1) << r.err;
    EXPECT_NE(r.err.find("RW201408.tar: " + batchkit::InputName("1408010050") + ".gz: "), std::string::npos) << r.err;
}

TEST(BatchRange, WindowsCubesAndTablesHoldOnlyTheRange) {
    TempDir dir;
    for (int h = 0; h <= 5; ++h) {
        std::string t = "14080" + std::string("3") + "0" + std::to_string(h) + "50";
        testkit::WriteFile(dir / batchkit::InputName(t), batchkit::Composite(t));
    }
    // Windows of 3 h end at 02:50 and 05:50: the first loses 00:50 to the range,
    // and is left out as at an end of the inputs.
    auto r = Batch(dir, "--sum 3h -o sums --from 2014-08-03T01:00 .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Joined(batchkit::Tree(dir / "sums")), Joined({"RW-sum3h-201408030550.asc", "RW-sum3h-201408030550.prj"})) << r.err;
    r = Batch(dir, "--sum 3h -o edges --edges write --from 2014-08-03T01:00 .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Joined(batchkit::Tree(dir / "edges")),
              Joined({"RW-sum3h-201408030250-partial.asc", "RW-sum3h-201408030250-partial.prj", "RW-sum3h-201408030550.asc",
                      "RW-sum3h-201408030550.prj"}))
        << r.err;

    // The cube's time axis, and the rows of a table.
    r = Batch(dir, "--dry-run --stack cube.nc --from 2014-08-03T02:50 --to 2014-08-03T03:50 .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> steps = batchkit::Lines(r.out);
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(Joined(steps), Joined({"stack 2014-08-03T02:50Z into cube.nc from ./" + batchkit::InputName("1408030250"),
                                     "stack 2014-08-03T03:50Z into cube.nc from ./" + batchkit::InputName("1408030350")}));
    r = Batch(dir, "--dry-run --animate loop.gif --from 2014-08-03T04:00 .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    steps = batchkit::Lines(r.out);
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(Joined(steps), Joined({"frame 2014-08-03T04:50Z into loop.gif from ./" + batchkit::InputName("1408030450"),
                                     "frame 2014-08-03T05:50Z into loop.gif from ./" + batchkit::InputName("1408030550")}));
    testkit::WriteFile(dir / "points.csv", "id,lon,lat\nhere,10,51\n");
    r = Batch(dir, "--series - --points points.csv --to 2014-08-03T01:50 .");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> rows = batchkit::Lines(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_NE(rows[1].find("2014-08-03T00:50"), std::string::npos) << r.out;
    EXPECT_NE(rows[2].find("2014-08-03T01:50"), std::string::npos) << r.out;
}

TEST(BatchRange, ACompositeOfNoTimeInItsNameIsJudgedByItsHeaderBeforeItsOutput) {
    TempDir dir;
    testkit::WriteFile(dir / "composite-a", batchkit::Composite("1408050050"));
    testkit::WriteFile(dir / "composite-b", batchkit::Composite("1408031250"));
    auto r = Batch(dir, "-o out composite-a composite-b");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Its output up to date does not make it of the range.
    r = Batch(dir, "-o out --to 2014-08-03 composite-a composite-b");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(),
              "0 converted, 1 skipped as up to date, 1 outside the time range, 0 refused, 0 failed")
        << r.err;
}

TEST(BatchRange, UsageErrorsExitBeforeAnyWork) {
    struct Case {
        const char* args;
        const char* says;
    };
    const Case cases[] = {
        {"--from 2014-8-3", "--from: not a time YYYY-MM-DD or YYYY-MM-DDTHH:MM (UTC): 2014-8-3"},
        {"--to 2014-02-30", "--to: no such time: 2014-02-30"},
        {"--from 2014-08-03T24:00", "--from: no such time: 2014-08-03T24:00"},
        {"--to '2014-08-03 10:00'", "--to: not a time"},
        {"--from 2014-08-03T10", "--from: not a time"},
        {"--from 2014-08-04 --to 2014-08-03", "--from 2014-08-04 is after --to 2014-08-03"},
        {"--from 2014-08-03T10:01 --to 2014-08-03T10:00", "is after --to"},
    };
    TempDir dir;
    testkit::WriteFile(dir / batchkit::InputName("1408030950"), batchkit::Composite("1408030950"));
    for (const Case& c : cases) {
        auto r = Batch(dir, std::string(c.args) + " -o out .");
        EXPECT_EQ(r.exit_code, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        EXPECT_TRUE(batchkit::Tree(dir / "out").empty()) << c.args;
    }
}

}  // namespace
