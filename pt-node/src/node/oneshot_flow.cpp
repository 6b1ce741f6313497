#include "node/oneshot_flow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "msg.hpp"
#include "select.hpp"
#include "task.hpp"
#include "ticket.hpp"
#include "time.hpp"

namespace pt_node::oneshot {

namespace {

using api::Command;
using api::Event;
using std::chrono::seconds;

constexpr std::string_view kTimedOut = "timed out waiting for the other side";
constexpr std::string_view kNodeStopped = "node stopped";
constexpr std::string_view kReceiverLeft = "The receiver left before the transfer finished.";
constexpr std::string_view kDisconnected =
    "Receiver disconnected before the transfer finished; waiting for them to resume…";
constexpr std::string_view kDone = "Done: the receiver has the file.";
// How long a cancelled download may take to end and remove its part files.
constexpr auto kDropPartialLimit = std::chrono::seconds(3);

pt_rt::Clock& clock_of(const FlowSeams& s) {
    return s.clock ? *s.clock : pt_rt::steady_clock();
}

StartFn start_of(const FlowSeams& s) {
    if (s.start)
        return s.start;
    return [](NodeConfig c, std::optional<std::filesystem::path> dir, bool relay_only) {
        return start_inner(std::move(c), std::move(dir), relay_only);
    };
}

// The next event within `limit`.
boost::asio::awaitable<pt_base::Result<Event>> next_for(api::EventRx& events, pt_rt::Duration limit,
                                                        pt_rt::Clock& clock) {
    auto r = co_await events.recv_for(limit, clock);
    if (!r)
        co_return pt_base::fail(std::string(kTimedOut));
    if (!*r)
        co_return pt_base::fail(std::string(kNodeStopped));
    co_return std::move(**r);
}

// Drops events until `done` says one is the awaited one, the channel ends
// or `limit` has passed.
template <typename Done>
boost::asio::awaitable<void> drop_until(api::EventRx& events, pt_rt::Duration limit,
                                        pt_rt::Clock& clock, Done done) {
    const pt_rt::Instant until = clock.now() + limit;
    for (;;) {
        const pt_rt::Instant now = clock.now();
        if (now >= until)
            co_return;
        auto r = co_await events.recv_for(until - now, clock);
        if (!r || !*r || done(**r))
            co_return;
    }
}

// Aborts the held task when it goes: a question to the user must not
// outlive the flow that asked it.
struct AbortGuard {
    pt_rt::Task<bool>& task;
    ~AbortGuard() { task.abort(); }
};

// The body's own result, or its task's failure.
template <typename T>
T result_of(pt_base::Result<T> joined) {
    if (!joined)
        return T(std::unexpected(std::move(joined.error())));
    return std::move(*joined);
}

// Runs `body` until it ends, or until the user cancels: then the body is
// aborted, and gone before this returns (it may refer into the caller's
// frame), and the result is none. A cancel raised before the start counts.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(
    boost::asio::awaitable<T> body, std::optional<pt_rt::WatchReceiver<bool>>& cancel) {
    if (!cancel)
        co_return co_await std::move(body);
    if (cancel->borrow())
        co_return std::nullopt;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = pt_rt::spawn(ex, std::move(body));
    for (;;) {
        auto r = co_await pt_rt::select(task.on_join(), cancel->on_changed());
        if (r.index() == 0)
            co_return result_of(std::move(std::get<0>(r)));
        // Nobody can cancel any more: the body runs to its end.
        if (!std::get<1>(r))
            co_return result_of(co_await task.join());
        if (cancel->borrow())
            break;
    }
    task.abort();
    (void)co_await task.join();
    co_return std::nullopt;
}

// The inviter's refusals, which speak of a room's owner, as a one-shot
// receiver reads them: the owner is the sender.
std::string as_sender(const std::string& text) {
    using pt_proto::msg::DenyReason;
    static const std::pair<DenyReason, std::string_view> kTold[] = {
        {DenyReason::Declined, "the sender declined (or did not answer in time)"},
        {DenyReason::UnknownInvite, "the sender did not recognise that code (already used?)"},
        {DenyReason::OwnerBusy, "the sender is busy right now, try again in a minute"},
    };
    for (const auto& [reason, told] : kTold)
        if (text == pt_proto::msg::deny_message(reason))
            return std::string(told);
    return text;
}

bool is_problem_for(const Event& e, const std::optional<api::RoomId>& room) {
    const auto* n = e.as<Event::Notice>();
    return n && n->level == api::kNoticeProblem && (!n->room || (room && *n->room == *room));
}

const char* path_name(std::uint8_t kind) {
    return kind == api::kPathDirect ? "direct" : "relayed";
}

// Shows "Connection: …" when the path kind changed to direct or relayed.
void show_path(OneShotIo& io, std::uint8_t kind, std::uint8_t& last) {
    if (kind == last || (kind != api::kPathDirect && kind != api::kPathRelay))
        return;
    last = kind;
    io.info(std::string("Connection: ") + path_name(kind));
}

// The sender's state after the code was shown.
struct SendState {
    api::RoomId room;
    std::uint64_t size = 0;  // the file's, then the own offer's
    std::optional<api::PeerKey> receiver{};
    bool receiver_listed = false;  // the receiver was seen among the members
    bool receiver_offline = false;
    std::optional<api::OfferId> offer{};
    bool upload_seen = false;
    std::uint64_t most_done = 0;
    bool paused = false;
    std::uint8_t shown_path = api::kPathNone;
    // Set when the receiver left the member list before the upload was done:
    // its last progress reports trail its leave, so the upload's final state
    // is awaited until then.
    std::optional<pt_rt::Instant> left_until{};
    // Events that came while the user was asked, to be handled next.
    std::deque<Event> held{};
};

// The user's answer to `request`, while events go on: none when the asker
// gave up first (the question is then withdrawn). Other events that come
// meanwhile go to `held`.
boost::asio::awaitable<std::optional<bool>> ask_user(OneShotIo& io,
                                                     const Event::JoinRequest& request,
                                                     api::EventRx& events,
                                                     std::deque<Event>& held) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto ask = pt_rt::spawn(ex, io.confirm_join(request.nick, request.fingerprint));
    AbortGuard guard{ask};
    for (;;) {
        auto r = co_await pt_rt::select(ask.on_join(), events.on_recv());
        if (r.index() == 0) {
            const auto& answer = std::get<0>(r);
            co_return answer.has_value() && *answer;
        }
        auto& e = std::get<1>(r);
        if (!e) {
            // The node has stopped; the flow's next wait says so.
            auto answer = co_await ask.join();
            co_return answer.has_value() && *answer;
        }
        if (const auto* c = e->as<Event::PeerCancelled>(); c && c->peer == request.peer) {
            ask.abort();
            (void)co_await ask.join();
            co_return std::nullopt;
        }
        held.push_back(std::move(*e));
    }
}

