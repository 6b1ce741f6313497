/*
 * Checks how a store writes its state document, reads it back, and reacts when either fails.
 * full_state and many_rooms build the values to save, and open_at opens a store whose clock stands
 * still at kNow. Loading has three outcomes: a state, success holding nothing when the file is
 * missing, and an error. A damaged document is renamed with the clock's seconds in its new name
 * and the load fails, whereas a file that cannot be read stays where it is. A failed save must
 * leave the previous document in place and no temporary file beside it.
 */
#include <gtest/gtest.h>

#include "json.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace pt_node::store {
namespace {

using namespace testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// Fills an array by calling f with each index; N is given by the caller and F is deduced. The
// result is cut to eight bits by the cast, so f may return any int.
template <std::size_t N, class F>
std::array<std::uint8_t, N> bytes(F f) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(f(static_cast<int>(i)));
    return out;
}

// The record that testdata/state-full.json holds.
Persist full_state() {
    // This value and the golden file must change together, because one test compares them in both
    // directions. down_limit_bps is not set here and keeps its default.
    Persist p;
    p.nick = "ana";
    p.download_dir = "/home/ana/Downloads";
    p.download_dir_custom = true;
    RoomRec r;
    r.id = bytes<16>([](int i) { return i; });
    r.name = "Friends";
    r.topic = "films \u2713 \"quoted\"";
    // Starts at 160 and climbs by 7 to 251 at index 13; index 14 gives 258, which wraps to 2. The
    // key thus mixes numbers of one, two and three digits.
    r.owner = bytes<32>([](int i) { return (i * 7 + 160) % 256; });
    // The second object is empty and must come back as an entry of its own, not vanish from the
    // list.
    r.objects = {{1, 2, 3}, {}};
    r.invites = {
        InviteRec{.secret_hash = bytes<32>([](int i) { return i; }), .expires_unix = 1700000000}};
    r.my_seq = 42;
    // The second hint has a kind but no values, and must be kept as well.
    r.hints = {{"relay", {"a", "b"}}, {"x", {}}};
    r.published = PubRec{.label = "friends",
                         .listed = true,
                         .knock = bytes<16>([](int i) { return 255 - i; }),
                         .seq = 3,
                         .server = std::nullopt};
    p.rooms = {r};
    p.contacts = {ContactRec{.id = bytes<32>([](int i) { return i + 1; }),
                             .nick = "bo",
                             .verified = false,
                             .addrs = {"1.2.3.4:5"}}};
    // One own offer with a path and a modification time, and one foreign offer with neither, so
    // both forms of the optional fields are written. The sizes are the two ends of the 64-bit
    // range; UINT64_MAX would not survive a detour through a double.
    p.offers = {
        OfferRec{.id = bytes<16>([](int) { return 9; }),
                 .room = bytes<16>([](int i) { return i; }),
                 .from = bytes<32>([](int) { return 3; }),
                 .from_nick = "bo",
                 .name = "a.txt",
                 .size = UINT64_MAX,
                 .root = bytes<32>([](int) { return 4; }),
                 .mine = true,
                 .path = "/home/ana/a.txt",
                 .mtime = std::pair<std::uint64_t, std::uint32_t>{1700000000, 999999999}},
        OfferRec{.id = bytes<16>([](int) { return 8; }),
                 .room = bytes<16>([](int i) { return i; }),
                 .from = bytes<32>([](int) { return 2; }),
                 .from_nick = "cy",
                 .name = "b.bin",
                 .size = 0,
                 .root = bytes<32>([](int) { return 1; }),
                 .mine = false,
                 .path = std::nullopt,
                 .mtime = std::nullopt},
    };
    p.up_limit_bps = 1000;
    p.dir_server = "pts1:abc";
    p.pins = {PinRec{.server = bytes<32>([](int) { return 5; }),
                     .key = "friends",
                     .owner = bytes<32>([](int) { return 6; }),
                     .seq = 9}};
    p.blocked = {bytes<32>([](int) { return 7; })};
    p.relays = {"https://relay.example"};
    p.relay_only = true;
    p.addr_seq = 77;
    return p;
}

// The two literals are joined at compile time, so PT_TESTDATA_DIR has to expand to a string
// literal.
const std::string kGolden = PT_TESTDATA_DIR "/state-full.json";
// These seconds reappear in the .corrupt- name that the damage test expects.
const auto kNow = system_clock::time_point(seconds(1700000123));

// With the fixed clock, names that contain the time can be written out in the tests.
std::unique_ptr<Store> open_at(const TempDir& tmp) {
    return Store::open(tmp.path(), {.ops = nullptr, .clock = [] { return kNow; }}).value();
}

