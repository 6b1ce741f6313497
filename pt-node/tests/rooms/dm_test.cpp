// Private messages: the inbox's judgement, the text rules, and real lanes
// between nodes on loopback QUIC.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/message_text.hpp"
#include "rooms/rooms_state.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::rooms::dm {
namespace {

using namespace std::chrono_literals;
using pt_proto::msg::DmBody;
using pt_proto::msg::DmRefusal;
using pt_proto::msg::DmStatus;
using testing::TestNet;
using testing::TestNode;

// Puts n into the first four bytes, lowest byte first, so different n give different keys:
// key_n(0x0102) starts 02 01 00 00. The fixed last byte keeps even key_n(0) from being all zero.
PeerKey key_n(std::uint32_t n) {
    PeerKey k{};
    for (int i = 0; i < 4; ++i)
        k.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    k.bytes[31] = 0xAB;
    return k;
}

// The receiving side in the inbox tests. Its number, 16777215, lies above every sender number used
// here (the largest is 100000), so no sender is ever the receiver itself.
const PeerKey kMe = key_n(0xFFFFFF);

// Only the recipient and the number vary, since those are the parts of a body that the inbox cases
// below set out to test.
DmBody body_to(const PeerKey& to, std::uint64_t id) {
    return DmBody{.to = to, .id = id, .sent = 1, .text = "hi"};
}

// Turns a status into words, so a failed comparison prints something readable. A wrong number also
// shows the last number it carries, as in "wrong number 7", which lets one string check both the
// kind and the value.
std::string show(const DmStatus& s) {
    if (std::holds_alternative<DmStatus::Accepted>(s.value))
        return "accepted";
    if (const auto* w = std::get_if<DmStatus::WrongNumber>(&s.value))
        return "wrong number " + std::to_string(w->last);
    switch (std::get<DmRefusal>(s.value)) {
        case DmRefusal::NoSharedRoom:
            return "no shared room";
        case DmRefusal::TooFast:
            return "too fast";
        case DmRefusal::Invalid:
            return "invalid";
    }
    // Reached only by a DmRefusal value outside the three cases. A status holding none of the
    // three alternatives would already have thrown in std::get.
    return "?";
}

// ---- the inbox ----

struct JudgeCase {
    // The defaults describe a well-formed message from an unblocked room-mate. A row names only
    // what it changes, plus the status it expects; show stays false unless the row says otherwise.
    const char* name;
    PeerKey to = kMe;
    std::uint64_t id = 5;
    bool shares = true;
    bool blocked = false;
    std::string status;
    bool show = false;
};

// Some rows break one rule and the last breaks two: a wrong recipient and no shared room. Its
// answer must be "invalid", which pins the order of the checks as well as their results.
TEST(DmInbox, FirstRuleThatAppliesAnswers) {
    const JudgeCase cases[] = {
        {.name = "plain", .status = "accepted", .show = true},
        {.name = "blocked sender is accepted, not shown", .blocked = true, .status = "accepted"},
        {.name = "addressed to someone else", .to = key_n(9), .status = "invalid"},
        {.name = "number zero", .id = 0, .status = "invalid"},
        {.name = "no shared room", .shares = false, .status = "no shared room"},
        {.name = "invalid before no room", .to = key_n(9), .shares = false, .status = "invalid"},
    };
    for (const auto& c : cases) {
        // Starting an hour after the clock's zero leaves room to go back in time, as the
        // idle-sender test does with t0 - 600s.
        const auto t0 = pt_rt::Instant{} + 1h;
        // Each case needs a fresh inbox. All of them use the same sender, and most use number 5,
        // so in a shared inbox the number accepted for the first row would turn later ones into
        // wrong numbers.
        DmInbox inbox(t0);
        auto j = inbox.judge(kMe, key_n(1), body_to(c.to, c.id), c.shares, c.blocked, t0);
        EXPECT_EQ(show(j.status), c.status) << c.name;
        EXPECT_EQ(j.show, c.show) << c.name;
    }
}

TEST(DmInbox, BucketsRefuseTheEleventhAndTheFortyFirst) {
    const auto t0 = pt_rt::Instant{} + 1h;
    DmInbox inbox(t0);
    const PeerKey ann = key_n(1);
    // The numbers rise from 1 to 10 so that the number rule has nothing to object to, and time
    // stands still so that no token comes back. What refuses the eleventh is then the sender's own
    // bucket.
    for (std::uint64_t i = 1; i <= 10; ++i)
        EXPECT_EQ(show(inbox.judge(kMe, ann, body_to(kMe, i), true, false, t0).status), "accepted");
    // Number 11 is tried again one second later. Had this refusal recorded it, the retry would be
    // answered "wrong number 11" instead of being accepted with the refilled token.
    EXPECT_EQ(show(inbox.judge(kMe, ann, body_to(kMe, 11), true, false, t0).status), "too fast");
    // A refused message takes no token and records no number.
    EXPECT_EQ(show(inbox.judge(kMe, ann, body_to(kMe, 11), true, false, t0 + 1s).status),
              "accepted");

    // Forty different senders with one message each leave every sender's own bucket nearly full,
    // so the refusal of the forty-first comes from the bucket they all share.
    DmInbox many(t0);
    for (std::uint32_t s = 1; s <= 40; ++s)
        EXPECT_EQ(show(many.judge(kMe, key_n(s), body_to(kMe, 1), true, false, t0).status),
                  "accepted")
            << s;
    EXPECT_EQ(show(many.judge(kMe, key_n(41), body_to(kMe, 1), true, false, t0).status),
              "too fast");
}

// Both messages arrive at t0, so nothing is refilled between them: the sender's bucket goes from
// 10 to 8 and the shared one from 40 to 38. Repeating an old number therefore still counts against
// the sender's rate.
TEST(DmInbox, WrongNumberStillSpendsATokenOfBothBuckets) {
    const auto t0 = pt_rt::Instant{} + 1h;
    DmInbox inbox(t0);
    const PeerKey ann = key_n(1);
    ASSERT_EQ(show(inbox.judge(kMe, ann, body_to(kMe, 7), true, false, t0).status), "accepted");
    auto again = inbox.judge(kMe, ann, body_to(kMe, 7), true, false, t0);
    // The answer carries the last number taken from this sender, which is what the sending side
    // needs to choose a higher one.
    EXPECT_EQ(show(again.status), "wrong number 7");
    EXPECT_FALSE(again.show);
    EXPECT_DOUBLE_EQ(inbox.buckets.at(ann).tokens, 8);
    EXPECT_DOUBLE_EQ(inbox.global.tokens, 38);
}

TEST(DmInbox, FullTablesMakeRoomOnlyFromIdleSenders) {
    const auto t0 = pt_rt::Instant{} + 1h;
    const PeerKey late = key_n(100000);
    // Buckets: 4096 senders, all recent; then one of them idle for 600 s.
    {
        DmInbox inbox(t0);
        // The table is filled directly, not through judge, because the shared bucket would stop
        // the filling after forty messages.
        for (std::uint32_t s = 1; s <= kMaxInboxSenders; ++s)
            inbox.buckets[key_n(s)] = Bucket{10, 1, 10, t0};
        // An empty shared bucket gives the same "too fast" as a full table. Setting it to 40 here
        // makes sure that the refusal below comes from the table.
        inbox.global.tokens = 40;
        EXPECT_EQ(show(inbox.judge(kMe, late, body_to(kMe, 1), true, false, t0).status),
                  "too fast");
        // A known sender is never refused for a full table.
        EXPECT_EQ(show(inbox.judge(kMe, key_n(3), body_to(kMe, 1), true, false, t0).status),
                  "accepted");
        // Ageing a single entry is enough: the newcomer takes its place, and the check after the
        // verdict shows that this very sender was the one removed.
        inbox.buckets[key_n(5)].last = t0 - 600s;
        EXPECT_EQ(show(inbox.judge(kMe, late, body_to(kMe, 1), true, false, t0).status),
                  "accepted");
        EXPECT_FALSE(inbox.buckets.contains(key_n(5)));
    }
    // Numbers: 4096 senders numbered; one without a bucket any more makes
    // room, and when all still have one the new sender is refused.
    for (bool one_idle : {true, false}) {
        DmInbox inbox(t0);
        // The numbers table has its own limit. An entry may be dropped only once its sender has no
        // bucket, so in the idle round sender 2 gets a number but no bucket and is the one
        // candidate.
        for (std::uint32_t s = 1; s <= kMaxInboxSenders; ++s) {
            inbox.numbers[key_n(s)] = 1;
            if (!(one_idle && s == 2))
                inbox.buckets[key_n(s)] = Bucket{10, 1, 10, t0};
        }
        inbox.buckets[late] = Bucket{10, 1, 10, t0};  // known: passes the bucket table
        auto j = inbox.judge(kMe, late, body_to(kMe, 1), true, false, t0);
        // Both rounds send the same message, with the late sender's bucket already in place. The
        // only difference is whether sender 2 can give up its entry, so the verdict and the check
        // on that entry must change together.
        EXPECT_EQ(show(j.status), one_idle ? "accepted" : "too fast") << one_idle;
        EXPECT_EQ(inbox.numbers.contains(key_n(2)), !one_idle);
    }
}

// ---- the text of a message ----

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// The limit counts UTF-8 bytes, not letters: 1500 emoji of 4 bytes make 6000 and are refused,
// though 1500 letters "a" would pass. A text over the limit is refused with its full size, never
// shortened.
TEST(MessageText, LengthIsMeasuredBeforeTheCut) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> refused_bytes;  // else sent whole
    };
    const Case cases[] = {
        {"4096 bytes are sent whole", repeat("a", 4096), std::nullopt},
        {"4097 bytes are refused", repeat("a", 4097), 4097},
        {"5000 letters are refused, not cut", repeat("a", 5000), 5000},
        {"1500 emoji are 6000 bytes", repeat("\xF0\x9F\x98\x80", 1500), 6000},
        {"4096 two-byte letters", repeat("\xC3\xA9", 4096), 8192},
    };
    for (const auto& c : cases) {
        auto r = rooms::message_text(c.text);
        if (c.refused_bytes) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), rooms::too_long_text(*c.refused_bytes)) << c.name;
            // Comparing with too_long_text alone would still pass if that helper printed a wrong
            // count, so the number and the limit are also looked for in the words themselves.
            EXPECT_NE(r.error().find("(" + std::to_string(*c.refused_bytes) +
                                     " bytes; the limit is 4096)"),
                      std::string::npos)
                << c.name;
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.text) << c.name;
        }
    }
    // Text with nothing visible in it is a success with an empty result, not an error. Refusing to
    // send it is left to enqueue_dm, as the "blank" case further down shows.
    EXPECT_EQ(rooms::message_text("   \t  ").value(), "");
    EXPECT_EQ(rooms::message_text("\x01\x02").value(), "");
}