// What one event did to the send: keep waiting, success, or failure.
enum class Outcome { Wait, Success };

// The sender's step after the code was shown, for one event.
boost::asio::awaitable<pt_base::Result<Outcome>> on_send_event(Event& e, SendState& s,
                                                               NodeChannels& ch,
                                                               const std::filesystem::path& file,
                                                               OneShotIo& io, pt_rt::Clock& clock) {
    if (const auto* c = e.as<Event::PeerCancelled>(); c && s.receiver && c->peer == *s.receiver) {
        io.info(std::string(kReceiverCancelled));
        co_return pt_base::fail(std::string(kReceiverCancelled));
    }
    if (auto* jr = e.as<Event::JoinRequest>(); jr && jr->room == s.room) {
        const auto answer = co_await ask_user(io, *jr, ch.events, s.held);
        if (!answer) {
            // Whoever asks after the receiver was chosen gets no file anyway.
            if (s.receiver)
                co_return Outcome::Wait;
            io.info(std::string(kReceiverCancelled));
            co_return pt_base::fail(std::string(kReceiverCancelled));
        }
        const bool accept = *answer;
        if (!ch.commands.send(Command::AnswerJoin{.request = jr->request, .accept = accept}))
            co_return pt_base::fail(std::string(kNodeStopped));
        if (!accept && !s.receiver) {
            // The code works once: nobody else can come for the file.
            io.info(std::string(kDeclined));
            co_return pt_base::fail(std::string(kDeclined));
        }
        if (!accept) {
            io.info("Declined.");
        } else if (!s.receiver) {
            s.receiver = jr->peer;
            if (!ch.commands.send(Command::OfferFile{.room = s.room, .path = file}))
                co_return pt_base::fail(std::string(kNodeStopped));
            io.info("Receiver approved. Sending…");
        }
        co_return Outcome::Wait;
    }
    if (auto* o = e.as<Event::Offer>(); o && o->info.mine && o->info.room == s.room) {
        if (!s.offer) {
            s.offer = o->info.id;
            s.size = o->info.size;
        }
        co_return Outcome::Wait;
    }
    if (auto* t = e.as<Event::Transfer>()) {
        const api::TransferInfo& info = t->info;
        if (!s.offer || !s.receiver || info.direction != api::Direction::Upload ||
            info.offer != *s.offer || info.peer != *s.receiver)
            co_return Outcome::Wait;
        s.upload_seen = true;
        s.most_done = std::max(s.most_done, info.done);
        show_path(io, info.path_kind, s.shown_path);
        io.progress(info.done, info.size, info.rate);
        if (info.state.is<api::TransferState::Done>()) {
            s.paused = false;
            if (info.done >= s.size) {
                io.info(std::string(kDone));
                co_return Outcome::Success;
            }
        } else if (const auto* f = info.state.as<api::TransferState::Failed>()) {
            if (s.left_until)
                co_return pt_base::fail(std::string(kReceiverLeft));
            s.paused = true;
            io.info("Upload paused (" + f->message + "); waiting for receiver to resume…");
        } else if (info.state.is<api::TransferState::Cancelled>() && s.left_until) {
            co_return pt_base::fail(std::string(kReceiverLeft));
        }
        co_return Outcome::Wait;
    }
    if (auto* u = e.as<Event::RoomUpdated>(); u && u->info.id == s.room && s.receiver) {
        const auto& members = u->info.members;
        const auto row = std::find_if(members.begin(), members.end(),
                                      [&](const api::PeerInfo& p) { return p.id == *s.receiver; });
        const bool listed = row != members.end();
        // Before the receiver first shows up as a member (the join is still
        // being applied) an update without it says nothing about a leave.
        const bool left = s.receiver_listed && !listed;
        s.receiver_listed = s.receiver_listed || listed;
        const bool offline = listed && !row->online;
        if (s.size == 0) {
            // No data flows for an empty file: the receiver's leave, which
            // its flow sends only after saving, is the delivery.
            if (s.offer && left) {
                io.progress(0, 0, 0);
                io.info(std::string(kDone));
                co_return Outcome::Success;
            }
        } else if (left && !s.left_until) {
            s.left_until = clock.now() + seconds(kLeftGraceSecs);
        }
        if (offline && !s.receiver_offline && s.offer)
            io.info(std::string(kDisconnected));
        s.receiver_offline = offline;
        co_return Outcome::Wait;
    }
    if (is_problem_for(e, s.room)) {
        const std::string& text = e.as<Event::Notice>()->text;
        if (s.receiver && !s.offer)
            co_return pt_base::fail(text);
        io.info("! " + text);
    }
    co_return Outcome::Wait;
}

