// Offers, single-file transfers and the network check report.

#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using app::Activity;
using app::NoticeLevel;
using Ev = api::Event;
using TS = api::TransferState;

api::OfferId offer_id(std::uint32_t n) {
    api::OfferId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[15] = 0xAB;
    return id;
}

api::OfferInfo offer(std::uint32_t n, std::uint8_t room = 1, bool mine = false) {
    return {.id = offer_id(n),
            .room = room_of(room),
            .from = key_of(2),
            .from_nick = "bob",
            .name = "file" + std::to_string(n) + ".txt",
            .size = 2048,
            .mine = mine};
}

void setup(AppHarness& h) {
    h->handle_event(Ev::Identity{key_of(0), "me", "fp", "/tmp"});
    h->handle_event(Ev::RoomJoined{room_info(1, "r", {member(2, "bob")})});
    h.take_actions();
}

TEST(Offers, NumberedOnceWithLinesAndBells) {
    AppHarness h;
    setup(h);
    h->handle_event(Ev::Offer{offer(1)});
    EXPECT_EQ(h.last_text(1), "bob offers \"file1.txt\" (2.0 KiB) \u2014 /get 1");
    EXPECT_EQ(h->buffers[1].lines.back().kind.as<app::LineKind::Notice>()->level,
              NoticeLevel::Accent);
    EXPECT_EQ(h->buffers[1].activity, Activity::High);
    EXPECT_EQ(h->flash, "bob offered file1.txt - window 2");
    EXPECT_EQ(h.bells(), 1u);

    const auto n = h.texts(1).size();
    h->handle_event(Ev::Offer{offer(1)});
    EXPECT_EQ(h.texts(1).size(), n) << "a repeat in a snapshot";
    EXPECT_EQ(h->offers.next_number(), 2u);

    AppHarness ascii({.ascii = true});
    setup(ascii);
    ascii->handle_event(Ev::Offer{offer(1, 9)});
    EXPECT_EQ(ascii.last_text(0), "bob offers \"file1.txt\" (2.0 KiB) - /get 1")
        << "no room window: window 0";

    h->handle_event(Ev::Offer{offer(7, 1, true)});
    EXPECT_EQ(h.last_text(1), "You offered \"file7.txt\" (2.0 KiB).");
    EXPECT_EQ(h->offers.own_rooms().at(offer_id(7)), room_of(1));
    h->handle_event(Ev::Offer{offer(7, 1, true)});
    EXPECT_EQ(h.last_text(1), "You offered \"file7.txt\" (2.0 KiB).");
    EXPECT_EQ(h.texts(1).size(), n + 1) << "an own offer is announced once";
    EXPECT_EQ(h->offers.packs().size(), 1u);
}

// An offer the node holds for a changed key says so, is listed as blocked
// and never asked for; when the node frees it (after /verify), the pack
// says it can be taken and /get asks for it.
TEST(Offers, AHeldOfferIsBlockedUntilTheNodeFreesIt) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    api::OfferInfo held = offer(1);
    held.held = true;
    h->handle_event(Ev::Offer{held});
    const std::string blocked = "Offers from bob are blocked until you check with /verify bob.";
    EXPECT_EQ(h.last_text(1), "bob offers \"file1.txt\" (2.0 KiB) \u2014 " + blocked);
    h.take_actions();
    h->submit("/get 1");
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.last_text(1), blocked);
    h->submit("/packs");
    EXPECT_EQ(h.last_text(1), "  #1   file1.txt                   2.0 KiB  from bob  [blocked]");

    // A snapshot repeating the held offer changes nothing; the freed one
    // is said once.
    const auto n = h.texts(1).size();
    h->handle_event(Ev::Offer{held});
    EXPECT_EQ(h.texts(1).size(), n);
    h->handle_event(Ev::Offer{offer(1)});
    h->handle_event(Ev::Offer{offer(1)});
    EXPECT_EQ(h.texts(1).size(), n + 1);
    EXPECT_EQ(h.last_text(1), "You can take \"file1.txt\" from bob now \u2014 /get 1");
    h->submit("/get 1");
    EXPECT_EQ(h.sent(), (std::vector<api::Command>{api::Command::AcceptOffer{offer_id(1)}}));
    // Held again (the key changed once more): blocked again, quietly.
    h->handle_event(Ev::Offer{held});
    EXPECT_TRUE(h->offers.packs().front().offer.held);
}

