#include "batch/run/report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "rtl/sys.h"

namespace batch {

using Clock = std::chrono::steady_clock;

// Whole lines, and the one progress line that each of them replaces.
class Report::Lines {
public:
    Lines(int fd, bool quiet) : fd_(fd), quiet_(quiet), terminal_(isatty(fd) == 1) {}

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

namespace {

// The kinds of failure that come by the hundred when they come at all.
constexpr const char* kAlike[] = {"same time as another composite", "of another product",
                                  "not a step of a window"};

int KindOf(const std::string& reason) {
    if (reason.starts_with("same time ")) return 0;
    if (reason.starts_with("product ")) return 1;
    if (reason.find(": not a step of ") != std::string::npos || reason.find(": does not divide the window ") != std::string::npos)
        return 2;
    return -1;
}

}  // namespace

Report::Report(int err_fd, std::FILE* out, bool quiet, bool summary, bool dry_run)
    : lines_(std::make_unique<Lines>(err_fd, quiet)), out_(out), quiet_(quiet), summary_(summary),
      dry_run_(dry_run), start_(Clock::now()) {}

Report::~Report() { StopProgress(); }

void Report::Count(const std::string& label, const Outcome& outcome) {
    const long n = outcome.leaves;
    switch (outcome.kind) {
        case Outcome::Converted: converted_ += n; break;
        case Outcome::UpToDate: up_to_date_ += n; break;
        case Outcome::Refused: refused_ += n; break;
        case Outcome::Failed: failed_ += n; break;
        case Outcome::None:
            if (!outcome.reason.empty()) {
                std::lock_guard lock(notes_mutex_);
                notes_.push_back("regnolt-batch: " + outcome.reason);
            }
            break;
    }
    if (!outcome.listing.empty()) Print(outcome.listing);
    if (outcome.kind != Outcome::Refused && outcome.kind != Outcome::Failed) return;
    int kind = KindOf(outcome.reason);
    if (kind >= 0 && alike_[kind]++ >= kFewAlike) return;
    const std::string& whom = outcome.label.empty() ? label : outcome.label;
    lines_->Line("regnolt-batch: " + (whom.empty() ? "" : whom + ": ") + outcome.reason);
}

void Report::Print(const std::string& text) {
    std::lock_guard lock(print_mutex_);
    if (std::fputs(text.c_str(), out_) == EOF && out_errno_ == 0) out_errno_ = errno != 0 ? errno : EIO;
}

bool Report::Progressive() const { return lines_->Progressive(); }

void Report::StartProgress(std::vector<long long> sizes) {
    sizes_ = std::move(sizes);
    for (long long n : sizes_) bytes_total_ += n;
    progress_ = std::thread([this] { ShowProgress(); });
}

void Report::InputDone(size_t index, long long read) {
    if (index < sizes_.size() && sizes_[index] > read) bytes_done_ += sizes_[index] - read;
    ++inputs_done_;
}

void Report::StopProgress() {
    if (!progress_.joinable()) return;
    {
        std::lock_guard lock(progress_mutex_);
        finished_ = true;
    }
    progress_cv_.notify_all();
    progress_.join();
    lines_->EndProgress();
}

void Report::ShowProgress() {
    std::unique_lock lock(progress_mutex_);
    for (bool first = true; !finished_; first = false) {
        if (!first) progress_cv_.wait_for(lock, std::chrono::milliseconds(250));
        if (finished_) break;
        double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        long done = inputs_done_, total = static_cast<long>(sizes_.size());
        long files = converted_ + up_to_date_ + refused_ + failed_;
        // Time left by bytes, so that one large archive shows it too.
        long long bytes = bytes_done_, all = std::max(bytes_total_, bytes);
        char text[200];
        int n = std::snprintf(text, sizeof text, "%ld/%ld inputs, %ld files, %.1f files/s, %.1f/%.1f MB in, %.1f MB/s",
                              done, total, files, elapsed > 0 ? files / elapsed : 0.0, bytes / 1e6, all / 1e6,
                              elapsed > 0 ? bytes / 1e6 / elapsed : 0.0);
        if (bytes > 0 && bytes < all && done < total) {
            long left = static_cast<long>(elapsed / static_cast<double>(bytes) * static_cast<double>(all - bytes));
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %ld:%02ld left", left / 60, left % 60);
        }
        lock.unlock();
        lines_->Progress(text);
        lock.lock();
    }
}

Summary Report::Finish(int signal) {
    StopProgress();
    // A listing that did not reach its reader is a failure of the run.
    if ((std::fflush(out_) != 0 || std::ferror(out_)) && out_errno_ == 0) out_errno_ = errno != 0 ? errno : EIO;
    Summary s;
    if (out_errno_ != 0) {
        // A reader that stopped reading knows it; the status still tells.
        if (out_errno_ != EPIPE) lines_->Line(std::string("regnolt-batch: standard output: ") + std::strerror(out_errno_));
        s.output_failed = true;
    }
    for (size_t k = 0; k < std::size(kAlike); ++k)
        if (long more = alike_[k] - kFewAlike; more > 0)
            lines_->Line("regnolt-batch: " + std::to_string(more) + " more composite" + (more > 1 ? "s" : "") +
                         " alike, not told one by one: " + kAlike[k]);
    if (!quiet_ && summary_)
        for (const std::string& note : notes_) lines_->Line(note);
    s.converted = converted_;
    s.up_to_date = up_to_date_;
    s.refused = refused_;
    s.failed = failed_;
    s.outside = outside_;
    s.signal = signal;
    s.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (!quiet_ && summary_) {
        // The count of the range only where one is set: the line of other runs stays as it was.
        char outside[64] = "";
        if (tells_outside_) std::snprintf(outside, sizeof outside, ", %ld outside the time range", s.outside);
        char text[320];
        std::snprintf(text, sizeof text, "regnolt-batch: %ld %s, %ld skipped as up to date%s, %ld refused, %ld failed in %.2f s%s",
                      s.converted, dry_run_ ? "to convert" : "converted", s.up_to_date, outside, s.refused, s.failed,
                      s.seconds, s.signal ? " (interrupted)" : "");
        lines_->Line(text);
    }
    return s;
}

int ExitStatus(const Summary& s) {
    if (s.signal != 0) return 128 + s.signal;
    return s.failed + s.refused > 0 || s.output_failed ? 1 : 0;
}

}  // namespace batch
