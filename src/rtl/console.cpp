#include "rtl/console.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include "rtl/ioresult.h"
#include "rtl/sys.h"

namespace rtl {

namespace {

bool std_closed[3] = {false, false, false};
bool out_is_terminal = false;
Charset charset = Charset::kUtf8;
CharModel char_model = CharModel::kUtf8;
iconv_t converter = reinterpret_cast<iconv_t>(-1);

// Small enough to stay in cache; it only decides when piped text goes out.
char out_buf[4096];
size_t out_len = 0;

LineInput std_in;

// The code points that ISO 8859-15 puts where ISO 8859-1 has others.
int Latin9Byte(uint32_t cp) {
    switch (cp) {
        case 0x20AC: return 0xA4;
        case 0x0160: return 0xA6;
        case 0x0161: return 0xA8;
        case 0x017D: return 0xB4;
        case 0x017E: return 0xB8;
        case 0x0152: return 0xBC;
        case 0x0153: return 0xBD;
        case 0x0178: return 0xBE;
        case 0xA4: case 0xA6: case 0xA8: case 0xB4:
        case 0xB8: case 0xBC: case 0xBD: case 0xBE: return -1;
        default: return cp <= 0xFF ? static_cast<int>(cp) : -1;
    }
}

// The number of continuation bytes that UTF-8 lead byte `c` announces.
int Utf8Continuations(unsigned char c) { return c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0; }

size_t EncodeUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    size_t n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t i = n - 1; i > 0; --i, cp >>= 6) out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    out[0] = static_cast<char>(kLead[n] | cp);
    return n;
}

// Puts code point `cp` in the console encoding into `out` (room for 16
// bytes) and returns the number of bytes; '?' where the encoding has none.
size_t EncodeCodePoint(uint32_t cp, char* out) {
    switch (charset) {
        case Charset::kUtf8: return EncodeUtf8(cp, out);
        case Charset::kLatin1: out[0] = cp <= 0xFF ? static_cast<char>(cp) : '?'; return 1;
        case Charset::kLatin9: {
            int b = Latin9Byte(cp);
            out[0] = b < 0 ? '?' : static_cast<char>(b);
            return 1;
        }
        case Charset::kIconv: {
            if (cp < 0x80) {
                out[0] = static_cast<char>(cp);
                return 1;
            }
            char in[4];
            size_t il = EncodeUtf8(cp, in);
            char* ip = in;
            char* op = out;
            size_t ol = 16;
            if (iconv(converter, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) {
                iconv(converter, nullptr, nullptr, nullptr, nullptr);
                out[0] = '?';
                return 1;
            }
            return static_cast<size_t>(op - out);
        }
    }
    return 0;
}

// Every console write comes here: a closed standard output fails each.
void PutBytes(const char* p, size_t n) {
    if (std_closed[1]) {
        SetIOResult(kStdoutNotOpen);
        return;
    }
    while (n > 0) {
        if (out_len == sizeof out_buf) ConsoleFlush();
        size_t k = std::min(n, sizeof out_buf - out_len);
        std::memcpy(out_buf + out_len, p, k);
        out_len += k;
        p += k;
        n -= k;
    }
}

// The next byte of `in`, -1 at the end of input, -2 after a failed read.
int NextByte(LineInput& in) {
    if (in.pos < in.end) return in.data[in.pos++];
    if (in.fd < 0) return -1;
    if (in.closed) {
        SetIOResult(kInvalidHandle);
        return -2;
    }
    for (;;) {
        ssize_t r = sys::Read(in.fd, in.buf, sizeof in.buf);
        if (r > 0) {
            in.data = in.buf;
            in.pos = 1;
            in.end = static_cast<size_t>(r);
            return in.buf[0];
        }
        if (r == 0) return -1;
        // A broken pipe is the end of input, not a failure.
        if (errno == EPIPE) return -1;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p = {in.fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        SetIOErrno(errno);
        return -2;
    }
}

// Whether `c` begins a new character under `model`; keeps the state of a
// character spread over several bytes.
struct CharSplitter {
    CharModel model;
    int continuation = 0;
    mbstate_t state{};

    bool Starts(unsigned char c) {
        switch (model) {
            case CharModel::kSingleByte: return true;
            case CharModel::kUtf8:
                if (continuation > 0 && (c & 0xC0) == 0x80) {
                    --continuation;
                    return false;
                }
                continuation = Utf8Continuations(c);
                return true;
            case CharModel::kMultiByte: {
                bool starts = mbsinit(&state) != 0;
                char b = static_cast<char>(c);
                if (mbrlen(&b, 1, &state) == static_cast<size_t>(-1)) state = mbstate_t{};
                return starts;
            }
        }
        return true;
    }
};

}  // namespace

void ConsoleSetCharset(Charset cs, const char* codeset) {
    if (converter != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(converter);
        converter = reinterpret_cast<iconv_t>(-1);
    }
    charset = cs;
    if (cs == Charset::kIconv) {
        std::string target = std::string(codeset) + "//TRANSLIT";
        converter = iconv_open(target.c_str(), "UTF-8");
        if (converter == reinterpret_cast<iconv_t>(-1)) charset = Charset::kUtf8;
    }
}

void ConsoleStartUp() {
    // Reserve a closed standard descriptor so that no file opened later
    // takes its number; the stream still behaves as closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            std_closed[fd] = true;
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    out_is_terminal = !std_closed[1] && isatty(1);
    std_in.fd = 0;
    std_in.closed = std_closed[0];

    setlocale(LC_ALL, "");
    const char* cs = nl_langinfo(CODESET);
    if (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "ANSI_X3.4-1968") == 0) {
        // The plain C locale reads and writes UTF-8 like the usual terminal.
        ConsoleSetCharset(Charset::kUtf8);
        char_model = CharModel::kUtf8;
    } else {
        if (std::strcmp(cs, "ISO-8859-1") == 0)
            ConsoleSetCharset(Charset::kLatin1);
        else if (std::strcmp(cs, "ISO-8859-15") == 0)
            ConsoleSetCharset(Charset::kLatin9);
        else
            ConsoleSetCharset(Charset::kIconv, cs);
        char_model = MB_CUR_MAX > 1 ? CharModel::kMultiByte : CharModel::kSingleByte;
    }
}

