#include "test_net.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "conn/conn_state.hpp"
#include "node/node.hpp"
#include "room_records.hpp"
#include "sign.hpp"
#include "store/store.hpp"
#include "task.hpp"

namespace pt_node::testing {

namespace asio = boost::asio;

void TestNode::start(asio::awaitable<void> op) {
    pt_rt::spawn_detached(io_->get_executor(), std::move(op));
}

pt_net::SocketAddr TestNode::addr() const {
    return core->endpoint.bound_sockets().at(0);
}

void TestNode::collect() {
    if (!fixture)
        return;
    while (auto e = fixture->events.try_recv())
        events.push_back(std::move(*e));
}

void TestNode::hung() {
    ADD_FAILURE() << "a coroutine on node " << nick << " did not finish in time\n"
                  << (net_ ? net_->dump() : std::string());
    std::_Exit(1);
}

TestNet::TestNet() : TestNet(Options{}) {}

TestNet::TestNet(Options options)
    : time(clock, {.activity =
                       [this] {
                           const auto d = datagrams();
                           return events_seen() + d.sent + d.handled;
                       },
                   .pending = [this] { return datagrams_in_flight(); },
                   .executors =
                       [this] {
                           pt_rt::testing::VirtualTime::Executors out;
                           for (auto& n : nodes_)
                               if (n->io_)
                                   out.push_back(n->executor());
                           return out;
                       },
                   .detail = [this] { return dump(); }}),
      options_(options) {}

std::uint64_t TestNet::events_seen() {
    std::uint64_t n = 0;
    for (auto& node : nodes_) {
        node->collect();
        n += node->events.size();
    }
    return n;
}

pt_net::DatagramBytes TestNet::datagrams() {
    std::lock_guard lk(datagram_mu_);
    auto out = stopped_bytes_;
    const auto add = [&](const pt_net::Endpoint& ep) {
        const auto b = pt_net::test_datagram_bytes(ep);
        out.sent += b.sent;
        out.handled += b.handled;
        out.sends_asked += b.sends_asked;
    };
    for (auto& n : nodes_)
        if (n->core)
            add(n->core->endpoint);
    for (const auto& ep : watched_)
        add(ep);
    return out;
}

// Loopback loses nothing while the receiver reads, so over endpoints that
// talk only to each other every byte sent is in time read and handled: until
// then a datagram is in the kernel or on an endpoint's network thread, where
// neither the timers nor the executors show it. Bytes that stay unhandled
// for a while with no datagram moving at all (sent to a stopped node, or
// dropped by a full socket buffer, which QUIC resends on its own) are taken
// as lost, so that they never hold the clock for good.
std::size_t TestNet::datagrams_in_flight() {
    static constexpr auto kLost = std::chrono::milliseconds(300);
    const auto d = datagrams();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(datagram_mu_);
    // A send asked of a network thread and not yet run is on its way too.
    if (const auto total = d.sent + d.handled + d.sends_asked; total != last_total_) {
        last_total_ = total;
        last_change_ = now;
    }
    const auto unhandled = static_cast<std::int64_t>(d.sent - d.handled + d.sends_asked);
    if (unhandled < lost_ || now - last_change_ >= kLost)
        lost_ = unhandled;
    return unhandled > lost_ ? 1 : 0;
}

void TestNet::watch(pt_net::Endpoint ep) {
    std::lock_guard lk(datagram_mu_);
    watched_.push_back(std::move(ep));
}

TestNet::~TestNet() {
    for (auto& n : nodes_)
        if (n->core)
            stop(*n);
}

TestNode& TestNet::add(std::string nick, CoreFixture::Options options) {
    auto node = std::make_unique<TestNode>();
    node->nick = nick;
    node->net_ = this;
    options.nick = std::move(nick);
    boot(*node, std::move(options));
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

namespace {

// One log folder for every node of the test process, kept until its end
// (logging is set up once per process, by the first start).
const std::string& log_dir() {
    static pt_test::TempDir dir("pt_testnet_logs_");
    static const std::string path = dir.path().string();
    return path;
}

// Ends the test process, naming `what`, unless done() comes within `limit`.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : thread_([this, limit, what = std::move(what)] {
              std::unique_lock lk(mu_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "timed out waiting for %s (%lld s of real time)\n",
                               what.c_str(), static_cast<long long>(limit.count()));
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() { done(); }
    void done() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

void TestNet::boot(TestNode& node, CoreFixture::Options options) {
    options.home_only = true;
    if (!options.env.contains("PT_LOG_DIR"))
        options.env["PT_LOG_DIR"] = log_dir();
    const std::string nick = options.nick;
    auto download_override = options.download_override;
    auto home = std::make_unique<CoreFixture>(std::move(options));
    if (node.fixture)
        retired_.push_back(std::move(node.fixture));  // keeps the data folder
    node.fixture = std::move(home);

    node.io_ = std::make_unique<asio::io_context>();
    node.guard_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        node.io_->get_executor());
    for (int i = 0; i < options_.threads_per_node; ++i)
        node.threads_.emplace_back([io = node.io_.get()] { io->run(); });

    NodeConfig config{.data_dir = node.fixture->data_dir(), .nick = nick, .offline = true};
    StartSeams seams{.clock = options_.real_clock ? &pt_rt::steady_clock() : &clock,
                     .wall = node.fixture->wall,
                     .env = node.fixture->env,
                     .bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    auto started = node.run(
        start_for_test(std::move(config), std::move(download_override), false, std::move(seams)));
    if (!started) {
        ADD_FAILURE() << "node " << node.nick << " did not start: " << started.error().full();
        std::_Exit(1);
    }
    node.core = std::move(started->core);
    node.key = node.core->public_key;
    node.commands = std::move(started->channels.commands);
    node.fixture->events = std::move(started->channels.events);
}

core::RoomId TestNet::make_roommates(const std::vector<TestNode*>& nodes, std::string name) {
    core::RoomId id;
    std::random_device rd;
    for (auto& b : id.bytes)
        b = static_cast<std::uint8_t>(rd());
    TestNode& owner = *nodes.at(0);
    pt_proto::room::RoomState room(id, owner.key);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        pt_proto::room::MemberCert cert{id, nodes[i]->key, room.removal_epoch()};
        auto rec = pt_proto::sign::sign_value(owner.core->secret_key,
                                              pt_proto::sign::RecordKind::MemberCert, cert);
        EXPECT_TRUE(rec);
        if (rec) {
            EXPECT_TRUE(room.apply(*rec));
        }
    }
    for (auto* n : nodes) {
        n->core->state.with([&](core::State& s) {
            store::RoomRec rec;
            rec.id = id.bytes;
            rec.name = name;
            rec.owner = owner.key.bytes;
            for (const auto& obj : room.export_records())
                rec.objects.push_back(store::encode_obj(obj));
            s.persist.rooms.push_back(std::move(rec));
            s.rooms.insert_or_assign(id, room);
        });
        n->core->save();
    }
    return id;
}

void TestNet::give_hints(TestNode& from, TestNode& to) {
    (*from.core->conn.addr_hints.lock())[to.key] = {to.addr()};
    // As a new address note does: a dial that failed without the address
    // holds nothing back now.
    from.core->conn.dial_failed.lock()->erase(to.key);
    from.core->conn.conn_backoff.lock()->erase(to.key);
}

void TestNet::stop(TestNode& node) {
    if (!node.core)
        return;
    node.collect();
    std::size_t seen = node.events.size();
    const auto has_stopped = [&] {
        node.collect();
        for (; seen < node.events.size(); ++seen)
            if (node.events[seen].is<api::Event::Stopped>())
                return true;
        return false;
    };
    // The shutdown's timed steps (the goodbye wait) run on the shared clock,
    // moved on in small steps while the nodes are idle.
    if (node.commands.send(api::Command::Shutdown{}))
        (void)run_until(
            has_stopped, "node " + node.nick + " stopping in order",
            {.step = std::chrono::milliseconds(100), .limit = std::chrono::seconds(30)});
    else
        ADD_FAILURE() << "node " << node.nick << " took no shutdown command";
    teardown(node, std::chrono::seconds(5));
}

void TestNet::teardown(TestNode& node, std::chrono::milliseconds grace) {
    auto core = node.core;
    if (!core->shutdown.borrow())
        core->shutdown.send(true);
    // Let the node's tasks unwind on their own (they end with the shutdown
    // and the closed connections, some after a last wait on the clock, which
    // moves on in small steps meanwhile) before the executor goes: a
    // coroutine still parked in a wait of the transport would otherwise
    // never be freed.
    (void)run_until([&] { return core.use_count() <= 2; }, "node " + node.nick + "'s tasks ending",
                    {.step = std::chrono::milliseconds(100),
                     .horizon = std::chrono::seconds(10),
                     .limit = grace,
                     .required = false});
    node.collect();
    // Nothing below has a limit of its own (a handler that blocks keeps a
    // thread from ending; the endpoint's close waits for its network
    // thread): past a generous one the test ends here, saying so, rather
    // than by the runner's time-out.
    Watchdog watchdog(std::chrono::seconds(60), "node " + node.nick +
                                                    "'s threads, tasks and endpoint ending "
                                                    "after its executor stopped");
    node.guard_.reset();
    node.io_->stop();
    for (auto& t : node.threads_)
        t.join();
    node.threads_.clear();
    node.io_.reset();  // drops what the node's tasks still held
    node.commands = {};
    {
        const auto b = pt_net::test_datagram_bytes(core->endpoint);
        std::lock_guard lk(datagram_mu_);
        stopped_bytes_.sent += b.sent;
        stopped_bytes_.handled += b.handled;
    }
    core.reset();
    node.core.reset();
    watchdog.done();
}

void TestNet::restart(TestNode& node) {
    CoreFixture::Options o;
    o.data_dir = node.fixture->data_dir();
    o.nick = node.nick;
    boot(node, std::move(o));
}

bool TestNet::wait_until(const std::function<bool()>& cond, const std::string& what,
                         std::chrono::milliseconds limit) {
    return time.wait_for(cond, what, limit);
}

bool TestNet::run_until(const std::function<bool()>& cond, const std::string& what,
                        pt_rt::testing::Drive drive) {
    return time.run_until(cond, what, drive);
}

std::optional<api::Event> TestNet::take_event(TestNode& node,
                                              const std::function<bool(const api::Event&)>& match) {
    auto& cursor = matched_[&node];
    node.collect();
    for (std::size_t i = cursor; i < node.events.size(); ++i) {
        if (match(node.events[i])) {
            cursor = i + 1;
            return node.events[i];
        }
    }
    return std::nullopt;
}

std::optional<api::Event> TestNet::wait_event(TestNode& node,
                                              const std::function<bool(const api::Event&)>& match,
                                              std::chrono::milliseconds limit) {
    std::optional<api::Event> found;
    wait_until([&] { return (found = take_event(node, match)).has_value(); },
               "an event on " + node.nick, limit);
    return found;
}

std::string TestNet::dump() {
    std::string out;
    for (auto& n : nodes_) {
        n->collect();
        out += "== events of " + n->nick + " ==\n" + CoreFixture::show(n->events);
    }
    return out;
}

}  // namespace pt_node::testing
