// The batch converter seen from outside: runs of the built program over real
// and synthetic composites in every compression and archive form.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <proj.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "batch/decode/composite.h"
#include "batch/decode/header.h"
#include "batch/output/outputs.h"
#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::ReadFile;
using testkit::RunShell;
using testkit::TempDir;
using testkit::WriteFile;

// The data directory comes from the build as the macro REGNOLT_TEST_DATA. The raa01 names pair an
// input with its grid: the same name, with ---bin turned into ---asc.asc. The ry files lie
// directly in kData and the gzipped rw one in kRadolan, so a path must be built from the right one
// of the two.
const std::string kData = REGNOLT_TEST_DATA;
const std::string kRadolan = kData + "/radolan";
const std::string kRyBin = "raa01-ry_10000-1408102050-dwd---bin";
const std::string kRyAsc = "raa01-ry_10000-1408102050-dwd---asc.asc";
const std::string kRwGz = "raa01-rw_10000-1408030950-dwd---bin.gz";
const std::string kRwAsc = "raa01-rw_10000-1408030950-dwd---asc.asc";

// The command runs with `dir` as its working directory, so relative names and default outputs land
// there. The programs under test are reached as $REGNOLT and $REGNOLT_BATCH, which the shell
// expands from its environment. In a chain of && the exit code is that of the first step to fail,
// so a broken setup step shows up as a failed run.
testkit::Result Shell(const std::string& dir, const std::string& command, const std::string& input = "") {
    return RunShell({.input = input, .cwd = dir}, command);
}

// The file goes in on standard input and the digest is cut to its 64 hex digits, so the name
// sha256sum prints after it does not matter. The quotes let names such as raa01-%j pass unchanged.
// For a file that is absent the output is empty, the result is an empty string, and the comparison
// fails without an exception.
std::string Sha256(const std::string& path) {
    auto r = RunShell({}, "sha256sum < '" + path + "'");
    return r.out.substr(0, 64);
}

// A composite of `rows` x `cols` two-byte words with a header of the given
// product, format version and grid; BY is made to fit.
std::string Synthetic(const std::string& product, int version, int rows, int cols, uint16_t (*word_at)(int k)) {
    // The site list is fixed, as none of the tests on synthetic composites looks at it. `word_at`
    // gives the word at index k, counted in file order: the southern row first, from west to east.
    // It is a plain function pointer, so a lambda with captures cannot be passed.
    return batchkit::Composite(
        {.product = product, .version = version, .rows = rows, .cols = cols, .sites = "boo,ros", .word_at = word_at});
}

// The remainder keeps the word within the low 12 bits, so no flag bit is ever set and a cell of
// the ramp is a plain count: k = 4095 gives 4095, k = 4096 gives 0 again.
uint16_t Ramp(int k) { return static_cast<uint16_t>(k % 4096); }

// Gives at most n lines without their line ends. A tail with no \r\n after it is not returned:
// "a\r\nb" gives just "a". A caller must therefore check the size before indexing, as a short or
// wrongly ended header gives fewer lines.
std::vector<std::string> Lines(const std::string& s, size_t n) {
    std::vector<std::string> lines;
    for (size_t p = 0, q; lines.size() < n && (q = s.find("\r\n", p)) != std::string::npos; p = q + 2)
        lines.push_back(s.substr(p, q - p));
    return lines;
}

TEST(Batch, GridIsByteForByteWhatRegnoltWrites) {
    // Both real composites, plain and compressed, against the grid of regnolt
    // run in the same directory.
    for (std::string stamp : {"1408102050", "1408030950"}) {
        // A fresh directory for each stamp, since regnolt looks for its input, and writes its
        // grid, in the directory it runs in.
        TempDir dir;
        std::string bin = "raa01-ry_10000-" + stamp + "-dwd---bin";
        std::string asc = "raa01-ry_10000-" + stamp + "-dwd---asc.asc";
        WriteFile(dir / bin, ReadFile(kData + "/" + bin));
        // regnolt asks for year, month, day, hour and minute, and the answers are cut from the
        // stamp: 1408102050 gives 10, 20 and 50 after the fixed 14 and 08. Its grid has the same
        // name the batch converter will use, so it is moved away first; otherwise the first batch
        // run would meet a file that is already there. The gzip and legacy runs write to
        // directories of their own for the same reason.
        auto r = Shell(dir.path(), "printf '14\\n08\\n" + stamp.substr(4, 2) + "\\n" + stamp.substr(6, 2) + "\\n" +
                                       stamp.substr(8, 2) + "\\n' | $REGNOLT > /dev/null && mv " + asc +
                                       " regnolt.asc && gzip -k " + bin + " && mkdir gz legacy && $REGNOLT_BATCH -q --counts " + bin +
                                       " && $REGNOLT_BATCH -q --counts -o gz " + bin + ".gz && $REGNOLT_BATCH -q --legacy-cells -o legacy " +
                                       bin);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string expected = ReadFile(kData + "/" + asc);
        // The stored grid is checked against a fresh run of regnolt first. If this line fails, the
        // reference is out of step, and the comparisons below say nothing about the batch
        // converter.
        EXPECT_EQ(ReadFile(dir / "regnolt.asc"), expected);
        // Compared inside EXPECT_TRUE, so that a difference prints the stamp and not two whole
        // grids of 810000 cells.
        EXPECT_TRUE(ReadFile(dir / asc) == expected) << stamp;
        EXPECT_TRUE(ReadFile(dir / ("gz/" + asc)) == expected) << stamp;
        EXPECT_TRUE(ReadFile(dir / ("legacy/" + asc)) == expected) << stamp;
    }
}

// Every combination of the four flag bits on one count, and on count 0.
const uint16_t kFlagWords[] = {0x0007, 0x1007, 0x2007, 0x3007, 0x4007, 0x5007, 0x6007, 0x7007,
                               0x8007, 0x9007, 0xA007, 0xB007, 0xC007, 0xD007, 0xE007, 0xF007,
                               0x4000, 0x8000, 0xA000, 0x29C4, 0xA9C4};

// The first 21 words, k = 0 to 20, are those of kFlagWords in order; from k = 21 on the word is
// the bare count k % 4096. Word 0 is the south-west cell, so the table ends up at the start of the
// grid's last row.
uint16_t FlagWordAt(int k) {
    return k < static_cast<int>(std::size(kFlagWords)) ? kFlagWords[k] : static_cast<uint16_t>(k % 4096);
}

