// What a composite becomes. Every output of a run (--info, the single
// files in any format, the cube, and dry runs of them) is one Sink; the run
// only reads leaves, decodes composites and hands them on. Each leaf ends as
// one Outcome, counted and told in one place (report.h).
//
// Workers call a sink from several threads at once and in any order of the
// composites; a sink that needs every composite of a time (a time window, a
// time axis) before it can write collects them itself and finishes what is
// complete as it goes, the rest at End.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "batch/decode/composite.h"
#include "batch/input/sources.h"

namespace batch {

struct Outcome {
    // None: neither counted nor told (abandoned at a stop, or a failure the
    // sink tells once for the whole output at End); with a reason, a note
    // given beside the summary.
    enum Kind { Converted, UpToDate, Refused, Failed, None } kind = Converted;
    std::string reason;   // of Refused and Failed
    std::string listing;  // a line for standard output (--info, --dry-run), or ""
    std::string label;    // whom a failure of the whole output is told of
    long leaves = 1;      // how many leaves it stands for: one line for many alike

    static Outcome Nothing() { return {None, "", "", ""}; }
};

// Tells of an outcome that is no single leaf's (a window of a sum written
// or failed), to be counted and told like the leaves'. From any thread.
using Tell = std::function<void(const std::string& label, const Outcome& outcome)>;

// A leaf of the run with its place in the run's order: the input's index in
// the sorted list and the leaf's ordinal within the input.
struct Leaf {
    const LeafName& name;
    size_t input = 0;
    size_t ordinal = 0;
    std::string target;  // what Admit chose for it (its output path), or ""
};

class Sink {
public:
    virtual ~Sink() = default;

    // Whether every composite is to be seen once (Look) before the first
    // Put: the same workers read the inputs twice, the first time only for
    // this. The cube needs it to fix its time axis before any step is written.
    // The look is at headers only: `c` has no cells, and of a compressed
    // composite only its opening is inflated.
    virtual bool LooksFirst() const { return false; }
    virtual void Look(const Composite& c, const Leaf& leaf) {
        (void)c;
        (void)leaf;
    }

    // Whether the first look may leave out an input it could see only by
    // reading it whole (a compressed archive, a download): that input is
    // then read once, its composites come to Put unseen, and the sink plans
    // them as they come. Unlooked tells of each such input before Begin,
    // with the span of minutes [begin, end) its name tells, if any;
    // InputDone, from a worker, when every leaf of an input has been
    // through Put or passed over (not at a stop).
    virtual bool TakesUnlooked() const { return false; }

    // Whether a composite that one worker reads goes to another that is
    // idle (the members of a plain tar go all the same): false where putting
    // it costs less than handing it over, as adding its words into sums does,
    // whose cells then stay in the caches of the worker reading.
    virtual bool HandsComposites() const { return true; }
    virtual void Unlooked(size_t input, std::optional<std::pair<int64_t, int64_t>> minutes) {
        (void)input;
        (void)minutes;
    }
    // Of an input left out, each composite as the reading meets it, in the
    // order of the input, before it goes to a worker for Put: which of two
    // of one time comes first in the list is known from these.
    virtual void Seen(const Composite& c, const Leaf& leaf) {
        (void)c;
        (void)leaf;
    }
    // Of an input left out, whether its first composites are still to be
    // looked at, one at a time until it says no more (the composite that
    // sets the run may be among them).
    virtual bool WantsOpening(size_t input) const {
        (void)input;
        return false;
    }
    virtual void InputDone(size_t input, const std::atomic<int>& stop) {
        (void)input;
        (void)stop;
    }

    // The sorted input list, before the look (if any): a sink may choose
    // by it how it reads.
    virtual void Listed(const std::vector<std::string>& inputs) { (void)inputs; }
    // Whether the inputs are read one at a time in the order of the list,
    // each by one reader (no member handed on), with every composite seen
    // (Seen) as the reading meets it: the sink then plans from the one
    // pass, in the order of the list, with no look.
    virtual bool ReadsInOrder() const { return false; }

    // After the first look, before any leaf is read; `inputs` is the sorted
    // input list, whose indices the leaves carry; `tell` tells of outcomes
    // of the sink's own (both live as long as the run). An outcome of kind
    // Failed: this output cannot be made at all; nothing more is read.
    virtual Outcome Begin(const std::vector<std::string>& inputs, const Tell& tell) {
        (void)inputs;
        (void)tell;
        return Outcome::Nothing();
    }

    // Called in the order of the sorted input list as each input is taken up.
    virtual void Taking(size_t input) { (void)input; }

    // Before a leaf's content is read: whether it is to be read at all. If
    // not, `outcome` is what the leaf comes to (up to date, output claimed).
    virtual bool Admit(Leaf& leaf, Outcome& outcome) {
        (void)leaf;
        (void)outcome;
        return true;
    }

    // The composite of an admitted leaf.
    virtual Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) = 0;

    // After the last Put, or when the run was stopped (`stop` set, also
    // while End runs). An outcome of kind Failed tells of the output as a whole.
    virtual Outcome End(const std::atomic<int>& stop) {
        (void)stop;
        return Outcome::Nothing();
    }
};

}  // namespace batch
