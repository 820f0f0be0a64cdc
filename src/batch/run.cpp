#include "batch/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "batch/composite.h"
#include "batch/signals.h"
#include "batch/sources.h"
#include "batch/stack.h"
#include "rtl/sys.h"

namespace batch {

namespace {

using Clock = std::chrono::steady_clock;

// ---- inputs ----

void ListDirectory(const std::string& dir, bool recursive, std::vector<std::string>& files,
                   std::vector<std::pair<std::string, std::string>>& problems) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        problems.emplace_back(Printable(dir), std::strerror(errno));
        return;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = readdir(d)) {
        // Hidden names are skipped: among them the temporary files of a run.
        if (e->d_name[0] == '.') continue;
        std::string path = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) files.push_back(path);
        // Links to directories are not followed: no loops.
        else if (S_ISDIR(st.st_mode) && recursive && e->d_type != DT_LNK) subdirs.push_back(path);
    }
    closedir(d);
    for (const std::string& sub : subdirs) ListDirectory(sub, recursive, files, problems);
}

// ---- messages ----

class Reporter {
public:
    Reporter(int fd, bool quiet) : fd_(fd), quiet_(quiet), terminal_(isatty(fd) == 1) {}

    bool Progressive() const { return terminal_ && !quiet_; }

    void Line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::string line = (shown_ ? "\r\x1b[K" : "") + text + "\n";
        shown_ = false;
        Put(line);
    }

    void Progress(const std::string& text) {
        std::lock_guard lock(mutex_);
        Put("\r" + text + "\x1b[K");
        shown_ = true;
    }

    void EndProgress() {
        std::lock_guard lock(mutex_);
        if (shown_) Put("\r\x1b[K");
        shown_ = false;
    }

private:
    // A closed, broken or full standard error never stops the run: a
    // reader that stops reading costs one wait of kPatienceMs, after which
    // what its full pipe cannot take is dropped until it reads again. Polled
    // rather than made non-blocking, so that the file status flags, which
    // other processes share, stay as they are; no piece is larger than
    // PIPE_BUF, which a pipe with room takes without blocking.
    void Put(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            pollfd p = {fd_, POLLOUT, 0};
            int ready;
            do ready = poll(&p, 1, stalled_ ? 0 : kPatienceMs);
            while (ready < 0 && errno == EINTR);
            if (ready != 1 || (p.revents & POLLOUT) == 0) {
                stalled_ = true;
                return;
            }
            ssize_t n = rtl::sys::Write(fd_, text.data() + done, std::min<size_t>(text.size() - done, PIPE_BUF));
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        stalled_ = false;
    }

    static constexpr int kPatienceMs = 1000;

    int fd_;
    bool quiet_;
    bool terminal_;
    bool shown_ = false;
    bool stalled_ = false;
    std::mutex mutex_;
};

// ---- the run ----

struct Job {
    LeafName leaf;
    LeafData data;
    std::string grid_path;
};

struct Outcome {
    std::atomic<long> converted{0}, up_to_date{0}, refused{0}, failed{0}, inputs_done{0}, bytes_in{0};
};

bool NotOlder(const struct stat& out, const struct timespec& in) {
    return out.st_mtim.tv_sec > in.tv_sec || (out.st_mtim.tv_sec == in.tv_sec && out.st_mtim.tv_nsec >= in.tv_nsec);
}

class Batch {
public:
    Batch(const Options& o, int err_fd, std::FILE* out)
        : o_(o), out_(out), reporter_(err_fd, o.quiet),
          format_(o.format ? o.format : std::make_shared<AsciiGrid>(o.grid)) {}

