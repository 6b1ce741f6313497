// The download loop against a sharer that misbehaves on purpose: a scripted
// endpoint that answers every fetch with Busy, or with Go and then a valid
// stream that trickles in. Bob's queue downloads from it on virtual time.
#include "transfer/fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "encoder.hpp"
#include "msg.hpp"
#include "outboard.hpp"
#include "room_records.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/reply.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_proto::FetchReply;
using queue::QItem;
using queue::QS;
using testing::TestNet;
using testing::TestNode;

// A sharer played by the test. Every fetch stream gets RetryAfter (the
// longest wait a sender may ask for), or Go and then the verified stream of
// what it asks for, `piece` bytes every `every`.
class ScriptedSharer {
  public:
    struct Script {
        bool busy = false;
        std::size_t piece = 1;
        pt_rt::Duration every = 1s;
    };
    ScriptedSharer(std::vector<std::uint8_t> content, Script script)
        : content_(std::move(content)), script_(script) {
        pt_net::EndpointConfig c;
        c.alpns = {std::string(conn::kAlpn)};
        c.transport = pt_net::node_transport_config();
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.address_discovery = false;
        ep = pt_net::Endpoint::bind(std::move(c)).value();
        outboard_ = pt_hash::outboard_of(content_);
    }
    api::PeerKey key() const { return conn::from_net_key(ep.key()); }
    const pt_hash::Hash& root() const { return outboard_.root; }
    std::size_t requests() const { return requests_.load(); }
    // When the first busy answer went out (on the test's clock), or nullopt.
    std::optional<pt_rt::Instant> first_busy() const {
        const std::lock_guard lock(mu_);
        return first_busy_;
    }

    // Its tasks still running (or not yet freed): it must outlive them.
    std::atomic<int> tasks{0};

    boost::asio::awaitable<void> serve(pt_rt::Clock& clock) {
        const Running running(tasks);
        for (;;) {
            auto inc = co_await ep.accept();
            if (!inc)
                co_return;
            auto conn = co_await inc->accept();
            if (conn)
                pt_rt::spawn_detached(co_await boost::asio::this_coro::executor,
                                      serve_conn(std::move(*conn), clock));
        }
    }

    pt_net::Endpoint ep;

  private:
    struct Running {
        std::atomic<int>& n;
        explicit Running(std::atomic<int>& count) : n(count) { ++n; }
        ~Running() { --n; }
    };

    boost::asio::awaitable<void> serve_conn(pt_net::Connection conn, pt_rt::Clock& clock) {
        const Running running(tasks);
        const auto ex = co_await boost::asio::this_coro::executor;
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi)
                co_return;
            pt_rt::spawn_detached(ex,
                                  serve_stream(std::move(bi->first), std::move(bi->second), clock));
        }
    }

    boost::asio::awaitable<void> serve_stream(pt_net::SendStream send, pt_net::RecvStream recv,
                                              pt_rt::Clock& clock) {
        const Running running(tasks);
        auto frame = co_await conn::io::read_frame(recv, 5s);
        if (!frame)
            co_return;
        ++requests_;
        if (script_.busy) {
            {
                const std::lock_guard lock(mu_);
                if (!first_busy_)
                    first_busy_ = clock.now();
            }
            (void)co_await reply(send, FetchReply::RetryAfter{60000});
            co_return;
        }
        auto req = pt_proto::msg::from_body<pt_proto::msg::FetchFileRequest>(frame->body);
        if (!req)
            co_return;
        std::vector<pt_hash::ByteRange> bytes;
        for (const auto& r : req->ranges)
            bytes.push_back({r.start, r.end});
        std::vector<std::uint8_t> stream;
        const auto read = [this](std::uint64_t at, std::span<std::uint8_t> buf) {
            const std::size_t n =
                at >= content_.size() ? 0 : std::min(buf.size(), content_.size() - at);
            std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
            return pt_base::Result<std::size_t>(n);
        };
        (void)pt_hash::encode(read, outboard_, pt_hash::byte_ranges_to_chunks(bytes),
                              [&](pt_hash::ByteView piece) {
                                  stream.insert(stream.end(), piece.begin(), piece.end());
                                  return pt_base::Status{};
                              });
        if (!co_await reply(send, FetchReply::Go{}))
            co_return;
        for (std::size_t at = 0; at < stream.size(); at += script_.piece) {
            co_await pt_rt::sleep(script_.every, clock);
            const std::size_t n = std::min(script_.piece, stream.size() - at);
            if (!co_await send.write_all(std::span<const std::uint8_t>(stream).subspan(at, n)))
                co_return;
        }
        (void)send.finish();
    }

    std::vector<std::uint8_t> content_;
    Script script_;
    pt_hash::Outboard outboard_;
    std::atomic<std::size_t> requests_{0};
    mutable std::mutex mu_;
    std::optional<pt_rt::Instant> first_busy_;
};

