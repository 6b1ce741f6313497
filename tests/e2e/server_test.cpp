// pt-server as a process: its banner and code, directory requests over
// QUIC, the orderly stop with its final snapshot, start failures, and its
// relay over HTTP (allow list, restricted keys) and HTTPS.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dir_client.hpp"
#include "memory_stream.hpp"
#include "process.hpp"
#include "records.hpp"
#include "test_cert.hpp"
#include "test_files.hpp"

namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;
using pt_e2e::Process;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Process starts this with execv, which does no PATH search, so the build has to supply a usable
// path and not a bare program name.
const std::string kExe = PT_SERVER_EXE;
// Compared word for word as the tail of the clients' relay errors, after "the relay refused this
// node: ", so a change of wording in the program must be made here too.
const std::string kPrivate = "this relay is private to its group: ask its operator to add your key";

// A final newline adds no empty line: "a\nb\n" gives two entries. Text after the last newline is
// returned as a line as well, so callers wait for a complete line first.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The banner's lines (log lines left out) from its first line on.
std::vector<std::string> banner_of(const std::string& out) {
    // Expects output that has already been read up to "Press Ctrl-C to stop.\n". That text ends
    // the data folder line, the last one collected here, so waiting for it guarantees a whole
    // banner. With less output the result is simply shorter, or empty if the first line has not
    // come.
    auto all = lines_of(out);
    std::vector<std::string> b;
    bool in = false;
    for (auto& l : all) {
        in = in || l == "Plumtrove directory server is running.";
        // Log lines can fall between banner lines and are told apart by their level word alone. A
        // line logged at another level would count as banner and shift the indices the tests use.
        if (in && l.find(" INFO ") == std::string::npos && l.find(" WARN ") == std::string::npos)
            b.push_back(l);
        if (in && l.starts_with("Data folder: "))
            break;
    }
    return b;
}

// The code is expected on the second line. A short banner or another text gives "", so a caller's
// check for the "pts1:" prefix fails cleanly instead of reading past the end.
std::string code_of(const std::vector<std::string>& banner) {
    const std::string head = "Give this code to your friends:  ";
    return banner.size() > 1 && banner[1].starts_with(head) ? banner[1].substr(head.size()) : "";
}

// Wall-clock seconds rather than a steady clock, because the issue and expiry times put in a
// signed record have to mean the same to the server process.
std::uint64_t wall_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

const DirRequest kInfo{DirRequest::Info{}};
const DirRequest kList{DirRequest::List{}};
const DirRequest kRelay{DirRequest::Relay{}};

// Passes only for a handled signal. A timeout in wait_exit gives nullopt, which is not equal to 0,
// and a process killed by the signal gives 128 plus its number, so an unhandled SIGTERM (15) would
// come back as 143. Each of the two waits has its own 20 s limit.
bool stop_with(Process& p, int sig) {
    p.signal(sig);
    return p.wait_out("Stopping...\n") && p.wait_exit() == 0;
}

