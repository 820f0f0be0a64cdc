// One run of the batch converter: inputs expanded and sorted, read by a
// pool of workers, each composite converted and its outcome counted; the
// progress line, the failure lines and the summary.
//
// Nothing is thrown across threads: every input ends as one outcome.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/composite.h"
#include "batch/outputs.h"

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
    GridOptions grid;
    // The format of single files; null: the ASCII grid.
    std::shared_ptr<OutputFormat> format;
    // Non-null: every composite goes into this one cube instead of a file of its own.
    std::shared_ptr<Stack> stack;
};

struct Summary {
    long converted = 0, up_to_date = 0, refused = 0, failed = 0;
    int signal = 0;              // the signal that interrupted the run, or 0
    bool output_failed = false;  // the listing on standard output could not be written
    double seconds = 0;
};

// Runs the whole batch; messages to `err_fd`, listings to `out`. Returns
// the summary; the exit status follows from it.
Summary RunBatch(const Options& options, int err_fd, std::FILE* out);

// 0: nothing failed; 1: something failed or was refused, or the listing was
// lost; 128 + signal.
int ExitStatus(const Summary& s);

// The sorted, sharded list of input files, directories expanded;
// `explicit_input` tells which were named rather than found in a directory.
// Directories that cannot be listed go to `problems` as (name, reason).
std::vector<std::string> ListInputs(const Options& options, std::vector<std::pair<std::string, std::string>>& problems,
                                    std::vector<bool>& explicit_input);

}  // namespace batch
