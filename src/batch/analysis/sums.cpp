#include "batch/analysis/sums.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "batch/decode/cells.h"
#include "batch/decode/regrid.h"
#include "batch/output/record.h"
#include "rtl/sys.h"

namespace batch {

namespace {

constexpr size_t kStripes = 16;

// The place of a leaf in the run's order, as one key: ordinals take all 64
// bits (those of a handed member's leaves are its place and theirs in it).
using LeafKey = std::pair<size_t, size_t>;
struct LeafKeyHash {
    size_t operator()(const LeafKey& k) const { return std::hash<size_t>{}(k.first * 0x9E3779B97F4A7C15ull ^ k.second); }
};

// FNV-1a: an identity of a window's inputs for its record, not a safeguard
// against anyone.
void Digest(uint64_t& h, std::string_view text) {
    for (unsigned char ch : text) h = (h ^ ch) * 0x100000001b3ull;
    h = (h ^ 0xFF) * 0x100000001b3ull;  // a separator no label holds
}

// The cells of a window are megabytes, and each new window's were faulted
// in 4 KiB at a time and then cleared. Mapped from a boundary of 2 MiB,
// in large pages where the system gives them, and left as the kernel gives
// them, zeros (construction sets nothing; Zeroed clears only what was used
// before).
constexpr size_t kLargePage = size_t{2} << 20;

template <class T>
struct WindowCells {
    using value_type = T;
    WindowCells() = default;
    template <class U>
    explicit WindowCells(const WindowCells<U>&) {}
    static bool Mapped(size_t n) { return n * sizeof(T) >= kLargePage / 8; }
    // Whole small pages: the large pages hold what they can, from the
    // start, and the rest stays in small ones rather than being rounded up.
    static size_t Length(size_t n) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (n * sizeof(T) + page - 1) / page * page;
    }
    T* allocate(size_t n) {
        if (!Mapped(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        const size_t length = Length(n);
        void* p = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Aligned to a large page, the rest given back.
        auto at = reinterpret_cast<uintptr_t>(p);
        uintptr_t aligned = (at + kLargePage - 1) / kLargePage * kLargePage;
        if (aligned > at) munmap(p, aligned - at);
        if (at + kLargePage > aligned) munmap(reinterpret_cast<void*>(aligned + length), at + kLargePage - aligned);
        // Hints: without them, small pages, faulted in one by one.
        madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        // Every cell is written: the pages at once, not a fault each.
        madvise(reinterpret_cast<void*>(aligned), length, MADV_POPULATE_WRITE);
#endif
        return reinterpret_cast<T*>(aligned);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (!Mapped(n)) return ::operator delete(p);
        munmap(p, Length(n));
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    bool operator==(const WindowCells&) const { return true; }
};
template <class T>
using CellVector = std::vector<T, WindowCells<T>>;

// `cells` zeros: of a new mapping as the kernel gave them.
template <class T>
void Zeroed(CellVector<T>& v, size_t cells) {
    bool fresh = v.capacity() == 0 && WindowCells<T>::Mapped(cells);
    v.resize(cells);
    if (!fresh) std::fill(v.begin(), v.end(), T{0});
}

// Adding every step's cells sets the pace of a sum: on x86-64 the loop is
// also built for AVX2, taken where the processor has it. Not under
// ThreadSanitizer, whose instrumented resolver of the clones would run
// before its run-time is set up, while the library is being loaded.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define REGNOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define REGNOLT_VECTOR_CLONES
#endif

// The last steps of a sum are kept apart, their sum in 16 bits a cell and
// the count of them with a value in 8: adding a step is then vector code
// of narrow lanes that reads and writes 3 bytes a cell, where widening each
// cell into the 32-bit sums and counts took twice the instructions and 8
// bytes beyond the caches. They go into those when the next step could
// overflow them: each step's amounts are at most the OR of its words with a
// value (at most 4 095), and real amounts are mostly small, so a near sum
// seldom ends before its 255 counts do. Amounts are seldom
// negative: a stripe's steps are added as if none were, and a step with the
// sign bit in a word with a value is mended at once and ends the near sums
// (which, before the last step, lie in [-4 095, 61 440]); from then on they
// are signed, and bounded by 4 095 a step.
constexpr uint16_t kNearNegativeAbove = 61440;
// Unsigned near sums stay below what a fold would read as negative.
constexpr uint32_t kNearUnsignedBound = kNearNegativeAbove;
constexpr uint32_t kNearSignedBound = 32767;
constexpr uint32_t kLargestCount = kCountBits;
constexpr uint16_t kMostNearSteps = 255;

// Whether a step after near sums of `steps` steps bounded by `bound` must
// take them into the 32-bit sums: its own sum may reach 4 095 more, and,
// signed, the step after it must still fit.
inline bool NearEnds(uint16_t steps, uint32_t bound, bool is_signed) {
    if (steps + 1 >= kMostNearSteps) return true;
    return is_signed ? bound + 2 * kLargestCount > kNearSignedBound : bound + kLargestCount > kNearUnsignedBound;
}

// What a near sum holds, unsigned (whose steps but the last had no
// negative cell) or signed.
inline int32_t NearValue(uint16_t q, bool is_signed) {
    if (is_signed) return static_cast<int16_t>(q);
    return static_cast<int32_t>(q) - (q > kNearNegativeAbove ? 65536 : 0);
}

// A step into the near sums `q` and counts `c`: the first of them (kFirst)
// sets them, so that they are never cleared, and the last (kLast) takes
// them with it into the sums `v` and counts `k`. Unsigned (not kSigned),
// it adds the magnitudes and returns the OR of the words with a value.
template <bool kFirst, bool kLast, bool kSigned>
inline __attribute__((always_inline)) uint16_t AddNearBody(const unsigned char* __restrict word, size_t n,
                                                           uint16_t skip, uint16_t* __restrict q, uint8_t* __restrict c,
                                                           int32_t* __restrict v, uint32_t* __restrict k) {
    uint16_t seen = 0;
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = ReadWord(word + 2 * i);
        uint16_t valid = (w & skip) == 0;
        uint16_t cell;
        if constexpr (kSigned) {
            auto negative = static_cast<uint16_t>(static_cast<int16_t>(w << 1) >> 15);  // of the sign bit
            cell = static_cast<uint16_t>((((w & kCountBits) ^ negative) - negative) & -valid);
        } else {
            auto word_of_value = static_cast<uint16_t>(w & -valid);
            seen |= word_of_value;
            cell = word_of_value & kCountBits;
        }
        auto sum = static_cast<uint16_t>((kFirst ? 0 : q[i]) + cell);
        auto count = static_cast<uint8_t>((kFirst ? 0 : c[i]) + valid);
        if constexpr (kLast) {
            v[i] += kSigned ? static_cast<int16_t>(sum) : sum;
            k[i] += count;
        } else {
            q[i] = sum;
            c[i] = count;
        }
    }
    return seen;
}

using AddNearStep = uint16_t (*)(const unsigned char*, size_t, uint16_t, uint16_t*, uint8_t*, int32_t*, uint32_t*);

#define REGNOLT_ADD_NEAR(name, first, last, is_signed)                                                          \
    REGNOLT_VECTOR_CLONES uint16_t name(const unsigned char* __restrict word, size_t n, uint16_t skip,          \
                                        uint16_t* __restrict q, uint8_t* __restrict c, int32_t* __restrict v,    \
                                        uint32_t* __restrict k) {                                               \
        return AddNearBody<first, last, is_signed>(word, n, skip, q, c, v, k);                                 \
    }
REGNOLT_ADD_NEAR(AddNearFirst, true, false, false)
REGNOLT_ADD_NEAR(AddNear, false, false, false)
REGNOLT_ADD_NEAR(AddNearLast, false, true, false)
REGNOLT_ADD_NEAR(AddNearFirstSigned, true, false, true)
REGNOLT_ADD_NEAR(AddNearSigned, false, false, true)
REGNOLT_ADD_NEAR(AddNearLastSigned, false, true, true)
#undef REGNOLT_ADD_NEAR

// By signedness, then the first, a middle and the last step of near sums.
const AddNearStep kAddNear[2][3] = {{AddNearFirst, AddNear, AddNearLast},
                                    {AddNearFirstSigned, AddNearSigned, AddNearLastSigned}};

// Of a step added as magnitudes into `x`: takes twice the magnitude of
// each negative cell with a value off again.
template <class T>
void MendNegatives(const unsigned char* word, size_t n, uint16_t skip, T* x) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = ReadWord(word + 2 * i);
        if ((w & skip) == 0 && (w & kSignBit)) x[i] = static_cast<T>(x[i] - 2 * (w & kCountBits));
    }
}

// Takes the near sums `q` and counts `c` into the sums `v` and counts `k`.
void FoldNear(const uint16_t* q, const uint8_t* c, size_t n, bool is_signed, int32_t* v, uint32_t* k) {
    for (size_t i = 0; i < n; ++i) {
        v[i] += NearValue(q[i], is_signed);
        k[i] += c[i];
    }
}

// The signed count of a word, without a branch.
inline int32_t SignedCountOf(uint16_t w) {
    auto negative = -static_cast<int32_t>((w & kSignBit) >> 14);  // 0 or -1
    return (static_cast<int32_t>(w & kCountBits) ^ negative) - negative;
}

// Takes `n` cells' words into the sums (or maxima) `v` and the counts of
// their steps `k`: without branches on the cells, which come in any mix, and
// on pointers that alias nothing, so that the compiler makes it vector code.
REGNOLT_VECTOR_CLONES void AddSums(const unsigned char* __restrict word, size_t n, uint16_t skip,
                                   int32_t* __restrict v, uint32_t* __restrict k) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = ReadWord(word + 2 * i);
        uint32_t valid = (w & skip) == 0;
        v[i] += SignedCountOf(w) & -static_cast<int32_t>(valid);
        k[i] += valid;
    }
}