TEST(ServerProcess, OfflineServesAndStopsWithItsRecords) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data";
    const auto port = pt_e2e::free_port(SOCK_DGRAM);
    // Kept in a variable because the restart further down uses the same arguments: same folder, so
    // the records can be found again, and same port.
    const std::vector<std::string> args = {"--offline", "--port", std::to_string(port),
                                           "--data-dir", data.string()};
    auto p = std::make_unique<Process>(kExe, args);
    ASSERT_TRUE(p->wait_out("Press Ctrl-C to stop.\n")) << p->out() << p->err();
    const auto banner = banner_of(p->out());
    const std::string code = code_of(banner);
    // Must stay an ASSERT: the lines below index up to banner[3], and a shorter banner would be
    // read out of bounds.
    ASSERT_EQ(banner.size(), 4u) << p->out();
    EXPECT_EQ(banner[0], "Plumtrove directory server is running.");
    EXPECT_TRUE(code.starts_with("pts1:")) << banner[1];
    EXPECT_EQ(banner[2], "(in Plumtrove they type:  /server " + code + ")");
    EXPECT_EQ(banner[3], "Data folder: " + data.string() + "   Press Ctrl-C to stop.");

    // The code names the key of identity.key, and only direct addresses on
    // the fixed port.
    auto ticket = pt_proto::dir::ServerTicket::decode(code);
    ASSERT_TRUE(ticket);
    // The file begins with the raw seed bytes. Deriving the public key from them and comparing it
    // with the ticket shows that the code names the identity stored on disk, without asking the
    // server.
    std::ifstream idf(data / "identity.key", std::ios::binary);
    pt_proto::sign::Seed seed{};
    idf.read(reinterpret_cast<char*>(seed.data()), seed.size());
    EXPECT_EQ(ticket->server, pt_proto::sign::SecretKey::from_seed(seed).public_key());
    ASSERT_FALSE(ticket->hints.empty());
    auto addr = addr_of_code(code);
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->direct.size(), ticket->hints.size()) << "an offline server has no relay";

    const auto now = wall_now();
    // The hour of validity has to outlast the stop and restart below, or the second lookup would
    // no longer be owed an answer.
    const auto rec = signed_record(key_of(1), Rec{.issued = now, .expires = now + 3600});
    const DirRequest put_req{DirRequest::Put{rec}};
    const DirRequest resolve_req{DirRequest::Resolve{"family-photos"}};
    // Inside these coroutines the checks are EXPECT with explicit branches: a failing ASSERT
    // expands to a plain return, which a coroutine may not contain.
    run_async<int>([&]() -> asio::awaitable<int> {
        auto client = dir_client();
        // Every IPv4 hint can be dialled.
        for (const auto& d : addr->direct) {
            if (d.is_v6())
                continue;
            EXPECT_EQ(d.port(), port);
            // One direct address and no relay per attempt, so a success proves this very hint;
            // with the full address a bad hint could hide behind a good one.
            const pt_net::NodeAddr one{addr->key, {d}, {}};
            auto c = co_await client.connect(one, "plumtrove-dir/1");
            // The streamed part of a gtest check is evaluated only when the check fails, so
            // error() is not called on a result that holds a connection.
            EXPECT_TRUE(c) << d.to_string() << ": " << c.error().full();
            if (c)
                c->close(0, "done");
        }
        auto c = co_await client.connect(*addr, "plumtrove-dir/1");
        EXPECT_TRUE(c);
        if (!c)
            co_return 1;
        // Asked before the Put, since the count of 0 records holds only while nothing has been
        // stored.
        auto info = co_await ask(*c, kInfo);
        EXPECT_TRUE(info && std::holds_alternative<DirReply::Info>(info->value));
        if (info && std::holds_alternative<DirReply::Info>(info->value)) {
            EXPECT_EQ(std::get<DirReply::Info>(info->value).version, 1);
            EXPECT_EQ(std::get<DirReply::Info>(info->value).records, 0u);
        }
        auto put = co_await ask(*c, put_req);
        EXPECT_TRUE(put && std::holds_alternative<DirReply::Stored>(put->value));
        auto found = co_await ask(*c, resolve_req);
        // Compares the whole reply value, so the server must hand back the record exactly as it
        // was signed and stored, not just one of the same name.
        EXPECT_TRUE(found && found->value == DirReply{DirReply::Record{rec}}.value);
        auto page = co_await ask(*c, kList);
        EXPECT_TRUE(page && std::holds_alternative<DirReply::Page>(page->value));
        if (page && std::holds_alternative<DirReply::Page>(page->value)) {
            EXPECT_EQ(std::get<DirReply::Page>(page->value).entries.size(), 1u);
        }
        auto relay = co_await ask(*c, kRelay);
        // An empty Relay reply is the answer of a server that runs none;
        // RelayAllowListAndRestrictedKeys gets the same reply with a URL in it.
        EXPECT_TRUE(relay && relay->value == DirReply{DirReply::Relay{}}.value);
        co_await client.close();
        co_return 0;
    });

    // The exit must be waited for before p is replaced. make_unique starts the new server before
    // the assignment destroys the old Process, and a second server on a data folder still in use
    // is refused, as StartFailures shows.
    ASSERT_TRUE(stop_with(*p, SIGINT)) << p->out() << p->err();
    ASSERT_TRUE(fs::exists(data / "records.bin"));
    // The records are back after a restart.
    p = std::make_unique<Process>(kExe, args);
    ASSERT_TRUE(p->wait_out("Press Ctrl-C to stop.\n")) << p->err();
    run_async<int>([&]() -> asio::awaitable<int> {
        auto client = dir_client();
        // Takes the address from the new process's own banner, so the lookup goes through the code
        // that a friend would be given after the restart.
        const auto again = *addr_of_code(code_of(banner_of(p->out())));
        auto c = co_await client.connect(again, "plumtrove-dir/1");
        EXPECT_TRUE(c);
        if (c) {
            auto found = co_await ask(*c, resolve_req);
            EXPECT_TRUE(found && found->value == DirReply{DirReply::Record{rec}}.value);
        }
        co_await client.close();
        co_return 0;
    });
    EXPECT_TRUE(stop_with(*p, SIGTERM)) << p->err();
}

