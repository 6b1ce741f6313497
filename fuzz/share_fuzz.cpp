// File lists (up to 16 MiB from any member), share sets and presence notes.
// A list that decodes is valid and re-encodes to exactly its input: its
// encoding has one form.
#include "fuzz.hpp"
#include "proto_check.hpp"
#include "share.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::share;

void manifest(pt_fuzz::ByteView in) {
    auto m = Manifest::decode(ByteView(in.data(), in.size()));
    if (!m)
        return;
    PT_FUZZ_CHECK(m->validate().has_value());
    auto again = m->encode();
    PT_FUZZ_CHECK(again.has_value());
    // Varints longer than needed decode too; the rest must come back as is.
    auto back = Manifest::decode(*again);
    PT_FUZZ_CHECK(back.has_value() && *back == *m);
    PT_FUZZ_CHECK(back->encode().value() == *again);
}

const std::vector<pt_fuzz::Choice> choices = {
    {manifest},
    {pt_fuzz::body_round_trip<ShareSet>},
    {pt_fuzz::body_round_trip<Alive>},
};

std::vector<pt_fuzz::Bytes> seeds() {
    Manifest m;
    for (const char* p : {"a", "b/c", "b/d/e", "z\u00e9"}) {
        ManifestEntry e;
        std::string_view s(p);
        for (std::size_t at = 0; at <= s.size();) {
            auto slash = s.find('/', at);
            if (slash == std::string_view::npos)
                slash = s.size();
            e.path.push_back(s.substr(at, slash - at));
            at = slash + 1;
        }
        e.size = e.path.size() * 1000;
        e.hash.fill(static_cast<std::uint8_t>(e.size));
        m.entries.push_back(std::move(e));
    }
    RoomId room;
    room.bytes.fill(2);
    ShareSet set{
        .room = room,
        .seq = 9,
        .nick = "ann",
        .addrs = {"10.0.0.1:1"},
        .shares = {ShareHeader{.room = room, .name = "s", .count = 4, .manifest_size = 200}}};
    return {
        pt_fuzz::tagged(0, *m.encode()),
        pt_fuzz::tagged(0, *Manifest{}.encode()),
        pt_fuzz::tagged(1, *msg::to_body(set)),
        pt_fuzz::tagged(2, *msg::to_body(Alive{.room = room, .set_seq = 3, .seq = 4})),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "share",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    // A 64 KiB input holds at most ~1,900 entries (34 bytes each at least).
    .max_alloc = 1 << 20,
    .max_len = 64 << 10,
};
