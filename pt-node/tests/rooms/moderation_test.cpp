// Leaving, recording departures and removals, and moderation, on real nodes
// of a TestNet.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/ip/udp.hpp>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/leash.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "room_records.hpp"
#include "rooms/chat.hpp"
#include "rooms/moderation.hpp"
#include "rooms/rooms_state.hpp"
#include "rooms_testing.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using pt_proto::sign::Signed;
using testing::LogCapture;
using testing::TestNet;
using testing::TestNode;
namespace room = pt_proto::room;

// Equality over both fields lets a test compare a whole list of notices at once, so a wrong order,
// a wrong level or one notice too many fails it. In the lists below, level 3 goes with changes
// that were made, level 1 with warnings.
struct Note {
    std::string text;
    std::uint8_t level;
    bool operator==(const Note&) const = default;
};
// gtest uses this to print a failed comparison. The cast matters: a std::uint8_t sent to a stream
// comes out as a character, not as a number.
std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "[" << int(n.level) << "] " << n.text;
}

// Notices emitted so far; they are taken out of the recorded events.
std::vector<Note> notices(TestNode& n) {
    // Brings n.events up to date before it is read.
    n.collect();
    std::vector<Note> out;
    for (const auto& e : n.events)
        if (auto* x = e.as<api::Event::Notice>())
            out.push_back({x->text, x->level});
    // Only notices are erased, so events of other kinds stay for events_of. Because of this, a
    // second call returns just what was emitted since the first, which the exact list comparisons
    // below depend on.
    std::erase_if(n.events, [](const api::Event& e) { return e.as<api::Event::Notice>(); });
    return out;
}

// Copies the events of one kind and, unlike notices, leaves them in place. A later call returns
// the old ones again, which is why tests that want the latest state take back().
template <typename E>
std::vector<E> events_of(TestNode& n) {
    n.collect();
    std::vector<E> out;
    for (const auto& e : n.events)
        if (auto* x = e.template as<E>())
            out.push_back(*x);
    return out;
}

// Answers from n's own copy of the room; two nodes may differ until the records have reached both.
bool member(TestNode& n, const RoomId& id, const PeerKey& k) {
    return is_member_of(*n.core, id, k);
}

// Returns a copy, so the result can be inspected after the state is released and does not follow
// later changes. The room must exist, as at() throws otherwise.
pt_proto::room::RoomState state_of(TestNode& n, const RoomId& id) {
    return n.core->state.with([&](core::State& s) { return s.rooms.at(id); });
}

// Applies a record to the room as every listed node holds it.
void apply_all(const std::vector<TestNode*>& nodes, const RoomId& id, const Signed& rec) {
    // ASSERT_TRUE returns from the lambda only: a record that is refused marks the test as failed,
    // but the loop still goes on to the other nodes.
    for (auto* n : nodes)
        n->core->state.with([&](core::State& s) { ASSERT_TRUE(s.rooms.at(id).apply(rec)); });
}

// Records who's nick at one node. The notices the tests compare name people by nick, so this has
// to come before the action that causes the notice.
void name(TestNode& at, const TestNode& who) {
    at.core->conn.nicks.lock()->insert_or_assign(who.key, who.nick);
}

// Builds the signed body of a leave note with a date of the caller's choice, in milliseconds.
// Handed straight to dispatch_uni, it lets a test send notes that leave_and_tell_owner would not
// produce, such as one dated too far back or one from a person outside the room.
Bytes leave_body(const TestNode& from, const RoomId& id, std::uint64_t sent) {
    auto s =
        pt_proto::sign::sign_value(from.core->secret_key, pt_proto::sign::RecordKind::LeaveNote,
                                   pt_proto::msg::LeaveNote{id, sent});
    return *pt_proto::msg::to_body(*s);
}

constexpr std::uint16_t kLeave = static_cast<std::uint16_t>(pt_proto::FrameKind::Leave);