    Summary Run() {
        auto start = Clock::now();
        std::vector<std::pair<std::string, std::string>> problems;
        paths_ = ListInputs(o_, problems, explicit_);
        for (const auto& [name, reason] : problems) Fail(name, reason);

        if (!o_.output_dir.empty() && !o_.dry_run && !o_.info) {
            std::error_code ec;
            std::filesystem::create_directories(o_.output_dir, ec);
            if (ec) {
                Fail(Printable(o_.output_dir), "cannot create the output directory: " + ec.message());
                paths_.clear();
            }
        }
        {
            SignalWatch watch([this](int sig) {
                int expected = 0;
                stop_.compare_exchange_strong(expected, sig);
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            });
            if (o_.stack && !o_.info) {
                std::string error = o_.stack->Plan(paths_, o_.jobs, stop_, o_.dry_run);
                if (!error.empty()) {
                    Fail(Printable(o_.stack->path()), error);
                    paths_.clear();
                }
            }
            unsigned n = o_.info ? 1 : std::max(1u, std::min<unsigned>(o_.jobs, std::max<size_t>(paths_.size(), 1)));
            std::vector<std::thread> workers;
            for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { Work(); });
            std::thread progress;
            if (reporter_.Progressive() && !o_.info) progress = std::thread([this, start] { ShowProgress(start); });
            for (auto& w : workers) w.join();
            {
                std::lock_guard lock(mutex_);
                finished_ = true;
            }
            progress_cv_.notify_all();
            if (progress.joinable()) progress.join();
            reporter_.EndProgress();
        }
        if (o_.stack && !o_.info) {
            std::string error = o_.stack->Finish(Stopped());
            if (!error.empty()) Fail(Printable(o_.stack->path()), error);
        }
        // A listing that did not reach its reader is a failure of the run.
        if ((std::fflush(out_) != 0 || std::ferror(out_)) && out_errno_ == 0) out_errno_ = errno != 0 ? errno : EIO;
        Summary s;
        if (out_errno_ != 0) {
            // A reader that stopped reading knows it; the status still tells.
            if (out_errno_ != EPIPE)
                reporter_.Line(std::string("regnolt-batch: standard output: ") + std::strerror(out_errno_));
            s.output_failed = true;
        }
        s.converted = outcome_.converted;
        s.up_to_date = outcome_.up_to_date;
        s.refused = outcome_.refused;
        s.failed = outcome_.failed;
        s.signal = stop_.load();
        s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!o_.quiet && !o_.info) {
            char text[256];
            std::snprintf(text, sizeof text, "regnolt-batch: %ld %s, %ld skipped as up to date, %ld refused, %ld failed in %.2f s%s",
                          s.converted, o_.dry_run ? "to convert" : "converted", s.up_to_date, s.refused, s.failed,
                          s.seconds, s.signal ? " (interrupted)" : "");
            reporter_.Line(text);
        }
        return s;
    }

    // ---- what the workers call ----

    void Fail(const std::string& label, const std::string& reason) {
        ++outcome_.failed;
        reporter_.Line("regnolt-batch: " + label + ": " + reason);
    }
    void Refuse(const std::string& label, const std::string& reason) {
        ++outcome_.refused;
        reporter_.Line("regnolt-batch: " + label + ": " + reason);
    }
    // Whether `check` lets the composite `label` on; else it is counted and told.
    bool Passes(const std::string& label, const Check& check) {
        if (check.verdict == Verdict::Refused) Refuse(label, check.reason);
        else if (check.verdict == Verdict::Failed) Fail(label, check.reason);
        return check.verdict == Verdict::Ok;
    }
    bool Stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }
    void BytesIn(size_t n) { outcome_.bytes_in += static_cast<long>(n); }

    std::unique_ptr<char[]> Buffer() {
        std::lock_guard lock(mutex_);
        if (pool_.empty()) return std::unique_ptr<char[]>(new char[kMaxLeafBytes]);
        auto b = std::move(pool_.back());
        pool_.pop_back();
        return b;
    }
    void GiveBack(std::unique_ptr<char[]> b) {
        if (!b) return;
        std::lock_guard lock(mutex_);
        pool_.push_back(std::move(b));
    }

    // The grid path of a leaf of input `index`; claims it for this run.
    // "" when another input has it: a failure of this one.
    std::string Claim(const LeafName& leaf, size_t index) {
        std::string grid = GridPath(leaf.name, leaf.member, index);
        size_t key = ClaimKey(grid);
        std::string first;
        {
            std::lock_guard lock(mutex_);
            Claimant me{index, leaf.member ? leaf.label : std::string()};
            auto [it, fresh] = claims_.emplace(key, me);
            if (fresh || (it->second.index == me.index && it->second.member == me.member)) return grid;
            first = it->second.member.empty() ? Printable(paths_[it->second.index]) : it->second.member;
        }
        Fail(leaf.label, "same output as " + first);
        return "";
    }

    // Whether the grid (and its .prj) are at least as new as the input.
    bool UpToDate(const std::string& grid, const LeafName& leaf) const {
        if (o_.force) return false;
        struct stat st;
        if (stat(grid.c_str(), &st) != 0 || !NotOlder(st, leaf.mtime)) return false;
        if (WantsPrj() && (stat(PrjPath(grid).c_str(), &st) != 0 || !NotOlder(st, leaf.mtime))) return false;
        return true;
    }
    bool WantsPrj() const { return format_->WantsPrj() && !o_.no_prj; }

    void Skip(const std::string& grid) {
        ++outcome_.up_to_date;
        if (o_.dry_run) Print("skip " + grid + ": up to date\n");
    }

    // Converts one composite; the buffer goes back to the pool.
    void Convert(Job& job) {
        std::string_view bytes(job.data.bytes.get(), job.data.size);
        Composite c;
        Check check = ReadComposite(bytes, c, job.leaf.name);
        // A stream that goes on past any composite is refused whatever its header says.
        if (job.data.more) check = {Verdict::Failed, "larger than any composite (over " + std::to_string(kMaxLeafBytes) + " bytes)"};
        if (!Passes(job.leaf.label, check)) {
            // Counted and told.
        } else if (o_.info) {
            Print(job.leaf.label + "\n" + Describe(c.header) + "\n");
        } else if (o_.stack) {
            if (Passes(job.leaf.label, o_.stack->Add(c, job.leaf.label, stop_)) && !Stopped()) {
                ++outcome_.converted;
                if (o_.dry_run) Print("stack " + IsoTime(c.header) + " into " + o_.stack->path() + " from " + job.leaf.label + "\n");
            }
        } else if (o_.dry_run) {
            ++outcome_.converted;
            Print("write " + job.grid_path + (WantsPrj() ? " and .prj" : "") + " from " + job.leaf.label + "\n");
        } else {
            std::string error;
            if (int err = DirectoryRefuses(job.grid_path)) error = job.grid_path + ": " + std::strerror(err);
            else error = format_->Write(c, job.grid_path, stop_);
            // A grid in place gets its small .prj even when a stop came meanwhile,
            // and is counted: the summary tells what was written.
            if (error.empty() && WantsPrj()) error = WriteWholeFile(PrjPath(job.grid_path), PrjText(c.geo->model));
            if (error.empty()) {
                ++outcome_.converted;
            } else if (!Stopped()) {
                Fail(job.leaf.label, error);
            }
            // Else abandoned: the older files stay.
        }
        GiveBack(std::move(job.data.bytes));
    }

    // Hands the job to an idle worker if there is one; false: do it yourself.
    bool Offer(Job& job) {
        std::lock_guard lock(mutex_);
        // One queued job for each idle worker at most: a composite in memory per worker.
        if (queue_.size() >= idle_) return false;
        queue_.push_back(std::move(job));
        cv_.notify_one();
        return true;
    }

    bool IsExplicit(size_t i) const { return explicit_[i]; }
    const std::string& Path(size_t i) const { return paths_[i]; }
    const Options& options() const { return o_; }

