// What node events cost the application core: the node's full snapshot of
// 10 rooms of 100 members, 2,000 offers and 500 transfers, applied to a
// fresh App (every window, line and pack made) and again to an App that
// already holds it (the repeat after /nick: everything recognised, nothing
// written), and one room update of a 100-member room. The 200x60 frame of
// tui_bench.cpp runs in the same binary for comparison. Goal: a snapshot
// under 25 ms, a tenth of the 250 ms tick.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_channels.hpp"
#include "app/app.hpp"
#include "app/panels.hpp"
#include "config/theme.hpp"
#include "time.hpp"

namespace {

namespace app = plumtrove::app;
namespace api = pt_node::api;
using Ev = api::Event;

const char* const kNicks[] = {"alice",       "bob",  "\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e",
                              "Caf\xc3\xa9", "dave", "\xd0\x90\xd0\xbd\xd1\x8f",
                              "eve_k",       "frank"};

api::PeerKey key(std::uint32_t n) {
    api::PeerKey k;
    k.bytes.fill(0x11);
    k.bytes[0] = static_cast<std::uint8_t>(n);
    k.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

api::RoomId room_id(std::uint32_t n) {
    api::RoomId r;
    r.bytes.fill(0x22);
    r.bytes[0] = static_cast<std::uint8_t>(n);
    return r;
}

api::RoomInfo room(std::uint32_t r) {
    api::RoomInfo info;
    info.id = room_id(r);
    info.name = "room-" + std::to_string(r);
    info.topic = "what this room is about, with a caf\xc3\xa9 in it";
    info.owner = key(0);
    for (std::uint32_t m = 0; m < 100; ++m) {
        api::PeerInfo p;
        p.id = key(m == 0 ? 0 : r * 100 + m);
        p.nick = m == 0 ? "me" : std::string(kNicks[m % 8]) + std::to_string(m);
        p.tag = "t" + std::to_string(m);
        p.color = m;
        p.online = m % 3 != 0;
        p.owner = m == 0;
        p.me = m == 0;
        info.members.push_back(std::move(p));
    }
    for (std::uint32_t b = 0; b < 5; ++b)
        info.banned.push_back(
            {key(5000 + b), "banned" + std::to_string(b), "b" + std::to_string(b)});
    return info;
}

std::vector<api::Event> snapshot() {
    std::vector<api::Event> evs;
    evs.push_back(Ev::Identity{key(0), "me", "ab12-cd34-ef56-7890", "/home/me/incoming"});
    for (std::uint32_t r = 0; r < 10; ++r)
        evs.push_back(Ev::RoomJoined{room(r)});
    for (std::uint32_t o = 0; o < 2000; ++o) {
        api::OfferInfo info;
        info.id[0] = static_cast<std::uint8_t>(o);
        info.id[1] = static_cast<std::uint8_t>(o >> 8);
        info.room = room_id(o % 10);
        info.from = key(o % 10 * 100 + 1 + o % 99);
        info.from_nick = kNicks[o % 8];
        info.name = "holiday photo " + std::to_string(o) + ".jpg";
        info.size = 1'000'000 + o;
        evs.push_back(Ev::Offer{info});
    }
    for (std::uint32_t t = 0; t < 500; ++t) {
        api::TransferInfo info;
        info.id = t;
        info.offer[0] = static_cast<std::uint8_t>(t);
        info.offer[1] = static_cast<std::uint8_t>(t >> 8);
        info.peer_nick = kNicks[t % 8];
        info.name = "holiday photo " + std::to_string(t) + ".jpg";
        info.state = t % 2 ? api::TransferState{api::TransferState::Done{"/home/me/incoming/x.jpg"}}
                           : api::TransferState{api::TransferState::Paused{}};
        evs.push_back(Ev::Transfer{info});
    }
    evs.push_back(Ev::Blocklist{{api::BlockedInfo{key(9999), "troll"}}});
    evs.push_back(Ev::Relays{{}, true});
    evs.push_back(Ev::DirStatus{"srv1ab", {}});
    return evs;
}

std::unique_ptr<app::App> make_app(pt_rt::ManualClock& clock, api::CommandRx& rx) {
    auto [tx, r] = api::command_channel();
    rx = std::move(r);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    plumtrove::clip::ClipManager clip(
        std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None),
        std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None));
    return std::make_unique<app::App>(
        app::AppInit{.themes = plumtrove::theme::builtin(), .cmd_tx = std::move(tx)},
        app::AppEnv{.clock = clock, .clip = std::move(clip)});
}

void apply(app::App& a, std::vector<api::Event> evs) {
    for (auto& e : evs)
        a.handle_event(std::move(e));
}

// The first snapshot of a run: ten windows open, every offer is numbered.
void BM_FirstSnapshot(benchmark::State& state) {
    const auto evs = snapshot();
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = make_app(clock, rx);
        auto copy = evs;
        state.ResumeTiming();
        apply(*a, std::move(copy));
        benchmark::DoNotOptimize(a->offers.packs().size());
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSnapshot)->Unit(benchmark::kMillisecond);

// The same snapshot again, as the node sends it after /nick.
void BM_RepeatSnapshot(benchmark::State& state) {
    const auto evs = snapshot();
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    auto a = make_app(clock, rx);
    apply(*a, evs);
    const std::size_t lines = a->buffers[1].lines.size();
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = evs;
        state.ResumeTiming();
        apply(*a, std::move(copy));
    }
    if (a->buffers[1].lines.size() != lines)
        state.SkipWithError("the repeated snapshot wrote lines");
}
BENCHMARK(BM_RepeatSnapshot)->Unit(benchmark::kMillisecond);

// The same with three private windows open, whose names follow the rooms.
void BM_RepeatSnapshotWithPrivateWindows(benchmark::State& state) {
    const auto evs = snapshot();
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    auto a = make_app(clock, rx);
    apply(*a, evs);
    for (std::uint32_t p = 1; p <= 3; ++p)
        a->open_dm(*a->person_of(key(100 + p)), false);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = evs;
        state.ResumeTiming();
        apply(*a, std::move(copy));
    }
}
BENCHMARK(BM_RepeatSnapshotWithPrivateWindows)->Unit(benchmark::kMillisecond);

// One update of a 100-member room: a third of the members come online or
// go offline.
void BM_RoomUpdated(benchmark::State& state) {
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    auto a = make_app(clock, rx);
    const api::RoomInfo before = room(1);
    api::RoomInfo after = before;
    for (std::size_t m = 1; m < after.members.size(); m += 3)
        after.members[m].online = !after.members[m].online;
    a->handle_event(Ev::RoomJoined{before});
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        api::RoomInfo next = flip ? before : after;
        flip = !flip;
        state.ResumeTiming();
        a->handle_event(Ev::RoomUpdated{std::move(next)});
    }
}
BENCHMARK(BM_RoomUpdated)->Unit(benchmark::kMicrosecond);

}  // namespace
