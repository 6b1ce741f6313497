/*
 * Sorts and words the exceptions that end child coroutines, passes failures of detached ones to a
 * process-wide hook, and picks where a select starts scanning. Spawned's run() calls
 * report_detached_failure() for errors other than cancellation.
 */
#include "spawned.hpp"

#include <random>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "select.hpp"
#include "task.hpp"

namespace pt_rt {

namespace detail {

namespace {

std::mutex hook_mu;
std::function<void(const std::string&)>& hook() {
    static std::function<void(const std::string&)> h;
    return h;
}

}  // namespace

bool is_cancellation(const std::exception_ptr& e) {
    // Rethrowing a null exception_ptr is undefined, hence the early exit.
    if (!e)
        return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    if (!e)
        return "no error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report_detached_failure(const std::string& what) {
    std::function<void(const std::string&)> h;
    {
        // Copied so the hook runs unlocked and may itself replace the hook; a replaced one can
        // still get a last call.
        std::lock_guard lk(hook_mu);
        h = hook();
    }
    if (h)
        h(what);
}

std::size_t select_start(std::size_t n) {
    if (n <= 1)
        return 0;
    // One generator per thread needs no lock. With n = 3, a draw of 7 scans 1, 2, 0.
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng() % n;
}

}  // namespace detail

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> op) {
    // The returned pointer can be dropped: the completion handler keeps the child alive.
    detail::Spawned<void>::start(ex, std::move(op), /*detached=*/true);
}

void set_detached_failure_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(detail::hook_mu);
    detail::hook() = std::move(hook);
}

}  // namespace pt_rt
