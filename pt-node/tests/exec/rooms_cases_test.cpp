// The executor's own checks on rooms, offers and contacts, and one routing
// check for every command that the whole road does not send.
#include <gtest/gtest.h>

#include <sodium.h>

#include "conn/conn_state.hpp"
#include "exec_testing.hpp"
#include "ids.hpp"
#include "shares/shares_state.hpp"
#include "ticket.hpp"

namespace pt_node::exec::testing {
namespace {

using api::Command;
using api::Event;

// Derives a real public key from a seed whose bytes all equal n, so the same n gives the same key
// on each run and different numbers give different peers. The tests use 3, 4 and 5, with no node
// running behind them.
api::PeerKey stranger(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed).public_key();
}

// An id whose bytes all equal n. It is built here rather than taken from a RoomJoined event, so it
// can stand for a room the node has not joined.
api::RoomId some_room(std::uint8_t n) {
    api::RoomId r;
    r.bytes.fill(n);
    return r;
}

// A problem notice of a command: level 2, no room, exactly this text.
EventPred problem(std::string text) {
    // The text is moved into the closure because the predicate runs later, inside a wait, when the
    // argument of this function is gone.
    return [text = std::move(text)](const Event& e) {
        auto* n = e.as<Event::Notice>();
        return n && n->text == text && n->level == api::kNoticeProblem && !n->room;
    };
}

// The invite's expiry and its 600 s grace, read on the joiner's wall clock:
// one that expired 601 s ago never reaches the owner; 600 s ago it does.
TEST(ExecInviteTest, ExpiryGraceAndUndecodableCodes) {
    // Both nodes live outside the coroutine, which reaches them by reference, so they must outlast
    // run_co.
    Node owner, joiner;
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await owner.start("olga"));
            PT_CO_ASSERT(co_await joiner.start("jay"));
            // The mark is taken before the command is sent, so an answer that comes quickly still
            // lies behind it. Both waits below start from this one mark.
            auto from = owner.mark();
            owner.send(Command::CreateRoom{"hall"});
            auto joined = co_await owner.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            owner.send(Command::CreateInvite{joined->as<Event::RoomJoined>()->info.id, 3600});
            auto ready = co_await owner.wait(is<Event::InviteReady>(), from);
            PT_CO_ASSERT(ready);
            const std::string code = ready->as<Event::InviteReady>()->code;
            // The expiry comes from the event, not from adding 3600 to some clock here, so the
            // cases below sit exactly on the boundary the invite carries.
            const auto expires = std::chrono::system_clock::time_point(
                std::chrono::seconds(ready->as<Event::InviteReady>()->expires_unix));
            const api::PeerKey okey = owner.core()->public_key;
            // Looks for the owner's key among the joiner's connections. The refused cases use it
            // to show that the joiner turned the code down by itself, before reaching out to the
            // owner.
            auto has_conn = [&] {
                return joiner.core()->conn.conns.with([&](auto& m) { return m.contains(okey); });
            };

