// RoomState: one room's membership state as one member sees it, built only
// by applying signed membership records (room_records.hpp). Each map keeps
// the greatest record per subject; the owner terms, roles, membership and
// permissions are all derived from the maps on every call.
//
// Members that hold the same records reach the same state and the same
// state_hash, whatever order the records arrived in: a stored ownership
// transfer changes what every other record is judged against, so the state
// then rebuilds itself from all records it holds as one batch.
//
// A plain value without locks; its holder serialises calls. Pure: no clock,
// no I/O, no randomness.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "room_records.hpp"

namespace pt_proto::room {

// Bounds of the maps; together 2,200 records, the most one room-sync frame
// or join reply carries.
inline constexpr std::size_t kMaxTransfers = 200;
inline constexpr std::size_t kMaxMemberCerts = 400;
inline constexpr std::size_t kMaxOwnerRevocations = 400;  // besides the history floor's
inline constexpr std::size_t kMaxAdminRoles = 400;
inline constexpr std::size_t kMaxOwnerBans = 400;
inline constexpr std::size_t kMaxAdminRevocations = 200;
inline constexpr std::size_t kMaxAdminBans = 200;
inline constexpr std::size_t kMaxRoomRecords = 2200;
// People the owner may have admitted at once, the owner included.
inline constexpr std::size_t kMaxRoomMembers = 100;
// The applied-record cache is cut back to the held records at this size.
inline constexpr std::size_t kKnownLimit = 4400;

// The room's history floor. The owner's removal of this key, a point of
// the curve derived from the room id whose secret key nobody has (so it is
// never a member), dates the floor: a certificate below it admits nobody.
// The owner raises it to fold away the records of people who are out: once
// every member holds a certificate at the floor, a state holding the floor
// drops what lies below it (see RoomState::history_floor).
PeerKey history_floor_key(const RoomId& room);

// One owner's term: from `start` up to (not including) `end`.
struct OwnerTerm {
    PeerKey owner;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // absent for the current term
    bool operator==(const OwnerTerm&) const = default;
};

struct TransferEntry {
    OwnerTransfer transfer;
    Signed record;
};
struct EpochEntry {
    std::uint64_t epoch = 0;
    Signed record;
};
struct AdminRoleEntry {
    std::uint64_t epoch = 0;
    bool granted = false;
    Signed record;
};
struct OwnerBanEntry {
    std::uint64_t epoch = 0;
    bool banned = false;
    Signed record;
};
struct AdminRevocationEntry {
    std::uint64_t epoch = 0;
    std::uint64_t authority_epoch = 0;  // epoch of the appointment or hand-over cited
    Signed record;                      // the outer record, proof inside
};
struct AdminBanEntry {
    std::uint64_t epoch = 0;
    bool banned = false;
    std::uint64_t authority_epoch = 0;
    Signed record;
};

// (target, acting admin)
using TargetAdmin = std::pair<PeerKey, PeerKey>;

// An admin grant as the role queries see it; `record` points into the state.
struct AdminGrant {
    std::uint64_t epoch = 0;
    bool granted = false;
    const Signed* record = nullptr;
};
struct LatestAdminBan {
    std::uint64_t epoch = 0;
    PeerKey admin;
    bool banned = false;
    const Signed* record = nullptr;
};
struct AdminRemoval {
    PeerKey admin;
    std::uint64_t epoch = 0;
    const Signed* record = nullptr;
};

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
};

class RoomState {
  public:
    // An empty state: no records, `founder` owns the room from epoch 0.
    RoomState(const RoomId& room, const PeerKey& founder);

    // ---- fields (read-only; the state changes only by applying records) ----
    const RoomId& room() const { return room_; }
    const PeerKey& founder() const { return founder_; }
    // The largest epoch of every accepted removal, ban, lift, admin role
    // (also one merged from a proof), admin action and transfer; never
    // lowered. The node dates new certificates at it and every other record
    // it signs at one more.
    std::uint64_t removal_epoch() const { return removal_epoch_; }
    const std::map<std::uint64_t, TransferEntry>& transfers() const { return transfers_; }
    const std::map<PeerKey, EpochEntry>& member_certs() const { return member_certs_; }
    const std::map<PeerKey, EpochEntry>& owner_revocations() const { return owner_revocations_; }
    const std::map<PeerKey, AdminRoleEntry>& admin_roles() const { return admin_roles_; }
    const std::map<PeerKey, OwnerBanEntry>& owner_bans() const { return owner_bans_; }
    const std::map<TargetAdmin, AdminRevocationEntry>& admin_revocations() const {
        return admin_revocations_;
    }
    const std::map<TargetAdmin, AdminBanEntry>& admin_bans() const { return admin_bans_; }
    const std::unordered_set<Digest, DigestHash>& known() const { return known_; }

