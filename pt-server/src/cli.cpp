/*
 * Turns the command line into settings, prepares logging and the data folder path, and starts the
 * server. parse reads the arguments from left to right with the help of an option table, and apply
 * converts each value and stores it in its field. main_body then acts on the outcome: help and
 * version print and end, errors go to standard error with an exit code, and anything else becomes
 * a server configuration that is handed to serve. Stop signals are blocked before logging starts,
 * and the relay settings are worked out before the configuration is built.
 */
#include "cli.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dispatch.hpp"
#include "format.hpp"
#include "relay.hpp"
#include "service.hpp"
#include "stop_signal.hpp"

namespace pt_server::cli {

namespace {

// Printed as it stands. The defaults named here are plain text, so they must be kept in step with
// the code, such as the 50000 records set in main_body.
constexpr std::string_view kHelp =
    R"HELP(pt-server - the Plumtrove room directory, and optionally your group's own relay

The directory is a noticeboard of room names: it never carries chat or files. The relay forwards ALREADY END-TO-END
ENCRYPTED packets for members whose networks cannot connect directly; it cannot read them, and it admits nobody to a room.

USAGE:
    pt-server [OPTIONS]

DIRECTORY OPTIONS:
    --data-dir <path>       Where the server keeps its key and records (default: server-data next to the program)
    --port <udp-port>       UDP port, kept in the data folder so the pts1: code stays the same (default: random at first)
    --offline               Same-network only: no relays, no internet discovery
    --no-discovery          Do not ask the relay which public address this server has (address discovery)
    --max-records <n>       Most room names to hold (default 50000)

RELAY OPTIONS (give --relay-http, or --relay-cert and --relay-key, to turn the relay on):
    --relay-http <addr>     Plain HTTP listen address, e.g. 0.0.0.0:80 (optional with TLS: binds 127.0.0.1:0 if omitted)
    --relay-cert <pem>      TLS certificate chain (PEM; e.g. from certbot). Re-read when it changes: no restart on renewal
    --relay-key <pem>       TLS private key (PEM)
    --relay-https <addr>    HTTPS listen address (default 0.0.0.0:443; needs --relay-cert/--relay-key)
    --relay-quic <addr>     QUIC address-discovery listen address (default 0.0.0.0:7842 with TLS). This is what lets
                            members hole-punch DIRECT connections; without it everything crosses your relay
    --relay-public-url <u>  The address members must use, e.g. https://relay.example.com (required with TLS)
    --relay-allow-file <p>  Keys that may use the relay, one per line (default: relay-allowed-keys.txt in the data
                            folder). Re-read when it changes. An empty file (or missing at startup) admits NOBODY.
    --relay-open            Let ANYONE who knows the address use the relay (you pay for their bandwidth)
    --relay-max-clients <n> Most simultaneous clients (default 200)
    --relay-rate-kib <n>    Per-client receive limit in KiB/s (default 2048)

