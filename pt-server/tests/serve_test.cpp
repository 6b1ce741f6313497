/*
 * Runs handle_stream and the housekeeping code against in-memory streams and, for time limits, a
 * manual clock, so that limits of several seconds pass at once. A stream test spawns the server
 * coroutine, plays the client on the other end of a StreamPair and joins the server to get its
 * status. The housekeeping tests first call single passes with chosen times, then run the whole
 * task on a temporary directory. Captured log lines are shared state, so tests that check them
 * empty the capture first.
 */
#include "serve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "log_capture.hpp"
#include "memory_stream.hpp"
#include "records.hpp"
#include "task.hpp"
#include "test_files.hpp"

namespace pt_server::server {
namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using pt_proto::Bytes;

// The wall clock stands still at the given value, which lets tests compare now_unix exactly. There
// is no relay URL, so Relay replies come back empty.
std::unique_ptr<Shared> make_shared_state(std::uint64_t wall = kNow) {
    Clocks clocks;
    clocks.wall = [wall] { return wall; };
    return std::make_unique<Shared>(ServerConfig{}, store::DirStore(50'000, 5), std::nullopt,
                                    nullptr, clocks);
}

Bytes request_frame(const DirRequest& req) {
    pt_proto::WireFrame f{256, 0, pt_proto::dir::encode(req, kMaxRequestBody).value()};
    return pt_proto::wire::encode(f).value();
}

// Comparing used with the full size proves that the bytes hold exactly one frame and nothing after
// it.
DirReply reply_of(const Bytes& bytes) {
    auto d = pt_proto::wire::decode(bytes).value().value();
    EXPECT_EQ(d.frame.kind, 257);
    EXPECT_EQ(d.used, bytes.size());
    return pt_proto::dir::decode_reply(d.frame.body, kMaxReplyBody).value();
}

TEST(HandleStream, OneRequestOneReply) {
    auto shared = make_shared_state();
    StreamPair p;
    auto out = run_async<std::pair<pt_base::Status, Bytes>>(
        [&]() -> awaitable<std::pair<pt_base::Status, Bytes>> {
            auto ex = co_await boost::asio::this_coro::executor;
            // The server has to run as its own task, because this coroutine goes on to play the
            // client it talks to.
            auto server = pt_rt::spawn(ex, handle_stream(*shared, p.server));
            auto req = request_frame(DirRequest{DirRequest::Info{}});
            // Bytes after the request are never read.
            req.push_back(0xEE);
            (void)co_await p.to_server->write_all(req);
            // With its default argument read_to_end also acknowledges the data. The server waits
            // for that before it ends, so the read has to come before the join.
            auto reply = co_await p.to_client->read_to_end();
            auto status = co_await server.join();
            co_return std::pair{status.value(), reply};
        });
    EXPECT_TRUE(out.first) << out.first.error().full();
    EXPECT_EQ(reply_of(out.second),
              (DirReply{DirReply::Info{.version = 1, .now_unix = kNow, .records = 0}}));
}

TEST(HandleStream, ReadFailures) {
    struct Case {
        Bytes sent;
        // Whether the client ends its side after sending. When false the stream stays open, so the
        // server must refuse on the four header bytes alone instead of waiting for a body.
        bool finish;
        std::string want;
    };
    // The size counts the bytes after the header and must be 4 to 16388: 3 is one too small,
    // 0x4005 one too large. The third row stops inside the header; the fourth announces 8 bytes
    // and delivers 2.
    const std::vector<Case> cases = {
        {{0, 0, 0, 3}, false, "request frame size out of bounds"},
        {{0, 0, 0x40, 0x05}, false, "request frame size out of bounds"},  // 16389
        {{0, 0}, true, "read header: stream finished early"},
        {{0, 0, 0, 8, 1, 0}, true, "read body: stream finished early"},
    };
    for (const auto& c : cases) {
        auto shared = make_shared_state();
        StreamPair p;
        const Case* cp = &c;
        auto status = run_async<pt_base::Status>([&]() -> awaitable<pt_base::Status> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto server = pt_rt::spawn(ex, handle_stream(*shared, p.server));
            (void)co_await p.to_server->write_all(cp->sent);
            if (cp->finish)
                (void)p.to_server->finish();
            co_return (co_await server.join()).value();
        });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.want);
    }
}

