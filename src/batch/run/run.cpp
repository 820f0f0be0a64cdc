#include "batch/run/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <tuple>
#include <unordered_set>

#include "batch/decode/cells.h"
#include "batch/run/claims.h"
#include "batch/input/inputs.h"
#include "batch/input/paths.h"
#include "batch/input/remote.h"
#include "batch/input/spans.h"
#include "batch/run/queue.h"
#include "batch/run/signals.h"
#include "batch/run/sinks.h"
#include "batch/input/sources.h"
#include "batch/output/stack.h"
#include "batch/analysis/sums.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// The composite of a leaf, checked against its bytes.
Check Decode(const Job& job, Composite& c) {
    Check check = ReadComposite({job.data.bytes.get(), job.data.size}, c, job.leaf.name);
    // A stream that goes on past any composite is refused whatever its header says.
    if (job.data.more) check = {Verdict::Failed, "larger than any composite (over " + std::to_string(kMaxLeafBytes) + " bytes)"};
    return check;
}

// The place of a leaf in the run's order, as one key.
uint64_t LeafKey(size_t input, size_t ordinal) { return static_cast<uint64_t>(input) << 32 | (ordinal & 0xFFFFFFFFu); }

// The time range of a run, and what its first look found outside it by
// the composites' headers, so that the run proper reads those no more.
struct RangeGate {
    TimeRange range;
    // Whether the sink's Admit waits for the header of a leaf whose name
    // tells no time: a sink that looks first has seen them all.
    bool defer_nameless = false;
    std::mutex mutex;
    std::unordered_set<uint64_t> looked_outside;

    bool Limited() const { return batch::Limited(range); }
    // Whether the composite of header `h` is outside the range.
    bool Outside(const Header& h) const { return Limited() && !Contains(range, ValidMinutes(h) * 60); }
    void LookedOutside(size_t input, size_t ordinal) {
        std::lock_guard lock(mutex);
        looked_outside.insert(LeafKey(input, ordinal));
    }
    bool WasLookedOutside(size_t input, size_t ordinal) {
        std::lock_guard lock(mutex);
        return looked_outside.count(LeafKey(input, ordinal)) != 0;
    }
};

// The leaves of each input still on their way (its reading, handed members,
// queued composites): the sink hears when an input has none left.
class Pending {
public:
    Pending(size_t inputs, Sink& sink, const std::atomic<int>& stop) : counts_(inputs), sink_(sink), stop_(stop) {}
    void Add(size_t input) { counts_[input].fetch_add(1, std::memory_order_relaxed); }
    void Drop(size_t input) {
        if (counts_[input].fetch_sub(1, std::memory_order_acq_rel) == 1 && stop_.load() == 0) sink_.InputDone(input, stop_);
    }

private:
    std::vector<std::atomic<int>> counts_;
    Sink& sink_;
    const std::atomic<int>& stop_;
};

// One worker's reading of one input: its leaves to the sink, through the
// queue; what cannot be read to the report, unless `silent`.
//
// With `hands`, the compressed members of a plain archive go whole to an
// idle worker, which reads them with a Reader of its own (or this one reads
// them on, if none is idle). Ordinals keep the order of the archive: each
// leaf and handed member of the input takes the next of its high 32 bits,
// the leaves of a handed member count in the low ones.
class Reader : public LeafHandler {
public:
    // `pending`: the run proper's counts; `unlooked`: of the first look, the
    // input's mark when the look leaves it (null: it looks through all).
    Reader(WorkQueue& queue, Sink* sink, Report* report, const std::atomic<int>& stop, bool named, size_t index,
           const std::function<void(Job&)>& convert, RangeGate& gate, std::atomic<bool>* told = nullptr,
           bool hands = false, Pending* pending = nullptr, std::atomic<bool>* unlooked = nullptr)
        : queue_(queue), sink_(sink), report_(report), stop_(stop), named_(named), index_(index), convert_(convert),
          gate_(gate), told_(told), hands_(hands), pending_(pending), unlooked_(unlooked) {}

