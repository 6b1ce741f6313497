// A throw-away TLS certificate for relay tests.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <string>
#include <utility>

namespace pt_net::test {

// A self-signed certificate (its own authority) for the IPv4 address `ip`,
// 127.0.0.1 unless given, and its key, as PEM.
inline std::pair<std::string, std::string> make_cert(
    std::array<unsigned char, 4> ip = {127, 0, 0, 1}) {
    const std::string ip_text = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                                std::to_string(ip[2]) + "." + std::to_string(ip[3]);
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1, 2, 3, 4};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    auto now = time(nullptr);
    // The validity window opens an hour in the past, so a verifier whose clock runs slightly
    // behind still accepts the certificate, and closes 86400 seconds (24 hours) from now.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, ip_text.data(),
                                  static_cast<unsigned>(ip_text.size()));
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip.data(), 4, GNUTLS_FSAN_SET);
    // The certificate is its own issuer, so it is marked as an authority (1), with no limit on
    // path length (-1); the certificate-signing key usage below belongs with this.
    gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(crt, key);
    // Passing the certificate as its own issuer makes it self-signed. The signature covers the
    // fields set above, so they must be complete by now.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t c{}, k{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c);
    gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
    // The strings copy the exported bytes by size, so the buffers GnuTLS allocated can be freed
    // next.
    std::pair<std::string, std::string> out{std::string(reinterpret_cast<char*>(c.data), c.size),
                                            std::string(reinterpret_cast<char*>(k.data), k.size)};
    gnutls_free(c.data);
    gnutls_free(k.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

}  // namespace pt_net::test
