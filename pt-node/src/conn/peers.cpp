/*
 * Gives the rest of the node access to the per-peer state in core.conn: connections, names, hints,
 * dial failures, pauses, features and pending joins. Each map has its own lock, taken inside the
 * function, and map contents are handed out as copies, so callers hold no lock while they use
 * them. The limiters and routes are instead returned by reference, and hold_limits hands its lock
 * to the caller. ApprovalGuard turns a pending join into a counted hold that ends with the guard.
 */
#include "conn/peers.hpp"

#include <utility>

#include "conn/close_code.hpp"
#include "conn/conn_state.hpp"

namespace pt_node::conn {

using core::Core;
using core::PeerKey;
using core::PeerMap;

// A closed connection can still sit in the table until it is unregistered, so each entry is
// checked and not just listed.
std::vector<PeerKey> open_peers(Core& core) {
    return core.conn.conns.with([](auto& conns) {
        std::vector<PeerKey> out;
        for (const auto& [peer, entry] : conns)
            if (!entry.conn.close_reason())
                out.push_back(peer);
        return out;
    });
}

// Unlike open_peers, this includes entries whose connection has already closed.
std::vector<PeerKey> registered_peers(Core& core) {
    return core.conn.conns.with([](auto& conns) {
        std::vector<PeerKey> out;
        out.reserve(conns.size());
        for (const auto& [peer, entry] : conns)
            out.push_back(peer);
        return out;
    });
}

PeerMap<pt_net::Connection> open_conns(Core& core) {
    PeerMap<pt_net::Connection> open;
    core.conn.conns.with([&](auto& conns) {
        for (const auto& [peer, entry] : conns)
            if (!entry.conn.close_reason())
                open.emplace(peer, entry.conn);
    });
    return open;
}

// Removes the entry without closing the connection, which passes to the caller. The handle is
// moved out first because erase destroys the entry.
std::optional<pt_net::Connection> unregister_conn(Core& core, const PeerKey& peer) {
    auto conns = core.conn.conns.lock();
    auto it = conns->find(peer);
    if (it == conns->end())
        return std::nullopt;
    auto out = std::move(it->second.conn);
    conns->erase(it);
    return out;
}

// The comparison protects a successor: if connection A was replaced by B, the late clean-up of A
// finds B in the table and leaves it there.
void unregister_conn_if(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    auto conns = core.conn.conns.lock();
    if (auto it = conns->find(peer); it != conns->end() && it->second.conn == conn)
        conns->erase(it);
}

void close_all_conns(Core& core, std::string_view reason) {
    // The whole table is swapped for an empty one under the lock and the closing is done after its
    // release, so close_conn never runs with the table locked.
    auto conns = core.conn.conns.with([](auto& m) { return std::exchange(m, {}); });
    for (auto& [peer, entry] : conns)
        if (!entry.conn.close_reason())
            close_conn(entry.conn, CloseCode::ended, reason);
}

// The latest name wins here, while learn_nick_if_new keeps the one already stored and returns
// false.
void learn_nick(Core& core, const PeerKey& peer, const std::string& nick) {
    core.conn.nicks.lock()->insert_or_assign(peer, nick);
}

bool learn_nick_if_new(Core& core, const PeerKey& peer, const std::string& nick) {
    return core.conn.nicks.with([&](auto& n) { return n.emplace(peer, nick).second; });
}

bool knows_nick(Core& core, const PeerKey& peer) {
    return core.conn.nicks.lock()->contains(peer);
}

PeerMap<std::string> learned_nicks(Core& core) {
    return core.conn.nicks.with([](auto& n) { return n; });
}

// An empty list leaves the stored hints alone; a non-empty one takes the place of the whole stored
// list and is not merged. With two addresses stored and one given, one remains.
void add_hints(Core& core, const PeerKey& peer, std::vector<pt_net::SocketAddr> direct,
               std::vector<pt_net::RelayUrl> relays) {
    if (!direct.empty())
        (*core.conn.addr_hints.lock())[peer] = std::move(direct);
    if (!relays.empty())
        (*core.conn.relay_hints.lock())[peer] = std::move(relays);
}

// Here an empty list removes the entry. has_hints tests only for the key, so an empty list left
// behind would count as a hint.
void replace_hints(Core& core, const PeerKey& peer, std::vector<pt_net::SocketAddr> direct,
                   std::vector<pt_net::RelayUrl> relays) {
    core.conn.addr_hints.with([&](auto& h) {
        if (direct.empty())
            h.erase(peer);
        else
            h[peer] = std::move(direct);
    });
    core.conn.relay_hints.with([&](auto& h) {
        if (relays.empty())
            h.erase(peer);
        else
            h[peer] = std::move(relays);
    });
}

bool has_hints(Core& core, const PeerKey& peer) {
    // Both locks are held together, addresses first and then relays. Code that nests them must
    // keep this order, or two threads could block each other.
    auto hints = core.conn.addr_hints.lock();
    auto relays = core.conn.relay_hints.lock();
    return hints->contains(peer) || relays->contains(peer);
}

std::optional<pt_rt::Instant> last_dial_failure(Core& core, const PeerKey& peer) {
    return core.conn.dial_failed.with([&](auto& f) -> std::optional<pt_rt::Instant> {
        auto it = f.find(peer);
        return it == f.end() ? std::nullopt : std::optional(it->second);
    });
}

void note_dial_failure(Core& core, const PeerKey& peer) {
    core.conn.dial_failed.lock()->insert_or_assign(peer, core.clock.now());
}

// The comparison is strict, so a peer is free again at exactly not_before. The expired entry
// stays, and with it the failure count, until it is cleared.
bool held_off(Core& core, const PeerKey& peer, pt_rt::Instant now) {
    return core.conn.conn_backoff.with([&](auto& b) {
        auto it = b.find(peer);
        return it != b.end() && it->second.not_before > now;
    });
}

void clear_hold_off(Core& core, const PeerKey& peer) {
    core.conn.conn_backoff.with([&](auto& b) { b.erase(peer); });
}

// The count is raised before the pause is asked for: a count of 2 becomes 3 and pause(3) sets the
// length. It stops at UINT32_MAX, since wrapping to 0 would look like a fresh start. pause runs
// under the map's lock and must not call functions here that take it.
void hold_off(Core& core, const PeerKey& peer,
              const std::function<pt_rt::Duration(std::uint32_t failures)>& pause) {
    core.conn.conn_backoff.with([&](auto& b) {
        auto& e = b[peer];
        e.failures = e.failures == UINT32_MAX ? e.failures : e.failures + 1;
        e.not_before = core.clock.now() + pause(e.failures);
    });
}

void forget_dial_failure(Core& core, const PeerKey& peer) {
    core.conn.dial_failed.with([&](auto& d) { d.erase(peer); });
}

// Clears the pause together with its failure count, so the next hold_off counts from the
// beginning.
void reachable_again(Core& core, const PeerKey& peer) {
    core.conn.dial_failed.with([&](auto& d) { d.erase(peer); });
    core.conn.conn_backoff.with([&](auto& d) { d.erase(peer); });
}

// The predicate runs under the lock of the map being swept, so it must not use that map through
// this interface. Names and hints of strangers are kept.
void forget_strangers(Core& core, const std::function<bool(const PeerKey&)>& stranger) {
    auto drop = [&](auto& m) {
        std::erase_if(m, [&](const auto& kv) { return stranger(kv.first); });
    };
    core.conn.dial_failed.with(drop);
    core.conn.conn_backoff.with(drop);
    core.conn.peer_features.with(drop);
}

// None means that nothing is recorded for the peer, which differs from a recorded value of 0.
std::optional<std::uint32_t> peer_features(Core& core, const PeerKey& peer) {
    return core.conn.peer_features.with([&](auto& f) -> std::optional<std::uint32_t> {
        auto it = f.find(peer);
        return it == f.end() ? std::nullopt : std::optional(it->second);
    });
}

// Holds are counted per peer: two overlapping ones make 2, and the entry goes only when the second
// ends. The guard keeps a pointer to the map, so the map must outlive it.
ApprovalGuard ApprovalGuard::take(Map& map, const PeerKey& peer) {
    ++(*map.lock())[peer];
    return ApprovalGuard(map, peer);
}

// Emptying the source's pointer makes its destructor do nothing, so the hold is released once.
ApprovalGuard::ApprovalGuard(ApprovalGuard&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), peer_(other.peer_) {}

ApprovalGuard& ApprovalGuard::operator=(ApprovalGuard&& other) noexcept {
    // Without this test, moving a guard onto itself would release its own hold.
    if (this != &other) {
        release();
        map_ = std::exchange(other.map_, nullptr);
        peer_ = other.peer_;
    }
    return *this;
}

ApprovalGuard::~ApprovalGuard() {
    release();
}

// A null map marks a guard that was moved from or already released. The entry is erased at 1 and
// never left at 0, so the presence of a key means that a hold exists.
void ApprovalGuard::release() {
    if (!map_)
        return;
    auto m = map_->lock();
    if (auto it = m->find(peer_); it != m->end()) {
        if (it->second <= 1)
            m->erase(it);
        else
            --it->second;
    }
    map_ = nullptr;
}

// The hold lasts only as long as the returned guard, so a caller that drops the result ends it at
// once.
ApprovalGuard hold_join_through(Core& core, const PeerKey& owner) {
    return ApprovalGuard::take(core.conn.joins_pending, owner);
}

ApprovalGuard hold_join_request(Core& core, const PeerKey& joiner) {
    return ApprovalGuard::take(core.conn.join_requests, joiner);
}

limit::Limiter& up_limit(Core& core) {
    return core.conn.up_limit;
}

limit::Limiter& down_limit(Core& core) {
    return core.conn.down_limit;
}

// The mutex is still locked on return and stays so until the caller's lock object goes.
std::unique_lock<core::RankedMutex> hold_limits(Core& core) {
    return std::unique_lock(core.conn.limits_lock);
}

// Takes no lock here and sets the two rates one after the other; hold_limits is separate and up to
// the caller.
void set_rates(Core& core, std::uint64_t up_bps, std::uint64_t down_bps) {
    core.conn.up_limit.set_rate(up_bps);
    core.conn.down_limit.set_rate(down_bps);
}

Routes& routes(Core& core) {
    return core.conn.routes;
}

void set_task_home(Core& core, core::TaskHome home) {
    *core.conn.task_home.lock() = std::move(home);
}

}  // namespace pt_node::conn
