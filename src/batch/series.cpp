/*
 * Builds a CSV table of values at points and over areas, ordered by valid time. ReadPoints and
 * ReadAreasApart load the places and CheckPlaces tests them; Series then samples each composite
 * into a binary row of fixed size, and End merges the rows and writes the text. Places are
 * numbered points first, then areas, and this one index serves ids, cells and row slots alike. Add
 * may run in several threads: mutex_ guards the times, labels and rows, places_mutex_ the cells
 * found for each grid. Tee and Then combine the series with another sink.
 */
#include "batch/series.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "batch/cells.h"
#include "batch/grid_writer.h"
#include "batch/outputs.h"
#include "batch/planes.h"
#include "batch/sources.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// ---- the points file ----

// The fields of one CSV line: commas apart, a field in double quotes may
// hold commas and doubled quotes. False for an unclosed quote.
bool SplitCsv(const std::string& line, std::vector<std::string>& fields) {
    // One empty field is there from the start, so each comma only has to open the next: "a,b,"
    // gives a, b and an empty third field.
    fields.assign(1, "");
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (quoted) {
            if (ch != '"') fields.back() += ch;
            else if (i + 1 < line.size() && line[i + 1] == '"') fields.back() += '"', ++i;
            else quoted = false;
        } else if (ch == '"') {
            // A quote may open in the middle of a field too: a"b,c" reads as the single field
            // ab,c.
            quoted = true;
        } else if (ch == ',') {
            fields.emplace_back();
        } else {
            fields.back() += ch;
        }
    }
    // Blanks around a field go. The quotes are gone by now, so blanks just inside them are trimmed
    // as well.
    for (std::string& f : fields) {
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        f = a == std::string::npos ? "" : f.substr(a, b - a + 1);
    }
    return !quoted;
}

// True when the whole text is one finite number. "12km" fails because strtod stops before the end,
// "1e999" by errno, "inf" and "nan" by isfinite. errno is cleared first, since strtod leaves it
// alone on success.
bool Number(const std::string& text, double& v) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(v);
}

// Where `p` lies on grid `g`, in cells from the lower-left corner (fractional).
bool OnGrid(const Planes& planes, const SeriesPoint& p, const Georef& g, double& col, double& row) {
    double x = p.x_km, y = p.y_km;
    // Coordinates of the plane are kept as given on the grids they are of,
    // so that a point on an edge stays on it.
    if (!(p.plane && g.model == EarthModel::Wgs84) && !planes.Forward(g.model, p.at.lon, p.at.lat, x, y)) return false;
    // With xll_km at -500 and cells of 1 km, x -498.5 gives col 1.5, a place in the second column.
    // Nothing is clipped: the result may be negative or beyond the grid, which Inside and Place
    // test for.
    col = (x - g.xll_km) / g.cell_km;
    row = (y - g.yll_km) / g.cell_km;
    return true;
}

// The range is half open: col 0 is inside, col equal to cols is not. The floor matters below zero,
// where -0.2 becomes -1 and is outside, while a cast would make it 0.
bool Inside(double col, double row, const Georef& g) {
    return std::floor(col) >= 0 && std::floor(col) < g.cols && std::floor(row) >= 0 && std::floor(row) < g.rows;
}

// ---- the cells of each place on one grid ----

struct Placed {
    // Place i owns cells[begin[i]] up to, but not including, cells[begin[i + 1]]. With begin 0, 9,
    // 9, 12 the second of three places has no cell at all. The weights run parallel to the cells.
    std::vector<uint32_t> begin;  // per place, into cells; one more at the end
    std::vector<uint32_t> cells;
    std::vector<double> weights;
    std::vector<double> total;  // per place: the weight of all its cells, inside the grid or not
};

// ---- rows ----

constexpr int64_t kNoValue = INT64_MIN;

// One row, as kept: the time, the decimals, then per place the value in
// units of 10^-decimals (kNoValue for none) and the coverage in thousandths.
class RowFormat {
public:
    explicit RowFormat(size_t places) : places_(places) {}
    // A head of 16 bytes, then 8 bytes of value and 2 of coverage per place. Three places make 46
    // bytes: values at 16, 24 and 32, coverages at 40, 42 and 44.
    size_t size() const { return 16 + places_ * 10; }
    size_t places() const { return places_; }
    static int64_t Time(const unsigned char* r) { return Get<int64_t>(r); }
    static int Decimals(const unsigned char* r) { return Get<int32_t>(r + 8); }
    int64_t Value(const unsigned char* r, size_t i) const { return Get<int64_t>(r + 16 + 8 * i); }
    unsigned Coverage(const unsigned char* r, size_t i) const { return Get<uint16_t>(r + 16 + 8 * places_ + 2 * i); }

