/*
 * Tests the file list of a share, the signed records that announce shares, and the id derived for
 * a share. A Manifest goes through validate, encode and decode; encode does not apply the
 * validation rules, so a bad list can be turned into bytes to prove that decode refuses it with
 * the same error. Limits are tried on both sides, and the order of checks matters because each
 * failing case expects one exact error. For share sets, a valid set close to its limits is built
 * first and then spoiled in one place per case.
 */
#include "share.hpp"

#include <gtest/gtest.h>

#include "blake3.hpp"
#include "codec.hpp"
#include "sign.hpp"

namespace pt_proto::share {
namespace {

// The path must not be empty, because the hash is taken from its last component; the depth 0 case
// below therefore uses a bare ManifestEntry. The name is read from e.path, as the parameter has
// already been moved from.
ManifestEntry entry(std::vector<std::string> path, std::uint64_t size = 1) {
    ManifestEntry e{.path = std::move(path), .size = size};
    e.hash = pt_hash::hash(std::string_view(e.path.back()));
    return e;
}

// Keeps the entries in the order given, without sorting or checking, so that wrongly ordered lists
// reach validate as they are.
Manifest list(std::vector<ManifestEntry> entries) {
    return Manifest{.entries = std::move(entries)};
}

// Fills the seed with consecutive bytes from first, so the same number gives the same key in every
// run and different numbers give different seeds.
PeerKey key_of(std::uint8_t first) {
    sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return sign::SecretKey::from_seed(s).public_key();
}

TEST(Manifest, KnownEncodingAndEmptyList) {
    ManifestEntry e{.path = {"docs", "a.txt"}, .size = 1000};
    e.hash.fill(0xAB);
    Bytes b = *list({e}).encode();
    // One byte of count, one of depth, 5 for "docs" and 6 for "a.txt" with their length bytes, 2
    // for the size and 32 for the hash make 47.
    EXPECT_EQ(b.size(), 47u);
    // The size 1000 ends this prefix as e8 07: the low seven bits, 0x68, with the continuation bit
    // set, then 1000 >> 7 = 7.
    EXPECT_EQ(pt_base::hex_encode(ByteView(b).first(15)), "010204646f637305612e747874e807");
    EXPECT_EQ(*Manifest::decode(b), list({e}));

    Bytes empty = *Manifest{}.encode();
    // An empty list is still one byte long, the count of zero.
    EXPECT_EQ(empty, Bytes{0});
    auto back = Manifest::decode(empty);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->entries.empty());
    EXPECT_TRUE(back->validate());
    EXPECT_EQ(back->total_size(), 0u);
}

TEST(Manifest, ValidateRules) {
    std::vector<std::string> deep(32, "d");
    std::vector<std::string> too_deep(33, "d");
    struct Case {
        const char* name;
        Manifest m;
        // Empty means that the list is valid; otherwise both validate and decode must give exactly
        // this error.
        std::optional<ProtoError> want;
    };
    const auto sorted = ProtoError::invalid("entries must be strictly sorted and unique");
    const auto both = ProtoError::invalid("a path is both a file and a folder");
    const auto comp = ProtoError::invalid("bad path component");
    // Paths are compared component by component and by bytes, so "B" sorts before "a" and "A" does
    // not clash with the folder "a". A component has 1 to 255 bytes and may not be "." or "..".
    // Characters that Windows reserves pass here; planning the destination replaces them, as in
    // "a:b" becoming "a_b".
    const Case cases[] = {
        {"a/b, a/c", list({entry({"a", "b"}), entry({"a", "c"})}), std::nullopt},
        {"a/c, a/b", list({entry({"a", "c"}), entry({"a", "b"})}), sorted},
        {"x twice", list({entry({"x"}), entry({"x"})}), sorted},
        {"a and a/b", list({entry({"a"}), entry({"a", "b"})}), both},
        {"a/b/c and a/b", list({entry({"a", "b"}), entry({"a", "b", "c"})}), both},
        {"A and a/b", list({entry({"A"}), entry({"a", "b"})}), std::nullopt},
        {"B then a", list({entry({"B"}), entry({"a"})}), std::nullopt},
        {"a then B", list({entry({"a"}), entry({"B"})}), sorted},
        {"a/c before ab", list({entry({"a", "c"}), entry({"ab"})}), std::nullopt},
        {"ab then a/c", list({entry({"ab"}), entry({"a", "c"})}), sorted},
        {"non-ASCII after ASCII", list({entry({"z"}), entry({"\u00e9"})}), std::nullopt},
        {"dot", list({entry({"."})}), comp},
        {"dot dot", list({entry({"a", ".."})}), comp},
        {"empty component", list({entry({"a", ""})}), comp},
        {"256 bytes", list({entry({std::string(256, 'n')})}), comp},
        {"255 bytes", list({entry({std::string(255, 'n')})}), std::nullopt},
        {"three dots", list({entry({"..."})}), std::nullopt},
        {"tab", list({entry({"a\tb"})}), comp},
        {"U+0085", list({entry({"a\u0085b"})}), comp},
        {"backslash", list({entry({"a\\b"})}), comp},
        {"slash", list({entry({"a/b"})}), comp},
        {"reserved Windows characters", list({entry({"a:b?*<>|\""})}), std::nullopt},
        {"size 2^40", list({entry({"f"}, 1ull << 40)}), std::nullopt},
        {"size 2^40+1", list({entry({"f"}, (1ull << 40) + 1)}), ProtoError::too_large("file size")},
        {"depth 32", list({entry(deep)}), std::nullopt},
        {"depth 33", list({entry(too_deep)}), ProtoError::invalid("bad path depth")},
        {"depth 0", list({ManifestEntry{}}), ProtoError::invalid("bad path depth")},
        // Within an entry, depth before size before components.
        {"size before component", list({entry({".."}, (1ull << 40) + 1)}),
         ProtoError::too_large("file size")},
    };
    for (const auto& c : cases) {
        auto v = c.m.validate();
        if (!c.want) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a good result.
            EXPECT_TRUE(v) << c.name << ": " << v.error().debug_string();
            // Every valid list survives its own encoding.
            auto back = Manifest::decode(*c.m.encode());
            ASSERT_TRUE(back) << c.name;
            EXPECT_EQ(*back, c.m) << c.name;
        } else {
            // Stops the test here if the list was accepted, since the next line reads an error
            // that would not exist.
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error(), *c.want) << c.name << ": " << v.error().debug_string();
            // The decoder refuses the same bytes for the same rule.
            auto d = Manifest::decode(*c.m.encode());
            ASSERT_FALSE(d) << c.name;
            EXPECT_EQ(d.error(), *c.want) << c.name << ": " << d.error().debug_string();
        }
    }
}
// Every control character, C0, DEL and C1 alike, makes a path component
// bad, in the list and in its decoded bytes; of the printable characters
// around them only the two separators are.
TEST(Manifest, EveryControlCharacterIsABadComponent) {
    // Encodes in one or two bytes, which is enough for the range used below. U+0085 gives 0xC0 | 2
    // = 0xC2, then 0x80 | 5 = 0x85. Returning a std::string keeps the zero character, which would
    // end a C string.
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    // Runs two characters past the last C1 control, 0x9F, to show that the ban ends there. The
    // letters around the character keep "." from being a whole component, which would be refused
    // for another reason.
    for (char32_t c = 0; c <= 0xA1; ++c) {
        const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\';
        const Manifest m = list({entry({"a" + utf8(c) + "b"})});
        EXPECT_EQ(m.validate().has_value(), !bad) << std::hex << static_cast<unsigned>(c);
        if (bad)
            EXPECT_FALSE(Manifest::decode(*m.encode())) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Manifest, PathKeepsItsComponents) {
    const std::string long_name(300, 'L');  // a two-byte length in front
    Path p{"docs", long_name, "", "a.txt"};
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p.front(), "docs");
    EXPECT_EQ(p[1], long_name);
    EXPECT_EQ(p[2], "");
    EXPECT_EQ(p.back(), "a.txt");
    EXPECT_EQ(p.parts(), (std::vector<std::string>{"docs", long_name, "", "a.txt"}));
    // The empty component shows up as two slashes in a row.
    EXPECT_EQ(p.joined(), "docs/" + long_name + "//a.txt");
    EXPECT_EQ(Path(p.parts()), p);
    // Both paths hold the same text, "docsa.txt", when run together, so equality has to take the
    // component boundaries into account.
    EXPECT_NE((Path{"docs", "a.txt"}), (Path{"docsa", ".txt"}));
    EXPECT_TRUE(Path{}.empty());
    // A folder must be a shorter path whose whole components lead the other. A path is not its own
    // folder, and "doc" is no folder of "docs/...", although its letters match.
    EXPECT_TRUE(is_folder_of(Path{"docs"}, p));
    EXPECT_FALSE(is_folder_of(p, p));
    EXPECT_FALSE(is_folder_of(Path{"doc"}, p));
    // The over-long and empty components are kept for validate to refuse.
    EXPECT_EQ(list({ManifestEntry{.path = p}}).validate().error(),
              ProtoError::invalid("bad path component"));
}

