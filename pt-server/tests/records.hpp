// Signed room records for the server's tests.
#pragma once

#include <cstdint>
#include <string>

#include "dir.hpp"
#include "sign.hpp"

namespace pt_server::testing {

// Seed byte i is n * 7 + i cut to 8 bits, so key_of(2) starts from 14, 15, 16. Two different n
// give different seeds, since multiplying by 7 is one-to-one modulo 256.
inline pt_proto::sign::SecretKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(n * 7 + i);
    return pt_proto::sign::SecretKey::from_seed(s);
}

inline constexpr std::uint64_t kNow = 1'800'000'000;

struct Rec {
    std::string name = "Family-Photos";
    std::uint8_t room = 1;
    std::uint64_t seq = 1;
    std::uint64_t issued = kNow;
    // An hour after kNow, not after `issued`: changing `issued` alone leaves this end where it is.
    std::uint64_t expires = kNow + 3600;
    bool listed = true;
    std::string topic{};
};

// The owner comes from `k`, so signing the result with another key gives a record its owner did
// not sign.
inline pt_proto::dir::RoomRecord room_record(const pt_proto::sign::SecretKey& k, const Rec& r) {
    pt_proto::dir::RoomRecord rec;
    rec.name = r.name;
    rec.room.bytes.fill(r.room);
    rec.owner = k.public_key();
    rec.seq = r.seq;
    rec.issued = r.issued;
    rec.expires = r.expires;
    rec.listed = r.listed;
    rec.topic = r.topic;
    return rec;
}

inline pt_proto::dir::Signed sign_record(const pt_proto::sign::SecretKey& k,
                                         const pt_proto::dir::RoomRecord& rec) {
    auto s = pt_proto::sign::sign_value(k, pt_proto::sign::RecordKind::RoomRecord, rec);
    // A value that cannot be signed ends the test program, so callers need no check.
    if (!s)
        std::abort();
    return *s;
}

inline pt_proto::dir::Signed signed_record(const pt_proto::sign::SecretKey& k, const Rec& r) {
    return sign_record(k, room_record(k, r));
}

}  // namespace pt_server::testing
