/*
 * Starts the directory server in one coroutine and stops it in another. run claims the data
 * folder, loads identity and records, starts the optional relay, binds the endpoint and encodes
 * its addresses into the server code; only then does it spawn the tasks, which share the Shared
 * state and the closing watch. Once the relay is up, a failing step awaits stop_relay before it
 * returns, since the relay has a thread to join. RunningServer::shutdown ends the tasks before it
 * writes the last snapshot, and gives up the folder lock at the end.
 */
#include "run.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "blocking.hpp"
#include "conn.hpp"
#include "hints.hpp"
#include "log.hpp"
#include "relay_url.hpp"
#include "serve.hpp"
#include "server_ticket.hpp"
#include "time.hpp"

namespace pt_server::server {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "pt_server::server";

// Whether this machine can bind an IPv6 UDP socket at all.
bool ipv6_available() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The port stays 0, so the kernel picks one and a port in use cannot make the probe fail.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A UDP port free on IPv4 and, when `v6`, on IPv6 too, so that a first
// start binds both families on one port, as --port does, and every later
// start on the remembered port gives the same code. Nullopt when none was
// found: the endpoint then chooses its ports.
std::optional<std::uint16_t> free_udp_port(bool v6) {
    // Only a port that is taken on IPv6 leads to another attempt; a failing IPv4 call ends the
    // search at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd4 < 0)
            return std::nullopt;
        // Port 0 again: bind lets the kernel choose, and getsockname reads the choice back into
        // the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (::bind(fd4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd4);
            return std::nullopt;
        }
        // The struct holds the port in network byte order: the bytes 0x1F 0x90 become 8080.
        const std::uint16_t port = ntohs(a.sin_port);
        bool both = true;
        if (v6) {
            const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Without IPV6_V6ONLY a wildcard IPv6 socket may cover IPv4 as well and would then
            // collide with fd4, which is still open on this port.
            int one = 1;
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_addr = in6addr_any;
            b.sin6_port = htons(port);
            // The chain stops at the first failure, so a descriptor of -1 is not passed to
            // setsockopt or bind.
            both = fd6 >= 0 &&
                   ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                   ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
            if (fd6 >= 0)
                ::close(fd6);
        }
        ::close(fd4);
        // Both probe sockets are closed by now, so the port is returned unheld; the endpoint binds
        // it later and reports its own error if that fails.
        if (both && port != 0)
            return port;
    }
    return std::nullopt;
}

// Shuts a started relay down on the blocking pool (it joins its thread).
asio::awaitable<void> stop_relay(std::optional<relay::RunningRelay>& r) {
    // Callers may pass an empty optional, so the failure paths in run need not ask whether a relay
    // was started.
    if (!r)
        co_return;
    // References only: g++ 12 may destroy a lambda temporary of a co_await
    // expression twice.
    auto& running = *r;
    const auto job = [&running] { running.shutdown(); };
    (void)co_await pt_rt::spawn_blocking(job);
    // Leaves the optional empty, which makes a second call do nothing.
    r.reset();
}

}  // namespace

