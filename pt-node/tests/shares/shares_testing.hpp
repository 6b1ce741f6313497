// Helpers for the shares tests: file lists and their records, a room the
// fixture's node belongs to, and the notices and events it emitted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "blake3.hpp"
#include "core_fixture.hpp"
#include "share.hpp"
#include "store/share_rec.hpp"

namespace pt_node::testing {

namespace share = pt_proto::share;

// A file list of these paths ("a/b/c.txt"), sizes 1, 2, 3, ... in order.
inline share::Manifest manifest_of(const std::vector<std::string>& paths) {
    share::Manifest m;
    std::uint64_t size = 1;
    for (const auto& p : paths) {
        share::ManifestEntry e;
        std::string_view rest = p;
        for (;;) {
            auto slash = rest.find('/');
            e.path.push_back(rest.substr(0, slash));
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
        e.size = size++;
        e.hash = pt_hash::hash(p);
        m.entries.push_back(std::move(e));
    }
    std::sort(m.entries.begin(), m.entries.end(),
              [](const auto& a, const auto& b) { return share::path_less(a.path, b.path); });
    return m;
}

// A record announcing `m` for `room` from `from`, with id byte `tag`.
inline store::ShareRec rec_of(const share::Manifest& m, std::uint8_t tag,
                              const api::RoomId& room, const api::PeerKey& from,
                              bool mine = false) {
    store::ShareRec r;
    r.id.fill(tag);
    r.raw.fill(tag);
    r.room = room.bytes;
    r.from = from.bytes;
    r.name = "share " + std::to_string(tag);
    auto bytes = m.encode().value();
    r.count = static_cast<std::uint32_t>(m.entries.size());
    r.total_size = m.total_size();
    r.manifest_root = pt_hash::hash(bytes);
    r.manifest_size = bytes.size();
    r.mine = mine;
    return r;
}

// A fresh key from a seed of `b`s (distinct per byte).
inline pt_proto::sign::SecretKey key_of(std::uint8_t b) {
    pt_proto::sign::Seed seed;
    seed.fill(b);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

inline api::RoomId room_id(std::uint8_t b) {
    api::RoomId r;
    r.bytes.fill(b);
    return r;
}

// Puts the fixture's node into a room it founded.
inline void join_own_room(CoreFixture& f, const api::RoomId& room) {
    f.core->state.with([&](core::State& st) {
        st.rooms.emplace(room, pt_proto::room::RoomState(room, f.core->public_key));
    });
}

inline std::vector<std::string> notices(const std::vector<api::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (auto* n = e.as<api::Event::Notice>())
            out.push_back(n->text);
    return out;
}

}  // namespace pt_node::testing
