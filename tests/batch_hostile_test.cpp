// Hostile and broken inputs of regnolt-batch. Each ends as one clear line
// for that input while the rest of the batch goes on; nothing is written
// outside the output directory, and no partial or temporary file remains.
// Beside them, odd but sound streams that must still convert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <archive_entry.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>

#include "batch/input/sources.h"
#include "batch_kit.h"
#include "rtl/sys.h"

namespace {

using batchkit::Nested;
using batchkit::Composite;
using batchkit::Filter;
using batchkit::GridName;
using batchkit::Header;
using batchkit::InputName;
using batchkit::Member;
using batchkit::PrjName;
using batchkit::Tar;
using testkit::TempDir;

// The composite beside every hostile input: it must be converted all the same.
const std::string kGood = "1408030950";
// Tail of the message expected for each oversized leaf. It is built from the limit constant, so
// the cases follow when the limit changes.
const std::string kTooLarge = "larger than any composite (over " + std::to_string(batch::kMaxLeafBytes) + " bytes)";
// 128 MiB, that is 134,217,728 bytes. It has to stay above batch::kMaxLeafBytes, or the bombs
// would no longer end in kTooLarge.
constexpr size_t kBombSize = size_t{128} << 20;

// Takes the string by value, so the caller's sound copy stays intact, and inverts the lowest bit
// of one byte; `at` must be below the size. On a gzip stream, size - 8 hits the first byte of the
// CRC and size - 2 the third byte of the little-endian length, which changes that length by 65536.
std::string Flip(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// `bytes` as gzip whose 8-byte trailer starts exactly at `boundary`, the
// header padded with an extra field to get there, and its CRC flipped: the
// failed check then comes in a read of its own, with nothing to inflate.
std::string GzipWithBadCrcAt(const std::string& bytes, size_t boundary) {
    // Compresses `bytes` in one go, with zlib's default header for nullptr or with the given one.
    // It runs twice: first to learn the plain size, then with the extra field whose length follows
    // from that size.
    auto gzip = [&bytes](gz_header* head) {
        z_stream z{};
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own wrapper.
        if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
            (head != nullptr && deflateSetHeader(&z, head) != Z_OK))
            throw std::runtime_error("zlib");
        // The extra field can take 65535 bytes and its length 2 more, so 70000 spare bytes hold it
        // whether or not the bound counts it.
        std::string out(deflateBound(&z, bytes.size()) + 70000, '\0');
        // zlib's input pointer is not const by default, though deflate only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // All input and enough output are there, so a single call must reach the end of the
        // stream; any other result means the size worked out from it would be wrong.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    };
    // 10 bytes of header, the deflate data, 8 of trailer; the extra field adds 2 + its length.
    size_t plain = gzip(nullptr).size();
    // The first test keeps the unsigned subtraction from wrapping when the plain stream is already
    // too long; the second keeps the field within its 16-bit length. For a boundary of 65536, the
    // plain stream may have 7 to 65542 bytes.
    if (boundary + 18 < plain + 12 || boundary + 18 - plain - 12 > 65535) throw std::runtime_error("no room");
    // The whole stream must end 8 bytes past the boundary. With a boundary of 65536 and a plain
    // size of 5000, the field gets 60542 bytes: 5000 + 2 + 60542 = 65544, and the trailer starts
    // at 65536.
    std::string extra(boundary + 18 - plain - 12, 'x');
    // zlib keeps pointers to the header and its extra bytes until it has written them, so both
    // live here, outside the lambda.
    gz_header head{};
    head.extra = reinterpret_cast<Bytef*>(extra.data());
    head.extra_len = static_cast<uInt>(extra.size());
    head.os = 3;
    std::string out = gzip(&head);
    // The padding rests on both runs giving deflate data of the same length, so the result is
    // checked before it is used.
    if (out.size() != boundary + 8) throw std::runtime_error("trailer not at the boundary");
    // First byte of the CRC. The deflate data before it stays sound, so everything inflates and
    // only the check fails.
    out[boundary] = static_cast<char>(out[boundary] ^ 0x01);
    return out;
}

// One hostile situation: the files put beside the good composite and what the run must make of
// them.
struct Case {
    const char* what;
    // Written into the input directory and passed to the run by these names, after the good
    // composite.
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    // Without the "regnolt-batch: " prefix and in no particular order, as both sides are sorted
    // before comparing. Empty means the run must exit with 0.
    std::vector<std::string> lines;                          // what the run says of them
    // Leaves out kGood, which is expected in each case on top of these.
    std::vector<std::string> converted;                      // times converted from them
};

// Builds the table. The shared pieces come first, and the damaged inputs are cut, flipped or
// spliced from them, so each differs from a sound input only in the fault under test.
std::vector<Case> Cases() {
    // Output names are built from the time, so these differ from each other and from kGood;
    // otherwise cases would collide on a name instead of showing their own fault.
    const std::string t1 = "1408031001", t2 = "1408031002", t3 = "1408031003", t4 = "1408031004";
    const std::string c1 = Composite(t1);
    // The same two members plain and gzipped. Cut inside the second, they must still give the
    // first, since members are converted as the archive is read.
    std::string tar_of_two = Tar({{InputName(t1), c1}, {InputName(t2), Composite(t2)}});
    std::string tgz_of_two = Tar({{InputName(t1), c1}, {InputName(t2), Composite(t2)}}, Filter::Gzip);
    // Stored blocks carry the bytes as they are, so a bit flipped in the middle still inflates and
    // shows up only in the CRC. In really compressed data the same flip could break the decoding
    // itself.
    std::string stored = batchkit::Compress(c1, Filter::GzipStored);
    std::string gz = batchkit::Compress(c1, Filter::Gzip);
    // Its trailer comes after the tar's members, so a fault there is found only once t1 has been
    // read: such a case expects both a failure line and a conversion.
    std::string crc_tgz = Tar({{InputName(t1), c1}}, Filter::GzipStored);
    std::string deep_label = "deep.tar";
    // Runs kMaxNesting + 1 times, so with "deep.tar" the label names kMaxNesting + 2 archives.
    // Were the limit 2, it would read "deep.tar: inner.tar: inner.tar: inner.tar". The case pairs
    // it with a nest of exactly kMaxNesting, which must convert.
    for (int i = 0; i <= batch::kMaxNesting; ++i) deep_label += ": inner.tar";
    // Header and byte 3, where the cell data begins. Bombs start with it so that they look like a
    // composite, and c1.substr(opening.size()) gives the bare data to put behind another header.
    std::string opening = Header(t1) + '\x03';

    // Labels run from the outermost file inwards, joined by ": ", with the reason last; bytes that
    // are unfit to print appear as escapes such as \x01. The 1620000 bytes in the GP case are 900
    // x 900 cells of two bytes each.
    return {
        {"member ../x", {{"a.tar", Tar({{"../" + InputName(t1), c1}})}},
         {"a.tar: ../" + InputName(t1) + ": member name with ..: not converted"}, {}},
        {"member a/../../x", {{"a.tar", Tar({{"a/../../" + InputName(t1), c1}})}},
         {"a.tar: a/../../" + InputName(t1) + ": member name with ..: not converted"}, {}},
        {"member /abs/x", {{"a.tar", Tar({{"/abs/" + InputName(t1), c1}})}},
         {"a.tar: /abs/" + InputName(t1) + ": absolute member name: not converted"}, {}},
        {"member named with a control byte", {{"a.tar", Tar({{"raa01-rw_10000-1408031001\x01-dwd---bin", c1}})}},
         {"a.tar: raa01-rw_10000-1408031001\\x01-dwd---bin: control characters in the name: not converted"}, {}},
        {"member named with DEL", {{"a.tar", Tar({{"raa01-rw_10000-1408031001\x7f-dwd---bin", c1}})}},
         {"a.tar: raa01-rw_10000-1408031001\\x7f-dwd---bin: control characters in the name: not converted"}, {}},
        {"member named in invalid UTF-8", {{"a.tar", Tar({{"raa01-rw_10000-1408031001\xff-dwd---bin", c1}})}},
         {"a.tar: raa01-rw_10000-1408031001\\xff-dwd---bin: name is not valid UTF-8: not converted"}, {}},
        {"file named in invalid UTF-8", {{"raa01-rw_10000-1408031001\xc3(-dwd---bin", c1}},
         {"raa01-rw_10000-1408031001\\xc3(-dwd---bin: name is not valid UTF-8: not converted"}, {}},
        {"symbolic link member", {{"a.tar", Tar({{InputName(t1), "", 0, AE_IFLNK, "/etc/passwd"}})}},
         {"a.tar: " + InputName(t1) + ": not a plain file: not converted"}, {}},
        {"hard link member", {{"a.tar", Tar({{InputName(t1), c1}, {InputName(t2), "", 0, AE_IFREG, "", InputName(t1)}})}},
         {"a.tar: " + InputName(t2) + ": not a plain file: not converted"}, {t1}},
        {"device and FIFO members",
         {{"a.tar", Tar({{InputName(t1), "", 0, AE_IFCHR}, {InputName(t2), "", 0, AE_IFBLK}, {InputName(t3), "", 0, AE_IFIFO}})}},
         {"a.tar: " + InputName(t1) + ": not a plain file: not converted", "a.tar: " + InputName(t2) + ": not a plain file: not converted",
          "a.tar: " + InputName(t3) + ": not a plain file: not converted"},
         {}},
        {"gzip bomb", {{InputName(t1) + ".gz", batchkit::Bomb(opening, kBombSize, Filter::Gzip)}},
         {InputName(t1) + ".gz: " + kTooLarge}, {}},
        {"bzip2 bomb", {{InputName(t1) + ".bz2", batchkit::Bomb(opening, kBombSize, Filter::Bzip2)}},
         {InputName(t1) + ".bz2: " + kTooLarge}, {}},
        {"bomb member of a tar.gz, then a composite",
         {{"a.tar.gz", Tar({{InputName(t1), opening, kBombSize}, {InputName(t2), Composite(t2)}}, Filter::Gzip)}},
         {"a.tar.gz: " + InputName(t1) + ": " + kTooLarge}, {t2}},
        {"BY of a trillion bytes", {{InputName(t1), Header(t1, "999999999999") + '\x03' + c1.substr(opening.size())}},
         {InputName(t1) + ": truncated: " + std::to_string(c1.size() - opening.size() + Header(t1, "999999999999").size() + 1) +
          " of 999999999999 bytes"},
         {}},
        {"GP of ten billion cells", {{InputName(t1), Header(t1, "", "99999x99999") + '\x03' + c1.substr(opening.size())}},
         {InputName(t1) + ": GP 99999x99999 does not match the data: 1620000 bytes"}, {}},
        {"GP beyond any grid", {{InputName(t1), Header(t1, "", "100001x 900") + '\x03' + c1.substr(opening.size())}},
         {InputName(t1) + ": header: impossible grid GP"}, {}},
        {"no byte 3 in 1 MB", {{InputName(t1), Header(t1) + std::string(1 << 20, 'A')}},
         {InputName(t1) + ": header: no end (byte 3) within " + std::to_string(batch::kMaxHeaderBytes) + " bytes"}, {}},
        {"no byte 3 in a short file", {{InputName(t1), Header(t1)}}, {InputName(t1) + ": header: no end (byte 3)"}, {}},
        {"header longer than any composite",
         {{InputName(t1), Header(t1) + std::string(batch::kMaxLeafBytes, ' ') + '\x03' + c1.substr(opening.size())}},
         {InputName(t1) + ": " + kTooLarge}, {}},
        {"empty file", {{InputName(t1), ""}}, {InputName(t1) + ": empty file"}, {}},
        {"empty gzip stream", {{InputName(t1) + ".gz", batchkit::Compress("", Filter::Gzip)}}, {InputName(t1) + ".gz: empty file"}, {}},
        // A lost download inside an archive; other empty members are no composites.
        {"empty members named like composites",
         {{"a.tar", Tar({{InputName(t1), ""}, {"README", ""}, {InputName(t2) + ".gz", batchkit::Compress("", Filter::Gzip)},
                         {InputName(t3), Composite(t3)}})}},
         {"a.tar: " + InputName(t1) + ": empty file", "a.tar: " + InputName(t2) + ".gz: empty file"}, {t3}},
        {"gzip data that inflates but fails its CRC", {{InputName(t1) + ".gz", Flip(stored, stored.size() / 2)}},
         {InputName(t1) + ".gz: corrupt gzip stream: incorrect data check"}, {}},
        {"gzip with a wrong CRC", {{InputName(t1) + ".gz", Flip(gz, gz.size() - 8)}},
         {InputName(t1) + ".gz: corrupt gzip stream: incorrect data check"}, {}},
        // The reads of a file are 64 KiB blocks.
        {"gzip whose wrong CRC comes in a read of its own", {{InputName(t1) + ".gz", GzipWithBadCrcAt(c1, 65536)}},
         {InputName(t1) + ".gz: corrupt gzip stream: incorrect data check"}, {}},
        {"gzip with a wrong length", {{InputName(t1) + ".gz", Flip(gz, gz.size() - 2)}},
         {InputName(t1) + ".gz: corrupt gzip stream: incorrect length check"}, {}},
        {"gzip of two members, then zeros",
         {{InputName(t1) + ".gz", batchkit::Compress(c1.substr(0, 800000), Filter::Gzip) +
                                      batchkit::Compress(c1.substr(800000), Filter::Gzip) + std::string(5000, '\0')}},
         {}, {t1}},
        {"gzip cut in the middle", {{InputName(t1) + ".gz", gz.substr(0, gz.size() / 2)}},
         {InputName(t1) + ".gz: cut short: truncated gzip input"}, {}},
        {"tar.gz whose CRC fails after its members", {{"a.tar.gz", Flip(crc_tgz, crc_tgz.size() - 8)}},
         {"a.tar.gz: corrupt gzip stream: incorrect data check"}, {t1}},
        // The streaming inflate's check of the length, told apart from the CRC's.
        {"tar.gz whose length fails after its members", {{"a.tar.gz", Flip(crc_tgz, crc_tgz.size() - 2)}},
         {"a.tar.gz: corrupt gzip stream: incorrect length check"}, {t1}},
        {"tar cut in the second member", {{"a.tar", tar_of_two.substr(0, 512 + 1620512 + 512 + 800000)}},
         {"a.tar: " + InputName(t2) + ": cut short: Truncated tar archive"}, {t1}},
        {"tar.gz cut in the second member", {{"a.tar.gz", tgz_of_two.substr(0, tgz_of_two.size() * 3 / 4)}},
         {"a.tar.gz: " + InputName(t2) + ": cut short: truncated gzip input"}, {t1}},
        // Members are named by their base name: the later one of two in a tar fails.
        {"two members of one tar with one base name",
         {{"a.tar", Tar({{"a/" + InputName(t1), c1}, {"b/" + InputName(t1), Composite(t1, 9)}})}},
         {"a.tar: b/" + InputName(t1) + ": same output as a.tar: a/" + InputName(t1)}, {t1}},
        {"tars nested too deep", {{"deep.tar", Nested(batch::kMaxNesting + 2, t1)}, {"nest.tar", Nested(batch::kMaxNesting, t2)}},
         {deep_label + ": archives nested too deep"}, {t2}},
        // The compressed members of a plain tar are inflated by workers of their
        // own (-j 2): a damaged one fails alone, the others before and after it convert.
        {"tar of .tar.gz, one cut inside",
         {{"month.tar", Tar({{"d1.tar.gz", Tar({{InputName(t3), Composite(t3)}}, Filter::Gzip)},
                             {"d2.tar.gz", tgz_of_two.substr(0, tgz_of_two.size() * 3 / 4)},
                             {"d3.tar.gz", Tar({{InputName(t4), Composite(t4)}}, Filter::Gzip)}})}},
         {"month.tar: d2.tar.gz: " + InputName(t2) + ": cut short: truncated gzip input"}, {t1, t3, t4}},
        {"tar of .tar.gz, one failing its CRC after its members",
         {{"month.tar", Tar({{"d1.tar.gz", Tar({{InputName(t2), Composite(t2)}}, Filter::Gzip)},
                             {"d2.tar.gz", Flip(crc_tgz, crc_tgz.size() - 8)},
                             {"d3.tar.gz", Tar({{InputName(t3), Composite(t3)}}, Filter::Gzip)}})}},
         {"month.tar: d2.tar.gz: corrupt gzip stream: incorrect data check"}, {t1, t2, t3}},
        {"tar of .gz, one failing its CRC",
         {{"day.tar", Tar({{InputName(t1) + ".gz", gz},
                           {InputName(t2) + ".gz", Flip(batchkit::Compress(Composite(t2), Filter::Gzip),
                                                        batchkit::Compress(Composite(t2), Filter::Gzip).size() - 8)},
                           {InputName(t3) + ".gz", batchkit::Compress(Composite(t3), Filter::Gzip)}})}},
         {"day.tar: " + InputName(t2) + ".gz: corrupt gzip stream: incorrect data check"}, {t1, t3}},
        {"tar of daily tars of .gz, one failing its CRC",
         {{"month.tar", Tar({{"d1.tar", Tar({{InputName(t1) + ".gz", gz},
                                             {InputName(t2) + ".gz", Flip(batchkit::Compress(Composite(t2), Filter::Gzip),
                                                                          batchkit::Compress(Composite(t2), Filter::Gzip).size() - 8)}})},
                             {"d2.tar", Tar({{InputName(t3) + ".gz", batchkit::Compress(Composite(t3), Filter::Gzip)}})}})}},
         {"month.tar: d1.tar: " + InputName(t2) + ".gz: corrupt gzip stream: incorrect data check"}, {t1, t3}},
    };
}

// Runs the program once per case, in a fresh directory, and checks five things: exit code,
// messages, counts, outputs, and that nothing else has appeared.
TEST(BatchHostile, EachInputFailsAloneAndNothingStrayIsWritten) {
    std::string good_gz = batchkit::Compress(Composite(kGood), Filter::Gzip);
    // What each output must hold, byte for byte. The later of the two members with one base name
    // is made with 9 instead, so its cells would show if it replaced the first.
    const std::string grid = batchkit::UniformGrid(7), prj = batchkit::SpherePrj();
    for (const Case& c : Cases()) {
        TempDir root;
        std::string in = root / "in";
        mkdir(in.c_str(), 0755);
        // Relative to the run's working directory `in`, so the outputs land in root/out, beside
        // the inputs and not among them.
        std::vector<std::string> args = {"--counts", "-j", "2", "-o", "../out"};
        // Serves twice: as the arguments of the run and, later, as the full list of files that may
        // be in `in`.
        std::vector<std::string> inputs = {InputName(kGood) + ".gz"};
        testkit::WriteFile(in + "/" + inputs[0], good_gz);
        for (const auto& [name, content] : c.files) {
            testkit::WriteFile(in + "/" + name, content);
            inputs.push_back(name);
        }
        args.insert(args.end(), inputs.begin(), inputs.end());
        auto r = batchkit::Run(args, {.cwd = in});

        EXPECT_EQ(r.exit_code, c.lines.empty() ? 0 : 1) << c.what << "\n" << r.err;
        std::vector<std::string> lines = batchkit::Lines(r.err), expected;
        batchkit::Summary summary = batchkit::ParseSummary(r.err);
        // Must come before the pop_back below, which needs at least the summary line to be there.
        // Being an ASSERT, it also ends the test for the remaining cases.
        ASSERT_TRUE(summary.found) << c.what << "\n" << r.err;
        // The summary is the last line and is checked by its counts; the rest must be exactly the
        // case's messages.
        lines.pop_back();
        for (const std::string& line : c.lines) expected.push_back("regnolt-batch: " + line);
        // Two workers may report in either order, so only the set of lines counts, including how
        // often each occurs.
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected) << c.what;
        // The 1 is the good composite.
        EXPECT_EQ(summary.converted, static_cast<long>(1 + c.converted.size())) << c.what << ": " << r.err;
        // A message stands for either a refusal or a failure, and the case does not say which, so
        // the two counts are checked by their sum. With three lines of which the summary calls two
        // refused, one must have failed.
        EXPECT_EQ(summary.failed, static_cast<long>(c.lines.size()) - summary.refused) << c.what << ": " << r.err;

        // The good composite and what the case converts, whole; nothing else anywhere.
        std::vector<std::string> outputs = {GridName(kGood), PrjName(kGood)};
        // Each converted time gives two files, the grid and its .prj.
        for (const std::string& t : c.converted) outputs.insert(outputs.end(), {GridName(t), PrjName(t)});
        std::sort(outputs.begin(), outputs.end());
        EXPECT_EQ(batchkit::Tree(root / "out"), outputs) << c.what;
        // Searches the whole root, so a hidden temporary file left beside the inputs is found as
        // well.
        EXPECT_EQ(batchkit::HiddenFiles(root.path()), std::vector<std::string>{}) << c.what;
        // Compared inside EXPECT_TRUE, so that a mismatch prints the case and file name and not
        // two whole grids.
        for (const std::string& name : outputs)
            EXPECT_TRUE(testkit::ReadFile(root / "out/" + name) == (name.ends_with(".prj") ? prj : grid)) << c.what << ": " << name;
        // The run must neither remove an input nor leave anything next to one.
        std::sort(inputs.begin(), inputs.end());
        EXPECT_EQ(batchkit::Tree(in), inputs) << c.what;
        // A member named ../x, written as named under root/out, would turn up here.
        EXPECT_EQ(root.Names(), (std::vector<std::string>{"in", "out"})) << c.what;
        // Would exist if the member with the absolute name had been written as named. The check
        // needs a machine that has no /abs of its own.
        EXPECT_NE(access("/abs", F_OK), 0) << c.what;
    }
}

}  // namespace

