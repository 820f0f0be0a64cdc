// Bytes to the decoders of the layouts other than two-byte words: no crash,
// no write outside the grid, and every cell a word the layout can give.
// The first byte picks the decoder: even, run-length lines, whose grid the
// next two bytes pick (1 to 256 rows and columns), so that short and long
// lines, line numbers that wrap and offsets of 255 are all reached; odd,
// DWD's ASCII grid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/decode/layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    bool ascii = (data[0] & 1) != 0;
    int rows = ascii ? batch::kDwdAsciiRows : data[1] + 1, cols = ascii ? batch::kDwdAsciiCols : data[2] + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
    // Exactly the grid's words: AddressSanitizer tells a write past it. The
    // ASCII grid's 1.6 MB are made once: zeroing them would be most of a run.
    static std::vector<unsigned char> ascii_out(2 * static_cast<size_t>(batch::kDwdAsciiRows) * batch::kDwdAsciiCols);
    std::vector<unsigned char> lines_out(ascii ? 0 : 2 * static_cast<size_t>(rows) * static_cast<size_t>(cols));
    std::vector<unsigned char>& out = ascii ? ascii_out : lines_out;
    std::string reason = ascii ? batch::ReadDwdAscii(bytes, out.data()) : batch::DecodeRunLength(bytes, rows, cols, out.data());
    if (!reason.empty()) {
        if (reason.rfind(ascii ? "ASCII grid: " : "run-length data: ", 0) != 0) std::abort();
        return 0;
    }
    for (size_t k = 0; k < out.size(); k += 2) {
        auto word = static_cast<uint16_t>(out[k] | out[k + 1] << 8);
        if (word != batch::kNodataWord && word > (ascii ? 4095 : 15)) std::abort();
    }
    return 0;
}
