// Room chat: a line is signed once, shown at once and pushed by its author
// to every member; nobody stores or relays it.
#include "rooms/chat.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/newcomer.hpp"
#include "conn/peers.hpp"
#include "conn/within.hpp"
#include "ids.hpp"
#include "log.hpp"
#include "names.hpp"
#include "rooms/message_text.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "semaphore.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

constexpr std::string_view kTarget = "pt_node::rooms";
using pt_proto::msg::ChatBody;
using pt_proto::msg::ChatKind;
constexpr auto kChatKind = static_cast<std::uint16_t>(pt_proto::FrameKind::Chat);
const std::string kNoTopicRight = "only the room owner or an admin can change the topic";

store::RoomRec* room_rec(core::State& s, const RoomId& room) {
    for (auto& r : s.persist.rooms)
        if (r.id == room.bytes)
            return &r;
    return nullptr;
}

// Stores a topic in the room record; true when this node owns the room and
// has it published (the directory's copy then needs the new topic).
bool store_topic(Core& core, const RoomId& room, const std::string& text) {
    return core.state.with([&](core::State& s) {
        auto* rec = room_rec(s, room);
        if (!rec)
            return false;
        rec->topic = pt_proto::names::display_safe(text, kMaxRoomTopicClusters);
        auto it = s.rooms.find(room);
        return it != s.rooms.end() && it->second.owner() == core.public_key &&
               rec->published.has_value();
    });
}

Co<void> save_now(std::shared_ptr<Core> core) {
    auto save = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(save));
}

// The next chat clock of the room: millisecond times while the wall clock
// moves forward, and never a value used before even when it steps back.
// True in `unsaved` when state.json does not yet hold a mark at or above
// it: the room's mark is then reserved kChatMarkAhead further, and the
// line must wait for a save, since after a crash the counter would go on
// from the saved mark and receivers drop lines far below what they saw.
std::uint64_t next_clock(Core& core, core::State& s, store::RoomRec& rec, const RoomId& room,
                         bool& unsaved) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t clock = std::max(core.now_ms(), rec.my_seq == max ? max : rec.my_seq + 1);
    rec.my_seq = clock;
    ChatMark& mark = s.chat_marks[room];
    unsaved = clock > mark.saved;
    if (clock > mark.reserved)
        mark.reserved = clock > max - kChatMarkAhead ? max : clock + kChatMarkAhead;
    return clock;
}

// Saves the state, then wakes the directory refresh when the topic of a
// published room this node owns changed.
Co<void> save_and_kick(std::shared_ptr<Core> core, bool republish) {
    co_await save_now(core);
    if (republish)
        core::announce(*core, core::PublishedChanged{});
}

// One delivery; true when the frame went out on a connection on which the
// member greeted this node: its transport acknowledges a line whether or not
// the member takes it, and it takes lines only from room-mates, whom alone
// it greets. Members without a live connection wait for a permit first and
// are checked again then.
Co<bool> deliver(std::shared_ptr<Core> core, RoomId room, PeerKey member,
                 std::shared_ptr<const Bytes> frame, std::shared_ptr<pt_rt::Semaphore> permits) {
    std::optional<pt_rt::Permit> permit;
    if (permits) {
        permit = co_await permits->acquire();
        if (core->stopping.load() || !is_member_of(*core, room, core->public_key) ||
            !is_member_of(*core, room, member))
            co_return true;
    }
    auto r = co_await send_uni_via(core, member, kChatKind, *frame);
    if (!r) {
        PT_DEBUG(kTarget, "chat delivery failed", {"peer", short_key(member)},
                 {"error", r.error().message()});
        co_return false;
    }
    if (!co_await until_greeted(core, member, *r)) {
        PT_DEBUG(kTarget, "chat delivery failed", {"peer", short_key(member)},
                 {"error", "the member does not take this node for a room-mate"});
        co_return false;
    }
    co_return true;
}

// Sends to `live` and `others` and tells the user which members missed
// the line: those whose send failed and those in `skipped`, left out
// because a dial to them failed a moment ago.
Co<void> fan_out(std::shared_ptr<Core> core, RoomId room, std::vector<PeerKey> live,
                 std::vector<PeerKey> others, std::vector<PeerKey> skipped,
                 std::shared_ptr<const Bytes> frame) {
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    std::vector<std::pair<PeerKey, pt_rt::Task<bool>>> sends;
    for (const auto& m : live)
        sends.emplace_back(m, pt_rt::spawn(ex, deliver(core, room, m, frame, nullptr)));
    if (!others.empty()) {
        auto permits = std::make_shared<pt_rt::Semaphore>(kChatOfflinePermits);
        for (const auto& m : others)
            sends.emplace_back(m, pt_rt::spawn(ex, deliver(core, room, m, frame, permits)));
    }
    std::vector<std::string> missed;
    for (auto& [member, task] : sends) {
        auto ok = co_await task.join();
        if (!ok || !*ok)
            missed.push_back(
                pt_proto::names::display_safe(core->nick_of(member), kMaxNoticeNickClusters));
    }
    for (const auto& member : skipped)
        if (is_member_of(*core, room, member))
            missed.push_back(
                pt_proto::names::display_safe(core->nick_of(member), kMaxNoticeNickClusters));
    if (missed.empty() || !is_member_of(*core, room, core->public_key))
        co_return;
    std::sort(missed.begin(), missed.end());
    std::string list;
    for (const auto& n : missed)
        list += (list.empty() ? "" : ", ") + n;
    core->sys(room, api::kNoticeWarning, "Not delivered to " + list + " (probably offline).");
}

}  // namespace