REGNOLT_VECTOR_CLONES void AddMaxima(const unsigned char* __restrict word, size_t n, uint16_t skip,
                                     int32_t* __restrict v, uint32_t* __restrict k) {
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = ReadWord(word + 2 * i);
        uint32_t valid = (w & skip) == 0;
        int32_t cell = SignedCountOf(w);
        int32_t best = k[i] == 0 ? cell : std::max(v[i], cell);
        v[i] = valid ? best : v[i];
        k[i] += valid;
    }
}

class Accumulation : public Sink {
public:
    Accumulation(std::shared_ptr<OutputFormat> format, AccumulationOptions o)
        : format_(std::move(format)), o_(std::move(o)), rule_(o_.duration, o_.align) {}
    ~Accumulation() override {
        if (spool_fd_ >= 0) rtl::sys::calls.close(spool_fd_);
    }
    Accumulation(const Accumulation&) = delete;
    Accumulation& operator=(const Accumulation&) = delete;

    bool LooksFirst() const override { return true; }
    void Look(const Composite& c, const Leaf& leaf) override;
    bool TakesUnlooked() const override { return true; }
    // Composites placed from another grid are worth handing on.
    bool HandsComposites() const override { return o_.grid != nullptr; }
    void Unlooked(size_t input, std::optional<std::pair<int64_t, int64_t>> minutes) override;
    bool WantsOpening(size_t input) const override {
        std::lock_guard lock(mutex_);
        return !ref_ || input < ref_->input;
    }
    void Seen(const Composite& c, const Leaf& leaf) override;
    void InputDone(size_t input, const std::atomic<int>& stop) override;
    Outcome Begin(const std::vector<std::string>& inputs, const Tell& tell) override;
    bool Admit(Leaf& leaf, Outcome& outcome) override;
    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override;
    Outcome End(const std::atomic<int>& stop) override;

private:
    // Which step of which window a composite is.
    struct Place {
        Window w;
        int64_t interval = 0, steps = 0, step = -1;
        bool off_steps = false;  // an amount that is no step of its window
    };
    // The composite of a step, by its place in the run's order.
    struct Owner {
        std::string label;  // "" while missing
        size_t input = 0, ordinal = 0;
    };
    // A window that has had composites.
    struct Open {
        Window w;
        int64_t interval = 0;
        std::vector<Owner> owners;  // per step
        int64_t present = 0;
        int64_t regridded = 0;        // steps placed from another grid
        std::set<std::string> from;  // the names of those grids
        int64_t awaited = 0;  // the steps the first look found (0: none looked at)
        int64_t outside = 0;  // steps before the first or after the last composite of the run
        bool finished = false;  // taken by Finish: no step is added any more
        // Counts of the words' scale, summed or the maximum: whole numbers,
        // exact in 32 bits for every window a composite fits (Placing checks).
        CellVector<int32_t> values;
        CellVector<uint32_t> counts;  // steps with a value, per cell
        // Of a sum: its last steps, not yet in values and counts.
        CellVector<uint16_t> near;
        CellVector<uint8_t> near_counts;
        // Per stripe, under its lock: the steps in near, the bound of their
        // sums' magnitudes, whether those are signed.
        std::array<uint16_t, kStripes> near_steps{};
        std::array<uint32_t, kStripes> near_bound{};
        std::array<bool, kStripes> near_signed{};
        bool near_mode = false;  // its steps go through near and near_counts
        std::mutex mutex;              // owners, present, the allocation of the cells
        std::array<std::mutex, kStripes> stripes;
    };
    // An input the first look left out, and the span of minutes [begin,
    // end) its name tells (`known`).
    struct Unseen {
        size_t input = 0;
        bool known = false, done = false;
        int64_t begin = 0, end = 0;
    };
    // A window of this run's shard as the first look found it.
    struct Planned {
        Window w;
        int64_t interval = 0;
        std::vector<Owner> owners;  // per step: the first in the run's order
        int64_t present = 0;
        int64_t regridded = 0;  // of those, from another grid
        int64_t outside = 0;  // as Open's
    };
    // A composite seen by the first look.
    struct Looked {
        size_t input, ordinal;
        std::string label;
        CompositeKind kind;
        Place place;
        int64_t t;
        std::string unfit;  // why it is no step of any window, or ""
    };
    // What every composite of the run must share with the first; `geo`
    // the grid of the windows, which the others are placed onto.
    struct Reference {
        Header header;
        const Georef* geo;
        Physical physical;
        size_t input, ordinal;
    };

