// The conversion end to end: composites in, grids out, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testkit.h"

namespace {

using testkit::AfterProgress;
using testkit::kAnswers;
using testkit::kGridHeader;
using testkit::kInputName;
using testkit::kOutputName;
using testkit::RunProgram;
using testkit::TempDir;

const std::string kData = REGNOLT_TEST_DATA;

// Writes the input and runs the program in the same directory. An older output or a special file
// has to be in place before the call, and the caller inspects `dir` afterwards.
testkit::Result Convert(const TempDir& dir, const std::string& composite) {
    testkit::WriteFile(dir / kInputName, composite);
    return RunProgram({.input = kAnswers, .cwd = dir.path()});
}

// Opens `fifo` for writing once a reader has it open, writes `data` and
// closes it. Gives up when child `pid` ends first or nothing moves for 10 s;
// returns whether all of `data` went in.
bool FeedFifo(const std::string& fifo, const std::string& data, pid_t pid) {
    // A reader gone early must not end the test with SIGPIPE.
    struct sigaction ignore = {}, old = {};
    // With the signal ignored, a write to a FIFO without a reader fails with EPIPE instead, which
    // ends the write loop below. The former handling is put back before returning, because it
    // applies to the whole test process.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    int w = -1;
    for (int waited = 0; w < 0 && waited < 10000 && !testkit::Ended(pid); waited += 5) {
        // A non-blocking open for writing fails as long as no reader has the FIFO open, hence the
        // retry every 5 ms. A blocking open would hang the test if the child never got that far.
        w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) usleep(5000);
    }
    size_t done = 0;
    for (int idle = 0; w >= 0 && done < data.size() && idle < 10000;) {
        // The descriptor is non-blocking, so a write may take only part of the data; `done` marks
        // where the next one goes on.
        ssize_t n = write(w, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            idle = 0;
            continue;
        }
        // EAGAIN only means that the pipe is full, so the loop waits for room. Any other error is
        // final.
        if (n < 0 && errno != EAGAIN) break;
        pollfd p = {w, POLLOUT, 0};
        // Poll returns 0 only when its 100 ms pass without room, so a hundred such waits in a row
        // make the 10 s. Progress sets the count back, and a slow reader is not given up.
        if (poll(&p, 1, 100) == 0) idle += 100;
    }
    // Closing is what gives the reader its end of file. With empty `data` the write loop never
    // runs, and the reader just sees an open followed by a close.
    if (w >= 0) close(w);
    sigaction(SIGPIPE, &old, nullptr);
    // `w` keeps its number after the close, so it still tells whether the open succeeded.
    return w >= 0 && done == data.size();
}

// Waits (at most 10 s) until process `pid` is blocked in an open; whether it
// was seen so. The kernel names the wait for a FIFO's writer in wchan; where
// wchan tells nothing, an open call that lasts 100 ms counts.
bool WaitsInOpen(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    for (int waited = 0, in_open = 0; waited < 10000 && !testkit::Ended(pid); waited += 5) {
        if (testkit::ReadFile(proc + "wchan") == "wait_for_partner") return true;
        long call = -1;
        // The first field of this file is the number of the system call the process is blocked in.
        // A running process shows a word there instead, which does not give the number of openat
        // and so resets the count below.
        std::istringstream(testkit::ReadFile(proc + "syscall")) >> call;
        // Each turn stands for 5 ms, so twenty sightings in a row reach the 100 ms. One turn
        // outside the call starts the count again, which keeps short opens of other files from
        // being taken for the wait.
        in_open = call == SYS_openat ? in_open + 5 : 0;
        if (in_open >= 100) return true;
        usleep(5000);
    }
    return false;
}

// The values of a grid file, in file order.
std::vector<std::string> Values(const std::string& grid) {
    // Each value ends at a space, the last one included, so "7 7 " gives two values. Text after
    // the last space would be dropped, and callers therefore check the count before they index.
    std::vector<std::string> values;
    for (size_t p = kGridHeader.size(), q; (q = grid.find(' ', p)) != std::string::npos; p = q + 1)
        values.push_back(grid.substr(p, q - p));
    return values;
}

