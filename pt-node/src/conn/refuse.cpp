/*
 * Keeps two tallies in Core.conn: a strike count per peer, which decides when a connection is
 * closed, and one log window shared by all peers, which decides whether a line is written. A
 * refusal updates the strikes first and the log window second, each under its own lock and never
 * both together. Logging and closing come after both locks are released.
 */
#include "conn/refuse.hpp"
#include "conn/close_code.hpp"

#include <chrono>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/net_settings.hpp"
#include "log.hpp"

namespace pt_node::conn {

namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 10s;
constexpr std::uint32_t kCloseAt = 9;
constexpr std::size_t kTableCap = 1024;
constexpr auto kPurgeAge = 60s;
constexpr std::uint32_t kLinesPerWindow = 10;

}  // namespace

void refuse(core::Core& core, const pt_net::Connection& conn, std::string_view what) {
    const auto peer = conn::from_net_key(conn.remote_key());
    const auto now = core.clock.now();
    std::uint32_t count = 0;
    {
        auto table = core.conn.refusals.lock();
        // A flood of fresh keys must not grow the table without bound.
        if (table->size() > kTableCap) {
            std::erase_if(*table, [&](const auto& e) { return now - e.second.at >= kPurgeAge; });
            // Still over 1024 with the old entries gone: every count is dropped, and this peer
            // starts again from one.
            if (table->size() > kTableCap)
                table->clear();
        }
        auto [it, fresh] = table->try_emplace(peer, core::Strikes{now, 0});
        // `at` is the window's start and later refusals do not move it: strikes at 0 s and 9 s
        // count two, one at 11 s starts again at one.
        if (now - it->second.at > kWindow)
            it->second = core::Strikes{now, 0};
        count = ++it->second.count;
    }
    bool log_it = false;
    std::uint32_t summary = 0;
    {
        auto lg = core.conn.refusal_log.lock();
        if (now - lg->since < kWindow) {
            if (lg->logged >= kLinesPerWindow) {
                // Stops at the maximum, since wrapping to zero would lose the summary.
                if (lg->suppressed != UINT32_MAX)
                    ++lg->suppressed;
            } else {
                ++lg->logged;
                log_it = true;
            }
        } else {
            // The first refusal after a window reports it: 14 refusals in one window give 10 lines
            // and leave 4 for the summary.
            summary = lg->suppressed;
            *lg = core::RefusalLog{now, 1, 0};
            log_it = true;
        }
    }
    if (summary != 0)
        PT_WARN("audit", "additional non-member stream refusals were suppressed in the last 10 s",
                {"suppressed", summary});
    const std::string who = conn::short_key(peer);
    // The close does not depend on log_it, so a peer is cut off even when the window has no lines
    // left.
    if (count >= kCloseAt) {
        if (log_it)
            PT_WARN("audit", "repeated streams from a non-member; connection closed", {"peer", who},
                    {"what", what}, {"refused", count});
        close_conn(conn, CloseCode::refused, "not a member");
    } else if (log_it) {
        PT_WARN("audit", "stream from a non-member refused", {"peer", who}, {"what", what},
                {"refused", count});
    }
}

}  // namespace pt_node::conn
