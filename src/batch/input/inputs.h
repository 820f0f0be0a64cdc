// The inputs of a run: the names given (or read from standard input for
// "-"), directories expanded, files whose name lies outside the run's time
// range left out, sorted, and this shard's part of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "batch/input/spans.h"

namespace batch {

struct InputList {
    std::vector<std::string> paths;
    // Whether each was named rather than found in a directory: only a named
    // input that is no composite is refused for it.
    std::vector<bool> named;
    // Directories that cannot be listed, as (name, reason).
    std::vector<std::pair<std::string, std::string>> problems;
    // The names as given (or listed on standard input), and of each path
    // the index of the name it came from: a name of which no composite was
    // read is told.
    struct Given {
        std::string name;
        bool directory = false;
        bool subdirectories = false;  // not descended into (no -r)
        bool listed = true;           // false: it could not be listed, which was told
        bool outside = false;         // some file of it was left out for the time range
    };
    std::vector<Given> given;
    std::vector<size_t> origin;
    // Files left out for the time range (of all shards: no shard reads them).
    long outside = 0;
};

// Every `shard_count`-th name of the sorted list, from the `shard_index`-th,
// so that shards split a run whatever order their names were given in; with
// `blocks`, the `shard_index`-th of `shard_count` contiguous blocks of it
// instead, so that a shard's cube or table is a range of the run's time axis
// (names sort by time) that the join appends.
// A file (named or found) whose name tells a time outside `range` is left
// out before the list is split, unread (a named one that is missing is not
// missed); directories are never judged by their names.
InputList ListInputs(const std::vector<std::string>& names, bool recursive, unsigned shard_index = 0,
                     unsigned shard_count = 1, const TimeRange& range = {}, bool blocks = false);

// The size of each input file (0 where it cannot be had).
std::vector<long long> InputSizes(const std::vector<std::string>& paths);

}  // namespace batch
