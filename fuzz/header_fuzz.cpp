// Bytes to ParseHeader and ReadComposite: no crash, no read past the
// bytes, nothing allocated from a header's word, and every verdict true to
// the bytes. The bytes are read as given and, so that whole composites are
// common, with zeros after them up to the size their header claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "batch/decode/composite.h"
#include "batch/decode/header.h"
#include "batch/input/sources.h"

namespace {

void Check(std::string_view bytes) {
    batch::Header h;
    std::string error = batch::ParseHeader(bytes, h);
    if (error.empty()) {
        // The header ends at the first byte 3, within the limit, and starts like one.
        if (h.length == 0 || h.length > bytes.size() || h.length > batch::kMaxHeaderBytes) std::abort();
        if (bytes[h.length - 1] != '\x03' || bytes.substr(0, h.length - 1).find('\x03') != std::string_view::npos) std::abort();
        if (!batch::LooksLikeComposite(bytes) || h.product.size() != 2) std::abort();
        if (h.month < 1 || h.month > 12 || h.day < 1 || h.day > 31 || h.hour > 23 || h.minute > 59) std::abort();
        if (batch::Describe(h).empty() || batch::IsoTime(h).size() != 17) std::abort();
    } else if (error.rfind("header: ", 0) != 0) {
        std::abort();
    }

    batch::Composite c;
    batch::Check check = batch::ReadComposite(bytes, c);
    if (check.verdict != batch::Verdict::Ok) {
        if (check.reason.empty()) std::abort();
        return;
    }
    if (!error.empty() || c.geo == nullptr || c.words == nullptr || !c.header.size || !c.header.rows) std::abort();
    // The grid lies inside the bytes, right after the header, as BY says;
    // other layouts fill it in from exactly the bytes BY counts.
    size_t cells = static_cast<size_t>(c.geo->rows) * static_cast<size_t>(c.geo->cols);
    auto start = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t data = static_cast<size_t>(*c.header.size) - h.length;
    bool fits = c.layout == batch::Layout::Words  ? c.words == start + h.length && data == 2 * cells
                : c.layout == batch::Layout::Bytes ? data == cells
                                                   : c.layout == batch::Layout::RunLength;
    if (!fits || static_cast<size_t>(*c.header.size) > bytes.size()) std::abort();
    volatile uint16_t corners = c.Word(0, 0) ^ c.Word(c.geo->rows - 1, c.geo->cols - 1);
    (void)corners;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Check(bytes);
    batch::Header h;
    if (batch::ParseHeader(bytes, h).empty() && h.size && static_cast<uint64_t>(*h.size) > size &&
        static_cast<uint64_t>(*h.size) <= batch::kMaxLeafBytes) {
        static std::string whole;  // kept: a fresh 2 MB a run would be most of the work
        whole.assign(bytes);
        whole.resize(static_cast<size_t>(*h.size), '\0');
        Check(whole);
    }
    return 0;
}
