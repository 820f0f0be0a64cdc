// The workers of a run. Each takes the next input of the list and reads it;
// the composites it finds go to an idle worker if there is one, else it
// converts them itself, so that at most one composite per worker is in
// memory and no worker waits while there is work. The compressed members
// of a plain archive go the same way, to be read by the worker that takes
// them (at most one such member per worker and one more waiting for a
// worker, each of kMaxHandedBytes at most). The buffers of the composites
// are kept from one to the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/input/sources.h"

namespace batch {

// A composite's bytes and where they come from, on their way to a worker;
// or, with `walk`, a compressed member of an input for a worker to read.
struct Job {
    LeafName leaf;
    LeafData data;
    size_t input = 0;
    size_t ordinal = 0;  // of the leaf in its input
    std::string target;  // the output the sink chose for it
    std::function<void()> walk;
};

class WorkQueue {
public:
    explicit WorkQueue(const std::atomic<int>& stop) : stop_(stop) {}

    struct Work {
        // Input `index` is taken up; called in the order of the list, one at a time.
        std::function<void(size_t index)> take;
        // Reads input `index`, offering its composites.
        std::function<void(size_t index)> read;
        // Does one composite; its buffer is given back afterwards.
        std::function<void(Job& job)> convert;
        // An input is taken up only once the one before is read.
        bool one_at_a_time = false;
    };

    // Runs `workers` threads over `inputs` inputs until all are read and
    // every composite is done, or the stop flag is set (queued composites are
    // then dropped). May be run again.
    void Run(size_t inputs, unsigned workers, const Work& work);

    // Hands the job to an idle worker (a member: or to the next that is
    // idle, when no other member waits); false: do it yourself.
    bool Offer(Job& job);

    // Wakes the workers to see the stop flag.
    void Wake();

    std::unique_ptr<char[]> Buffer();
    void GiveBack(std::unique_ptr<char[]> buffer);

private:
    void Worker(const Work& work);
    bool Stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }

    const std::atomic<int>& stop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t inputs_ = 0, next_ = 0;
    unsigned readers_ = 0, idle_ = 0;
    size_t queued_members_ = 0;  // jobs with `walk` in queue_
    std::deque<Job> queue_;
    std::vector<std::unique_ptr<char[]>> pool_;
};

}  // namespace batch