    static Outcome Refused(std::string reason) { return {Outcome::Refused, std::move(reason), "", ""}; }
    static Outcome Failed(std::string reason) { return {Outcome::Failed, std::move(reason), "", ""}; }
    // "" and where `h` goes, or why it is not summed.
    std::string Placing(const Header& h, Place& p) const;
    bool Ours(const Window& w) const {
        auto n = static_cast<int64_t>(o_.shard_count);
        return ((w.ordinal % n) + n) % n == o_.shard_index;
    }
    std::string Label(const Window& w, bool partial = false) const {
        return ref_->header.product + " " + (o_.maximum ? "max " : "sum ") + o_.duration.text + " ending " +
               IsoMinutes(w.end) + (partial ? " (partial)" : "");
    }
    // "" where no files are written (the windows only go on to a series).
    std::string Path(const Window& w, bool partial = false) const {
        if (!format_) return "";
        return (o_.output_dir.empty() ? std::string(".") : o_.output_dir) + "/" + ref_->header.product +
               (o_.maximum ? "-max" : "-sum") + o_.duration.text + "-" + Stamp(w.end) + (partial ? "-partial" : "") +
               format_->Extension();
    }
    // Of a window the inputs begin or end inside (`outside` of its steps
    // are beyond them), the steps it must have; `expected` of another.
    int64_t Owed(int64_t expected, int64_t outside) const { return expected - outside; }
    // The bounds of what `owners` cover of `w`: the first covered minute to the last stamp.
    static Window Covered(const Window& w, int64_t interval, const std::vector<Owner>& owners) {
        Window c = w;
        size_t first = 0, last = owners.size();
        while (first < owners.size() && owners[first].label.empty()) ++first;
        while (last > first && owners[last - 1].label.empty()) --last;
        c.start = w.start + static_cast<int64_t>(first) * interval;
        c.end = w.start + static_cast<int64_t>(last) * interval;
        return c;
    }
    // Steps needed of `expected`, in whole steps: 0.9 of 24 is 21.6, so 22.
    double Needed(int64_t expected) const {
        return std::ceil(o_.min_coverage * static_cast<double>(expected) - 1e-9);
    }
    // The record of a window's file made of `owners`: the format and its
    // options, the window's, and an identity of its inputs.
    std::string Record(const std::vector<Owner>& owners) const;
    bool UpToDate(const std::string& path, const std::string& record) const;
    // The window as a composite of its header, without cells; `bounds`
    // are w's, or what a partial window covers of it.
    Composite Shape(const Window& w, const Window& bounds, int64_t interval, int64_t expected, int64_t present) const;
    // Of `owners` (per step of `w`), the steps missing before the first or
    // after the last composite of the run seen so far.
    int64_t Outside(const Window& w, int64_t interval, const std::vector<Owner>& owners) const;
    // Whether no input still to be read (one the first look left out) may
    // hold a step of the window or change which of its missing steps are
    // beyond the ends of the inputs. Under mutex_.
    bool Settled(const Window& w, int64_t interval, const std::vector<Owner>& owners) const;
    // Whether an input still to be read may hold a step of `w` (then it is
    // not settled, whatever its steps). Under mutex_.
    bool MayStillHold(const Window& w) const;
    // Writes the window (or tells why not); it is no longer open.
    void Finish(Open& open, const std::atomic<int>& stop);
    // Of a cube of windows planned as they are met: keeps the window `sum`
    // in the spool; "" or why not.
    std::string Spool(const Composite& sum, const WindowSpan& span, int64_t ordinal, int64_t interval,
                      const Window& w, int64_t present);
    // The cube of the spooled windows in the order of time; "" or why not.
    std::string StackSpooled(const std::atomic<int>& stop);

    std::shared_ptr<OutputFormat> format_;
    AccumulationOptions o_;
    WindowRule rule_;
    const Tell* tell_ = nullptr;
    bool prj_ = false;

    mutable std::mutex mutex_;  // ref_, looked_, planned_, open_, finished_, spare_
    std::unique_ptr<Reference> ref_;
    std::vector<Looked> looked_;                 // until Begin
    std::unordered_set<LeafKey, LeafKeyHash> passed_;  // leaves not to be read: other shards', up to date
    std::vector<std::string> identities_;        // per input: its size and time, from Begin
    std::map<int64_t, Planned> planned_;         // by ordinal, until finished
    std::set<int64_t> stacked_;                  // the windows of the cube
    std::map<int64_t, std::shared_ptr<Open>> open_;  // by ordinal
    std::vector<Unseen> unlooked_;               // from before Begin
    // The span of the stamps of the run's composites, of the look and of those put since.
    int64_t first_ = std::numeric_limits<int64_t>::max(), last_ = std::numeric_limits<int64_t>::min();
    bool unfit_told_ = false;                    // of composites unseen by the look
    long unfit_more_ = 0;
    std::set<int64_t> finished_;                 // written, failed or up to date
    struct Cells {
        CellVector<int32_t> values;
        CellVector<uint32_t> counts;
        CellVector<uint16_t> near;
        CellVector<uint8_t> near_counts;
    };
    std::vector<Cells> spare_;
    // Windows whose steps go through near sums. Beyond kNearWindows open at
    // once (composites out of order, each of another window), a window adds
    // its steps straight into its sums: each step then meets cells out of
    // the caches either way, and the near sums would only add 3 bytes a cell.
    static constexpr int kNearWindows = 2;
    int near_windows_ = 0;  // under mutex_
    void Spare(Open& open);
    bool cube_failed_ = false;                   // told once, at Begin or End
    // A cube of windows of inputs the look left out (archives, downloads):
    // its windows are known only at the end. Each finished window's cells go
    // to a file without a name in TMPDIR, its header here; the cube is
    // written from them in the order of time at End.
    bool as_met_ = false;
    struct Spooled {
        int64_t ordinal = 0, interval = 0, present = 0;
        Window w;
        WindowSpan span;
        Composite sum;  // without its cells: those are in the spool at `at`
        off_t at = 0;
    };
    std::mutex spool_mutex_;  // spooled_, spool_fd_, spool_end_, spool_error_
    std::vector<Spooled> spooled_;
    int spool_fd_ = -1;
    off_t spool_end_ = 0;
    std::string spool_error_;  // the first failure to keep a window: the cube's
    std::atomic<long> as_met_dry_{0};  // windows a dry run would stack
    std::atomic<long> partial_{0};               // windows at the ends not written
};

