// pt-server as a process on loopback, attacked while an honest client asks
// it for Info once every 200 ms, one connection per request (as a node
// does). The attacks, one after the other:
// - idle connections: 40 source addresses (127.0.1.1 to 127.0.1.40) each
//   holding 32 connections that never ask anything, every one dialled
//   again at once when it is closed or refused;
// - half-written requests: 800 new connections a second, spread over the
//   same addresses, each opening a stream, writing two bytes of a request
//   header and waiting;
// - the idle connections once more, to see whether memory grows per attack;
// - asking connections: as the idle ones, but each asks for Info once and
//   then holds its place without asking again.
// The attacker is a process of its own (this program, started with
// --attack), as it would be another machine: its side of the handshakes
// does not hold up the honest client's.
// Each attack reports the share of honest requests answered within 10 s and
// the latency percentiles of the answered ones (dial, handshake, request,
// reply), beside the honest client alone before any attack. The server's
// resident memory is sampled every 100 ms: before the attacks, the peak of
// each, and after each once its connections have ended and housekeeping has
// run.
//
// Run alone: build-bench/bench/bench_dir_attack (about five minutes);
// PT_BENCH_SERVER=<path> attacks another pt-server build instead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dir_client.hpp"
#include "process.hpp"
#include "task.hpp"
#include "time.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pt_server::testing::DirReply;
using pt_server::testing::DirRequest;
using Clock = std::chrono::steady_clock;

constexpr int kSources = 40;
constexpr int kPerSource = 32;
constexpr auto kHonestEvery = 200ms;
constexpr auto kHonestLimit = 10s;
constexpr auto kAttackFor = 30s;
constexpr int kFloodPerSecond = 800;
// Long enough for the attack's connections to end (at once when the
// attacker goes, within 30 s should its closes be lost) and for
// housekeeping to give freed memory back (every 15 s).
constexpr auto kCoolDown = 45s;
constexpr std::string_view kAlpn = "plumtrove-dir/1";

// Kilobytes of the process's resident memory, 0 once it is gone.
std::uint64_t rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    }
    return 0;
}

pt_net::Endpoint endpoint_at(std::array<std::uint8_t, 4> ip) {
    pt_net::EndpointConfig c;
    c.alpns = {std::string(kAlpn)};
    c.bind = {pt_net::SocketAddr::v4(ip, 0)};
    c.address_discovery = false;
    auto ep = pt_net::Endpoint::bind(std::move(c));
    if (!ep) {
        std::fprintf(stderr, "bind %d.%d.%d.%d: %s\n", ip[0], ip[1], ip[2], ip[3],
                     ep.error().full().c_str());
        std::abort();
    }
    return *ep;
}

// The server of `code` at 127.0.0.1:`port`.
std::optional<pt_net::NodeAddr> loopback_addr(const std::string& code, std::uint16_t port) {
    auto a = pt_server::testing::addr_of_code(code);
    if (!a)
        return std::nullopt;
    return pt_net::NodeAddr{a->key, {pt_net::SocketAddr::v4({127, 0, 0, 1}, port)}, {}};
}

