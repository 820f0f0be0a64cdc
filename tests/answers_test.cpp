/*
 * Checks how ReadAnswer cuts lines into answers of at most two characters, with input held in
 * memory, a closed input and a pipe. The table tests run each text through AnswersOf, which turns
 * the answers into strings, so that a row compares a whole sequence of reads at once. The pending
 * I/O code is shared by the whole program, so a test that provokes one has to clear it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "rtl/console.h"
#include "rtl/ioresult.h"

namespace {

// The answers read from `input` until the end of input, each followed by
// '$' when it met the end of input without a byte.
std::vector<std::string> AnswersOf(const std::string& input, rtl::CharModel model, int count) {
    rtl::LineInput in;
    // The reader gets a pointer into `input`, which therefore has to outlive `in`.
    in.data = reinterpret_cast<const unsigned char*>(input.data());
    in.end = input.size();
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        rtl::Answer a;
        bool ended = rtl::ReadAnswer(in, model, a);
        out.push_back(std::string(a.View()) + (ended ? "$" : ""));
    }
    return out;
}

using V = std::vector<std::string>;

TEST(ReadAnswer, FollowsTheLineRules) {
    const struct {
        const char* what;
        std::string input;
        V answers;
    } cases[] = {
        {"four digits keep two", "2017\n06\n", {"20", "06", "$"}},
        {"a leading blank counts", " 6\n", {" 6", "$"}},
        {"short and empty answers", "6\n\n1\n", {"6", "", "1", "$"}},
        {"CR LF like LF", "17\r\n06\r\n", {"17", "06", "$"}},
        {"a lone CR is dropped", "1\r7\n0\r\r6\n", {"17", "06", "$"}},
        {"CR before the end of input", "17\r", {"17", "$"}},
        {"byte 26 splits a line", std::string("1\x1A" "23\n"), {"1", "23", "$"}},
        {"byte 26 ends the discarding", std::string("12345\x1A" "67\n"), {"12", "67", "$"}},
        {"a last line without LF", "17\n06", {"17", "06", "$"}},
        {"empty input", "", {"$", "$"}},
        {"a long line is discarded whole", std::string(100000, '9') + "\n05\n", {"99", "05", "$"}},
        {"tabs and blanks stay", "\t \n", {"\t ", "$"}},
        {"a NUL is a character", std::string("\0" "1\n", 3), {std::string("\0" "1", 2), "$"}},
    };
    // Each row makes as many reads as it expects answers. In the first, 2017 gives 20 and the next
    // read gives 06, which shows that the 17 was dropped with its line.
    for (const auto& c : cases) EXPECT_EQ(AnswersOf(c.input, rtl::CharModel::kSingleByte, static_cast<int>(c.answers.size())), c.answers) << c.what;
}

TEST(ReadAnswer, KeepsWholeUtf8Characters) {
    const struct {
        const char* what;
        std::string input;
        V answers;
    } cases[] = {
        {"two umlauts", "äöü\n", {"äö"}},
        {"a letter and a three-byte character", "a€b\n", {"a€"}},
        {"a four-byte character", "😀1x\n", {"😀1"}},
        {"a stray continuation byte is one character", "\x80\x80\x80\n", {"\x80\x80"}},
        {"a cut sequence before LF", "a\xE2\x82\n", {"a\xE2\x82"}},
        {"Latin-1 bytes in a UTF-8 locale", "\xE4\xF6\xFC\n", {"\xE4\xF6"}},
    };
    for (const auto& c : cases) EXPECT_EQ(AnswersOf(c.input, rtl::CharModel::kUtf8, 1), c.answers) << c.what;
    // Counted by bytes, the C3 A4 of the first umlaut already fills the answer.
    EXPECT_EQ(AnswersOf("äöü\n", rtl::CharModel::kSingleByte, 1), V{"\xC3\xA4"});
}

TEST(ReadAnswer, FromAClosedInputFailsWithCode6) {
    rtl::LineInput in;
    in.fd = 0;
    in.closed = true;
    rtl::Answer a;
    EXPECT_FALSE(rtl::ReadAnswer(in, rtl::CharModel::kUtf8, a));
    EXPECT_EQ(rtl::IOResult(), 6);
    rtl::SetIOResult(0);
}

TEST(ReadAnswer, ReadsAPipeAcrossItsBuffer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // These 5004 bytes fit into a Linux pipe of the usual size, so the write returns before
    // anything is read.
    std::string input = std::string(5000, 'x') + "\n42\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end still open, the reads after 42 would wait instead of meeting the end of
    // input.
    close(fds[1]);
    rtl::LineInput in;
    in.fd = fds[0];
    rtl::Answer a;
    EXPECT_FALSE(rtl::ReadAnswer(in, rtl::CharModel::kUtf8, a));
    EXPECT_EQ(a.View(), "xx");
    EXPECT_FALSE(rtl::ReadAnswer(in, rtl::CharModel::kUtf8, a));
    EXPECT_EQ(a.View(), "42");
    EXPECT_TRUE(rtl::ReadAnswer(in, rtl::CharModel::kUtf8, a));
    // The end of input is met again on a further read, and it leaves no code pending.
    EXPECT_TRUE(rtl::ReadAnswer(in, rtl::CharModel::kUtf8, a));
    close(fds[0]);
    EXPECT_EQ(rtl::IOResult(), 0);
}

}  // namespace
