// The one-shot flows against a scripted node: the test holds the node's ends
// of the channel pair, answers commands with events and moves a ManualClock.
// Everything runs on one thread, so when the event queue is empty and a
// timer is armed the flow is parked in its next wait.

// By its path: the run-time kit has a header of the same name.
#include "node/oneshot_flow.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <variant>

#include "clock.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "notify.hpp"
#include "sign.hpp"
#include "task.hpp"
#include "test_files.hpp"
#include "ticket.hpp"

// The tables name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace api = pt_node::api;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::Command;
using api::Event;
using pt_node::testing::run_co;
using pt_node::testing::settle;
using pt_node::testing::yield_now;
namespace oneshot = pt_node::oneshot;
namespace msg = pt_proto::msg;
using msg::DenyReason;

// Fills the whole seed with one number and runs it through the real key code, so the same number
// gives the same peer in every test and the key is a well-formed one.
api::PeerKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed).public_key();
}
// A room id whose bytes are all `n`, so ids built from different numbers differ and a repeated
// call compares equal. The offer ids below are built the same way.
api::RoomId room_of(std::uint8_t n) {
    api::RoomId r;
    r.bytes.fill(n);
    return r;
}
api::OfferId offer_of(std::uint8_t n) {
    api::OfferId o;
    o.fill(n);
    return o;
}

// The cast: kMe is the identity the snapshot reports for the node itself, kBob is the other side
// of the transfer, and kEve is the third party whose requests, offers, uploads and cancels must
// not be taken for bob's.
const api::PeerKey kMe = key_of(1);
const api::PeerKey kBob = key_of(2);
const api::PeerKey kEve = key_of(3);
// kOld is the room the snapshot reports by default, so events about it must not be mistaken for
// the flow's own room. kRoom is the one the flow creates or joins.
const api::RoomId kOld = room_of(7);
const api::RoomId kRoom = room_of(9);

// The user: scripted answers, every line and progress call recorded.
class FakeIo final : public oneshot::OneShotIo {
  public:
    // With `hang`, a question is never answered: it waits until withdrawn.
    explicit FakeIo(std::deque<bool> answers = {}, bool hang = false)
        : answers_(std::move(answers)), hang_(hang) {}
    // Lines are kept in the order of the calls, which lets tests check positions such as the first
    // and last line, not just presence.
    void info(std::string_view text) override {
        std::lock_guard lk(mu_);
        lines_.emplace_back(text);
    }
    // The nick is recorded before any waiting, so asked() also counts a question that is still
    // open. The lock has its own scope because it must be released before the wait: withdrawn(),
    // asked() and the destructor below take the same mutex.
    asio::awaitable<bool> confirm_join(std::string nick, std::string) override {
        {
            std::lock_guard lk(mu_);
            asked_.push_back(std::move(nick));
        }
        if (hang_) {
            // Nothing ever notifies `never`, so the only way out of this wait is for the coroutine
            // to be cancelled or destroyed. Either way its locals are unwound, and the destructor
            // of `mark` records that the question was withdrawn.
            struct Withdrawn {
                FakeIo* io;
                ~Withdrawn() {
                    std::lock_guard lk(io->mu_);
                    io->withdrawn_ = true;
                }
            } mark{this};
            pt_rt::Notify never;
            co_await never.notified();
        }
        // Answers are used up from the front, one for each question. With none left the answer is
        // no, so a FakeIo built without answers turns everybody away.
        std::lock_guard lk(mu_);
        bool yes = !answers_.empty() && answers_.front();
        if (!answers_.empty())
            answers_.pop_front();
        co_return yes;
    }
    bool withdrawn() const {
        std::lock_guard lk(mu_);
        return withdrawn_;
    }
    void progress(std::uint64_t done, std::uint64_t total, std::uint64_t) override {
        std::lock_guard lk(mu_);
        progress_.push_back({done, total});
    }
    // Compares whole lines, not parts of them: a test has to give the exact text, including the "!
    // " in front of a problem.
    bool saw(std::string_view text) const {
        std::lock_guard lk(mu_);
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }
    // Returns a copy made under the lock, so the caller can walk the lines without holding the
    // mutex.
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Reads through lines() and takes no lock of its own; locking here as well would lock a plain
    // mutex twice on one thread.
    std::string dump() const {
        std::string out;
        for (const auto& l : lines())
            out += "  | " + l + "\n";
        return out;
    }
    std::size_t asked() const {
        std::lock_guard lk(mu_);
        return asked_.size();
    }

  private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex mu_;
    std::deque<bool> answers_;
    bool hang_ = false;
    bool withdrawn_ = false;
    std::vector<std::string> lines_;
    std::vector<std::string> asked_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// The node side of one flow.
class ScriptedNode {
  public:
    // The event channel is put together by hand from a state object that the test keeps, because
    // drained() and idle() need to look into its queue. Both ends must be built on that same
    // state. The command channel needs no such view and comes from the ordinary factory.
    ScriptedNode() : state_(std::make_shared<pt_rt::detail::ChannelState<Event>>()) {
        auto [ct, cr] = api::command_channel();
        cmd_tx_ = std::move(ct);
        cmds_ = std::move(cr);
        events_ = api::EventTx(state_);
        ev_rx_ = api::EventRx(state_);
    }

    // The flow gets a pointer to this clock through the seams, so the node must outlive the flow.
    // The tests keep to that by declaring the node outside the coroutine that spawns and joins the
    // flow.
    pt_rt::ManualClock clock;
    // Counts the calls of the start seam. Tests of refused input expect 0 here, which shows that
    // the flow gave up before it started a node.
    int starts = 0;
    std::optional<std::filesystem::path> override_dir;
    // Filled by command() and wind_down() as they take commands off the channel. A command nobody
    // has read is missing here, and so from count() as well.
    std::vector<Command> seen;  // every command read

    // The start seam keeps the folder and ignores the configuration and the flag. It captures
    // `this`, so the node must stay where it is while the flow can still call it.
    oneshot::FlowSeams seams() {
        return {.clock = &clock, .start = [this](pt_node::NodeConfig, auto dir, bool) {
                    return start(std::move(dir));
                }};
    }
    // The seams with the user's cancel switch, which `cancel` raises.
    oneshot::FlowSeams cancellable_seams() {
        // Each call makes a new switch in the off position and keeps its sending end, so cancel()
        // acts on the flow that got the latest seams. Call this before cancel().
        auto s = seams();
        auto [tx, rx] = pt_rt::watch(false);
        cancel_tx_ = std::move(tx);
        s.cancel = std::move(rx);
        return s;
    }
    void cancel() { (void)cancel_tx_.send(true); }

