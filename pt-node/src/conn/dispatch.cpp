/*
 * Decides what becomes of a one-way frame and runs its handler. admit_uni sorts frames by the
 * sender's standing: those it accepts go to dispatch_uni, which finds the handler in the routes
 * table and passes a failure to reject, while some that arrive during a join wait in one list
 * shared by all senders. The replay functions later feed that list back through dispatch_uni, and
 * discard_held clears one sender's frames from it. Replayed handlers run after the list's lock is
 * released.
 */
#include "conn/dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "conn/refuse.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

using FK = pt_proto::FrameKind;
namespace msg = pt_proto::msg;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

Checked hello(Core& core, const PeerKey& sender, const Bytes& body) {
    auto h = msg::from_body<msg::Hello>(body);
    if (!h)
        return std::unexpected(h.error().to_string());
    // Checked before on_hello, so a Hello outside the limits changes no state.
    if (auto c = h->check_limits(); !c)
        return std::unexpected(c.error().to_string());
    on_hello(core, sender, *h);
    return kPass;
}

}  // namespace

Admission admit_uni(Core& core, const pt_net::Connection& conn, const PeerKey& sender,
                    std::uint16_t kind, const Bytes& body, std::atomic<bool>& stranger_hello) {
    const bool joining = core.conn.joins_pending.lock()->contains(sender);
    const bool known = !joining && is_known_peer(core, sender);
    if (joining || known) {
        // Kinds whose route does not park are dispatched at once, even during a join.
        if (joining && core.conn.routes.parks(kind)) {
            auto held = core.conn.held_frames.lock();
            // The limit counts the frames of all senders together. A frame that finds the list
            // full is dropped, yet the result is still parked.
            if (held->size() < kMaxHeldFrames)
                held->push_back(HeldFrame{sender, kind, body});
            return Admission::parked;
        }
        dispatch_uni(core, sender, kind, body);
        return Admission::dispatched;
    }
    // The kind is tested first so that other frames leave the flag alone. exchange returns the old
    // value: the first Hello reads false and is ignored, a second reads true and is refused.
    if (kind == k(FK::Hello) && !stranger_hello.exchange(true))
        return Admission::ignored;
    conn::refuse(core, conn, "stream");
    return Admission::refused;
}

void dispatch_uni(Core& core, const PeerKey& sender, std::uint16_t kind, const Bytes& body) {
    const UniRoute* route = core.conn.routes.uni_of(kind);
    if (!route)
        return;  // not a notification this node knows
    if (auto r = route->handle(core, sender, body); !r)
        reject(core, sender, kind, r.error());
}

void reject(Core& core, const PeerKey& sender, std::uint16_t kind, const std::string& error) {
    PT_WARN("audit", "message rejected", {"peer", short_key(sender)}, {"kind", kind},
            {"error", error});
    core.sys(std::nullopt, api::kNoticeWarning,
             "ignored a bad message from " + core.nick_of(sender) + ": " + error);
}

void Routes::uni(FK kind, UniRoute route) {
    const auto i = static_cast<std::size_t>(kind);
    // Aborts on a kind outside the table, a second route for one kind or an empty handler, so no
    // registration silently replaces another.
    if (i >= kKinds || uni_[i].handle || !route.handle)
        std::abort();
    uni_[i] = route;
}

void Routes::bi(FK kind, BiRoute route) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= kKinds || bi_[i].serve || !route.serve)
        std::abort();
    bi_[i] = route;
}

const UniRoute* Routes::uni_of(std::uint16_t kind) const {
    // The range test comes first because the raw number may lie beyond the table; an empty slot
    // also gives null.
    return kind < kKinds && uni_[kind].handle ? &uni_[kind] : nullptr;
}

const BiRoute* Routes::bi_of(std::uint16_t kind) const {
    return kind < kKinds && bi_[kind].serve ? &bi_[kind] : nullptr;
}

std::uint64_t Routes::uni_cap(std::uint16_t kind, bool member) const {
    const UniRoute* route = uni_of(kind);
    if (route && route->strangers)
        return route->cap;
    if (!member)
        return 0;
    // A member's unrouted kind gets the small cap rather than 0, though dispatch_uni then ignores
    // the frame.
    return route ? route->cap : kSmallFrameCap;
}

std::uint64_t Routes::bi_cap(std::uint16_t kind, bool known) const {
    const BiRoute* route = bi_of(kind);
    // The default is the reverse of uni_cap's: a two-way route is open to unknown peers unless
    // marked members_only, a one-way route is closed to them unless marked strangers.
    if (route && !route->members_only)
        return route->cap;
    if (!known)
        return 0;
    return route ? route->cap : kSmallFrameCap;
}

bool Routes::parks(std::uint16_t kind) const {
    const UniRoute* route = uni_of(kind);
    return route && route->parks;
}

bool Routes::bounded_sends(std::uint16_t kind) const {
    const UniRoute* route = uni_of(kind);
    return route && route->bounded_sends;
}

void register_routes(Core& core) {
    // Read from strangers too: admit_uni ignores a stranger's first hello on
    // a connection instead of refusing it.
    core.conn.routes.uni(FK::Hello, {.handle = hello, .strangers = true, .parks = true});
}

void replay_held(Core& core, const PeerKey& owner) {
    if (core.conn.joins_pending.lock()->contains(owner))
        return;
    std::vector<HeldFrame> mine;
    {
        auto held = core.conn.held_frames.lock();
        // The stable partition keeps arrival order on both sides. With A1, B1, A2 held and A as
        // owner, the list becomes B1, A1, A2: A1 and A2 move to mine and B1 stays.
        auto split = std::stable_partition(held->begin(), held->end(),
                                           [&](const HeldFrame& f) { return f.peer != owner; });
        std::move(split, held->end(), std::back_inserter(mine));
        held->erase(split, held->end());
    }
    for (const auto& f : mine)
        dispatch_uni(core, f.peer, f.kind, f.body);
}

void replay_held_hellos(Core& core, const PeerKey& owner) {
    std::vector<HeldFrame> hellos;
    {
        auto held = core.conn.held_frames.lock();
        // There is no joins_pending test here, because the owner's guard is still held when this
        // runs.
        auto split = std::stable_partition(held->begin(), held->end(), [&](const HeldFrame& f) {
            return f.peer != owner || f.kind != k(FK::Hello);
        });
        std::move(split, held->end(), std::back_inserter(hellos));
        held->erase(split, held->end());
    }
    for (const auto& f : hellos)
        dispatch_uni(core, f.peer, f.kind, f.body);
}

bool holds_hello(Core& core, const PeerKey& owner) {
    auto held = core.conn.held_frames.lock();
    return std::any_of(held->begin(), held->end(), [&](const HeldFrame& f) {
        return f.peer == owner && f.kind == k(FK::Hello);
    });
}

void discard_held(Core& core, const PeerKey& owner) {
    if (core.conn.joins_pending.lock()->contains(owner))
        return;
    auto held = core.conn.held_frames.lock();
    std::erase_if(*held, [&](const HeldFrame& f) { return f.peer == owner; });
}

}  // namespace pt_node::conn
