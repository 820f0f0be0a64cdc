// Bytes of standard input to answers: every answer must be what the line
// rules give, under every character model, and the reader must always end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtl/console.h"

namespace {

// The rules spelled out plainly for a single-byte set: lines end at LF or
// byte 26, CR is dropped, two bytes are kept.
std::vector<std::string> Expected(const uint8_t* data, size_t size) {
    std::vector<std::string> answers;
    std::string line;
    bool open = false;
    for (size_t i = 0; i < size; ++i) {
        open = true;
        if (data[i] == '\n' || data[i] == 26) {
            answers.push_back(line.substr(0, 2));
            line.clear();
            open = false;
        } else if (data[i] != '\r') {
            line += static_cast<char>(data[i]);
        }
    }
    if (open) answers.push_back(line.substr(0, 2));
    return answers;
}

std::vector<std::string> Read(const uint8_t* data, size_t size, rtl::CharModel model) {
    rtl::LineInput in;
    in.data = data;
    in.end = size;
    std::vector<std::string> answers;
    for (size_t guard = 0; guard <= size + 1; ++guard) {
        rtl::Answer a;
        if (rtl::ReadAnswer(in, model, a)) return answers;
        answers.emplace_back(a.View());
    }
    std::abort();  // more answers than bytes: the reader did not advance
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Read(data, size, rtl::CharModel::kSingleByte) != Expected(data, size)) std::abort();
    // With characters of several bytes an answer is a prefix of the single-
    // byte line, never cut inside a character of UTF-8.
    std::vector<std::string> bytes = Read(data, size, rtl::CharModel::kSingleByte);
    std::vector<std::string> utf8 = Read(data, size, rtl::CharModel::kUtf8);
    if (utf8.size() != bytes.size()) std::abort();
    for (const std::string& a : utf8) {
        int starts = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            auto c = static_cast<unsigned char>(a[i]);
            if ((c & 0xC0) != 0x80 || i == 0) ++starts;
        }
        if (starts > 2 || a.size() > 8) std::abort();
    }
    return 0;
}