    bool Hands() const override { return hands_; }
    void Hand(HandedMember& member) override {
        size_t base = next_++ << 32;
        auto handed = std::make_shared<HandedMember>(std::move(member));
        Job job;
        if (pending_ != nullptr) pending_->Add(index_);
        job.walk = [queue = &queue_, sink = sink_, report = report_, stop = &stop_, named = named_, index = index_,
                    convert = &convert_, gate = &gate_, told = told_, base, handed, pending = pending_,
                    unlooked = unlooked_, sees = sees_, wants = wants_opening_] {
            Reader reader(*queue, sink, report, *stop, named, index, *convert, *gate, told, false, pending, unlooked);
            reader.base_ = base;
            reader.top_ = false;
            reader.sees_ = sees;
            reader.wants_opening_ = wants;
            ReadMember(*handed, reader);
            if (pending != nullptr) pending->Drop(index);
        };
        if (queue_.Offer(job)) return;
        job.walk();
    }

    bool Wanted(const LeafName& member) override {
        if (InRange(gate_.range, member.name)) return true;
        // Counted once, by the run proper.
        if (report_ != nullptr) {
            Told();
            report_->Outside();
        }
        return false;
    }
    bool Start(const LeafName& leaf) override {
        size_t ordinal = top_ ? next_++ << 32 : base_ | next_++;
        current_ = ordinal;
        target_.clear();
        deferred_ = false;
        if (sink_ == nullptr) return true;
        Told();
        if (gate_.Limited() && gate_.WasLookedOutside(index_, ordinal)) {
            report_->Outside();
            return false;
        }
        // Whether it is to be made at all waits for the time its header tells.
        if (gate_.Limited() && gate_.defer_nameless && !NameSpan(leaf.name)) {
            deferred_ = true;
            return true;
        }
        return Admitted(leaf, ordinal);
    }
    void Content(const LeafName& leaf, LeafData& data) override {
        if (deferred_) {
            Composite c;
            bool outside = LookAtComposite({data.bytes.get(), data.size}, c, leaf.name).verdict == Verdict::Ok &&
                           gate_.Outside(c.header);
            if (outside) report_->Outside();
            if (outside || !Admitted(leaf, current_)) {
                queue_.GiveBack(std::move(data.bytes));
                return;
            }
        }
        if (sees_) {
            // In the order of the input, before any worker may put it.
            Composite c;
            if (LookAtComposite({data.bytes.get(), data.size}, c, leaf.name).verdict == Verdict::Ok && !gate_.Outside(c.header))
                sink_->Seen(c, Leaf{leaf, index_, current_, {}});
        }
        Job job{leaf, std::move(data), index_, current_, std::move(target_), {}};
        if (pending_ != nullptr) pending_->Add(index_);
        if ((sink_ == nullptr || sink_->HandsComposites()) && queue_.Offer(job)) return;
        convert_(job);
        queue_.GiveBack(std::move(job.data.bytes));
    }
    void Failure(const std::string& label, const std::string& reason) override {
        if (report_ == nullptr) return;
        Told();
        report_->Fail(label, reason);
    }
    void Refusal(const std::string& label, const std::string& reason) override {
        if (report_ == nullptr || (!named_ && reason == "not a composite")) return;
        Told();
        report_->Refuse(label, reason);
    }
    bool Stopped() override {
        return stop_.load(std::memory_order_relaxed) != 0 ||
               (unlooked_ != nullptr && unlooked_->load(std::memory_order_relaxed) && !(*wants_opening_)(index_));
    }
    // Left out, an input is still read on as far as its first composites,
    // where the one that sets the run may be.
    bool LooksThrough() override {
        if (unlooked_ == nullptr) return true;
        unlooked_->store(true, std::memory_order_relaxed);
        return (*wants_opening_)(index_);
    }
    // Of the look: whether the sink still wants the first composites of an input it leaves out.
    void Opening(const std::function<bool(size_t)>* wants) { wants_opening_ = wants; }
    // The run proper of an input the look left out: its composites are seen (Sink::Seen) as they are met.
    void Sees() { sees_ = true; }
    std::unique_ptr<char[]> Buffer() override { return queue_.Buffer(); }
    void BytesIn(size_t n) override {
        read_ += static_cast<long long>(n);
        if (report_ != nullptr) report_->BytesIn(n);
    }
    // The first look wants headers only.
    bool OpeningOnly() const override { return sink_ == nullptr; }
    long long read() const { return read_; }

private:
    // A composite was found in the input, or what is wrong with it told.
    void Told() {
        if (told_ != nullptr) told_->store(true, std::memory_order_relaxed);
    }

