/*
 * Carries relay traffic over a TCP socket, in the clear or under TLS, behind one pair of read and
 * write calls. A PEM chain and key become shared GnuTLS credentials, which a server stream holds
 * for as long as its session may use them. An accepted stream starts plain and turns to TLS
 * through a handshake, while an outgoing one resolves, connects and shakes hands under a single
 * deadline. Whether the TLS state exists decides the route of a read or write. GnuTLS works
 * directly on the non-blocking descriptor, and Asio only waits for it to become ready.
 */
#include "relay_io.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "relay_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace pt_net {

namespace {
// TLS 1.3 first, 1.2 for older stacks in between (proxies, middleboxes).
const char* const priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
}  // namespace

CertifiedKey::~CertifiedKey() {
    if (cred_)
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// The final return serves a check value that the switch does not list; it gives the bare detail.
std::string PemError::text() const {
    switch (check) {
        case chain_pem:
            return "not a valid PEM certificate chain: " + detail;
        case no_certificate:
            return "no certificate found";
        case key_pem:
            return "not a valid PEM private key: " + detail;
        case key_type:
            return "unsupported private key type: " + detail;
        case mismatch:
            return "the certificate and private key do not match: " + detail;
    }
    return detail;
}

// The checks run from the text inwards: certificate blocks present, chain readable, key readable,
// key type usable, key matching the chain. The first that fails names the error, so a bad key is
// reported only once the chain has parsed.
std::expected<std::shared_ptr<const CertifiedKey>, PemError> CertifiedKey::from_pem(
    std::string_view chain_pem, std::string_view key_pem) {
    auto failed = [](PemError::Check check, int rv) {
        return std::unexpected(PemError{check, gnutls_strerror(rv)});
    };
    // Borrows the text without copying it, so the view must outlive the GnuTLS call. The
    // const_cast is there because gnutls_datum_t has no const form; the imports only read it.
    auto datum = [](std::string_view t) {
        return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(t.data())),
                              static_cast<unsigned>(t.size())};
    };
    // Whether the text holds certificate blocks at all tells "no
    // certificate" from "a broken one".
    if (chain_pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos &&
        chain_pem.find("-----BEGIN X509 CERTIFICATE-----") == std::string_view::npos)
        return std::unexpected(PemError{PemError::no_certificate, {}});
    gnutls_x509_crt_t* crts = nullptr;
    unsigned ncrts = 0;
    gnutls_datum_t c = datum(chain_pem);
    int rv = gnutls_x509_crt_list_import2(&crts, &ncrts, &c, GNUTLS_X509_FMT_PEM, 0);
    if (rv < 0)
        return failed(PemError::chain_pem, rv);
    // The import allocates both the array and each certificate in it. This guard frees them on
    // every return below, success included, because the credentials keep their own copies.
    struct Crts {
        gnutls_x509_crt_t* v;
        unsigned n;
        ~Crts() {
            for (unsigned i = 0; i < n; ++i)
                gnutls_x509_crt_deinit(v[i]);
            gnutls_free(v);
        }
    } crts_guard{crts, ncrts};
    if (ncrts == 0)
        return std::unexpected(PemError{PemError::no_certificate, {}});

    gnutls_x509_privkey_t key = nullptr;
    if (gnutls_x509_privkey_init(&key) < 0)
        return std::unexpected(PemError{PemError::key_pem, "out of memory"});
    struct Key {
        gnutls_x509_privkey_t k;
        ~Key() { gnutls_x509_privkey_deinit(k); }
    } key_guard{key};
    gnutls_datum_t p = datum(key_pem);
    // No password is passed, so an encrypted private key fails here and is reported as key_pem.
    rv = gnutls_x509_privkey_import2(key, &p, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0)
        return failed(PemError::key_pem, rv);
    // Only keys a TLS 1.3 or 1.2 server can sign its handshake with.
    int alg = gnutls_x509_privkey_get_pk_algorithm(key);
    // A key can parse and still be of no use to the handshake: a DSA key gets this far and is
    // turned away as key_type with its name. A negative alg is an error code, not an algorithm,
    // and so has no name to look up.
    if (alg != GNUTLS_PK_RSA && alg != GNUTLS_PK_RSA_PSS && alg != GNUTLS_PK_ECDSA &&
        alg != GNUTLS_PK_EDDSA_ED25519 && alg != GNUTLS_PK_EDDSA_ED448) {
        const char* name =
            alg < 0 ? nullptr : gnutls_pk_get_name(static_cast<gnutls_pk_algorithm_t>(alg));
        return std::unexpected(PemError{PemError::key_type, name ? name : "unknown key algorithm"});
    }

    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0)
        return std::unexpected(PemError{PemError::mismatch, "out of memory for TLS credentials"});
    std::shared_ptr<CertifiedKey> k(new CertifiedKey());
    // Ownership passes to k before the key is set, so the mismatch return below frees the
    // credentials through ~CertifiedKey.
    k->cred_ = cred;
    rv = gnutls_certificate_set_x509_key(cred, crts, ncrts, key);
    if (rv < 0)
        return failed(PemError::mismatch, rv);
    return std::shared_ptr<const CertifiedKey>(std::move(k));
}

