// The relay's TLS certificate: the chain and key read from PEM files, and a
// resolver that looks at both files again while the relay runs, so that a
// renewed certificate is served without a restart and a broken renewal never
// replaces a working one.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "relay.hpp"
#include "relay_tls.hpp"
#include "time.hpp"

namespace pt_server::relay {

// PEM files are small; anything larger is not one.
inline constexpr std::size_t kMaxPemFileBytes = 1 << 20;

// The chain (every CERTIFICATE block of `cert`, in order) and the first
// private key of `key`, checked to belong together. Errors, each ending the
// loading: "cannot read the certificate file {cert}" (the system error as
// cause); "{cert} is not a valid PEM certificate chain" (the PEM reader's
// error as cause); "{cert} contains no certificate"; "{key} is not a valid
// PEM private key" (cause: the system or PEM reader's error, a missing file
// included); "unsupported private key type: {}"; "the certificate and
// private key do not match: {}".
pt_base::Result<std::shared_ptr<const pt_net::CertifiedKey>> load_certified_key(
    const std::filesystem::path& cert, const std::filesystem::path& key);

// The certificate resolver: every TLS handshake asks it for the certified
// key. It looks at both files at most once per interval (60 s, or 5 s after
// a failed reload) and reloads when either changed. Thread-safe.
class ReloadingCert {
  public:
    static inline constexpr std::chrono::seconds kInterval{60};
    static inline constexpr std::chrono::seconds kRetryInterval{5};

    // Stamps both files, then loads them (the stamps come first, so that a
    // change made while loading is seen at the next look).
    static pt_base::Result<std::shared_ptr<ReloadingCert>> create(
        std::filesystem::path cert, std::filesystem::path key,
        pt_rt::Clock& clock = pt_rt::steady_clock());

    // Reloads when due and changed, then gives the key in use.
    std::shared_ptr<const pt_net::CertifiedKey> resolve();
    void maybe_reload();
    // The paths and the state, never key material.
    std::string debug_string() const;

    ReloadingCert(std::filesystem::path cert, std::filesystem::path key, pt_rt::Clock& clock,
                  FileStamp cert_stamp, FileStamp key_stamp,
                  std::shared_ptr<const pt_net::CertifiedKey> current);

  private:
    struct CertState {
        FileStamp cert_stamp;
        FileStamp key_stamp;
        std::optional<pt_rt::Instant> last_look;
        std::shared_ptr<const pt_net::CertifiedKey> current;
        std::chrono::seconds interval = kInterval;
    };
    const std::filesystem::path cert_;
    const std::filesystem::path key_;
    pt_rt::Clock& clock_;
    mutable std::mutex mu_;
    CertState state_;
};

// TLS server settings for the relay (TLS 1.3 and 1.2, no client
// certificates) whose only certificate source is a new ReloadingCert.
// Errors are load_certified_key's.
pt_base::Result<std::shared_ptr<pt_net::TlsServerConfig>> pem_server_config(
    const std::filesystem::path& cert, const std::filesystem::path& key,
    pt_rt::Clock& clock = pt_rt::steady_clock());

}  // namespace pt_server::relay
