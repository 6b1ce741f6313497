/*
 * Carries out kicks, bans, unbans, admin role changes and ownership transfers in a room this node
 * holds. A kick is handed to remove_member; the other four check the caller's right, sign one
 * record and apply it inside a single Core.state callback, so the epoch read and the record
 * applied belong to the same state. An error in that callback returns before anything is saved,
 * announced or sent. With the lock released, the change is saved, then notices are posted and the
 * room is pushed. Bans and transfers also send the records straight to the person concerned and
 * wait for the outcome.
 */
#include <algorithm>

#include "blocking.hpp"
#include "conn/leash.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_sync.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr auto kAudit = "audit";
using pt_proto::sign::Signed;

// Core::save blocks on the file system, so it runs through spawn_blocking while this coroutine
// waits. The lambda holds its own shared_ptr, which keeps Core alive for the write. The result of
// the blocking task is dropped, so callers go on to their notices and pushes regardless.
Co<void> save_now(std::shared_ptr<Core> core) {
    auto save = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(save));
}

// The signed ban or lift by this node's role: an owner record, or an admin
// record carrying this node's appointment.
pt_base::Result<Signed> make_ban_record(Core& core, const pt_proto::room::RoomState& rs,
                                        const RoomId& room, const PeerKey& target, bool banned) {
    // One past the room's current removal epoch: at 7, the new record carries 8. The caller must
    // hold Core.state from here until the record is applied, or two changes could take the same
    // number.
    const std::uint64_t epoch = rs.removal_epoch() + 1;
    pt_proto::ProtoResult<Signed> rec;
    if (rs.is_owner(core.public_key)) {
        rec = pt_proto::room::make_ban(core.secret_key, room, target, epoch, banned);
    } else {
        const Signed* proof = rs.admin_proof_for(core.public_key);
        // Without a proof nothing is signed, and the error passes through the caller before it has
        // changed the room.
        if (!proof)
            return pt_base::fail("missing admin authority proof");
        rec = pt_proto::room::make_admin_ban(core.secret_key, room, target, epoch, banned, *proof);
    }
    if (!rec)
        return pt_base::fail(rec.error().to_string());
    return std::move(*rec);
}

}  // namespace

// The final true makes remove_member check can_kick instead of ownership, and makes it tell the
// member directly and close the connection rather than leash it.
Co<pt_base::Status> kick_member(std::shared_ptr<Core> core, RoomId room, PeerKey target) {
    if (target == core->public_key)
        co_return pt_base::fail("you cannot remove yourself — use /leave");
    co_return co_await remove_member(std::move(core), room, target, true);
}

// Works on people outside the room too: membership is noted, not required, so someone can be
// banned before they ever join.
Co<pt_base::Status> ban_member(std::shared_ptr<Core> core, RoomId room, PeerKey target) {
    // Banning oneself is refused before anything is built.
    if (target == core->public_key)
        co_return pt_base::fail("you cannot ban yourself — use /leave");
    // Checks, the ban record and the proofs in one locked view.
    struct Made {
        // Membership as it was before the ban was applied; it later decides whether a failed
        // notice is worth a warning.
        bool was_member = false;
        std::vector<Signed> proofs;
    };
    auto made = core->state.with([&](core::State& s) -> pt_base::Result<Made> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return pt_base::fail("unknown room");
        auto& rs = it->second;
        if (auto c = rs.can_ban(core->public_key, target); !c)
            return pt_base::fail(c.error().to_string());
        // An admin is refused if any ban stands, the owner only if an owner ban stands. So for a
        // target banned by an admin alone, the owner's ban goes through, which matters because an
        // admin's ban can lapse when that admin loses the role (see set_admin).
        if (rs.is_banned(target) && (!rs.is_owner(core->public_key) || rs.is_owner_banned(target)))
            return pt_base::fail("that person is already banned from this room");
        Made m;
        m.was_member = rs.is_member(target);
        auto rec = make_ban_record(*core, rs, room, target, true);
        if (!rec)
            return std::unexpected(rec.error());
        if (auto a = rs.apply(*rec); !a)
            return pt_base::fail(a.error().to_string());
        // Collected after the apply so that the new ban can be among them, and copied because they
        // are sent after the lock is released.
        for (const auto* p : rs.removal_for(target))
            m.proofs.push_back(*p);
        // With no removal records to show for the target, the room's whole record set is sent
        // instead.
        if (m.proofs.empty())
            m.proofs = rs.export_records();
        return m;
    });
    if (!made)
        co_return std::unexpected(made.error());
    // The audit line and the save.
    PT_INFO(kAudit, "peer banned from room", {"peer", short_key(target)});
    co_await save_now(core);
    prune_soon(*core, room);
    // The notice and the pushed room state.
    const std::string name = core->nick_of(target);
    core->sys(room, api::kNoticeConfirm, name + " was banned from the room.");
    emit_room_updated(*core, room);
    push_sync(*core, room);
    // The banned person is told directly; once told, their connection closes.
    const auto conn = live_conn(*core, target);
    // The connection was looked up before the sends, which may take 3 tries of 6 s; its id
    // therefore names the one that was live at the start, and none live then is passed on as
    // nullopt.
    bool told = false;
    if (auto body = pt_proto::msg::to_body(made->proofs))
        told = co_await tell_directly(core, target, *body, kBanNoticeLimit, kRemovalNoticeAttempts,
                                      "ban notice not delivered");
    // A failed notice does not undo the ban, which is already applied. If the target was not a
    // member, the failure passes without a warning.
    if (told)
        close_removed_conn(*core, target,
                           conn ? std::optional<std::uint64_t>(conn->id()) : std::nullopt,
                           "banned from room");
    else if (made->was_member)
        core->sys(room, api::kNoticeWarning,
                  name +
                      " was banned, but could not be reached right now (offline?). They will "
                      "be removed as soon as they reconnect and cannot rejoin.");
    co_return pt_base::Status{};
}

