// Loaded into regnolt-batch with LD_PRELOAD by the signal tests: a thread
// that a library starts before main, with every signal unblocked, as some
// numerical libraries start their thread pools. The kernel may hand it any
// signal sent to the process.
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

void* Sleep(void*) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) pause();
    return nullptr;
}

__attribute__((constructor)) void StartForeignThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Sleep, nullptr) == 0) pthread_detach(thread);
}

}  // namespace