    -h, --help              Show this help
    -V, --version           Show version

Give the printed pts1: code to your friends: in Plumtrove they type  /server pts1:...  once.
Keep the data folder safe: it holds the server's identity. Losing it means every client needs a new code.
A relay on plain HTTP (no certificate) works, but is for a LAN or behind your own TLS proxy: it cannot help members
hole-punch, so ALL their traffic crosses your machine.
)HELP";

// Decimal digits with one optional leading "+", within `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
    // One sign is removed, so "+5" is 5, while "++5" fails in the loop and "+" alone is refused as
    // empty. Leading zeros are accepted.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot overflow or pass max. With max 65535 and v = 6553,
        // the digit 5 gives a bound of 6553 and passes, while 6 gives 6552 and is refused. max
        // must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Says how a value is read. Path and Addr are shared by several options, so for these apply also
// needs the option's name to choose the field.
enum class Kind { Path, Text, Addr, Port, Records, Clients, RateKib };

struct ValueOption {
    std::string_view name;
    Kind kind;
};

// Options that take a value; parse handles the plain switches itself. A new Path or Addr option
// also needs its own branch in apply, because the last else there takes every name not listed
// before it.
constexpr ValueOption kValueOptions[] = {
    {"--data-dir", Kind::Path},
    {"--port", Kind::Port},
    {"--max-records", Kind::Records},
    {"--relay-http", Kind::Addr},
    {"--relay-cert", Kind::Path},
    {"--relay-key", Kind::Path},
    {"--relay-https", Kind::Addr},
    {"--relay-quic", Kind::Addr},
    {"--relay-public-url", Kind::Text},
    {"--relay-allow-file", Kind::Path},
    {"--relay-max-clients", Kind::Clients},
    {"--relay-rate-kib", Kind::RateKib},
};

// For error messages that quote an argument which failed the UTF-8 test.
std::string quote_lossy(std::string_view s) {
    return pt_log::utf8_lossy(s);
}

// Applies one option's value to its field, or gives the error text.
std::optional<std::string> apply(Args& a, std::string_view name, Kind kind, std::string_view v) {
    switch (kind) {
        case Kind::Path: {
            std::filesystem::path p{std::string(v)};
            if (name == "--data-dir")
                a.data_dir = p;
            else if (name == "--relay-cert")
                a.relay_cert = p;
            else if (name == "--relay-key")
                a.relay_key = p;
            else
                a.relay_allow_file = p;
            // An empty result means success here; a string is the error text.
            return std::nullopt;
        }
        case Kind::Text:
            a.relay_public_url = std::string(v);
            return std::nullopt;
        case Kind::Addr: {
            auto addr = SocketAddr::parse(v);
            if (!addr)
                return std::string(name) + " needs an address like 0.0.0.0:80 (got \"" +
                       std::string(v) + "\")";
            if (name == "--relay-http")
                a.relay_http = addr;
            else if (name == "--relay-https")
                a.relay_https = addr;
            else
                a.relay_quic = addr;
            return std::nullopt;
        }
        case Kind::Port: {
            auto n = parse_number(v, 65535);
            if (!n)
                return "--port needs a number from 1 to 65535";
            // 0 means no fixed port, and it also clears a port set by an earlier --port.
            if (*n == 0)
                a.port.reset();
            else
                a.port = static_cast<std::uint16_t>(*n);
            return std::nullopt;
        }
        case Kind::Records:
        case Kind::Clients: {
            // 0 is refused along with text that is not a number, since a limit of 0 would admit
            // nothing.
            auto n = parse_number(v, std::numeric_limits<std::uint64_t>::max());
            if (!n || *n == 0)
                return std::string(name) + " needs a positive number";
            (kind == Kind::Records ? a.max_records : a.relay_max_clients) = *n;
            return std::nullopt;
        }
        case Kind::RateKib: {
            // Bounded to 32 bits, so the cast below cannot cut off a larger number.
            auto n = parse_number(v, std::numeric_limits<std::uint32_t>::max());
            if (!n || *n == 0)
                return "--relay-rate-kib needs a positive number";
            a.relay_rate_kib = static_cast<std::uint32_t>(*n);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A write may take only part of the text, so it goes on with the rest until all is out. An
// interrupted call is repeated; on any other error the rest is dropped, as there is nowhere left
// to report it.
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr a;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // A colon and something after the bracket are needed. In "[::1]:80" the bracket closes at
        // index 4, so the host is "::1" and the port starts at index 6; "[::1]" ends too early and
        // is refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        a.v6 = true;
    } else {
        // Splits at the last colon. An IPv6 address without brackets, such as "::1:80", leaves the
        // host "::1", which then fails as IPv4.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // parse_number would accept a leading "+", which has no place in an address, so it is refused
    // here. Port 0 is allowed and leaves the choice to the system when the address is bound.
    if (port.empty() || port.size() > 5 || port.front() == '+')
        return std::nullopt;
    auto p = parse_number(port, 65535);
    if (!p)
        return std::nullopt;
    a.port = static_cast<std::uint16_t>(*p);
    // inet_pton needs a terminated string, and a string_view into the middle of the text is not
    // one.
    const std::string h(host);
    // Refuses an IPv6 zone such as "fe80::1%eth0", as the result has no field set for it.
    if (h.find('%') != std::string::npos)
        return std::nullopt;
    // Writes 16 bytes of ip for IPv6 but only the first 4 for IPv4, which is why the other methods
    // look at v6 before reading ip. It returns 1 only for a valid address.
    if (inet_pton(a.v6 ? AF_INET6 : AF_INET, h.c_str(), a.ip.data()) != 1)
        return std::nullopt;
    return a;
}

// Leaves v6 at its default, just as parse does for an address without brackets.
SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                          std::uint16_t port) {
    SocketAddr s;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
}

bool SocketAddr::is_unspecified() const {
    const std::size_t n = v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (ip[i] != 0)
            return false;
    return true;
}

// The buffer is sized for the longest IPv6 text, so it also holds IPv4. As it starts zeroed, a
// failed conversion gives an empty string.
std::string SocketAddr::ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    return buf;
}

// The brackets around IPv6 keep the port apart from the address, so parse can read the text back.
std::string SocketAddr::to_string() const {
    const std::string p = std::to_string(port);
    std::string out;
    if (v6)
        out += '[';
    out += ip_string();
    if (v6)
        out += ']';
    out += ':';
    out += p;
    return out;
}

// The first argument that settles the outcome wins: "--help --bogus" shows the help, while
// "--bogus --help" is an error. When an option is repeated, the later value replaces the earlier
// one.
ParseOutcome parse(std::span<const std::string_view> args) {
    Args a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help")
            return ShowHelp{};
        // Returns at once with whatever was set so far; main_body looks at version before it uses
        // any other field.
        if (arg == "-V" || arg == "--version") {
            a.version = true;
            return a;
        }
        if (!pt_log::is_valid_utf8(arg))
            return ParseError{"argument is not valid UTF-8: " + quote_lossy(arg)};
        if (arg == "--offline") {
            a.offline = true;
            continue;
        }
        if (arg == "--no-discovery") {
            a.no_discovery = true;
            continue;
        }
        if (arg == "--relay-open") {
            a.relay_open = true;
            continue;
        }
        const ValueOption* opt = nullptr;
        for (const auto& o : kValueOptions)
            if (o.name == arg)
                opt = &o;
        if (!opt)
            return ParseError{"unknown option " + std::string(arg)};
        // A next argument that starts with "--" counts as a forgotten value, so "--data-dir
        // --offline" is an error and does not create a folder named --offline. A value with a
        // single dash is accepted.
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--"))
            return ParseError{std::string(opt->name) + " needs a value"};
        // Steps over the value, so the loop does not read it as an option.
        const std::string_view value = args[++i];
        if (!pt_log::is_valid_utf8(value))
            return ParseError{"argument is not valid UTF-8: " + quote_lossy(value)};
        if (auto e = apply(a, opt->name, opt->kind, value))
            return ParseError{std::move(*e)};
    }
    return a;
}

