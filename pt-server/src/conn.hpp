// The directory's front door: the transport settings of its endpoint, the
// accept loop that screens every attempt before any handshake work (Retry
// when half the places are taken, counts per source, a place in the
// connection table), and the connection task that serves at most a few
// requests within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "conn_table.hpp"
#include "endpoint.hpp"
#include "server.hpp"
#include "source.hpp"
#include "watch.hpp"

namespace pt_rt {
class Clock;
}

namespace pt_server::server {

// Close codes of a directory connection.
inline constexpr std::uint64_t kCloseTimeLimit = 1;   // "time limit"
inline constexpr std::uint64_t kCloseTooMany = 2;     // "too many requests"
inline constexpr std::uint64_t kCloseBadRequest = 3;  // "bad request"

// Two streams at once and no one-way streams, 32 KiB per stream and 64 KiB
// per connection towards us, 128 KiB unacknowledged towards the client, no
// datagrams, 15 s idle time-out.
pt_net::TransportConfig dir_transport_config();

// What the accept loop and its connection tasks need.
struct ConnSettings {
    std::size_t retry_threshold = 500;  // free places at or below: Retry first
    std::chrono::seconds handshake_limit{10};
    std::chrono::seconds lifetime{20};
    // A connection that has opened no stream this long after its handshake
    // is closed: holding a place costs an attacker a handshake every few
    // seconds instead of one per lifetime.
    std::chrono::seconds silent_limit{5};
    std::uint64_t max_streams = 8;
    pt_rt::Clock* clock = nullptr;  // steady when null
};

// The first look at an attempt, before any handshake work. A full table has
// no place for a source that holds its share already (refused, or ignored
// past its refusals: ConnTable::turn_away), and asks everyone else for a
// Retry once free places are at or below the threshold: only a proven
// address may evict anyone. The endpoint asks this as each attempt
// arrives, so that those turned away are answered at once and never wait
// in its queue ahead of those that will be served; the accept loop checks
// again, as the table may have changed meanwhile.
pt_net::AttemptVerdict screen_attempt(const pt_net::AttemptInfo& attempt, ConnTable& table,
                                      const SourceTracker& tracker, const ConnSettings& settings);

// screen_attempt over `table` and `tracker`, for the endpoint's settings.
std::function<pt_net::AttemptVerdict(const pt_net::AttemptInfo&)> attempt_screen(
    std::shared_ptr<ConnTable> table, std::shared_ptr<SourceTracker> tracker,
    ConnSettings settings);

// Takes attempts until the closing watch changes or the endpoint is closed,
// starting a connection task on `ex` for each one it admits. A full table
// makes room by evicting an idle entry (ConnTable::admit); an attempt is
// refused only when no entry may go. Refusals are not logged.
boost::asio::awaitable<void> accept_loop(pt_net::Endpoint endpoint, std::shared_ptr<Shared> shared,
                                         std::shared_ptr<ConnTable> table,
                                         std::shared_ptr<SourceTracker> tracker,
                                         pt_rt::WatchReceiver<bool> closing, ConnSettings settings,
                                         boost::asio::any_io_executor ex);

// Serves the streams of one connection after its handshake, one after the
// other, each through handle_stream, telling `slot` of its progress; closes
// with code 1 "time limit" when the lifetime runs out, when no stream came
// within the silent limit (`silent_limit`, settings.silent_limit when none)
// or when the slot was evicted, 2 "too many requests" at the stream past
// the limit, 3 "bad request" when serving a stream failed. Returns without
// closing when the peer closed or the connection was lost.
boost::asio::awaitable<void> handle_conn(
    pt_net::Connection conn, Shared& shared, const ConnSettings& settings, ConnTable::Slot& slot,
    std::optional<std::chrono::steady_clock::duration> silent_limit = std::nullopt);

}  // namespace pt_server::server
