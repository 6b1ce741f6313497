// The owner's side of a join: checking a request against the room, its
// bans, its invites or its directory knock value, asking the user, signing
// the new member's certificate and answering.

#include <algorithm>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "conn/io.hpp"
#include "conn/newcomer.hpp"
#include "conn/peers.hpp"
#include "conn/refuse.hpp"
#include "dir.hpp"
#include "ids.hpp"
#include "log.hpp"
#include "names.hpp"
#include "oneshot.hpp"
#include "room_records.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "rooms/wait.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr std::string_view kTarget = "pt_node::rooms";
using FK = pt_proto::FrameKind;
using pt_proto::msg::DenyReason;
using pt_proto::sign::Signed;
namespace msg = pt_proto::msg;
namespace room_ns = pt_proto::room;
constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

// Writes the frame first and finishes the stream only once that worked, so a failed write is
// reported as itself and the stream is not ended as if a whole reply had gone out.
Co<pt_base::Status> write_steps(pt_net::SendStream& send, const Bytes& body) {
    if (auto w = co_await conn::io::write_frame(send, k(FK::JoinReply), body); !w)
        co_return w;
    if (auto f = send.finish(); !f)
        co_return pt_base::fail(f.error().text());
    co_return pt_base::Status{};
}

// The reply frame and the end of the stream, within 15 s.
Co<pt_base::Status> write_reply(Core& core, pt_net::SendStream& send, const Bytes& body) {
    // One deadline is fixed up front and covers both the frame write and the finish, so a slow
    // write leaves less time for the rest.
    const auto until = core.clock.now() + kJoinReplyWriteLimit;
    auto w = co_await detail::bounded(core, until, write_steps(send, body));
    // The two ends without a result are sorted out before the value is read. The value is
    // dereferenced only when the wait was neither stopped nor timed out.
    if (w.end == detail::WaitEnd::stopping)
        co_return pt_base::fail("shutting down");
    // A write that failed by itself at or after the deadline is reported as a timeout as well, so
    // the same slow peer does not yield two different errors depending on which side noticed
    // first.
    if (w.end == detail::WaitEnd::timed_out || (!*w.value && core.clock.now() >= until))
        co_return pt_base::fail("join reply: write timed out after " +
                                duration_text(kJoinReplyWriteLimit));
    co_return std::move(*w.value);
}

// The status tells only whether the denial was delivered: a requester who was turned down and got
// the answer counts as success for the caller.
Co<pt_base::Status> deny(Core& core, pt_net::SendStream& send, DenyReason reason) {
    auto body = msg::to_body(msg::JoinReply{reason});
    if (!body)
        co_return pt_base::fail(body.error().to_string());
    co_return co_await write_reply(core, send, *body);
}

// Tells the owner that a join was refused because the room is full; unless
// the owner's user had approved it, at most once a minute per room, as such
// a request can be made by anyone holding the room's invite or name.
void tell_room_full(Core& core, const RoomId& room, const std::string& nick, bool approved) {
    const auto now = core.clock.now();
    // An approved request skips the table altogether through the short circuit, so its notice
    // neither waits for the interval nor restarts it for requests that nobody approved.
    const bool due = approved || core.rooms.full_told.with([&](auto& told) {
        // A new entry already holds the current time, which would look like a notice given just
        // now; the fresh flag is what lets the first one through. A suppressed request leaves the
        // time as it was, so steady requests cannot push the next notice back for ever.
        auto [it, fresh] = told.try_emplace(room, now);
        if (!fresh && now - it->second < kRoomFullNoticeEvery)
            return false;
        it->second = now;
        return true;
    });
    if (!due)
        return;
    // A room removed in the meantime is counted as zero people rather than treated as an error.
    const std::size_t people = core.state.with([&](core::State& s) {
        auto it = s.rooms.find(room);
        return it == s.rooms.end() ? std::size_t{0} : it->second.members().size();
    });
    core.sys(room, api::kNoticeWarning,
             pt_proto::names::display_safe(nick, pt_proto::names::kNickClusters) +
                 " asked to join, but the room is full (" + std::to_string(people) +
                 " people; the limit is " + std::to_string(room_ns::kMaxRoomMembers) + ").");
}