    // The result is dropped on purpose: a test may send an event that the flow no longer waits
    // for, and that alone should not fail the case.
    void send(Event e) { (void)events_.send(std::move(e)); }
    // Ends the event channel, as a node that went away.
    void drop_events() { events_ = api::EventTx(); }

    // The start-up snapshot: one room the node already had (or `known`).
    void snapshot(std::optional<api::RoomId> known = kOld) {
        // The order matters: identity first, then the rooms, then Relays as the last part. The
        // case "the snapshot never ends" sends the identity alone and expects a timeout with no
        // room created. With `known` empty no room is reported at all, which differs from leaving
        // the argument out, where kOld is reported.
        send(Event::Identity{.id = kMe, .nick = "me", .fingerprint = "me-fp"});
        if (known)
            send(Event::RoomJoined{.info = {.id = *known, .name = "old"}});
        send(Event::Relays{});
    }

    // The next command within a real-time limit.
    asio::awaitable<std::optional<Command>> command() {
        // The limit runs on real time, not on the ManualClock, so a flow that sends nothing makes
        // the test fail instead of hang. Both layers of the result are checked, and an empty one
        // at either level comes back as nullopt.
        auto r = co_await cmds_.recv_for(10s);
        if (!r || !*r)
            co_return std::nullopt;
        // The copy for `seen` has to be made before the command is moved out to the caller.
        seen.push_back(**r);
        co_return std::move(**r);
    }

    // Whether the flow has taken every event sent.
    bool drained() {
        // An empty queue says only that the events were taken, not that the flow has finished
        // acting on the last one. Use idle() where that matters.
        std::lock_guard lk(state_->mu);
        return state_->queue.empty();
    }

    // True once the flow has taken every event and waits on the clock.
    asio::awaitable<bool> idle() {
        // Both conditions are needed. An empty queue alone can mean that the flow is still working
        // on the last event, and a timer alone can belong to a wait that a queued event is about
        // to end. The result is false if this state is not reached.
        co_return co_await settle(
            [&] {
                std::lock_guard lk(state_->mu);
                return state_->queue.empty() && clock.pending() > 0;
            },
            5000);
    }

    // Moves the clock once the flow waits.
    asio::awaitable<void> advance(pt_rt::Duration d) {
        // Waiting first makes sure that the timer is armed from the current time. If the clock
        // moved before that, the deadline would be counted from the later time and a step of
        // exactly the limit would not reach it.
        co_await idle();
        clock.advance(d);
        // Gives the flow a turn to act on a timer that has just run out before the test goes on.
        co_await yield_now();
    }

    // Plays the node through the flow's end: RoomLeft for LeaveRoom,
    // Stopped for Shutdown, and the clock moved over any other wait.
    asio::awaitable<void> wind_down() {
        // Each pass answers one command or moves the clock to one deadline. The bound turns a flow
        // that never finishes into a test failure instead of an endless loop.
        for (int i = 0; i < 1000; ++i) {
            // Commands come before the clock: a flow waiting for the reply to a command would
            // otherwise see its limit run out although the node was there to answer.
            if (auto c = cmds_.try_recv()) {
                seen.push_back(*c);
                if (auto* l = c->as<Command::LeaveRoom>())
                    send(Event::RoomLeft{.room = l->room});
                // Shutdown is the last command served. Stopped is sent before the channel is
                // closed, so the flow can read the regular end before it finds the channel ended.
                if (c->is<Command::Shutdown>()) {
                    send(Event::Stopped{});
                    drop_events();
                    co_return;
                }
                continue;
            }
            // If the flow has not come to rest, the clock stays where it is and the next pass
            // looks for commands again.
            if (co_await idle())
                clock.advance_to_next();
        }
        // Marks the test as failed but does not leave the caller, which goes on to join the flow.
        ADD_FAILURE() << "the flow never sent Shutdown";
    }

    // Counts by kind only, whatever the fields hold. Tests that care about the fields pick the
    // commands out of `seen` and compare them whole.
    template <typename C>
    std::size_t count() const {
        return std::count_if(seen.begin(), seen.end(), [](const Command& c) { return c.is<C>(); });
    }

  private:
    // Hands over the flow's two ends by moving them out of this object, so one ScriptedNode serves
    // a single start. A test that runs several flows needs a new node for each.
    asio::awaitable<pt_base::Result<pt_node::NodeChannels>> start(
        std::optional<std::filesystem::path> dir) {
        ++starts;
        override_dir = std::move(dir);
        co_return pt_node::NodeChannels{std::move(cmd_tx_), std::move(ev_rx_)};
    }