// ---- lanes between real nodes ----

std::vector<api::Event::DmDelivery> deliveries(TestNode& n) {
    // The events pile up in n.events and are not used up by reading, so every call returns the
    // deliveries since the start of the test. That is why final_state can be asked about the same
    // message again and again.
    n.collect();
    std::vector<api::Event::DmDelivery> out;
    for (const auto& e : n.events)
        if (const auto* d = e.as<api::Event::DmDelivery>())
            out.push_back(*d);
    return out;
}

// With outgoing true these are the node's own echoes of what it sent; with false, the messages it
// was shown from others.
std::vector<api::Event::DmLine> lines(TestNode& n, bool outgoing) {
    n.collect();
    std::vector<api::Event::DmLine> out;
    for (const auto& e : n.events)
        if (const auto* d = e.as<api::Event::DmLine>(); d && d->outgoing == outgoing)
            out.push_back(*d);
    return out;
}

// The final state of message `id`, once it has one.
std::optional<api::DeliveryState> final_state(TestNode& n, std::uint64_t id) {
    // Pending does not count as an answer, so the result stays empty while the message is queued
    // or under way. The id is the one given at queueing, even when the lane later sends the
    // message under another number.
    for (const auto& d : deliveries(n))
        if (d.number == id && !d.status.is<api::DeliveryState::Pending>())
            return d.status;
    return std::nullopt;
}