// Lifting a ban adds a new record with the next epoch rather than deleting the old one. It does
// not restore membership; the person needs a new invite.
Co<pt_base::Status> unban_member(std::shared_ptr<Core> core, RoomId room, PeerKey target) {
    // Checks and the unban record in one locked view.
    auto done = core->state.with([&](core::State& s) -> pt_base::Status {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return pt_base::fail("unknown room");
        auto& rs = it->second;
        if (auto c = rs.can_unban(core->public_key, target); !c)
            return pt_base::fail(c.error().to_string());
        if (!rs.is_banned(target))
            return pt_base::fail("that person is not banned from this room");
        auto rec = make_ban_record(*core, rs, room, target, false);
        if (!rec)
            return std::unexpected(rec.error());
        if (auto a = rs.apply(*rec); !a)
            return pt_base::fail(a.error().to_string());
        return {};
    });
    if (!done)
        co_return done;
    // The audit line, the save, the notice and the pushed room state.
    PT_INFO(kAudit, "peer unbanned from room", {"peer", short_key(target)});
    co_await save_now(core);
    core->sys(room, api::kNoticeConfirm,
              core->nick_of(target) + " was unbanned and may be re-invited.");
    emit_room_updated(*core, room);
    push_sync(*core, room);
    co_return pt_base::Status{};
}

// The callback's value is the number of bans that vanished with the change, used only for the
// notice after a removal.
Co<pt_base::Status> set_admin(std::shared_ptr<Core> core, RoomId room, PeerKey target, bool admin) {
    // Checks and the role record in one locked view; counts the admin-only bans that lapse.
    auto lapsed = core->state.with([&](core::State& s) -> pt_base::Result<std::size_t> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return pt_base::fail("unknown room");
        auto& rs = it->second;
        if (!rs.is_owner(core->public_key))
            return pt_base::fail("only the room owner can appoint or remove admins");
        if (target == core->public_key)
            return pt_base::fail(
                "the room owner already has full privileges and cannot be changed");
        // Taking the role away asks only that the target is an admin; membership is required just
        // for an appointment.
        if (!admin && !rs.is_admin(target))
            return pt_base::fail("that person is not an admin");
        if (admin && !rs.is_member(target))
            return pt_base::fail("that person is not in the room");
        if (admin && rs.is_admin(target))
            return pt_base::fail("that person is already an admin");
        // A copy taken before the apply, since the same call afterwards gives the changed list.
        // With A, B and C banned before and only A after, the count below is 2.
        const auto before = rs.banned();
        auto rec = pt_proto::room::make_admin_role(core->secret_key, room, target,
                                                   rs.removal_epoch() + 1, admin);
        if (!rec)
            return pt_base::fail(rec.error().to_string());
        if (auto a = rs.apply(*rec); !a)
            return pt_base::fail(a.error().to_string());
        const auto after = rs.banned();
        return static_cast<std::size_t>(
            std::count_if(before.begin(), before.end(), [&](const auto& k) {
                return std::find(after.begin(), after.end(), k) == after.end();
            }));
    });
    if (!lapsed)
        co_return std::unexpected(lapsed.error());
    // The audit line and the save.
    PT_INFO(kAudit, "admin role changed by owner", {"peer", short_key(target)}, {"admin", admin});
    co_await save_now(core);
    // The notices, with the lapsed bans named.
    const std::string name = core->nick_of(target);
    if (admin) {
        core->sys(room, api::kNoticeConfirm, name + " is now a room admin.");
    } else {
        core->sys(room, api::kNoticeConfirm, name + " is no longer a room admin.");
        if (*lapsed > 0)
            core->sys(room, api::kNoticeInfo,
                      "Note: " + std::to_string(*lapsed) + " admin-only ban(s) placed by " + name +
                          " lapsed; re-apply with /ban if still needed.");
    }
    // The room shown and pushed soon.
    emit_room_updated(*core, room);
    // The target gets no direct message here, unlike in a ban or a transfer.
    push_sync_soon(*core, room);
    co_return pt_base::Status{};
}

