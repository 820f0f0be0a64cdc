#include "batch/run/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace batch {

namespace {

std::atomic<int> received{0};
// Written by the handler, read by the watch; both ends never block.
int wake_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

void Record(int sig) {
    int saved = errno;
    int expected = 0;
    received.compare_exchange_strong(expected, sig);
    char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
    errno = saved;
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void TakeStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set = StopSet();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
        struct sigaction action = {};
        action.sa_handler = Record;
        action.sa_flags = SA_RESTART;
        // Both blocked while either runs, so one handler never interrupts the other.
        action.sa_mask = set;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    });
}

int StopSignal() { return received.load(); }

SignalWatch::SignalWatch(std::function<void(int)> on_stop) : on_stop_(std::move(on_stop)) {
    TakeStopSignals();
    thread_ = std::thread([this] {
        sigset_t set = StopSet();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        bool told = false;
        while (!done_.load()) {
            if (!told && received.load() != 0) {
                told = true;
                on_stop_(received.load());
            }
            // The timeout covers a pipe that could not be made.
            struct pollfd p = {wake_pipe[0], POLLIN, 0};
            if (poll(&p, 1, wake_pipe[0] < 0 ? 50 : -1) > 0) {
                char bytes[64];
                while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
                }
            }
        }
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
}

SignalWatch::~SignalWatch() {
    done_ = true;
    char byte = 0;
    if (wake_pipe[1] < 0 || write(wake_pipe[1], &byte, 1) < 0) {
        // Full already, so the watch wakes anyway; without a pipe it polls.
    }
    thread_.join();
}

}  // namespace batch
