// RoomState: applying records, the per-kind rules, the member limit's use,
// the applied-record cache, the state hash and the export.
#include <algorithm>
#include <tuple>

#include "blake3.hpp"
#include "domains.hpp"
#include "room_state_view.hpp"
#include "tagged.hpp"

namespace pt_proto::room {

namespace {

using pt_base::Overloaded;

// Order of application within a batch: transfers first so that every later
// record is judged against the owner terms the batch establishes, and
// certificates last so that the member limit counts every removal and ban.
int batch_class(const RoomObj& o) {
    return std::visit(Overloaded{
                          [](const RoomObj::OwnerTransfer&) { return 0; },
                          [](const RoomObj::AdminRole&) { return 1; },
                          [](const RoomObj::Revoke&) { return 2; },
                          [](const RoomObj::Ban&) { return 3; },
                          [](const RoomObj::AdminRevoke&) { return 4; },
                          [](const RoomObj::AdminBan&) { return 5; },
                          [](const RoomObj::Cert&) { return 6; },
                      },
                      o.value);
}

// Second sort key within a class. Transfers go by sequence number because apply_transfer refuses a
// number beyond the terms known so far: number 2 can only be stored once number 1 is. Everything
// else goes from the oldest epoch to the newest.
std::uint64_t batch_key(const RoomObj& o) {
    return std::visit(Overloaded{
                          [](const RoomObj::OwnerTransfer& t) { return t.record.seq; },
                          [](const auto& r) { return r.record.epoch; },
                      },
                      o.value);
}

ProtoError wrong_room() {
    return ProtoError::invalid("wrong room");
}

}  // namespace

// ---- the cache of applied records ----

bool RoomState::has_signed(const Signed& record) const {
    return known_.contains(signed_digest(record));
}

void RoomState::record_known(const Signed& record) {
    note_known(signed_digest(record));
}

// Adds a digest to the set of records already applied, which spares a repeated record its opening
// and judging. The set is bounded: when full it shrinks to the digests of the records held now.
// Callers store the record in its map first, so that this refill already includes it.
void RoomState::note_known(const Digest& d) {
    if (known_.size() >= kKnownLimit) {
        // Superseded records drop out; if one comes again it is opened and
        // ignored by the rules.
        known_.clear();
        for (const Signed& s : export_records())
            known_.insert(signed_digest(s));
    }
    known_.insert(d);
}

void RoomState::raise_removal_epoch(std::uint64_t e) {
    removal_epoch_ = std::max(removal_epoch_, e);
}

bool RoomState::holds_records() const {
    return !transfers_.empty() || !member_certs_.empty() || !owner_revocations_.empty() ||
           !admin_roles_.empty() || !owner_bans_.empty() || !admin_revocations_.empty() ||
           !admin_bans_.empty();
}

// ---- applying ----

ProtoResult<bool> RoomState::apply(const Signed& record) {
    // Looked up before opening, so that a record seen again costs one digest and no signature
    // check.
    if (has_signed(record))
        return false;
    auto o = open_obj(record);
    if (!o)
        return fail(o.error());
    return apply_opened(record, o->signer, o->obj);
}

ProtoResult<bool> RoomState::apply_opened(const Signed& record, const PeerKey& signer,
                                          const RoomObj& obj) {
    // Pruning runs only after a change, and the result is the one from before it: true means the
    // record changed the state, not that it is still held once pruning is done.
    auto r = apply_one(record, signer, obj);
    if (r && *r)
        prune_history();
    return r;
}

ProtoResult<bool> RoomState::apply_one(const Signed& record, const PeerKey& signer,
                                       const RoomObj& obj) {
    // Checked here as well as in apply, because a caller with an opened record can enter at
    // apply_opened.
    Digest d = signed_digest(record);
    if (known_.contains(d))
        return false;
    const auto* t = std::get_if<RoomObj::OwnerTransfer>(&obj.value);
    if (!t || rebuilding_)
        return apply_rule(record, d, signer, obj);

    // A stored transfer changes the owner terms (or the transfer that former
    // owners cite), against which every held record was judged when it came.
    // Judge them all again as one batch, so that the state depends only on
    // the records held and never on the order they arrived in.
    bool had_records = holds_records();
    // The copy is taken before apply_transfer, which may replace a transfer and erase the ones
    // after it. Those are then still in the copy and get judged again in the rebuild instead of
    // being lost.
    std::vector<Signed> held = had_records ? export_records() : std::vector<Signed>{};
    bool stored = false;
    auto r = apply_transfer(record, signer, *t, stored);
    // A transfer that lost to the one held can still return true here, when the admin role in its
    // proof was new. The owner terms did not move in that case, so no rebuild is needed.
    if (!r || !stored || !had_records)
        return r;
    held.push_back(record);
    rebuild(std::move(held));
    // The rebuild may judge the new record differently than the first try did, so the answer is
    // taken from the rebuilt state.
    return known_.contains(d);
}

bool RoomState::known_record(const Signed& record) const {
    // An empty set cannot match, so a new state skips hashing each record of its first batch.
    return !known_.empty() && known_.contains(signed_digest(record));
}

// Filters the records and applies the rest together. Records that are known, do not open or belong
// to another room are skipped without an error, so one bad record does not hold up the others. The
// kept entries point into the caller's span, which must stay unchanged until the call returns.
bool RoomState::apply_batch(std::span<const Signed> records) {
    std::vector<Kept> kept;
    kept.reserve(records.size());
    for (const Signed& s : records) {
        if (known_record(s))
            continue;
        auto o = open_obj(s);
        if (!o || o->obj.room() != room_)
            continue;
        kept.push_back(Kept{&s, o->signer, std::move(o->obj)});
    }
    return apply_opened_batch(kept);
}

bool RoomState::apply_batch_opened(std::span<const Signed> records,
                                   std::span<ProtoResult<OpenedObj>> opened) {
    std::vector<Kept> kept;
    kept.reserve(records.size());
    // Stops at the end of the shorter span, so a record without an opened result is ignored. The
    // objects are moved out of `opened`, which the caller should not read afterwards.
    for (std::size_t i = 0; i < records.size() && i < opened.size(); ++i) {
        // The same skips as apply_batch, in the same order: opening is pure,
        // so having opened a known record ahead changes nothing.
        if (known_record(records[i]))
            continue;
        auto& o = opened[i];
        if (!o || o->obj.room() != room_)
            continue;
        kept.push_back(Kept{&records[i], o->signer, std::move(o->obj)});
    }
    return apply_opened_batch(kept);
}

bool RoomState::apply_opened_batch(std::vector<Kept>& kept) {
    // Read before anything is applied: a state that was empty has nothing judged against older
    // terms and needs no rebuild.
    bool had_records = holds_records();
    std::vector<Signed> held;
    if (had_records && !rebuilding_) {
        bool has_transfer = std::any_of(kept.begin(), kept.end(), [](const Kept& k) {
            return std::holds_alternative<RoomObj::OwnerTransfer>(k.obj.value);
        });
        // Copying every held record is costly, so it happens only when the batch has a transfer,
        // the one kind that can call for a rebuild. It has to come before apply_kept changes the
        // maps.
        if (has_transfer)
            held = export_records();
    }
    bool transfer_stored = false;
    bool changed = apply_kept(kept, transfer_stored);
    if (transfer_stored && had_records && !rebuilding_) {
        // As in apply_opened: the records held before the batch were judged
        // against other owner terms.
        for (const Kept& k : kept)
            held.push_back(*k.record);
        // The whole batch goes in again, including records refused the first time, since the new
        // terms may admit them. A record present both in the copy and in the batch is applied
        // once, because apply_kept skips known digests.
        rebuild(std::move(held));
        changed = true;
    }
    // Neither apply_kept nor rebuild prunes, so this one call serves both paths.
    if (changed)
        prune_history();
    return changed;
}

// Sorts the batch and applies it record by record. `transfer_stored` is set when at least one
// transfer was stored and is otherwise left as it was; the result says whether any record changed
// the state.
bool RoomState::apply_kept(std::vector<Kept>& kept, bool& transfer_stored) {
    // Example: a certificate at epoch 3, transfer 2, a ban at epoch 9 and transfer 1 have the keys
    // (6,3), (0,2), (3,9) and (0,1), so they run as transfer 1, transfer 2, ban, certificate.
    // Records with equal keys keep their given order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::pair(batch_class(a.obj), batch_key(a.obj)) <
               std::pair(batch_class(b.obj), batch_key(b.obj));
    });
    bool changed = false;
    for (const Kept& k : kept) {
        // Checked again at each step because the set grows during the loop: the same record may be
        // in the batch twice, or an admin role may already have been merged as the proof inside an
        // earlier record.
        Digest d = signed_digest(*k.record);
        if (known_.contains(d))
            continue;
        ProtoResult<bool> r = false;
        if (const auto* t = std::get_if<RoomObj::OwnerTransfer>(&k.obj.value)) {
            bool stored = false;
            r = apply_transfer(*k.record, k.signer, *t, stored);
            transfer_stored = transfer_stored || stored;
        } else {
            r = apply_rule(*k.record, d, k.signer, k.obj);
        }
        // An error counts as no change and the loop goes on; the batch does not report which
        // records were refused.
        if (r && *r)
            changed = true;
    }
    return changed;
}