// A reader of standard output sees the banner before any signal; both stop
// signals end with a final snapshot, written even when nothing changed.
TEST(ServerProcess, StopSignalsRewriteTheSnapshot) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data";
    // A year back, far beyond any file system's timestamp granularity, so a rewritten file is
    // newer without the test having to sleep.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    // Both passes share one data folder. The second starts with the records.bin that the first
    // left behind, and there the backdating surely applies; in the first pass the file may not
    // exist before the stop.
    for (int sig : {SIGTERM, SIGINT}) {
        Process p(kExe, {"--offline", "--data-dir", data.string()});
        ASSERT_TRUE(p.wait_out("Press Ctrl-C to stop.\n")) << p.err();
        if (fs::exists(data / "records.bin"))
            fs::last_write_time(data / "records.bin", long_ago);
        ASSERT_TRUE(stop_with(p, sig)) << sig << ": " << p.out() << p.err();
        ASSERT_TRUE(fs::exists(data / "records.bin")) << sig;
        EXPECT_GT(fs::last_write_time(data / "records.bin"), long_ago) << sig;
        // Complete at this point, because wait_exit goes on reading both pipes after the process
        // has ended.
        EXPECT_EQ(p.err(), "");
    }
}

TEST(ServerProcess, StartFailures) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data", other = f.path() / "other";
    const auto port = pt_e2e::free_port(SOCK_DGRAM);
    Process first(kExe, {"--offline", "--port", std::to_string(port), "--data-dir", data.string()});
    ASSERT_TRUE(first.wait_out("Press Ctrl-C to stop.\n")) << first.err();

    // Same folder but no --port, so the folder is the one thing in conflict. The next process
    // turns this round, with the same port and a folder of its own, so each message can be tied to
    // its cause.
    Process second(kExe, {"--offline", "--data-dir", data.string()});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), "pt-server: could not start: another pt-server is already using " +
                                data.string() + "\n  data folder: " + data.string() + "\n");
    Process taken(kExe,
                  {"--offline", "--port", std::to_string(port), "--data-dir", other.string()});
    EXPECT_EQ(taken.wait_exit(), 1);
    EXPECT_TRUE(
        taken.err().starts_with("pt-server: could not start: cannot start the network "
                                "endpoint: "))
        << taken.err();
    EXPECT_TRUE(taken.err().ends_with("\n  data folder: " + other.string() + "\n"));
    // The bind has to come before the banner: a start that fails must not print a code that nobody
    // can reach.
    EXPECT_EQ(taken.out().find("Plumtrove directory server is running."), std::string::npos);
    EXPECT_TRUE(stop_with(first, SIGINT)) << "the first one was disturbed";
}