// Returns a placeholder for a state that is not a failure, so a wrong outcome shows up as a
// readable mismatch and not as a null dereference.
std::string failure_of(const api::DeliveryState& s) {
    const auto* f = s.as<api::DeliveryState::Failed>();
    return f ? f->reason : "(not failed)";
}

// Queues a message and starts the lane as the command loop does.
std::uint64_t send_dm(TestNode& from, const PeerKey& to, std::string text) {
    auto start = enqueue_dm(*from.core, to, text, ChatKind::Message);
    EXPECT_TRUE(start) << (start ? "" : start.error());
    // enqueue_dm only queues. Its value tells whether the caller must start a lane task; when it
    // is false, nothing is started here.
    if (start && *start)
        from.start(lane_task(from.core, to));
    // The counter already points at the next number, so the message just queued has the one before
    // it. This holds only if nothing else was queued on this node in between.
    return from.core->rooms.dm_seq.load() - 1;
}

struct Pair {
    // The net must stay the first member: the two references after it are initialised by calling
    // net.add, and members are set up in the order they are declared.
    TestNet net;
    TestNode& ann = net.add("ann");
    TestNode& bob = net.add("bob");
    Pair() {
        // Sharing a room is what allows the two to write to each other at all; the hints, given
        // both ways, let either side find the other's address.
        net.make_roommates({&ann, &bob});
        net.give_hints(ann, bob);
        net.give_hints(bob, ann);
        // Known by name from the start (a hello would teach it later).
        (*ann.core->conn.nicks.lock())[bob.key] = "bob";
        (*bob.core->conn.nicks.lock())[ann.key] = "ann";
    }
    void wait_final(std::uint64_t id) {
        EXPECT_TRUE(net.wait_until([&] { return final_state(ann, id).has_value(); }, 10s,
                                   "the message's delivery"));
    }
};

