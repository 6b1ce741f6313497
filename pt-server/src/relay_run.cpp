/*
 * Turns relay options into a running relay and gives back a handle that can stop it. start checks
 * the options, wraps the admission policy in the callbacks the relay server asks about clients,
 * loads TLS, opens the listeners and then settles the URL to advertise. The callbacks, the
 * RunningRelay and the lift_listed task share one RelayPolicy, so a list loaded through one of
 * them counts for the others.
 */
#include "relay_run.hpp"

#include <unistd.h>

#include "log.hpp"
#include "relay_cert.hpp"

namespace pt_server::relay {

namespace {

constexpr std::string_view kTarget = "pt_server::relay";

pt_net::SocketAddr net_addr(const SocketAddr& a) {
    // Both forms print and parse the same text.
    return pt_net::SocketAddr::parse(a.to_string()).value_or(pt_net::SocketAddr{});
}

// The descriptor is a plain int that the caller owns: it has to be closed or handed to the relay
// server's settings.
pt_base::Result<int> listen(const SocketAddr& a) {
    auto fd = pt_net::listen_tcp(net_addr(a));
    if (!fd)
        return std::unexpected(std::move(fd.error()).context("cannot start the relay"));
    return fd;
}

}  // namespace

pt_net::PeerKey to_net(const PeerKey& k) {
    return pt_net::PeerKey(k.bytes);
}

PeerKey from_net(const pt_net::PeerKey& k) {
    return PeerKey{k.bytes()};
}

void RunningRelay::shutdown() {
    // A failed stop is only logged, so the fields below are cleared in either case.
    if (auto r = server.shutdown(); !r) {
        const std::string msg = "relay shutdown: " + r.error().full();
        PT_WARN(kTarget, msg);
    }
    // Drops this handle's reference only. The admission callbacks hold their own, so the policy
    // lives as long as they do.
    policy.reset();
    url.clear();
}

pt_base::Result<RunningRelay> start(const RelayOptions& opts, pt_rt::Clock& clock) {
    if (opts.quic_bind && !opts.tls)
        return pt_base::fail(
            "QUIC address discovery needs TLS (give the relay a certificate), or drop the QUIC "
            "port");
    auto policy = RelayPolicy::with_always(
        opts.access, opts.max_clients, std::set<PeerKey>(opts.always.begin(), opts.always.end()));
    if (opts.rate < 10)
        return pt_base::fail("the per-client rate must be at least 10 B/s");

    pt_net::RelayServerConfig cfg;
    cfg.rate = opts.rate;
    cfg.burst = opts.burst;
    // The keys a restricted client may still reach. The list is converted once here and copied
    // into the connect callback, so it stays fixed while the relay runs.
    std::vector<pt_net::PeerKey> reachable;
    for (const auto& k : policy->always())
        reachable.push_back(to_net(k));
    // Policy and list are captured by value because the relay server calls this long after start
    // has returned.
    cfg.admission.connect = [policy, reachable](const pt_net::PeerKey& k) -> pt_net::RelayVerdict {
        Admission a = policy->connect(from_net(k));
        switch (a.kind) {
            case Admission::admit:
                return {};
            case Admission::refuse:
                return pt_net::RelayVerdict(std::move(a.text));
            // Leaves the switch for the return below, which pairs the text with the reachable
            // keys.
            case Admission::restricted:
                break;
        }
        return pt_net::RelayVerdict::restrict_to(std::move(a.text), reachable);
    };
    cfg.admission.disconnect = [policy](const pt_net::PeerKey& k, bool restricted) {
        policy->disconnect(from_net(k), restricted);
    };
    if (opts.tls) {
        auto tls = pem_server_config(opts.tls->cert, opts.tls->key, clock);
        if (!tls)
            return std::unexpected(tls.error());
        cfg.tls = *tls;
        if (opts.quic_bind)
            cfg.quic_bind = net_addr(*opts.quic_bind);
    }
    // Listeners are made last: a failure above leaves no socket behind.
    auto http = listen(opts.http_bind);
    if (!http)
        return std::unexpected(http.error());
    cfg.http_fd = *http;
    if (opts.tls) {
        auto https = listen(opts.tls->https);
        // Nothing else would close the first listener on this return, as its descriptor has no
        // owning object yet.
        if (!https) {
            ::close(*http);
            return std::unexpected(https.error());
        }
        cfg.https_fd = *https;
    }
    auto srv = pt_net::RelayServer::start(std::move(cfg));
    if (!srv)
        return std::unexpected(std::move(srv.error()).context("cannot start the relay"));

    RunningRelay r{{}, *srv, policy};
    // The relay is already running here, so it has to be stopped before the error goes back.
    auto refuse = [&](std::string msg) -> pt_base::Result<RunningRelay> {
        r.shutdown();
        return pt_base::fail(std::move(msg));
    };
    if (opts.public_url) {
        r.url = *opts.public_url;
    } else if (auto https = r.server.https_addr()) {
        if (https->is_unspecified())
            return refuse("cannot advertise an unspecified address (" + https->to_string() +
                          "); pass --relay-public-url https://your-host (or bind a specific IP)");
        r.url = "https://" + https->to_string();
    } else if (auto plain = r.server.http_addr()) {
        if (plain->is_unspecified())
            return refuse("cannot advertise an unspecified address (" + plain->to_string() +
                          "); pass --relay-public-url http://your-host:" +
                          std::to_string(plain->port()) + " (or bind a specific IP)");
        r.url = "http://" + plain->to_string();
    } else {
        return pt_base::fail("the relay has no address");
    }
    PT_INFO(kTarget, "relay running", {"plain_http", !r.server.https_addr().has_value()},
            {"quic_address_discovery", r.server.quic_addr().has_value()});
    return r;
}

boost::asio::awaitable<void> lift_listed(pt_net::RelayServer server,
                                         std::shared_ptr<RelayPolicy> policy,
                                         pt_rt::WatchReceiver<bool> closing, pt_rt::Clock& clock) {
    // Lists loaded before this point count as dealt with; only a later generation starts a sweep.
    std::uint64_t seen = policy->generation();
    for (;;) {
        auto woke = co_await pt_rt::select(closing.on_changed(),
                                           pt_rt::after(RelayPolicy::kLookInterval, clock));
        if (woke.index() == 0)
            co_return;
        // Forced: the look an admission took a moment ago must not delay
        // this one; an unchanged file is not read again.
        policy->reload(true);
        const std::uint64_t now = policy->generation();
        // With seen at 3, a generation still at 3 goes back to waiting. If an admission has loaded
        // a new list meanwhile, the number differs and one sweep runs, even though the reload here
        // found nothing new.
        if (now == seen)
            continue;
        seen = now;
        server.close_restricted([policy](const pt_net::PeerKey& k) {
            if (policy->decide(from_net(k)).kind != Admission::admit)
                return false;
            PT_INFO(kTarget, "a restricted relay client is listed now: reconnecting it",
                    {"key", k.short_str()});
            return true;
        });
    }
}

}  // namespace pt_server::relay
