#include "batch/output/record.h"

#include <algorithm>
#include <cctype>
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
        size_t eq = std::min(o.find('='), o.size());
        for (size_t i = 0; i < eq; ++i) o[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(o[i])));
        options.push_back(std::move(o));
    }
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

std::string ReadRecordAttribute(const std::string& path) {
    char value[4096];
    ssize_t n = getxattr(path.c_str(), kRecordAttribute, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

void WriteRecordAttribute(int fd, const std::string& text) {
    // Without it the file is only converted again by the next run.
    (void)fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0);
}

}  // namespace batch
