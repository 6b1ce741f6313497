// Decoders of untrusted bytes from this library's message modules, fed
// forged counts and randomly damaged encodings, under the allocation probe:
// a forged length must never buy a large reservation.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "alloc_probe.hpp"
#include "dir.hpp"
#include "msg.hpp"
#include "share.hpp"
#include "ticket.hpp"

namespace pt_proto {
namespace {

using testing::largest_allocation;

// Builds a key from a counting seed: first, first + 1 and so on, wrapping at 256. The same
// argument gives the same key, so the samples signed with it do not depend on a random key.
sign::SecretKey key_of(std::uint8_t first) {
    sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return sign::SecretKey::from_seed(s);
}

// Three forgeries follow, each meant to be refused by a different check: a count larger than the
// input, a count over the entry limit, and a count nested inside an entry.
TEST(MsgsAlloc, ForgedManifestCountReservesNothingLarge) {
    // The probe sees allocations made through the library's containers.
    EXPECT_GE(largest_allocation([] {
                  // This reservation is a control. If the probe missed container allocations,
                  // largest would stay near zero and the upper bounds below would pass without
                  // proving anything.
                  std::vector<share::ManifestEntry> v;
                  v.reserve(100'000);
              }),
              100'000 * sizeof(share::ManifestEntry));

    Writer w;
    // The count claims a million entries, but the whole input is then only ten bytes long.
    // Reserving for the claimed count would far exceed the 4096-byte bound.
    w.len(1'000'000);
    Bytes forged = std::move(w).take();
    forged.resize(10, 0x01);
    bool failed = false;
    std::size_t largest =
        largest_allocation([&] { failed = !share::Manifest::decode(forged).has_value(); });
    EXPECT_TRUE(failed);
    EXPECT_LT(largest, 4096u);

    // A count the input could hold, far over the limit, stops at once.
    Writer w2;
    // Five million is less than the six million bytes supplied, so comparing the count with the
    // bytes left would let it through. The refusal has to come from the entry limit.
    w2.len(5'000'000);
    Bytes big = std::move(w2).take();
    big.resize(6'000'000, 0x01);
    largest = largest_allocation([&] { failed = !share::Manifest::decode(big).has_value(); });
    EXPECT_TRUE(failed);
    EXPECT_LT(largest, 4096u);

    // A forged component count inside an entry.
    Bytes deep{0x01, 0xFF, 0xFF, 0x03, 0x01, 'a'};
    largest = largest_allocation([&] { failed = !share::Manifest::decode(deep).has_value(); });
    EXPECT_TRUE(failed);
    EXPECT_LT(largest, 4096u);
}

// The hostile list at the limits: 100,000 entries of 32 one-byte parts,
// 9.8 MB encoded. Decoding once held a string per part, then every path
// joined and a set of them: about 143 MB for a list any peer can send.
TEST(MsgsAlloc, HostileFileListDecodesInBoundedHeap) {
    share::Manifest m;
    m.entries.resize(share::kMaxEntries);
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
        auto& e = m.entries[i];
        // Distinct paths in order: the entry number in base 62, 32 digits.
        std::size_t n = i;
        // Digits are filled from the right and the loop stops once n is zero, so the untouched
        // places keep their '0'. Entry 62 ends in "10" and entry 3843 in "zz". The symbols are in
        // ASCII order, so paths compared byte by byte rise with i.
        std::string digits(share::kMaxDepth, '0');
        for (std::size_t d = digits.size(); d-- > 0 && n;) {
            const char* sym = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
            digits[d] = sym[n % 62];
            n /= 62;
        }
        // Each digit becomes a path component of its own, which gives the maximum depth with the
        // shortest parts and so the most strings per encoded byte.
        for (char c : digits)
            e.path.emplace_back(std::string_view(&c, 1));
        e.size = 1;
    }
    Bytes body = *m.encode();
    // The limit on peak heap is a multiple of this size, so the size is pinned down first.
    ASSERT_GT(body.size(), 9'500'000u);
    bool ok = false;
    // The decoded manifest lives and dies inside the lambda, so its own storage counts towards the
    // peak. Only the verdict is carried out, through ok.
    std::size_t peak = testing::peak_heap([&] {
        auto back = share::Manifest::decode(body);
        ok = back.has_value() && back->entries.size() == share::kMaxEntries;
    });
    EXPECT_TRUE(ok);
    // The decoded list itself: its entries and one small block per path.
    EXPECT_LT(peak, 2 * body.size()) << "peak heap " << peak << " for " << body.size() << " bytes";
    std::printf("hostile file list: %zu bytes, peak heap %zu bytes while decoding\n", body.size(),
                peak);
}

// One valid encoding with the decoder that accepts it. The decoder is a plain function pointer,
// which both captureless lambdas and instances of body_decodes convert to, and it reports just
// whether the bytes were accepted.
struct Sample {
    const char* name;
    Bytes bytes;
    bool (*decode)(ByteView);
};

template <typename T>
bool body_decodes(ByteView b) {
    return msg::from_body<T>(b).has_value();
}

std::vector<Sample> samples() {
    auto k = key_of(1);
    room::RoomId room;
    room.bytes.fill(2);
    std::vector<Sample> out;
    share::Manifest m;
    // Twenty files spread over four directories: i / 5 puts f0 to f4 in dir0 and f15 to f19 in
    // dir3.
    for (int i = 0; i < 20; ++i)
        m.entries.push_back({.path = {"dir" + std::to_string(i / 5), "f" + std::to_string(i)},
                             .size = static_cast<std::uint64_t>(i)});
    std::sort(m.entries.begin(), m.entries.end(),
              [](const auto& a, const auto& b) { return share::path_less(a.path, b.path); });
    out.push_back({"manifest", *m.encode(),
                   [](ByteView b) { return share::Manifest::decode(b).has_value(); }});
    share::ShareSet set{.room = room,
                        .owner = k.public_key(),
                        .seq = 9,
                        .nick = "ann",
                        .addrs = {"10.0.0.1:1"},
                        .shares = {share::ShareHeader{
                            .room = room, .name = "s", .count = 20, .manifest_size = 900}}};
    out.push_back({"share set", *msg::to_body(set), body_decodes<share::ShareSet>});
    // One signed offer fills both cert slots and the offer slot of the reply below. The undamaged
    // reply must decode, so its decoder has to take the envelopes without judging which record
    // kind they hold.
    auto offer = *sign::sign_value(k, sign::RecordKind::OfferBody,
                                   msg::OfferBody{.room = room, .name = "x", .size = 3});
    msg::JoinReply accept{
        msg::JoinAccept{.name = "r", .topic = "t", .certs = {offer, offer}, .offers = {offer}}};
    out.push_back({"join reply", *msg::to_body(accept), body_decodes<msg::JoinReply>});
    out.push_back({"fetch manifest",
                   *msg::to_body(msg::FetchManifestRequest{
                       .room = room, .owner = k.public_key(), .ranges = {{0, 5}, {7, 9}}}),
                   body_decodes<msg::FetchManifestRequest>});
    out.push_back({"set digest",
                   *msg::to_body(msg::SetDigest{.entries = {{room, k.public_key(), 4}}}),
                   body_decodes<msg::SetDigest>});
    out.push_back({"dm", *msg::to_body(msg::DmBody{.to = k.public_key(), .id = 3, .text = "hé"}),
                   body_decodes<msg::DmBody>});
    out.push_back({"dm ack",
                   *msg::to_body(msg::DmAck{.id = 3, .status = {msg::DmRefusal::TooFast}}),
                   body_decodes<msg::DmAck>});
    // The room record is signed once and reused in the page reply, the put request and the bare
    // record sample.
    dir::RoomRecord rec{.name = "family",
                        .room = room,
                        .owner = k.public_key(),
                        .issued = 5,
                        .expires = 6,
                        .listed = true,
                        .topic = "t",
                        .hints = {"h"}};
    auto signed_rec = *sign::sign_value(k, sign::RecordKind::RoomRecord, rec);
    out.push_back(
        {"dir reply",
         *dir::encode(dir::DirReply{dir::DirReply::Page{.entries = {signed_rec}, .next = "family"}},
                      dir::kReplyCap),
         [](ByteView b) { return dir::decode_reply(b, dir::kReplyCap).has_value(); }});
    out.push_back(
        {"dir request",
         *dir::encode(dir::DirRequest{dir::DirRequest::Put{signed_rec}}, dir::kRequestCap),
         [](ByteView b) { return dir::decode_request(b, dir::kRequestCap).has_value(); }});
    // Goes a step past decoding: the envelope is parsed, and only if that works is the record
    // opened. The 5 passed in equals issued and is below expires, so the undamaged record opens.
    out.push_back({"room record", *msg::to_body(signed_rec), [](ByteView b) {
                       auto env = msg::from_body<sign::Signed>(b);
                       return env && dir::open_record(*env, 5).has_value();
                   }});
    ticket::Ticket t{.room = room, .peer = k.public_key(), .expires = 7, .hints = {"a:1"}};
    std::string code = *t.encode();
    // A ticket travels as text, so its characters are copied into bytes for the damage loop and
    // viewed as text again to decode. The view carries its length, so zero bytes put in by damage
    // do not shorten it.
    out.push_back({"ticket text", Bytes(code.begin(), code.end()), [](ByteView b) {
                       std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
                       return ticket::Ticket::decode(s).has_value();
                   }});
    return out;
}

TEST(MsgsAlloc, DamagedEncodingsNeverCrashOrOverReserve) {
    // A fixed seed makes the damage repeatable. The generator runs on across samples, so adding or
    // reordering samples changes the damage that later ones receive.
    std::mt19937 rng(20261217);
    for (const Sample& s : samples()) {
        // If the undamaged bytes were refused, the rounds below would test little beyond that
        // early refusal.
        ASSERT_TRUE(s.decode(s.bytes)) << s.name;
        for (int round = 0; round < 3000; ++round) {
            Bytes b = s.bytes;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // Truncation at offset 0 can empty the buffer, and the modulo by b.size() would then
            // divide by zero, so the edits stop there.
            for (int e = 0; e < edits && !b.empty(); ++e) {
                const std::size_t at = rng() % b.size();
                switch (rng() % 4) {
                    case 0:
                        b[at] = static_cast<std::uint8_t>(rng());
                        break;
                    case 1:
                        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                        break;
                    // Keeps the first at bytes, so at least one is lost and lengths written
                    // earlier may now promise more than remains.
                    case 2:
                        b.resize(at);
                        break;
                    // An inserted byte shifts all that follows, so later fields are read from the
                    // wrong offsets.
                    default:
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint8_t>(rng()));
                        break;
                }
            }
            // The verdict is ignored because some damage still leaves a valid value. What counts
            // is returning at all and the largest single allocation: a 100-byte input may cause
            // one just under 66,336 bytes.
            std::size_t largest = largest_allocation([&] { (void)s.decode(b); });
            // Room for the decoded value itself, never for a forged length.
            ASSERT_LT(largest, 64 * 1024 + 8 * b.size())
                << s.name << " round " << round << " seed 20261217";
        }
    }
}

}  // namespace
}  // namespace pt_proto
