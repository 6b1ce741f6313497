// Serving fetch streams over real QUIC on loopback: the sharer is a node's
// Core (its endpoint, a manual clock), the requester a bare endpoint that
// writes request frames and reads replies and verified data itself.
#include "transfer/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "core/core.hpp"
#include "core_fixture.hpp"
#include "decoder.hpp"
#include "node_testing.hpp"
#include "obs/translog.hpp"
#include "outboard.hpp"
#include "room_state.hpp"
#include "shares/records.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "transfer/part_files.hpp"
#include "transfer/single_flight.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_proto::msg::ByteRange;
using pt_proto::msg::FetchRequest;
using testing::CoreFixture;
using testing::run_co;
using Awaitable = boost::asio::awaitable<void>;

constexpr std::uint16_t kFetch = 49;
constexpr std::uint16_t kFetchFile = 65;

// What the stand-in dispatcher saw: errors returned by handlers.
struct Seen {
    std::mutex mu;
    std::vector<std::string> errors;
    void add(std::string e) {
        std::lock_guard lk(mu);
        errors.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return errors;
    }
};

// The route from the node's stream dispatcher to on_fetch, for these tests:
// one request frame (at most 16 KiB) per two-way stream.
Awaitable serve_one(CorePtr core, api::PeerKey peer, pt_net::SendStream send,
                    pt_net::RecvStream recv, std::shared_ptr<Seen> seen) {
    auto f = co_await conn::io::read_frame_capped(recv, conn::io::cap_of(16 * 1024));
    if (!f) {
        seen->add("read: " + f.error().message());
        co_return;
    }
    if (f->kind == kFetch) {
        auto r = co_await on_fetch(core, peer, send, recv, f->body);
        if (!r)
            seen->add("fetch: " + r.error().message());
    } else if (f->kind == kFetchFile) {
        auto r = co_await on_fetch_file(core, peer, send, recv, f->body);
        if (!r)
            seen->add("fetch_file: " + r.error().message());
    }
}

Awaitable accept_loop(CorePtr core, std::shared_ptr<Seen> seen) {
    auto inc = co_await core->endpoint.accept();
    if (!inc)
        co_return;
    auto conn = co_await inc->accept();
    if (!conn)
        co_return;
    const auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s)
            co_return;
        pt_rt::spawn_detached(ex, serve_one(core, api::PeerKey{conn->remote_key().bytes()},
                                            std::move(s->first), std::move(s->second), seen));
    }
}

struct Stream {
    pt_net::SendStream tx;
    pt_net::RecvStream rx;
};

class ServeTest : public ::testing::Test {
  protected:
    explicit ServeTest(CoreFixture::Options o = {}) : f(std::move(o)) {}

    // A requester's endpoint connected to the sharer, and the sharer's
    // acceptor. Call first in the test body.
    boost::asio::awaitable<bool> connect() {
        auto ep = testing::loopback_endpoint();
        if (!ep)
            co_return false;
        req = std::move(*ep);
        acceptor =
            pt_rt::spawn(co_await boost::asio::this_coro::executor, accept_loop(f.core, seen));
        auto c = co_await req.connect(f.core->endpoint.node_addr(), "plumtrove/1");
        if (!c)
            co_return false;
        conn = std::move(*c);
        co_return true;
    }
    // Ends the requester's side inside the test's run time (its endpoint
    // must not outlive the executor its waits ran on).
    boost::asio::awaitable<void> finish() {
        conn.close(0, "done");
        conn = {};
        acceptor.abort();
        acceptor = {};
        co_await req.close();
        req = {};
    }

    api::PeerKey requester() const { return api::PeerKey{req.key().bytes()}; }

    // The requester is a member of `room` (its founder), as the sharer sees it.
    void make_member(const api::RoomId& room) {
        f.core->state.with([&](core::State& s) {
            s.rooms.insert_or_assign(room, pt_proto::room::RoomState(room, requester()));
        });
    }

    // An own offer of the file at `path` in `room`; its id.
    api::OfferId offer(const fs::path& path, const api::RoomId& room, std::uint8_t tag,
                       bool hash = true) {
        const auto rec = testing::own_offer(path, room, f.core->public_key, tag, hash);
        f.core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
        return rec.id;
    }

