// pt-node-harness: one node as a process of its own, started by the node's
// own start-up, for tests that need a process: a peer stopped or killed
// (SIGSTOP, SIGKILL), the process-wide log. It opens (or creates) a data
// folder, runs LAN-only on 127.0.0.1 and prints, as lines on stdout:
//
//     {"key":"<64 hex>","port":<udp port>}      once, when it is reachable
//     <one Event as JSON per line>              every event the node emits
//
// Every other line on stdin is one Command in its JSON form (api_json.hpp)
// and is sent to the node; a line that is not one prints "bad command:
// {error}". The line "shutdown" on stdin, or the end of stdin, sends
// Command::Shutdown; the process ends after Event::Stopped. A failed start prints
// "start failed: {error}" and exits with status 1.
//
//     pt-node-harness [--data-dir DIR] [--nick NAME] [--churn] [--linger-ms N]
//
// Without --data-dir the node gets a new temporary folder, removed at the
// end. --churn keeps changing saved contacts and saving the state back to
// back until the process ends, so that a kill or a shutdown lands in the
// middle of saves. --linger-ms keeps the process (and the churn) running
// that long after Stopped.
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_json.hpp"
#include "blocking.hpp"
#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "node/node.hpp"
#include "task.hpp"
#include "test_files.hpp"
#include "time.hpp"

namespace {

namespace fs = std::filesystem;
using pt_node::core::Core;

std::mutex out_mu;
void say(const std::string& line) {
    std::lock_guard g(out_mu);
    std::cout << line << std::endl;
}

boost::asio::awaitable<void> churn(std::shared_ptr<Core> core,
                                   std::shared_ptr<std::atomic<bool>> done) {
    std::vector<pt_node::api::PeerKey> peers;
    for (std::uint8_t i = 1; i <= 16; ++i) {
        pt_proto::sign::Seed seed{};
        seed.fill(i);
        peers.push_back(pt_proto::sign::SecretKey::from_seed(seed).public_key());
    }
    for (std::uint64_t n = 0; !done->load(); ++n) {
        const std::string addr = "127.0.0.1:" + std::to_string(1024 + n % 60000);
        pt_node::conn::remember_addrs(*core, peers[n % peers.size()], {addr});
        auto save = [core] { core->save(); };
        (void)co_await pt_rt::spawn_blocking(std::move(save));
    }
}

struct Options {
    fs::path data_dir;
    std::optional<std::string> nick;
    bool churn = false;
    int linger_ms = 0;
};

boost::asio::awaitable<void> run(Options o, std::shared_ptr<std::atomic<bool>> done, int* status) {
    pt_node::NodeConfig config{.data_dir = o.data_dir, .nick = o.nick, .offline = true};
    pt_node::StartSeams seams{.bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    auto started =
        co_await pt_node::start_for_test(std::move(config), std::nullopt, false, std::move(seams));
    if (!started) {
        say("start failed: " + started.error().full());
        *status = 1;
        done->store(true);
        co_return;
    }
    auto core = started->core;
    auto commands = std::move(started->channels.commands);
    auto events = std::move(started->channels.events);
    const auto bound = core->endpoint.bound_sockets();
    say("{\"key\":\"" + core->public_key.hex() +
        "\",\"port\":" + std::to_string(bound.empty() ? 0 : bound.front().port()) + "}");
    const auto ex = co_await boost::asio::this_coro::executor;
    if (o.churn)
        pt_rt::spawn_detached(ex, churn(core, done));

    // Standard input on a thread of its own: a blocking read.
    std::thread([commands]() mutable {
        std::string line;
        while (std::getline(std::cin, line) && line != "shutdown") {
            if (line.empty())
                continue;
            auto cmd = pt_node::api::command_from_json(line);
            if (cmd)
                (void)commands.send(std::move(*cmd));
            else
                say("bad command: " + cmd.error().message());
        }
        (void)commands.send(pt_node::api::Command::Shutdown{});
    }).detach();
    commands = {};

    while (auto e = co_await events.recv()) {
        const bool last = e->is<pt_node::api::Event::Stopped>();
        if (last && core->log)
            core->log->flush();
        say(pt_node::api::to_json(*e));
        if (last)
            break;
    }
    co_await pt_rt::sleep(std::chrono::milliseconds(o.linger_ms));
    done->store(true);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc)
            o.data_dir = argv[++i];
        else if (a == "--nick" && i + 1 < argc)
            o.nick = argv[++i];
        else if (a == "--churn")
            o.churn = true;
        else if (a == "--linger-ms" && i + 1 < argc)
            o.linger_ms = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: pt-node-harness [--data-dir DIR] [--nick NAME] [--churn] "
                         "[--linger-ms N]\n";
            return 2;
        }
    }
    std::optional<pt_test::TempDir> made;
    if (o.data_dir.empty()) {
        try {
            made.emplace("pt_harness_");
        } catch (const std::runtime_error&) {
            return 2;
        }
        o.data_dir = made->path() / "data";
        if (!o.nick)
            o.nick = "harness";
    }
    boost::asio::io_context io;
    auto done = std::make_shared<std::atomic<bool>>(false);
    int status = 0;
    boost::asio::co_spawn(io, run(o, done, &status), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    while (!done->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    made.reset();  // std::_Exit below runs no destructors
    // The node's detached tasks may still wait on things that never come:
    // leave without joining them.
    std::cout.flush();
    std::_Exit(status);
}
