// Certificates for TLS tests, made in code: a test CA and server
// certificates it signs for 127.0.0.1, as PEM text. Shared by the relay
// certificate tests and the process tests.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace pt_server::testing {

struct Pem {
    std::string cert;
    std::string key;
};

// gnutls_x509_crt_export2 allocates the buffer, and the caller has to release it with gnutls_free.
// The text is copied by its size first, so the returned string does not depend on that buffer.
inline std::string export_crt(gnutls_x509_crt_t c) {
    gnutls_datum_t d{};
    gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d);
    std::string out(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

inline std::string export_key(gnutls_x509_privkey_t k) {
    gnutls_datum_t d{};
    gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d);
    std::string out(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

// A CA, and server certificates for the IP address 127.0.0.1 signed by it.
class TestCa {
  public:
    // The signature covers the fields of the certificate, so names, dates, constraints and the
    // public key are all set before signing, and the PEM text is exported last.
    TestCa() {
        gnutls_x509_privkey_init(&key_);
        gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        gnutls_x509_crt_init(&crt_);
        common(crt_, "Plumtrove test CA", 1);
        // The 1 marks a CA, and -1 sets no limit on the length of the chain below it.
        gnutls_x509_crt_set_basic_constraints(crt_, 1, -1);
        gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
        gnutls_x509_crt_set_key(crt_, key_);
        // The certificate is its own issuer here, which makes it self-signed.
        gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0);
        pem_ = export_crt(crt_);
    }
    ~TestCa() {
        gnutls_x509_crt_deinit(crt_);
        gnutls_x509_privkey_deinit(key_);
    }
    // The class owns two raw handles, so a copy would release them a second time.
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& pem() const { return pem_; }

    // A fresh key and a certificate for 127.0.0.1 signed by this CA.
    Pem issue() {
        gnutls_x509_privkey_t k;
        gnutls_x509_privkey_init(&k);
        gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        gnutls_x509_crt_t c;
        gnutls_x509_crt_init(&c);
        // Counted up before use: the CA has serial 1, so the first issued certificate gets 2 and
        // no two from one CA share a number for the first 65,535.
        common(c, "127.0.0.1", ++serial_);
        unsigned char ip[] = {127, 0, 0, 1};
        // The address goes in as four raw bytes, not as text. TLS clients match an IP address
        // against this field, so the common name would not be enough.
        gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_SET);
        gnutls_x509_crt_set_basic_constraints(c, 0, -1);
        gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE);
        gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0);
        gnutls_x509_crt_set_key(c, k);
        gnutls_x509_crt_sign2(c, crt_, key_, GNUTLS_DIG_SHA256, 0);
        // Both are copied out as text before the handles are released, so the result stands on its
        // own.
        Pem out{export_crt(c), export_key(k)};
        gnutls_x509_crt_deinit(c);
        gnutls_x509_privkey_deinit(k);
        return out;
    }

  private:
    static void common(gnutls_x509_crt_t c, const std::string& cn, unsigned serial) {
        gnutls_x509_crt_set_version(c, 3);
        // The leading zero keeps the number positive when the next byte is 0x80 or more. Serial 2
        // becomes 00 00 02.
        unsigned char s[] = {0, static_cast<unsigned char>(serial >> 8),
                             static_cast<unsigned char>(serial)};
        gnutls_x509_crt_set_serial(c, s, sizeof s);
        const auto now = std::time(nullptr);
        // Valid from an hour ago, which allows for small clock differences, until a day from now.
        gnutls_x509_crt_set_activation_time(c, now - 3600);
        gnutls_x509_crt_set_expiration_time(c, now + 86400);
        gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                      static_cast<unsigned>(cn.size()));
    }

    gnutls_x509_privkey_t key_ = nullptr;
    gnutls_x509_crt_t crt_ = nullptr;
    std::string pem_;
    unsigned serial_ = 1;
};

}  // namespace pt_server::testing