    static void SetHead(unsigned char* r, int64_t time, int32_t decimals) {
        std::memcpy(r, &time, 8);
        std::memcpy(r + 8, &decimals, 4);
        // The four bytes left in the head are zeroed, so that rows written to the temporary file
        // hold no stale memory.
        std::memset(r + 12, 0, 4);
    }
    void Set(unsigned char* r, size_t i, int64_t value, uint16_t coverage) const {
        std::memcpy(r + 16 + 8 * i, &value, 8);
        std::memcpy(r + 16 + 8 * places_ + 2 * i, &coverage, 2);
    }

private:
    template <typename T>
    static T Get(const unsigned char* p) {
        // Copied rather than read through a cast pointer: rows are packed end to end, so with one
        // place the second row starts at byte 26, where an int64_t is not aligned.
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    size_t places_;
};

// Rows in memory up to a bound, beyond it sorted runs in a file without a
// name; read back in time order by a merge of the runs.
class Rows {
public:
    // The bound is in bytes and is raised to the size of one row, so that one row always fits.
    Rows(RowFormat format, size_t bound) : f_(format), bound_(std::max(bound, format.size())) {}
    ~Rows() {
        if (fd_ >= 0) rtl::sys::calls.close(fd_);
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // Returns "" or the reason of a failure of the temporary file.
    std::string Append(const unsigned char* row) {
        // Spilling comes before the row is added, so the rows held stay within the bound. With
        // rows of 26 bytes and a bound of 100, three are held (78 bytes) and the fourth, which
        // would make 104, spills them first.
        if (mem_.size() + f_.size() > bound_ && !mem_.empty()) {
            std::string error = Spill();
            if (!error.empty()) return error;
        }
        mem_.insert(mem_.end(), row, row + f_.size());
        return "";
    }

    // Every row in time order to `take`, which returns 0 or an errno that ends it.
    std::string Merge(const std::function<int(const unsigned char*)>& take) {
        // Nothing was spilled, so the rows are taken from memory and no file is touched. An error
        // from `take` is returned bare; those of the temporary file carry a prefix.
        if (runs_.empty()) {
            for (size_t i : SortedInMemory())
                if (int err = take(mem_.data() + i * f_.size())) return std::strerror(err);
            return "";
        }
        // The rows still in memory become the last run, so that the merge has one kind of source.
        if (!mem_.empty()) {
            std::string error = Spill();
            if (!error.empty()) return error;
        }
        mem_.clear();
        // Clearing keeps the capacity. It is given up before the blocks below are allocated, since
        // together they may take about the bound once more.
        mem_.shrink_to_fit();
        // Each run read in blocks of a share of the bound.
        const size_t r = f_.size();
        // A bound of 1000000 bytes, 4 runs and rows of 100 bytes give blocks of 2500 rows. With
        // very many runs it is still one row each, even if that exceeds the bound.
        const size_t per = std::max<size_t>(1, bound_ / runs_.size() / r);
        struct Cursor {
            off_t at;
            size_t left;  // rows of the run not yet read into the block
            std::vector<unsigned char> block;
            size_t pos = 0, held = 0;
        };
        std::vector<Cursor> cursors;
        for (auto [offset, count] : runs_) cursors.push_back({offset, count, std::vector<unsigned char>(per * r)});
        // Loads the next rows of one run. pread takes its own offset, so the cursors share one
        // descriptor without disturbing each other.
        auto fill = [&](Cursor& c) -> int {
            size_t n = std::min(per, c.left);
            size_t bytes = n * r, done = 0;
            while (done < bytes) {
                ssize_t got = pread(fd_, c.block.data() + done, bytes - done, c.at + static_cast<off_t>(done));
                if (got < 0 && errno == EINTR) continue;
                // Zero bytes here mean that the file ends before the run does. errno says nothing
                // in that case, so EIO stands in.
                if (got <= 0) return got < 0 ? errno : EIO;
                done += static_cast<size_t>(got);
            }
            c.at += static_cast<off_t>(bytes);
            c.left -= n;
            c.pos = 0;
            c.held = n;
            return 0;
        };
        using Head = std::pair<int64_t, size_t>;  // time, cursor
        // Holds the earliest unread row of each run that has any left. std::greater puts the
        // smallest time on top; at equal times the earlier run comes first.
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
        for (size_t i = 0; i < cursors.size(); ++i) {
            if (int err = fill(cursors[i])) return std::string("temporary file: ") + std::strerror(err);
            if (cursors[i].held > 0) heads.emplace(RowFormat::Time(cursors[i].block.data()), i);
        }
        while (!heads.empty()) {
            Cursor& c = cursors[heads.top().second];
            // The index has to be read before the pop, which removes the head it is taken from.
            size_t i = heads.top().second;
            heads.pop();
            // The row points into the block, so `take` must be done with it before the fill below
            // overwrites that block.
            if (int err = take(c.block.data() + c.pos * r)) return std::strerror(err);
            if (++c.pos == c.held) {
                // A finished run is not pushed again; the merge ends when the last one drops out.
                if (c.left == 0) continue;
                if (int err = fill(c)) return std::string("temporary file: ") + std::strerror(err);
            }
            heads.emplace(RowFormat::Time(c.block.data() + c.pos * r), i);
        }
        return "";
    }

private:
    // Sorts indices, so whole rows are not moved about. Rows of equal time would come in no fixed
    // order, but Series::Add refuses a time it has already seen.
    std::vector<size_t> SortedInMemory() const {
        std::vector<size_t> order(mem_.size() / f_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return RowFormat::Time(mem_.data() + a * f_.size()) < RowFormat::Time(mem_.data() + b * f_.size());
        });
        return order;
    }

