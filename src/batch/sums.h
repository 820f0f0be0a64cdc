// Accumulations over time windows (--sum, --max): a sink that adds every
// composite to the window its interval lies in and writes each window as a
// grid of its own once it has all its steps, or when the inputs are read.
//
// A window expects D / INT steps. Where fewer than min_coverage of them
// are present the window is not written but failed, with the count of its
// steps; a cell is written where at least min_coverage of the steps have a
// value there, else it is NoData. Nothing is ever taken as 0 for want of data.
//
// Memory: per open window a sum and a count per cell, 32 bits each (6.5 MB
// for 900 x 900; the sums of whole counts are exact). A window is open from its first composite until it is
// complete, so with inputs in time order at most one window per worker and
// the one being finished are open; a window that misses steps stays open
// until the inputs are read.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "batch/outputs.h"
#include "batch/sink.h"
#include "batch/windows.h"

namespace batch {

struct AccumulationOptions {
    bool maximum = false;  // --max, else --sum
    Duration duration;
    int align = 0;  // minutes after midnight at which windows end
    double min_coverage = 1;
    std::string output_dir;  // "": the current directory
    bool prj = true;         // a .prj beside grids that take one
    bool dry_run = false;
    // Of the windows, by ordinal: shards of one run share its inputs.
    unsigned shard_index = 0, shard_count = 1;
    // Set: every window written (or, without a format, made) is handed on
    // to it too, its sums in `field`, under the window's label.
    std::function<void(const Composite&, const std::string&, const std::atomic<int>&)> windows;
};

// A null `format` writes no files: the windows only go to `options.windows`.
std::unique_ptr<Sink> AccumulationSink(std::shared_ptr<OutputFormat> format, AccumulationOptions options);

}  // namespace batch