// The lambda holds its own reference, so the key lives as long as the config and each call gives
// the same one. A null key is handed on as null, which server_handshake refuses.
std::shared_ptr<TlsServerConfig> TlsServerConfig::fixed(std::shared_ptr<const CertifiedKey> key) {
    auto c = std::make_shared<TlsServerConfig>();
    c->resolve = [key] { return key; };
    return c;
}

// On success the caller owns the returned descriptor and must close it; on failure nothing stays
// open.
pt_base::Result<int> listen_tcp(const SocketAddr& addr) {
    sockaddr_storage ss;
    socklen_t sl = addr.to_sockaddr(ss);
    int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error("could not open a TCP socket"));
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard listener from also claiming the port for IPv4, so a separate IPv4
    // listener can share the port number.
    if (addr.is_v6())
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(fd, 256) != 0) {
        // Saved first because close may overwrite errno, and the error text needs the cause from
        // bind or listen.
        int err = errno;
        ::close(fd);
        return std::unexpected(pt_base::os_error(err, "could not listen on " + addr.to_string()));
    }
    return fd;
}

}  // namespace pt_net

namespace pt_net::relay {

// The TLS half of a stream, for either role: a client fills client_cred, a server fills
// server_key. The session goes first on destruction because it points to the credentials without
// owning them; server_key is released after the destructor body, so that order holds for servers
// too.
struct Stream::Tls {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t client_cred = nullptr;
    std::shared_ptr<const CertifiedKey> server_key;  // alive while the session uses it
    ~Tls() {
        if (session)
            gnutls_deinit(session);
        if (client_cred)
            gnutls_certificate_free_credentials(client_cred);
    }
};

// remote_ keeps its default when the socket has no peer any more or its address cannot be
// converted; neither stops construction.
Stream::Stream(tcp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
        sockaddr_storage ss{};
        std::memcpy(&ss, ep.data(), std::min<std::size_t>(ep.size(), sizeof ss));
        if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)))
            remote_ = *a;
    }
    // Sends small writes at once instead of letting Nagle's algorithm hold them back for an
    // acknowledgement. A failure is ignored, as it costs only delay.
    sock_.set_option(tcp::no_delay(true), ec);
}

// Defined here because destroying tls_ needs the complete Tls type.
Stream::~Stream() = default;

