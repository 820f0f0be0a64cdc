// What a stream is, told by its first bytes: a composite's binary header,
// DWD's ASCII grid, or an HDF5 file. The reader of inputs passes over
// whatever is none of these; the decoders read the rest.
#pragma once

#include <cstddef>
#include <string_view>

namespace batch {

// The longest header accepted; real ones stay below 2 KiB.
inline constexpr size_t kMaxHeaderBytes = 65536;

// Whether `bytes` start like a composite: the fixed opening of a header.
bool LooksLikeComposite(std::string_view bytes);

// Whether `bytes` start like an ESRI ASCII grid ("ncols ").
bool LooksLikeDwdAscii(std::string_view bytes);

// Whether `name` is DWD's name of an ASCII grid, RW_YYYYMMDD-HHMM.asc.
bool NamedLikeDwdAscii(std::string_view name);

// Whether `bytes` start with the signature of an HDF5 file.
bool LooksLikeOdim(std::string_view bytes);

}  // namespace batch