// Started as the README does, with a data folder only: the port of the
// first start is kept there, so every later start gives the same code; a
// taken port stops the start and says where it is kept; --port picks
// another, which is kept instead.
TEST(ServerProcess, KeepsItsPortAndCodeFromStartToStart) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data";
    // Runs one server from start to exit and returns its code. Because it waits for the exit, the
    // folder and the port are free again for the next call. The checks are EXPECT since an ASSERT
    // cannot return from a lambda that yields a string.
    const auto start = [&](std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--data-dir", data.string()});
        auto p = std::make_unique<Process>(kExe, extra);
        EXPECT_TRUE(p->wait_out("Press Ctrl-C to stop.\n")) << p->out() << p->err();
        const std::string code = code_of(banner_of(p->out()));
        EXPECT_TRUE(stop_with(*p, SIGINT)) << p->err();
        return code;
    };
    const std::string first = start();
    ASSERT_TRUE(first.starts_with("pts1:")) << first;
    EXPECT_EQ(start(), first);
    std::ifstream kept_in(data / "udp-port");
    // Stays 0 if the file is missing or does not begin with a number, and the ASSERT below then
    // stops the test before the value is used as a port.
    int kept = 0;
    kept_in >> kept;
    ASSERT_GT(kept, 0);
    auto addr = addr_of_code(first);
    ASSERT_TRUE(addr && !addr->direct.empty());
    for (const auto& d : addr->direct)
        EXPECT_EQ(d.port(), kept) << d.to_string();

    {
        // Something else on the kept port.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The wildcard address, unlike the loopback one in free_port, so that it collides with the
        // server's socket whichever IPv4 address that one binds.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(kept));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        Process taken(kExe, {"--data-dir", data.string()});
        EXPECT_EQ(taken.wait_exit(), 1);
        EXPECT_TRUE(taken.err().starts_with(
            "pt-server: could not start: cannot start the network endpoint: "))
            << taken.err();
        // Searched for rather than compared in full, because the system's own error text stands
        // between the fixed beginning and this hint.
        EXPECT_NE(taken.err().find("(UDP port " + std::to_string(kept) + " is kept in " +
                                   (data / "udp-port").string() +
                                   " so that the pts1: code stays the same: stop what uses it, "
                                   "or start with --port <another port> for a new code)"),
                  std::string::npos)
            << taken.err();
        ::close(fd);
    }

    // The kept port is free again by now, so the system could offer the same number. Drawing it
    // would leave the code unchanged and make the comparison with the first code fail for no
    // reason.
    auto other = pt_e2e::free_port(SOCK_DGRAM);
    while (other == kept)
        other = pt_e2e::free_port(SOCK_DGRAM);
    const std::string moved = start({"--port", std::to_string(other)});
    EXPECT_NE(moved, first);
    // Started without --port again: the new code coming back shows that the chosen port was
    // stored, not just used once.
    EXPECT_EQ(start(), moved);
}

// Where the relay is in the banner: "This server is ALSO your group's
// relay: {url}".
std::string relay_url_of(const std::vector<std::string>& banner) {
    // Gives "" for a banner without a relay line, so the callers' check of the URL prefix reports
    // a missing relay.
    const std::string head = "This server is ALSO your group's relay: ";
    for (const auto& l : banner)
        if (l.starts_with(head))
            return l.substr(head.size());
    return "";
}

// The condition is taken by value so that it lives in this coroutine's frame while it is awaited.
// The lambdas passed in refer to locals of the awaiting coroutine, which stay alive as long as
// that one is suspended here.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
    co_return co_await settle_for(std::move(cond), 15s);
}