// Replays the records on a new state with the same room and founder, then takes that state over.
// The vector is passed by value and owns its records, so the pointers kept below stay valid while
// this state is replaced.
void RoomState::rebuild(std::vector<Signed> records) {
    RoomState fresh(room_, founder_);
    // While this is set, apply_one and apply_opened_batch start no further rebuild.
    fresh.rebuilding_ = true;
    // Every held record passed its signature check when it came, and the new
    // one was opened just now: reopen them without checking signatures again.
    std::vector<Kept> kept;
    kept.reserve(records.size());
    for (const Signed& s : records) {
        auto o = detail::open_obj_held(s);
        if (!o || o->obj.room() != room_)
            continue;
        kept.push_back(Kept{&s, o->signer, std::move(o->obj)});
    }
    bool ignored = false;
    // Whether a transfer was stored does not matter here: the new state started empty and
    // apply_kept ran the transfers first, so the other records already met the final terms.
    fresh.apply_kept(kept, ignored);
    // Cleared before the move, or this state would take over the flag and never rebuild again.
    fresh.rebuilding_ = false;
    // Never lowered: the node dates its next records after every epoch it saw.
    fresh.removal_epoch_ = std::max(fresh.removal_epoch_, removal_epoch_);
    *this = std::move(fresh);
}