    // Whether the sink takes the leaf; if not, what it comes to is counted.
    bool Admitted(const LeafName& leaf, size_t ordinal) {
        Leaf l{leaf, index_, ordinal, {}};
        Outcome outcome;
        if (!sink_->Admit(l, outcome)) {
            report_->Count(leaf.label, outcome);
            return false;
        }
        target_ = std::move(l.target);
        return true;
    }

    WorkQueue& queue_;
    Sink* sink_;      // null: the first look, which admits every leaf
    Report* report_;  // null: the first look, which tells nothing (the run proper does)
    const std::atomic<int>& stop_;
    bool named_;
    size_t index_;
    const std::function<void(Job&)>& convert_;
    RangeGate& gate_;
    std::atomic<bool>* told_;
    bool hands_;
    Pending* pending_;
    std::atomic<bool>* unlooked_;
    const std::function<bool(size_t)>* wants_opening_ = nullptr;
    bool sees_ = false;
    bool top_ = true;    // the input's own reader, not a handed member's
    size_t base_ = 0;    // of a handed member's ordinals
    size_t next_ = 0;    // the next leaf or handed member
    size_t current_ = 0; // the ordinal of the leaf being read
    std::string target_;
    bool deferred_ = false;  // the current leaf waits for its header to be admitted
    long long read_ = 0;
};