// Follows one leave through both nodes: bob forgets the room at once, in memory and in his store,
// and then ann takes his note, records the departure, tells her user and saves. The checks at ann
// wait, since the note travels over a real connection.
TEST(Leave, MemberLeavesAndTheOwnerRecordsTheDeparture) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    // The first node in the list becomes the owner, here ann.
    const auto id = net.make_roommates({&ann, &bob, &cat});
    net.give_hints(bob, ann);
    name(ann, bob);
    auto* log = LogCapture::get();

    leave_and_tell_owner(*bob.core, id);
    // The room has to be gone from both places: the live map and the list that is written to the
    // store.
    EXPECT_FALSE(bob.core->state.with([&](core::State& s) {
        return s.rooms.contains(id) ||
               std::any_of(s.persist.rooms.begin(), s.persist.rooms.end(),
                           [&](const store::RoomRec& r) { return r.id == id.bytes; });
    }));
    EXPECT_EQ(events_of<api::Event::RoomLeft>(bob).size(), 1u);
    // Saved without the room.
    auto saved = bob.core->store->load_state();
    ASSERT_TRUE(saved && *saved);
    EXPECT_TRUE((*saved)->rooms.empty());

    EXPECT_TRUE(
        net.wait_until([&] { return !member(ann, id, bob.key); }, 10s, "departure recorded"));
    // Three members less bob leaves two, ann and cat.
    EXPECT_TRUE(net.wait_event(ann, [&](const api::Event& e) {
        auto* u = e.as<api::Event::RoomUpdated>();
        return u && u->info.members.size() == 2;
    }));
    EXPECT_TRUE(net.wait_until(
        [&] {
            // Each poll empties the notices it reads. That does no harm here, because the wait
            // ends on the very poll that finds the wanted one.
            auto n = notices(ann);
            return std::find(n.begin(), n.end(), Note{"bob left the room.", 0}) != n.end();
        },
        "the owner's notice of bob leaving"));
    EXPECT_TRUE(member(ann, id, cat.key));
    if (log) {
        EXPECT_TRUE(log->has_line({"member left the room", short_key(bob.key)}));
    }
    // The owner's saved records hold the removal.
    auto owner_saved = ann.core->store->load_state();
    ASSERT_TRUE(owner_saved && *owner_saved);
    ASSERT_EQ((*owner_saved)->rooms.size(), 1u);
    // Compares the count of stored records with what the live room exports. A departure applied in
    // memory but not saved would leave the store one or more records short.
    EXPECT_EQ((*owner_saved)->rooms[0].objects.size(), state_of(ann, id).export_records().size());

    // The connection bob made to send the note is leashed: closed once the
    // grace period is over.
    auto conn = live_conn(*ann.core, bob.key);
    ASSERT_TRUE(conn);
    // The horizon allows one second beyond the grace period, so a connection that stays open
    // longer fails the test.
    ASSERT_TRUE(net.run_until([&] { return conn->close_reason().has_value(); }, "leashed",
                              {.horizon = kLeashGrace + 1s}));
    EXPECT_EQ(conn->close_reason()->reason, "not a member");
}

// With an owned room or an unknown id there is no other owner to tell. The room is still dropped
// and RoomLeft still emitted, once for each call and in the order of the calls.
TEST(Leave, OwnedOrUnknownRoomsAreDroppedWithoutAWord) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const auto id = net.make_roommates({&ann, &bob});
    // ann can reach bob, so the lack of a connection below cannot be put down to a missing
    // address.
    net.give_hints(ann, bob);
    RoomId unknown;
    unknown.bytes.fill(7);

    leave_and_tell_owner(*ann.core, id);
    leave_and_tell_owner(*ann.core, unknown);
    auto left = events_of<api::Event::RoomLeft>(ann);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].room, id);
    EXPECT_EQ(left[1].room, unknown);
    EXPECT_FALSE(ann.core->state.with([&](core::State& s) { return s.rooms.contains(id); }));
    // Nothing was sent: no connection was made.
    ASSERT_TRUE(net.time.idle());
    EXPECT_TRUE(ann.core->conn.conns.lock()->empty());
    // A room already gone yields no summary events afterwards.
    emit_room_updated(*ann.core, id);
    EXPECT_TRUE(events_of<api::Event::RoomUpdated>(ann).empty());
}

