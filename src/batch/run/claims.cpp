#include "batch/run/claims.h"

#include <filesystem>
#include <sys/stat.h>

#include "batch/input/paths.h"
#include "batch/input/remote.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// A hash of the output's canonical path: a year of files in one run must
// not cost a path per file. A collision could only fail an input, never let
// two share one output.
size_t ClaimKey(const std::string& output) {
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(output, ec).string();
    return std::hash<std::string>{}(ec ? output : key);
}

bool NotOlder(const struct stat& out, const struct timespec& in) {
    return out.st_mtim.tv_sec > in.tv_sec || (out.st_mtim.tv_sec == in.tv_sec && out.st_mtim.tv_nsec >= in.tv_nsec);
}

}  // namespace

Claims::Claims(ClaimRules rules, const OutputFormat& format, bool ascii_names, const std::vector<std::string>& paths)
    : rules_(std::move(rules)), format_(format), ascii_names_(ascii_names), record_(format.Record()), paths_(paths) {}

std::string Claims::OutputPath(const std::string& name, bool member, size_t index) const {
    std::string dir = !rules_.output_dir.empty() ? rules_.output_dir : member || IsUrl(paths_[index]) ? std::string(".") : DirName(paths_[index]);
    return dir + "/" + OutputName(name, format_.Extension(), ascii_names_);
}

void Claims::Take(size_t index) {
    size_t key = ClaimKey(OutputPath(BaseName(paths_[index]), false, index));
    std::lock_guard lock(mutex_);
    claims_.emplace(key, Claimant{index, {}});
}

std::string Claims::Claim(const LeafName& leaf, size_t index, std::string& other) {
    std::string output = OutputPath(leaf.name, leaf.member, index);
    size_t key = ClaimKey(output);
    std::lock_guard lock(mutex_);
    Claimant me{index, leaf.member ? leaf.label : std::string()};
    auto [it, fresh] = claims_.emplace(key, me);
    if (fresh || (it->second.index == me.index && it->second.member == me.member)) return output;
    other = it->second.member.empty() ? Printable(paths_[it->second.index]) : it->second.member;
    return "";
}

bool Claims::UpToDate(const std::string& output, const LeafName& leaf) const {
    if (rules_.force) return false;
    struct stat st;
    if (rtl::sys::calls.stat(output.c_str(), &st) != 0 || !NotOlder(st, leaf.mtime)) return false;
    if (WantsPrj() && (rtl::sys::calls.stat(PrjPath(output).c_str(), &st) != 0 || !NotOlder(st, leaf.mtime)))
        return false;
    // A file without a record (of an older release, or copied without its
    // attributes) may have been made any way: it is converted again.
    return !record_.empty() && format_.Recorded(output) == record_;
}

}  // namespace batch