            struct Case {
                const char* name;
                std::string code;
                std::chrono::seconds past_expiry;
                std::string answer;  // empty: tried, the owner is asked
            };
            // Decoded here as well, so the expected notice follows the decoder's own wording. The
            // check below must come first, since error() may be read only when there is no value.
            const auto bad = pt_proto::ticket::Ticket::decode("pt1:abcdefgh");
            PT_CO_ASSERT(!bad.has_value());
            // The order matters: the 600 s row is the one that reaches the owner, so it stands
            // last. Placed earlier, it could leave a connection behind and has_conn would then be
            // true for the refused rows. The age in the text is rounded: 601 s reads as about 10
            // minutes, and after a week the hint about clocks is dropped.
            const std::vector<Case> cases = {
                {"601 s after expiry", code, 601s,
                 "that invite has expired — ask for a new one (by this computer's clock it ran "
                 "out about 10 minutes ago; if it was made only just now, the clocks of the two "
                 "computers differ by more than that)"},
                {"an hour after expiry", code, 1h,
                 "that invite has expired — ask for a new one (by this computer's clock it ran "
                 "out about 1 hour ago; if it was made only just now, the clocks of the two "
                 "computers differ by more than that)"},
                {"a week after expiry", code, 7 * 24h,
                 "that invite has expired — ask for a new one"},
                {"not a code", "pt1:abcdefgh", 0s,
                 "that invite doesn't look right: " + bad.error().to_string()},
                {"no prefix", "hello", 0s,
                 "that invite doesn't look right: " +
                     pt_proto::ticket::Ticket::decode("hello").error().to_string()},
                {"600 s after expiry", code, 600s, ""},
            };
            for (const auto& c : cases) {
                // Sets the joiner's wall clock to an absolute time and leaves the owner's alone.
                // The clock also moves backwards between rows, from a week past the expiry to the
                // expiry itself and then to 600 s past it.
                joiner.run.wall->set(expires + c.past_expiry);
                const auto fj = joiner.mark();
                const auto fo = owner.mark();
                joiner.send(Command::JoinWithInvite{c.code});
                if (!c.answer.empty()) {
                    // The notice is awaited first, so the joiner has already decided when the
                    // owner is given time to settle. An empty list after that means no request
                    // came through.
                    EXPECT_TRUE(co_await joiner.wait(problem(c.answer), fj)) << c.name;
                    auto seen = co_await owner.settle(fo);
                    EXPECT_TRUE(seen.empty()) << c.name;
                    EXPECT_FALSE(has_conn()) << c.name << ": a connection was made";
                    continue;
                }
                // This wait is on the owner's side, which shows that the code was accepted at
                // exactly 600 s and travelled over a connection. The number in the event is what
                // ties AnswerJoin to this request.
                auto request = co_await owner.wait(is<Event::JoinRequest>(), fo);
                PT_CO_ASSERT(request);
                const auto number = request->as<Event::JoinRequest>()->request;
                // Answered twice: the second does nothing and shows nothing.
                owner.send(Command::AnswerJoin{number, false});
                // Any problem notice matches, as the wording of a refusal is not fixed here. That
                // it names no room is checked separately below.
                auto refused = co_await joiner.wait(
                    [](const Event& e) {
                        auto* n = e.as<Event::Notice>();
                        return n && n->level == api::kNoticeProblem;
                    },
                    fj);
                PT_CO_ASSERT(refused);
                EXPECT_FALSE(refused->as<Event::Notice>()->room);
                // Marked after the refusal has reached the joiner, so that what the first answer
                // caused is not counted against the second.
                const auto again = owner.mark();
                // The second answer says yes where the first said no. Were the request still open,
                // this would let the joiner in, and the check for empty rooms below would fail.
                owner.send(Command::AnswerJoin{number, true});
                EXPECT_TRUE((co_await owner.settle(again)).empty());
                EXPECT_TRUE(
                    joiner.core()->state.with([](core::State& s) { return s.rooms.empty(); }));
            }
            EXPECT_TRUE(co_await owner.stop());
            EXPECT_TRUE(co_await joiner.stop());
        },
        std::chrono::seconds(90), 4);
}

