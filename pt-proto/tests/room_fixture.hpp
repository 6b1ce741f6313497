// Keys and signed membership records for the room tests: people are numbered
// keys, records are made at chosen epochs and come back ready to apply.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "room_state.hpp"

namespace pt_proto::room::testing {

inline sign::SecretKey person(std::uint8_t n) {
    sign::Seed s{};
    s.fill(n);
    s[0] = 0xA5;  // keep seeds away from other test files' patterns
    return sign::SecretKey::from_seed(s);
}

inline RoomId room_id(std::uint8_t n = 1) {
    RoomId r;
    r.bytes.fill(n);
    return r;
}

template <typename T>
T must(ProtoResult<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug_string());
    return r ? std::move(*r) : T{};
}

// Records about room_id(1) unless a room is given.
struct Maker {
    RoomId room = room_id();

    Signed cert(const sign::SecretKey& by, const PeerKey& m, std::uint64_t e) const {
        return must(make_cert(by, room, m, e));
    }
    Signed revoke(const sign::SecretKey& by, const PeerKey& m, std::uint64_t e) const {
        return must(make_revoke(by, room, m, e));
    }
    Signed role(const sign::SecretKey& by, const PeerKey& a, std::uint64_t e,
                bool granted = true) const {
        return must(make_admin_role(by, room, a, e, granted));
    }
    Signed ban(const sign::SecretKey& by, const PeerKey& t, std::uint64_t e,
               bool banned = true) const {
        return must(make_ban(by, room, t, e, banned));
    }
    Signed admin_revoke(const sign::SecretKey& by, const PeerKey& t, std::uint64_t e,
                        const Signed& proof) const {
        return must(make_admin_revoke(by, room, t, e, proof));
    }
    Signed admin_ban(const sign::SecretKey& by, const PeerKey& t, std::uint64_t e, bool banned,
                     const Signed& proof) const {
        return must(make_admin_ban(by, room, t, e, banned, proof));
    }
    Signed transfer(const sign::SecretKey& by, const PeerKey& to, std::uint64_t seq,
                    std::uint64_t e, std::optional<Signed> proof = std::nullopt) const {
        return must(make_owner_transfer(by, room, to, seq, e, proof));
    }
};

inline std::string describe(const ProtoResult<bool>& r) {
    if (!r)
        return r.error().debug_string();
    return *r ? "true" : "false";
}

// Expectation on an apply result: "true", "false", or the error's debug text.
#define EXPECT_APPLY(expr, want) EXPECT_EQ(::pt_proto::room::testing::describe(expr), want)

}  // namespace pt_proto::room::testing