    // Shared with both event ends. Holding it here keeps the queue readable even after
    // drop_events() has let go of the sender.
    std::shared_ptr<pt_rt::detail::ChannelState<Event>> state_;
    pt_rt::WatchSender<bool> cancel_tx_;
    api::CommandTx cmd_tx_;
    api::CommandRx cmds_;
    api::EventTx events_;
    api::EventRx ev_rx_;
};

// The member list is the complete one, so a peer leaves by being left out of the next update:
// first {me, bob}, then {me}.
api::RoomInfo room_with(std::vector<api::PeerInfo> members) {
    return {.id = kRoom, .name = "transfer", .members = std::move(members)};
}
// With `online` false the peer is still a member but disconnected, which the sender treats
// differently from a peer missing from the list.
api::PeerInfo member(const api::PeerKey& k, bool online = true) {
    return {.id = k, .nick = "bob", .online = online};
}
// The defaults name bob and offer 5, the receiver and offer that send_to_offer() sets up. Passing
// another peer or offer makes a row that the flow must not count as its transfer.
Event upload(api::TransferState st, std::uint64_t done, std::uint64_t size,
             api::PeerKey peer = kBob, api::OfferId offer = offer_of(5)) {
    return Event::Transfer{.info = {.offer = offer,
                                    .peer = peer,
                                    .size = size,
                                    .done = done,
                                    .state = std::move(st),
                                    .direction = api::Direction::Upload,
                                    .path_kind = api::kPathDirect}};
}

// A file of `size` bytes, in a folder of its own.
struct TempFile {
    // Must stay declared before `path`: members are initialised in the order of declaration, and
    // the path is the result of writing into this folder.
    pt_test::TempDir dir{"pt-oneshot-"};
    std::filesystem::path path;
    explicit TempFile(std::size_t size)
        : path(dir.write("pt-oneshot-" + std::to_string(::getpid()) + "-" + std::to_string(size),
                         std::string(size, 'x'))) {}
};

// The sender up to the shown code.
asio::awaitable<bool> send_to_code(ScriptedNode& n) {
    // Returns false instead of asserting at the first command that is not the expected one, so the
    // caller decides how to stop.
    n.snapshot();
    auto c = co_await n.command();
    if (!c || !c->is<Command::CreateRoom>() || c->as<Command::CreateRoom>()->name != "transfer")
        co_return false;
    // An update of a room the node already had is not the new room.
    n.send(Event::RoomJoined{.info = {.id = kOld}});
    // The new room lists only the node itself, so the receiver is not yet a member when the code
    // is shown.
    n.send(Event::RoomJoined{.info = room_with({member(kMe)})});
    c = co_await n.command();
    // Compares the whole command. The 900 seconds belong with the "valid for 15 minutes" that the
    // user is told: 900 / 60 = 15.
    if (!c || *c != Command(Command::CreateInvite{.room = kRoom, .ttl_secs = 900}))
        co_return false;
    n.send(Event::InviteReady{.code = "pt1:code", .room = kRoom});
    co_return true;
}

using Step = std::variant<Event, pt_rt::Duration>;

// A case's events and clock moves, in order, each once the flow has taken
// what came before.
asio::awaitable<void> play(ScriptedNode& n, const std::vector<Step>& steps) {
    // The result of idle() is ignored because a step may end the flow, and then no timer is left
    // to wait for. The commands sent meanwhile stay in the channel for command() or wind_down() to
    // read.
    for (const auto& step : steps) {
        if (const auto* e = std::get_if<Event>(&step)) {
            n.send(*e);
            co_await n.idle();
        } else {
            co_await n.advance(std::get<pt_rt::Duration>(step));
        }
    }
}

// The sender with bob approved and the own offer seen; `before` plays
// between the offer command and the offer's event.
asio::awaitable<bool> send_to_offer(ScriptedNode& n, std::uint64_t size, bool listed = true,
                                    const std::vector<Step>& before = {}) {
    // The order of the commands is part of the check: the approval has to arrive before the file
    // is offered, as the two are read one after the other.
    if (!co_await send_to_code(n))
        co_return false;
    n.send(Event::JoinRequest{.request = 1, .room = kRoom, .nick = "bob", .peer = kBob});
    auto c = co_await n.command();
    if (!c || *c != Command(Command::AnswerJoin{.request = 1, .accept = true}))
        co_return false;
    c = co_await n.command();
    if (!c || !c->is<Command::OfferFile>())
        co_return false;
    // These steps reach the flow after it has asked for the offer but before it knows the offer's
    // id. That is the gap in which a leave must not count as a delivery.
    co_await play(n, before);
    // `mine` and `from` mark this as the node's own offer, and id 5 is the one upload() uses by
    // default, so later rows match it.
    n.send(Event::Offer{
        .info = {.id = offer_of(5), .room = kRoom, .from = kMe, .size = size, .mine = true}});
    // Lists bob as a member after the offer. Without this the flow has not seen him present since
    // then, so his absence from a later update is no leave.
    if (listed)
        n.send(Event::RoomUpdated{.info = room_with({member(kMe), member(kBob)})});
    co_return true;
}

// One row of the table below. `steps` are played after send_to_offer(), and fields a row does not
// name keep their defaults: success expected, no "Done" line, receiver listed.
struct SendCase {
    const char* name;
    std::uint64_t size;
    std::vector<Step> steps;           // after the offer
    std::optional<std::string> err;    // none: success
    bool done_shown = false;           // "Done: the receiver has the file."
    std::vector<std::string> shown;    // lines that must appear
    bool listed = true;                // the receiver shows up as a member after the offer
    std::vector<Step> before_offer{};  // between the offer command and its event
};

// Runs each row through the real flow and checks the result, the lines shown and the commands
// sent. A row that expects success without the "Done" line, or the other way round, would fail, so
// both are stated separately.
TEST(OneShotSend, AfterTheOffer) {
    // Expected when bob is gone from the member list and no complete upload follows. Having
    // counted every byte does not help: 100 of 100 with the state still active ends with this
    // error too.
    const std::string kLeftErr = "The receiver left before the transfer finished.";
    // Shown when bob goes offline while still a member. This is a notice, not an end: the flow
    // keeps waiting and can still succeed if he comes back.
    const std::string kDisc =
        "Receiver disconnected before the transfer finished; waiting for them to resume…";
    // The argument is not used. It only lets a row state the byte count next to the state; the
    // count the flow sees is the second argument of upload(), as in upload(done(40), 40, 100),
    // which is done but 60 bytes short.
    const auto done = [](std::uint64_t) { return api::TransferState(api::TransferState::Done{}); };
    const auto active = api::TransferState::Active{};
    // Bob is missing from the list, which starts a 30 s grace period for a partly sent file.
    // Active at 40 of 100, gone, 29 s and then done is a success; with 30 s and nothing more it is
    // an error.
    const auto gone = Event::RoomUpdated{.info = room_with({member(kMe)})};
    // Bob is still listed but disconnected. The short 30 s period does not apply: in one row he
    // returns, 800 s pass and the upload still completes, while 900 s without an event end the
    // wait.
    const auto offline = Event::RoomUpdated{.info = room_with({member(kMe), member(kBob, false)})};
    // The empty files need their own rows because no bytes can show a delivery. Having seen bob as
    // a member after the offer and then gone counts as success. Being offline does not, nor does
    // an update without him before he was listed, nor a leave that came before the offer.
    const SendCase cases[] = {
        {.name = "done with every byte",
         .size = 100,
         .steps = {upload(active, 40, 100), upload(done(100), 100, 100)},
         .done_shown = true,
         .shown = {"Connection: direct"}},
        {.name = "failed upload pauses, then done",
         .size = 100,
         .steps = {upload(api::TransferState::Failed{.message = "reset"}, 40, 100),
                   upload(done(100), 100, 100)},
         .done_shown = true,
         .shown = {"Upload paused (reset); waiting for receiver to resume…"}},
        {.name = "uploads of another offer or to another peer are not the transfer",
         .size = 100,
         .steps = {upload(done(100), 100, 100, kEve),
                   upload(done(100), 100, 100, kBob, offer_of(6)), pt_rt::Duration(900s)},
         .err = "timed out waiting for the other side"},
        {.name = "offline mid-way is no success",
         .size = 100,
         .steps = {upload(active, 40, 100), offline, gone, pt_rt::Duration(31s)},
         .err = kLeftErr,
         .shown = {kDisc}},
        {.name = "offline, then back and done",
         .size = 100,
         .steps = {upload(active, 40, 100), offline,
                   Event::RoomUpdated{.info = room_with({member(kMe), member(kBob)})},
                   pt_rt::Duration(800s), upload(done(100), 100, 100)},
         .done_shown = true,
         .shown = {kDisc}},
        {.name = "left, then done within 30 s",
         .size = 100,
         .steps = {upload(active, 40, 100), gone, pt_rt::Duration(29s),
                   upload(done(100), 100, 100)},
         .done_shown = true},
        {.name = "left, nothing within 30 s",
         .size = 100,
         .steps = {upload(active, 40, 100), gone, pt_rt::Duration(30s)},
         .err = kLeftErr},
        {.name = "left, then the upload fails",
         .size = 100,
         .steps = {upload(active, 90, 100), gone,
                   upload(api::TransferState::Failed{.message = "gone"}, 90, 100)},
         .err = kLeftErr},
        {.name = "left with every byte counted but no done state",
         .size = 100,
         .steps = {upload(active, 100, 100), gone, pt_rt::Duration(30s)},
         .err = kLeftErr},
        {.name = "empty file: offline is no success",
         .size = 0,
         .steps = {offline, pt_rt::Duration(900s)},
         .err = "timed out waiting for the other side",
         .shown = {kDisc}},
        {.name = "empty file: an update before the receiver is listed is no leave",
         .size = 0,
         .steps = {gone, pt_rt::Duration(900s)},
         .err = "timed out waiting for the other side",
         .listed = false},
        {.name = "empty file: left after the offer",
         .size = 0,
         .steps = {gone},
         .done_shown = true},
        {.name = "empty file: a leave before the offer is no delivery",
         .size = 0,
         .steps = {pt_rt::Duration(900s)},
         .err = "timed out waiting for the other side",
         .listed = false,
         .before_offer = {Event::RoomUpdated{.info = room_with({member(kMe), member(kBob)})},
                          gone}},
        {.name = "a stream done short of the whole file is no delivery",
         .size = 100,
         .steps = {upload(done(40), 40, 100), pt_rt::Duration(900s)},
         .err = "timed out waiting for the other side"},
        {.name = "the receiver gives up mid-way",
         .size = 100,
         .steps = {upload(active, 40, 100), Event::PeerCancelled{kBob}},
         .err = std::string(oneshot::kReceiverCancelled),
         .shown = {std::string(oneshot::kReceiverCancelled)}},
        {.name = "a problem after the offer is shown and waited out",
         .size = 100,
         .steps = {Event::Notice{.text = "disk hiccup", .level = api::kNoticeProblem},
                   upload(done(100), 100, 100)},
         .done_shown = true,
         .shown = {"! disk hiccup"}},
    };
    // Everything is built anew for each row, since a ScriptedNode can be started once and the
    // recorded lines and commands must belong to one flow.
    for (const auto& c : cases) {
        ScriptedNode n;
        TempFile file(c.size);
        // The single yes approves bob's request, the only question asked in these rows.
        auto io = std::make_shared<FakeIo>(std::deque<bool>{true});
        // Two layers: the outer result says whether the task could be joined, the inner one is
        // what the flow returned. Both are checked below, the outer one first.
        pt_base::Result<pt_base::Status> result;
        run_co(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                // The flow runs as a task of its own because it has to take turns with this
                // coroutine, which plays the node. Awaiting it directly would leave nobody to
                // answer its commands.
                auto task = pt_rt::spawn(
                    ex, oneshot::send_with_options({}, file.path, io, false, n.seams()));
                PT_CO_ASSERT(co_await send_to_offer(n, c.size, c.listed, c.before_offer));
                co_await play(n, c.steps);
                // Must come before the join: on its way out the flow still sends LeaveRoom and
                // Shutdown and needs their replies, and some rows are still in a timed wait here.
                co_await n.wind_down();
                result = co_await task.join();
            },
            30s, 1);
        ASSERT_TRUE(result) << c.name << ": " << result.error().full();
        if (c.err) {
            EXPECT_FALSE(*result) << c.name << "\n" << io->dump();
            // The error may only be read if there is one; the check above does not stop the test
            // when the flow succeeded.
            if (!*result) {
                EXPECT_EQ(result->error().message(), *c.err) << c.name;
            }
        } else {
            EXPECT_TRUE(*result) << c.name << ": " << (*result ? "" : result->error().message())
                                 << "\n"
                                 << io->dump();
        }
        // Compared in both directions, so a "Done" line shown after a failure is caught as well as
        // a missing one.
        EXPECT_EQ(io->saw("Done: the receiver has the file."), c.done_shown) << c.name << "\n"
                                                                             << io->dump();
        for (const auto& line : c.shown)
            EXPECT_TRUE(io->saw(line)) << c.name << ": missing " << line << "\n" << io->dump();
        // However it ended, the room is left and the node stopped.
        EXPECT_EQ(n.count<Command::LeaveRoom>(), 1u) << c.name;
        EXPECT_EQ(n.count<Command::Shutdown>(), 1u) << c.name;
        // One offer in every row: a pause, a disconnect or a return of the receiver must not make
        // the flow offer the file again.
        EXPECT_EQ(n.count<Command::OfferFile>(), 1u) << c.name;
    }
}