    fs::path write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        return f.root.write(name, bytes);
    }

    boost::asio::awaitable<Stream> open(std::uint16_t kind, const pt_proto::Bytes& body) {
        auto p = co_await conn.open_bi();
        EXPECT_TRUE(p.has_value());
        Stream s{std::move(p->first), std::move(p->second)};
        auto w = co_await conn::io::write_frame(s.tx, kind, body);
        EXPECT_TRUE(w.has_value());
        (void)s.tx.finish();
        co_return s;
    }
    boost::asio::awaitable<Stream> fetch(const api::RoomId& room, const api::OfferId& id,
                                         std::vector<ByteRange> ranges) {
        auto body = pt_proto::msg::to_body(FetchRequest{room, id, std::move(ranges)});
        co_return co_await open(kFetch, *body);
    }

  public:
    // The next reply, or nothing when the stream ended without one.
    static boost::asio::awaitable<std::optional<FetchReply>> next_reply(pt_net::RecvStream& rx) {
        auto fr = co_await conn::io::read_frame(rx, 20s);
        if (!fr)
            co_return std::nullopt;
        EXPECT_EQ(fr->kind, kFetch);
        auto r = pt_proto::msg::from_body<FetchReply>(fr->body);
        EXPECT_TRUE(r.has_value());
        if (!r)
            co_return std::nullopt;
        co_return *r;
    }
    // The first reply that is not Queued or Preparing.
    static boost::asio::awaitable<std::optional<FetchReply>> final_reply(pt_net::RecvStream& rx) {
        for (;;) {
            auto r = co_await next_reply(rx);
            if (!r || !(r->is<FetchReply::Queued>() || r->is<FetchReply::Preparing>()))
                co_return r;
        }
    }

    // Reads and verifies the data after Go; the verified bytes (zeros where
    // nothing was asked), or the decoder's or stream's failure.
    static boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_data(
        pt_net::RecvStream& rx, std::uint64_t size, const pt_hash::Hash& root,
        const std::vector<ByteRange>& ranges) {
        std::vector<pt_hash::ByteRange> br;
        for (const auto& r : ranges)
            br.push_back({r.start, r.end});
        pt_hash::Decoder dec(size, root, pt_hash::byte_ranges_to_chunks(br));
        std::vector<std::uint8_t> out(size);
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = co_await rx.read(buf);
            if (!n)
                co_return std::unexpected(n.error().text());
            if (*n == 0)
                co_return std::unexpected(std::string("the stream ended early"));
            pt_hash::ByteView in(buf.data(), *n);
            for (;;) {
                auto ev = dec.next(in);
                if (ev.kind == pt_hash::DecodeEvent::Kind::kData)
                    std::copy(ev.data.begin(), ev.data.end(), out.begin() + ev.offset);
                else if (ev.kind == pt_hash::DecodeEvent::Kind::kDone)
                    co_return out;
                else if (ev.kind == pt_hash::DecodeEvent::Kind::kError)
                    co_return std::unexpected(std::string(pt_hash::describe(ev.status)));
                else if (ev.kind == pt_hash::DecodeEvent::Kind::kNeedMore)
                    break;
            }
        }
    }

  protected:
    // The upload rows of the table.
    std::vector<api::TransferInfo> uploads() {
        std::vector<api::TransferInfo> out;
        auto infos = f.core->transfer.xfer.infos.lock();
        for (const auto& [id, row] : *infos)
            if (row.direction == api::Direction::Upload)
                out.push_back(row);
        return out;
    }

    // The end lines of uploads in the sharer's history, once there are `n`.
    boost::asio::awaitable<std::vector<obs::translog::Rec>> upload_ends(std::size_t n) {
        std::vector<obs::translog::Rec> ends;
        const bool written = co_await testing::eventually(
            [&] {
                ends.clear();
                for (auto& r : f.core->transfer_log->all())
                    if (r.dir == "up" && r.t == "end")
                        ends.push_back(std::move(r));
                return ends.size() == n;
            },
            std::to_string(n) + " upload end lines");
        EXPECT_TRUE(written) << ends.size() << " upload end lines";
        co_return ends;
    }

    CoreFixture f;
    pt_rt::testing::VirtualTime time{f.clock};
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    pt_net::Endpoint req;
    pt_net::Connection conn;
    pt_rt::Task<void> acceptor;
};

// One byte range (a function: brace lists inside coroutine bodies trip g++ 12).
std::vector<ByteRange> one(std::uint64_t start, std::uint64_t end) {
    return std::vector<ByteRange>(1, ByteRange{start, end});
}

api::RoomId room_of(std::uint8_t tag) {
    api::RoomId r;
    r.bytes.fill(tag);
    return r;
}

struct Row {
    const char* name;
    api::RoomId room;
    api::OfferId id;
    std::vector<ByteRange> ranges;
    std::optional<FetchReply> want;
};

std::vector<Row> refusal_rows(const api::RoomId& room, const api::RoomId& strange_room,
                              const api::OfferId& id, const api::OfferId& id_other,
                              const api::OfferId& id_foreign, const api::OfferId& empty_id,
                              std::uint64_t size, const std::vector<ByteRange>& many) {
    return {
        {"not a member", strange_room, id, one(0, 10), FetchReply::NotAllowed{}},
        {"unknown id", room, api::OfferId{}, one(0, 10), FetchReply::Gone{}},
        {"an own offer of another room", room, id_other, one(0, 10), FetchReply::Gone{}},
        {"not an own offer", room, id_foreign, one(0, 10), FetchReply::Gone{}},
        {"65 ranges", room, id, many, FetchReply::BadRequest{}},
        {"end past the size", room, id, one(0, size + 1), FetchReply::BadRequest{}},
        {"empty range", room, id, one(5, 5), FetchReply::BadRequest{}},
        {"a file of size 0", room, empty_id, one(0, 1), FetchReply::BadRequest{}},
    };
}

