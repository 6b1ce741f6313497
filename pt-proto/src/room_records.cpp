#include "room_records.hpp"

#include <map>

#include "blake3.hpp"

namespace pt_proto::room {

using sign::RecordKind;

// ---- encodings ----

void put(Writer& w, const MemberCert& v) {
    put(w, v.room);
    put(w, v.member);
    put(w, v.epoch);
}
void get(Reader& r, MemberCert& v) {
    get(r, v.room);
    get(r, v.member);
    get(r, v.epoch);
}
void put(Writer& w, const Revoke& v) {
    put(w, v.room);
    put(w, v.member);
    put(w, v.epoch);
}
void get(Reader& r, Revoke& v) {
    get(r, v.room);
    get(r, v.member);
    get(r, v.epoch);
}
void put(Writer& w, const AdminRole& v) {
    put(w, v.room);
    put(w, v.admin);
    put(w, v.epoch);
    put(w, v.granted);
}
void get(Reader& r, AdminRole& v) {
    get(r, v.room);
    get(r, v.admin);
    get(r, v.epoch);
    get(r, v.granted);
}
void put(Writer& w, const BanRecord& v) {
    put(w, v.room);
    put(w, v.target);
    put(w, v.epoch);
    put(w, v.banned);
}
void get(Reader& r, BanRecord& v) {
    get(r, v.room);
    get(r, v.target);
    get(r, v.epoch);
    get(r, v.banned);
}
void put(Writer& w, const AdminRevoke& v) {
    put(w, v.room);
    put(w, v.target);
    put(w, v.epoch);
    put(w, v.proof);
}
void get(Reader& r, AdminRevoke& v) {
    get(r, v.room);
    get(r, v.target);
    get(r, v.epoch);
    get(r, v.proof);
}
void put(Writer& w, const AdminBan& v) {
    put(w, v.room);
    put(w, v.target);
    put(w, v.epoch);
    put(w, v.banned);
    put(w, v.proof);
}
void get(Reader& r, AdminBan& v) {
    get(r, v.room);
    get(r, v.target);
    get(r, v.epoch);
    get(r, v.banned);
    get(r, v.proof);
}
void put(Writer& w, const OwnerTransfer& v) {
    put(w, v.room);
    put(w, v.from);
    put(w, v.to);
    put(w, v.seq);
    put(w, v.epoch);
    put(w, v.proof);
}
void get(Reader& r, OwnerTransfer& v) {
    get(r, v.room);
    get(r, v.from);
    get(r, v.to);
    get(r, v.seq);
    get(r, v.epoch);
    get(r, v.proof);
}

const RoomId& RoomObj::room() const {
    return std::visit([](const auto& o) -> const RoomId& { return o.record.room; }, value);
}

// ---- constructors ----

ProtoResult<Signed> make_cert(const SecretKey& key, const RoomId& room, const PeerKey& member,
                              std::uint64_t epoch) {
    return sign::sign_value(key, RecordKind::MemberCert, MemberCert{room, member, epoch});
}

ProtoResult<Signed> make_revoke(const SecretKey& key, const RoomId& room, const PeerKey& member,
                                std::uint64_t epoch) {
    return sign::sign_value(key, RecordKind::Revoke, Revoke{room, member, epoch});
}

ProtoResult<Signed> make_admin_role(const SecretKey& key, const RoomId& room, const PeerKey& admin,
                                    std::uint64_t epoch, bool granted) {
    return sign::sign_value(key, RecordKind::AdminRole, AdminRole{room, admin, epoch, granted});
}

ProtoResult<Signed> make_ban(const SecretKey& key, const RoomId& room, const PeerKey& target,
                             std::uint64_t epoch, bool banned) {
    return sign::sign_value(key, RecordKind::BanRecord, BanRecord{room, target, epoch, banned});
}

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
    if (s.body.size() > sign::kMaxSignedBody)
        return fail(ProtoError::too_large("signed body"));
    auto rec = msg::from_body<T>(s.body);
    if (!rec)
        return fail(ProtoError::decode());
    return sign::Opened<T>{s.signer, std::move(*rec)};
}