asio::awaitable<pt_base::Result<RunningServer>> run(ServerConfig cfg, asio::any_io_executor ex) {
    pt_rt::Clock& clock = cfg.clock ? *cfg.clock : pt_rt::steady_clock();
    {
        // The block ends the life of this ec, whose name is used again below for the endpoint's
        // settings. An existing folder is not an error.
        std::error_code ec;
        std::filesystem::create_directories(cfg.data_dir, ec);
        if (ec)
            co_return std::unexpected(
                pt_base::Error(ec.message()).context("cannot create " + cfg.data_dir.string()));
    }
    // Taken before the identity and the records are read, so two servers cannot work on the same
    // folder.
    auto lock = FolderLock::acquire(cfg.data_dir);
    if (!lock)
        co_return std::unexpected(lock.error());
    auto identity = load_or_create_identity(cfg.data_dir);
    if (!identity)
        co_return std::unexpected(identity.error());
    auto store = load_store(cfg.data_dir, cfg.max_records, cfg.max_names_per_owner,
                            [] { return now_unix(); });
    if (!store)
        co_return std::unexpected(store.error());
    std::optional<pt_net::SecretKey> secret;
    {
        auto seed = identity->seed();
        auto made = pt_net::SecretKey::from_seed(seed);
        // Wiped before the result is checked, so the seed's bytes do not stay in this buffer
        // whether or not a key was made.
        sodium_memzero(seed.data(), seed.size());
        if (!made)
            co_return std::unexpected(made.error());
        secret = std::move(*made);
    }
    const pt_net::PeerKey id = secret->public_key();

    std::optional<relay::RunningRelay> running_relay;
    if (cfg.relay) {
        // A copy, so that the server's own key is added without changing cfg. It lives in the
        // coroutine frame, which keeps the job's reference valid until the await is over.
        relay::RelayOptions opts = *cfg.relay;
        // The directory endpoint reaches its own relay whatever the allow
        // file says.
        opts.always.push_back(relay::from_net(id));
        const auto job = [&opts, &clock] { return relay::start(opts, clock); };
        // start blocks until the relay server has started, so it runs on the blocking pool and not
        // on the executor.
        auto started = co_await pt_rt::spawn_blocking(job);
        // Two results are nested here: the outer one tells whether the pool job ran, the inner one
        // is what relay::start returned.
        if (!started)
            co_return std::unexpected(started.error());
        if (!*started)
            co_return std::unexpected(started->error());
        running_relay = std::move(**started);
    }

    auto table = ConnTable::create(static_cast<std::size_t>(cfg.max_connections));
    auto tracker = SourceTracker::create(static_cast<std::size_t>(cfg.max_conns_per_source),
                                         cfg.max_connections);
    // The retry threshold is half the connection limit, rounded down: a limit of 101 gives 50.
    ConnSettings settings{
        .retry_threshold = static_cast<std::size_t>(cfg.max_connections / 2),
        .handshake_limit = cfg.handshake_limit,
        .lifetime = cfg.conn_lifetime,
        .silent_limit = cfg.silent_limit,
        .max_streams = cfg.streams_per_conn,
        .clock = &clock,
    };

    pt_net::EndpointConfig ec;
    ec.secret = *secret;
    ec.alpns = {std::string(kDirProtocol)};
    ec.transport = dir_transport_config();
    // accept_loop is given the same table and tracker below, so the screening of attempts and the
    // accepting work on the same state.
    ec.screen = attempt_screen(table, tracker, settings);
    // No public relays or lookup services exist: the endpoint's relays are
    // its own relay's, and discovery asks that relay for the public address.
    if (running_relay) {
        // Parsed only as a check; the endpoint is given the URL's text.
        auto url = pt_net::RelayUrl::parse(running_relay->url);
        if (!url) {
            co_await stop_relay(running_relay);
            co_return pt_base::fail("the relay's public URL is not valid: " +
                                    url.error().message());
        }
        ec.relays = {running_relay->url};
    }
    if (cfg.no_discovery)
        ec.address_discovery = false;
    // Without --port the port of the last start, or one free on both
    // families for the first: the code's direct addresses carry it.
    auto saved_port = load_port(cfg.data_dir);
    // A saved port that cannot be loaded matters only when it would be used. With --port the start
    // goes on as if none were remembered.
    if (!saved_port && !cfg.port) {
        co_await stop_relay(running_relay);
        co_return std::unexpected(std::move(saved_port.error()));
    }
    const bool v6 = ipv6_available();
    const std::optional<std::uint16_t> remembered =
        saved_port ? *saved_port : std::optional<std::uint16_t>();
    // The explicit port comes first, then the remembered one; sockets are probed only when both
    // are absent. If that finds nothing either, ec.bind is left alone.
    const std::optional<std::uint16_t> port = cfg.port     ? cfg.port
                                              : remembered ? remembered
                                                           : free_udp_port(v6);
    if (port) {
        ec.bind = {pt_net::SocketAddr::v4({0, 0, 0, 0}, *port)};
        if (v6)
            ec.bind.push_back(pt_net::SocketAddr::v6({}, *port));
    }
    // Has to follow the settings above, because it overrides them. A configured relay still runs;
    // just the endpoint does without it.
    if (cfg.offline) {
        ec.relays.clear();
        ec.address_discovery = false;
    }
    auto endpoint = pt_net::Endpoint::bind(std::move(ec));
    if (!endpoint) {
        co_await stop_relay(running_relay);
        std::string why = "cannot start the network endpoint: " + endpoint.error().full();
        // The advice is added only for a remembered port, since that is one the operator did not
        // pass on this start.
        if (!cfg.port && remembered)
            why += " (UDP port " + std::to_string(*remembered) + " is kept in " +
                   (cfg.data_dir / kPortFile).string() +
                   " so that the pts1: code stays the same: stop what uses it, or start with "
                   "--port <another port> for a new code)";
        co_return pt_base::fail(std::move(why));
    }
    // An empty remembered value is unequal to every port, so a first start writes the file. With
    // 40000 remembered and --port 41000, 41000 is written and a later start without --port uses
    // it; binding 40000 again writes nothing.
    if (const auto bound = endpoint->bound_sockets();
        !bound.empty() && bound.front().port() != 0 && bound.front().port() != remembered) {
        if (auto kept = remember_port(cfg.data_dir, bound.front().port()); !kept) {
            const std::string msg =
                "cannot remember the UDP port, so the next start takes "
                "another one and gives a new code: " +
                kept.error().full();
            PT_WARN(kTarget, msg);
        }
    }
    // Whether it came online or not, the code carries what is known now.
    if (!cfg.offline)
        (void)co_await endpoint->wait_online(kOnlineWait);
    // Relay-only members reach the directory through this relay alone.
    if (running_relay && !cfg.offline && !endpoint->own_addr().relay) {
        // This text stands unless a configured relay reports an error; if several do, the last one
        // is shown.
        std::string why = "it has not answered";
        for (const auto& r : endpoint->relay_status())
            if (r.configured && !r.error.empty())
                why = r.error;
        const std::string msg =
            "the directory cannot reach its own relay, so members in "
            "relay-only mode cannot reach the directory: " +
            why;
        PT_WARN(kTarget, msg, {"relay", running_relay->url});
    }

    // Read after the wait, so that addresses learned while coming online get into the code.
    const pt_net::OwnAddr own = endpoint->own_addr();
    const auto hints =
        choose_hints(own.direct, own.relay,
                     running_relay ? std::optional<std::string>(running_relay->url) : std::nullopt,
                     endpoint->bound_sockets());
    const HintKinds kinds = hint_kinds(hints);
    PT_INFO(kTarget, "the code carries these ways to reach this server",
            {"addresses", kinds.addresses}, {"relay", kinds.relay});
    pt_proto::dir::ServerTicket ticket{relay::from_net(id), hints};
    auto code = ticket.encode();
    if (!code) {
        co_await endpoint->close();
        co_await stop_relay(running_relay);
        co_return pt_base::fail(code.error().to_string());
    }

    // Built while running_relay still holds its value, because the relay is moved into the result
    // further down. The two clocks differ: the first measures intervals, the second gives Unix
    // time.
    auto shared = std::make_shared<Shared>(
        cfg, std::move(*store),
        running_relay ? std::optional<std::string>(running_relay->url) : std::nullopt,
        running_relay ? running_relay->policy : nullptr,
        Clocks{[c = &clock] { return c->now(); }, [] { return now_unix(); }});
    auto [closing, closing_rx] = pt_rt::watch(false);

    RunningServer out;
    // Nothing below returns an error, so no failure path has to stop a spawned task.
    out.tasks.push_back(
        pt_rt::spawn(ex, accept_loop(*endpoint, shared, table, tracker, closing_rx, settings, ex)));
    out.tasks.push_back(pt_rt::spawn(ex, housekeeping(cfg.data_dir, shared, closing_rx, clock)));
    // Without an allow file there is no list that could lift a restriction. A running relay
    // implies that cfg.relay is set, so reading it is valid.
    if (running_relay && cfg.relay->access.allow_file)
        out.tasks.push_back(pt_rt::spawn(
            ex,
            relay::lift_listed(running_relay->server, running_relay->policy, closing_rx, clock)));
    // The moves come last because the spawns above still read these objects.
    out.code = std::move(*code);
    out.data_dir = cfg.data_dir;
    out.relay = std::move(running_relay);
    out.closing = std::move(closing);
    out.shared = std::move(shared);
    out.endpoint = std::move(*endpoint);
    out.id = id;
    out.table = std::move(table);
    out.tracker = std::move(tracker);
    out.clock = &clock;
    out.lock = std::move(*lock);
    co_return out;
}

asio::awaitable<void> RunningServer::shutdown() {
    pt_rt::Clock& c = clock ? *clock : pt_rt::steady_clock();
    // Sent before the endpoint closes, so the tasks can take the closing as the end and not as a
    // fault.
    closing.send(true);
    co_await endpoint.close();
    for (auto& t : tasks) {
        // The limit holds for each task on its own, one after the other: three stuck tasks take up
        // to 9 s.
        auto ended = co_await pt_rt::timeout(kTaskStopWait, t.on_join(), c);
        if (!ended)
            t.abort();  // not waited for
    }
    tasks.clear();
    // Always written, changed or not; a failure is logged by write_taken.
    auto taken = take_final_snapshot(*shared);
    (void)co_await write_taken(*shared, data_dir, std::move(taken), SnapshotUse::final);
    // Stopped after the tasks, since lift_listed works on this relay's server.
    co_await stop_relay(relay);
    // From here on only references are dropped. The lock goes after them, as another process may
    // claim the folder the moment it is free.
    closing = {};
    shared.reset();
    endpoint = {};
    lock.reset();
}

}  // namespace pt_server::server