// Checks that a pending leave is given up once the member is back in the room. The order is
// delicate: the first attempt must be under way before the room is put back, and must fail
// afterwards, so that the decision about a second one is made with bob a member again.
TEST(Leave, JoiningAgainStopsTheLeaveNotice) {
    // The capture is installed before any node starts its own logging.
    auto* log = LogCapture::get();
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const auto id = net.make_roommates({&ann, &bob});
    if (!log)
        GTEST_SKIP() << "needs the captured log";
    // ann's address answers nothing: the first attempt waits for its dial.
    boost::asio::io_context io;
    // Port 0 makes the system pick a free port. The socket holds it but is never read, so packets
    // sent there get no reply and the dial has to run into its time limit.
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    (*bob.core->conn.addr_hints.lock())[ann.key] = {
        pt_net::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port())};
    // A full copy of bob's state with the room still in it, taken before the leave. Putting it
    // back later stands for joining again.
    const auto held = bob.core->state.with([&](core::State& s) { return s; });
    // What the clock already had pending before the leave; a higher count later shows that the
    // dial has set a timer of its own.
    const std::size_t base = net.clock.pending();

    leave_and_tell_owner(*bob.core, id);
    // The first attempt has begun once its dial holds the lock for ann
    // (nothing else dials while the clock stands still).
    ASSERT_TRUE(net.wait_until(
        [&] { return bob.core->conn.dial_locks.size() > 0 && net.clock.pending() > base; }, 10s,
        "the dial"));
    // bob is in the room again before the attempt ends.
    bob.core->state.with([&](core::State& s) { s = held; });
    // The clock moves on until the first attempt gives up, and then well
    // past the time a second attempt would need.
    ASSERT_TRUE(net.run_until(
        [&] {
            // Waits for the log line of the failed first attempt, since the attempt's end shows in
            // no event or state that this test reads.
            return log->has_line({"leave notice not delivered", "\"attempt\":1"});
        },
        "the first attempt's end", {.step = 1s}));
    ASSERT_TRUE(net.time.run_for(3 * kDialLimit, {.step = 1s}));
    // The missing second line shows that the retries stopped, and bob's place in ann's copy shows
    // that no note got through before that.
    EXPECT_FALSE(log->has_line({"leave notice not delivered", "\"attempt\":2"}));
    EXPECT_TRUE(member(ann, id, bob.key));
}

// Sends ann four notes she must not act on and one she must, all by direct dispatch. Two fail on
// their date, one because dan is not in the room, one because ann is not the owner there.
TEST(Leave, NotesTheOwnerIgnores) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    auto& dan = net.add("dan");
    const auto id = net.make_roommates({&ann, &bob, &cat});
    name(ann, bob);
    // A second room owned by bob, where ann is an admin and dan a member.
    const auto bobs = net.make_roommates({&bob, &ann, &dan});
    apply_all({&ann, &bob, &dan}, bobs,
              *room::make_admin_role(bob.core->secret_key, bobs, ann.key, 1, true));
    // Read once for all the notes, so each offset is counted from the same moment. With a limit of
    // 3,600,000 ms, the first case is dated 3,600,001 ms back and cat's accepted note exactly
    // 3,600,000.
    const std::uint64_t now = ann.core->now_ms();
    struct Case {
        const char* what;
        TestNode* from;
        RoomId room;
        std::uint64_t sent;
    };
    const Case ignored[] = {
        {"an hour and a millisecond late", &bob, id, now - kLeaveSkewMs - 1},
        {"an hour and a millisecond early", &bob, id, now + kLeaveSkewMs + 1},
        {"not a member", &dan, id, now},
        {"a room where this node is only an admin", &dan, bobs, now},
    };
    for (const auto& c : ignored)
        dispatch_uni(*ann.core, c.from->key, kLeave, leave_body(*c.from, c.room, c.sent));
    // An hour exactly is still accepted.
    dispatch_uni(*ann.core, cat.key, kLeave, leave_body(cat, id, now - kLeaveSkewMs));
    ASSERT_TRUE(net.wait_until([&] { return !member(ann, id, cat.key); }, 10s, "cat's departure"));
    ASSERT_TRUE(net.time.idle());
    // Runs after the net is idle, so the ignored notes have been dealt with too. Without that
    // wait, a membership that was still to be removed could pass the check.
    for (const auto& c : ignored) {
        // dan was never in ann's room, so his membership cannot be tested for that case; it is let
        // through here.
        EXPECT_TRUE(member(ann, c.room, c.from->key) || (c.from == &dan && c.room == id)) << c.what;
    }
    EXPECT_TRUE(member(ann, bobs, dan.key));
    EXPECT_TRUE(member(ann, id, bob.key));
    // The owner hears why a member's note was not taken (once within the
    // hour: the late one came first), and nothing of the others.
    std::vector<std::string> said;
    // Leaves out the notice of cat's accepted departure, which ann also receives.
    for (const auto& n : notices(ann))
        if (n.text.find("bob") != std::string::npos || n.text.find("dan") != std::string::npos)
            said.push_back(n.text);
    // The one notice comes from the late note, hence "behind". The early note that follows is just
    // as far off in the other direction but adds no second line.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "bob left room, but the leave was not taken: the clocks of the two "
                        "computers differ by about 1 hour (bob's is behind). Ask them to set their "
                        "clock right, or remove them with /kick."}));
}

