// The pure units of regnolt-batch in the test's own process: what the
// reader of inputs hands on for hostile streams, the verdicts on damaged
// composites, and the ASCII grid made in memory.
#include <gtest/gtest.h>

#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/output/grid_writer.h"
#include "batch/input/sources.h"
#include "batch_kit.h"

namespace {

using batchkit::Nested;
using batchkit::Composite;
using batchkit::Filter;
using batchkit::InputName;
using batchkit::Tar;

// ---- the reader of inputs ----

// Every call of the reader, in order, as one line each; the content of
// each leaf kept beside.
class Recorder : public batch::LeafHandler {
public:
    // Leaves whose name holds `skip` are passed over at Start; after
    // `stop_after` contents the reader is told to stop.
    explicit Recorder(std::string skip = "", int stop_after = -1) : skip_(std::move(skip)), stop_after_(stop_after) {}

    // The event is recorded before the answer is given, so a leaf that is passed over still shows
    // in the list, marked as skipped, and a test can tell it from a leaf the reader never reached.
    bool Start(const batch::LeafName& leaf) override {
        // The empty case needs its own test: find of an empty string returns 0, not npos, so
        // without it a Recorder with no `skip` would pass over every leaf.
        bool take = skip_.empty() || leaf.name.find(skip_) == std::string::npos;
        // The label is the whole way to the leaf and the name only its last part: for d/X inside
        // a.tar the line reads "start a.tar: d/X [X, member]".
        events.push_back("start " + leaf.label + " [" + leaf.name + (leaf.member ? ", member" : "") + "]" +
                         (take ? "" : " skipped"));
        return take;
    }
    // Adds exactly one entry to `contents` per call, an empty one when there was more to read.
    // Stopped counts these entries and the tests pair them by index with the expected contents, so
    // none may be left out.
    void Content(const batch::LeafName& leaf, batch::LeafData& data) override {
        events.push_back("content " + leaf.label + " " + std::to_string(data.size) + (data.more ? " and more" : ""));
        // A bomb's zeros are not kept: its size says it all.
        contents.push_back(data.more ? std::string() : std::string(data.bytes.get(), data.size));
    }
    // A failure stands for damaged, empty or unacceptable input, a refusal for something that is
    // not a composite or not a plain file. They get different words here because the tests tell
    // the two apart by the start of the line.
    void Failure(const std::string& label, const std::string& reason) override {
        events.push_back("failure " + label + ": " + reason);
    }
    void Refusal(const std::string& label, const std::string& reason) override {
        events.push_back("refusal " + label + ": " + reason);
    }
    // Counts contents handed on, not starts: leaves that were skipped, refused or failed do not
    // bring the stop nearer. With the default of -1 the first test is false and the reading runs
    // to its end.
    bool Stopped() override { return stop_after_ >= 0 && static_cast<int>(contents.size()) >= stop_after_; }
    // Not zeroed: the reader writes what it hands on.
    std::unique_ptr<char[]> Buffer() override { return std::unique_ptr<char[]>(new char[batch::kMaxLeafBytes]); }
    // Must be overridden for the interface, but the count of bytes read is not part of what these
    // tests compare.
    void BytesIn(size_t) override {}

