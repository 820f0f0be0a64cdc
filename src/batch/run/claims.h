// Which output each leaf of a run goes to, and whether it must be made.
//
// Two leaves never share an output: the first to claim a name keeps it;
// inputs claim their own in the order of the sorted list as they are taken
// up, so that which input keeps a name does not depend on which worker is
// faster. An output is up to date when it (and its .prj) are at least as
// new as the input and carry the record of this run's format and options.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/output/outputs.h"
#include "batch/input/sources.h"

namespace batch {

struct ClaimRules {
    std::string output_dir;  // empty: beside the input, members in the current directory
    bool force = false;      // nothing is up to date
    bool prj = true;         // a .prj goes beside grids that take one
};

class Claims {
public:
    Claims(ClaimRules rules, const OutputFormat& format, bool ascii_names, const std::vector<std::string>& paths);

    // Input `index` is taken up: its own output is claimed for it.
    void Take(size_t index);

    // The output of `leaf` of input `index`, claimed for it; "" when another
    // leaf has it, and `other` says which.
    std::string Claim(const LeafName& leaf, size_t index, std::string& other);

    bool UpToDate(const std::string& output, const LeafName& leaf) const;
    bool WantsPrj() const { return format_.WantsPrj() && rules_.prj; }

private:
    // Who has an output: an input, or a member of it (its whole label).
    struct Claimant {
        size_t index;
        std::string member;
    };

    std::string OutputPath(const std::string& name, bool member, size_t index) const;

    ClaimRules rules_;
    const OutputFormat& format_;
    bool ascii_names_;
    std::string record_;  // what every file of the run is written with
    const std::vector<std::string>& paths_;
    std::mutex mutex_;
    std::unordered_map<size_t, Claimant> claims_;
};

}  // namespace batch