// Measures the run's peak memory on three bombs: a gzip file, a bzip2 file and a member of a
// tar.gz. With no sound input beside them, nothing may be converted.
TEST(BatchHostile, BombsAreRefusedInBoundedMemory) {
    // Inflated whole, any of them would take more than twice what the run may.
    constexpr size_t kHuge = size_t{256} << 20;
    const std::string t1 = "1408031001", opening = Header(t1) + '\x03';
    TempDir root;
    testkit::WriteFile(root / "a.gz", batchkit::Bomb(opening, kHuge, Filter::Gzip));
    testkit::WriteFile(root / "b.bz2", batchkit::Bomb(opening, kHuge, Filter::Bzip2));
    testkit::WriteFile(root / "c.tar.gz", Tar({{InputName(t1), opening, kHuge}}, Filter::Gzip));
    auto r = batchkit::Run({"--counts", "-j", "2", "-o", root / "out", root / "a.gz", root / "b.bz2", root / "c.tar.gz"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(batchkit::ParseSummary(r.err).Counts(), "0 converted, 0 skipped as up to date, 0 refused, 3 failed") << r.err;
    // One line for each of the three failures and one for the summary.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    // A stream is read up to the largest composite, one per worker (-j 2).
    // Measured in the plain build: a sanitizer's shadow memory and
    // quarantine come on top and say nothing of the program's own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(r.max_rss_kb, 2 * batch::kMaxLeafBytes / 1024 + 32 * 1024);
#endif
    // The refusal comes after the opening of the stream has been read, so this also shows that no
    // output was begun and left behind.
    EXPECT_EQ(batchkit::Tree(root / "out"), std::vector<std::string>{});
}

namespace {

// What ReadInput and ReadMemory hand over: each leaf's content, and the
// failures.
class Recording : public batch::LeafHandler {
public:
    // Each entry starts with the leaf's label, so one comparison covers name and content together.
    std::vector<std::string> contents, failures;
    // Accepts each leaf, so that its content is handed over.
    bool Start(const batch::LeafName&) override { return true; }
    void Content(const batch::LeafName& leaf, batch::LeafData& data) override {
        // Puts `more` into the text, so a leaf cut off at the bound cannot pass for a whole one.
        // The explicit size is needed because cell data may contain zero bytes.
        contents.push_back(leaf.label + (data.more ? " (more)" : "") + ": " + std::string(data.bytes.get(), data.size));
    }
    void Failure(const std::string& label, const std::string& reason) override { failures.push_back(label + ": " + reason); }
    // Kept in the same list as failures, so a test that expects none also notices a refusal.
    void Refusal(const std::string& label, const std::string& reason) override { failures.push_back(label + ": " + reason); }
    bool Stopped() override { return false; }
    // As large as the largest content a leaf may hand over, which the oversized streams below fill
    // completely.
    std::unique_ptr<char[]> Buffer() override { return std::make_unique<char[]>(batch::kMaxLeafBytes); }
    void BytesIn(size_t) override {}
};

}  // namespace

// An input whose kind and size cannot be learnt fails with the reason;
// nothing of it is read.
TEST(BatchHostile, AnInputThatCannotBeStatedFails) {
    // The file itself is a sound composite, so the failing call is the only reason for it not to
    // be read.
    TempDir root;
    testkit::WriteFile(root / "a", Composite("1408031000"));
    // Replaces the program's fstat for the whole process, which works because ReadInput runs
    // inside the test and not as a separate program.
    rtl::sys::calls.fstat = [](int, struct stat*) {
        errno = EIO;
        return -1;
    };
    Recording r;
    batch::ReadInput(root / "a", r);
    // Comes before the checks, so the real call is back in place for the tests that follow,
    // whatever these find.
    rtl::sys::Reset();
    EXPECT_EQ(r.failures, std::vector<std::string>{root / "a" + ": " + std::strerror(EIO)});
    EXPECT_TRUE(r.contents.empty());
}

// Gzip streams as a leaf's content: whole or in several members, damaged in
// their CRC or length field, cut, lying about their length, or larger than
// any composite. The damaged ones fail, the others give exactly their bytes.
TEST(BatchHostile, GzipStreamsGiveTheirBytesOrFail) {
    // The second grid has other cells, so members swapped, dropped or read twice would change the
    // joined content.
    const std::string grid = Composite("1408031000"), other = Composite("1408031005", 9);
    const std::string gz = batchkit::Compress(grid, Filter::Gzip);
    // Overwrites four bytes with v in little-endian order, starting from_end bytes before the end:
    // 8 for the CRC, 4 for the length. A length of 100 is written as the bytes 100, 0, 0, 0.
    auto with = [](std::string s, size_t from_end, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[s.size() - from_end + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // Reads the CRC back in the same byte order, so that crc(gz) ^ 1 is sure to differ from the
    // right value.
    auto crc = [&](const std::string& s) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[s.size() - 8 + i])) << (8 * i);
        return v;
    };
    // The zeros alone reach the bound, so with the header and byte 3 in front the content is
    // certain to exceed it.
    const std::string big_grid = Header("1408031000") + '\x03' + std::string(batch::kMaxLeafBytes, '\0');
    const std::string big = batchkit::Compress(big_grid, Filter::Gzip);
    // The gzip length field has 32 bits; the cases set it just below, above and far beyond this
    // true size.
    const auto size = static_cast<uint32_t>(grid.size());
    struct Case {
        const char* what;
        std::string bytes;
        std::string content;  // "" for a failure
        std::string failure;
    } cases[] = {
        {"one member", gz, grid, ""},
        {"two members", gz + batchkit::Compress(other, Filter::Gzip), grid + other, ""},
        {"trailing bytes that start no member", gz + "trailing", grid, ""},
        {"a wrong CRC", with(gz, 8, crc(gz) ^ 1), "", "corrupt gzip stream"},
        {"a length field one short", with(gz, 4, size - 1), "", "corrupt gzip stream"},
        {"a length field larger", with(gz, 4, size + 1000), "", "corrupt gzip stream"},
        {"a length field beyond any composite", with(gz, 4, 0xFFFFFFFF), "", "corrupt gzip stream"},
        {"cut short", gz.substr(0, gz.size() - 100), "", "truncated gzip input"},
        {"a second member damaged", gz + with(batchkit::Compress(other, Filter::Gzip), 8, 0), "", "corrupt gzip stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recording r;
        // Reads from memory under a made-up name, which then appears as the label in the results.
        batch::ReadMemory("x.gz", c.bytes, r);
        if (c.failure.empty()) {
            EXPECT_EQ(r.failures, std::vector<std::string>{});
            ASSERT_EQ(r.contents.size(), 1u);
            // The exact prefix also rules out " (more)", so the content must have been handed over
            // as complete.
            EXPECT_TRUE(r.contents[0] == "x.gz: " + c.content);
        } else {
            // A damaged stream is reported once, even where a sound member comes before the
            // damaged one.
            ASSERT_EQ(r.failures.size(), 1u);
            // Only the kind of failure is fixed here; the label and zlib's detail around it may
            // vary.
            EXPECT_NE(r.failures[0].find(c.failure), std::string::npos) << r.failures[0];
        }
    }
    // Larger than any composite, also when its length field says it is small:
    // read up to the bound, and told so.
    for (const std::string& s : {big, with(big, 4, 100)}) {
        Recording r;
        batch::ReadMemory("x.gz", s, r);
        // Too large is no failure at this level: the handler is told by `more`. The false length
        // of 100 raises none either, as reading stops at the bound, before the trailer.
        EXPECT_EQ(r.failures, std::vector<std::string>{});
        ASSERT_EQ(r.contents.size(), 1u);
        // The label's prefix plus exactly the bound, neither a byte less nor one beyond it.
        EXPECT_EQ(r.contents[0].size(), std::string("x.gz (more): ").size() + batch::kMaxLeafBytes);
        // The prefix has 13 characters, and 7 of the header make 20: enough to show that the
        // content begins at the stream's start.
        EXPECT_TRUE(r.contents[0].compare(0, 20, "x.gz (more): " + big_grid.substr(0, 7)) == 0);
    }
}