// The request's connection becomes the member's, by the one-connection rule.
void adopt_conn(const std::shared_ptr<Core>& core, const boost::asio::any_io_executor& ex,
                const PeerKey& peer, const pt_net::Connection& conn) {
    auto reg = register_conn(*core, peer, conn, false);
    if (reg.loser)
        close_duplicate_later(ex, core, *reg.loser);
}

// Only invite and knock lead on to asking the user; the others end the request. The value vanished
// does not come from match_secret: its caller uses it when the room's record is gone.
enum class Match { invite, knock, expired, busy, unknown, vanished };

// The request's secret against the room's open invites, then its knock
// value. A matching invite is used up whatever follows. Also forgets the
// invites past their grace. Runs under the state lock.
Match match_secret(Core& core, store::RoomRec& rec, const msg::JoinRequest& req,
                   const PeerKey& joiner, std::uint64_t now) {
    Match m = Match::unknown;
    for (auto it = rec.invites.begin(); it != rec.invites.end(); ++it) {
        if (!pt_proto::ticket::secret_matches(it->secret_hash, req.secret))
            continue;
        // The sum is capped at the largest value, as an expiry close to it would otherwise wrap
        // round to a small number and make the invite look long expired. With expiry 1000 and a
        // grace of G seconds, the invite still works at 1000 + G and is expired one second later.
        const std::uint64_t until = it->expires_unix > UINT64_MAX - kInviteGraceSecs
                                        ? UINT64_MAX
                                        : it->expires_unix + kInviteGraceSecs;
        // Erasing ends the use of the iterator, so the expiry is read before it and the loop is
        // left right after it.
        rec.invites.erase(it);
        m = until < now ? Match::expired : Match::invite;
        break;
    }
    // The knock value is tried only if no invite matched. A secret that belonged to an expired
    // invite stays expired and does not get a second chance here.
    if (m == Match::unknown && rec.published &&
        pt_proto::dir::knock_matches(rec.published->knock, req.secret)) {
        // Every knock is decided under the state lock, so reading the gate,
        // deciding and writing it back cannot interleave with another knock.
        const auto now_steady = core.clock.now();
        // The gate is copied out, so its lock is released at the end of this line. The new value
        // is written back below only when the knock is admitted.
        pt_rt::Instant gate = *core.rooms.knock_gate.lock();
        const bool ok = admit_knock(*core.rooms.knock_cooldowns.lock(), gate,
                                    core.rooms.knock_active.load(), joiner, now_steady);
        if (ok)
            *core.rooms.knock_gate.lock() = gate;
        m = ok ? Match::knock : Match::busy;
    }
    // The first comparison guards the subtraction: for an invite still open, now minus its expiry
    // would wrap to a huge unsigned number and the invite would be dropped. The limit is the same
    // as above, so an invite is forgotten here exactly when it would be answered as expired.
    std::erase_if(rec.invites, [&](const store::InviteRec& i) {
        return i.expires_unix < now && now - i.expires_unix > kInviteGraceSecs;
    });
    return m;
}

// What the admission under the state lock decided.
struct Admission {
    // It starts as failed, so a return that sets only the error text is already a correct outcome.
    enum { admitted, vanished, declined, banned, full, failed } outcome = failed;
    std::vector<Signed> records;  // the room's records with the new certificate
    std::string error;
};