// The send flow from the node's snapshot on; `room` is set once the
// transfer room exists.
boost::asio::awaitable<pt_base::Status> send_inner(NodeChannels& ch,
                                                   const std::filesystem::path& file,
                                                   std::uint64_t size, OneShotIo& io,
                                                   pt_rt::Clock& clock,
                                                   std::optional<api::RoomId>& room) {
    auto known = co_await drain_snapshot(ch.events, clock);
    if (!known)
        co_return std::unexpected(std::move(known.error()));
    if (!ch.commands.send(Command::CreateRoom{.name = "transfer"}))
        co_return pt_base::fail(std::string(kNodeStopped));

    while (!room) {
        auto e = co_await next(ch.events, kSetupSecs, clock);
        if (!e)
            co_return std::unexpected(std::move(e.error()));
        if (auto* j = e->as<Event::RoomJoined>(); j && !known->contains(j->info.id)) {
            room = j->info.id;
            if (!ch.commands.send(Command::CreateInvite{.room = *room, .ttl_secs = kInviteTtlSecs}))
                co_return pt_base::fail(std::string(kNodeStopped));
        } else if (is_problem_for(*e, std::nullopt)) {
            co_return pt_base::fail(e->as<Event::Notice>()->text);
        }
    }

    for (;;) {
        auto e = co_await next(ch.events, kSetupSecs, clock);
        if (!e)
            co_return std::unexpected(std::move(e.error()));
        if (auto* inv = e->as<Event::InviteReady>(); inv && inv->room == *room) {
            io.info("Give this code to the receiver (valid for 15 minutes, works once):");
            io.info(inv->code);
            io.info("Waiting for the receiver…  (Ctrl-C to cancel)");
            break;
        }
        if (is_problem_for(*e, room))
            co_return pt_base::fail(e->as<Event::Notice>()->text);
    }

    SendState s{.room = *room, .size = size};
    for (;;) {
        pt_rt::Duration limit = seconds(kSenderWaitSecs);
        if (s.left_until) {
            const pt_rt::Instant now = clock.now();
            if (now >= *s.left_until)
                co_return pt_base::fail(std::string(kReceiverLeft));
            limit = std::min(limit, *s.left_until - now);
        }
        pt_base::Result<Event> e = pt_base::fail(std::string(kNodeStopped));
        if (!s.held.empty()) {
            e = std::move(s.held.front());
            s.held.pop_front();
        } else {
            e = co_await next_for(ch.events, limit, clock);
        }
        if (!e) {
            if (s.left_until && e.error().message() == kTimedOut)
                co_return pt_base::fail(std::string(kReceiverLeft));
            co_return std::unexpected(std::move(e.error()));
        }
        auto step = co_await on_send_event(*e, s, ch, file, io, clock);
        if (!step)
            co_return std::unexpected(std::move(step.error()));
        if (*step == Outcome::Success)
            co_return pt_base::Status{};
    }
}