    // Writes the rows in memory as one sorted run behind the earlier runs. The file is opened at
    // the first spill and then kept for the life of the object.
    std::string Spill() {
        if (fd_ < 0) {
            const char* dir = std::getenv("TMPDIR");
            // An empty TMPDIR counts as unset.
            std::string d = dir != nullptr && *dir != '\0' ? dir : "/tmp";
            // A file without a name vanishes when its descriptor is closed, so nothing stays
            // behind even if the process is killed.
            fd_ = rtl::sys::Open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd_ < 0) {
                // Where the file system cannot do that: a name, gone at once.
                std::string name = d + "/.regnolt-series.XXXXXX";
                fd_ = mkostemp(name.data(), O_CLOEXEC);
                if (fd_ >= 0) unlink(name.c_str());
            }
            if (fd_ < 0) return "temporary file in " + d + ": " + std::strerror(errno);
        }
        // In blocks, so that the sorted run is never a second copy of the rows.
        std::vector<unsigned char> block;
        block.reserve(std::max<size_t>(f_.size(), 1 << 16));
        auto write = [&]() { return rtl::sys::WriteAll(fd_, block.data(), block.size()); };
        for (size_t i : SortedInMemory()) {
            const unsigned char* r = mem_.data() + i * f_.size();
            // Written out before the insert would outgrow the capacity, so the block does not
            // reallocate. With 65536 bytes and rows of 26, that is after 2520 rows, or 65520
            // bytes.
            if (block.size() + f_.size() > block.capacity()) {
                if (int err = write()) return std::string("temporary file: ") + std::strerror(err);
                block.clear();
            }
            block.insert(block.end(), r, r + f_.size());
        }
        if (int err = write()) return std::string("temporary file: ") + std::strerror(err);
        // Recorded once the whole run is written, and before mem_ is cleared, as the row count
        // comes from its size. end_ matches the place of the next write, because the writes are
        // sequential and pread does not move the file position.
        runs_.emplace_back(end_, mem_.size() / f_.size());
        end_ += static_cast<off_t>(mem_.size());
        mem_.clear();
        return "";
    }

    RowFormat f_;
    size_t bound_;
    std::vector<unsigned char> mem_;
    int fd_ = -1;
    off_t end_ = 0;
    std::vector<std::pair<off_t, size_t>> runs_;  // offset and rows of each sorted run
};

// ---- the text ----

