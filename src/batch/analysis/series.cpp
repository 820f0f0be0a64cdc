/*
 * Gathers one table row per composite time and writes the table at the end, as text or as netCDF.
 * A first look, where there is one, records the composites of each time; Begin turns that into
 * owners, Take lets the owner alone sample its row and append it, and End writes. Rows may be
 * built by several threads at once, with the shared state under a mutex and the sampling outside
 * it. The wrappers run the series beside another sink, either handing composites to both or
 * leaving the series to be fed by the other.
 */
#include "batch/analysis/series.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <geodesic.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

#include "batch/analysis/sampling.h"
#include "batch/analysis/table.h"
#include "batch/decode/cells.h"
#include "batch/input/sources.h"
#include "batch/output/modules.h"
#include "batch/output/record.h"
#include "batch/output/series_file.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// The decimals beyond the product's of each place: a point's own cell is
// exact, a mean of cells is not.
std::vector<int> MoreDecimals(const SeriesOptions& o) {
    // Points come first and areas after, as in PlaceOnGrid: two points and an area with a
    // neighbourhood of 1 give 0, 0, 3.
    std::vector<int> more(o.points.size(), o.neighbourhood > 1 ? kMeanDecimals : 0);
    more.resize(o.points.size() + o.areas.size(), kMeanDecimals);
    return more;
}