struct GetState {
    pt_proto::ticket::Ticket ticket;
    bool joined = false;  // joined in this run
    std::optional<api::OfferId> offer{};
    std::uint8_t shown_path = api::kPathNone;
    // The offer's download, once the node has announced it, and whether it
    // has ended (done, failed or cancelled).
    std::optional<std::uint64_t> transfer{};
    bool transfer_ended = false;
    bool sender_cancelled = false;
};

// Notes the state of the offer's download from one of its rows.
void note_download(GetState& s, const api::TransferInfo& info) {
    s.transfer = info.id;
    s.transfer_ended = info.state.finished();
}

bool is_offer_download(const GetState& s, const Event& e) {
    const auto* t = e.as<Event::Transfer>();
    return t && s.offer && t->info.direction == api::Direction::Download &&
           t->info.offer == *s.offer;
}

// Cancels the offer's download, if one runs, and waits (at most 3 s) for its
// end, by which its part files are gone. Asked again at every row that is
// not the end: a cancel that came before the download's switch existed
// reached nothing.
boost::asio::awaitable<void> drop_partial(NodeChannels& ch, GetState& s, pt_rt::Clock& clock) {
    if (!s.offer)
        co_return;
    const pt_rt::Instant until = clock.now() + kDropPartialLimit;
    for (;;) {
        if (s.transfer_ended)
            co_return;
        if (s.transfer && !ch.commands.send(Command::CancelTransfer{.id = *s.transfer}))
            co_return;
        const pt_rt::Instant now = clock.now();
        if (now >= until)
            co_return;
        auto e = co_await next_for(ch.events, until - now, clock);
        if (!e)
            co_return;
        if (is_offer_download(s, *e))
            note_download(s, e->as<Event::Transfer>()->info);
    }
}

