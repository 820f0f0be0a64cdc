/*
 * Checks the runtime layer's I/O codes and their German messages, decimal output into a text
 * buffer, conversion to the console's code set, and the test for existing files. The I/O tests
 * store a code with SetIOErrno or SetIOResult, then let IOCheck raise and clear it. The charset
 * and the working directory outlive a test, so the tests that change them set them again at their
 * end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtl/console.h"
#include "rtl/fileexists.h"
#include "rtl/ioresult.h"
#include "rtl/textfile.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// Runs IOCheck and returns what it raised as "code|message".
std::string Raised() {
    try {
        rtl::IOCheck();
    } catch (const rtl::EInOutError& e) {
        // Checked here, so that each case that raises proves the class too and the returned text
        // needs only code and message.
        EXPECT_EQ(e.ClassName(), "EInOutError");
        return std::to_string(e.ErrorCode) + "|" + e.Message();
    }
    return "none";
}

// The message depends on the errno, not on the resulting code alone: EACCES (13 on Linux) becomes
// code 5 with its own text, while EIO, which is 5 itself, keeps 5 with the generic text.
TEST(IOCheck, RaisesTheMessageOfTheErrnoAndResets) {
    const struct {
        int err;
        const char* raised;
    } cases[] = {
        {ENOENT, "2|Die angegebene Datei wurde nicht gefunden"},
        {ENOTDIR, "3|Ungültiger Dateiname - f"},
        {ENAMETOOLONG, "3|Ungültiger Dateiname - f"},
        {ELOOP, "3|Ungültiger Dateiname - f"},
        {EMFILE, "4|Zu viele geöffnete Dateien"},
        {ENFILE, "4|Zu viele geöffnete Dateien"},
        {EACCES, "5|Dateizugriff verweigert"},
        {EPERM, "5|Dateizugriff verweigert"},
        {EISDIR, "5|Dateizugriff verweigert"},
        {EROFS, "5|Dateizugriff verweigert"},
        {EBADF, "6|E/A-Fehler 6"},
        {ENOSPC, "112|E/A-Fehler 112"},
        {EDQUOT, "112|E/A-Fehler 112"},
        {EPIPE, "32|E/A-Fehler 32"},
        // Unmapped numbers keep the generic message even where the number
        // is one of the codes with a message of their own.
        {EIO, "5|E/A-Fehler 5"},
        {ENETDOWN, "100|E/A-Fehler 100"},
    };
    for (const auto& c : cases) {
        rtl::SetIOErrno(c.err, "f");
        EXPECT_EQ(Raised(), c.raised) << c.err;
        // Raising takes the pending code with it: IOResult and a second IOCheck both find nothing
        // left.
        EXPECT_EQ(rtl::IOResult(), 0);
        EXPECT_EQ(Raised(), "none");
    }
}

// SetIOResult stores the code as it stands, without translating an errno. Codes without a text of
// their own get the generic one with the number in it, down to the lowest int32_t.
TEST(IOCheck, RaisesTheLayersOwnCodes) {
    const struct {
        int32_t code;
        const char* raised;
    } cases[] = {
        {100, "100|Versuch hinter dem Dateiende zu lesen"},
        {101, "101|Zu wenig Speicherplatz"},
        {105, "105|E/A-Fehler 105"},
        {106, "106|Ungültige numerische Eingabe"},
        {32, "32|E/A-Fehler 32"},
        {-7, "-7|E/A-Fehler -7"},
        {-2147483647 - 1, "-2147483648|E/A-Fehler -2147483648"},
    };
    for (const auto& c : cases) {
        rtl::SetIOResult(c.code);
        EXPECT_EQ(Raised(), c.raised);
    }
}

// Two failures with no check between them: the 100 replaces the 2 of ENOENT, which is never
// raised.
TEST(IOCheck, KeepsTheLastCodeOfAStatement) {
    rtl::SetIOErrno(ENOENT);
    rtl::SetIOResult(100);
    EXPECT_EQ(Raised(), "100|Versuch hinter dem Dateiende zu lesen");
}

TEST(OutOfMemory, HasItsClassNameAndMessage) {
    rtl::EOutOfMemory e;
    EXPECT_EQ(e.ClassName(), "EOutOfMemory");
    EXPECT_EQ(e.Message(), "Zu wenig Arbeitsspeicher");
}

TEST(TextWriteInt, WritesEveryValueInDecimal) {
    static rtl::TextFile t;
    // Both ends of the range, and 4096 and -4096, the first values outside the loop below.
    for (int32_t v : {-2147483647 - 1, -4096, 4096, 2147483647, -100000, 123456789}) {
        t.len = 0;
        rtl::TextWriteInt(t, v);
        EXPECT_EQ(std::string(t.buf, t.len), std::to_string(v));
    }
    for (int32_t v = -4095; v <= 4095; ++v) {
        t.len = 0;
        rtl::TextWriteInt(t, v);
        // ASSERT stops at the first wrong number instead of reporting up to 8191 of them.
        ASSERT_EQ(std::string(t.buf, t.len), std::to_string(v));
    }
}

// Characters the code set lacks become a question mark: the euro sign in Latin-1, and the currency
// sign in Latin-9, which has the euro at A4 instead. Control bytes pass unchanged.
TEST(ConsoleEncode, ConvertsToTheLocalesCodeSet) {
    const struct {
        rtl::Charset charset;
        const char* codeset;
        std::string text, bytes;
    } cases[] = {
        {rtl::Charset::kUtf8, "UTF-8", "für\x01", "für\x01"},
        {rtl::Charset::kLatin1, "ISO-8859-1", "für Binär", "f\xFCr Bin\xE4r"},
        {rtl::Charset::kLatin1, "ISO-8859-1", "ö€\x03", "\xF6?\x03"},
        {rtl::Charset::kLatin9, "ISO-8859-15", "ä€Š¤", "\xE4\xA4\xA6?"},
        {rtl::Charset::kIconv, "CP850", "für", "f\x81r"},
    };
    for (const auto& c : cases) {
        rtl::ConsoleSetCharset(c.charset, c.codeset);
        EXPECT_EQ(rtl::ConsoleEncode(c.text), c.bytes) << c.codeset;
    }
    rtl::ConsoleSetCharset(rtl::Charset::kUtf8);
}

// A fifo counts as a file and a directory does not; links count as what they lead to. Patterns are
// not expanded, ./file is false although the system could open it, and a name with a NUL inside is
// not cut to "file".
TEST(FileExists, TellsFilesFromEverythingElse) {
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    testkit::WriteFile(dir / "file", "x");
    // The name "only" must stay missing: a compressed neighbour does not stand in for it.
    testkit::WriteFile(dir / "only.gz", "x");
    mkdir((dir / "dir").c_str(), 0755);
    symlink("file", (dir / "to_file").c_str());
    symlink("dir", (dir / "to_dir").c_str());
    symlink("gone", (dir / "dangling").c_str());
    mkfifo((dir / "fifo").c_str(), 0644);
    symlink("fifo", (dir / "to_fifo").c_str());
    symlink("to_loop", (dir / "to_loop").c_str());
    const struct {
        std::string name;
        bool exists;
    } cases[] = {
        {"file", true},      {"missing", false},   {"only", false},    {"dir", false},
        {"to_file", true},   {"to_dir", false},    {"dangling", false}, {"fifo", true},
        {"to_fifo", true},   {"to_loop", false},   {"*", false},        {"fil?", false},
        {"./file", false},   {"dir/../file", false}, {std::string("file\0x", 6), false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rtl::FileExists(c.name), c.exists) << c.name;
    // Leaves the temporary directory before dir goes out of scope.
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
