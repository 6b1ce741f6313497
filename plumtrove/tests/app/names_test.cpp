// The pure helpers of the event handlers: member names and the mention
// test, room cleaning, private-message names, relay addresses and
// directory listing rows.

#include "app/directory.hpp"
#include "app/dm.hpp"
#include "app/peer_names.hpp"
#include "app_testing.hpp"
#include "commands/relay.hpp"
#include "ids.hpp"

namespace plumtrove::test {
namespace {

TEST(ContainsWord, WholeWordsOnly) {
    struct Case {
        const char* text;
        const char* word;
        bool found;
    } const cases[] = {
        {"hi, bob!", "bob", true},
        {"BOB: look", "bob", true},
        {"hi bobby", "bob", false},
        {"#bob", "bob", false},
        {"bob2 is here", "bob", false},
        {"bob#x1", "bob", false},
        {"ping bob", "", false},
        {"caf\xc3\xa9 time", "caf\xc3\xa9", true},
        {"cafe time", "caf\xc3\xa9", true},  // the fold pass drops the accent
        {"hey Zo\xc3\xab", "zoe", true},     // the fold pass: "zoë" is "zoe"
        {"hey Zo\xc3\xab!", "zoe", true},    // "!" folds to a separator
        {"hey Zo\xc3\xabs", "zoe", false},   // "zoes" is another word
        {"x\xc3\xa9ric", "ric", false},      // a letter before it
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xb0\xd0\xbd\xd1\x8f",
         "\xd0\x90\xd0\xbd\xd1\x8f", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::contains_word(c.text, c.word), c.found) << c.text << " / " << c.word;
}

TEST(DisplayName, NamesakesGetTheirTags) {
    std::vector<api::PeerInfo> members{member(1, "Bob"), member(2, "bob"), member(3, "Ann"),
                                       member(4, "Ren\xc3\xa9"), member(5, "rene")};
    EXPECT_EQ(app::display_name(members, members[0]), "Bob#t1");
    EXPECT_EQ(app::display_name(members, members[1]), "bob#t2");
    EXPECT_EQ(app::display_name(members, members[2]), "Ann");
    EXPECT_EQ(app::display_names(members),
              (std::vector<std::string>{"Bob#t1", "bob#t2", "Ann", "Ren\xc3\xa9#t4", "rene#t5"}));
    // The same key twice is one person.
    std::vector<api::PeerInfo> twice{member(1, "Bob"), member(1, "Bob")};
    EXPECT_EQ(app::display_names(twice), (std::vector<std::string>{"Bob", "Bob"}));
}

TEST(CleanRoom, EmptyNamesGetTheirFallbacks) {
    api::RoomInfo r;
    r.name = "\x1b\x07\xe2\x80\x8b";
    r.members = {member(1, "\x01\x02")};
    r.members[0].color = 29;
    r.banned = {api::BannedInfo{key_of(2), "", "t2", true}};
    const api::RoomInfo c = app::clean_room(r);
    EXPECT_EQ(c.name, "room");
    EXPECT_EQ(c.members[0].nick, "anon");
    EXPECT_EQ(c.members[0].color, 5u);
    EXPECT_EQ(c.banned[0].nick, "anon");
    EXPECT_TRUE(c.banned[0].by_owner);
}

std::vector<dm::Person> people(std::initializer_list<std::pair<const char*, std::uint8_t>> list) {
    std::vector<dm::Person> out;
    for (const auto& [nick, n] : list)
        out.push_back({nick, pt_proto::ids::peer_tag(key_of(n)), key_of(n)});
    return out;
}

TEST(DmResolve, NamesTagsAndNicksWithHash) {
    const auto list = people({{"bob", 1}, {"Bob", 2}, {"ann", 3}, {"a#b", 4}, {"#x", 5}});
    const std::string tag1 = list[0].tag, tag2 = list[1].tag;
    ASSERT_NE(tag1.substr(0, 2), tag2.substr(0, 2));
    struct Case {
        std::string text;
        std::vector<std::size_t> found;
    } const cases[] = {
        {"  @@ann ", {2}}, {"bob", {0, 1}}, {"bob#" + tag1.substr(0, 2), {0}}, {"BOB#" + tag2, {1}},
        {"bob#", {0, 1}},  // nothing after "#": no tag
        {"bo", {}},        // no prefix pass
        {"a#b", {3}},      // a nick holding "#"
        {"#x", {4}},       // "#" first: part of the name
        {"@", {}},         {"", {}},
    };
    for (const Case& c : cases) {
        const dm::ResolvedPerson r = dm::resolve(list, c.text);
        std::vector<std::size_t> got;
        auto index_of = [&](const dm::Person& p) {
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].key == p.key)
                    return i;
            return list.size();
        };
        if (const auto* one = r.as<dm::ResolvedPerson::One>())
            got.push_back(index_of(one->person));
        if (const auto* many = r.as<dm::ResolvedPerson::Many>())
            for (const auto& p : many->people)
                got.push_back(index_of(p));
        EXPECT_EQ(got, c.found) << c.text;
    }
    EXPECT_EQ(dm::labels(list)[0], "bob#" + tag1);
    EXPECT_EQ(dm::labels(list)[2], "ann");
    EXPECT_EQ(dm::label_among(list, list[1]), "Bob#" + tag2);
    EXPECT_EQ(dm::clean_nick("\x1b[2J"), "[2J");
    EXPECT_EQ(dm::clean_nick("\x07"), "anon");
}

