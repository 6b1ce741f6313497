/*
 * Builds, signs and sends the records that tie a name to a room of this node, then renews or
 * releases them. cmd_publish, cmd_unpublish and dir_refresh each hold core->dir.lock to their end,
 * so they do not interleave their sequence numbers. State is copied out or written back in short
 * state.with calls, not held across a network wait. All three send through
 * put_record_recover_stale, which may repeat put_record once with a higher number; publish and
 * refresh save the number finally used. refresh_task drives dir_refresh by timer and wake-up.
 */
#include "dir_client/publish.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "dir_client/dir_state.hpp"
#include "log.hpp"
#include "names.hpp"
#include "rooms/rooms.hpp"
#include "select.hpp"
#include "sign.hpp"
#include "time.hpp"

namespace pt_node::dir_client {

namespace {

constexpr std::string_view kTarget = "pt_node::dir_client";

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so they are not counted and the cut
        // cannot fall inside one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // For n = 2 and "aéb", a and é start at bytes 0 and 1, and b at byte 3 finds the count
        // already 2, so the text is cut to 3 bytes, "aé".
        if (chars++ == n) {
            text.resize(i);
            break;
        }
    }
    return text;
}

std::string shown(std::string_view name) {
    return pt_proto::names::display_safe(name, kNameShown);
}

// A name's key, or none for a name that name_key refuses.
std::optional<std::string> key_or_none(std::string_view name) {
    auto k = pt_proto::dir::name_key(name);
    if (!k)
        return std::nullopt;
    return std::move(*k);
}

// The room's current owner is this node.
bool owns(const core::State& s, const api::RoomId& room, const core::PeerKey& me) {
    // Ownership comes from the live rooms, not from the saved ones; a room absent from the live
    // map counts as not owned.
    auto it = s.rooms.find(room);
    return it != s.rooms.end() && it->second.owner() == me;
}

// The pointer leads into the saved vector and is good only inside the state.with call that
// obtained it. Callers look the room up again after each wait, as it may have moved or gone.
store::RoomRec* saved_room(core::State& s, const api::RoomId& room) {
    for (auto& r : s.persist.rooms)
        if (r.id == room.bytes)
            return &r;
    return nullptr;
}

// What publishing needs of the state, copied under the lock.
struct PublishPlan {
    Knock knock{};
    std::uint64_t seq = 0;
    // Empty when the room is not published yet, in which case cmd_publish has no earlier name to
    // compare with.
    std::optional<std::string> old_label;
};

}  // namespace

// The result exceeds the last number even if the clock went back: now 1000 with 400 gives 1000,
// now 1000 with 1500 gives 1501. At the largest value it stays put, since adding one would wrap to
// 0.
std::uint64_t next_seq(std::uint64_t now_ms, std::uint64_t seq) {
    const std::uint64_t bumped = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
    return std::max(now_ms, bumped);
}

// For Invalid the bare phrase is enough for the user; other kinds keep their full text.
std::string name_problem(const pt_proto::ProtoError& e) {
    if (e.kind() == pt_proto::ProtoError::Kind::Invalid)
        return std::string(e.phrase());
    return e.to_string();
}

std::string no_way_to_reach(const std::vector<pt_net::RelayStatus>& relays, bool relay_only) {
    std::string text =
        "I have neither a relay nor an address to publish, so nobody could reach you by this "
        "name.";
    // The first configured relay decides the advice, as both branches return. The general hint to
    // set a relay is reached only when none is configured.
    for (const auto& r : relays) {
        if (!r.configured)
            continue;
        if (!r.error.empty())
            return text + " Your relay " + r.url + ": " + r.error + ".";
        return text + " Your relay " + r.url +
               " has not answered yet; /netcheck shows how it stands.";
    }
    return text + " Set your group's relay with /relay <url> and restart Plumtrove" +
           (relay_only ? " (relay-only mode keeps your direct addresses to yourself)." : ".");
}

pt_base::Result<std::vector<std::string>> publish_hints(
    const pt_net::OwnAddr& own, const std::vector<pt_net::SocketAddr>& bound,
    const std::vector<pt_net::RelayStatus>& relays, bool offline, bool relay_only) {
    auto hints = rooms::reach_hints(own, bound, offline, relay_only);
    // An empty list is an error only when online; in offline mode it is passed on and the record
    // goes out without hints.
    if (hints.empty() && !offline)
        return pt_base::fail(no_way_to_reach(relays, relay_only));
    return hints;
}