// Judges one record by the rules of its kind. True means the state changed, false that the record
// is valid but adds nothing, and an error that it is refused. Most branches share one order: room,
// signer, target, comparison with the entry held, size limit, and only then the store.
ProtoResult<bool> RoomState::apply_rule(const Signed& record, const Digest& digest,
                                        const PeerKey& signer, const RoomObj& obj) {
    // A function and not a value, so the terms are worked out only in the two branches that ask
    // for them.
    auto owner_term = [&] { return detail::last_term(*this); };
    ProtoResult<bool> r = std::visit(
        Overloaded{
            [&](const RoomObj::Cert& c) -> ProtoResult<bool> {
                const MemberCert& m = c.record;
                if (m.room != room_)
                    return fail(wrong_room());
                // The signer is judged at the record's own epoch and not at the present, so a
                // record signed in an earlier term can still be accepted after the room has
                // changed hands.
                if (!signer_valid_at(signer, m.epoch))
                    return fail(ProtoError::not_authorised("only the owner may change membership"));
                if (m.member == signer)
                    return fail(ProtoError::invalid("owner is implicit"));
                // Below the history floor it admits nobody and would be
                // dropped at once.
                if (m.epoch < history_floor())
                    return false;
                // One certificate is held per member, the one with the greatest pair of epoch and
                // signature. With epoch 5 held, epoch 4 changes nothing, and another record at
                // epoch 5 wins only with a greater signature. That tie-break depends on the bytes
                // alone, so peers end with the same record whatever the order of arrival.
                auto it = member_certs_.find(m.member);
                if (it != member_certs_.end() &&
                    std::tie(it->second.epoch, it->second.record.sig) >=
                        std::tie(m.epoch, record.sig))
                    return false;
                // Only a new member needs a free place; a newer certificate for a member already
                // in the map passes even when it is full.
                if (it == member_certs_.end() && member_certs_.size() >= kMaxMemberCerts)
                    return fail(ProtoError::too_large("room members"));
                // Asked with this certificate's member and epoch before it is stored, so a refusal
                // leaves the map as it was. A count equal to the limit is still allowed.
                if (owner_admitted_count_with(m.member, m.epoch) > kMaxRoomMembers)
                    return fail(ProtoError::too_large("room members"));
                member_certs_.insert_or_assign(m.member, EpochEntry{m.epoch, record});
                return true;
            },
            [&](const RoomObj::Revoke& c) -> ProtoResult<bool> {
                const Revoke& m = c.record;
                if (m.room != room_)
                    return fail(wrong_room());
                if (!signer_valid_at(signer, m.epoch))
                    return fail(ProtoError::not_authorised("only the owner may change membership"));
                if (m.member == signer)
                    return fail(ProtoError::invalid("owner is implicit"));
                // The latest owner is protected from the start of their term, not before. If that
                // term starts at epoch 10, a revocation dated 9 is accepted and one dated 10 is
                // refused.
                OwnerTerm last = owner_term();
                if (m.member == last.owner && m.epoch >= last.start)
                    return fail(ProtoError::not_authorised("the room owner can never be kicked"));
                if (folded_by_floor(m.member, m.epoch))
                    return false;
                auto it = owner_revocations_.find(m.member);
                if (it != owner_revocations_.end() &&
                    std::tie(it->second.epoch, it->second.record.sig) >=
                        std::tie(m.epoch, record.sig))
                    return false;
                // The floor has a place of its own: it is what empties a full map.
                if (it == owner_revocations_.end() && m.member != floor_key_ &&
                    owner_revocations_.size() >= kMaxOwnerRevocations)
                    return fail(ProtoError::too_large("revocations"));
                owner_revocations_.insert_or_assign(m.member, EpochEntry{m.epoch, record});
                // Raised only for a record that is stored; refused and outdated ones leave the
                // removal epoch alone.
                raise_removal_epoch(m.epoch);
                return true;
            },
            [&](const RoomObj::AdminRole& c) -> ProtoResult<bool> {
                const AdminRole& a = c.record;
                if (a.room != room_)
                    return fail(wrong_room());
                if (!signer_valid_at(signer, a.epoch))
                    return fail(ProtoError::not_authorised(
                        "only the room owner may appoint or remove admins"));
                if (a.admin == signer)
                    return fail(ProtoError::invalid("the room owner cannot be changed"));
                // The same merge serves roles that arrive inside a proof, so both ways follow one
                // order and one limit.
                return merge_admin_role(record, a);
            },
            [&](const RoomObj::Ban& c) -> ProtoResult<bool> {
                const BanRecord& b = c.record;
                if (b.room != room_)
                    return fail(wrong_room());
                if (!signer_valid_at(signer, b.epoch))
                    return fail(ProtoError::not_authorised("only the owner may sign owner bans"));
                // Covers a signer who is no longer the latest owner, whom the check on the last
                // term below would not catch.
                if (b.target == signer)
                    return fail(ProtoError::not_authorised("the room owner can never be banned"));
                OwnerTerm last = owner_term();
                if (b.target == last.owner && b.epoch >= last.start)
                    return fail(ProtoError::not_authorised("the room owner can never be banned"));
                // At equal epochs a ban beats its lifting, because true sorts above false: a held
                // lifting at epoch 6 gives way to a ban at 6, while a held ban at 6 yields only to
                // a lifting at 7 or later.
                auto it = owner_bans_.find(b.target);
                if (it != owner_bans_.end() &&
                    std::tie(it->second.epoch, it->second.banned, it->second.record.sig) >=
                        std::tie(b.epoch, b.banned, record.sig))
                    return false;
                if (it == owner_bans_.end() && owner_bans_.size() >= kMaxOwnerBans)
                    return fail(ProtoError::too_large("bans"));
                // A lifting is stored as an entry too, with `banned` false. It has to stay, or the
                // older ban would be accepted again when a peer sends it.
                owner_bans_.insert_or_assign(b.target, OwnerBanEntry{b.epoch, b.banned, record});
                raise_removal_epoch(b.epoch);
                return true;
            },
            [&](const RoomObj::AdminRevoke& c) -> ProtoResult<bool> {
                const AdminRevoke& a = c.record;
                // This may already change the state by merging the admin role in the proof, which
                // is why the early return below gives `merged` and not false.
                auto admitted =
                    admit_admin_action(signer, a.room, a.target, a.epoch, a.proof, c.proof);
                if (!admitted)
                    return fail(admitted.error());
                const auto [merged, authority] = *admitted;
                // Keyed by target and signer together, so actions of different admins against one
                // target are held side by side and do not replace each other.
                TargetAdmin key{a.target, signer};
                // The epoch of the authority counts before the action's own. With authority 4 and
                // epoch 9 held, a record with authority 6 and epoch 7 replaces it, since (6,7) is
                // greater than (4,9).
                auto it = admin_revocations_.find(key);
                if (it != admin_revocations_.end() &&
                    std::tie(it->second.authority_epoch, it->second.epoch, it->second.record.sig) >=
                        std::tie(authority, a.epoch, record.sig))
                    return merged;
                if (it == admin_revocations_.end() &&
                    admin_revocations_.size() >= kMaxAdminRevocations)
                    return fail(ProtoError::too_large("admin revocations"));
                admin_revocations_.insert_or_assign(
                    key, AdminRevocationEntry{a.epoch, authority, record});
                raise_removal_epoch(a.epoch);
                return true;
            },
            [&](const RoomObj::AdminBan& c) -> ProtoResult<bool> {
                const AdminBan& a = c.record;
                auto admitted =
                    admit_admin_action(signer, a.room, a.target, a.epoch, a.proof, c.proof);
                if (!admitted)
                    return fail(admitted.error());
                const auto [merged, authority] = *admitted;
                TargetAdmin key{a.target, signer};
                // Ordered like the admin revocations, with the ban flag before the signature so
                // that a ban beats its lifting when both epochs are equal.
                auto it = admin_bans_.find(key);
                if (it != admin_bans_.end() &&
                    std::tie(it->second.authority_epoch, it->second.epoch, it->second.banned,
                             it->second.record.sig) >=
                        std::tie(authority, a.epoch, a.banned, record.sig))
                    return merged;
                if (it == admin_bans_.end() && admin_bans_.size() >= kMaxAdminBans)
                    return fail(ProtoError::too_large("admin bans"));
                admin_bans_.insert_or_assign(key,
                                             AdminBanEntry{a.epoch, a.banned, authority, record});
                raise_removal_epoch(a.epoch);
                return true;
            },
            [&](const RoomObj::OwnerTransfer& t) -> ProtoResult<bool> {
                // The flag is dropped here: apply_one and apply_kept call apply_transfer
                // themselves when they need to know whether to rebuild.
                bool stored = false;
                return apply_transfer(record, signer, t, stored);
            },
        },
        obj.value);
    // Refused and ignored records are not noted, so if one comes again it is judged anew, perhaps
    // against other owner terms.
    if (r && *r)
        note_known(digest);
    return r;
}

