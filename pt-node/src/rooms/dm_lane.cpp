// The sending side of private messages: one lane per peer, one message in
// flight at a time, each sent as one request answered by one DmAck.
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/peers.hpp"
#include "conn/within.hpp"
#include "ids.hpp"
#include "log.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/message_text.hpp"
#include "rooms/rooms_state.hpp"
#include "wire.hpp"

namespace pt_node::rooms::dm {

namespace {

// Queues private messages and delivers them in order, each peer's apart from the others'.
// enqueue_dm shows a message as pending, puts it in the peer's lane and says whether lane_task
// must be started. lane_task takes messages from the front, hands each to deliver without holding
// the lanes' lock, and reports the outcome under the same local id. The last accepted number goes
// into deliver and comes back with its result. At shutdown fail_pending_dms fails whatever is
// still queued.
constexpr std::string_view kTarget = "pt_node::dm";
using conn::Co;
using pt_proto::msg::DmAck;
using pt_proto::msg::DmBody;
using pt_proto::msg::DmRefusal;
using pt_proto::msg::DmStatus;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// A WrongNumber above this leaves no room for a next number.
constexpr std::uint64_t kLargestUsableLast = kMaxU64 - 2;
// The first send and one more under a corrected number. Only a WrongNumber answer leads to the
// second; other failures end the delivery at once.
constexpr int kAttempts = 2;

const std::string kClosingText = "Plumtrove was closing: this message was not sent.";

// Stays at the maximum instead of wrapping to 0, which could not be above any number the peer has
// accepted.
std::uint64_t next_after(std::uint64_t n) {
    return n == kMaxU64 ? kMaxU64 : n + 1;
}

// What delivering one message gave: "delivered" is an empty failure.
struct Delivery {
    std::optional<std::string> failure;
    std::uint64_t last = 0;  // the lane's last number after the delivery
};

// The sending half lives only in this coroutine, so it is finished here before the receiving half
// is handed on to read_answer. The frame body is taken by value so that it outlasts the write.
Co<pt_base::Result<pt_net::RecvStream>> send_request(pt_net::Connection conn,
                                                     core::Bytes frame_body) {
    auto bi = co_await conn.open_bi();
    if (!bi)
        co_return std::unexpected(bi.error());
    auto& [send, recv] = *bi;
    if (auto w = co_await conn::io::write_frame(
            send, static_cast<std::uint16_t>(pt_proto::FrameKind::Dm), frame_body);
        !w)
        co_return std::unexpected(w.error());
    // The whole request is out. The peer answers once it has read it and
    // drops the stream's rest, which may stop this side before its end is
    // queued here: the answer is then on its way, and it decides.
    if (auto f = send.finish(); !f && f.error().kind != pt_net::StreamError::stopped)
        co_return pt_base::fail(f.error().text());
    co_return std::move(recv);
}

// Holds the stream by value, since the read works on a reference to it. The time limit comes from
// deliver, which runs this within kDmAnswerLimit.
Co<pt_base::Result<conn::io::Frame>> read_answer(pt_net::RecvStream recv) {
    co_return co_await conn::io::detail::read_frame_unlimited(recv);
}

Co<pt_base::Result<pt_net::Connection>> dial(std::shared_ptr<Core> core, PeerKey peer) {
    co_return co_await conn::ensure_conn(std::move(core), peer);
}

// Each failure gives `last` back unchanged; only an accepted message moves it to the number sent.
// `msg` is a reference, so the caller must keep the message alive until this ends, as lane_task
// does with `next`.
Co<Delivery> deliver(std::shared_ptr<Core> core, PeerKey peer, const PendingDm& msg,
                     std::uint64_t last) {
    const std::string nick = core->nick_of(peer);
    const std::string offline =
        nick +
        " is offline or unreachable right now. Private messages are delivered only while you are "
        "both online, and nothing was stored: send it again later.";
    auto fail = [&](std::string text) { return Delivery{std::move(text), last}; };
    // Checked again although enqueue_dm did so, because membership can change while the message
    // waits in the queue.
    if (!shares_room_with(*core, peer))
        co_return fail("You no longer share a room with " + nick + ".");
    // A peer that just failed to answer a dial is not dialled again for 15 seconds. Without this a
    // full queue of 50 could spend 10 seconds on each message, over eight minutes in all.
    const auto failed = conn::last_dial_failure(*core, peer);
    const bool failed_lately = failed && core->clock.now() - *failed < kDmOfflineWindow;
    if (failed_lately)
        co_return fail(offline);

    // The clock keeps numbers rising even when the lane starts again from 0. Within one
    // millisecond the counter takes over: with `last` 5000 and the clock at 5000, the number is
    // 5001.
    std::uint64_t number = std::max(next_after(last), core->now_ms());
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (core->stopping.load())
            co_return fail(kClosingText);
        auto conn = conn::live_conn(*core, peer);
        if (!conn) {
            auto d = co_await conn::within(*core, kDmDialLimit, dial(core, peer));
            // A dial cut short by the shutdown (the endpoint closing under
            // it) says nothing about the peer.
            if (d.stopped || core->stopping.load())
                co_return fail(kClosingText);
            // No value means the limit ran out, an error that the dial failed. Both are noted,
            // which is what the check of last_dial_failure above relies on.
            if (!d.value || !*d.value) {
                conn::note_dial_failure(*core, peer);
                co_return fail(offline);
            }
            conn = std::move(**d.value);
        }
        // Built anew for each attempt, since the number and the sending time change and the
        // encoded bytes are moved away.
        DmBody body{
            .to = peer, .id = number, .sent = core->now_ms(), .kind = msg.kind, .text = msg.text};
        auto encoded = pt_proto::msg::to_body(body);
        if (!encoded)
            co_return fail("could not encode the message: " + encoded.error().to_string());
        // Once sending has begun, a failure does not show whether the peer has the message. It is
        // not sent again, because a copy under a higher number could be shown twice.
        const std::string broke = "The connection to " + nick +
                                  " broke before I got an answer: the message may or may not have "
                                  "arrived.";
        auto sent =
            co_await conn::within(*core, kDmSendLimit, send_request(*conn, std::move(*encoded)));
        if (sent.stopped)
            co_return fail(kClosingText);
        if (!sent.value || !*sent.value) {
            if (sent.value)
                PT_DEBUG(kTarget, "private message send: " + sent.value->error().message(),
                         {"peer", conn::short_key(peer)});
            co_return fail(broke);
        }
        auto answer =
            co_await conn::within(*core, kDmAnswerLimit, read_answer(std::move(**sent.value)));
        if (answer.stopped)
            co_return fail(kClosingText);
        if (!answer.value || !*answer.value)
            co_return fail(broke);
        const auto& frame = **answer.value;
        if (frame.kind != static_cast<std::uint16_t>(pt_proto::FrameKind::DmAck))
            co_return fail(nick + "'s app sent something unexpected.");
        auto ack = pt_proto::msg::from_body<DmAck>(frame.body);
        if (!ack)
            co_return fail(nick + "'s app sent an unreadable answer.");
        const auto& status = ack->status.value;
        if (std::holds_alternative<DmStatus::Accepted>(status))
            co_return Delivery{std::nullopt, number};
        // A refusal is final for this message; a new number would not change it.
        if (const auto* r = std::get_if<DmRefusal>(&status))
            co_return fail(pt_proto::msg::dm_refusal_message(*r, nick));
        const std::uint64_t n = std::get<DmStatus::WrongNumber>(status).last;
        // Also keeps n + 1 from wrapping to 0.
        if (n > kLargestUsableLast)
            co_return fail(nick + "'s app sent an invalid message number.");
        // The peer names the last number it accepted and the next must be above it: with n at 9000
        // and the clock at 8000, the retry uses 9001.
        number = std::max(n + 1, core->now_ms());
        PT_DEBUG(kTarget, "private message renumbered", {"peer", conn::short_key(peer)});
    }
    co_return fail("Could not agree on a message number with " + nick + "; try again.");
}

// Clears the lane's running flag unless the task ended the documented way.
struct RunningGuard {
    // A plain reference is enough, as lane_task's shared_ptr parameter outlives the guard.
    Core& core;
    PeerKey peer;
    bool armed = true;
    // Runs armed when an exception or the destruction of the coroutine ends the task early. With
    // the flag left set, enqueue_dm would never ask for another task for this peer.
    ~RunningGuard() {
        if (!armed)
            return;
        auto lanes = core.rooms.dm_lanes.lock();
        if (auto it = lanes->find(peer); it != lanes->end())
            it->second.running = false;
    }
};

}  // namespace

