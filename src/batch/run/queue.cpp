#include "batch/run/queue.h"

#include <thread>

namespace batch {

void WorkQueue::Run(size_t inputs, unsigned workers, const Work& work) {
    {
        std::lock_guard lock(mutex_);
        inputs_ = inputs;
        next_ = 0;
    }
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([this, &work] { Worker(work); });
    Worker(work);
    for (auto& t : threads) t.join();
}

bool WorkQueue::Offer(Job& job) {
    std::lock_guard lock(mutex_);
    // One queued job for each idle worker at most: a composite in memory per
    // worker. A member may also wait while every worker is busy, one at a
    // time: the workers are mostly busy with the short jobs of the member
    // being read beside it, and the reader would otherwise read every member
    // itself while the others only add its composites.
    const bool waiting_member = job.walk && queued_members_ == 0;
    if (queue_.size() >= idle_ && !waiting_member) return false;
    if (job.walk) ++queued_members_;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
}

void WorkQueue::Wake() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

std::unique_ptr<char[]> WorkQueue::Buffer() {
    std::lock_guard lock(mutex_);
    if (pool_.empty()) return std::unique_ptr<char[]>(new char[kMaxLeafBytes]);
    auto b = std::move(pool_.back());
    pool_.pop_back();
    return b;
}

void WorkQueue::GiveBack(std::unique_ptr<char[]> buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    pool_.push_back(std::move(buffer));
}

void WorkQueue::Worker(const Work& work) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        auto next_free = [&] { return next_ < inputs_ && (!work.one_at_a_time || readers_ == 0); };
        cv_.wait(lock, [&] { return Stopped() || !queue_.empty() || next_free() || readers_ == 0; });
        --idle_;
        if (Stopped()) {
            // Queued composites are abandoned; their buffers go back.
            while (!queue_.empty()) {
                if (queue_.front().data.bytes) pool_.push_back(std::move(queue_.front().data.bytes));
                queue_.pop_front();
            }
            queued_members_ = 0;
            cv_.notify_all();
            return;
        }
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            // A member being read is a reader: the others wait for its composites.
            if (job.walk) {
                ++readers_;
                --queued_members_;
            }
            lock.unlock();
            if (job.walk) job.walk();
            else work.convert(job);
            lock.lock();
            if (job.walk) {
                --readers_;
                cv_.notify_all();
            }
            if (job.data.bytes) pool_.push_back(std::move(job.data.bytes));
            continue;
        }
        if (next_free()) {
            size_t i = next_++;
            ++readers_;
            if (work.take) work.take(i);
            lock.unlock();
            work.read(i);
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

}  // namespace batch