TEST(Conversion, GivesTheExpectedGridOfRealComposites) {
    for (const char* stem : {"1408102050", "1408030950"}) {
        TempDir dir;
        std::string in = std::string("raa01-ry_10000-") + stem + "-dwd---bin";
        std::string out = std::string("raa01-ry_10000-") + stem + "-dwd---asc.asc";
        testkit::WriteFile(dir / in, testkit::ReadFile(kData + "/" + in));
        std::string s = stem;
        // The stem holds the answers as pairs of digits: 1408102050 is answered as 14, 08, 10, 20
        // and 50.
        auto r = RunProgram({.input = testkit::Answers(s.substr(0, 2), s.substr(2, 2), s.substr(4, 2), s.substr(6, 2), s.substr(8, 2)),
                             .cwd = dir.path()});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole grids.
        EXPECT_TRUE(testkit::ReadFile(dir / out) == testkit::ReadFile(kData + "/" + out)) << stem;
        // The listing must match exactly, so a leftover temporary file fails the test as well.
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{out, in}));
    }
}

TEST(Conversion, DecodesEachKindOfPixelWord) {
    const struct {
        uint16_t word;
        const char* value;
    } cases[] = {
        {0x29C4, "-2500"}, {0x0FFF, "4095"}, {0x1FFF, "4095"}, {0x1005, "5"}, {0x2FFF, "-4095"},
        {0x2001, "-1"},    {0x2000, "0"},    {0x8123, "-291"}, {0x8001, "-1"}, {0x4010, "0"},
        {0x3001, "0"},     {0xA000, "0"},    {0xF123, "0"},
    };
    TempDir dir;
    // Word k of the table at cell (k + 1, 900), the first values written.
    auto r = Convert(dir, testkit::Composite("RY", [&](int k) {
        // The composite runs from south to north, so row 899 is the last in the pixel block but
        // the first in the grid. Its columns 0 to 12 therefore come back as values[0] to
        // values[12].
        int row = k / 900, col = k % 900;
        return row == 899 && col < 13 ? cases[col].word : uint16_t{0};
    }));
    ASSERT_EQ(r.exit_code, 0);
    auto values = Values(testkit::ReadFile(dir / kOutputName));
    // An ASSERT, because the lines below index into the vector. 810000 is 900 rows of 900 cells.
    ASSERT_EQ(values.size(), 810000u);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(values[i], cases[i].value) << std::hex << cases[i].word;
}

TEST(Conversion, WritesTheNorthernRowFirst) {
    TempDir dir;
    // Each word holds its column and, in the flags, nothing; rows 1 and 2
    // and the northern two get marks of their own.
    auto r = Convert(dir, testkit::Composite("RY", [](int k) {
        // The marks reach 2900 at most, which fits into twelve bits, so no mark touches the flags
        // and each word decodes to itself.
        int x = k % 900 + 1, y = k / 900 + 1;
        if (y == 900) return static_cast<uint16_t>(x);
        if (y == 899) return static_cast<uint16_t>(1000 + x);
        if (y == 1) return static_cast<uint16_t>(2000 + x);
        return uint16_t{0};
    }));
    ASSERT_EQ(r.exit_code, 0);
    auto values = Values(testkit::ReadFile(dir / kOutputName));
    ASSERT_EQ(values.size(), 810000u);
    // Cell [x, y] stands at index (900 - y) * 900 + x - 1. For [1, 899] that is 900, and for [1,
    // 1] it is 899 * 900 = 809100.
    EXPECT_EQ(values[0], "1");        // [1, 900]
    EXPECT_EQ(values[899], "900");    // [900, 900]
    EXPECT_EQ(values[900], "1001");   // [1, 899]
    EXPECT_EQ(values[809100], "2001");  // [1, 1]
    EXPECT_EQ(values[809999], "2900");  // [900, 1]
}

TEST(Conversion, GivesTheGridSizesOfUniformComposites) {
    const struct {
        uint16_t word;
        // The size is the 96-byte header plus 810000 times the length of the value with its space:
        // two bytes for "0 " give 1620096, six for "-2500 " give 4860096. The word 0x2000 is a
        // negative zero and must come out without a minus sign.
        size_t size;
        const char* value;
    } cases[] = {{0x0000, 1620096, "0 "}, {0x29C4, 4860096, "-2500 "}, {0x2000, 1620096, "0 "}};
    for (const auto& c : cases) {
        TempDir dir;
        auto r = Convert(dir, testkit::UniformComposite(c.word));
        ASSERT_EQ(r.exit_code, 0);
        std::string grid = testkit::ReadFile(dir / kOutputName);
        EXPECT_EQ(grid.size(), c.size);
        EXPECT_EQ(grid.substr(0, 96), kGridHeader);
        EXPECT_EQ(grid.substr(96, strlen(c.value)), c.value);
        // The values form one single line: no line break follows the header, and the file ends
        // with the space of the last value.
        EXPECT_FALSE(testkit::HasCrLfAfter(grid, 96));
        EXPECT_EQ(grid.back(), ' ');
    }
}