ProtoResult<AdminProof> check_admin_proof(const PeerKey& actor, const RoomId& room,
                                          const PeerKey& target, const Signed& proof,
                                          bool check_sig) {
    if (target == actor)
        return fail(ProtoError::invalid("an admin cannot kick or ban themselves"));
    if (proof.kind == sign::kind_of(RecordKind::AdminRole)) {
        if (check_sig) {
            if (auto v = proof.verify(); !v)
                return fail(v.error());
        } else if (proof.body.size() > sign::kMaxSignedBody) {
            return fail(ProtoError::too_large("signed body"));
        }
        auto role = msg::from_body<AdminRole>(proof.body);
        if (!role)
            return fail(ProtoError::decode());
        if (role->room != room)
            return fail(ProtoError::invalid("admin proof is for a different room"));
        if (role->admin == actor && role->granted)
            return AdminProof{AdminProof::Role{proof.signer, std::move(*role)}};
        return fail(ProtoError::not_authorised("invalid admin proof"));
    }
    if (proof.kind == sign::kind_of(RecordKind::OwnerTransfer)) {
        auto t = open_as<OwnerTransfer>(proof, RecordKind::OwnerTransfer, check_sig);
        if (!t)
            return fail(t.error());
        const OwnerTransfer& tr = t->record;
        if (tr.room != room || t->signer != tr.from || tr.from != actor || tr.seq == 0)
            return fail(ProtoError::not_authorised("invalid former-owner admin proof"));
        if (target == tr.to)
            return fail(ProtoError::not_authorised("the room owner can never be kicked or banned"));
        return AdminProof{
            AdminProof::FormerOwner{std::move(t->record), t->signer, signed_digest(proof)}};
    }
    return fail(ProtoError::not_authorised("invalid admin proof kind"));
}

ProtoResult<OpenedObj> open_impl(const Signed& s, bool check_sig) {
    switch (static_cast<RecordKind>(s.kind)) {
        case RecordKind::MemberCert: {
            auto o = open_as<MemberCert>(s, RecordKind::MemberCert, check_sig);
            if (!o)
                return fail(o.error());
            return OpenedObj{o->signer, RoomObj{RoomObj::Cert{std::move(o->record)}}};
        }
        case RecordKind::Revoke: {
            auto o = open_as<Revoke>(s, RecordKind::Revoke, check_sig);
            if (!o)
                return fail(o.error());
            return OpenedObj{o->signer, RoomObj{RoomObj::Revoke{std::move(o->record)}}};
        }
        case RecordKind::AdminRole: {
            auto o = open_as<AdminRole>(s, RecordKind::AdminRole, check_sig);
            if (!o)
                return fail(o.error());
            return OpenedObj{o->signer, RoomObj{RoomObj::AdminRole{std::move(o->record)}}};
        }
        case RecordKind::BanRecord: {
            auto o = open_as<BanRecord>(s, RecordKind::BanRecord, check_sig);
            if (!o)
                return fail(o.error());
            return OpenedObj{o->signer, RoomObj{RoomObj::Ban{std::move(o->record)}}};
        }
        case RecordKind::AdminRevoke: {
            auto o = open_as<AdminRevoke>(s, RecordKind::AdminRevoke, check_sig);
            if (!o)
                return fail(o.error());
            auto p = check_admin_proof(o->signer, o->record.room, o->record.target, o->record.proof,
                                       check_sig);
            if (!p)
                return fail(p.error());
            return OpenedObj{o->signer,
                             RoomObj{RoomObj::AdminRevoke{std::move(o->record), std::move(*p)}}};
        }
        case RecordKind::AdminBan: {
            auto o = open_as<AdminBan>(s, RecordKind::AdminBan, check_sig);
            if (!o)
                return fail(o.error());
            auto p = check_admin_proof(o->signer, o->record.room, o->record.target, o->record.proof,
                                       check_sig);
            if (!p)
                return fail(p.error());
            return OpenedObj{o->signer,
                             RoomObj{RoomObj::AdminBan{std::move(o->record), std::move(*p)}}};
        }
        case RecordKind::OwnerTransfer: {
            auto o = open_as<OwnerTransfer>(s, RecordKind::OwnerTransfer, check_sig);
            if (!o)
                return fail(o.error());
            const OwnerTransfer& t = o->record;
            if (t.from != o->signer || t.seq < 1 || t.seq > kMaxTransferSeq)
                return fail(ProtoError::invalid("invalid ownership transfer"));
            if (t.to == t.from || t.epoch == 0)
                return fail(ProtoError::invalid("invalid ownership transfer"));
            std::optional<AdminProof::Role> proof;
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

ProtoResult<OpenedObj> detail::open_obj_held(const Signed& s) {
    return open_impl(s, false);
}

ProtoResult<AdminProof> verify_admin_proof(const PeerKey& actor, const RoomId& room,
                                           const PeerKey& target, const Signed& proof) {
    return check_admin_proof(actor, room, target, proof, true);
}

PeerKey infer_founder(const PeerKey& expected_owner, std::span<const Signed> records) {
    struct Step {
        PeerKey from, to;
        std::uint64_t epoch;
    };
    std::map<std::uint64_t, std::vector<Step>> by_seq;
    for (const Signed& s : records) {
        if (s.kind != sign::kind_of(RecordKind::OwnerTransfer))
            continue;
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
        if (current == expected_owner)
            return start.from;
    }
    return expected_owner;
}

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
    h.update(pt_hash::ByteView(len, 8));
    h.update(pt_hash::ByteView(s.body));
    h.update(pt_hash::ByteView(s.sig));
    return h.finalize();
}

}  // namespace pt_proto::room
