// A rerun of regnolt-batch into the same place: a file is up to date only
// when it is at least as new as its input and was made with the same format
// and output options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "batch_kit.h"

namespace {

using testkit::RunShell;
using testkit::TempDir;

const std::string kRwGz = std::string(REGNOLT_TEST_DATA) + "/radolan/raa01-rw_10000-1408030950-dwd---bin.gz";

// Converted (1) or skipped as up to date (0), from the summary of a run.
int Converted(const testkit::Result& r) {
    std::string counts = batchkit::ParseSummary(r.err).Counts();
    if (counts == "1 converted, 0 skipped as up to date, 0 refused, 0 failed") return 1;
    if (counts == "0 converted, 1 skipped as up to date, 0 refused, 0 failed") return 0;
    ADD_FAILURE() << r.err;
    return -1;
}

TEST(BatchRerun, AnyOtherFormatOrOutputOptionConvertsAgain) {
    TempDir dir;
    const std::string input = dir / "raa01-rw_10000-1408030950-dwd---bin.gz";
    testkit::WriteFile(input, testkit::ReadFile(kRwGz));
    // In this order into one directory: each run converts exactly when the
    // file in place was made another way than it asks for.
    struct Step {
        std::vector<std::string> options;
        int converts;
    } steps[] = {
        {{}, 1},
        {{}, 0},
        {{"--no-prj"}, 0},  // the grid is the same; the .prj is only not asked for
        {{"--counts"}, 1},
        {{"--counts"}, 0},
        {{"--physical"}, 1},
        {{}, 0},  // the ASCII grid holds the unit anyway
        {{"--mask-nodata", "--counts"}, 1},
        {{"--counts", "--mask-nodata"}, 0},
        {{"--format", "GTiff"}, 1},
        {{"--format", "gtiff"}, 0},
        {{"--format", "GTiff", "--physical"}, 1},
        {{"--format", "GTiff", "--mask-nodata"}, 1},
        {{"--format", "GTiff", "--co", "ZLEVEL=1"}, 1},
        {{"--format", "GTiff", "--co", "zlevel=1"}, 0},  // keys in any case
        {{"--format", "GTiff", "--co", "ZLEVEL=1", "--co", "COMPRESS=ZSTD"}, 1},
        {{"--format", "GTiff", "--co", "COMPRESS=ZSTD", "--co", "ZLEVEL=1"}, 0},  // in any order
        {{"--format", "COG"}, 1},                                                // the same name .tif
        {{"--format", "COG", "--co", "COMPRESS=DEFLATE"}, 0},                    // the default, given
        {{"--format", "GTiff"}, 1},
        {{"--format", "netCDF"}, 1},
        {{"--format", "netCDF"}, 0},
        {{"--format", "netCDF", "--co", "ZLEVEL=1"}, 1},
        {{"--format", "netCDF", "--co", "ZLEVEL=1", "--physical"}, 1},
        {{"--format", "netCDF", "--co", "ZLEVEL=1", "--physical"}, 0},
        {{"--format", "netCDF", "--co", "ZLEVEL=1", "--physical", "--lonlat"}, 1},
        // EHdr keeps no metadata in the file; GDAL puts the record into an
        // .aux.xml beside it, which could be of another file: never trusted.
        {{"--format", "EHdr"}, 1},
        {{"--format", "EHdr"}, 1},
        {{"--mask-nodata", "--counts"}, 0},  // the other formats left the ASCII grid as it was
        {{"--counts"}, 0},                   // no-data cells are masked by default
        {{"--legacy-cells"}, 1},
        {{"--legacy-cells", "--mask-nodata"}, 1},
        {{"--legacy-cells", "--mask-nodata", "--physical"}, 1},
        {{"--format", "GTiff", "--flags"}, 1},
        {{"--format", "GTiff", "--flags"}, 0},
        {{"--format", "netCDF", "--flags"}, 1},
        {{"--format", "netCDF", "--flags"}, 0},
    };
    for (const Step& s : steps) {
        std::vector<std::string> args{"-o", dir / "out"};
        args.insert(args.end(), s.options.begin(), s.options.end());
        args.push_back(input);
        std::string text;
        for (const std::string& a : s.options) text += a + " ";
        SCOPED_TRACE(text);
        EXPECT_EQ(Converted(batchkit::Run(args)), s.converts);
    }
}

TEST(BatchRerun, AFileOfTheInputsTimeIsUpToDateAndOneWithoutRecordIsNot) {
    TempDir dir;
    const std::string input = dir / "raa01-rw_10000-1408030950-dwd---bin.gz";
    testkit::WriteFile(input, testkit::ReadFile(kRwGz));
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"--format", "GTiff"}}) {
        std::vector<std::string> args{"-o", dir / "out"};
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(input);
        SCOPED_TRACE(format.empty() ? "ASCII" : format[1]);
        ASSERT_EQ(Converted(batchkit::Run(args)), 1);
        // Every file of the output to the input's time: as new as the input.
        auto r = RunShell({.cwd = dir.path()}, "for f in out/*; do touch -r " + input + " \"$f\"; done");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(Converted(batchkit::Run(args)), 0);
    }
    // The grid copied without its extended attributes, as an older release
    // left it: it may have been made any way, so it is made again.
    auto r = RunShell({.cwd = dir.path()},
                      "for f in out/*.asc; do cp --preserve=timestamps \"$f\" x && mv x \"$f\"; done");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> args{"-o", dir / "out", input};
    EXPECT_EQ(Converted(batchkit::Run(args)), 1);
    EXPECT_EQ(Converted(batchkit::Run(args)), 0);
}

}  // namespace
