// pt-node-harness: one node in a process of its own, for tests that need a
// process (logging is process-wide; a node killed with SIGKILL).
//
//   pt-node-harness --data-dir DIR [--churn] [--linger-ms N]
//
// Prints "ready" once the snapshot's Identity has arrived and "stopped"
// after Event::Stopped; a failed start prints "start failed: {error}" and
// exits with status 1. Reads standard input: the line "shutdown", or its
// end, sends Command::Shutdown.
//
// --churn keeps changing saved contacts and saving the state back to back,
// from the start until the process exits, so that a kill or a shutdown
// lands in the middle of saves. --linger-ms keeps the process (and the
// churn) running that long after "stopped".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "core/core.hpp"
#include "core/net_settings.hpp"
#include "node.hpp"
#include "task.hpp"
#include "time.hpp"

namespace {

using pt_node::core::Core;

void say(const std::string& line) {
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
        pt_node::core::remember_addrs(*core, peers[n % peers.size()], {addr});
        auto save = [core] { core->save(); };
        (void)co_await pt_rt::spawn_blocking(std::move(save));
    }
}

boost::asio::awaitable<void> run(std::string data_dir, bool with_churn, int linger_ms,
                                 std::shared_ptr<std::atomic<bool>> done, int* status) {
    pt_node::NodeConfig config{.data_dir = data_dir};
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
    const auto ex = co_await boost::asio::this_coro::executor;
    if (with_churn)
        pt_rt::spawn_detached(ex, churn(core, done));

    // Standard input on a thread of its own: a blocking read.
    std::thread([commands]() mutable {
        std::string line;
        while (std::getline(std::cin, line) && line != "shutdown") {
        }
        (void)commands.send(pt_node::api::Command::Shutdown{});
    }).detach();
    commands = {};

    bool ready = false;
    while (auto e = co_await events.recv()) {
        if (!ready && e->is<pt_node::api::Event::Identity>()) {
            ready = true;
            say("ready");
        }
        if (e->is<pt_node::api::Event::Stopped>()) {
            if (core->log)
                core->log->flush();
            say("stopped");
            break;
        }
    }
    co_await pt_rt::sleep(std::chrono::milliseconds(linger_ms));
    done->store(true);
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    bool with_churn = false;
    int linger_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc)
            data_dir = argv[++i];
        else if (a == "--churn")
            with_churn = true;
        else if (a == "--linger-ms" && i + 1 < argc)
            linger_ms = std::atoi(argv[++i]);
        else {
            std::cerr << "usage: pt-node-harness --data-dir DIR [--churn] [--linger-ms N]\n";
            return 2;
        }
    }
    if (data_dir.empty()) {
        std::cerr << "--data-dir is required\n";
        return 2;
    }
    boost::asio::io_context io;
    auto done = std::make_shared<std::atomic<bool>>(false);
    int status = 0;
    boost::asio::co_spawn(io, run(data_dir, with_churn, linger_ms, done, &status),
                          boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    while (!done->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The node's detached tasks may still wait on things that never come:
    // leave without joining them.
    std::cout.flush();
    std::_Exit(status);
}
