/*
 * Checks framed messages in both directions over linked connections. Hand-built byte strings are
 * sent down a stream, and what the two readers return is compared with a table of frames and error
 * texts. The writer is checked the other way round: the raw bytes it produced are collected and
 * compared with the same hand-built layout. Each test makes its own connection pair inside a
 * coroutine, opens streams on it, and closes it at the end. The time-out test brings a manual
 * clock, so real time doesn't decide its outcome.
 */
#include "conn/io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node_testing.hpp"
#include "task.hpp"

namespace pt_node::conn::io {
namespace {

namespace asio = boost::asio;
using pt_node::testing::run_co;

// The layout is a big-endian length, a big-endian kind, two reserved bytes and the body. The
// length counts everything after itself, so an honest frame has len = body_bytes + 4:
// frame_bytes(14, 9, 10) gives 00 00 00 0e, 00 09, 12 34 and ten fill bytes. The two sizes are
// separate arguments so that a case can announce a length its body doesn't have.
Bytes frame_bytes(std::uint32_t len, std::uint16_t kind, std::size_t body_bytes,
                  std::uint8_t fill = 0xab) {
    Bytes b = {std::uint8_t(len >> 24),
               std::uint8_t(len >> 16),
               std::uint8_t(len >> 8),
               std::uint8_t(len),
               std::uint8_t(kind >> 8),
               std::uint8_t(kind),
               0x12,
               0x34};  // a reserved field nobody looks at
    b.insert(b.end(), body_bytes, fill);
    return b;
}
// n must not exceed the size, or resize would pad with zeros. An 18-byte frame cut to 11 keeps 8
// header bytes and 3 body bytes.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// (Coroutine bodies resume on other threads: no SCOPED_TRACE there, the
// case is named in each message instead.)
void expect_read(const pt_base::Result<Frame>& r, const std::string& error, const Frame& frame,
                 const std::string& name) {
    // An ASSERT here leaves only this helper, so after a failure the caller still goes on with its
    // next step.
    if (error.empty()) {
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
        EXPECT_EQ(*r, frame) << name;
    } else {
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().message(), error) << name;
    }
}

struct ReadCase {
    std::string name;
    Bytes wire;          // what the peer sends; it then finishes the stream
    std::uint64_t cap;   // for read_frame_capped
    std::string capped;  // its error ("" for success)
    std::string plain;   // read_frame's error ("" for success)
    Frame frame;         // the frame read on success
    std::size_t left;    // bytes read_frame_capped leaves on the stream
};

// The leftovers show how far the capped reader got: a bad length is refused after 4 bytes (13
// sent, 9 left), a body over the cap after 8 (9 sent, 1 left). A stream cut after 5 bytes tells
// the readers apart: the capped one takes the kind as part of the header, the plain one counts
// everything after the length as body.
std::vector<ReadCase> read_cases() {
    const std::string ended = "the stream ended early";
    const std::string short_len = "invalid input: frame shorter than header";
    return {
        {"empty body", frame_bytes(4, 7, 0), 0, "", "", Frame{7, {}}, 0},
        {"length 0", cat(frame_bytes(0, 1, 0), Bytes(5, 1)), 100, short_len, short_len, {}, 9},
        {"length 1", frame_bytes(1, 1, 0), 100, short_len, short_len, {}, 4},
        {"length 2", frame_bytes(2, 1, 0), 100, short_len, short_len, {}, 4},
        {"length 3", frame_bytes(3, 1, 0), 100, short_len, short_len, {}, 4},
        {"length over 1 MiB",
         frame_bytes(1'048'577, 1, 10),
         2'000'000,
         "too large: frame",
         "too large: frame",
         {},
         14},
        {"cap 0 refuses one byte", frame_bytes(5, 20, 1), 0,
         "a message of kind 0x0014 is larger than allowed (1 bytes)", "", Frame{20, {0xab}}, 1},
        {"over the cap", frame_bytes(20'004, 32, 20'000), 16'384,
         "a message of kind 0x0020 is larger than allowed (20000 bytes)", "",
         Frame{32, Bytes(20'000, 0xab)}, 20'000},
        {"exactly the cap", frame_bytes(16'388, 32, 16'384), 16'384, "", "",
         Frame{32, Bytes(16'384, 0xab)}, 0},
        {"ends inside the length",
         cut(frame_bytes(8, 1, 4), 2),
         100,
         "read header: " + ended,
         "read header: " + ended,
         {},
         0},
        {"ends inside the kind",
         cut(frame_bytes(8, 1, 4), 5),
         100,
         "read header: " + ended,
         "read body: " + ended,
         {},
         0},
        {"ends inside the body",
         cut(frame_bytes(14, 9, 10), 11),
         100,
         "read body: " + ended,
         "read body: " + ended,
         {},
         0},
        {"bytes after the frame stay", cat(frame_bytes(6, 9, 2), Bytes(3, 7)), 100, "", "",
         Frame{9, {0xab, 0xab}}, 3},
    };
}

TEST(Frames, ReadTableOverLoopback) {
    run_co([]() -> asio::awaitable<void> {
        auto pair = co_await testing::linked_pair();
        // ASSERT_TRUE can't be used here: it contains a plain return statement, which C++ doesn't
        // allow in a coroutine.
        PT_CO_ASSERT(pair.has_value());
        for (const auto& c : read_cases()) {
            // read_frame_capped, then what it left behind.
            {
                auto s = co_await testing::uni_pair(pair->a_conn, pair->b_conn, c.wire);
                PT_CO_ASSERT(s.has_value());
                (void)s->tx.finish();
                auto r = co_await read_frame_capped(s->rx, cap_of(c.cap));
                expect_read(r, c.capped, c.frame, c.name + " (capped)");
                // The cut-short cases are skipped, as their streams have nothing left to count.
                // Elsewhere a failed read turns into 99 bytes, a size no row expects, so it can't
                // pass for a match.
                if (c.left > 0 || c.capped.empty()) {
                    auto rest = co_await s->rx.read_to_end(1 << 21);
                    EXPECT_EQ(rest.value_or(Bytes(99)).size(), c.left) << c.name;
                }
            }
            // read_frame, on a fresh stream with the same bytes.
            {
                auto s = co_await testing::uni_pair(pair->a_conn, pair->b_conn, c.wire);
                PT_CO_ASSERT(s.has_value());
                (void)s->tx.finish();
                auto r = co_await read_frame(s->rx, std::chrono::seconds(10));
                expect_read(r, c.plain, c.frame, c.name);
            }
        }
        pair->a_conn.close(0, "done");
    });
}

TEST(Frames, StalledSenderIsCutByTheLimit) {
    run_co([]() -> asio::awaitable<void> {
        auto pair = co_await testing::linked_pair();
        PT_CO_ASSERT(pair.has_value());
        pt_rt::ManualClock clock;
        // Announces 10 body bytes, sends 3, then neither sends nor finishes.
        auto s =
            co_await testing::uni_pair(pair->a_conn, pair->b_conn, cut(frame_bytes(14, 9, 10), 11));
        PT_CO_ASSERT(s.has_value());
        auto ex = co_await asio::this_coro::executor;
        auto reader = pt_rt::spawn(ex, read_frame(s->rx, std::chrono::seconds(5), clock));
        // The reader must have set its timer before the clock moves. Otherwise its 5 seconds would
        // start at the later time, and the last advance would fall short of them.
        PT_CO_ASSERT(co_await testing::settle([&] { return clock.pending() > 0; }));
        clock.advance(std::chrono::milliseconds(4999));
        co_await testing::yield_now();
        EXPECT_FALSE(reader.is_finished());
        // 4,999 + 1 ms reaches the limit exactly, so the two advances pin the time-out to the
        // millisecond.
        clock.advance(std::chrono::milliseconds(1));
        auto r = co_await reader.join();
        PT_CO_ASSERT(r.has_value());
        expect_read(*r, "timed out waiting for peer", {}, "stalled");
        pair->a_conn.close(0, "done");
    });
}

TEST(Frames, WriteTableOverLoopback) {
    run_co([]() -> asio::awaitable<void> {
        auto pair = co_await testing::linked_pair();
        PT_CO_ASSERT(pair.has_value());
        const Bytes marker(1, 0xee);
        // The last size is the largest legal body: 1,048,572 + 4 = 1,048,576, or 1 MiB in the
        // length field.
        const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 70'000, 1'048'572};
        for (std::size_t size : sizes) {
            const Bytes body(size, 0x5c);
            // A one-byte marker makes the stream appear before the frame.
            auto s = co_await testing::uni_pair(pair->a_conn, pair->b_conn, marker);
            PT_CO_ASSERT(s.has_value());
            auto count = make_counter();
            CountW<pt_net::SendStream> counted(s->tx, count);
            auto w = co_await write_frame(counted, 0x1234, body);
            EXPECT_TRUE(w.has_value()) << size;
            (void)counted.finish();
            auto all = co_await s->rx.read_to_end(1 << 21);
            PT_CO_ASSERT(all.has_value());
            // The marker went out before the counter was wrapped around the stream, so the count
            // covers the frame alone: 3 body bytes give 11.
            EXPECT_EQ(count->load(), size + 8) << size;
            Bytes head = frame_bytes(std::uint32_t(size + 4), 0x1234, 0);
            head[6] = head[7] = 0;  // written as 0
            EXPECT_TRUE(*all == cat(cat(marker, head), body)) << size;
        }
        // One byte too many: refused, nothing written.
        auto s = co_await testing::uni_pair(pair->a_conn, pair->b_conn, marker);
        PT_CO_ASSERT(s.has_value());
        auto count = make_counter();
        CountW<pt_net::SendStream> counted(s->tx, count);
        // 1,048,573 + 4 is one above the limit. The refusal must come before the first byte goes
        // out, because a header without its body would leave the peer waiting inside a frame.
        auto w = co_await write_frame(counted, 1, Bytes(1'048'573));
        PT_CO_ASSERT(!w.has_value());
        EXPECT_EQ(w.error().message(), "too large: frame");
        EXPECT_EQ(count->load(), 0u);
        // A write on a finished stream fails with the transport's text.
        (void)counted.finish();
        auto late = co_await write_frame(counted, 1, Bytes(3));
        PT_CO_ASSERT(!late.has_value());
        EXPECT_EQ(late.error().message(), "write: the stream is already closed");
        pair->a_conn.close(0, "done");
    });
}

TEST(Frames, CountersAddWhatCompleted) {
    run_co([]() -> asio::awaitable<void> {
        auto pair = co_await testing::linked_pair();
        PT_CO_ASSERT(pair.has_value());
        const Bytes marker(1, 0);
        auto s = co_await testing::uni_pair(pair->a_conn, pair->b_conn, marker);
        PT_CO_ASSERT(s.has_value());
        auto wc = make_counter();
        CountW<pt_net::SendStream> w(s->tx, wc);
        for (std::size_t n : std::vector<std::size_t>{100, 200, 50}) {
            auto r = co_await write_all(w, Bytes(n, 1));
            EXPECT_TRUE(r.has_value());
        }
        EXPECT_EQ(wc->load(), 350u);
        (void)w.finish();
        // A write that fails must add nothing, so the 350 from 100 + 200 + 50 has to stand.
        auto failed = co_await w.write(Bytes(10, 1));
        EXPECT_FALSE(failed.has_value());
        EXPECT_EQ(wc->load(), 350u);

        auto rc = make_counter();
        CountR<pt_net::RecvStream> r(s->rx, rc);
        Bytes buf(1000);
        std::size_t total = 0;
        // A read may return less than the buffer holds, so the loop adds up the pieces until a
        // read of 0 marks the end. The total is the 350 bytes written plus the marker.
        for (;;) {
            auto n = co_await r.read(buf);
            PT_CO_ASSERT(n.has_value());
            if (*n == 0)
                break;
            total += *n;
        }
        EXPECT_EQ(total, 351u);
        EXPECT_EQ(rc->load(), 351u);
        pair->a_conn.close(0, "done");
    });
}

}  // namespace
}  // namespace pt_node::conn::io
