// Room chat and topics between real nodes on loopback QUIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conn/close_code.hpp"
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/newcomer.hpp"
#include "names.hpp"
#include "rooms/chat.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "shares/shares_state.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using pt_proto::msg::ChatBody;
using pt_proto::msg::ChatKind;
using testing::TestNet;
using testing::TestNode;

std::vector<api::Event::Chat> chats(TestNode& n) {
    n.collect();
    std::vector<api::Event::Chat> out;
    for (const auto& e : n.events)
        if (const auto* c = e.as<api::Event::Chat>())
            out.push_back(*c);
    return out;
}

std::vector<api::Event::Notice> notices(TestNode& n) {
    n.collect();
    std::vector<api::Event::Notice> out;
    for (const auto& e : n.events)
        if (const auto* c = e.as<api::Event::Notice>())
            out.push_back(*c);
    return out;
}

std::string stored_topic(TestNode& n, const RoomId& room) {
    return n.core->state.with([&](core::State& s) {
        for (const auto& r : s.persist.rooms)
            if (r.id == room.bytes)
                return r.topic;
        return std::string("(no room)");
    });
}

std::uint64_t my_seq(TestNode& n, const RoomId& room) {
    return n.core->state.with([&](core::State& s) -> std::uint64_t {
        for (const auto& r : s.persist.rooms)
            if (r.id == room.bytes)
                return r.my_seq;
        return 0;
    });
}

struct Trio {
    TestNet net;
    TestNode& ann = net.add("ann");
    TestNode& bob = net.add("bob");
    TestNode& cat = net.add("cat");
    RoomId room;
    Trio() {
        room = net.make_roommates({&ann, &bob, &cat});
        for (auto* a : {&ann, &bob, &cat})
            for (auto* b : {&ann, &bob, &cat})
                if (a != b) {
                    net.give_hints(*a, *b);
                    (*a->core->conn.nicks.lock())[b->key] = b->nick;
                }
    }
};

TEST(Chat, LinesReachEveryMemberOnceWithIncreasingClocks) {
    Trio t;
    const std::uint64_t now = t.ann.core->now_ms();  // the wall clock stands still here
    ASSERT_TRUE(t.ann.run(say(t.ann.core, t.room, ChatKind::Message, "hello")));
    ASSERT_TRUE(t.ann.run(say(t.ann.core, t.room, ChatKind::Action, "waves")));
    EXPECT_EQ(my_seq(t.ann, t.room), now + 1);
    for (auto* n : {&t.bob, &t.cat}) {
        ASSERT_TRUE(t.net.wait_until([&] { return chats(*n).size() == 2; }, 10s, "two lines"));
        auto got = chats(*n);
        std::vector<std::string> texts{got[0].text, got[1].text};
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"hello", "waves"}));
        EXPECT_EQ(got[0].from, t.ann.key);
        const auto seen = n->core->rooms.seen_clocks.with([&](auto& m) {
            return m.at({t.room, t.ann.key});
        });
        EXPECT_TRUE(seen.recent.contains(now) && seen.recent.contains(now + 1));
    }
    // The own echo.
    ASSERT_EQ(chats(t.ann).size(), 2u);
    EXPECT_EQ(chats(t.ann)[0].text, "hello");

    // A clock saved ahead of the wall clock still grows by one.
    t.ann.core->state.with([&](core::State& s) { s.persist.rooms[0].my_seq = now + 500; });
    ASSERT_TRUE(t.ann.run(say(t.ann.core, t.room, ChatKind::Message, "later")));
    EXPECT_EQ(my_seq(t.ann, t.room), now + 501);

    // Text that cleans to nothing sends nothing; a long one is refused whole.
    ASSERT_TRUE(t.ann.run(say(t.ann.core, t.room, ChatKind::Message, "\x01\x02 ")));
    auto big = t.ann.run(say(t.ann.core, t.room, ChatKind::Message, std::string(4097, 'a')));
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("(4097 bytes; the limit is 4096)"), std::string::npos);
    EXPECT_EQ(chats(t.ann).size(), 3u);
}