// The golden document is pretty-printed, as earlier versions wrote it; a
// save writes the same document compactly.
TEST(StateFile, WritesTheGoldenDocumentCompactlyAndReadsItPretty) {
    TempDir tmp;
    auto store = open_at(tmp);
    ASSERT_TRUE(store->save_state(full_state()).has_value());
    // Parsing and dumping the golden text takes away its layout. What remains is compared byte for
    // byte with the saved file, so the order of the keys counts too.
    const auto golden = pt_base::json::Ordered::parse(read_file(kGolden));
    EXPECT_EQ(read_file(tmp.path() / "state.json"), pt_base::json::dump_compact(golden).value());

    // The save above has already created state.json; without overwrite_existing the copy would
    // throw.
    fs::copy_file(kGolden, tmp.path() / "state.json", fs::copy_options::overwrite_existing);
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
    ASSERT_TRUE(loaded->has_value());
    // The first star opens the result of the load, the second the optional inside it, which is
    // empty when there is no file.
    EXPECT_EQ(**loaded, full_state());
}

// A state of many rooms, as a long-used node has: records of every length
// up to a few hundred bytes, every byte value, and rooms without records.
Persist many_rooms() {
    Persist p = full_state();
    // Mixes a two-byte character, one beyond U+FFFF, and characters that JSON must escape: quote,
    // backslash, tab and a control character.
    p.nick = "ana \u00e9\U0001F600 \"q\" \\ \t\x01";
    for (int r = 0; r < 12; ++r) {
        // A full copy, taken before the list grows. Invites, hints and the published record of the
        // first room are carried into each new room.
        RoomRec room = p.rooms[0];
        // Room 0 gets bytes 0 to 15, the same id as the room from full_state. The list therefore
        // holds one id twice, and both entries must be read back.
        room.id = bytes<16>([r](int i) { return (r * 16 + i) % 256; });
        room.name = "room " + std::to_string(r);
        room.objects.clear();
        // Rooms 3, 7 and 11 get no objects, the other nine get 150 each.
        for (int n = 0; n < (r % 4 == 3 ? 0 : 150); ++n) {
            // Lengths jump about below 300: in room 0 they run 0, 37, 74 and so on up to 296, then
            // 333 wraps to 33.
            std::vector<std::uint8_t> obj(static_cast<std::size_t>((n * 37 + r) % 300));
            // 131 is odd, so 256 consecutive indexes give 256 different bytes. Any object of at
            // least that length contains each byte value.
            for (std::size_t i = 0; i < obj.size(); ++i)
                obj[i] = static_cast<std::uint8_t>(i * 131 + static_cast<std::size_t>(n));
            room.objects.push_back(std::move(obj));
        }
        // Counts down from the largest 64-bit number, where a reader that went through floating
        // point would merge neighbouring values.
        room.my_seq = UINT64_MAX - static_cast<std::uint64_t>(r);
        p.rooms.push_back(std::move(room));
    }
    return p;
}

// What a save writes is read back whole, compact or pretty, and by the
// quick pass of the reader: a written file never needs the slow one.
TEST(StateFile, WrittenDocumentsReadBackTheSame) {
    TempDir tmp;
    auto store = open_at(tmp);
    const Persist p = many_rooms();
    ASSERT_TRUE(store->save_state(p).has_value());
    const std::string compact = read_file(tmp.path() / "state.json");
    const std::string pretty =
        pt_base::json::dump_pretty(pt_base::json::Ordered::parse(compact)).value();
    for (const std::string* text : {&compact, &pretty}) {
        SCOPED_TRACE(text == &compact ? "compact" : "pretty");
        // The quick pass is asked directly, because a correct load further down would not tell
        // which pass had read the text.
        EXPECT_TRUE(pt_base::json::detail::scan_packed(*text).has_value());
        write_file(tmp.path() / "state.json", *text);
        auto loaded = store->load_state();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ(**loaded, p);
    }
}

