// The outputs of today's command line as sinks (sink.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/analysis/series.h"
#include "batch/analysis/windows.h"
#include "batch/output/picture.h"
#include "batch/run/claims.h"
#include "batch/output/outputs.h"
#include "batch/output/sink.h"
#include "batch/output/stack.h"

namespace batch {

// --info: the parsed header of each composite on standard output.
std::unique_ptr<Sink> InfoSink();

// One file per composite in `format`, named and checked by the claims of
// `rules` (`ascii_names`: regnolt's names, see OutputName); with `dry_run`
// only the listing of what would be written.
std::unique_ptr<Sink> FilesSink(std::shared_ptr<OutputFormat> format, ClaimRules rules, bool ascii_names, bool dry_run);

// Every composite into the one cube `stack`, on `grid` (null: that of the
// first composite).
std::unique_ptr<Sink> CubeSink(std::shared_ptr<Stack> stack, bool dry_run, const Georef* grid);

// Pictures of every composite (Put) or window (Add): with `quicklook` a PNG
// each into `dir` ("": the current directory), named like the other outputs;
// with `animate` a frame each of the loop, written at End. `windows`: the
// windows' duration and kind, for their names.
struct PictureRun {
    std::shared_ptr<Painter> painter;
    bool quicklook = false;
    std::string animate;  // the loop's path, or ""
    std::string dir;
    bool dry_run = false;
    Duration duration;     // of the windows
    bool maximum = false;  // windows of maxima
};
std::unique_ptr<SeriesSink> PictureSink(PictureRun run);

}  // namespace batch