// Every refusal a request can get before any data, and the requests that
// get no reply at all.
TEST_F(ServeTest, RequestTable) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1), other_room = room_of(2), strange_room = room_of(3);
        make_member(room);
        make_member(other_room);
        const auto data = testing::pattern(100 * 1024, 1);
        const auto file = write_file("a.bin", data);
        const auto id = offer(file, room, 0x11);
        // An offer of the other room, and one that is not this node's own.
        const auto id_other = offer(write_file("b.bin", data), other_room, 0x22);
        const auto id_foreign = offer(write_file("c.bin", data), room, 0x33);
        f.core->state.with([&](core::State& s) {
            for (auto& o : s.persist.offers)
                if (o.id == id_foreign)
                    o.mine = false;
        });
        const auto empty_id = offer(write_file("empty.bin", {}), room, 0x44);
        std::vector<ByteRange> many;
        for (std::uint64_t i = 0; i < 65; ++i)
            many.push_back({i, i + 1});

        const auto rows =
            refusal_rows(room, strange_room, id, id_other, id_foreign, empty_id, data.size(), many);
        for (const auto& r : rows) {
            auto s = co_await fetch(r.room, r.id, r.ranges);
            auto got = co_await next_reply(s.rx);
            EXPECT_EQ(got, r.want) << r.name;
            // Nothing follows a final refusal.
            EXPECT_EQ(co_await next_reply(s.rx), std::nullopt) << r.name;
        }

        // A body that does not decode: the stream ends without a reply.
        {
            auto s = co_await open(kFetch, pt_proto::Bytes(3, 0xFF));
            EXPECT_EQ(co_await next_reply(s.rx), std::nullopt);
        }

        // A served file, then touched: Changed, and its outboard is gone.
        {
            auto s = co_await fetch(room, id, one(0, 10));
            EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
            PT_CO_ASSERT(f.core->transfer.xfer.served.lock()->get(id, f.clock.now()) != nullptr);
            std::array<struct timespec, 2> times{};
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = 12345;
            PT_CO_ASSERT(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0) == 0);
            s.rx.stop(0);
            auto again = co_await fetch(room, id, one(0, 10));
            EXPECT_EQ(co_await next_reply(again.rx), FetchReply(FetchReply::Changed{}));
            EXPECT_EQ(f.core->transfer.xfer.served.lock()->get(id, f.clock.now()), nullptr);
        }

        // A FIFO at the offered path: Changed at once, nothing opened.
        {
            const fs::path fifo = f.root.path() / "fifo";
            PT_CO_ASSERT(::mkfifo(fifo.c_str(), 0600) == 0);
            const auto fifo_id = offer(fifo, room, 0x55);
            f.core->state.with([&](core::State& s) {
                for (auto& o : s.persist.offers)
                    if (o.id == fifo_id)
                        o.size = 0;
            });
            auto s = co_await fetch(room, fifo_id, one(0, 1));
            EXPECT_EQ(co_await next_reply(s.rx), FetchReply(FetchReply::Changed{}));
        }

        const auto errors = seen->all();
        EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        for (const auto& e : errors)
            EXPECT_TRUE(e.starts_with("fetch: ")) << e;
        co_await finish();
    });
}

// Bytes this process has read through read-like calls so far.
std::uint64_t rchar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// Two normally ended streams of disjoint halves make one upload: both
// verify, one row shows the first half after the first stream and the whole
// file after the second, the history holds one start and one end line for
// the file, and no sent entry is left.
TEST_F(ServeTest, TwoHalvesMakeOneUpload) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const auto data = testing::pattern(3 * 1024 * 1024 + 777, 2);
        const auto path = write_file("big.bin", data);
        const auto id = offer(path, room, 0x11);
        const auto root = pt_hash::compute_outboard(path)->root;
        const std::uint64_t half = 1536 * 1024;
        std::vector<std::uint8_t> got(data.size());
        for (int i = 0; i < 2; ++i) {
            const auto range = i == 0 ? one(0, half) : one(half, data.size());
            auto s = co_await fetch(room, id, range);
            EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
            auto bytes = co_await read_data(s.rx, data.size(), root, range);
            PT_CO_ASSERT(bytes.has_value());
            std::copy(bytes->begin() + range[0].start, bytes->begin() + range[0].end,
                      got.begin() + range[0].start);
            s.rx.stop(0);
            // The row shows the stream's bytes once the sharer has seen the stop.
            const std::uint64_t want = i == 0 ? half : data.size();
            const bool shown = co_await testing::eventually(
                [&] {
                    auto rows = uploads();
                    return rows.size() == 1 && rows[0].done == want;
                },
                "the row's figure");
            PT_CO_ASSERT(shown);
            const auto rows = uploads();
            EXPECT_EQ(rows[0].state, i == 0
                                         ? api::TransferState(api::TransferState::Active{})
                                         : api::TransferState(api::TransferState::Done{{}, true}));
            EXPECT_EQ(f.core->transfer.xfer.sent.lock()->size(), i == 0 ? 1u : 0u);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(f.core->transfer.xfer.upload->counts(), (upload::UploadSched::Counts{}));
        EXPECT_TRUE(f.core->transfer.xfer.runs.lock()->empty());
        const auto ends = co_await upload_ends(1);
        PT_CO_ASSERT(ends.size() == 1);
        EXPECT_EQ(ends[0].result, "done");
        EXPECT_EQ(ends[0].bytes, data.size());
        std::size_t starts = 0;
        for (const auto& r : f.core->transfer_log->all())
            starts += r.dir == "up" && r.t == "start" && r.id == ends[0].id;
        EXPECT_EQ(starts, 1u);
        co_await finish();
    });
}

