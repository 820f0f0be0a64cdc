// What a run tells: the failure lines and the progress line on standard
// error, the listings of --info and --dry-run on standard output, the
// counts of the outcomes, the summary and the exit status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/output/sink.h"

namespace batch {

struct Summary {
    long converted = 0, up_to_date = 0, refused = 0, failed = 0;
    long outside = 0;            // passed over for the time range (--from, --to)
    int signal = 0;              // the signal that interrupted the run, or 0
    bool output_failed = false;  // the listing on standard output could not be written
    double seconds = 0;
};

// 0: nothing failed; 1: something failed or was refused, or the listing was
// lost; 128 + signal.
int ExitStatus(const Summary& s);

class Report {
public:
    // Messages to `err_fd`, listings to `out`. `quiet`: no progress line
    // and no summary; `summary`: whether a summary is given at all
    // (--info has none); `dry_run` words it.
    Report(int err_fd, std::FILE* out, bool quiet, bool summary, bool dry_run);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // The one place where the outcome of a leaf is counted and told. Of
    // failures of one kind (same time, another product, not a step) the
    // first kFewAlike are told, the rest in one line with their count at
    // Finish. An empty `label`: the reason is the whole line.
    void Count(const std::string& label, const Outcome& outcome);
    static constexpr long kFewAlike = 3;
    void Fail(const std::string& label, const std::string& reason) {
        Count(label, {Outcome::Failed, reason, "", ""});
    }
    void Refuse(const std::string& label, const std::string& reason) {
        Count(label, {Outcome::Refused, reason, "", ""});
    }
    // `n` inputs, members or composites passed over for the time range:
    // neither failures nor conversions. The summary tells their count once
    // a range is set (TellsOutside), and only then.
    void Outside(long n = 1) { outside_ += n; }
    void TellsOutside() { tells_outside_ = true; }

    // The progress line, on a terminal only: by the bytes of the inputs,
    // of which `sizes` are the sizes (0 where unknown).
    bool Progressive() const;
    void StartProgress(std::vector<long long> sizes);
    void BytesIn(size_t n) { bytes_done_ += static_cast<long long>(n); }
    // Input `index` is done, `read` bytes of it read: the rest counts as gone through.
    void InputDone(size_t index, long long read);
    void StopProgress();

    // Flushes the listing and gives the summary of a run that `signal`
    // stopped (0: it was not).
    Summary Finish(int signal);

private:
    class Lines;
    void Print(const std::string& text);
    void ShowProgress();

    std::unique_ptr<Lines> lines_;
    std::FILE* out_;
    bool quiet_, summary_, dry_run_;
    bool tells_outside_ = false;
    std::chrono::steady_clock::time_point start_;
    std::atomic<long> converted_{0}, up_to_date_{0}, refused_{0}, failed_{0}, outside_{0}, inputs_done_{0};
    std::atomic<long long> bytes_done_{0};
    std::atomic<long> alike_[3] = {0, 0, 0};  // failures told of each kind, and not
    std::mutex notes_mutex_;
    std::vector<std::string> notes_;  // lines given before the summary
    long long bytes_total_ = 0;
    std::vector<long long> sizes_;
    std::mutex print_mutex_;
    int out_errno_ = 0;  // the first error writing to out_, under print_mutex_
    std::mutex progress_mutex_;
    std::condition_variable progress_cv_;
    bool finished_ = false;
    std::thread progress_;
};

}  // namespace batch