// The node repeats up to 2000 offers in every snapshot while the App
// keeps 500: the older ones must not come back as new packs.
TEST(Offers, ASnapshotOfOffersSeenBeforeAddsNothing) {
    AppHarness h;
    setup(h);
    for (std::uint32_t i = 1; i <= 600; ++i)
        h->handle_event(Ev::Offer{offer(i)});
    EXPECT_EQ(h->offers.packs().size(), 500u);
    EXPECT_EQ(h->offers.packs().front().number, 101u) << "the 501st pushed out the first";
    h.take_actions();
    const auto lines = h.texts(1);
    h->flash.reset();
    h.clock.advance(10s);
    for (std::uint32_t i = 1; i <= 600; ++i)
        h->handle_event(Ev::Offer{offer(i)});
    EXPECT_EQ(h.texts(1), lines);
    EXPECT_EQ(h->offers.next_number(), 601u);
    EXPECT_EQ(h.bells(), 0u);
    EXPECT_FALSE(h->flash);
    EXPECT_EQ(h->offers.packs().front().number, 101u);
}

TEST(Offers, SeenOffersKeepTheNewest4096) {
    app::SeenOffers seen;
    for (std::uint32_t i = 0; i < 4097; ++i)
        seen.add(offer_id(i), room_of(i % 2 ? 1 : 2));
    EXPECT_EQ(seen.size(), 4096u);
    EXPECT_FALSE(seen.contains(offer_id(0)));
    EXPECT_TRUE(seen.contains(offer_id(4096)));
    seen.drop_room(room_of(1));
    EXPECT_EQ(seen.size(), 2048u);
    EXPECT_FALSE(seen.contains(offer_id(1)));
    EXPECT_TRUE(seen.contains(offer_id(2)));
}