TEST(DmLane, DeliversInOrderAndTheEleventhInOneInstantIsTooFast) {
    Pair p;
    std::vector<std::uint64_t> ids;
    // All eleven are queued before anything is waited for, so they reach Bob's inbox as one burst.
    // Its ten tokens for Ann cover m1 to m10, and m11 is refused.
    for (int i = 1; i <= 11; ++i)
        ids.push_back(send_dm(p.ann, p.bob.key, "m" + std::to_string(i)));
    for (auto id : ids)
        p.wait_final(id);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(final_state(p.ann, ids[i])->is<api::DeliveryState::Delivered>()) << i;
    EXPECT_EQ(failure_of(*final_state(p.ann, ids[10])),
              "You are sending too fast. Wait a moment and try again.");
    auto got = lines(p.bob, false);
    ASSERT_EQ(got.size(), 10u) << p.net.dump();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].text, "m" + std::to_string(i + 1));
        EXPECT_EQ(got[i].peer, p.ann.key);
        if (i > 0) {
            // Numbers must rise but need not be consecutive, so the check asks for greater and not
            // for one more.
            EXPECT_GT(got[i].number, got[i - 1].number);
        }
    }
    // The own echo came first, then Pending, for every message.
    EXPECT_EQ(lines(p.ann, true).size(), 11u);
}

TEST(DmLane, BlockedSenderIsAcceptedButNotShown) {
    Pair p;
    p.bob.run(cmd_block(p.bob.core, p.ann.key, true));
    // Blocking twice must leave one entry in the list and give a different notice the second time.
    // Unblocking twice below is checked in the same way.
    p.bob.run(cmd_block(p.bob.core, p.ann.key, true));
    EXPECT_EQ(p.bob.core->state.with([](core::State& s) { return s.persist.blocked.size(); }), 1u);
    auto id = send_dm(p.ann, p.bob.key, "psst");
    p.wait_final(id);
    // Ann sees the same state as for a message that was shown, so the block does not give itself
    // away.
    EXPECT_TRUE(final_state(p.ann, id)->is<api::DeliveryState::Delivered>());
    EXPECT_TRUE(lines(p.bob, false).empty());

    p.bob.run(cmd_block(p.bob.core, p.ann.key, false));
    p.bob.run(cmd_block(p.bob.core, p.ann.key, false));
    auto id2 = send_dm(p.ann, p.bob.key, "again");
    p.wait_final(id2);
    // Only "again" is there: the message dropped during the block does not turn up once the block
    // is lifted.
    ASSERT_EQ(lines(p.bob, false).size(), 1u);

    std::vector<std::string> notices;
    for (const auto& e : p.bob.events)
        if (const auto* n = e.as<api::Event::Notice>())
            notices.push_back(n->text);
    const std::vector<std::string> want = {
        "ann is blocked: their private messages are dropped silently (they are not told). Room "
        "chat is unchanged.",
        "ann was already blocked.", "ann is unblocked.", "ann was not blocked."};
    EXPECT_EQ(notices, want);
}