TEST(StateFile, MissingIsAbsentAndOptionalKeysHaveDefaults) {
    TempDir tmp;
    auto store = open_at(tmp);
    auto none = store->load_state();
    // The load itself succeeded; the empty optional inside says that there is no file.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // Holds six of the known top-level keys, and an unknown one placed before schema. Inside, the
    // room lacks hints, its published record lacks server, and the contact lacks addrs, so
    // defaults are needed at each of these levels too.
    write_file(tmp.path() / "state.json", R"({
      "unknown": {"a": [1, 2]},
      "schema": 1, "nick": "n", "download_dir": "/d",
      "rooms": [{"id": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1], "name": "r", "topic": "",
                 "owner": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],
                 "objects": [], "invites": [], "my_seq": 5,
                 "published": {"label": "l", "listed": false,
                               "knock": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0], "seq": 1}}],
      "contacts": [{"id": [2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],
                    "nick": "c", "verified": true}],
      "offers": []})");
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
    const Persist& p = loaded->value();
    EXPECT_FALSE(p.download_dir_custom);
    EXPECT_EQ(p.up_limit_bps, 0u);
    EXPECT_EQ(p.down_limit_bps, 0u);
    EXPECT_EQ(p.dir_server, std::nullopt);
    EXPECT_TRUE(p.pins.empty() && p.blocked.empty() && p.relays.empty());
    EXPECT_FALSE(p.relay_only);
    EXPECT_EQ(p.addr_seq, 0u);
    ASSERT_EQ(p.rooms.size(), 1u);
    EXPECT_TRUE(p.rooms[0].hints.empty());
    ASSERT_TRUE(p.rooms[0].published.has_value());
    EXPECT_EQ(p.rooms[0].published->server, std::nullopt);
    ASSERT_EQ(p.contacts.size(), 1u);
    EXPECT_TRUE(p.contacts[0].addrs.empty());

    // The next save writes all fifteen keys and drops the unknown one.
    ASSERT_TRUE(store->save_state(p).has_value());
    // Six known keys went in, so nine of the fifteen are written from their defaults.
    auto doc = pt_base::json::parse(read_file(tmp.path() / "state.json")).value();
    EXPECT_EQ(doc.size(), 15u);
    EXPECT_FALSE(doc.contains("unknown"));
    EXPECT_EQ(store->load_state().value().value(), p);
}

