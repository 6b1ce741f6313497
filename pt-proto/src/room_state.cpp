// RoomState: owner terms and the read-only role, membership and permission
// queries. Every answer is derived from the maps on each call.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "room_state_view.hpp"

namespace pt_proto::room {

// Takes the first sizeof(size_t) bytes as they stand. A Digest is BLAKE3 output, so those bytes
// are already evenly spread and need no further mixing. memcpy avoids an unaligned read. The value
// depends on the machine's byte order, so it suits in-memory tables only.
std::size_t DigestHash::operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

RoomState::RoomState(const RoomId& room, const PeerKey& founder)
    : room_(room), founder_(founder), floor_key_(history_floor_key(room)) {}

// ---- owner terms ----

std::vector<OwnerTerm> RoomState::terms() const {
    // Terms are half-open and join without gaps. With founder F, a transfer F to A at epoch 10 and
    // A to B at 25, the result is F [0,10), A [10,25) and B from 25 with no end. With no transfers
    // the founder's term is the only one.
    std::vector<OwnerTerm> out;
    out.push_back(OwnerTerm{founder_, 0, std::nullopt});
    for (std::uint64_t seq = 1;; ++seq) {
        auto it = transfers_.find(seq);
        if (it == transfers_.end())
            break;
        const OwnerTransfer& t = it->second.transfer;
        OwnerTerm& last = out.back();
        // The strict comparison keeps every closed term at least one epoch long. A hand-over dated
        // at the start of the giver's own term ends the walk, and so does one from a key that is
        // not the last owner; later links are then not looked at.
        if (t.from != last.owner || t.epoch <= last.start)
            break;
        // Must come before the push_back, which may reallocate `out` and leave `last` dangling.
        last.end = t.epoch;
        out.push_back(OwnerTerm{t.to, t.epoch, std::nullopt});
    }
    return out;
}

namespace detail {

// The end is excluded: with a hand-over at epoch 10, epoch 9 belongs to the giver and epoch 10 to
// the receiver, so no epoch falls into two successive terms.
bool term_contains(const OwnerTerm& t, std::uint64_t epoch) {
    return t.start <= epoch && (!t.end || *t.end > epoch);
}

}  // namespace detail

// A key that owned the room more than once has several terms, and one containing `epoch` is
// enough. A former owner therefore stays valid for epochs inside its own terms after handing over.
bool RoomState::signer_valid_at(const PeerKey& key, std::uint64_t epoch) const {
    return detail::any_term(*this, [&](const OwnerTerm& t) {
        return t.owner == key && detail::term_contains(t, epoch);
    });
}

std::uint64_t RoomState::transfer_seq() const {
    return detail::View(*this).chain_length();
}

// ---- View: the valid chain, computed once per query ----

namespace detail {

// One pass builds the chain, each giver's hand-over and the present owner together. The view keeps
// pointers to the state's own entries, so it may be used only while the state is unchanged.
View::View(const RoomState& s) : s_(s), floor_(s.history_floor()), owner_(s.founder()) {
    const auto& transfers = s.transfers();
    // Seq 1, 2, ... in map order, up to the first gap.
    std::uint64_t seq = 1;
    // With seqs 1, 2 and 4 held, the chain ends after 2, and the entry at 4 has no effect on any
    // answer until 3 arrives.
    for (auto it = transfers.begin(); it != transfers.end() && it->first == seq; ++it, ++seq) {
        // `owner_` is the running owner here, starting at the founder. A link given by anyone else
        // ends the chain, even if later seqs follow without a gap.
        if (it->second.transfer.from != owner_)
            break;
        const TransferEntry& e = it->second;
        chain_.push_back(&e);
        // Later links overwrite: the hand-over is the last one in chain order.
        handovers_[e.transfer.from] = Handover{e.transfer.epoch, &e.record};
        // Ownership can come back: after A to B at 10 and B to A at 20, A is the owner and still
        // has a hand-over at 10. That is why the queries test for the owner before anything else.
        owner_ = e.transfer.to;
    }
}

const Handover* View::handover(const PeerKey& key) const {
    auto it = handovers_.find(key);
    return it == handovers_.end() ? nullptr : &it->second;
}

// Handing the room over counts as being certified at that epoch, and the later of the two dates
// holds. A certificate at 5 and a hand-over at 12 give 12; a certificate at 15 gives 15; a key
// with neither gives nothing.
std::optional<std::uint64_t> View::effective_cert_epoch(const PeerKey& key) const {
    const Handover* h = handover(key);
    auto it = s_.member_certs().find(key);
    if (it != s_.member_certs().end()) {
        std::uint64_t e = it->second.epoch;
        if (h && h->epoch > e)
            e = h->epoch;
        return e;
    }
    if (h)
        return h->epoch;
    return std::nullopt;
}

// Handing over also counts as being appointed. A role at 5 with a hand-over at 12 yields a grant
// at 12 backed by the transfer record, while a withdrawal at 12 or later replaces it. Epoch and
// record come from the same source, so the record proves the epoch returned.
std::optional<AdminGrant> View::effective_admin_grant(const PeerKey& key) const {
    const Handover* h = handover(key);
    auto it = s_.admin_roles().find(key);
    if (it != s_.admin_roles().end()) {
        const AdminRoleEntry& e = it->second;
        if (!h || e.epoch >= h->epoch)
            return AdminGrant{e.epoch, e.granted, &e.record};
    }
    if (h)
        return AdminGrant{h->epoch, true, h->record};
    return std::nullopt;
}

// Considers only the owner's records and the transfers; removals and bans by admins are added in
// is_member. The owner needs no certificate.
bool View::is_owner_admitted(const PeerKey& key) const {
    if (key == owner_)
        return true;
    auto c = effective_cert_epoch(key);
    return c && admitted_at(key, *c);
}

namespace {

// Whether the owner's ban and revocation of a key (either may be absent)
// leave it admitted, were it certified at `cert_epoch`; `h` is its
// hand-over, if any. Nothing dated below the history floor admits.
bool admitted_given(const OwnerBanEntry* ban, const EpochEntry* rev, const Handover* h,
                    std::uint64_t cert_epoch, std::uint64_t floor) {
    if (cert_epoch < floor)
        return false;
    // A standing ban blocks however new the certificate is. Only a hand-over strictly later than
    // the ban sets it aside.
    if (ban && ban->banned && !(h && h->epoch > ban->epoch))
        return false;
    // A tie goes to the certificate: revoked at 7 and certified at 7 is admitted, certified at 6
    // is not.
    if (rev && rev->epoch > cert_epoch)
        return false;
    // A lifted ban does not restore an old certificate. With the lift at 9, a certificate at 8
    // stays void and one at 9 admits.
    return !ban || cert_epoch >= ban->epoch;
}

}  // namespace

// `cert_epoch` is the caller's choice and need not come from a certificate held, which lets
// admitted_count_with try one out first.
bool View::admitted_at(const PeerKey& key, std::uint64_t cert_epoch) const {
    return admitted_given(find(s_.owner_bans(), key), find(s_.owner_revocations(), key),
                          handover(key), cert_epoch, floor_);
}

// Reads no admin-signed records, so no admin can unseat another. It also lets the queries that
// weigh admin records call this one without going round in a circle.
std::optional<std::uint64_t> View::active_admin_epoch(const PeerKey& key) const {
    if (key == owner_ || !is_owner_admitted(key))
        return std::nullopt;
    auto g = effective_admin_grant(key);
    if (!g || !g->granted)
        return std::nullopt;
    // Being admitted is not enough: appointed at 5, revoked at 7 and certified again at 9, the key
    // is a member but needs a new appointment to be an admin.
    if (const EpochEntry* rev = find(s_.owner_revocations(), key); rev && rev->epoch > g->epoch)
        return std::nullopt;
    // `banned` is deliberately not consulted: a lift dated after the appointment ends it just as a
    // ban does.
    if (const OwnerBanEntry* ban = find(s_.owner_bans(), key); ban && ban->epoch > g->epoch)
        return std::nullopt;
    return g->epoch;
}

// Decides whether an admin's action resting on authority dated `e` still counts. The admin must
// hold power now, so losing the role silences its earlier removals and bans as well.
bool View::is_authoritative(const PeerKey& admin, std::uint64_t e) const {
    if (admin != owner_ && !active_admin_epoch(admin))
        return false;
    if (const EpochEntry* rev = find(s_.owner_revocations(), admin); rev && rev->epoch > e)
        return false;
    if (const OwnerBanEntry* ban = find(s_.owner_bans(), admin); ban && ban->epoch > e)
        return false;
    // The authority must be the current one. With a role granted at 9, e = 9 passes and e = 5
    // fails, since a newer grant replaced it. e = 12 is left to the transfers below. A withdrawal
    // also wins a tie, hence >= for it and > for a grant.
    if (const AdminRoleEntry* role = find(s_.admin_roles(), admin)) {
        if (role->granted && role->epoch > e)
            return false;
        if (!role->granted && role->epoch >= e)
            return false;
        if (role->granted && role->epoch == e)
            return true;
    }
    // Walks the whole chain because `handovers_` keeps only a key's last hand-over, while an
    // action may rest on an earlier one. The epoch must match exactly.
    for (const TransferEntry* link : chain_) {
        if (link->transfer.from == admin && link->transfer.epoch == e)
            return true;
    }
    return false;
}

namespace {

// The entries of a (target, admin) map aimed at `target`.
template <typename Map, typename F>
void for_target(const Map& m, const PeerKey& target, F&& f) {
    // The key pair orders by target first, so one target's entries lie side by side and the scan
    // can stop at the first other target.
    for (auto it = m.lower_bound(TargetAdmin{target, PeerKey{}});
         it != m.end() && it->first.first == target; ++it)
        f(it->first.second, it->second);
}

}  // namespace

// Admin bans do not touch the owner or an active admin. They are passed over rather than dropped,
// so they count again once the target loses that position. The result may be a lift, so callers
// must check `banned`.
std::optional<LatestAdminBan> View::latest_admin_ban(const PeerKey& key) const {
    if (key == owner_ || active_admin_epoch(key))
        return std::nullopt;
    std::optional<LatestAdminBan> best;
    for_target(s_.admin_bans(), key, [&](const PeerKey& admin, const AdminBanEntry& e) {
        if (!is_authoritative(admin, e.authority_epoch))
            return;
        LatestAdminBan cand{e.epoch, admin, e.banned, &e.record};
        // The order is total, so nodes holding the same records pick the same one. At equal epochs
        // a ban beats a lift, and after that the greater admin key decides.
        if (!best || std::tie(cand.epoch, cand.banned, cand.admin) >
                         std::tie(best->epoch, best->banned, best->admin))
            best = cand;
    });
    return best;
}

std::optional<AdminRemoval> View::max_admin_removal(const PeerKey& key) const {
    if (key == owner_ || active_admin_epoch(key))
        return std::nullopt;
    std::optional<AdminRemoval> best;
    auto consider = [&](const PeerKey& admin, std::uint64_t epoch, std::uint64_t authority,
                        const Signed& record) {
        if (!is_authoritative(admin, authority))
            return;
        // Strictly greater only: on a full tie the first one met stays.
        if (!best || std::tie(epoch, admin) > std::tie(best->epoch, best->admin))
            best = AdminRemoval{admin, epoch, &record};
    };
    // Revocations go first, so when an admin's revocation and ban of the target share an epoch,
    // the revocation is the record reported.
    for_target(s_.admin_revocations(), key,
               [&](const PeerKey& admin, const AdminRevocationEntry& e) {
                   consider(admin, e.epoch, e.authority_epoch, e.record);
               });
    // Lifts are counted too, since a lift ends the ban but does not readmit. With a lift at 12, a
    // certificate at 11 leaves the key out and one at 12 brings it back.
    for_target(s_.admin_bans(), key, [&](const PeerKey& admin, const AdminBanEntry& e) {
        consider(admin, e.epoch, e.authority_epoch, e.record);
    });
    return best;
}

bool View::is_owner_banned(const PeerKey& key) const {
    if (key == owner_)
        return false;
    const OwnerBanEntry* ban = find(s_.owner_bans(), key);
    if (!ban || !ban->banned)
        return false;
    // A ban at the same epoch as the hand-over still holds, matching the strict comparison in
    // admitted_given.
    if (const Handover* h = handover(key))
        return ban->epoch >= h->epoch;
    return true;
}

bool View::is_banned(const PeerKey& key) const {
    if (key == owner_ || active_admin_epoch(key))
        return false;
    if (is_owner_banned(key))
        return true;
    const OwnerBanEntry* ban = find(s_.owner_bans(), key);
    // Any owner ban record, a lift included, overrides admin bans up to its own epoch. With an
    // owner lift at 10, an admin ban at 10 has no effect and one at 11 does.
    std::uint64_t b = ban ? ban->epoch : 0;
    auto l = latest_admin_ban(key);
    if (!l || !l->banned || l->epoch <= b)
        return false;
    // A certificate dated at or after the admin ban clears it. A key with neither certificate nor
    // hand-over stays banned.
    auto c = effective_cert_epoch(key);
    return !c || l->epoch > *c;
}

bool View::is_member(const PeerKey& key) const {
    if (key == owner_)
        return true;
    // Both tests are needed: is_owner_admitted does not see admin bans, and is_banned says nothing
    // of keys that were revoked or never certified.
    if (is_banned(key) || !is_owner_admitted(key))
        return false;
    // Must precede the certificate comparison, as admin removals do not bind an active admin.
    if (active_admin_epoch(key))
        return true;
    auto c = effective_cert_epoch(key);
    if (!c)
        return false;
    // Removed at 6, a certificate at 6 restores membership and one at 5 does not.
    auto m = max_admin_removal(key);
    return !m || *c >= m->epoch;
}

std::vector<PeerKey> View::former_owners() const {
    std::vector<PeerKey> out;
    out.reserve(handovers_.size());
    for (const auto& [k, h] : handovers_)
        out.push_back(k);
    return out;
}

std::size_t View::admitted_count_with(const PeerKey* extra, std::uint64_t epoch) const {
    // Candidates: every certified key and every former owner, each once.
    // Asked for every certificate applied: the certificates, owner bans and
    // revocations (maps by key) are walked side by side rather than each
    // key looked up, and no list is built.
    std::size_t n = 1;  // the owner
    // `extra` is left out of both loops and judged once at the end with the epoch being tried, so
    // a certificate already held for it is not counted twice.
    auto counts = [&](const PeerKey& k) { return k != owner_ && !(extra && k == *extra); };
    const auto& bans = s_.owner_bans();
    const auto& revs = s_.owner_revocations();
    auto ban = bans.begin();
    auto rev = revs.begin();
    for (const auto& [k, e] : s_.member_certs()) {
        // The cursors only move forward, which works because all three maps are ordered by the
        // same key. A cursor may come to rest on a greater key, so equality is tested before its
        // entry is used.
        while (ban != bans.end() && ban->first < k)
            ++ban;
        while (rev != revs.end() && rev->first < k)
            ++rev;
        if (!counts(k))
            continue;
        // is_owner_admitted(k), with its certificate and entries at hand.
        const Handover* h = handover(k);
        // The same rule as effective_cert_epoch; the two must be changed together, or the member
        // count drifts from the membership answers.
        const std::uint64_t c = h && h->epoch > e.epoch ? h->epoch : e.epoch;
        if (admitted_given(ban != bans.end() && ban->first == k ? &ban->second : nullptr,
                           rev != revs.end() && rev->first == k ? &rev->second : nullptr, h, c,
                           floor_))
            ++n;
    }
    // Former owners without a certificate were not met in the loop above; those with one were, and
    // are skipped here.
    for (const auto& [k, h] : handovers_)
        if (!s_.member_certs().contains(k) && counts(k) && is_owner_admitted(k))
            ++n;
    // The owner is already in the initial 1, so a certificate for the owner leaves the count
    // unchanged.
    if (extra && *extra != owner_) {
        std::uint64_t c = epoch;
        // A former owner's hand-over counts as its certificate.
        if (const Handover* h = handover(*extra); h && h->epoch > c)
            c = h->epoch;
        if (admitted_at(*extra, c))
            ++n;
    }
    return n;
}

}  // namespace detail

// ---- public queries ----

PeerKey RoomState::owner() const {
    // Each public query builds a fresh View and so walks the transfer chain again. Code with
    // several questions should share one View, as can_moderate does.
    return detail::View(*this).owner();
}
bool RoomState::is_owner(const PeerKey& key) const {
    return owner() == key;
}
// False for the owner, who ranks above admins; can_moderate covers both.
bool RoomState::is_admin(const PeerKey& key) const {
    return detail::View(*this).active_admin_epoch(key).has_value();
}
bool RoomState::can_moderate(const PeerKey& key) const {
    detail::View v(*this);
    return key == v.owner() || v.active_admin_epoch(key).has_value();
}
bool RoomState::is_member(const PeerKey& key) const {
    return detail::View(*this).is_member(key);
}
bool RoomState::is_banned(const PeerKey& key) const {
    return detail::View(*this).is_banned(key);
}
bool RoomState::is_owner_banned(const PeerKey& key) const {
    return detail::View(*this).is_owner_banned(key);
}
std::optional<std::uint64_t> RoomState::effective_cert_epoch(const PeerKey& key) const {
    return detail::View(*this).effective_cert_epoch(key);
}
std::optional<AdminGrant> RoomState::effective_admin_grant(const PeerKey& key) const {
    return detail::View(*this).effective_admin_grant(key);
}
bool RoomState::is_owner_admitted_key(const PeerKey& key) const {
    return detail::View(*this).is_owner_admitted(key);
}
std::optional<std::uint64_t> RoomState::active_admin_epoch_key(const PeerKey& key) const {
    return detail::View(*this).active_admin_epoch(key);
}
bool RoomState::is_authoritative_admin_proof(const PeerKey& admin,
                                             std::uint64_t authority_epoch) const {
    return detail::View(*this).is_authoritative(admin, authority_epoch);
}
std::optional<LatestAdminBan> RoomState::latest_admin_ban(const PeerKey& key) const {
    return detail::View(*this).latest_admin_ban(key);
}
std::optional<AdminRemoval> RoomState::max_admin_removal(const PeerKey& key) const {
    return detail::View(*this).max_admin_removal(key);
}

namespace {

std::vector<PeerKey> sorted_unique(std::vector<PeerKey> v) {
    // std::unique drops only adjacent duplicates, so the sort has to come first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

std::vector<PeerKey> RoomState::members() const {
    detail::View v(*this);
    // Former owners are added because they can be members without any certificate. The owner heads
    // the result whatever records exist, and the rest follow in key order.
    std::vector<PeerKey> cand = v.former_owners();
    for (const auto& [k, e] : member_certs_)
        cand.push_back(k);
    cand = sorted_unique(std::move(cand));
    std::vector<PeerKey> out;
    out.push_back(v.owner());
    for (const PeerKey& k : cand) {
        if (k != v.owner() && v.is_member(k))
            out.push_back(k);
    }
    return out;
}

std::vector<PeerKey> RoomState::admins() const {
    detail::View v(*this);
    // A former owner may be an admin with no role record, through its hand-over alone. The present
    // owner is filtered out by active_admin_epoch.
    std::vector<PeerKey> cand = v.former_owners();
    for (const auto& [k, e] : admin_roles_)
        cand.push_back(k);
    cand = sorted_unique(std::move(cand));
    std::vector<PeerKey> out;
    for (const PeerKey& k : cand) {
        if (v.active_admin_epoch(k))
            out.push_back(k);
    }
    return out;
}

std::vector<PeerKey> RoomState::banned() const {
    detail::View v(*this);
    std::vector<PeerKey> cand;
    for (const auto& [k, e] : owner_bans_)
        cand.push_back(k);
    for (const auto& [k, e] : admin_bans_)
        cand.push_back(k.first);
    cand = sorted_unique(std::move(cand));
    std::vector<PeerKey> out;
    for (const PeerKey& k : cand) {
        if (v.is_banned(k))
            out.push_back(k);
    }
    return out;
}

std::vector<PeerKey> RoomState::admin_removed_members() const {
    detail::View v(*this);
    std::vector<PeerKey> out;
    for (const auto& [k, e] : member_certs_) {
        // Admitted by the owner yet not a member leaves only an admin's removal or ban as the
        // cause.
        if (k != v.owner() && v.is_owner_admitted(k) && !v.is_member(k))
            out.push_back(k);
    }
    return out;
}

// ---- permission checks ----

ProtoStatus RoomState::can_kick(const PeerKey& actor, const PeerKey& target) const {
    detail::View v(*this);
    // Comes first so that an owner aiming at themselves gets this refusal too.
    if (target == v.owner())
        return fail(ProtoError::not_authorised("the room owner can never be kicked"));
    if (actor == target)
        return fail(ProtoError::invalid("you cannot remove yourself"));
    // Must precede the admin test, which the owner would fail because active_admin_epoch returns
    // nothing for the owner.
    if (actor == v.owner())
        return {};
    if (!v.active_admin_epoch(actor))
        return fail(
            ProtoError::not_authorised("only the room owner or an admin can remove people"));
    if (v.active_admin_epoch(target))
        return fail(ProtoError::not_authorised("only the room owner can remove an admin"));
    return {};
}

ProtoStatus RoomState::can_ban(const PeerKey& actor, const PeerKey& target) const {
    detail::View v(*this);
    if (target == v.owner())
        return fail(ProtoError::not_authorised("the room owner can never be banned"));
    if (actor == target)
        return fail(ProtoError::invalid("you cannot ban yourself"));
    if (actor == v.owner())
        return {};
    if (!v.active_admin_epoch(actor))
        return fail(ProtoError::not_authorised("only the room owner or an admin can ban people"));
    // Such a ban would have no effect anyway while the target is an admin, since latest_admin_ban
    // ignores it.
    if (v.active_admin_epoch(target))
        return fail(ProtoError::not_authorised("only the room owner can ban an admin"));
    return {};
}

ProtoStatus RoomState::can_unban(const PeerKey& actor, const PeerKey& target) const {
    detail::View v(*this);
    if (target == v.owner())
        return fail(ProtoError::invalid("the room owner is never banned"));
    if (actor == v.owner())
        return {};
    if (!v.active_admin_epoch(actor))
        return fail(ProtoError::not_authorised("only the room owner or an admin can unban people"));
    // An admin's lift could not help here: is_banned lets a standing owner ban decide before it
    // looks at admin records.
    if (v.is_owner_banned(target))
        return fail(ProtoError::not_authorised("only the room owner can lift an owner ban"));
    return {};
}

ProtoStatus RoomState::can_transfer_owner(const PeerKey& actor, const PeerKey& target) const {
    detail::View v(*this);
    if (actor != v.owner())
        return fail(
            ProtoError::not_authorised("only the current room owner can transfer ownership"));
    if (target == actor)
        return fail(ProtoError::invalid("you are already the room owner"));
    if (!v.active_admin_epoch(target))
        return fail(
            ProtoError::not_authorised("ownership can only be transferred to a current admin"));
    // A chain of n links makes the next transfer seq n + 1, so reaching the limit already refuses
    // another.
    if (v.chain_length() >= kMaxTransfers)
        return fail(ProtoError::too_large("ownership transfers"));
    return {};
}

// ---- proofs ----

std::vector<const Signed*> RoomState::removal_for(const PeerKey& key) const {
    detail::View v(*this);
    if (key == v.owner() || v.is_member(key))
        return {};
    std::vector<const Signed*> out;
    // The transfers go first, so a reader can work out who owned the room before judging the
    // records after them. The pointers lead into the state's maps and must not be kept across a
    // change to it.
    for (const auto& [seq, e] : transfers_)
        out.push_back(&e.record);
    // Puts the admin's role and certificate ahead of its action. Either may be missing: a former
    // owner can act on its hand-over, which is already in the list.
    auto admin_trail = [&](const PeerKey& admin, const Signed* own) {
        if (auto it = admin_roles_.find(admin); it != admin_roles_.end())
            out.push_back(&it->second.record);
        if (auto it = member_certs_.find(admin); it != member_certs_.end())
            out.push_back(&it->second.record);
        out.push_back(own);
    };
    if (auto it = owner_bans_.find(key); it != owner_bans_.end() && it->second.banned) {
        out.push_back(&it->second.record);
        return out;
    }
    // If a newer certificate outdates the revocation, it is not the cause. Revoked at 5, certified
    // at 8 and removed by an admin at 9, the search goes on to the admin's record.
    if (auto it = owner_revocations_.find(key);
        it != owner_revocations_.end() && !v.is_owner_admitted(key)) {
        out.push_back(&it->second.record);
        return out;
    }
    if (auto l = v.latest_admin_ban(key); l && l->banned) {
        admin_trail(l->admin, l->record);
        return out;
    }
    if (auto m = v.max_admin_removal(key)) {
        admin_trail(m->admin, m->record);
        return out;
    }
    // Nobody removed this key, for example because it was never admitted, so the transfers
    // gathered so far are dropped.
    return {};
}

const Signed* RoomState::admin_proof_for(const PeerKey& key) const {
    detail::View v(*this);
    if (!v.active_admin_epoch(key))
        return nullptr;
    // Returns the role or the transfer, whichever the active grant rests on.
    auto g = v.effective_admin_grant(key);
    return g ? g->record : nullptr;
}

const Signed* RoomState::admin_role_proof_for(const PeerKey& key) const {
    detail::View v(*this);
    auto e = v.active_admin_epoch(key);
    if (!e)
        return nullptr;
    auto it = admin_roles_.find(key);
    // Only an appointment will do here. With a role at 5 and a hand-over at 12 the active epoch is
    // 12, so the role does not match and the answer is null, where admin_proof_for gives the
    // transfer.
    if (it == admin_roles_.end() || !it->second.granted || it->second.epoch != *e)
        return nullptr;
    return &it->second.record;
}

const Signed* RoomState::revoke_for(const PeerKey& key) const {
    // Covers the owner's records only, so a key removed solely by an admin gives null. A standing
    // ban is preferred to a revocation.
    if (is_member(key))
        return nullptr;
    if (auto it = owner_bans_.find(key); it != owner_bans_.end() && it->second.banned)
        return &it->second.record;
    if (auto it = owner_revocations_.find(key); it != owner_revocations_.end())
        return &it->second.record;
    return nullptr;
}

// ---- member limit ----

std::size_t RoomState::owner_admitted_count() const {
    // The owner is included, so a room with no other admitted key gives 1.
    return detail::View(*this).admitted_count_with(nullptr, 0);
}

std::size_t RoomState::owner_admitted_count_with(const PeerKey& key, std::uint64_t epoch) const {
    return detail::View(*this).admitted_count_with(&key, epoch);
}

}  // namespace pt_proto::room