TEST(Conversion, ReadsWhereverTheFirstByte3Is) {
    // Cuts off the eight bytes "RY test" and byte 3, leaving 810000 words of two bytes. The word
    // 0x0007 contains no byte 3, so the header's end is the one each case puts in front.
    std::string pixels = testkit::UniformComposite(0x0007).substr(8);  // 1 620 000 bytes
    const struct {
        const char* what;
        std::string composite;
        // The echo is the header up to and including its byte 3.
        std::string echo;
    } cases[] = {
        {"first byte 3", "\x03" + pixels, "\x03"},
        {"trailing bytes ignored", "RY header\x03" + pixels + "garbage\x03", "RY header\x03"},
        {"a header of any text", std::string("x\x01\x7F\x03") + pixels, "x\x01\x7F\x03"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto r = Convert(dir, c.composite);
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(AfterProgress(r.out), c.echo) << c.what;
        std::string grid = testkit::ReadFile(dir / kOutputName);
        EXPECT_EQ(grid.size(), 96u + 810000u * 2) << c.what;
        EXPECT_EQ(grid.substr(96, 4), "7 7 ") << c.what;
    }
}

TEST(Conversion, FailsOnAShortInputAndKeepsTheOlderOutput) {
    // The full composite has 1620008 bytes: the 8-byte header and the pixel block. One byte less
    // already has to fail, and so does a file that ends before any byte 3.
    std::string full = testkit::UniformComposite(0x0001);
    const struct {
        const char* what;
        std::string composite;
        std::string console;
    } cases[] = {
        {"empty file", "", ""},
        {"no byte 3", "RY without end", "RY without end"},
        {"only the header", "RY\x03", "RY\x03"},
        {"pixel block one byte short", full.substr(0, full.size() - 1), "RY test\x03"},
        {"half the pixel block", full.substr(0, full.size() / 2), "RY test\x03"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testkit::WriteFile(dir / kOutputName, "older grid");
        auto r = Convert(dir, c.composite);
        // What was read of the header is echoed before the error, even when its end is missing.
        // The empty file has nothing to echo and shows the error alone.
        EXPECT_EQ(AfterProgress(r.out), c.console + "EInOutError: Versuch hinter dem Dateiende zu lesen\r\n") << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_EQ(testkit::ReadFile(dir / kOutputName), "older grid") << c.what;
        // Besides the older content, the exact listing shows that the failed run left no
        // half-written file behind.
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{kOutputName, kInputName})) << c.what;
    }
}

TEST(Conversion, RefusesAnOutputThatMayNotBeReplaced) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> make;
    } cases[] = {
        {"read-only file", [](const TempDir& d) { testkit::WriteFile(d / kOutputName, "older grid"); chmod((d / kOutputName).c_str(), 0444); }},
        {"directory", [](const TempDir& d) { mkdir((d / kOutputName).c_str(), 0755); testkit::WriteFile(d / kOutputName + "/inside", "older grid"); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir);
        auto r = Convert(dir, testkit::UniformComposite(0));
        // No header echo stands before the error although the input is complete, so the refusal
        // comes before the header is shown.
        EXPECT_EQ(AfterProgress(r.out), "EInOutError: Dateizugriff verweigert\r\n") << c.what;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{kOutputName, kInputName})) << c.what;
    }
    // The loop looks only at names, since a directory has no content to compare. This run shows
    // that the read-only file also keeps its text.
    TempDir dir;
    testkit::WriteFile(dir / kOutputName, "older grid");
    chmod((dir / kOutputName).c_str(), 0444);
    Convert(dir, testkit::UniformComposite(0));
    EXPECT_EQ(testkit::ReadFile(dir / kOutputName), "older grid");
}

