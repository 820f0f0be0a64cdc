// One cube of all composites of a run: a NetCDF-4 file by the CF
// conventions 1.8, dimensions time (unlimited), y, x, one data variable
// named after the product, in chunks of CubeChunks. Written by a module
// of its own (see modules.h); the run sees this interface.
//
// The time axis is fixed before any step is written: the run's workers
// first show it every composite (Look), from which it keeps each one's
// time, product and grid; in the order of the sorted input list the first
// composite sets the cube and the first of each time holds it. The workers
// then convert the composites in whatever order they come and write each
// one at its index of the axis, the steps of a chunk together, so memory
// does not grow with the length of the cube. Of archives and downloads the
// axis grows instead as the one reading meets the composites (PlanAsMet).
// The file has a hidden name until it is complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/decode/composite.h"

namespace batch {

// The chunks of a cube's data: steps, rows and columns of each. Larger than
// the cube, a side is the cube's. A chunk of several steps is written once
// all of its steps are in: the writer keeps the steps of at most
// kOpenChunkRows such rows of chunks (each steps x the whole grid).
struct CubeChunks {
    size_t steps = 0, rows = 0, cols = 0;
};
// The default: a cell's series reads one small chunk per two steps, a map of
// one time its tiles of two steps, at most twice what one step costs
// (bench/README.md: chunks of the cube).
inline constexpr CubeChunks kDefaultChunks{2, 150, 150};
inline constexpr size_t kOpenChunkRows = 3;
// The most one row of chunks may take.
inline constexpr size_t kMaxChunkRowBytes = size_t{1} << 30;

// One window of sums or maxima over time in a cube of windows.
struct WindowSpan {
    int64_t start = 0, end = 0;  // minutes since 1970: (start, end]
    int64_t expected = 0;        // the steps it expects
    std::string label;           // for messages: "RW sum 1d ending ..."
    int64_t regridded = 0;       // of its steps, those placed from another grid
};

class Stack {
public:
    virtual ~Stack() = default;

    // Set before Plan: the record of a shard's part (record.h, PartText),
    // kept as a global attribute; empty: none.
    std::string part;

    virtual const std::string& path() const = 0;

    // The composite `c` of `label`, the `ordinal`-th leaf of input `input`
    // of the sorted list. From any worker, before Plan.
    virtual void Look(const Composite& c, const std::string& label, size_t input, size_t ordinal) = 0;

    // After the last Look: the time axis, the product and grid of the cube
    // (`grid`, or with null that of the first composite), and, unless
    // `dry_run`, the new file under its hidden name. Returns "" or why no
    // cube can be made.
    virtual std::string Plan(bool dry_run, const Georef* grid) = 0;

    // Instead of Look, before Plan: the cube is planned from the one pass
    // over the inputs, which are then read one at a time in the order of
    // the list, each composite shown to Met as the reading meets it. The
    // first sets the cube, the first of each time holds it. Each takes the
    // next step of the axis as it comes; where the times came out of
    // order, Finish writes the cube once more in the order of time.
    virtual void PlanAsMet() = 0;
    // From the one reading thread, before the composite goes to Add.
    virtual void Met(const Composite& c, const std::string& label) = 0;

    // Puts `c`, read from `label`, at its time, placed onto the cube's grid
    // (regrid.h) where it has another. Refused: another product or
    // precision than the cube's; failed: a second composite of its
    // time, or the step could not be written (the reason then begins with
    // path() and ": ", and Finish tells why there is no cube).
    virtual Check Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) = 0;

    // Instead of Look and Plan, a cube of windows (sums, maxima over time):
    // one step per window of `windows`, sorted by end, at its end, with its
    // bounds, the steps it expects and those it has. `like` gives product,
    // grid, transform, cell methods and the metadata items the windows share
    // (those of a window's own bounds and steps go with each step).
    virtual std::string PlanWindows(const Composite& like, const std::vector<WindowSpan>& windows, bool dry_run) = 0;

    // Puts the window `c` (its cells in `c.field`, its end as its time) of
    // `label`, made of `present` steps. As Add.
    virtual Check AddWindow(const Composite& c, const std::string& label, int64_t present,
                            const std::atomic<int>& stop) = 0;

    // Gives the cube its name if every step was written and the run was not
    // stopped; otherwise nothing of it stays. Returns "" or why there is no
    // cube (nothing when stopped: the summary tells).
    virtual std::string Finish(bool stopped) = 0;
};

}  // namespace batch
