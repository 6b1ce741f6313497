/*
 * Checks the message bodies in three layers: their encoding, the rules of validate(), and the
 * receiver's size limits in check_limits(). A decoder refuses malformed bytes, such as unknown
 * indexes, bad UTF-8, keys off the curve and leftovers, while the other two judge a body that is
 * already well formed. Signed address notes go through open_addr_note(), which checks the signer
 * as well as the content. Many tables put a value at its limit next to one just past it, so the
 * limits here and in the code have to change together.
 */
#include "msg.hpp"

#include <gtest/gtest.h>

#include "codec.hpp"

namespace pt_proto::msg {
namespace {

// The seed depends only on first, so signatures and keys come out the same in each run; 1, 2 and
// 50 give three different members.
sign::SecretKey key_of(std::uint8_t first) {
    sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return sign::SecretKey::from_seed(s);
}

RoomId room_of(std::uint8_t b) {
    RoomId r;
    r.bytes.fill(b);
    return r;
}

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function returning T
// cannot do. If decoding fails, the failure is recorded and a default T is returned, so the caller
// never dereferences an error. T therefore needs a default constructor.
template <typename T>
T round_trip(const T& v) {
    auto body = to_body(v);
    EXPECT_TRUE(body);
    auto back = from_body<T>(*body);
    EXPECT_TRUE(back) << pt_base::hex_encode(*body);
    return back ? *back : T{};
}

TEST(Msg, FixedEncodings) {
    // Version 1, features 1 and a nick of length 0, so the defaults of Hello are pinned as well as
    // its layout.
    EXPECT_EQ(pt_base::hex_encode(*to_body(Hello{})), "010100");
    RoomDigest d{.room = room_of(7), .hash = {}};
    // 16 bytes of room and 32 of hash, with no length in front of either.
    EXPECT_EQ(to_body(d)->size(), 48u);
    // An accept with empty fields, and each deny reason as its index.
    EXPECT_EQ(pt_base::hex_encode(*to_body(JoinReply{JoinReply::Accept{}})), "0000000000");
    // Index 1 marks a refusal and 5 is Banned. The accept above is index 0 followed by four zeros,
    // for its empty name, topic, certs and offers.
    EXPECT_EQ(pt_base::hex_encode(*to_body(JoinReply{DenyReason::Banned})), "0105");
    DmAck ack{.id = 300, .status = {DmStatus::WrongNumber{.last = 5}}};
    // ac02 is the id 300, 02 the index of WrongNumber and 05 its last number.
    EXPECT_EQ(pt_base::hex_encode(*to_body(ack)), "ac020205");
}

TEST(Msg, EveryBodyRoundTrips) {
    auto k = key_of(1);
    auto offer = sign::sign_value(k, sign::RecordKind::OfferBody,
                                  OfferBody{.room = room_of(1), .name = "a.txt", .size = 9});
    ASSERT_TRUE(offer);
    // Only the nick is compared for Hello; its other fields are pinned by the fixed encoding
    // above.
    EXPECT_EQ(round_trip(Hello{.version = 1, .features = 1, .nick = "ann"}).nick, "ann");
    JoinRequest jr{.room = room_of(2), .secret = {1, 2, 3}, .nick = "bob"};
    EXPECT_EQ(round_trip(jr), jr);
    // The same signed offer serves as a cert and as an offer. That works because decoding a reply
    // does not look at the kind of the signed records in it.
    JoinReply acc{
        JoinReply::Accept{.name = "n", .topic = "t", .certs = {*offer}, .offers = {*offer}}};
    EXPECT_EQ(round_trip(acc), acc);
    // Covers each valid reason, 0 to 5; the refusal test below takes 6, the first unknown one.
    for (std::uint8_t i = 0; i <= 5; ++i) {
        JoinReply deny{static_cast<DenyReason>(i)};
        EXPECT_EQ(round_trip(deny), deny);
    }
    ChatBody chat{
        .room = room_of(3), .clock = 1u << 20, .sent = 5, .kind = ChatKind::Topic, .text = "hi"};
    EXPECT_EQ(round_trip(chat), chat);
    LeaveNote leave{.room = room_of(4), .sent = 99};
    EXPECT_EQ(round_trip(leave), leave);
    OfferBody ob{.room = room_of(5),
                 .id = {9},
                 .name = "x",
                 .size = 1ull << 40,
                 .root = {7},
                 .offered_ms = 1};
    EXPECT_EQ(round_trip(ob), ob);
    FetchRequest fr{.room = room_of(6), .id = {1}, .ranges = {{0, 10}, {5, 7}}};
    EXPECT_EQ(round_trip(fr), fr);
    FetchFileRequest ff{.room = room_of(6), .share = {2}, .index = 70000, .ranges = {{1, 2}}};
    EXPECT_EQ(round_trip(ff), ff);
    FetchManifestRequest fm{.room = room_of(6),
                            .owner = k.public_key(),
                            .share = {3},
                            .manifest_root = {4},
                            .ranges = {{0, 1}}};
    EXPECT_EQ(round_trip(fm), fm);
    SetDigest sd{.entries = {{room_of(1), k.public_key(), 12}}};
    EXPECT_EQ(round_trip(sd), sd);
    AddrNote an{.member = k.public_key(), .seq = 3, .addrs = {"1.2.3.4:5"}};
    EXPECT_EQ(round_trip(an), an);
    // The recipient has to be a real public key, because decoding a private message refuses one
    // that is not a curve point.
    DmBody dm{.to = k.public_key(), .id = 1, .sent = 2, .kind = ChatKind::Action, .text = "x"};
    EXPECT_EQ(round_trip(dm), dm);
    for (DmStatus s : {DmStatus{DmStatus::Accepted{}}, DmStatus{DmRefusal::TooFast},
                       DmStatus{DmStatus::WrongNumber{.last = 77}}}) {
        DmAck a{.id = 4, .status = s};
        EXPECT_EQ(round_trip(a), a);
    }
}

TEST(Msg, DecodingRefusesBadIndexesKeysAndTrailingBytes) {
    struct Case {
        const char* name;
        // The decoders return different types, so each is wrapped to give a plain yes or the
        // error; only then can one table hold them all. The wrappers capture nothing, which lets
        // them convert to this pointer.
        ProtoResult<bool> (*decode)(ByteView);
        const char* hex;
    };
    auto join = [](ByteView b) -> ProtoResult<bool> {
        auto r = from_body<JoinReply>(b);
        return r ? ProtoResult<bool>(true) : fail(r.error());
    };
    auto ack = [](ByteView b) -> ProtoResult<bool> {
        auto r = from_body<DmAck>(b);
        return r ? ProtoResult<bool>(true) : fail(r.error());
    };
    auto hello = [](ByteView b) -> ProtoResult<bool> {
        auto r = from_body<Hello>(b);
        return r ? ProtoResult<bool>(true) : fail(r.error());
    };
    // Each index is the first one past its list. In 010103 the id is 1, the status index 1 means a
    // refusal, and 3 is one more than the last refusal code. In 0101 the length of the nick is
    // missing, while 010101ff has a nick of one byte that is not UTF-8.
    const Case cases[] = {
        {"join reply index 2", join, "02"},
        {"deny reason 6", join, "0106"},
        {"dm status 3", ack, "0103"},
        {"dm refusal 3", ack, "010103"},
        {"hello trailing byte", hello, "01010000"},
        {"hello not utf-8", hello, "010101ff"},
        {"hello short", hello, "0101"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(*pt_base::hex_decode(c.hex));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), ProtoError::decode()) << c.name;
    }
    // A chat kind of 3 inside a chat body.
    ChatBody chat{.text = "x"};
    Bytes b = *to_body(chat);
    b[16 + 2] = 3;  // room, clock 0, sent 0, then the kind
    EXPECT_FALSE(from_body<ChatBody>(b));
    // A private message whose recipient is not a curve point.
    DmBody dm{.to = key_of(2).public_key(), .id = 1, .text = "x"};
    Bytes d = *to_body(dm);
    std::array<std::uint8_t, 32> off{};
    // Tries low values until one is not a curve point. About half of all values are not, so this
    // ends quickly, and the assertion below covers the case where none was found.
    for (int y = 2; y < 256 && is_curve_point(off); ++y)
        off[0] = static_cast<std::uint8_t>(y);
    ASSERT_FALSE(is_curve_point(off));
    // One byte comes before the recipient, so its 32 bytes start at offset 1. The rest of the body
    // stays valid, which leaves the key as the only reason to refuse it.
    std::copy(off.begin(), off.end(), d.begin() + 1);
    EXPECT_EQ(from_body<DmBody>(d).error(), ProtoError::decode());
}

TEST(Msg, DmValidatorChecksInOrder) {
    const std::string ok = "hello";
    struct Case {
        const char* name;
        DmBody body;
        std::optional<ProtoError> want;
    };
    // Rows with two faults fix the order of the checks: the version comes before the text, and the
    // topic rule before the id. The text limit counts bytes and includes 4096. White space covers
    // more than ASCII, as U+3000 alone does not make a message. The recipient is left at its
    // default throughout, so validate() does not judge it.
    const Case cases[] = {
        {"valid", {.id = 1, .text = ok}, std::nullopt},
        {"version before text",
         {.version = 2, .id = 1, .text = ""},
         ProtoError::invalid("unsupported private message version")},
        {"4096 bytes", {.id = 1, .text = std::string(4096, 'a')}, std::nullopt},
        {"4097 bytes",
         {.id = 1, .text = std::string(4097, 'a')},
         ProtoError::too_large("private message text")},
        {"white space only",
         {.id = 1, .text = "  \n \r\n\t\u3000"},
         ProtoError::invalid("empty private message")},
        {"empty", {.id = 1, .text = ""}, ProtoError::invalid("empty private message")},
        {"topic",
         {.id = 1, .kind = ChatKind::Topic, .text = ok},
         ProtoError::invalid("a private message cannot be a topic")},
        {"id 0 last", {.id = 0, .text = ok}, ProtoError::invalid("private message id")},
        {"id 0 with topic",
         {.id = 0, .kind = ChatKind::Topic, .text = ok},
         ProtoError::invalid("a private message cannot be a topic")},
        {"action", {.id = 7, .kind = ChatKind::Action, .text = ok}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = c.body.validate();
        if (!c.want) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().debug_string();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.want) << c.name << ": " << r.error().debug_string();
        }
    }
}

