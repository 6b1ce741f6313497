/*
 * Turns the stop signals into one callback on a thread of its own. block_stop_signals has to run
 * first, because sigwait can only collect signals that are blocked and so stay pending.
 */
#include "stop_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace pt_server::cli {

namespace {

sigset_t stop_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

}  // namespace

bool block_stop_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t s = stop_set();
    // pthread_sigmask returns 0 or the error number itself, not -1.
    return ::pthread_sigmask(SIG_BLOCK, &s, nullptr) == 0;
}

void watch_stop_signals(std::function<void()> on_stop) {
    std::thread([on_stop = std::move(on_stop)] {
        const sigset_t s = stop_set();
        bool first = true;
        for (;;) {
            int sig = 0;
            if (::sigwait(&s, &sig) != 0)
                continue;
            if (first && on_stop)
                on_stop();
            first = false;
        }
    }).detach();
}

}  // namespace pt_server::cli