// Checks a transfer against the chain of owner terms, merges the admin role in its proof and
// stores the transfer if it beats the one held at its number. `stored` tells the caller that the
// terms may have moved; the result can be true without it, when only the role was new.
ProtoResult<bool> RoomState::apply_transfer(const Signed& record, const PeerKey& signer,
                                            const RoomObj::OwnerTransfer& obj, bool& stored) {
    const OwnerTransfer& t = obj.record;
    stored = false;
    if (t.room != room_)
        return fail(wrong_room());
    std::vector<OwnerTerm> ts = terms();
    // Also guards the index below. With three terms, numbers 1 to 3 pass: 3 hands over the latest
    // term, while 1 and 2 compete with transfers made earlier.
    if (t.seq == 0 || t.seq > ts.size())
        return fail(ProtoError::invalid("ownership transfer sequence out of order"));
    const std::size_t q = static_cast<std::size_t>(t.seq);
    const OwnerTerm& handed = ts[q - 1];
    if (signer != handed.owner || t.from != handed.owner)
        return fail(
            ProtoError::not_authorised("only the current room owner can transfer ownership"));
    // Strictly later, so the term being handed over spans at least one epoch.
    if (t.epoch <= handed.start)
        return fail(ProtoError::invalid("ownership transfer epoch must advance"));
    if (!obj.proof) {
        // Without a proof the recipient must have owned the room in a term before the one handed
        // over. For number 3 that means the first two terms; for number 1 the range is empty, so a
        // first transfer needs a proof.
        bool former = std::any_of(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(q - 1),
                                  [&](const OwnerTerm& o) { return o.owner == t.to; });
        if (!former)
            return fail(
                ProtoError::not_authorised("ownership can only be transferred to a current admin"));
    } else {
        // The term being handed over is judged as ending with this transfer,
        // not with a competing transfer held at the same seq: which of the
        // two arrived first must not decide whether this one's proof holds.
        // (Its proof is older than the transfer, so that term is open-ended
        // for it.)
        const std::uint64_t p = obj.proof->role.epoch;
        bool signed_in_term = false;
        // Terms include their start and exclude their end. If the second term runs from 10 to 20,
        // then for transfer 2 a proof dated 10 must come from the second owner, and one dated 25
        // from that owner still counts because the term is taken as open.
        for (std::size_t i = 0; i < q; ++i) {
            const OwnerTerm& o = ts[i];
            bool contains = o.start <= p && (i + 1 == q || !o.end || *o.end > p);
            if (o.owner == obj.proof->signer && contains) {
                signed_in_term = true;
                break;
            }
        }
        if (!signed_in_term)
            return fail(ProtoError::not_authorised(
                "ownership transfer admin proof was not signed by an owner"));
    }
    auto it = transfers_.find(t.seq);
    bool replaces = true;
    if (it != transfers_.end()) {
        // Two transfers with the same number are settled by the later epoch, then the greater
        // recipient key, then the greater signature, so every peer picks the same one in whatever
        // order they come.
        const OwnerTransfer& held = it->second.transfer;
        replaces = std::tie(t.epoch, t.to, record.sig) >
                   std::tie(held.epoch, held.to, it->second.record.sig);
    } else if (transfers_.size() >= kMaxTransfers) {
        return fail(ProtoError::too_large("ownership transfers"));
    }
    bool merged = false;
    if (obj.proof) {
        // Merged even when the transfer itself loses, and before anything is stored, so a full
        // admin table refuses the transfer with the chain untouched. The merge does not touch
        // `transfers_`, so the iterator found above stays valid.
        auto m = merge_admin_role(*t.proof, obj.proof->role);
        if (!m)
            return fail(m.error());
        merged = *m;
    }
    if (!replaces) {
        if (merged)
            note_known(signed_digest(record));
        return merged;
    }
    // Worked out before the new entry overwrites the old one. With transfers 1 to 3 held, a new
    // number 2 to someone else drops 3, whose signer no longer owns that term; with the same
    // recipient 3 stays.
    bool cut = it != transfers_.end() && it->second.transfer.to != t.to;
    transfers_.insert_or_assign(t.seq, TransferEntry{t, record});
    if (cut) {
        // The transfers after it continued a chain that no longer exists.
        transfers_.erase(transfers_.upper_bound(t.seq), transfers_.end());
    }
    raise_removal_epoch(t.epoch);
    stored = true;
    note_known(signed_digest(record));
    return true;
}

