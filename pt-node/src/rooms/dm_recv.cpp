// The receiving side of private messages and the block list.
#include <algorithm>

#include "blocking.hpp"
#include "conn/io.hpp"
#include "ids.hpp"
#include "names.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/rooms_state.hpp"
#include "wire.hpp"

namespace pt_node::rooms::dm {

namespace {

using pt_proto::msg::DmAck;
using pt_proto::msg::DmBody;
using pt_proto::msg::DmRefusal;
using pt_proto::msg::DmStatus;

}  // namespace

// Answers incoming private messages and keeps the block list. on_dm decodes a request, gathers
// room membership and block state, lets the shared inbox judge it, shows the line if allowed and
// writes one DmAck back. cmd_block edits the saved list that is_blocked reads, saves it if it
// changed, then sends a notice and the whole list. Sharing a room means that one and the same room
// has both nodes as members.
bool shares_room_with(Core& core, const PeerKey& peer) {
    return core.state.with([&](core::State& s) {
        return std::any_of(s.rooms.begin(), s.rooms.end(), [&](const auto& e) {
            return e.second.is_member(core.public_key) && e.second.is_member(peer);
        });
    });
}

bool is_blocked(Core& core, const PeerKey& peer) {
    return core.state.with([&](core::State& s) {
        const auto& b = s.persist.blocked;
        return std::find(b.begin(), b.end(), peer.bytes) != b.end();
    });
}

boost::asio::awaitable<pt_base::Status> on_dm(std::shared_ptr<Core> core, PeerKey peer,
                                              pt_net::SendStream& send, const core::Bytes& body) {
    // The answer for a body that cannot be decoded: id 0, as no id could be read, and Invalid.
    // Such a sender still gets a reply.
    DmAck ack{0, DmStatus{DmRefusal::Invalid}};
    if (auto dm = pt_proto::msg::from_body<DmBody>(body)) {
        const bool shares = shares_room_with(*core, peer);
        const bool blocked = is_blocked(*core, peer);
        // The clock is read inside the inbox's lock, so messages judged one after another also
        // carry times in that order, which the buckets' refill builds on.
        const Judgement j = core->rooms.dm_inbox.with([&](DmInbox& inbox) {
            return inbox.judge(core->public_key, peer, *dm, shares, blocked, core->clock.now());
        });
        // A blocked sender's message is accepted but not shown, so the answer that goes back is
        // the same as for anyone else.
        if (std::holds_alternative<DmStatus::Accepted>(j.status.value) && j.show)
            core->emit(api::Event::DmLine{peer, core->nick_of(peer), pt_proto::ids::peer_tag(peer),
                                          pt_proto::names::display_safe(dm->text, kMaxDmClusters),
                                          dm->id, dm->sent, false, dm->kind});
        ack = DmAck{dm->id, j.status};
    }
    auto encoded = pt_proto::msg::to_body(ack);
    if (!encoded)
        co_return pt_base::fail(encoded.error().to_string());
    const core::Bytes answer = std::move(*encoded);
    auto w = co_await conn::io::write_frame(
        send, static_cast<std::uint16_t>(pt_proto::FrameKind::DmAck), answer);
    if (!w)
        co_return w;
    // Any failure to finish is an error here, whereas the sending side's send_request lets a
    // stopped stream pass.
    if (auto f = send.finish(); !f)
        co_return pt_base::fail(f.error().text());
    co_return pt_base::Status{};
}

boost::asio::awaitable<void> cmd_block(std::shared_ptr<Core> core, PeerKey peer, bool block) {
    const bool changed = core->state.with([&](core::State& s) {
        auto& list = s.persist.blocked;
        const bool held = std::find(list.begin(), list.end(), peer.bytes) != list.end();
        if (block && !held)
            list.push_back(peer.bytes);
        else if (!block && held)
            std::erase(list, peer.bytes);
        // The list changed exactly when the wish differs from what was held: blocking a peer not
        // yet held gives true, blocking one already held gives false.
        return block != held;
    });
    if (changed) {
        auto save = [core] { core->save(); };
        (void)co_await pt_rt::spawn_blocking(std::move(save));
    }
    const std::string nick = core->nick_of(peer);
    std::string text;
    if (block)
        text = changed ? nick +
                             " is blocked: their private messages are dropped silently (they are "
                             "not told). Room chat is unchanged."
                       : nick + " was already blocked.";
    else
        text = changed ? nick + " is unblocked." : nick + " was not blocked.";
    core->sys(std::nullopt, api::kNoticeInfo, std::move(text));
    // Sent even when nothing changed.
    emit_blocklist(*core);
}

void emit_blocklist(Core& core) {
    std::vector<PeerKey> keys;
    // Entries that do not form a valid key are passed over but stay in the saved list. The nicks
    // are looked up below, after the state's lock is released, so nick_of may take it.
    core.state.with([&](core::State& s) {
        for (const auto& b : s.persist.blocked)
            if (auto k = PeerKey::from_bytes(b))
                keys.push_back(*k);
    });
    std::vector<api::BlockedInfo> out;
    out.reserve(keys.size());
    for (const auto& k : keys)
        out.push_back(api::BlockedInfo{k, core.nick_of(k)});
    core.emit(api::Event::Blocklist{std::move(out)});
}

}  // namespace pt_node::rooms::dm