// Repeats the checks for existence, ownership and ban, since the room may have changed while the
// user was deciding. Checks, signing and storing happen under one hold of the state lock, and the
// live room is replaced only as the last step, so every earlier return leaves it untouched.
Admission admit(Core& core, const RoomId& id, const PeerKey& joiner, const std::string& name,
                const std::string& topic) {
    Admission out;
    auto st = core.state.lock();
    auto it = st->rooms.find(id);
    if (it == st->rooms.end()) {
        out.outcome = Admission::vanished;
        return out;
    }
    if (it->second.owner() != core.public_key) {
        out.outcome = Admission::declined;
        return out;
    }
    if (it->second.is_banned(joiner)) {
        out.outcome = Admission::banned;
        return out;
    }
    // Worked on a copy: a member is recorded only together with an answer
    // that fits one frame.
    room_ns::RoomState next = it->second;
    // Records of people long gone must not keep a newcomer out.
    (void)fold_history(core, next);
    const std::uint64_t epoch = next.removal_epoch();
    // When many certificates have piled up in the current removal epoch, an already removed member
    // is revoked once more with the next epoch number, and the newcomer is then certified under
    // the epoch that results. A room with no removed member, or one already at its member limit,
    // skips this.
    if (next.owner_admitted_count_with(joiner, epoch) > kCompactAbove &&
        next.members().size() < room_ns::kMaxRoomMembers) {
        const auto removed = next.admin_removed_members();
        if (!removed.empty()) {
            // A removed member who is not banned is preferred for the repeated revoke; the first
            // in the list serves only if all of them are banned.
            auto pick = std::find_if(removed.begin(), removed.end(),
                                     [&](const PeerKey& p) { return !next.is_banned(p); });
            const PeerKey target = pick != removed.end() ? *pick : removed.front();
            // This step is optional: if the revoke cannot be made or applied, the join goes on
            // with the epoch as it was.
            if (auto rev = room_ns::make_revoke(core.secret_key, id, target, epoch + 1))
                (void)next.apply(*rev);
        }
    }
    // The epoch is read again instead of reusing the value above, because the revoke just applied
    // may have changed it.
    auto cert = room_ns::make_cert(core.secret_key, id, joiner, next.removal_epoch());
    if (!cert) {
        out.error = cert.error().to_string();
        return out;
    }
    // Records that have become too large are reported as a full room, which the joiner and the
    // owner can be told; any other refusal is an internal failure and ends the join without a
    // reply.
    if (auto applied = next.apply(*cert); !applied) {
        if (applied.error().kind() == pt_proto::ProtoError::Kind::TooLarge) {
            out.outcome = Admission::full;
        } else {
            out.error = applied.error().to_string();
        }
        return out;
    }
    auto records = next.export_records();
    // Encoded without offers to measure the smallest reply that could carry this membership.
    // Offers can be dropped later to make room, but name, topic and records cannot.
    auto bare = encode_accept_reply(name, topic, records, {});
    if (!bare) {
        out.error = bare.error().message();
        return out;
    }
    if (bare->size() > pt_proto::wire::kMaxBody) {
        out.outcome = Admission::full;
        return out;
    }
    it->second = std::move(next);
    out.records = std::move(records);
    out.outcome = Admission::admitted;
    return out;
}

// Gives back the knock's place among the waiting ones on every way out.
struct KnockSlot {
    // Stays null for a request that came by invite, so the destructor then gives nothing back.
    std::atomic<std::uint64_t>* count = nullptr;
    ~KnockSlot() {
        if (count)
            count->fetch_sub(1);
    }
};

Co<void> save_now(std::shared_ptr<Core> core) {
    // The job holds its own share of the core, which keeps it alive while the blocking thread
    // saves. The result is dropped, so callers go on with the join whatever came of the save.
    auto job = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(job));
}

}  // namespace

// Both limits are written only when the knock is admitted, so a refused attempt does not lengthen
// anybody's wait. The peer's own time is kept in until, while gate spaces out knocks from all
// peers together. A time equal to now has run out and lets the knock pass. The caller must hold
// whatever protects the map and store the changed gate.
bool admit_knock(PeerMap<pt_rt::Instant>& until, pt_rt::Instant& gate, std::uint64_t waiting,
                 const PeerKey& peer, pt_rt::Instant now) {
    // Entries that have run out have no effect on the decision, so they are swept only once the
    // map has grown past the limit.
    if (until.size() > kKnockPurgeAbove)
        std::erase_if(until, [&](const auto& e) { return e.second <= now; });
    if (auto it = until.find(peer); it != until.end() && it->second > now)
        return false;
    if (waiting >= kMaxKnocksWaiting || gate > now)
        return false;
    until[peer] = now + kKnockPerPeer;
    gate = now + kKnockGate;
    return true;
}

pt_base::Result<Bytes> encode_accept_reply(const std::string& name, const std::string& topic,
                                           std::vector<Signed> certs, std::vector<Signed> offers) {
    msg::JoinReply reply{msg::JoinAccept{name, topic, std::move(certs), std::move(offers)}};
    // Halves the offers from the end until the body fits: ten become five, two, one and then none.
    // With no offers left the body is returned whatever its size, which is why admit measures the
    // bare reply itself.
    for (;;) {
        auto body = msg::to_body(reply);
        if (!body)
            return pt_base::fail(body.error().to_string());
        auto& accept = std::get<msg::JoinAccept>(reply.value);
        // A frame's body, not the whole frame, must fit: the header takes
        // its four bytes of the megabyte.
        if (body->size() <= pt_proto::wire::kMaxBody || accept.offers.empty())
            return std::move(*body);
        accept.offers.resize(accept.offers.size() / 2);
    }
}

