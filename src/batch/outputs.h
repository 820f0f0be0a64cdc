// What one composite becomes on disk: the grid in the chosen format and,
// for the ASCII grid, the .prj beside it. Every file appears atomically.
#pragma once

#include <atomic>
#include <string>

#include "batch/composite.h"
#include "batch/grid_writer.h"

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
};

// The ASCII grid, written by our own code.
class AsciiGrid : public OutputFormat {
public:
    explicit AsciiGrid(GridOptions options) : options_(options) {}
    std::string Extension() const override { return ".asc"; }
    bool WantsPrj() const override { return true; }
    std::string Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) override;

private:
    GridOptions options_;
};

// EACCES when the directory of `path` may not be written: no write bit set
// (refused even for root, like a read-only file), or no write access; the
// errno when it cannot be looked at; else 0.
int DirectoryRefuses(const std::string& path);

// The refusals of every output target (rtl::TargetRefuses), for the writers
// in modules, which see only the program's own functions.
int TargetRefuses(const std::string& path);

// Writes `text` to `path` atomically; "" or the reason.
std::string WriteWholeFile(const std::string& path, std::string_view text);

// The output name of the input file or member named `name`: without .gz,
// .bz2 or .xz, its ending -dwd---bin made -dwd---asc plus `extension`, any
// other name with `extension` appended.
std::string OutputName(std::string_view name, std::string_view extension);

// The .prj beside `grid_path`: the same stem.
std::string PrjPath(const std::string& grid_path);

}  // namespace batch