TEST(Conversion, ReplacesAnOlderOutputWholeWithNormalPermissions) {
    TempDir dir;
    // Longer than the new grid of 1620096 bytes, so writing over it without cutting it off would
    // leave a tail and the wrong size.
    testkit::WriteFile(dir / kOutputName, std::string(5000000, 'x'));
    // The new file must not take over this mode: 0644 is expected below.
    chmod((dir / kOutputName).c_str(), 0600);
    testkit::WriteFile(dir / "target", "not mine");
    TempDir other;
    // In `other` the output name is a symbolic link into the first directory. The link itself has
    // to be replaced; writing through it would destroy "target".
    symlink((dir / "target").c_str(), (other / kOutputName).c_str());
    for (const TempDir* d : {&dir, &other}) {
        // The child inherits the mask, so a file created with 0666 ends up as 0666 & ~022 = 0644.
        // The mask belongs to the whole test process and is restored right after the run.
        mode_t old = umask(022);
        auto r = Convert(*d, testkit::UniformComposite(0));
        umask(old);
        ASSERT_EQ(r.exit_code, 0);
        struct stat st;
        // Uses lstat and not stat, as stat would follow a link that was left in place and report a
        // regular file.
        ASSERT_EQ(lstat((*d / kOutputName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_size, 1620096);
    }
    EXPECT_EQ(testkit::ReadFile(dir / "target"), "not mine");
}

// An older output that is another name of the input itself: replacing it
// must not touch the input before (or after) it is read.
TEST(Conversion, ReplacesAnOutputThatIsALinkToTheInput) {
    TempDir dir;
    std::string input = testkit::UniformComposite(0x0102);
    testkit::WriteFile(dir / kInputName, input);
    // Both names now lead to the same file. Opening the output for writing in place would truncate
    // the input, so only a new file put under the output's name passes.
    ASSERT_EQ(link((dir / kInputName).c_str(), (dir / kOutputName).c_str()), 0);
    auto r = RunProgram({.input = kAnswers, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(testkit::ReadFile(dir / kInputName) == input);
    // 0x0102 is 258, which shows that the pixels were read from the undamaged input.
    EXPECT_EQ(Values(testkit::ReadFile(dir / kOutputName))[0], "258");
}

TEST(Conversion, EchoesHeaderBytesAsLatin1Characters) {
    // As a Latin-1 character 0xE4 is U+00E4, so a UTF-8 console gets the two bytes C3 A4 and an
    // ISO 8859-1 console the single byte E4.
    std::string header = "RY \xE4\xFF\x80";
    const struct {
        const char* locale;
        std::string echo;
    } cases[] = {
        {"C.UTF-8", "RY \xC3\xA4\xC3\xBF\xC2\x80\x03"},
        {"de_DE.ISO-8859-1", "RY \xE4\xFF\x80\x03"},
    };
    std::string missing;
    for (const auto& c : cases) {
        // Creating the locale only tests whether the system has it. A missing one is noted and
        // passed over, so that the others are still checked before the test reports itself as
        // skipped.
        locale_t l = newlocale(LC_ALL_MASK, c.locale, nullptr);
        if (l == nullptr) {
            missing += std::string(" ") + c.locale;
            continue;
        }
        freelocale(l);
        TempDir dir;
        testkit::WriteFile(dir / kInputName, testkit::Composite(header, [](int) { return uint16_t{0}; }));
        auto r = RunProgram({.input = kAnswers, .cwd = dir.path(), .locale = c.locale});
        EXPECT_EQ(AfterProgress(r.out), c.echo) << c.locale;
    }
    if (!missing.empty()) GTEST_SKIP() << "locale not generated:" << missing;
}

// The eight bytes where ISO 8859-15 has other characters than ISO 8859-1:
// each is still the header's Latin-1 character, which ISO 8859-15 lacks.
TEST(Conversion, EchoesTheBytesWhereLatin1AndLatin9DifferByLocale) {
    const char* const locales[] = {"C.UTF-8", "de_DE.ISO-8859-1", "de_DE.ISO-8859-15"};
    const struct {
        unsigned char byte;
        const char* shown[3];  // in each of `locales`
    } cases[] = {
        {0xA4, {"\xC2\xA4", "\xA4", "?"}},  // currency sign; euro sign in Latin-9
        {0xA6, {"\xC2\xA6", "\xA6", "?"}},  // broken bar; S with caron
        {0xA8, {"\xC2\xA8", "\xA8", "?"}},  // diaeresis; s with caron
        {0xB4, {"\xC2\xB4", "\xB4", "?"}},  // acute accent; Z with caron
        {0xB8, {"\xC2\xB8", "\xB8", "?"}},  // cedilla; z with caron
        {0xBC, {"\xC2\xBC", "\xBC", "?"}},  // one quarter; OE
        {0xBD, {"\xC2\xBD", "\xBD", "?"}},  // one half; oe
        {0xBE, {"\xC2\xBE", "\xBE", "?"}},  // three quarters; Y with diaeresis
    };
    // All the bytes go into one header, so a single run for each locale covers the whole table.
    // `echo[i]` grows in step and holds what locale i must show.
    std::string header = "RY ";
    std::string echo[3] = {"RY ", "RY ", "RY "};
    for (const auto& c : cases) {
        header += static_cast<char>(c.byte);
        for (int i = 0; i < 3; ++i) echo[i] += c.shown[i];
    }
    std::string missing;
    for (int i = 0; i < 3; ++i) {
        if (!testkit::HaveLocale(locales[i])) {
            missing += std::string(" ") + locales[i];
            continue;
        }
        TempDir dir;
        testkit::WriteFile(dir / kInputName, testkit::Composite(header, [](int) { return uint16_t{0}; }));
        auto r = RunProgram({.input = kAnswers, .cwd = dir.path(), .locale = locales[i]});
        EXPECT_EQ(AfterProgress(r.out), echo[i] + "\x03") << locales[i];
        EXPECT_EQ(r.exit_code, 0) << locales[i];
    }
    // Comes after the loop, so the locales that are present have been tested by then.
    if (!missing.empty()) GTEST_SKIP() << "locale not generated:" << missing;
}

TEST(Conversion, ReadsAReadOnlyInputAndAFifo) {
    // A real composite with its known grid, so that the runs below can be compared byte for byte
    // and not just by size.
    const std::string composite = testkit::ReadFile(kData + "/" + kInputName);
    const std::string grid = testkit::ReadFile(kData + "/" + kOutputName);
    TempDir dir;
    testkit::WriteFile(dir / kInputName, composite);
    chmod((dir / kInputName).c_str(), 0444);
    auto r = RunProgram({.input = kAnswers, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(testkit::ReadFile(dir / kOutputName) == grid);

    // The writer starts 200 ms into the run, while the program waits for it
    // in the open. One that writes nothing leaves an empty file.
    const struct {
        const char* what;
        std::string data;
        int exit_code;
        std::string console;  // after the progress lines
        // When the writer sends nothing the run fails, and the FIFO must then be the only name in
        // the directory.
        std::vector<std::string> names;
    } cases[] = {
        {"a composite", composite, 0, composite.substr(0, composite.find('\x03') + 1), {kOutputName, kInputName}},
        {"nothing", "", 1, "EInOutError: Versuch hinter dem Dateiende zu lesen\r\n", {kInputName}},
    };
    for (const auto& c : cases) {
        TempDir fifo_dir;
        ASSERT_EQ(mkfifo((fifo_dir / kInputName).c_str(), 0644), 0);
        bool fed = false;
        testkit::Options o{.input = kAnswers, .cwd = fifo_dir.path()};
        // Called with the child's process number while the child runs. It refers to `fed` and `c`,
        // which both outlive the call of RunProgram below.
        o.while_running = [&](pid_t pid) {
            usleep(200000);
            fed = FeedFifo(fifo_dir / kInputName, c.data, pid);
        };
        // More than the 200 ms sleep and the two 10 s limits of FeedFifo together, so a stalled
        // transfer is given up there first and shows as `fed` being false.
        o.time_limit_ms = 30000;
        r = RunProgram(o);
        EXPECT_TRUE(fed) << c.what;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(AfterProgress(r.out), c.console) << c.what;
        EXPECT_EQ(fifo_dir.Names(), c.names) << c.what;
        if (c.exit_code == 0) {
            EXPECT_TRUE(testkit::ReadFile(fifo_dir / kOutputName) == grid) << c.what;
        }
    }
}

// Nothing of the output exists while the input's open waits: an interrupt
// then leaves the older grid as it was.
TEST(Conversion, AnInterruptWhileTheFifoWaitsForItsWriterKeepsTheOlderOutput) {
    const std::string older = testkit::ReadFile(kData + "/" + kOutputName);
    for (int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / kInputName).c_str(), 0644), 0);
        testkit::WriteFile(dir / kOutputName, older);
        bool waited = false;
        testkit::Options o{.input = kAnswers, .cwd = dir.path()};
        o.while_running = [&](pid_t pid) {
            // The signal must arrive during the open, so it is sent only after the wait has been
            // seen. If it never is, the signal still goes out and ends the run, and `waited`
            // reports the failure.
            waited = WaitsInOpen(pid);
            kill(pid, sig);
        };
        o.time_limit_ms = 10000;
        auto r = RunProgram(o);
        EXPECT_TRUE(waited) << "never seen waiting in the open; signal " << sig;
        // The process must die of the signal itself, not catch it and exit with a code.
        EXPECT_EQ(r.signal, sig);
        // Standard output is a file: its buffered text is lost with the process.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(testkit::ReadFile(dir / kOutputName) == older) << sig;
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{kOutputName, kInputName})) << sig;
    }
}

}  // namespace