// An upload the requester stops asking for, after a first segment, ends
// once it has been idle for two minutes: interrupted, with the bytes sent.
TEST_F(ServeTest, IdleUploadEnds) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const auto data = testing::pattern(2 * 1024 * 1024, 3);
        const auto path = write_file("big.bin", data);
        const auto id = offer(path, room, 0x11);
        const auto root = pt_hash::compute_outboard(path)->root;
        const auto range = one(0, 1024 * 1024);
        auto s = co_await fetch(room, id, range);
        EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
        PT_CO_ASSERT((co_await read_data(s.rx, data.size(), root, range)).has_value());
        s.rx.stop(0);
        const bool idle = co_await testing::eventually(
            [&] {
                auto runs = f.core->transfer.xfer.runs.lock();
                return runs->size() == 1 && runs->begin()->second.streams == 0;
            },
            "the stream's end");
        PT_CO_ASSERT(idle);
        PT_CO_ASSERT(co_await time.co_advance(kUploadIdle - 1s));
        EXPECT_EQ(expire_upload_runs(*f.core, f.clock.now()), 0u);
        PT_CO_ASSERT(co_await time.co_advance(1s));
        EXPECT_EQ(expire_upload_runs(*f.core, f.clock.now()), 1u);
        const auto rows = uploads();
        PT_CO_ASSERT(rows.size() == 1);
        EXPECT_EQ(rows[0].done, 1024u * 1024);
        EXPECT_EQ(rows[0].state, api::TransferState(api::TransferState::Failed{
                                     std::string("upload ended: ") + kStoppedAsking}));
        const auto ends = co_await upload_ends(1);
        PT_CO_ASSERT(ends.size() == 1);
        EXPECT_EQ(ends[0].result, "interrupted");
        EXPECT_EQ(ends[0].detail, kStoppedAsking);
        EXPECT_GE(ends[0].bytes, 1024u * 1024);
        co_await finish();
    });
}

// A requester that stops reading is cut after 30 s without progress: reset
// with code 1, the slot free, the row failed.
TEST_F(ServeTest, StalledReceiverIsCut) {
    // The clock moves in 32 steps, each once the node is idle: under the
    // sanitizers on a busy machine that takes longer than the usual limit.
    run_co(
        [&]() -> Awaitable {
            PT_CO_ASSERT(co_await connect());
            const auto room = room_of(1);
            make_member(room);
            const auto data = testing::pattern(12 * 1024 * 1024, 3);
            const auto id = offer(write_file("big.bin", data), room, 0x11);
            auto s = co_await fetch(room, id, one(0, data.size()));
            EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
            // Let the windows fill, then let time pass without reading.
            PT_CO_ASSERT(co_await time.co_idle());
            EXPECT_EQ(f.core->transfer.xfer.upload->counts().slots, 1u);
            // The clock moves second by second until the cut is seen: on a busy
            // machine the windows may still be filling during the first moves,
            // which puts the last progress a few seconds past the start.
            const bool cut = co_await time.co_run_until(
                [&] {
                    auto rows = uploads();
                    return rows.size() == 1 && rows[0].state.is<api::TransferState::Failed>();
                },
                "the stalled upload cut", {.step = 1s, .horizon = 45s, .limit = 90s});
            PT_CO_ASSERT(cut);
            EXPECT_EQ(uploads()[0].state,
                      api::TransferState(api::TransferState::Failed{
                          "upload ended: the receiver stopped reading (stalled); slot reclaimed"}));
            EXPECT_EQ(f.core->transfer.xfer.upload->counts(), (upload::UploadSched::Counts{}));
            const auto ends = co_await upload_ends(1);
            PT_CO_ASSERT(ends.size() == 1);
            EXPECT_EQ(ends[0].result, "failed");
            EXPECT_EQ(ends[0].detail, kStalled);
            // What was sent before the reset may still arrive; then the reset.
            std::vector<std::uint8_t> buf(1 << 20);
            pt_net::StreamResult<std::size_t> n;
            do
                n = co_await s.rx.read(buf);
            while (n && *n > 0);
            PT_CO_ASSERT(!n);
            EXPECT_EQ(n.error().kind, pt_net::StreamError::reset);
            EXPECT_EQ(n.error().code, 1u);
            co_await finish();
        },
        std::chrono::seconds(120));
}

