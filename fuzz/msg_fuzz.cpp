// Peer message bodies, and the compact reader's general forms (lists,
// optionals, strings, nested lists): the first byte picks the type.
#include <optional>

#include "fuzz.hpp"
#include "msg.hpp"
#include "proto_check.hpp"
#include "sign.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::msg;
using Strings = std::vector<std::optional<std::string>>;
using Nested = std::vector<std::vector<std::uint64_t>>;

// Binds the round-trip check to one body type, so that types with no common base can sit in one
// table.
template <typename T>
pt_fuzz::Choice choice() {
    return {pt_fuzz::body_round_trip<T>};
}

// An entry's position is its tag. seeds() writes these positions by hand, so tag 10 must stay
// SetDigest and tag 16 Nested. A type inserted in the middle shifts all that follow it, and their
// seeds would then reach another type's reader; one added at the end disturbs nothing.
const std::vector<pt_fuzz::Choice> choices = {
    choice<Hello>(),
    choice<JoinRequest>(),
    choice<JoinReply>(),
    choice<ChatBody>(),
    choice<LeaveNote>(),
    choice<RoomDigest>(),
    choice<OfferBody>(),
    choice<FetchRequest>(),
    choice<FetchFileRequest>(),
    choice<FetchManifestRequest>(),
    choice<SetDigest>(),
    choice<AddrNote>(),
    choice<DmBody>(),
    choice<DmAck>(),
    choice<std::vector<sign::Signed>>(),
    choice<Strings>(),
    choice<Nested>(),
};

// `tag` must be the position of T in choices; the compiler does not tie the two together. The
// result of to_body is dereferenced without a test, so `v` has to be a value that encodes.
template <typename T>
void add(std::vector<pt_fuzz::Bytes>& out, std::uint8_t tag, const T& v) {
    out.push_back(pt_fuzz::tagged(tag, *to_body(v)));
}

std::vector<pt_fuzz::Bytes> seeds() {
    // Fixed seed bytes give the same key on each run.
    sign::Seed seed{};
    seed[0] = 7;
    auto key = sign::SecretKey::from_seed(seed);
    RoomId room;
    room.bytes.fill(3);
    auto offer = *sign::sign_value(key, sign::RecordKind::OfferBody,
                                   OfferBody{.room = room, .name = "x", .size = 3});
    std::vector<pt_fuzz::Bytes> out;
    add(out, 0, Hello{.nick = "ann"});
    add(out, 1, JoinRequest{.room = room, .nick = "bob"});
    // Tag 2 is seeded twice, once for each form of reply: an acceptance with a signed record in
    // both lists, then a refusal that holds just a reason.
    add(out, 2,
        JoinReply{JoinAccept{.name = "r", .topic = "t", .certs = {offer}, .offers = {offer}}});
    add(out, 2, JoinReply{DenyReason::RoomFull});
    add(out, 3, ChatBody{.room = room, .clock = 5, .sent = 99, .text = "h\u00e9llo"});
    add(out, 4, LeaveNote{.room = room, .sent = 1});
    add(out, 5, RoomDigest{.room = room});
    add(out, 6, OfferBody{.room = room, .name = "file.txt", .size = 1 << 20});
    add(out, 7, FetchRequest{.room = room, .ranges = {{0, 5}, {7, 9}}});
    add(out, 8, FetchFileRequest{.room = room, .index = 3, .ranges = {{0, 100}}});
    add(out, 9, FetchManifestRequest{.room = room, .owner = key.public_key(), .ranges = {{0, 1}}});
    add(out, 10, SetDigest{.entries = {{.room = room, .sharer = key.public_key(), .seq = 4}}});
    add(out, 11, AddrNote{.member = key.public_key(), .seq = 2, .addrs = {"192.0.2.1:4433"}});
    add(out, 12, DmBody{.to = key.public_key(), .id = 1, .sent = 2, .text = "hi"});
    add(out, 13, DmAck{.id = 4, .status = {DmStatus::WrongNumber{3}}});
    add(out, 14, std::vector<sign::Signed>{offer, offer});
    // An absent string and an empty one are different values, so both appear.
    add(out, 15, Strings{std::string("h\u00e9llo"), std::nullopt, std::string("")});
    // An empty inner list sits between filled ones, and the last holds the largest 64-bit number.
    add(out, 16, Nested{{1, 2}, {}, {UINT64_MAX}});
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "msg",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 4 << 20,
    .max_len = 64 << 10,
};
