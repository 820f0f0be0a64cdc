// What one composite becomes on disk: the grid in the chosen format and,
// for the ASCII grid, the .prj beside it. Every file appears atomically.
#pragma once

#include <atomic>
#include <string>

#include "batch/decode/composite.h"

namespace batch {

class OutputFormat {
public:
    virtual ~OutputFormat() = default;
    // The grid file's extension, with its dot: ".asc".
    virtual std::string Extension() const = 0;
    // Whether a .prj sidecar goes beside the grid.
    virtual bool WantsPrj() const = 0;
    // Writes the grid of `c` to `path`. Returns "" or the reason of the
    // failure; an older file of that name then stays as it was. A non-zero
    // `stop` abandons the file.
    virtual std::string Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) = 0;
    // The record (record.h) every file of this format is written with: the
    // format and all its options. "" keeps none: such files are never up to date.
    virtual std::string Record() const { return ""; }
    // The record kept with the file `path`, "" where it has none.
    virtual std::string Recorded(const std::string& path) const {
        (void)path;
        return "";
    }
};

// The ASCII grid, written by our own code.
class AsciiGrid : public OutputFormat {
public:
    explicit AsciiGrid(GridOptions options);
    std::string Extension() const override { return ".asc"; }
    bool WantsPrj() const override { return true; }
    std::string Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) override;
    std::string Record() const override { return record_; }
    std::string Recorded(const std::string& path) const override;

private:
    GridOptions options_;
    std::string record_;
};

// EACCES when the directory of `path` may not be written: no write bit set
// (refused even for root, like a read-only file), or no write access; the
// errno when it cannot be looked at; else 0.
int DirectoryRefuses(const std::string& path);

// Writes `text` to `path` atomically (rtl/atomicfile.h, the one way every
// output is replaced); "" or the reason.
std::string WriteWholeFile(const std::string& path, std::string_view text);

// The output name of the input file or member named `name`: without .gz,
// .bz2 or .xz, and `extension` appended. The ASCII grid (`ascii_grid`) keeps
// regnolt's names, an ending -dwd---bin made -dwd---asc; other files drop
// the ---bin (raa01-rw_10000-1408102050-dwd.tif).
std::string OutputName(std::string_view name, std::string_view extension, bool ascii_grid = true);

// The .prj beside `grid_path`: the same stem.
std::string PrjPath(const std::string& grid_path);

}  // namespace batch