TEST(Batch, OneCellRuleByDefaultAndRegnoltsWithLegacyCells) {
    // The southern row comes last in the grid; the words sit at its start.
    struct Cell {
        // Kept beside the expected text for the failure message. The order of this list must stay
        // that of kFlagWords, because cells are matched by index and not by word.
        uint16_t word;
        std::string cell;  // by default: the count, negative with 0x4000, NoData with 0x2000
    };
    // Bits 0x1000 and 0x8000 leave the count as it is. 0x2000 wins over the sign: 0x6007 carries
    // both and gives -2500, not -7. A negative zero is written as 0, as for 0x4000. The words
    // 0x29C4 and 0xA9C4 hold the count 2500 itself (0x9C4) with the no-data bit.
    const std::vector<Cell> cells = {
        {0x0007, "7"},     {0x1007, "7"},     {0x2007, "-2500"}, {0x3007, "-2500"}, {0x4007, "-7"},    {0x5007, "-7"},
        {0x6007, "-2500"}, {0x7007, "-2500"}, {0x8007, "7"},     {0x9007, "7"},     {0xA007, "-2500"}, {0xB007, "-2500"},
        {0xC007, "-7"},    {0xD007, "-7"},    {0xE007, "-2500"}, {0xF007, "-2500"}, {0x4000, "0"},     {0x8000, "0"},
        {0xA000, "-2500"}, {0x29C4, "-2500"}, {0xA9C4, "-2500"},
    };
    TempDir dir;
    const std::string bin = "raa01-ry_10000-1408030950-dwd---bin";
    const std::string asc = "raa01-ry_10000-1408030950-dwd---asc.asc";
    // The composite is synthetic but bears the name of a real time, because regnolt finds its
    // input by the date and time it is told.
    WriteFile(dir / bin, Synthetic("RY", 3, 900, 900, FlagWordAt));
    // Three runs over one input, each with its own output directory: d for the default rule, m for
    // --mask-nodata, l for --legacy-cells. Sharing a directory would let a later run skip the grid
    // as up to date and compare a file with itself.
    auto r = Shell(dir.path(), "printf '14\\n08\\n03\\n09\\n50\\n' | $REGNOLT > /dev/null && mv " + asc +
                                   " regnolt.asc && mkdir d l m && $REGNOLT_BATCH -q --counts -o d " + bin +
                                   " && $REGNOLT_BATCH -q --counts --mask-nodata -o m " + bin +
                                   " && $REGNOLT_BATCH -q --legacy-cells -o l " + bin);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / ("l/" + asc)) == ReadFile(dir / "regnolt.asc"));
    EXPECT_TRUE(ReadFile(dir / ("m/" + asc)) == ReadFile(dir / ("d/" + asc))) << "--mask-nodata is the default";
    std::string grid = ReadFile(dir / ("d/" + asc));
    size_t p = grid.size();
    // Walks back from the end over the 900 cells of the last row. The grid ends with a space at
    // size - 1, so the search starts at size - 2 and stops at the space before the last cell. From
    // there p - 2 is right even for a cell of one character: p - 1 is that character and p - 2 the
    // space before it. After 900 steps p is the space that closes the row above.
    for (int i = 0; i < 900; ++i) p = grid.rfind(' ', p - 2) ;
    std::vector<std::string> last;
    // Reads forward again from the first cell of that row. A cell counts when a space follows it,
    // and the last one is closed by the grid's final space, so exactly 900 must come out. A line
    // break between the rows would stick to the first cell and fail the comparison with "7".
    for (size_t q = p + 1, e; (e = grid.find(' ', q)) != std::string::npos; q = e + 1) last.push_back(grid.substr(q, e - q));
    ASSERT_EQ(last.size(), 900u);
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(last[i], cells[i].cell) << std::hex << cells[i].word;
}

TEST(Batch, ReadsEveryCompressionAndArchiveForm) {
    // The same real composite in each form gives the same grid; archive
    // members land in the output directory, named by their base name.
    const std::string expected_sha = "2a7e5dd7cca779fc3c8dc9db3275883344837b135b833e5549d291e3cb9bed48";
    // The name under which the composite is laid down. Output names follow the input's file name,
    // so the expected grid and .prj names are derived from this one, not from the product in the
    // header.
    const std::string bin = "raa01-rw_10000-1408030950-dwd---bin";
    const std::string grid = "raa01-rw_10000-1408030950-dwd---asc.asc", prj = "raa01-rw_10000-1408030950-dwd---asc.prj";
    struct Form {
        std::string name;
        // Run with && in front of the converter, which is why the plain form uses `true`: a step
        // that does nothing but succeeds. $B is set before it and expanded by the shell.
        std::string make;  // from the plain file `bin` in the current directory
        std::string input;
        // data.bin shows two rules at once: gzip is recognized without a .gz suffix, and a name
        // that follows no known pattern keeps its ending and gets .asc and .prj appended.
        std::string grid, prj;  // what the output directory holds
    } forms[] = {
        {"plain", "true", "raa01-rw_10000-1408030950-dwd---bin", grid, prj},
        {"gzip", "gzip -k $B", "raa01-rw_10000-1408030950-dwd---bin.gz", grid, prj},
        {"bzip2", "bzip2 -k $B", "raa01-rw_10000-1408030950-dwd---bin.bz2", grid, prj},
        {"xz", "xz -k $B", "raa01-rw_10000-1408030950-dwd---bin.xz", grid, prj},
        {"gzip under another name", "gzip -c $B > data.bin", "data.bin", "data.bin.asc", "data.bin.prj"},
        {"tar", "mkdir -p d/sub && cp $B d/sub/ && echo hi > d/README && tar -cf a.tar -C d .", "a.tar", grid, prj},
        {"tar.gz of .gz", "mkdir -p d && gzip -c $B > d/$B.gz && tar -czf a.tgz -C d .", "a.tgz", grid, prj},
        {"tar of tar.gz", "mkdir -p d e && gzip -c $B > d/$B.gz && tar -czf e/day.tar.gz -C d . && tar -cf month.tar -C e .",
         "month.tar", grid, prj},
    };
    for (const Form& f : forms) {
        TempDir dir;
        // The bytes are stored under an ry name and written here under the rw one. Their grid has
        // the same digest as that of the gzipped rw sample in the next test.
        WriteFile(dir / bin, ReadFile(kData + "/raa01-ry_10000-1408030950-dwd---bin"));
        auto r = Shell(dir.path(), "B=" + bin + "; " + f.make + " && mkdir out && $REGNOLT_BATCH --counts -o out " + f.input);
        EXPECT_EQ(r.exit_code, 0) << f.name << ": " << r.err;
        // The exact list, so the README in the tar must give no output, and the member from d/sub
        // must not bring its directory along.
        EXPECT_EQ(TempDir::ListOf(dir / "out"), (std::vector<std::string>{f.grid, f.prj})) << f.name;
        EXPECT_EQ(Sha256(dir / ("out/" + f.grid)), expected_sha) << f.name;
        EXPECT_EQ(ReadFile(dir / ("out/" + f.prj)), ReadFile(kRadolan + "/sphere.prj")) << f.name;
        // One composite in, one converted, in archives too: the README is passed over and not
        // counted as refused, and neither is an archive inside an archive counted for itself.
        EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "1 converted, 0 skipped as up to date, 0 refused, 0 failed")
            << r.err;
    }
}

TEST(Batch, RealSamplesGiveTheirGridsAndRefusalsTheirReasons) {
    TempDir dir;
    // The status of the first run is kept in s and given back at the end, as the later commands
    // would hide it. The legacy runs are not checked by status: if one fails, its grid is absent,
    // the digest is empty and the comparison below fails. They write to m and n, so the default
    // grid beside the inputs is left alone.
    auto r = Shell(dir.path(), "cp " + kRadolan + "/*.gz . && $REGNOLT_BATCH --counts -j 2 .; s=$?; mkdir m && "
                                   "$REGNOLT_BATCH -q --legacy-cells -o m RE2210180700_000.gz; mkdir n && "
                                   "$REGNOLT_BATCH -q --legacy-cells --mask-nodata -o n RE2210180700_000.gz; exit $s");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct {
        std::string grid, sha;
    } grids[] = {
        {kRwAsc, "2a7e5dd7cca779fc3c8dc9db3275883344837b135b833e5549d291e3cb9bed48"},
        {"raa01-sf_10000-1406100050-dwd---asc.asc", "dbe0c81d3d55f72698cf098b5e807025638b6c98385c4d3daf49b3745574508b"},
        {"raa01-%j_10000-2108010550-dwd---asc.asc", "61d4f25fbc7c3ba8c3c2c068d17b4f3825118474f9a84b2c4745fc3a453469a7"},
        // By default every no-data cell is NODATA_VALUE, as regnolt's rule gives only with --mask-nodata.
        {"RE2210180700_000.asc", "64173bc139d01bae75c8e4b2cb374f576cfb0e4fa8fb76b7bbfd2a868acdaeeb"},
        {"m/RE2210180700_000.asc", "ffe67953a9dc4e0441312d9607d59dfa6d35a0c0ee81a7994a25f07b8c07cc0b"},
        {"n/RE2210180700_000.asc", "64173bc139d01bae75c8e4b2cb374f576cfb0e4fa8fb76b7bbfd2a868acdaeeb"},
    };
    // The digests of the default grid and of n/ are the same, while m/ differs. So on this sample
    // the legacy rule agrees with the default once --mask-nodata is added, and not before.
    for (const auto& g : grids) EXPECT_EQ(Sha256(dir / g.grid), g.sha) << g.grid;
    // A composite of format version 5, so its grid lies on the WGS 84 ellipsoid and not on the
    // sphere of the older versions.
    EXPECT_EQ(ReadFile(dir / "RE2210180700_000.prj"), ReadFile(kRadolan + "/wgs84.prj"));
    // The 1-byte, run-length, European and 2 km products too (their cells:
    // batch_products_test); the tar of DWD's ASCII grids gives two more.
    EXPECT_NE(r.err.find("11 converted, 0 skipped as up to date, 0 refused, 0 failed"), std::string::npos) << r.err;
}