// An allow list with two friends: they reach each other through the relay;
// strangers reach the directory only, up to a quarter of the clients.
TEST(ServerProcess, RelayAllowListAndRestrictedKeys) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data";
    // The server would make the folder itself, but the allow list has to be in it before the first
    // start.
    fs::create_directories(data);
    const auto a = pt_net::SecretKey::generate(), b = pt_net::SecretKey::generate();
    // The two entries differ on purpose: a bare name and a "#" note after the key must both leave
    // the key listed.
    std::ofstream(data / "relay-allowed-keys.txt") << a.public_key().to_hex() << " alice\n"
                                                   << b.public_key().to_hex() << " # bob\n";
    // Port 0 lets the system choose, so the real port is read from the banner. The limit of 8
    // clients makes a quarter come to 2, which the count of strangers below relies on.
    Process p(kExe, {"--relay-http", "127.0.0.1:0", "--relay-max-clients", "8", "--data-dir",
                     data.string()});
    ASSERT_TRUE(p.wait_out("Press Ctrl-C to stop.\n")) << p.out() << p.err();
    const auto banner = banner_of(p.out());
    const std::string url = relay_url_of(banner);
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << p.out();
    const std::string code = code_of(banner);
    auto addr = addr_of_code(code);
    ASSERT_TRUE(addr);
    // The code carries the URL with a closing slash that the banner does not print, and nothing
    // else in its relay list.
    EXPECT_EQ(addr->relays, std::vector<std::string>{url + "/"}) << code;

    run_async<int>([&]() -> asio::awaitable<int> {
        auto ea = dir_client({url}, true, a), eb = dir_client({url}, true, b);
        EXPECT_TRUE(co_await ea.wait_online(10000ms));
        EXPECT_TRUE(co_await eb.wait_online(10000ms));
        // Takes the endpoint by value and captures nothing. It runs detached, so it must not
        // depend on the lambda object or on a reference to a local.
        auto accept_one = [](pt_net::Endpoint ep) -> asio::awaitable<bool> {
            auto in = co_await ep.accept();
            co_return in && (co_await in->accept()).has_value();
        };
        asio::co_spawn(co_await asio::this_coro::executor, accept_one(eb), asio::detached);
        // Only the key, with no address and no relay. The connection can come about only over the
        // relay that both are already on.
        const pt_net::NodeAddr to_b{b.public_key(), {}, {}};
        auto ab = co_await ea.connect(to_b, "plumtrove-dir/1");
        EXPECT_TRUE(ab) << "listed friends reach each other: " << ab.error().full();

        // A fresh key, relay-only, with nothing but the code: restricted.
        auto stranger = dir_client({}, true);
        auto c = co_await stranger.connect(*addr, "plumtrove-dir/1");
        EXPECT_TRUE(c) << c.error().full();
        if (c) {
            auto info = co_await ask(*c, kInfo);
            EXPECT_TRUE(info && std::holds_alternative<DirReply::Info>(info->value));
            auto relay = co_await ask(*c, kRelay);
            EXPECT_TRUE(relay && relay->value == DirReply{DirReply::Relay{url}}.value);
        }
        // This client was given no relay of its own; the single entry comes from dialling the
        // address in the code.
        auto st = stranger.relay_status();
        EXPECT_EQ(st.size(), 1u);
        if (!st.empty()) {
            // Restricted is not the same as cut off: the link stays up, which is how the directory
            // answered above, while the error already says why nothing else will pass.
            EXPECT_TRUE(st[0].up && st[0].restricted);
            EXPECT_EQ(st[0].error, "the relay refused this node: " + kPrivate);
        }
        const pt_net::NodeAddr to_a{a.public_key(), {}, {url}};
        auto to_friend = co_await stranger.connect(to_a, "plumtrove-dir/1");
        EXPECT_FALSE(to_friend);
        if (!to_friend) {
            EXPECT_TRUE(
                to_friend.error().message().ends_with(": the relay refused this node: " + kPrivate))
                << to_friend.error().full();
        }

        // 8 clients: 2 restricted at once; the third stranger is refused.
        auto second = dir_client({url}, true);
        // Waiting here until the second stranger holds its place keeps the order fixed; opened
        // together, the second and third would race for it. The first stranger has to remain open
        // too, since the two of them fill the 2 places: 8 / 4 = 2. The listed friends do not count
        // towards these.
        EXPECT_TRUE(co_await eventually([&] {
            auto s = second.relay_status();
            return s.size() == 1 && s[0].up && s[0].restricted;
        }));
        auto third = dir_client({url}, true);
        EXPECT_TRUE(co_await eventually([&] {
            auto s = third.relay_status();
            // The error has to be waited for as well, because a link that has not been tried yet
            // is also not up.
            return s.size() == 1 && !s[0].up && !s[0].error.empty();
        }));
        EXPECT_EQ(third.relay_status()[0].error, "the relay refused this node: " + kPrivate);
        co_await third.close();
        co_await second.close();
        co_await stranger.close();
        co_await ea.close();
        co_await eb.close();
        co_return 0;
    });
    EXPECT_TRUE(stop_with(p, SIGINT)) << p.err();
}

