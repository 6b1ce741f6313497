// Single-file offers between real nodes on loopback QUIC, and the receiving
// side's limits on a node without network.
#include "transfer/offers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "conn/dispatch.hpp"
#include "core/core.hpp"
#include "core_fixture.hpp"
#include "node_testing.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"
#include "wire.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_test::read_file_bytes;
using testing::TestNet;
using testing::TestNode;

// Copies the row out while the lock guard is alive, so the caller can read it at leisure while
// transfers go on changing the map. An id with no row gives nullopt.
std::optional<api::TransferInfo> row_of(TestNode& n, std::uint64_t id) {
    auto infos = n.core->transfer.xfer.infos.lock();
    auto it = infos->find(id);
    if (it == infos->end())
        return std::nullopt;
    return it->second;
}

// Ann offers a file; bob hears of it, accepts twice at once (one download
// starts), and gets it byte-equal under its own name; the row closes with
// the whole size and rate 0.
TEST(Offers, OfferRaceAcceptAndDownload) {
    TestNet net;
    pt_test::TempDir incoming, outgoing;
    auto& ann = net.add("ann");
    testing::CoreFixture::Options o;
    o.download_override = incoming.path();
    auto& bob = net.add("bob", o);
    const auto room = net.make_roommates({&ann, &bob});
    // Hints go both ways because both sides need to find each other: the offer travels from ann to
    // bob, and the download is asked for by bob.
    net.give_hints(ann, bob);
    net.give_hints(bob, ann);

    // 3,145,851 bytes in all. The odd size is no multiple of any power-of-two block, so the
    // download has to get a short last block right as well.
    const auto bytes = testing::pattern((3u << 20) + 123, 9);
    const fs::path path = outgoing.path() / "report.pdf";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before offer_file looks at it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    auto offered = ann.run(offer_file(ann.core, room, path));
    ASSERT_TRUE(offered.has_value()) << offered.error().message();
    auto heard = net.wait_event(bob, [](const api::Event& e) { return e.is<api::Event::Offer>(); });
    ASSERT_TRUE(heard);
    const auto info = heard->as<api::Event::Offer>()->info;
    EXPECT_EQ(info.name, "report.pdf");
    EXPECT_EQ(info.size, bytes.size());
    EXPECT_EQ(info.from, ann.key);
    EXPECT_FALSE(info.mine);

    // Two acceptances at the same moment: one starts, one is refused.
    auto both = bob.run([](std::shared_ptr<core::Core> c,
                           api::OfferId id) -> boost::asio::awaitable<std::vector<std::string>> {
        // The core and the id come in as parameters, which the coroutine frame keeps for itself.
        // Captures would live in the lambda object instead, outside the frame.
        const auto ex = co_await boost::asio::this_coro::executor;
        // Both acceptances are spawned before either is joined. Joining the first one straight
        // away would run them one after the other, and there would be no race.
        auto a = pt_rt::spawn(ex, accept_offer(c, id));
        auto b = pt_rt::spawn(ex, accept_offer(c, id));
        std::vector<std::string> out;
        std::array<pt_rt::Task<pt_base::Status>*, 2> both{&a, &b};
        for (auto* t : both) {
            // Two results are nested here: the outer one says whether the task itself came to an
            // end, the inner one is what accept_offer answered.
            auto r = co_await t->join();
            out.push_back(!r ? "join failed" : *r ? "ok" : r->error().message());
        }
        // Either task may win, so the answers are sorted. The refusal then comes before "ok"
        // whichever of them it was.
        std::sort(out.begin(), out.end());
        co_return out;
    }(bob.core, info.id));
    EXPECT_EQ(both, (std::vector<std::string>{"already downloading that", "ok"}));

    std::uint64_t id = 0;
    // The row is looked up by its offer, since its own id is not known here; the predicate leaves
    // that id behind for row_of. The lock is taken afresh in each round and let go between rounds,
    // so the download can go on updating the row.
    ASSERT_TRUE(net.wait_until(
        [&] {
            auto infos = bob.core->transfer.xfer.infos.lock();
            for (const auto& [k, r] : *infos)
                if (r.offer == info.id && r.state.is<api::TransferState::Done>()) {
                    id = k;
                    return true;
                }
            return false;
        },
        30s, "the download done"));
    const auto row = row_of(bob, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->done, bytes.size());
    EXPECT_EQ(row->rate, 0u);
    EXPECT_EQ(row->state.as<api::TransferState::Done>()->path, incoming.path() / "report.pdf");
    EXPECT_TRUE(read_file_bytes(incoming.path() / "report.pdf") == bytes);

    // Rejecting forgets a received offer; an own offer cannot be rejected.
    reject_offer(*bob.core, info.id);
    // The same id on ann's side belongs to her own offer. The two counts below tell the cases
    // apart: none left at bob, one still at ann.
    reject_offer(*ann.core, info.id);
    EXPECT_TRUE(bob.core->state.with([](core::State& s) { return s.persist.offers.empty(); }));
    EXPECT_EQ(ann.core->state.with([](core::State& s) { return s.persist.offers.size(); }), 1u);
}

