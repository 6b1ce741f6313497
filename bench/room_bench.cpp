// A full room: 100 people admitted by the owner and every map of the state
// at its bound (2,200 records). Applying it as one batch is what a node does
// for each room at start-up and on admission; the state hash is computed
// whenever members compare digests.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "room_state.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::room;

sign::SecretKey key(int n) {
    sign::Seed seed{};
    seed[0] = 0xB7;
    seed[1] = static_cast<std::uint8_t>(n);
    seed[2] = static_cast<std::uint8_t>(n >> 8);
    return sign::SecretKey::from_seed(seed);
}

Signed must(ProtoResult<Signed> r) {
    if (!r) {
        std::cerr << r.error().debug_string() << "\n";
        std::abort();
    }
    return std::move(*r);
}

struct FullRoom {
    RoomId room;
    PeerKey founder;
    std::vector<Signed> records;
};

const FullRoom& full_room() {
    static const FullRoom fr = [] {
        FullRoom r;
        r.room.bytes.fill(7);
        const auto f = key(10000), a = key(10001);
        r.founder = f.public_key();
        auto& out = r.records;
        // 200 transfers: the founder and A hand the room back and forth,
        // ending with the founder.
        out.push_back(
            must(make_owner_transfer(f, r.room, a.public_key(), 1, 2,
                                     must(make_admin_role(f, r.room, a.public_key(), 1, true)))));
        for (std::uint64_t seq = 2; seq <= 200; ++seq) {
            const auto& by = seq % 2 == 0 ? a : f;
            const auto& to = seq % 2 == 0 ? f : a;
            out.push_back(
                must(make_owner_transfer(by, r.room, to.public_key(), seq, seq + 1, std::nullopt)));
        }
        const std::uint64_t e = 300;
        std::vector<sign::SecretKey> people;
        for (int i = 0; i < 1300; ++i)
            people.push_back(key(i));
        auto pk = [&](int i) { return people[static_cast<std::size_t>(i)].public_key(); };
        // 400 certificates; all but 98 removed again, so that the owner, A
        // and 98 others make 100 people.
        for (int i = 0; i < 400; ++i)
            out.push_back(must(make_cert(f, r.room, pk(i), e)));
        for (int i = 98; i < 498; ++i)
            out.push_back(must(make_revoke(f, r.room, pk(i), e + 1)));
        // 400 admin role records: ten admins, the rest withdrawn.
        std::vector<Signed> roles;
        for (int i = 0; i < 400; ++i) {
            roles.push_back(must(make_admin_role(f, r.room, pk(i), e + 2, i < 10)));
            out.push_back(roles.back());
        }
        // 400 owner bans of strangers.
        for (int i = 500; i < 900; ++i)
            out.push_back(must(make_ban(f, r.room, pk(i), e + 3, i % 3 != 0)));
        // 200 admin removals and 200 admin bans by the ten admins.
        for (int i = 0; i < 200; ++i) {
            int admin = i % 10;
            out.push_back(
                must(make_admin_revoke(people[static_cast<std::size_t>(admin)], r.room, pk(900 + i),
                                       e + 4, roles[static_cast<std::size_t>(admin)])));
            out.push_back(
                must(make_admin_ban(people[static_cast<std::size_t>(admin)], r.room, pk(1100 + i),
                                    e + 4, true, roles[static_cast<std::size_t>(admin)])));
        }
        RoomState check(r.room, r.founder);
        check.apply_batch(r.records);
        if (check.export_records().size() != kMaxRoomRecords ||
            check.owner_admitted_count() != kMaxRoomMembers) {
            std::cerr << "full room is not full: " << check.export_records().size() << " records, "
                      << check.owner_admitted_count() << " people\n";
            std::abort();
        }
        return r;
    }();
    return fr;
}

void BM_ApplyBatchFullRoom(benchmark::State& state) {
    const FullRoom& fr = full_room();
    for (auto _ : state) {
        RoomState s(fr.room, fr.founder);
        benchmark::DoNotOptimize(s.apply_batch(fr.records));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fr.records.size()));
}
BENCHMARK(BM_ApplyBatchFullRoom)->Unit(benchmark::kMillisecond);

void BM_StateHashFullRoom(benchmark::State& state) {
    const FullRoom& fr = full_room();
    RoomState s(fr.room, fr.founder);
    s.apply_batch(fr.records);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.state_hash());
}
BENCHMARK(BM_StateHashFullRoom)->Unit(benchmark::kMicrosecond);

}  // namespace
