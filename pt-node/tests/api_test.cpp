/*
 * Checks the names, the variant order and the JSON form of `Command` and `Event`, along with a few
 * helpers of the state types. `all_commands` and `all_events` build tables of sample values from
 * the small builders at the top. The first two tests walk these tables, comparing each position
 * with the variant's index and sending each value through JSON and back. The other tests use
 * values of their own: exact JSON texts, inputs the reader must refuse, and the state predicates.
 * No state is shared between tests, since each table is built anew on every call.
 */
#include "api/api.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/api_json.hpp"

namespace pt_node::api {
namespace {

// Repeats one byte through the whole key, so equal `n` gives equal keys and different `n`
// different ones. The samples use this to tell people apart: in `sample_room`, 2 is the owner and
// 3 the banned peer.
PeerKey key(std::uint8_t n) {
    PeerKey k;
    k.bytes.fill(n);
    return k;
}
RoomId room(std::uint8_t n) {
    RoomId r;
    r.bytes.fill(n);
    return r;
}
// `N` can't be deduced from the argument, so callers spell it out: `bytes<16>(4)` for a share id,
// `bytes<32>(9)` for a file's hash field.
template <std::size_t N>
std::array<std::uint8_t, N> bytes(std::uint8_t n) {
    // Declared without an initialiser, so its contents are indeterminate until `fill` sets them.
    std::array<std::uint8_t, N> a;
    a.fill(n);
    return a;
}

// The sample for both `RoomJoined` and `RoomUpdated`. It holds one member and one ban, so the
// nested lists make the JSON round trip with content in them, and the accented name takes text
// outside ASCII along. Designated initialisers must follow the declaration order of the fields;
// one that isn't named here silently keeps its default.
RoomInfo sample_room() {
    return RoomInfo{
        .id = room(1),
        .name = "café",
        .topic = "t",
        .owner = key(2),
        .members = {PeerInfo{.id = key(2),
                             .nick = "ann",
                             .tag = "abcdef",
                             .color = 7,
                             .verified = true,
                             .online = true,
                             .owner = true,
                             .admin = false,
                             .me = true,
                             .path = kPathRelay}},
        .banned = {BannedInfo{.id = key(3), .nick = "bob", .tag = "ghijkl", .by_owner = true}},
    };
}

// Used alone in `QueueItem` and beside a default-built entry in `Queue`, so the round trip meets
// both a filled entry and an untouched one. Its state is an alternative that carries text, which
// puts a variant inside a struct inside an event.
QueueEntry sample_entry() {
    return QueueEntry{.id = 9,
                      .share = bytes<16>(4),
                      .index = 3,
                      .from = key(5),
                      .from_nick = "cy",
                      .share_name = "music",
                      .path = {"a", "b.mp3"},
                      .size = 100,
                      .done = 40,
                      .rate = 12,
                      .state = QueueState::Failed{"disk"},
                      .position = 2,
                      .line_place = 4,
                      .path_kind = kPathDirect};
}

struct CommandCase {
    // A view, not a copy: the tables fill it from string literals, which outlive the table and the
    // set of names the tests build.
    std::string_view name;
    Command cmd;
};

// One value of every variant, in declaration order, with non-default fields.
std::vector<CommandCase> all_commands() {
    using C = Command;
    // The position in this list is part of the test: `CreateRoom` must have index 0,
    // `JoinWithInvite` index 1, and so on. A new command goes at the same place here as in the
    // variant, otherwise it and those after it fail the index check. Some values are chosen as
    // edge cases: `Say` has quotes and a line break that need escaping, and `SetLimits` has
    // 18446744073709551615, the largest 64-bit value, which a reader going through `double` would
    // round.
    return {
        {"CreateRoom", C::CreateRoom{"lounge"}},
        {"JoinWithInvite", C::JoinWithInvite{"pt1:abc"}},
        {"CreateInvite", C::CreateInvite{room(1), 3600}},
        {"LeaveRoom", C::LeaveRoom{room(1)}},
        {"RemoveMember", C::RemoveMember{room(1), key(2)}},
        {"BanMember", C::BanMember{room(1), key(2)}},
        {"UnbanMember", C::UnbanMember{room(1), key(2)}},
        {"SetAdmin", C::SetAdmin{room(1), key(2), true}},
        {"TransferOwner", C::TransferOwner{room(1), key(2)}},
        {"Say", C::Say{room(1), "hi \"there\"\n"}},
        {"Action", C::Action{room(1), "waves"}},
        {"SetTopic", C::SetTopic{room(1), "topic"}},
        {"OfferFile", C::OfferFile{room(1), "/tmp/a b.txt"}},
        {"AcceptOffer", C::AcceptOffer{bytes<16>(7)}},
        {"RejectOffer", C::RejectOffer{bytes<16>(8)}},
        {"PauseTransfer", C::PauseTransfer{5}},
        {"CancelTransfer", C::CancelTransfer{6}},
        {"AnswerJoin", C::AnswerJoin{11, true}},
        {"MarkVerified", C::MarkVerified{key(3)}},
        {"Whois", C::Whois{key(3)}},
        {"SetNick", C::SetNick{"zoë"}},
        {"SetDownloadDir", C::SetDownloadDir{"/home/x/incoming"}},
        {"PreviewShare", C::PreviewShare{"/srv", true}},
        {"CreateShare", C::CreateShare{room(1), "/srv", true}},
        {"Unshare", C::Unshare{bytes<16>(9)}},
        {"BrowseShare", C::BrowseShare{bytes<16>(9)}},
        {"PlanDownload", C::PlanDownload{bytes<16>(9), {0, 4, 4294967295u}}},
        {"ConfirmDownload", C::ConfirmDownload{bytes<16>(9), {1}}},
        {"QueueMove", C::QueueMove{3, true}},
        {"QueuePause", C::QueuePause{std::nullopt}},
        {"QueueResume", C::QueueResume{7}},
        {"QueueCancel", C::QueueCancel{8}},
        {"QueueRetry", C::QueueRetry{9}},
        {"QueueClearFinished", C::QueueClearFinished{}},
        {"Search", C::Search{12, room(1), "ext:mp3 jazz", 0}},
        {"CancelSearch", C::CancelSearch{12}},
        {"LoadTransferLog", C::LoadTransferLog{50}},
        {"ClearTransferLog", C::ClearTransferLog{}},
        {"ExportTransferLog", C::ExportTransferLog{"out.csv"}},
        {"SetLogLevel", C::SetLogLevel{"debug"}},
        {"WriteDiagnostics", C::WriteDiagnostics{"diag.txt"}},
        {"SetLimits", C::SetLimits{100000, 18446744073709551615ull}},
        {"SetServer", C::SetServer{"pts1:xyz"}},
        {"PublishRoom", C::PublishRoom{room(1), "Lounge", true}},
        {"UnpublishRoom", C::UnpublishRoom{room(1)}},
        {"JoinByName", C::JoinByName{"lounge@pts1:xyz"}},
        {"SendDm", C::SendDm{key(4), "psst", ChatKind::Action}},
        {"Block", C::Block{key(4)}},
        {"Unblock", C::Unblock{key(4)}},
        {"SetRelays", C::SetRelays{{"https://relay.example.org/", ""}}},
        {"SetRelayOnly", C::SetRelayOnly{true}},
        {"ForgetName", C::ForgetName{"lounge"}},
        {"ListRooms", C::ListRooms{""}},
        {"NetCheck", C::NetCheck{}},
        {"Snapshot", C::Snapshot{}},
        {"Shutdown", C::Shutdown{true}},
    };
}

struct EventCase {
    std::string_view name;
    Event ev;
};

std::vector<EventCase> all_events() {
    using E = Event;
    // As with the commands, position must equal variant index, from `DmLine` at 0 to
    // `PeerCancelled` at `kEventCount` - 1. The values are given by position, so a field added in
    // the middle of a struct shifts those after it, which may still compile if the types convert.
    // The samples include a time beyond 32 bits, a negative number, and optionals both set
    // (`Notice`) and absent (`DownloadPlan`).
    return {
        {"DmLine",
         E::DmLine{key(1), "ann", "abcdef", "hello", 3, 1700000000000, true, ChatKind::Action}},
        {"DmDelivery", E::DmDelivery{key(1), 3, DeliveryState::Failed{"offline"}}},
        {"Relays", E::Relays{{"https://r.example.org/"}, true}},
        {"RelayOnly", E::RelayOnly{true, false}},
        {"RelaySuggestion", E::RelaySuggestion{"https://r.example.org/", "ann"}},
        {"Blocklist", E::Blocklist{{BlockedInfo{key(2), "bob"}}}},
        {"DirStatus", E::DirStatus{"abcdef", {PublishedInfo{room(2), "Lounge", true}}}},
        {"DirRooms", E::DirRooms{"lo", {DirEntry{"lounge", "chat", "aaaa-bbbb", key(3)}}, true}},
        {"Identity", E::Identity{key(1), "ann", "aaaa-bbbb", "/x/incoming"}},
        {"RoomJoined", E::RoomJoined{sample_room()}},
        {"RoomUpdated", E::RoomUpdated{sample_room()}},
        {"RoomLeft", E::RoomLeft{room(1)}},
        {"Chat", E::Chat{room(1), key(2), "bob", "ghijkl", "yo", ChatKind::Topic, 5}},
        {"Notice", E::Notice{"could not save state: disk full", kNoticeProblem, room(1)}},
        {"JoinRequest", E::JoinRequest{4, room(1), "eve", "cccc-dddd", key(6)}},
        {"JoinRequestClosed", E::JoinRequestClosed{4, room(1)}},
        {"InviteReady", E::InviteReady{"pt1:zz", room(1), 1700003600}},
        {"Offer", E::Offer{OfferInfo{bytes<16>(1), room(1), key(2), "bob", "a.iso", 1 << 20,
                                     bytes<32>(9), false, true}}},
        {"Transfer", E::Transfer{TransferInfo{7, bytes<16>(1), key(2), "bob", "a.iso", 10, 10, 0,
                                              TransferState::Done{"/in/a.iso", true},
                                              Direction::Upload, kPathRelay}}},
        {"KeyChanged", E::KeyChanged{key(2), "bob"}},
        {"PeerDetails", E::PeerDetails{key(2), "bob", "ffff", {"lounge", "work"}, true, 1}},
        {"SharePreview", E::SharePreview{"/srv", {"big folder"}, 10, 2000, 1, 2, 3}},
        {"ShareProgress", E::ShareProgress{"/srv", 4, 10}},
        {"Share", E::Share{ShareInfo{bytes<16>(3), room(1), key(2), "bob", "music", 99, 4, false,
                                     "bob's share \"music\" has a file list ..."}}},
        {"ShareGone", E::ShareGone{bytes<16>(3)}},
        {"Limits", E::Limits{1, 2}},
        {"ManifestRows", E::ManifestRows{{ManifestRow{{"a", "b"}, 5, 1, true}}, bytes<16>(3)}},
        {"DownloadPlan",
         E::DownloadPlan{std::nullopt, "/in/music", {"note"}, bytes<16>(3), 4, 400, 1, true}},
        {"Queue", E::Queue{{sample_entry(), QueueEntry{}}}},
        {"QueueItem", E::QueueItem{sample_entry()}},
        {"SearchResults",
         E::SearchResults{
             {SearchHit{"b.mp3",
                        {"a", "b.mp3"},
                        {HitSource{"bob", "music", {1, 2}, bytes<16>(3), key(2), true, false}},
                        bytes<32>(5),
                        100,
                        -3,
                        12,
                        true}},
             {"note"},
             12,
             room(1),
             40,
             SearchCoverage{1000, 2, 3, 1}}},
        {"TransferLog",
         E::TransferLog{{TransferLogEntry{1, 2, Direction::Upload, key(2), "bob", "a", 3, 4, 1.5f,
                                          "done", "", "lounge", "/x/a", "0011"}},
                        17}},
        {"LogInfo", E::LogInfo{"/d/logs", "/d/logs/plumtrove.2024-01-01.log", "info"}},
        {"NetCheck", E::NetCheck{NetCheckReport{{"https://r/"},
                                                {},
                                                {"0.0.0.0:1"},
                                                {NetCheckPeer{"bob", "ghijkl", key(2), 1, 17}},
                                                2,
                                                3,
                                                1,
                                                1,
                                                false,
                                                true,
                                                false}}},
        {"Stopped", E::Stopped{}},
        {"PeerCancelled", E::PeerCancelled{key(2)}},
    };
}

TEST(Api, CommandsKeepTheirOrderNamesAndJsonForm) {
    const auto cases = all_commands();
    // Together with the index check below, this proves that each alternative has exactly one
    // sample: with as many cases as alternatives, and case i holding alternative i, none is
    // missing or doubled. A command added without a sample stops the test here.
    ASSERT_EQ(cases.size(), kCommandCount);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cmd.index(), i);
        EXPECT_EQ(name_of(c.cmd), c.name);
        // `insert` reports false for a name already in the set, so two cases can't share one.
        EXPECT_TRUE(names.insert(c.name).second);
        const std::string line = to_json(c.cmd);
        // The text of `Say` contains a real line break, so this holds only if the writer escapes
        // it.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The outer object's first member is the command's name and its value is an object, even
        // for a command without fields such as `Snapshot`.
        EXPECT_TRUE(line.starts_with("{\"" + std::string(c.name) + "\":{")) << line;
        auto back = command_from_json(line);
        // Fatal, because the next line dereferences the result. A failure here leaves the test, so
        // the commands after this one go unchecked in that run.
        ASSERT_TRUE(back) << back.error().full() << " in " << line;
        // A field that both writer and reader left out would come back with its default, and this
        // comparison can notice that only where the sample holds something else. Hence a new field
        // needs a non-default value in the table.
        EXPECT_EQ(*back, c.cmd) << line;
    }
    // Valid indexes run from 0 to `kCommandCount` - 1; this asks for the one just past the end and
    // pins what the lookup gives there.
    EXPECT_EQ(command_name(kCommandCount), "");
}