bool EndsWith(const std::string& s, const char* end) {
    size_t n = std::strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// The places as stations of a netCDF table: a point where it is, an area
// at its centroid (in the plane of the grids of WGS 84, where its edges are
// straight) with its area on the ellipsoid.
std::vector<SeriesStation> Stations(const SeriesOptions& o) {
    std::vector<SeriesStation> stations;
    Planes planes;
    for (const SeriesPoint& p : o.points) {
        SeriesStation s{p.id, p.at.lon, p.at.lat, -1};
        if (p.plane && !planes.Inverse(EarthModel::Wgs84, p.x_km, p.y_km, s.lon, s.lat)) s.lon = s.lat = NAN;
        stations.push_back(s);
    }
    geod_geodesic wgs84;
    geod_init(&wgs84, 6378137, 1 / 298.257223563);
    for (const Area& a : o.areas) {
        double area = 0, sx = 0, sy = 0, sa = 0;
        for (const AreaPolygon& polygon : a.polygons)
            for (size_t k = 0; k < polygon.rings.size(); ++k) {
                const std::vector<LonLat>& ring = polygon.rings[k];
                const double sign = k == 0 ? 1 : -1;  // the outline adds, holes take away
                std::vector<double> lats, lons, xs, ys;
                for (const LonLat& v : ring) {
                    double x, y;
                    // A vertex without a place in the plane is left out of all four lists, which
                    // keeps them parallel.
                    if (!planes.Forward(EarthModel::Wgs84, v.lon, v.lat, x, y)) continue;
                    lats.push_back(v.lat);
                    lons.push_back(v.lon);
                    xs.push_back(x);
                    ys.push_back(y);
                }
                if (xs.size() < 3) continue;
                double m2 = 0;
                geod_polygonarea(&wgs84, lats.data(), lons.data(), static_cast<int>(lats.size()), &m2, nullptr);
                // The sign of m2 depends on which way the ring runs, so it is dropped and the
                // ring's role decides.
                area += sign * std::fabs(m2) / 1e6;
                // The centroid of the ring in the plane, whichever way it runs.
                double a2 = 0, cx = 0, cy = 0;
                // The shoelace sums: a2 is twice the signed area and cx / (3 * a2) the centroid's
                // x. The square (0,0), (2,0), (2,2), (0,2) gives a2 = 8 and cx = 24, so x = 1; run
                // the other way both change sign and x stays. A closing vertex equal to the first
                // adds nothing.
                for (size_t i = 0, n = xs.size(); i < n; ++i) {
                    size_t j = (i + 1) % n;
                    double cross = xs[i] * ys[j] - xs[j] * ys[i];
                    a2 += cross;
                    cx += (xs[i] + xs[j]) * cross;
                    cy += (ys[i] + ys[j]) * cross;
                }
                if (a2 == 0) continue;
                double ra = std::fabs(a2) / 2;
                // Each centroid weighs by its ring's area: an outline of 100 and a hole of 20 give
                // weights 100 and -20 over a sum of 80.
                sx += sign * ra * (cx / (3 * a2));
                sy += sign * ra * (cy / (3 * a2));
                sa += sign * ra;
            }
        SeriesStation s{a.id, NAN, NAN, std::max(area, 0.0)};
        // Where holes outweigh the outlines or no ring counted, the position stays NaN.
        if (sa > 0) planes.Inverse(EarthModel::Wgs84, sx / sa, sy / sa, s.lon, s.lat);
        stations.push_back(s);
    }
    return stations;
}

// Collects the rows of one table. A time belongs to one composite, its owner, known by its place
// in the input list; another composite of that time is an error in Take.
class Series : public SeriesSink {
public:
    // more_, format_ and rows_ are each built from the one before, so the order in which the
    // members are declared matters.
    Series(std::shared_ptr<const SeriesOptions> o, bool dry_run, size_t row_bound, bool look)
        : o_(std::move(o)), dry_run_(dry_run), look_(look), more_(MoreDecimals(*o_)), format_(more_.size(), more_),
          row_bound_(row_bound), rows_(format_, row_bound) {
        for (const SeriesPoint& p : o_->points) ids_.push_back(p.id);
        for (const Area& a : o_->areas) ids_.push_back(a.id);
        // A single cell is either valid or not, which its value already tells; shares are needed
        // once a place has several cells.
        coverage_ = !o_->areas.empty() || o_->neighbourhood > 1;
        netcdf_ = EndsWith(o_->out, ".nc");
    }

    // The first look finds, of each time, the composite first in the input list.
    bool LooksFirst() const override { return look_; }
    // Unseen, the first composite of a time to come holds it.
    bool TakesUnlooked() const override { return true; }
    bool WantsOpening(size_t input) const override {
        std::lock_guard lock(mutex_);
        return !known_ || input < first_.first;
    }
    // Claims the time at once, first come first served, where Look just collects and leaves the
    // choice to Begin.
    void Seen(const Composite& c, const Leaf& leaf) override {
        std::lock_guard lock(mutex_);
        if (!known_) {
            header_ = c.header;
            first_ = {leaf.input, leaf.ordinal};
            known_ = true;
        }
        if (c.header.product != header_.product) return;
        auto [it, fresh] = owners_.try_emplace(ValidMinutes(c.header), Owner{leaf.input, leaf.ordinal, labels_.size()});
        if (fresh) labels_.append(leaf.name.label).push_back('\0');
    }
    // Looks may come in any order, so the header is replaced whenever a composite earlier in the
    // list turns up: (2, 5) is before (3, 0).
    void Look(const Composite& c, const Leaf& leaf) override {
        std::lock_guard lock(mutex_);
        looked_.push_back({leaf.input, leaf.ordinal, ValidMinutes(c.header), c.header.product, leaf.name.label});
        std::pair<size_t, size_t> at{leaf.input, leaf.ordinal};
        if (!known_ || at < first_) {
            header_ = c.header;
            first_ = at;
            known_ = true;
        }
    }
    Outcome Begin(const std::vector<std::string>& inputs, const Tell& tell) override;

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        return Take(c, leaf.name.label, leaf.input, leaf.ordinal, stop);
    }
    // All windows share this place, so of two with the same time the second is caught by taken.
    Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) override {
        // A window: no leaf of the input list.
        return Take(c, label, SIZE_MAX, SIZE_MAX, stop);
    }

    Outcome End(const std::atomic<int>& stop) override;