struct Folder {
    std::filesystem::path path;
    Folder() {
        char tmpl[] = "/tmp/pt-bench-attack-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// What the attack's own side saw.
struct AttackCounts {
    std::atomic<std::uint64_t> dialled{0}, refused{0};
};

// One attacker connection that holds its place until it ends, then is
// dialled again: it asks nothing, or (`ask_once`) one request first.
asio::awaitable<void> holder(pt_net::Endpoint ep, pt_net::NodeAddr to, bool ask_once,
                             const std::atomic<bool>* stop, AttackCounts* n) {
    while (!*stop) {
        ++n->dialled;
        auto c = co_await ep.connect(to, std::string(kAlpn));
        if (!c) {
            ++n->refused;
            continue;
        }
        if (ask_once)
            (void)co_await pt_server::testing::ask(*c, DirRequest{DirRequest::Info{}});
        (void)co_await c->closed();
    }
}

// One connection that opens a stream, writes half a request header and
// waits until the server closes it.
asio::awaitable<void> half_writer(pt_net::Endpoint ep, pt_net::NodeAddr to, AttackCounts* n) {
    ++n->dialled;
    auto c = co_await ep.connect(to, std::string(kAlpn));
    if (!c) {
        ++n->refused;
        co_return;
    }
    if (auto s = co_await c->open_bi()) {
        const std::uint8_t half[] = {0, 0};
        (void)co_await s->first.write_all(half);
        (void)co_await c->closed();
    }
}

struct Attacker {
    std::vector<pt_net::Endpoint> sources;
    pt_net::NodeAddr to;
    std::atomic<bool> stop{false};
    AttackCounts n;
};

asio::awaitable<void> idle_attack(Attacker* a, bool asking) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<pt_rt::Task<void>> holders;
    for (auto& ep : a->sources) {
        for (int i = 0; i < kPerSource; ++i)
            holders.push_back(pt_rt::spawn(ex, holder(ep, a->to, asking, &a->stop, &a->n)));
    }
    for (auto& h : holders)
        (void)co_await h.join();
}

asio::awaitable<void> flood_attack(Attacker* a) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<pt_rt::Task<void>> writers;
    // Batches of 8 every 10 ms.
    constexpr int kBatch = 8;
    constexpr auto kEvery = std::chrono::microseconds(1'000'000 * kBatch / kFloodPerSecond);
    std::size_t next_ep = 0;
    for (auto next = Clock::now(); !a->stop; next += kEvery) {
        co_await pt_rt::sleep_until(next);
        for (int i = 0; i < kBatch; ++i) {
            auto& ep = a->sources[next_ep++ % a->sources.size()];
            writers.push_back(pt_rt::spawn(ex, half_writer(ep, a->to, &a->n)));
        }
        std::erase_if(writers, [](const pt_rt::Task<void>& t) { return t.is_finished(); });
    }
    for (auto& w : writers)
        (void)co_await w.join();
}

// The attacker process: the attack of `kind` on `to` for `length`; then
// its endpoints close (every connection with them) and it prints what it
// did as "dials <n> refused <n>".
int attacker_main(const std::string& kind, pt_net::NodeAddr to, Clock::duration length) {
    Attacker a;
    a.to = std::move(to);
    for (int i = 1; i <= kSources; ++i)
        a.sources.push_back(endpoint_at({127, 0, 1, static_cast<std::uint8_t>(i)}));
    asio::thread_pool pool{4};
    auto attack = asio::co_spawn(
        pool.get_executor(), kind == "flood" ? flood_attack(&a) : idle_attack(&a, kind == "ask"),
        asio::use_future);
    std::this_thread::sleep_for(length);
    a.stop = true;
    for (auto& ep : a.sources)
        asio::co_spawn(pool.get_executor(), ep.close(), asio::use_future).get();
    attack.get();
    std::printf("dials %llu refused %llu\n", static_cast<unsigned long long>(a.n.dialled.load()),
                static_cast<unsigned long long>(a.n.refused.load()));
    std::fflush(stdout);
    return 0;
}

// The server process, its address, and a sampler of its memory that also
// keeps its output pipes drained.
struct Server {
    Folder dir;
    std::unique_ptr<pt_e2e::Process> proc;
    pt_net::NodeAddr addr;
    std::string code;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> now_kib{0}, peak_kib{0};
    std::thread sampler;

    Server() {
        port = pt_e2e::free_port(SOCK_DGRAM);
        const char* exe = std::getenv("PT_BENCH_SERVER");
        proc = std::make_unique<pt_e2e::Process>(
            exe ? exe : PT_SERVER_EXE,
            std::vector<std::string>{"--offline", "--port", std::to_string(port), "--data-dir",
                                     (dir.path / "data").string()});
        if (!proc->wait_out("Press Ctrl-C to stop.\n")) {
            std::fprintf(stderr, "pt-server did not start:\n%s%s", proc->out().c_str(),
                         proc->err().c_str());
            std::abort();
        }
        const std::string head = "Give this code to your friends:  ";
        const auto& out = proc->out();
        const auto at = out.find(head) + head.size();
        code = out.substr(at, out.find('\n', at) - at);
        addr = *loopback_addr(code, port);
        sampler = std::thread([this] {
            while (!stop) {
                const auto kib = rss_kib(proc->pid());
                now_kib = kib;
                peak_kib = std::max(peak_kib.load(), kib);
                (void)proc->wait_out("\x01", 100ms);  // drains the pipes meanwhile
            }
        });
    }
    ~Server() {
        stop = true;
        sampler.join();
        proc->signal(SIGINT);
        (void)proc->wait_exit(20s);
    }
    // Starts a new peak from what the server holds now.
    void reset_peak() { peak_kib = now_kib.load(); }
};

