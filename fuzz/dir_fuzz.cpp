// Directory traffic: requests (the server reads them from anyone), replies
// (the client reads them from a server) and the room records inside them.
#include "dir.hpp"
#include "fuzz.hpp"
#include "proto_check.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::dir;

// Requests and replies share this body but each has its own cap, and one cap applies to every
// decode and encode of a run. Decoding must come first, since only an accepted message has a value
// to compare.
template <typename T, ProtoResult<T> (*decode)(ByteView, std::size_t), std::size_t cap>
void message(pt_fuzz::ByteView in) {
    auto m = decode(ByteView(in.data(), in.size()), cap);
    if (!m)
        return;
    auto again = encode(*m, cap);
    if (!again)
        return;  // within the decoder's cap but not the encoder's: not ours to judge
    auto back = decode(*again, cap);
    PT_FUZZ_CHECK(back.has_value() && *back == *m);
    // Equal messages must also encode to equal bytes, measured against the first encoding and not
    // the input.
    PT_FUZZ_CHECK(encode(*back, cap).value() == *again);
}

// Takes the bare record body, without the signature that wraps it inside requests and replies.
void record(pt_fuzz::ByteView in) {
    pt_fuzz::body_round_trip<RoomRecord>(in);
    auto r = msg::from_body<RoomRecord>(ByteView(in.data(), in.size()));
    // Either verdict is fine, so the result is dropped; the call itself is what gets exercised.
    // The time is a constant, which keeps a given input's outcome the same on every run. It equals
    // the seed record's issued time, one day (86,400 seconds) before that record expires.
    if (r)
        (void)r->validate(1'800'000'000);
}

const std::vector<pt_fuzz::Choice> choices = {
    {message<DirRequest, decode_request, kRequestCap>},
    {message<DirReply, decode_reply, kReplyCap>},
    {record},
};

std::vector<pt_fuzz::Bytes> seeds() {
    sign::Seed seed{};
    seed[0] = 4;
    auto key = sign::SecretKey::from_seed(seed);
    RoomRecord rec{.name = "Book club",
                   .owner = key.public_key(),
                   .seq = 3,
                   .issued = 1'800'000'000,
                   .expires = 1'800'086'400,
                   .listed = true,
                   .topic = "novels",
                   .hints = {"192.0.2.1:4433"}};
    // Must come before signing, because the signature covers the encoded record, room included.
    rec.room.bytes.fill(6);
    auto signed_rec = *sign::sign_value(key, sign::RecordKind::RoomRecord, rec);
    std::vector<pt_fuzz::Bytes> out;
    for (const DirRequest& r : {DirRequest{RequestInfo{}}, DirRequest{RequestPut{signed_rec}},
                                DirRequest{RequestResolve{"book club"}},
                                DirRequest{RequestList{"bo", "book"}}, DirRequest{RequestRelay{}}})
        out.push_back(pt_fuzz::tagged(0, *encode(r, kRequestCap)));
    // The page reply lists the same signed record twice, so a listing with a duplicate entry is
    // among the starting inputs.
    for (const DirReply& r : {DirReply{ReplyInfo{.now_unix = 5, .records = 2}},
                              DirReply{ReplyStored{9}}, DirReply{ReplyRecord{signed_rec}},
                              DirReply{ReplyPage{{signed_rec, signed_rec}, std::string("next")}},
                              DirReply{ReplyErr{DirError::NameTaken}},
                              DirReply{ReplyRelay{std::string("https://relay.example.org/")}}})
        out.push_back(pt_fuzz::tagged(1, *encode(r, kReplyCap)));
    // Tag 2 goes to record, so this seed is the plain rec and not signed_rec.
    out.push_back(pt_fuzz::tagged(2, *msg::to_body(rec)));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "dir",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 1 << 20,
    .max_len = 66 << 10,
};