// A receiver removed from the only room it had with the sender refuses the
// message though it still holds that room's state (and so still takes the
// stream from a member of it), and shows nothing.
TEST(DmLane, AReceiverRemovedFromTheSharedRoomRefusesAndShowsNothing) {
    Pair p;
    // The removal is applied to Bob's copy of the room alone. Ann's copy still lists him, so her
    // own check before queueing passes and the refusal has to come from Bob.
    p.bob.core->state.with([&](core::State& st) {
        ASSERT_EQ(st.rooms.size(), 1u);
        auto& [room, rs] = *st.rooms.begin();
        const auto revoke = pt_proto::room::make_revoke(p.ann.core->secret_key, room, p.bob.key,
                                                        rs.removal_epoch() + 1)
                                .value();
        ASSERT_TRUE(rs.apply(revoke).has_value());
        ASSERT_TRUE(rs.is_member(p.ann.key));
    });
    auto id = send_dm(p.ann, p.bob.key, "psst");
    p.wait_final(id);
    EXPECT_EQ(failure_of(*final_state(p.ann, id)),
              pt_proto::msg::dm_refusal_message(DmRefusal::NoSharedRoom, "bob"));
    EXPECT_TRUE(lines(p.bob, false).empty());
}

TEST(DmLane, ResendAfterWrongNumberCarriesTheNextNumber) {
    Pair p;
    // Ann's clock is 1000 seconds short of this number, so the number she would choose herself is
    // too low and Bob's inbox answers with far. The lane then sends the same message again as far
    // + 1.
    const std::uint64_t far = p.ann.core->now_ms() + 1'000'000;
    p.bob.core->rooms.dm_inbox.lock()->numbers[p.ann.key] = far;
    auto id = send_dm(p.ann, p.bob.key, "hello");
    p.wait_final(id);
    EXPECT_TRUE(final_state(p.ann, id)->is<api::DeliveryState::Delivered>());
    auto got = lines(p.bob, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, far + 1);
    // The lane remembers the number it ended up with, so its next message continues from there and
    // does not fall back to the clock.
    EXPECT_EQ(p.ann.core->rooms.dm_lanes.lock()->at(p.bob.key).last, far + 1);

    // A last number that leaves no room for a next one is refused.
    p.bob.core->rooms.dm_inbox.lock()->numbers[p.ann.key] =
        std::numeric_limits<std::uint64_t>::max();
    // Bob now answers with the largest 64-bit value. One more would wrap round to 0, a number the
    // inbox rejects as invalid, so the lane fails the message and does not send it again.
    auto id2 = send_dm(p.ann, p.bob.key, "again");
    p.wait_final(id2);
    EXPECT_EQ(failure_of(*final_state(p.ann, id2)), "bob's app sent an invalid message number.");
}

