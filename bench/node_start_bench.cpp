// Node start-up with a big state.json (10 full rooms of 2,200 signed records
// each), from the call to the first Event::Identity, beside what it cannot
// avoid: loading the document and decoding every stored record (as
// store_bench does for one room), and that plus rebuilding every room.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/core.hpp"
#include "node/node.hpp"
#include "room_state.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pt_proto;
using namespace pt_proto::room;
using pt_node::store::Persist;
using pt_node::store::Store;

// Builds one large saved state and times three uses of it: loading and decoding it, the same plus
// applying the records, and starting a node on it. full_room makes the records of one room,
// big_state gathers ten such rooms, and Fixture writes them to a temporary folder that the
// benchmarks share. The two load benchmarks work on their own copies of state.json, while the node
// starts use the fixture's folder itself.
constexpr int kRooms = 10;

// Derives the key from n alone, so each run works with the same people. Only the low 16 bits of n
// enter the seed (10000 is 0x2710, so bytes 0x10 and 0x27), which means numbers must stay below
// 65536 to give distinct keys.
sign::SecretKey key(int n) {
    sign::Seed seed{};
    seed[0] = 0xB7;
    seed[1] = static_cast<std::uint8_t>(n);
    seed[2] = static_cast<std::uint8_t>(n >> 8);
    return sign::SecretKey::from_seed(seed);
}

// Prints the error and ends the process if a record can't be made, so a room can't come out with
// fewer records than planned.
Signed must(ProtoResult<Signed> r) {
    if (!r) {
        std::cerr << r.error().debug_string() << "\n";
        std::abort();
    }
    return std::move(*r);
}

// A full room as the room benchmark builds it: owner transfers,
// certificates and revocations, admin roles, bans and admin removals, 2,200
// records that all stay.
std::vector<Signed> full_room(const RoomId& room, const std::vector<sign::SecretKey>& people,
                              const sign::SecretKey& f, const sign::SecretKey& a) {
    std::vector<Signed> out;
    out.push_back(must(make_owner_transfer(
        f, room, a.public_key(), 1, 2, must(make_admin_role(f, room, a.public_key(), 1, true)))));
    // Ownership goes back and forth: a signs the even steps and hands over to f, f signs the odd
    // ones. Step 200 is even, so f ends as the owner and signs the owner's records that follow.
    // With the transfer above this makes 200 records.
    for (std::uint64_t seq = 2; seq <= 200; ++seq) {
        const auto& by = seq % 2 == 0 ? a : f;
        const auto& to = seq % 2 == 0 ? f : a;
        out.push_back(
            must(make_owner_transfer(by, room, to.public_key(), seq, seq + 1, std::nullopt)));
    }
    // The later records are numbered from 300 up, above the 201 that the last transfer reaches.
    const std::uint64_t e = 300;
    auto pk = [&](int i) { return people[static_cast<std::size_t>(i)].public_key(); };
    for (int i = 0; i < 400; ++i)
        out.push_back(must(make_cert(f, room, pk(i), e)));
    // Overlaps the certificates for people 98 to 399 and goes on to 497, who have none. It leaves
    // out people 0 to 9, who sign as admins below.
    for (int i = 98; i < 498; ++i)
        out.push_back(must(make_revoke(f, room, pk(i), e + 1)));
    // Kept beside the output because each record signed by an admin below also carries that
    // admin's own role record. Only the first ten roles are made with true.
    std::vector<Signed> roles;
    for (int i = 0; i < 400; ++i) {
        roles.push_back(must(make_admin_role(f, room, pk(i), e + 2, i < 10)));
        out.push_back(roles.back());
    }
    for (int i = 500; i < 900; ++i)
        out.push_back(must(make_ban(f, room, pk(i), e + 3, i % 3 != 0)));
    // The ten admins take turns, two records a pass. Their targets are people 900 to 1099 and 1100
    // to 1299, which is why big_state makes 1,300 people. The sum is 200 transfers plus five
    // groups of 400, or 2,200.
    for (int i = 0; i < 200; ++i) {
        const int admin = i % 10;
        out.push_back(
            must(make_admin_revoke(people[static_cast<std::size_t>(admin)], room, pk(900 + i),
                                   e + 4, roles[static_cast<std::size_t>(admin)])));
        out.push_back(
            must(make_admin_ban(people[static_cast<std::size_t>(admin)], room, pk(1100 + i), e + 4,
                                true, roles[static_cast<std::size_t>(admin)])));
    }
    return out;
}

Persist big_state() {
    std::vector<sign::SecretKey> people;
    for (int i = 0; i < 1300; ++i)
        people.push_back(key(i));
    const auto f = key(10000), a = key(10001);
    Persist p;
    p.nick = "ana";
    for (int r = 0; r < kRooms; ++r) {
        pt_node::store::RoomRec rec;
        // The ids are filled with 1 to 10, so they differ from room to room. Records are made for
        // one room id, so each room needs its own set.
        rec.id.fill(static_cast<std::uint8_t>(r + 1));
        rec.name = "room " + std::to_string(r);
        rec.owner = f.public_key().bytes;
        for (const auto& s : full_room(RoomId{rec.id}, people, f, a))
            rec.objects.push_back(pt_node::store::encode_obj(s));
        p.rooms.push_back(std::move(rec));
    }
    return p;
}