private:
    struct Looked {
        size_t input, ordinal;
        int64_t time;
        std::string product;
        std::string label;
    };
    // Which composite holds the row of a time.
    struct Owner {
        size_t input, ordinal;
        // An offset, not a pointer, since the characters of labels_ may move as it grows.
        uint64_t label;  // into labels_
        bool taken = false;
    };

    Outcome Take(const Composite& c, const std::string& label, size_t input, size_t ordinal, const std::atomic<int>& stop);
    const Placed& Place(const Georef& g);
    std::string Write(int fd) {
        if (!o_->part.empty()) {
            std::string line = kPartLine + o_->part + "\n";
            if (int err = rtl::sys::WriteAll(fd, line.data(), line.size())) return std::strerror(err);
        }
        return WriteTable(fd, rows_, format_, ids_, o_->wide, coverage_);
    }
    std::string WriteNetcdf();

    std::shared_ptr<const SeriesOptions> o_;
    bool dry_run_;
    bool look_;
    std::vector<int> more_;
    RowFormat format_;
    std::vector<std::string> ids_;  // of the places, in their order
    bool coverage_;
    bool netcdf_;
    size_t row_bound_;

    mutable std::mutex mutex_;  // all below
    std::vector<Looked> looked_;  // until Begin
    bool known_ = false;          // header_ is that of the table
    Header header_;               // of the first composite, which sets the product
    std::pair<size_t, size_t> first_{};  // the place of that composite in the input list
    std::unordered_map<int64_t, Owner> owners_;  // by time
    std::string labels_;                         // labels, each ended by a NUL
    Rows rows_;
    std::string error_;

    // Separate from mutex_, so finding the cells of a new grid does not hold up the claiming of
    // times or the appending of rows.
    std::mutex places_mutex_;
    // By address, so a Georef has to stay where it is for the whole run.
    std::map<const Georef*, std::unique_ptr<Placed>> places_;
};

Outcome Series::Begin(const std::vector<std::string>&, const Tell&) {
    // Asked before the composites are sampled, so that a file that cannot be written shows at the
    // start and not after all the work.
    if (netcdf_ && !dry_run_) {
        std::string error = CanWriteSeriesFile();
        if (!error.empty()) return {Outcome::Failed, error, "", Printable(o_->out)};
    }
    std::lock_guard lock(mutex_);
    // In the order of the input list: the first composite sets the product,
    // the first of each time holds its row whatever order they are read in.
    std::sort(looked_.begin(), looked_.end(), [](const Looked& a, const Looked& b) {
        return std::pair(a.input, a.ordinal) < std::pair(b.input, b.ordinal);
    });
    // A leaf looked at twice (its input looked through after all) counts once.
    looked_.erase(std::unique(looked_.begin(), looked_.end(),
                              [](const Looked& a, const Looked& b) { return a.input == b.input && a.ordinal == b.ordinal; }),
                  looked_.end());
    for (Looked& l : looked_) {
        // Of another product: refused when it is read.
        if (l.product != header_.product) continue;
        // After the sort the earlier composite claims the time: of inputs 3 and 1 at 12:00, input
        // 1 gets it even if it was looked at last.
        auto [it, fresh] = owners_.try_emplace(l.time, Owner{l.input, l.ordinal, labels_.size()});
        if (fresh) labels_.append(l.label).push_back('\0');
    }
    // Swapped with an empty vector, which gives the memory back; clear would keep it.
    std::vector<Looked>().swap(looked_);
    return Outcome::Nothing();
}

// Claims the time under the lock, samples without it, and locks again to append, so threads wait
// for each other just at the bookkeeping.
Outcome Series::Take(const Composite& c, const std::string& label, size_t input, size_t ordinal,
                     const std::atomic<int>&) {
    const int64_t t = ValidMinutes(c.header);
    {
        std::lock_guard lock(mutex_);
        // Not seen by the first look (a window, or changed since): the first to come sets it.
        if (!known_) {
            header_ = c.header;
            known_ = true;
        }
        if (c.header.product != header_.product)
            return {Outcome::Refused, "product " + c.header.product + ": not the product " + header_.product +
                                          " of the first composite of the series", "", ""};
        auto [it, fresh] = owners_.try_emplace(t, Owner{input, ordinal, labels_.size()});
        if (fresh) labels_.append(label).push_back('\0');
        Owner& owner = it->second;
        // Turns away a second row of a time, and also a composite that is not the owner, even if
        // it comes before the owner. After a first look the outcome thus does not depend on the
        // order in which threads arrive.
        if (owner.taken || owner.input != input || owner.ordinal != ordinal)
            return {Outcome::Failed, "same time " + IsoMinutes(t) + " as " + (labels_.c_str() + owner.label), "", ""};
        // Set before the dry run returns, so that a dry run finds double times too.
        owner.taken = true;
    }
    if (dry_run_)
        return {Outcome::Converted, "", "sample " + IsoMinutes(t) + " into " + o_->out + " from " + label + "\n", ""};

    const Placed& placed = Place(*c.geo);
    thread_local std::vector<unsigned char> row;
    row.resize(format_.size());
    RowFormat::SetHead(row.data(), t, c.physical.decimals, static_cast<int32_t>(IntervalMinutes(c.header)));
    for (size_t i = 0; i < format_.places(); ++i) {
        int64_t value;
        uint16_t coverage;
        Sample(c, placed, i, more_[i], value, coverage);
        format_.Set(row.data(), i, value, coverage);
    }
    std::lock_guard lock(mutex_);
    // After a failed append no further rows are added; Take itself still succeeds and End tells
    // the error.
    if (error_.empty()) error_ = rows_.Append(row.data());
    return {};
}

