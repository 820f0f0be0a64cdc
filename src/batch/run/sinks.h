// The outputs of today's command line as sinks (sink.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace batch
