/*
 * Checks the room directory: how a room name folds to its lookup key, which records are valid at a
 * given time, how a signed record is opened, and how requests and replies are encoded under a size
 * cap. Most record tests start from record(), a valid record built on keys from key_of() and the
 * fixed time kNow, and then spoil one thing. The time is passed into validate() and open_record(),
 * so results do not depend on the real clock. Where several checks could fail, the expected error
 * also fixes which one comes first.
 */
#include "dir.hpp"

#include <gtest/gtest.h>

#include "codec.hpp"

namespace pt_proto::dir {
namespace {

// Fills the seed with first, first + 1 and so on, wrapping at 256, so the same argument gives the
// same key in each run and different arguments give different seeds.
sign::SecretKey key_of(std::uint8_t first) {
    sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return sign::SecretKey::from_seed(s);
}

constexpr std::uint64_t kNow = 1'800'000'000;

// A record that passes validate(kNow). Other tests rely on its details: OpenRecord uses the
// one-hour lifetime to work out an expired time, and computes a byte offset from the name, seq and
// times.
RoomRecord record(const sign::SecretKey& k) {
    RoomRecord r;
    r.name = "Family-Photos";
    r.room.bytes.fill(4);
    r.owner = k.public_key();
    r.seq = 1;
    r.issued = kNow;
    r.expires = kNow + 3600;
    r.listed = true;
    r.topic = "our pictures";
    r.knock.fill(9);
    r.hints = {"192.0.2.1:4433"};
    return r;
}

TEST(NameKey, Table) {
    const std::string mixed = "c\u0430t";  // Cyrillic a
    struct Case {
        const char* name;
        std::string in;
        std::string want;  // the key, or the error phrase
        bool ok;
    };
    // Refusals are told apart by phrase(), so a change in the wording of one of these messages has
    // to be made here too.
    const std::string len = "room name must be 3 to 32 characters";
    const std::string spaces = "room names cannot contain spaces";
    const std::string chars = "room names use letters, digits, - and _ only";
    const std::string mix = "room name mixes look-alike alphabets";
    const std::string short_fold = "room name too short after folding";
    const Case cases[] = {
        {"hyphen", "Family-Photos", "family photos", true},
        {"underscore caps", "FAMILY_PHOTOS", "family photos", true},
        {"space", "Family Photos", spaces, false},
        {"tab", "Family\tPhotos", spaces, false},
        {"two letters", "ab", len, false},
        {"33 letters", std::string(33, 'a'), len, false},
        {"32 letters", std::string(32, 'a'), std::string(32, 'a'), true},
        {"65 characters", std::string(65, 'a'), len, false},
        {"dot", "a.b.c", chars, false},
        {"slash", "a/bc", chars, false},
        {"zero width space", "ab\u200bc", chars, false},
        {"Latin and Cyrillic", mixed, mix, false},
        {"digits and emoji", "cat42\U0001F431", "cat42\U0001F431", true},
        {"Han", "cat\u732b", "cat\u732b", true},
        {"two marks", "abq\u0301\u0302", "abq", true},
        {"three marks", "abq\u0301\u0302\u0303", chars, false},
        {"leading mark", "\u0301abc", chars, false},
        {"a-b", "a-b", "a b", true},
        {"-x-", "-x-", short_fold, false},
        {"three hyphens", "---", short_fold, false},
        {"full-width and Cyrillic", "\uff41\uff42\u0434", mix, false},
        {"three emoji", "\U0001F431\U0001F436\U0001F42D", "\U0001F431\U0001F436\U0001F42D", true},
        {"skin tone", "\U0001F44D\U0001F3FD\U0001F44D", short_fold, false},
        {"accented Latin", "Cr\u00e8me", "creme", true},
        {"Greek", "\u03b1\u03b2\u03b3", "\u03b1\u03b2\u03b3", true},
        {"Greek and Latin", "\u03b1bc", mix, false},
        {"Devanagari", "\u0928\u092e\u0938\u094d\u0924\u0947", "", true},
        {"control", "abc\x7f", spaces, false},
    };
    for (const auto& c : cases) {
        auto k = name_key(c.in);
        if (c.ok) {
            ASSERT_TRUE(k) << c.name << ": " << k.error().debug_string();
            // An empty want means that the name must be accepted but its exact key is not
            // compared, as in the Devanagari row.
            if (!c.want.empty()) {
                EXPECT_EQ(*k, c.want) << c.name;
            }
        } else {
            ASSERT_FALSE(k) << c.name << " gave " << *k;
            EXPECT_EQ(k.error().phrase(), c.want) << c.name;
        }
    }
}

TEST(ScriptOf, Classes) {
    EXPECT_EQ(script_of(U'a'), 1);
    // An accented letter has the class of its plain form, so accented Latin next to plain Latin is
    // not a mix of alphabets.
    EXPECT_EQ(script_of(0x00E9), 1);
    EXPECT_EQ(script_of(0x03B1), 2);
    EXPECT_EQ(script_of(0x0430), 3);
    EXPECT_EQ(script_of(0x0561), 4);
    EXPECT_EQ(script_of(0x13A0), 5);
    EXPECT_EQ(script_of(0xA4D0), 6);
    EXPECT_EQ(script_of(0x0250), 7);
    EXPECT_EQ(script_of(0x2C80), 8);
    EXPECT_EQ(script_of(0x10D0), 9);
    EXPECT_EQ(script_of(0x10400), 10);
    EXPECT_EQ(script_of(0x104B0), 11);
    EXPECT_EQ(script_of(0x1400), 12);
    EXPECT_EQ(script_of(0xA730), 13);
    // Class 0 is for characters that do not count towards mixing. That is why the name table
    // accepts digits, Han and emoji next to Latin letters.
    EXPECT_EQ(script_of(U'7'), 0);
    EXPECT_EQ(script_of(0x732B), 0);
    EXPECT_EQ(script_of(0x1F431), 0);
}

TEST(RoomRecord, ValidateTimesAndFields) {
    const auto k = key_of(1);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture; they can still use kNow
        // because it is a namespace constant.
        void (*change)(RoomRecord&);
        std::optional<ProtoError> want;
    };
    // The limits are inclusive: 600 seconds of clock difference pass in either direction and 601
    // fail, and a lifetime of 30 * 86400 = 2592000 seconds passes while one more fails. A record
    // with issued equal to expires is a release and is accepted however old it is, as the row with
    // both at 5 shows.
    const Case cases[] = {
        {"valid", [](RoomRecord&) {}, std::nullopt},
        {"600 s ahead",
         [](RoomRecord& r) {
             r.issued = kNow + 600;
             r.expires = r.issued + 1;
         },
         std::nullopt},
        {"601 s ahead",
         [](RoomRecord& r) {
             r.issued = kNow + 601;
             r.expires = r.issued + 1;
         },
         ProtoError::invalid("record is dated in the future")},
        {"expired 600 s ago",
         [](RoomRecord& r) {
             // issued has to move back as well. Left at kNow it would lie after expires, and the
             // row would test the order of the two times instead of the expiry limit.
             r.expires = kNow - 600;
             r.issued = r.expires - 10;
         },
         std::nullopt},
        {"expired 601 s ago",
         [](RoomRecord& r) {
             r.expires = kNow - 601;
             r.issued = r.expires - 10;
         },
         ProtoError::invalid("record has expired")},
        {"old release", [](RoomRecord& r) { r.issued = r.expires = 5; }, std::nullopt},
        {"expires before issued", [](RoomRecord& r) { r.expires = r.issued - 1; },
         ProtoError::invalid("record expires before it was issued")},
        {"30 days", [](RoomRecord& r) { r.expires = r.issued + 2'592'000; }, std::nullopt},
        {"30 days + 1", [](RoomRecord& r) { r.expires = r.issued + 2'592'001; },
         ProtoError::invalid("record lifetime too long")},
        {"topic 120", [](RoomRecord& r) { r.topic = std::string(120, 't'); }, std::nullopt},
        {"topic 120 non-ASCII",
         [](RoomRecord& r) {
             // 120 of these letters take 240 bytes in UTF-8, so the topic limit counts characters
             // and not bytes.
             r.topic.clear();
             for (int i = 0; i < 120; ++i)
                 r.topic += "\u00e9";
         },
         std::nullopt},
        {"topic 121", [](RoomRecord& r) { r.topic = std::string(121, 't'); },
         ProtoError::invalid("topic")},
        {"topic line feed", [](RoomRecord& r) { r.topic = "a\nb"; }, ProtoError::invalid("topic")},
        {"4 hints", [](RoomRecord& r) { r.hints.assign(4, std::string(128, 'h')); }, std::nullopt},
        {"5 hints", [](RoomRecord& r) { r.hints.assign(5, "h"); },
         ProtoError::too_large("record hints")},
        {"hint 129", [](RoomRecord& r) { r.hints = {std::string(129, 'h')}; },
         ProtoError::too_large("record hints")},
        {"hint U+0085", [](RoomRecord& r) { r.hints = {"a\u0085"}; },
         ProtoError::too_large("record hints")},
        {"bad name first",
         [](RoomRecord& r) {
             // Both fields are bad; the expected name error shows that the name is checked before
             // the topic.
             r.name = "a b";
             r.topic = "\n";
         },
         ProtoError::invalid("room names cannot contain spaces")},
        {"now near the end of time",
         [](RoomRecord& r) {
             // With now at UINT64_MAX - 5, a plain now + 600 would wrap to 594 and make the record
             // look dated in the future, and expires + 600 would wrap to 599 and make it look
             // expired. The checks must reach their answer without such sums.
             r.issued = UINT64_MAX - 10;
             r.expires = UINT64_MAX;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        RoomRecord r = record(k);
        c.change(r);
        // The row is picked out by its name, so renaming it in the table alone would run it with
        // kNow, where it is far in the future.
        const std::uint64_t now =
            std::string_view(c.name) == "now near the end of time" ? UINT64_MAX - 5 : kNow;
        auto v = r.validate(now);
        if (!c.want)
            EXPECT_TRUE(v) << c.name << ": " << v.error().debug_string();
        else {
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error(), *c.want) << c.name << ": " << v.error().debug_string();
        }
    }
}

TEST(RoomRecord, OpenRecord) {
    const auto k = key_of(1);
    const RoomRecord r = record(k);
    auto signed_rec = sign::sign_value(k, sign::RecordKind::RoomRecord, r);
    ASSERT_TRUE(signed_rec);
    EXPECT_EQ(*open_record(*signed_rec, kNow), r);

    // Signed by someone else.
    auto other = sign::sign_value(key_of(40), sign::RecordKind::RoomRecord, r);
    // The signature itself is good for key 40, but the record inside names key 1 as owner, so the
    // signer and the owner field have to be compared.
    EXPECT_EQ(open_record(*other, kNow).error(),
              ProtoError::invalid("record not signed by its owner"));
    // Wrong kind.
    auto chat = sign::sign_value(k, sign::RecordKind::ChatBody, r);
    // Key and body are the right ones and only the signed kind differs, so a record signed for one
    // purpose cannot be used for another.
    EXPECT_EQ(open_record(*chat, kNow).error(), ProtoError::invalid("unexpected signed kind"));
    // A broken signature.
    sign::Signed broken = *signed_rec;
    broken.sig[3] ^= 1;
    EXPECT_EQ(open_record(broken, kNow).error(), ProtoError::bad_signature());
    // Expired; and its release later passes.
    EXPECT_EQ(open_record(*signed_rec, kNow + 3600 + 601).error(),
              ProtoError::invalid("record has expired"));
    // A body of 2049 bytes fails before its signature is looked at.
    sign::Signed big = *signed_rec;
    big.body.resize(2049);
    EXPECT_EQ(open_record(big, kNow).error(), ProtoError::too_large("directory record"));
    // listed must be 0 or 1; trailing bytes are refused.
    Bytes body = *msg::to_body(r);
    // Length byte, name, room, owner, seq, issued, expires: 1 + 13 + 16 + 32 + 1 + 5 + 5 = 73.
    // Each time takes five bytes because 1800000000 needs 31 bits and a varint byte holds seven.
    const std::size_t listed_at = 1 + r.name.size() + 16 + 32 + 1 + 5 + 5;
    // Guards the offset: if the layout or the values in record() change, the test stops here
    // instead of spoiling some other byte.
    ASSERT_EQ(body[listed_at], 1);
    body[listed_at] = 2;
    // The changed body is signed afresh, so the signature passes and the decoder is what has to
    // refuse it.
    auto bad_bool = sign::sign_bytes(k, sign::kind_of(sign::RecordKind::RoomRecord), body);
    EXPECT_EQ(open_record(*bad_bool, kNow).error(), ProtoError::decode());
    Bytes trailing = *msg::to_body(r);
    trailing.push_back(0);
    auto tr = sign::sign_bytes(k, sign::kind_of(sign::RecordKind::RoomRecord), trailing);
    EXPECT_EQ(open_record(*tr, kNow).error(), ProtoError::decode());
}

TEST(DirMessages, RoundTripAndCaps) {
    const auto k = key_of(1);
    auto rec = *sign::sign_value(k, sign::RecordKind::RoomRecord, record(k));
    const DirRequest requests[] = {
        {DirRequest::Info{}},
        {DirRequest::Put{rec}},
        {DirRequest::Resolve{"family-photos"}},
        {DirRequest::List{"fam", "family photos"}},
        {DirRequest::Relay{}},
    };
    for (const auto& q : requests) {
        auto b = encode(q, kRequestCap);
        ASSERT_TRUE(b);
        EXPECT_EQ(*decode_request(*b, kRequestCap), q);
    }
    const DirReply replies[] = {
        {DirReply::Info{.version = 1, .now_unix = kNow, .records = 12}},
        {DirReply::Stored{kNow + 5}},
        {DirReply::Released{}},
        {DirReply::Record{rec}},
        {DirReply::Page{.entries = {rec, rec}, .next = "family photos"}},
        {DirReply::Page{}},
        {DirReply::Err{DirError::Busy}},
        {DirReply::Relay{"https://relay.example.org/"}},
        {DirReply::Relay{}},
    };
    for (const auto& r : replies) {
        auto b = encode(r, kReplyCap);
        ASSERT_TRUE(b);
        EXPECT_EQ(*decode_reply(*b, kReplyCap), r);
    }
    // Index 5 selects Err and 4 is NotFound. Moving either one in its list would change the bytes
    // that other nodes read.
    EXPECT_EQ(pt_base::hex_encode(*encode(DirReply{DirReply::Err{DirError::NotFound}}, kReplyCap)),
              "0504");

    // Resolve: index, a two-byte length, the name.
    const std::size_t fits = kRequestCap - 3;
    // The name fills the cap exactly, and one more letter goes over it. The two-byte length holds
    // as long as the name has 128 to 16383 bytes.
    EXPECT_EQ(encode(DirRequest{DirRequest::Resolve{std::string(fits, 'a')}}, kRequestCap)->size(),
              kRequestCap);
    EXPECT_EQ(
        encode(DirRequest{DirRequest::Resolve{std::string(fits + 1, 'a')}}, kRequestCap).error(),
        ProtoError::too_large("directory message"));
    // Read as a message, these zeros would be an Info request with trailing bytes and give
    // decode(). Getting too_large shows that the size is checked before the content.
    Bytes big(kRequestCap + 1, 0);
    EXPECT_EQ(decode_request(big, kRequestCap).error(), ProtoError::too_large("directory message"));

    // In order: an error without its code, an unknown error code, an unknown index, Info cut short
    // twice, then a Relay whose optional is marked present but whose text is missing or shorter
    // than its length says.
    for (const char* h : {"05", "0509", "07", "00ff", "0000", "0601", "060102"}) {
        EXPECT_EQ(decode_reply(*pt_base::hex_decode(h), kReplyCap).error(), ProtoError::decode())
            << h;
    }
    // In order: an unknown index, a List without its second string, a Resolve whose one-byte name
    // is missing, no index at all, and an Info with a byte too many.
    for (const char* h : {"05", "0300", "0201", "", "0000"}) {
        EXPECT_EQ(decode_request(*pt_base::hex_decode(h), kRequestCap).error(),
                  ProtoError::decode())
            << h;
    }
}

TEST(Dir, KnockAndLabel) {
    Knock a;
    a.fill(7);
    EXPECT_TRUE(knock_matches(a, a));
    // Changes one bit in each byte in turn, so a comparison that skipped a position would be
    // caught.
    for (std::size_t i = 0; i < a.size(); ++i) {
        Knock b = a;
        b[i] ^= 0x10;
        EXPECT_FALSE(knock_matches(a, b)) << i;
    }
    // The zero width space and the line feed are dropped while the ordinary space stays; a label
    // that is too long is cut to 32 characters and not refused.
    EXPECT_EQ(label_display("Family\u200b Photos\n"), "Family Photos");
    std::string long_label(40, 'x');
    EXPECT_EQ(label_display(long_label), std::string(32, 'x'));
}

}  // namespace
}  // namespace pt_proto::dir
