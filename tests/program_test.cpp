// The driver and the dialogue, seen from outside: runs of the built program
// with piped answers in a temporary directory.
#include <gtest/gtest.h>

#include <clocale>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Regnolt.h"
#include "testkit.h"

namespace {

using testkit::HaveLocale;
using testkit::kBannerUtf8;
using testkit::kPromptsUtf8;
using testkit::Options;
using testkit::RunProgram;
using testkit::TempDir;

// Last thing on standard output when a read goes past the end, either of the answers or of an
// empty input file. The tests compare it there, not on standard error, and mostly together with
// exit code 1.
const std::string kEndOfInput = "EInOutError: Versuch hinter dem Dateiende zu lesen\r\n";

TEST(Driver, ShowsBannerPromptsProgressAndEchoOnACompleteRun) {
    TempDir dir;
    std::string input = testkit::ReadFile(std::string(REGNOLT_TEST_DATA) + "/" + testkit::kInputName);
    testkit::WriteFile(dir / testkit::kInputName, input);
    auto r = RunProgram({.input = testkit::kAnswers, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0);
    // The echo runs up to and including the first byte 3 of the composite, hence the + 1.
    EXPECT_EQ(r.out, kBannerUtf8 + kPromptsUtf8 + testkit::Progress(testkit::kInputName) +
                         input.substr(0, input.find('\x03') + 1));
    EXPECT_EQ(r.err, "");
}

TEST(Driver, BannerLinesHaveTheirWidths) {
    std::vector<std::string> lines;
    // p is the start of a line and q the CR LF that ends it, so a piece after the last CR LF would
    // not be counted. The next search starts two bytes on, behind the pair.
    for (size_t p = 0, q; (q = kBannerUtf8.find("\r\n", p)) != std::string::npos; p = q + 2)
        lines.push_back(kBannerUtf8.substr(p, q - p));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], " ");
    EXPECT_EQ(lines[5], " ");
    // 73 characters each; the umlaut is two bytes in UTF-8.
    EXPECT_EQ(lines[3].size(), 74u);
    EXPECT_EQ(lines[4].size(), 73u);
    // Byte offsets serve as columns here because the umlaut of the first line stands behind its
    // parenthesis.
    EXPECT_EQ(lines[3].find("("), lines[4].find("("));
}

// The same banner with one byte for each umlaut. The prompts have no second constant: the tests
// compare them with kPromptsUtf8 in this locale too, which holds only while the prompts are plain
// ASCII.
const std::string kBannerLatin1 =
    "Routine zum Einlesen und Umwandeln von RADOLAN RY Dateien\r\n"
    "Ausgabe ASCII Format f\xFCr ArcGIS Raster\r\n"
    " \r\n"
    "RADOLAN Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---bin.gz  (Bin\xE4r Format)\r\n"
    "AUSGABE Dateiname: raa01-ry_10000-JJMMTTHHMM-dwd---asc.asc (ASCII Format)\r\n"
    " \r\n";

TEST(Driver, WritesTheLatin1LocalesBytes) {
    if (!HaveLocale("de_DE.ISO-8859-1")) GTEST_SKIP() << "locale de_DE.ISO-8859-1 not generated";
    TempDir dir;
    auto r = RunProgram({.input = "", .cwd = dir.path(), .locale = "de_DE.ISO-8859-1"});
    EXPECT_EQ(r.out, kBannerLatin1 + kPromptsUtf8 + kEndOfInput);
    EXPECT_EQ(r.exit_code, 1);
}