// The guards of the executor and of the operations it calls, on one node
// that owns a room and offers a file in it.
TEST(ExecGuardTest, SelfRemovalOffersContactsAndUnknownIds) {
    Node n;
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await n.start("ann"));
            const api::PeerKey me = n.core()->public_key;
            auto from = n.mark();
            n.send(Command::CreateRoom{"den"});
            auto joined = co_await n.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            const api::RoomId room = joined->as<Event::RoomJoined>()->info.id;
            pt_test::write_file(n.root.path() / "x.bin", "offered bytes");
            n.send(Command::OfferFile{room, n.root.path() / "x.bin"});
            auto offer = co_await n.wait(is<Event::Offer>(), from, 20ms);
            PT_CO_ASSERT(offer);
            const api::OfferId own = offer->as<Event::Offer>()->info.id;
            // Counts the room's records and the stored offers under one hold of the state, so the
            // pair is consistent. The cases below compare it with the value taken before them to
            // show that a refused command added or removed nothing. The room must exist, since
            // at() throws otherwise.
            auto records = [&] {
                return n.core()->state.with([&](core::State& s) {
                    return std::make_pair(s.rooms.at(room).export_records().size(),
                                          s.persist.offers.size());
                });
            };
            const auto before = records();

            // Removing or banning oneself changes nothing.
            for (auto [cmd, text] : std::vector<std::pair<Command, std::string>>{
                     {Command::RemoveMember{room, me}, "you cannot remove yourself — use /leave"},
                     {Command::BanMember{room, me}, "you cannot ban yourself — use /leave"},
                 }) {
                from = n.mark();
                n.send(cmd);
                // Waiting for the notice first means the command has been handled by the time the
                // counts are read.
                EXPECT_TRUE(co_await n.wait(problem(text), from));
                EXPECT_EQ(records(), before);
            }

            // Rejecting the own offer or an unknown one removes nothing and
            // still writes the state.
            for (const api::OfferId id : {own, api::OfferId{7}}) {
                // Earlier commands may already have saved the state, so the file is deleted first.
                // Its return then proves a new write; without this step the check would pass at
                // once on the old file.
                fs::remove(n.data() / "state.json");
                from = n.mark();
                n.send(Command::RejectOffer{id});
                // The rejection shows no event to wait for, so the file itself is polled, in steps
                // of 50 ms.
                auto written = co_await n.time().co_run_until(
                    [&] { return fs::exists(n.data() / "state.json"); }, "state.json written",
                    {.step = 50ms});
                EXPECT_TRUE(written);
                EXPECT_EQ(records(), before);
                EXPECT_TRUE((co_await n.settle(from)).empty());
            }

            // Marking a stranger verified twice keeps one contact; sharing
            // no room, it gets no event.
            const api::PeerKey other = stranger(3);
            from = n.mark();
            n.send(Command::MarkVerified{other});
            n.send(Command::MarkVerified{other});
            // No event tells that the contact was stored, so the state is polled. The empty() test
            // guards the access to the first element while the list has no entry yet.
            EXPECT_TRUE(co_await pt_node::testing::eventually(
                [&] {
                    return n.core()->state.with([&](core::State& s) {
                        return !s.persist.contacts.empty() && s.persist.contacts[0].verified;
                    });
                },
                "the contact verified"));
            // The poll above can succeed after the first MarkVerified alone. Settling gives the
            // second one time to run, so that a duplicate contact would be there to count.
            co_await n.settle(from);
            n.core()->state.with([&](core::State& s) {
                // ASSERT_EQ returns from the enclosing function, which works in this plain lambda
                // but would not compile in the coroutine itself. It also keeps the next line from
                // indexing an empty list.
                ASSERT_EQ(s.persist.contacts.size(), 1u);
                EXPECT_EQ(s.persist.contacts[0].id, other.bytes);
            });
            // The mark dates from before both commands, so this covers the events of either one.
            EXPECT_TRUE((co_await n.settle(from)).empty());

            // Whois of a key never met.
            const api::PeerKey unknown = stranger(4);
            from = n.mark();
            n.send(Command::Whois{unknown});
            auto details = co_await n.wait(is<Event::PeerDetails>(), from);
            PT_CO_ASSERT(details);
            // The whole event is compared. For an unknown key the name falls back to "anon", while
            // the fingerprint is computed from the key and so needs no earlier contact.
            EXPECT_EQ(*details->as<Event::PeerDetails>(),
                      (Event::PeerDetails{unknown,
                                          "anon",
                                          pt_proto::ids::fingerprint_string(unknown),
                                          {},
                                          false,
                                          api::kPathNone}));

            // Unknown transfer ids and join requests: silent.
            from = n.mark();
            // The number 987 comes from no event of this test. The three commands share one mark,
            // so a single settle shows that none of them answered.
            n.send(Command::PauseTransfer{987});
            n.send(Command::CancelTransfer{987});
            n.send(Command::AnswerJoin{987, true});
            EXPECT_TRUE((co_await n.settle(from)).empty());
            EXPECT_TRUE(co_await n.stop());
        },
        std::chrono::seconds(60), 4);
}

