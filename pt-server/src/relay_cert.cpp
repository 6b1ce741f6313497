/*
 * Loads a certificate chain and its private key from PEM files and swaps in renewed ones while the
 * server runs. pem_server_config loads the pair once, so unusable files are reported at that
 * point, and gives the TLS config a callback into ReloadingCert. The callback returns the current
 * pair, and that same call looks for changed files, at most once per interval; no timer is
 * involved. The state lies under one mutex, and a failed reload leaves the pair in use untouched.
 */
#include "relay_cert.hpp"

#include <sodium.h>

#include <cstring>

#include "files.hpp"
#include "log.hpp"

namespace pt_server::relay {

namespace {

constexpr std::string_view kTarget = "pt_server::relay";

std::string text_of(const pt_proto::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string stamp_text(const FileStamp& s) {
    if (!s.known)
        return "unreadable";
    return "modified " + std::to_string(s.mtime_ns) + " ns, " + std::to_string(s.size) + " bytes";
}

}  // namespace

pt_base::Result<std::shared_ptr<const pt_net::CertifiedKey>> load_certified_key(
    const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto chain = server::read_file(cert, kMaxPemFileBytes);
    if (!chain)
        return std::unexpected(pt_base::Error(std::strerror(chain.error()))
                                   .context("cannot read the certificate file " + cert.string()));
    auto key_bytes = server::read_file(key, kMaxPemFileBytes);
    std::string key_text;
    if (key_bytes) {
        key_text = text_of(*key_bytes);
        // The key now lives in key_text, so this copy is overwritten; key_text follows once the
        // pair has been made, before the result is looked at.
        sodium_memzero(key_bytes->data(), key_bytes->size());
    }
    auto made =
        [&]() -> std::expected<std::shared_ptr<const pt_net::CertifiedKey>, pt_net::PemError> {
        if (!key_bytes) {
            // The chain is checked first: its faults name the certificate.
            auto probe = pt_net::CertifiedKey::from_pem(text_of(*chain), "");
            // A key_pem fault is what the empty key should cause and means the chain passed, so
            // the read error of the key file is reported instead.
            if (!probe && probe.error().check != pt_net::PemError::key_pem)
                return probe;
            return std::unexpected(
                pt_net::PemError{pt_net::PemError::key_pem, std::strerror(key_bytes.error())});
        }
        return pt_net::CertifiedKey::from_pem(text_of(*chain), key_text);
    }();
    sodium_memzero(key_text.data(), key_text.size());
    if (made)
        return *made;
    const pt_net::PemError& e = made.error();
    switch (e.check) {
        case pt_net::PemError::chain_pem:
            return std::unexpected(pt_base::Error(e.detail).context(
                cert.string() + " is not a valid PEM certificate chain"));
        case pt_net::PemError::no_certificate:
            return pt_base::fail(cert.string() + " contains no certificate");
        case pt_net::PemError::key_pem:
            return std::unexpected(
                pt_base::Error(e.detail).context(key.string() + " is not a valid PEM private key"));
        case pt_net::PemError::key_type:
            return pt_base::fail("unsupported private key type: " + e.detail);
        case pt_net::PemError::mismatch:
            // A mismatch uses the return after the switch, so every path from here ends in an
            // error.
            break;
    }
    return pt_base::fail("the certificate and private key do not match: " + e.detail);
}

ReloadingCert::ReloadingCert(std::filesystem::path cert, std::filesystem::path key,
                             pt_rt::Clock& clock, FileStamp cert_stamp, FileStamp key_stamp,
                             std::shared_ptr<const pt_net::CertifiedKey> current)
    : cert_(std::move(cert)), key_(std::move(key)), clock_(clock) {
    state_.cert_stamp = cert_stamp;
    state_.key_stamp = key_stamp;
    // create has just read the files, so the first look waits a full interval.
    state_.last_look = clock_.now();
    state_.current = std::move(current);
}

pt_base::Result<std::shared_ptr<ReloadingCert>> ReloadingCert::create(std::filesystem::path cert,
                                                                      std::filesystem::path key,
                                                                      pt_rt::Clock& clock) {
    // Stamped before loading: a file replaced in between then differs from its stamp at the next
    // look and is loaded again.
    const FileStamp cs = FileStamp::of(cert);
    const FileStamp ks = FileStamp::of(key);
    auto loaded = load_certified_key(cert, key);
    if (!loaded)
        return std::unexpected(loaded.error());
    return std::make_shared<ReloadingCert>(std::move(cert), std::move(key), clock, cs, ks,
                                           std::move(*loaded));
}

void ReloadingCert::maybe_reload() {
    std::lock_guard lk(mu_);
    const pt_rt::Instant now = clock_.now();
    if (state_.last_look && now - *state_.last_look < state_.interval)
        return;
    state_.last_look = now;
    const FileStamp cs = FileStamp::of(cert_);
    const FileStamp ks = FileStamp::of(key_);
    // A change to either file reloads both, since the key must match the certificate.
    if (cs == state_.cert_stamp && ks == state_.key_stamp)
        return;
    // The files are read under the lock: handshakes wait for at most one
    // reload per interval.
    auto loaded = load_certified_key(cert_, key_);
    if (!loaded) {
        const std::string msg = "the renewed certificate cannot be used (" + loaded.error().full() +
                                "); keeping the old one";
        PT_WARN(kTarget, msg);
        // The stamps stay as they were, so the next look tries again after kRetryInterval; this
        // covers a renewal that has replaced only one of the two files so far.
        state_.interval = kRetryInterval;
        return;
    }
    PT_INFO(kTarget, "relay certificate reloaded");
    state_.current = std::move(*loaded);
    state_.cert_stamp = cs;
    state_.key_stamp = ks;
    state_.interval = kInterval;
}

// maybe_reload takes and releases mu_ itself, so the lock is taken again here. The returned
// shared_ptr keeps its pair alive even if a later reload replaces the current one.
std::shared_ptr<const pt_net::CertifiedKey> ReloadingCert::resolve() {
    maybe_reload();
    std::lock_guard lk(mu_);
    return state_.current;
}

std::string ReloadingCert::debug_string() const {
    std::lock_guard lk(mu_);
    return "ReloadingCert { cert: " + cert_.string() + ", key: " + key_.string() +
           ", state: CertState { cert_stamp: " + stamp_text(state_.cert_stamp) +
           ", key_stamp: " + stamp_text(state_.key_stamp) +
           ", looked: " + (state_.last_look ? "yes" : "no") +
           ", interval: " + std::to_string(state_.interval.count()) + " s } }";
}

pt_base::Result<std::shared_ptr<pt_net::TlsServerConfig>> pem_server_config(
    const std::filesystem::path& cert, const std::filesystem::path& key, pt_rt::Clock& clock) {
    auto rc = ReloadingCert::create(cert, key, clock);
    if (!rc)
        return std::unexpected(rc.error());
    // TLS 1.3 and 1.2 without client certificates are the relay server's own
    // settings; only the certificate source comes from here.
    auto cfg = std::make_shared<pt_net::TlsServerConfig>();
    // The lambda holds its own shared_ptr, so the ReloadingCert lives at least as long as this
    // callback.
    cfg->resolve = [rc = *rc] { return rc->resolve(); };
    return cfg;
}

}  // namespace pt_server::relay