TEST(Chat, TopicsNeedAModeratorOnBothSides) {
    Trio t;
    // Sending side.
    auto refused = t.bob.run(say(t.bob.core, t.room, ChatKind::Topic, "mine now"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "only the room owner or an admin can change the topic");

    // Receiving side: a plain member's topic line, signed and sent by itself.
    ChatBody line{t.room, 77, 1, ChatKind::Topic, "sneaky"};
    auto rec = pt_proto::sign::sign_value(t.bob.core->secret_key,
                                          pt_proto::sign::RecordKind::ChatBody, line);
    ASSERT_TRUE(rec);
    auto body = pt_proto::msg::to_body(*rec);
    ASSERT_TRUE(body);
    const auto chat = static_cast<std::uint16_t>(pt_proto::FrameKind::Chat);
    dispatch_uni(*t.ann.core, t.bob.key, chat, *body);
    dispatch_uni(*t.ann.core, t.bob.key, chat, *body);  // the clock stays taken
    auto n = notices(t.ann);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].text,
              "ignored a bad message from bob: only the room owner or an admin can change the "
              "topic");
    EXPECT_EQ(stored_topic(t.ann, t.room), "");
    EXPECT_TRUE(chats(t.ann).empty());

    // The owner's topic is shown whole and stored cut to 200 clusters.
    std::string long_topic;
    for (int i = 0; i < 300; ++i)
        long_topic += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(t.ann.run(say(t.ann.core, t.room, ChatKind::Topic, long_topic)));
    EXPECT_EQ(stored_topic(t.ann, t.room), long_topic.substr(0, 200));
    ASSERT_TRUE(t.net.wait_until([&] { return chats(t.bob).size() == 1; }, 10s, "the topic"));
    EXPECT_EQ(chats(t.bob)[0].text, long_topic);
    EXPECT_EQ(chats(t.bob)[0].kind, ChatKind::Topic);
    EXPECT_EQ(stored_topic(t.bob, t.room), long_topic.substr(0, 200));
}

// A member whose clock ran an hour ahead, was set right and whose node then
// crashed: its next lines still pass the others' replay window, because
// what the crash leaves on disk holds the chat counter's mark.
TEST(Chat, LinesAfterACrashPassTheReplayWindowWhateverTheClockDid) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const RoomId room = net.make_roommates({&ann, &bob});
    const auto meet = [&] {
        net.give_hints(ann, bob);
        net.give_hints(bob, ann);
        (*bob.core->conn.nicks.lock())[ann.key] = "ann";
    };
    meet();
    // Connected, with the address note that a first connection makes (and
    // saves) behind it: nothing else saves ann's state from here on.
    ASSERT_TRUE(ann.run(ensure_conn(ann.core, bob.key)));
    ASSERT_TRUE(net.wait_until(
        [&] { return ann.core->shares.addr_book.with([](auto& b) { return b.own.has_value(); }); },
        10s, "ann's own address note"));
    ASSERT_TRUE(ann.core->save());
    ann.fixture->wall->advance(1h);
    for (const char* text : {"one", "two"})
        ASSERT_TRUE(ann.run(say(ann.core, room, ChatKind::Message, text)));
    ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 2; }, 10s, "the lines"));
    // What a kill -9 at this moment leaves in ann's data folder.
    const auto state_file = ann.fixture->data_dir() / "state.json";
    const std::string crashed = pt_test::read_file(state_file);
    net.stop(ann);
    pt_test::write_file(state_file, crashed);
    // Back with the clock set right (a restart's wall clock starts where
    // the others' are).
    net.restart(ann);
    meet();
    ASSERT_TRUE(ann.run(say(ann.core, room, ChatKind::Message, "three")));
    ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 3; }, 10s, "the line after"));
    EXPECT_EQ(chats(bob)[2].text, "three");
}

