// A peer that is a process of its own (pt-node-harness), stopped with
// SIGSTOP: acknowledged sends to it time out and leave the connection.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "msg.hpp"
#include "test_net.hpp"
#include "test_process.hpp"
#include "wire.hpp"

extern char** environ;

namespace pt_node::conn {
using namespace core;

namespace {

using namespace std::chrono_literals;
using testing::TestNet;

// The harness with pipes on its stdin and stdout; ends it on destruction.
struct HarnessProcess {
    pid_t pid = -1;
    int in = -1;          // its stdin (write end)
    FILE* out = nullptr;  // its stdout
    PeerKey key;
    std::uint16_t port = 0;

    bool start() {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        posix_spawn_file_actions_addclose(&fa, to[1]);
        posix_spawn_file_actions_addclose(&fa, from[0]);
        char* argv[] = {const_cast<char*>(PT_NODE_HARNESS), nullptr};
        const int rc = posix_spawn(&pid, PT_NODE_HARNESS, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(to[0]);
        close(from[1]);
        if (rc != 0)
            return false;
        in = to[1];
        out = fdopen(from[0], "r");
        char line[512];
        if (!fgets(line, sizeof line, out))
            return false;
        char hex[65] = {};
        unsigned p = 0;
        if (std::sscanf(line, "{\"key\":\"%64[0-9a-f]\",\"port\":%u}", hex, &p) != 2)
            return false;
        for (int i = 0; i < 32; ++i)
            key.bytes[i] =
                static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
        port = static_cast<std::uint16_t>(p);
        return true;
    }
    ~HarnessProcess() {
        if (pid <= 0)
            return;
        kill(pid, SIGCONT);
        close(in);  // its stdin ends: it stops
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (out)
            fclose(out);
    }
};

TEST(Process, AckedSendToAStoppedPeerTimesOutAndKeepsTheConnection) {
    HarnessProcess peer;
    ASSERT_TRUE(peer.start());
    TestNet net({.real_clock = true});
    auto& ann = net.add("ann");
    (*ann.core->conn.addr_hints.lock())[peer.key] = {
        pt_net::SocketAddr::v4({127, 0, 0, 1}, peer.port)};
    auto hello = *pt_proto::msg::to_body(pt_proto::msg::Hello{});
    const auto kind = static_cast<std::uint16_t>(pt_proto::FrameKind::Hello);
    // While it runs, the peer's transport acknowledges (a stranger's first
    // Hello is read and ignored).
    auto ok = ann.run(send_uni_acked(ann.core, peer.key, kind, hello, 20s));
    ASSERT_TRUE(ok) << ok.error().message();
    kill(peer.pid, SIGSTOP);
    // The signal takes effect asynchronously: the state in /proc tells.
    ASSERT_TRUE(pt_rt::testing::wait_for([&] { return pt_test::process_state(peer.pid) == 'T'; },
                                         "the peer stopped"));
    auto r = ann.run(send_uni_acked(ann.core, peer.key, kind, hello, 4s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not acknowledged within 4s");
    EXPECT_TRUE(live_conn(*ann.core, peer.key).has_value());
    kill(peer.pid, SIGCONT);
}

}  // namespace
}  // namespace pt_node::conn