std::string Accumulation::Placing(const Header& h, Place& p) const {
    if (!IsAmount(h))
        return "product " + h.product + ": not an amount over an interval, " +
               (o_.maximum ? "no maximum over time" : "no sum") + " is made of it";
    int64_t t = ValidMinutes(h);
    p.interval = IntervalMinutes(h);
    p.w = rule_.Holding(t, p.interval);
    p.steps = WindowRule::Steps(p.w, p.interval);
    if (p.steps > std::numeric_limits<int32_t>::max() / int64_t{kCountBits})
        return "interval of " + std::to_string(p.interval) + " minutes: " + std::to_string(p.steps) +
               " steps in the window of " + o_.duration.text + ", more than a sum can hold exactly";
    if (p.steps == 0)
        return "interval of " + std::to_string(p.interval) + " minutes: does not divide the window of " +
               o_.duration.text + " ending " + IsoMinutes(p.w.end);
    p.step = WindowRule::Step(p.w, t, p.interval);
    p.off_steps = p.step < 0;
    if (p.step < 0)
        return "interval " + IsoMinutes(t - p.interval) + " to " + IsoMinutes(t) + ": not a step of a window of " +
               o_.duration.text + " (it crosses the end of one, or overlaps the steps of another)";
    return "";
}

void Accumulation::Look(const Composite& c, const Leaf& leaf) {
    Place p;
    std::string why = Placing(c.header, p);
    // What cannot be summed is told by the run proper, but for amounts that
    // fit no window: those are told at Begin, in one line for all.
    if (!why.empty() && !p.off_steps) return;
    std::lock_guard lock(mutex_);
    if (why.empty() && (!ref_ || std::pair(leaf.input, leaf.ordinal) < std::pair(ref_->input, ref_->ordinal)))
        ref_.reset(new Reference{c.header, o_.grid ? o_.grid : c.geo, c.physical, leaf.input, leaf.ordinal});
    // Another shard's: looked at for the span of the inputs, its label not kept.
    bool ours = Ours(p.w);
    looked_.push_back({leaf.input, leaf.ordinal, ours ? leaf.name.label : std::string(), CompositeKind::Of(c), p,
                       ValidMinutes(c.header), why});
    // Its shard tells it if it fits no window.
    if (!ours) passed_.insert(LeafKey{leaf.input, leaf.ordinal});
}

void Accumulation::Unlooked(size_t input, std::optional<std::pair<int64_t, int64_t>> minutes) {
    Unseen u;
    u.input = input;
    if (minutes) u.known = true, u.begin = minutes->first, u.end = minutes->second;
    unlooked_.push_back(u);
}

int64_t Accumulation::Outside(const Window& w, int64_t interval, const std::vector<Owner>& owners) const {
    int64_t n = 0;
    for (size_t k = 0; k < owners.size(); ++k) {
        int64_t stamp = w.start + static_cast<int64_t>(k + 1) * interval;
        if (owners[k].label.empty() && (stamp < first_ || stamp > last_)) ++n;
    }
    return n;
}

bool Accumulation::MayStillHold(const Window& w) const {
    // Unknown, or a stamp of its span in the window's (start, end].
    for (const Unseen& u : unlooked_)
        if (!u.done && (!u.known || std::max(u.begin, w.start + 1) <= std::min(u.end - 1, w.end))) return true;
    return false;
}

bool Accumulation::Settled(const Window& w, int64_t interval, const std::vector<Owner>& owners) const {
    if (unlooked_.empty()) return true;
    if (MayStillHold(w)) return false;
    int64_t early = std::numeric_limits<int64_t>::max(), late = std::numeric_limits<int64_t>::min();
    for (size_t k = 0; k < owners.size(); ++k)
        if (owners[k].label.empty()) {
            int64_t stamp = w.start + static_cast<int64_t>(k + 1) * interval;
            early = std::min(early, stamp);
            late = std::max(late, stamp);
        }
    for (const Unseen& u : unlooked_) {
        if (u.done) continue;
        // Before the window, it may move the first stamp of the run below a
        // missing step, which is then no longer beyond the inputs; after it, the last.
        if (u.end - 1 <= w.start ? early < first_ : late > last_) return false;
    }
    return true;
}

void Accumulation::Seen(const Composite& c, const Leaf& leaf) {
    Place p;
    if (!Placing(c.header, p).empty()) return;
    std::lock_guard lock(mutex_);
    // Of an input no look could open (a download), the first composite met sets the run.
    if (!ref_) ref_.reset(new Reference{c.header, o_.grid ? o_.grid : c.geo, c.physical, leaf.input, leaf.ordinal});
    if (!Ours(p.w) || finished_.count(p.w.ordinal)) return;
    Planned& planned = planned_[p.w.ordinal];
    if (planned.owners.empty()) {
        planned.w = p.w;
        planned.interval = p.interval;
        planned.owners.resize(static_cast<size_t>(p.steps));
    } else if (planned.w.end != p.w.end || planned.interval != p.interval) {
        return;  // refused when it is put
    }
    Owner& owner = planned.owners[static_cast<size_t>(p.step)];
    if (owner.label.empty()) owner = {leaf.name.label, leaf.input, leaf.ordinal};
}

void Accumulation::InputDone(size_t input, const std::atomic<int>& stop) {
    if (o_.dry_run) return;
    std::vector<std::shared_ptr<Open>> open;
    {
        std::lock_guard lock(mutex_);
        auto u = std::find_if(unlooked_.begin(), unlooked_.end(), [&](const Unseen& x) { return x.input == input; });
        if (u == unlooked_.end()) return;
        u->done = true;
        for (const auto& [ordinal, o] : open_) open.push_back(o);
    }
    // The windows short of steps that nothing still to come can change.
    for (const std::shared_ptr<Open>& o : open) {
        std::vector<Owner> owners;
        {
            std::lock_guard lock(o->mutex);
            if (o->finished || o->present < o->awaited) continue;
            owners = o->owners;
        }
        bool settled;
        {
            std::lock_guard lock(mutex_);
            settled = Settled(o->w, o->interval, owners);
        }
        if (settled) Finish(*o, stop);
    }
}

std::string Accumulation::Record(const std::vector<Owner>& owners) const {
    std::string base = format_ ? format_->Record() : "";
    if (base.empty()) return "";
    uint64_t h = 0xcbf29ce484222325ull;
    for (const Owner& s : owners) {
        Digest(h, s.label);
        Digest(h, s.label.empty() || s.input >= identities_.size() ? "" : identities_[s.input]);
    }
    char align[32], coverage[32], digest[24];
    std::snprintf(align, sizeof align, "%02d:%02d", o_.align / 60, o_.align % 60);
    std::snprintf(coverage, sizeof coverage, "%g", o_.min_coverage);
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
    OutputRecord r;
    r.Add("accumulation", std::string(o_.maximum ? "max " : "sum ") + o_.duration.text)
        .Add("align", std::string_view(align))
        .Add("min_coverage", std::string_view(coverage))
        .Add("steps", std::to_string(owners.size()))
        .Add("inputs", std::string_view(digest));
    // Only where asked for: the records of files made before --grid hold.
    if (o_.grid) r.Add("grid", GridName(*o_.grid));
    return base + "; " + r.text();
}