// The code works once: turning the first person away ends the send, with
// its room, and says so.
TEST(OneShotSend, ADeclineEndsTheSend) {
    ScriptedNode n;
    TempFile file(10);
    auto io = std::make_shared<FakeIo>(std::deque<bool>{false});
    pt_base::Result<pt_base::Status> result;
    run_co(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto task =
                pt_rt::spawn(ex, oneshot::send_with_options({}, file.path, io, false, n.seams()));
            PT_CO_ASSERT(co_await send_to_code(n));
            // The request comes from a peer other than bob to show that the refusal rests on the
            // user's answer; the name and key play no part.
            n.send(Event::JoinRequest{.request = 1, .room = kRoom, .nick = "p", .peer = kEve});
            co_await n.wind_down();
            result = co_await task.join();
        },
        30s, 1);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << io->dump();
    EXPECT_EQ(result->error().message(), oneshot::kDeclined);
    EXPECT_TRUE(io->saw(oneshot::kDeclined)) << io->dump();
    EXPECT_EQ(io->asked(), 1u);
    // Collected and compared as a list, so an extra, missing or wrongly numbered answer fails, not
    // just a wrong value.
    std::vector<Command> answers;
    for (const auto& c : n.seen)
        if (c.is<Command::AnswerJoin>())
            answers.push_back(c);
    EXPECT_EQ(answers, (std::vector<Command>{Command::AnswerJoin{.request = 1, .accept = false}}));
    // After a refusal there is nobody to send to, so the file must not be offered, while the room
    // created for it is still left.
    EXPECT_EQ(n.count<Command::OfferFile>(), 0u);
    EXPECT_EQ(n.count<Command::LeaveRoom>(), 1u);
    EXPECT_EQ(n.count<Command::Shutdown>(), 1u);
}