TEST(Msg, RangeValidators) {
    const std::uint64_t size = 1000;
    // Each of the 64 ranges covers the whole file, 64000 bytes in all for a file of 1000. This is
    // accepted: the number of ranges is limited, but not their overlap or their sum.
    std::vector<ByteRange> many(64, ByteRange{0, size});
    // Each range is good by itself, so only the count of 65 can be refused.
    std::vector<ByteRange> too_many(65, ByteRange{0, 1});
    struct Case {
        const char* name;
        std::vector<ByteRange> ranges;
        std::optional<ProtoError> want;
    };
    // A range includes its start and excludes its end, so {0, 1000} is the whole file, {10, 10} is
    // empty and an end of 1001 is too far. A good first range does not excuse a bad second one.
    const Case cases[] = {
        {"none", {}, ProtoError::invalid("range count")},
        {"65", too_many, ProtoError::invalid("range count")},
        {"64", many, std::nullopt},
        {"empty range", {{10, 10}}, ProtoError::invalid("range out of bounds")},
        {"reversed", {{11, 10}}, ProtoError::invalid("range out of bounds")},
        {"past end", {{0, size + 1}}, ProtoError::invalid("range out of bounds")},
        {"whole", {{0, size}}, std::nullopt},
        {"overlap", {{0, 600}, {500, 1000}}, std::nullopt},
        {"second bad", {{0, 1}, {5, 5}}, ProtoError::invalid("range out of bounds")},
    };
    for (const auto& c : cases) {
        FetchRequest a{.ranges = c.ranges};
        FetchFileRequest b{.ranges = c.ranges};
        FetchManifestRequest m{.ranges = c.ranges};
        // The three request types have to follow the same rules and give the same errors, so each
        // row runs against all of them.
        for (auto r : {a.validate(size), b.validate(size), m.validate(size)}) {
            if (!c.want) {
                EXPECT_TRUE(r) << c.name;
            } else {
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error(), *c.want) << c.name;
            }
        }
    }
}