TEST(Batch, HeaderOfEachGridFollowsItsGridAndFormatVersion) {
    // Corners and cell sizes must fit together. 450 cells of 2 km span the same 900 km as the
    // 900x900 grid, so both have the same corner, given to three or four decimals. 4800x4400 cells
    // of 0,25 km span 1200x1100 km and share the corner of that grid. Version 5 moves the corner
    // and changes the .prj.
    struct Row {
        int rows, cols, version;
        std::vector<std::string> header;
        const char* prj;
        // Stands for the rows of the table that give no cell size; the 2 km and 0,25 km grids
        // override it. Numbers use a decimal comma.
        const char* cellsize = "CELLSIZE 1";
    } rows[] = {
        {900, 900, 3, {"NCOLS 900", "NROWS 900", "XLLCORNER -523,4622", "YLLCORNER -4658,645"}, "sphere.prj"},
        {900, 900, 5, {"NCOLS 900", "NROWS 900", "XLLCORNER -523,6968", "YLLCORNER -4672,0889"}, "wgs84.prj"},
        {1100, 900, 4, {"NCOLS 900", "NROWS 1100", "XLLCORNER -443,4622", "YLLCORNER -4758,645"}, "sphere.prj"},
        {1200, 1100, 5, {"NCOLS 1100", "NROWS 1200", "XLLCORNER -543,6968", "YLLCORNER -4822,0889"}, "wgs84.prj"},
        // The grids placed by the rule alone, two-byte products of each.
        {1100, 900, 5, {"NCOLS 900", "NROWS 1100", "XLLCORNER -443,6968", "YLLCORNER -4772,0889"}, "wgs84.prj"},
        {1500, 1400, 3, {"NCOLS 1400", "NROWS 1500", "XLLCORNER -673,4622", "YLLCORNER -5008,6447"}, "sphere.prj"},
        {450, 450, 3, {"NCOLS 450", "NROWS 450", "XLLCORNER -523,4622", "YLLCORNER -4658,6447"}, "sphere.prj", "CELLSIZE 2"},
        {2400, 2400, 5, {"NCOLS 2400", "NROWS 2400", "XLLCORNER -1623,6968", "YLLCORNER -5472,0889"}, "wgs84.prj"},
        // The largest: within the bound on a stream.
        {4800, 4400, 5, {"NCOLS 4400", "NROWS 4800", "XLLCORNER -543,6968", "YLLCORNER -4822,0889"}, "wgs84.prj",
         "CELLSIZE 0,25"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rows) + "x" + std::to_string(row.cols) + " VS " + std::to_string(row.version));
        TempDir dir;
        // A name with no pattern to it, so the outputs are simply c.asc and c.prj. With --counts
        // below, the ramp's words appear in the grid as they are.
        WriteFile(dir / "c", Synthetic("RW", row.version, row.rows, row.cols, Ramp));
        auto r = Shell(dir.path(), "$REGNOLT_BATCH --counts c");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string grid = ReadFile(dir / "c.asc");
        // The header is six lines, each ended by \r\n; the check on the size guards the indexing
        // that follows.
        auto lines = Lines(grid, 6);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), row.header);
        EXPECT_EQ(lines[4], row.cellsize);
        EXPECT_EQ(lines[5], "NODATA_VALUE -2500");
        EXPECT_EQ(ReadFile(dir / "c.prj"), ReadFile(kRadolan + "/" + row.prj));
        // Northern row first: its first cell is word rows-1 * cols.
        size_t body = grid.find("NODATA_VALUE -2500\r\n") + 20;
        // Example for 900x900: word 899 * 900 = 809100, and 809100 % 4096 = 2188, so the body must
        // start with "2188 ". A grid written south row first would start with 0. The largest
        // product here, 4799 * 4400, still fits an int.
        int first = static_cast<int>((row.rows - 1) * row.cols % 4096);
        // The space is part of the comparison, so that a longer number with the same first digits
        // does not pass.
        EXPECT_EQ(grid.substr(body, std::to_string(first).size() + 1), std::to_string(first) + " ");
        EXPECT_EQ(grid.back(), ' ');
        // One space follows each cell, the last one too, so counting spaces from the start of the
        // body counts cells.
        size_t cells = 0;
        for (size_t p = body; p < grid.size(); ++p) cells += grid[p] == ' ';
        EXPECT_EQ(cells, static_cast<size_t>(row.rows) * row.cols);
    }
}

TEST(Batch, RefusesGridsItCannotPlaceAndFailsBrokenOnes) {
    struct Case {
        const char* what;
        // The cut composite keeps its whole header, so BY still names the full size and the
        // shortage is found from the data. Its reason ends before the total, which depends on the
        // length of the header.
        std::string bytes;
        const char* reason;
        int status;
    } cases[] = {
        {"a grid of the table with rows and columns swapped", Synthetic("RW", 5, 1400, 1500, Ramp),
         "grid 1400x1500 of format version 5: not converted", 1},
        {"a grid of unknown size", Synthetic("RW", 3, 100, 100, Ramp), "grid 100x100 of format version 3: not converted", 1},
        {"BY larger than the bytes there", Synthetic("RW", 3, 900, 900, Ramp).substr(0, 1000000), "truncated: 1000000 of ",
         1},
        {"no byte 3", std::string("RW030950100000814BY1620130VS 3") + std::string(100, ' '), "header: no end (byte 3)", 1},
        {"empty", "", "empty file", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "c", c.bytes);
        auto r = Shell(dir.path(), "$REGNOLT_BATCH c");
        EXPECT_EQ(r.exit_code, c.status) << c.what;
        EXPECT_NE(r.err.find(std::string("c: ") + c.reason), std::string::npos) << c.what << ": " << r.err;
        // Nothing but the input may remain: neither a partial grid nor a .prj of a composite that
        // was turned down.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"c"}) << c.what;
    }

    // BY that disagrees with GP: the data are not what the grid says.
    TempDir dir;
    // Ten bytes too many, and BY raised to cover them, so that the stream is complete by its own
    // account. The data are then 900 * 900 * 2 + 10 = 1620010 bytes, which is the number in the
    // message.
    std::string bytes = Synthetic("RW", 3, 900, 900, Ramp) + std::string(10, '\0');
    std::string by = "BY" + std::to_string(bytes.size() - 10);
    // Old and new size both have seven digits, so the header keeps its length and the data do not
    // shift. `by` is the size before the ten bytes were added, which is what the header still says
    // at this point.
    bytes.replace(bytes.find(by), by.size(), "BY" + std::to_string(bytes.size()));
    WriteFile(dir / "c", bytes);
    auto r = Shell(dir.path(), "$REGNOLT_BATCH c");
    EXPECT_NE(r.err.find("GP 900x900 does not match the data: 1620010 bytes"), std::string::npos) << r.err;
}

