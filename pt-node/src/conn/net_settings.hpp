// How the node reaches the network: building its endpoint (LAN-only,
// relay-only, custom relays, the remembered LAN port), the two relay
// settings commands and their events, relay suggestions, and the address and
// relay hints through which other nodes are dialled.
//
// The modes are decided once at start-up and fixed for the life of the
// process: the relay commands save settings that take effect at the next
// start. The project runs no public relays and no address-lookup service:
// with no relay configured the endpoint uses none, and PT_NO_DISCOVERY is
// only reported by the network check (asking the home relay which address
// it sees, which hole punching needs, is not a lookup service).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addr.hpp"
#include "api/api.hpp"
#include "core/env.hpp"
#include "endpoint.hpp"
#include "error.hpp"
#include "relay_url.hpp"
#include "sign.hpp"
#include "store/store.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::conn {

// The one protocol name the node's endpoint announces and accepts.
inline constexpr std::string_view kAlpn = "plumtrove/1";
// Entries kept by configured_relays, cmd_set_relays, parse_hints,
// parse_relay_hints and remember_addrs.
inline constexpr std::size_t kMaxConfiguredRelays = 4;
inline constexpr std::size_t kMaxSavedRelays = 3;
inline constexpr std::size_t kMaxAddrHints = 8;
inline constexpr std::size_t kMaxRelayHints = 2;
inline constexpr std::size_t kMaxRememberedAddrs = 8;

// An on/off switch from the environment: unset, not valid UTF-8, empty, "0",
// "no", "off" or "false" (white space trimmed, ASCII case ignored) are off;
// anything else is on.
bool env_flag(const core::Env& env, std::string_view name);

// A relay address as the user or a peer wrote it: pt_net::RelayUrl's checks
// and messages (http or https, a host, no user name or password, at most 200
// bytes).
pt_base::Result<pt_net::RelayUrl> parse_relay_url(std::string_view text);

// The relays the endpoint uses: PT_RELAYS when set (and valid UTF-8),
// split at commas with empty pieces dropped, else the saved list; invalid
// entries are skipped with the warning "ignoring a configured relay: {}";
// at most 4 valid ones. Empty means the default relays (of which there are
// none).
std::vector<pt_net::RelayUrl> configured_relays(const core::Env& env,
                                                const std::vector<std::string>& saved);
// The normalised texts, in order.
std::vector<std::string> relay_texts(const std::vector<pt_net::RelayUrl>& relays);

// Whether the address is one of the endpoint's default relays (never: there
// are none).
using pt_net::is_default_relay;

// The relay-only mode of a run: off in LAN-only mode, else on when the start
// asks for it, else the saved setting, else PT_RELAY_ONLY.
bool decide_relay_only(bool offline, bool start_switch, bool saved, const core::Env& env);

// The port in the data folder's "lan-port": decimal digits (an optional
// leading '+', white space around); anything else, 0, or a missing file
// gives none.
std::optional<std::uint16_t> saved_lan_port(const std::filesystem::path& data_dir);
// Writes the first bound socket's non-zero port into "lan-port" (LAN-only
// mode, right after binding); a failed write is ignored.
void remember_lan_port(store::Store& store, const pt_net::Endpoint& endpoint);

// The node's key in the endpoint's types. The secret's seed copy is wiped
// before this returns.
pt_base::Result<pt_net::SecretKey> to_net_secret(const pt_proto::sign::SecretKey& key);
pt_net::PeerKey to_net_key(const api::PeerKey& key);
api::PeerKey from_net_key(const pt_net::PeerKey& key);

struct EndpointSettings {
    const pt_proto::sign::SecretKey& secret;
    // Where "lan-port" lives; none for the directory client's endpoint, which
    // never binds or writes the remembered port.
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::string> saved_relays;
    bool offline = false;     // LAN only
    bool relay_only = false;  // the mode decided by decide_relay_only
    // The address to bind instead of the system's defaults (tests bind
    // 127.0.0.1:0); a remembered LAN port replaces its port.
    std::optional<pt_net::SocketAddr> bind;
    const core::Env& env;
};

