// Room membership records: the signed statements of who owns a room, who
// belongs to it, who moderates it and who is banned from it. Every member
// keeps them, passes them on and checks them for itself; RoomState
// (room_state.hpp) applies them.
//
// Everything here is pure. open_obj checks what a record says of itself
// (signature, field ranges, the embedded proof); whether its signer held the
// right to sign it is decided against the room's state when it is applied.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "compact.hpp"
#include "peer_key.hpp"
#include "proto_error.hpp"
#include "room_id.hpp"
#include "sign.hpp"

namespace pt_proto::room {

using sign::SecretKey;
using sign::Signed;

// Identity of one signed record (signed_digest); never leaves the node.
using Digest = std::array<std::uint8_t, 32>;

// The longest chain of ownership transfers a room can have.
inline constexpr std::uint64_t kMaxTransferSeq = 200;

// ---- the record bodies (fields in encoding order) ----

// Kind 1: the owner admits `member`.
struct MemberCert {
    RoomId room;
    PeerKey member;
    std::uint64_t epoch = 0;
    bool operator==(const MemberCert&) const = default;
};

// Kind 2: the owner removes `member`.
struct Revoke {
    RoomId room;
    PeerKey member;
    std::uint64_t epoch = 0;
    bool operator==(const Revoke&) const = default;
};

// Kind 10: the owner appoints (`granted`) or stops appointing `admin`.
struct AdminRole {
    RoomId room;
    PeerKey admin;
    std::uint64_t epoch = 0;
    bool granted = false;
    bool operator==(const AdminRole&) const = default;
};

// Kind 11: the owner bans (`banned`) or lifts its ban on `target`. Same bytes
// as an AdminRole; only the envelope's kind tells them apart.
struct BanRecord {
    RoomId room;
    PeerKey target;
    std::uint64_t epoch = 0;
    bool banned = false;
    bool operator==(const BanRecord&) const = default;
};

// Kind 12: an admin removes `target`; `proof` shows the admin's authority
// (an AdminRole appointing it, or the OwnerTransfer in which it handed over).
struct AdminRevoke {
    RoomId room;
    PeerKey target;
    std::uint64_t epoch = 0;
    Signed proof;
    bool operator==(const AdminRevoke&) const = default;
};

// Kind 13: an admin bans or lifts a ban on `target`; `proof` as AdminRevoke.
struct AdminBan {
    RoomId room;
    PeerKey target;
    std::uint64_t epoch = 0;
    bool banned = false;
    Signed proof;
    bool operator==(const AdminBan&) const = default;
};

// Kind 14: the owner `from` hands the room to `to` from `epoch` on. `seq` is
// the position in the chain of transfers (1 for the founder's hand-over, at
// most 200). `proof`, when present, is the AdminRole that appointed `to`.
struct OwnerTransfer {
    RoomId room;
    PeerKey from;
    PeerKey to;
    std::uint64_t seq = 0;
    std::uint64_t epoch = 0;
    std::optional<Signed> proof;
    bool operator==(const OwnerTransfer&) const = default;
};

void put(Writer& w, const MemberCert& v);
void get(Reader& r, MemberCert& v);
void put(Writer& w, const Revoke& v);
void get(Reader& r, Revoke& v);
void put(Writer& w, const AdminRole& v);
void get(Reader& r, AdminRole& v);
void put(Writer& w, const BanRecord& v);
void get(Reader& r, BanRecord& v);
void put(Writer& w, const AdminRevoke& v);
void get(Reader& r, AdminRevoke& v);
void put(Writer& w, const AdminBan& v);
void get(Reader& r, AdminBan& v);
void put(Writer& w, const OwnerTransfer& v);
void get(Reader& r, OwnerTransfer& v);

// ---- opened records ----

// The checked proof of an admin removal or ban.
struct AdminProof {
    // The actor was appointed by `signer` (whether that signer owned the room
    // at the role's epoch is the room state's check).
    struct Role {
        PeerKey signer;
        AdminRole role;
        bool operator==(const Role&) const = default;
    };
    // The actor handed the room over in `transfer`, signed by `signer` (its
    // `from`). `digest` identifies the proof envelope: the room state accepts
    // it only when it holds exactly this record at the transfer's seq.
    struct FormerOwner {
        OwnerTransfer transfer;
        PeerKey signer;
        Digest digest{};
        bool operator==(const FormerOwner&) const = default;
    };