// Follows the same steps as the command test, but doesn't check how the line begins; the exact
// text of an event is compared only for `DmDelivery`, in the next test.
TEST(Api, EventsKeepTheirOrderNamesAndJsonForm) {
    const auto cases = all_events();
    ASSERT_EQ(cases.size(), kEventCount);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ev.index(), i);
        EXPECT_EQ(name_of(c.ev), c.name);
        EXPECT_TRUE(names.insert(c.name).second);
        const std::string line = to_json(c.ev);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        auto back = event_from_json(line);
        ASSERT_TRUE(back) << back.error().full() << " in " << line;
        // Equality also covers the `float` in `TransferLog`. Its sample 1.5 has an exact binary
        // form, so no tolerance is needed; a value like 0.1 would depend on how many digits are
        // written.
        EXPECT_EQ(*back, c.ev) << line;
    }
    EXPECT_EQ(event_name(kEventCount), "");
}

// A round trip can't notice a change that writer and reader make together, such as a renamed
// field. Comparing with literal text does.
TEST(Api, JsonFormIsFieldsInOrder) {
    // A room id is written as hex, two digits a byte: 16 bytes of 0x11 give 32 times the digit 1.
    EXPECT_EQ(to_json(Command::Say{room(0x11), "hi"}),
              "{\"Say\":{\"room\":\"11111111111111111111111111111111\",\"text\":\"hi\"}}");
    // An absent optional is written as `null`, not left out.
    EXPECT_EQ(to_json(Command::QueuePause{}), "{\"QueuePause\":{\"id\":null}}");
    EXPECT_EQ(to_json(Command::Snapshot{}), "{\"Snapshot\":{}}");
    // A field holding its default is written too.
    EXPECT_EQ(to_json(Command::Shutdown{}), "{\"Shutdown\":{\"cancelled\":false}}");
    // A variant inside an event takes the same shape as the event itself: an object whose one
    // member is named after the alternative.
    EXPECT_EQ(to_json(Event::DmDelivery{key(0), 1, DeliveryState::Delivered{}}),
              "{\"DmDelivery\":{\"peer\":\"" + std::string(64, '0') +
                  "\",\"number\":1,\"status\":{\"Delivered\":{}}}}");
    // An absent optional may also be left out when reading.
    auto c = command_from_json("{\"QueueResume\":{}}");
    ASSERT_TRUE(c) << c.error().full();
    // The missing `id` reads as an absent optional. This leniency is for optionals: `Say` without
    // its `text` is refused in the next test.
    EXPECT_EQ(*c, Command(Command::QueueResume{}));
}