std::string_view help_text() {
    return kHelp;
}

// Follows the link that Linux keeps to the running program, so the folder does not depend on the
// directory the server was started from.
pt_base::Result<std::filesystem::path> default_data_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return pt_base::fail("cannot find the program folder: " + ec.message());
    if (!exe.has_parent_path())
        return std::filesystem::path("server-data");
    return exe.parent_path() / "server-data";
}

// An unset or unreadable filter falls back to the default without an error, so a typo in the
// environment does not stop the server.
std::string log_filter_for(const char* env_value) {
    if (env_value && pt_log::Filter::parse(env_value))
        return env_value;
    return std::string(kDefaultLogFilter);
}

void setup_logging() {
    auto filter = pt_log::Filter::parse(log_filter_for(std::getenv("PT_SERVER_LOG")));
    std::vector<pt_log::Sink> sinks;
    sinks.push_back({.format = pt_log::Format::Text,
                     .only_target = "",
                     .writer = std::make_shared<pt_log::BackgroundWriter>(
                         std::make_unique<pt_log::FdOutput>(STDOUT_FILENO))});
    // The filter is dereferenced without a test: log_filter_for returns either text that has
    // already parsed or the default, so kDefaultLogFilter must itself be a valid filter.
    pt_log::install(std::make_shared<pt_log::Dispatch>(std::move(*filter), std::move(sinks)));
}

// Exit code 2 stands for wrong options. Failures while preparing files or folders in main_body
// return 1 instead.
int bad(std::string_view message) {
    write_all(STDERR_FILENO, "pt-server: " + std::string(message) + "\n");
    return 2;
}

// The views in args point into argv, so no argument text is copied here. Index 0, the program
// name, is skipped.
int main_body(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    ParseOutcome out = parse(args);
    if (auto* e = std::get_if<ParseError>(&out)) {
        write_all(STDERR_FILENO,
                  "pt-server: " + e->message + "\n\n" + std::string(help_text()) + "\n");
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(out)) {
        write_all(STDOUT_FILENO, help_text());
        return 0;
    }
    const Args& a = std::get<Args>(out);
    // Help and version end before signals, logging and the data folder are touched, so they work
    // even where the server could not start.
    if (a.version) {
        write_all(STDOUT_FILENO, kVersionLine);
        write_all(STDOUT_FILENO, "\n");
        return 0;
    }
    // Before the log writer's thread starts: every thread inherits the mask.
    const bool signals_blocked = block_stop_signals();
    setup_logging();
    std::filesystem::path data_dir;
    if (a.data_dir) {
        data_dir = *a.data_dir;
    } else {
        auto d = default_data_dir();
        if (!d) {
            write_all(STDERR_FILENO, "pt-server: " + d.error().message() + "\n");
            return 1;
        }
        data_dir = *d;
    }
    // Two layers: an error means the relay options do not fit together, while an empty value
    // inside means that no relay was asked for.
    auto relay = relay::relay_options(a, data_dir);
    if (!relay)
        return bad(relay.error());
    // Prepared before serve runs, and only if the relay uses an allow file. If it cannot be
    // written, startup ends here with code 1.
    if (*relay && (*relay)->access.allow_file) {
        if (auto w = relay::write_starter_allow_file(*(*relay)->access.allow_file); !w) {
            write_all(STDERR_FILENO, "pt-server: " + w.error().message() + "\n");
            return 1;
        }
    }
    server::ServerConfig cfg;
    BannerFacts facts;
    if (*relay) {
        // These facts are copied out first because the options are moved into cfg two lines
        // further down, after which they must not be read.
        facts.allow_file = (*relay)->access.allow_file;
        facts.plain_http = !(*relay)->tls.has_value();
        cfg.relay = std::make_shared<relay::RelayOptions>(std::move(**relay));
    }
    cfg.data_dir = data_dir;
    cfg.max_records = a.max_records.value_or(50'000);
    cfg.port = a.port;
    cfg.offline = a.offline;
    cfg.no_discovery = a.no_discovery;
    // signals_blocked is passed on so that serve knows whether the blocking worked. Its return
    // value becomes the result of main_body.
    return serve(std::move(cfg), facts, signals_blocked);
}

}  // namespace pt_server::cli