pt_base::Result<std::vector<std::string>> public_hints(Core& core) {
    return publish_hints(core.endpoint.own_addr(), core.endpoint.bound_sockets(),
                         core.endpoint.relay_status(), core.offline, core.relay_only);
}

// The arguments are taken by value because the coroutine uses them across waits. A success means
// merely that the server replied; the caller must still look at which kind of reply it is.
Co<pt_base::Result<DirReply>> put_record(std::shared_ptr<Core> core, ServerTicket server,
                                         api::RoomId room, Knock knock, std::string name,
                                         std::uint64_t seq, bool listed, bool release) {
    // The topic is read anew for each record, so a renewal carries the current one. A room no
    // longer saved gives an empty topic.
    std::string topic = core->state.with([&](core::State& s) {
        auto* rec = saved_room(s, room);
        return rec ? rec->topic : std::string();
    });
    // first_chars holds the cleaned text to the limit in characters, not bytes, without splitting
    // one.
    topic = first_chars(pt_proto::names::display_safe(topic, kTopicLimit), kTopicLimit);
    const std::uint64_t issued = core->now_unix();
    std::vector<std::string> hints;
    // A release gives nobody a way in, so it needs no hints. Asking for them would stop a node
    // without a usable address from giving up its name.
    if (!release) {
        auto h = public_hints(*core);
        if (!h)
            co_return std::unexpected(std::move(h.error()));
        hints = std::move(*h);
    }
    // `issued` is read from the clock once and used for both times, so a release has them exactly
    // equal, which is the mark open_for tests for.
    pt_proto::dir::RoomRecord record{.name = std::move(name),
                                     .room = room,
                                     .owner = core->public_key,
                                     .seq = seq,
                                     .issued = issued,
                                     .expires = release ? issued : issued + kRecordLifetimeSecs,
                                     .listed = listed,
                                     .topic = std::move(topic),
                                     .knock = knock,
                                     .hints = std::move(hints)};
    // Signing comes last because the signature covers the record's contents; a new sequence number
    // therefore needs a whole new put_record, not an edit.
    auto signed_rec = pt_proto::sign::sign_value(core->secret_key,
                                                 pt_proto::sign::RecordKind::RoomRecord, record);
    if (!signed_rec)
        co_return pt_base::fail(signed_rec.error().to_string());
    DirRequest put{DirRequest::Put{std::move(*signed_rec)}};
    co_return co_await dir_call(core, std::move(server), std::move(put));
}

// Returns the reply together with the number it belongs to. The two can differ from what the
// caller asked for, and a caller that saves the publication must keep the returned number or its
// next one may be stale again.
Co<pt_base::Result<std::pair<DirReply, std::uint64_t>>> put_record_recover_stale(
    std::shared_ptr<Core> core, ServerTicket server, api::RoomId room, Knock knock,
    std::string name, std::uint64_t seq, bool listed, bool release) {
    using Out = std::pair<DirReply, std::uint64_t>;
    // Server and name are passed as copies here because the look-up and the second attempt still
    // need them.
    auto first = co_await put_record(core, server, room, knock, name, seq, listed, release);
    if (!first)
        co_return std::unexpected(std::move(first.error()));
    const auto* err = std::get_if<DirReply::Err>(&first->value);
    if (!err || err->error != DirError::Stale)
        co_return Out{std::move(*first), seq};

    // The server holds a record at least as new: when it is this node's own
    // (a sequence number lost with an older state), continue after it.
    DirRequest resolve{DirRequest::Resolve{name}};
    auto found = co_await dir_call(core, server, std::move(resolve));
    if (found) {
        if (const auto* rec = std::get_if<DirReply::Record>(&found->value)) {
            auto opened = pt_proto::dir::open_record(rec->record, core->now_unix());
            // Recovery needs a record that opens and is this node's own, since outbidding another
            // owner's number would not make the name ours. The largest number is excluded because
            // adding one would wrap. If 1000 was refused and the server holds 1500, the next
            // attempt uses 1501.
            if (opened && opened->owner == core->public_key &&
                opened->seq != std::numeric_limits<std::uint64_t>::max() && opened->seq >= seq) {
                const std::uint64_t again = opened->seq + 1;
                // There is one repeat and no loop: its reply is returned as it is, even if it is
                // Stale again.
                auto second = co_await put_record(core, std::move(server), room, knock,
                                                  std::move(name), again, listed, release);
                if (!second)
                    co_return std::unexpected(std::move(second.error()));
                co_return Out{std::move(*second), again};
            }
        }
    }
    // When the look-up fails or shows a record that cannot be continued, the caller gets the first
    // refusal with the number it tried.
    co_return Out{std::move(*first), seq};
}