// Places a grid at its first use under the lock, so threads that come meanwhile wait and then
// share the result. Entries are never removed and each is on the heap, so the reference stays
// good.
const Placed& Series::Place(const Georef& g) {
    std::lock_guard lock(places_mutex_);
    auto& slot = places_[&g];
    if (!slot) slot = PlaceOnGrid(o_->points, o_->areas, o_->neighbourhood, g);
    return *slot;
}

std::string Series::WriteNetcdf() {
    SeriesFileSpec spec;
    spec.path = o_->out;
    spec.header = header_;
    spec.stations = Stations(*o_);
    spec.mean = std::any_of(more_.begin(), more_.end(), [](int m) { return m > 0; });
    spec.coverage = coverage_;
    spec.times = rows_.count();
    spec.part = o_->part;
    // Blocks of 64 KiB of values, a chunk of the file each (no more than
    // the rows may take in memory).
    const size_t places = format_.places();
    // With 4 places, 65536 / (8 * 4) = 2048 rows, if the row bound allows; above 8192 places the
    // quotient is 0 and a block is one row.
    spec.block = std::max<size_t>(1, std::min((size_t{1} << 16) / (8 * std::max<size_t>(places, 1)), row_bound_ / format_.size()));
    std::unique_ptr<SeriesFile> file;
    std::string error = LoadSeriesFile(spec, file);
    if (!error.empty()) return error;
    // In blocks along time, as the rows come from the merge.
    const size_t per = spec.block;
    SeriesBlock block;
    std::string put_error;
    // The callback of the merge can pass on just a number, so the text stays in put_error, which
    // is looked at first below.
    auto flush = [&]() -> int {
        put_error = file->Put(block);
        block = SeriesBlock();
        return put_error.empty() ? 0 : EIO;
    };
    error = rows_.Merge([&](const unsigned char* r) -> int {
        const auto t = static_cast<int32_t>(RowFormat::Time(r));
        block.time.push_back(t);
        block.start.push_back(t - RowFormat::Interval(r));
        for (size_t i = 0; i < places; ++i) {
            int64_t v = format_.Value(r, i);
            double scale = 1;
            for (int k = format_.Decimals(r, i); k > 0; --k) scale *= 10;
            // Exact integers divided: the double nearest the decimal text of the CSV.
            block.value.push_back(v == kNoValue ? NAN : static_cast<double>(v) / scale);
            if (coverage_) block.coverage.push_back(format_.Coverage(r, i) / 1000.0);
        }
        return ++block.n == per ? flush() : 0;
    });
    if (!put_error.empty()) return put_error;
    if (!error.empty()) return error;
    if (block.n > 0 && flush() != 0) return put_error;
    return file->Commit();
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
    if (error.empty() && netcdf_) {
        error = WriteNetcdf();
    } else if (error.empty() && o_->out == "-") {
        // The table goes straight to the descriptor, so text still in stdout's buffer has to go
        // first to keep the order.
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

// A failure outranks a refusal, and a refusal a success; at equal rank the first sink's outcome
// stays. Two successes are joined, so a dry run lists the lines of both.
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

    // Calls that a derived class does not override go to the first sink alone: the series then
    // gets no look and takes the times as they come.
    bool LooksFirst() const override { return first_->LooksFirst(); }
    void Look(const Composite& c, const Leaf& leaf) override { first_->Look(c, leaf); }
    bool TakesUnlooked() const override { return first_->TakesUnlooked(); }
    bool HandsComposites() const override { return first_->HandsComposites(); }
    void Unlooked(size_t input, std::optional<std::pair<int64_t, int64_t>> minutes) override {
        first_->Unlooked(input, minutes);
    }
    bool WantsOpening(size_t input) const override { return first_->WantsOpening(input); }
    void Seen(const Composite& c, const Leaf& leaf) override { first_->Seen(c, leaf); }
    void InputDone(size_t input, const std::atomic<int>& stop) override { first_->InputDone(input, stop); }
    Outcome Begin(const std::vector<std::string>& inputs, const Tell& tell) override {
        tell_ = &tell;
        Outcome a = first_->Begin(inputs, tell);
        if (a.kind == Outcome::Failed) return a;
        return series_->Begin(inputs, tell);
    }
    void Taking(size_t input) override { first_->Taking(input); }
    Outcome End(const std::atomic<int>& stop) override {
        // Both are ended even if the first fails, and the first goes before the series, whose
        // table is then written last.
        Outcome a = first_->End(stop);
        Outcome b = series_->End(stop);
        // Stopped before Begin, neither has anything to tell.
        if (a.kind == Outcome::Failed && b.kind == Outcome::Failed && tell_ != nullptr) (*tell_)(a.label, a);
        // Where both failed, the first sink's failure has been told above and the series' is
        // returned; where one failed, that one is.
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

    bool LooksFirst() const override { return first_->LooksFirst() || series_->LooksFirst(); }
    // The look runs if either sink wants it, so each is handed composites only if it asked for
    // them itself.
    void Look(const Composite& c, const Leaf& leaf) override {
        if (first_->LooksFirst()) first_->Look(c, leaf);
        if (series_->LooksFirst()) series_->Look(c, leaf);
    }
    bool TakesUnlooked() const override {
        // A sink that does not look has no say here and counts as agreeing.
        return (!first_->LooksFirst() || first_->TakesUnlooked()) && (!series_->LooksFirst() || series_->TakesUnlooked());
    }
    bool HandsComposites() const override { return first_->HandsComposites() || series_->HandsComposites(); }
    void Unlooked(size_t input, std::optional<std::pair<int64_t, int64_t>> minutes) override {
        first_->Unlooked(input, minutes);
        series_->Unlooked(input, minutes);
    }
    bool WantsOpening(size_t input) const override {
        return (first_->LooksFirst() && first_->WantsOpening(input)) ||
               (series_->LooksFirst() && series_->WantsOpening(input));
    }
    void Seen(const Composite& c, const Leaf& leaf) override {
        if (first_->LooksFirst()) first_->Seen(c, leaf);
        if (series_->LooksFirst()) series_->Seen(c, leaf);
    }
    void InputDone(size_t input, const std::atomic<int>& stop) override {
        first_->InputDone(input, stop);
        series_->InputDone(input, stop);
    }

    // A leaf the first sink declines without failing is still read, for the series. Its outcome
    // waits in declined_ under the leaf's place in the list until Put.
    bool Admit(Leaf& leaf, Outcome& outcome) override {
        if (first_->Admit(leaf, outcome)) return true;
        if (outcome.kind == Outcome::Failed) return false;
        // Up to date as a grid, still a row of the table.
        std::lock_guard lock(mutex_);
        declined_[{leaf.input, leaf.ordinal}] = outcome;
        leaf.target.clear();
        return true;
    }
    // For a declined leaf the stored outcome takes the place of the first sink's Put; it is taken
    // out, so the map holds just leaves still on their way.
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
        // The series gets the composite whatever the first sink said, so a refusal there does not
        // cost a row.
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
                                           size_t row_bound, bool one_worker) {
    // With one worker no first look is asked for by the series: times are then claimed as the
    // composites arrive.
    return std::make_unique<Series>(std::move(options), dry_run, row_bound, !one_worker);
}

std::unique_ptr<Sink> TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Tee>(std::move(first), std::move(series));
}

std::unique_ptr<Sink> ThenSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Then>(std::move(first), std::move(series));
}

}  // namespace batch
