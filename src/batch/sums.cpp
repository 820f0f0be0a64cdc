/*
 * Combines composites cell by cell over time windows, as a sum or a maximum, and turns each window
 * into one grid. Put finds the window and step of a composite, claims the step, adds the cells and
 * calls Finish once the last step is in. Finish checks the coverage and hands the grid to the
 * callback and the format; End does the same for windows still short of steps. Begin must come
 * first, since results are told through the pointer it stores. Workers can share a window: mutex_
 * guards the tables of windows, and each window has locks for its steps and its cells.
 */
#include "batch/sums.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "batch/cells.h"

namespace batch {

namespace {

constexpr size_t kStripes = 16;

class Accumulation : public Sink {
public:
    // rule_ is built from o_, because o has been moved from by then; o_ must therefore stay
    // declared before rule_.
    Accumulation(std::shared_ptr<OutputFormat> format, AccumulationOptions o)
        : format_(std::move(format)), o_(std::move(o)), rule_(o_.duration, o_.align) {}

    Outcome Begin(const std::vector<std::string>&, const Tell& tell) override {
        // Only the address is kept, so the Tell has to live until End has returned.
        tell_ = &tell;
        return {Outcome::None, "", "", ""};
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override;
    Outcome End(const std::atomic<int>& stop) override;

private:
    // A window that has had composites.
    struct Open {
        Window w;
        int64_t interval = 0;
        std::vector<std::string> owners;  // per step: the composite's label, "" while missing
        // Raised only after the cells of a step are added, so it can lag behind the owners that
        // are set; a window counts as complete by this number, not by its owners.
        int64_t present = 0;
        // Counts of the words' scale, summed or the maximum: whole numbers,
        // exact in 32 bits for every window a composite fits (Put checks).
        std::vector<int32_t> values;
        std::vector<uint32_t> counts;  // steps with a value, per cell
        std::mutex mutex;              // owners, present, the allocation of the cells
        // Put indexes these with numbers below kStripes, so the two sizes must change together.
        std::array<std::mutex, 16> stripes;
    };
    // What every composite of the run must share with the first.
    struct Reference {
        Header header;
        // Mismatch compares the address, so composites on one grid must come with the same Georef
        // object. It is not owned and is read again when a window is finished.
        const Georef* geo;
        Physical physical;
    };

    static Outcome Refused(std::string reason) { return {Outcome::Refused, std::move(reason), "", ""}; }
    static Outcome Failed(std::string reason) { return {Outcome::Failed, std::move(reason), "", ""}; }
    std::string Mismatch(const Composite& c) const;
    std::string Label(const Window& w) const {
        return ref_->header.product + " " + (o_.maximum ? "max " : "sum ") + o_.duration.text + " ending " +
               IsoMinutes(w.end);
    }
    // Writes the window (or tells why not); it is no longer open.
    void Finish(Open& open, const std::atomic<int>& stop);

    std::shared_ptr<OutputFormat> format_;
    AccumulationOptions o_;
    WindowRule rule_;
    const Tell* tell_ = nullptr;

    std::mutex mutex_;  // ref_, open_, finished_
    // Set once by the first composite to get that far and never changed after, which is why Finish
    // and Label read it without the lock.
    std::unique_ptr<Reference> ref_;
    std::map<int64_t, std::unique_ptr<Open>> open_;  // by ordinal
    std::set<int64_t> finished_;
    // Cells of finished windows for reuse, values first and counts second; also under mutex_.
    std::vector<std::pair<std::vector<int32_t>, std::vector<uint32_t>>> spare_;
};

// Gives "" when the composite fits, else the reason for the refusal. It needs ref_ to be set.
std::string Accumulation::Mismatch(const Composite& c) const {
    const Reference& r = *ref_;
    if (c.header.product != r.header.product)
        return "product " + c.header.product + ": not the product " + r.header.product + " of the first composite";
    if (c.geo != r.geo)
        return "grid " + std::to_string(c.geo->rows) + "x" + std::to_string(c.geo->cols) +
               (c.geo->wgs84_grid ? " (format version 5 or more)" : " (format version below 5)") +
               ": not the grid of the first composite";
    if (c.header.precision != r.header.precision)
        return "precision " + PrecisionText(c.header.precision.value_or(0)) + ": not the precision " +
               PrecisionText(r.header.precision.value_or(0)) + " of the first composite";
    return "";
}

Outcome Accumulation::Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) {
    const Header& h = c.header;
    if (!IsAmount(h))
        return Refused("product " + h.product + ": not an amount over an interval, " +
                       (o_.maximum ? "no maximum over time" : "no sum") + " is made of it");
    int64_t interval = IntervalMinutes(h), t = ValidMinutes(h);
    Window w = rule_.Containing(t);
    int64_t steps = WindowRule::Steps(w, interval);
    // A cell adds at most kCountBits in size per step, so below this limit even a window of
    // extreme values of one sign stays within int32_t.
    if (steps > std::numeric_limits<int32_t>::max() / int64_t{kCountBits})
        return Refused("interval of " + std::to_string(interval) + " minutes: " + std::to_string(steps) +
                       " steps in the window of " + o_.duration.text + ", more than a sum can hold exactly");
    if (steps == 0)
        return Refused("interval of " + std::to_string(interval) + " minutes: does not divide the window of " +
                       o_.duration.text + " ending " + IsoMinutes(w.end));
    int64_t step = WindowRule::Step(w, t, interval);
    if (step < 0)
        return Refused("interval " + IsoMinutes(t - interval) + " to " + IsoMinutes(t) +
                       ": not a step of a window of " + o_.duration.text +
                       " (it crosses the end of one, or overlaps the steps of another)");
    auto n = static_cast<int64_t>(o_.shard_count);
    // The remainder of a negative ordinal is negative in C++, so n is added and the remainder
    // taken again: ordinal -1 with 4 shards gives -1, then 3, then shard 3. This comes before ref_
    // is touched, so composites of other shards are neither compared nor made the reference.
    if (((w.ordinal % n) + n) % n != o_.shard_index) return {Outcome::None, "", "", ""};

    Open* open;
    {
        std::lock_guard lock(mutex_);
        if (!ref_) ref_.reset(new Reference{h, c.geo, c.physical});
        std::string mismatch = Mismatch(c);
        if (!mismatch.empty()) return Refused(mismatch);
        if (finished_.count(w.ordinal))
            // Only complete windows are finished while composites come: every step is taken.
            return Failed("same time " + IsoMinutes(t) + " as a composite of " + Label(w) + ", already written");
        auto& slot = open_[w.ordinal];
        if (!slot) {
            slot = std::make_unique<Open>();
            slot->w = w;
            slot->interval = interval;
            slot->owners.resize(static_cast<size_t>(WindowRule::Steps(w, interval)));
        }
        open = slot.get();
    }
    {
        // mutex_ has been released here. The spare cells below are fetched with mutex_ taken
        // inside this lock, so taking a window's lock while holding mutex_ could deadlock.
        std::lock_guard lock(open->mutex);
        std::string& owner = open->owners[static_cast<size_t>(step)];
        // The first composite to claim a step keeps it; a second one fails before it can add to
        // the cells. An empty label would leave the step looking free.
        if (!owner.empty()) return Failed("same time " + IsoMinutes(t) + " as " + owner);
        owner = leaf.name.label;
        if (!o_.dry_run && open->values.empty()) {
            size_t cells = static_cast<size_t>(c.geo->rows) * static_cast<size_t>(c.geo->cols);
            {
                // The cells of a finished window, so that each window does
                // not fault in megabytes of new pages.
                std::lock_guard spare_lock(mutex_);
                if (!spare_.empty()) {
                    open->values = std::move(spare_.back().first);
                    open->counts = std::move(spare_.back().second);
                    spare_.pop_back();
                }
            }
            // Reused vectors still hold the numbers of their old window; assign clears them and
            // keeps their memory.
            open->values.assign(cells, 0);
            open->counts.assign(cells, 0);
        }
    }
    if (!o_.dry_run) {
        // Stripe by stripe, each under its own lock and each worker starting
        // at another, so that the workers adding to one window do not wait
        // for each other.
        const size_t cells = open->values.size();
        const uint16_t skip = c.physical.nan_bits | kNodataBit;
        for (size_t n = 0; n < kStripes; ++n) {
            // Step 3 takes the stripes 3, 4 and so on to 15, then 0, 1 and 2.
            size_t stripe = (static_cast<size_t>(step) + n) % kStripes;
            // Each stripe ends where the next begins, so no cell is lost when the count is not a
            // multiple of 16: 100 cells give 0 to 6, 6 to 12 and at last 93 to 100.
            size_t from = cells * stripe / kStripes, to = cells * (stripe + 1) / kStripes;
            std::lock_guard lock(open->stripes[stripe]);
            int32_t* v = open->values.data();
            uint32_t* k = open->counts.data();
            const unsigned char* word = c.words + 2 * from;
            // Without branches on the cells, which come in any mix.
            auto add = [&](auto combine) {
                for (size_t i = from; i < to; ++i, word += 2) {
                    uint16_t w = ReadWord(word);
                    uint32_t valid = (w & skip) == 0;
                    int32_t cell = w & kCountBits;
                    cell = (w & kSignBit) ? -cell : cell;
                    // combine gets the count from before this step. For a maximum, a count of 0
                    // lets the first value replace the initial 0: -5 and then -9 give -5, where a
                    // plain maximum would give 0.
                    v[i] = valid ? combine(v[i], cell, k[i]) : v[i];
                    k[i] += valid;
                }
            };
            if (o_.maximum) add([](int32_t a, int32_t b, uint32_t n) { return n == 0 ? b : std::max(a, b); });
            else add([](int32_t a, int32_t b, uint32_t) { return a + b; });
        }
    }
    bool complete;
    {
        std::lock_guard lock(open->mutex);
        // Exactly one worker sees the count reach the number of steps, and by then the cells of
        // all steps are in, so Finish runs once and on whole sums.
        complete = ++open->present == static_cast<int64_t>(open->owners.size());
    }
    // A dry run lists its windows in time order, at the end.
    if (complete && !o_.dry_run) Finish(*open, stop);
    return {Outcome::None, "", "", ""};
}

// The window must still be in open_. No lock is held while the grid is written, so workers can
// finish different windows at once, and the callback and Tell may be called from several of them
// together.
void Accumulation::Finish(Open& open, const std::atomic<int>& stop) {
    std::unique_ptr<Open> own;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(open.w.ordinal);
        // The object moves to a new owner but not in memory, so the reference open stays valid
        // while own lives. Leaving open_ and entering finished_ under one lock means Put finds the
        // window in one or the other.
        own = std::move(it->second);
        open_.erase(it);
        finished_.insert(open.w.ordinal);
    }
    const Window& w = own->w;
    const int64_t expected = static_cast<int64_t>(own->owners.size());
    const std::string label = Label(w);
    // Steps needed, in whole steps: 0.9 of 24 is 21.6, so 22.
    const double needed = std::ceil(o_.min_coverage * static_cast<double>(expected) - 1e-9);
    if (static_cast<double>(own->present) < needed) {
        (*tell_)(label, Failed(std::to_string(own->present) + " of " + std::to_string(expected) + " steps"));
        return;
    }
    std::string path = !format_ ? "" : (o_.output_dir.empty() ? std::string(".") : o_.output_dir) + "/" + ref_->header.product +
                       (o_.maximum ? "-max" : "-sum") + o_.duration.text + "-" + Stamp(w.end) + format_->Extension();
    bool prj = format_ && o_.prj && format_->WantsPrj();
    if (o_.dry_run && !format_) {
        (*tell_)(label, {Outcome::Converted, "", "sample " + label + " from " + std::to_string(own->present) + " of " +
                                                     std::to_string(expected) + " steps\n", ""});
        return;
    }
    // A dry run has passed the same test of steps as a real one, but no cells were allocated for
    // it, so it must end here.
    if (o_.dry_run) {
        (*tell_)(label, {Outcome::Converted, "",
                         "write " + path + (prj ? " and .prj" : "") + " from " + std::to_string(own->present) + " of " +
                             std::to_string(expected) + " steps of " + label + "\n",
                         ""});
        return;
    }

