// The signals that stop the server: Ctrl-C (SIGINT), a service manager
// (SIGTERM) and a closed terminal (SIGHUP). They are taken by one thread
// with sigwait, so that none of them can end the process abruptly while the
// orderly stop runs; SIGPIPE is ignored.
#pragma once

#include <functional>

namespace pt_server::cli {

// Blocks the three stop signals in the calling thread and ignores SIGPIPE.
// Call before any other thread starts: threads inherit the mask. False
// when the mask cannot be set.
bool block_stop_signals();

// Starts a thread that calls `on_stop` once, at the first stop signal;
// later ones are taken and ignored. The thread lives as long as the
// process.
void watch_stop_signals(std::function<void()> on_stop);

}  // namespace pt_server::cli
