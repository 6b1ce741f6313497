// RoomState: the history floor, which lets a room forget the records of
// people who are out without letting any of them back in.
//
// What a state keeps once the owner has set a floor F (the epoch of its
// removal of the floor key):
// - the floor record itself, which only ever rises (the newest removal per
//   key is the one held, so an older floor sent again is ignored);
// - certificates dated at F or later: every member's, since the owner signs
//   one at F for each member together with the floor;
// - owner removals dated after F, and every other kind of record: bans,
//   admin roles, admin removals and bans, transfers.
// What it drops: certificates dated below F and owner removals dated at or
// below F. A dropped certificate admits nobody (the floor says so). A
// dropped removal could only outweigh certificates dated below it, which
// are below F too, and end an admin role granted before it, which the owner
// ends outright at F with the floor. So a record that comes again after it
// was dropped (an old certificate of someone who left, replayed by anyone)
// admits nobody and is ignored: the state, and its hash, depend only on the
// records held, as before.
#include <sodium.h>

#include "blake3.hpp"
#include "domains.hpp"
#include "room_state_view.hpp"

namespace pt_proto::room {

PeerKey history_floor_key(const RoomId& room) {
    const pt_hash::Key uniform = pt_hash::derive_key(domains::kHistoryFloorContext, room.bytes);
    pt_proto::detail::ensure_sodium();
    PeerKey key;
    // A point made from hashed bytes: its discrete logarithm, the secret
    // key, is known to nobody.
    crypto_core_ed25519_from_uniform(key.bytes.data(), uniform.data());
    return key;
}

std::uint64_t RoomState::history_floor() const {
    auto it = owner_revocations_.find(floor_key_);
    return it == owner_revocations_.end() ? 0 : it->second.epoch;
}

std::size_t RoomState::history_size() const {
    detail::View v(*this);
    std::size_t n = owner_revocations_.size() - (owner_revocations_.contains(floor_key_) ? 1 : 0);
    for (const auto& [k, e] : member_certs_)
        if (!v.is_member(k))
            ++n;
    return n;
}

bool RoomState::folded_by_floor(const PeerKey& key, std::uint64_t epoch) const {
    const std::uint64_t floor = history_floor();
    return floor != 0 && epoch <= floor && key != floor_key_;
}

void RoomState::prune_history() {
    const std::uint64_t floor = history_floor();
    if (floor == 0)
        return;
    std::erase_if(member_certs_, [&](const auto& e) { return e.second.epoch < floor; });
    std::erase_if(owner_revocations_,
                  [&](const auto& e) { return folded_by_floor(e.first, e.second.epoch); });
}

ProtoResult<std::vector<Signed>> history_compaction(const RoomState& state,
                                                    const sign::SecretKey& key) {
    const std::uint64_t floor = state.removal_epoch() + 1;
    const RoomId& room = state.room();
    std::vector<Signed> out;
    auto marker = make_revoke(key, room, history_floor_key(room), floor);
    if (!marker)
        return fail(marker.error());
    out.push_back(std::move(*marker));
    // A removal also ends an admin role granted before it (or a former
    // owner's standing one): the removals go, so the roles they ended are
    // ended outright, at the floor, which no older grant outweighs.
    for (const auto& [k, rev] : state.owner_revocations()) {
        auto grant = state.effective_admin_grant(k);
        if (!grant || !grant->granted || grant->epoch >= rev.epoch)
            continue;
        auto ended = make_admin_role(key, room, k, floor, false);
        if (!ended)
            return fail(ended.error());
        out.push_back(std::move(*ended));
    }
    const PeerKey owner = state.owner();
    for (const PeerKey& m : state.members()) {
        if (m == owner)
            continue;
        auto cert = make_cert(key, room, m, floor);
        if (!cert)
            return fail(cert.error());
        out.push_back(std::move(*cert));
    }
    return out;
}

}  // namespace pt_proto::room