bool Accumulation::UpToDate(const std::string& path, const std::string& record) const {
    // A window skipped would be missing from the series it goes on to.
    if (o_.force || record.empty() || o_.windows) return false;
    struct stat st;
    if (rtl::sys::calls.stat(path.c_str(), &st) != 0) return false;
    if (prj_ && rtl::sys::calls.stat(PrjPath(path).c_str(), &st) != 0) return false;
    return format_->Recorded(path) == record;
}

Outcome Accumulation::Begin(const std::vector<std::string>& inputs, const Tell& tell) {
    tell_ = &tell;
    prj_ = format_ && o_.prj && format_->WantsPrj() && !o_.stack;
    // The inputs as they are now: their size and time go into each record.
    identities_.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        struct stat st;
        if (rtl::sys::calls.stat(inputs[i].c_str(), &st) == 0)
            identities_[i] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
    }
    std::sort(looked_.begin(), looked_.end(),
              [](const Looked& a, const Looked& b) { return std::pair(a.input, a.ordinal) < std::pair(b.input, b.ordinal); });
    // A leaf looked at twice (its input looked through after all) counts once.
    looked_.erase(std::unique(looked_.begin(), looked_.end(),
                              [](const Looked& a, const Looked& b) { return a.input == b.input && a.ordinal == b.ordinal; }),
                  looked_.end());
    std::vector<const Looked*> unfit;
    if (ref_) {
        CompositeKind kind{ref_->header.product, ref_->geo, ref_->header.precision.value_or(0)};
        // The span of the inputs, by their stamps.
        int64_t first = std::numeric_limits<int64_t>::max(), last = std::numeric_limits<int64_t>::min();
        for (const Looked& l : looked_)
            if (l.unfit.empty() && kind.Mismatch(l.kind, "").empty()) first = std::min(first, l.t), last = std::max(last, l.t);
        for (Looked& l : looked_) {
            // Refused by the run proper.
            if (!kind.Mismatch(l.kind, "").empty() || !Ours(l.place.w)) continue;
            if (!l.unfit.empty()) {
                unfit.push_back(&l);
                continue;
            }
            Planned& p = planned_[l.place.w.ordinal];
            if (p.owners.empty()) {
                p.w = l.place.w;
                p.interval = l.place.interval;
                p.owners.resize(static_cast<size_t>(l.place.steps));
            } else if (p.w.end != l.place.w.end || p.interval != l.place.interval) {
                // Steps of another phase or length than the first of its window's.
                l.unfit = "interval " + IsoMinutes(l.t - l.place.interval) + " to " + IsoMinutes(l.t) +
                          ": not a step of the window of " + o_.duration.text + " " + IsoMinutes(p.w.start) + " to " +
                          IsoMinutes(p.w.end) + ", which the composites before it set";
                unfit.push_back(&l);
                continue;
            }
            Owner& owner = p.owners[static_cast<size_t>(l.place.step)];
            // The first of a time holds its step; a second fails when it is read.
            if (!owner.label.empty()) continue;
            owner = {std::move(l.label), l.input, l.ordinal};
            ++p.present;
            p.regridded += l.kind.geo != ref_->geo;
        }
        first_ = first;
        last_ = last;
        for (auto& [ordinal, p] : planned_)
            for (size_t k = 0; k < p.owners.size(); ++k) {
                int64_t stamp = p.w.start + static_cast<int64_t>(k + 1) * p.interval;
                if (p.owners[k].label.empty() && (stamp < first || stamp > last)) ++p.outside;
            }
    }
    if (!unfit.empty()) {
        // One line for all: the first in the run's order, and the time of day that fits it.
        std::sort(unfit.begin(), unfit.end(),
                  [](const Looked* a, const Looked* b) { return std::pair(a->input, a->ordinal) < std::pair(b->input, b->ordinal); });
        const Looked& l = *unfit.front();
        CivilTime at = Civil(l.t);
        char align[16];
        std::snprintf(align, sizeof align, "%02d:%02d", at.hour, at.minute);
        std::string reason = l.unfit + "; --align " + align + " fits it";
        if (unfit.size() > 1)
            reason += "; " + std::to_string(unfit.size() - 1) + " more composite" + (unfit.size() > 2 ? "s fit" : " fits") +
                      " no window, not told one by one";
        for (const Looked* u : unfit) passed_.insert(LeafKey{u->input, u->ordinal});
        Outcome o = Refused(reason);
        o.leaves = static_cast<long>(unfit.size());
        tell(l.label, o);
    }
    std::vector<Looked>().swap(looked_);

    as_met_ = o_.stack && !unlooked_.empty();
    std::vector<WindowSpan> cube;
    for (auto& [ordinal, p] : planned_) {
        const bool partial = p.outside > 0;
        // A window the inputs begin or end inside is not made, unless --edges write;
        // one short inside them too fails when it is finished.
        if (partial && !o_.edges_write) continue;
        std::string path = Path(p.w, partial);
        if (o_.stack) {
            if (as_met_) continue;
            auto expected = static_cast<int64_t>(p.owners.size());
            if (static_cast<double>(p.present) >= Needed(Owed(expected, p.outside))) {
                Window bounds = partial ? Covered(p.w, p.interval, p.owners) : p.w;
                cube.push_back({bounds.start, bounds.end, expected, Label(p.w, partial), p.regridded});
                stacked_.insert(p.w.ordinal);
            }
        } else if (Settled(p.w, p.interval, p.owners) && UpToDate(path, Record(p.owners))) {
            // Its composites are not read; a second of one of its times still fails.
            for (const Owner& s : p.owners)
                if (!s.label.empty()) passed_.insert(LeafKey{s.input, s.ordinal});
            tell(Label(p.w, partial), {Outcome::UpToDate, "", o_.dry_run ? "skip " + path + ": up to date\n" : "", ""});
            finished_.insert(ordinal);
        }
    }
    if (o_.stack && !cube.empty()) {
        const Planned& first = planned_.at(*stacked_.begin());
        Composite like = Shape(first.w, first.w, first.interval, cube.front().expected, 0);
        std::string error = o_.stack->PlanWindows(like, cube, o_.dry_run);
        if (!error.empty()) {
            cube_failed_ = true;
            return {Outcome::Failed, error, "", Printable(o_.stack->path())};
        }
    }
    return Outcome::Nothing();
}

bool Accumulation::Admit(Leaf& leaf, Outcome& outcome) {
    // Read-only since Begin.
    if (passed_.count(LeafKey{leaf.input, leaf.ordinal}) == 0) return true;
    outcome = Outcome::Nothing();
    return false;
}

