// Console streams: standard output with conversion to the locale's encoding,
// standard input read as answers, and the last-resort report on standard
// error.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

class Exception;

// How console text becomes bytes, chosen from the locale's code set.
enum class Charset { kUtf8, kLatin1, kLatin9, kIconv };
// How the bytes of an answer group into characters.
enum class CharModel { kUtf8, kSingleByte, kMultiByte };

// Sets up the standard descriptors (a closed one is reserved on /dev/null
// and remembered as closed), ignores SIGPIPE and reads the locale.
void ConsoleStartUp();

// Writes Unicode text (UTF-8) to standard output in the console encoding.
// Pending code on failure: 105 when standard output is closed, else the
// write's own.
void ConsoleWrite(std::string_view text);
// Writes bytes of the locale's narrow character set unchanged.
void ConsoleWriteNarrow(std::string_view bytes);
// Writes the character U+0000..U+00FF whose code is `byte`.
void ConsoleWriteLatin1(unsigned char byte);
// Ends a write statement: on a terminal the buffer goes out now.
void ConsoleEndStatement();
// Hands on whatever the buffer holds; pending code on failure.
void ConsoleFlush();

// Text of the console encoding for Unicode text (UTF-8).
std::string ConsoleEncode(std::string_view text);

// An answer: at most two characters of the narrow set, kept as their bytes.
struct Answer {
    char bytes[2 * MB_LEN_MAX] = {};
    unsigned char len = 0;
    std::string_view View() const { return {bytes, len}; }
};

// A source of answer lines: a descriptor with its buffer, or (fd < 0) a
// block of bytes in memory.
struct LineInput {
    int fd = -1;
    bool closed = false;
    const unsigned char* data = nullptr;
    size_t pos = 0;
    size_t end = 0;
    unsigned char buf[4096];
};

// Reads one answer from `in` by the line rules: LF ends the line, CR is
// dropped, byte 26 ends answer and line, the first two characters are kept
// and the rest of the line is discarded. Returns true when the end of input
// came before a single byte was read; the answer is then empty. Pending code
// on a failed read: 6 on a closed input, else the read's own.
bool ReadAnswer(LineInput& in, CharModel model, Answer& answer);

// The same on standard input with the locale's character model.
bool ConsoleReadAnswer(Answer& answer);

// Sets the console encoding; `codeset` names it for iconv. Start-up sets it
// from the locale; tests set it directly.
void ConsoleSetCharset(Charset charset, const char* codeset = "UTF-8");

// The report of a failure that the program could not show: on standard error.
void LastResortReport(const Exception& e);

}  // namespace rtl