namespace {

// The words for a refused record: a record refused as bad or expired is
// most often one dated by a clock that is wrong, so the server's clock is
// asked for and, when the two differ by more than kClockWarnSecs, named.
Co<std::string> refused_record_text(std::shared_ptr<Core> core, const ServerTicket& server,
                                    DirError e) {
    // Other refusals do not depend on the time, so they skip the extra request.
    if (e != DirError::Invalid && e != DirError::Expired)
        co_return dir_error_text(e);
    DirRequest ask_info{DirRequest::Info{}};
    auto info = co_await dir_call(core, server, std::move(ask_info));
    const auto* ready = info ? std::get_if<DirReply::Info>(&info->value) : nullptr;
    const std::uint64_t now = core->now_unix();
    // The smaller time is taken from the larger because unsigned subtraction would otherwise wrap
    // to a huge gap. Without an Info reply there is nothing to compare, and the plain refusal text
    // is used.
    if (!ready ||
        (ready->now_unix > now ? ready->now_unix - now : now - ready->now_unix) <= kClockWarnSecs)
        co_return dir_error_text(e);
    const bool ahead = now > ready->now_unix;
    // With this computer at 10000 and the server at 9400, `ahead` is true, the gap is 600 seconds,
    // and 600000 milliseconds go to clock_gap_text.
    const std::uint64_t gap = ahead ? now - ready->now_unix : ready->now_unix - now;
    co_return "the server refused the record, as the clocks of this computer and the server "
              "differ by " +
        rooms::clock_gap_text(gap * 1000) + " (this computer's is " +
        (ahead ? "ahead" : "behind") + "): set this computer's clock right and publish again";
}

}  // namespace

// Works in three steps: copy what is needed from the state, talk to the server, then write the
// result back. The saved publication changes only after the server has stored the record, so a
// refusal leaves the earlier one as it was.
Co<pt_base::Status> cmd_publish(std::shared_ptr<Core> core, api::RoomId room, std::string name,
                                bool listed) {
    // Held until the coroutine returns, network waits included. Without it a refresh could send
    // its own number for this room between the plan and the save.
    auto held = co_await core->dir.lock.lock();
    auto server = server_ticket(*core);
    if (!server)
        co_return std::unexpected(std::move(server.error()));
    auto key = pt_proto::dir::name_key(name);
    if (!key)
        co_return pt_base::fail(name_problem(key.error()));

    const std::uint64_t now_ms = core->now_ms();
    // The lambda cannot end the coroutine, so it leaves its reason here and the check after it
    // does.
    std::optional<std::string> refusal;
    PublishPlan plan;
    core->state.with([&](core::State& s) {
        if (!owns(s, room, core->public_key)) {
            refusal = "only the room owner can publish it";
            return;
        }
        auto* rec = saved_room(s, room);
        if (!rec) {
            refusal = "unknown room";
            return;
        }
        if (rec->published) {
            // Publishing again keeps the knock value, since people who already looked the name up
            // hold it as their join secret.
            plan.knock = rec->published->knock;
            plan.seq = next_seq(now_ms, rec->published->seq);
            plan.old_label = rec->published->label;
        } else {
            // A first publication gets a fresh random value from libsodium. cmd_unpublish discards
            // the old number, so the clock is the starting point here; if the server still holds a
            // higher one, the stale recovery continues from it.
            randombytes_buf(plan.knock.data(), plan.knock.size());
            plan.seq = now_ms;
        }
    });
    if (refusal)
        co_return pt_base::fail(std::move(*refusal));
    // Keys are compared, so a new spelling with the same key may replace the old label. An old
    // label without a key yields none, which equals no key, and is refused as a different name.
    if (plan.old_label && key_or_none(*plan.old_label) != std::optional<std::string>(*key))
        co_return pt_base::fail("this room is already published as \"" + *plan.old_label +
                                "\". Use /unpublish first, then publish it under the new name.");

    // The hints are read from the endpoint while the record is built, so it gets time to learn its
    // addresses first. The result is ignored because put_record reports the lack of any hint
    // itself.
    if (!core->offline)
        (void)co_await core->endpoint.wait_online(kOnlineWait);

    auto put = co_await put_record_recover_stale(core, *server, room, plan.knock, name, plan.seq,
                                                 listed, false);
    if (!put)
        co_return std::unexpected(std::move(put.error()));
    auto& [reply, used_seq] = *put;
    if (const auto* err = std::get_if<DirReply::Err>(&reply.value))
        co_return pt_base::fail(co_await refused_record_text(core, *server, err->error));
    const auto* stored = std::get_if<DirReply::Stored>(&reply.value);
    if (!stored)
        co_return pt_base::fail(std::string(kUnexpected));

    // The state was unlocked during the request, so the room is looked up again and nothing is
    // written if it has gone. The server is stored too, because refresh and unpublish later
    // compare it with the configured one.
    core->state.with([&](core::State& s) {
        if (auto* rec = saved_room(s, room))
            rec->published = store::PubRec{.label = name,
                                           .listed = listed,
                                           .knock = plan.knock,
                                           .seq = used_seq,
                                           .server = server->server.bytes};
    });
    co_await save_state(core);
    dir_status(*core);
    const std::uint64_t now = core->now_unix();
    // The comparison guards the unsigned subtraction when the server's time is already past.
    // Division rounds down: 2591999 seconds left is reported as 29 days.
    const std::uint64_t days = stored->until_unix > now ? (stored->until_unix - now) / 86400 : 0;
    const std::string safe = shown(name);
    core->sys(room, api::kNoticeInfo,
              "Published as \"" + safe + "\"" + (listed ? " and listed" : "") +
                  ". Friends can now type /join " + safe +
                  " (you must approve them). It stays for " + std::to_string(days) +
                  " days and is renewed while you are online.");
    co_return pt_base::Status{};
}

