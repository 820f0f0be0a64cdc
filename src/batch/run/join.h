// --join OUT PART...: what the shards of one run wrote (--shard K/N), made
// into what the run would have written unsharded.
//
// Each part carries its record (record.h: K/N and the digest of the run's
// options and inputs as given). Before anything is written, every part is
// read for its record and its times: parts of another run, of another
// count, a part given twice, a missing part (a failed task: the gap in time
// it leaves is named) and parts that hold a time twice are refused, with
// the part's name. The rows (a CSV table) or steps (a cube, a netCDF table)
// are then merged in time order, streaming: memory holds a line or a block
// of steps per part, not a part. OUT appears only when complete.
#pragma once

#include <string>
#include <vector>

namespace batch {

// The exit status (0, 1, or 130/143 when stopped by a signal); messages to `err_fd`.
int JoinParts(const std::string& out, const std::vector<std::string>& parts, int err_fd);

}  // namespace batch