// The node's transport settings (pt_net::node_transport_config), with the
// idle time-out from PT_IDLE_TIMEOUT_MS when it is a whole number of
// milliseconds from 1,000 to 30,000 (white space trimmed): a run that must
// notice a silent peer sooner, as tests do. The keep-alive and the handshake
// time-out keep their shares of it (a third and a half, as 10 s and 15 s of
// the default 30 s). Anything else leaves the defaults.
pt_net::TransportConfig transport_config(const core::Env& env);

// The endpoint configuration for these settings, bound to the given
// addresses (empty: 0.0.0.0 and [::]): "plumtrove/1", transport_config,
// and either no relays and no address discovery (LAN only) or the
// configured relays, with every connection through them in relay-only mode.
pt_base::Result<pt_net::EndpointConfig> endpoint_config(const EndpointSettings& s,
                                                        std::vector<pt_net::SocketAddr> bind);

// Builds and binds the endpoint. In LAN-only mode with a remembered port it
// first binds that port; when that fails it logs "the remembered LAN port is
// not available ({}); using a new one" and binds a new one. The error is the
// endpoint's bind error.
pt_base::Result<pt_net::Endpoint> build_endpoint(const EndpointSettings& s);

// Every socket-address entry (IP and port; IPv6 in brackets), in order, at
// most 8.
std::vector<pt_net::SocketAddr> parse_hints(const std::vector<std::string>& entries);
// Every entry that is not a socket address and is a relay address accepted
// by pt_net::RelayUrl, in order, at most 2. Hints come from peers: one whose
// scheme is not http or https is dropped here, never dialled.
std::vector<pt_net::RelayUrl> parse_relay_hints(const std::vector<std::string>& entries);

// ---- operations on Core ----

// The first configured relay that refuses this node, and the relay's own
// words for it; both empty while none does. A relay that refused it stays
// so while its link is down.
std::pair<std::string, std::string> relay_refusal(core::Core& core);

// Event::Relays: the saved list, whether the relays in effect since
// start-up equal what the saved list gives now, and relay_refusal.
void emit_relays(core::Core& core);
// Sends Event::Relays again when relay_refusal changed since it was last
// sent. Cheap; the node calls it every few seconds.
void relay_refusal_tick(core::Core& core);
// How often relay_refusal_tick runs.
inline constexpr auto kRelayRefusalPeriod = std::chrono::seconds(2);
// Event::RelayOnly: the saved setting and the mode in effect.
void emit_relay_only(core::Core& core);

// Saves a new relay list (empty: the default relays) for the next start.
// Errors, with nothing changed: "use at most 3 relays", or the first
// entry's parse_relay_url error. Entries are kept in their normalised text,
// later duplicates dropped. Saves, emits Relays and a level-0 notice.
pt_base::Status cmd_set_relays(core::Core& core, const std::vector<std::string>& entries);
// Saves the relay-only setting for the next start; saves, emits RelayOnly
// and a level-0 notice saying whether a restart is needed.
void cmd_set_relay_only(core::Core& core, bool on);

// Offers the user relays that a trusted party (a room owner joined through,
// the directory server) uses: each relay hint that is not a default relay,
// not already configured and not yet offered this run becomes one
// Event::RelaySuggestion with `source`.
void suggest_relays_from(core::Core& core, const std::vector<std::string>& hints,
                         const std::string& source);

// Remembers a peer's address hints in its contact record (created as "anon",
// unverified, when missing): the entries that are socket or relay
// addresses, as given, at most 8. Nothing changes when none is left. Asks
// for a debounced save. Core.conn.addr_hints and relay_hints are the callers'.
void remember_addrs(core::Core& core, const api::PeerKey& peer,
                    const std::vector<std::string>& entries);

// Seeds Core.conn.addr_hints and relay_hints from the saved contacts (start-up),
// taking the state lock, then the hint maps' locks.
void seed_address_hints(core::Core& core);

}  // namespace pt_node::conn