class ServePreemptTest : public ServeTest {
  protected:
    ServePreemptTest() : ServeTest(opts()) {}
    static CoreFixture::Options opts() {
        CoreFixture::Options o;
        o.env["PT_UPLOAD_QUANTUM_MS"] = "0";
        return o;
    }
};

// A peer with two slots and two requests in line: one leaves the line by
// stopping its stream; a tick preempts the lease, both running streams
// reset with code 1, and the waiting request then gets the data.
TEST_F(ServePreemptTest, QueueLeavePreempt) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const auto data = testing::pattern(12 * 1024 * 1024, 4);
        const auto path = write_file("big.bin", data);
        const auto id = offer(path, room, 0x11);
        const auto root = pt_hash::compute_outboard(path)->root;
        const auto all = one(0, data.size());
        auto s1 = co_await fetch(room, id, all);
        EXPECT_EQ(co_await final_reply(s1.rx), FetchReply(FetchReply::Go{}));
        auto s2 = co_await fetch(room, id, all);
        EXPECT_EQ(co_await final_reply(s2.rx), FetchReply(FetchReply::Go{}));
        auto s3 = co_await fetch(room, id, all);
        EXPECT_EQ(co_await next_reply(s3.rx), FetchReply(FetchReply::Queued{1, 1}));
        auto s4 = co_await fetch(room, id, all);
        EXPECT_EQ(co_await next_reply(s4.rx), FetchReply(FetchReply::Queued{2, 2}));
        // s3 hears the longer line, but not sooner than 2 s after its last Queued.
        PT_CO_ASSERT(co_await time.co_advance(2s));
        EXPECT_EQ(co_await next_reply(s3.rx), FetchReply(FetchReply::Queued{1, 2}));
        // A third waiting request of the same peer is refused.
        auto s5 = co_await fetch(room, id, all);
        EXPECT_EQ(co_await next_reply(s5.rx), FetchReply(FetchReply::RetryAfter{10000}));

        // The requester gives up on s4: it leaves the line within 2 s.
        const auto gave_up = std::chrono::steady_clock::now();
        s4.rx.stop(0);
        const bool left = co_await testing::eventually(
            [&] { return f.core->transfer.xfer.upload->counts().waiting == 1; },
            "s4 leaving the line", 2s);
        EXPECT_TRUE(left)
            << "still in line after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - gave_up).count()
            << " s";
        PT_CO_ASSERT(co_await time.co_advance(2s));
        EXPECT_EQ(co_await next_reply(s3.rx), FetchReply(FetchReply::Queued{1, 1}));
        // Without a change it hears its place again every 15 s.
        PT_CO_ASSERT(co_await time.co_advance(15s));
        EXPECT_EQ(co_await next_reply(s3.rx), FetchReply(FetchReply::Queued{1, 1}));

        f.core->transfer.xfer.upload->tick(f.clock.now());
        for (auto* s : {&s1, &s2}) {
            std::vector<std::uint8_t> buf(1 << 20);
            pt_net::StreamResult<std::size_t> n;
            do
                n = co_await s->rx.read(buf);
            while (n && *n > 0);
            PT_CO_ASSERT(!n);
            EXPECT_EQ(n.error().kind, pt_net::StreamError::reset);
            EXPECT_EQ(n.error().code, 1u);
        }
        EXPECT_EQ(co_await final_reply(s3.rx), FetchReply(FetchReply::Go{}));
        auto bytes = co_await read_data(s3.rx, data.size(), root, all);
        PT_CO_ASSERT(bytes.has_value());
        EXPECT_EQ(*bytes, data);
        s3.rx.stop(0);
        const bool rows_done = co_await testing::eventually(
            [&] {
                auto rows = uploads();
                return rows.size() == 3 && rows[2].state.is<api::TransferState::Done>();
            },
            "the third row done");
        PT_CO_ASSERT(rows_done);
        const auto rows = uploads();
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(rows[i].state, api::TransferState(api::TransferState::Failed{
                                         std::string("upload ended: ") + kYielding}));
        // The preempted two are interrupted, not failed: they resume.
        const auto ends = co_await upload_ends(3);
        PT_CO_ASSERT(ends.size() == 3);
        std::vector<std::pair<std::string, std::string>> outcomes;
        for (const auto& e : ends)
            outcomes.emplace_back(e.result, e.detail);
        std::sort(outcomes.begin(), outcomes.end());
        const std::vector<std::pair<std::string, std::string>> want = {
            {"done", ""}, {"interrupted", kYielding}, {"interrupted", kYielding}};
        EXPECT_EQ(outcomes, want);
        co_await finish();
    });
}