    std::vector<std::string> events;
    std::vector<std::string> contents;

private:
    std::string skip_;
    int stop_after_;
};

// Changes the lowest bit of one byte in a copy; `at` must lie inside the string. A gzip stream
// ends in a 4-byte CRC and a 4-byte length, low byte first, so size - 8 hits the CRC, and size - 2
// hits the third byte of the length, which puts it off by 65536 while the CRC stays right.
std::string Flip(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// Each row hands ReadMemory a file name and its bytes and states the exact calls expected, in
// order. Input turned away at its first look gives one failure or refusal and no start; a leaf
// that goes bad while being read has its start, then a failure in the place of its content.
TEST(BatchUnits, TheReaderHandsOnEachLeafOrOneClearFailure) {
    const std::string t1 = "1408031001", t2 = "1408031002";
    const std::string c1 = Composite(t1), c2 = Composite(t2, 9), n1 = InputName(t1), n2 = InputName(t2);
    const std::string size1 = std::to_string(c1.size());
    // The bombs must open like a composite. A stream of bare filler would be turned away as the
    // junk rows are, long before the bound on the size is reached.
    const std::string opening = batchkit::Header(t1) + '\x03';
    const std::string gz = batchkit::Compress(c1, Filter::Gzip);
    const std::string max = std::to_string(batch::kMaxLeafBytes);
    std::string deep_label = "deep.tar";
    // Runs from 0 to kMaxNesting inclusive, so the label gets kMaxNesting + 1 inner names, while
    // the loop for `nest_label` adds kMaxNesting - 1. Were the bound 3, deep.tar would be followed
    // by four inner tars and nest.tar by two.
    for (int i = 0; i <= batch::kMaxNesting; ++i) deep_label += ": inner.tar";
    std::string nest_label = "nest.tar";
    for (int i = 1; i < batch::kMaxNesting; ++i) nest_label += ": inner.tar";

    // The number of `contents` must equal the number of content events in `events`, also for a
    // leaf cut at the bound, whose entry is the empty string.
    struct Case {
        std::string what, name, bytes;
        std::vector<std::string> events;
        std::vector<std::string> contents;  // of the leaves handed on
    };
    const std::vector<Case> cases = {
        {"a plain composite", n1, c1, {"start " + n1 + " [" + n1 + "]", "content " + n1 + " " + size1}, {c1}},
        {"gzip", n1 + ".gz", gz,
         {"start " + n1 + ".gz [" + n1 + ".gz]", "content " + n1 + ".gz " + size1}, {c1}},
        {"bzip2", n1 + ".bz2", batchkit::Compress(c1, Filter::Bzip2),
         {"start " + n1 + ".bz2 [" + n1 + ".bz2]", "content " + n1 + ".bz2 " + size1}, {c1}},
        {"gzip of two members, then zeros", "x.gz",
         batchkit::Compress(c1.substr(0, 800000), Filter::Gzip) + batchkit::Compress(c1.substr(800000), Filter::Gzip) +
             std::string(5000, '\0'),
         {"start x.gz [x.gz]", "content x.gz " + size1}, {c1}},
        {"empty", n1, "", {"failure " + n1 + ": empty file"}, {}},
        {"an empty gzip stream", "x.gz", batchkit::Compress("", Filter::Gzip), {"failure x.gz: empty file"}, {}},
        {"junk", "junk", std::string(3000, 'j'), {"refusal junk: not a composite"}, {}},
        {"junk in gzip", "junk.gz", batchkit::Compress(std::string(3000, 'j'), Filter::Gzip),
         {"refusal junk.gz: not a composite"}, {}},
        {"gzip cut in the middle", "x.gz", gz.substr(0, gz.size() / 2),
         {"start x.gz [x.gz]", "failure x.gz: cut short: truncated gzip input"}, {}},
        {"gzip with a wrong CRC", "x.gz", Flip(gz, gz.size() - 8),
         {"start x.gz [x.gz]", "failure x.gz: corrupt gzip stream: incorrect data check"}, {}},
        {"gzip with a wrong length", "x.gz", Flip(gz, gz.size() - 2),
         {"start x.gz [x.gz]", "failure x.gz: corrupt gzip stream: incorrect length check"}, {}},
        // A bomb is read up to the bound and no further: the handler is told there is more.
        {"gzip bomb", "x.gz", batchkit::Bomb(opening, size_t{128} << 20, Filter::Gzip),
         {"start x.gz [x.gz]", "content x.gz " + max + " and more"}, {""}},
        {"bzip2 bomb", "x.bz2", batchkit::Bomb(opening, size_t{128} << 20, Filter::Bzip2),
         {"start x.bz2 [x.bz2]", "content x.bz2 " + max + " and more"}, {""}},
        {"exactly the bound", "x.gz", batchkit::Bomb(opening, batch::kMaxLeafBytes, Filter::Gzip),
         {"start x.gz [x.gz]", "content x.gz " + max}, {opening + std::string(batch::kMaxLeafBytes - opening.size(), '\0')}},
        {"a tar of two, a README between", "a.tar", Tar({{"d/" + n1, c1}, {"README", "hello"}, {n2, c2}}),
         {"start a.tar: d/" + n1 + " [" + n1 + ", member]", "content a.tar: d/" + n1 + " " + size1,
          "start a.tar: " + n2 + " [" + n2 + ", member]", "content a.tar: " + n2 + " " + std::to_string(c2.size())},
         {c1, c2}},
        {"a member with ..", "a.tar", Tar({{"../" + n1, c1}}),
         {"failure a.tar: ../" + n1 + ": member name with ..: not converted"}, {}},
        {"an absolute member", "a.tar", Tar({{"/abs/" + n1, c1}}),
         {"failure a.tar: /abs/" + n1 + ": absolute member name: not converted"}, {}},
        {"a symbolic link named like a composite", "a.tar", Tar({{n1, "", 0, AE_IFLNK, "/etc/passwd"}}),
         {"refusal a.tar: " + n1 + ": not a plain file: not converted"}, {}},
        {"a hard link", "a.tar", Tar({{n1, c1}, {n2, "", 0, AE_IFREG, "", n1}}),
         {"start a.tar: " + n1 + " [" + n1 + ", member]", "content a.tar: " + n1 + " " + size1,
          "refusal a.tar: " + n2 + ": not a plain file: not converted"},
         {c1}},
        {"an empty member named like a composite, one named otherwise", "a.tar", Tar({{n1, ""}, {"README", ""}}),
         {"failure a.tar: " + n1 + ": empty file"}, {}},
        {"a tar cut in its second member", "a.tar", Tar({{n1, c1}, {n2, c2}}).substr(0, 512 + 1620512 + 512 + 800000),
         {"start a.tar: " + n1 + " [" + n1 + ", member]", "content a.tar: " + n1 + " " + size1,
          "start a.tar: " + n2 + " [" + n2 + ", member]", "failure a.tar: " + n2 + ": cut short: Truncated tar archive"},
         {c1}},
        {"tars nested as deep as may be", "nest.tar", Nested(batch::kMaxNesting, t1),
         {"start " + nest_label + ": " + n1 + " [" + n1 + ", member]", "content " + nest_label + ": " + n1 + " " + size1},
         {c1}},
        {"tars nested too deep", "deep.tar", Nested(batch::kMaxNesting + 2, t1),
         {"failure " + deep_label + ": archives nested too deep"}, {}},
        {"a tar.gz whose CRC fails after its members", "a.tar.gz",
         [&] {
             // The damage sits in the gzip trailer, behind the tar's data, so the member is handed
             // on whole before the checksum is compared. The failure therefore comes last and
             // names the tar.gz alone, and the content already given stands.
             std::string tgz = Tar({{n1, c1}}, Filter::GzipStored);
             return Flip(tgz, tgz.size() - 8);
         }(),
         {"start a.tar.gz: " + n1 + " [" + n1 + ", member]", "content a.tar.gz: " + n1 + " " + size1,
          "failure a.tar.gz: corrupt gzip stream: incorrect data check"},
         {c1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Recorder for each row, since events and contents pile up over its whole life.
        Recorder r;
        batch::ReadMemory(c.name, c.bytes, r);
        EXPECT_EQ(r.events, c.events);
        // Fatal, because the loop below indexes both lists by the same i. It ends the whole test,
        // so the rows after a mismatch here do not run.
        ASSERT_EQ(r.contents.size(), c.contents.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
        // and they are over a megabyte long.
        for (size_t i = 0; i < c.contents.size(); ++i) EXPECT_TRUE(r.contents[i] == c.contents[i]) << "content " << i;
    }
}

// A look at headers: each leaf is read (and inflated) only to the end of
// its header, so a stream damaged past it reads the same as a whole one.
TEST(BatchUnits, ALookReadsEachLeafOnlyToTheEndOfItsHeader) {
    class Look : public Recorder {
    public:
        // The one difference from Recorder, which leaves the base class's answer in place and so
        // gets whole leaves, as the last part of this test shows with the same cut stream.
        bool OpeningOnly() const override { return true; }
    };
    const std::string t1 = "1408031001", t2 = "1408031002";
    const std::string c1 = Composite(t1), c2 = Composite(t2, 9), n1 = InputName(t1), n2 = InputName(t2);
    const std::string head1 = batchkit::Header(t1) + '\x03', head2 = batchkit::Header(t2) + '\x03';
    std::string gz = batchkit::Compress(c1, Filter::Gzip);
    // Half of the compressed stream still holds the whole header, which stands at the front; what
    // is lost is the end of the cells and the gzip trailer.
    const std::string cut = gz.substr(0, gz.size() / 2);
    struct Case {
        const char* what;
        std::string name, bytes;
        std::vector<std::string> heads;  // each leaf's opening begins so
    } cases[] = {
        {"plain", n1, c1, {head1}},
        {"gzip", n1 + ".gz", gz, {head1}},
        {"gzip cut in the cells", n1 + ".gz", cut, {head1}},
        {"tar.gz", "a.tar.gz", batchkit::Tar({{n1, c1}, {n2, c2}}, Filter::Gzip), {head1, head2}},
        {"tar of a cut gzip and a whole one", "a.tar",
         batchkit::Tar({{n1 + ".gz", cut}, {n2 + ".gz", batchkit::Compress(c2, Filter::Gzip)}}), {head1, head2}},
    };
    for (const Case& c : cases) {
        Look look;
        batch::ReadMemory(c.name, c.bytes, look);
        // Fatal for the sake of the indexing below. The events are printed with it, since they
        // tell which leaf failed or was never started.
        ASSERT_EQ(look.contents.size(), c.heads.size()) << c.what << "\n" << testing::PrintToString(look.events);
        for (size_t i = 0; i < c.heads.size(); ++i) {
            // Only the front is compared, as the reader may hand on some bytes past the header. If
            // it gave fewer, substr would return what there is and the comparison would fail
            // without throwing.
            EXPECT_EQ(look.contents[i].substr(0, c.heads[i].size()), c.heads[i]) << c.what;
            // Read a small block at a time: a few kilobytes, never the cells.
            EXPECT_LT(look.contents[i].size(), c.heads[i].size() + 8192) << c.what;
        }
        // rfind with position 0 can match only at the very start, so it gives 0 for an event that
        // begins with "failure" and npos for the others, even where a label holds that word.
        for (const std::string& e : look.events) EXPECT_EQ(e.rfind("failure", 0), std::string::npos) << c.what << ": " << e;
    }
    // Read whole, the cut stream fails.
    Recorder whole;
    batch::ReadMemory(n1 + ".gz", cut, whole);
    // A leaf that breaks off yields no partial content: what was inflated before the cut is not
    // handed on.
    EXPECT_TRUE(whole.contents.empty());
    EXPECT_EQ(whole.events.back().rfind("failure", 0), 0u) << whole.events.back();
}

TEST(BatchUnits, TheHandlerSkipsLeavesAndStopsTheReading) {
    const std::string t1 = "1408031001", t2 = "1408031002", t3 = "1408031003";
    const std::string tar = Tar({{InputName(t1), Composite(t1)}, {InputName(t2), Composite(t2)}, {InputName(t3), Composite(t3)}});
    // One size serves for the first and the third composite, which differ in nothing but their
    // time stamps of equal length.
    const std::string size = std::to_string(Composite(t1).size());
    {
        SCOPED_TRACE("skipped at its start");
        // The stamp is part of the input name, so it picks out the middle member alone. Having the
        // skipped one in the middle shows that the reader finds its way past the unread data to
        // the third.
        Recorder r(t2);
        batch::ReadMemory("a.tar", tar, r);
        EXPECT_EQ(r.events, (std::vector<std::string>{
                                "start a.tar: " + InputName(t1) + " [" + InputName(t1) + ", member]",
                                "content a.tar: " + InputName(t1) + " " + size,
                                "start a.tar: " + InputName(t2) + " [" + InputName(t2) + ", member] skipped",
                                "start a.tar: " + InputName(t3) + " [" + InputName(t3) + ", member]",
                                "content a.tar: " + InputName(t3) + " " + size}));
    }
    {
        SCOPED_TRACE("stopped after the first");
        // After one content Stopped answers true, and the expected list then ends: not even the
        // start of the second member is reported.
        Recorder r("", 1);
        batch::ReadMemory("a.tar", tar, r);
        EXPECT_EQ(r.events, (std::vector<std::string>{"start a.tar: " + InputName(t1) + " [" + InputName(t1) + ", member]",
                                                      "content a.tar: " + InputName(t1) + " " + size}));
    }
}

// ---- the verdicts on composites ----

// `s` with the token `token` and its value (up to the next token) taken out.
std::string Without(std::string s, const std::string& token, size_t length) {
    // The caller says how many characters go, counted from the token's first one and so including
    // the token itself. A token that is not there leaves the string as it was.
    size_t at = s.find(token);
    return at == std::string::npos ? s : s.erase(at, length);
}

// Failed is the verdict on damaged data, such as a missing byte 3, a cut or an impossible header
// field. Refused is the one on input that may be whole but is not converted: no BY or GP, a grid
// that is not known, or a file name that gives no valid time.
TEST(BatchUnits, DamagedCompositesAreRefusedOrFailedWithTheirReason) {
    using batch::Verdict;
    const batchkit::Spec rw;
    const std::string good = Composite(rw);
    const std::string header = batchkit::Header(rw);
    const std::string words = good.substr(header.size());  // the byte 3 and the words
    // The token as the header spells it, with the size in seven digits, so Without takes out nine
    // characters. The row with twelve digits of BY makes the header five bytes longer, hence the +
    // 5 in its reason.
    const std::string by = "BY" + std::to_string(good.size());

    // DWD's own ASCII grid of RW, 900 x 900 values.
    std::string ascii_header = "ncols         900\nnrows         900\nxllcorner     -523462\nyllcorner     -4658645\n"
                               "cellsize      1000\nNODATA_value  -1\n";
    std::string body;
    // A newline follows each 900th value and a space the others, two characters per value.
    // Dropping the last four characters thus loses two values, which gives the 809998 of 810000
    // expected below.
    for (int i = 0; i < 810000; ++i) body += (i % 900 == 899) ? "0\n" : "0 ";
    std::string other_corner = ascii_header;
    // Both numbers have seven characters, so only the corner changes and the rest of the header
    // keeps its layout.
    other_corner.replace(other_corner.find("-523462"), 7, "-523000");

    struct Case {
        // `name` is the file name passed on to ReadComposite. It matters for the ASCII grids,
        // whose time is taken from it, and is empty for the binary composites, which carry the
        // time in their header.
        std::string what, bytes, name;
        Verdict verdict;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a good one", good, "", Verdict::Ok, ""},
        {"empty", "", "", Verdict::Failed, "header: no end (byte 3)"},
        {"junk", std::string(3000, 'j'), "", Verdict::Failed, "header: no end (byte 3)"},
        {"no byte 3", header, "", Verdict::Failed, "header: no end (byte 3)"},
        {"no BY", Without(header, by, by.size()) + words, "", Verdict::Refused, "product RW: no size (BY) in the header"},
        {"BY smaller than the header", batchkit::Header(batchkit::Spec{.by = "100"}) + words, "", Verdict::Failed,
         "BY 100 is smaller than the header of " + std::to_string(batchkit::Header(batchkit::Spec{.by = "100"}).size() + 1) +
             " bytes"},
        {"cut", good.substr(0, 1000000), "", Verdict::Failed, "truncated: 1000000 of " + std::to_string(good.size()) + " bytes"},
        {"BY of a trillion bytes", batchkit::Header(batchkit::Spec{.by = "999999999999"}) + words, "", Verdict::Failed,
         "truncated: " + std::to_string(good.size() + 5) + " of 999999999999 bytes"},
        {"GP that does not match the data", batchkit::Header(batchkit::Spec{.gp = "1100x 900"}) + words, "",
         Verdict::Failed, "GP 1100x900 does not match the data: 1620000 bytes"},
        {"GP beyond any grid", batchkit::Header(batchkit::Spec{.gp = "100001x 900"}) + words, "", Verdict::Failed,
         "header: impossible grid GP"},
        // 10^19 fits no 64-bit count.
        {"PR beyond any product", batchkit::Header(batchkit::Spec{.precision = "E+19"}) + words, "", Verdict::Failed,
         "header: impossible precision PR"},
        // As long as BY says, so that only the grid is missing.
        {"no GP", Without(header, "GP 900x 900", 11) + words + std::string(11, '\0'), "", Verdict::Refused,
         "product RW: not a grid of this layout (no GP)"},
        {"a grid of unknown size", Composite(batchkit::Spec{.rows = 100, .cols = 100}), "", Verdict::Refused,
         "grid 100x100 of format version 3: not converted"},
        {"rows and columns of a known grid swapped", Composite(batchkit::Spec{.version = 5, .rows = 1400, .cols = 1500}),
         "", Verdict::Refused, "grid 1400x1500 of format version 5: not converted"},
        {"DWD's ASCII grid", ascii_header + body, "RW_20221018-0050.asc", Verdict::Ok, ""},
        {"DWD's ASCII grid of another corner", other_corner + body, "RW_20221018-0050.asc", Verdict::Refused,
         "ASCII grid: header xllcorner -523000 where xllcorner -523462 must be: not the grid of DWD's RW"},
        {"DWD's ASCII grid under a name without time", ascii_header + body, "grid.asc", Verdict::Refused,
         "ASCII grid named grid.asc: not RW_YYYYMMDD-HHMM.asc, no time"},
        // Only times that exist: hour 24, minute 60, April 31, February 29 of a common year are none.
        {"DWD's ASCII grid of hour 24", ascii_header + body, "RW_20140811-2450.asc", Verdict::Refused,
         "ASCII grid named RW_20140811-2450.asc: impossible time"},
        {"DWD's ASCII grid of minute 60", ascii_header + body, "RW_20140811-2360.asc", Verdict::Refused,
         "ASCII grid named RW_20140811-2360.asc: impossible time"},
        {"DWD's ASCII grid of April 31", ascii_header + body, "RW_20140431-0050.asc", Verdict::Refused,
         "ASCII grid named RW_20140431-0050.asc: impossible time"},
        {"DWD's ASCII grid of February 29 of a common year", ascii_header + body, "RW_20230229-0050.asc",
         Verdict::Refused, "ASCII grid named RW_20230229-0050.asc: impossible time"},
        {"DWD's ASCII grid of February 29 of a leap year", ascii_header + body, "RW_20240229-2350.asc", Verdict::Ok, ""},
        {"a header of April 31", Composite(batchkit::Spec{.time = "1404310950"}), "", Verdict::Failed,
         "header: impossible time 310950 0414"},
        {"a header of February 29 of a common year", Composite(batchkit::Spec{.time = "1502290950"}), "",
         Verdict::Failed, "header: impossible time 290950 0215"},
        {"a header of February 29 of a leap year", Composite(batchkit::Spec{.time = "1602290950"}), "", Verdict::Ok, ""},
        {"a header of hour 24", Composite(batchkit::Spec{.time = "1408032450"}), "", Verdict::Failed,
         "header: impossible time 032450 0814"},
        {"DWD's ASCII grid with too few values", ascii_header + body.substr(0, body.size() - 4), "RW_20221018-0050.asc",
         Verdict::Failed, "ASCII grid: 809998 of 810000 values"},
        {"DWD's ASCII grid with a value beyond 12 bits", ascii_header + "4096" + body.substr(1), "RW_20221018-0050.asc",
         Verdict::Failed, "value 4096 (cell 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        batch::Composite composite;
        batch::Check check = batch::ReadComposite(c.bytes, composite, c.name);
        // Compared as ints so that a mismatch prints as two numbers; the reason goes with it and
        // tells which check spoke.
        EXPECT_EQ(static_cast<int>(check.verdict), static_cast<int>(c.verdict)) << check.reason;
        if (c.verdict == Verdict::Ok) {
            EXPECT_EQ(check.reason, "");
            // Fatal, as the next lines read through the pointer. The rows that expect Ok are all
            // grids of 900 x 900, so the fixed sizes hold for each of them.
            ASSERT_NE(composite.geo, nullptr);
            EXPECT_EQ(composite.geo->rows, 900);
            EXPECT_EQ(composite.geo->cols, 900);
            EXPECT_NE(composite.words, nullptr);
        } else {
            // The expected text need only occur somewhere in the reason, so a row may state just
            // the part that matters to it.
            EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
        }
    }
}

// ---- the ASCII grid in memory ----

struct Blocks {
    std::string text;
    std::vector<size_t> sizes;
    int fail_at = -1;  // the block whose write fails with ENOSPC
};

// The sink given to the grid writers: 0 means the block was taken, another value is an errno that
// the writer must pass back to its caller. `context` has to point to a Blocks.
int Collect(void* context, const char* data, size_t n) {
    auto* b = static_cast<Blocks*>(context);
    // The number of blocks kept so far is the index of the one now arriving. The test comes before
    // anything is stored, so a failed block leaves no trace in `sizes` or `text`; a `fail_at` of
    // -1 matches no index.
    if (static_cast<int>(b->sizes.size()) == b->fail_at) return ENOSPC;
    b->sizes.push_back(n);
    b->text.append(data, n);
    return 0;
}

// Words of a grid of 2 rows x 3 columns, southern row first.
std::vector<unsigned char> LittleEndian(const std::vector<uint16_t>& words) {
    std::vector<unsigned char> bytes;
    // Low byte first whatever the machine's own order: 0x29C4 becomes C4 29.
    for (uint16_t w : words) bytes.insert(bytes.end(), {static_cast<unsigned char>(w & 0xFF), static_cast<unsigned char>(w >> 8)});
    return bytes;
}

TEST(BatchUnits, TheAsciiGridOfASmallCompositeIsSpelledOut) {
    // A grid of the composite's own, 2 rows of 3 cells.
    const batch::Georef geo{2, 3, false, "-1,5", "2,25", -1.5, 2.25, batch::EarthModel::Sphere, 1, "1"};
    // South: 7, secondary 7, negative 7; north: no data, clutter 12, 4095.
    const std::vector<unsigned char> words = LittleEndian({0x0007, 0x1007, 0x4007, 0x29C4, 0x800C, 0x0FFF});
    // The corners are expected as the grid's own strings, with their decimal commas, and not as
    // the numbers -1.5 and 2.25 that stand beside them. Header lines end in CR LF.
    const std::string head = "NCOLS 3\r\nNROWS 2\r\nXLLCORNER -1,5\r\nYLLCORNER 2,25\r\nCELLSIZE 1\r\n";
    struct Case {
        std::string what;
        batch::Physical physical;
        batch::GridOptions options;
        std::string text;
    };
    // The words come southern row first and the text northern row first, so the last three words
    // lead. All values form one run with a space after each and no line end between rows. The sign
    // belongs to the count, before the transform: in dBZ a negative 7 gives -3.5 - 32.5 = -36.0,
    // not 29.0.
    const std::vector<Case> cases = {
        {"counts", batch::PrecisionPhysical(-1), {}, head + "NODATA_VALUE -2500\r\n-2500 12 4095 7 7 -7 "},
        {"E-01", batch::PrecisionPhysical(-1), {.physical = true}, head + "NODATA_VALUE -9999\r\n-9999 1.2 409.5 0.7 0.7 -0.7 "},
        {"E-02", batch::PrecisionPhysical(-2), {.physical = true}, head + "NODATA_VALUE -9999\r\n-9999 0.12 40.95 0.07 0.07 -0.07 "},
        {"E-03", batch::PrecisionPhysical(-3), {.physical = true}, head + "NODATA_VALUE -9999\r\n-9999 0.012 4.095 0.007 0.007 -0.007 "},
        {"E+01", batch::PrecisionPhysical(1), {.physical = true}, head + "NODATA_VALUE -9999\r\n-9999 120 40950 70 70 -70 "},
        // 1-byte reflectivities: count / 2 - 32.5 dBZ, clutter has none.
        {"dBZ", batch::ReflectivityPhysical(), {.physical = true}, head + "NODATA_VALUE -9999\r\n-9999 -9999 2015.0 -29.0 -29.0 -36.0 "},
        {"dBZ counts", batch::ReflectivityPhysical(), {}, head + "NODATA_VALUE -2500\r\n-2500 -2500 4095 7 7 -7 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        batch::Composite composite;
        // The composite holds bare pointers to the grid and the words, which this test owns and
        // must keep alive until the text is written.
        composite.geo = &geo;
        composite.words = words.data();
        composite.physical = c.physical;
        std::vector<char> buf(batch::kGridBlock);
        Blocks b;
        EXPECT_EQ(batch::WriteAsciiGrid(composite, c.options, buf.data(), Collect, &b), 0);
        EXPECT_EQ(b.text, c.text);
        // Header and cells share one block when they fit: the header is not sent out on its own.
        EXPECT_EQ(b.sizes.size(), 1u);
    }
}

// Every cell rule of the ASCII grid: the counts by both flag rules and the
// physical values of each kind of transform.
struct TextRuleCase {
    const char* what;
    batch::Physical physical;  // where the composite's own is not taken
    batch::GridOptions options;
};

// The rules under which the two writers are compared. The small-grid test fixes the exact text of
// some of them by hand; here it matters that flags, masks and transforms are covered, so a new
// rule of the writer needs a row of its own.
std::vector<TextRuleCase> TextRuleCases() {
    batch::Physical one_byte = batch::ReflectivityPhysical();
    one_byte.nan_bits = static_cast<uint16_t>(batch::kNodataBit | batch::kClutterBit);
    return {
        {"counts", batch::PrecisionPhysical(-1), {}},
        {"counts, clutter too", one_byte, {}},
        {"legacy", batch::PrecisionPhysical(-1), {.legacy_cells = true}},
        {"legacy, masked", batch::PrecisionPhysical(-1), {.mask_nodata = true, .legacy_cells = true}},
        {"E-01", batch::PrecisionPhysical(-1), {.physical = true}},
        {"E-02", batch::PrecisionPhysical(-2), {.physical = true}},
        {"E-03", batch::PrecisionPhysical(-3), {.physical = true}},
        {"E+00", batch::PrecisionPhysical(0), {.physical = true}},
        {"E+01", batch::PrecisionPhysical(1), {.physical = true}},
        {"dBZ", one_byte, {.physical = true}},
        {"classes", batch::ClassPhysical(), {.physical = true}},
    };
}

// Runs either writer with the same buffer size and sink, so that two results differ only if the
// writers do. The buffer must hold kGridBlock bytes.
std::string GridText(const batch::Composite& c, const batch::GridOptions& o, bool per_cell) {
    std::vector<char> buf(batch::kGridBlock);
    Blocks b;
    int err = per_cell ? batch::WriteAsciiGridPerCell(c, o, buf.data(), Collect, &b)
                       : batch::WriteAsciiGrid(c, o, buf.data(), Collect, &b);
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value. After an error the text so far is still returned.
    EXPECT_EQ(err, 0);
    for (size_t n : b.sizes) EXPECT_LE(n, batch::kGridBlock);
    return b.text;
}

TEST(BatchUnits, TheTableOfWordTextsWritesWhatEachCellFormattedAloneWrites) {
    // All 65 536 words in one grid of 256 x 256, in every rule.
    const batch::Georef geo{256, 256, false, "0", "0", 0, 0, batch::EarthModel::Sphere, 1, "1"};
    std::vector<uint16_t> all(65536);
    // Word w lands in cell w, so 0x29C4 is found in row 41, column 196, counted from the south.
    // The counter is a size_t because a 16-bit one would wrap to 0 and never reach 65536.
    for (size_t w = 0; w < all.size(); ++w) all[w] = static_cast<uint16_t>(w);
    const std::vector<unsigned char> words = LittleEndian(all);
    for (const TextRuleCase& r : TextRuleCases()) {
        SCOPED_TRACE(r.what);
        batch::Composite c;
        c.geo = &geo;
        c.words = words.data();
        c.physical = r.physical;
        // Without a table the comparison below would prove nothing about one. The table depends on
        // the options and the transform together, so both are passed.
        ASSERT_NE(batch::WordTexts(r.options, r.physical), nullptr) << "every rule of a real product has a table";
        EXPECT_TRUE(GridText(c, r.options, false) == GridText(c, r.options, true));
    }
    // Texts too long for the narrow entries of 8 bytes, in the wide ones.
    batch::Composite c;
    c.geo = &geo;
    c.words = words.data();
    c.physical = batch::PrecisionPhysical(3);
    // With a factor of 1000 the count 4095 becomes 4095000, and with its minus sign and the space
    // after it that is nine characters, one more than a narrow entry holds.
    const batch::WordTextTable* wide = batch::WordTexts({.physical = true}, c.physical);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->narrow, nullptr);
    EXPECT_TRUE(GridText(c, {.physical = true}, false) == GridText(c, {.physical = true}, true));

    // Every sample of the tests, with its own transform in each rule.
    Recorder samples;
    // Goes through subfolders too and leaves out the reference grids, notes and projection files.
    // Archives are unpacked by the reader, so one file may give several contents. The order of the
    // walk is not specified, so the sample numbers in the traces can differ between machines.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(REGNOLT_TEST_DATA))
        if (entry.is_regular_file() && entry.path().extension() != ".asc" && entry.path().extension() != ".md" &&
            entry.path().extension() != ".prj")
            batch::ReadInput(entry.path().string(), samples);
    int read = 0;
    for (const std::string& bytes : samples.contents) {
        batch::Composite s;
        // Samples that are refused or failed are passed over here without an error, since their
        // verdicts are not the subject; the count after the loop keeps this from hiding a general
        // breakdown.
        if (batch::ReadComposite(bytes, s).verdict != batch::Verdict::Ok || s.words == nullptr) continue;
        ++read;
        for (const TextRuleCase& r : TextRuleCases()) {
            SCOPED_TRACE(std::string(r.what) + ", sample " + std::to_string(read));
            // Takes the options of the rule but the sample's own transform, so `r.physical` plays
            // no part here.
            EXPECT_TRUE(GridText(s, r.options, false) == GridText(s, r.options, true));
        }
    }
    // With an empty or wrong folder the loop above would compare nothing and the test would still
    // pass; the lower bound prevents that.
    EXPECT_GE(read, 10) << "the samples were found and read";
}

TEST(BatchUnits, TheAsciiGridGoesOutInBlocksAndStopsAtTheFirstFailedOne) {
    const std::string bytes = Composite(batchkit::Spec{});
    batch::Composite composite;
    ASSERT_EQ(batch::ReadComposite(bytes, composite).verdict, batch::Verdict::Ok);
    std::vector<char> buf(batch::kGridBlock);
    Blocks whole;
    EXPECT_EQ(batch::WriteAsciiGrid(composite, {}, buf.data(), Collect, &whole), 0);
    EXPECT_TRUE(whole.text == batchkit::UniformGrid(7));
    // There must be a block before and a block after the one made to fail below, so the grid has
    // to fill at least three.
    ASSERT_GT(whole.sizes.size(), 2u);
    for (size_t n : whole.sizes) EXPECT_LE(n, batch::kGridBlock);

    Blocks failing;
    // Blocks count from 0, so the first is taken and the second meets ENOSPC. The writer has to
    // return that very code and not one of its own.
    failing.fail_at = 1;
    EXPECT_EQ(batch::WriteAsciiGrid(composite, {}, buf.data(), Collect, &failing), ENOSPC);
    EXPECT_EQ(failing.sizes, std::vector<size_t>{whole.sizes[0]}) << "no block after the failed one";
}

}  // namespace
