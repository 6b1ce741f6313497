/*
 * Drives the demo through its command interface: a test sends a command to a World, gets the
 * resulting events back as a list, and compares event types, notice texts and levels, written
 * files or the demo's own state with exact expectations. Ticks move the script on, so private
 * lines, confirmations and replies arrive at known moments. Table tests build a new World for each
 * row, because message counters, the block list and saved relays carry over from one command to
 * the next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "demo_fixture.hpp"
#include "ids.hpp"
#include "test_files.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using pt_test::read_file;
using namespace test;
using E = api::Event;
using C = api::Command;
using DS = api::DeliveryState;

// The limit cuts the rows but not the total: a limit of 0 still reports 200 transfers.
TEST(DemoHistory, LoadClearAndLimits) {
    World w;
    const auto none = only<E::TransferLog>(w.send(C::LoadTransferLog{0})).at(0);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.total, 200u);
    const auto five = only<E::TransferLog>(w.send(C::LoadTransferLog{5})).at(0);
    const auto all = extra::demo_history(kNowMs);
    EXPECT_EQ(five.rows, std::vector(all.begin(), all.begin() + 5));
    // A limit above the total is no error and pads nothing: 5000 gives the 200 rows there are.
    EXPECT_EQ(only<E::TransferLog>(w.send(C::LoadTransferLog{5000})).at(0).rows.size(), 200u);
    // The extra parentheses round the expected list keep the preprocessor from splitting the macro
    // arguments at commas inside the braces.
    EXPECT_EQ(w.send(C::ClearTransferLog{}),
              (std::vector<api::Event>{E::TransferLog{.rows = {}, .total = 0}}));
    // Loading again shows that the clear emptied the stored history and not just the answer.
    EXPECT_EQ(only<E::TransferLog>(w.send(C::LoadTransferLog{10})).at(0).total, 0u);
}

TEST(DemoHistory, ExportMatchesTheGoldenFile) {
    World w;
    const fs::path out = w.tmp.path() / "plumtrove-transfers.csv";
    const auto ev = w.send(C::ExportTransferLog{out});
    EXPECT_EQ(w.last_notice(ev)->text, "Exported the transfer history to " + out.string());
    EXPECT_EQ(w.last_notice(ev)->level, 0);
    // The file is compared as one string, so a change to columns, row order or the generated
    // history needs a new transfers.csv. This has to come before the clear, which leaves no rows
    // to export.
    EXPECT_EQ(read_file(out), read_file(fs::path(PT_DEMO_TESTDATA_DIR) / "transfers.csv"));

    w.send(C::ClearTransferLog{});
    // The same path is used again, so the export must replace the old content. With no rows, the
    // UTF-8 byte order mark and the header remain.
    w.send(C::ExportTransferLog{out});
    EXPECT_EQ(read_file(out),
              "\xEF\xBB\xBFtime,direction,file,peer,size,bytes,seconds,result,detail\n");

    // The parent folder does not exist and the export does not create it, so the write fails.
    const fs::path bad = w.tmp.path() / "no-such-folder" / "x.csv";
    const auto failed = w.send(C::ExportTransferLog{bad});
    EXPECT_EQ(w.last_notice(failed)->text,
              "Could not write " + bad.string() + ": the folder does not exist");
    EXPECT_EQ(w.last_notice(failed)->level, 2);
}

TEST(DemoDiagnostics, TwoLinesOrAFailureNotice) {
    World w;
    const fs::path out = w.tmp.path() / "diag.txt";
    const auto ev = w.send(C::WriteDiagnostics{out});
    EXPECT_EQ(w.last_notice(ev)->text, "Diagnostics report written to " + out.string());
    const std::string text = read_file(out);
    EXPECT_EQ(text, "Plumtrove demo diagnostics\nnothing here is real\n");
    // 27 bytes for the first line and 21 for the second, newlines included.
    EXPECT_EQ(text.size(), 48u);
    // The target is the temporary folder itself, which exists but cannot be written as a file.
    const auto failed = w.send(C::WriteDiagnostics{w.tmp.path()});
    EXPECT_EQ(w.last_notice(failed)->text,
              "Could not write the report (that is a folder). Try another path.");
    EXPECT_EQ(w.last_notice(failed)->level, 2);
}

TEST(DemoSettings, LogLevelAndLimits) {
    World w;
    // The filter string comes back as typed, not reduced to a single level.
    const auto info = only<E::LogInfo>(w.send(C::SetLogLevel{"debug,pt_node=trace"})).at(0);
    EXPECT_EQ(info.level, "debug,pt_node=trace");
    EXPECT_EQ(info.dir, only<E::LogInfo>(w.opening).at(0).dir);
    EXPECT_EQ(w.send(C::SetLimits{.up_bps = 5, .down_bps = 7}),
              (std::vector<api::Event>{E::Limits{.up_bps = 5, .down_bps = 7}}));
}

TEST(DemoDm, SendingAnswers) {
    const std::string offline =
        "oscar is offline or unreachable right now. Private messages are delivered only while you "
        "are both online, and nothing was stored: send it again later.";
    // An empty notice marks a row whose message is sent. The blank row includes U+3000, the
    // ideographic space, so the check has to know more than ASCII blanks. Having mallory blocked
    // does not stop sam from writing there: that row behaves like the online one.
    struct Case {
        const char* what;
        std::uint8_t to;
        std::string text;
        const char* kinds;
        std::string notice;
    } const cases[] = {
        {"oneself", person::sam, "hi", "Notice", "You cannot send a private message to yourself."},
        {"a stranger", person::newcomer, "hi", "Notice",
         "You can only send private messages to people you share a room with."},
        {"blank", person::alice, " \t\u3000", "Notice", "There is nothing to send."},
        {"online", person::alice, "hi", "DmLine DmDelivery", ""},
        {"blocked", person::mallory, "stop", "DmLine DmDelivery", ""},
        {"offline", person::oscar, "hi", "DmLine DmDelivery DmDelivery", ""},
    };
    for (const auto& c : cases) {
        // The line number is expected to be 1 for each sent message, so no row may inherit another
        // row's counter.
        World w;
        const auto ev = w.send(C::SendDm{.peer = key(c.to), .text = c.text});
        EXPECT_EQ(kinds(ev), c.kinds) << c.what;
        if (!c.notice.empty()) {
            EXPECT_EQ(w.last_notice(ev)->text, c.notice) << c.what;
            EXPECT_EQ(w.last_notice(ev)->level, 2) << c.what;
            // A refused message uses up no line number.
            EXPECT_EQ(w.demo->dm_state().counter, 0u) << c.what;
            // A refusal produces no DmLine, so at(0) below would throw.
            continue;
        }
        const auto line = only<E::DmLine>(ev).at(0);
        EXPECT_EQ(line.number, 1u);
        EXPECT_TRUE(line.outgoing);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.tag, pt_proto::ids::peer_tag(key(c.to)));
        const auto states = only<E::DmDelivery>(ev);
        // A sent message starts as Pending. For oscar the failure follows in the same answer, with
        // no tick in between.
        EXPECT_TRUE(states[0].status.is<DS::Pending>());
        if (c.to == person::oscar) {
            EXPECT_EQ(states[1].status, DS::Failed{.reason = offline});
        }
    }
}

TEST(DemoDm, FriendsConfirmAndReply) {
    // bob and bob2 get different replies, so the answer is chosen by key and not by nickname.
    struct Case {
        std::uint8_t to;
        const char* reply;
    } const cases[] = {
        {person::alice, "\U0001F44D see you there"},
        {person::bob, "ha, got it"},
        {person::bob2, "oh hi! you meant the other bob? no worries"},
        {person::yuki, "ありがとう! \U0001F64F beach-2026.zip, I think"},
        {person::carol, "ok!"},
    };
    for (const auto& c : cases) {
        World w;
        w.tick_to(40);
        const auto sent = w.send(
            C::SendDm{.peer = key(c.to), .text = "/me waves", .kind = api::ChatKind::Action});
        EXPECT_EQ(only<E::DmLine>(sent).at(0).kind, api::ChatKind::Action);
        const std::uint64_t n = only<E::DmLine>(sent).at(0).number;
        EXPECT_EQ(n, 5u);  // four scripted lines came first
        // Delivery takes two ticks: the first is silent, the second brings the confirmation and
        // nothing else.
        EXPECT_TRUE(w.tick().empty());
        EXPECT_EQ(w.tick(), (std::vector<api::Event>{E::DmDelivery{
                                .peer = key(c.to), .number = n, .status = DS::Delivered{}}}));
        const auto reply = only<E::DmLine>(w.tick(4));
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].text, c.reply);
        EXPECT_EQ(reply[0].number, n + 1);
        EXPECT_FALSE(reply[0].outgoing);
        EXPECT_EQ(reply[0].kind, api::ChatKind::Message);
    }
}

// Blocking and unblocking both answer with a notice and the complete list, even when nothing
// changed.
TEST(DemoDm, BlockingAnswers) {
    const std::string blocked =
        " is blocked: their private messages are dropped silently (they are not told). Room chat "
        "is unchanged.";
    // This nickname contains raw terminal colour codes, which are expected back unchanged in
    // notices and in the list.
    const std::string mallory = "\x1b[31mmallory\x1b[0m";
    // mallory is on the list from the start, and additions go behind that entry. Someone without a
    // known nickname is listed as "someone".
    struct Case {
        const char* what;
        api::Command cmd;
        std::string notice;
        std::vector<std::string> list;  // nicks after
    } const cases[] = {
        {"block a stranger",
         C::Block{key(person::newcomer)},
         "someone" + blocked,
         {mallory, "someone"}},
        {"block again",
         C::Block{key(person::mallory)},
         mallory + " was already blocked.",
         {mallory}},
        {"unblock", C::Unblock{key(person::mallory)}, mallory + " is unblocked.", {}},
        {"unblock who is not blocked",
         C::Unblock{key(person::bob)},
         "bob was not blocked.",
         {mallory}},
        {"block bob", C::Block{key(person::bob)}, "bob" + blocked, {mallory, "bob"}},
    };
    for (const auto& c : cases) {
        World w;
        const auto ev = w.send(c.cmd);
        EXPECT_EQ(kinds(ev), "Notice Blocklist") << c.what;
        EXPECT_EQ(w.last_notice(ev)->text, c.notice) << c.what;
        EXPECT_EQ(w.last_notice(ev)->level, 0);
        std::vector<std::string> nicks;
        // A named copy, so the loop below does not depend on how long the result of only lives.
        const auto list = only<E::Blocklist>(ev).at(0);
        for (const auto& b : list.blocked)
            nicks.push_back(b.nick);
        EXPECT_EQ(nicks, c.list) << c.what;
    }
}

TEST(DemoRelays, SettingTheRelayList) {
    // Begins with the closing quote: each expected text puts an opening quote and the address as
    // entered in front of it.
    const std::string bad =
        "\" is not a valid relay address (use https://host or http://host:port)";
    const std::string saved_note =
        ". Restart Plumtrove to start using it (nothing else changes). Note: a relay sees WHO "
        "talks to WHOM and when, never what is said. (demo)";
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        std::string notice;
        std::optional<std::vector<std::string>> saved;  // none: refused
    } const cases[] = {
        {"host only",
         {" https://relay.example "},
         "Your relay is now https://relay.example/" + saved_note,
         std::vector<std::string>{"https://relay.example/"}},
        {"path kept, duplicates once",
         {"http://r.example:8080/x", "http://r.example:8080/x", "https://b.example/"},
         "Your relay is now http://r.example:8080/x, https://b.example/" + saved_note,
         std::vector<std::string>{"http://r.example:8080/x", "https://b.example/"}},
        {"empty list",
         {},
         "Relays reset to the defaults. Restart Plumtrove for this to take effect. (demo)",
         std::vector<std::string>{}},
        {"no scheme", {"relay.example"}, "\"relay.example" + bad, std::nullopt},
        {"capital scheme",
         {"HTTPS://relay.example"},
         "\"HTTPS://relay.example" + bad,
         std::nullopt},
        {"user part",
         {"https://me@relay.example"},
         "\"https://me@relay.example" + bad,
         std::nullopt},
        {"space inside",
         {"https://relay .example"},
         "\"https://relay .example" + bad,
         std::nullopt},
        {"slash first", {"https:///relay"}, "\"https:///relay" + bad, std::nullopt},
        {"scheme only", {"https://"}, "\"https://" + bad, std::nullopt},
        {"too long",
         {"https://" + std::string(193, 'a')},
         "\"https://" + std::string(193, 'a') + bad,
         std::nullopt},
        {"four with duplicates",
         {"https://a.example", "https://a.example", "https://a.example", "https://b.example"},
         "use at most 3 relays",
         std::nullopt},
    };
    for (const auto& c : cases) {
        World w;
        // Saves a known list first, so that a refused command can be seen to leave it untouched.
        w.send(C::SetRelays{.urls = {"https://before.example/"}});
        const auto ev = w.send(C::SetRelays{.urls = c.urls});
        EXPECT_EQ(w.last_notice(ev)->text, c.notice) << c.what;
        const auto snap = only<E::Relays>(w.send(C::Snapshot{})).at(0);
        if (c.saved) {
            EXPECT_EQ(kinds(ev), "Relays Notice") << c.what;
            EXPECT_EQ(only<E::Relays>(ev).at(0), (E::Relays{.relays = *c.saved, .applied = false}));
            EXPECT_EQ(snap.relays, *c.saved) << c.what;
            // The two events differ for an empty list: the direct answer says it is not applied,
            // while the snapshot says it is.
            EXPECT_EQ(snap.applied, c.saved->empty()) << c.what;
        } else {
            EXPECT_EQ(kinds(ev), "Notice") << c.what;
            EXPECT_EQ(w.last_notice(ev)->level, 2);
            EXPECT_EQ(snap.relays, std::vector<std::string>{"https://before.example/"}) << c.what;
        }
    }
    // 200 bytes exactly is still a relay address.
    World w;
    // 8 + 191 + 1 = 200. The final slash is written out, so completing the address cannot add a
    // byte.
    const auto ok = w.send(C::SetRelays{.urls = {"https://" + std::string(191, 'a') + "/"}});
    EXPECT_EQ(kinds(ok), "Relays Notice");
}

TEST(DemoRelays, RelayOnly) {
    // The last row turns the mode off after saving it on. The notice calls it already off because
    // its wording goes by the running mode, which stays off until a restart, while the event shows
    // the newly saved value.
    struct Case {
        std::vector<bool> before;
        bool on;
        std::string notice;
    } const cases[] = {
        {{},
         true,
         "Relay-only mode saved (ON). Restart Plumtrove for all connections to hide direct IP "
         "addresses. (demo)"},
        {{}, false, "Relay-only mode is already off. (demo)"},
        {{true}, false, "Relay-only mode is already off. (demo)"},
    };
    for (const auto& c : cases) {
        World w;
        for (bool b : c.before)
            w.send(C::SetRelayOnly{b});
        const auto ev = w.send(C::SetRelayOnly{c.on});
        EXPECT_EQ(only<E::RelayOnly>(ev).at(0), (E::RelayOnly{.saved = c.on, .active = false}));
        EXPECT_EQ(w.last_notice(ev)->text, c.notice);
    }
}

// Rows go by person, not by membership: bob is in two rooms but has one row. The second bob row is
// another person with the same nickname.
TEST(DemoNetCheck, OneRowPerOnlineRoomMate) {
    World w;
    const auto report = only<E::NetCheck>(w.send(C::NetCheck{})).at(0).report;
    EXPECT_EQ(report.relays, std::vector<std::string>{"https://relay.demo.example/"});
    EXPECT_TRUE(report.custom_relays.empty());
    EXPECT_EQ(report.addrs, std::vector<std::string>{"127.0.0.1:0 (demo)"});
    std::vector<std::string> rows;
    // Flattens each peer to nick:path:round trip, so one comparison covers content and order. A
    // dash stands for a peer without a round-trip time.
    for (const auto& p : report.peers)
        rows.push_back(p.nick + ":" + std::to_string(p.path) + ":" +
                       (p.rtt_ms ? std::to_string(*p.rtt_ms) : "-"));
    EXPECT_EQ(rows, (std::vector<std::string>{"alice:1:18", "bob:1:18", "carol:2:72", "dave:1:18",
                                              "\x1b[31mmallory\x1b[0m:1:18",
                                              "\u202E"
                                              "eve:2:72",
                                              "bob:1:18", "ゆき\U0001F338:1:18"}));
    EXPECT_EQ(report.peers[7].tag, pt_proto::ids::peer_tag(key(person::yuki)));
    EXPECT_EQ(report.direct_addrs, 1u);
    EXPECT_EQ(report.roommates, 9u);
    EXPECT_EQ(report.roommates_with_hints, 9u);
    // One less than the room-mates: oscar is offline and gets no row.
    EXPECT_EQ(report.roommates_connected, 8u);
    EXPECT_FALSE(report.offline || report.relay_only || report.no_discovery);

    // dave offline: no row, still a room-mate.
    w.tick_to(120);
    const auto later = only<E::NetCheck>(w.send(C::NetCheck{})).at(0).report;
    EXPECT_EQ(later.roommates, 9u);
    EXPECT_EQ(later.peers.size(), 7u);
}

TEST(DemoSnapshot, OnlyTheSettingsAndRooms) {
    World w;
    w.send(C::CreateRoom{"new"});
    const auto ev = w.send(C::Snapshot{});
    EXPECT_EQ(kinds(ev), "Blocklist Relays RelayOnly RoomJoined RoomJoined RoomJoined");
    EXPECT_EQ(only<E::Relays>(ev).at(0).applied, true);
    // photos and music were there first, so the new room comes third.
    EXPECT_EQ(only<E::RoomJoined>(ev).at(2).info.name, "new");
}

TEST(DemoShutdown, StoppedLastAndTheLogFolderGone) {
    World w;
    const fs::path dir = only<E::LogInfo>(w.opening).at(0).dir;
    // Calls command directly because its return value matters here: false for an ordinary command,
    // true for Shutdown.
    EXPECT_FALSE(w.demo->command(C::NetCheck{}));
    // Takes out the NetCheck events, which would otherwise stand before Stopped in the next drain.
    w.drain();
    EXPECT_TRUE(w.demo->command(C::Shutdown{}));
    EXPECT_EQ(kinds(w.drain()), "Stopped");
    // w is still alive, so it was the shutdown that removed the folder and not a destructor.
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace plumtrove::demo