// A leave made while the owner is offline is kept, across a restart of the
// member's node, and sent again until the owner, back, takes it.
TEST(Leave, AnOfflineOwnerHearsOfTheLeaveWhenBack) {
    // ann is stopped before the leave, so the note cannot arrive at first. The test then follows
    // the kept leave through bob's store, his restart and the retries, until ann has taken it.
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const auto id = net.make_roommates({&ann, &bob});
    net.stop(ann);
    leave_and_tell_owner(*bob.core, id);
    // Reads the store, not the live state, so it shows what would survive a restart. A load that
    // fails counts as 0.
    const auto kept = [&] {
        auto l = bob.core->store->load_leaves();
        return l ? l->size() : 0u;
    };
    EXPECT_EQ(kept(), 1u);
    // A few tries fail meanwhile.
    ASSERT_TRUE(net.time.run_for(1min, {.step = 1s}));
    net.stop(bob);
    net.restart(bob);
    // The new run of bob's node has the leave in its state again, which can only have come from
    // what was saved.
    EXPECT_EQ(bob.core->state.with([](core::State& s) { return s.leaving.size(); }), 1u);
    net.restart(ann);
    net.give_hints(bob, ann);
    // ann's copy still has bob in it, so the removal awaited next is the work of a retry made
    // after both restarts.
    EXPECT_TRUE(member(ann, id, bob.key));
    ASSERT_TRUE(net.run_until([&] { return !member(ann, id, bob.key); }, "the departure recorded",
                              {.step = 1s}));
    // Waited for on its own, because ann records the departure before bob's node has dropped the
    // leave from its store.
    ASSERT_TRUE(net.run_until([&] { return kept() == 0; }, "the leave forgotten once taken",
                              {.step = 250ms}));
}

// A member whose clock is far off dates its note by the owner's clock, as
// the owner's last line showed it, so that the owner takes it.
TEST(Leave, ANoteIsDatedByTheOwnersClockWhenTheTwoDiffer) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const auto id = net.make_roommates({&ann, &bob});
    net.give_hints(ann, bob);
    net.give_hints(bob, ann);
    // Two hours is beyond the one hour of skew an owner accepts. Dated by bob's own clock, the
    // note would look two hours early to ann and be refused.
    bob.fixture->wall->advance(2h);
    ASSERT_TRUE(ann.run(say(ann.core, id, pt_proto::msg::ChatKind::Message, "hi")));
    ASSERT_TRUE(net.wait_until(
        [&] {
            // bob must have handled ann's line before he leaves, as the difference between the
            // clocks is learned from it.
            return bob.core->rooms.clock_ahead.with([&](auto& m) { return m.contains(ann.key); });
        },
        10s, "ann's line at bob"));
    leave_and_tell_owner(*bob.core, id);
    ASSERT_TRUE(net.run_until([&] { return !member(ann, id, bob.key); }, "the departure recorded",
                              {.step = 1s}));
    // A refused note would have brought ann the notice about differing clocks. Its absence shows
    // that no badly dated note was sent first.
    for (const auto& n : notices(ann))
        EXPECT_EQ(n.text.find("clocks"), std::string::npos) << n;
}

