// TLS settings of the relay's HTTPS side (GnuTLS, TLS 1.3 and 1.2), and the
// extra trust a relay client may be given. No Asio here.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pt_net {

// Which check of CertifiedKey::from_pem failed, with the TLS library's text,
// so that callers can name the file at fault.
struct PemError {
    enum Check {
        chain_pem,       // a CERTIFICATE block is not valid PEM or not a certificate
        no_certificate,  // the chain text holds no CERTIFICATE block
        key_pem,         // no usable PEM private key in the key text
        key_type,        // a private key of a kind TLS cannot sign with
        mismatch,        // the key does not belong to the first certificate
    } check = chain_pem;
    std::string detail;
    // A sentence for logs, e.g. "the certificate and private key do not
    // match: {detail}".
    std::string text() const;
};

// A certificate chain with the private key of its first certificate, ready
// for handshakes. Immutable once made; shared by every handshake using it.
class CertifiedKey {
  public:
    // From PEM text: every CERTIFICATE block of `chain_pem` in order, and
    // the first private key of `key_pem`. The checks run in the order of
    // PemError::Check.
    static std::expected<std::shared_ptr<const CertifiedKey>, PemError> from_pem(
        std::string_view chain_pem, std::string_view key_pem);
    ~CertifiedKey();
    CertifiedKey(const CertifiedKey&) = delete;
    CertifiedKey& operator=(const CertifiedKey&) = delete;
    // gnutls_certificate_credentials_t, kept opaque here.
    void* credentials() const { return cred_; }

  private:
    CertifiedKey() = default;
    void* cred_ = nullptr;
};

// Server settings: asked for the certified key at every handshake, so that
// a caller can swap in a renewed certificate while the relay runs.
struct TlsServerConfig {
    std::function<std::shared_ptr<const CertifiedKey>()> resolve;
    static std::shared_ptr<TlsServerConfig> fixed(std::shared_ptr<const CertifiedKey> key);
};

// What a relay client trusts beyond the system's certificate authorities
// (a group's own CA, a test's certificate): PEM text, may be empty.
struct RelayClientTls {
    std::string extra_ca_pem;
};

}  // namespace pt_net
