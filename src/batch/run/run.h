// One run of the batch converter, wired from its stages: the inputs
// (inputs.h) are read by the workers (queue.h) into leaves (sources.h),
// each leaf is decoded into a composite (composite.h) and handed to the
// run's sink (sink.h: --info, the files, the cube); every outcome is
// counted and told by the report (report.h).
//
// Nothing is thrown across threads: every input ends as one outcome.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/remote.h"
#include "batch/input/spans.h"
#include "batch/output/outputs.h"
#include "batch/run/report.h"
#include "batch/analysis/series.h"
#include "batch/output/sink.h"
#include "batch/analysis/sums.h"
#include "batch/run/sinks.h"

namespace batch {

class Stack;

struct Options {
    std::vector<std::string> inputs;  // as given; "-" reads a list from standard input
    std::string output_dir;           // empty: beside the input, members in the current directory
    bool recursive = false;
    bool force = false;
    bool no_prj = false;
    bool dry_run = false;
    bool quiet = false;
    bool info = false;
    unsigned jobs = 1;
    unsigned shard_index = 0, shard_count = 1;
    // --from, --to: inputs, members and archives whose name's time lies
    // outside are not read, composites whose header's time does are not
    // converted; neither is a failure.
    TimeRange range;
    GridOptions grid;
    // The format of single files; null: the ASCII grid.
    std::shared_ptr<OutputFormat> format;
    // Non-null: every composite goes into this one cube instead of a file of its own.
    std::shared_ptr<Stack> stack;
    // --grid: the grid of sums and cubes; null: that of their first
    // composite. Composites of other grids are placed onto it (regrid.h).
    const Georef* grid_target = nullptr;
    // Set: sums or maxima over time windows instead of a file per composite.
    std::optional<AccumulationOptions> accumulate;
    // Set: the table of values at points and over areas; the grids (files,
    // cube or windows) too only with series_grids.
    std::shared_ptr<const SeriesOptions> series;
    bool series_grids = false;
    // Set: pictures of the composites or windows (--quicklook, --animate);
    // the grids too only with series_grids.
    std::optional<PictureRun> pictures;
    // How URLs are fetched (the range and the stop flag are the run's own).
    RemoteOptions remote;
};

// Runs the whole batch; messages to `err_fd`, listings to `out`. Returns
// the summary; the exit status follows from it (ExitStatus).
Summary RunBatch(const Options& options, int err_fd, std::FILE* out);

// The same into `sink` instead of the outputs the options name (the
// options' output choices are then ignored).
Summary RunSink(const Options& options, Sink& sink, int err_fd, std::FILE* out);

}  // namespace batch