// The template for a missing allow file, and a key appended while the
// server runs: admitted at the first check 10 s after the last look.
TEST(ServerProcess, AllowFileTemplateAndAnAppendedKey) {
    const pt_test::TempDir f("pt-e2e-server-");
    const auto data = f.path() / "data";
    const auto allow = data / "relay-allowed-keys.txt";
    Process p(kExe, {"--relay-http", "127.0.0.1:0", "--data-dir", data.string()});
    ASSERT_TRUE(p.wait_out("Press Ctrl-C to stop.\n")) << p.out() << p.err();
    const auto banner = banner_of(p.out());
    const std::string url = relay_url_of(banner);
    // Four lines as in the offline banner, plus four about the relay: its URL, who may use it, the
    // plain HTTP note and how members adopt it. The indices below depend on this count.
    ASSERT_EQ(banner.size(), 8u) << p.out();
    EXPECT_EQ(banner[4], "  Only keys listed in " + allow.string() +
                             " may use it (add a friend's key there; no restart needed).");
    EXPECT_EQ(banner[5],
              "  NOTE: plain HTTP, no certificate: members cannot hole-punch, so ALL their "
              "traffic crosses this machine.");
    EXPECT_EQ(banner[6], "  Members adopt it with:  /relay " + url);
    // Only the first line is compared as text below; the size guards the rest of the template
    // against an unnoticed change.
    EXPECT_EQ(fs::file_size(allow), 253u);
    std::string text;
    std::getline(std::ifstream(allow), text);
    EXPECT_EQ(text,
              "# Keys allowed to use this relay: one per line (64 hex characters; anything after "
              "the key is a note).");

    const auto k = pt_net::SecretKey::generate();
    run_async<int>([&]() -> asio::awaitable<int> {
        auto first = dir_client({url}, true, k);
        // Seeing the key restricted first proves that it is not admitted from the start, so a
        // later success must come from the appended line.
        EXPECT_TRUE(co_await eventually([&] {
            auto s = first.relay_status();
            return s.size() == 1 && s[0].restricted;
        }));
        // Append mode keeps the template in place. The temporary stream is closed at the end of
        // this statement, so the key is on disk before the time is taken.
        std::ofstream(allow, std::ios::app) << k.public_key().to_hex() << "\n";
        const auto appended = std::chrono::steady_clock::now();
        // New links of the key come in restricted until the file's next look.
        bool admitted = false;
        while (!admitted && std::chrono::steady_clock::now() - appended < 20s) {
            auto again = dir_client({url}, true, k);
            admitted = co_await again.wait_online(1000ms);
            co_await again.close();
        }
        EXPECT_TRUE(admitted);
        // The 10 s run from the server's last look, which lies somewhat before the append. A look
        // 1.5 s earlier would allow admission from 8.5 s on, so the bound leaves 2 s for that gap.
        EXPECT_GT(std::chrono::steady_clock::now() - appended, 8s) << "read before it was due";
        co_await first.close();
        co_return 0;
    });
    EXPECT_TRUE(stop_with(p, SIGINT)) << p.err();
}