    std::variant<Role, FormerOwner> value;
    bool operator==(const AdminProof&) const = default;
};

// A membership record opened and checked without room state. Holds decoded
// values only; the caller keeps the envelope.
struct RoomObj {
    struct Cert {
        MemberCert record;
    };
    struct Revoke {
        room::Revoke record;
    };
    struct AdminRole {
        room::AdminRole record;
    };
    struct Ban {
        BanRecord record;
    };
    struct AdminRevoke {
        room::AdminRevoke record;
        AdminProof proof;
    };
    struct AdminBan {
        room::AdminBan record;
        AdminProof proof;
    };
    struct OwnerTransfer {
        room::OwnerTransfer record;
        // The proof's signer and decoded appointment, when the record has one.
        std::optional<AdminProof::Role> proof;
    };

    std::variant<Cert, Revoke, AdminRole, Ban, AdminRevoke, AdminBan, OwnerTransfer> value;

    // The room the record names.
    const RoomId& room() const;
};

struct OpenedObj {
    PeerKey signer;  // the outer envelope's signer
    RoomObj obj;
};

// ---- constructors: build the record and sign it under its kind ----
// Each returns the envelope, or Invalid "serialize" / TooLarge "signed body".
// They check nothing else: whether the signer may state the record is for
// the caller to ask beforehand and for every receiver to judge.

ProtoResult<Signed> make_cert(const SecretKey& key, const RoomId& room, const PeerKey& member,
                              std::uint64_t epoch);
ProtoResult<Signed> make_revoke(const SecretKey& key, const RoomId& room, const PeerKey& member,
                                std::uint64_t epoch);
ProtoResult<Signed> make_admin_role(const SecretKey& key, const RoomId& room, const PeerKey& admin,
                                    std::uint64_t epoch, bool granted);
ProtoResult<Signed> make_ban(const SecretKey& key, const RoomId& room, const PeerKey& target,
                             std::uint64_t epoch, bool banned);
ProtoResult<Signed> make_admin_revoke(const SecretKey& key, const RoomId& room,
                                      const PeerKey& target, std::uint64_t epoch,
                                      const Signed& proof);
ProtoResult<Signed> make_admin_ban(const SecretKey& key, const RoomId& room, const PeerKey& target,
                                   std::uint64_t epoch, bool banned, const Signed& proof);
// `from` is the public key of `key`.
ProtoResult<Signed> make_owner_transfer(const SecretKey& key, const RoomId& room, const PeerKey& to,
                                        std::uint64_t seq, std::uint64_t epoch,
                                        const std::optional<Signed>& proof);

// ---- opening and checking ----

// Opens any membership record (kinds 1, 2, 10-14): the envelope's checks, the
// body's decoding, a transfer's field ranges and proof, an admin action's
// proof. Compares nothing with any room state. Errors: Invalid "not a
// membership object" for other kinds; the envelope's errors unchanged;
// Invalid "invalid ownership transfer"; NotAuthorised "ownership transfer
// target must be an admin"; the errors of verify_admin_proof.
ProtoResult<OpenedObj> open_obj(const Signed& s);

// Decides what the proof embedded in an admin's removal or ban proves:
// Invalid "an admin cannot kick or ban themselves"; for an appointment,
// its envelope's errors, Decode, Invalid "admin proof is for a different
// room", NotAuthorised "invalid admin proof"; for a hand-over, its
// envelope's errors, NotAuthorised "invalid former-owner admin proof" or
// "the room owner can never be kicked or banned"; NotAuthorised "invalid
// admin proof kind" for any other kind.
ProtoResult<AdminProof> verify_admin_proof(const PeerKey& actor, const RoomId& room,
                                           const PeerKey& target, const Signed& proof);

// The room's first owner, found from the transfers among `records` that lead
// to `expected_owner`; `expected_owner` itself when none does.
PeerKey infer_founder(const PeerKey& expected_owner, std::span<const Signed> records);

// Plain BLAKE3 of the envelope's kind (2 bytes LE), signer, body length (8
// bytes LE), body and signature. Records differing in any byte differ.
Digest signed_digest(const Signed& s);

namespace detail {
// open_obj for records this node verified before (a state rebuilding itself
// from the records it holds): the same checks without the signatures.
ProtoResult<OpenedObj> open_obj_held(const Signed& s);
}  // namespace detail

}  // namespace pt_proto::room
