// The people of the fuzz targets that play a node's peers: four fixed keys
// (the owner of a room, an admin, a member, a stranger), the ids of the two
// rooms of the node's world (node_fuzz.hpp), and the re-signing of records,
// so that a share of the mutants gets past the signature check to the checks
// behind it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz.hpp"
#include "msg.hpp"
#include "room_id.hpp"
#include "sign.hpp"
#include "ticket.hpp"

namespace pt_fuzz::node {

using pt_proto::PeerKey;
using pt_proto::room::RoomId;
using pt_proto::sign::SecretKey;
using pt_proto::sign::Signed;

inline SecretKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return SecretKey::from_seed(seed);
}

// The people besides this node, in the order a control byte picks them.
enum class Who : std::uint8_t { owner, admin, member, stranger };
inline constexpr std::size_t kPeople = 4;

inline const SecretKey& person(Who who) {
    static const std::array<SecretKey, kPeople> keys = {key_of(3), key_of(4), key_of(5), key_of(6)};
    return keys[static_cast<std::size_t>(who)];
}
inline const SecretKey& person(std::size_t i) {
    return person(static_cast<Who>(i % kPeople));
}
inline PeerKey key(Who who) {
    return person(who).public_key();
}

inline const RoomId kTheirs{{0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,
                             0x21, 0x21, 0x21, 0x21}};
inline const RoomId kOurs{{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                           0x22, 0x22, 0x22, 0x22}};
inline const pt_proto::ticket::Secret kInviteSecret{
    {0x5e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
inline const std::array<std::uint8_t, 16> kKnock{
    {0x6b, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

// Signs the record again as `by`: its signer, its signature and the bytes of
// its body that must name the signer (a share set's owner, a heartbeat's or
// an address note's member), so that a mutant gets past the signature to
// the checks behind it. A body too long to sign is left as it was.
inline Signed resign(Signed s, const SecretKey& by) {
    namespace sign = pt_proto::sign;
    const auto pub = by.public_key();
    auto name_signer_at = [&](std::size_t at) {
        if (s.body.size() >= at + pub.bytes.size())
            std::copy(pub.bytes.begin(), pub.bytes.end(), s.body.begin() + at);
    };
    if (s.kind == sign::kind_of(sign::RecordKind::ShareSet) ||
        s.kind == sign::kind_of(sign::RecordKind::Alive))
        name_signer_at(16);  // after the room id
    else if (s.kind == sign::kind_of(sign::RecordKind::AddrNote))
        name_signer_at(0);
    auto again = sign::sign_bytes(by, s.kind, s.body);
    return again ? std::move(*again) : std::move(s);
}

// Whether one of the records was signed by `who`'s key and verifies.
inline bool signed_by(std::span<const Signed> records, const PeerKey& who) {
    for (const auto& r : records)
        if (r.signer == who && r.verify())
            return true;
    return false;
}

// The records a frame body carries at its top: one, a list, or none.
inline std::vector<Signed> records_in(pt_fuzz::ByteView body) {
    const pt_proto::ByteView b(body.data(), body.size());
    if (auto one = pt_proto::msg::from_body<Signed>(b))
        return {std::move(*one)};
    if (auto many = pt_proto::msg::from_body<std::vector<Signed>>(b))
        return std::move(*many);
    return {};
}

}  // namespace pt_fuzz::node
