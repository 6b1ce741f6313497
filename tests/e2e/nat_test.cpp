// Two friends in different homes, each behind its own router, meet through
// the group's pt-server on the public side: they find the room by name on
// the directory, the owner lets the other in, they chat over the relay, and
// where the routers keep ports their clients move to a direct path, which
// the network check shows with its round-trip time. Where the routers pick
// random ports, everything stays on the relay.
//
// Runs as root with ip netns, nft and tmux; skips otherwise.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "nat_lab.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "tmux.hpp"

namespace {

namespace fs = std::filesystem;
namespace nat = pt_e2e::nat;
using namespace std::chrono_literals;
using pt_e2e::Process;
using pt_e2e::sh_quote;
using pt_e2e::shell;
using pt_e2e::Tmux;

const std::string kClient = PT_CLIENT_EXE;
const std::string kServer = PT_SERVER_EXE;
const std::string kRelayUrl = std::string("https://") + nat::kPubAddr;

// Generous: under the sanitizers every step is several times slower.
constexpr auto kStart = 60s;
constexpr auto kStep = 60s;

using pt_test::read_file;

std::string tail(const std::string& text, std::size_t bytes = 6000) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Types a line and Enter, and waits until the input line is empty again:
// the next keys then cannot arrive together with this Enter (a quick burst
// holding a line break reads as a paste, which is never submitted).
void submit(const Tmux& t, const std::string& line) {
    t.type(line);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        const std::string screen = t.capture();
        const auto last = screen.find_last_not_of(" \n");
        const auto start = screen.rfind('\n', last);
        if (last == std::string::npos ||
            screen.substr(start == std::string::npos ? 0 : start, last + 1).find(line) ==
                std::string::npos)
            return;
        std::this_thread::sleep_for(20ms);
    }
}

// One friend: a client in its home's namespace, under tmux.
struct Friend {
    std::string name;
    fs::path dir;
    std::unique_ptr<Tmux> tmux;

    fs::path data() const { return dir / "data"; }

    // The node's newest log file, for failure reports.
    std::string log_tail() const {
        fs::path newest;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec))
            if (e.path().filename().string().starts_with("plumtrove") &&
                (newest.empty() || e.last_write_time() > fs::last_write_time(newest)))
                newest = e.path();
        return newest.empty() ? "(no log)" : tail(read_file(newest));
    }
};

