// Input file bytes to header echo, grid and failure code. The first byte
// picks the shape: 0 the file as given; otherwise what follows the first
// byte 3 is repeated to a whole pixel block (shortened by the second byte),
// so that complete decodes are common and every cell can be checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "Regnolt.h"

namespace {

constexpr size_t kBlock = 1620000;

// The flag rule for every word, spelled out by the bit-string functions once.
int32_t rule[65536];

std::string Shape(const uint8_t* data, size_t size) {
    if (size < 2 || data[0] == 0) return std::string(reinterpret_cast<const char*>(data), size);
    const uint8_t* body = data + 2;
    size_t n = size - 2;
    const void* etx = std::memchr(body, 3, n);
    if (etx == nullptr) return std::string(reinterpret_cast<const char*>(body), n);
    size_t header = static_cast<size_t>(static_cast<const uint8_t*>(etx) - body) + 1;
    std::string file(reinterpret_cast<const char*>(body), header);
    std::string tail(reinterpret_cast<const char*>(body + header), n - header);
    if (tail.empty()) tail = "\x01";
    size_t want = kBlock - (data[1] < 4 ? data[1] : 0);
    while (file.size() < header + want) file += tail;
    file.resize(header + want);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);  // the echo goes nowhere; libFuzzer reports on stderr
    close(null);
    rtl::ConsoleStartUp();
    for (int w = 0; w < 65536; ++w) rule[w] = regnolt::FlagRuleCell(static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = Shape(data, size);
    int fd = memfd_create("composite", 0);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    std::memset(regnolt::FeldWert, 0, sizeof regnolt::FeldWert);

    int32_t code = 0;
    try {
        rtl::ByteFileOpen(regnolt::f, "/proc/self/fd/" + std::to_string(fd));
        rtl::IOCheck();
        regnolt::HeaderEcho();
        regnolt::DecodePass();
        regnolt::CloseInput();
    } catch (const rtl::EInOutError& e) {
        code = e.ErrorCode;
        if (regnolt::f.fd >= 0) rtl::ByteFileClose(regnolt::f);
    }
    close(fd);

    const void* etx = std::memchr(file.data(), 3, file.size());
    size_t header = etx ? static_cast<size_t>(static_cast<const char*>(etx) - file.data()) + 1 : 0;
    bool complete = etx != nullptr && file.size() - header >= kBlock;
    if (complete != (code == 0)) std::abort();
    if (!complete && code != rtl::kReadBeyondEnd) std::abort();
    if (complete) {
        auto px = reinterpret_cast<const uint8_t*>(file.data() + header);
        for (int k = 0; k < 810000; ++k)
            if (regnolt::Feld(k % 900 + 1, k / 900 + 1) != rule[px[2 * k] | px[2 * k + 1] << 8]) std::abort();
    }
    return 0;
}