TEST(DmLane, RefusalsBeforeQueueingEmitNothing) {
    Pair p;
    // Cat is a running node but is left out of the room, which makes her the stranger in the cases
    // below.
    auto& cat = p.net.add("cat");
    struct Case {
        const char* name;
        PeerKey to;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"self", p.ann.key, "hi", "You cannot send a private message to yourself."},
        {"stranger", cat.key, "hi",
         "You can only send private messages to people you share a room with."},
        {"blank", p.bob.key, "   ", "There is nothing to send."},
        {"too long", p.bob.key, repeat("a", 5000), rooms::too_long_text(5000)},
    };
    for (const auto& c : cases) {
        auto r = enqueue_dm(*p.ann.core, c.to, c.text, ChatKind::Message);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A refused message must not leave even an empty lane behind.
    EXPECT_TRUE(p.ann.core->rooms.dm_lanes.lock()->empty());
    // Fifty wait (no task serves them here); the fifty-first is refused.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(enqueue_dm(*p.ann.core, p.bob.key, "q", ChatKind::Message));
    auto full = enqueue_dm(*p.ann.core, p.bob.key, "q", ChatKind::Message);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(),
              "You already have 50 unsent messages waiting for bob. Let them go through (or fail) "
              "first.");
    p.ann.collect();
    // Fifty echoes, not fifty-one: neither the four refused cases nor the message over the limit
    // showed a line.
    EXPECT_EQ(lines(p.ann, true).size(), 50u);
    // The shutdown fails each waiting message with the closing text.
    fail_pending_dms(*p.ann.core);
    int closed = 0;
    for (const auto& d : deliveries(p.ann))
        if (!d.status.is<api::DeliveryState::Pending>()) {
            EXPECT_EQ(failure_of(d.status), "Plumtrove was closing: this message was not sent.");
            ++closed;
        }
    EXPECT_EQ(closed, 50);
}

TEST(DmLane, UnreachablePeerFailsAsOfflineAndTheNextOneAtOnce) {
    Pair p;
    // Bob is gone (so he cannot call in either), and his address becomes a
    // socket that never answers.
    p.net.stop(p.bob);
    // This context is never run. It only lets the socket hold a port, so Ann's packets arrive
    // somewhere and get no reply; a closed port could be reported back by the system and end the
    // dial early.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    (*p.ann.core->conn.addr_hints.lock())[p.bob.key] = {
        pt_net::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port())};
    auto id = send_dm(p.ann, p.bob.key, "are you there");
    // The lane's dial gives up after its 10 s on the clock.
    const auto start = p.net.clock.now();
    ASSERT_TRUE(p.net.run_until([&] { return final_state(p.ann, id).has_value(); },
                                "the offline failure", {.horizon = kDmDialLimit}));
    // The failure must come exactly at the dial limit on the test's clock, neither before it nor
    // after.
    EXPECT_EQ(p.net.clock.now() - start, kDmDialLimit);
    const std::string offline =
        "bob is offline or unreachable right now. Private messages are delivered only while you "
        "are both online, and nothing was stored: send it again later.";
    EXPECT_EQ(failure_of(*final_state(p.ann, id)), offline);
    // Within the 15 s after that failure, the next message fails at once.
    ASSERT_TRUE(p.net.time.advance(kDmOfflineWindow - 1s));
    // This is 14 seconds after the failure, one second inside the window. The lane reports the
    // peer as offline from memory, without spending another 10 seconds on a dial.
    auto id2 = send_dm(p.ann, p.bob.key, "still?");
    p.wait_final(id2);
    EXPECT_EQ(failure_of(*final_state(p.ann, id2)), offline);
}

// A peer that answers every private message with WrongNumber, each time a
// larger last number than the one before: the sender renumbers once, then
// gives up.
struct RenumberingPeer {
    // A fixed seed gives the same key in every run.
    pt_proto::sign::SecretKey key = [] {
        pt_proto::sign::Seed seed{};
        seed.fill(0x97);
        return pt_proto::sign::SecretKey::from_seed(seed);
    }();
    pt_net::Endpoint ep;
    // Both this and the list of numbers are shared between the serving coroutines and the test
    // body, so they are touched only with mu held.
    std::uint64_t last = 5'000'000'000'000;
    std::vector<std::uint64_t> ids;  // the numbers the sender used
    std::mutex mu;

