// pt-node-harness: one node as a process of its own, for tests that stop or
// kill a peer (SIGSTOP, SIGKILL). It opens (or creates) a data folder,
// serves connections on 127.0.0.1 and prints, as JSON lines on stdout:
//
//     {"key":"<64 hex>","port":<udp port>}      once, when it is reachable
//     <one Event as JSON per line>              every event the node emits
//
// It runs until its standard input ends. Commands on stdin come with the
// node's command loop.
//
//     pt-node-harness [--data-dir DIR] [--nick NAME]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api_json.hpp"
#include "test_net.hpp"

int main(int argc, char** argv) {
    pt_node::testing::CoreFixture::Options o;
    std::string nick = "harness";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--data-dir")
            o.data_dir = argv[i + 1];
        else if (flag == "--nick")
            nick = argv[i + 1];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    pt_node::testing::TestNet net({.real_clock = true});
    auto& node = net.add(nick, o);
    std::cout << "{\"key\":\"" << node.key.hex() << "\",\"port\":" << node.addr().port()
              << "}" << std::endl;
    std::atomic<bool> done{false};
    std::thread out([&] {
        while (!done.load()) {
            while (auto e = node.fixture->events.try_recv())
                std::cout << pt_node::api::to_json(*e) << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    done = true;
    out.join();
    net.stop(node);
    return 0;
}