boost::asio::awaitable<pt_base::Result<std::filesystem::path>> get_inner(NodeChannels& ch,
                                                                         const std::string& code,
                                                                         GetState& s, OneShotIo& io,
                                                                         pt_rt::Clock& clock) {
    std::string fingerprint;
    auto known = co_await drain_snapshot(ch.events, clock, &fingerprint);
    if (!known)
        co_return std::unexpected(std::move(known.error()));
    if (!ch.commands.send(Command::JoinWithInvite{.code = code}))
        co_return pt_base::fail(std::string(kNodeStopped));
    io.info("Connecting… (the sender must confirm you)");
    // The sender is asked to check this with the receiver before accepting.
    if (!fingerprint.empty())
        io.info("Your fingerprint, for the sender to check: " + fingerprint);

    const api::RoomId& room = s.ticket.room;
    for (;;) {
        auto e = co_await next(ch.events, kReceiverSecs, clock);
        if (!e)
            co_return std::unexpected(std::move(e.error()));
        if (const auto* c = e->as<Event::PeerCancelled>(); c && c->peer == s.ticket.peer) {
            s.sender_cancelled = true;
            io.info(std::string(kSenderCancelled));
            co_return pt_base::fail(std::string(kSenderCancelled));
        }
        if (auto* j = e->as<Event::RoomJoined>()) {
            if (j->info.id == room && !known->contains(room))
                s.joined = true;
        } else if (is_problem_for(*e, room)) {
            co_return pt_base::fail(as_sender(e->as<Event::Notice>()->text));
        } else if (auto* o = e->as<Event::Offer>()) {
            // Only the inviter's offer: anyone else it let into the room
            // must not get a file saved here unasked.
            const api::OfferInfo& info = o->info;
            if (s.offer || info.mine || info.room != room || info.from != s.ticket.peer)
                continue;
            s.offer = info.id;
            io.info("Receiving \"" + info.name + "\" (" + std::to_string(info.size) +
                    " bytes) from " + info.from_nick);
            if (!ch.commands.send(Command::AcceptOffer{.offer = info.id}))
                co_return pt_base::fail(std::string(kNodeStopped));
        } else if (auto* t = e->as<Event::Transfer>()) {
            const api::TransferInfo& info = t->info;
            if (!is_offer_download(s, *e))
                continue;
            note_download(s, info);
            show_path(io, info.path_kind, s.shown_path);
            io.progress(info.done, info.size, info.rate);
            if (const auto* d = info.state.as<api::TransferState::Done>())
                co_return d->path;
            if (const auto* f = info.state.as<api::TransferState::Failed>())
                co_return pt_base::fail("download failed: " + f->message);
        }
    }
}

// The end of a cancelled flow: the node tells every peer and stops.
boost::asio::awaitable<void> stop_cancelled(NodeChannels& ch, pt_rt::Clock& clock) {
    [[maybe_unused]] auto sent = ch.commands.send(Command::Shutdown{.cancelled = true});
    co_await wait_shutdown(ch.events, clock);
}

}  // namespace

boost::asio::awaitable<pt_base::Result<Event>> next(api::EventRx& events, std::uint64_t secs,
                                                    pt_rt::Clock& clock) {
    const pt_rt::Instant now = clock.now();
    const auto room_left = std::chrono::duration_cast<seconds>(pt_rt::Instant::max() - now);
    if (secs >= static_cast<std::uint64_t>(room_left.count())) {
        auto r = co_await events.recv();
        if (!r)
            co_return pt_base::fail(std::string(kNodeStopped));
        co_return std::move(*r);
    }
    co_return co_await next_for(events, seconds(secs), clock);
}

boost::asio::awaitable<pt_base::Result<std::set<api::RoomId>>> drain_snapshot(
    api::EventRx& events, pt_rt::Clock& clock, std::string* fingerprint) {
    std::set<api::RoomId> rooms;
    for (;;) {
        auto e = co_await next(events, kSnapshotSecs, clock);
        if (!e)
            co_return std::unexpected(std::move(e.error()));
        if (const auto* j = e->as<Event::RoomJoined>())
            rooms.insert(j->info.id);
        else if (const auto* me = e->as<Event::Identity>(); me && fingerprint)
            *fingerprint = me->fingerprint;
        else if (e->is<Event::Relays>())
            co_return rooms;
    }
}

boost::asio::awaitable<void> leave_and_wait(api::CommandTx& commands, api::EventRx& events,
                                            const api::RoomId& room, bool linger,
                                            pt_rt::Clock& clock) {
    if (!commands.send(Command::LeaveRoom{.room = room}))
        co_return;
    co_await drop_until(events, seconds(2), clock, [&](const Event& e) {
        const auto* left = e.as<Event::RoomLeft>();
        return left && left->room == room;
    });
    // Gives the leave time to reach the other side before the node stops.
    if (linger)
        co_await pt_rt::sleep(std::chrono::milliseconds(250), clock);
}