    // The cells with enough steps; the rest NoData.
    std::vector<int32_t>& v = own->values;
    // A window can have enough steps while a cell does not: with 22 needed and 23 present, a cell
    // with a value in only 21 of them becomes kFieldNodata.
    for (size_t i = 0; i < v.size(); ++i)
        if (static_cast<double>(own->counts[i]) < needed) v[i] = kFieldNodata;

    Composite sum;
    const Reference& r = *ref_;
    Header& h = sum.header;
    CivilTime end = Civil(w.end);
    h.product = r.header.product;
    h.year = static_cast<int>(end.year), h.month = end.month, h.day = end.day, h.hour = end.hour, h.minute = end.minute;
    int64_t length = w.end - w.start;
    // Whole days are counted in days, as the products of days do (U1).
    if (length % 1440 == 0) {
        // 2880 minutes become 2 with unit 1, while 720 minutes stay 720 with the unit the header
        // starts with.
        h.interval = static_cast<int>(length / 1440);
        h.unit = 1;
    } else {
        h.interval = static_cast<int>(length);
    }
    h.precision = r.header.precision;
    h.version = r.header.version;
    h.rows = r.geo->rows;
    h.cols = r.geo->cols;
    h.cell_methods = o_.maximum ? "time: maximum" : "time: sum";
    char coverage[32];
    std::snprintf(coverage, sizeof coverage, "%g", o_.min_coverage);
    h.items = {{"ACCUMULATION", std::string(o_.maximum ? "max " : "sum ") + o_.duration.text},
               {"WINDOW_START", IsoMinutes(w.start)},
               {"WINDOW_END", IsoMinutes(w.end)},
               {"STEP", "PT" + std::to_string(own->interval) + "M"},
               {"STEPS_EXPECTED", std::to_string(expected)},
               {"STEPS_PRESENT", std::to_string(own->present)},
               {"MIN_COVERAGE", coverage}};
    sum.geo = r.geo;
    sum.physical = r.physical;
    // Points into the window's own cells, so these may go to spare_ only after the callback and
    // the format are done; a callback that wants them later must copy them.
    sum.field = v.data();

