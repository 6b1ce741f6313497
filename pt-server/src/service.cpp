/*
 * Carries the process from settled options to its exit code. serve starts the stop-signal watcher
 * and runs body on a thread pool, while its own thread blocks on the future. body starts the
 * server, prints the banner, waits on the shared Notify and shuts down. The log is flushed before
 * the banner or a start error is written directly, which keeps the output in order.
 */
#include "service.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <exception>
#include <thread>

#include "dispatch.hpp"
#include "memory.hpp"
#include "notify.hpp"
#include "run.hpp"
#include "stop_signal.hpp"

namespace pt_server::cli {

namespace {

namespace asio = boost::asio;

// Whole lines at once: a reader on a pipe sees each line as soon as it is
// written.
void write_out(int fd, std::string_view s) {
    // write may take only part of the text, so the loop goes on with what is left.
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any error but an interrupted call drops the rest, and the caller is not told.
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void flush_log() {
    if (auto* d = pt_log::installed())
        d->flush();
}

asio::awaitable<int> body(server::ServerConfig cfg, BannerFacts facts, asio::any_io_executor ex,
                          pt_rt::Notify& stop, bool can_wait) {
    // Copied first because `cfg` is moved into run, and both the error text and the banner need
    // the folder.
    const std::filesystem::path data_dir = cfg.data_dir;
    auto started = co_await server::run(std::move(cfg), ex);
    if (!started) {
        flush_log();
        write_out(STDERR_FILENO, "pt-server: could not start: " + started.error().full() +
                                     "\n  data folder: " + data_dir.string() + "\n");
        co_return 1;
    }
    server::RunningServer& srv = *started;
    // Log lines of the start come before the banner.
    flush_log();
    write_out(
        STDOUT_FILENO,
        banner(srv.code, srv.relay ? std::optional<std::string>(srv.relay->url) : std::nullopt,
               facts, data_dir));
    // Without blocked signals serve starts no watcher, so nothing would ever end this wait.
    if (can_wait)
        co_await stop.notified();
    write_out(STDOUT_FILENO, "Stopping...\n");
    co_await srv.shutdown();
    co_return 0;
}

}  // namespace

std::string banner(const std::string& code, const std::optional<std::string>& relay_url,
                   const BannerFacts& facts, const std::filesystem::path& data_dir) {
    std::string b = "Plumtrove directory server is running.\n";
    b += "Give this code to your friends:  " + code + "\n";
    b += "(in Plumtrove they type:  /server " + code + ")\n";
    // Without a relay URL, `facts` has no effect on the banner.
    if (relay_url) {
        b += "This server is ALSO your group's relay: " + *relay_url + "\n";
        if (facts.allow_file)
            b += "  Only keys listed in " + facts.allow_file->string() +
                 " may use it (add a friend's key there; no restart needed).\n";
        else
            b += "  OPEN mode: anyone who knows the address can use it and you pay for their "
                 "bandwidth.\n";
        if (facts.plain_http)
            b += "  NOTE: plain HTTP, no certificate: members cannot hole-punch, so ALL their "
                 "traffic crosses this machine.\n";
        b += "  Members adopt it with:  /relay " + *relay_url + "\n";
    }
    b += "Data folder: " + data_dir.string() + "   Press Ctrl-C to stop.\n";
    return b;
}

int serve(server::ServerConfig cfg, const BannerFacts& facts, bool stop_signals_blocked) {
    // Shared with the signal thread, which outlives this call.
    auto stop = std::make_shared<pt_rt::Notify>();
    if (stop_signals_blocked)
        watch_stop_signals([stop] { stop->notify_one(); });
    // Stays 1 if body throws, so an exception also ends in a failure code.
    int code = 1;
    // Before the pool's threads: each would otherwise get an arena of its
    // own and keep its peak.
    server::limit_allocator_arenas();
    {
        asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
        auto ex = pool.get_executor();
        // body holds only a reference to the Notify; that works because the pool is joined before
        // `stop` goes out of scope. use_future carries an exception from body to done.get().
        auto done = asio::co_spawn(ex, body(std::move(cfg), facts, ex, *stop, stop_signals_blocked),
                                   asio::use_future);
        try {
            code = done.get();
        } catch (const std::exception& e) {
            write_out(STDERR_FILENO, std::string("pt-server: ") + e.what() + "\n");
        }
        // body has finished by now. Without stop(), join() would wait for any work still
        // outstanding on the pool.
        pool.stop();
        pool.join();
    }
    // The pool's threads are gone, so this flush catches their last lines.
    flush_log();
    return code;
}

}  // namespace pt_server::cli