class AcrossNetworks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = nat::cannot_run())
            GTEST_SKIP() << *why;
    }

    void TearDown() override {
        if (!HasFailure())
            return;
        for (const Friend* f : {&a_, &b_}) {
            if (!f->tmux)
                continue;
            std::cerr << "---- screen of " << f->name << " ----\n"
                      << f->tmux->capture() << "---- log of " << f->name << " ----\n"
                      << f->log_tail() << "\n";
        }
        if (server_)
            std::cerr << "---- pt-server ----\n"
                      << tail(server_->out()) << tail(server_->err()) << "\n";
    }

    // The lab in `mode`, the server with its relay on the public side, and
    // both clients started and using that relay.
    void bring_up(const std::string& mode) {
        lock_ = std::make_unique<nat::LabLock>();
        ASSERT_TRUE(lock_->held()) << "another NAT lab is still running on this machine";
        lab_ = std::make_unique<nat::Lab>(mode);
        ASSERT_TRUE(lab_->up()) << lab_->output();

        // The relay's certificate, and a copy of the system's certificate
        // bundle that also trusts it, for every program in the lab (the
        // server's endpoint uses its own relay too).
        const auto [cert, key] = pt_net::test::make_cert(nat::kPubIp);
        const fs::path srv = dir_.path() / "server";
        fs::create_directories(srv);
        std::ofstream(srv / "cert.pem") << cert;
        std::ofstream(srv / "key.pem") << key;
        std::ofstream(dir_.path() / "trust.pem") << read_file(nat::kSystemBundle) << "\n" << cert;

        // The relay is open: an allow list would need the clients' keys
        // before they exist, and nobody else can reach this network.
        const std::string pub = nat::kPubAddr;
        const std::string server =
            sh_quote(kServer) + " --data-dir " + sh_quote((srv / "data").string()) +
            " --port 7000 --relay-cert " + sh_quote((srv / "cert.pem").string()) + " --relay-key " +
            sh_quote((srv / "key.pem").string()) + " --relay-https " + pub + ":443 --relay-quic " +
            pub + ":7842 --relay-public-url " + kRelayUrl + " --relay-open";
        server_ = std::make_unique<Process>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec " + nat::Lab::in("pub", trusting(server))});
        ASSERT_TRUE(server_->wait_out("Press Ctrl-C to stop.", kStart))
            << server_->out() << server_->err();
        const std::string head = "Give this code to your friends:  ";
        const auto at = server_->out().find(head);
        ASSERT_NE(at, std::string::npos) << server_->out();
        const auto end = server_->out().find('\n', at);
        code_ = server_->out().substr(at + head.size(), end - at - head.size());
        ASSERT_TRUE(code_.starts_with("pts1:")) << code_;

        start(a_, "a");
        start(b_, "b");
        for (const Friend* f : {&a_, &b_})
            ASSERT_TRUE(f->tmux->wait_for("(status)", kStart)) << f->tmux->capture();
    }

    void start(Friend& f, const std::string& ns) {
        fs::create_directories(f.dir / "home");
        const std::string client = sh_quote(kClient) + " --data-dir " +
                                   sh_quote(f.data().string()) + " --config-dir " +
                                   sh_quote((f.dir / "config").string());
        const std::string command =
            "cd " + sh_quote(f.dir.string()) + " && HOME=" + sh_quote((f.dir / "home").string()) +
            " PT_RELAYS=" + kRelayUrl + " " + nat::Lab::in(ns, trusting(client));
        f.tmux = std::make_unique<Tmux>(f.dir, command, 200, 50);
        ASSERT_TRUE(f.tmux->started()) << f.tmux->start_output();
    }

    // `command` trusting the relay's certificate.
    std::string trusting(const std::string& command) const {
        return nat::with_trust(dir_.path() / "trust.pem", command);
    }

    // Ann creates and publishes a room, Bob finds it by name and is let in,
    // and they chat both ways.
    void meet_and_chat() {
        Tmux& a = *a_.tmux;
        Tmux& b = *b_.tmux;
        submit(a, "/nick ann");
        submit(b, "/nick bob");
        submit(a, "/create den");
        ASSERT_TRUE(a.wait_for("#den", kStep)) << a.capture();
        for (Tmux* t : {&a, &b}) {
            submit(*t, "/server " + code_);
            // In a room's window, or in the status window.
            ASSERT_TRUE(wait_any(*t, {"Directory server is now ", " is ready ("})) << t->capture();
        }
        submit(a, "/publish den");
        ASSERT_TRUE(a.wait_for("Published as \"den\"", kStep)) << a.capture();

        submit(b, "/join den");
        ASSERT_TRUE(a.wait_for("bob wants to join this room.", kStep)) << a.capture();
        submit(a, "/accept-join 1");
        ASSERT_TRUE(b.wait_for("#den", kStep)) << b.capture();

        submit(b, "hello from the other home");
        ASSERT_TRUE(a.wait_for("hello from the other home", kStep)) << a.capture();
        submit(a, "hi bob, loud and clear");
        ASSERT_TRUE(b.wait_for("hi bob, loud and clear", kStep)) << b.capture();
    }

    // Waits until the pane shows one of `needles`.
    static bool wait_any(const Tmux& t, std::initializer_list<std::string_view> needles) {
        const auto end = std::chrono::steady_clock::now() + kStep;
        for (;;) {
            const std::string screen = t.capture();
            for (auto n : needles)
                if (screen.find(n) != std::string::npos)
                    return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    // A fresh network check on a cleared window: the report's text.
    static std::string net_check(const Tmux& t) {
        submit(t, "/clear");
        submit(t, "/netcheck");
        const auto end = std::chrono::steady_clock::now() + 15s;
        std::string screen;
        while (std::chrono::steady_clock::now() < end) {
            screen = t.capture();
            const auto at = screen.find("Network check (");
            if (at != std::string::npos && screen.find("  Peers:", at) != std::string::npos)
                return screen.substr(at);
            std::this_thread::sleep_for(100ms);
        }
        return "(no report) " + screen;
    }

    // Whether the report's row for `peer` shows `path` with a round-trip time.
    static bool shows_path(const std::string& report, const std::string& peer,
                           const std::string& path) {
        return std::regex_search(report,
                                 std::regex(peer + R"(\S*\s+\[)" + path + R"(\] [0-9]+ ms)"));
    }

    // Runs the network check until the row for `peer` shows `path`; the last
    // report either way.
    static bool wait_path(const Tmux& t, const std::string& peer, const std::string& path,
                          std::chrono::seconds limit, std::string* report) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            *report = net_check(t);
            if (shows_path(*report, peer, path))
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(500ms);
        }
    }

    plumtrove::test::TempDir dir_;
    // Declared before what runs inside the lab: the lab goes down last.
    std::unique_ptr<nat::LabLock> lock_;
    std::unique_ptr<nat::Lab> lab_;
    std::unique_ptr<Process> server_;
    Friend a_{"ann", dir_.path() / "a", nullptr};
    Friend b_{"bob", dir_.path() / "b", nullptr};
    std::string code_;
};

TEST_F(AcrossNetworks, PortKeepingRoutersGoDirect) {
    ASSERT_NO_FATAL_FAILURE(bring_up("port-keeping"));
    ASSERT_NO_FATAL_FAILURE(meet_and_chat());

    std::string report;
    EXPECT_TRUE(wait_path(*a_.tmux, "bob", "direct", kStep, &report)) << report;
    EXPECT_NE(report.find("Active relays: " + kRelayUrl), std::string::npos) << report;
    EXPECT_TRUE(wait_path(*b_.tmux, "ann", "direct", kStep, &report)) << report;

    // Still talking on the direct path.
    submit(*b_.tmux, "now without the relay");
    EXPECT_TRUE(a_.tmux->wait_for("now without the relay", kStep)) << a_.tmux->capture();
}

TEST_F(AcrossNetworks, RandomPortRoutersStayOnTheRelay) {
    ASSERT_NO_FATAL_FAILURE(bring_up("random-port"));
    ASSERT_NO_FATAL_FAILURE(meet_and_chat());

    // Connected over the relay, and still there once a punching round
    // (5 s) has had time to succeed, as it does behind port-keeping routers.
    const auto met = std::chrono::steady_clock::now();
    std::string report;
    ASSERT_TRUE(wait_path(*a_.tmux, "bob", "relay", kStep, &report)) << report;
    ASSERT_TRUE(wait_path(*b_.tmux, "ann", "relay", kStep, &report)) << report;
    while (std::chrono::steady_clock::now() < met + 8s) {
        report = net_check(*a_.tmux);
        ASSERT_TRUE(shows_path(report, "bob", "relay")) << report;
        std::this_thread::sleep_for(1s);
    }
    report = net_check(*b_.tmux);
    EXPECT_TRUE(shows_path(report, "ann", "relay")) << report;
}

}  // namespace