// Once a receiver is approved, somebody else asking is only answered (a
// decline of them changes nothing), and the offer goes to the first.
TEST(OneShotSend, OnlyTheFirstAcceptanceGetsTheOffer) {
    ScriptedNode n;
    TempFile file(10);
    // One answer for each question in order: yes to request 1 from bob, yes to request 2 and no to
    // request 3, both from eve.
    auto io = std::make_shared<FakeIo>(std::deque<bool>{true, true, false});
    pt_base::Result<pt_base::Status> result;
    run_co(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto task =
                pt_rt::spawn(ex, oneshot::send_with_options({}, file.path, io, false, n.seams()));
            PT_CO_ASSERT(co_await send_to_code(n));
            // A request for another room is not asked about.
            n.send(Event::JoinRequest{.request = 7, .room = kOld, .nick = "x", .peer = kEve});
            // Request 1 is bob's and becomes the receiver. The other two arrive when he is already
            // approved, one to be accepted and one to be declined, to show that neither changes
            // who gets the file.
            for (std::uint64_t req : {1, 2, 3}) {
                n.send(Event::JoinRequest{
                    .request = req, .room = kRoom, .nick = "p", .peer = req == 1 ? kBob : kEve});
                // Lets each question be asked and answered before the next request, so the
                // scripted answers meet the requests they are meant for.
                co_await n.idle();
            }
            n.send(Event::Offer{
                .info = {.id = offer_of(5), .room = kRoom, .from = kMe, .size = 10, .mine = true}});
            n.send(upload(api::TransferState::Done{}, 10, 10, kEve));  // not the receiver
            n.send(upload(api::TransferState::Done{}, 10, 10, kBob));
            co_await n.wind_down();
            result = co_await task.join();
        },
        30s, 1);
    ASSERT_TRUE(result && *result) << io->dump();
    // Four requests were sent but three questions asked: request 7 was for kOld.
    EXPECT_EQ(io->asked(), 3u);
    std::vector<Command> answers, offers;
    for (const auto& c : n.seen) {
        if (c.is<Command::AnswerJoin>())
            answers.push_back(c);
        if (c.is<Command::OfferFile>())
            offers.push_back(c);
    }
    // Request 2 is accepted into the room like request 1, but the acceptance brings no second
    // offer, as the count below shows.
    EXPECT_EQ(answers, (std::vector<Command>{Command::AnswerJoin{.request = 1, .accept = true},
                                             Command::AnswerJoin{.request = 2, .accept = true},
                                             Command::AnswerJoin{.request = 3, .accept = false}}));
    // Has to stop the test on a wrong count, because the next line reads the first element.
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], Command(Command::OfferFile{.room = kRoom, .path = file.path}));
    const auto lines = io->lines();
    // The one decline is request 3. The approval line also appears once, although two requests
    // were accepted, because it belongs to the receiver and not to each yes.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Declined."), 1) << io->dump();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Receiver approved. Sending…"), 1);
    // The first three lines are checked by position: the code stands alone on its line, after the
    // text that introduces it.
    EXPECT_EQ(lines.front(), "Give this code to the receiver (valid for 15 minutes, works once):");
    EXPECT_EQ(lines[1], "pt1:code");
    EXPECT_EQ(lines[2], "Waiting for the receiver…  (Ctrl-C to cancel)");
}

// Failures before the transfer starts, each with the flow's ending.
TEST(OneShotSend, EarlyEnds) {
    // `play` drives the node up to the failure. `leaves` says whether the flow had a room of its
    // own by then: if not, there is nothing to leave and no LeaveRoom may be sent.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(ScriptedNode&)> play;
        std::string err;
        bool leaves;
    };
    // Builds a problem notice about the given room, or about no room in particular when the
    // argument is empty. The flow counts the second kind as its own.
    const auto problem = [](std::optional<api::RoomId> room) {
        return Event::Notice{.text = "cannot do that", .level = api::kNoticeProblem, .room = room};
    };
    // The scripts are coroutines made from capturing lambdas, so their closures must live as long
    // as the coroutines run. Holding them in this array for the whole loop ensures that, and
    // `problem`, captured by reference, lives as long.
    const Case cases[] = {
        {"problem before the room exists",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             n.snapshot();
             // Reads the CreateRoom command, so the notices that follow arrive while the flow
             // waits for its room.
             co_await n.command();
             n.send(problem(kOld));  // about another room: not this flow's
             n.send(problem(std::nullopt));
         },
         "cannot do that", false},
        {"problem for the room before the invite",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             n.snapshot();
             co_await n.command();
             // From here on the flow has a room, which is why this case expects a LeaveRoom and
             // the one before does not.
             n.send(Event::RoomJoined{.info = room_with({})});
             co_await n.command();
             n.send(problem(kRoom));
         },
         "cannot do that", true},
        {"no room within 20 s",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             n.snapshot();
             co_await n.command();
             co_await n.advance(19s);
             n.send(Event::Chat{});  // any event restarts the limit
             co_await n.advance(19s);
             // The limit counts from the last event: 19 s, an event, then 19 + 1 = 20 s without
             // one. In total 39 s pass, so a limit counted from the start would have ended the
             // wait earlier.
             co_await n.advance(1s);
         },
         "timed out waiting for the other side", false},
        {"nobody comes within 900 s",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             co_await send_to_code(n);
             // One second short of the limit first, then the last one: 899 + 1 = 900.
             co_await n.advance(899s);
             co_await n.advance(1s);
         },
         "timed out waiting for the other side", true},
        {"problem after approval, before the offer",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             co_await send_to_code(n);
             n.send(Event::JoinRequest{.request = 1, .room = kRoom, .peer = kBob});
             // Two commands are read, the answer to the join and the offer of the file, so the
             // notice falls between the offer command and the offer's own event.
             co_await n.command();
             co_await n.command();
             n.send(problem(std::nullopt));
         },
         "cannot do that", true},
        {"the node stops",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             co_await send_to_code(n);
             // The flow sees its event channel end without a Stopped event. It is still expected
             // to send LeaveRoom and Shutdown on the way out.
             n.drop_events();
         },
         "node stopped", true},
        {"the snapshot never ends",
         [&](ScriptedNode& n) -> asio::awaitable<void> {
             // Only the identity arrives, so the start-up never completes and the flow does not
             // get as far as creating a room.
             n.send(Event::Identity{});
             co_await n.advance(20s);
         },
         "timed out waiting for the other side", false},
    };
    for (const auto& c : cases) {
        ScriptedNode n;
        TempFile file(10);
        auto io = std::make_shared<FakeIo>(std::deque<bool>{true});
        pt_base::Result<pt_base::Status> result;
        run_co(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto task = pt_rt::spawn(
                    ex, oneshot::send_with_options({}, file.path, io, false, n.seams()));
                co_await c.play(n);
                // Serves the ending in each case, including the one where the events are already
                // closed: commands have a channel of their own and can still be read.
                co_await n.wind_down();
                result = co_await task.join();
            },
            30s, 1);
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(*result) << c.name;
        EXPECT_EQ(result->error().message(), c.err) << c.name;
        // Zero is checked as strictly as one: a LeaveRoom without a room of the flow's own is an
        // error here.
        EXPECT_EQ(n.count<Command::LeaveRoom>(), c.leaves ? 1u : 0u) << c.name;
        EXPECT_FALSE(io->saw("Done: the receiver has the file.")) << c.name;
    }
}