private:
    // Who has an output: an input, or a member of it (its whole label).
    struct Claimant {
        size_t index;
        std::string member;
    };

    std::string GridPath(const std::string& name, bool member, size_t index) const {
        std::string dir = !o_.output_dir.empty() ? o_.output_dir : member ? std::string(".") : DirName(paths_[index]);
        return dir + "/" + OutputName(name, format_->Extension());
    }
    // A hash of the grid's canonical path: a year of files in one run must
    // not cost a path per file. A collision could only fail an input, never
    // let two share one output.
    static size_t ClaimKey(const std::string& grid) {
        std::error_code ec;
        std::string key = std::filesystem::weakly_canonical(grid, ec).string();
        return std::hash<std::string>{}(ec ? grid : key);
    }
    // Taken in the order of the sorted list, so that of two inputs with the
    // same output the first in that order keeps it, whichever worker is faster.
    void Preclaim(size_t index) {
        size_t slash = paths_[index].rfind('/');
        std::string name = slash == std::string::npos ? paths_[index] : paths_[index].substr(slash + 1);
        claims_.emplace(ClaimKey(GridPath(name, false, index)), Claimant{index, {}});
    }

    static std::string DirName(const std::string& path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
    }

    void Print(const std::string& text) {
        std::lock_guard lock(print_mutex_);
        if (std::fputs(text.c_str(), out_) == EOF && out_errno_ == 0) out_errno_ = errno != 0 ? errno : EIO;
    }

    void Work();
    void ShowProgress(Clock::time_point start);

    const Options& o_;
    std::FILE* out_;
    int out_errno_ = 0;  // the first error writing to out_; under print_mutex_ while workers run
    Reporter reporter_;
    std::shared_ptr<OutputFormat> format_;
    std::vector<std::string> paths_;
    std::vector<bool> explicit_;
    std::unordered_map<size_t, Claimant> claims_;
    std::atomic<int> stop_{0};
    Outcome outcome_;

    std::mutex mutex_, print_mutex_;
    std::condition_variable cv_, progress_cv_;
    size_t next_ = 0;
    unsigned readers_ = 0, idle_ = 0;
    bool finished_ = false;
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<char[]>> pool_;
};