// A TLS client of the given versions: whether its handshake succeeds.
bool tls_handshake(std::uint16_t port, const char* versions, const std::string& ca) {
    // A refused TCP connection also gives false, so a false result says something about the TLS
    // version only if another call has shown that the port answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(ca.data())),
                     static_cast<unsigned>(ca.size())};
    gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_PEM);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_CLIENT);
    // Removes all protocol versions and adds back the given one, e.g.
    // "NORMAL:-VERS-ALL:+VERS-TLS1.3", so the handshake cannot settle on another.
    const std::string prio = std::string("NORMAL:-VERS-ALL:") + versions;
    gnutls_priority_set_direct(s, prio.c_str(), nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    // With no host name the certificate chain is checked against the given CA, but not the name in
    // the certificate.
    gnutls_session_set_verify_cert(s, nullptr, 0);
    gnutls_transport_set_int(s, fd);
    gnutls_handshake_set_timeout(s, 5000);
    int rv;
    // Non-fatal results such as an interrupted call or a warning alert are tried again; the 5 s
    // handshake timeout keeps this from going on without end.
    do {
        rv = gnutls_handshake(s);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    gnutls_bye(s, GNUTLS_SHUT_WR);
    // The session refers to the credentials and the socket, so it is released before either of
    // them.
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
    ::close(fd);
    return rv == 0;
}

TEST(ServerProcess, HttpsRelay) {
    const pt_test::TempDir f("pt-e2e-server-");
    TestCa ca;
    // Two certificates from one CA, each with its own key: pairing the certificate of one with the
    // key of the other gives the mismatch case.
    const Pem good = ca.issue(), other = ca.issue();
    const auto cert = f.path() / "fullchain.pem", key = f.path() / "privkey.pem";
    const auto data = f.path() / "data";
    const auto port = pt_e2e::free_port(SOCK_STREAM);
    const std::string public_url = "https://127.0.0.1:" + std::to_string(port);
    // The command line is the same for the failing cases and the good start, so the contents of
    // the two files alone decide the outcome.
    auto args = [&] {
        return std::vector<std::string>{
            "--relay-cert", cert.string(),   "--relay-key",
            key.string(),   "--relay-https", "127.0.0.1:" + std::to_string(port),
            "--relay-quic", "127.0.0.1:0",   "--relay-public-url",
            public_url,     "--relay-open",  "--data-dir",
            data.string()};
    };
    const std::string folder_line = "\n  data folder: " + data.string() + "\n";
    const std::string head = "pt-server: could not start: ";
    struct Case {
        const char* name;
        std::optional<std::string> cert_text, key_text;  // absent: no file
        std::string want;                                // start of the first line
    };
    const Case cases[] = {
        {"missing certificate file", std::nullopt, good.key,
         "cannot read the certificate file " + cert.string() + ": No such file or directory"},
        {"mismatched key", good.cert, other.key, "the certificate and private key do not match: "},
        {"only a key in the certificate file", good.key, good.key,
         cert.string() + " contains no certificate"},
        {"missing key file", good.cert, std::nullopt,
         key.string() + " is not a valid PEM private key: No such file or directory"},
        {"bad PEM", "-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n", good.key,
         cert.string() + " is not a valid PEM certificate chain: "},
    };
    for (const auto& c : cases) {
        // Both files go first, so that an absent text really means a missing file and not the one
        // written for the case before.
        fs::remove(cert);
        fs::remove(key);
        if (c.cert_text)
            pt_test::write_file(cert, *c.cert_text);
        if (c.key_text)
            pt_test::write_file(key, *c.key_text);
        Process p(kExe, args());
        EXPECT_EQ(p.wait_exit(), 1) << c.name;
        // Only the start and the end are fixed; the reason in between can come from the system or
        // the TLS library.
        EXPECT_TRUE(p.err().starts_with(head + c.want)) << c.name << ": " << p.err();
        EXPECT_TRUE(p.err().ends_with(folder_line)) << c.name << ": " << p.err();
    }

    pt_test::write_file(cert, good.cert);
    pt_test::write_file(key, good.key);
    // The server's own endpoint does not trust the test CA: it waits its
    // 10 s for a home relay, starts without one and says why.
    Process p(kExe, args());
    // The longer limit covers the 10 s wait for a home relay, which would use up half of the
    // default 20 s.
    ASSERT_TRUE(p.wait_out("Press Ctrl-C to stop.\n", 30s)) << p.out() << p.err();
    EXPECT_TRUE(
        p.wait_out("the directory cannot reach its own relay, so members in relay-only "
                   "mode cannot reach the directory: ",
                   10s))
        << p.out();
    const auto banner = banner_of(p.out());
    EXPECT_EQ(relay_url_of(banner), public_url);
    // One less than the 8 lines of the plain HTTP relay.
    EXPECT_EQ(banner.size(), 7u) << "no plain-HTTP note with TLS: " << p.out();
    EXPECT_TRUE(tls_handshake(port, "+VERS-TLS1.3", ca.pem()));
    EXPECT_TRUE(tls_handshake(port, "+VERS-TLS1.2", ca.pem()));
    // Means a refused version and not a dead port, since the two handshakes above went through.
    EXPECT_FALSE(tls_handshake(port, "+VERS-TLS1.1", ca.pem()));
    run_async<int>([&]() -> asio::awaitable<int> {
        pt_net::EndpointConfig c;
        c.alpns = {"plumtrove-dir/1"};
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.relays = {public_url};
        c.relay_only = true;
        c.relay_tls.extra_ca_pem = ca.pem();
        auto ep = pt_net::Endpoint::bind(std::move(c)).value();
        // The endpoint's key is on no list; it gets online because the server runs with
        // --relay-open.
        EXPECT_TRUE(co_await ep.wait_online(10000ms)) << "a member trusting the CA homes there";
        co_await ep.close();
        co_return 0;
    });
    EXPECT_TRUE(stop_with(p, SIGINT)) << p.err();
}

}  // namespace
