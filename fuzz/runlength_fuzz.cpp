// Bytes to the decoder of run-length lines: no crash, no write outside the
// grid, and every cell either no data or a class that a run set. The first
// two bytes pick the grid (1 to 256 rows and columns), so that short and
// long lines, line numbers that wrap and offsets of 255 are all reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/composite.h"
#include "batch/layouts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int rows = data[0] + 1, cols = data[1] + 1;
    std::string_view lines(reinterpret_cast<const char*>(data + 2), size - 2);
    // Exactly the grid's words: AddressSanitizer tells a write past it.
    std::vector<unsigned char> out(2 * static_cast<size_t>(rows) * static_cast<size_t>(cols));
    std::string reason = batch::DecodeRunLength(lines, rows, cols, out.data());
    if (!reason.empty() && reason.rfind("run-length data: ", 0) != 0) std::abort();
    for (size_t k = 0; k < out.size(); k += 2) {
        auto word = static_cast<uint16_t>(out[k] | out[k + 1] << 8);
        if (word != batch::kNodataWord && word > 15) std::abort();
    }
    return 0;
}