// Keeps one role record per admin and returns whether this one replaced it. Used for role records
// themselves and for roles found in the proofs of transfers, admin revocations and admin bans.
ProtoResult<bool> RoomState::merge_admin_role(const Signed& record, const AdminRole& role) {
    auto it = admin_roles_.find(role.admin);
    // At equal epochs the end of an appointment beats the appointment.
    if (it != admin_roles_.end()) {
        const AdminRoleEntry& held = it->second;
        // Negated so that a removal sorts higher: with an appointment at epoch 7 held, a removal
        // at 7 wins, and only an appointment at 8 or later brings the admin back.
        bool held_removal = !held.granted, new_removal = !role.granted;
        if (std::tie(held.epoch, held_removal, held.record.sig) >=
            std::tie(role.epoch, new_removal, record.sig))
            return false;
    }
    // Ended appointments keep their entry and count towards the limit too.
    if (it == admin_roles_.end() && admin_roles_.size() >= kMaxAdminRoles)
        return fail(ProtoError::too_large("room admins"));
    admin_roles_.insert_or_assign(role.admin, AdminRoleEntry{role.epoch, role.granted, record});
    raise_removal_epoch(role.epoch);
    // Noted here because callers that pass a proof note only the outer record's digest; the same
    // role arriving on its own later is then skipped.
    record_known(record);
    return true;
}

