/*
 * Checks loading a certificate and its key from PEM files, and replacing them once the files are
 * renewed. The loading tests write chosen contents to a temporary folder and compare the error
 * text. The reloading tests keep the result of a first resolve(), rewrite or touch the files, move
 * a manual clock and call resolve() again: an equal result means the old pair is still served. The
 * captured log is shared between tests and emptied by take(), so a count covers what was logged
 * since the previous take().
 */
#include "relay_cert.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.hpp"
#include "test_cert.hpp"
#include "test_files.hpp"

namespace pt_server::relay {
namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;

// Members are initialised in the order they are declared: `dir` needs `tmp`, and both file paths
// need `dir`. Nothing is written until put(), so a test can start with the files absent.
struct Files {
    pt_test::TempDir tmp{"pt-relay-cert-"};
    std::filesystem::path dir = tmp.path();
    std::filesystem::path cert = dir / "fullchain.pem", key = dir / "privkey.pem";
    void put(const Pem& p) {
        pt_test::write_file(cert, p.cert);
        pt_test::write_file(key, p.key);
    }
};

TEST(LoadCertifiedKey, NamesTheFileAtFault) {
    TestCa ca;
    Files f;
    const Pem good = ca.issue(), other = ca.issue();
    const std::string c = f.cert.string(), k = f.key.string();
    struct Case {
        const char* name;
        std::optional<std::string> cert_text, key_text;  // absent: no file
        std::string want;                                // the whole chain; empty: loads
    };
    // `want` is compared as a prefix, so an entry ending in ": " leaves the rest of the message
    // open.
    const Case cases[] = {
        {"good pair", good.cert, good.key, ""},
        {"chain with the CA", good.cert + ca.pem(), good.key, ""},
        {"no certificate file", std::nullopt, good.key,
         "cannot read the certificate file " + c + ": No such file or directory"},
        {"broken certificate block",
         "-----BEGIN CERTIFICATE-----\nbroken!\n-----END CERTIFICATE-----\n", good.key,
         c + " is not a valid PEM certificate chain: "},
        {"only a key in the certificate file", good.key, good.key, c + " contains no certificate"},
        {"no key file", good.cert, std::nullopt,
         k + " is not a valid PEM private key: No such file or directory"},
        {"a certificate in the key file", good.cert, good.cert,
         k + " is not a valid PEM private key: "},
        {"another certificate's key", good.cert, other.key,
         "the certificate and private key do not match: "},
    };
    for (const auto& cs : cases) {
        // Both files go first, or a case without a text would find the one left by the case before
        // it.
        std::filesystem::remove(f.cert);
        std::filesystem::remove(f.key);
        if (cs.cert_text)
            pt_test::write_file(f.cert, *cs.cert_text);
        if (cs.key_text)
            pt_test::write_file(f.key, *cs.key_text);
        auto r = load_certified_key(f.cert, f.key);
        if (cs.want.empty()) {
            EXPECT_TRUE(r) << cs.name << ": " << r.error().full();
            continue;
        }
        ASSERT_FALSE(r) << cs.name;
        EXPECT_TRUE(r.error().full().starts_with(cs.want)) << cs.name << ": " << r.error().full();
    }
}

// `rc` is declared last and so destroyed first, while the clock it was given still exists. The log
// is emptied before create() runs, so a test's first take() also covers what create() logged.
struct Rig {
    TestCa ca;
    Files f;
    pt_rt::ManualClock clock;
    std::shared_ptr<ReloadingCert> rc;
    Rig() {
        f.put(ca.issue());
        LogCapture::get().take();
        rc = *ReloadingCert::create(f.cert, f.key, clock);
    }
    // Makes sure a rewrite shows up in the stamps even within one tick of
    // the file system's clock.
    static void bump(const std::filesystem::path& p) {
        auto t = std::filesystem::last_write_time(p);
        std::filesystem::last_write_time(p, t + 2s);
    }
};

TEST(ReloadingCert, ServesRenewedFilesAfterTheNextLook) {
    Rig rig;
    auto first = rig.rc->resolve();
    rig.f.put(rig.ca.issue());
    Rig::bump(rig.f.cert);
    rig.clock.advance(59s);
    EXPECT_EQ(rig.rc->resolve(), first) << "looked before 60 s";
    rig.clock.advance(1s);
    auto second = rig.rc->resolve();
    EXPECT_NE(second, first);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"relay certificate reloaded"}), 1u);
    // The debug text names the files, never key material.
    const auto dbg = rig.rc->debug_string();
    EXPECT_NE(dbg.find(rig.f.key.string()), std::string::npos);
    EXPECT_EQ(dbg.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(dbg.find("BEGIN"), std::string::npos);
}

// The two files are renewed one after the other. While the certificate alone is new the pair does
// not match, and resolve() goes on giving the old object. The failure also shortens the wait: the
// next try is due after 5 s (4 s is too early, 4 + 1 is enough) instead of 60.
TEST(ReloadingCert, CertificateFirstKeyLater) {
    Rig rig;
    auto first = rig.rc->resolve();
    const Pem next = rig.ca.issue();
    pt_test::write_file(rig.f.cert, next.cert);
    Rig::bump(rig.f.cert);
    rig.clock.advance(60s);
    EXPECT_EQ(rig.rc->resolve(), first) << "a mismatched pair replaced a working one";
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"the renewed certificate cannot be used (the certificate and "
                                  "private key do not match: ",
                                  "); keeping the old one"}),
              1u);
    pt_test::write_file(rig.f.key, next.key);
    Rig::bump(rig.f.key);
    rig.clock.advance(4s);
    EXPECT_EQ(rig.rc->resolve(), first);
    rig.clock.advance(1s);
    EXPECT_NE(rig.rc->resolve(), first) << "not tried again 5 s after the failure";
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"relay certificate reloaded"}), 1u);
    EXPECT_EQ(count_lines(lines, {"cannot be used"}), 0u);
}

// The bytes stay the same and the stamps alone move, yet a new object is served: the stamps
// decide, not the contents. The look 60 s later finds nothing changed, so the log holds one
// reload.
TEST(ReloadingCert, TouchedFilesReloadOnce) {
    Rig rig;
    auto first = rig.rc->resolve();
    Rig::bump(rig.f.cert);
    Rig::bump(rig.f.key);
    rig.clock.advance(60s);
    auto second = rig.rc->resolve();
    EXPECT_NE(second, first);
    rig.clock.advance(60s);
    EXPECT_EQ(rig.rc->resolve(), second);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"relay certificate reloaded"}), 1u);
}

TEST(PemServerConfig, ResolvesTheLoadedKeyOrFails) {
    TestCa ca;
    Files f;
    auto missing = pem_server_config(f.cert, f.key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot read the certificate file " + f.cert.string());
    f.put(ca.issue());
    auto cfg = pem_server_config(f.cert, f.key);
    ASSERT_TRUE(cfg) << cfg.error().full();
    EXPECT_NE((*cfg)->resolve(), nullptr);
}

}  // namespace
}  // namespace pt_server::relay