// Leaves tls_ empty, so reads and writes go straight to the socket until server_handshake is run.
std::unique_ptr<Stream> Stream::plain(tcp::socket s) {
    return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

namespace {

// Drives a GnuTLS call that may answer "again" on the non-blocking socket.
template <typename F>
Task<int> drive(tcp::socket& sock, gnutls_session_t s, F op) {
    for (;;) {
        int rv = op();
        if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED)
            co_return rv;
        // The direction tells what GnuTLS was blocked on, 0 for reading and 1 for writing. It need
        // not match the call: a handshake needs both in turn, and waiting for the wrong one could
        // hang.
        auto w =
            gnutls_record_get_direction(s) == 0 ? tcp::socket::wait_read : tcp::socket::wait_write;
        // This wait moves no bytes; the next round calls op again, and GnuTLS does the transfer
        // itself. A failed wait, as after close, becomes a negative GnuTLS code, so callers have
        // one kind of error to test.
        auto [ec] = co_await sock.async_wait(w, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return GNUTLS_E_PUSH_ERROR;
    }
}

}  // namespace

// Turns this stream into the server end of a TLS session; it must run before any stream data is
// read or written. After a failed handshake tls_ stays set, so the stream does not go back to
// plain traffic.
Task<pt_base::Status> Stream::server_handshake(std::shared_ptr<const CertifiedKey> key) {
    Stream* st = this;
    if (!key)
        co_return pt_base::fail("no TLS certificate");
    st->tls_ = std::make_unique<Tls>();
    st->tls_->server_key = key;
    auto& t = *st->tls_;
    if (gnutls_init(&t.session, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0)
        co_return pt_base::fail("TLS setup failed");
    gnutls_priority_set_direct(t.session, priorities, nullptr);
    gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, key->credentials());
    // The server does not ask the client for a certificate.
    gnutls_certificate_server_set_request(t.session, GNUTLS_CERT_IGNORE);
    // GnuTLS reads and writes the descriptor itself. It has to get "again" when the socket is not
    // ready, or a call would block the whole thread instead of suspending this coroutine in drive.
    st->sock_.native_non_blocking(true);
    gnutls_transport_set_int(t.session, st->sock_.native_handle());
    // Zero turns off GnuTLS's own time limit, and none is set here, so a limit has to come from
    // the caller.
    gnutls_handshake_set_timeout(t.session, 0);
    int rv = co_await drive(st->sock_, t.session, [&] { return gnutls_handshake(t.session); });
    if (rv < 0)
        co_return pt_base::fail(std::string("TLS handshake failed: ") + gnutls_strerror(rv));
    co_return pt_base::Status{};
}

// The one limit covers name lookup, connecting and the TLS handshake together: with 10 s, a lookup
// that takes 4 s leaves 6 s for the rest. The stream is returned only when all the steps its URL
// calls for have succeeded.
Task<pt_base::Result<std::unique_ptr<Stream>>> Stream::connect(const RelayUrl& url,
                                                               const RelayClientTls& tls,
                                                               std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver res(ex);
    tcp::socket sock(ex);
    // Ends whichever step is running when the time is up: the resolver,
    // the connect, then the TLS handshake on the stream's socket.
    tcp::socket* target = &sock;
    bool timed_out = false;
    asio::steady_timer deadline(ex, limit);
    // The handler refers to locals of this coroutine. When the coroutine ends first, destroying
    // the timer cancels the wait, and the handler then returns on its error without touching them.
    deadline.async_wait([&res, &target, &timed_out](boost::system::error_code ec) {
        if (ec)
            return;
        timed_out = true;
        res.cancel();
        boost::system::error_code e2;
        target->close(e2);
    });
    const std::string port = std::to_string(url.port());
    auto [rec, eps] =
        co_await res.async_resolve(url.host(), port, asio::as_tuple(asio::use_awaitable));
    // Tested before the step's own error here and after the later steps, since cancelling or
    // closing makes that step fail too and would otherwise be reported as a lookup, connect or
    // handshake failure.
    if (timed_out)
        co_return pt_base::fail("connecting to the relay timed out");
    if (rec)
        co_return pt_base::fail("cannot resolve " + url.host() + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
    if (timed_out)
        co_return pt_base::fail("connecting to the relay timed out");
    if (cec)
        co_return pt_base::fail("cannot connect to " + url.text() + ": " + cec.message());
    std::unique_ptr<Stream> st(new Stream(std::move(sock)));
    // The move left sock without a connection, so the deadline must now close the stream's socket.
    // No co_await may come between the move and this line, or the timer could fire and close the
    // empty one.
    target = &st->sock_;
    if (!url.tls())
        co_return st;
    st->tls_ = std::make_unique<Tls>();
    auto& t = *st->tls_;
    if (gnutls_certificate_allocate_credentials(&t.client_cred) < 0 ||
        gnutls_init(&t.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0)
        co_return pt_base::fail("TLS setup failed");
    gnutls_certificate_set_x509_system_trust(t.client_cred);
    // These certificates are added to the system's trust store and do not replace it.
    if (!tls.extra_ca_pem.empty()) {
        gnutls_datum_t d{
            reinterpret_cast<unsigned char*>(const_cast<char*>(tls.extra_ca_pem.data())),
            static_cast<unsigned>(tls.extra_ca_pem.size())};
        gnutls_certificate_set_x509_trust_mem(t.client_cred, &d, GNUTLS_X509_FMT_PEM);
    }
    gnutls_priority_set_direct(t.session, priorities, nullptr);
    gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.client_cred);
    boost::system::error_code ec;
    // Used only as a test: an error means the host is a name, not an IP literal. The TLS server
    // name extension carries DNS names only, so it is left out for a literal.
    asio::ip::make_address(url.host(), ec);
    if (ec)
        gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, url.host().data(), url.host().size());
    // Checks the chain and that the certificate is for this host.
    gnutls_session_set_verify_cert(t.session, url.host().c_str(), 0);
    st->sock_.native_non_blocking(true);
    gnutls_transport_set_int(t.session, st->sock_.native_handle());
    // GnuTLS's own limit is off, which leaves the deadline timer as the only one. It ends the
    // handshake by closing the socket that drive waits on.
    gnutls_handshake_set_timeout(t.session, 0);
    int rv = co_await drive(st->sock_, t.session, [&] { return gnutls_handshake(t.session); });
    if (timed_out)
        co_return pt_base::fail("connecting to the relay timed out");
    if (rv < 0)
        co_return pt_base::fail("TLS handshake with " + url.host() +
                                " failed: " + gnutls_strerror(rv));
    co_return st;
}

// Returns as soon as some bytes are there, not when buf is full. Zero means the peer has ended the
// stream, so callers should pass a buffer that is not empty to keep that meaning.
Task<pt_base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
    if (!tls_) {
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof)
            co_return std::size_t{0};
        if (ec)
            co_return pt_base::fail("relay connection lost: " + ec.message());
        co_return n;
    }
    auto s = tls_->session;
    int rv = co_await drive(
        sock_, s, [&] { return static_cast<int>(gnutls_record_recv(s, buf.data(), buf.size())); });
    // The peer closed TCP without a TLS close_notify. That counts as the end of the stream, the
    // same as the eof case of a plain socket.
    if (rv == GNUTLS_E_PREMATURE_TERMINATION)
        co_return std::size_t{0};
    if (rv < 0)
        co_return pt_base::fail(std::string("relay connection lost: ") + gnutls_strerror(rv));
    co_return static_cast<std::size_t>(rv);
}

