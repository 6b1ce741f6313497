/*
 * Sends this node's nick and features to peers and takes in theirs. hello_to and broadcast_hello
 * start send_hello in detached tasks, one per connection, so their callers do not wait for it. On
 * the receiving side on_hello updates the in-memory nick table and the saved contacts, and a
 * change in either leads to the impersonation check and an announcement. nick_of reads those same
 * two stores. The locks are taken one after another, not nested.
 */
#include "conn/hello.hpp"

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "names.hpp"
#include "search.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

Co<void> hello_quietly(std::shared_ptr<Core> core, pt_net::Connection conn) {
    (void)co_await send_hello(std::move(core), std::move(conn));
}

}  // namespace

Co<pt_base::Status> send_hello(std::shared_ptr<Core> core, pt_net::Connection conn) {
    // Copied out under the state lock, which is released before the first co_await.
    std::string nick = core->state.with([](core::State& s) { return s.persist.nick; });
    pt_proto::msg::Hello hello{pt_proto::msg::kProtocolVersion, pt_proto::msg::kFeatures,
                               std::move(nick)};
    auto body = pt_proto::msg::to_body(hello);
    if (!body)
        co_return pt_base::fail(body.error().to_string());
    auto s = co_await conn.open_uni();
    if (!s)
        co_return pt_base::fail(s.error().message());
    if (auto w = co_await io::write_frame(
            *s, static_cast<std::uint16_t>(pt_proto::FrameKind::Hello), *body);
        !w)
        co_return w;
    if (auto f = s->finish(); !f)
        co_return pt_base::fail(f.error().text());
    co_return pt_base::Status{};
}

void hello_to(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
              const PeerKey& peer) {
    auto conn = live_conn(*core, peer);
    if (!conn)
        return;
    pt_rt::spawn_detached(root_executor(ex), hello_quietly(core, *conn));
    // Looked up again because the connection may have closed or been replaced since: then nothing
    // is announced, or the newer connection is.
    if (auto again = live_conn(*core, peer))
        core::announce(*core, core::PeerGreeted{std::move(*again), peer});
}

void broadcast_hello(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core) {
    std::vector<std::pair<PeerKey, pt_net::Connection>> pairs;
    {
        // The pairs are copied so that the lock is released before is_known_peer and the spawns.
        auto conns = core->conn.conns.lock();
        for (const auto& [peer, entry] : *conns)
            pairs.emplace_back(peer, entry.conn);
    }
    for (auto& [peer, conn] : pairs)
        if (is_known_peer(*core, peer))
            pt_rt::spawn_detached(root_executor(ex), hello_quietly(core, std::move(conn)));
}

bool copies_verified_nick(Core& core, const PeerKey& peer, const std::string& nick) {
    const std::string folded = pt_proto::search::fold(nick);
    // A nick that folds to nothing would otherwise match a verified nick that also folds to
    // nothing.
    if (folded.empty())
        return false;
    return core.state.with([&](core::State& s) {
        // Comparing the ids keeps a verified peer from being flagged by its own contact.
        for (const auto& c : s.persist.contacts)
            if (c.verified && c.id != peer.bytes && pt_proto::search::fold(c.nick) == folded)
                return true;
        return false;
    });
}

void warn_if_impersonating(Core& core, const PeerKey& peer, const std::string& nick) {
    if (!copies_verified_nick(core, peer, nick))
        return;
    core.emit(api::Event::KeyChanged{peer, nick});
    core::announce(core, core::KeyChanged{peer});
}

void on_hello(Core& core, const PeerKey& sender, const pt_proto::msg::Hello& hello) {
    if (!is_known_peer(core, sender))
        return;
    core.conn.conn_backoff.lock()->erase(sender);
    core.conn.peer_features.lock()->insert_or_assign(sender, hello.features);
    std::string nick = pt_proto::names::sanitize_nick(hello.nick);
    bool nick_changed = false;
    {
        auto nicks = core.conn.nicks.lock();
        auto [it, fresh] = nicks->try_emplace(sender, nick);
        // A peer with no entry yet counts as changed. If its contact is already saved as "ann" and
        // its first Hello says "ann", nick_changed is true and contact_changed false: the peer is
        // announced but no save is requested.
        nick_changed = fresh || it->second != nick;
        it->second = nick;
    }
    const bool contact_changed = core.state.with([&](core::State& s) {
        for (auto& c : s.persist.contacts) {
            if (c.id != sender.bytes)
                continue;
            if (c.nick == nick)
                return false;
            // A rename replaces the nick alone; the contact's verified flag stays as it was.
            c.nick = nick;
            return true;
        }
        store::ContactRec rec;
        rec.id = sender.bytes;
        rec.nick = nick;
        rec.verified = false;
        s.persist.contacts.push_back(std::move(rec));
        return true;
    });
    if (contact_changed)
        core.request_save();
    if (contact_changed || nick_changed) {
        // Runs after the nicks and state locks are released, since copies_verified_nick takes the
        // state lock again.
        warn_if_impersonating(core, sender, nick);
        // Member lists show the new name.
        core::announce(core, core::PeerChanged{sender});
    }
}

}  // namespace pt_node::conn

// Core's member, defined on the floor whose state it reads.
namespace pt_node::core {

std::string Core::nick_of(const PeerKey& peer) {
    if (peer == public_key)
        return state.with([](State& s) { return s.persist.nick; });
    {
        // The nick from the latest Hello wins over the saved contact's, and a peer found in
        // neither place is called "anon".
        auto n = conn.nicks.lock();
        if (auto it = n->find(peer); it != n->end())
            return it->second;
    }
    auto contact = state.with([&](State& s) -> std::optional<std::string> {
        for (const auto& c : s.persist.contacts)
            if (c.id == peer.bytes)
                return c.nick;
        return std::nullopt;
    });
    return contact ? std::move(*contact) : std::string("anon");
}

}  // namespace pt_node::core