// Two requests for an unhashed file: both hear Preparing while the key's
// lock is taken, the file is read once, and both get the data.
TEST_F(ServeTest, SingleFlightReadsOnce) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const fs::path path = f.root.path() / "sparse.bin";
        const std::uint64_t size = 200ull * 1024 * 1024;
        {
            std::ofstream(path).close();
            fs::resize_file(path, size);
        }
        const auto id = offer(path, room, 0x11);
        const auto root = pt_hash::compute_outboard(path)->root;
        auto held = f.core->transfer.xfer.hash_locks.try_lock(id);
        PT_CO_ASSERT(held.has_value());
        const std::uint64_t before = rchar();
        const auto range = one(0, 64 * 1024);
        auto a = co_await fetch(room, id, range);
        auto b = co_await fetch(room, id, range);
        // Both wait for the lock on their 4 s timers.
        const bool waiting = co_await testing::eventually([&] { return f.clock.pending() >= 2; },
                                                          "both requests' 4 s timers");
        PT_CO_ASSERT(waiting);
        PT_CO_ASSERT(co_await time.co_advance(4s));
        EXPECT_EQ(co_await next_reply(a.rx), FetchReply(FetchReply::Preparing{}));
        EXPECT_EQ(co_await next_reply(b.rx), FetchReply(FetchReply::Preparing{}));
        held.reset();
        for (auto* s : {&a, &b}) {
            EXPECT_EQ(co_await final_reply(s->rx), FetchReply(FetchReply::Go{}));
            auto bytes = co_await read_data(s->rx, size, root, range);
            EXPECT_TRUE(bytes.has_value());
            s->rx.stop(0);
        }
        const std::uint64_t read = rchar() - before;
        EXPECT_GE(read, size);
        EXPECT_LT(read, size + size / 2) << "the file was read more than once";
        EXPECT_EQ(f.core->transfer.xfer.hash_locks.size(), 0u);
        co_await finish();
    });
}

// A requester that leaves while its file is hashed stops the hashing: the
// next Preparing fails, the computation is abandoned and the lock freed.
TEST_F(ServeTest, LeavingMidHashStopsIt) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const fs::path path = f.root.path() / "huge.bin";
        {
            std::ofstream(path).close();
            fs::resize_file(path, 256ull * 1024 * 1024 * 1024);
        }
        const auto id = offer(path, room, 0x11, false);
        auto s = co_await fetch(room, id, one(0, 1024));
        const bool hashing = co_await testing::eventually(
            [&] { return f.core->transfer.xfer.hash_locks.size() == 1 && f.clock.pending() >= 1; },
            "the hashing under way");
        PT_CO_ASSERT(hashing);
        s.rx.stop(0);
        s.tx.reset(0);
        // The hashing runs on the blocking pool all along; the first
        // Preparing written after the stop has arrived fails.
        PT_CO_ASSERT(co_await time.co_run_until(
            [&] { return f.core->transfer.xfer.hash_locks.size() == 0; }, "the hashing abandoned",
            {.step = transfer::kPreparingEvery, .watch_pool = false}));
        // The blocking job itself stops reading within a group or two.
        EXPECT_TRUE(co_await time.co_wait_for(
            [] { return pt_rt::default_blocking_pool().busy() == 0; }, "the hashing job's end"));
        EXPECT_EQ(f.core->transfer.xfer.upload->counts(), (upload::UploadSched::Counts{}));
        co_await finish();
    });
}

// A file rewritten in place after it was hashed (same size, time put back):
// the stream is reset once the data no longer matches, the outboard is
// dropped, and the next request hashes again and is told Changed.
TEST_F(ServeTest, RewrittenInPlaceIsChanged) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1);
        make_member(room);
        const auto data = testing::pattern(256 * 1024, 5);
        const auto path = write_file("f.bin", data);
        const auto id = offer(path, room, 0x11);
        const auto root = pt_hash::compute_outboard(path)->root;
        {
            auto s = co_await fetch(room, id, one(0, data.size()));
            EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
            EXPECT_TRUE((co_await read_data(s.rx, data.size(), root, one(0, data.size()))));
            s.rx.stop(0);
        }
        struct stat st;
        PT_CO_ASSERT(::stat(path.c_str(), &st) == 0);
        write_file("f.bin", testing::pattern(data.size(), 6));
        std::array<struct timespec, 2> times{};
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        PT_CO_ASSERT(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0) == 0);

        auto s = co_await fetch(room, id, one(0, data.size()));
        // Go, then a reset once the first group fails its check (a reset may
        // also overtake the Go frame: the requester then sees only it).
        if (auto r = co_await final_reply(s.rx)) {
            EXPECT_EQ(*r, FetchReply(FetchReply::Go{}));
            auto bytes = co_await read_data(s.rx, data.size(), root, one(0, data.size()));
            EXPECT_FALSE(bytes.has_value());
        }
        const bool dropped = co_await testing::eventually(
            [&] { return f.core->transfer.xfer.served.lock()->get(id, f.clock.now()) == nullptr; },
            "the outboard dropped");
        EXPECT_TRUE(dropped);
        auto again = co_await fetch(room, id, one(0, 10));
        EXPECT_EQ(co_await final_reply(again.rx), FetchReply(FetchReply::Changed{}));
        co_await finish();
    });
}