TEST(Batch, CorruptStreamsFailTheirInputAndTheRestGoesOn) {
    TempDir dir;
    // A gzip stream with bytes flipped in the middle, a tar cut in the middle,
    // a member whose BY claims more than it holds; a good input beside them.
    auto r = Shell(dir.path(),
                   "cp " + kRadolan + "/" + kRwGz + " good.gz && cp good.gz bad.gz && "
                   "printf 'XXXXXXXXXXXXXXXX' | dd of=bad.gz bs=1 seek=30000 conv=notrunc status=none && "
                   "mkdir d && zcat good.gz > d/raa01-rw_10000-1408030950-dwd---bin && tar -cf full.tar -C d . && "
                   "head -c 800000 full.tar > cut.tar && "
                   "zcat good.gz | head -c 1500000 > d/raa01-rw_10000-1408030950-dwd---bin && tar -cf lie.tar -C d . && "
                   "mkdir o1 o2 o3 o4 && $REGNOLT_BATCH -o o1 bad.gz; echo s=$?; $REGNOLT_BATCH -o o2 cut.tar; echo s=$?; "
                   "$REGNOLT_BATCH -o o3 lie.tar; echo s=$?; $REGNOLT_BATCH -o o4 bad.gz good.gz cut.tar; echo s=$?");
    // Each of the four runs ends with 1, the last one too, although one of its inputs is good: a
    // single failed input decides the status. The summaries go to standard error, so standard
    // output holds just the four echoes.
    EXPECT_EQ(r.out, "s=1\ns=1\ns=1\ns=1\n") << r.err;
    EXPECT_NE(r.err.find("bad.gz: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut.tar: ./raa01-rw_10000-1408030950-dwd---bin: "), std::string::npos) << r.err;
    // This archive is sound and its member ends where tar says it does; the composite itself is
    // short. The reason is therefore that of a truncated composite, with the archive and the
    // member's path, as tar stored it, in front.
    EXPECT_NE(r.err.find("lie.tar: ./raa01-rw_10000-1408030950-dwd---bin: truncated: 1500000 of 1620130 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 0 refused, 2 failed"), std::string::npos) << r.err;
    // The directories were made before the runs, so an empty list means that nothing was left in
    // them, not that they are absent.
    for (const char* out : {"o1", "o2", "o3"}) EXPECT_TRUE(TempDir::ListOf(dir / out).empty()) << out;
    // The good input stands between the two broken ones and is still converted in full.
    EXPECT_EQ(TempDir::ListOf(dir / "o4"), (std::vector<std::string>{"good.asc", "good.prj"}));
}

TEST(Batch, SkipsWhatIsUpToDateAndForceReconverts) {
    TempDir dir;
    WriteFile(dir / kRwGz, ReadFile(kRadolan + "/" + kRwGz));
    // Builds one step of the command line below. The summary comes on standard error, so it is
    // joined to standard output to be compared in sequence with the rest. sed cuts off the elapsed
    // time, which differs from run to run. The final semicolon lets the next step go on whatever
    // the status.
    auto run = [&](const std::string& options) {
        return "$REGNOLT_BATCH " + options + " " + kRwGz + " 2>&1 | sed 's/ in [0-9.]* s$//'; ";
    };
    // Converted; up to date; the .prj gone: converted; up to date without
    // .prj; the input newer: converted; --force: converted.
    auto r = Shell(dir.path(), run("") + run("") + "rm *.prj; " + run("--no-prj") + run("") + run("") + "touch -d '+1 min' " +
                                   kRwGz + "; " + run("") + "$REGNOLT_BATCH -q --force --dry-run " + kRwGz + "; " +
                                   run("--force"));
    // Apart from the counts the two lines are the same, so the string compared below reads as the
    // list of what each step did.
    const std::string converted = "regnolt-batch: 1 converted, 0 skipped as up to date, 0 refused, 0 failed\n";
    const std::string skipped = "regnolt-batch: 0 converted, 1 skipped as up to date, 0 refused, 0 failed\n";
    // The dry run prints its "write" line even with -q, which suppresses the summary. It names the
    // work without doing it, and the --force run after it converts whatever the times of the files
    // are.
    EXPECT_EQ(r.out, converted + skipped + skipped + converted + skipped + converted + "write ./" + kRwAsc +
                         " and .prj from " + kRwGz + "\n" + converted);
}

TEST(Batch, GridsExactlyAsNewAsTheirInputAreUpToDate) {
    // Times as cp -p, touch -r or a clock of whole seconds leave them.
    const struct timespec t = {1407700000, 123456789}, before_t = {1407700000, 123456788}, second = {1407700000, 0};
    // The rule under test: an output is out of date when it is older than its input, and equal
    // times count as up to date. The cases differ by one nanosecond, so a comparison in whole
    // seconds, or one that asks for a strictly newer grid, fails here.
    struct {
        const char* what;
        struct timespec input, grid, prj;
        const char* summary;
    } cases[] = {
        {"both as new as the input", t, t, t, "0 converted, 1 skipped as up to date"},
        {"all of one whole second", second, second, second, "0 converted, 1 skipped as up to date"},
        {"the grid a nanosecond older", t, before_t, t, "1 converted, 0 skipped as up to date"},
        {"the .prj a nanosecond older", t, t, before_t, "1 converted, 0 skipped as up to date"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir / kRwGz, ReadFile(kRadolan + "/" + kRwGz));
        // This run exists to create the grid and the .prj; their times are then set by hand.
        auto first = Shell(dir.path(), "$REGNOLT_BATCH -q " + kRwGz);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const std::pair<std::string, struct timespec> files[] = {
            {kRwGz, c.input}, {kRwAsc, c.grid}, {"raa01-rw_10000-1408030950-dwd---asc.prj", c.prj}};
        for (const auto& [name, time] : files) {
            // utimensat takes the access time first and the modification time second. Both get the
            // same value, so the case does not hang on which one is which.
            const struct timespec both[2] = {time, time};
            // An assertion and not an expectation: if a file is absent or its time cannot be set,
            // the summary of the second run would prove nothing.
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), both, 0), 0) << name;
        }
        auto again = Shell(dir.path(), "$REGNOLT_BATCH " + kRwGz);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(again.err.find(c.summary), std::string::npos) << c.what << ": " << again.err;
    }
}

TEST(Batch, TwoInputsWithOneOutputFailTheSecond) {
    TempDir dir;
    auto r = Shell(dir.path(), "cp " + kRadolan + "/" + kRwGz + " . && zcat " + kRwGz +
                                   " > raa01-rw_10000-1408030950-dwd---bin && $REGNOLT_BATCH -j 2 . " + kRwGz);
    // Three inputs claim one grid: the directory gives the plain file and the .gz, and the .gz is
    // also named on the command line, without "./". The plain name sorts first and is converted;
    // the other two fail and make the status 1.
    EXPECT_EQ(r.exit_code, 1);
    // The sorted list decides which comes first, whichever worker is faster.
    EXPECT_NE(r.err.find("./raa01-rw_10000-1408030950-dwd---bin.gz: same output as ./raa01-rw_10000-1408030950-dwd---bin"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kRwGz + ": same output as ./raa01-rw_10000-1408030950-dwd---bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 converted, 0 skipped as up to date, 0 refused, 2 failed"), std::string::npos) << r.err;
}