// Calls `put` with the encoding of each character of UTF-8 `text`.
template <typename Put>
void EncodeText(std::string_view text, Put put) {
    char bytes[16];
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        int extra = Utf8Continuations(c);
        if (extra) cp &= 0x3Fu >> extra;
        ++i;
        for (; extra > 0 && i < text.size(); --extra, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        put(bytes, EncodeCodePoint(cp, bytes));
    }
}

std::string ConsoleEncode(std::string_view text) {
    std::string out;
    EncodeText(text, [&](const char* p, size_t n) { out.append(p, n); });
    return out;
}

// Console writes allocate nothing: they must work when memory has run out.
void ConsoleWrite(std::string_view text) {
    if (charset == Charset::kUtf8)
        PutBytes(text.data(), text.size());
    else
        EncodeText(text, PutBytes);
}

void ConsoleWriteNarrow(std::string_view bytes) {
    PutBytes(bytes.data(), bytes.size());
}

void ConsoleWriteLatin1(unsigned char byte) {
    char bytes[16];
    PutBytes(bytes, EncodeCodePoint(byte, bytes));
}

void ConsoleEndStatement() {
    if (out_is_terminal) ConsoleFlush();
}

void ConsoleFlush() {
    if (out_len == 0) return;
    int err = sys::WriteAll(1, out_buf, out_len);
    // A refused block is dropped, as with any file.
    out_len = 0;
    if (err != 0) SetIOErrno(err);
}

bool ReadAnswer(LineInput& in, CharModel model, Answer& answer) {
    answer.len = 0;
    CharSplitter split{model};
    int chars = 0;
    bool any = false;
    bool keeping = true;
    for (;;) {
        int c = NextByte(in);
        if (c == -1) return !any;
        if (c == -2) return false;
        any = true;
        if (c == '\n' || c == 26) return false;
        if (c == '\r' || !keeping) continue;
        if (split.Starts(static_cast<unsigned char>(c))) {
            if (chars == 2) {
                keeping = false;
                continue;
            }
            ++chars;
        }
        if (answer.len < sizeof answer.bytes) answer.bytes[answer.len++] = static_cast<char>(c);
    }
}

bool ConsoleReadAnswer(Answer& answer) { return ReadAnswer(std_in, char_model, answer); }

void LastResortReport(const Exception& e) {
    std::string message = e.Message();
    if (message.empty() || message.back() != '.') message += '.';
    std::string report = "Exception " + e.ClassName() + " in Modul " + program_invocation_short_name +
                         ".\r\n" + message + "\r\n\r\n";
    std::string encoded = ConsoleEncode(report);
    sys::WriteAll(2, encoded.data(), encoded.size());
}

}  // namespace rtl
