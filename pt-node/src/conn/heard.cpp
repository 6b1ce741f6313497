/*
 * Keeps one last-heard time per peer in a shared table: heard_from writes it, heard_lately tests
 * it, and take_unheard removes and returns the lapsed peers.
 */
#include "conn/heard.hpp"

#include "conn/conn_state.hpp"

namespace pt_node::conn {
using namespace core;

bool heard_from(Core& core, const PeerKey& peer) {
    const auto now = core.clock.now();
    return core.conn.heard.with([&](auto& h) {
        auto [it, fresh] = h.try_emplace(peer, now);
        // try_emplace leaves an existing time alone, so the gap is measured before the overwrite
        // below. A gap of exactly 74 s still counts as heard, as in heard_lately and take_unheard.
        const bool lapsed = !fresh && now - it->second > kHeardWindow;
        it->second = now;
        return fresh || lapsed;
    });
}

void forget_heard(Core& core, const PeerKey& peer) {
    core.conn.heard.with([&](auto& h) { h.erase(peer); });
}

bool heard_lately(Core& core, const PeerKey& peer) {
    const auto now = core.clock.now();
    return core.conn.heard.with([&](auto& h) {
        auto it = h.find(peer);
        return it != h.end() && now - it->second <= kHeardWindow;
    });
}

std::vector<PeerKey> take_unheard(Core& core) {
    const auto now = core.clock.now();
    std::vector<PeerKey> out;
    core.conn.heard.with([&](auto& h) {
        std::erase_if(h, [&](const auto& e) {
            if (now - e.second <= kHeardWindow)
                return false;
            out.push_back(e.first);
            return true;
        });
    });
    return out;
}

}  // namespace pt_node::conn