// Needs the current owner's key to sign, so the record must be made while this node is still the
// owner; once it is applied, this node is an admin.
Co<pt_base::Status> transfer_owner(std::shared_ptr<Core> core, RoomId room, PeerKey target) {
    // Checks, the transfer record and the cleared invites in one locked view.
    struct Made {
        std::vector<Signed> records;
        std::string room_name;
        bool published = false;
    };
    auto made = core->state.with([&](core::State& s) -> pt_base::Result<Made> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return pt_base::fail("unknown room");
        auto& rs = it->second;
        if (auto c = rs.can_transfer_owner(core->public_key, target); !c)
            return pt_base::fail(c.error().to_string());
        // The target's admin appointment goes into the transfer record when there is one; its
        // absence is not refused here but left to make_owner_transfer.
        std::optional<Signed> proof;
        if (const auto* p = rs.admin_role_proof_for(target))
            proof = *p;
        // A transfer advances two counters at once: with transfer_seq at 2 and the removal epoch
        // at 7, the record carries 3 and 8.
        auto rec = pt_proto::room::make_owner_transfer(
            core->secret_key, room, target, rs.transfer_seq() + 1, rs.removal_epoch() + 1, proof);
        if (!rec)
            return pt_base::fail(rec.error().to_string());
        if (auto a = rs.apply(*rec); !a)
            return pt_base::fail(a.error().to_string());
        Made m;
        // Exported after the apply, so the new owner receives the transfer together with the rest
        // of the room's records.
        m.records = rs.export_records();
        for (auto& r : s.persist.rooms) {
            if (r.id != room.bytes)
                continue;
            // The old owner's invites go in the same locked view as the transfer, so no save can
            // write the new ownership with the old invites. If the room has no saved record, the
            // name stays empty and published stays false.
            r.invites.clear();
            m.room_name = r.name;
            m.published = r.published.has_value();
            break;
        }
        return m;
    });
    if (!made)
        co_return std::unexpected(made.error());
    // The audit line and the save.
    PT_INFO(kAudit, "room ownership transferred", {"new_owner", short_key(target)});
    co_await save_now(core);
    // The notices.
    const std::string name = core->nick_of(target);
    core->sys(room, api::kNoticeConfirm,
              "Ownership of #" + made->room_name + " was transferred to " + name +
                  ". You are now an admin.");
    // The transfer leaves the published entry in place, so the user is told to release it by hand.
    if (made->published)
        core->sys(room, api::kNoticeWarning,
                  "Note: this room was published under your identity — run /unpublish to release "
                  "the name, or let the new owner /publish it.");
    // The room shown.
    emit_room_updated(*core, room);
    // The new owner is told directly.
    bool told = false;
    // These tries finish before the push to the members, so an unreachable new owner can hold that
    // push back for up to 3 × 4 = 12 s.
    if (auto body = pt_proto::msg::to_body(made->records))
        told =
            co_await tell_directly(core, target, *body, kOwnerNoticeLimit, kRemovalNoticeAttempts,
                                   "owner transfer notice not delivered");
    if (!told)
        core->sys(room, api::kNoticeWarning,
                  name +
                      " could not be reached right now (offline?); they will receive ownership "
                      "as soon as they reconnect.");
    // The room state pushed to every member.
    push_sync(*core, room);
    co_return pt_base::Status{};
}

}  // namespace pt_node::rooms