// The honest client's requests of one phase.
struct Honest {
    std::mutex mu;
    std::vector<double> ms;       // latencies of the answered
    std::vector<double> dial_ms;  // their dials (with the handshake)
    int asked = 0;
    std::vector<std::string> failures;  // the first few reasons

    void fail(std::string why) {
        std::lock_guard lk(mu);
        if (failures.size() < 3)
            failures.push_back(std::move(why));
    }
};

struct World {
    Server server;
    asio::thread_pool honest_pool{2};
    pt_net::Endpoint honest = endpoint_at({127, 0, 0, 1});
    std::uint64_t rss_before_kib = 0;
    std::vector<std::uint64_t> rss_after_kib;  // after each attack
    std::uint64_t rss_peak_kib = 0;            // over all attacks

    ~World() { asio::co_spawn(honest_pool.get_executor(), honest.close(), asio::use_future).get(); }
    void run_honest(Clock::duration length, Honest* h);
};
World* g_world = nullptr;

asio::awaitable<void> ask_once(pt_net::Endpoint ep, pt_net::NodeAddr to, Honest* h) {
    const auto t0 = Clock::now();
    // Gives when the connection was up.
    auto op = [](pt_net::Endpoint ep,
                 pt_net::NodeAddr to) -> asio::awaitable<pt_base::Result<Clock::time_point>> {
        auto c = co_await ep.connect(to, std::string(kAlpn));
        if (!c)
            co_return std::unexpected(c.error());
        const auto up = Clock::now();
        auto r = co_await pt_server::testing::ask(*c, DirRequest{DirRequest::Info{}});
        c->close(0, "done");
        if (!r)
            co_return std::unexpected(r.error());
        if (!std::holds_alternative<DirReply::Info>(r->value))
            co_return pt_base::fail("not an Info reply");
        co_return up;
    };
    auto r = co_await pt_rt::timeout(kHonestLimit, op(ep, to));
    if (!r) {
        h->fail("no answer within 10 s");
        co_return;
    }
    if (!*r) {
        h->fail(r->error().full());
        co_return;
    }
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::lock_guard lk(h->mu);
    h->ms.push_back(ms(Clock::now() - t0));
    h->dial_ms.push_back(ms(**r - t0));
}

// One request every 200 ms for `length`, each on its own connection.
asio::awaitable<void> honest_phase(Clock::duration length, Honest* h) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<pt_rt::Task<void>> asks;
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); next < end; next += kHonestEvery) {
        co_await pt_rt::sleep_until(next);
        asks.push_back(pt_rt::spawn(ex, ask_once(g_world->honest, g_world->server.addr, h)));
        ++h->asked;
    }
    for (auto& a : asks)
        (void)co_await a.join();
}

void World::run_honest(Clock::duration length, Honest* h) {
    asio::co_spawn(honest_pool.get_executor(), honest_phase(length, h), asio::use_future).get();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State& state, Honest& h) {
    state.counters["asked"] = h.asked;
    state.counters["answered_pct"] =
        h.asked ? 100.0 * static_cast<double>(h.ms.size()) / h.asked : 0.0;
    state.counters["p50_ms"] = percentile(h.ms, 50);
    state.counters["p90_ms"] = percentile(h.ms, 90);
    state.counters["p99_ms"] = percentile(h.ms, 99);
    state.counters["max_ms"] = percentile(h.ms, 100);
    state.counters["dial_p50_ms"] = percentile(h.dial_ms, 50);
    state.counters["dial_p90_ms"] = percentile(h.dial_ms, 90);
    if (!h.failures.empty()) {
        std::string label;
        for (const auto& f : h.failures)
            label += (label.empty() ? "" : " | ") + f;
        state.SetLabel(label);
    }
}

void BM_DirHonestAlone(benchmark::State& state) {
    Honest h;
    for (auto _ : state)
        g_world->run_honest(10s, &h);
    report(state, h);
}

