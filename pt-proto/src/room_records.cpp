/*
 * Builds signed membership records and opens them again, checking what one record and its embedded
 * proof can show by themselves. The make functions fill in a record and sign it. Opening runs
 * through open_impl, which picks the record type from the envelope's kind, decodes the body and
 * checks any proof carried inside. The result pairs the signer with the record; whether the signer
 * of a certificate or role owned the room is not decided here. infer_founder instead takes a whole
 * set of records and follows the ownership transfers in it. No state is kept between calls.
 */
#include "room_records.hpp"

#include <map>

#include "blake3.hpp"

namespace pt_proto::room {

using sign::RecordKind;

// ---- encodings ----

void put(Writer& w, const MemberCert& v) {
    // The field order is the encoding: each get below must read the fields in the order its put
    // wrote them, and a change of order would make records signed earlier decode wrongly.
    put_fields(w, v.room, v.member, v.epoch);
}
void get(Reader& r, MemberCert& v) {
    get_fields(r, v.room, v.member, v.epoch);
}
void put(Writer& w, const Revoke& v) {
    // Same layout as MemberCert, so the body alone cannot tell a removal from a certificate. The
    // envelope's kind has to be checked before decoding, as open_as does.
    put_fields(w, v.room, v.member, v.epoch);
}
void get(Reader& r, Revoke& v) {
    get_fields(r, v.room, v.member, v.epoch);
}
void put(Writer& w, const AdminRole& v) {
    put_fields(w, v.room, v.admin, v.epoch, v.granted);
}
void get(Reader& r, AdminRole& v) {
    get_fields(r, v.room, v.admin, v.epoch, v.granted);
}
void put(Writer& w, const BanRecord& v) {
    put_fields(w, v.room, v.target, v.epoch, v.banned);
}
void get(Reader& r, BanRecord& v) {
    get_fields(r, v.room, v.target, v.epoch, v.banned);
}
void put(Writer& w, const AdminRevoke& v) {
    // The proof is a whole signed record nested in this one, so the signature over this body
    // covers it too.
    put_fields(w, v.room, v.target, v.epoch, v.proof);
}
void get(Reader& r, AdminRevoke& v) {
    get_fields(r, v.room, v.target, v.epoch, v.proof);
}
void put(Writer& w, const AdminBan& v) {
    put_fields(w, v.room, v.target, v.epoch, v.banned, v.proof);
}
void get(Reader& r, AdminBan& v) {
    get_fields(r, v.room, v.target, v.epoch, v.banned, v.proof);
}
void put(Writer& w, const OwnerTransfer& v) {
    put_fields(w, v.room, v.from, v.to, v.seq, v.epoch, v.proof);
}
void get(Reader& r, OwnerTransfer& v) {
    get_fields(r, v.room, v.from, v.to, v.seq, v.epoch, v.proof);
}

// Works for any alternative because each holds a record with a room field. The reference points
// into this object and must not outlive it.
const RoomId& RoomObj::room() const {
    return std::visit([](const auto& o) -> const RoomId& { return o.record.room; }, value);
}

// ---- constructors ----

ProtoResult<Signed> make_cert(const SecretKey& key, const RoomId& room, const PeerKey& member,
                              std::uint64_t epoch) {
    return sign::sign_value(key, RecordKind::MemberCert, MemberCert{room, member, epoch});
}

// The member need not be a person: history_compaction passes the history floor key here to set the
// floor.
ProtoResult<Signed> make_revoke(const SecretKey& key, const RoomId& room, const PeerKey& member,
                                std::uint64_t epoch) {
    return sign::sign_value(key, RecordKind::Revoke, Revoke{room, member, epoch});
}

// With granted false this signs the end of a role. Such a record is refused when offered as an
// admin proof or as a transfer's proof.
ProtoResult<Signed> make_admin_role(const SecretKey& key, const RoomId& room, const PeerKey& admin,
                                    std::uint64_t epoch, bool granted) {
    return sign::sign_value(key, RecordKind::AdminRole, AdminRole{room, admin, epoch, granted});
}

ProtoResult<Signed> make_ban(const SecretKey& key, const RoomId& room, const PeerKey& target,
                             std::uint64_t epoch, bool banned) {
    return sign::sign_value(key, RecordKind::BanRecord, BanRecord{room, target, epoch, banned});
}

// The proof is embedded without being checked here. If it does not show the signer as an admin of
// this room, the record signs but is refused on opening.
ProtoResult<Signed> make_admin_revoke(const SecretKey& key, const RoomId& room,
                                      const PeerKey& target, std::uint64_t epoch,
                                      const Signed& proof) {
    return sign::sign_value(key, RecordKind::AdminRevoke, AdminRevoke{room, target, epoch, proof});
}

ProtoResult<Signed> make_admin_ban(const SecretKey& key, const RoomId& room, const PeerKey& target,
                                   std::uint64_t epoch, bool banned, const Signed& proof) {
    return sign::sign_value(key, RecordKind::AdminBan,
                            AdminBan{room, target, epoch, banned, proof});
}

// The from field is taken from the signing key, since opening refuses a transfer whose from
// differs from its signer. The seq and epoch are not checked here: a seq of 0 is only refused on
// opening.
ProtoResult<Signed> make_owner_transfer(const SecretKey& key, const RoomId& room, const PeerKey& to,
                                        std::uint64_t seq, std::uint64_t epoch,
                                        const std::optional<Signed>& proof) {
    return sign::sign_value(key, RecordKind::OwnerTransfer,
                            OwnerTransfer{room, key.public_key(), to, seq, epoch, proof});
}

// ---- opening ----

namespace {

// Signed::open, with the signature check left out for records this node has
// verified before. Same errors in the same order otherwise.
template <typename T>
ProtoResult<sign::Opened<T>> open_as(const Signed& s, RecordKind kind, bool check_sig) {
    if (check_sig)
        return s.open<T>(kind);
    if (s.kind != sign::kind_of(kind))
        return fail(ProtoError::invalid("unexpected signed kind"));
    // The size limit comes before decoding, so an oversized body is never parsed.
    if (s.body.size() > sign::kMaxSignedBody)
        return fail(ProtoError::too_large("signed body"));
    auto rec = msg::from_body<T>(s.body);
    if (!rec)
        return fail(ProtoError::decode());
    return sign::Opened<T>{s.signer, std::move(*rec)};
}

// Shows that the actor may act as an admin on the target, by one of two proofs: a granted role
// naming the actor, or a transfer by which the actor gave the room away. It judges the proof
// alone. Who signed a role is handed back in the result and not compared with any owner, so the
// caller must still weigh it.
ProtoResult<AdminProof> check_admin_proof(const PeerKey& actor, const RoomId& room,
                                          const PeerKey& target, const Signed& proof,
                                          bool check_sig) {
    if (target == actor)
        return fail(ProtoError::invalid("an admin cannot kick or ban themselves"));
    if (proof.kind == sign::kind_of(RecordKind::AdminRole)) {
        auto p = open_as<AdminRole>(proof, RecordKind::AdminRole, check_sig);
        if (!p)
            return fail(p.error());
        const AdminRole& role = p->record;
        if (role.room != room)
            return fail(ProtoError::invalid("admin proof is for a different room"));
        if (role.admin == actor && role.granted)
            return AdminProof{AdminProof::Role{p->signer, std::move(p->record)}};
        return fail(ProtoError::not_authorised("invalid admin proof"));
    }
    if (proof.kind == sign::kind_of(RecordKind::OwnerTransfer)) {
        auto t = open_as<OwnerTransfer>(proof, RecordKind::OwnerTransfer, check_sig);
        if (!t)
            return fail(t.error());
        const OwnerTransfer& tr = t->record;
        // The transfer must be signed by the actor as its from, so nobody can use another owner's
        // transfer as their own proof. A seq of 0 is refused because transfers are numbered from
        // 1.
        if (tr.room != room || t->signer != tr.from || tr.from != actor || tr.seq == 0)
            return fail(ProtoError::not_authorised("invalid former-owner admin proof"));
        // A former owner may not act against the one they handed the room to. Only the receiver
        // named in this transfer is compared, not the receivers of later ones.
        if (target == tr.to)
            return fail(ProtoError::not_authorised("the room owner can never be kicked or banned"));
        // The digest is taken over the envelope as received, so the result also identifies exactly
        // which signed transfer served as proof.
        return AdminProof{
            AdminProof::FormerOwner{std::move(t->record), t->signer, signed_digest(proof)}};
    }
    return fail(ProtoError::not_authorised("invalid admin proof kind"));
}

// A record that needs no check beyond its envelope and body.
template <typename Obj, typename T>
ProtoResult<OpenedObj> open_plain(const Signed& s, RecordKind kind, bool check_sig) {
    auto o = open_as<T>(s, kind, check_sig);
    if (!o)
        return fail(o.error());
    return OpenedObj{o->signer, RoomObj{Obj{std::move(o->record)}}};
}

// An admin's removal or ban, together with what its embedded proof proves.
template <typename Obj, typename T>
ProtoResult<OpenedObj> open_admin_action(const Signed& s, RecordKind kind, bool check_sig) {
    auto o = open_as<T>(s, kind, check_sig);
    if (!o)
        return fail(o.error());
    // This must run before the record is moved into the result, because the arguments refer to
    // fields inside it.
    auto p =
        check_admin_proof(o->signer, o->record.room, o->record.target, o->record.proof, check_sig);
    if (!p)
        return fail(p.error());
    return OpenedObj{o->signer, RoomObj{Obj{std::move(o->record), std::move(*p)}}};
}

// The check_sig flag reaches embedded proofs as well as the outer record. Turning it off skips
// signatures only; the kind, size, decoding and proof rules still apply.
ProtoResult<OpenedObj> open_impl(const Signed& s, bool check_sig) {
    switch (static_cast<RecordKind>(s.kind)) {
        case RecordKind::MemberCert:
            return open_plain<RoomObj::Cert, MemberCert>(s, RecordKind::MemberCert, check_sig);
        case RecordKind::Revoke:
            return open_plain<RoomObj::Revoke, Revoke>(s, RecordKind::Revoke, check_sig);
        case RecordKind::AdminRole:
            return open_plain<RoomObj::AdminRole, AdminRole>(s, RecordKind::AdminRole, check_sig);
        case RecordKind::BanRecord:
            return open_plain<RoomObj::Ban, BanRecord>(s, RecordKind::BanRecord, check_sig);
        case RecordKind::AdminRevoke:
            return open_admin_action<RoomObj::AdminRevoke, AdminRevoke>(s, RecordKind::AdminRevoke,
                                                                        check_sig);
        case RecordKind::AdminBan:
            return open_admin_action<RoomObj::AdminBan, AdminBan>(s, RecordKind::AdminBan,
                                                                  check_sig);
        case RecordKind::OwnerTransfer: {
            auto o = open_as<OwnerTransfer>(s, RecordKind::OwnerTransfer, check_sig);
            if (!o)
                return fail(o.error());
            const OwnerTransfer& t = o->record;
            // The upper bound on seq is checked here, on the transfer as a record of its own;
            // check_admin_proof only refuses 0.
            if (t.from != o->signer || t.seq < 1 || t.seq > kMaxTransferSeq)
                return fail(ProtoError::invalid("invalid ownership transfer"));
            if (t.to == t.from || t.epoch == 0)
                return fail(ProtoError::invalid("invalid ownership transfer"));
            std::optional<AdminProof::Role> proof;
            // The proof is optional, and a transfer without one opens with an empty proof for the
            // caller to judge. When present, it must be a granted role for the receiver in the
            // same room, dated strictly before the transfer: for a transfer at epoch 7, a role at
            // epoch 6 passes and one at epoch 7 is refused.
            if (t.proof) {
                auto p = open_as<AdminRole>(*t.proof, RecordKind::AdminRole, check_sig);
                if (!p)
                    return fail(p.error());
                const AdminRole& role = p->record;
                if (role.room != t.room || role.admin != t.to || !role.granted ||
                    role.epoch >= t.epoch)
                    return fail(
                        ProtoError::not_authorised("ownership transfer target must be an admin"));
                proof = AdminProof::Role{p->signer, std::move(p->record)};
            }
            return OpenedObj{
                o->signer, RoomObj{RoomObj::OwnerTransfer{std::move(o->record), std::move(proof)}}};
        }
        default:
            return fail(ProtoError::invalid("not a membership object"));
    }
}

}  // namespace

ProtoResult<OpenedObj> open_obj(const Signed& s) {
    return open_impl(s, true);
}

// Only for records that open_obj has accepted before: neither the outer signature nor that of an
// embedded proof is checked again.
ProtoResult<OpenedObj> detail::open_obj_held(const Signed& s) {
    return open_impl(s, false);
}

ProtoResult<AdminProof> verify_admin_proof(const PeerKey& actor, const RoomId& room,
                                           const PeerKey& target, const Signed& proof) {
    return check_admin_proof(actor, room, target, proof, true);
}

// Finds who first owned the room by following transfers from seq 1 upwards until no next step
// fits. With A to B at seq 1, epoch 5, and B to C at seq 2, epoch 9, an expected owner C gives A.
// If no chain ends at the expected owner, or there is no transfer with seq 1, the expected owner
// is returned as the founder.
PeerKey infer_founder(const PeerKey& expected_owner, std::span<const Signed> records) {
    struct Step {
        PeerKey from, to;
        std::uint64_t epoch;
    };
    std::map<std::uint64_t, std::vector<Step>> by_seq;
    for (const Signed& s : records) {
        if (s.kind != sign::kind_of(RecordKind::OwnerTransfer))
            continue;
        // Records that fail to open are skipped rather than failing the whole search, so a forged
        // transfer cannot add a step.
        auto o = open_obj(s);
        if (!o)
            continue;
        const auto& t = std::get<RoomObj::OwnerTransfer>(o->obj.value).record;
        by_seq[t.seq].push_back(Step{t.from, t.to, t.epoch});
    }
    auto first = by_seq.find(1);
    if (first == by_seq.end())
        return expected_owner;
    for (const Step& start : first->second) {
        PeerKey current = start.to;
        std::uint64_t last_epoch = start.epoch;
        for (std::uint64_t seq = 2;; ++seq) {
            auto it = by_seq.find(seq);
            if (it == by_seq.end())
                break;
            const Step* next = nullptr;
            for (const Step& s : it->second) {
                // A step must start from the owner reached so far and carry a strictly later
                // epoch; in the example above, a second transfer at epoch 5 would not be followed.
                if (s.from == current && s.epoch > last_epoch) {
                    next = &s;
                    break;
                }
            }
            if (!next)
                break;
            current = next->to;
            last_epoch = next->epoch;
        }
        // Compared only once the chain has run out, so an owner in the middle does not match: with
        // both example transfers present, an expected owner B gives back B, not A.
        if (current == expected_owner)
            return start.from;
    }
    return expected_owner;
}

// Hashes the whole envelope, signature included, so the same body under a different signature gets
// a different digest. The kind and the body length go in low byte first, independent of the
// machine's byte order.
Digest signed_digest(const Signed& s) {
    pt_hash::Hasher h;
    std::uint8_t kind[2] = {static_cast<std::uint8_t>(s.kind),
                            static_cast<std::uint8_t>(s.kind >> 8)};
    h.update(pt_hash::ByteView(kind, 2));
    h.update(pt_hash::ByteView(s.signer.bytes));
    std::uint8_t len[8];
    std::uint64_t n = s.body.size();
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    // The length goes before the body so that the boundary between body and signature is fixed and
    // bytes cannot shift from one to the other under the same digest.
    h.update(pt_hash::ByteView(len, 8));
    h.update(pt_hash::ByteView(s.body));
    h.update(pt_hash::ByteView(s.sig));
    return h.finalize();
}

}  // namespace pt_proto::room
