// What shaped an output file, kept with the file: a later run skips the
// file as up to date only where it would write it the same way.
//
// The record is one line of "key=value" items. GDAL files carry it as a
// metadata item (a global attribute in netCDF), the ASCII grid, which has
// no room for it, as an extended attribute of the file. Either goes with
// the file's own inode, so a file and its record never part: no manifest
// beside the files that concurrent runs would have to share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "batch/decode/composite.h"

namespace batch {

// The metadata item of GDAL files and the attribute of netCDF files.
inline constexpr const char* kRecordItem = "REGNOLT_BATCH_OUTPUT";
// The extended attribute of files that keep no metadata of their own.
inline constexpr const char* kRecordAttribute = "user.regnolt-batch.output";

// What a shard's part (--shard K/N) of a cube or table carries, so that
// --join can tell the parts of one run, which are missing and which belong
// to another run: "part=K/N; run=DIGEST". A cube or netCDF table keeps it as
// the global attribute kPartItem, a CSV table as its first line, kPartLine
// and the text. Ordinary outputs carry none: their bytes stay as they were.
inline constexpr const char* kPartItem = "regnolt_batch_part";
inline constexpr const char* kPartLine = "# regnolt-batch ";

struct PartRecord {
    unsigned index = 0, count = 0;  // K/N; count 0: none
    std::string run;                // digest of the run's options and inputs as given
};

std::string PartText(const PartRecord& p);
// False where `text` is no part's record.
bool ParsePart(const std::string& text, PartRecord& p);

// A short stable digest (FNV-1a, 64 bits, hex) of `text`.
std::string Digest(std::string_view text);

// "key=value" items joined by "; ", in the order added.
class OutputRecord {
public:
    OutputRecord& Add(std::string_view key, std::string_view value);
    OutputRecord& Add(std::string_view key, bool value) { return Add(key, std::string_view(value ? "yes" : "no")); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The record of a file written in `format` with the creation options
// `creation_options` (all that take effect, defaults too; order and case of
// keys do not count) and cells by `grid`.
std::string RecordText(std::string_view format, const std::vector<std::string>& creation_options,
                       const GridOptions& grid);

// The record kept as extended attribute of `path`; "" where there is none
// or the file system keeps no extended attributes.
std::string ReadRecordAttribute(const std::string& path);

// Sets the extended attribute of the open file `fd`. A file system without
// them leaves the file without a record: it is then never up to date.
void WriteRecordAttribute(int fd, const std::string& text);

}  // namespace batch
