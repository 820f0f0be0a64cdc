// SIGINT and SIGTERM only ever ask the run to stop.
//
// A process-directed signal goes to any thread that does not block it, and
// libraries start threads of their own (a BLAS pool while GDAL loads, say),
// some before main. So the signals are blocked in every thread of ours from
// the start, and a real handler, wherever it runs, only records the signal
// and wakes the watch of the run through a pipe. The default action, which
// would end the process with hidden temporary files left behind, never runs.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace batch {

// Blocks SIGINT and SIGTERM in the calling thread (so in every thread it
// starts later) and installs the recording handlers. Call first in main,
// before any library is loaded; later calls do nothing.
void TakeStopSignals();

// The first stop signal received since TakeStopSignals, or 0.
int StopSignal();

// While it lives, a thread of its own waits for stop signals (it is the one
// thread of ours that takes them) and calls `on_stop` with the first one, at
// once if one came before. Calls TakeStopSignals.
class SignalWatch {
public:
    explicit SignalWatch(std::function<void(int)> on_stop);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    std::function<void(int)> on_stop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace batch