TEST(Msg, AddrNoteValidator) {
    std::string h100(100, 'h');
    struct Case {
        const char* name;
        std::vector<std::string> addrs;
        std::optional<ProtoError> want;
    };
    // Nine empty entries give the count error and not the entry error, so the count is checked
    // first. Eight entries of 100 bytes are the most allowed. Control characters are refused,
    // including DEL and U+0085, while other non-ASCII letters may appear in a host name.
    const Case cases[] = {
        {"nine bad entries", std::vector<std::string>(9, ""),
         ProtoError::too_large("address hints")},
        {"empty", {"a", ""}, ProtoError::invalid("address hint")},
        {"101 bytes", {std::string(101, 'x')}, ProtoError::invalid("address hint")},
        {"tab", {"1.2.3.4:5\t"}, ProtoError::invalid("address hint")},
        {"DEL", {"a\x7f"}, ProtoError::invalid("address hint")},
        {"U+0085", {"a\u0085b"}, ProtoError::invalid("address hint")},
        {"eight of 100", std::vector<std::string>(8, h100), std::nullopt},
        {"non-ASCII letters", {"relay.exämple.org:443"}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        AddrNote n{.addrs = c.addrs};
        auto r = n.validate();
        if (!c.want) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.want) << c.name;
        }
    }
}