// A room-mate whose nick is a verified friend's but whose key is not: the
// warning says its offers are blocked, and they are, until the user
// verifies that key; then the offer is announced again, free, and fetched.
TEST(Offers, OffersOfAChangedKeyAreHeldUntilVerified) {
    TestNet net;
    pt_test::TempDir incoming, outgoing;
    auto& ann = net.add("ann");  // not the ann bob verified
    testing::CoreFixture::Options o;
    o.download_override = incoming.path();
    auto& bob = net.add("bob", o);
    const auto room = net.make_roommates({&ann, &bob});
    net.give_hints(ann, bob);
    net.give_hints(bob, ann);
    // A fixed seed gives the same key on every run. It stands for the ann bob once verified and
    // belongs to no node in this net.
    pt_proto::sign::Seed seed{};
    seed.fill(3);
    const api::PeerKey real_ann = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    bob.core->state.with([&](core::State& s) {
        // The contact is stored as "Ann" while the node goes by "ann". The hold below therefore
        // also depends on nicks being matched without regard to case.
        s.persist.contacts.push_back(store::ContactRec{real_ann.bytes, "Ann", true, {}});
    });

    const fs::path path = outgoing.path() / "invoice.pdf";
    std::ofstream(path) << "pay me";
    auto offered = ann.run(offer_file(ann.core, room, path));
    ASSERT_TRUE(offered.has_value()) << offered.error().message();
    // Builds a predicate for one value of held. The value is captured by copy because the inner
    // lambda outlives this call, and the pointer is tested first because events of other types
    // give null.
    auto offer_event = [&](bool held) {
        return [held](const api::Event& e) {
            const auto* o = e.as<api::Event::Offer>();
            return o && o->info.held == held;
        };
    };
    auto heard = net.wait_event(bob, offer_event(true));
    ASSERT_TRUE(heard);
    const api::OfferId id = heard->as<api::Event::Offer>()->info.id;
    // The warning came too (before or after the offer).
    bob.collect();
    EXPECT_TRUE(std::any_of(bob.events.begin(), bob.events.end(), [](const api::Event& e) {
        const auto* k = e.as<api::Event::KeyChanged>();
        return k && k->nick == "ann";
    }));

    auto refused = bob.run(accept_offer(bob.core, id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "offers from ann are blocked until you check with /verify ann");
    // The refusal has to come before a transfer row is made; otherwise a download that never began
    // would be left in the map.
    EXPECT_TRUE(bob.core->transfer.xfer.infos.lock()->empty());

    (void)bob.commands.send(api::Command::MarkVerified{ann.key});
    // Verifying the key makes the node announce the stored offer a second time, now with held
    // false. The id stays the same, so ann need not offer the file again.
    auto freed = net.wait_event(bob, offer_event(false));
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->as<api::Event::Offer>()->info.id, id);
    auto accepted = bob.run(accept_offer(bob.core, id));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_TRUE(net.wait_until([&] { return fs::exists(incoming.path() / "invoice.pdf"); }, 30s,
                               "the download done"));
}