// The answers as the dialogue joins them, seen in the progress line: the
// named file is empty, so the run ends at the first byte of the echo.
TEST(Dialogue, BuildsTheNameFromTheAnswersAsTyped) {
    // Each answer gives at most its first two characters, and the five pieces are joined without
    // padding: "2017" gives "20", so the stem is "20" + "06" + "01" + "12" + "05". In the byte 26
    // case the answers are "1", "23", "01", "12" and "05". Its literal is split because \x1A23
    // would be read as one long escape.
    const struct {
        const char* what;
        std::string input;
        std::string stem;
    } cases[] = {
        {"plain answers", "17\n06\n01\n12\n05\n", "1706011205"},
        {"four digits keep two", "2017\n06\n01\n12\n05\n", "2006011205"},
        {"a blank counts", "17\n 6\n01\n12\n05\n", "17 6011205"},
        {"short answers shorten the name", "17\n6\n01\n12\n05\n", "176011205"},
        {"an empty answer leaves its place out", "17\n\n01\n12\n05\n", "17011205"},
        {"CR LF like LF", "17\r\n06\r\n01\r\n12\r\n05\r\n", "1706011205"},
        {"a lone CR is dropped", "1\r7\n06\n01\n12\n05\n", "1706011205"},
        {"byte 26 splits a line", std::string("1\x1A" "23\n01\n12\n05\n"), "123011205"},
        {"a last line without LF", "17\n06\n01\n12\n05", "1706011205"},
        {"UTF-8 characters stay whole", "äö€\n06\n01\n12\n05\n", "äö06011205"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string name = "raa01-ry_10000-" + c.stem + "-dwd---bin";
        // The file must exist under exactly the expected name. Had the dialogue built another one,
        // it would find nothing and ask again, and a second set of prompts would break the
        // comparison.
        testkit::WriteFile(dir / name, "");
        auto r = RunProgram({.input = c.input, .cwd = dir.path()});
        EXPECT_EQ(r.out, kBannerUtf8 + kPromptsUtf8 + testkit::Progress(name) + kEndOfInput) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what;
    }
}

// In a single-byte locale every byte of an answer is a character of its
// own, also one that would begin a UTF-8 sequence; the name keeps the bytes,
// and the progress line shows them as they are.
TEST(Dialogue, KeepsTheBytesOfASingleByteLocale) {
    if (!HaveLocale("de_DE.ISO-8859-1")) GTEST_SKIP() << "locale de_DE.ISO-8859-1 not generated";
    const std::string data = std::string(REGNOLT_TEST_DATA) + "/";
    const std::string composite = testkit::ReadFile(data + testkit::kInputName);
    const struct {
        const char* what;
        std::string year;
        // The cut to two characters counts bytes here: of E4 B5 B0 the first two stay, while in
        // UTF-8 the three are a single character and would all be kept. The literals are split so
        // that a digit after an escape is not taken into it.
        std::string stem;
    } cases[] = {
        {"a letter, then a digit", "\xE4" "4", "\xE4" "408102050"},
        {"a letter, then two of the bytes that continue UTF-8", "\xE4\xB5\xB0", "\xE4\xB5" "08102050"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string stem = "raa01-ry_10000-" + c.stem + "-dwd---";
        testkit::WriteFile(dir / (stem + "bin"), composite);
        auto r = RunProgram({.input = testkit::Answers(c.year, "08", "10", "20", "50"), .cwd = dir.path(),
                             .locale = "de_DE.ISO-8859-1"});
        EXPECT_EQ(r.out, kBannerLatin1 + kPromptsUtf8 + testkit::Progress(stem + "bin") +
                             composite.substr(0, composite.find('\x03') + 1)) << c.what;
        EXPECT_EQ(r.exit_code, 0) << c.what;
        // Compared inside EXPECT_TRUE, so a mismatch does not print both grids in full. The grid
        // must equal the reference output whatever the answers put into the name.
        EXPECT_TRUE(testkit::ReadFile(dir / (stem + "asc.asc")) == testkit::ReadFile(data + testkit::kOutputName)) << c.what;
    }
}

// "14" cut by the end of input is an answer: the four empty ones after it
// do not make a pass that found the input at its end.
TEST(Dialogue, TakesAnAnswerCutByTheEndOfInput) {
    const std::string data = std::string(REGNOLT_TEST_DATA) + "/";
    const std::string composite = testkit::ReadFile(data + testkit::kInputName);
    TempDir dir;
    testkit::WriteFile(dir / "raa01-ry_10000-14-dwd---bin", composite);
    auto r = RunProgram({.input = "14", .cwd = dir.path()});
    EXPECT_EQ(r.out, kBannerUtf8 + kPromptsUtf8 + testkit::Progress("raa01-ry_10000-14-dwd---bin") +
                         composite.substr(0, composite.find('\x03') + 1));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(testkit::ReadFile(dir / "raa01-ry_10000-14-dwd---asc.asc") == testkit::ReadFile(data + testkit::kOutputName));
}

TEST(Dialogue, AsksAgainUntilTheFileExists) {
    TempDir dir;
    testkit::WriteFile(dir / "raa01-ry_10000-1408102050-dwd---bin.gz", "");
    mkdir((dir / "raa01-ry_10000-1408102051-dwd---bin").c_str(), 0755);
    // Link targets are relative and so resolve inside the temporary directory, whatever its path.
    symlink("raa01-ry_10000-1408102051-dwd---bin", (dir / "raa01-ry_10000-1408102052-dwd---bin").c_str());
    symlink("nowhere", (dir / "raa01-ry_10000-1408102053-dwd---bin").c_str());
    testkit::WriteFile(dir / "target", "");
    symlink("target", (dir / "raa01-ry_10000-1408102054-dwd---bin").c_str());
    // Only .gz, a directory, a link to it, a dangling link; then a link to a file.
    std::string input;
    for (const char* minute : {"50", "51", "52", "53", "54"}) input += testkit::Answers("14", "08", "10", "20", minute);
    auto r = RunProgram({.input = input, .cwd = dir.path()});
    std::string prompts;
    for (int i = 0; i < 5; ++i) prompts += kPromptsUtf8;
    // A pass that finds no usable file leaves no message, only the next set of prompts. The linked
    // file is empty, so the run ends in the read error once its progress line is out.
    EXPECT_EQ(r.out, kBannerUtf8 + prompts + testkit::Progress("raa01-ry_10000-1408102054-dwd---bin") + kEndOfInput);
}

TEST(Dialogue, NeverLeavesTheCurrentDirectory) {
    TempDir dir;
    mkdir((dir / "raa01-ry_10000-").c_str(), 0755);
    // The answers join to "/140810205", so as a path the name would lead to this file in the
    // subdirectory. The dialogue must not accept it: it asks again, and the second pass meets the
    // end of input.
    testkit::WriteFile(dir / "raa01-ry_10000-/140810205-dwd---bin", "");
    auto r = RunProgram({.input = testkit::Answers("/1", "40", "81", "02", "05"), .cwd = dir.path()});
    EXPECT_EQ(r.out, kBannerUtf8 + kPromptsUtf8 + kPromptsUtf8 + kEndOfInput);
    EXPECT_EQ(r.exit_code, 1);
}

TEST(Dialogue, EndsWhenTheInputHasEndedForAWholePass) {
    const struct {
        std::string input;
        int passes;
    } cases[] = {{"", 1}, {"99\n", 2}, {testkit::Answers("99", "", "", "", ""), 2}, {"1\n2\n3\n4\n5\n6\n", 3},
                 {"\n\n\n\n\n", 2}};
    for (const auto& c : cases) {
        TempDir dir;
        auto r = RunProgram({.input = c.input, .cwd = dir.path()});
        std::string prompts;
        for (int i = 0; i < c.passes; ++i) prompts += kPromptsUtf8;
        EXPECT_EQ(r.out, kBannerUtf8 + prompts + kEndOfInput) << c.input;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{});
    }
}

TEST(Dialogue, RunsTenThousandPassesInConstantMemory) {
    TempDir dir;
    testkit::WriteFile(dir / testkit::kInputName, testkit::UniformComposite(0x29C4));
    std::string input;
    // The minutes run from 0 to 49 without a leading zero, and none of these names exists. Only
    // the answers appended after the loop name the file.
    for (int i = 0; i < 10000; ++i) input += testkit::Answers("14", "08", "10", "20", std::to_string(i % 50));
    input += testkit::kAnswers;
    auto r = RunProgram({.input = input, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0);
    // 10000 passes in vain and the one that succeeds; the 8 bytes left over are the echo of the
    // composite's header.
    EXPECT_EQ(r.out.size(), kBannerUtf8.size() + 10001 * kPromptsUtf8.size() +
                                testkit::Progress(testkit::kInputName).size() + 8);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory is no measure
    // About 1 KB kept per pass would already use up this limit over the 10000 passes.
    EXPECT_LT(r.max_rss_kb, 10 * 1024);
#endif
}

TEST(Driver, FailsOnAClosedStandardOutputWithNothingOnIt) {
    TempDir dir;
    auto r = RunProgram({.input = testkit::kAnswers, .cwd = dir.path(), .close_stdout = true});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // With standard output closed the message has to go to standard error.
    EXPECT_NE(r.err.find("EInOutError"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("E/A-Fehler 105."), std::string::npos) << r.err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

TEST(Driver, FailsOnAClosedStandardInputWithCode6) {
    TempDir dir;
    auto r = RunProgram({.input = "", .cwd = dir.path(), .close_stdin = true});
    // The first prompt is already out when the read fails, so the message follows it on the same
    // line.
    EXPECT_EQ(r.out, kBannerUtf8 + "Jahr   (JJ): EInOutError: E/A-Fehler 6\r\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

TEST(Driver, ReportsAClosedPipeOnStandardError) {
    TempDir dir;
    testkit::WriteFile(dir / testkit::kInputName, testkit::UniformComposite(0));
    auto r = RunProgram({.input = testkit::kAnswers, .cwd = dir.path(), .broken_pipe_stdout = true});
    // No signal: the program must outlive SIGPIPE and get the failed write as an error, which is
    // 32 (EPIPE) on Linux.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("E/A-Fehler 32."), std::string::npos) << r.err;
    // The run went on to the end: the grid was written all the same.
    EXPECT_EQ(testkit::ReadFile(dir / testkit::kOutputName).size(), 1620096u);
}

TEST(Driver, ReportsAPipeClosedByHeadAfterTenBytes) {
    TempDir dir;
    testkit::WriteFile(dir / testkit::kInputName, testkit::UniformComposite(0));
    // More prompts than a pipe holds: the program is still writing when
    // head has gone.
    std::string input;
    for (int i = 0; i < 2000; ++i) input += testkit::Answers("14", "08", "10", "20", "49");
    auto r = testkit::RunShell({.input = input + testkit::kAnswers, .cwd = dir.path()},
                               "\"$REGNOLT\" | head -c 10; echo \" ${PIPESTATUS[0]}\"");
    EXPECT_EQ(r.out, "Routine zu 1\n");
    EXPECT_NE(r.err.find("EInOutError"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("E/A-Fehler 32."), std::string::npos) << r.err;
}

TEST(Driver, EndsQuietlyWithStandardOutputAndErrorClosed) {
    TempDir dir;
    auto r = RunProgram({.input = testkit::kAnswers, .cwd = dir.path(), .close_stdout = true, .close_stderr = true});
    // With both outputs gone, the exit code is the only sign of failure left.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// On a terminal each statement's text is out before the next answer is read.
TEST(Driver, ShowsEachPromptOnATerminalBeforeReadingItsAnswer) {
    TempDir dir;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    // The answers come through a pipe, so the terminal does not echo them into the text read back,
    // and closing the write end is enough to end the input.
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int tty = open(slave.c_str(), O_RDWR);
        dup2(answers[0], 0);
        dup2(tty, 1);
        // This also closes the child's copy of answers[1]. With that open, the pipe would never
        // report its end and the program would wait forever.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (chdir(dir.path().c_str()) != 0) _exit(121);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(REGNOLT_EXE, REGNOLT_EXE, static_cast<char*>(nullptr));
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test process.
        _exit(127);
    }
    close(answers[0]);
    // Reads the terminal until `want` has appeared (or 10 s have passed).
    std::string seen;
    auto wait_for = [&](const std::string& want) {
        // Up to 100 rounds of at most 100 ms each. The text adds up across calls, so a prompt
        // split over two reads is still found.
        for (int i = 0; i < 100 && seen.find(want) == std::string::npos; ++i) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<size_t>(n));
            }
        }
        return seen.find(want) != std::string::npos;
    };
    // Nothing has been sent yet: a prompt held back in a buffer until later would let this wait
    // run out.
    EXPECT_TRUE(wait_for("Jahr   (JJ): ")) << seen;
    ASSERT_EQ(write(answers[1], "14\n", 3), 3);
    EXPECT_TRUE(wait_for("Monat  (MM): ")) << seen;
    // The rest of this pass reads empty answers; the pass after it finds only the end and brings
    // the error.
    close(answers[1]);
    EXPECT_TRUE(wait_for("Versuch hinter dem Dateiende zu lesen")) << seen;
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed only after the child has ended, since hanging up the terminal earlier would make its
    // last writes fail.
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// A directory that may be read but not searched: the file is looked for
// among the entries, and found there, and its opening fails.
TEST(Dialogue, SearchesTheDirectoryWhenTheEntryCannotBeAsked) {
    TempDir dir;
    testkit::WriteFile(dir / testkit::kInputName, testkit::UniformComposite(0));
    // 0755 without the search bits is 0644: the names can be listed, but no entry can be examined
    // or opened. Root is not bound by this, so the run has to act as another user.
    chmod(dir.path().c_str(), 0755 & ~0111);
    Options o{.input = testkit::Answers("14", "08", "10", "20", "49") + testkit::kAnswers, .cwd = dir.path(), .as_nobody = true};
    // In a forked child, not by exec: the build tree may be closed to nobody.
    auto r = testkit::RunInChild(o, [] { return regnolt::Regnolt(); });
    // Restored before the skip or a failed check can end the test, because the entries cannot be
    // removed without search permission.
    chmod(dir.path().c_str(), 0755);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Minute 49 is not among the entries, so the dialogue asks again. The second name is listed
    // and accepted, and the refusal shows only after the progress line, when the file is opened.
    EXPECT_EQ(r.out, kBannerUtf8 + kPromptsUtf8 + kPromptsUtf8 + testkit::Progress(testkit::kInputName) +
                         "EInOutError: Dateizugriff verweigert\r\n");
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