struct HostileSharer : ::testing::Test {
    TestNet net;
    pt_test::TempDir incoming;
    TestNode* bob = nullptr;
    api::RoomId room;
    std::unique_ptr<ScriptedSharer> sharer_;

    HostileSharer() {
        testing::CoreFixture::Options o;
        o.download_override = incoming.path();
        bob = &net.add("bob", o);
        room.bytes.fill(9);
    }
    // The sharer's endpoint closes, and its tasks end (a trickle waiting on
    // the clock meets the closed stream once the clock moves) before bob goes.
    ~HostileSharer() override {
        if (!sharer_)
            return;
        bob->run([](pt_net::Endpoint ep) -> boost::asio::awaitable<void> {
            co_await ep.close();
        }(sharer_->ep));
        EXPECT_TRUE(net.run_until([&] { return sharer_->tasks.load() == 0; },
                                  "the scripted sharer's tasks ending", {.step = 1s}));
    }

    // A sharer of `content` playing `script`, in bob's room (so its
    // connection is kept) and dialable by bob, its datagrams counted as the
    // nodes' own for the virtual clock.
    ScriptedSharer& sharer(std::vector<std::uint8_t> content, ScriptedSharer::Script script) {
        sharer_ = std::make_unique<ScriptedSharer>(std::move(content), script);
        meet(*sharer_);
        return *sharer_;
    }

    void meet(ScriptedSharer& sharer) {
        auto cert = pt_proto::room::make_cert(bob->core->secret_key, room, sharer.key(), 0).value();
        bob->core->state.with([&](core::State& st) {
            auto it = st.rooms.try_emplace(room, room, bob->key).first;
            (void)it->second.apply(cert);
        });
        net.watch(sharer.ep);
        bob->start(sharer.serve(net.clock));
        (*bob->core->conn.addr_hints.lock())[sharer.key()] = {sharer.ep.bound_sockets().at(0)};
    }

    // Queue items for `count` files of the sharer, all of `size` bytes
    // with its content's root, then a pump.
    void enqueue(const ScriptedSharer& sharer, std::size_t count, std::uint64_t size) {
        {
            auto q = bob->core->transfer.queue.lock();
            for (std::size_t n = 0; n < count; ++n) {
                QItem i;
                i.id = q->next_id++;
                i.share.fill(7);
                i.raw.fill(7);
                i.index = static_cast<std::uint32_t>(n);
                i.room = room;
                i.from = sharer.key().bytes;
                i.share_name = "s";
                i.src_path = {"f" + std::to_string(n)};
                i.dest = {"s", "f" + std::to_string(n)};
                i.size = size;
                std::copy(sharer.root().begin(), sharer.root().end(), i.root.begin());
                i.state = QS::Waiting{};
                q->items.push_back(std::move(i));
            }
            q->index.drop();
        }
        bob->run([](std::shared_ptr<core::Core> c) -> boost::asio::awaitable<void> {
            queue::pump(c, co_await boost::asio::this_coro::executor);
        }(bob->core));
    }

    QItem item(std::uint64_t id) {
        auto q = bob->core->transfer.queue.lock();
        for (const auto& i : q->items)
            if (i.id == id)
                return i;
        return {};
    }

    // Notices bob showed with this text in them.
    std::size_t notices(const std::string& part) {
        bob->collect();
        std::size_t n = 0;
        for (const auto& e : bob->events)
            if (const auto* no = e.as<api::Event::Notice>())
                n += no->text.find(part) != std::string::npos;
        return n;
    }

    bool all_finished() {
        auto q = bob->core->transfer.queue.lock();
        for (const auto& i : q->items)
            if (queue::unfinished(i.state))
                return false;
        return true;
    }
};