// A data folder holding the big state.json, made once.
struct Fixture {
    fs::path root, data;
    Fixture() {
        // mkdtemp writes the chosen name over the six X's in place, so the template must be a
        // writable string that ends in them.
        std::string tmpl = (fs::temp_directory_path() / "pt-bench-start-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        data = root / "data";
        auto st = Store::open(data).value();
        if (!st->save_state(big_state()))
            std::abort();
    }
    ~Fixture() { fs::remove_all(root); }
};

// Built on the first call and kept until the process exits, when the destructor removes the
// folder. The benchmarks call it ahead of their loops, so making 22,000 records is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadAndDecodeTenFullRooms(benchmark::State& state) {
    auto& f = fixture();
    auto st = Store::open(f.root / "copy").value();
    // The library may call this function several times while it looks for an iteration count, so
    // the copy must be able to replace the one left by an earlier call.
    fs::copy_file(f.data / "state.json", f.root / "copy" / "state.json",
                  fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        auto r = st->load_state();
        if (!r || !*r)
            state.SkipWithError("load failed");
        for (const auto& room : (*r)->rooms)
            for (const auto& o : room.objects)
                benchmark::DoNotOptimize(pt_node::store::decode_obj(o));
    }
}
BENCHMARK(BM_LoadAndDecodeTenFullRooms)->Unit(benchmark::kMillisecond);

// The same, plus rebuilding each room's state from its records.
void BM_LoadDecodeAndApplyTenFullRooms(benchmark::State& state) {
    auto& f = fixture();
    auto st = Store::open(f.root / "copy2").value();
    fs::copy_file(f.data / "state.json", f.root / "copy2" / "state.json",
                  fs::copy_options::overwrite_existing);
    for (auto _ : state) {
        auto r = st->load_state();
        if (!r || !*r)
            state.SkipWithError("load failed");
        for (const auto& room : (*r)->rooms) {
            // A record that fails to decode is left out of the batch, and the others keep their
            // stored order.
            std::vector<Signed> objs;
            for (const auto& o : room.objects)
                if (auto s = pt_node::store::decode_obj(o))
                    objs.push_back(std::move(*s));
            RoomState rs(RoomId{room.id}, *pt_node::store::peer_from_bytes(room.owner));
            benchmark::DoNotOptimize(rs.apply_batch(objs));
        }
    }
}
BENCHMARK(BM_LoadDecodeAndApplyTenFullRooms)->Unit(benchmark::kMillisecond);

// From the start call to the first Event::Identity; the shutdown after each
// start is not timed.
void BM_StartToFirstIdentity(benchmark::State& state) {
    auto& f = fixture();
    boost::asio::io_context io;
    // Keeps io.run() from returning while nothing is queued, as before the first start and between
    // two starts.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    auto env = std::make_shared<pt_node::core::MapEnv>();
    env->set("PT_LOG_DIR", (f.root / "logs").string());
    env->set("PT_LOG", "error");
    for (auto _ : state) {
        auto run = [&]() -> boost::asio::awaitable<bool> {
            // Each start opens the same folder, not a fresh copy, so the previous node has to be
            // stopped first.
            pt_node::NodeConfig config{.data_dir = f.data};
            pt_node::StartSeams seams{.env = env,
                                      .bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
            auto started = co_await pt_node::start_inner(std::move(config), std::nullopt, false,
                                                         std::move(seams));
            if (!started)
                co_return false;
            auto first = co_await started->events.recv();
            const bool ok = first && first->is<pt_node::api::Event::Identity>();
            // Runs on an io thread while the benchmark thread waits in fut.get(), so the two don't
            // touch state at once. The clock stays paused until Stopped arrives or the events end.
            state.PauseTiming();
            (void)started->commands.send(pt_node::api::Command::Shutdown{});
            while (auto e = co_await started->events.recv())
                if (e->is<pt_node::api::Event::Stopped>())
                    break;
            state.ResumeTiming();
            co_return ok;
        };
        // The coroutine uses what run captured, so get() has to return before run goes out of
        // scope at the end of the iteration.
        auto fut = boost::asio::co_spawn(io, run(), boost::asio::use_future);
        if (!fut.get())
            state.SkipWithError("start failed");
    }
    // The threads must be joined before they and io are destroyed, since destroying a joinable
    // std::thread ends the process.
    work.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
}
// The count is fixed because the untimed shutdowns would otherwise add a lot of real time while
// the library searched for one.
BENCHMARK(BM_StartToFirstIdentity)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