enum class Attack { idle, flood };

// The attack runs for 5 s before the honest client starts (the table fills),
// then with it for 30 s; then the attacker goes and the server is given its
// cool-down before its memory is read.
void run_attack(benchmark::State& state, const char* kind) {
    Honest h;
    Server& srv = g_world->server;
    std::string counts;
    for (auto _ : state) {
        srv.reset_peak();
        pt_e2e::Process attacker("/proc/self/exe", {"--attack", kind, "--code", srv.code, "--port",
                                                    std::to_string(srv.port), "--seconds", "35"});
        std::this_thread::sleep_for(5s);
        g_world->run_honest(kAttackFor, &h);
        if (attacker.wait_exit(60s) != 0) {
            state.SkipWithError(("the attacker failed: " + attacker.err()).c_str());
            return;
        }
        counts = attacker.out();
    }
    report(state, h);
    unsigned long long dials = 0, refused = 0;
    std::sscanf(counts.c_str(), "dials %llu refused %llu", &dials, &refused);
    state.counters["attack_dials"] = static_cast<double>(dials);
    state.counters["attack_refused"] = static_cast<double>(refused);
    const std::uint64_t peak = srv.peak_kib.load();
    std::this_thread::sleep_for(kCoolDown);
    const std::uint64_t after = srv.now_kib.load();
    g_world->rss_peak_kib = std::max(g_world->rss_peak_kib, peak);
    g_world->rss_after_kib.push_back(after);
    state.counters["rss_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["rss_after_mib"] = static_cast<double>(after) / 1024.0;
}

void BM_DirIdleConnectionAttack(benchmark::State& state) {
    run_attack(state, "idle");
}
void BM_DirIdleConnectionAttackAgain(benchmark::State& state) {
    run_attack(state, "idle");
}
void BM_DirHalfWrittenFlood(benchmark::State& state) {
    run_attack(state, "flood");
}
void BM_DirAskingConnectionAttack(benchmark::State& state) {
    run_attack(state, "ask");
}

// The memory figures of the whole run: before any attack, the highest peak,
// and after the last attack.
void BM_DirMemory(benchmark::State& state) {
    for (auto _ : state) {
    }
    const auto after = g_world->rss_after_kib.empty() ? g_world->server.now_kib.load()
                                                      : g_world->rss_after_kib.back();
    state.counters["rss_before_mib"] = static_cast<double>(g_world->rss_before_kib) / 1024.0;
    state.counters["rss_peak_mib"] = static_cast<double>(g_world->rss_peak_kib) / 1024.0;
    state.counters["rss_after_mib"] = static_cast<double>(after) / 1024.0;
    state.counters["after_vs_before"] =
        g_world->rss_before_kib ? static_cast<double>(after) / g_world->rss_before_kib : 0.0;
}

#define PT_ATTACK_BENCH(fn) BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)
PT_ATTACK_BENCH(BM_DirHonestAlone);
PT_ATTACK_BENCH(BM_DirIdleConnectionAttack);
PT_ATTACK_BENCH(BM_DirHalfWrittenFlood);
PT_ATTACK_BENCH(BM_DirIdleConnectionAttackAgain);
PT_ATTACK_BENCH(BM_DirAskingConnectionAttack);
PT_ATTACK_BENCH(BM_DirMemory);

}  // namespace

int main(int argc, char** argv) {
    // The attacker: --attack <idle|ask|flood> --code <code> --port <port> --seconds <n>.
    if (argc == 9 && std::string_view(argv[1]) == "--attack") {
        auto to = loopback_addr(argv[4], static_cast<std::uint16_t>(std::stoi(argv[6])));
        if (!to)
            return 2;
        return attacker_main(argv[2], *to, std::chrono::seconds(std::stoi(argv[8])));
    }
    benchmark::Initialize(&argc, argv);
    {
        World w;
        g_world = &w;
        // A few requests first, so that "before" is a server that has served.
        Honest warm;
        w.run_honest(2s, &warm);
        std::this_thread::sleep_for(3s);
        w.rss_before_kib = w.server.now_kib.load();
        benchmark::RunSpecifiedBenchmarks();
        g_world = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