Outcome Accumulation::Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) {
    Place p;
    std::string refusal = Placing(c.header, p);
    const int64_t t = ValidMinutes(c.header);
    if (!refusal.empty()) {
        if (!p.off_steps || unlooked_.empty()) return Refused(refusal);
        // Unseen by the look, those that fit no window are told as the look
        // tells them: the first, and how many more at the end.
        std::lock_guard lock(mutex_);
        if (unfit_told_) {
            ++unfit_more_;
            return Outcome::Nothing();
        }
        unfit_told_ = true;
        CivilTime at = Civil(t);
        char align[16];
        std::snprintf(align, sizeof align, "%02d:%02d", at.hour, at.minute);
        return Refused(refusal + "; --align " + align + " fits it");
    }
    const Window& w = p.w;
    const int64_t step = p.step;

    std::shared_ptr<Open> open;
    const Georef* grid;
    {
        std::lock_guard lock(mutex_);
        // Not seen by the first look (left out, or changed since): the first to come sets the run.
        if (!ref_) ref_.reset(new Reference{c.header, o_.grid ? o_.grid : c.geo, c.physical, leaf.input, leaf.ordinal});
        std::string mismatch = CompositeKind{ref_->header.product, ref_->geo, ref_->header.precision.value_or(0)}.Mismatch(
            CompositeKind::Of(c), "the first composite");
        // Another shard's window: only the span of the inputs.
        if (!Ours(w)) {
            if (mismatch.empty()) first_ = std::min(first_, t), last_ = std::max(last_, t);
            return Outcome::Nothing();
        }
        if (!mismatch.empty()) return Refused(mismatch);
        first_ = std::min(first_, t);
        last_ = std::max(last_, t);
        grid = ref_->geo;
        auto planned = planned_.find(w.ordinal);
        if (planned != planned_.end() && (planned->second.w.end != w.end || planned->second.interval != p.interval))
            return Refused("interval " + IsoMinutes(t - p.interval) + " to " + IsoMinutes(t) +
                           ": not a step of the window of " + o_.duration.text + " " + IsoMinutes(planned->second.w.start) +
                           " to " + IsoMinutes(planned->second.w.end));
        if (planned != planned_.end() && static_cast<size_t>(step) < planned->second.owners.size()) {
            const Owner& owner = planned->second.owners[static_cast<size_t>(step)];
            if (!owner.label.empty() && (owner.input != leaf.input || owner.ordinal != leaf.ordinal))
                return Failed("same time " + IsoMinutes(t) + " as " + owner.label);
        }
        if (finished_.count(w.ordinal))
            // Only complete windows are finished while composites come: every step is taken.
            return Failed("same time " + IsoMinutes(t) + " as a composite of " + Label(w) + ", already written");
        auto& slot = open_[w.ordinal];
        if (!slot) {
            slot = std::make_shared<Open>();
            slot->w = w;
            slot->interval = p.interval;
            slot->owners.resize(static_cast<size_t>(p.steps));
            // Complete when the last composite the look found is in: a window
            // that misses a step does not stay open to the end of the run.
            slot->awaited = planned != planned_.end() ? planned->second.present : 0;
        }
        open = slot;
    }
    {
        std::lock_guard lock(open->mutex);
        if (open->finished) return Failed("a step of " + Label(w) + ", which was written before it came");
        Owner& owner = open->owners[static_cast<size_t>(step)];
        if (!owner.label.empty()) return Failed("same time " + IsoMinutes(t) + " as " + owner.label);
        owner = {leaf.name.label, leaf.input, leaf.ordinal};
        if (c.geo != grid) {
            ++open->regridded;
            open->from.insert(GridName(*c.geo));
        }
        if (!o_.dry_run && open->values.empty()) {
            size_t cells = static_cast<size_t>(grid->rows) * static_cast<size_t>(grid->cols);
            {
                // The cells of a finished window, so that each window does
                // not fault in megabytes of new pages.
                std::lock_guard spare_lock(mutex_);
                if (!spare_.empty()) {
                    open->values = std::move(spare_.back().values);
                    open->counts = std::move(spare_.back().counts);
                    open->near = std::move(spare_.back().near);
                    open->near_counts = std::move(spare_.back().near_counts);
                    spare_.pop_back();
                }
                open->near_mode = !o_.maximum && near_windows_ < kNearWindows;
                if (open->near_mode) ++near_windows_;
            }
            Zeroed(open->values, cells);
            Zeroed(open->counts, cells);
            // Set by the first step of each stripe: not cleared.
            if (open->near_mode) {
                open->near.resize(cells);
                open->near_counts.resize(cells);
            } else {
                CellVector<uint16_t>().swap(open->near);
                CellVector<uint8_t>().swap(open->near_counts);
            }
        }
    }
    const unsigned char* words = c.words;
    if (!o_.dry_run && c.geo != grid) {
        // Onto the windows' grid, in a buffer each worker keeps.
        thread_local std::vector<unsigned char> placed;
        std::shared_ptr<const Regridding> mapping = Regridding::Of(*c.geo, *grid);
        if (!mapping) {
            std::lock_guard lock(open->mutex);
            open->owners[static_cast<size_t>(step)] = {};
            --open->regridded;
            return Refused("grid " + GridName(*c.geo) + ": cannot be placed onto the grid " + GridName(*grid) +
                           " (PROJ)");
        }
        placed.resize(2 * static_cast<size_t>(grid->rows) * static_cast<size_t>(grid->cols));
        mapping->Apply(c.words, placed.data());
        words = placed.data();
    }
    if (!o_.dry_run) {
        // Stripe by stripe, each under its own lock and each worker starting
        // at another, so that the workers adding to one window do not wait
        // for each other.
        const size_t cells = open->values.size();
        const uint16_t skip = c.physical.nan_bits | kNodataBit;
        for (size_t n = 0; n < kStripes; ++n) {
            size_t stripe = (static_cast<size_t>(step) + n) % kStripes;
            size_t from = cells * stripe / kStripes, to = cells * (stripe + 1) / kStripes;
            std::lock_guard lock(open->stripes[stripe]);
            int32_t* v = open->values.data();
            uint32_t* k = open->counts.data();
            if (o_.maximum) {
                AddMaxima(words + 2 * from, to - from, skip, v + from, k + from);
                continue;
            }
            if (!open->near_mode) {
                AddSums(words + 2 * from, to - from, skip, v + from, k + from);
                continue;
            }
            uint16_t* q = open->near.data() + from;
            uint8_t* c = open->near_counts.data() + from;
            uint16_t& steps = open->near_steps[stripe];
            uint32_t& bound = open->near_bound[stripe];
            bool& is_signed = open->near_signed[stripe];
            const int phase = steps == 0 ? 0 : NearEnds(steps, bound, is_signed) ? 2 : 1;
            uint16_t seen = kAddNear[is_signed][phase](words + 2 * from, to - from, skip, q, c, v + from, k + from);
            if (!is_signed && (seen & kSignBit)) {
                if (phase == 2) {
                    MendNegatives(words + 2 * from, to - from, skip, v + from);
                } else {
                    MendNegatives(words + 2 * from, to - from, skip, q);
                    FoldNear(q, c, to - from, false, v + from, k + from);
                }
                steps = 0;
                is_signed = true;
            } else if (phase == 2) {
                steps = 0;
            } else {
                ++steps;
                bound = (phase == 0 ? 0 : bound) + (is_signed ? kLargestCount : seen & kCountBits);
            }
        }
    }
    bool complete, looked_in;
    {
        std::lock_guard lock(open->mutex);
        complete = ++open->present == static_cast<int64_t>(open->owners.size());
        // Every step the look found is in; short of steps, it is done when
        // nothing still to be read can add one or move the ends of the inputs.
        looked_in = !complete && open->awaited > 0 && open->present >= open->awaited;
    }
    bool pending = false;
    if (looked_in && !unlooked_.empty()) {
        // Asked before its steps are copied: while the archive holding it is
        // read, every composite of a window asks, and copying them all each
        // time made a window's steps cost the square of their number.
        std::lock_guard lock(mutex_);
        pending = MayStillHold(w);
    }
    if (looked_in && !pending) {
        std::vector<Owner> owners;
        if (!unlooked_.empty()) {
            std::lock_guard lock(open->mutex);
            owners = open->owners;
        }
        std::lock_guard lock(mutex_);
        complete = Settled(w, p.interval, owners);
    }
    // A dry run lists its windows in time order, at the end.
    if (complete && !o_.dry_run) Finish(*open, stop);
    return Outcome::Nothing();
}

