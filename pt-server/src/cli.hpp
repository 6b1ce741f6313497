// The front door of pt-server: the command line, the help and version texts,
// the logging set-up and the choice of the data folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace pt_server::cli {

// An IP address and a port, as the relay options take them (no host names).
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
    std::uint16_t port = 0;

    // "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
    static std::optional<SocketAddr> parse(std::string_view text);
    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                         std::uint16_t port);
    bool is_unspecified() const;
    // The address alone, without the port (IPv6 without brackets).
    std::string ip_string() const;
    std::string to_string() const;
    bool operator==(const SocketAddr&) const = default;
};

struct Args {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::uint16_t> port;  // absent for 0
    bool offline = false;
    bool no_discovery = false;
    std::optional<std::uint64_t> max_records;
    std::optional<SocketAddr> relay_http;
    std::optional<std::filesystem::path> relay_cert;
    std::optional<std::filesystem::path> relay_key;
    std::optional<SocketAddr> relay_https;
    std::optional<SocketAddr> relay_quic;
    std::optional<std::string> relay_public_url;
    std::optional<std::filesystem::path> relay_allow_file;
    bool relay_open = false;
    std::optional<std::uint64_t> relay_max_clients;
    std::optional<std::uint32_t> relay_rate_kib;
    bool version = false;
};

struct ShowHelp {};
struct ParseError {
    std::string message;
};
using ParseOutcome = std::variant<ParseError, ShowHelp, Args>;

// Parses the arguments after the program name; stops at the first error,
// at -h/--help and at -V/--version.
ParseOutcome parse(std::span<const std::string_view> args);

// The help text, 36 lines, ending with one line end.
std::string_view help_text();
inline constexpr std::string_view kVersionLine = "pt-server 0.1.0 (protocol plumtrove-dir/1)";

// "server-data" beside the running program file, or "cannot find the
// program folder: {}" with the system error.
pt_base::Result<std::filesystem::path> default_data_dir();

// Sends log events as text lines to standard output with the filter of
// PT_SERVER_LOG, or the default when it is unset or not a valid filter.
void setup_logging();
inline constexpr std::string_view kDefaultLogFilter = "error,pt_server=info,audit=info";
// The filter text in force for a PT_SERVER_LOG value (absent when unset).
std::string log_filter_for(const char* env_value);

// Writes "pt-server: {message}" and a line end to standard error; returns 2.
int bad(std::string_view message);

// The whole program: returns the process exit code.
int main_body(int argc, char** argv);

}  // namespace pt_server::cli