TEST(Manifest, EntryCountLimits) {
    Manifest m;
    m.entries.reserve(100'001);
    for (std::size_t i = 0; i < 100'000; ++i) {
        char name[16];
        // Padding to seven digits makes byte order follow number order. Without it, f10 would sort
        // before f9 and the list would fail the sorting rule instead of testing the count.
        std::snprintf(name, sizeof name, "f%07zu", i);
        m.entries.push_back(ManifestEntry{.path = {name}, .size = 1});
    }
    Bytes b = *m.encode();
    auto back = Manifest::decode(b);
    ASSERT_TRUE(back) << back.error().debug_string();
    EXPECT_EQ(back->entries.size(), 100'000u);

    // "z" sorts after all the "f" names, so the count is the one rule this entry breaks.
    m.entries.push_back(ManifestEntry{.path = {"z"}, .size = 1});
    EXPECT_EQ(m.validate().error(), ProtoError::too_large("share entries"));
    EXPECT_EQ(Manifest::decode(*m.encode()).error(), ProtoError::too_large("share entries"));

    // A declared 100,001 whose entries stop early: the count is refused
    // before any entry is read.
    Bytes head = *Manifest{.entries = {m.entries[0]}}.encode();
    Writer w;
    w.len(100'001);
    Bytes forged = std::move(w).take();
    // Skips the one-byte count of the single-entry list, so its entry now follows a count of
    // 100,001. Reading entries before checking the count would end in a decode error instead.
    forged.insert(forged.end(), head.begin() + 1, head.end());
    EXPECT_EQ(Manifest::decode(forged).error(), ProtoError::too_large("share entries"));
}

TEST(Manifest, DecodeRefusals) {
    Bytes good = *list({entry({"a"})}).encode();
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(Manifest::decode(trailing).error(), ProtoError::decode());
    // The hash comes last in an entry, so this cuts off its final byte.
    EXPECT_EQ(Manifest::decode(ByteView(good).first(good.size() - 1)).error(),
              ProtoError::decode());
    Bytes bad_utf8 = good;
    bad_utf8[3] = 0xFF;  // count, depth, length, the byte of "a"
    EXPECT_EQ(Manifest::decode(bad_utf8).error(), ProtoError::decode());
    // An over-long varint for the count.
    EXPECT_EQ(Manifest::decode(*pt_base::hex_decode("ffffffffffffffffffff01")).error(),
              ProtoError::decode());
    // A forged count of a million entries in 10 bytes, and of 1,000 (within
    // the limit) whose entries are not there.
    Writer w;
    w.len(1'000'000);
    Bytes forged = std::move(w).take();
    forged.resize(10, 0x01);
    EXPECT_EQ(Manifest::decode(forged).error(), ProtoError::too_large("share entries"));
    Writer w2;
    w2.len(1'000);
    Bytes short_list = std::move(w2).take();
    // The count takes two bytes, leaving eight filler bytes. Depth, name length, a one-byte name
    // and the size would use four, and the remaining four cannot supply a 32-byte hash.
    short_list.resize(10, 0x01);
    EXPECT_EQ(Manifest::decode(short_list).error(), ProtoError::decode());
}

TEST(Manifest, SizeCapIsCheckedBeforeReading) {
    // 16 MiB of a valid list: many entries with long names.
    Bytes exact(kMaxManifestBytes + 1, 0);
    // The buffer is all zeros, which would read as an empty list followed by trailing bytes.
    // Getting the size error instead shows that the length is checked first.
    EXPECT_EQ(Manifest::decode(exact).error(), ProtoError::too_large("manifest"));
    // Exactly 16 MiB is read (and here refused for its content, not its size).
    EXPECT_EQ(Manifest::decode(ByteView(exact).first(kMaxManifestBytes)).error(),
              ProtoError::decode());

    // An encoder refuses a list whose bytes pass 16 MiB.
    Manifest big;
    std::string name(255, 'n');
    // An entry takes 1 byte of depth, 2 of name length, 255 of name, 1 of size and 32 of hash, 291
    // in all. Times 60,000 that is 17,460,000 bytes, above the 16,777,216 allowed, while the count
    // stays within its own limit.
    for (std::size_t i = 0; i < 60'000; ++i) {
        std::string n = name;
        std::snprintf(n.data(), 8, "%07zu", i);
        // snprintf writes seven digits and a terminating zero, which lands at index 7. Putting the
        // letter back keeps a control character out of the name.
        n[7] = 'n';
        big.entries.push_back(ManifestEntry{.path = {n}, .size = 1});
    }
    EXPECT_EQ(big.encode().error(), ProtoError::too_large("manifest"));
}

TEST(Manifest, TotalSizeAndHeaderMatch) {
    Manifest m = list({entry({"a"}, 10), entry({"b"}, 20)});
    EXPECT_EQ(m.total_size(), 30u);
    ShareHeader h{.count = 2, .total_size = 30};
    EXPECT_TRUE(m.matches_header(h));
    const auto mismatch = ProtoError::invalid("manifest does not match the signed header");
    // The count must be equal, not just large enough: 3 and 1 are both refused for two entries.
    EXPECT_EQ(m.matches_header(ShareHeader{.count = 3, .total_size = 30}).error(), mismatch);
    EXPECT_EQ(m.matches_header(ShareHeader{.count = 1, .total_size = 30}).error(), mismatch);
    EXPECT_EQ(m.matches_header(ShareHeader{.count = 2, .total_size = 31}).error(), mismatch);

    // The sum would wrap round to 4; total_size stops at the largest value instead, so an
    // oversized list cannot look small.
    Manifest huge = list({entry({"a"}, UINT64_MAX - 5), entry({"b"}, 10)});
    EXPECT_EQ(huge.total_size(), UINT64_MAX);
}

// Builds a set with 40 headers whose count, total size and manifest size are at their maximum, so
// a case can break a limit by adding one. The headers share the set's room and have distinct ids,
// two rules that cases below break on purpose.
ShareSet valid_set() {
    ShareSet s;
    s.room.bytes.fill(1);
    s.owner = key_of(4);
    s.seq = 5;
    s.nick = "ann";
    s.addrs = {"192.168.1.2:4000"};
    for (std::uint8_t i = 0; i < 40; ++i) {
        ShareHeader h{.room = s.room,
                      .name = "share",
                      .count = 100'000,
                      .total_size = 1ull << 44,
                      .manifest_size = kMaxManifestBytes};
        h.id.fill(i);
        s.shares.push_back(h);
    }
    return s;
}

TEST(ShareSet, ValidateRules) {
    EXPECT_TRUE(valid_set().validate());
    EXPECT_TRUE(ShareSet{}.validate());
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each changes a
        // fresh valid set in place.
        void (*spoil)(ShareSet&);
        ProtoError want;
    };
    // The error names the field and not always the cause: an empty address or one with a line
    // feed, and a manifest size of 0, also report too_large. The 41st header repeats an id already
    // in the set, so that case also shows the count being checked before duplicates.
    const Case cases[] = {
        {"41 headers", [](ShareSet& s) { s.shares.push_back(s.shares[0]); },
         ProtoError::too_large("shares in a set")},
        {"nick 129", [](ShareSet& s) { s.nick.assign(129, 'n'); }, ProtoError::too_large("nick")},
        {"5 addresses", [](ShareSet& s) { s.addrs.assign(5, "a"); },
         ProtoError::too_large("addresses")},
        {"empty address", [](ShareSet& s) { s.addrs = {""}; }, ProtoError::too_large("addresses")},
        {"65-byte address", [](ShareSet& s) { s.addrs = {std::string(65, 'a')}; },
         ProtoError::too_large("addresses")},
        {"line feed", [](ShareSet& s) { s.addrs = {"a\nb"}; }, ProtoError::too_large("addresses")},
        {"name 201", [](ShareSet& s) { s.shares[3].name.assign(201, 'n'); },
         ProtoError::too_large("share name")},
        {"count", [](ShareSet& s) { s.shares[3].count = 100'001; },
         ProtoError::too_large("share entries")},
        {"manifest 0", [](ShareSet& s) { s.shares[3].manifest_size = 0; },
         ProtoError::too_large("manifest")},
        {"manifest too big", [](ShareSet& s) { s.shares[3].manifest_size++; },
         ProtoError::too_large("manifest")},
        {"total", [](ShareSet& s) { s.shares[3].total_size++; },
         ProtoError::too_large("share size")},
        {"other room", [](ShareSet& s) { s.shares[3].room.bytes[0] = 9; },
         ProtoError::invalid("share header for another room")},
        {"duplicate id", [](ShareSet& s) { s.shares[7].id = s.shares[2].id; },
         ProtoError::invalid("duplicate share id in set")},
    };
    for (const auto& c : cases) {
        ShareSet s = valid_set();
        if (std::string_view(c.name) == "41 headers")
            s.shares[0].id.fill(0xEE);
        c.spoil(s);
        auto v = s.validate();
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error(), c.want) << c.name << ": " << v.error().debug_string();
    }
    ShareSet ok = valid_set();
    ok.nick.assign(128, 'n');
    // The longest allowed values pass, and an address need not look like a host and port at this
    // stage.
    ok.addrs.assign(4, std::string(64, 'a'));
    EXPECT_TRUE(ok.validate());
}

TEST(ShareSet, FullSetFitsASignedRecordAndRoundTrips) {
    ShareSet s = valid_set();
    s.seq = UINT64_MAX;
    s.nick.assign(128, 'n');
    s.addrs.assign(4, std::string(64, 'a'));
    for (auto& h : s.shares) {
        // Names, addresses and numbers are pushed to their largest values, so the size bound below
        // is tried near its worst case.
        h.name.assign(200, 'x');
        h.first_seen_ms = UINT64_MAX;
    }
    Bytes b = *msg::to_body(s);
    EXPECT_LE(b.size(), 12'050u);
    EXPECT_EQ(*msg::from_body<ShareSet>(b), s);

    sign::Seed seed{};
    auto key = sign::SecretKey::from_seed(seed);
    Alive a{.room = s.room, .member = key.public_key(), .set_seq = 3, .seq = 4, .leaving = true};
    auto rec = sign::sign_value(key, sign::RecordKind::Alive, a);
    ASSERT_TRUE(rec);
    // The record is opened as the same kind it was signed as, and must come back unchanged.
    EXPECT_EQ(rec->open<Alive>(sign::RecordKind::Alive)->record, a);
    Bytes alive = *msg::to_body(a);
    alive.back() = 2;  // leaving is a strict boolean
    EXPECT_FALSE(msg::from_body<Alive>(alive));
}

TEST(ShareSet, EffectiveId) {
    RoomId room;
    room.bytes.fill(1);
    const PeerKey owner = key_of(2);
    Id16 id;
    id.fill(3);
    const Id16 e = effective_id(room, owner, id);
    EXPECT_EQ(e, effective_id(room, owner, id));
    RoomId room2 = room;
    // One flipped bit in a single input is enough of a change. The three checks below vary room,
    // owner and id one at a time, so an input left out of the derivation would make its check
    // fail.
    room2.bytes[15] ^= 1;
    Id16 id2 = id;
    id2[0] ^= 1;
    EXPECT_NE(e, effective_id(room2, owner, id));
    EXPECT_NE(e, effective_id(room, key_of(3), id));
    EXPECT_NE(e, effective_id(room, owner, id2));
}

}  // namespace
}  // namespace pt_proto::share