TEST(Chat, OfflineMembersMakeOneSortedNotice) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& d = net.add("d");
    auto& e = net.add("e");
    auto& f = net.add("f");
    const RoomId room = net.make_roommates({&ann, &bob, &d, &e, &f});
    net.give_hints(ann, bob);
    ASSERT_TRUE(ann.run(ensure_conn(ann.core, bob.key)));
    // Ann knows the three only by name, and has no address for them.
    ann.core->conn.nicks.with([&](auto& m) {
        m[d.key] = "zed";
        m[e.key] = "amy";
        m[f.key] = "bo";
    });
    ASSERT_TRUE(ann.run(say(ann.core, room, ChatKind::Message, "anyone?")));
    // Bob is connected: his copy arrives before the clock moves on (moving
    // it far enough ends idle connections).
    ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 1; }, 10s, "bob's line"));
    const std::string want = "Not delivered to amy, bo, zed (probably offline).";
    // The dials' limits run out on the clock, whichever way the dials end.
    ASSERT_TRUE(net.run_until(
        [&] {
            for (const auto& n : notices(ann))
                if (n.text == want)
                    return true;
            return false;
        },
        "the notice", {.step = 1s}));
    int count = 0;
    for (const auto& n : notices(ann))
        if (n.text.starts_with("Not delivered")) {
            ++count;
            EXPECT_EQ(n.room, room);
            EXPECT_EQ(n.level, api::kNoticeWarning);
        }
    EXPECT_EQ(count, 1);
}

// A member whose dial failed a moment ago is not dialled again for the
// line, but the sender still hears that it missed the line, in the same
// notice as a member whose dial fails now.
TEST(Chat, MembersSkippedAfterAFailedDialAreInTheNotice) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    auto& dan = net.add("dan");
    const RoomId room = net.make_roommates({&ann, &bob, &cat, &dan});
    net.give_hints(ann, bob);
    net.give_hints(ann, cat);
    ASSERT_TRUE(ann.run(ensure_conn(ann.core, bob.key)));
    ann.core->conn.nicks.with([&](auto& m) {
        m[cat.key] = "cat";
        m[dan.key] = "dan";
    });
    // Cat went offline; ann's last try to reach it failed just now. Dan has
    // no address at all, so its dial fails when the line goes out.
    net.stop(cat);
    ann.core->conn.dial_failed.lock()->insert_or_assign(cat.key, net.clock.now());
    ASSERT_TRUE(ann.run(say(ann.core, room, ChatKind::Message, "anyone?")));
    ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 1; }, 10s, "bob's line"));
    const std::string want = "Not delivered to cat, dan (probably offline).";
    net.wait_until(
        [&] {
            for (const auto& n : notices(ann))
                if (n.text == want)
                    return true;
            return false;
        },
        10s, "the notice");
}

// A room-mate's line for a room it is not in is refused by the chat route
// itself (the sender passed the dispatcher as a mate of another room) and
// never shown; the same line for the room they share is.
TEST(Chat, ALineForARoomItsSignerIsNotInIsRefused) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    const RoomId shared = net.make_roommates({&ann, &bob});
    const RoomId other = net.make_roommates({&ann, &cat}, "other");
    (*ann.core->conn.nicks.lock())[bob.key] = "bob";
    auto line = [&](const RoomId& room, std::uint64_t clock) {
        const ChatBody body{room, clock, ann.core->now_ms(), ChatKind::Message, "hi"};
        return *pt_proto::msg::to_body(*pt_proto::sign::sign_value(
            bob.core->secret_key, pt_proto::sign::RecordKind::ChatBody, body));
    };
    const auto chat_kind = static_cast<std::uint16_t>(pt_proto::FrameKind::Chat);

    dispatch_uni(*ann.core, bob.key, chat_kind, line(other, 1));
    EXPECT_TRUE(chats(ann).empty());
    std::vector<std::string> texts;
    for (const auto& n : notices(ann))
        texts.push_back(n.text);
    EXPECT_EQ(texts, std::vector<std::string>{
                         "ignored a bad message from bob: sender is not a member of that room"});

    ann.events.clear();
    dispatch_uni(*ann.core, bob.key, chat_kind, line(shared, 2));
    const auto shown = chats(ann);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].room, shared);
    EXPECT_EQ(shown[0].text, "hi");
}