// Either side giving up ends the send: the asker's cancel withdraws the
// open question; the own cancel stops the node telling the peers so, and
// leaves the room alone.
TEST(OneShotSend, EndsWhenEitherSideGivesUp) {
    struct Case {
        const char* name;
        bool asked;  // a join request is open when it happens
        bool own;    // the user cancels, rather than the asker
        std::string err;
    };
    const Case cases[] = {
        {"the asker gives up at the question", true, false,
         std::string(oneshot::kReceiverCancelled)},
        {"the user cancels at the question", true, true, std::string(oneshot::kCancelled)},
        {"the user cancels while waiting for the receiver", false, true,
         std::string(oneshot::kCancelled)},
    };
    for (const auto& c : cases) {
        ScriptedNode n;
        TempFile file(10);
        // The question stays open until it is withdrawn, which gives both kinds of cancel
        // something to interrupt. The empty answer list is never reached.
        auto io = std::make_shared<FakeIo>(std::deque<bool>{}, true);
        pt_base::Result<pt_base::Status> result;
        // Keeps the command that ended the loop below, so that its `cancelled` flag can be
        // compared after the flow is done.
        std::optional<Command> last;
        run_co(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto task = pt_rt::spawn(ex, oneshot::send_with_options({}, file.path, io, false,
                                                                        n.cancellable_seams()));
                PT_CO_ASSERT(co_await send_to_code(n));
                if (c.asked) {
                    n.send(Event::JoinRequest{.request = 1, .room = kRoom, .peer = kBob});
                    // Somebody else's cancel is not the asker's.
                    n.send(Event::PeerCancelled{kEve});
                    // Waits until the question is open and eve's cancel has been taken from the
                    // queue. Without the second condition the next check could pass merely because
                    // the flow had not read that event yet.
                    PT_CO_ASSERT(co_await settle([&] { return io->asked() == 1u && n.drained(); }));
                    PT_CO_ASSERT(!io->withdrawn());
                }
                if (c.own)
                    n.cancel();
                else
                    n.send(Event::PeerCancelled{kBob});
                // The room is left, after an own cancel too, then the node
                // is stopped.
                for (last = co_await n.command(); last && last->is<Command::LeaveRoom>();
                     last = co_await n.command())
                    n.send(Event::RoomLeft{.room = kRoom});
                n.send(Event::Stopped{});
                n.drop_events();
                result = co_await task.join();
            },
            30s, 1);
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(*result) << c.name;
        EXPECT_EQ(result->error().message(), c.err) << c.name;
        // Withdrawn exactly when a question was open: both cancels must close it, and without a
        // request none is asked.
        EXPECT_EQ(io->withdrawn(), c.asked) << c.name;
        EXPECT_EQ(io->saw(oneshot::kReceiverCancelled), !c.own) << c.name << "\n" << io->dump();
        // The flag separates the two endings: true only if this user cancelled, false if the asker
        // did.
        EXPECT_EQ(last, std::optional<Command>(Command::Shutdown{.cancelled = c.own})) << c.name;
        EXPECT_EQ(n.count<Command::LeaveRoom>(), 1u) << c.name;
        // A withdrawn question counts as neither yes nor no, so no answer goes out for the
        // request.
        EXPECT_EQ(n.count<Command::AnswerJoin>(), 0u) << c.name;
        EXPECT_EQ(n.count<Command::OfferFile>(), 0u) << c.name;
    }
}

TEST(OneShotSend, RefusesWhatIsNotAPlainFileBeforeAnyStart) {
    const pt_test::TempDir tmp("pt-oneshot-files-");
    const std::filesystem::path& dir = tmp.path();
    tmp.write("real", "x");
    // The link points to a real plain file, so it is refused for being a link, not because of what
    // it leads to.
    std::filesystem::create_symlink(dir / "real", dir / "link");
    const struct {
        std::filesystem::path path;
        std::string err;
    } cases[] = {
        {dir, dir.string() + " is not a file"},
        {dir / "missing", (dir / "missing").string() + " is not a file"},
        {dir / "link", (dir / "link").string() + " is a symbolic link (refusing to follow links)"},
    };
    for (const auto& c : cases) {
        ScriptedNode n;
        pt_base::Result<pt_base::Status> result;
        // Nothing is spawned here: the flow must end by itself before it needs a node, so it can
        // be awaited directly.
        run_co([&]() -> asio::awaitable<void> {
            auto io = std::make_shared<FakeIo>();
            auto flow = oneshot::send_with_options({}, c.path, io, false, n.seams());
            result = co_await std::move(flow);
        });
        ASSERT_TRUE(result && !*result) << c.path;
        EXPECT_EQ(result->error().message(), c.err);
        EXPECT_EQ(n.starts, 0);
    }
}

// ---- get ----

