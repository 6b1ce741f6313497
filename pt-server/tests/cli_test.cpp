/*
 * Checks the command line on two levels. The Parse, Help and Logging tests call the functions
 * directly, with error_of turning the outcome of parse into a string that a table can compare. The
 * Program tests start the built program through run_program and look at its exit code, its output
 * and the files it leaves. StarterAllowFile lets TakenPort hold a port so that the program ends by
 * itself instead of going on to serve.
 */
#include "cli.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_files.hpp"
#include "unique_fd.hpp"

namespace pt_server::cli {
namespace {

ParseOutcome run(std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    return parse(v);
}

// "<args>" stands for arguments that were accepted, so a refusal case that parse lets through
// shows up as a mismatch.
std::string error_of(const ParseOutcome& o) {
    if (auto* e = std::get_if<ParseError>(&o))
        return e->message;
    return std::holds_alternative<ShowHelp>(o) ? "<help>" : "<args>";
}

TEST(Parse, Refusals) {
    const std::string port = "--port needs a number from 1 to 65535";
    struct Case {
        std::vector<std::string_view> args;
        std::string want;
    };
    // Arguments are read from left to right and the first one that decides ends the reading:
    // `--bogus -h` is refused, while `-h --bogus` gives help. The two largest numbers are 2^64 and
    // 2^32, each one above what the Values test accepts. `-1` is taken as a value and fails as a
    // number, but `--offline` after --port counts as a missing value. The byte ff is shown as
    // U+FFFD, which is ef bf bd in UTF-8.
    const Case cases[] = {
        {{"--port", "65536"}, port},
        {{"--port", "-1"}, port},
        {{"--port", "8o"}, port},
        {{"--port", "++80"}, port},
        {{"--port", " 80"}, port},
        {{"--port", ""}, "--port needs a value"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "--offline"}, "--port needs a value"},
        {{"--max-records", "0"}, "--max-records needs a positive number"},
        {{"--max-records", "18446744073709551616"}, "--max-records needs a positive number"},
        {{"--relay-max-clients", "0"}, "--relay-max-clients needs a positive number"},
        {{"--relay-rate-kib", "4294967296"}, "--relay-rate-kib needs a positive number"},
        {{"--relay-http", "localhost:80"},
         "--relay-http needs an address like 0.0.0.0:80 (got \"localhost:80\")"},
        {{"--relay-quic", "::1:80"},
         "--relay-quic needs an address like 0.0.0.0:80 (got \"::1:80\")"},
        {{"--relay-https", "1.2.3.4"},
         "--relay-https needs an address like 0.0.0.0:80 (got \"1.2.3.4\")"},
        {{"--port=80"}, "unknown option --port=80"},
        {{"serve"}, "unknown option serve"},
        {{"-v"}, "unknown option -v"},
        {{"-"}, "unknown option -"},
        {{"--"}, "unknown option --"},
        {{"--data"}, "unknown option --data"},
        {{"--bogus", "-h"}, "unknown option --bogus"},
        {{"--port", "x", "--version"}, port},
        {{"-h", "--bogus"}, "<help>"},
        {{"--help"}, "<help>"},
        {{"\xff"}, "argument is not valid UTF-8: \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        EXPECT_EQ(error_of(o), c.want) << c.args.front();
    }
}

TEST(Parse, Values) {
    auto o = run({});
    ASSERT_TRUE(std::holds_alternative<Args>(o));
    const Args& none = std::get<Args>(o);
    EXPECT_FALSE(none.data_dir || none.port || none.max_records || none.relay_http ||
                 none.version || none.offline);

    // Zero is not refused but leaves the port as if the option were absent.
    o = run({"--port", "0"});
    EXPECT_FALSE(std::get<Args>(o).port);
    o = run({"--port", "+80"});
    EXPECT_EQ(std::get<Args>(o).port, 80);
    // The last of a repeated option wins, and leading zeros do not make the number octal.
    o = run({"--port", "80", "--port", "0081"});
    EXPECT_EQ(std::get<Args>(o).port, 81);
    // A value may begin with a single dash, and a flag may be repeated.
    o = run({"--data-dir", "-x", "--offline", "--offline", "--no-discovery"});
    EXPECT_EQ(std::get<Args>(o).data_dir, std::filesystem::path("-x"));
    EXPECT_TRUE(std::get<Args>(o).offline);
    EXPECT_TRUE(std::get<Args>(o).no_discovery);
    o = run({"--max-records", "18446744073709551615", "--relay-rate-kib", "4294967295"});
    EXPECT_EQ(std::get<Args>(o).max_records, UINT64_MAX);
    EXPECT_EQ(std::get<Args>(o).relay_rate_kib, UINT32_MAX);
    o = run({"--relay-http", "[::]:80", "--relay-https", "192.168.1.5:3340"});
    EXPECT_EQ(std::get<Args>(o).relay_http->to_string(), "[::]:80");
    EXPECT_TRUE(std::get<Args>(o).relay_http->is_unspecified());
    EXPECT_EQ(std::get<Args>(o).relay_https->to_string(), "192.168.1.5:3340");
    // `-V` ends the reading, so `--bogus` is not refused, yet the `--offline` before it is kept.
    o = run({"--offline", "-V", "--bogus"});
    EXPECT_TRUE(std::get<Args>(o).version);
    EXPECT_TRUE(std::get<Args>(o).offline);
}

TEST(Help, MatchesGoldenFileAndLayout) {
    std::ifstream f(PT_TESTDATA_DIR "/help.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(help_text(), ss.str());
    std::string_view h = help_text();
    // The loop below needs the final newline: without it find would give npos, nl + 1 would wrap
    // to 0 and the loop would start over for ever. Hence ASSERT, which leaves the test.
    ASSERT_TRUE(h.ends_with("\n") && !h.ends_with("\n\n"));
    int lines = 0;
    for (std::size_t pos = 0; pos < h.size(); ++lines) {
        auto nl = h.find('\n', pos);
        std::string_view line = h.substr(pos, nl - pos);
        // Option lines: descriptions start at column 29.
        if (line.starts_with("    -")) {
            // Index 28 is column 29. The size is tested first so that neither index runs past the
            // line.
            EXPECT_TRUE(line.size() > 28 && line[27] == ' ' && line[28] != ' ') << line;
        }
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 36);
}

TEST(Logging, FilterFromEnvironment) {
    EXPECT_EQ(log_filter_for(nullptr), kDefaultLogFilter);
    EXPECT_EQ(log_filter_for("debug,audit=off"), "debug,audit=off");
    EXPECT_EQ(log_filter_for("pt_server=loud"), kDefaultLogFilter);
}

struct Ran {
    int code;
    std::string out, err;
};

// Runs the real program with the arguments (shell-quoted by the caller).
Ran run_program(const std::string& args) {
    char out_path[] = "/tmp/pt-server-out-XXXXXX";
    char err_path[] = "/tmp/pt-server-err-XXXXXX";
    // mkstemp fills in the X's in place and creates the file; only the name is needed, so the
    // descriptor is closed at once.
    close(mkstemp(out_path));
    close(mkstemp(err_path));
    const std::string cmd = std::string(PT_SERVER_EXE) + " " + args + " >" + out_path + " 2>" +
                            err_path + " </dev/null";
    const int status = std::system(cmd.c_str());
    auto slurp = [](const char* p) {
        std::string text = pt_test::read_file(p);
        std::remove(p);
        return text;
    };
    // The code is -1 when the shell did not end by a normal exit, which no expected code equals.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path), slurp(err_path)};
}

TEST(Program, HelpVersionAndRefusals) {
    const std::string help(help_text());
    auto r = run_program("--help");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
    r = run_program("-V --bogus");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "pt-server 0.1.0 (protocol plumtrove-dir/1)\n");
    // The port error comes before --version is reached, so nothing is printed on standard output.
    r = run_program("--port 99999 --version");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pt-server: --port needs a number from 1 to 65535\n\n" + help + "\n");
    r = run_program("--relay-rate-kib 100");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "pt-server: relay options were given without enabling the relay (pass --relay-http "
              "or --relay-cert/--relay-key)\n");
}

// A listening socket on a loopback port, so that a relay asked to listen
// there fails to start: the program then ends right after the allow file.
struct TakenPort {
    pt_base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    TakenPort() {
        // The port in `a` starts as 0, so bind picks a free one and getsockname reads it back. If
        // a call fails, `port` stays 0 and the test stops at its ASSERT_NE.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd.get(), 1) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
};

TEST(Program, StarterAllowFile) {
    const pt_test::TempDir tmp("pt-server-dd-");
    const std::filesystem::path& dir = tmp.path();
    const auto data = dir / "new" / "data";
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    // Neither `new` nor `data` exists yet, so the program has to create both.
    auto r = run_program("--data-dir " + data.string() +
                         " --relay-http 127.0.0.1:" + std::to_string(taken.port));
    const auto allow = data / "relay-allowed-keys.txt";
    ASSERT_TRUE(std::filesystem::is_regular_file(allow)) << r.err;
    // 3 lines: 102 + 120 + 31 bytes with their line ends.
    EXPECT_EQ(std::filesystem::file_size(allow), 253u);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("pt-server: could not start: cannot start the relay: ")) << r.err;
    // An existing file is left alone.
    std::ofstream(allow) << "mine\n";
    // This start meets the same taken port. The 5 bytes are `mine` with its line end; the starter
    // text would give 253.
    run_program("--data-dir " + data.string() +
                " --relay-http 127.0.0.1:" + std::to_string(taken.port));
    EXPECT_EQ(std::filesystem::file_size(allow), 5u);
    // A file in the way of the folder: exit code 1 with the sentence.
    std::ofstream(dir / "blocker") << "x";
    // `blocker` is a plain file, so no folder can be made under it.
    r = run_program("--data-dir " + (dir / "blocker" / "d").string() +
                    " --relay-http 127.0.0.1:" + std::to_string(taken.port));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("pt-server: cannot create allow-file " +
                                  (dir / "blocker" / "d" / "relay-allowed-keys.txt").string() +
                                  ": "))
        << r.err;
}

}  // namespace
}  // namespace pt_server::cli