// A name of which no composite is read fails the run: an empty directory,
// one of other files, a year/month tree without -r, an archive of no composite.
TEST(Batch, ANameOfWhichNoCompositeIsReadFails) {
    TempDir dir;
    // The tree holds a real composite two levels down, so it fails without -r and converts with
    // it. The archive and the directory tifs hold the same file, which is no composite.
    Shell(dir.path(), "mkdir -p empty tifs tree/2014/08 && echo II* > tifs/a.tif && cp " + kRadolan + "/" + kRwGz +
                          " tree/2014/08/ && tar cf other.tar -C tifs a.tif && echo no > plain.txt");
    struct Case {
        const char* args;
        int exit_code;
        // An empty list means that nothing is said before the summary, as for the tree read with
        // -r.
        std::vector<std::string> lines;  // on standard error, the summary last
    } cases[] = {
        {"empty", 1, {"regnolt-batch: no composite in empty"}},
        {"tifs", 1, {"regnolt-batch: no composite in tifs"}},
        {"tree", 1, {"regnolt-batch: no composite in tree; it has subdirectories, which -r reads too"}},
        {"-r tree", 0, {}},
        {"other.tar", 1, {"regnolt-batch: no composite in other.tar"}},
        // A named file that is none is refused for itself, and no more.
        {"plain.txt", 1, {"regnolt-batch: plain.txt: not a composite"}},
        {"--info empty", 1, {"regnolt-batch: no composite in empty"}},
    };
    for (const Case& c : cases) {
        auto r = Shell(dir.path(), std::string("$REGNOLT_BATCH -o out ") + c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.err;
        std::vector<std::string> lines = batchkit::Lines(r.err);
        // The summary is taken off before comparing, as it carries counts and a time. --info
        // prints none, so there the last line is the message itself and must stay.
        if (std::string(c.args).find("--info") == std::string::npos && !lines.empty()) lines.pop_back();
        EXPECT_EQ(lines, c.lines) << c.args << "\n" << r.err;
    }
}

TEST(Batch, OutputThatCannotBeWrittenFailsAndLeavesTheOlderGrid) {
    TempDir dir;
    // A read-only grid is not replaced, not even by root; a directory that
    // cannot be made fails the run's inputs.
    auto r = Shell(dir.path(), "cp " + kRadolan + "/" + kRwGz + " . && echo old > " + kRwAsc + " && chmod 444 " + kRwAsc +
                                   " && $REGNOLT_BATCH --force " + kRwGz + "; echo s=$?; touch file && $REGNOLT_BATCH -o file/out " +
                                   kRwGz + "; echo s=$?");
    // Both runs must fail, each for its own reason. In the first the grid is read-only. In the
    // second `file` is a regular file, so no directory can be made below it. --force takes the
    // question of an up-to-date grid out of the first.
    EXPECT_EQ(r.out, "s=1\ns=1\n");
    EXPECT_NE(r.err.find(kRwGz + ": ./" + kRwAsc + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("file/out: cannot create the output directory"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / kRwAsc), "old\n");
    // New contents that could not take the place of the old grid must not stay behind under a
    // hidden name either.
    EXPECT_EQ(batchkit::HiddenFiles(dir.path()), std::vector<std::string>{});
}

TEST(Batch, SigtermInTheMiddleLeavesOnlyCompleteGrids) {
    const int n = 40;
    const std::string composite = ReadFile(kData + "/" + kRyBin), expected = ReadFile(kData + "/" + kRyAsc);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        mkdir((dir / "in").c_str(), 0755);
        // The zero keeps the names in numerical order, c01 to c40, so c05 is among the first to be
        // converted.
        for (int i = 1; i <= n; ++i) WriteFile(dir / ("in/c" + std::string(i < 10 ? "0" : "") + std::to_string(i)), composite);
        const std::vector<std::string> args = {"--counts", "-j", "2", "-o", dir / "out", dir / "in"};
        batchkit::Running run(args);
        // Waits until the fifth grid is there, so that the signal falls into the work and not
        // before or after it. The limit is 2000 * 5 ms = 10 s, after which the signal is sent in
        // any case and the checks below decide.
        for (int t = 0; t < 2000 && access((dir / "out/c05.asc").c_str(), F_OK) != 0; ++t) usleep(5000);
        run.Signal(sig);
        testkit::Result r = run.Wait();
        // Its own exit, never the signal's default action.
        EXPECT_EQ(r.signal, 0) << batchkit::Describe(r);
        // The shell's convention for a signal, but returned by the program itself: 143 for SIGTERM
        // (15) and 130 for SIGINT (2).
        EXPECT_EQ(r.exit_code, 128 + sig) << batchkit::Describe(r) << "\n" << r.err;
        EXPECT_TRUE(batchkit::ParseSummary(r.err).interrupted) << r.err;
        auto names = TempDir::ListOf(dir / "out");
        // A finished run would leave 80 files, a grid and a .prj for each of the 40 inputs.
        EXPECT_LT(names.size(), 2u * n) << "stopped before the end";
        EXPECT_EQ(batchkit::HiddenFiles(dir / "out"), std::vector<std::string>{});
        for (const std::string& name : names)
            if (name.ends_with(".asc")) {
                // A grid that bears its final name must be whole, whenever the signal came.
                EXPECT_TRUE(ReadFile(dir / ("out/" + name)) == expected) << name;
            }
        // A rerun converts exactly what is missing.
        size_t grids = 0;
        // Counts the grids that have their .prj beside them, since a grid without one is converted
        // again. The name is cut by the four characters of ".asc" to find its partner.
        for (const std::string& name : names)
            grids += name.ends_with(".asc") &&
                     std::find(names.begin(), names.end(), name.substr(0, name.size() - 4) + ".prj") != names.end();
        testkit::Result again = batchkit::Run(args);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        // The two numbers add up to n: with 12 complete pairs left by the stopped run, the rerun
        // must report 28 converted and 12 skipped.
        EXPECT_EQ(batchkit::ParseSummary(again.err).Counts(), std::to_string(n - grids) + " converted, " +
                                                                  std::to_string(grids) +
                                                                  " skipped as up to date, 0 refused, 0 failed");
    }
}

// A pipe is read once, as it comes. A sum and a cube look at their inputs
// before they read them: at a pipe that look took the writer's bytes (the
// writer ended by SIGPIPE), and the run then waited for a second writer
// forever. And a run waiting for a pipe's writer stops at SIGTERM.
TEST(Batch, APipeIsReadOnceAndAStopEndsTheWaitForItsWriter) {
    // A sum, a cube and a plain conversion, each from the same pipe. The composite is of 20:50, so
    // its sum belongs to the hour that ends at 21:00. One composite does not fill that hour, and
    // the sum is written as a partial one because of --edges write.
    const struct {
        const char* args;
        const char* made;
    } cases[] = {
        {"-q --sum 1h --edges write -o out p", "out/RZ-sum1h-201408102100-partial.asc"},
        {"-q --stack cube.nc p", "cube.nc"},
        {"-q -o out p", "out/p.asc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
        WriteFile(dir / "c", ReadFile(kData + "/" + kRyBin));
        // The run's status, then the writer's: whether its bytes were taken whole.
        auto r = Shell(dir.path(), "cat c > p & w=$!; timeout -s KILL 60 $REGNOLT_BATCH " + std::string(c.args) +
                                       "; s=$?; wait $w; echo $s $?");
        // The first number is the run's status, the second that of cat. A writer cut off by
        // SIGPIPE would give 141, and a run that hangs is killed by timeout after 60 s and gives a
        // status other than 0.
        EXPECT_EQ(r.out, "0 0\n") << r.err;
        EXPECT_EQ(access((dir / c.made).c_str(), F_OK), 0) << c.made;
    }
    TempDir dir;
    // A second pipe, to which nobody ever writes, so that the open or the first read must wait.
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
    for (const char* sum : {"", "1h"}) {
        SCOPED_TRACE(sum);
        std::vector<std::string> args = {"-o", dir / "out", dir / "p"};
        // The options go in front of the others; with the empty string the run is a plain
        // conversion.
        if (*sum) args.insert(args.begin(), {"--sum", sum});
        batchkit::Running run(args);
        // A signal that comes before the program catches it would end it by the default action,
        // and the check on r.signal would fail for the wrong reason.
        ASSERT_TRUE(batchkit::WaitUntilCatching(run.pid(), 10000));
        usleep(300000);  // waiting for a writer by now
        run.Signal(SIGTERM);
        // A run that does not stop is ended, and fails here, rather than hang the suite.
        std::atomic<bool> ended{false};
        // Looks at `ended` every 50 ms, up to 600 times, and so gives the run 30 s to stop. `run`
        // and `ended` are captured by reference, so the thread must be joined before they go out
        // of scope. No ASSERT may stand between here and the join: it would return with the thread
        // still joinable, and that ends the whole test program.
        std::thread watchdog([&] {
            for (int t = 0; t < 600 && !ended; ++t) usleep(50000);
            if (!ended) run.Signal(SIGKILL);
        });
        testkit::Result r = run.Wait();
        // Set once Wait has returned, and before the join, which otherwise would last until the 30
        // s are over.
        ended = true;
        watchdog.join();
        EXPECT_EQ(r.signal, 0) << batchkit::Describe(r);
        EXPECT_EQ(r.exit_code, 128 + SIGTERM) << batchkit::Describe(r) << "\n" << r.err;
        EXPECT_TRUE(batchkit::ParseSummary(r.err).interrupted) << r.err;
    }
}

TEST(Batch, ExitStatusAndUsage) {
    TempDir dir;
    WriteFile(dir / "c", Synthetic("RW", 3, 900, 900, Ramp));
    // Three statuses: 0 when everything asked for is done, 1 when an input fails, 2 when the
    // command line is wrong. Shards count from 0, so 2/2 is out of range. The cases share one
    // directory and run in order: the first leaves c.asc behind, so the last needs --force to
    // report a conversion and not a skip.
    struct {
        std::string args;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {"c", 0, "1 converted"},
        {"", 2, "INPUT is required"},
        {"--bogus c", 2, "--bogus"},
        {"-j 0 c", 2, "-j"},
        {"--shard 2/2 c", 2, "--shard"},
        {"--shard x c", 2, "--shard"},
        {"missing", 1, "missing: No such file or directory"},
        {"--force c missing", 1, "1 converted, 0 skipped as up to date, 0 refused, 1 failed"},
    };
    for (const auto& c : cases) {
        auto r = Shell(dir.path(), "$REGNOLT_BATCH " + c.args);
        EXPECT_EQ(r.exit_code, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
    // The version and nothing else, on standard output; nothing converted.
    TempDir quiet;
    WriteFile(quiet / "c", ReadFile(dir / "c"));
    auto version = Shell(quiet.path(), "$REGNOLT_BATCH --version c");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "regnolt-batch 1.0.0\n");
    EXPECT_EQ(version.err, "");
    // The input named beside --version is neither converted nor complained about.
    EXPECT_EQ(quiet.Names(), std::vector<std::string>{"c"});
    auto help = Shell(dir.path(), "$REGNOLT_BATCH --help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--mask-nodata"), std::string::npos);
    EXPECT_NE(help.out.find("man regnolt-batch"), std::string::npos);
}

// A usage error names the program, and an unknown option the nearest known
// one where one is near enough to have been meant.
TEST(Batch, AMisspeltOptionGetsTheNearestOne) {
    TempDir dir;
    struct Case {
        // The whole argument is quoted back, with its value if one is joined by "=", while the
        // suggestion is the bare option. --points-file and --bogus get no suggestion. The last
        // case is a known option with a bad value, which has a message of its own.
        std::string args, first_line;
    } cases[] = {
        {"--formt GTiff c", "regnolt-batch: The following argument was not expected: --formt (did you mean --format?)"},
        {"--fromat=GTiff c", "regnolt-batch: The following argument was not expected: --fromat=GTiff (did you mean --format?)"},
        {"--recursiv c", "regnolt-batch: The following argument was not expected: --recursiv (did you mean --recursive?)"},
        {"--stak cube.nc c", "regnolt-batch: The following argument was not expected: --stak (did you mean --stack?)"},
        {"--points-file p c", "regnolt-batch: The following argument was not expected: --points-file"},
        {"--bogus c", "regnolt-batch: The following argument was not expected: --bogus"},
        {"--sum 3x c", "regnolt-batch: --sum: must be Nmin, Nh, Nd, 1mo or 1y, not 3x"},
    };
    for (const Case& c : cases) {
        auto r = Shell(dir.path(), "$REGNOLT_BATCH " + c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args;
        // All of standard error is compared, so neither a summary nor a second message may follow.
        EXPECT_EQ(r.err, c.first_line + "\nRun 'regnolt-batch --help' for more information.\n") << c.args;
    }
    // No file c exists here, and yet no case complains of it: the command line is judged before
    // the inputs are looked at.
    EXPECT_TRUE(dir.Names().empty());
}

TEST(Batch, ShardsSplitTheSortedListAndDashReadsAList) {
    TempDir dir;
    // One real composite under five names ten minutes apart. The outputs follow the file names and
    // not the time in the header, so five different grids come out.
    std::string make = "mkdir in && for s in 0950 1000 1010 1020 1030; do gzip -c " + kData + "/" + kRyBin +
                       " > in/raa01-ry_10000-140803$s-dwd---bin.gz; done";
    // The sorted list has the indices 0 to 4. Shard 0/2 takes 0, 2 and 4, that is 0950, 1010 and
    // 1030, and shard 1/2 takes 1 and 3. The first run gets its list from find, in whatever order
    // that gives, and the second reads the directory itself; the split fits together because both
    // sort before they divide.
    auto r = Shell(dir.path(), make + " && mkdir a b && find in -name '*.gz' | $REGNOLT_BATCH -q --shard 0/2 -o a - && "
                                      "$REGNOLT_BATCH -q --shard 1/2 -o b in && ls a b");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "a:\nraa01-ry_10000-1408030950-dwd---asc.asc\nraa01-ry_10000-1408030950-dwd---asc.prj\n"
              "raa01-ry_10000-1408031010-dwd---asc.asc\nraa01-ry_10000-1408031010-dwd---asc.prj\n"
              "raa01-ry_10000-1408031030-dwd---asc.asc\nraa01-ry_10000-1408031030-dwd---asc.prj\n\n"
              "b:\nraa01-ry_10000-1408031000-dwd---asc.asc\nraa01-ry_10000-1408031000-dwd---asc.prj\n"
              "raa01-ry_10000-1408031020-dwd---asc.asc\nraa01-ry_10000-1408031020-dwd---asc.prj\n");
}

TEST(Batch, InfoPrintsTheParsedHeader) {
    TempDir dir;
    auto r = Shell(dir.path(), "$REGNOLT_BATCH --info " + kRadolan + "/RE2210180700_000.gz");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The sizes can be checked by hand: 900 * 900 cells of two bytes are 1620000 bytes, and with
    // the header of 201 bytes that makes 1620201. A lead time of 0 leaves the valid time equal to
    // the time of the product.
    EXPECT_EQ(r.out, kRadolan + "/RE2210180700_000.gz\nproduct: RE\ntime: 2022-10-18T07:00Z\n"
                     "lead time: 0 min (valid 2022-10-18T07:00Z)\ninterval: 60 min\n"
                     "precision: E-03\nformat version: 5\ngrid: 900 rows x 900 columns\nsites: 17 deasb,deboo,dedrs,"
                     "deeis,deess,defbg,defld,dehnr,deisn,demem,deneu,denhb,deoft,depro,deros,detur,deumd\n"
                     "size: 1620201 bytes (header 201 bytes)\n\n");
    // Though nothing was said about an output directory, --info leaves no file in the current one.
    EXPECT_TRUE(dir.Names().empty());
}

// --info and --dry-run exist for what they print: a listing lost on the way
// fails the run. A reader that went away is not told why; it knows.
TEST(Batch, AListingThatCannotBeWrittenFailsTheRun) {
    const std::string input = kRadolan + "/RE2210180700_000.gz";
    struct Case {
        // `to` stands after the braces in the command, so it redirects the output of the whole
        // group. /dev/full takes the open and refuses the write, which is how the loss is
        // produced.
        std::string options, to, message;
    } cases[] = {
        {"--info", "> /dev/full", "regnolt-batch: standard output: No space left on device\n"},
        {"--dry-run -o out", "> /dev/full", "regnolt-batch: standard output: No space left on device\n"},
        {"--info", "| true", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.to);
        TempDir dir;
        // The reader of the pipe has gone before anything is written.
        auto r = Shell(dir.path(), "{ sleep 0.3; $REGNOLT_BATCH -q " + c.options + " " + input +
                                       "; echo $? > status; } " + c.to);
        // The status goes through a file, because in the case with the pipe the shell reports the
        // status of `true`. A 1 here also means that the program was not killed by SIGPIPE, which
        // would give 141.
        EXPECT_EQ(ReadFile(dir / "status"), "1\n");
        EXPECT_EQ(r.err, c.message);
        // The dry run must not make the directory it is given with -o.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"status"});
    }
}

TEST(Batch, GdalPlacesTheGridWithItsPrj) {
    // Skips the test where the GDAL tools are absent; the check on gdallocationinfo stands for
    // gdalinfo and gdaltransform, used below, as well.
    if (system("command -v gdallocationinfo > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdal-bin not installed";
    TempDir dir;
    WriteFile(dir / kRwGz, ReadFile(kRadolan + "/" + kRwGz));
    WriteFile(dir / "re.gz", ReadFile(kRadolan + "/RE2210180700_000.gz"));
    // The centre of each grid, and the lower-left corner of the WGS 84 grid
    // from DWD's table, through the .prj of its grid, in degrees.
    auto r = Shell(dir.path(), "$REGNOLT_BATCH -q " + kRwGz + " re.gz && for g in " + kRwAsc +
                                   " re.asc; do gdaltransform -output_xy -s_srs \"$(cat ${g%.asc}.prj)\" -t_srs EPSG:4326 "
                                   "<<< \"$(gdalinfo $g | sed -n 's/^Center *( *\\([-0-9.]*\\), *\\([-0-9.]*\\)).*/\\1 \\2/p')\"; done; "
                                   "gdaltransform -output_xy -s_srs \"$(cat re.prj)\" -t_srs EPSG:4326 <<< '-523.6968 -4672.0889'");
    // The script relies on bash: the coordinates are handed to gdaltransform by here-strings.
    // gdalinfo's "Center" line gives the middle of the grid in kilometres, and the .prj beside the
    // grid turns it into degrees.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    double lon1, lat1, lon2, lat2, lon3, lat3;
    // Three lines of two numbers, in the order of the commands: the centre of the rw grid, the
    // centre of the RE grid, then the corner of the RE grid.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf %lf %lf %lf %lf", &lon1, &lat1, &lon2, &lat2, &lon3, &lat3), 6) << r.out;
    // Both grids, the one on the sphere and the one on the ellipsoid, must have their centre at 9
    // E, 51 N, although their corners in kilometres differ.
    for (auto [lon, lat] : {std::pair{lon1, lat1}, std::pair{lon2, lat2}}) {
        EXPECT_NEAR(lon, 9.0, 1e-4) << r.out;
        EXPECT_NEAR(lat, 51.0, 1e-4) << r.out;
    }
    // The same corner by PROJ from the projection's definition (true scale
    // at 60 N, central meridian 10 E, on WGS 84), not from any .prj.
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* stere = proj_create(ctx, "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84 +units=km");
    ASSERT_NE(stere, nullptr);
    // The inverse direction goes from kilometres, as set by +units=km, to longitude and latitude.
    // PROJ gives these in radians, hence proj_todeg below.
    PJ_COORD ll = proj_trans(stere, PJ_INV, proj_coord(-523.6968, -4672.0889, 0, 0));
    proj_destroy(stere);
    proj_context_destroy(ctx);
    EXPECT_NEAR(lon3, proj_todeg(ll.lp.lam), 1e-6) << r.out;
    EXPECT_NEAR(lat3, proj_todeg(ll.lp.phi), 1e-6) << r.out;
    // The other corner, that of the grid on the sphere, through its own .prj. It comes out near
    // the point 3.5889 E, 46.9526 N.
    auto corner = Shell(dir.path(), "gdaltransform -output_xy -s_srs \"$(cat raa01-rw_10000-1408030950-dwd---asc.prj)\" "
                                    "-t_srs EPSG:4326 <<< '-523.4622 -4658.645'");
    double lon, lat;
    ASSERT_EQ(std::sscanf(corner.out.c_str(), "%lf %lf", &lon, &lat), 2) << corner.out << corner.err;
    EXPECT_NEAR(lon, 3.5889, 1e-4);
    EXPECT_NEAR(lat, 46.9526, 1e-4);
}

TEST(BatchHeader, ReadsTheTokensOfRealHeaders) {
    struct Case {
        // Headers without their closing byte 3, which the loop adds. The time is split in the
        // text: RW030950100000814 holds day 03 and 09:50 right after the product, and month 08 and
        // year 14 at the end, with 10000 between them. GP gives rows before columns, so 1100x 900
        // is 1100 rows.
        std::string header;
        const char* product;
        const char* time;
        int interval, precision, version, rows, cols;
        size_t sites;
        int64_t size;
    } cases[] = {
        {"RW030950100000814BY1620130VS 3SW   2.13.1PR E-01INT  60GP 900x 900MS 58<boo,ros,emd,hnr,pro,ess,asd,neu,nhb,"
         "oft,tur,isn,fbg,mem> ",
         "RW", "2014-08-03T09:50Z", 60, -1, 3, 900, 900, 14, 1620130},
        {"RE180700100001022BY   1620201VS 5SW P300001HPR E-03INT  60GP 900x 900VV 000MF 00000008QN 016MS 11<deasb,deboo>",
         "RE", "2022-10-18T07:00Z", 60, -3, 5, 900, 900, 2, 1620201},
        {"%J010550100000821BY1620145VS 2SW   2.29.1PR E+00INT 212U1GP 900x 900MS  2<>RM 641000;1000;(51,9);450000;"
         "PolarStereographicCompositeGerman",
         "%J", "2021-08-01T05:50Z", 212, 0, 2, 900, 900, 0, 1620145},
        {"SF100050100000614BY1620245VS 3SW   2.13.1PR E-01INT1440GP 900x 900MS 10<asw,boo> ST 14<asw 10,boo 24>", "SF",
         "2014-06-10T00:50Z", 1440, -1, 3, 900, 900, 2, 1620245},
        // Tokens in another order, with a token nobody knows between them.
        {"RW030950100000814GP1100x 900ZZ 12 abcINT   5PR E-02VS 4BY 42", "RW", "2014-08-03T09:50Z", 5, -2, 4, 1100, 900, 0,
         42},
    };
    for (const Case& c : cases) {
        batch::Header h;
        // ParseHeader returns the reason for a failure, so an empty string means success. A new
        // Header for each case keeps tokens of an earlier one from showing through, for instance
        // sites where a header has no MS.
        ASSERT_EQ(batch::ParseHeader(c.header + '\x03', h), "") << c.header;
        EXPECT_EQ(h.product, c.product);
        EXPECT_EQ(batch::IsoTime(h), c.time);
        EXPECT_EQ(h.interval, c.interval) << c.header;
        EXPECT_EQ(h.precision, c.precision) << c.header;
        EXPECT_EQ(h.version, c.version) << c.header;
        EXPECT_EQ(h.rows, c.rows) << c.header;
        EXPECT_EQ(h.cols, c.cols) << c.header;
        EXPECT_EQ(h.sites.size(), c.sites) << c.header;
        EXPECT_EQ(h.size, c.size) << c.header;
        // The length includes the byte 3, so it is also the offset at which the data begin.
        EXPECT_EQ(h.length, c.header.size() + 1);
    }
    batch::Header h;
    // Cases 1 and 2 are picked by their index, so new cases belong at the end of the table.
    ASSERT_EQ(batch::ParseHeader(cases[1].header + '\x03', h), "");
    EXPECT_EQ(h.software, "P300001H");
    EXPECT_EQ(h.qn, 16);
    EXPECT_EQ(h.sites, (std::vector<std::string>{"deasb", "deboo"}));
    ASSERT_EQ(batch::ParseHeader(cases[2].header + '\x03', h), "");
    EXPECT_EQ(h.unit, 1);
    EXPECT_NE(batch::Describe(h).find("interval: 212 days\n"), std::string::npos) << "U1 counts days";
    // A token the parser does not know is kept with its name and does not fail the header. Here it
    // is RM, whose text itself contains semicolons, commas and parentheses.
    ASSERT_EQ(h.unknown.size(), 1u);
    EXPECT_EQ(h.unknown[0].first, "RM");
    // 2021-08-01 is day 18840 since 1970: 18840 * 1440 = 27129600, and 05:50 adds 350 minutes.
    EXPECT_EQ(batch::EpochMinutes(h), 27129950);  // 2021-08-01 05:50 UTC
}

TEST(BatchHeader, SiteListsAreTrimmed) {
    // Ends before the MS token, which each case supplies.
    const std::string head = "RW030950100000814BY1620130VS 3SW   2.13.1PR E-01INT  60GP 900x 900";
    struct {
        std::string ms;
        // Blanks around a name are dropped, and a list of nothing but blanks gives no site at all,
        // not one with an empty name.
        std::vector<std::string> sites;
    } cases[] = {
        {"MS 12<boo, ros>", {"boo", "ros"}},
        {"MS 14< boo ,ros >", {"boo", "ros"}},
        {"MS  3< >", {}},
        {"MS  2<>", {}},
    };
    for (const auto& c : cases) {
        batch::Header h;
        ASSERT_EQ(batch::ParseHeader(head + c.ms + '\x03', h), "") << c.ms;
        EXPECT_EQ(h.sites, c.sites) << c.ms;
    }
}

TEST(BatchNames, OutputNameRule) {
    // A compression suffix is taken off first, then .hdf5 or -hd5, and a remaining ---bin becomes
    // ---asc. A name is never emptied: ".gz" stays whole and gets .asc appended. ---bin counts
    // just at the end, so x-dwd---bin.tar keeps it.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"raa01-rw_10000-1408030950-dwd---bin.gz", "raa01-rw_10000-1408030950-dwd---asc.asc"},
        {"raa01-rw_10000-1408030950-dwd---bin.bz2", "raa01-rw_10000-1408030950-dwd---asc.asc"},
        {"raa01-rw_10000-1408030950-dwd---bin", "raa01-rw_10000-1408030950-dwd---asc.asc"},
        {"RE2210180700_000.gz", "RE2210180700_000.asc"},
        {"x-dwd---bin.tar", "x-dwd---bin.tar.asc"},
        {".gz", ".gz.asc"},
        {"raa01-rw_10000-2510231050-dwd---bin.hdf5", "raa01-rw_10000-2510231050-dwd---asc.asc"},
        {"raa01-rw_10000-2510231050-dwd---bin.hdf5.gz", "raa01-rw_10000-2510231050-dwd---asc.asc"},
        {"composite_rv_20251201_1200_000-hd5", "composite_rv_20251201_1200_000.asc"},
        // DWD's own ASCII grids keep their name whole: never the input's own name.
        {"RW_20221018-0050.asc", "RW_20221018-0050.asc.asc"},
    };
    for (const auto& c : cases) EXPECT_EQ(batch::OutputName(c.in, ".asc"), c.out) << c.in;
    // Other files than the ASCII grid drop ---bin too.
    const char* others[][2] = {
        {"raa01-rw_10000-1408102050-dwd---bin.gz", "raa01-rw_10000-1408102050-dwd.tif"},
        {"raa01-rw_10000-1408102050-dwd---bin", "raa01-rw_10000-1408102050-dwd.tif"},
        {"RE2210180700_060.xz", "RE2210180700_060.tif"},
        {"x-dwd---bin.tar", "x-dwd---bin.tar.tif"},
        {"raa01-rw_10000-2510231050-dwd---bin.hdf5", "raa01-rw_10000-2510231050-dwd.tif"},
    };
    // With `false` as the third argument ---bin is dropped and not turned into ---asc, so a
    // GeoTIFF is called ...-dwd.tif. The other rules stay the same.
    for (const auto& c : others) EXPECT_EQ(batch::OutputName(c[0], ".tif", false), c[1]) << c[0];
    EXPECT_EQ(batch::PrjPath("out/a-dwd---asc.asc"), "out/a-dwd---asc.prj");
    // Without .asc at the end the suffix is appended. The dot in the directory out.d must not be
    // taken for the start of an extension.
    EXPECT_EQ(batch::PrjPath("out.d/name"), "out.d/name.prj");
}

}  // namespace

namespace {

TEST(Batch, ProgressIsRedrawnOnATerminalOnly) {
    TempDir dir;
    // Sixty inputs and one worker, below, make the run last long enough for the progress line to
    // be drawn.
    std::string make = "mkdir in && for i in $(seq -w 1 60); do cp " + kData + "/" + kRyBin + " in/c$i; done && ";
    // script gives the run a terminal; a pipe gets no progress line.
    auto r = Shell(dir.path(), make + "script -qc '$REGNOLT_BATCH -j 1 -o t in' /dev/null > tty.txt; "
                                      "$REGNOLT_BATCH -j 1 -o p in 2> pipe.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string tty = ReadFile(dir / "tty.txt"), pipe = ReadFile(dir / "pipe.txt");
    // What script records is the terminal's whole output, so each redrawn state of the line is in
    // the file and a search finds any of them.
    EXPECT_NE(tty.find("/60 inputs, "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" files/s, "), std::string::npos) << tty;
    // A carriage return followed by the escape sequence that erases to the end of the line.
    // Without it the rest of a longer progress line would stay visible behind the summary.
    EXPECT_NE(tty.find("\r\x1b[K"), std::string::npos) << "the line is cleared before the summary";
    EXPECT_EQ(pipe.find('\r'), std::string::npos) << pipe;
    // The first 40 characters of the file are already those of the summary, so nothing was printed
    // before it.
    EXPECT_EQ(pipe.substr(0, 40), "regnolt-batch: 60 converted, 0 skipped a");
}

TEST(Batch, ProgressOfOneLargeArchiveGoesByItsBytes) {
    TempDir dir;
    // Three hundred members in one archive. By count of inputs the run would stand at 0 of 1 until
    // it ends, which is the case this test is about.
    std::string make = "mkdir in && for i in $(seq -w 1 300); do cp " + kRadolan + "/" + kRwGz +
                       " in/raa01-rw_10000-1408$i-dwd---bin.gz; done && tar cf day.tar in && ";
    auto r = Shell(dir.path(), make + "script -qc '$REGNOLT_BATCH -j 1 -o t day.tar' /dev/null > tty.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string tty = ReadFile(dir / "tty.txt");
    struct stat st;
    ASSERT_EQ(stat((dir / "day.tar").c_str(), &st), 0);
    char total[32];
    // The archive's size in millions of bytes with one decimal, as the progress line shows it. It
    // is taken from the finished tar, because the size depends on how tar pads its members.
    std::snprintf(total, sizeof total, "/%.1f MB in, ", st.st_size / 1e6);
    // The one input is not done while its members are converted, but its
    // bytes tell how far the run is and how long it still takes.
    EXPECT_NE(tty.find("0/1 inputs, "), std::string::npos) << tty;
    EXPECT_NE(tty.find(total), std::string::npos) << tty;
    // The estimate follows the rate and starts with "0:" for an archive of this size.
    EXPECT_NE(tty.find(" MB/s, 0:"), std::string::npos) << tty;
    EXPECT_NE(tty.find(" left"), std::string::npos) << tty;
}

}  // namespace