// Contrasts a member who can be told with one who cannot. The kick itself succeeds in both cases;
// only the notices differ, and for bob an open connection is closed as well.
TEST(Kick, AcknowledgedKickClosesTheConnectionOfflineKickWarns) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    const auto id = net.make_roommates({&ann, &bob, &cat});
    // Only bob's address is given. cat stays without one, which is what makes her unreachable
    // further down.
    net.give_hints(ann, bob);
    name(ann, bob);
    name(ann, cat);
    // Opened ahead of the kick so that the test holds the connection and can read its close reason
    // afterwards.
    auto conn = ann.run(ensure_conn(ann.core, bob.key));
    ASSERT_TRUE(conn);
    // Throws away whatever was said so far, so that the next comparison sees only the notices of
    // the kick.
    notices(ann);
    auto* log = LogCapture::get();

    ASSERT_TRUE(ann.run(kick_member(ann.core, id, bob.key)));
    EXPECT_FALSE(member(ann, id, bob.key));
    EXPECT_EQ(notices(ann), (std::vector<Note>{{"bob was removed from the room.", 3}}));
    // Checked without a wait: by the time kick_member has finished, the connection is already
    // closed.
    ASSERT_TRUE(conn->close_reason());
    EXPECT_EQ(conn->close_reason()->code, 2u);
    EXPECT_EQ(conn->close_reason()->reason, "removed from room");
    if (log) {
        EXPECT_TRUE(log->has_line({"member removed from room", short_key(bob.key)}));
    }

    // cat cannot be reached: three attempts, then the warning.
    ASSERT_TRUE(ann.run(kick_member(ann.core, id, cat.key)));
    EXPECT_FALSE(member(ann, id, cat.key));
    EXPECT_EQ(notices(ann),
              (std::vector<Note>{{"cat was removed from the room.", 3},
                                 {"cat was removed, but could not be told (offline?). Their copy "
                                  "of the room stays as it was until they are reachable.",
                                  1}}));
    if (log) {
        EXPECT_TRUE(log->has_line({"removal notice not delivered", "\"attempt\":3"}));
    }
    auto updates = events_of<api::Event::RoomUpdated>(ann);
    ASSERT_FALSE(updates.empty());
    // ann alone is left of the three.
    EXPECT_EQ(updates.back().info.members.size(), 1u);
}

// Owner ann, admins bob and eve, members cat and dan; gus is banned by
// ann, hal by bob; ivy is no member.
struct Modded {
    // Members are initialised in the order they are declared, and that order is needed here: the
    // nodes come from net, holders points to the nodes, and id needs them all running in one net.
    TestNet net;
    TestNode& ann = net.add("ann");
    TestNode& bob = net.add("bob");
    TestNode& eve = net.add("eve");
    TestNode& cat = net.add("cat");
    TestNode& dan = net.add("dan");
    TestNode& gus = net.add("gus");
    TestNode& hal = net.add("hal");
    TestNode& ivy = net.add("ivy");
    // The nodes whose copies of the room are kept in step by the constructor. gus and hal join the
    // room below only to be banned from it, and their own copies are not updated.
    std::vector<TestNode*> holders{&ann, &bob, &eve, &cat, &dan};
    RoomId id = net.make_roommates({&ann, &bob, &eve, &cat, &dan, &gus, &hal});

    Modded() {
        for (const auto& n : net.nodes())
            for (auto* h : holders)
                name(*h, *n);
        auto& a = ann.core->secret_key;
        // Roles come before bans: the ban that bob signs further down needs his admin role to be
        // in the state already.
        apply_all(holders, id, *room::make_admin_role(a, id, bob.key, 1, true));
        apply_all(holders, id, *room::make_admin_role(a, id, eve.key, 2, true));
        apply_all(holders, id, *room::make_ban(a, id, gus.key, 3, true));
        // An admin's ban carries proof of the role it was made under. The proof is read from bob's
        // copy, which has it only once his role has been applied there.
        const auto proof = *state_of(bob, id).admin_proof_for(bob.key);
        apply_all(holders, id,
                  *room::make_admin_ban(bob.core->secret_key, id, hal.key, 4, true, proof));
        // Empties the lists, so a test's first call to notices returns nothing from the setup.
        for (auto* h : holders)
            notices(*h);
    }
};

