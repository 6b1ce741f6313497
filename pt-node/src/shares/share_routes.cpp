/*
 * Receives the four kinds of shares frames from peers, checks each one and hands it to the code
 * that changes state. Every handler decodes the body first, then returns an error text for a frame
 * it refuses or kPass for one it is done with, including the node's own records coming back.
 * Address notes, digests and heartbeats are passed on within the handler, while a new share set is
 * applied by a detached task that reports its own failure.
 */
#include "shares/share_routes.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/peers.hpp"
#include "conn/routes.hpp"
#include "core/core.hpp"
#include "msg.hpp"
#include "share.hpp"
#include "shares/addrs.hpp"
#include "shares/presence.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::shares {

namespace {

using conn::Checked;
using conn::kPass;
using core::Bytes;
using core::Core;
using core::PeerKey;
using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;
using FK = pt_proto::FrameKind;
namespace msg = pt_proto::msg;

// The largest address-notes frame read: up to addrs::kMaxNotesPerFrame
// signed notes.
constexpr std::uint64_t kAddrNotesCap = 131'072;

Checked addr_notes(Core& core, const PeerKey& sender, const Bytes& body) {
    auto notes = msg::from_body<std::vector<Signed>>(body);
    if (!notes)
        return std::unexpected(notes.error().to_string());
    if (notes->size() > msg::kMaxAddrNotesPerFrame)
        return std::unexpected("too many address notes in one message");
    if (auto r = addrs::on_addrs(core.shared_from_this(), sender, *notes); !r)
        return std::unexpected(r.error().message());
    return kPass;
}

Checked share_set(Core& core, const PeerKey& sender, const Bytes& body) {
    auto s = msg::from_body<Signed>(body);
    if (!s)
        return std::unexpected(s.error().to_string());
    if (s->kind == pt_proto::sign::kind_of(RecordKind::ShareSet)) {
        // A set already held is not verified again: peers pass sets on.
        if (auto pre = msg::from_body<pt_proto::share::ShareSet>(s->body)) {
            // The guard ends with this block, before the membership checks, because this is a leaf
            // lock. Only an equal record takes the short way out; one that merely names the same
            // room and signer goes on to the full check.
            auto sets = core.shares.sets.lock();
            auto it = sets->find({pre->room, s->signer});
            if (it != sets->end() && it->second.set == *s)
                return kPass;
        }
    }
    auto o = s->open<pt_proto::share::ShareSet>(RecordKind::ShareSet);
    if (!o)
        return std::unexpected(o.error().to_string());
    if (auto v = o->record.validate(); !v)
        return std::unexpected(v.error().to_string());
    // A valid signature only proves who signed. Without this test one member could replace
    // another's set.
    if (o->record.owner != o->signer)
        return std::unexpected("a share list must be signed by the member it describes");
    // A peer may pass our own set back, even an outdated one; dropping it here keeps it from
    // replacing the set this node built.
    if (o->signer == core.public_key)
        return kPass;
    if (!conn::is_member_of(core, o->record.room, o->signer))
        return std::unexpected("the sharer is not a member of that room");
    if (!conn::is_member_of(core, o->record.room, core.public_key))
        return std::unexpected("you are not in that room");
    // Applying waits for the sharer's earlier set: it runs as a task.
    if (!core.executor)
        return kPass;
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame after share_set has returned. The handler has answered kPass by then, so a later
    // failure goes to the sender through conn::reject.
    auto apply = [](std::shared_ptr<Core> core, PeerKey sender, Signed rec,
                    pt_proto::share::ShareSet set) -> boost::asio::awaitable<void> {
        auto r = co_await sets::apply_checked(core, sender, std::move(rec), std::move(set));
        if (!r)
            conn::reject(*core, sender, static_cast<std::uint16_t>(FK::ShareSet),
                         r.error().message());
    };
    pt_rt::spawn_detached(
        core.executor, apply(core.shared_from_this(), sender, std::move(*s), std::move(o->record)));
    return kPass;
}

Checked set_digest(Core& core, const PeerKey& sender, const Bytes& body) {
    auto d = msg::from_body<msg::SetDigest>(body);
    if (!d)
        return std::unexpected(d.error().to_string());
    // Limits come first because on_digest loads each entry into a map and may start many sends.
    if (auto c = d->check_limits(); !c)
        return std::unexpected(c.error().to_string());
    sets::on_digest(core.shared_from_this(), sender, *d);
    return kPass;
}

Checked alive(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = conn::open_record<pt_proto::share::Alive>(body, RecordKind::Alive);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    // The described member is compared with the signer, not with the sender.
    if (opened.record.member != opened.signer)
        return std::unexpected("a heartbeat must be signed by the member it describes");
    if (opened.record.member == core.public_key)
        return kPass;
    if (!conn::is_member_of(core, opened.record.room, opened.record.member) ||
        !conn::is_member_of(core, opened.record.room, core.public_key))
        return std::unexpected("heartbeat for a room we or the sender are not in");
    sets::on_alive(core.shared_from_this(), sender, rec, opened.record);
    return kPass;
}

}  // namespace

void register_routes(Core& core) {
    auto& routes = conn::routes(core);
    routes.uni(FK::AddrNotes, {.handle = addr_notes, .cap = kAddrNotesCap, .parks = true});
    routes.uni(FK::ShareSet, {.handle = share_set, .cap = conn::kFormatMax, .parks = true});
    routes.uni(FK::SetDigest, {.handle = set_digest, .cap = conn::kFormatMax, .parks = true});
    routes.uni(FK::Alive, {.handle = alive, .parks = true});
}

}  // namespace pt_node::shares
