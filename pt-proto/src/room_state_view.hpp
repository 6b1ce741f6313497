// Internal to the room state: the valid ownership chain of one state,
// walked once, and the role notions that rest on it. A View borrows the
// state and must not outlive it or see it change.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "room_state.hpp"

namespace pt_proto::room::detail {

bool term_contains(const OwnerTerm& t, std::uint64_t epoch);

// The owner terms of RoomState::terms(), oldest first, walked without
// building the list (the rules ask for them on every record): f(term) for
// each until f returns true; true when it did.
template <typename F>
bool any_term(const RoomState& s, F&& f) {
    OwnerTerm cur{s.founder(), 0, std::nullopt};
    std::uint64_t seq = 1;
    for (auto it = s.transfers().begin(); it != s.transfers().end() && it->first == seq;
         ++it, ++seq) {
        const OwnerTransfer& t = it->second.transfer;
        if (t.from != cur.owner || t.epoch <= cur.start)
            break;
        cur.end = t.epoch;
        if (f(cur))
            return true;
        cur = OwnerTerm{t.to, t.epoch, std::nullopt};
    }
    return f(cur);
}

// terms().back(): the current owner's term.
inline OwnerTerm last_term(const RoomState& s) {
    OwnerTerm last;
    any_term(s, [&](const OwnerTerm& t) {
        last = t;
        return false;
    });
    return last;
}

// A former owner's last hand-over on the valid chain.
struct Handover {
    std::uint64_t epoch = 0;
    const Signed* record = nullptr;
};

template <typename Map, typename Key>
const typename Map::mapped_type* find(const Map& m, const Key& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

class View {
  public:
    explicit View(const RoomState& s);

    const PeerKey& owner() const { return owner_; }
    // Transfers on the valid chain (seq 1 to this, no epoch test).
    std::uint64_t chain_length() const { return chain_.size(); }
    const Handover* handover(const PeerKey& key) const;
    std::vector<PeerKey> former_owners() const;

    std::optional<std::uint64_t> effective_cert_epoch(const PeerKey& key) const;
    std::optional<AdminGrant> effective_admin_grant(const PeerKey& key) const;
    bool is_owner_admitted(const PeerKey& key) const;
    std::optional<std::uint64_t> active_admin_epoch(const PeerKey& key) const;
    bool is_authoritative(const PeerKey& admin, std::uint64_t authority_epoch) const;
    std::optional<LatestAdminBan> latest_admin_ban(const PeerKey& key) const;
    std::optional<AdminRemoval> max_admin_removal(const PeerKey& key) const;
    bool is_owner_banned(const PeerKey& key) const;
    bool is_banned(const PeerKey& key) const;
    bool is_member(const PeerKey& key) const;

    // The member count, with (when `extra` is given) a certificate for
    // `*extra` at `epoch` taken into account.
    std::size_t admitted_count_with(const PeerKey* extra, std::uint64_t epoch) const;

  private:
    // Whether the owner's revocation and ban leave `key` admitted, were it
    // certified at `cert_epoch` (its hand-over already counted in).
    bool admitted_at(const PeerKey& key, std::uint64_t cert_epoch) const;

    const RoomState& s_;
    std::uint64_t floor_;  // s_.history_floor()
    PeerKey owner_;
    std::vector<const TransferEntry*> chain_;
    std::map<PeerKey, Handover> handovers_;
};

}  // namespace pt_proto::room::detail