ProtoStatus RoomState::check_admin_action(const PeerKey& actor, const RoomId& room,
                                          const PeerKey& target, std::uint64_t epoch,
                                          const AdminProof& proof) const {
    if (room != room_)
        return fail(wrong_room());
    OwnerTerm last = detail::last_term(*this);
    // The same rule as for the owner's own records: protection starts with the latest term, so an
    // action dated before it still passes.
    if (target == last.owner && epoch >= last.start)
        return fail(ProtoError::not_authorised("the room owner can never be kicked or banned"));
    if (target == actor)
        return fail(ProtoError::invalid("an admin cannot kick or ban themselves"));
    if (const auto* role = std::get_if<AdminProof::Role>(&proof.value)) {
        if (signer_valid_at(role->signer, role->role.epoch))
            return {};
        return fail(ProtoError::not_authorised("admin proof was not signed by the room owner"));
    }
    // A former owner cites the very transfer record this state holds, byte
    // for byte: a look-alike with the same fields but other bytes (a padded
    // nested proof, say) would let it bloat every member's copy of the room.
    const auto& former = std::get<AdminProof::FormerOwner>(proof.value);
    auto it = transfers_.find(former.transfer.seq);
    if (it != transfers_.end() && signed_digest(it->second.record) == former.digest)
        return {};
    return fail(
        ProtoError::not_authorised("former-owner proof does not match room transfer chain"));
}