Composite Accumulation::Shape(const Window& w, const Window& bounds, int64_t interval, int64_t expected,
                               int64_t present) const {
    Composite sum;
    const Reference& r = *ref_;
    Header& h = sum.header;
    CivilTime end = Civil(bounds.end);
    h.product = r.header.product;
    h.year = static_cast<int>(end.year), h.month = end.month, h.day = end.day, h.hour = end.hour, h.minute = end.minute;
    int64_t length = bounds.end - bounds.start;
    // Whole days are counted in days, as the products of days do (U1).
    if (length % 1440 == 0) {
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
               {"WINDOW_START", IsoMinutes(bounds.start)},
               {"WINDOW_END", IsoMinutes(bounds.end)},
               {"STEP", "PT" + std::to_string(interval) + "M"},
               {"STEPS_EXPECTED", std::to_string(expected)},
               {"STEPS_PRESENT", std::to_string(present)},
               {"MIN_COVERAGE", coverage}};
    if (bounds.start != w.start || bounds.end != w.end)
        h.items.push_back({"PARTIAL", "the inputs begin or end inside the window " + IsoMinutes(w.start) + " to " +
                                              IsoMinutes(w.end)});
    sum.geo = r.geo;
    sum.physical = r.physical;
    return sum;
}

void Accumulation::Finish(Open& open, const std::atomic<int>& stop) {
    std::shared_ptr<Open> own;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(open.w.ordinal);
        // Finished by another worker meanwhile.
        if (it == open_.end() || it->second.get() != &open) return;
        own = std::move(it->second);
        open_.erase(it);
        if (own->near_mode) --near_windows_;
        finished_.insert(open.w.ordinal);
        planned_.erase(open.w.ordinal);
    }
    {
        std::lock_guard lock(own->mutex);
        own->finished = true;
    }
    {
        std::lock_guard lock(mutex_);
        own->outside = Outside(own->w, own->interval, own->owners);
    }
    const Window& w = own->w;
    const int64_t expected = static_cast<int64_t>(own->owners.size());
    const bool partial = own->outside > 0;
    const std::string label = Label(w, partial && o_.edges_write);
    // Of a window at an end, the coverage counts the steps the inputs span.
    const double needed = Needed(Owed(expected, own->outside));
    if (partial && !o_.edges_write && static_cast<double>(own->present) >= needed) {
        // Short only for where the inputs begin or end: told in the summary, no failure.
        ++partial_;
        std::lock_guard lock(mutex_);
        Spare(*own);
        return;
    }
    const bool stacked_window = o_.stack != nullptr;
    if (!unlooked_.empty() && !stacked_window) {
        // Its inputs were not all known at the start: whether its file is up to date is asked now.
        std::string path = Path(w, partial);
        if (UpToDate(path, Record(own->owners))) {
            (*tell_)(label, {Outcome::UpToDate, "", o_.dry_run ? "skip " + path + ": up to date\n" : "", ""});
            std::lock_guard lock(mutex_);
            Spare(*own);
            return;
        }
    }
    if (static_cast<double>(own->present) < needed) {
        (*tell_)(label, Failed(std::to_string(own->present) + " of " + std::to_string(expected) + " steps"));
        return;
    }
    const bool stacked = o_.stack != nullptr;
    if (stacked && !as_met_ && stacked_.count(w.ordinal) == 0) {
        (*tell_)(label, Failed("not seen when the stack was planned: changed since"));
        return;
    }
    std::string path = stacked ? o_.stack->path() : Path(w, partial);
    if (o_.dry_run) {
        if (stacked) ++as_met_dry_;
        std::string steps = " from " + std::to_string(own->present) + " of " + std::to_string(expected) + " steps";
        (*tell_)(label, {Outcome::Converted, "",
                         stacked    ? "stack " + IsoMinutes(w.end) + " into " + path + steps + " of " + label + "\n"
                         : format_ ? "write " + path + (prj_ ? " and .prj" : "") + steps + " of " + label + "\n"
                                    : "sample " + label + steps + "\n",
                         ""});
        return;
    }

    // The cells with enough steps; the rest NoData.
    CellVector<int32_t>& v = own->values;
    if (own->near_mode)
        for (size_t stripe = 0; stripe < kStripes; ++stripe) {
            if (own->near_steps[stripe] == 0) continue;
            size_t from = v.size() * stripe / kStripes, to = v.size() * (stripe + 1) / kStripes;
            FoldNear(own->near.data() + from, own->near_counts.data() + from, to - from, own->near_signed[stripe],
                     v.data() + from, own->counts.data() + from);
        }
    for (size_t i = 0; i < v.size(); ++i)
        if (static_cast<double>(own->counts[i]) < needed) v[i] = kFieldNodata;

    Composite sum = Shape(w, partial ? Covered(w, own->interval, own->owners) : w, own->interval, expected, own->present);
    sum.field = v.data();
    if (own->regridded > 0) {
        // Which of its steps came from other grids, by the nearest cell.
        std::string from;
        for (const std::string& name : own->from) from += (from.empty() ? "" : " ") + name;
        sum.header.items.push_back({"STEPS_REGRIDDED", std::to_string(own->regridded)});
        sum.header.items.push_back({"REGRIDDED_FROM", from});
    }
    if (o_.windows) o_.windows(sum, label, stop);
    std::string error;
    if (!stacked && !format_) {
        if (stop.load() == 0) (*tell_)(label, {});
    } else if (stacked && as_met_) {
        Window bounds = partial ? Covered(w, own->interval, own->owners) : w;
        WindowSpan span{bounds.start, bounds.end, expected, label, own->regridded};
        std::string kept = Spool(sum, span, w.ordinal, own->interval, w, own->present);
        // The cube's failure, told once at End.
        if (!kept.empty()) {
            std::lock_guard lock(spool_mutex_);
            if (spool_error_.empty()) spool_error_ = kept;
        }
    } else if (stacked) {
        Check added = o_.stack->AddWindow(sum, label, own->present, stop);
        // A step that could not be written is the cube's failure, told once at End.
        if (added.verdict != Verdict::Ok && !added.reason.starts_with(path + ": ")) error = added.reason;
        else if (added.verdict == Verdict::Ok && stop.load() == 0) (*tell_)(label, {});
    } else {
        sum.record = Record(own->owners);
        if (int err = DirectoryRefuses(path)) error = path + ": " + std::strerror(err);
        else error = format_->Write(sum, path, stop);
        if (error.empty() && prj_) error = WriteWholeFile(PrjPath(path), PrjText(ref_->geo->model));
        if (error.empty()) (*tell_)(label, {});
    }
    if (!error.empty() && stop.load() == 0) (*tell_)(label, Failed(error));
    std::lock_guard lock(mutex_);
    Spare(*own);
}