// What cannot be offered, with the absolute path in the message.
TEST(Offers, OfferFileRefusals) {
    testing::CoreFixture f({.no_endpoint = true});
    const api::RoomId room{{7}};
    f.core->state.with([&](core::State& s) {
        // Room 7 is known to this node, with a state built on its own key. Room 8, used in a case
        // below, is never added.
        s.rooms.insert_or_assign(room, pt_proto::room::RoomState(room, f.core->public_key));
    });
    const fs::path dir = f.root.path() / "files";
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "real.txt") << "hello";
    // The target is a regular file that could itself be offered, so the refusal can only be due to
    // the link.
    fs::create_symlink(dir / "real.txt", dir / "link");
    // A plain open for reading would wait here for a writer. If the type were checked only after
    // such an open, this case would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        std::ofstream(dir / "huge.bin");
        // One byte more than 1 TiB. The file has that size but holds no data, so it costs next to
        // no disk space.
        fs::resize_file(dir / "huge.bin", (1ull << 40) + 1);  // sparse
    }
    // Linux names are bytes: neither of these is valid UTF-8.
    const fs::path latin1 = dir / "caf\xe9.txt";
    // In UTF-8 the byte e9 begins a three-byte sequence, which the dot after it cannot continue,
    // and ff never occurs at all. One case spoils the file's own name, the other only the folder
    // above a good name.
    std::ofstream(latin1) << "hello";
    fs::create_directories(dir / "old\xff");
    const fs::path in_latin1 = dir / "old\xff" / "notes.txt";
    std::ofstream(in_latin1) << "hello";
    // The message shows U+FFFD in place of each bad byte, so the text handed to the user is itself
    // valid Unicode.
    const std::string not_unicode =
        " cannot be offered: its path is not valid Unicode — rename the file or its folder and "
        "try again";
    struct Case {
        fs::path path;
        api::RoomId room;
        std::string want;
    };
    // Each case has a single fault, so the expected message does not depend on the order in which
    // offer_file makes its checks.
    const Case cases[] = {
        {dir / "folder", room, (dir / "folder").string() + " is not a regular file"},
        {dir / "fifo", room, (dir / "fifo").string() + " is not a regular file"},
        {dir / "link", room,
         (dir / "link").string() + " is a shortcut/link — choose the real file instead"},
        {dir / "huge.bin", room, "file is too large to share"},
        {dir / "real.txt", api::RoomId{{8}}, "you are not in that room"},
        {latin1, room, dir.string() + "/caf\uFFFD.txt" + not_unicode},
        {in_latin1, room, dir.string() + "/old\uFFFD/notes.txt" + not_unicode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The coroutine returns void, so the status gets out through this variable, which has to
        // outlive the run.
        pt_base::Status r;
        testing::run_co([&]() -> boost::asio::awaitable<void> {
            r = co_await offer_file(f.core, c.room, c.path);
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_TRUE(f.core->state.with([](core::State& s) { return s.persist.offers.empty(); }));
    // Nothing was stored that the state file could not hold.
    f.core->save();
    // A failed save shows up as a notice among the events, so they are searched for one.
    for (const auto& e : f.drain()) {
        if (const auto* n = e.as<api::Event::Notice>()) {
            EXPECT_FALSE(n->text.starts_with("could not save state")) << n->text;
        }
    }
}

// What cannot be accepted: nothing starts, no row is made.
TEST(Offers, AcceptRefusals) {
    testing::CoreFixture f({.no_endpoint = true});
    const api::RoomId room{{7}};
    f.core->state.with([&](core::State& s) {
        s.rooms.insert_or_assign(room, pt_proto::room::RoomState(room, f.core->public_key));
    });
    // Looks for 32 bytes that are no curve point. The zero start forces the first fill, with 1;
    // then 2, 3 and so on are tried until is_curve_point says no. About half of all values are
    // points, so this ends soon.
    store::Bytes32 no_key{};
    for (std::uint8_t b = 1; no_key[0] == 0 || pt_proto::is_curve_point(no_key); ++b)
        no_key.fill(b);
    // The stranger's key is a real point, so it passes the check that stops the case before it and
    // fails only on membership.
    pt_proto::sign::Seed seed{};
    seed.fill(5);
    const auto stranger = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    struct Case {
        std::uint8_t id;
        bool mine;
        store::Bytes32 from;
        std::string want;
    };
    const Case cases[] = {
        {1, true, f.core->public_key.bytes, "that is your own file"},
        {2, false, no_key, "bad peer key: not a point of the Ed25519 curve"},
        {3, false, stranger.bytes, "the sender is no longer in that room"},
    };
    for (const auto& c : cases) {
        store::OfferRec rec;
        rec.id.fill(c.id);
        rec.room = room.bytes;
        rec.from = c.from;
        rec.name = "f";
        rec.size = 1;
        rec.mine = c.mine;
        // The records go straight into the stored list, so none of the checks made on receiving an
        // offer can get in the way.
        f.core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
    }
    api::OfferId unknown;
    unknown.fill(9);
    std::vector<std::pair<api::OfferId, std::string>> all = {{unknown, "unknown offer"}};
    for (const auto& c : cases) {
        api::OfferId id;
        id.fill(c.id);
        all.emplace_back(id, c.want);
    }
    for (const auto& [id, want] : all) {
        pt_base::Status r;
        testing::run_co(
            [&]() -> boost::asio::awaitable<void> { r = co_await accept_offer(f.core, id); });
        ASSERT_FALSE(r.has_value()) << want;
        EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_TRUE(f.core->transfer.xfer.infos.lock()->empty());
}

// The offer route takes the connection peer's own offer for a room they
// share, and nothing else: one signed by another member, or one for a room
// the peer is not in, is refused with its reason and never stored.
TEST(Offers, TheRouteTakesOnlyThePeersOwnOfferInTheirRoom) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    const auto room = net.make_roommates({&ann, &bob, &cat});
    // Bob is left out of this room but ann is in it, so the refusal below is about the sender and
    // not about ann.
    const auto other = net.make_roommates({&ann, &cat}, "other");
    (*ann.core->conn.nicks.lock())[bob.key] = "bob";
    // The signer's real key is used, so the signature itself holds in each case; what varies is
    // who signed and for which room. The result is the encoded body, which the route has to decode
    // and check for itself.
    auto offer = [&](TestNode& signer, const core::RoomId& in, std::uint8_t id) {
        pt_proto::msg::OfferBody b{.room = in, .name = "f.bin", .size = 10, .offered_ms = 1};
        b.id.fill(id);
        return *pt_proto::msg::to_body(*pt_proto::sign::sign_value(
            signer.core->secret_key, pt_proto::sign::RecordKind::OfferBody, b));
    };
    struct Case {
        const char* name;
        core::Bytes body;
        std::string notice;  // empty: taken
    };
    const Case cases[] = {
        {"signed by another member", offer(cat, room, 1),
         "ignored a bad message from bob: offer signer does not match the connection"},
        {"for a room the peer is not in", offer(bob, other, 2),
         "ignored a bad message from bob: sender is not a member of that room"},
        {"the peer's own", offer(bob, room, 3), ""},
    };
    const auto kind = static_cast<std::uint16_t>(pt_proto::FrameKind::Offer);
    for (const auto& c : cases) {
        // Cleared for each case, so that what is counted below comes from this one message.
        ann.events.clear();
        // Hands the body over as if it had come in on bob's connection, whoever signed it. The
        // events are collected right afterwards without waiting, so the route must have finished
        // its work when this call returns.
        conn::dispatch_uni(*ann.core, bob.key, kind, c.body);
        ann.collect();
        std::vector<std::string> notices;
        std::size_t heard = 0;
        for (const auto& e : ann.events) {
            if (const auto* n = e.as<api::Event::Notice>())
                notices.push_back(n->text);
            // Counts instead of setting a flag, so a taken offer that was announced twice would
            // fail too.
            heard += e.is<api::Event::Offer>();
        }
        EXPECT_EQ(notices, c.notice.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.notice})
            << c.name;
        EXPECT_EQ(heard, c.notice.empty() ? 1u : 0u) << c.name;
    }
    // Checked once after the three cases, so a refused offer that was stored without any event
    // would show here.
    const auto stored = ann.core->state.with([](core::State& s) {
        std::vector<std::pair<std::uint8_t, store::Bytes32>> out;
        for (const auto& o : s.persist.offers)
            out.emplace_back(o.id[0], o.from);
        return out;
    });
    EXPECT_EQ(stored, (std::vector<std::pair<std::uint8_t, store::Bytes32>>{{3, bob.key.bytes}}));
}

// A received offer is stored once; 50 per sender and room, the oldest idle
// one giving way; never past a sender whose 50 are all downloading.
TEST(Offers, ReceivedOfferLimits) {
    testing::CoreFixture f({.no_endpoint = true});
    pt_proto::sign::Seed seed{};
    seed.fill(5);
    const api::PeerKey sender = pt_proto::sign::SecretKey::from_seed(seed).public_key();
    // The number n fills the whole id, so id[0] is enough to tell later which offers are still
    // stored.
    auto body = [](std::uint8_t n) {
        pt_proto::msg::OfferBody b;
        b.room = api::RoomId{{1}};
        b.id.fill(n);
        b.name = "f" + std::to_string(n);
        b.size = 10;
        return b;
    };
    // An empty signature is enough here, and room 1 is not set up on this node either: on_offer is
    // tested for its limits, not for signature or membership.
    const pt_proto::sign::Signed unused;
    for (std::uint8_t n = 1; n <= 50; ++n)
        ASSERT_TRUE(on_offer(*f.core, sender, body(n), unused).has_value());
    (void)f.drain();
    ASSERT_TRUE(on_offer(*f.core, sender, body(3), unused).has_value());  // a repeat
    EXPECT_TRUE(f.drain().empty());
    ASSERT_TRUE(on_offer(*f.core, sender, body(51), unused).has_value());
    auto ids = f.core->state.with([](core::State& s) {
        std::vector<std::uint8_t> out;
        for (const auto& o : s.persist.offers)
            out.push_back(o.id[0]);
        return out;
    });
    // Offers 1 to 50 filled the limit and the repeat of 3 added nothing. Offer 51 then pushed out
    // the oldest, 1, which leaves 2 to 51.
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 51);

    // Every one of the 50 downloading: the next is refused.
    {
        // The guard lives only in this block. on_offer has to look at the same rows, so the lock
        // must be free again before it is called.
        auto infos = f.core->transfer.xfer.infos.lock();
        for (std::uint64_t k = 0; k < ids.size(); ++k) {
            api::TransferInfo row;
            row.id = k + 1;
            // The offer id ties a row to its stored offer, and the Active state makes that offer
            // count as busy. Row 1 belongs to offer 2, and row 50 to offer 51.
            row.offer.fill(ids[k]);
            row.state = api::TransferState::Active{};
            (*infos)[row.id] = row;
        }
    }
    auto refused = on_offer(*f.core, sender, body(52), unused);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many active offers from this sender");
}

}  // namespace
}  // namespace pt_node::transfer