// A peer fetching every other chunk over many streams: its Xfer.sent entry
// never holds more than 256 ranges.
TEST_F(ServeTest, ScatteredStreamsKeepSentSmall) {
    run_co(
        [&]() -> Awaitable {
            PT_CO_ASSERT(co_await connect());
            const auto room = room_of(1);
            make_member(room);
            const auto data = testing::pattern(1024 * 1024, 7);
            const auto path = write_file("f.bin", data);
            const auto id = offer(path, room, 0x11);
            const auto root = pt_hash::compute_outboard(path)->root;
            std::size_t most = 0;
            for (std::uint64_t i = 0; i < 300; ++i) {
                const auto range = one(2 * i * 1024, 2 * i * 1024 + 1);
                auto s = co_await fetch(room, id, range);
                EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
                PT_CO_ASSERT((co_await read_data(s.rx, data.size(), root, range)).has_value());
                s.rx.stop(0);
                // The streams make one upload, whose row stays open: a stream
                // has ended once its chunk is in the entry (or the entry went).
                const bool ended = co_await testing::eventually(
                    [&] {
                        auto sent = f.core->transfer.xfer.sent.lock();
                        return sent->empty() || sent->begin()->second.contains(2 * i);
                    },
                    "the stream's end");
                PT_CO_ASSERT(ended);
                auto sent = f.core->transfer.xfer.sent.lock();
                for (const auto& [k, ranges] : *sent)
                    most = std::max(most, ranges.boundaries().size() / 2);
            }
            EXPECT_EQ(most, kMaxSentRanges);
            co_await finish();
        },
        std::chrono::seconds(60));
}

// An own share of `room` over `folder` holding the given files (paths
// relative to the folder, sorted); with `stamps` its recorded metadata.
store::ShareRec make_share(core::Core& core, const api::RoomId& room, const fs::path& folder,
                           const std::vector<std::vector<std::string>>& files, std::uint8_t tag,
                           bool stamps = true) {
    pt_proto::share::Manifest m;
    std::vector<store::FileStamp> st;
    for (const auto& parts : files) {
        fs::path p = folder;
        for (const auto& c : parts)
            p /= c;
        pt_proto::share::ManifestEntry e;
        e.path = pt_proto::share::Path(parts);
        struct stat s;
        if (::lstat(p.c_str(), &s) == 0) {
            e.size = static_cast<std::uint64_t>(s.st_size);
            if (S_ISREG(s.st_mode))
                e.hash = pt_hash::compute_outboard(p)->root;
            const auto mt = mtime_of(s).value();
            st.push_back({e.size, mt.first, mt.second});
        }
        m.entries.push_back(std::move(e));
    }
    const auto bytes = m.encode().value();
    store::ShareRec rec;
    rec.id.fill(tag);
    rec.raw.fill(static_cast<std::uint8_t>(tag + 1));
    rec.room = room.bytes;
    rec.from = core.public_key.bytes;
    rec.name = "share";
    rec.count = static_cast<std::uint32_t>(m.entries.size());
    rec.total_size = m.total_size();
    rec.manifest_root = pt_hash::hash(pt_hash::ByteView(bytes));
    rec.manifest_size = bytes.size();
    rec.mine = true;
    rec.root_dir = folder;
    EXPECT_TRUE(core.store->write_manifest(rec.id, bytes).has_value());
    if (stamps) {
        EXPECT_TRUE(core.store->write_local_meta(rec.id, st).has_value());
    }
    core.shares.records.lock()->push_back(rec);
    return rec;
}

struct FileRow {
    const char* name;
    api::RoomId room;
    std::array<std::uint8_t, 16> share;
    std::uint32_t index;
    std::vector<ByteRange> ranges;
    FetchReply want;
};