// The room as `owner` holds it, plus a certificate for `extra` signed with
// the owner's key (none: as it is), as the state of `to`.
void give_room(TestNode& owner, TestNode& to, const RoomId& room, const TestNode* extra) {
    auto rs = owner.core->state.with([&](core::State& s) { return s.rooms.at(room); });
    if (extra)
        ASSERT_TRUE(rs.apply(
            pt_proto::room::make_cert(owner.core->secret_key, room, extra->key, rs.removal_epoch())
                .value()));
    to.core->state.with([&](core::State& s) {
        if (!std::any_of(s.persist.rooms.begin(), s.persist.rooms.end(),
                         [&](const store::RoomRec& r) { return r.id == room.bytes; })) {
            store::RoomRec rec;
            rec.id = room.bytes;
            rec.name = "room";
            rec.owner = owner.key.bytes;
            s.persist.rooms.push_back(std::move(rec));
        }
        s.rooms.insert_or_assign(room, rs);
    });
}

// A newcomer may speak before the owner's push has told the others that it
// is a member: a member that does not know it yet holds the line until the
// push names it, and takes it then. A line that a member never takes, its
// sender being no member there, is reported like one that did not arrive.
TEST(Chat, ANewcomersFirstLineWaitsForItsCertificateAndARefusedOneIsNamed) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    auto& dan = net.add("dan");
    const RoomId room = net.make_roommates({&ann, &bob});
    // Ann let cat in; cat holds the room as the join reply gave it, bob
    // does not know cat yet.
    give_room(ann, ann, room, &cat);
    give_room(ann, cat, room, nullptr);
    net.give_hints(ann, bob);
    for (auto* from : {&cat, &dan})
        for (auto* to : {&ann, &bob}) {
            net.give_hints(*from, *to);
            (*from->core->conn.nicks.lock())[to->key] = to->nick;
        }
    ASSERT_TRUE(cat.run(say(cat.core, room, ChatKind::Message, "hi all, cat here")));
    ASSERT_TRUE(net.wait_until([&] { return chats(ann).size() == 1; }, 10s, "ann's copy"));
    ASSERT_TRUE(
        net.wait_until([&] { return bob.core->conn.held_streams.available() < kMaxHeldStreams; },
                       10s, "bob holding cat's line"));
    EXPECT_TRUE(chats(bob).empty());
    push_sync(*ann.core, room);
    ASSERT_TRUE(net.run_until([&] { return chats(bob).size() == 1; }, "bob taking cat's line",
                              {.step = 100ms}));
    EXPECT_EQ(chats(bob)[0].text, "hi all, cat here");
    EXPECT_EQ(chats(bob)[0].from, cat.key);
    // Cat's fan-out ends once bob has greeted it, with nothing to report.
    ASSERT_TRUE(net.run_until(
        [&] {
            const auto c = live_conn(*cat.core, bob.key);
            return c && greeted_on(*cat.core, bob.key, *c);
        },
        "bob greeting cat", {.step = 100ms}));
    ASSERT_TRUE(net.time.idle());
    for (const auto& n : notices(cat))
        EXPECT_FALSE(n.text.starts_with("Not delivered")) << n.text;

    // Dan holds a certificate that never reached anyone: they all hold his
    // line for a while, then refuse it, and dan is told.
    give_room(ann, dan, room, &dan);
    net.give_hints(dan, cat);
    (*dan.core->conn.nicks.lock())[cat.key] = "cat";
    ASSERT_TRUE(dan.run(say(dan.core, room, ChatKind::Message, "is this on?")));
    const std::string want = "Not delivered to ann, bob, cat (probably offline).";
    ASSERT_TRUE(net.run_until(
        [&] {
            for (const auto& n : notices(dan))
                if (n.text == want)
                    return true;
            return false;
        },
        "dan's notice", {.step = 1s}));
    for (auto* n : {&ann, &bob, &cat})
        for (const auto& c : chats(*n))
            EXPECT_NE(c.text, "is this on?") << n->nick;
}

