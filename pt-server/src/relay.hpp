// The relay that pt-server can run for its group: the relay settings made
// from the command line, the allow file and the admission policy that the
// relay server asks for every client.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "error.hpp"
#include "peer_key.hpp"

namespace pt_server::relay {

using cli::SocketAddr;
using pt_proto::PeerKey;

inline constexpr std::string_view kAllowFileName = "relay-allowed-keys.txt";
inline constexpr std::size_t kMaxPublicUrlBytes = 128;
inline constexpr std::uint64_t kDefaultMaxClients = 200;
inline constexpr std::uint32_t kDefaultRate = 2'097'152;   // 2048 KiB/s
inline constexpr std::uint32_t kDefaultBurst = 8'388'608;  // 4 x rate
// The example relay address in help and error texts.
inline constexpr std::string_view kExampleUrl = "https://relay.example.com";

// TLS settings of the relay from PEM files.
struct RelayTls {
    std::filesystem::path cert;
    std::filesystem::path key;
    SocketAddr https;
    // "RelayTls::Pem({https address})": the paths stay out of logs.
    std::string debug_string() const;
    bool operator==(const RelayTls&) const = default;
};

// Absent allow file: open mode (anyone may use the relay).
struct RelayAccess {
    std::optional<std::filesystem::path> allow_file;
    static RelayAccess open() { return {}; }
    bool operator==(const RelayAccess&) const = default;
};

struct RelayOptions {
    std::optional<RelayTls> tls;
    std::vector<PeerKey> always;            // admitted without checks, never counted
    std::optional<std::string> public_url;  // trimmed, as typed
    RelayAccess access;
    SocketAddr http_bind;
    std::optional<SocketAddr> quic_bind;
    std::uint64_t max_clients = kDefaultMaxClients;
    std::uint32_t rate = kDefaultRate;    // bytes per second per client
    std::uint32_t burst = kDefaultBurst;  // bytes
    bool operator==(const RelayOptions&) const = default;
};

// The relay settings of the command line: none when the relay stays off,
// or a one-line refusal (exit code 2).
std::expected<std::optional<RelayOptions>, std::string> relay_options(
    const cli::Args& args, const std::filesystem::path& data_dir);

std::filesystem::path default_allow_file(const std::filesystem::path& data_dir);

// The text form a relay URL takes inside the server code: lower-case scheme
// and host, no default port, "/" for an empty path. Nullopt for text that is
// not an absolute URL.
std::optional<std::string> normalized_relay_url(std::string_view url);

// The commented template written into a missing allow file: admits nobody.
std::string_view allow_file_template();
// Writes the template when the path cannot be looked up, creating missing
// folders; an existing path (even a folder) is left alone. Errors read
// "cannot create allow-file {path}: {system error}".
pt_base::Status write_starter_allow_file(const std::filesystem::path& path);

// What the server remembers of a watched file to notice a change.
struct FileStamp {
    bool known = false;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    static FileStamp of(const std::filesystem::path& path);  // links followed
    bool operator==(const FileStamp&) const = default;
};

struct AllowList {
    std::set<PeerKey> keys;
    std::vector<std::string> errors;  // "line {} is not a valid key"
};
// Reads the allow file's text: one key per line (64 lower-case hex digits or
// 52 base32 characters), "#" comments, notes after the key.
AllowList parse_allow_list(std::string_view text);
inline constexpr std::size_t kMaxAllowFileBytes = 1'048'576;

// The policy's answer for one client.
struct Admission {
    enum Kind {
        admit,
        refuse,      // `text` tells the client why
        restricted,  // admitted to reach the always-admitted keys only; `text` is
                     // the refusal it stands for
    } kind = admit;
    std::string text;
    static Admission refused(std::string t) { return {refuse, std::move(t)}; }
    static Admission restrict_to_always(std::string t) { return {restricted, std::move(t)}; }
    bool operator==(const Admission&) const = default;
};

inline constexpr std::string_view kPrivateRefusal =
    "this relay is private to its group: ask its operator to add your key";

class RelayPolicy {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;

