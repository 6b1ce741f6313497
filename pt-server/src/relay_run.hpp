// Starting and stopping the relay that pt-server runs in its own process:
// the admission policy, the listeners, TLS from PEM files and the URL that
// members are told to use.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "error.hpp"
#include "relay.hpp"
#include "relay_server.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace pt_server::relay {

struct RunningRelay {
    // The advertised URL: the public URL as given, or one made from the
    // listen address.
    std::string url;
    pt_net::RelayServer server;
    std::shared_ptr<RelayPolicy> policy;

    // Stops the relay server and waits for it (it joins its thread: call it
    // on the blocking pool from a task). Never fails; a shutdown error is
    // logged as "relay shutdown: {}".
    void shutdown();
};

// Starts the relay for `opts`, whose `always` list already holds the
// server's own key. Waits until the relay server has started. Errors, in
// order: "QUIC address discovery needs TLS (give the relay a certificate),
// or drop the QUIC port"; "the per-client rate must be at least 10 B/s";
// load_certified_key's; "cannot start the relay" (the relay server's error
// as cause); "cannot advertise an unspecified address ({}); pass
// --relay-public-url https://your-host (or bind a specific IP)" and its
// http:// form (the started relay is shut down first); "the relay has no
// address".
pt_base::Result<RunningRelay> start(const RelayOptions& opts,
                                    pt_rt::Clock& clock = pt_rt::steady_clock());

// Keeps a restriction only as long as the allow file leaves its key out:
// every RelayPolicy::kLookInterval it looks at the allow file, and after a
// new list was loaded (here or by an admission) closes the restricted
// connections of the keys admission would now admit in full. Those clients
// reconnect at once and come back admitted, so a key added to the file
// takes effect with no restart on either side. Ends when `closing` changes.
boost::asio::awaitable<void> lift_listed(pt_net::RelayServer server,
                                         std::shared_ptr<RelayPolicy> policy,
                                         pt_rt::WatchReceiver<bool> closing,
                                         pt_rt::Clock& clock = pt_rt::steady_clock());

// Between the two key types of the program: the protocol library's and the
// transport's.
pt_net::PeerKey to_net(const PeerKey& k);
PeerKey from_net(const pt_net::PeerKey& k);

}  // namespace pt_server::relay