TEST(StateFile, DamagedDocumentsAreMovedAsideAndStopTheStart) {
    // The end of each expected message. The test loop puts it together as the fixed start, the
    // reason of the row, the new path, and this text.
    const std::string tail =
        " — starting fresh would lose rooms, so please restore it or delete it deliberately";
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    // The five required keys besides schema, without braces, so that a row can set the schema
    // number in front and add one faulty key behind.
    const std::string minimal =
        R"("nick":"n","download_dir":"/d","rooms":[],"contacts":[],"offers":[])";
    std::string key31;  // the first 31 bytes of a key
    // Leaves a trailing comma, so a row supplies the last element itself and the error must name
    // index 31.
    for (int i = 0; i < 31; ++i)
        key31 += "1,";
    // Broken syntax is reported by line and column, sound JSON with wrong content by the path of
    // the field. Columns count from 1: the schema prefix has 12 characters and minimal has 67, so
    // in the trailing comma row the comma is column 80 and the brace 81. For a text cut short the
    // column is one past its end, as in the string row with 22 characters and column 23.
    const Case cases[] = {
        {.name = "empty file",
         .content = "",
         .reason = "unreadable: parse error at line 1, column 1: syntax error while parsing "
                   "value - unexpected end of input; expected '[', '{', or a literal"},
        {.name = "empty object", .content = "{}", .reason = "unreadable: missing field `schema`"},
        {.name = "no rooms",
         .content = R"({"schema":1,"nick":"n","download_dir":"/d","contacts":[],"offers":[]})",
         .reason = "unreadable: missing field `rooms`"},
        {.name = "key twice",
         .content = "{\"schema\":1," + minimal + ",\"nick\":\"m\"}",
         .reason = "unreadable: duplicate field `nick`"},
        {.name = "negative limit",
         .content = "{\"schema\":1," + minimal + ",\"up_limit_bps\":-1}",
         .reason = "unreadable: up_limit_bps: invalid value: integer `-1`, expected u64"},
        {.name = "short blocked key",
         .content = "{\"schema\":1," + minimal + ",\"blocked\":[[1,2]]}",
         .reason = "unreadable: blocked[0]: invalid length 2, expected 32 bytes"},
        {.name = "schema 2",
         .content = "{\"schema\":2," + minimal + "}",
         .reason = "unsupported schema 2"},
        // A write cut short, in a record and in a string.
        {.name = "cut in a record",
         .content = R"({"schema":1,"nick":"n","download_dir":"/d","rooms":[{"id":[0,1,2,3,)",
         .reason = "unreadable: parse error at line 1, column 68: syntax error while parsing "
                   "value - unexpected end of input; expected '[', '{', or a literal"},
        {.name = "cut in a string",
         .content = "{\"schema\":1,\"nick\":\"an",
         .reason = "unreadable: parse error at line 1, column 23: syntax error while parsing "
                   "value - invalid string: missing closing quote; last read: '\"an'"},
        {.name = "byte past 255",
         .content = "{\"schema\":1," + minimal + ",\"blocked\":[[" + key31 + "256]]}",
         .reason = "unreadable: blocked[0][31]: invalid value: integer `256`, expected a byte (0 "
                   "to 255)"},
        {.name = "fraction in a key",
         .content = "{\"schema\":1," + minimal + ",\"blocked\":[[" + key31 + "2.5]]}",
         .reason = "unreadable: blocked[0][31]: invalid type: floating point `2.5`, expected a "
                   "byte (0 to 255)"},
        {.name = "trailing comma",
         .content = "{\"schema\":1," + minimal + ",}",
         .reason = "unreadable: parse error at line 1, column 81: syntax error while parsing "
                   "object key - unexpected '}'; expected string literal"},
        {.name = "lone surrogate",
         .content = "{\"schema\":1," + minimal + ",\"relays\":[\"\\udc00\"]}",
         .reason = "unreadable: parse error at line 1, column 97: syntax error while parsing "
                   "value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
                   "last read: '\"\\udc00'"},
        {.name = "invalid UTF-8",
         .content = "{\"schema\":1," + minimal + ",\"relays\":[\"\xc0\x80\"]}",
         .reason = "unreadable: parse error at line 1, column 92: syntax error while parsing "
                   "value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc0'"},
        // A sound document with more after a NUL byte, which the JSON
        // lexer would take for the end of the input.
        {.name = "NUL after the document",
         .content = "{\"schema\":1," + minimal + "}" + std::string(1, '\0') + "{\"schema\":1}",
         .reason = "unreadable: parse error at line 1, column 81: a NUL byte after the value; "
                   "expected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto store = open_at(tmp);
        // Planted after the store was opened, so the damage is met by load_state.
        write_file(tmp.path() / "state.json", c.content);
        auto r = store->load_state();
        ASSERT_FALSE(r.has_value());
        fs::path moved = tmp.path() / "state.json.corrupt-1700000123";
        // The message names the new path, so whoever reads it can find the document that was
        // moved.
        EXPECT_EQ(r.error().message(),
                  "state file " + c.reason + "; moved to " + moved.string() + tail);
        EXPECT_FALSE(fs::exists(tmp.path() / "state.json"));
        // The moved file keeps its bytes unchanged, including the NUL and the invalid UTF-8 of the
        // last rows.
        EXPECT_EQ(read_file(moved), c.content);
        // A later start without the file begins fresh.
        EXPECT_FALSE(store->load_state().value().has_value());
    }
}

TEST(StateFile, ArrayFormOfARecordIsRead) {
    TempDir tmp;
    auto store = open_at(tmp);
    // In this form the position stands for the key: schema, nick, download_dir,
    // download_dir_custom, then the lists. Fields after the seventh are left out and do not
    // prevent the load.
    write_file(tmp.path() / "state.json", R"([1, "n", "/d", true, [], [], []])");
    auto p = store->load_state().value().value();
    EXPECT_EQ(p.nick, "n");
    EXPECT_TRUE(p.download_dir_custom);
}

TEST(StateFile, UnreadableIsTheSystemErrorAndNothingMoves) {
    TempDir tmp;
    auto store = open_at(tmp);
    // A folder under the file's name makes the read fail in the system, before there is any
    // content to judge. Nothing can be called damaged then, so no .corrupt- name may appear.
    fs::create_directories(tmp.path() / "state.json");
    auto r = store->load_state();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Is a directory");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"node.lock", "state.json"}));
}

TEST(StateFile, SaveFailuresKeepThePreviousDocument) {
    TempDir tmp;
    auto ops = std::make_shared<FaultOps>();
    auto store = Store::open(tmp.path(), {.ops = ops, .clock = nullptr}).value();
    Persist p = full_state();
    ASSERT_TRUE(store->save_state(p).has_value());
    std::string before = read_file(tmp.path() / "state.json");

    Persist bad = p;
    // The byte 0xff occurs nowhere in valid UTF-8, so this path cannot be written as a JSON
    // string.
    bad.offers[0].path = std::string("/home/ana/\xff.txt");
    // Forgets the files opened by the first save, so that the check below sees just those of the
    // failing one.
    ops->opened.clear();
    auto r = store->save_state(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "offers[0].path: path is not valid Unicode");
    EXPECT_TRUE(ops->opened.empty());  // failed before writing anything

    // The flush comes after the new content was written and before the rename. The old document
    // must therefore still be in place, and the temporary file must be gone.
    ops->fail_fsync = EIO;
    p.nick = "changed";
    EXPECT_FALSE(store->save_state(p).has_value());
    EXPECT_EQ(read_file(tmp.path() / "state.json"), before);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"node.lock", "state.json"}));
}

}  // namespace
}  // namespace pt_node::store