std::string code_for(const api::RoomId& room, const api::PeerKey& inviter) {
    // The inviter goes into the code as its peer. That is how the receiving flow knows whose offer
    // to accept and whose cancel to heed.
    pt_proto::ticket::Ticket t{.room = room, .peer = inviter, .expires = 2'000'000'000};
    t.secret.fill(4);
    // Takes the value without a check, so the ticket must be one that can be encoded.
    return *t.encode();
}

// The name, size and nick are fixed because the flow prints them: the receive test expects the
// line with "big.iso", 100 bytes and bob.
Event offer_from(const api::PeerKey& from, std::uint8_t id, bool mine = false,
                 api::RoomId room = kRoom) {
    return Event::Offer{.info = {.id = offer_of(id),
                                 .room = room,
                                 .from = from,
                                 .from_nick = "bob",
                                 .name = "big.iso",
                                 .size = 100,
                                 .mine = mine}};
}
// `id` picks the offer, while `xfer` is the id of the transfer itself, the one a CancelTransfer
// has to name. The relay path makes the flow print "Connection: relayed".
Event download(std::uint8_t id, api::TransferState st, std::uint64_t done = 100,
               std::uint64_t xfer = 0) {
    return Event::Transfer{.info = {.id = xfer,
                                    .offer = offer_of(id),
                                    .peer = kBob,
                                    .size = 100,
                                    .done = done,
                                    .state = std::move(st),
                                    .direction = api::Direction::Download,
                                    .path_kind = api::kPathRelay}};
}

// `known` is passed straight to snapshot(), so a row that leaves it out has a node with no rooms
// at all, not one with kOld.
struct GetCase {
    const char* name;
    std::optional<api::RoomId> known;  // a room the node already had
    std::vector<Step> steps;           // after the join was sent
    std::optional<std::string> err;
    bool leaves;
};

TEST(OneShotGet, Flows) {
    // The path in the done state is the one the flow must return and print, so the test expects
    // exactly this value back.
    const api::TransferState saved = api::TransferState::Done{.path = "/in/big.iso"};
    // In the first row only offer 4 may be accepted: 1 is eve's, 2 is the node's own, 3 is for
    // another room and 5 comes after bob's first. The finished download of offer 1 must not end
    // the flow either. In the timeout row the 180 s count from the last event: 179 s, an event,
    // then 179 + 1.
    const GetCase cases[] = {
        {.name = "only the inviter's offer is accepted",
         .steps = {Event::RoomJoined{.info = room_with({})}, offer_from(kEve, 1),
                   offer_from(kMe, 2, true), offer_from(kBob, 3, false, kOld), offer_from(kBob, 4),
                   offer_from(kBob, 5), download(1, saved),
                   download(4, api::TransferState::Active{}, 50), download(4, saved)},
         .leaves = true},
        {.name = "a failed download leaves the room too",
         .steps = {Event::RoomJoined{.info = room_with({})}, offer_from(kBob, 4),
                   download(4, api::TransferState::Failed{.message = "sender went away"}, 10)},
         .err = "download failed: sender went away",
         .leaves = true},
        {.name = "180 s without an event",
         .steps = {Event::RoomJoined{.info = room_with({})}, pt_rt::Duration(179s), Event::Chat{},
                   pt_rt::Duration(179s), pt_rt::Duration(1s)},
         .err = "timed out waiting for the other side",
         .leaves = true},
        {.name = "refused by the owner",
         .steps = {Event::Notice{.text = "the owner refused", .level = api::kNoticeProblem}},
         .err = "the owner refused",
         .leaves = false},
        // The inviter's refusals speak of the room's owner, who here is the
        // sender.
        {.name = "declined by the sender",
         .steps = {Event::Notice{.text = std::string(msg::deny_message(DenyReason::Declined)),
                                 .level = api::kNoticeProblem}},
         .err = "the sender declined (or did not answer in time)",
         .leaves = false},
        {.name = "a room known at start is never left",
         .known = kRoom,
         .steps = {Event::RoomJoined{.info = room_with({})}, offer_from(kBob, 4),
                   download(4, saved)},
         .leaves = false},
    };
    const std::string code = code_for(kRoom, kBob);
    for (const auto& c : cases) {
        ScriptedNode n;
        auto io = std::make_shared<FakeIo>();
        pt_base::Result<pt_base::Result<std::filesystem::path>> result;
        run_co(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto task = pt_rt::spawn(
                    ex, oneshot::get_with_options({}, code, "/in", io, true, n.seams()));
                n.snapshot(c.known);
                // The code must go to the node unchanged, as the user gave it.
                auto join = co_await n.command();
                PT_CO_ASSERT(join && *join == Command(Command::JoinWithInvite{.code = code}));
                co_await play(n, c.steps);
                // A row that succeeded needs this as much as a failed one: the flow leaves its
                // room and stops the node before it returns the path.
                co_await n.wind_down();
                result = co_await task.join();
            },
            30s, 1);
        ASSERT_TRUE(result) << c.name;
        // Shows that the folder given by the user reached the start of the node.
        EXPECT_EQ(n.override_dir, std::filesystem::path("/in")) << c.name;
        // None for a refused join, since no room was entered, and none for a room the node had
        // before the flow began, even though the flow used it.
        EXPECT_EQ(n.count<Command::LeaveRoom>(), c.leaves ? 1u : 0u) << c.name;
        EXPECT_EQ(n.count<Command::Shutdown>(), 1u) << c.name;
        if (c.err) {
            ASSERT_FALSE(*result) << c.name;
            EXPECT_EQ(result->error().message(), *c.err) << c.name;
            EXPECT_FALSE(io->saw("Saved to /in/big.iso")) << c.name;
            continue;
        }
        ASSERT_TRUE(*result) << c.name << ": " << result->error().message() << "\n" << io->dump();
        EXPECT_EQ(**result, std::filesystem::path("/in/big.iso"));
        // The inviter's offer only, once.
        std::vector<Command> accepts;
        for (const auto& cmd : n.seen) {
            if (cmd.is<Command::AcceptOffer>())
                accepts.push_back(cmd);
        }
        // Comparing the whole list proves both parts at once: the right offer, and no second
        // accept for offer 5.
        EXPECT_EQ(accepts, std::vector<Command>{Command::AcceptOffer{.offer = offer_of(4)}})
            << c.name;
        const auto lines = io->lines();
        EXPECT_EQ(lines.front(), "Connecting… (the sender must confirm you)");
        // The sender is asked to check this with the receiver.
        EXPECT_EQ(lines[1], "Your fingerprint, for the sender to check: me-fp");
        EXPECT_TRUE(io->saw("Receiving \"big.iso\" (100 bytes) from bob")) << io->dump();
        EXPECT_TRUE(io->saw("Connection: relayed")) << io->dump();
        EXPECT_EQ(lines.back(), "Saved to /in/big.iso") << c.name;
    }
}