// The handler of one worker's reading of one input.
class Reader : public LeafHandler {
public:
    Reader(Batch& b, size_t index) : b_(b), index_(index) {}

    bool Start(const LeafName& leaf) override {
        if (b_.options().info || b_.options().stack) return true;
        grid_ = b_.Claim(leaf, index_);
        if (grid_.empty()) return false;
        if (b_.UpToDate(grid_, leaf)) {
            b_.Skip(grid_);
            return false;
        }
        return true;
    }
    void Content(const LeafName& leaf, LeafData& data) override {
        Job job{leaf, std::move(data), grid_};
        if (!b_.Offer(job)) b_.Convert(job);
    }
    void Failure(const std::string& label, const std::string& reason) override { b_.Fail(label, reason); }
    void Refusal(const std::string& label, const std::string& reason) override {
        if (!b_.IsExplicit(index_) && reason == "not a composite") return;
        b_.Refuse(label, reason);
    }
    bool Stopped() override { return b_.Stopped(); }
    std::unique_ptr<char[]> Buffer() override { return b_.Buffer(); }
    void BytesIn(size_t n) override { b_.BytesIn(n); }

private:
    Batch& b_;
    size_t index_;
    std::string grid_;
};

void Batch::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return Stopped() || !queue_.empty() || next_ < paths_.size() || readers_ == 0; });
        --idle_;
        if (Stopped()) {
            // Queued composites are abandoned; their buffers go back.
            while (!queue_.empty()) {
                pool_.push_back(std::move(queue_.front().data.bytes));
                queue_.pop_front();
            }
            cv_.notify_all();
            return;
        }
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            Convert(job);
            lock.lock();
            continue;
        }
        if (next_ < paths_.size()) {
            size_t i = next_++;
            ++readers_;
            if (!o_.info) Preclaim(i);
            lock.unlock();
            Reader reader(*this, i);
            ReadInput(paths_[i], reader);
            ++outcome_.inputs_done;
            lock.lock();
            --readers_;
            cv_.notify_all();
            continue;
        }
        if (readers_ == 0) {
            cv_.notify_all();
            return;
        }
    }
}

void Batch::ShowProgress(Clock::time_point start) {
    std::unique_lock lock(mutex_);
    for (bool first = true; !finished_; first = false) {
        // Its own condition: the workers' wake-ups must not redraw the line.
        if (!first) progress_cv_.wait_for(lock, std::chrono::milliseconds(250));
        if (finished_) break;
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        long done = outcome_.inputs_done, total = static_cast<long>(paths_.size());
        long files = outcome_.converted + outcome_.up_to_date + outcome_.refused + outcome_.failed;
        char text[200];
        int n = std::snprintf(text, sizeof text, "%ld/%ld inputs, %ld files, %.1f files/s, %.1f MB in", done, total, files,
                              elapsed > 0 ? files / elapsed : 0.0, outcome_.bytes_in / 1e6);
        if (done > 0 && done < total) {
            long left = static_cast<long>(elapsed / done * (total - done));
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %ld:%02ld left", left / 60, left % 60);
        }
        lock.unlock();
        reporter_.Progress(text);
        lock.lock();
    }
}

}  // namespace

std::vector<std::string> ListInputs(const Options& options, std::vector<std::pair<std::string, std::string>>& problems,
                                    std::vector<bool>& explicit_input) {
    std::vector<std::pair<std::string, bool>> all;
    auto add = [&](const std::string& name) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::vector<std::string> files;
            ListDirectory(name, options.recursive, files, problems);
            for (auto& f : files) all.emplace_back(std::move(f), false);
        } else {
            // A missing file fails when it is read, in its place of the list.
            all.emplace_back(name, true);
        }
    };
    bool read_stdin = false;
    for (const std::string& in : options.inputs) {
        if (in == "-") {
            if (read_stdin) continue;
            read_stdin = true;
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) add(line);
            }
        } else {
            add(in);
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> paths;
    explicit_input.clear();
    for (size_t i = 0; i < all.size(); ++i)
        if (i % options.shard_count == options.shard_index) {
            paths.push_back(all[i].first);
            explicit_input.push_back(all[i].second);
        }
    return paths;
}

Summary RunBatch(const Options& options, int err_fd, std::FILE* out) {
    // A standard stream that was closed gets /dev/null, so that no file of
    // the run takes its number and receives the messages meant for it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    Batch batch(options, err_fd, out);
    return batch.Run();
}

int ExitStatus(const Summary& s) {
    if (s.signal != 0) return 128 + s.signal;
    return s.failed + s.refused > 0 || s.output_failed ? 1 : 0;
}

}  // namespace batch