std::vector<Signed> signed_offers_for(Core& core, const RoomId& room) {
    // The offers are copied out so that the signing below runs without the state lock.
    std::vector<store::OfferRec> mine = core.state.with([&](core::State& s) {
        std::vector<store::OfferRec> out;
        for (const auto& o : s.persist.offers)
            if (o.mine && o.room == room.bytes)
                out.push_back(o);
        return out;
    });
    std::vector<Signed> out;
    std::size_t total = 0;
    const std::uint64_t now = core.now_ms();
    for (std::size_t i = 0; i < mine.size() && i < kMaxReplyOffers; ++i) {
        const auto& o = mine[i];
        msg::OfferBody body{room, o.id, o.name, o.size, o.root, now};
        auto rec = pt_proto::sign::sign_value(core.secret_key,
                                              pt_proto::sign::RecordKind::OfferBody, body);
        if (!rec)
            continue;
        // Sizes are added before the record is kept, so the offer that would exceed the budget is
        // left out along with all after it. An offer that could not be signed costs no budget,
        // though it still counts towards the number looked at.
        total += rec->body.size() + kReplyOfferOverhead;
        if (total > kReplyOfferBudget)
            break;
        out.push_back(std::move(*rec));
    }
    return out;
}

// Taking the sender out of the table makes the first answer the only one: a second answer, or one
// for a request that has already been closed, finds no entry and does nothing. The send itself
// happens after the table's lock is released.
void answer_join(Core& core, std::uint64_t request, bool accept) {
    std::optional<pt_rt::OneshotSender<bool>> tx;
    {
        auto a = core.rooms.approvals.lock();
        auto it = a->find(request);
        if (it == a->end())
            return;
        tx = std::move(it->second);
        a->erase(it);
    }
    (void)tx->send(accept);
}