    // ---- history ----
    // The epoch of the owner's removal of history_floor_key(room), 0 without
    // one. A key whose certificate (or hand-over) is dated below it is not
    // admitted. While it is above 0 the state keeps nothing that the floor
    // makes moot, certificates dated below it and owner removals dated at or
    // below it (room_history.cpp says why that is safe); such records
    // applied again are ignored. The floor only ever rises, since the newest
    // removal per key is the one kept.
    std::uint64_t history_floor() const;
    // Records held about people who are out: certificates of keys that are
    // not members and owner removals, the floor's own not counted. What a
    // new floor would fold away.
    std::size_t history_size() const;

    // ---- owner terms ----
    // Oldest first; never empty. Recomputed on each call.
    std::vector<OwnerTerm> terms() const;
    // True when `key` owned the room at `epoch` (terms are half-open).
    bool signer_valid_at(const PeerKey& key, std::uint64_t epoch) const;
    // Seq of the last transfer of the valid chain (no epoch test), 0 for none.
    // A new transfer gets transfer_seq() + 1.
    std::uint64_t transfer_seq() const;

    // ---- roles and membership ----
    PeerKey owner() const;
    bool is_owner(const PeerKey& key) const;
    bool is_admin(const PeerKey& key) const;
    bool can_moderate(const PeerKey& key) const;
    bool is_member(const PeerKey& key) const;
    bool is_banned(const PeerKey& key) const;
    bool is_owner_banned(const PeerKey& key) const;
    // The current owner first, then the other members in key order.
    std::vector<PeerKey> members() const;
    std::vector<PeerKey> admins() const;
    std::vector<PeerKey> banned() const;
    // Owner-admitted keys kept out only by an admin removal or ban.
    std::vector<PeerKey> admin_removed_members() const;

    // ---- permission checks: success, or the refusal the user sees ----
    ProtoStatus can_kick(const PeerKey& actor, const PeerKey& target) const;
    ProtoStatus can_ban(const PeerKey& actor, const PeerKey& target) const;
    ProtoStatus can_unban(const PeerKey& actor, const PeerKey& target) const;
    ProtoStatus can_transfer_owner(const PeerKey& actor, const PeerKey& target) const;

    // ---- proofs (pointers into the state; copy them to keep them) ----
    // Records that show a peer why it is out; empty for a member or when
    // nothing proves it.
    std::vector<const Signed*> removal_for(const PeerKey& key) const;
    // What an active admin embeds as proof in its removals and bans; null
    // when the key is not an active admin.
    const Signed* admin_proof_for(const PeerKey& key) const;
    // The admin role record behind a key's active admin epoch (the proof of
    // a transfer to it); null otherwise, also for a former owner whose role
    // comes only from its hand-over.
    const Signed* admin_role_proof_for(const PeerKey& key) const;
    // The owner record that keeps `key` out, or null.
    const Signed* revoke_for(const PeerKey& key) const;

    // ---- building blocks of the above ----
    std::optional<std::uint64_t> effective_cert_epoch(const PeerKey& key) const;
    std::optional<AdminGrant> effective_admin_grant(const PeerKey& key) const;
    bool is_owner_admitted_key(const PeerKey& key) const;
    std::optional<std::uint64_t> active_admin_epoch_key(const PeerKey& key) const;
    bool is_authoritative_admin_proof(const PeerKey& admin, std::uint64_t authority_epoch) const;
    std::optional<LatestAdminBan> latest_admin_ban(const PeerKey& key) const;
    std::optional<AdminRemoval> max_admin_removal(const PeerKey& key) const;

    // ---- member limit ----
    // People the owner has admitted, the owner included.
    std::size_t owner_admitted_count() const;
    // The same as it would be with a certificate for `key` at `epoch`.
    std::size_t owner_admitted_count_with(const PeerKey& key, std::uint64_t epoch) const;

    // ---- hash, export ----
    // 32 bytes over every held fact (not the records' bytes, not `known`).
    Digest state_hash() const;
    // Copies of every held record: transfers, admin roles, owner removals,
    // owner bans, admin removals, admin bans, certificates; each group in
    // its map's order. At most 2,200 records.
    std::vector<Signed> export_records() const;

