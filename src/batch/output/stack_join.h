// The stack module's join of netCDF parts (module_abi.h: read_netcdf_part,
// join_netcdf).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace batch {

std::string ReadPartOfNetcdf(const std::string& path, std::string& part, std::vector<int64_t>& times);

// Stopped (a signal in `stop`) before the file got its name: nothing written, `stopped`, "" returned.
std::string JoinPartsOfNetcdf(const std::string& out, const std::vector<std::string>& parts,
                       const std::vector<std::vector<int64_t>>& times, const std::atomic<int>& stop, bool& stopped);

}  // namespace batch