TEST(Transfers, LinesByState) {
    struct Step {
        api::TransferState state;
        std::string line;  // "" when none
    };
    struct Case {
        const char* name;
        api::Direction dir;
        bool known_offer;
        std::vector<Step> steps;
        std::size_t bells;
    };
    const std::vector<Case> cases = {
        {"download",
         api::Direction::Download,
         true,
         {{TS::Queued{}, ""},
          {TS::Connecting{}, ""},
          {TS::Active{}, "Receiving \"file3.txt\" from bob..."},
          {TS::Active{}, ""},
          {TS::Done{"/dl/file3.txt", false}, "Saved \"file3.txt\" to /dl/file3.txt"},
          {TS::Done{"/dl/file3.txt", false}, ""},
          {TS::Active{}, ""}},
         1},
        {"paused download",
         api::Direction::Download,
         true,
         {{TS::Active{}, "Receiving \"file3.txt\" from bob..."},
          {TS::Paused{}, "Paused \"file3.txt\". Use /get 3 to resume."},
          {TS::Active{}, "Receiving \"file3.txt\" from bob..."}},
         0},
        {"unknown offer",
         api::Direction::Download,
         false,
         {{TS::Paused{}, "Paused \"file3.txt\". Use /get to resume."}},
         0},
        {"upload",
         api::Direction::Upload,
         true,
         {{TS::Active{}, "Sending \"file3.txt\" to bob..."},
          {TS::Paused{}, "Paused upload of \"file3.txt\"."},
          {TS::Done{"", true}, "Sent \"file3.txt\" to bob."}},
         0},
        {"failed and cancelled",
         api::Direction::Download,
         true,
         {{TS::Failed{"disk full"}, "Transfer of \"file3.txt\" failed: disk full"},
          {TS::Failed{"disk full"}, ""},
          {TS::Failed{"again"}, "Transfer of \"file3.txt\" failed: again"},
          {TS::Cancelled{}, "Transfer of \"file3.txt\" was cancelled."}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        setup(h);
        for (std::uint32_t i = 1; i <= 3; ++i)
            h->handle_event(Ev::Offer{offer(i)});
        const std::size_t w = c.known_offer ? 1 : 0;
        h.take_actions();
        std::size_t bells = 0;
        for (const Step& s : c.steps) {
            h.clock.advance(5s);
            const auto before = h.texts(w).size();
            api::TransferInfo t = transfer(42, c.dir, s.state);
            t.offer = c.known_offer ? offer_id(3) : offer_id(99);
            t.name = "file3.txt";
            t.peer_nick = "bob";
            h->handle_event(Ev::Transfer{t});
            bells += h.bells();
            if (s.line.empty())
                EXPECT_EQ(h.texts(w).size(), before);
            else
                EXPECT_EQ(h.last_text(w), s.line);
            EXPECT_EQ(h->transfers.at(42).state, s.state);
        }
        EXPECT_EQ(bells, c.bells);
    }
}

TEST(Transfers, SavedPathAndActivity) {
    AppHarness h;
    setup(h);
    h->handle_event(Ev::Offer{offer(1)});
    h->buffers[h->transfers_index()].activity = Activity::None;
    auto t = transfer(1, api::Direction::Download, TS::Failed{"x"});
    t.offer = offer_id(1);
    h->handle_event(Ev::Transfer{t});
    EXPECT_EQ(h->buffers[1].lines.back().kind.as<app::LineKind::Notice>()->level,
              NoticeLevel::Error);
    EXPECT_EQ(h->buffers[h->transfers_index()].activity, Activity::Medium);
    EXPECT_EQ(h->buffers[h->transfers_index()].lines.size(), 0u);

    t.state = TS::Done{"/dl/a.txt", false};
    h->handle_event(Ev::Transfer{t});
    EXPECT_EQ(h->copy.last_saved, "/dl/a.txt");
    // Uploads keep no saved path.
    auto up = transfer(2, api::Direction::Upload, TS::Done{"", true});
    h->handle_event(Ev::Transfer{up});
    EXPECT_EQ(h->copy.last_saved, "/dl/a.txt");
}

TEST(NetCheck, Report) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    h->switch_to(h->transfers_index());
    api::NetCheckReport r;
    r.offline = true;
    r.no_discovery = true;
    r.addrs = {"192.168.1.5:4433"};
    r.direct_addrs = 2;
    r.roommates = 4;
    r.roommates_with_hints = 3;
    r.roommates_connected = 2;
    r.peers = {{"ann", "t1", key_of(1), api::kPathDirect, 12},
               {"bob", "", key_of(2), api::kPathRelay, std::nullopt},
               {"cy", "t3", key_of(3), api::kPathNone, std::nullopt}};
    h->handle_event(Ev::NetCheck{r});
    EXPECT_EQ(h->current, 1u) << "out of the transfers window first";
    const auto t = h.texts(1);
    EXPECT_EQ(std::vector<std::string>(t.end() - 7, t.end()),
              (std::vector<std::string>{
                  "Network check (offline / LAN only, discovery off):",
                  "  Active relays: disabled (--offline)",
                  "  Sockets:       192.168.1.5:4433   Direct addresses: 2",
                  "  Peers:         2/4 connected (3 known; 1 direct, 1 relay)",
                  "    ann#t1               [direct] 12 ms",
                  "    bob                  [relay]",
                  "    cy#t3                [?]",
              }));

    api::NetCheckReport online;
    online.relay_only = true;
    online.custom_relays = {"https://relay.example.org"};
    h->handle_event(Ev::NetCheck{online});
    const auto o = h.texts(1);
    EXPECT_EQ(std::vector<std::string>(o.end() - 5, o.end()),
              (std::vector<std::string>{
                  "Network check (online, relay-only):", "  Active relays: not connected yet",
                  "  Custom relays: https://relay.example.org",
                  "  Sockets:       (none)   Direct addresses: 0",
                  "  Peers:         0/0 connected (0 known; 0 direct, 0 relay)"}));
}

}  // namespace
}  // namespace plumtrove::test
