/*
 * Recognises composites, ASCII grids and HDF5 files by fixed bytes or by the shape of a name,
 * checking the length before it indexes, so short or empty input is no match.
 */
#include "batch/input/kinds.h"

#include <string>

namespace batch {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool LooksLikeComposite(std::string_view s) {
    // 17 is two printable characters other than space, then fifteen digits.
    if (s.size() < 17) return false;
    for (size_t i = 0; i < 2; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x21 || static_cast<unsigned char>(s[i]) > 0x7E) return false;
    for (size_t i = 2; i < 17; ++i)
        if (!IsDigit(s[i])) return false;
    return true;
}

bool LooksLikeDwdAscii(std::string_view bytes) {
    if (bytes.size() < 6) return false;
    // Setting bit 0x20 folds upper case to lower, so "NCOLS" matches too.
    for (size_t i = 0; i < 5; ++i)
        if ((bytes[i] | 0x20) != "ncols"[i]) return false;
    return bytes[5] == ' ' || bytes[5] == '\t';
}

bool NamedLikeDwdAscii(std::string_view name) {
    bool shaped = name.size() == 20 && name.substr(0, 3) == "RW_" && name[11] == '-' && name.substr(16) == ".asc";
    // `shaped` stands first in the &&, so a name of another length is not indexed.
    for (size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}) shaped = shaped && IsDigit(name[i]);
    return shaped;
}

bool LooksLikeOdim(std::string_view bytes) {
    static constexpr char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view(kSignature, 8);
}

}  // namespace batch