Task<pt_base::Status> Stream::write_all(std::span<const std::uint8_t> data) {
    if (!tls_) {
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return pt_base::fail("relay connection lost: " + ec.message());
        co_return pt_base::Status{};
    }
    auto s = tls_->session;
    while (!data.empty()) {
        // A TLS record holds at most 16,384 bytes of plaintext, so 40,000 bytes go out as 16,384,
        // 16,384 and 7,232 when each send takes its whole chunk.
        std::size_t chunk = std::min<std::size_t>(data.size(), 16384);
        // After "again" GnuTLS expects the same data and length to be offered once more. Both stay
        // unchanged until drive returns, so one write must finish before another starts on this
        // stream.
        int rv = co_await drive(
            sock_, s, [&] { return static_cast<int>(gnutls_record_send(s, data.data(), chunk)); });
        if (rv < 0)
            co_return pt_base::fail(std::string("relay connection lost: ") + gnutls_strerror(rv));
        // Advances by what was taken, which can be less than chunk.
        data = data.subspan(static_cast<std::size_t>(rv));
    }
    co_return pt_base::Status{};
}

// Errors are ignored, so closing a socket that is already closed or lost does no harm. Waits
// pending in drive end with an error. No close_notify is sent; read_some at a TLS peer reports
// such an end as 0.
void Stream::close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

}  // namespace pt_net::relay