boost::asio::awaitable<void> wait_shutdown(api::EventRx& events, pt_rt::Clock& clock) {
    co_await drop_until(events, seconds(7), clock,
                        [](const Event& e) { return e.is<Event::Stopped>(); });
}

boost::asio::awaitable<pt_base::Status> send_with_options(NodeConfig config,
                                                          std::filesystem::path file,
                                                          std::shared_ptr<OneShotIo> io,
                                                          bool relay_only, FlowSeams seams) {
    // The file's own metadata: a link is refused rather than followed, so
    // what is offered is the file the user named.
    struct ::stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        co_return pt_base::fail(file.string() + " is not a file");
    if (S_ISLNK(st.st_mode))
        co_return pt_base::fail(file.string() + " is a symbolic link (refusing to follow links)");
    if (!S_ISREG(st.st_mode))
        co_return pt_base::fail(file.string() + " is not a file");

    pt_rt::Clock& clock = clock_of(seams);
    // Kept in locals: g++ 12 mishandles temporaries that live across a co_await.
    const StartFn start = start_of(seams);
    auto starting = start(std::move(config), std::nullopt, relay_only);
    auto started = co_await std::move(starting);
    if (!started)
        co_return std::unexpected(std::move(started.error()));
    NodeChannels ch = std::move(*started);

    std::optional<api::RoomId> room;
    auto body = send_inner(ch, file, static_cast<std::uint64_t>(st.st_size), *io, clock, room);
    auto result = co_await unless_cancelled(std::move(body), seams.cancel);
    // However it ended, the room goes.
    if (room)
        co_await leave_and_wait(ch.commands, ch.events, *room, false, clock);
    if (!result) {
        co_await stop_cancelled(ch, clock);
        co_return pt_base::fail(std::string(kCancelled));
    }
    [[maybe_unused]] auto sent = ch.commands.send(Command::Shutdown{});
    co_await wait_shutdown(ch.events, clock);
    co_return std::move(*result);
}

boost::asio::awaitable<pt_base::Result<std::filesystem::path>> get_with_options(
    NodeConfig config, std::string code, std::optional<std::filesystem::path> save_dir,
    std::shared_ptr<OneShotIo> io, bool relay_only, FlowSeams seams) {
    // The decoder's text never quotes the code, which is a credential.
    auto ticket = pt_proto::ticket::Ticket::decode(code);
    if (!ticket)
        co_return pt_base::fail("that invite doesn't look right: " + ticket.error().to_string());

    pt_rt::Clock& clock = clock_of(seams);
    const StartFn start = start_of(seams);
    auto starting = start(std::move(config), std::move(save_dir), relay_only);
    auto started = co_await std::move(starting);
    if (!started)
        co_return std::unexpected(std::move(started.error()));
    NodeChannels ch = std::move(*started);

    GetState s{.ticket = std::move(*ticket)};
    auto body = get_inner(ch, code, s, *io, clock);
    auto outcome = co_await unless_cancelled(std::move(body), seams.cancel);
    if (!outcome) {
        co_await drop_partial(ch, s, clock);
        if (s.joined)
            co_await leave_and_wait(ch.commands, ch.events, s.ticket.room, false, clock);
        co_await stop_cancelled(ch, clock);
        co_return pt_base::fail(std::string(kCancelled));
    }
    auto result = std::move(*outcome);
    // Nobody will resume a transfer whose sender gave up.
    if (s.sender_cancelled)
        co_await drop_partial(ch, s, clock);
    // However it ended, a room joined for it goes (a room the node had
    // already stays): a later run starts afresh with its own code.
    if (s.joined)
        co_await leave_and_wait(ch.commands, ch.events, s.ticket.room, result.has_value(), clock);
    [[maybe_unused]] auto sent = ch.commands.send(Command::Shutdown{});
    co_await wait_shutdown(ch.events, clock);
    if (result)
        io->info("Saved to " + result->string());
    co_return result;
}

}  // namespace pt_node::oneshot