// Every block builds its own state, stream pair and clock, so no timer or elapsed time carries
// over to the next one.
TEST(HandleStream, TimeLimits) {
    // No request within 10 s.
    {
        auto shared = make_shared_state();
        StreamPair p;
        pt_rt::ManualClock clock;
        auto status = run_async<pt_base::Status>([&]() -> awaitable<pt_base::Status> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto server = pt_rt::spawn(ex, handle_stream(*shared, p.server, clock));
            // Two of the four header bytes keep the server inside its first read, which shows that
            // a partial request does not lift the limit.
            const Bytes half_header(2, 0);
            (void)co_await p.to_server->write_all(half_header);
            // Wait until the server has armed its timer. If the clock moved earlier, the limit
            // would be counted from the later time and the steps of 9 s and 1 s would not reach
            // it.
            EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
            clock.advance(9s);
            // Gives the server a turn, so that a timer firing too early would show in the next
            // check.
            co_await yield_once();
            EXPECT_FALSE(server.is_finished());
            clock.advance(1s);
            co_return (co_await server.join()).value();
        });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "timed out waiting for the request");
    }
    // The peer does not read the reply.
    {
        auto shared = make_shared_state();
        // With a limit of 4 bytes the reply cannot fit, so the server's write stalls until
        // somebody reads.
        StreamPair p(4);
        pt_rt::ManualClock clock;
        auto status = run_async<pt_base::Status>([&]() -> awaitable<pt_base::Status> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto server = pt_rt::spawn(ex, handle_stream(*shared, p.server, clock));
            (void)co_await p.to_server->write_all(request_frame(DirRequest{DirRequest::Info{}}));
            // A full buffer shows that the server has got as far as writing the reply. A pending
            // timer would not tell, since reading the request is timed as well.
            EXPECT_TRUE(co_await settle([&] {
                std::lock_guard lk(p.to_client->mu);
                return p.to_client->data.size() == 4;
            }));
            clock.advance(10s);
            co_return (co_await server.join()).value();
        });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "client too slow to read");
    }
    // The peer reads but never acknowledges: served after 3 s anyway.
    {
        auto shared = make_shared_state();
        StreamPair p;
        pt_rt::ManualClock clock;
        auto status = run_async<pt_base::Status>([&]() -> awaitable<pt_base::Status> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto server = pt_rt::spawn(ex, handle_stream(*shared, p.server, clock));
            (void)co_await p.to_server->write_all(request_frame(DirRequest{DirRequest::Relay{}}));
            // Passing false reads the whole reply but leaves it unacknowledged, so the server
            // stays in its final wait.
            auto reply = co_await p.to_client->read_to_end(false);
            EXPECT_EQ(reply_of(reply), DirReply{DirReply::Relay{}});
            EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
            clock.advance(3s);
            co_return (co_await server.join()).value();
        });
        // A missing acknowledgement is not an error: the wait runs out and the stream still counts
        // as served.
        EXPECT_TRUE(status);
    }
}

using pt_test::TempDir;

