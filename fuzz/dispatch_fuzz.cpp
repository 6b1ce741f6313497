// One-way frames from a peer, straight into the node's dispatcher, with the
// tasks the handlers start run to their end on the node's executor (a share
// set is applied, a room change pushed, an offer saved). Every routed kind
// is decoded and checked there, so any bytes must end as a handled record,
// a silent drop or one reported rejection; whatever a frame says, the rooms
// keep their owners and gain no member their owner did not sign for; and
// what the node then saves loads back to the same rooms.
//
// Input: [kind][control][body]. The kind byte picks one routed kind (or two
// that are not routed). The control byte's low three bits sign the body's
// records again, as the owner, the admin, the member or the stranger (0-3:
// one list's records in turn from that one on), or leave them as they came
// (4-7); bits 3-4 pick the peer the frame comes from among the four, and
// bit 5 set makes it the signer of the first record instead, the one a
// handler compares the signer with.
#include "conn/dispatch.hpp"
#include "fuzz.hpp"
#include "msg.hpp"
#include "node_fuzz.hpp"
#include "room_records.hpp"
#include "share.hpp"
#include "shares/shares_state.hpp"
#include "wire.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace msg = pt_proto::msg;
namespace room = pt_proto::room;
using nf::Who;
using pt_proto::FrameKind;
using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;

constexpr FrameKind kKinds[] = {
    FrameKind::Hello,      FrameKind::RoomSync, FrameKind::AddrNotes, FrameKind::Leave,
    FrameKind::RoomDigest, FrameKind::Chat,     FrameKind::Offer,     FrameKind::ShareSet,
    FrameKind::SetDigest,  FrameKind::Alive,    FrameKind::Fetch,     FrameKind::DmAck,
};

std::uint8_t index_of(FrameKind k) {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i] == k)
            return static_cast<std::uint8_t>(i);
    return 0;
}

// The control byte for records signed again by `by`, sent by the signer.
constexpr std::uint8_t resigned(Who by) {
    return static_cast<std::uint8_t>(by) | 0x20;
}
// ... left as they are, sent by `from`.
constexpr std::uint8_t as_is(Who from) {
    return static_cast<std::uint8_t>(4 | (static_cast<std::uint8_t>(from) << 3));
}

