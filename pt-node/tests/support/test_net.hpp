// TestNet: several real nodes in one process, talking real QUIC on
// loopback (127.0.0.1, ports of the system's choice). Each node is started
// by the node's own start-up (`start_for_test` with its seams) in its own
// temporary data folder, LAN-only, with its own executor threads: the
// command loop, the inbound acceptor and every background task run as in
// the program. All share one steady clock (a ManualClock unless the real
// clock is asked for), and each has its own wall clock and environment
// through its home (a CoreFixture made with `home_only`). Tests get
// white-box access to every Core and the node's command sender.
//
//     TestNet net;
//     auto& ann = net.add("ann");
//     auto& bob = net.add("bob");
//     net.make_roommates({&ann, &bob});     // one room, owned by ann
//     net.give_hints(ann, bob);             // ann can dial bob
//     auto conn = ann.run(conn::ensure_conn(ann.core, bob.key));
//     net.time.advance(5s);                 // the shared virtual clock, once idle
//     net.wait_event(bob, [](const api::Event& e) { ... });
//     net.run_until([&] { ... }, "bob's reply");   // moving the clock meanwhile
//
// `run` blocks the test thread until the coroutine is done on the node's own
// executor (failing the test after its limit). Waits poll in real time under
// a limit and, when they fail, say what they waited for and print every
// event recorded so far. The clock moves only through `time` (see
// virtual_time.hpp): when every node is idle, counting the events they emit
// and the datagrams their endpoints send and handle as work, and holding
// still while datagrams between them are in flight or unread.
//
// The node's log goes to one folder per test process (logging is
// process-wide: the first start sets it up).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "endpoint_testing.hpp"
#include "virtual_time.hpp"

namespace pt_node::testing {

class TestNet;

// One node of a TestNet.
class TestNode {
  public:
    std::string nick;
    core::PeerKey key;
    std::shared_ptr<core::Core> core;  // null while stopped
    // The node's folder, wall clock, environment and event receiver.
    std::unique_ptr<CoreFixture> fixture;
    // The node's command sender (closed while stopped).
    api::CommandTx commands;
    // Every event the node emitted that a wait has looked at, in order.
    std::vector<api::Event> events;

    // Runs `op` on this node's executor and waits for its value (at most
    // `limit`, then the test fails and the process ends).
    template <typename T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto fut = boost::asio::co_spawn(*io_, std::move(op), boost::asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready)
            hung();
        return fut.get();
    }
    // Starts `op` on this node's executor and leaves it running.
    void start(boost::asio::awaitable<void> op);
    boost::asio::any_io_executor executor() const { return io_->get_executor(); }
    // The node's bound loopback socket.
    pt_net::SocketAddr addr() const;
    // Moves newly emitted events into `events`.
    void collect();

  private:
    friend class TestNet;
    [[noreturn]] void hung();
    TestNet* net_ = nullptr;
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<void> guard_;  // keeps io_ running while idle
    std::vector<std::thread> threads_;
};

class TestNet {
  public:
    struct Options {
        bool real_clock = false;  // the system's steady clock instead of `clock`
        int threads_per_node = 2;
    };
    TestNet();
    explicit TestNet(Options options);
    ~TestNet();
    TestNet(const TestNet&) = delete;

    pt_rt::ManualClock clock;
    // Moves `clock` while the nodes are idle.
    pt_rt::testing::VirtualTime time;

    // A new node with this nick, LAN-only (no relays, no address lookup).
    // Of `options` the node's start reads `nick`, `env`, `wall_start` and
    // `download_override`; a start that fails fails the test.
    TestNode& add(std::string nick, CoreFixture::Options options = {});
    // One room owned by the first node with every other node a member; the
    // signed records go into every node's state (saved records and rebuilt
    // room state). Returns the room id.
    core::RoomId make_roommates(const std::vector<TestNode*>& nodes, std::string name = "room");
    // `from` learns `to`'s loopback address as a dialling hint and, as from
    // an address note, drops its hold-offs on dialling `to`.
    void give_hints(TestNode& from, TestNode& to);
    // Stops a node as the program does: Command::Shutdown, then its whole
    // shutdown up to Event::Stopped (the shared ManualClock is moved on in
    // 100 ms steps while the node waits on it, as for the goodbye wait);
    // then ends its threads and drops its Core. The data folder stays, and
    // holds everything the node had (the shutdown's final save).
    void stop(TestNode& node);
    // Starts a stopped node again on its data folder (a new port).
    void restart(TestNode& node);

    // Polls `cond` every few ms until it holds, without moving the clock;
    // fails the test with every recorded event after `limit` (real time).
    // Returns whether it held.
    bool wait_until(const std::function<bool()>& cond, const std::string& what,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                    const std::string& what) {
        return wait_until(cond, what, limit);
    }
    // Waits until `cond` holds, moving the clock to the next deadline (by
    // `drive.step` at most) whenever every node is idle.
    bool run_until(const std::function<bool()>& cond, const std::string& what,
                   pt_rt::testing::Drive drive = {});
    // Waits until `node` has emitted an event that `match` accepts (looking
    // at events not yet matched by an earlier wait_event); returns it.
    std::optional<api::Event> wait_event(
        TestNode& node, const std::function<bool(const api::Event&)>& match,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The first event of `node` not yet taken (by this or by wait_event)
    // that `match` accepts, taking it; nullopt when there is none yet.
    std::optional<api::Event> take_event(TestNode& node,
                                         const std::function<bool(const api::Event&)>& match);
    // Every recorded event of every node, one line each.
    std::string dump();
    // Counts the datagrams of an endpoint the test runs beside the nodes
    // (a scripted peer) as the nodes' own: the clock waits for them too.
    void watch(pt_net::Endpoint ep);

    const std::vector<std::unique_ptr<TestNode>>& nodes() const { return nodes_; }

  private:
    void boot(TestNode& node, CoreFixture::Options options);
    void teardown(TestNode& node, std::chrono::milliseconds grace);
    // Every event emitted so far, over every node (a sign of work for `time`).
    std::uint64_t events_seen();
    // Datagram bytes sent and handled over every endpoint of the test, those
    // of stopped nodes included.
    pt_net::DatagramBytes datagrams();
    // Whether datagrams sent between the test's endpoints are still on their
    // way or unread (see in_flight() in the source).
    std::size_t datagrams_in_flight();
    Options options_;
    std::vector<std::unique_ptr<TestNode>> nodes_;
    std::map<TestNode*, std::size_t> matched_;
    std::vector<std::unique_ptr<CoreFixture>> retired_;  // folders of restarted nodes
    std::mutex datagram_mu_;
    std::vector<pt_net::Endpoint> watched_;
    pt_net::DatagramBytes stopped_bytes_;  // of the endpoints of stopped nodes
    std::int64_t lost_ = 0;                // bytes taken as never to be handled
    std::uint64_t last_total_ = 0;
    std::chrono::steady_clock::time_point last_change_{};
};

}  // namespace pt_node::testing