    RenumberingPeer() {
        pt_net::EndpointConfig c;
        c.secret = *conn::to_net_secret(key);
        c.alpns = {"plumtrove/1"};
        c.transport = pt_net::node_transport_config();
        // Port 0 lets the system pick a free one. The test reads it back from bound_sockets to
        // give Ann her hint.
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.address_discovery = false;
        ep = *pt_net::Endpoint::bind(std::move(c));
    }
    // Each stream carries one message and gets one answer. A stream without a readable message is
    // dropped and the next one awaited; the loop ends when the connection gives no more streams.
    boost::asio::awaitable<void> serve(pt_net::Connection conn) {
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi)
                co_return;
            auto& [send, recv] = *bi;
            auto f = co_await pt_node::conn::io::read_frame(recv, 10s);
            if (!f)
                continue;
            auto body = pt_proto::msg::from_body<DmBody>(f->body);
            if (!body)
                continue;
            // The answer is copied out so that the lock is released before the coroutine suspends;
            // a mutex must not be held across co_await.
            std::uint64_t answer = 0;
            {
                std::lock_guard g(mu);
                ids.push_back(body->id);
                // The result is above both the last answer and the number just received, so no
                // number the sender picks can satisfy this peer. From 5000000000000, a lower first
                // number gets 5000000001000, and the resend at 5000000001001 gets 5000000002001.
                last = std::max(last, body->id) + 1000;
                answer = last;
            }
            // The ack names the number it answers. After writing it, the stream is finished and
            // then kept until the other side is done with it, before the loop lets go of it.
            pt_proto::msg::DmAck ack{body->id, DmStatus{DmStatus::WrongNumber{answer}}};
            (void)co_await pt_node::conn::io::write_frame(
                send, static_cast<std::uint16_t>(pt_proto::FrameKind::DmAck),
                *pt_proto::msg::to_body(ack));
            (void)send.finish();
            (void)co_await send.stopped();
        }
    }
    boost::asio::awaitable<void> accept_loop() {
        // Every connection is served by its own coroutine, which takes ownership of it, so a slow
        // one does not hold up the next. Closing the endpoint ends the loop.
        for (;;) {
            auto in = co_await ep.accept();
            if (!in)
                co_return;
            auto c = co_await in->accept();
            if (c)
                pt_rt::spawn_detached(co_await boost::asio::this_coro::executor,
                                      serve(std::move(*c)));
        }
    }
};

TEST(DmLane, WrongNumberTwiceGivesUp) {
    TestNet net;
    auto& ann = net.add("ann");
    RenumberingPeer fake;
    const PeerKey fake_key = fake.key.public_key();
    // The fake peer is Ann's room-mate, known by name, reachable by a hint.
    net.make_roommates({&ann});
    ann.core->state.with([&](core::State& s) {
        auto& room = s.rooms.begin()->second;
        // A certificate is made for the room's current removal epoch, unlike the revocation in the
        // earlier test, which uses the next one.
        auto cert = pt_proto::room::make_cert(ann.core->secret_key, room.room(), fake_key,
                                              room.removal_epoch());
        ASSERT_TRUE(cert);
        ASSERT_TRUE(room.apply(*cert));
    });
    (*ann.core->conn.nicks.lock())[fake_key] = "zed";
    (*ann.core->conn.addr_hints.lock())[fake_key] = {fake.ep.bound_sockets().at(0)};
    ann.start(fake.accept_loop());

    auto id = send_dm(ann, fake_key, "one more time");
    ASSERT_TRUE(net.wait_until([&] { return final_state(ann, id).has_value(); }, 10s, "the end"));
    EXPECT_EQ(failure_of(*final_state(ann, id)),
              "Could not agree on a message number with zed; try again.");
    const auto ids = [&] {
        std::lock_guard g(fake.mu);
        return fake.ids;
    }();
    // Exactly two attempts: the first number and one resend. The second WrongNumber ends the
    // message.
    ASSERT_EQ(ids.size(), 2u);
    // The resend carried max(n + 1, now), n being the first answer's number.
    EXPECT_EQ(ids[1], std::max(ids[0], std::uint64_t{5'000'000'000'000}) + 1000 + 1);
    // The peer is passed as a parameter and not captured: captures live in the lambda object,
    // which is a temporary, while parameters are stored in the coroutine itself.
    ann.run(
        [](RenumberingPeer& f) -> boost::asio::awaitable<void> { co_await f.ep.close(); }(fake));
}

}  // namespace
}  // namespace pt_node::rooms::dm
