// Accumulations over time windows (--sum, --max): a sink that adds every
// composite to the window its interval lies in and writes each window as a
// grid of its own once it has all its steps, or when the inputs are read.
//
// A window expects D / INT steps. Where fewer than min_coverage of them
// are present the window is not written but failed, with the count of its
// steps, unless the steps it misses all lie before the first or after the
// last composite of the run: such a window at an end of the inputs is left
// out and only counted (or, with edges_write, written as partial, its
// coverage counted of the steps the inputs span); a cell is written where at least min_coverage of the steps have a
// value there, else it is NoData. Nothing is ever taken as 0 for want of data.
//
// Every composite is looked at first, by its header: the first in the
// order of the input list sets the product and grid, the first of each
// time holds its step, and the windows are known before any is made. A
// window whose file is up to date (written from the same inputs, of the
// same size and time, by the same options: its record says so) is not made
// again, and neither are the windows of other shards: the composites of
// both are not inflated beyond their headers.
//
// With a stack the windows go into one cube instead, one step each.
//
// Memory: per open window a sum and a count per cell, 32 bits each (6.5 MB
// for 900 x 900; the sums of whole counts are exact). A window is open from
// its first composite until the last the look found for it, so with inputs
// in time order about one window per worker is open, and the one being
// written; a missing step does not keep its window open.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/output/outputs.h"
#include "batch/output/sink.h"
#include "batch/output/stack.h"
#include "batch/analysis/windows.h"

namespace batch {

struct AccumulationOptions {
    bool maximum = false;  // --max, else --sum
    Duration duration;
    int align = 0;  // minutes after midnight at which windows end
    double min_coverage = 1;
    // --edges write: windows the inputs begin or end inside are written too,
    // named and marked partial; else they are left out, and counted.
    bool edges_write = false;
    std::string output_dir;  // "": the current directory
    bool prj = true;         // a .prj beside grids that take one
    bool dry_run = false;
    bool force = false;  // no window is up to date
    // --grid: the grid of the windows; null: that of the first composite.
    // Composites of other grids are placed onto it (regrid.h).
    const Georef* grid = nullptr;
    // Non-null: the windows into this cube instead of files.
    std::shared_ptr<Stack> stack;
    // Of the windows, by ordinal: shards of one run share its inputs.
    unsigned shard_index = 0, shard_count = 1;
    // Set: every window written (or, without a format, made) is handed on
    // to it too, its sums in `field`, under the window's label.
    std::function<void(const Composite&, const std::string&, const std::atomic<int>&)> windows;
};

// A null `format` writes no files: the windows only go to `options.windows`.
std::unique_ptr<Sink> AccumulationSink(std::shared_ptr<OutputFormat> format, AccumulationOptions options);

}  // namespace batch