pt_fuzz::Bytes frame(FrameKind kind, std::uint8_t control, const pt_proto::Bytes& body) {
    pt_fuzz::Bytes out;
    out.reserve(2 + body.size());
    out.push_back(index_of(kind));
    out.push_back(control);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <typename T>
Signed signed_as(Who who, RecordKind kind, const T& value) {
    return *pt_proto::sign::sign_value(nf::person(who), kind, value);
}

std::vector<pt_fuzz::Bytes> seeds() {
    const std::uint64_t now = 1'704'067'200'000;  // the fixture's wall clock
    const auto& owner = nf::person(Who::owner);
    const auto& admin = nf::person(Who::admin);
    const auto member = nf::key(Who::member);
    const auto stranger = nf::key(Who::stranger);
    const auto role = *room::make_admin_role(owner, nf::kTheirs, nf::key(Who::admin), 0, true);

    pt_proto::share::ShareSet set;
    set.room = nf::kTheirs;
    set.owner = member;
    set.seq = now;
    set.nick = "mia";
    set.addrs = {"192.0.2.7:4433"};
    pt_proto::share::ShareHeader h;
    h.room = nf::kTheirs;
    h.id.fill(3);
    h.name = "Music";
    h.count = 2;
    h.total_size = 1 << 20;
    h.manifest_root.fill(9);
    h.manifest_size = 100;
    set.shares = {h};
    pt_proto::share::Alive alive{nf::kTheirs, member, now, 1, false};
    msg::AddrNote note{member, 2, {"192.0.2.7:4433"}};
    msg::SetDigest digest{{{nf::kTheirs, member, now + 5}, {nf::kOurs, member, 1}}};

    auto list = [](std::vector<Signed> v) { return *msg::to_body(v); };
    auto one = [](const Signed& s) { return *msg::to_body(s); };
    return {
        frame(FrameKind::Hello, as_is(Who::member), *msg::to_body(msg::Hello{1, 1, "mia"})),
        frame(FrameKind::Chat, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::ChatBody,
                            msg::ChatBody{nf::kTheirs, now, now, msg::ChatKind::Message, "hi"}))),
        frame(FrameKind::Chat, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::ChatBody,
                            msg::ChatBody{nf::kOurs, now, now, msg::ChatKind::Topic, "news"}))),
        frame(FrameKind::Leave, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::LeaveNote, msg::LeaveNote{nf::kTheirs, now}))),
        // The owner's own records: a new member, a ban, a hand-over.
        frame(FrameKind::RoomSync, as_is(Who::owner),
              list({*room::make_cert(owner, nf::kTheirs, stranger, 0),
                    *room::make_ban(owner, nf::kTheirs, member, 0, true),
                    *room::make_owner_transfer(owner, nf::kTheirs, nf::key(Who::admin), 1, 1,
                                               role)})),
        // The admin's removal, with its appointment as proof.
        frame(FrameKind::RoomSync, as_is(Who::admin),
              list({*room::make_admin_revoke(admin, nf::kTheirs, member, 1, role)})),
        // What the owner alone may say, said by others.
        frame(FrameKind::RoomSync, as_is(Who::admin),
              list({*room::make_cert(admin, nf::kTheirs, stranger, 0),
                    *room::make_cert(nf::person(Who::stranger), nf::kOurs, stranger, 0),
                    *room::make_owner_transfer(admin, nf::kTheirs, stranger, 1, 1, std::nullopt)})),
        frame(FrameKind::RoomDigest, as_is(Who::member),
              *msg::to_body(msg::RoomDigest{nf::kTheirs, {}})),
        frame(FrameKind::Offer, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::OfferBody,
                            msg::OfferBody{nf::kTheirs, {1}, "a.txt", 3, {7}, now}))),
        frame(FrameKind::ShareSet, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::ShareSet, set))),
        frame(FrameKind::SetDigest, as_is(Who::member), *msg::to_body(digest)),
        frame(FrameKind::Alive, resigned(Who::member),
              one(signed_as(Who::member, RecordKind::Alive, alive))),
        frame(FrameKind::AddrNotes, resigned(Who::member),
              list({signed_as(Who::member, RecordKind::AddrNote, note)})),
    };
}

void run(pt_fuzz::ByteView in) {
    if (in.size() < 2)
        return;
    auto& node = nf::fresh_node();
    auto& core = node.core();
    const FrameKind kind = kKinds[in[0] % std::size(kKinds)];
    const std::uint8_t control = in[1];
    pt_fuzz::ByteView body = in.subspan(2);

    // Records signed again, as the control byte asks.
    std::vector<Signed> records = nf::records_in(body);
    pt_node::core::Bytes sent(body.begin(), body.end());
    const bool resign = (control & 7) < 4 && !records.empty();
    if (resign) {
        for (std::size_t i = 0; i < records.size(); ++i)
            records[i] = nf::resign(std::move(records[i]), nf::person((control & 3) + i));
        auto again = records.size() == 1 && msg::from_body<Signed>(sent)
                         ? msg::to_body(records.front())
                         : msg::to_body(records);
        if (again)
            sent = std::move(*again);
    }
    const nf::PeerKey sender = (control & 0x20) && !records.empty()
                                   ? records.front().signer
                                   : nf::key(static_cast<Who>((control >> 3) & 3));

    const bool owner_signed = nf::signed_by(records, nf::key(Who::owner));
    const auto before = nf::Rooms::of(core);
    const auto held = nf::Held::of(core);
    pt_node::conn::dispatch_uni(core, sender, static_cast<std::uint16_t>(kind), sent);
    node.settle();
    nf::check_membership(before, nf::Rooms::of(core), owner_signed);
    nf::check_reload(core, held);

    // Nobody's word puts a stranger's offer or share set in this node's
    // keeping, unless the owner let the stranger in.
    if (!owner_signed) {
        const auto stranger = nf::key(Who::stranger);
        core.state.with([&](pt_node::core::State& s) {
            for (const auto& o : s.persist.offers)
                PT_FUZZ_CHECK(o.from != stranger.bytes);
        });
        for (const auto& [where, set] : *core.shares.sets.lock())
            PT_FUZZ_CHECK(where.second != stranger);
    }
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "dispatch",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .finish = nf::drop_node,
};
