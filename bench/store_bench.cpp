// Saving and loading state.json with one full room: 2,200 signed membership
// records of realistic size (a member certificate is about 250 bytes
// encoded), the whole document rewritten on every save.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using pt_node::store::Persist;
using pt_node::store::Store;

// Shared by the builder, the count check after a load and the item total of the decode benchmark,
// so all three change together.
constexpr int kRecords = 2200;

// Built in memory only, from a fixed seed and computed bodies, so each benchmark starts from the
// same room contents.
Persist full_room_state() {
    pt_proto::sign::Seed seed;
    seed.fill(3);
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    Persist p;
    p.nick = "ana";
    p.download_dir = "/home/ana/Downloads";
    pt_node::store::RoomRec room;
    room.id.fill(1);
    room.name = "big room";
    room.owner = key.public_key().bytes;
    for (int i = 0; i < kRecords; ++i) {
        pt_proto::Bytes body(150);
        // Each byte keeps the low 8 bits of the sum: record 1 starts 131, 138, 145. As 131 is odd,
        // 256 records in a row get different bodies; record 256 repeats the body of record 0.
        for (std::size_t j = 0; j < body.size(); ++j)
            body[j] = static_cast<std::uint8_t>(i * 131 + j * 7);
        room.objects.push_back(
            pt_node::store::encode_obj(pt_proto::sign::sign_bytes(key, 1, body).value()));
    }
    p.rooms.push_back(std::move(room));
    return p;
}

struct Folder {
    fs::path path;
    std::unique_ptr<Store> store;
    Folder() {
        // mkdtemp overwrites the trailing X's in place, so the template has to be a writable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "pt-bench-store-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        store = Store::open(path).value();
    }
    ~Folder() {
        // Members are destroyed only after this body ends, so without the reset the store would
        // outlive its directory.
        store.reset();
        fs::remove_all(path);
    }
};

void BM_SaveStateFullRoom(benchmark::State& state) {
    Folder f;
    Persist p = full_room_state();
    for (auto _ : state) {
        if (!f.store->save_state(p))
            state.SkipWithError("save failed");
    }
    // Measured once after the loop: every pass saves the same unchanged state, so one size stands
    // for each.
    auto size = fs::file_size(f.path / "state.json");
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SaveStateFullRoom)->Unit(benchmark::kMillisecond);

void BM_LoadStateFullRoom(benchmark::State& state) {
    Folder f;
    Persist p = full_room_state();
    if (!f.store->save_state(p))
        state.SkipWithError("save failed");
    auto size = fs::file_size(f.path / "state.json");
    for (auto _ : state) {
        auto r = f.store->load_state();
        // The order matters: the outer result, then the value inside it, must hold before the
        // rooms are read.
        if (!r || !*r || (*r)->rooms[0].objects.size() != kRecords)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LoadStateFullRoom)->Unit(benchmark::kMillisecond);

// What the start adds on top of loading: every stored record decoded.
void BM_DecodeFullRoomObjects(benchmark::State& state) {
    Persist p = full_room_state();
    for (auto _ : state) {
        for (const auto& o : p.rooms[0].objects) {
            auto s = pt_node::store::decode_obj(o);
            benchmark::DoNotOptimize(s);
        }
    }
    // Counts records, not passes: 10 iterations give 22,000 items, while the reported time is for
    // a whole room.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_DecodeFullRoomObjects)->Unit(benchmark::kMillisecond);

}  // namespace
