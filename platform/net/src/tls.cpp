/*
 * Turns an Ed25519 key into a self-signed certificate, opens GnuTLS sessions that present it, and
 * decides whether the other side's certificate names an acceptable key. Credentials::make does the
 * certificate work; new_session then attaches the credentials, the protocol names and a PeerCheck
 * pointer to one session. During the handshake GnuTLS calls verify_peer, which fetches that
 * pointer back from the session and leaves either `proven` or `failure` in it. Trust rests on the
 * key alone: no authority, subject name or validity date is consulted.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <cstring>
#include <ctime>

namespace pt_net::tls {

namespace {

// TLS 1.3 only, AES-128-GCM first: GnuTLS's ChaCha20 is several times slower
// on machines with AES instructions.
constexpr const char* priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

pt_base::Error tls_error(const std::string& what, int rv) {
    return pt_base::Error(what + ": " + gnutls_strerror(rv));
}

// Frees whichever handles were filled in on every return path; null ones are skipped, so a
// function sets only those it needs.
struct X509Guard {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_pubkey_t pub = nullptr;
    ~X509Guard() {
        if (crt)
            gnutls_x509_crt_deinit(crt);
        if (key)
            gnutls_x509_privkey_deinit(key);
        if (pub)
            gnutls_pubkey_deinit(pub);
    }
};

// Sets the fields that honest and forged certificates share. The caller must add the public key
// and sign afterwards, since the signature covers everything set here.
pt_base::Status fill_certificate(gnutls_x509_crt_t crt) {
    int rv = gnutls_x509_crt_set_version(crt, 3);
    if (rv < 0)
        return std::unexpected(tls_error("certificate version", rv));
    std::array<unsigned char, 8> serial{};
    gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
    // A DER integer is signed, so a set top bit would make the serial negative: a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    std::time_t now = std::time(nullptr);
    // Backdated by a day, so that a verifier which does look at dates and whose clock runs a few
    // hours behind does not find it not yet valid.
    gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
    gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
    const char* err = nullptr;
    rv = gnutls_x509_crt_set_dn(crt, "CN=plumtrove", &err);
    if (rv < 0)
        return std::unexpected(tls_error("certificate name", rv));
    return {};
}

// The forged key of the small-order test peer: any message "verifies" under
// the identity point with R = identity and S = 0 unless the verifier refuses
// small-order keys.
int forged_sign(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned, const gnutls_datum_t*,
                gnutls_datum_t* signature) {
    // GnuTLS releases the signature itself, so the buffer has to come from its own allocator.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(64));
    if (!signature->data)
        return GNUTLS_E_MEMORY_ERROR;
    std::memset(signature->data, 0, 64);
    // R is the first 32 bytes and S the last 32. A point is encoded as little-endian y, so 01
    // 00..00 is y = 1, the identity. The check S*B = R + h*A then has the identity on both sides
    // whatever the hash h of the message is.
    signature->data[0] = 1;
    signature->size = 64;
    return 0;
}

// GnuTLS asks about a callback-backed key one question per call, told apart by `flags`; without
// these answers it could not match the key to a signature algorithm.
int forged_info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO)
        return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS)
        return 256;
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        // For this question GnuTLS packs the signature algorithm's id into the flags from bit 20
        // upwards.
        unsigned sig = flags >> 20;
        return sig == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
    }
    return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

// Follows the same steps as the honest path in Credentials::make, but the private key is only a
// pair of callbacks and the certificate's public key is the identity point.
pt_base::Status set_forged(gnutls_certificate_credentials_t cred) {
    X509Guard g;
    gnutls_privkey_t pkey = nullptr;
    gnutls_privkey_init(&pkey);
    int rv = gnutls_privkey_import_ext4(pkey, nullptr, forged_sign, nullptr, nullptr, nullptr,
                                        forged_info, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
    if (rv < 0) {
        gnutls_privkey_deinit(pkey);
        return std::unexpected(tls_error("forged key", rv));
    }
    std::array<unsigned char, 32> identity{};
    identity[0] = 1;
    gnutls_datum_t x{identity.data(), 32};
    gnutls_pubkey_init(&g.pub);
    rv = gnutls_pubkey_import_ecc_raw(g.pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
    if (rv < 0)
        return std::unexpected(tls_error("forged public key", rv));
    gnutls_x509_crt_init(&g.crt);
    if (auto s = fill_certificate(g.crt); !s)
        return s;
    gnutls_x509_crt_set_pubkey(g.crt, g.pub);
    rv = gnutls_x509_crt_privkey_sign(g.crt, g.crt, pkey, GNUTLS_DIG_SHA512, 0);
    if (rv < 0)
        return std::unexpected(tls_error("forged certificate", rv));
    gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
    rv = gnutls_pcert_import_x509(pcert, g.crt, 0);
    if (rv < 0)
        return std::unexpected(tls_error("forged certificate", rv));
    rv = gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, pkey);
    // The credentials took the pcert contents and the key.
    gnutls_free(pcert);
    if (rv < 0)
        return std::unexpected(tls_error("forged credentials", rv));
    return {};
}

// A non-zero return aborts the handshake. This judges only which key the certificate holds; that
// the peer owns the matching secret is shown by the handshake's own signature, which GnuTLS
// checks.
int verify_peer(gnutls_session_t session) {
    auto* check = static_cast<PeerCheck*>(gnutls_transport_get_ptr(session));
    if (!check)
        return -1;
    auto refuse = [&](std::string why) {
        check->failure = std::move(why);
        return -1;
    };
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0)
        return refuse("the peer presented no certificate");
    X509Guard g;
    gnutls_x509_crt_init(&g.crt);
    // Only the first certificate, the peer's own, is read; others sent along have no influence.
    if (gnutls_x509_crt_import(g.crt, &certs[0], GNUTLS_X509_FMT_DER) < 0)
        return refuse("the peer's certificate is malformed");
    if (gnutls_x509_crt_get_pk_algorithm(g.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return refuse("the peer's certificate does not hold an Ed25519 key");
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(g.crt, &curve, &x, &y) < 0)
        return refuse("the peer's key cannot be read");
    std::array<std::uint8_t, 32> bytes{};
    bool sized = x.size == 32 && curve == GNUTLS_ECC_CURVE_ED25519;
    if (sized)
        std::memcpy(bytes.data(), x.data, 32);
    // Both buffers were allocated by GnuTLS for this call. They are freed after the copy but
    // before the size verdict, so refusal and success release them alike.
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!sized)
        return refuse("the peer's key is not a 32-byte Ed25519 key");
    PeerKey key(bytes);
    // GnuTLS accepts signatures made "by" small-order keys without any
    // secret; such a key proves nothing, so it is never an identity.
    if (!key.is_valid_point())
        return refuse("the peer's key " + key.short_str() + " is not a valid Ed25519 key");
    // With no expected key, any valid key passes and the caller learns which one from `proven`.
    if (check->expected && *check->expected != key)
        return refuse("the peer is " + key.short_str() + ", not the dialled " +
                      check->expected->short_str());
    // Set last, so a refusal above never records a key as proven.
    check->proven = key;
    return 0;
}

}  // namespace

pt_base::Result<std::shared_ptr<Credentials>> Credentials::make(const SecretKey& key,
                                                                Misbehave misbehave) {
    // Owned from the start, so each early return below frees the credentials through the
    // destructor. The private constructor rules out make_shared.
    std::shared_ptr<Credentials> c(new Credentials);
    int rv = gnutls_certificate_allocate_credentials(&c->cred_);
    if (rv < 0)
        return std::unexpected(tls_error("TLS credentials", rv));
    // Credentials left empty give the session no certificate to present.
    if (misbehave == Misbehave::no_certificate)
        return c;
    if (misbehave == Misbehave::small_order_forgery) {
        if (auto s = set_forged(c->cred_); !s)
            return std::unexpected(s.error());
        return c;
    }
    X509Guard g;
    gnutls_x509_privkey_init(&g.key);
    PeerKey pub = key.public_key();
    auto seed = key.seed();
    // gnutls_datum_t has no const form; the import only reads. `pub` and `seed` are named locals
    // so that these pointers stay valid until it has run.
    gnutls_datum_t x{const_cast<unsigned char*>(pub.bytes().data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
    // For Ed25519 the x coordinate carries the whole public key and k the seed, so there is no y
    // to pass.
    rv = gnutls_x509_privkey_import_ecc_raw(g.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv < 0)
        return std::unexpected(tls_error("TLS key", rv));
    gnutls_x509_crt_init(&g.crt);
    if (auto s = fill_certificate(g.crt); !s)
        return std::unexpected(s.error());
    rv = gnutls_x509_crt_set_key(g.crt, g.key);
    if (rv < 0)
        return std::unexpected(tls_error("certificate key", rv));
    // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last:
    // a field changed afterwards would invalidate the signature.
    rv = gnutls_x509_crt_sign2(g.crt, g.crt, g.key, GNUTLS_DIG_SHA512, 0);
    if (rv < 0)
        return std::unexpected(tls_error("certificate signature", rv));
    // GnuTLS keeps its own copies, so the guard may free the certificate and key on return.
    rv = gnutls_certificate_set_x509_key(c->cred_, &g.crt, 1, g.key);
    if (rv < 0)
        return std::unexpected(tls_error("TLS certificate", rv));
    return c;
}

Credentials::~Credentials() {
    if (cred_)
        gnutls_certificate_free_credentials(cred_);
}

// On failure the half-built session is freed here; on success the caller owns it and must deinit
// it. The session stores only a pointer to the credentials, so `cred` must outlive it, as `check`
// must.
pt_base::Result<gnutls_session_t> new_session(bool server, const Credentials& cred,
                                              const std::vector<std::string>& alpns,
                                              PeerCheck* check) {
    gnutls_session_t s = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&s, flags);
    if (rv < 0)
        return std::unexpected(tls_error("TLS session", rv));
    auto fail = [&](const char* what, int r) {
        gnutls_deinit(s);
        return std::unexpected(tls_error(what, r));
    };
    if ((rv = gnutls_priority_set_direct(s, priority, nullptr)) < 0)
        return fail("TLS priorities", rv);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0)
        return fail("TLS credentials", rv);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpns)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                          static_cast<unsigned>(a.size())});
    // The datums point into `alpns` only for this call, as GnuTLS copies the names. Mandatory
    // makes a handshake without a common protocol fail instead of continuing without one.
    if ((rv = gnutls_alpn_set_protocols(s, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY)) <
        0)
        return fail("ALPN", rv);
    // A TLS server does not ask for a client certificate by default; without this, verify_peer
    // would have no key to read for incoming peers.
    if (server)
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    // The transport pointer is borrowed to carry the PeerCheck. verify_peer casts it back blindly,
    // so nothing may store another pointer there while the handshake can still call it.
    gnutls_transport_set_ptr(s, check);
    gnutls_session_set_verify_function(s, verify_peer);
    return s;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(session, &p) != 0)
        return {};
    // Copied, because the datum points into memory owned by the session.
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace pt_net::tls