// A field of the table: quoted where it holds a comma, a quote or a line end.
std::string CsvField(const std::string& s) {
    // Quotes inside are doubled, the reverse of what SplitCsv undoes: a "b" becomes "a ""b""".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

// ---- the sink ----

class Series : public SeriesSink {
public:
    // format_ is built from o_, and rows_ from format_. Members are initialised in the order of
    // their declaration, so that order must stay.
    Series(std::shared_ptr<const SeriesOptions> o, bool dry_run, size_t row_bound)
        : o_(std::move(o)), dry_run_(dry_run), format_(o_->points.size() + o_->areas.size()),
          rows_(format_, row_bound) {
        for (const SeriesPoint& p : o_->points) ids_.push_back(CsvField(p.id));
        for (const Area& a : o_->areas) ids_.push_back(CsvField(a.id));
        // A single cell is either there or not, which the empty value already shows. Coverage gets
        // its column once a place can be partly covered.
        coverage_ = !o_->areas.empty() || o_->neighbourhood > 1;
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        return Add(c, leaf.name.label, stop);
    }

    // Claims the time under the lock, samples without it, then appends under the lock again.
    // Threads thus sample side by side and rows arrive in no set order, which Merge puts right.
    Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>&) override {
        const int64_t t = ValidMinutes(c.header);
        {
            std::lock_guard lock(mutex_);
            // The first composite to get the lock sets the product for the whole table.
            if (product_.empty()) product_ = c.header.product;
            if (c.header.product != product_)
                return {Outcome::Refused, "product " + c.header.product + ": not the product " + product_ +
                                              " of the first composite of the series", "", ""};
            // The offset is taken before the label is appended, so it points at the label's first
            // character. Labels rw1 and rw2 get the offsets 0 and 4, the NUL included. One long
            // string costs less than a string object per row.
            auto [it, fresh] = times_.try_emplace(t, static_cast<uint64_t>(labels_.size()));
            if (!fresh) {
                // The NUL ends the label, so the offset alone finds it. The pointer is good only
                // under the lock, since an append may move the string.
                const char* other = labels_.c_str() + it->second;
                return {Outcome::Failed, "same time " + IsoMinutes(t) + " as " + other, "", ""};
            }
            labels_.append(label).push_back('\0');
        }
        // Placed after the checks, so that a dry run reports a foreign product or a repeated time
        // as a real run does.
        if (dry_run_)
            return {Outcome::Converted, "", "sample " + IsoMinutes(t) + " into " + o_->out + " from " + label + "\n", ""};

        // The reference stays good after Place drops its lock: the map owns each Placed through a
        // pointer and no entry is removed or replaced.
        const Placed& placed = Place(*c.geo);
        // One buffer per thread, kept between composites to save allocations. Its old contents do
        // no harm, since SetHead and the loop over the places write the whole row.
        thread_local std::vector<unsigned char> row;
        row.resize(format_.size());
        RowFormat::SetHead(row.data(), t, c.physical.decimals);
        const Physical& ph = c.physical;
        // A cell with one of these bits adds neither weight nor count, so it lowers the coverage
        // without pulling the mean.
        const uint16_t skip = ph.nan_bits | kNodataBit;
        const uint32_t* cells = placed.cells.data();
        const double* weights = placed.weights.data();
        for (size_t i = 0; i < format_.places(); ++i) {
            // Counts are weighed, and the mean of them made physical: the
            // transform is linear, and one cell's value stays exact.
            double sw = 0, swc = 0;
            const uint32_t from = placed.begin[i], to = placed.begin[i + 1];
            // Counts come either as 32-bit values in `field` or as packed words of two bytes; both
            // loops gather the same two sums.
            if (c.field != nullptr) {
                for (uint32_t k = from; k < to; ++k) {
                    int32_t v = c.field[cells[k]];
                    if (v == kFieldNodata) continue;
                    sw += weights[k];
                    swc += weights[k] * v;
                }
            } else {
                for (uint32_t k = from; k < to; ++k) {
                    uint16_t w = ReadWord(c.words + 2 * static_cast<size_t>(cells[k]));
                    if ((w & skip) != 0) continue;
                    int count = w & kCountBits;
                    sw += weights[k];
                    // The word holds a magnitude and a separate sign bit: 5 with the bit set means
                    // -5.
                    swc += weights[k] * ((w & kSignBit) ? -count : count);
                }
            }
            // Dividing by the weight actually found leaves missing cells out of the mean. Counts
            // 12 and 15 of equal weight give 13.5, which a unit_scale of 10 and a unit_offset of 0
            // turn into 135. Without one valid cell there is no value.
            int64_t value = sw > 0 ? std::llround(swc / sw * static_cast<double>(ph.unit_scale)) + ph.unit_offset : kNoValue;
            // Floored, so that 1.000 is said only of what is complete.
            double share = placed.total[i] > 0 ? sw / placed.total[i] : 0;
            // Eight of nine cells give 888.9, kept as 888. The tiny addend keeps a full sum that
            // falls short by a rounding error from becoming 999, and the minimum caps one that
            // overshoots.
            auto coverage = static_cast<uint16_t>(std::min(1000.0, std::floor(share * 1000 + 1e-9)));
            format_.Set(row.data(), i, value, coverage);
        }
        std::lock_guard lock(mutex_);
        // The first failure of the temporary file is kept and later rows are dropped. The
        // composite is not blamed; End reports the failure once.
        if (error_.empty()) error_ = rows_.Append(row.data());
        return {};
    }

    Outcome End(const std::atomic<int>& stop) override;

private:
    const Placed& Place(const Georef& g);
    std::string Write(int fd);
    // The id as it was read, without CSV quoting; ids_ holds the quoted form.
    const std::string& Id(size_t i) const {
        return i < o_->points.size() ? o_->points[i].id : o_->areas[i - o_->points.size()].id;
    }

    std::shared_ptr<const SeriesOptions> o_;
    bool dry_run_;
    RowFormat format_;
    std::vector<std::string> ids_;  // as the table writes them
    bool coverage_;

    std::mutex mutex_;  // all below
    std::string product_;
    std::unordered_map<int64_t, uint64_t> times_;  // the time of each row, to the label of its composite in labels_
    std::string labels_;                           // labels, each ended by a NUL
    Rows rows_;
    std::string error_;

    std::mutex places_mutex_;
    // The key is the address of the grid, so a Georef must stay alive and unchanged while the
    // series uses it. Equal grids at two addresses are worked out twice.
    std::map<const Georef*, std::unique_ptr<Placed>> places_;
};