    // Called before the file is written, so it gets the window even if the writing then fails.
    if (o_.windows) o_.windows(sum, label, stop);
    std::string error;
    if (format_) {
        if (int err = DirectoryRefuses(path)) error = path + ": " + std::strerror(err);
        else error = format_->Write(sum, path, stop);
    }
    if (error.empty() && prj) error = WriteWholeFile(PrjPath(path), PrjText(r.geo->model));
    if (error.empty()) (*tell_)(label, {});
    else if (stop.load() == 0) (*tell_)(label, Failed(error));
    std::lock_guard lock(mutex_);
    // At most two pairs are kept; the cells of further windows are freed with own.
    if (spare_.size() < 2) spare_.emplace_back(std::move(own->values), std::move(own->counts));
}

// No Put may still be running, since next is used after the lock is released and a Put could
// finish the same window.
Outcome Accumulation::End(const std::atomic<int>& stop) {
    // In time order, so that the listing and the failures read in order.
    // Abandoned at a stop: no window is written from part of its inputs.
    while (stop.load() == 0) {
        Open* next;
        {
            std::lock_guard lock(mutex_);
            if (open_.empty()) break;
            next = open_.begin()->second.get();
        }
        // Called without mutex_, which Finish takes itself. It removes the window from open_, and
        // that is what lets the loop end.
        Finish(*next, stop);
    }
    return {Outcome::None, "", "", ""};
}

}  // namespace

// shard_count must be at least 1, as Put divides by it.
std::unique_ptr<Sink> AccumulationSink(std::shared_ptr<OutputFormat> format, AccumulationOptions options) {
    return std::make_unique<Accumulation>(std::move(format), std::move(options));
}

}  // namespace batch
