// The network check of two relay-only room-mates that reach each other
// through a relay running in this process: the row shows the relayed path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "co_test.hpp"
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/netcheck.hpp"
#include "conn/serve.hpp"
#include "core_fixture.hpp"
#include "room_state.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

// The test thread stays outside the context and blocks on futures while two workers run the
// coroutines. Ann alone gets a relay hint and bob alone runs an acceptor, so the connection is
// dialled from ann to bob, and the report is then read from ann's side.
TEST(NetCheck, RelayedPathOfARoomMate) {
    pt_net::test::Relay relay;
    relay.start();
    // The nodes outlive the context their tasks run on: the tasks still
    // waiting when the test ends are destroyed with the context, and they
    // hold the nodes' clocks and folders.
    CoreFixture ann({.nick = "ann", .relay_only = true, .saved_relays = {relay.url}});
    CoreFixture bob({.nick = "bob", .relay_only = true, .saved_relays = {relay.url}});
    {
        boost::asio::io_context io;
        // Keeps run() from returning while nothing is queued. Without it the workers could leave
        // before the first co_spawn, and the later get() calls would wait forever.
        auto guard = boost::asio::make_work_guard(io);
        // Stops and joins the workers on every way out, a failed ASSERT included, since destroying
        // a joinable std::thread terminates the process. Being declared after io, it is destroyed
        // first.
        struct Threads {
            boost::asio::io_context& io;
            std::vector<std::thread> ts;
            ~Threads() {
                // The work guard still holds the context open, so without stop() the joins below
                // would not return.
                io.stop();
                for (auto& t : ts)
                    t.join();
            }
        } threads{io, {}};
        for (int i = 0; i < 2; ++i)
            threads.ts.emplace_back([&] { io.run(); });
        // One room owned by ann with bob a member, in both states.
        RoomId id{};
        id.bytes.fill(7);
        pt_proto::room::RoomState room(id, ann.core->public_key);
        // The certificate carries the room's current removal epoch and is signed with the key of
        // ann, the room's owner.
        pt_proto::room::MemberCert cert{id, bob.core->public_key, room.removal_epoch()};
        ASSERT_TRUE(
            room.apply(pt_proto::sign::sign_value(ann.core->secret_key,
                                                  pt_proto::sign::RecordKind::MemberCert, cert)
                           .value()));
        for (auto* f : {&ann, &bob})
            f->core->state.with([&](core::State& s) {
                // Each node gets the room twice: as a saved record with its exported objects, and
                // as live state under the same id.
                store::RoomRec rec;
                rec.id = id.bytes;
                rec.name = "room";
                rec.owner = ann.core->public_key.bytes;
                for (const auto& obj : room.export_records())
                    rec.objects.push_back(store::encode_obj(obj));
                s.persist.rooms.push_back(std::move(rec));
                s.rooms.insert_or_assign(id, room);
            });
        boost::asio::co_spawn(io, run_acceptor(bob.core), boost::asio::detached);
        auto online = [](pt_net::Endpoint ep) -> boost::asio::awaitable<bool> {
            co_return co_await ep.wait_online(10000ms);
        };
        // Both endpoints must be online before ann dials through the relay.
        for (auto* f : {&ann, &bob}) {
            auto up = boost::asio::co_spawn(io, online(f->core->endpoint), boost::asio::use_future);
            ASSERT_TRUE(up.get());
        }
        (*ann.core->conn.relay_hints.lock())[bob.core->public_key] = {
            pt_net::RelayUrl::parse(relay.url).value()};
        auto conn = boost::asio::co_spawn(io, ensure_conn(ann.core, bob.core->public_key),
                                          boost::asio::use_future)
                        .get();
        ASSERT_TRUE(conn) << conn.error().full();

        const auto r = netcheck_report(*ann.core);
        ASSERT_EQ(r.peers.size(), 1u);
        EXPECT_EQ(r.peers[0].path, kPathRelay);
        EXPECT_TRUE(r.relay_only);
        EXPECT_EQ(r.roommates_connected, 1u);
        // The expected text goes through the same parse and text() steps, so a difference in
        // spelling from relay.url does not matter.
        EXPECT_EQ(r.relays, std::vector<std::string>{pt_net::RelayUrl::parse(relay.url)->text()});

        // Shutdown is signalled first, then each close is awaited while the workers still run, as
        // the block's end stops them.
        for (auto* f : {&ann, &bob}) {
            f->core->shutdown.send(true);
            boost::asio::co_spawn(io, f->core->endpoint.close(), boost::asio::use_future).get();
        }
    }
    (void)relay.srv.shutdown();
}

}  // namespace
}  // namespace pt_node::conn
