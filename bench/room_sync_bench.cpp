// Full-room sync between two nodes on loopback QUIC: owner O holds a room
// of 100 people and 2,200 records (built as in room_bench.cpp); member B
// holds only the ownership chain and its own certificate. Timed from the
// connection until B's state hash equals O's, next to applying the same
// records in-process and to one acknowledged stream of the same bytes to a
// node that holds them already.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "room_state.hpp"
#include "rooms/room_sync.hpp"
#include "test_net.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::room;
using pt_node::testing::TestNet;
using pt_node::testing::TestNode;
namespace core = pt_node::core;
namespace conn = pt_node::conn;
namespace rooms = pt_node::rooms;

// The same n gives the same seed, so become() can write a node's key file that matches the key
// full_room() signed with. The number goes in low byte first: 10000 is 0x2710, giving 0x10 and
// then 0x27. Values up to 65535 stay distinct.
sign::Seed seed_of(int n) {
    sign::Seed seed{};
    seed[0] = 0xB7;
    seed[1] = static_cast<std::uint8_t>(n);
    seed[2] = static_cast<std::uint8_t>(n >> 8);
    return seed;
}
sign::SecretKey key(int n) {
    return sign::SecretKey::from_seed(seed_of(n));
}

Signed must(ProtoResult<Signed> r) {
    if (!r) {
        std::cerr << r.error().debug_string() << "\n";
        std::abort();
    }
    return std::move(*r);
}

// Outside 0 to 1299, the numbers full_room() uses for its other people, so the founder's key does
// not coincide with one of theirs.
constexpr int kFounder = 10000;
constexpr int kMember = 50;  // B: admitted, never removed, not an admin

struct FullRoom {
    RoomId room;
    PeerKey founder;
    std::vector<Signed> records;
    std::vector<Signed> chain_and_cert;  // what B starts with
};

// Built once and shared. The record count is 200 transfers, 400 certificates, 400 removals, 400
// role records, 400 owner bans and 400 records by admins, 2,200 in all. Certificates 0 to 97 are
// not removed, which with the founder and A makes 100 people.
const FullRoom& full_room() {
    static const FullRoom fr = [] {
        FullRoom r;
        r.room.bytes.fill(7);
        const auto f = key(kFounder), a = key(10001);
        r.founder = f.public_key();
        auto& out = r.records;
        out.push_back(
            must(make_owner_transfer(f, r.room, a.public_key(), 1, 2,
                                     must(make_admin_role(f, r.room, a.public_key(), 1, true)))));
        // Even numbers are signed by A and odd ones by the founder. The last, 200, is even, so the
        // room ends with the founder, who signs the certificates and the other owner records
        // below.
        for (std::uint64_t seq = 2; seq <= 200; ++seq) {
            const auto& by = seq % 2 == 0 ? a : f;
            const auto& to = seq % 2 == 0 ? f : a;
            out.push_back(
                must(make_owner_transfer(by, r.room, to.public_key(), seq, seq + 1, std::nullopt)));
        }
        // Copied at this point so that it holds the 200 transfers only; the loop below adds B's
        // certificate as the 201st record.
        r.chain_and_cert = out;
        const std::uint64_t e = 300;
        std::vector<sign::SecretKey> people;
        for (int i = 0; i < 1300; ++i)
            people.push_back(key(i));
        auto pk = [&](int i) { return people[static_cast<std::size_t>(i)].public_key(); };
        for (int i = 0; i < 400; ++i) {
            out.push_back(must(make_cert(f, r.room, pk(i), e)));
            if (i == kMember)
                r.chain_and_cert.push_back(out.back());
        }
        // Starts at 98, above kMember, so B's certificate stands. Keys 98 to 399 have a
        // certificate to remove; 400 to 497 get a removal without one.
        for (int i = 98; i < 498; ++i)
            out.push_back(must(make_revoke(f, r.room, pk(i), e + 1)));
        // Kept separately because each record an admin signs below is made with that admin's own
        // role record. Only the first ten are granted the role.
        std::vector<Signed> roles;
        for (int i = 0; i < 400; ++i) {
            roles.push_back(must(make_admin_role(f, r.room, pk(i), e + 2, i < 10)));
            out.push_back(roles.back());
        }
        for (int i = 500; i < 900; ++i)
            out.push_back(must(make_ban(f, r.room, pk(i), e + 3, i % 3 != 0)));
        // The ten admins take turns, each signing 20 removals and 20 bans. The targets are 900 to
        // 1099 and 1100 to 1299, which is why people has 1,300 keys.
        for (int i = 0; i < 200; ++i) {
            int admin = i % 10;
            out.push_back(
                must(make_admin_revoke(people[static_cast<std::size_t>(admin)], r.room, pk(900 + i),
                                       e + 4, roles[static_cast<std::size_t>(admin)])));
            out.push_back(
                must(make_admin_ban(people[static_cast<std::size_t>(admin)], r.room, pk(1100 + i),
                                    e + 4, true, roles[static_cast<std::size_t>(admin)])));
        }
        return r;
    }();
    return fr;
}