// Sends `body` as one frame of `kind` on a stream of its own over `conn`.
boost::asio::awaitable<bool> send_frame(pt_net::Connection conn, pt_proto::FrameKind kind,
                                        Bytes body) {
    auto s = co_await conn.open_uni();
    if (!s)
        co_return false;
    if (!co_await io::write_frame(*s, static_cast<std::uint16_t>(kind), body))
        co_return false;
    co_return s->finish().has_value();
}

// A room-mate's connection may bring a chat line before the Hello that
// names its sender (the sender's line went out on a connection it had just
// dialled, while its greeting was still being sent): the line waits for
// the Hello and is shown under the name it brings. From a room-mate that
// never greets, the line is shown all the same after a short wait.
TEST(Chat, ALineBeforeItsSendersHelloIsShownUnderTheNameTheHelloBrings) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    auto& dan = net.add("dan");
    const RoomId room = net.make_roommates({&ann, &bob, &cat, &dan});
    // Cat and dan open a connection to bob by hand and write on it what the
    // test says, with nothing of their node's own greeting.
    auto raw_conn = [&](TestNode& from) {
        auto c = from.run(from.core->endpoint.connect(
            pt_net::NodeAddr{to_net_key(bob.key), {bob.addr()}, {}}, std::string(kAlpn)));
        EXPECT_TRUE(c) << from.nick;
        return c ? *c : pt_net::Connection{};
    };
    auto line = [&](TestNode& from, std::string text) {
        const ChatBody body{room, 1, from.core->now_ms(), ChatKind::Message, std::move(text)};
        return *pt_proto::msg::to_body(*pt_proto::sign::sign_value(
            from.core->secret_key, pt_proto::sign::RecordKind::ChatBody, body));
    };
    const auto from_cat = raw_conn(cat);
    ASSERT_TRUE(from_cat);
    ASSERT_TRUE(cat.run(send_frame(from_cat, pt_proto::FrameKind::Chat, line(cat, "first!"))));
    ASSERT_TRUE(net.time.idle());
    EXPECT_TRUE(chats(bob).empty()) << "shown before the Hello named its sender";
    const pt_proto::msg::Hello hello{pt_proto::msg::kProtocolVersion, pt_proto::msg::kFeatures,
                                     "cat"};
    ASSERT_TRUE(
        cat.run(send_frame(from_cat, pt_proto::FrameKind::Hello, *pt_proto::msg::to_body(hello))));
    // The Hello lets the line go, not the clock.
    ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 1; }, "cat's line at bob"));
    EXPECT_EQ(chats(bob)[0].nick, "cat");
    EXPECT_EQ(chats(bob)[0].text, "first!");

    const auto from_dan = raw_conn(dan);
    ASSERT_TRUE(from_dan);
    const auto sent = net.clock.now();
    ASSERT_TRUE(dan.run(send_frame(from_dan, pt_proto::FrameKind::Chat, line(dan, "anyone?"))));
    ASSERT_TRUE(net.run_until([&] { return chats(bob).size() == 2; }, "dan's line at bob",
                              {.step = 100ms}));
    EXPECT_GE(net.clock.now() - sent, kNickWait);
    EXPECT_EQ(chats(bob)[1].text, "anyone?");
    EXPECT_EQ(chats(bob)[1].nick, "anon");
    for (const auto* c : {&from_cat, &from_dan})
        c->close(0, "done");
}