// Drops the publication locally first and tells the server second. An unreachable server therefore
// cannot keep the room published here, and dir_refresh no longer finds it to renew.
Co<pt_base::Status> cmd_unpublish(std::shared_ptr<Core> core, api::RoomId room) {
    auto held = co_await core->dir.lock.lock();
    const std::uint64_t now_ms = core->now_ms();
    std::optional<std::string> refusal;
    store::PubRec pub;
    core->state.with([&](core::State& s) {
        auto* rec = saved_room(s, room);
        if (!rec) {
            refusal = "unknown room";
            return;
        }
        if (!rec->published) {
            refusal = "this room is not published";
            return;
        }
        // A full copy is taken because the saved record is cleared before the request, which still
        // needs its label, knock value and number.
        pub = *rec->published;
    });
    if (refusal)
        co_return pt_base::fail(std::move(*refusal));
    // The release has to be newer than the record it replaces, or the server would treat it as
    // stale.
    const std::uint64_t seq = next_seq(now_ms, pub.seq);

    core->state.with([&](core::State& s) {
        if (auto* rec = saved_room(s, room))
            rec->published.reset();
    });
    co_await save_state(core);
    dir_status(*core);

    // From here on the name is gone locally whatever the server says.
    bool told = false;
    // The release goes only to the server that holds the publication; a record saved without a
    // server is assumed to be on the configured one. After a change of server nothing is sent and
    // the warning below is shown.
    if (auto server = server_ticket(*core);
        server && (!pub.server || *pub.server == server->server.bytes)) {
        auto put = co_await put_record_recover_stale(core, *server, room, pub.knock, pub.label, seq,
                                                     pub.listed, true);
        // Anything but Released counts as not told, including an Err reply that arrived properly.
        told = put && std::holds_alternative<DirReply::Released>(put->first.value);
    }
    const std::string label = "\"" + shown(pub.label) + "\"";
    if (told)
        core->sys(room, api::kNoticeInfo,
                  label + " is no longer published; the name is free again.");
    else
        core->sys(room, api::kNoticeWarning,
                  label +
                      " is no longer accepting requests, but the server could not be told; its "
                      "listing disappears by itself within 30 days.");
    co_return pt_base::Status{};
}