// Each input breaks one rule of the form: an unknown command, a missing or extra field, an id of
// the wrong length (4 hex digits instead of 32), a negative id, an unknown enum name, two commands
// in one object, an array, and text after the end.
TEST(Api, JsonReadingRefusesWhatItCannotPlace) {
    struct Case {
        std::string text;
        std::string_view error;
    } cases[] = {
        {"{\"Sing\":{}}", "unknown variant `Sing`"},
        {"{\"Say\":{\"room\":\"11111111111111111111111111111111\"}}", "Say: missing field `text`"},
        {"{\"Say\":{\"room\":\"11111111111111111111111111111111\",\"text\":\"\",\"x\":1}}",
         "Say: unknown field `x`"},
        {"{\"LeaveRoom\":{\"room\":\"1111\"}}", "LeaveRoom.room: "},
        {"{\"PauseTransfer\":{\"id\":-1}}", "PauseTransfer.id: "},
        {"{\"SendDm\":{\"peer\":\"" + std::string(64, '0') +
             "\",\"text\":\"\",\"kind\":\"Shout\"}}",
         "SendDm.kind: unknown variant `Shout`"},
        {"{\"Shutdown\":{},\"Snapshot\":{}}", "expected an object with one member"},
        {"[]", "expected an object with one member"},
        {"{\"Shutdown\":{}} x", ""},
    };
    for (const auto& c : cases) {
        auto r = command_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        // Looks for a part of the message, not the whole. Where the expected part ends in a colon,
        // as in `LeaveRoom.room: `, it pins the path to the bad field and leaves the reason's
        // wording free.
        EXPECT_NE(r.error().message().find(c.error), std::string::npos)
            << c.text << " gave " << r.error().message();
    }
}

