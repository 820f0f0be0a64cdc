#include "batch/analysis/series.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

#include "batch/analysis/sampling.h"
#include "batch/analysis/table.h"
#include "batch/decode/cells.h"
#include "batch/input/sources.h"
#include "rtl/atomicfile.h"

namespace batch {

namespace {

class Series : public SeriesSink {
public:
    Series(std::shared_ptr<const SeriesOptions> o, bool dry_run, size_t row_bound)
        : o_(std::move(o)), dry_run_(dry_run), format_(o_->points.size() + o_->areas.size()),
          rows_(format_, row_bound) {
        for (const SeriesPoint& p : o_->points) ids_.push_back(p.id);
        for (const Area& a : o_->areas) ids_.push_back(a.id);
        coverage_ = !o_->areas.empty() || o_->neighbourhood > 1;
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        return Add(c, leaf.name.label, stop);
    }

    Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>&) override {
        const int64_t t = ValidMinutes(c.header);
        {
            std::lock_guard lock(mutex_);
            if (product_.empty()) product_ = c.header.product;
            if (c.header.product != product_)
                return {Outcome::Refused, "product " + c.header.product + ": not the product " + product_ +
                                              " of the first composite of the series", "", ""};
            auto [it, fresh] = times_.try_emplace(t, static_cast<uint64_t>(labels_.size()));
            if (!fresh) {
                const char* other = labels_.c_str() + it->second;
                return {Outcome::Failed, "same time " + IsoMinutes(t) + " as " + other, "", ""};
            }
            labels_.append(label).push_back('\0');
        }
        if (dry_run_)
            return {Outcome::Converted, "", "sample " + IsoMinutes(t) + " into " + o_->out + " from " + label + "\n", ""};

        const Placed& placed = Place(*c.geo);
        thread_local std::vector<unsigned char> row;
        row.resize(format_.size());
        RowFormat::SetHead(row.data(), t, c.physical.decimals);
        for (size_t i = 0; i < format_.places(); ++i) {
            int64_t value;
            uint16_t coverage;
            Sample(c, placed, i, value, coverage);
            format_.Set(row.data(), i, value, coverage);
        }
        std::lock_guard lock(mutex_);
        if (error_.empty()) error_ = rows_.Append(row.data());
        return {};
    }

    Outcome End(const std::atomic<int>& stop) override;

private:
    const Placed& Place(const Georef& g);
    std::string Write(int fd) { return WriteTable(fd, rows_, format_, ids_, o_->wide, coverage_); }

    std::shared_ptr<const SeriesOptions> o_;
    bool dry_run_;
    RowFormat format_;
    std::vector<std::string> ids_;  // of the places, in their order
    bool coverage_;

    std::mutex mutex_;  // all below
    std::string product_;
    std::unordered_map<int64_t, uint64_t> times_;  // the time of each row, to the label of its composite in labels_
    std::string labels_;                           // labels, each ended by a NUL
    Rows rows_;
    std::string error_;