// In a room of more than 16 members a member that was heard from a moment
// ago stays online on this node's list when their connection ends without
// a word from it (the transport gave up, or this node closed it), and goes
// offline at once when the member closed the connection itself.
TEST(LargeRoom, AConnectionsEndShowsTheMemberOfflineOnlyWhenTheMemberEndedIt) {
    struct Case {
        const char* what;
        bool cat_closes;
        bool online_after;
    };
    for (const Case c : {Case{"bob closes it", false, true}, Case{"cat closes it", true, false}}) {
        SCOPED_TRACE(c.what);
        TestNet net;
        auto& ann = net.add("ann");
        auto& bob = net.add("bob");
        auto& cat = net.add("cat");
        const RoomId room = net.make_roommates({&ann, &bob, &cat});
        // Members who never come online make the room a large one.
        for (std::uint8_t i = 0; i < kSmallRoom - 2; ++i) {
            pt_proto::sign::Seed seed;
            seed.fill(static_cast<std::uint8_t>(100 + i));
            const auto member = pt_proto::sign::SecretKey::from_seed(seed).public_key();
            const auto cert =
                pt_proto::room::make_cert(ann.core->secret_key, room, member, 0).value();
            for (auto* n : {&ann, &bob, &cat})
                n->core->state.with([&](core::State& s) { (void)s.rooms.at(room).apply(cert); });
        }
        net.give_hints(cat, bob);
        auto cat_row = [&] {
            const auto info = room_info(*bob.core, room).value();
            for (const auto& m : info.members)
                if (m.id == cat.key)
                    return m;
            ADD_FAILURE() << "cat is not listed";
            return api::PeerInfo{};
        };
        const auto conn = cat.run(ensure_conn(cat.core, bob.key));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(cat.run(send_frame(*conn, pt_proto::FrameKind::Chat, [&] {
            const ChatBody body{room, 1, cat.core->now_ms(), ChatKind::Message, "hi"};
            return *pt_proto::msg::to_body(*pt_proto::sign::sign_value(
                cat.core->secret_key, pt_proto::sign::RecordKind::ChatBody, body));
        }())));
        ASSERT_TRUE(net.wait_until([&] { return chats(bob).size() == 1; }, "cat's line at bob"));
        EXPECT_EQ(cat_row().path, api::kPathDirect);
        if (c.cat_closes) {
            close_conn(*conn, CloseCode::ended, "shutting down");
        } else {
            const auto at_bob = live_conn(*bob.core, cat.key);
            ASSERT_TRUE(at_bob);
            close_conn(*at_bob, CloseCode::ended, "test");
        }
        // Bob's serving of the connection ends, and with it his view of cat.
        ASSERT_TRUE(net.wait_until(
            [&] {
                return bob.core->conn.served.with([&](auto& s) { return !s.contains(cat.key); });
            },
            "bob's serving of cat's connection ending"));
        EXPECT_EQ(cat_row().online, c.online_after);
        EXPECT_EQ(cat_row().path, api::kPathNone);
    }
}

TEST(Chat, DuplicateWindow) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const RoomId room = net.make_roommates({&ann, &bob});
    Core& c = *ann.core;
    EXPECT_TRUE(admit_chat_clock(c, room, bob.key, 500'000));
    EXPECT_FALSE(admit_chat_clock(c, room, bob.key, 500'000));  // the same line again
    EXPECT_FALSE(admit_chat_clock(c, room, bob.key, 380'000));  // 120 s below the highest
    EXPECT_TRUE(admit_chat_clock(c, room, bob.key, 380'001));
    // 4096 remembered clocks within the window: the next is dropped...
    for (std::uint64_t i = 1; i <= 4095; ++i)
        ASSERT_TRUE(admit_chat_clock(c, room, bob.key, 500'000 + i));
    EXPECT_FALSE(admit_chat_clock(c, room, bob.key, 510'000));
    // ...until older clocks leave the window.
    EXPECT_TRUE(admit_chat_clock(c, room, bob.key, 700'000));
}

}  // namespace
}  // namespace pt_node::rooms