// A pass gets both times as arguments: the monotonic instant for what is due, the wall time for
// which records have expired. It hands back a copy of the store when there is a change to save.
TEST(Housekeeping, PassPurgesReportsAndCopies) {
    LogCapture::get().take();
    auto shared = make_shared_state();
    const Instant t0 = Instant(1000s);
    HousekeepingState state{t0, t0};
    EXPECT_FALSE(housekeeping_pass(*shared, state, t0 + 15s, kNow));
    EXPECT_TRUE(LogCapture::get().take().empty());

    auto a = key_of(1);
    {
        // The inner scope releases the mutex before the next pass works on the same store.
        std::lock_guard lk(shared->store_mutex());
        // Storing directly, not through a request, writes no audit line, so the pass at 60 s can
        // be expected to log exactly one line.
        ASSERT_TRUE(shared->store().put(signed_record(a, {.expires = kNow + 10}), kNow));
    }
    auto taken = housekeeping_pass(*shared, state, t0 + 30s, kNow);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->records.size(), 1u);
    // Taking the copy already clears the dirty mark, although nothing has been written to disk
    // yet.
    EXPECT_FALSE(shared->store().dirty());

    // At 60 s: the purge removes the expired record, which makes the same
    // pass take a copy; the "alive" line has two fields without a relay.
    taken = housekeeping_pass(*shared, state, t0 + 60s, kNow + 11);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->records.empty());
    auto lines = LogCapture::get().take();
    ASSERT_EQ(lines.size(), 1u);
    // The closing brace is part of the searched text, so an extra field at the end would fail the
    // test.
    EXPECT_NE(lines[0].find("\"message\":\"alive\",\"connections_accepted\":0,\"records\":0}"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(housekeeping_pass(*shared, state, t0 + 75s, kNow + 11));
    EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST(Housekeeping, TaskWritesAfterChangesAndStopsOnClosing) {
    LogCapture::get().take();
    TempDir dir;
    // The fixed wall clock is set to the real time because the record below is issued with the
    // real time and must be current by both.
    auto shared = std::shared_ptr<Shared>(make_shared_state(pt_server::server::now_unix()));
    pt_rt::ManualClock clock;
    const auto path = dir.path() / "records.bin";
    run_async<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [closing_tx, closing_rx] = pt_rt::watch(false);
        auto task = pt_rt::spawn(ex, housekeeping(dir.path(), shared, closing_rx, clock));
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        // An idle pass writes nothing.
        clock.advance(15s);
        // The timer is armed again only after the idle pass has ended, so the missing file really
        // means that nothing was written.
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        EXPECT_FALSE(std::filesystem::exists(path));

        const std::uint64_t now = pt_server::server::now_unix();
        auto a = key_of(1);
        DirRequest put{DirRequest::Put{signed_record(a, {.issued = now, .expires = now + 3600})}};
        EXPECT_TRUE(std::holds_alternative<DirReply::Stored>(shared->handle(put, now).value));
        // Virtual time moves in 500 ms steps until the write shows (2 s
        // after the change, well before the next idle pass).
        int steps = 0;
        // The cap of 40 steps ends the loop, and fails the checks below, if the write never comes.
        while (!std::filesystem::exists(path) && steps < 40) {
            // The condition is never true: this just gives the task a bounded number of turns to
            // notice the change before time moves on.
            co_await settle([] { return false; }, 1000);
            clock.advance(500ms);
            ++steps;
            // Once the pass is due it writes on the blocking pool and arms its
            // next timer only when the write is done: wait for that, however
            // long a loaded machine takes.
            EXPECT_TRUE(co_await settle_for([&] { return clock.pending() == 1; }, 30s));
        }
        EXPECT_TRUE(std::filesystem::exists(path));
        // Four steps of 500 ms are the 2 s delay, so fewer would mean an early write. Fewer than
        // ten keeps the write under 5 s, far from the 15 s idle pass.
        EXPECT_GE(steps, 4);
        EXPECT_LT(steps, 10);
        // Setting the watched flag is what ends the task; without it the join would never return.
        closing_tx.send(true);
        EXPECT_TRUE((co_await task.join()).has_value());
        co_return 0;
    });
    // The task has been joined by now, so the file can no longer change while it is compared with
    // the snapshot.
    const Bytes on_disk = pt_test::read_file_bytes(path);
    std::lock_guard lk(shared->store_mutex());
    EXPECT_EQ(on_disk, shared->store().snapshot().value());
}

}  // namespace
}  // namespace pt_server::server