// The lock is held during the whole computation, so threads that need the same grid wait for it
// instead of repeating the work.
const Placed& Series::Place(const Georef& g) {
    std::lock_guard lock(places_mutex_);
    auto& slot = places_[&g];
    if (slot) return *slot;
    auto placed = std::make_unique<Placed>();
    Planes planes;
    // The loops below span 2 * half + 1 cells a side, which equals the neighbourhood for odd
    // sizes: 3 gives half 1 and 9 cells.
    const int half = o_->neighbourhood / 2;
    const auto cells = static_cast<double>(o_->neighbourhood) * o_->neighbourhood;
    for (const SeriesPoint& p : o_->points) {
        placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
        // The full square counts even where the grid cuts it off: with size 3, a point in the
        // corner cell finds 4 of 9 cells and reaches a coverage of at most 0.444.
        placed->total.push_back(cells);
        double col, row;
        // The range stays empty but its entries exist, so the index still fits the later places
        // and Add finds no value here.
        if (!OnGrid(planes, p, g, col, row)) continue;
        // The lower and left edges belong to the cell: an edge point takes the cell to its north-east.
        double c0 = std::floor(col), r0 = std::floor(row);
        for (int dr = -half; dr <= half; ++dr)
            for (int dc = -half; dc <= half; ++dc) {
                double r = r0 + dr, c = c0 + dc;
                // Tested while still a double, because a negative number must not reach the
                // conversion to unsigned below.
                if (r < 0 || r >= g.rows || c < 0 || c >= g.cols) continue;
                // Cells are numbered row by row from the lower-left corner: on 900 columns, row 2
                // and column 5 give 1805.
                placed->cells.push_back(static_cast<uint32_t>(r) * static_cast<uint32_t>(g.cols) + static_cast<uint32_t>(c));
                placed->weights.push_back(1);
            }
    }
    for (const Area& a : o_->areas) {
        placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
        double total = 0;
        // Areas bring their own weights where points use 1. An area without cells here gets an
        // empty range and a total of 0, which Add turns into no value and a coverage of 0.
        for (const CellWeight& w : AreaWeights(a, g)) {
            placed->cells.push_back(w.cell);
            placed->weights.push_back(w.weight);
            total += w.weight;
        }
        placed->total.push_back(total);
    }
    // The closing entry gives the last place its end.
    placed->begin.push_back(static_cast<uint32_t>(placed->cells.size()));
    slot = std::move(placed);
    return *slot;
}

// Writes the header and then the rows as Merge delivers them, through a buffer that is passed on
// once it reaches 64 KiB. Returns "" or the reason.
std::string Series::Write(int fd) {
    std::string buf;
    buf.reserve(1 << 16);
    auto flush = [&]() -> int {
        int err = rtl::sys::WriteAll(fd, buf.data(), buf.size());
        buf.clear();
        return err;
    };
    if (o_->wide) {
        buf = "time";
        for (size_t i = 0; i < ids_.size(); ++i) {
            buf += ',' + ids_[i];
            // The suffix is joined before quoting, since ids_ may already end in a quote: the id
            // a,b gives "a,b_coverage" as one quoted field.
            if (coverage_) buf += ',' + CsvField(Id(i) + "_coverage");
        }
    } else {
        buf = coverage_ ? "time,id,value,coverage" : "time,id,value";
    }
    buf += '\n';
    const RowFormat& f = format_;
    std::string error = rows_.Merge([&](const unsigned char* r) -> int {
        char text[64];
        std::string time = IsoMinutes(RowFormat::Time(r));
        int decimals = RowFormat::Decimals(r);
        auto value = [&](size_t i) {
            char* p = text;
            int64_t v = f.Value(r, i);
            // Without a value p stays at the start of `text`, so nothing is appended and the field
            // is empty, unlike a measured zero.
            if (v != kNoValue) p = FormatUnits(p, v, decimals);
            buf.append(text, p);
        };
        auto coverage = [&](size_t i) {
            unsigned k = f.Coverage(r, i);
            // Thousandths with integers alone: 888 prints as 0.888 and 1000 as 1.000.
            std::snprintf(text, sizeof text, "%u.%03u", k / 1000, k % 1000);
            buf += text;
        };
        auto place = [&](size_t i) {
            value(i);
            if (coverage_) {
                buf += ',';
                coverage(i);
            }
        };
        if (o_->wide) {
            buf += time;
            for (size_t i = 0; i < f.places(); ++i) {
                buf += ',';
                place(i);
            }
            buf += '\n';
        } else {
            for (size_t i = 0; i < f.places(); ++i) {
                buf += time;
                buf += ',';
                buf += ids_[i];
                buf += ',';
                place(i);
                buf += '\n';
            }
        }
        // An errno from the flush ends the merge, which turns it into the reason.
        return buf.size() >= (1 << 16) ? flush() : 0;
    });
    if (!error.empty()) return error;
    // What remains below the threshold goes out here, including the bare header when there are no
    // rows.
    if (int err = flush()) return std::strerror(err);
    return "";
}