// Runs from the cheapest checks to the lasting ones: ownership and ban, existing membership, the
// limits, the secret, the user's answer, and only then the certificate. Each lock is released
// before the next wait, so what was read earlier may be out of date after one; admit therefore
// checks again. An error status ends the request without a denial, while a denial that was
// delivered returns success.
Co<pt_base::Status> on_join_request(std::shared_ptr<Core> core, pt_net::Connection conn,
                                    PeerKey joiner, pt_net::SendStream& send, Bytes body) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto decoded = msg::from_body<msg::JoinRequest>(body);
    // The raw body holds the secret too, so it is wiped before the decode result is looked at,
    // which covers a failed decode as well.
    wipe(body);
    if (!decoded)
        co_return pt_base::fail(decoded.error().to_string());
    msg::JoinRequest req = std::move(*decoded);
    wipe(decoded->secret);  // arrays are copied, not moved
    if (req.nick.size() > msg::kMaxNickBytes)
        co_return pt_base::fail("too large: nick");
    PT_DEBUG(kTarget, "join request", {"peer", short_key(joiner)}, {"request", log_form(req)});
    const RoomId id = req.room;

    struct Seen {
        bool owned = false;
        bool banned = false;
        std::string name, topic;
    };
    // Name and topic are a snapshot: the same values are used to measure the reply in admit and to
    // build it at the end, even if the room is renamed during the wait.
    const Seen seen = core->state.with([&](core::State& s) {
        Seen v;
        if (auto it = s.rooms.find(id); it != s.rooms.end()) {
            v.owned = it->second.owner() == core->public_key;
            v.banned = it->second.is_banned(joiner);
        }
        for (const auto& r : s.persist.rooms)
            if (r.id == id.bytes) {
                v.name = r.name;
                v.topic = r.topic;
                break;
            }
        return v;
    });
    if (!seen.owned) {
        conn::refuse(*core, conn, "join");
        co_return co_await deny(*core, send, DenyReason::UnknownInvite);
    }
    if (seen.banned) {
        conn::refuse(*core, conn, "banned");
        co_return co_await deny(*core, send, DenyReason::Banned);
    }
    // This comes before the secret is matched, so a member asking again neither uses up an invite
    // nor disturbs the user, and is served even when the room is full.
    if (is_member_of(*core, id, joiner)) {
        // Asking again: the current records at once, nothing else.
        adopt_conn(core, ex, joiner, conn);
        auto records = core->state.with([&](core::State& s) {
            auto it = s.rooms.find(id);
            return it == s.rooms.end() ? std::vector<Signed>{} : it->second.export_records();
        });
        auto reply = encode_accept_reply(seen.name, seen.topic, std::move(records),
                                         signed_offers_for(*core, id));
        if (!reply)
            co_return std::unexpected(reply.error());
        auto w = co_await write_reply(*core, send, *reply);
        if (w)
            core::announce(*core, core::MemberAdmitted{id, joiner, true, std::nullopt});
        co_return w;
    }
    // The busy and full checks stand before match_secret on purpose: there a matching invite is
    // erased, and a requester turned away for lack of room should still be able to use it later.
    if (core->rooms.approvals.lock()->size() >= kMaxPendingApprovals)
        co_return co_await deny(*core, send, DenyReason::OwnerBusy);
    const bool full = core->state.with([&](core::State& s) {
        auto it = s.rooms.find(id);
        return it == s.rooms.end() || it->second.members().size() >= room_ns::kMaxRoomMembers;
    });
    if (full) {
        // Only a request the room would otherwise have taken is news.
        const bool asked = core->state.with([&](core::State& s) {
            // Only compares the secret; no invite is used up and no knock limit is touched.
            for (const auto& r : s.persist.rooms) {
                if (r.id != id.bytes)
                    continue;
                for (const auto& i : r.invites)
                    if (pt_proto::ticket::secret_matches(i.secret_hash, req.secret))
                        return true;
                return r.published && pt_proto::dir::knock_matches(r.published->knock, req.secret);
            }
            return false;
        });
        if (asked)
            tell_room_full(*core, id, pt_proto::names::sanitize_nick(req.nick), false);
        co_return co_await deny(*core, send, DenyReason::RoomFull);
    }

    const std::uint64_t now = core->now_unix();
    const Match m = core->state.with([&](core::State& s) {
        auto rec = std::find_if(s.persist.rooms.begin(), s.persist.rooms.end(),
                                [&](const store::RoomRec& r) { return r.id == id.bytes; });
        if (rec == s.persist.rooms.end())
            return Match::vanished;
        return match_secret(*core, *rec, req, joiner, now);
    });
    // The secret has done its work once the match is decided, so it does not stay in memory
    // through the long wait for the user.
    wipe(req.secret);
    switch (m) {
        case Match::vanished:
            co_return pt_base::fail("room vanished");
        case Match::unknown:
            conn::refuse(*core, conn, "join");
            co_return co_await deny(*core, send, DenyReason::UnknownInvite);
        case Match::expired:
            co_return co_await deny(*core, send, DenyReason::InviteExpired);
        case Match::busy:
            co_return co_await deny(*core, send, DenyReason::OwnerBusy);
        case Match::invite:
        case Match::knock:
            break;
    }

    const bool knock = m == Match::knock;
    // Lives until the coroutine ends, so a knock keeps its place not only while the user decides
    // but also until the reply has been written.
    KnockSlot slot;
    if (knock) {
        core->rooms.knock_active.fetch_add(1);
        slot.count = &core->rooms.knock_active;
    } else {
        co_await save_now(core);  // the used invite leaves the disk too
    }
    // A requester who left while the invite was being used up is not asked
    // about: nobody would hear the answer.
    if (conn.close_reason())
        co_return pt_base::fail("the requester went away");
    auto guard = conn::hold_join_request(*core, joiner);
    const std::uint64_t number = core->rooms.next_id.fetch_add(1);
    auto [tx, rx] = pt_rt::oneshot<bool>();
    // The sender must be in the table before the event goes out, as the user's answer may come at
    // once and answer_join would ignore a number it cannot find.
    core->rooms.approvals.lock()->insert_or_assign(number, std::move(tx));
    const std::string nick = pt_proto::names::sanitize_nick(req.nick);
    warn_if_impersonating(*core, joiner, nick);
    core->emit(api::Event::JoinRequest{number, id, nick, pt_proto::ids::fingerprint_string(joiner),
                                       joiner});

    auto answer = co_await detail::bounded(*core, core->clock.now() + kApprovalWait, rx.recv());
    // After a timeout or a stop this removes the sender, so a late answer has no effect and the
    // place among the pending approvals is free again. If answer_join already took the entry,
    // nothing is left to erase.
    core->rooms.approvals.lock()->erase(number);
    // Accepted means all three: the wait finished, a value arrived, and that value was true. A
    // sender that went away without answering therefore counts as a refusal.
    const bool accepted = answer.end == detail::WaitEnd::done && *answer.value && **answer.value;
    PT_INFO(kTarget, "join request decided", {"peer", short_key(joiner)}, {"request", number},
            {"accepted", accepted});
    if (answer.end == detail::WaitEnd::stopping)
        co_return pt_base::fail("shutting down");
    if (!accepted) {
        // Only a timeout needs this event, to tell the interface that the question is closed;
        // after an explicit answer the user has already dealt with it.
        if (answer.end == detail::WaitEnd::timed_out)
            core->emit(api::Event::JoinRequestClosed{number, id});
        // Replaces the per-peer time set when the knock was admitted, counted from now. A question
        // that timed out is treated like a decline here. An invite needs no such pause, as it was
        // used up by the match.
        if (knock)
            (*core->rooms.knock_cooldowns.lock())[joiner] = core->clock.now() + kKnockAfterDecline;
        co_return co_await deny(*core, send, DenyReason::Declined);
    }

    auto adm = admit(*core, id, joiner, seen.name, seen.topic);
    switch (adm.outcome) {
        case Admission::vanished:
            co_return pt_base::fail("room vanished");
        case Admission::declined:
            co_return co_await deny(*core, send, DenyReason::Declined);
        case Admission::banned:
            co_return co_await deny(*core, send, DenyReason::Banned);
        case Admission::full:
            tell_room_full(*core, id, nick, true);
            co_return co_await deny(*core, send, DenyReason::RoomFull);
        case Admission::failed:
            co_return pt_base::fail(adm.error);
        case Admission::admitted:
            break;
    }

    conn::learn_nick(*core, joiner, nick);
    // Someone already among the contacts keeps the existing entry unchanged; only a new peer is
    // added, under the cleaned nick.
    core->state.with([&](core::State& s) {
        auto& contacts = s.persist.contacts;
        const bool known =
            std::any_of(contacts.begin(), contacts.end(),
                        [&](const store::ContactRec& c) { return c.id == joiner.bytes; });
        if (!known)
            contacts.push_back(store::ContactRec{joiner.bytes, nick, false, {}});
    });
    warn_if_impersonating(*core, joiner, nick);
    // The save is awaited before the joiner is answered. In the other order the joiner could hold
    // its certificate before this node had tried to put the membership on disk.
    co_await save_now(core);
    adopt_conn(core, ex, joiner, conn);
    conn::reachable_again(*core, joiner);
    peers_changed(*core);

    // The records are the ones admit measured, with the same name and topic, so at worst the
    // offers are cut until the body fits.
    auto reply = encode_accept_reply(seen.name, seen.topic, std::move(adm.records),
                                     signed_offers_for(*core, id));
    if (!reply)
        co_return std::unexpected(reply.error());
    // The greeting goes out before the reply, so the joiner, which holds
    // it until the room is stored, can name this node from its first look
    // at the room.
    if (auto live = live_conn(*core, joiner))
        if (auto h = co_await send_hello(core, std::move(*live)); !h)
            PT_DEBUG(kTarget, "hello failed: " + h.error().message(), {"peer", short_key(joiner)});
    // The member stays admitted even if the reply is lost, since admit has already stored the
    // room. Asking again then takes the path for existing members and gets the records without
    // another approval.
    if (auto w = co_await write_reply(*core, send, *reply); !w)
        co_return w;
    // The room update, with the new member online, is what the interface
    // announces the arrival by, as it does for every other member's view.
    emit_room_updated(*core, id);
    push_sync_soon(*core, id);
    core::announce(*core, core::MemberAdmitted{id, joiner, false, live_conn(*core, joiner)});
    co_return pt_base::Status{};
}

}  // namespace pt_node::rooms