// Runs a table of forbidden actions and checks two things: the exact message for each, and that
// none of them left a trace in any holder's copy of the room.
TEST(Moderation, Refusals) {
    Modded m;
    RoomId unknown;
    unknown.bytes.fill(9);
    using Op = std::function<Co<pt_base::Status>(std::shared_ptr<Core>, RoomId, PeerKey)>;
    // Gives the functions one common type, so that a table row can point to any of them. set_admin
    // takes a further flag and is therefore wrapped twice, once for appointing and once for
    // demoting.
    const Op kick = kick_member, ban = ban_member, unban = unban_member, transfer = transfer_owner;
    const Op appoint = [](auto c, auto r, auto p) { return set_admin(c, r, p, true); };
    const Op demote = [](auto c, auto r, auto p) { return set_admin(c, r, p, false); };
    struct Case {
        TestNode* actor;
        const Op* op;
        bool in_unknown_room;
        TestNode* target;
        std::string error;
    };
    // The order of the checks shows in the first rows: ann acting on herself in an unknown room
    // hears about herself, while the same kick aimed at cat gets "unknown room". Likewise gus,
    // being banned, is no longer in the room when ann tries to appoint him.
    const Case cases[] = {
        {&m.ann, &kick, true, &m.ann, "you cannot remove yourself — use /leave"},
        {&m.ann, &ban, true, &m.ann, "you cannot ban yourself — use /leave"},
        {&m.ann, &kick, true, &m.cat, "unknown room"},
        {&m.ann, &unban, true, &m.gus, "unknown room"},
        {&m.bob, &kick, false, &m.ann, "not authorised: the room owner can never be kicked"},
        {&m.bob, &kick, false, &m.eve, "not authorised: only the room owner can remove an admin"},
        {&m.cat, &kick, false, &m.dan,
         "not authorised: only the room owner or an admin can remove people"},
        {&m.ann, &kick, false, &m.ivy, "that person is not in the room"},
        {&m.bob, &ban, false, &m.ann, "not authorised: the room owner can never be banned"},
        {&m.bob, &ban, false, &m.eve, "not authorised: only the room owner can ban an admin"},
        {&m.cat, &ban, false, &m.dan,
         "not authorised: only the room owner or an admin can ban people"},
        {&m.eve, &ban, false, &m.hal, "that person is already banned from this room"},
        {&m.ann, &ban, false, &m.gus, "that person is already banned from this room"},
        {&m.bob, &unban, false, &m.gus,
         "not authorised: only the room owner can lift an owner ban"},
        {&m.cat, &unban, false, &m.hal,
         "not authorised: only the room owner or an admin can unban people"},
        {&m.ann, &unban, false, &m.dan, "that person is not banned from this room"},
        {&m.bob, &appoint, false, &m.cat, "only the room owner can appoint or remove admins"},
        {&m.ann, &demote, false, &m.ann,
         "the room owner already has full privileges and cannot be changed"},
        {&m.ann, &demote, false, &m.cat, "that person is not an admin"},
        {&m.ann, &appoint, false, &m.ivy, "that person is not in the room"},
        {&m.ann, &appoint, false, &m.gus, "that person is not in the room"},
        {&m.ann, &appoint, false, &m.bob, "that person is already an admin"},
        {&m.ann, &transfer, false, &m.cat,
         "not authorised: ownership can only be transferred to a current admin"},
        {&m.ann, &transfer, false, &m.ann, "invalid input: you are already the room owner"},
        {&m.bob, &transfer, false, &m.eve,
         "not authorised: only the current room owner can transfer ownership"},
    };
    // Hashes taken before the first action; comparing them afterwards covers the whole room state
    // without listing its parts.
    std::vector<room::Digest> before;
    for (auto* h : m.holders)
        before.push_back(state_of(*h, m.id).state_hash());
    for (const auto& c : cases) {
        auto r =
            c.actor->run((*c.op)(c.actor->core, c.in_unknown_room ? unknown : m.id, c.target->key));
        // Stops at the first action that is let through, since it could have changed the room the
        // later rows rely on.
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    for (std::size_t i = 0; i < m.holders.size(); ++i) {
        EXPECT_EQ(state_of(*m.holders[i], m.id).state_hash(), before[i]);
        EXPECT_TRUE(notices(*m.holders[i]).empty());
    }
}

// Goes through the life of both kinds of ban on one shared room, so the steps depend on each
// other: whoever is banned or demoted in one step is in that state for the next.
TEST(Moderation, BansUnbansAndLapsedAdminBans) {
    Modded m;
    auto& ann = m.ann;
    auto* log = LogCapture::get();
    // The owner may ban again someone who has only an admin ban: it becomes
    // an owner ban. hal and gus are no members: no failure notice.
    ASSERT_TRUE(ann.run(ban_member(ann.core, m.id, m.hal.key)));
    EXPECT_TRUE(state_of(ann, m.id).is_owner_banned(m.hal.key));
    EXPECT_EQ(notices(ann), (std::vector<Note>{{"hal was banned from the room.", 3}}));
    // An offline member: the ban stands, then the warning.
    ASSERT_TRUE(ann.run(ban_member(ann.core, m.id, m.dan.key)));
    EXPECT_FALSE(member(ann, m.id, m.dan.key));
    EXPECT_EQ(notices(ann),
              (std::vector<Note>{{"dan was banned from the room.", 3},
                                 {"dan was banned, but could not be reached right now "
                                  "(offline?). They will be removed as soon as they reconnect "
                                  "and cannot rejoin.",
                                  1}}));
    if (log) {
        EXPECT_TRUE(log->has_line({"peer banned from room", short_key(m.dan.key)}));
        EXPECT_TRUE(log->has_line({"ban notice not delivered", "\"attempt\":3"}));
    }
    auto info = events_of<api::Event::RoomUpdated>(ann).back().info;
    // The three are gus and hal from the setup and dan from just above. hal counts once, although
    // he has had both an admin's ban and the owner's.
    ASSERT_EQ(info.banned.size(), 3u);
    EXPECT_EQ(info.banned[0].nick, "dan");

    // An admin ban by eve on cat lapses when eve loses the role.
    ASSERT_TRUE(m.eve.run(ban_member(m.eve.core, m.id, m.cat.key)));
    // eve's ban exists only in her own copy at first. Its record is looked up by the pair of
    // banned person and admin, and carried to ann by hand, so the test need not wait for the nodes
    // to sync.
    apply_all({&ann}, m.id, state_of(m.eve, m.id).admin_bans().at({m.cat.key, m.eve.key}).record);
    ASSERT_TRUE(state_of(ann, m.id).is_banned(m.cat.key));
    notices(ann);
    ASSERT_TRUE(ann.run(set_admin(ann.core, m.id, m.eve.key, false)));
    // Nobody lifted the ban on cat: an admin's ban counts only while its author holds the role, so
    // demoting eve is enough to end it.
    EXPECT_FALSE(state_of(ann, m.id).is_banned(m.cat.key));
    EXPECT_EQ(notices(ann),
              (std::vector<Note>{{"eve is no longer a room admin.", 3},
                                 {"Note: 1 admin-only ban(s) placed by eve lapsed; re-apply "
                                  "with /ban if still needed.",
                                  0}}));
    if (log) {
        EXPECT_TRUE(log->has_line({"admin role changed by owner", "\"admin\":false"}));
    }
    // An admin who placed no bans: one notice. Appointing: one notice.
    ASSERT_TRUE(ann.run(set_admin(ann.core, m.id, m.eve.key, true)));
    ASSERT_TRUE(ann.run(set_admin(ann.core, m.id, m.eve.key, false)));
    // The list has no note about lapsed bans: giving eve the role back and taking it away again
    // does not count her old ban on cat a second time.
    EXPECT_EQ(notices(ann), (std::vector<Note>{{"eve is now a room admin.", 3},
                                               {"eve is no longer a room admin.", 3}}));

    // Lifting: the owner's ban of gus; an admin may lift an admin ban.
    ASSERT_TRUE(ann.run(unban_member(ann.core, m.id, m.gus.key)));
    EXPECT_FALSE(state_of(ann, m.id).is_banned(m.gus.key));
    EXPECT_EQ(notices(ann), (std::vector<Note>{{"gus was unbanned and may be re-invited.", 3}}));
    // ivy was never in the room, so a ban does not require membership. bob, an admin, places this
    // one and may lift it himself.
    ASSERT_TRUE(m.bob.run(ban_member(m.bob.core, m.id, m.ivy.key)));
    ASSERT_TRUE(m.bob.run(unban_member(m.bob.core, m.id, m.ivy.key)));
    EXPECT_FALSE(state_of(m.bob, m.id).is_banned(m.ivy.key));
    if (log) {
        EXPECT_TRUE(log->has_line({"peer unbanned from room", short_key(m.ivy.key)}));
    }
    // Every change was saved.
    auto saved = ann.core->store->load_state();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->rooms[0].objects.size(), state_of(ann, m.id).export_records().size());
}