Co<pt_base::Status> say(std::shared_ptr<Core> core, RoomId room, ChatKind kind, std::string typed) {
    auto cleaned = message_text(typed);
    if (!cleaned)
        co_return pt_base::fail(cleaned.error());
    if (cleaned->empty())
        co_return pt_base::Status{};
    const std::string text = std::move(*cleaned);

    struct Taken {
        std::vector<PeerKey> members;
        bool moderator = false;
        std::uint64_t clock = 0;
        bool unsaved = false;
    };
    std::optional<std::string> refusal;
    Taken t = core->state.with([&](core::State& s) {
        Taken out;
        auto it = s.rooms.find(room);
        if (it == s.rooms.end()) {
            refusal = "you are not in that room";
            return out;
        }
        out.members = it->second.members();
        out.moderator = it->second.can_moderate(core->public_key);
        auto* rec = room_rec(s, room);
        if (!rec) {
            refusal = "unknown room";
            return out;
        }
        out.clock = next_clock(*core, s, *rec, room, out.unsaved);
        return out;
    });
    if (refusal)
        co_return pt_base::fail(*refusal);

    if (kind == ChatKind::Topic) {
        if (!t.moderator)
            co_return pt_base::fail(kNoTopicRight);
        const bool republish = store_topic(*core, room, text);
        co_await save_now(core);
        if (republish)
            core::announce(*core, core::PublishedChanged{});
    }

    const ChatBody body{room, t.clock, core->now_ms(), kind, text};
    auto rec =
        pt_proto::sign::sign_value(core->secret_key, pt_proto::sign::RecordKind::ChatBody, body);
    if (!rec)
        co_return pt_base::fail(rec.error().to_string());
    auto encoded = pt_proto::msg::to_body(*rec);
    if (!encoded)
        co_return pt_base::fail(encoded.error().to_string());
    auto frame = std::make_shared<const Bytes>(std::move(*encoded));

    // The user's own line is drawn from this event alone, at once: the
    // client shows what was signed and sent, never a line the node refused.
    core->emit(api::Event::Chat{room, core->public_key, core->nick_of(core->public_key),
                                pt_proto::ids::peer_tag(core->public_key), text, kind, body.sent});
    if (kind == ChatKind::Topic)
        emit_room_updated(*core, room);
    // The clock's mark is saved before the line leaves this node. A save
    // that fails (a full disk) is retried by the state saver; the line still
    // goes, as it would have before the crash it guards against.
    if (t.unsaved && kind != ChatKind::Topic)
        co_await save_now(core);

    // A member whose dial failed lately is not dialled again for every line
    // (each such dial may take the whole dial limit), but it is named in
    // the notice like one whose send fails: no line goes missing unseen.
    std::vector<PeerKey> live, others, skipped;
    const auto now = core->clock.now();
    for (const auto& m : t.members) {
        if (m == core->public_key)
            continue;
        if (live_conn(*core, m)) {
            live.push_back(m);
            continue;
        }
        const auto failed = conn::last_dial_failure(*core, m);
        const bool quiet = failed && now - *failed <= kChatQuietAfterFailedDial;
        (quiet ? skipped : others).push_back(m);
    }
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    pt_rt::spawn_detached(
        ex, fan_out(core, room, std::move(live), std::move(others), std::move(skipped), frame));
    co_return pt_base::Status{};
}

bool admit_chat_clock(Core& core, const RoomId& room, const PeerKey& sender, std::uint64_t clock) {
    auto seen = core.rooms.seen_clocks.lock();
    auto& e = (*seen)[{room, sender}];
    if (e.recent.contains(clock))
        return false;
    const std::uint64_t reach =
        clock > UINT64_MAX - kChatWindowMs ? UINT64_MAX : clock + kChatWindowMs;
    if (reach <= e.highest)
        return false;  // too old
    const std::uint64_t m = std::max(e.highest, clock);
    const std::uint64_t floor = m > kChatWindowMs ? m - kChatWindowMs : 0;
    std::erase_if(e.recent, [&](std::uint64_t c) { return c < floor; });
    if (e.recent.size() >= kMaxSeenClocks)
        return false;
    e.recent.insert(clock);
    e.highest = m;
    return true;
}

pt_base::Status on_event(Core& core, const PeerKey& sender, const ChatBody& line) {
    // A line comes as it is sent, dated by its sender's wall clock.
    core.rooms.clock_ahead.lock()->insert_or_assign(sender,
                                                    clock_ahead_ms(line.sent, core.now_ms()));
    if (line.kind == ChatKind::Topic) {
        const bool allowed = core.state.with([&](core::State& s) {
            auto it = s.rooms.find(line.room);
            return it != s.rooms.end() && it->second.can_moderate(sender);
        });
        if (!allowed)
            return pt_base::fail(kNoTopicRight);
        const bool republish = store_topic(core, line.room, line.text);
        spawn_task(core, [republish](std::shared_ptr<Core> c) {
            return save_and_kick(std::move(c), republish);
        });
    }
    core.emit(api::Event::Chat{
        line.room, sender, core.nick_of(sender), pt_proto::ids::peer_tag(sender),
        pt_proto::names::display_safe(line.text, kMaxMessageClusters), line.kind, line.sent});
    if (line.kind == ChatKind::Topic)
        emit_room_updated(core, line.room);
    return pt_base::Status{};
}

}  // namespace pt_node::rooms