std::expected<bool, std::string> enqueue_dm(Core& core, const PeerKey& peer, std::string_view typed,
                                            ChatKind kind) {
    if (peer == core.public_key)
        return std::unexpected("You cannot send a private message to yourself.");
    if (!shares_room_with(core, peer))
        return std::unexpected(
            "You can only send private messages to people you share a room with.");
    auto text = rooms::message_text(typed);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (text->empty())
        return std::unexpected("There is nothing to send.");
    // Uses find, so a refused message creates no lane. The message in flight has left the queue
    // and does not count, so 50 may wait behind it.
    const bool full = core.rooms.dm_lanes.with([&](auto& lanes) {
        auto it = lanes.find(peer);
        return it != lanes.end() && it->second.queue.size() >= kMaxQueuedDms;
    });
    if (full)
        return std::unexpected("You already have " + std::to_string(kMaxQueuedDms) +
                               " unsent messages waiting for " + core.nick_of(peer) +
                               ". Let them go through (or fail) first.");
    const std::uint64_t local_id = core.rooms.dm_seq.fetch_add(1);
    // Both events go out before the message is queued; a lane task already running could otherwise
    // report its outcome ahead of Pending.
    core.emit(api::Event::DmLine{peer, core.nick_of(peer), pt_proto::ids::peer_tag(peer), *text,
                                 local_id, core.now_ms(), true, kind});
    core.emit(api::Event::DmDelivery{peer, local_id, api::DeliveryState::Pending{}});
    return core.rooms.dm_lanes.with([&](auto& lanes) {
        auto& lane = lanes[peer];
        lane.queue.push_back(PendingDm{std::move(*text), local_id, kind});
        // True only for the call that finds the flag clear: two quick messages to an idle lane
        // give true, then false. The push and the flag share one lock, so there is no second task.
        return !std::exchange(lane.running, true);
    });
}