// Returns false when a renewal should be tried again sooner. Having no usable server counts as
// success, so the task does not go into its short retry waits for it.
Co<bool> dir_refresh(std::shared_ptr<Core> core) {
    auto held = co_await core->dir.lock.lock();
    auto server = server_ticket(*core);
    if (!server)
        co_return true;

    struct Entry {
        api::RoomId room;
        store::PubRec pub;
        bool owned = false;
    };
    // Copies are made because the loop below waits on the network, and the rooms may change
    // meanwhile.
    std::vector<Entry> entries;
    core->state.with([&](core::State& s) {
        for (const auto& rec : s.persist.rooms)
            if (rec.published) {
                const api::RoomId id{rec.id};
                entries.push_back({id, *rec.published, owns(s, id, core->public_key)});
            }
    });

    bool ok = true;
    for (auto& e : entries) {
        // A publication on another server is left alone and is not a failure; it stays saved and
        // is considered again if that server is configured once more.
        if (e.pub.server && *e.pub.server != server->server.bytes)
            continue;
        // After a transfer the room's name is its new owner's to claim:
        // renewing it would keep sending joiners to this node.
        if (!e.owned)
            continue;
        const std::uint64_t seq = next_seq(core->now_ms(), e.pub.seq);
        auto put = co_await put_record_recover_stale(core, *server, e.room, e.pub.knock,
                                                     e.pub.label, seq, e.pub.listed, false);
        // One failed room does not stop the others; it just makes the whole round report false.
        if (!put) {
            ok = false;
            const std::string what =
                "directory refresh failed (will retry): " + put.error().message();
            PT_DEBUG(kTarget, what);
            continue;
        }
        const auto& [reply, used_seq] = *put;
        if (std::holds_alternative<DirReply::Stored>(reply.value)) {
            // Only the number is updated, and only if the room is still published. used_seq is
            // saved instead of seq because the stale recovery may have gone past it. Saving per
            // room keeps finished renewals if a later one is interrupted.
            core->state.with([&](core::State& s) {
                if (auto* rec = saved_room(s, e.room); rec && rec->published)
                    rec->published->seq = used_seq;
            });
            co_await save_state(core);
            continue;
        }
        // A lost name is final, so the publication is dropped and `ok` stays true: retrying sooner
        // could not win it back.
        if (const auto* err = std::get_if<DirReply::Err>(&reply.value);
            err && err->error == DirError::NameTaken) {
            core->sys(e.room, api::kNoticeWarning,
                      "The name \"" + shown(e.pub.label) +
                          "\" now belongs to someone else on the server (yours expired while you "
                          "were away). Publish under another name.");
            core->state.with([&](core::State& s) {
                if (auto* rec = saved_room(s, e.room))
                    rec->published.reset();
            });
            co_await save_state(core);
            dir_status(*core);
            continue;
        }
        // Any other reply leaves the publication saved and asks for a retry.
        ok = false;
        const std::string what = "directory refresh: " + reply_debug(reply);
        PT_DEBUG(kTarget, what);
    }
    co_return ok;
}

// Consecutive failures wait 1, 5 and then 30 minutes; from the fourth on the normal interval
// applies, so a server that stays away is not asked often.
pt_rt::Duration refresh_wait(std::uint32_t failures) {
    switch (failures) {
        case 0:
            return kRefreshEvery;
        case 1:
            return std::chrono::seconds(60);
        case 2:
            return std::chrono::seconds(300);
        case 3:
            return std::chrono::seconds(1800);
        default:
            return kRefreshEvery;
    }
}

Co<void> refresh_task(std::shared_ptr<Core> core, pt_rt::WatchReceiver<bool> shutdown) {
    pt_rt::Duration wait = kFirstRefresh;
    std::uint32_t failures = 0;
    for (;;) {
        // Index 0 is the timer, 1 a wake-up and 2 the shutdown; the tests below depend on this
        // order of arguments.
        auto woke = co_await pt_rt::select(pt_rt::after(wait, core->clock),
                                           core->dir.notify.on_notified(), shutdown.on_changed());
        if (woke.index() == 2)
            co_return;
        // A wake-up pauses before the refresh, so changes that follow closely are already in the
        // state when it is read. Shutdown is watched during this pause too, but not by this loop
        // while dir_refresh runs.
        if (woke.index() == 1) {
            auto pause = co_await pt_rt::select(pt_rt::after(kAfterWakeUp, core->clock),
                                                shutdown.on_changed());
            if (pause.index() == 1)
                co_return;
        }
        if (co_await dir_refresh(core)) {
            failures = 0;
        } else if (failures < std::numeric_limits<std::uint32_t>::max()) {
            // The bound keeps the count from wrapping to 0, which would start the short waits over
            // again.
            ++failures;
        }
        wait = refresh_wait(failures);
    }
}

}  // namespace pt_node::dir_client