TEST(Msg, AddrNoteMustBeSignedByItsMember) {
    auto a = key_of(1), b = key_of(50);
    AddrNote note{.member = a.public_key(), .seq = 1, .addrs = {"10.0.0.1:4000"}};
    auto good = sign::sign_value(a, sign::RecordKind::AddrNote, note);
    ASSERT_TRUE(good);
    EXPECT_EQ(*open_addr_note(*good), note);
    // The signature is good for member b, but the note describes a. Without this check a member
    // could publish addresses for someone else.
    auto forged = sign::sign_value(b, sign::RecordKind::AddrNote, note);
    EXPECT_EQ(
        open_addr_note(*forged).error(),
        ProtoError::not_authorised("an address note must be signed by the member it describes"));
    // The earlier signed value keeps its own body, so only the note signed next has the empty
    // address. It is signed by the right member, so its content must be what fails.
    note.addrs.push_back("");
    auto bad = sign::sign_value(a, sign::RecordKind::AddrNote, note);
    EXPECT_EQ(open_addr_note(*bad).error(), ProtoError::invalid("address hint"));

    // The limit is on the number of notes, and 100 still pass. The copies are identical, so
    // repeated notes are not refused at this point.
    std::vector<Signed> hundred(100, *good);
    EXPECT_EQ(decode_addr_notes(*to_body(hundred))->size(), 100u);
    hundred.push_back(*good);
    EXPECT_EQ(decode_addr_notes(*to_body(hundred)).error(),
              ProtoError::invalid("too many address notes in one message"));
}

TEST(Msg, ReceiverLimits) {
    EXPECT_TRUE((Hello{.nick = std::string(128, 'n')}.check_limits()));
    EXPECT_EQ(Hello{.nick = std::string(129, 'n')}.check_limits().error(),
              ProtoError::too_large("nick"));
    EXPECT_EQ(Hello{.version = 2}.check_limits().error(),
              ProtoError::invalid("unsupported protocol version"));

    SetDigest sd;
    // Only the number of entries matters here, so default entries are enough: 4096 pass and 4097
    // do not.
    sd.entries.resize(4096);
    EXPECT_TRUE(sd.check_limits());
    sd.entries.resize(4097);
    EXPECT_EQ(sd.check_limits().error(), ProtoError::too_large("digest"));

    // Fills each field right up to its limit: 256 and 1024 bytes of text, 2200 certs and 350
    // offers. Any single addition then goes over exactly one limit.
    JoinReply::Accept a;
    a.name = std::string(256, 'n');
    a.topic = std::string(1024, 't');
    a.certs.resize(2200);
    a.offers.resize(350);
    EXPECT_TRUE(JoinReply{a}.check_limits());
    struct Case {
        void (*spoil)(JoinReply::Accept&);
        ProtoError want;
    };
    const Case cases[] = {
        {[](JoinReply::Accept& x) { x.name += 'n'; }, ProtoError::too_large("room name")},
        {[](JoinReply::Accept& x) { x.topic += 't'; }, ProtoError::too_large("room topic")},
        {[](JoinReply::Accept& x) { x.certs.emplace_back(); }, ProtoError::too_large("room certs")},
        {[](JoinReply::Accept& x) { x.offers.emplace_back(); },
         ProtoError::too_large("room offers")},
    };
    for (const auto& c : cases) {
        // Works on a fresh copy, so what one case adds does not carry over into the next and hide
        // its error.
        JoinReply::Accept x = a;
        c.spoil(x);
        EXPECT_EQ(JoinReply{x}.check_limits().error(), c.want);
    }

    EXPECT_TRUE((ChatBody{.text = std::string(4096, 'c')}.check_limits()));
    EXPECT_EQ(ChatBody{.text = std::string(4097, 'c')}.check_limits().error(),
              ProtoError::too_large("chat text"));
    // The extra parentheses are needed because the preprocessor would split the macro argument at
    // the comma between the two fields; braces do not protect it. The size limit of 2^40 bytes is
    // itself allowed.
    EXPECT_TRUE((OfferBody{.name = std::string(1024, 'f'), .size = 1ull << 40}.check_limits()));
    EXPECT_EQ(OfferBody{.name = std::string(1025, 'f')}.check_limits().error(),
              ProtoError::too_large("file name"));
    EXPECT_EQ(OfferBody{.size = (1ull << 40) + 1}.check_limits().error(),
              ProtoError::too_large("file size"));
}

TEST(Msg, UserTexts) {
    EXPECT_EQ(deny_message(DenyReason::OwnerBusy),
              "the owner is busy right now, try again in a minute");
    // These texts are shown to users, so the full wording is compared, with the peer's name put in
    // at the start.
    EXPECT_EQ(dm_refusal_message(DmRefusal::NoSharedRoom, "ann"),
              "ann cannot receive private messages from you (you no longer share a room).");
    EXPECT_EQ(dm_refusal_message(DmRefusal::Invalid, "ann"),
              "ann's app could not accept that message.");
}

}  // namespace
}  // namespace pt_proto::msg