// Whether the directory `dir` takes new files, as the writers will ask
// (even root is kept out of a directory without write bits): 0 or the
// errno of the refusal (EROFS for a read-only mount).
int RefusesFiles(const std::string& dir) {
    struct stat st;
    if (rtl::sys::calls.stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if ((st.st_mode & 0222) == 0) return EACCES;
    if (rtl::sys::calls.faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// Tells of each name given of which no composite was read and nothing was
// told: an empty directory, or one of other files.
void TellEmpty(const Options& o, const InputList& in, const std::vector<std::atomic<bool>>& told, Report& report) {
    std::vector<char> taken(in.given.size(), 0), any(in.given.size(), 0);
    for (size_t i = 0; i < in.paths.size(); ++i) {
        any[in.origin[i]] = 1;
        if (told[i].load()) taken[in.origin[i]] = 1;
    }
    for (size_t g = 0; g < in.given.size(); ++g) {
        const InputList::Given& given = in.given[g];
        // Of a name with no file at all, shards but the first say nothing.
        // Files left out for the range are no sign of a wrong name.
        if (taken[g] || !given.listed || given.outside || (!any[g] && (!given.directory || o.shard_index != 0))) continue;
        std::string reason = "no composite in " + Printable(given.name);
        if (given.subdirectories && !o.recursive) reason += "; it has subdirectories, which -r reads too";
        report.Fail("", reason);
    }
}

// The grids the options name; the windows of sums go on to `windows` too
// (the series, the pictures), and are written as files only with `files`.
std::unique_ptr<Sink> MakeGrids(const Options& o, std::vector<SeriesSink*> windows = {}, bool files = true) {
    if (o.info) return InfoSink();
    std::shared_ptr<OutputFormat> format = o.format ? o.format : std::make_shared<AsciiGrid>(o.grid);
    if (o.accumulate) {
        AccumulationOptions a = *o.accumulate;
        if (!files) format.reset();
        if (!windows.empty())
            a.windows = [windows](const Composite& c, const std::string& label, const std::atomic<int>& stop) {
                for (SeriesSink* w : windows) w->Add(c, label, stop);
            };
        a.output_dir = o.output_dir;
        a.prj = !o.no_prj;
        a.dry_run = o.dry_run;
        a.shard_index = o.shard_index;
        a.shard_count = o.shard_count;
        a.force = o.force;
        a.stack = o.stack;
        a.grid = o.grid_target;
        return AccumulationSink(std::move(format), std::move(a));
    }
    if (o.stack) return CubeSink(o.stack, o.dry_run, o.grid_target);
    return FilesSink(std::move(format), ClaimRules{o.output_dir, o.force, !o.no_prj}, !o.format, o.dry_run);
}

std::unique_ptr<Sink> MakeSink(const Options& o) {
    if (!o.series && !o.pictures) return MakeGrids(o);
    // Beside a table or pictures the grids are written only where asked for;
    // one worker takes the composites in the order of the list.
    std::vector<std::unique_ptr<SeriesSink>> others;
    if (o.series) others.push_back(MakeSeriesSink(o.series, o.dry_run, kSeriesRowBound, o.jobs <= 1));
    if (o.pictures) others.push_back(PictureSink(*o.pictures));
    std::unique_ptr<Sink> sink;
    if (o.accumulate) {
        std::vector<SeriesSink*> windows;
        for (const auto& w : others) windows.push_back(w.get());
        sink = MakeGrids(o, windows, o.series_grids);
        for (auto& w : others) sink = ThenSink(std::move(sink), std::move(w));
        return sink;
    }
    size_t i = 0;
    if (o.series_grids) sink = MakeGrids(o);
    else sink = std::move(others[i++]);
    for (; i < others.size(); ++i) sink = TeeSink(std::move(sink), std::move(others[i]));
    return sink;
}

}  // namespace

Summary RunBatch(const Options& o, int err_fd, std::FILE* out) {
    std::unique_ptr<Sink> sink = MakeSink(o);
    return RunSink(o, *sink, err_fd, out);
}

Summary RunSink(const Options& o, Sink& sink, int err_fd, std::FILE* out) {
    // The grids' corners come from PROJ, whose first use takes some 15 ms:
    // done meanwhile, while inputs are listed and the first are read or
    // downloaded, rather than by the first decoding.
    std::jthread warm;
    if (!o.dry_run && !o.inputs.empty()) warm = std::jthread([] { KnownGeorefs(); });
    Report report(err_fd, out, o.quiet, !o.info, o.dry_run);
    if (Limited(o.range)) report.TellsOutside();
    std::atomic<int> stop{0};
    RemoteOptions remote = o.remote;
    remote.range = o.range;
    remote.stop = &stop;
    SetRemote(remote);
    // Sums shard by windows: every shard reads all inputs. A cube or a table
    // shards by contiguous blocks of the inputs, single files by every N-th.
    InputList in = o.accumulate ? ListInputs(o.inputs, o.recursive, 0, 1, o.range)
                                : ListInputs(o.inputs, o.recursive, o.shard_index, o.shard_count, o.range,
                                             o.stack || o.series);
    // Files passed over belong to no shard: the first counts them (with sums
    // every shard reads all the inputs, and so counts all).
    if (o.accumulate || o.shard_index == 0) report.Outside(in.outside);
    sink.Listed(in.paths);
    const bool in_order = sink.ReadsInOrder();
    RangeGate gate;
    gate.range = o.range;
    gate.defer_nameless = !sink.LooksFirst();
    for (const auto& [name, reason] : in.problems) report.Fail(name, reason);
    // An output directory that takes no file fails the run once, before any input is read.
    bool unwritable = false;
    if (!o.output_dir.empty() && !o.dry_run && !o.info) {
        std::error_code ec;
        std::filesystem::create_directories(o.output_dir, ec);
        if (ec) {
            report.Fail(Printable(o.output_dir), "cannot create the output directory: " + ec.message());
            unwritable = true;
        } else if (int err = RefusesFiles(o.output_dir)) {
            report.Fail(Printable(o.output_dir), std::string("cannot write in the output directory: ") + std::strerror(err));
            unwritable = true;
        }
    }
    if (unwritable) {
        in.paths.clear();
        in.named.clear();
        in.origin.clear();
    }
    if (o.dry_run) {
        // A dry run downloads nothing: it lists the files of URLs it would fetch.
        InputList local;
        local.problems = std::move(in.problems);
        local.given = std::move(in.given);
        for (size_t i = 0; i < in.paths.size(); ++i) {
            if (!IsUrl(in.paths[i])) {
                local.paths.push_back(std::move(in.paths[i]));
                local.named.push_back(in.named[i]);
                local.origin.push_back(in.origin[i]);
                continue;
            }
            long long size = KnownSize(in.paths[i]);
            report.Count("", {Outcome::None, "", "fetch " + Printable(in.paths[i]) + (size > 0 ? " (" + std::to_string(size) + " bytes)" : "") + "\n", ""});
            local.given[in.origin[i]].listed = false;  // what it holds is not known: no "no composite in"
        }
        in = std::move(local);
    }
    std::vector<std::atomic<bool>> told(in.paths.size());

    WorkQueue queue(stop);
    const Tell tell = [&report](const std::string& label, const Outcome& outcome) { report.Count(label, outcome); };
    {
        SignalWatch watch([&](int sig) {
            int expected = 0;
            stop.compare_exchange_strong(expected, sig);
            queue.Wake();
        });
        // --info lists in the order of the inputs: one worker. One input
        // (an archive) takes them all too: its composites and compressed
        // members go to the idle ones.
        unsigned workers = o.info || in.paths.empty() ? 1 : std::max(1u, o.jobs);
        // A sink that plans as composites come is spared a look that would
        // read a compressed or downloaded archive through: each byte is
        // inflated and fetched once.
        std::vector<std::atomic<bool>> unlooked(in.paths.size());
        const bool spares = sink.TakesUnlooked();
        if (sink.LooksFirst()) {
            std::vector<bool> once(in.paths.size());  // pipes, never looked at
            for (size_t i = 0; i < in.paths.size(); ++i) once[i] = ReadableOnce(in.paths[i]);
            // The minutes each input's looked composites span.
            std::vector<std::optional<std::pair<int64_t, int64_t>>> spans(in.paths.size());
            std::mutex spans_mutex;
            std::function<void(Job&)> look = [&](Job& job) {
                Composite c;
                // What it is from its header; the run proper tells what is wrong with it.
                if (LookAtComposite({job.data.bytes.get(), job.data.size}, c, job.leaf.name).verdict != Verdict::Ok) return;
                if (gate.Outside(c.header)) return gate.LookedOutside(job.input, job.ordinal);
                sink.Look(c, Leaf{job.leaf, job.input, job.ordinal, {}});
                int64_t t = ValidMinutes(c.header);
                std::lock_guard lock(spans_mutex);
                auto& span = spans[job.input];
                span = span ? std::pair(std::min(span->first, t), std::max(span->second, t + 1)) : std::pair(t, t + 1);
            };
            // Not of a download, which would be asked for twice: there the
            // first composite to come sets the run.
            const std::function<bool(size_t)> wants_opening = [&](size_t i) {
                return !IsUrl(in.paths[i]) && sink.WantsOpening(i);
            };
            // Looks at the inputs `which` (all: null), leaving out what it
            // could see only by reading it through where `leave`.
            auto look_at = [&](const std::vector<size_t>* which, bool leave) {
                WorkQueue::Work work{nullptr,
                                     [&](size_t k) {
                                         size_t i = which ? (*which)[k] : k;
                                         // A download named as an archive is not even asked for.
                                         if (leave && IsUrl(in.paths[i]) && NamedLikeTar(UrlBaseName(in.paths[i]))) {
                                             unlooked[i] = true;
                                             return;
                                         }
                                         // Nor is a pipe opened, whose bytes the look would take.
                                         if (once[i]) {
                                             unlooked[i] = leave;
                                             return;
                                         }
                                         Reader reader(queue, nullptr, nullptr, stop, in.named[i], i, look, gate, nullptr,
                                                       workers > 1, nullptr, leave ? &unlooked[i] : nullptr);
                                         reader.Opening(&wants_opening);
                                         ReadInput(in.paths[i], reader);
                                     },
                                     look};
                queue.Run(which ? which->size() : in.paths.size(), workers, work);
            };
            look_at(nullptr, spares);
            // An input left out is looked through after all where its name
            // tells no span, or its span meets another input's: of two
            // composites of one time the first in the list holds, and only a
            // look tells which that is.
            std::vector<std::optional<std::pair<int64_t, int64_t>>> named(in.paths.size());
            for (int round = 0; round < 2 && stop.load() == 0; ++round) {
                std::vector<size_t> through;
                std::vector<std::tuple<int64_t, int64_t, size_t>> known;  // [begin, end) minutes, input
                for (size_t i = 0; i < in.paths.size(); ++i) {
                    if (unlooked[i].load()) {
                        if (auto span = NameSpan(IsUrl(in.paths[i]) ? UrlBaseName(in.paths[i]) : BaseName(in.paths[i])))
                            named[i] = std::pair(span->first / 60, span->second / 60);
                        if (once[i]) continue;  // read once, by the run
                        if (!named[i]) through.push_back(i);
                        else known.emplace_back(named[i]->first, named[i]->second, i);
                    } else if (spans[i]) {
                        known.emplace_back(spans[i]->first, spans[i]->second, i);
                    }
                }
                if (round == 1) {
                    std::sort(known.begin(), known.end());
                    int64_t reach = std::numeric_limits<int64_t>::min();  // the furthest end before
                    for (size_t k = 0; k < known.size(); ++k) {
                        auto [begin, end, i] = known[k];
                        bool meets = reach > begin || (k + 1 < known.size() && std::get<0>(known[k + 1]) < end);
                        reach = std::max(reach, end);
                        if (meets && unlooked[i].load()) through.push_back(i);
                    }
                }
                for (size_t i : through) unlooked[i] = false;
                if (!through.empty()) look_at(&through, false);
            }
            for (size_t i = 0; i < in.paths.size(); ++i)
                if (unlooked[i].load()) sink.Unlooked(i, named[i]);
        }
        Pending pending(in.paths.size(), sink, stop);
        bool go = stop.load() == 0;
        if (go) {
            Outcome outcome = sink.Begin(in.paths, tell);
            report.Count(outcome.label, outcome);
            go = outcome.kind != Outcome::Failed && stop.load() == 0;
        }
        if (go) {
            if (report.Progressive() && !o.info) report.StartProgress(InputSizes(in.paths));
            std::function<void(Job&)> convert = [&](Job& job) {
                Composite c;
                Check check = Decode(job, c);
                // The header's time decides, whatever the name said.
                if (check.verdict == Verdict::Ok && gate.Outside(c.header)) {
                    report.Outside();
                    return pending.Drop(job.input);
                }
                Outcome outcome = check.verdict == Verdict::Ok ? sink.Put(c, Leaf{job.leaf, job.input, job.ordinal, job.target}, stop)
                                  : Outcome{check.verdict == Verdict::Refused ? Outcome::Refused : Outcome::Failed,
                                            check.reason, "", ""};
                report.Count(job.leaf.label, outcome);
                pending.Drop(job.input);
            };
            WorkQueue::Work work{[&](size_t i) {
                                     sink.Taking(i);
                                     // Taken in order: the next ones are not yet anyone's.
                                     if (IsUrl(in.paths[i]))
                                         for (size_t j = i + 1; j < in.paths.size() && j <= i + kMostAhead; ++j)
                                             if (IsUrl(in.paths[j])) FetchAhead(in.paths[j]);
                                 },
                                 [&](size_t i) {
                                     Reader reader(queue, &sink, &report, stop, in.named[i], i, convert, gate, &told[i],
                                                   workers > 1 && !in_order, &pending);
                                     if (unlooked[i].load() || in_order) reader.Sees();
                                     pending.Add(i);
                                     ReadInput(in.paths[i], reader);
                                     report.InputDone(i, reader.read());
                                     pending.Drop(i);
                                 },
                                 convert, in_order};
            queue.Run(in.paths.size(), workers, work);
            ForgetAhead();
            report.StopProgress();
            if (!unwritable && stop.load() == 0) TellEmpty(o, in, told, report);
        }
    }
    Outcome end = sink.End(stop);
    report.Count(end.label, end);
    if (const RemoteTally& t = Tally(); t.downloaded + t.cached > 0) {
        char text[160];
        std::snprintf(text, sizeof text, "%ld input%s downloaded (%.1f MB), %ld unchanged read from the cache", t.downloaded.load(),
                      t.downloaded == 1 ? "" : "s", static_cast<double>(t.bytes.load()) / 1e6, t.cached.load());
        report.Count("", {Outcome::None, text, "", ""});
    }
    return report.Finish(stop.load());
}

}  // namespace batch
