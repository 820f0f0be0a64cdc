/*
 * Builds and parses the one-line texts that tell how an output was made. RecordText normalizes the
 * creation options before it chains Add calls, so that equal settings give equal text; PartText
 * and ParsePart write and read a shard's record. The attribute functions report no error: a
 * missing record is an ordinary case.
 */
#include "batch/output/record.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sys/xattr.h>

namespace batch {

OutputRecord& OutputRecord::Add(std::string_view key, std::string_view value) {
    if (!text_.empty()) text_ += "; ";
    text_.append(key).append("=").append(value);
    return *this;
}

std::string RecordText(std::string_view format, const std::vector<std::string>& creation_options,
                       const GridOptions& grid) {
    std::vector<std::string> options;
    for (std::string o : creation_options) {
        // Without '=' find gives npos, and min makes the whole option the key. Values keep their
        // case: "zlevel=4" becomes "ZLEVEL=4".
        size_t eq = std::min(o.find('='), o.size());
        for (size_t i = 0; i < eq; ++i) o[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(o[i])));
        options.push_back(std::move(o));
    }
    // Sorted only after the upper-casing, as lower-case keys would otherwise sort behind
    // upper-case ones.
    std::sort(options.begin(), options.end());
    std::string co;
    for (const std::string& o : options) co += (co.empty() ? "" : " ") + o;

    OutputRecord r;
    r.Add("format", format);
    if (!co.empty()) r.Add("co", co);
    // Every field of GridOptions shapes the cells: each one belongs here.
    static_assert(sizeof(GridOptions) == 5, "a new field of GridOptions must be added to the output record");
    // Only regnolt's rule is changed by --mask-nodata; by the default rule it
    // is what is written anyway.
    r.Add("legacy_cells", grid.legacy_cells);
    r.Add("mask_nodata", grid.mask_nodata && grid.legacy_cells);
    r.Add("physical", grid.physical);
    r.Add("flags", grid.flags);
    r.Add("lonlat", grid.lonlat);
    return r.text();
}

std::string PartText(const PartRecord& p) {
    return "part=" + std::to_string(p.index) + "/" + std::to_string(p.count) + "; run=" + p.run;
}

bool ParsePart(const std::string& text, PartRecord& p) {
    unsigned k = 0, n = 0;
    char run[65] = {0};
    // The index counts from 0: 0/4 to 3/4 pass, 4/4 fails. On failure `p` stays untouched. The
    // width 64 leaves `run` its terminator.
    if (std::sscanf(text.c_str(), "part=%u/%u; run=%64[0-9a-f]", &k, &n, run) != 3 || n == 0 || k >= n) return false;
    p.index = k;
    p.count = n;
    p.run = run;
    return true;
}

std::string Digest(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : text) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    char hex[17];
    // Zero-padded, so the digest has 16 digits whatever the hash.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::string ReadRecordAttribute(const std::string& path) {
    char value[4096];
    ssize_t n = getxattr(path.c_str(), kRecordAttribute, value, sizeof value);
    // An error (-1), an empty value and one over 4096 bytes all read as no record.
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

void WriteRecordAttribute(int fd, const std::string& text) {
    // Without it the file is only converted again by the next run.
    (void)fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0);
}

}  // namespace batch