// Gives the node the identity of seed `n`: saved, stopped, its key file
// replaced and started again on the same folder.
void become(TestNet& net, TestNode& node, int n) {
    node.core->save();
    const auto dir = node.fixture->data_dir();
    net.stop(node);
    const auto seed = seed_of(n);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the node starts again and reads it.
    std::ofstream(dir / "identity.key", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
    std::filesystem::permissions(dir / "identity.key", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
    net.restart(node);
    // The restarted node has a new public key; hints and connections made later use this copy.
    node.key = node.core->public_key;
}

// Replaces whatever the node holds for the room with a state built from just these records. This
// is also how B is put back to its small starting set between passes. The stored room entry is
// added only if the node has none, so repeated calls do not duplicate it.
void hold(TestNode& n, const FullRoom& fr, const std::vector<Signed>& records) {
    RoomState st(fr.room, fr.founder);
    st.apply_batch(records);
    n.core->state.with([&](core::State& s) {
        if (s.persist.rooms.empty()) {
            pt_node::store::RoomRec rec;
            rec.id = fr.room.bytes;
            rec.name = "full";
            rec.owner = fr.founder.bytes;
            s.persist.rooms.push_back(std::move(rec));
        }
        s.rooms.insert_or_assign(fr.room, std::move(st));
    });
}

// The room must have been given to the node with hold() first; at() throws if it is not there.
core::Hash32 hash_of(TestNode& n, const RoomId& r) {
    return n.core->state.with([&](core::State& s) { return s.rooms.at(r).state_hash(); });
}

void drop_conns(TestNode& a, TestNode& b) {
    for (auto* n : {&a, &b}) {
        // Takes the whole map out in one step and leaves an empty one behind, so the closes run
        // outside the with() callback and a later ensure_conn finds no old entry.
        auto conns = n->core->conn.conns.with([](auto& m) { return std::exchange(m, {}); });
        for (auto& [peer, entry] : conns)
            entry.conn.close(0, "bench");
    }
}

// The order of the steps matters: become() restarts a node under another key, so the records and
// the hints come after it. B gets no records here; each benchmark gives it the set it needs.
struct Pair {
    TestNet net{TestNet::Options{.real_clock = true}};
    TestNode& o = net.add("owner");
    TestNode& b = net.add("bob");
    Pair() {
        become(net, o, kFounder);
        become(net, b, kMember);
        hold(o, full_room(), full_room().records);
        net.give_hints(b, o);
        net.give_hints(o, b);
    }
};

void BM_FullRoomSyncTwoNodes(benchmark::State& state) {
    const FullRoom& fr = full_room();
    Pair p;
    const auto want = hash_of(p.o, fr.room);
    for (auto _ : state) {
        // The reset is not timed: both ends drop their connections, B goes back to 201 records,
        // and a short pause gives the closes time to take effect.
        state.PauseTiming();
        drop_conns(p.o, p.b);
        hold(p.b, fr, fr.chain_and_cert);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
        auto c = p.b.run(conn::ensure_conn(p.b.core, p.o.key));
        if (!c)
            state.SkipWithError(c.error().message().c_str());
        // Nothing here asks for records; connecting is enough to set the sync going. The 200 µs
        // sleep between looks limits how often B's state is hashed while it is being filled, and
        // adds about that much uncertainty to the time.
        while (hash_of(p.b, fr.room) != want)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
// The work happens largely on the nodes' own threads while this one sleeps, so wall time is the
// measure, not this thread's CPU time.
BENCHMARK(BM_FullRoomSyncTwoNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ApplyBatchFullRoom(benchmark::State& state) {
    const FullRoom& fr = full_room();
    for (auto _ : state) {
        // A fresh state for each pass; applying to the same one again would only find records it
        // already has.
        RoomState s(fr.room, fr.founder);
        benchmark::DoNotOptimize(s.apply_batch(fr.records));
    }
}
BENCHMARK(BM_ApplyBatchFullRoom)->Unit(benchmark::kMillisecond);

// The same bytes as one acknowledged stream to a node that holds them all
// already (it only finds each record known).
void BM_FullRoomBytesOneStream(benchmark::State& state) {
    const FullRoom& fr = full_room();
    Pair p;
    hold(p.b, fr, fr.records);
    auto bytes = rooms::encode_room_records(fr.records);
    state.counters["bytes"] = static_cast<double>(bytes->size());
    (void)p.o.run(conn::ensure_conn(p.o.core, p.b.key));
    // The records are encoded and the connection is requested before this point, so that a pass
    // measures sending the stream and waiting for its acknowledgement.
    for (auto _ : state) {
        auto r =
            p.o.run(conn::send_uni_acked(p.o.core, p.b.key, 18, *bytes, std::chrono::seconds(15)));
        if (!r)
            state.SkipWithError(r.error().message().c_str());
    }
}
BENCHMARK(BM_FullRoomBytesOneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