TEST(DmUi, BlockedIsUnknownUntilReported) {
    dm::DmUi ui;
    EXPECT_FALSE(ui.is_blocked(key_of(1)));
    ui.blocked = people({{"bob", 1}});
    EXPECT_EQ(ui.is_blocked(key_of(1)), true);
    EXPECT_EQ(ui.is_blocked(key_of(2)), false);
}

TEST(Relay, SameUrlAndValidAddresses) {
    EXPECT_TRUE(relay::same_url("HTTPS://Relay.Example.org///", "https://relay.example.org"));
    EXPECT_FALSE(relay::same_url("https://relay.example.org/a", "https://relay.example.org/b"));

    struct Case {
        std::string text;
        bool valid;
    } const cases[] = {
        {"https://relay.example.org", true},
        {"http://10.0.0.2:3340/", true},
        {"HTTPS://relay.example.org", true},
        {"ftp://relay.example.org", false},
        {"https://user:password@relay.example.org", false},
        {"https://", false},
        {"https://relay example.org", false},
        {"https://relay.example.org\x07", false},
        {" https://relay.example.org", false},
        {"https://relay.example.org ", false},
        {"https://" + std::string(293, 'a'), false},
        {"https://relay.example.org:99999", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay::is_valid_relay(c.text), c.valid) << c.text;
}

TEST(Relay, RememberKeepsEightAndRefreshesLabels) {
    relay::RelayUi ui;
    ui.relays = {"https://own.example.org"};
    EXPECT_FALSE(ui.remember({"https://OWN.example.org/", "x"}));
    EXPECT_TRUE(ui.suggestions.empty());
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(ui.remember({"https://r" + std::to_string(i) + ".example.org", "a"}));
    ASSERT_EQ(ui.suggestions.size(), 8u);
    EXPECT_EQ(ui.suggestions.front().url, "https://r1.example.org");
    EXPECT_FALSE(ui.remember({"https://r5.example.org/", "b"}));
    EXPECT_EQ(ui.suggestions[4].label, "b");
    EXPECT_EQ(ui.suggestions.size(), 8u);
}

TEST(Directory, ListingRows) {
    EXPECT_EQ(directory::short_fingerprint("abcd-efgh-ijkl-mnop"), "abcd-efgh");
    EXPECT_EQ(directory::short_fingerprint("abcdefgh"), "abcdefgh");
    EXPECT_EQ(directory::pad("\xe7\x8e\x8b", 4), "\xe7\x8e\x8b  ") << "a wide character is 2";
    EXPECT_EQ(directory::pad("longer", 3), "longer");
    EXPECT_EQ(directory::entry_line("films", "", "ab-cd-ef", 6),
              "  films   -" + std::string(35, ' ') + "  owner ab-cd");
    const std::string label(40, 'x');
    EXPECT_EQ(directory::entry_line("a", label, "f", 1),
              "  a  " + std::string(35, 'x') + "~  owner f");

    std::vector<api::DirEntry> rooms(250, api::DirEntry{"room", "l", "fp", key_of(1)});
    rooms[0].name = "\x1b";
    const auto kept = directory::clean_listing(rooms);
    EXPECT_EQ(kept.size(), 200u) << "the empty name is dropped, then 200 kept";
}

}  // namespace
}  // namespace plumtrove::test
