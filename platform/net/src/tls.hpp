// The QUIC handshake's TLS side on GnuTLS: a self-signed certificate made
// from the node's Ed25519 key, and the peer check that turns a handshake into
// a proven PeerKey. Internal to pt_net.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "peer_key.hpp"

namespace pt_net::tls {

// How a test peer misbehaves; never set outside tests.
enum class Misbehave {
    none,
    no_certificate,       // present no certificate at all
    small_order_forgery,  // claim key 01 00..00 and sign with a forged (R = identity, S = 0)
                          // signature
};

// Certificate and key, shared by every session of one endpoint.
class Credentials {
  public:
    static pt_base::Result<std::shared_ptr<Credentials>> make(const SecretKey& key,
                                                              Misbehave misbehave);
    ~Credentials();
    gnutls_certificate_credentials_t get() const { return cred_; }

  private:
    Credentials() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// The outcome of the peer check of one session.
struct PeerCheck {
    std::optional<PeerKey> expected;  // on a dial: the dialled key
    std::optional<PeerKey> proven;    // set once the peer's certificate passed
    std::string failure;              // why the check refused, for the close reason
};

// A new session for one connection. `check` must outlive the session. The
// session is left for the QUIC layer to hook up to its connection.
pt_base::Result<gnutls_session_t> new_session(bool server, const Credentials& cred,
                                              const std::vector<std::string>& alpns,
                                              PeerCheck* check);
// The ALPN the handshake chose, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace pt_net::tls