// The case where the banned person can be reached: the connection is closed with its own reason,
// and no "could not be reached" warning follows the notice.
TEST(Moderation, BanOfAConnectedMemberClosesItsConnection) {
    Modded m;
    m.net.give_hints(m.bob, m.cat);
    auto conn = m.bob.run(ensure_conn(m.bob.core, m.cat.key));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(m.bob.run(ban_member(m.bob.core, m.id, m.cat.key)));
    // is_banned covers both kinds of ban, is_owner_banned only the owner's. As bob is an admin,
    // the first must hold and the second must not.
    EXPECT_FALSE(state_of(m.bob, m.id).is_owner_banned(m.cat.key));
    EXPECT_TRUE(state_of(m.bob, m.id).is_banned(m.cat.key));
    EXPECT_EQ(notices(m.bob), (std::vector<Note>{{"cat was banned from the room.", 3}}));
    ASSERT_TRUE(conn->close_reason());
    EXPECT_EQ(conn->close_reason()->reason, "banned from room");
}

TEST(Moderation, TransferHandsTheRoomOver) {
    Modded m;
    auto& ann = m.ann;
    ann.core->state.with([&](core::State& s) {
        // Two invites and a published entry are planted in ann's saved room, so the test can see
        // the invites cleared by the transfer and the note about the published name given.
        auto& rec = s.persist.rooms.at(0);
        rec.invites.resize(2);
        rec.published = store::PubRec{};
    });
    m.net.give_hints(ann, m.bob);
    auto* log = LogCapture::get();
    ASSERT_TRUE(ann.run(transfer_owner(ann.core, m.id, m.bob.key)));
    const auto rs = state_of(ann, m.id);
    EXPECT_EQ(rs.owner(), m.bob.key);
    // The former owner stays on as an admin and does not drop to plain member.
    EXPECT_TRUE(rs.is_admin(ann.key));
    EXPECT_TRUE(
        ann.core->state.with([](core::State& s) { return s.persist.rooms.at(0).invites.empty(); }));
    EXPECT_EQ(
        notices(ann),
        (std::vector<Note>{{"Ownership of #room was transferred to bob. You are now an admin.", 3},
                           {"Note: this room was published under your identity — run "
                            "/unpublish to release the name, or let the new owner /publish "
                            "it.",
                            1}}));
    auto info = events_of<api::Event::RoomUpdated>(ann).back().info;
    EXPECT_EQ(info.owner, m.bob.key);
    // The summary lists the new owner first among the members.
    EXPECT_EQ(info.members[0].id, m.bob.key);
    if (log) {
        EXPECT_TRUE(log->has_line({"room ownership transferred", short_key(m.bob.key)}));
    }

    // The new owner, offline this time, hands it to eve: the warning follows.
    for (auto* h : m.holders)
        if (h != &ann)
            h->core->state.with([&](core::State& s) {
                // Room sync may have brought the records already.
                auto& room = s.rooms.at(m.id);
                (void)room.apply_batch(rs.export_records());
                // The result of the batch is ignored, because records that are already there are
                // no failure here. What counts is that each copy now names bob as owner; without
                // that, his own transfer below would be refused.
                ASSERT_EQ(room.owner(), m.bob.key);
            });
    notices(m.bob);
    ASSERT_TRUE(m.bob.run(transfer_owner(m.bob.core, m.id, m.eve.key)));
    // The transfer stands even though eve cannot be told. There is no note about a published name
    // this time, since only ann's saved room had such an entry.
    EXPECT_EQ(
        notices(m.bob),
        (std::vector<Note>{{"Ownership of #room was transferred to eve. You are now an admin.", 3},
                           {"eve could not be reached right now (offline?); they will "
                            "receive ownership as soon as they reconnect.",
                            1}}));
}

}  // namespace
}  // namespace pt_node::rooms