// A sender that trickles one byte a second never completes a group: each of
// the two downloads it holds is stopped after a minute of it, says so on its
// row and in a notice, and gives its place to the next file; until then the
// row counts no byte as done. /retry takes it up again.
TEST_F(HostileSharer, TricklingSenderIsStopped) {
    const auto content = testing::pattern(100 * 1024, 3);
    auto& sharer = this->sharer(content, {.busy = false, .piece = 1, .every = 1s});
    const auto start = net.clock.now();
    enqueue(sharer, 3, content.size());
    ASSERT_TRUE(net.run_until(
        [&] { return item(1).state.is<QS::Failed>() && item(2).state.is<QS::Failed>(); },
        "the first two stopped", {.step = 1s}));
    const auto stopped_after = net.clock.now() - start;
    EXPECT_GE(stopped_after, kNoProgressLimit);
    EXPECT_LT(stopped_after, kNoProgressLimit + 10s);
    EXPECT_EQ(item(1).state, QS(QS::Failed{kTooSlowText}));
    EXPECT_EQ(item(2).state, QS(QS::Failed{kTooSlowText}));
    EXPECT_TRUE(item(3).state.is<QS::Active>()) << "the third file takes the freed place";
    EXPECT_EQ(notices(kTooSlowText), 2u);
    EXPECT_EQ(notices("s/f0: the sender is too slow"), 1u);
    for (const auto& e : bob->events)
        if (const auto* qi = e.as<api::Event::QueueItem>())
            EXPECT_EQ(qi->entry.done, 0u) << "unverified bytes counted as done";
    EXPECT_FALSE(fs::exists(partial_folder(incoming.path()) /
                            (long_key(queue::partial_key(item(1).share, 0)) + ".part")));

    bob->run([](std::shared_ptr<core::Core> c) -> boost::asio::awaitable<void> {
        queue::queue_retry(c, co_await boost::asio::this_coro::executor, 1);
    }(bob->core));
    EXPECT_FALSE(item(1).state.is<QS::Failed>());
}

// A slow but honest link, one verified group every five seconds for more
// than the limit in all, is never cut.
TEST_F(HostileSharer, SlowHonestLinkIsNotCut) {
    const auto content = testing::pattern(200 * 1024 + 3, 4);
    auto& sharer = this->sharer(content, {.busy = false, .piece = 16 * 1024, .every = 5s});
    const auto start = net.clock.now();
    enqueue(sharer, 1, content.size());
    ASSERT_TRUE(net.run_until([&] { return all_finished(); }, "the download's end", {.step = 1s}));
    EXPECT_GT(net.clock.now() - start, kNoProgressLimit);
    const QItem got = item(1);
    const auto* done = got.state.as<QS::Done>();
    ASSERT_TRUE(done) << got.state.value.index();
    EXPECT_EQ(pt_test::read_file_bytes(done->path), content);
}

// A sender that answers that it is busy for ever (RetryAfter, the same
// path as Busy with a longer wait): the wait is one notice and a row that
// says it waits, and it ends after ten minutes with a reason; the file can
// be retried.
TEST_F(HostileSharer, BusyForEverIsOneWaitWithABound) {
    auto& sharer = this->sharer(testing::pattern(5000, 5), {.busy = true});
    enqueue(sharer, 1, 5000);
    // The clock goes from deadline to deadline: one per wait.
    ASSERT_TRUE(net.run_until([&] { return item(1).state.is<QS::Failed>(); }, "the end of the wait",
                              {.step = 60s}));
    // The bound counts from the first busy answer: the dial before it may
    // take virtual time on a loaded machine, and is not part of the wait.
    ASSERT_TRUE(sharer.first_busy());
    const auto waited = net.clock.now() - *sharer.first_busy();
    EXPECT_GE(waited, kBusyLimit);
    EXPECT_LT(waited, kBusyLimit + 10s);
    EXPECT_EQ(item(1).state, QS(QS::Failed{kBusyTooLongText}));
    EXPECT_EQ(notices(kBusyNotice), 1u);
    EXPECT_EQ(notices(kBusyTooLongText), 1u);
    EXPECT_GE(sharer.requests(), 10u);  // asked again after each wait
    bool shown_waiting = false;
    for (const auto& e : bob->events)
        if (const auto* qi = e.as<api::Event::QueueItem>())
            shown_waiting |= qi->entry.sender_busy && qi->entry.state.is<QS::Active>();
    EXPECT_TRUE(shown_waiting);

    bob->run([](std::shared_ptr<core::Core> c) -> boost::asio::awaitable<void> {
        queue::queue_retry(c, co_await boost::asio::this_coro::executor, 1);
    }(bob->core));
    EXPECT_FALSE(item(1).state.is<QS::Failed>());
}

}  // namespace
}  // namespace pt_node::transfer