    // ---- applying records ----
    // True when the state changed; false when the record was known already
    // (no signature is checked then) or changed nothing; the error of
    // open_obj or of the record's rule when it is refused (the state is then
    // unchanged, apart from a proof appointment merged before the refusal).
    ProtoResult<bool> apply(const Signed& record);
    // For callers that opened the record themselves with open_obj.
    ProtoResult<bool> apply_opened(const Signed& record, const PeerKey& signer, const RoomObj& obj);
    // Applies the records in rule order (transfers by seq first, then admin
    // roles, removals, bans, admin removals, admin bans and certificates by
    // epoch), skipping known, unreadable and other-room records and dropping
    // refusals. True when any record changed the state.
    bool apply_batch(std::span<const Signed> records);
    // apply_batch with every record opened beforehand: `opened[i]` is
    // open_obj(records[i]), so that the signatures can be checked elsewhere
    // (on other threads) and only the rules run here. Applies and refuses
    // exactly what apply_batch(records) does; the opened values are moved
    // from. The two spans have the same length.
    bool apply_batch_opened(std::span<const Signed> records,
                            std::span<ProtoResult<OpenedObj>> opened);

    // ---- the applied-record cache and rule building blocks ----
    bool has_signed(const Signed& record) const;
    void record_known(const Signed& record);
    // Stores an appointment (from an AdminRole record or a proof) when it is
    // greater than the held one. Checks neither room nor signer. TooLarge
    // "room admins" when the map is full.
    ProtoResult<bool> merge_admin_role(const Signed& record, const AdminRole& role);
    // Whether an admin removal or ban by `actor` with this proof may stand.
    ProtoStatus check_admin_action(const PeerKey& actor, const RoomId& room, const PeerKey& target,
                                   std::uint64_t epoch, const AdminProof& proof) const;

  private:
    struct Kept {
        const Signed* record;
        PeerKey signer;
        RoomObj obj;
    };

    ProtoResult<bool> apply_rule(const Signed& record, const Digest& digest, const PeerKey& signer,
                                 const RoomObj& obj);
    ProtoResult<bool> apply_transfer(const Signed& record, const PeerKey& signer,
                                     const RoomObj::OwnerTransfer& t, bool& stored);
    bool apply_kept(std::vector<Kept>& kept, bool& transfer_stored);
    // The rest of a batch once its records are opened: the rules in order,
    // then a rebuild when a stored transfer changed the owner terms.
    bool apply_opened_batch(std::vector<Kept>& kept);
    // Whether a record is known, without hashing it when nothing is.
    bool known_record(const Signed& record) const;
    struct AdminAuthority {
        bool merged;          // storing the proof's appointment changed the state
        std::uint64_t epoch;  // the epoch the actor's authority stands at
    };
    // An admin removal or ban by `actor`: refused when check_admin_action
    // refuses it; else stores the appointment its proof carries (from
    // `proof_record`) and gives the authority the action stands on.
    ProtoResult<AdminAuthority> admit_admin_action(const PeerKey& actor, const RoomId& room,
                                                   const PeerKey& target, std::uint64_t epoch,
                                                   const Signed& proof_record,
                                                   const AdminProof& proof);
    void rebuild(std::vector<Signed> records);
    ProtoResult<bool> apply_one(const Signed& record, const PeerKey& signer, const RoomObj& obj);
    // Drops what the history floor makes moot (history_floor()).
    void prune_history();
    // Whether an owner removal of `key` at `epoch` is one of those.
    bool folded_by_floor(const PeerKey& key, std::uint64_t epoch) const;
    void note_known(const Digest& d);
    void raise_removal_epoch(std::uint64_t e);
    bool holds_records() const;

    RoomId room_;
    PeerKey founder_;
    PeerKey floor_key_;
    std::uint64_t removal_epoch_ = 0;
    std::map<std::uint64_t, TransferEntry> transfers_;
    std::map<PeerKey, EpochEntry> member_certs_;
    std::map<PeerKey, EpochEntry> owner_revocations_;
    std::map<PeerKey, AdminRoleEntry> admin_roles_;
    std::map<PeerKey, OwnerBanEntry> owner_bans_;
    std::map<TargetAdmin, AdminRevocationEntry> admin_revocations_;
    std::map<TargetAdmin, AdminBanEntry> admin_bans_;
    std::unordered_set<Digest, DigestHash> known_;
    // Set while the state rebuilds itself, so that the rebuild's own batch
    // does not start another.
    bool rebuilding_ = false;
};

// The records with which the owner `key` folds the room's history under a
// new floor F = removal_epoch() + 1: its removal of history_floor_key at F;
// the end, at F, of every admin role that an owner removal had ended (the
// removals go); and a certificate at F for every member but the owner
// (members who are out stay out: their certificates fall below the floor).
// Apply them as one batch (apply_batch), which leaves every member, admin
// and ban as it was, and send them as part of the room's records; a member
// that holds them drops the same records. Errors: those of the record
// constructors.
ProtoResult<std::vector<Signed>> history_compaction(const RoomState& state,
                                                    const sign::SecretKey& key);

}  // namespace pt_proto::room