// Either side giving up ends the receive with no part file left: a running
// download is cancelled (asked again until its row says it ended), and the
// own cancel stops the node telling the peers so.
TEST(OneShotGet, EndsWhenEitherSideGivesUp) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the join was sent
        // Also stands for having joined the room, as the rows with a running download are the ones
        // that send RoomJoined. The LeaveRoom count at the end relies on that.
        bool running;             // a download runs when it happens
        bool own;
        std::string err;
    };
    // The same offer and transfer id 7 each time, so a later row is an update of the same download
    // and not a new one.
    const auto active = [](std::uint64_t done) {
        return download(4, api::TransferState::Active{}, done, 7);
    };
    // In the first row eve's cancel comes before bob's. If the flow took it for the inviter's, it
    // would end too early, but only bob's may count.
    const Case cases[] = {
        {"the sender gives up before answering",
         {Event::PeerCancelled{kEve}},
         false,
         false,
         std::string(oneshot::kSenderCancelled)},
        {"the sender gives up mid-way",
         {Event::RoomJoined{.info = room_with({})}, offer_from(kBob, 4), active(10)},
         true,
         false,
         std::string(oneshot::kSenderCancelled)},
        {"the user cancels before the join", {}, false, true, std::string(oneshot::kCancelled)},
        {"the user cancels mid-way",
         {Event::RoomJoined{.info = room_with({})}, offer_from(kBob, 4), active(10)},
         true,
         true,
         std::string(oneshot::kCancelled)},
    };
    const std::string code = code_for(kRoom, kBob);
    for (const auto& c : cases) {
        ScriptedNode n;
        auto io = std::make_shared<FakeIo>();
        pt_base::Result<pt_base::Result<std::filesystem::path>> result;
        std::optional<Command> last;
        run_co(
            [&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                auto task = pt_rt::spawn(ex, oneshot::get_with_options({}, code, "/in", io, false,
                                                                       n.cancellable_seams()));
                n.snapshot();
                PT_CO_ASSERT(co_await n.command());
                co_await play(n, c.steps);
                if (c.own)
                    n.cancel();
                else
                    n.send(Event::PeerCancelled{kBob});
                // Skips the accept: play() reads no commands, so in the running rows the
                // AcceptOffer from before the cancel is still waiting in the channel. What remains
                // in `last` is the first command after it.
                do
                    last = co_await n.command();
                while (last && last->is<Command::AcceptOffer>());
                if (c.running) {
                    PT_CO_ASSERT(last == Command(Command::CancelTransfer{.id = 7}));
                    // Still running: asked again; then the end of the row.
                    n.send(active(20));
                    // A row that is still active after the first request brings a second one with
                    // the same id. The cancel counts as done only when the row itself reports an
                    // end.
                    PT_CO_ASSERT(co_await n.command() == Command(Command::CancelTransfer{.id = 7}));
                    // The end of the download. Only after this may the flow go on to leave the
                    // room and stop the node.
                    n.send(download(4, api::TransferState::Cancelled{}, 20, 7));
                    last = co_await n.command();
                }
                // A room joined for it is left, then the node is stopped.
                for (; last && last->is<Command::LeaveRoom>(); last = co_await n.command())
                    n.send(Event::RoomLeft{.room = kRoom});
                n.send(Event::Stopped{});
                n.drop_events();
                result = co_await task.join();
            },
            30s, 1);
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(*result) << c.name;
        EXPECT_EQ(result->error().message(), c.err) << c.name;
        EXPECT_EQ(io->saw(oneshot::kSenderCancelled), !c.own) << c.name << "\n" << io->dump();
        EXPECT_EQ(last, std::optional<Command>(Command::Shutdown{.cancelled = c.own})) << c.name;
        // In the rows without a running download no room was joined, so none may be left.
        EXPECT_EQ(n.count<Command::LeaveRoom>(), c.running ? 1u : 0u) << c.name;
    }
}

TEST(OneShotGet, BadCodeFailsBeforeAnyStart) {
    std::string code = code_for(kRoom, kBob);
    // Picks a character that differs from the present last one, so the code is damaged whatever it
    // ended with.
    code.back() = code.back() == 'a' ? 'b' : 'a';
    // Three ways to be wrong: a code with its last character changed, a text without the prefix,
    // and the prefix with nothing after it.
    for (const std::string& text : {code, std::string("hello"), std::string("pt1:")}) {
        ScriptedNode n;
        pt_base::Result<pt_base::Result<std::filesystem::path>> result;
        run_co([&]() -> asio::awaitable<void> {
            auto io = std::make_shared<FakeIo>();
            auto flow = oneshot::get_with_options({}, text, std::nullopt, io, false, n.seams());
            result = co_await std::move(flow);
        });
        ASSERT_TRUE(result && !*result);
        // Only the start is fixed; the rest gives the reason and differs between the inputs.
        EXPECT_TRUE(result->error().message().starts_with("that invite doesn't look right: "))
            << result->error().message();
        // The length check leaves out the short texts, for which the search means nothing: cutting
        // four characters from "hello" leaves "o", which the message itself contains, and "pt1:"
        // leaves an empty string, which is found in any text. For the long code the cut removes
        // the prefix and searches for the part that matters.
        if (text.size() > 8) {  // the code is a credential: never repeated
            EXPECT_EQ(result->error().message().find(text.substr(4)), std::string::npos);
        }
        EXPECT_EQ(n.starts, 0);
    }
}

TEST(OneShotWaits, NextHasNoLimitPastTheClock) {
    // A limit that cannot be added to the clock waits for the event itself.
    run_co(
        [&]() -> asio::awaitable<void> {
            // The clock is never moved in this test, so neither wait can end by its limit.
            pt_rt::ManualClock clock;
            auto [tx, rx] = api::event_channel();
            (void)tx.send(Event::Stopped{});
            // The event is already queued. The largest 64-bit number of seconds must not wrap
            // round into a deadline in the past, which would turn this into a timeout.
            auto e = co_await oneshot::next(rx, std::numeric_limits<std::uint64_t>::max(), clock);
            PT_CO_ASSERT(e && e->is<Event::Stopped>());
            // With the channel closed and empty, next() has to report "node stopped" at once and
            // not wait for the 5 s limit, which would never pass on this clock.
            tx.close();
            e = co_await oneshot::next(rx, 5, clock);
            PT_CO_ASSERT(!e && e.error().message() == "node stopped");
        },
        30s, 1);
}

}  // namespace
