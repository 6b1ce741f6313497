// The directory client's handling of a server's reply to a look-up or a
// listing: the reply decoded as the transport reads it, each room record
// opened against the name asked for (open_for), the owner pinned for the
// name checked (check_pin) and the invite a join by name uses (invite_of). A
// record that opens is signed by the owner it names, valid now and for the
// name asked; the pins never take a new owner for a name they hold, stay
// unique and bounded; the join asks the record's signer.
//
// Input: [control][reply]. The control byte's low three bits sign the
// reply's records again as the owner, the admin, the member or the stranger
// (0-3; the record then names its new signer as owner) or leave them (4-7);
// bits 3-5 pick the name asked for.
#include <algorithm>
#include <set>

#include "core_fixture.hpp"
#include "dir.hpp"
#include "dir_client/lookup.hpp"
#include "fuzz.hpp"
#include "people.hpp"
#include "temp_dir.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace dir = pt_proto::dir;
namespace store = pt_node::store;
using nf::Who;
using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;

constexpr std::uint64_t kNow = 1'704'067'200;  // the fixture's wall clock
const store::Bytes32 kServer{{0x5e, 0x4e}};

const char* const kAsked[] = {"book_club", "Book_Club", "Bo\u043ek_club", "other",
                              "x",         "",          "\u0412ook_club", "book-club"};

pt_node::core::Core& core() {
    static auto* f = [] {
        pt_fuzz::temp_in_memory();
        auto* fx = new pt_node::testing::CoreFixture({.no_endpoint = true});
        pt_fuzz::remove_at_exit(fx->root.path());
        return fx;
    }();
    return *f->core;
}

// The pins a node that has looked names up before holds.
std::vector<store::PinRec> pins_before() {
    std::vector<store::PinRec> pins;
    pins.push_back({kServer, "book_club", nf::key(Who::owner).bytes, 5});
    pins.push_back({kServer, "other", nf::key(Who::admin).bytes, 1});
    pins.push_back({{0x77}, "book_club", nf::key(Who::stranger).bytes, 9});
    return pins;
}

Signed resign(const Signed& s, const pt_proto::sign::SecretKey& by) {
    auto rec = pt_proto::msg::from_body<dir::RoomRecord>(s.body);
    if (!rec)
        return nf::resign(s, by);
    rec->owner = by.public_key();
    auto again = pt_proto::sign::sign_value(by, RecordKind::RoomRecord, *rec);
    return again ? std::move(*again) : s;
}

void check_record(const Signed& env, std::optional<std::string_view> asked) {
    auto rec = pt_node::dir_client::open_for(core(), env, asked);
    if (!rec) {
        PT_FUZZ_CHECK(!rec.error().message().empty());
        return;
    }
    PT_FUZZ_CHECK(env.signer == rec->owner && env.verify().has_value());
    PT_FUZZ_CHECK(rec->issued != rec->expires);
    PT_FUZZ_CHECK(rec->validate(kNow).has_value());
    auto key = dir::name_key(rec->name);
    PT_FUZZ_CHECK(key.has_value());
    if (asked)
        PT_FUZZ_CHECK(dir::name_key(*asked).value_or("") == *key);

    // The pins: a name keeps the owner first seen for it on a server.
    auto pins = pins_before();
    const auto before = pins;
    const store::PinRec seen{
        .server = kServer, .key = *key, .owner = rec->owner.bytes, .seq = rec->seq};
    const auto check = pt_node::dir_client::check_pin(pins, seen);
    PT_FUZZ_CHECK(pins.size() <= pt_node::dir_client::kMaxPins);
    std::set<std::pair<store::Bytes32, std::string>> names;
    for (const auto& p : pins)
        PT_FUZZ_CHECK(names.insert({p.server, p.key}).second);
    for (const auto& old : before) {
        auto now = std::find_if(pins.begin(), pins.end(), [&](const store::PinRec& p) {
            return p.server == old.server && p.key == old.key;
        });
        PT_FUZZ_CHECK(now != pins.end() && now->owner == old.owner);
    }
    using pt_node::dir_client::PinCheck;
    if (check == PinCheck::changed || check == PinCheck::replay)
        PT_FUZZ_CHECK(pins == before);
    else
        PT_FUZZ_CHECK(pins.back() == seen);

    const auto invite = pt_node::dir_client::invite_of(*rec);
    PT_FUZZ_CHECK(invite.peer == env.signer && invite.room == rec->room);
}

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    const std::uint8_t control = in[0];
    const pt_proto::ByteView body(in.data() + 1, in.size() - 1);
    auto reply = dir::decode_reply(body, pt_node::dir_client::kReplyCap);
    if (!reply)
        return;
    const std::string_view asked = kAsked[(control >> 3) % std::size(kAsked)];
    const bool again = (control & 7) < 4;
    const auto& by = nf::person(control & 3);
    if (auto* found = std::get_if<dir::DirReply::Record>(&reply->value)) {
        check_record(again ? resign(found->record, by) : found->record, asked);
    } else if (auto* page = std::get_if<dir::DirReply::Page>(&reply->value)) {
        for (const auto& entry : page->entries)
            check_record(again ? resign(entry, by) : entry, std::nullopt);
    }
}

std::vector<pt_fuzz::Bytes> seeds() {
    dir::RoomRecord rec{.name = "Book_Club",
                        .owner = nf::key(Who::owner),
                        .seq = 6,
                        .issued = kNow - 60,
                        .expires = kNow + 86'400,
                        .listed = true,
                        .topic = "novels",
                        .hints = {"192.0.2.1:4433", "https://relay.example.org/"}};
    rec.room = nf::kTheirs;
    rec.knock.fill(0x6b);
    auto sign = [](Who who, dir::RoomRecord r) {
        r.owner = nf::key(who);
        return *pt_proto::sign::sign_value(nf::person(who), RecordKind::RoomRecord, r);
    };
    auto released = rec;
    released.expires = released.issued;
    auto older = rec;
    older.seq = 2;
    auto encoded = [](std::uint8_t control, const dir::DirReply& r) {
        return pt_fuzz::tagged(control, *dir::encode(r, pt_node::dir_client::kReplyCap));
    };
    return {
        encoded(4, {dir::DirReply::Record{sign(Who::owner, rec)}}),
        encoded(4, {dir::DirReply::Record{sign(Who::stranger, rec)}}),
        encoded(4 | (3 << 3), {dir::DirReply::Record{sign(Who::admin, rec)}}),
        encoded(4, {dir::DirReply::Record{sign(Who::owner, older)}}),
        encoded(4, {dir::DirReply::Record{sign(Who::owner, released)}}),
        encoded(0, {dir::DirReply::Record{sign(Who::member, rec)}}),
        encoded(4, {dir::DirReply::Page{{sign(Who::owner, rec), sign(Who::admin, older)},
                                        std::string("book")}}),
        encoded(4, {dir::DirReply::Err{dir::DirError::NameTaken}}),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "dir_reply",
    .seeds = seeds,
    .run = run,
    .max_alloc = 1 << 20,
    .max_len = 66 << 10,
};
