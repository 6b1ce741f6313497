// The executor's cases for rooms, invites, moderation, chat, single-file
// offers, join answers, contacts, blocking, the network check and the
// snapshot. Each hands its work to the operation that owns it.
#include <utility>

#include "blocking.hpp"
#include "conn/netcheck.hpp"
#include "core/core.hpp"
#include "exec/cases.hpp"
#include "rooms/chat.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms.hpp"
#include "transfer/ctl.hpp"
#include "transfer/offers.hpp"
#include "transfer/table.hpp"

namespace pt_node::exec {

namespace {

using Kind = pt_proto::msg::ChatKind;

pt_base::Status ok() {
    return {};
}

// Runs `f` on the blocking pool; a failure of the pool's job is dropped, as
// the operations run this way have no failure of their own.
template <typename F>
boost::asio::awaitable<void> off_thread(F f) {
    (void)co_await pt_rt::spawn_blocking(std::move(f));
}

}  // namespace

pt_base::Result<pt_proto::ticket::Ticket> check_invite(std::string_view code,
                                                       std::uint64_t now_unix) {
    auto invite = pt_proto::ticket::Ticket::decode(code);
    if (!invite)
        return pt_base::fail("that invite doesn't look right: " + invite.error().to_string());
    const std::uint64_t last = invite->expires > UINT64_MAX - rooms::kInviteGraceSecs
                                   ? UINT64_MAX
                                   : invite->expires + rooms::kInviteGraceSecs;
    if (now_unix > last) {
        std::string text = "that invite has expired — ask for a new one";
        // Lately expired, it may as well have been made just now by a
        // computer whose clock is behind this one's.
        const std::uint64_t late = now_unix - invite->expires;
        if (late < kInviteClockHintSecs)
            text += " (by this computer's clock it ran out " + rooms::clock_gap_text(late * 1000) +
                    " ago; if it was made only just now, the clocks of the two computers differ "
                    "by more than that)";
        return pt_base::fail(std::move(text));
    }
    return std::move(*invite);
}

Outcome run(CorePtr core, cmd::CreateRoom c) {
    (void)co_await rooms::create_room(std::move(core), std::move(c.name));
    co_return ok();
}

Outcome run(CorePtr core, cmd::JoinWithInvite c) {
    // Checked before anything reaches the network: a code that cannot be
    // used sends nothing.
    auto invite = check_invite(c.code, core->now_unix());
    if (!invite)
        co_return std::unexpected(std::move(invite.error()));
    co_return co_await rooms::join_with_ticket(std::move(core), std::move(*invite));
}

Outcome run(CorePtr core, cmd::CreateInvite c) {
    auto code = co_await rooms::create_invite(std::move(core), c.room, c.ttl_secs);
    if (!code)
        co_return std::unexpected(std::move(code.error()));
    co_return ok();
}

Outcome run(CorePtr core, cmd::LeaveRoom c) {
    auto leave = [core, room = c.room] { rooms::leave_and_tell_owner(*core, room); };
    co_await off_thread(std::move(leave));
    co_return ok();
}

// The self-removal and self-ban guards are the first steps of kick_member
// and ban_member.
Outcome run(CorePtr core, cmd::RemoveMember c) {
    co_return co_await rooms::kick_member(std::move(core), c.room, c.peer);
}

Outcome run(CorePtr core, cmd::BanMember c) {
    co_return co_await rooms::ban_member(std::move(core), c.room, c.peer);
}

Outcome run(CorePtr core, cmd::UnbanMember c) {
    co_return co_await rooms::unban_member(std::move(core), c.room, c.peer);
}

Outcome run(CorePtr core, cmd::SetAdmin c) {
    co_return co_await rooms::set_admin(std::move(core), c.room, c.peer, c.admin);
}

Outcome run(CorePtr core, cmd::TransferOwner c) {
    co_return co_await rooms::transfer_owner(std::move(core), c.room, c.peer);
}

Outcome run(CorePtr core, cmd::Say c) {
    co_return co_await rooms::say(std::move(core), c.room, Kind::Message, std::move(c.text));
}

Outcome run(CorePtr core, cmd::Action c) {
    co_return co_await rooms::say(std::move(core), c.room, Kind::Action, std::move(c.text));
}

Outcome run(CorePtr core, cmd::SetTopic c) {
    co_return co_await rooms::say(std::move(core), c.room, Kind::Topic, std::move(c.text));
}

Outcome run(CorePtr core, cmd::OfferFile c) {
    co_return co_await transfer::offer_file(std::move(core), c.room, std::move(c.path));
}

Outcome run(CorePtr core, cmd::AcceptOffer c) {
    co_return co_await transfer::accept_offer(std::move(core), c.offer);
}

Outcome run(CorePtr core, cmd::RejectOffer c) {
    transfer::reject_offer(*core, c.offer);
    co_return ok();
}

Outcome run(CorePtr core, cmd::PauseTransfer c) {
    transfer::pause_or_cancel(*core, c.id, transfer::kModePause);
    co_return ok();
}

Outcome run(CorePtr core, cmd::CancelTransfer c) {
    transfer::pause_or_cancel(*core, c.id, transfer::kModeCancel);
    co_return ok();
}

Outcome run(CorePtr core, cmd::AnswerJoin c) {
    rooms::answer_join(*core, c.request, c.accept);
    co_return ok();
}

Outcome run(CorePtr core, cmd::MarkVerified c) {
    // Named: g++ 12 may destroy a temporary's captures twice when it lives
    // in a co_await expression.
    auto mark = [core, peer = c.peer] {
        rooms::mark_verified(*core, peer);
        // Its offers held for a changed key are free now.
        transfer::emit_offers_from(*core, peer);
    };
    co_await off_thread(std::move(mark));
    co_return ok();
}

Outcome run(CorePtr core, cmd::Whois c) {
    rooms::whois(*core, c.peer);
    co_return ok();
}

Outcome run(CorePtr core, cmd::Block c) {
    co_await rooms::dm::cmd_block(std::move(core), c.peer, true);
    co_return ok();
}

Outcome run(CorePtr core, cmd::Unblock c) {
    co_await rooms::dm::cmd_block(std::move(core), c.peer, false);
    co_return ok();
}

Outcome run(CorePtr core, cmd::NetCheck) {
    conn::emit_netcheck(*core);
    co_return ok();
}

Outcome run(CorePtr core, cmd::Snapshot) {
    core->snapshot();
    co_return ok();
}

}  // namespace pt_node::exec