Outcome Series::End(const std::atomic<int>& stop) {
    // Abandoned at a stop: no table of part of the inputs.
    if (dry_run_ || stop.load() != 0) return Outcome::Nothing();
    const std::string label = o_->out == "-" ? "standard output" : Printable(o_->out);
    std::string error;
    {
        std::lock_guard lock(mutex_);
        // A row lost to the temporary file makes the table incomplete, so with an error noted no
        // output is opened.
        error = error_;
    }
    if (error.empty() && o_->out == "-") {
        // Write goes to the descriptor directly, so text still buffered in stdout has to leave
        // first or it would land behind the table.
        std::fflush(stdout);
        error = Write(STDOUT_FILENO);
    } else if (error.empty()) {
        rtl::AtomicFile file;
        if (int err = rtl::AtomicCreate(file, o_->out)) {
            error = std::strerror(err);
        } else {
            error = Write(file.fd);
            // The commit comes only after the complete table is written; a failed Write discards
            // the file instead.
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

// ---- sinks around it ----

Outcome Worse(Outcome a, Outcome b) {
    // Failed outranks Refused, which outranks the rest. At equal rank the first outcome wins with
    // its reason; when neither went wrong, the listings are joined, so a dry run shows the lines
    // of both sinks.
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
        // A failed first sink keeps the series from beginning. End still reaches both.
        if (a.kind == Outcome::Failed) return a;
        return series_->Begin(inputs, tell);
    }
    void Taking(size_t input) override { first_->Taking(input); }
    Outcome End(const std::atomic<int>& stop) override {
        // Both are ended whatever the first one says, so that neither is left unfinished.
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
        // A leaf the first sink merely declines must still be read for its row, so the answer
        // becomes true and the sink's own outcome waits in declined_ for Put.
        if (first_->Admit(leaf, outcome)) return true;
        if (outcome.kind == Outcome::Failed) return false;
        // Up to date as a grid, still a row of the table.
        std::lock_guard lock(mutex_);
        // Input and ordinal together name the leaf, so Put finds the right outcome even when
        // threads have several leaves under way.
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
                // Taken out at once, so the map holds only leaves between Admit and Put. The lock
                // ends before the sinks are called, which leaves them free to work in parallel.
                declined_.erase(it);
                declined = true;
            }
        }
        if (!declined) a = first_->Put(c, leaf, stop);
        // The series gets the composite even if the first sink failed on it: a grid that could not
        // be written still has its row.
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

// Appends to `points` and returns "" or a message naming the file and, where one is at fault, the
// line. Points read before a faulty line stay in the vector.
std::string ReadPoints(const std::string& path, std::vector<SeriesPoint>& points) {
    const std::string name = Printable(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return name + ": cannot be read: " + std::strerror(errno);
    std::string line;
    std::vector<std::string> fields;
    size_t number = 0;
    int id = -1, a = -1, b = -1;
    bool plane = false;
    Planes planes;
    while (std::getline(in, line)) {
        ++number;
        // A UTF-8 byte order mark would otherwise stick to the first column name, and "id" would
        // not be found.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        // getline cuts at the line feed, so files with CRLF ends leave a carriage return behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped but have been counted, so the numbers in messages match the
        // file.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string where = name + ": line " + std::to_string(number);
        if (!SplitCsv(line, fields)) return where + ": a quote is not closed";
        // A negative id means the header is still to come, so the first line that is not blank is
        // taken as the header.
        if (id < 0) {
            // Finds a column by name whatever its case or position; the first match wins. Columns
            // of other names are ignored.
            auto column = [&](const char* want) {
                for (size_t i = 0; i < fields.size(); ++i) {
                    std::string f = fields[i];
                    for (char& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    if (f == want) return static_cast<int>(i);
                }
                return -1;
            };
            id = column("id");
            a = column("lon"), b = column("lat");
            if (a < 0 || b < 0) {
                a = column("x"), b = column("y");
                plane = true;
            }
            if (id < 0 || a < 0 || b < 0)
                return where + ": the header names no columns id,lon,lat (or id,x,y)";
            continue;
        }
        size_t need = static_cast<size_t>(std::max({id, a, b}));
        // Only the columns in use must be there. With id,name,lon,lat the highest index is 3, so a
        // line of three fields is refused while one of five passes.
        if (fields.size() <= need)
            return where + ": " + std::to_string(fields.size()) + " fields, the header has more";
        SeriesPoint p;
        p.id = fields[static_cast<size_t>(id)];
        p.where = where;
        if (p.id.empty()) return where + ": no id";
        double u, v;
        const char* names[2] = {plane ? "x" : "lon", plane ? "y" : "lat"};
        if (!Number(fields[static_cast<size_t>(a)], u))
            return where + ": " + names[0] + " '" + fields[static_cast<size_t>(a)] + "' is not a number";
        if (!Number(fields[static_cast<size_t>(b)], v))
            return where + ": " + names[1] + " '" + fields[static_cast<size_t>(b)] + "' is not a number";
        if (plane) {
            p.plane = true;
            p.x_km = u, p.y_km = v;
            // Longitude and latitude are worked out here as well, because OnGrid projects from
            // them for grids of another earth model.
            if (!planes.Inverse(EarthModel::Wgs84, u, v, p.at.lon, p.at.lat))
                return where + ": x " + fields[static_cast<size_t>(a)] + ", y " + fields[static_cast<size_t>(b)] +
                       " has no longitude and latitude";
        } else {
            // Takes both habits, -180 to 180 and 0 to 360; the value is kept as given.
            if (u < -180 || u > 360) return where + ": lon " + fields[static_cast<size_t>(a)] + " is not a longitude";
            if (v < -90 || v > 90) return where + ": lat " + fields[static_cast<size_t>(b)] + " is not a latitude";
            p.at = {u, v};
        }
        points.push_back(std::move(p));
    }
    if (in.bad()) return name + ": cannot be read: " + std::strerror(errno);
    // Reached for a file of blank lines too, since no line served as header.
    if (id < 0) return name + ": empty, without even a header";
    if (points.empty()) return name + ": no points below the header";
    return "";
}

namespace {

// The areas as bytes through a pipe: sizes and strings, then the points.
void PutSize(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
void PutText(std::string& out, const std::string& s) {
    // The length goes first, so a text may hold any bytes, even NUL or line ends.
    PutSize(out, s.size());
    out += s;
}

class Bytes {
public:
    // Reads from the string by reference, which must therefore outlive the reader. A read that
    // does not fit returns false.
    explicit Bytes(const std::string& s) : s_(s) {}
    bool Size(uint64_t& n) {
        if (s_.size() - at_ < sizeof n) return false;
        std::memcpy(&n, s_.data() + at_, sizeof n);
        at_ += sizeof n;
        return true;
    }
    bool Text(std::string& t) {
        uint64_t n;
        // Compared with what is left rather than through at_ + n, which a huge n could make wrap.
        // at_ does not pass the end, so the subtraction cannot wrap either.
        if (!Size(n) || s_.size() - at_ < n) return false;
        t.assign(s_, at_, n);
        at_ += n;
        return true;
    }
    bool Raw(void* p, size_t n) {
        if (s_.size() - at_ < n) return false;
        std::memcpy(p, s_.data() + at_, n);
        at_ += n;
        return true;
    }

private:
    const std::string& s_;
    size_t at_ = 0;
};

// The order of fields must match Deserialize exactly. Native byte order and the raw layout of
// LonLat suffice, because the reader is the same program on the same machine.
std::string Serialize(const std::string& error, const std::vector<Area>& areas) {
    std::string out;
    PutText(out, error);
    PutSize(out, areas.size());
    for (const Area& a : areas) {
        PutText(out, a.id);
        PutText(out, a.where);
        PutSize(out, a.polygons.size());
        for (const AreaPolygon& p : a.polygons) {
            PutSize(out, p.rings.size());
            for (const auto& ring : p.rings) {
                PutSize(out, ring.size());
                out.append(reinterpret_cast<const char*>(ring.data()), ring.size() * sizeof(LonLat));
            }
        }
    }
    return out;
}

// False when the bytes end too early; `areas` may then hold those read so far, and the caller
// clears them.
bool Deserialize(const std::string& in, std::string& error, std::vector<Area>& areas) {
    Bytes b(in);
    uint64_t n;
    if (!b.Text(error) || !b.Size(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        Area a;
        uint64_t polygons;
        if (!b.Text(a.id) || !b.Text(a.where) || !b.Size(polygons)) return false;
        for (uint64_t j = 0; j < polygons; ++j) {
            uint64_t rings;
            if (!b.Size(rings)) return false;
            AreaPolygon& p = a.polygons.emplace_back();
            for (uint64_t k = 0; k < rings; ++k) {
                uint64_t points;
                // A count that could not fit the input is refused before memory is taken for it,
                // and the bound also keeps the multiplication below from overflowing.
                if (!b.Size(points) || points > in.size() / sizeof(LonLat)) return false;
                auto& ring = p.rings.emplace_back(points);
                if (!b.Raw(ring.data(), points * sizeof(LonLat))) return false;
            }
        }
        areas.push_back(std::move(a));
    }
    return true;
}

}  // namespace

// Runs ReadAreas in a child process and receives the result through a pipe, so memory and state
// the reading leaves behind end with the child. Without a pipe or a fork the areas are read in
// this process instead.
std::string ReadAreasApart(const std::string& path, const std::string& id_field, std::vector<Area>& areas) {
    areas.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ReadAreas(path, id_field, areas);
    // Text still buffered would exist in both processes after the fork, and the child could write
    // it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return ReadAreas(path, id_field, areas);
    }
    if (pid == 0) {
        // With its own copy of the read end open, the child would block on a full pipe if the
        // parent died, instead of getting an error.
        close(fds[0]);
        std::vector<Area> read;
        std::string error = ReadAreas(path, id_field, read);
        std::string bytes = Serialize(error, read);
        // _exit skips the exit handlers and static destructors, which are the parent's to run.
        _exit(rtl::sys::WriteAll(fds[1], bytes.data(), bytes.size()) == 0 ? 0 : 1);
    }
    // The parent's copy of the write end must go, or the loop below would never see the end of the
    // data.
    close(fds[1]);
    std::string bytes;
    char block[65536];
    for (;;) {
        // The pipe is drained before the wait: a child with more bytes than the pipe holds would
        // block in its write, and both would wait forever.
        ssize_t got = rtl::sys::Read(fds[0], block, sizeof block);
        if (got <= 0) break;
        bytes.append(block, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string error;
    // The child must have ended normally, with status 0 and with complete bytes. An error from
    // ReadAreas is not such a failure: it arrives as text with status 0 and is returned below.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Deserialize(bytes, error, areas)) {
        areas.clear();
        return Printable(path) + ": the reading of the areas ended without them";
    }
    if (!error.empty()) areas.clear();
    return error;
}

// Returns "" or the first problem found. Points and areas share one set of ids, since they become
// columns or ids of the same table.
std::string CheckPlaces(const SeriesOptions& o) {
    std::unordered_map<std::string, std::string> seen;
    auto unique = [&](const std::string& id, const std::string& where) -> std::string {
        // emplace keeps the earlier entry when the id is known, so the message can name where it
        // first stood.
        auto [it, fresh] = seen.emplace(id, where);
        return fresh ? "" : where + ": id " + id + " again, first at " + it->second;
    };
    Planes planes;
    const std::vector<const Georef*>& grids = KnownGeorefs();
    for (const SeriesPoint& p : o.points) {
        if (std::string e = unique(p.id, p.where); !e.empty()) return e;
        bool inside = false;
        for (const Georef* g : grids) {
            double col, row;
            // OnGrid has to come first, as it sets col and row. One grid that holds the point is
            // enough; on composites of other grids the point simply has no value.
            if (OnGrid(planes, p, *g, col, row) && Inside(col, row, *g)) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            char at[96];
            // The message uses the kind of coordinates the points file gave.
            if (p.plane) std::snprintf(at, sizeof at, "x %.4f km, y %.4f km", p.x_km, p.y_km);
            else std::snprintf(at, sizeof at, "lon %.6f, lat %.6f", p.at.lon, p.at.lat);
            return p.where + ": " + at + " is outside every RADOLAN grid";
        }
    }
    for (const Area& a : o.areas) {
        if (std::string e = unique(a.id, a.where); !e.empty()) return e;
        // One cell with weight on one known grid is enough.
        bool covers = false;
        for (const Georef* g : grids)
            if (!AreaWeights(a, *g).empty()) {
                covers = true;
                break;
            }
        if (!covers) return a.where + ": covers no cell of any RADOLAN grid";
    }
    return "";
}

std::unique_ptr<SeriesSink> MakeSeriesSink(std::shared_ptr<const SeriesOptions> options, bool dry_run,
                                           size_t row_bound) {
    // The series shares the options instead of copying them, and reads the points and areas again
    // in Place and Write.
    return std::make_unique<Series>(std::move(options), dry_run, row_bound);
}

std::unique_ptr<Sink> TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Tee>(std::move(first), std::move(series));
}

std::unique_ptr<Sink> ThenSink(std::unique_ptr<Sink> first, std::unique_ptr<SeriesSink> series) {
    return std::make_unique<Then>(std::move(first), std::move(series));
}

}  // namespace batch