// Keeps the cells of a finished window for the next; under mutex_.
void Accumulation::Spare(Open& open) {
    if (spare_.size() < 2)
        spare_.push_back(
            {std::move(open.values), std::move(open.counts), std::move(open.near), std::move(open.near_counts)});
}

std::string Accumulation::Spool(const Composite& sum, const WindowSpan& span, int64_t ordinal, int64_t interval,
                                const Window& w, int64_t present) {
    const size_t bytes = sizeof(int32_t) * static_cast<size_t>(sum.geo->rows) * static_cast<size_t>(sum.geo->cols);
    std::lock_guard lock(spool_mutex_);
    if (!spool_error_.empty()) return spool_error_;
    if (spool_fd_ < 0) {
        std::string d = rtl::sys::TemporaryDirectory();
        spool_fd_ = rtl::sys::OpenTemporary(d.c_str());
        if (spool_fd_ < 0) return "not written: temporary file in " + d + ": " + std::strerror(errno);
    }
    if (int err = rtl::sys::WriteAll(spool_fd_, sum.field, bytes))
        return std::string("not written: temporary file: ") + std::strerror(err);
    Spooled k{ordinal, interval, present, w, span, sum, spool_end_};
    k.sum.field = nullptr;
    spooled_.push_back(std::move(k));
    spool_end_ += static_cast<off_t>(bytes);
    return "";
}

std::string Accumulation::StackSpooled(const std::atomic<int>& stop) {
    if (o_.dry_run || stop.load() != 0 || spooled_.empty() || !spool_error_.empty()) {
        o_.stack->Finish(true);
        if (stop.load() != 0) return "";
        if (!spool_error_.empty()) return spool_error_;
        // Each window short of steps was told; with no composite at all the cube is.
        return o_.dry_run && as_met_dry_.load() > 0 ? "" : "no window to stack: not written";
    }
    std::sort(spooled_.begin(), spooled_.end(), [](const Spooled& a, const Spooled& b) { return a.ordinal < b.ordinal; });
    std::vector<WindowSpan> cube;
    for (const Spooled& k : spooled_) cube.push_back(k.span);
    const Spooled& first = spooled_.front();
    Composite like = Shape(first.w, first.w, first.interval, first.span.expected, 0);
    std::string error = o_.stack->PlanWindows(like, cube, false);
    if (!error.empty()) return error;
    const std::string& path = o_.stack->path();
    std::vector<int32_t> cells;
    for (Spooled& k : spooled_) {
        if (stop.load() != 0) break;
        cells.resize(static_cast<size_t>(k.sum.geo->rows) * static_cast<size_t>(k.sum.geo->cols));
        const size_t bytes = sizeof(int32_t) * cells.size();
        ssize_t got = pread(spool_fd_, cells.data(), bytes, k.at);
        if (got != static_cast<ssize_t>(bytes)) {
            error = std::string("not written: temporary file: ") + (got < 0 ? std::strerror(errno) : "cut short");
            break;
        }
        k.sum.field = cells.data();
        Check added = o_.stack->AddWindow(k.sum, k.span.label, k.present, stop);
        k.sum.field = nullptr;
        // A step that could not be written is the cube's failure, told by its Finish.
        if (added.verdict != Verdict::Ok && !added.reason.starts_with(path + ": "))
            (*tell_)(k.span.label, Failed(added.reason));
        else if (added.verdict == Verdict::Ok && stop.load() == 0)
            (*tell_)(k.span.label, {});
    }
    if (!error.empty()) {
        o_.stack->Finish(true);
        return error;
    }
    return o_.stack->Finish(stop.load() != 0);
}

Outcome Accumulation::End(const std::atomic<int>& stop) {
    // In time order, so that the listing and the failures read in order.
    // Abandoned at a stop: no window is written from part of its inputs.
    while (stop.load() == 0) {
        std::shared_ptr<Open> next;
        {
            std::lock_guard lock(mutex_);
            if (open_.empty()) break;
            next = open_.begin()->second;
        }
        Finish(*next, stop);
    }
    if (unfit_more_ > 0 && stop.load() == 0) {
        Outcome o = Refused(std::to_string(unfit_more_) + " more composite" + (unfit_more_ > 1 ? "s fit" : " fits") +
                            " no window, not told one by one");
        o.leaves = unfit_more_;
        (*tell_)("", o);
    }
    if (long n = partial_.load(); n > 0 && stop.load() == 0)
        (*tell_)("", {Outcome::None, std::to_string(n) + " partial window" + (n > 1 ? "s" : "") +
                                        " at the ends of the inputs, not written", "", ""});
    if (!o_.stack || cube_failed_) return Outcome::Nothing();
    std::string error;
    if (as_met_) {
        error = StackSpooled(stop);
        if (spool_fd_ >= 0) rtl::sys::calls.close(spool_fd_);
        spool_fd_ = -1;
    } else if (stacked_.empty()) {
        o_.stack->Finish(true);
        // Each window short of steps was told; with no composite at all the cube is.
        if (stop.load() == 0) error = "no window to stack: not written";
    } else {
        error = o_.stack->Finish(stop.load() != 0);
    }
    if (error.empty()) return Outcome::Nothing();
    return {Outcome::Failed, error, "", Printable(o_.stack->path())};
}

}  // namespace

std::unique_ptr<Sink> AccumulationSink(std::shared_ptr<OutputFormat> format, AccumulationOptions options) {
    return std::make_unique<Accumulation>(std::move(format), std::move(options));
}

}  // namespace batch