    static inline constexpr std::uint32_t kMaxPerKey = 4;
    static inline constexpr std::chrono::seconds kLookInterval{10};
    // Unlisted keys admitted restricted: their own cap, max(1, max_clients
    // / 4), and 4 per key; they are not counted in active().
    std::size_t restricted_cap() const { return std::max<std::size_t>(1, max_clients_ / 4); }

    // Reads the allow file at once (allow-list mode), logging what it finds.
    static std::shared_ptr<RelayPolicy> with_always(RelayAccess access, std::size_t max_clients,
                                                    std::set<PeerKey> always,
                                                    Clock clock = default_clock());
    static std::shared_ptr<RelayPolicy> create(RelayAccess access, std::size_t max_clients,
                                               Clock clock = default_clock()) {
        return with_always(std::move(access), max_clients, {}, std::move(clock));
    }

    // The identity check alone: nullopt when the key is always admitted,
    // the relay is open or the allow file lists it; else the refusal text.
    std::optional<std::string> is_authorized(const PeerKey& key);
    // The whole admission, counting what it admits. A key the allow file
    // does not list is admitted restricted (to the always-admitted keys)
    // while the restricted caps allow, else refused with the same text;
    // with no always-admitted key it is refused.
    Admission try_admit(const PeerKey& key) { return admission(key, Take::count); }
    // try_admit's answer without the per-key limits and without counting.
    Admission decide(const PeerKey& key) { return admission(key, Take::look); }
    // Re-reads the allow file when due (always when forced) and changed.
    void reload(bool force);
    // Counts the allow lists loaded so far: a caller that saw another value
    // before knows the list may have changed since.
    std::uint64_t generation() const { return generation_.load(); }
    // The keys a restricted client may reach.
    const std::set<PeerKey>& always() const { return always_; }

    // The relay server's admission hook: connect counts the attempt and
    // admits, restricts or refuses; disconnect is called once per admitted
    // or restricted connection.
    Admission connect(const PeerKey& key);
    void disconnect(const PeerKey& key, bool restricted = false);

    std::size_t active() const { return active_.load(); }
    // (admitted, refused) since the relay started.
    std::pair<std::uint64_t, std::uint64_t> counters() const {
        return {admitted_.load(), refused_.load()};
    }
    // Connections of unlisted keys let in for the always-admitted keys
    // only: the relay itself refused them (counted among the admitted).
    std::uint64_t restricted_count() const { return restricted_.load(); }
    // The most unlisted keys whose first refusal is logged (with the key,
    // for the operator to list); later ones are only counted.
    static inline constexpr std::size_t kLoggedKeys = 64;
    std::string debug_string() const;

    static Clock default_clock() {
        return [] { return std::chrono::steady_clock::now(); };
    }

    RelayPolicy(RelayAccess access, std::size_t max_clients, std::set<PeerKey> always, Clock clock);

  private:
    // The one admission rule; `look` answers without the per-key limits
    // and takes nothing.
    enum class Take { count, look };
    Admission admission(const PeerKey& key, Take take);

    struct AllowState {
        FileStamp stamp;  // starts unreadable
        std::optional<Instant> last_look;
        std::set<PeerKey> keys;
        bool loaded = false;
    };

    const RelayAccess access_;
    const std::set<PeerKey> always_;
    const std::size_t max_clients_;
    const Clock clock_;
    std::mutex allow_mu_;
    AllowState allow_;
    std::mutex counts_mu_;
    std::map<PeerKey, std::uint64_t> counts_;
    std::atomic<std::size_t> active_{0};
    // Restricted connections, under counts_mu_.
    std::map<PeerKey, std::uint64_t> restricted_counts_;
    std::size_t restricted_active_ = 0;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> admitted_{0};
    std::atomic<std::uint64_t> restricted_{0};
    // Unlisted keys already logged, under counts_mu_.
    std::set<PeerKey> logged_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace pt_server::relay