    std::mutex places_mutex_;
    std::map<const Georef*, std::unique_ptr<Placed>> places_;
};

const Placed& Series::Place(const Georef& g) {
    std::lock_guard lock(places_mutex_);
    auto& slot = places_[&g];
    if (!slot) slot = PlaceOnGrid(o_->points, o_->areas, o_->neighbourhood, g);
    return *slot;
}

Outcome Series::End(const std::atomic<int>& stop) {
    // Abandoned at a stop: no table of part of the inputs.
    if (dry_run_ || stop.load() != 0) return Outcome::Nothing();
    const std::string label = o_->out == "-" ? "standard output" : Printable(o_->out);
    std::string error;
    {
        std::lock_guard lock(mutex_);
        error = error_;
    }
    if (error.empty() && o_->out == "-") {
        std::fflush(stdout);
        error = Write(STDOUT_FILENO);
    } else if (error.empty()) {
        rtl::AtomicFile file;
        if (int err = rtl::AtomicCreate(file, o_->out)) {
            error = std::strerror(err);
        } else {
            error = Write(file.fd);
            if (error.empty()) {
                if (int err = rtl::AtomicCommit(file)) error = std::strerror(err);
            } else {
                rtl::AtomicDiscard(file);
            }
        }
    }
    if (error.empty()) return Outcome::Nothing();
    return {Outcome::Failed, error, "", label};
}

Outcome Worse(Outcome a, Outcome b) {
    auto rank = [](const Outcome& o) { return o.kind == Outcome::Failed ? 2 : o.kind == Outcome::Refused ? 1 : 0; };
    if (rank(b) > rank(a)) return b;
    if (rank(a) > 0) return a;
    a.listing += b.listing;
    return a;
}

// The series beside another sink, which has the composites first.
class Pair : public Sink {
public:
    Pair(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series)
        : first_(std::move(first)), series_(std::move(series)) {}

    bool LooksFirst() const override { return first_->LooksFirst(); }
    void Look(const Composite& c, const Leaf& leaf) override { first_->Look(c, leaf); }
    Outcome Begin(const std::vector<std::string>& inputs, const Tell& tell) override {
        tell_ = &tell;
        Outcome a = first_->Begin(inputs, tell);
        if (a.kind == Outcome::Failed) return a;
        return series_->Begin(inputs, tell);
    }
    void Taking(size_t input) override { first_->Taking(input); }
    Outcome End(const std::atomic<int>& stop) override {
        Outcome a = first_->End(stop);
        Outcome b = series_->End(stop);
        // Stopped before Begin, neither has anything to tell.
        if (a.kind == Outcome::Failed && b.kind == Outcome::Failed && tell_ != nullptr) (*tell_)(a.label, a);
        return a.kind == Outcome::Failed && b.kind != Outcome::Failed ? a : b;
    }

protected:
    std::unique_ptr<Sink> first_;
    std::unique_ptr<SeriesSink> series_;
    const Tell* tell_ = nullptr;
};

// Every composite to both.
class Tee : public Pair {
public:
    using Pair::Pair;

    bool Admit(Leaf& leaf, Outcome& outcome) override {
        if (first_->Admit(leaf, outcome)) return true;
        if (outcome.kind == Outcome::Failed) return false;
        // Up to date as a grid, still a row of the table.
        std::lock_guard lock(mutex_);
        declined_[{leaf.input, leaf.ordinal}] = outcome;
        leaf.target.clear();
        return true;
    }
    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        Outcome a;
        bool declined = false;
        {
            std::lock_guard lock(mutex_);
            auto it = declined_.find({leaf.input, leaf.ordinal});
            if (it != declined_.end()) {
                a = std::move(it->second);
                declined_.erase(it);
                declined = true;
            }
        }
        if (!declined) a = first_->Put(c, leaf, stop);
        return Worse(std::move(a), series_->Put(c, leaf, stop));
    }

private:
    std::mutex mutex_;
    std::map<std::pair<size_t, size_t>, Outcome> declined_;
};

// Every composite to the first only (the sums, whose windows reach the series by their hook).
class Then : public Pair {
public:
    using Pair::Pair;

    bool Admit(Leaf& leaf, Outcome& outcome) override { return first_->Admit(leaf, outcome); }
    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        return first_->Put(c, leaf, stop);
    }
};

}  // namespace

std::unique_ptr<SeriesSink> MakeSeriesSink(std::shared_ptr<const SeriesOptions> options, bool dry_run,
                                           size_t row_bound) {
    return std::make_unique<Series>(std::move(options), dry_run, row_bound);
}

std::unique_ptr<Sink> TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Tee>(std::move(first), std::move(series));
}

std::unique_ptr<Sink> ThenSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Then>(std::move(first), std::move(series));
}

}  // namespace batch