ProtoResult<RoomState::AdminAuthority> RoomState::admit_admin_action(
    const PeerKey& actor, const RoomId& room, const PeerKey& target, std::uint64_t epoch,
    const Signed& proof_record, const AdminProof& proof) {
    // All checks come before the merge, so an action refused by them leaves no role behind from
    // its proof.
    if (auto ok = check_admin_action(actor, room, target, epoch, proof); !ok)
        return fail(ok.error());
    if (const auto* role = std::get_if<AdminProof::Role>(&proof.value)) {
        auto merged = merge_admin_role(proof_record, role->role);
        if (!merged)
            return fail(merged.error());
        // The authority is the epoch of the role that was cited, even if a newer role for that
        // admin is already held.
        return AdminAuthority{*merged, role->role.epoch};
    }
    // A former owner's authority dates from the transfer they cite. That transfer is already held,
    // so nothing is merged.
    return AdminAuthority{false, std::get<AdminProof::FormerOwner>(proof.value).transfer.epoch};
}

// ---- hash and export ----

namespace {

// The hash input is gathered first and hashed in one call: a full room
// feeds thousands of fields of a few bytes each.
using HashInput = std::vector<std::uint8_t>;

// Highest byte first, so the hash is the same on every machine: 258 becomes six zero bytes, then 1
// and 2.
void put_u64(HashInput& h, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        h.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}
void put_flag(HashInput& h, bool v) {
    h.push_back(v ? 1 : 0);
}
void put_key(HashInput& h, const PeerKey& k) {
    h.insert(h.end(), k.bytes.begin(), k.bytes.end());
}

}  // namespace