boost::asio::awaitable<void> lane_task(std::shared_ptr<Core> core, PeerKey peer) {
    RunningGuard guard{*core, peer};
    for (;;) {
        std::optional<PendingDm> next;
        std::uint64_t last = 0;
        const bool go = core->rooms.dm_lanes.with([&](auto& lanes) {
            auto it = lanes.find(peer);
            if (it == lanes.end())
                return false;
            if (it->second.queue.empty()) {
                // Cleared under the same lock that found the queue empty. A message pushed later
                // sees the flag clear and gets a new task.
                it->second.running = false;
                return false;
            }
            next = std::move(it->second.queue.front());
            it->second.queue.pop_front();
            last = it->second.last;
            return true;
        });
        if (!go) {
            // The flag was already cleared, or the lane is gone. A new task may be running by now,
            // and an armed guard would clear that task's flag.
            guard.armed = false;
            co_return;
        }
        auto d = co_await deliver(core, peer, *next, last);
        // The lane is looked up again because the lock was free during the delivery. The maximum
        // keeps the number from going back.
        core->rooms.dm_lanes.with([&](auto& lanes) {
            if (auto it = lanes.find(peer); it != lanes.end())
                it->second.last = std::max(it->second.last, d.last);
        });
        if (d.failure)
            core->emit(api::Event::DmDelivery{peer, next->local_id,
                                              api::DeliveryState::Failed{std::move(*d.failure)}});
        else
            core->emit(
                api::Event::DmDelivery{peer, next->local_id, api::DeliveryState::Delivered{}});
        // The message in flight has had its outcome reported by now. The flag stays set, so
        // enqueue_dm asks for no new task.
        if (core->stopping.load()) {
            guard.armed = false;
            fail_pending_dms(*core);
            co_return;
        }
    }
}

// Empties the lanes of all peers, not just one. The ids are gathered under the lock and the events
// sent after it, and a second call finds nothing left to report.
void fail_pending_dms(Core& core) {
    std::vector<std::pair<PeerKey, std::uint64_t>> failed;
    core.rooms.dm_lanes.with([&](auto& lanes) {
        for (auto& [peer, lane] : lanes) {
            for (const auto& m : lane.queue)
                failed.emplace_back(peer, m.local_id);
            lane.queue.clear();
        }
    });
    for (const auto& [peer, id] : failed)
        core.emit(api::Event::DmDelivery{peer, id, api::DeliveryState::Failed{kClosingText}});
}

}  // namespace pt_node::rooms::dm