TEST(Api, StateHelpers) {
    // The two predicates have opposite senses: `unfinished` for queue states, `finished` for
    // transfer states. Waiting for a peer and being paused both count as not yet over, while a
    // cancelled transfer is over.
    EXPECT_TRUE(QueueState(QueueState::WaitingPeer{}).unfinished());
    EXPECT_FALSE(QueueState(QueueState::Done{"/x"}).unfinished());
    EXPECT_TRUE(TransferState(TransferState::Cancelled{}).finished());
    EXPECT_FALSE(TransferState(TransferState::Paused{}).finished());
    EXPECT_EQ(QueueState(QueueState::Done{"a/b"}), QueueState(QueueState::Done{"a/b"}));
    // Both sides are the same alternative, so they differ only if equality compares the payload as
    // well as the index.
    EXPECT_NE(QueueState(QueueState::Failed{"x"}), QueueState(QueueState::Failed{"y"}));
    Event e = Event::Notice{"hi", kNoticeConfirm, std::nullopt};
    // Fatal, since the pointer is dereferenced next.
    ASSERT_NE(e.as<Event::Notice>(), nullptr);
    EXPECT_EQ(e.as<Event::Notice>()->level, kNoticeConfirm);
    // Asking for an alternative the event doesn't hold gives a null pointer, so callers can test
    // and read in one step.
    EXPECT_EQ(e.as<Event::Chat>(), nullptr);
}

}  // namespace
}  // namespace pt_node::api