// Hashes what the records say and not the records: signatures, the known set and the removal epoch
// stay out. Two peers that hold differently signed records with the same fields therefore get the
// same hash. Any change to the field order or widths changes the hash for every room.
Digest RoomState::state_hash() const {
    HashInput h;
    // A per-key row takes at most 70 bytes: 32 for the key, 9 each for certificate and revocation,
    // 10 each for role and ban. A transfer takes 80, an admin revocation 80 and an admin ban 81;
    // the 24 is for the three counts.
    h.reserve(48 + 24 +
              (member_certs_.size() + owner_revocations_.size() + admin_roles_.size() +
               owner_bans_.size()) *
                  70 +
              transfers_.size() * 80 + (admin_revocations_.size() + admin_bans_.size()) * 81);
    h.insert(h.end(), room_.bytes.begin(), room_.bytes.end());
    put_key(h, founder_);

    // The four per-key maps are walked together in key order, each key once.
    auto ic = member_certs_.begin(), ir = owner_revocations_.begin();
    auto ia = admin_roles_.begin();
    auto ib = owner_bans_.begin();
    for (;;) {
        // Becomes the smallest key among the four current positions. This relies on the maps being
        // sorted; each one that holds the key moves on below, so the loop ends when all four are
        // used up.
        const PeerKey* k = nullptr;
        auto consider = [&](const auto& it, const auto& end) {
            if (it != end && (!k || it->first < *k))
                k = &it->first;
        };
        consider(ic, member_certs_.end());
        consider(ir, owner_revocations_.end());
        consider(ia, admin_roles_.end());
        consider(ib, owner_bans_.end());
        if (!k)
            break;
        const PeerKey key = *k;
        put_key(h, key);
        // Both maps have the same entry type, so one loop serves them, and the address of the
        // iterator tells which end applies.
        for (auto* it : {&ic, &ir}) {
            const auto& end = it == &ic ? member_certs_.end() : owner_revocations_.end();
            if (*it != end && (*it)->first == key) {
                put_flag(h, true);
                put_u64(h, (*it)->second.epoch);
                ++*it;
            } else {
                // An absent entry still writes its flag, so the position of each field stays
                // clear. A key that is only banned gives 32 bytes, three zero flags and 10 bytes
                // for the ban, 45 in all.
                put_flag(h, false);
            }
        }
        if (ia != admin_roles_.end() && ia->first == key) {
            put_flag(h, true);
            put_flag(h, ia->second.granted);
            put_u64(h, ia->second.epoch);
            ++ia;
        } else {
            put_flag(h, false);
        }
        if (ib != owner_bans_.end() && ib->first == key) {
            put_flag(h, true);
            put_flag(h, ib->second.banned);
            put_u64(h, ib->second.epoch);
            ++ib;
        } else {
            put_flag(h, false);
        }
    }

    // The count goes before the entries so that the end of one list cannot be taken for the start
    // of the next.
    put_u64(h, transfers_.size());
    for (const auto& [seq, e] : transfers_) {
        put_u64(h, seq);
        put_key(h, e.transfer.from);
        put_key(h, e.transfer.to);
        put_u64(h, e.transfer.epoch);
    }
    put_u64(h, admin_revocations_.size());
    for (const auto& [k, e] : admin_revocations_) {
        put_key(h, k.first);
        put_key(h, k.second);
        put_u64(h, e.epoch);
        // Part of the hash because it decides which of two competing actions is held.
        put_u64(h, e.authority_epoch);
    }
    put_u64(h, admin_bans_.size());
    for (const auto& [k, e] : admin_bans_) {
        put_key(h, k.first);
        put_key(h, k.second);
        put_u64(h, e.epoch);
        put_flag(h, e.banned);
        put_u64(h, e.authority_epoch);
    }
    // The context string keeps this hash apart from other uses of the same function on equal
    // bytes.
    auto hasher = pt_hash::Hasher::derive_key(domains::kRoomStateContext);
    hasher.update(pt_hash::ByteView(h));
    return hasher.finalize();
}

// Copies each held record once, in the order batch_class gives the kinds, with transfers by rising
// number. Roles that arrived inside proofs are included as records of their own. Rebuilding the
// state and refilling the known set both start from this list.
std::vector<Signed> RoomState::export_records() const {
    std::vector<Signed> out;
    out.reserve(transfers_.size() + admin_roles_.size() + owner_revocations_.size() +
                owner_bans_.size() + admin_revocations_.size() + admin_bans_.size() +
                member_certs_.size());
    for (const auto& [k, e] : transfers_)
        out.push_back(e.record);
    for (const auto& [k, e] : admin_roles_)
        out.push_back(e.record);
    for (const auto& [k, e] : owner_revocations_)
        out.push_back(e.record);
    for (const auto& [k, e] : owner_bans_)
        out.push_back(e.record);
    for (const auto& [k, e] : admin_revocations_)
        out.push_back(e.record);
    for (const auto& [k, e] : admin_bans_)
        out.push_back(e.record);
    for (const auto& [k, e] : member_certs_)
        out.push_back(e.record);
    return out;
}

}  // namespace pt_proto::room