// Every answer a share file request can get before any data.
TEST_F(ServeTest, ShareFileTable) {
    run_co([&]() -> Awaitable {
        PT_CO_ASSERT(co_await connect());
        const auto room = room_of(1), other_room = room_of(2), strange_room = room_of(3);
        make_member(room);
        make_member(other_room);
        const fs::path folder = f.root.path() / "shared";
        fs::create_directories(folder / "sub");
        fs::create_directories(folder / "real");
        const auto data = testing::pattern(40 * 1024, 8);
        write_file("shared/a.bin", data);
        write_file("shared/sub/b.bin", data);
        write_file("shared/real/c.bin", data);
        write_file("shared/touched.bin", data);
        PT_CO_ASSERT(::mkfifo((folder / "fifo").c_str(), 0600) == 0);
        // A folder reached through a link: listed as it is seen through it.
        fs::create_directory_symlink(folder / "real", folder / "link");
        const auto share = make_share(
            *f.core, room, folder,
            {{"a.bin"}, {"fifo"}, {"link", "c.bin"}, {"sub", "b.bin"}, {"touched.bin"}}, 0x10);
        // After the list was made: a file touched.
        std::array<struct timespec, 2> times{};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = 12345;
        PT_CO_ASSERT(::utimensat(AT_FDCWD, (folder / "touched.bin").c_str(), times.data(), 0) == 0);
        const auto no_stamps = make_share(*f.core, room, folder, {{"a.bin"}}, 0x20, false);
        const auto elsewhere = make_share(*f.core, other_room, folder, {{"a.bin"}}, 0x30);
        auto foreign = make_share(*f.core, room, folder, {{"a.bin"}}, 0x40);
        f.core->shares.records.with(
            [&](std::vector<store::ShareRec>& v) { v.back().mine = false; });

        const std::vector<FileRow> rows = {
            {"not a member", strange_room, share.raw, 0, one(0, 10), FetchReply::NotAllowed{}},
            {"the file list's index", room, share.raw, 0xFFFFFFFF, one(0, 10),
             FetchReply::BadRequest{}},
            {"the effective id, not the announced one", room, share.id, 0, one(0, 10),
             FetchReply::Gone{}},
            {"an own share of another room", room, elsewhere.raw, 0, one(0, 10),
             FetchReply::Gone{}},
            {"another member's share", room, foreign.raw, 0, one(0, 10), FetchReply::Gone{}},
            {"index past the list", room, share.raw, 5, one(0, 10), FetchReply::BadRequest{}},
            {"end past the size", room, share.raw, 0, one(0, data.size() + 1),
             FetchReply::BadRequest{}},
            {"a FIFO listed empty: no range fits", room, share.raw, 1, one(0, 1),
             FetchReply::BadRequest{}},
            {"a link in the path", room, share.raw, 2, one(0, 10), FetchReply::Changed{}},
            {"touched", room, share.raw, 4, one(0, 10), FetchReply::Changed{}},
            {"no recorded metadata", room, no_stamps.raw, 0, one(0, 10), FetchReply::Changed{}},
            {"a file in a folder", room, share.raw, 3, one(0, 10), FetchReply::Go{}},
        };
        for (const auto& r : rows) {
            auto body = pt_proto::msg::to_body(
                pt_proto::msg::FetchFileRequest{r.room, r.share, r.index, r.ranges});
            auto s = co_await open(kFetchFile, *body);
            EXPECT_EQ(co_await final_reply(s.rx), r.want) << r.name;
            s.rx.stop(0);
        }
        // The whole of a file, verified.
        auto body = pt_proto::msg::to_body(
            pt_proto::msg::FetchFileRequest{room, share.raw, 0, one(0, data.size())});
        auto s = co_await open(kFetchFile, *body);
        EXPECT_EQ(co_await final_reply(s.rx), FetchReply(FetchReply::Go{}));
        auto bytes = co_await read_data(s.rx, data.size(), pt_hash::hash(pt_hash::ByteView(data)),
                                        one(0, data.size()));
        EXPECT_EQ(bytes, decltype(bytes)(data));
        s.rx.stop(0);
        const bool done = co_await testing::eventually(
            [&] {
                auto rows = uploads();
                return !rows.empty() && rows.back().state.is<api::TransferState::Done>();
            },
            "the upload's row done");
        EXPECT_TRUE(done);
        EXPECT_EQ(uploads().back().name, "a.bin");
        EXPECT_EQ(uploads().back().offer, shares::served_key(share.id, 0));
        EXPECT_TRUE(seen->all().empty()) << ::testing::PrintToString(seen->all());
        co_await finish();
    });
}

// The node's own stream dispatcher routes a room-mate's fetch to on_fetch:
// the offered file arrives whole and verified.
TEST(ServeRoute, DispatcherServesAnOffer) {
    testing::TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    const auto room = net.make_roommates({&ann, &bob});
    net.give_hints(bob, ann);
    const auto data = testing::pattern(2 * 1024 * 1024 + 5, 9);
    const fs::path path = ann.fixture->root.path() / "offered.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const auto rec = testing::own_offer(path, room, ann.key, 0x77);
    ann.core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });

    auto fetched = bob.run(
        [](std::shared_ptr<core::Core> core, api::PeerKey to, api::RoomId room, api::OfferId id,
           std::uint64_t size,
           pt_hash::Hash root) -> boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
            auto conn = co_await conn::ensure_conn(core, to);
            if (!conn)
                co_return std::nullopt;
            auto p = co_await conn->open_bi();
            if (!p)
                co_return std::nullopt;
            auto body = pt_proto::msg::to_body(FetchRequest{room, id, one(0, size)});
            (void)co_await conn::io::write_frame(p->first, kFetch, *body);
            (void)p->first.finish();
            auto r = co_await ServeTest::final_reply(p->second);
            if (!r || !r->is<FetchReply::Go>())
                co_return std::nullopt;
            auto bytes = co_await ServeTest::read_data(p->second, size, root, one(0, size));
            p->second.stop(0);
            if (!bytes)
                co_return std::nullopt;
            co_return std::move(*bytes);
        }(bob.core, ann.key, room, rec.id, rec.size, rec.root));
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(*fetched, data);
    EXPECT_TRUE(net.wait_until(
        [&] {
            auto infos = ann.core->transfer.xfer.infos.lock();
            return infos->size() == 1 &&
                   infos->begin()->second.state.is<api::TransferState::Done>();
        },
        "ann's upload row done"));
}

}  // namespace
}  // namespace pt_node::transfer