// Every command the whole road does not send reaches its operation: each
// row names the first answer that only that operation gives.
TEST(ExecRoutingTest, EachCommandReachesItsOperation) {
    Node n;
    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await n.start("ann"));
            auto from = n.mark();
            n.send(Command::CreateRoom{"den"});
            auto joined = co_await n.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            const api::RoomId room = joined->as<Event::RoomJoined>()->info.id;
            // Two rooms are used: "room" is joined, while "gone" is not. Commands on the second
            // are recognised by their refusal, which needs no further members in the setup.
            const api::RoomId gone = some_room(9);
            const api::PeerKey other = stranger(5);

            struct Row {
                const char* name;
                Command cmd;
                EventPred answer;
            };
            // Shared by the six queue rows. This test queues no transfer, yet a move, cancel or
            // retry of number 1 is still answered with the queue.
            auto queue = is<Event::Queue>();
            const std::vector<Row> rows = {
                {"LeaveRoom", Command::LeaveRoom{gone},
                 [&](const Event& e) {
                     // Leaving a room the node is not in still yields RoomLeft, carrying the id
                     // that was sent.
                     auto* l = e.as<Event::RoomLeft>();
                     return l && l->room == gone;
                 }},
                {"UnbanMember", Command::UnbanMember{gone, other}, problem("unknown room")},
                {"SetAdmin", Command::SetAdmin{gone, other, true}, problem("unknown room")},
                {"TransferOwner", Command::TransferOwner{gone, other}, problem("unknown room")},
                {"Action", Command::Action{room, "waves"},
                 [](const Event& e) {
                     auto* c = e.as<Event::Chat>();
                     return c && c->kind == api::ChatKind::Action && c->text == "waves";
                 }},
                {"Unblock", Command::Unblock{other}, notice("anon was not blocked")},
                {"NetCheck", Command::NetCheck{}, is<Event::NetCheck>()},
                {"Snapshot", Command::Snapshot{}, is<Event::Identity>()},
                {"QueueMove", Command::QueueMove{1, true}, queue},
                {"QueuePause", Command::QueuePause{}, queue},
                {"QueueResume", Command::QueueResume{}, queue},
                {"QueueCancel", Command::QueueCancel{1}, queue},
                {"QueueRetry", Command::QueueRetry{1}, queue},
                {"QueueClearFinished", Command::QueueClearFinished{}, queue},
                {"LoadTransferLog", Command::LoadTransferLog{5}, is<Event::TransferLog>()},
                {"SetRelays", Command::SetRelays{{"not a relay"}},
                 [](const Event& e) {
                     // The entry cannot be read as a relay, so the answer is a problem notice. Its
                     // wording is left open here.
                     auto* n = e.as<Event::Notice>();
                     return n && n->level == api::kNoticeProblem && !n->room;
                 }},
                {"SetRelayOnly", Command::SetRelayOnly{true},
                 [](const Event& e) {
                     // The setting is stored at once but not yet in force in the running node,
                     // hence saved without active.
                     auto* r = e.as<Event::RelayOnly>();
                     return r && r->saved && !r->active;
                 }},
                {"PublishRoom", Command::PublishRoom{room, "den", true},
                 notice("no directory server is set")},
                {"UnpublishRoom", Command::UnpublishRoom{room}, is<Event::Notice>()},
                {"JoinByName", Command::JoinByName{"den"}, notice("no directory server is set")},
                {"ForgetName", Command::ForgetName{"den"}, is<Event::Notice>()},
                {"ListRooms", Command::ListRooms{""}, notice("no directory server is set")},
            };
            for (const auto& row : rows) {
                // A fresh mark for each row is essential, because several rows expect the same
                // answer: six want a Queue event, three "unknown room" and three "no directory
                // server is set". With one common mark, an earlier answer would satisfy a later
                // row.
                from = n.mark();
                n.send(row.cmd);
                EXPECT_TRUE(co_await n.wait(row.answer, from, 0ms, 10s)) << row.name;
            }

            // A search stays open until cancelled by its number.
            from = n.mark();
            // The number 41 is picked by the sender, and CancelSearch below names the same one.
            n.send(Command::Search{41, room, "anything", 0});
            PT_CO_ASSERT(co_await n.wait(is<Event::SearchResults>(), from));
            // Checked after results have arrived, which shows that an answer does not close the
            // search.
            EXPECT_TRUE(n.core()->shares.searches.with([](auto& s) { return s.size() == 1; }));
            n.send(Command::CancelSearch{41});
            // The cancellation is seen in the search table rather than through an event, so the
            // table is polled until it is empty.
            EXPECT_TRUE(co_await pt_node::testing::eventually(
                [&] { return n.core()->shares.searches.with([](auto& s) { return s.empty(); }); },
                "the searches forgotten"));
            EXPECT_TRUE(co_await n.stop());
        },
        std::chrono::seconds(60), 4);
}

}  // namespace
}  // namespace pt_node::exec::testing
