// Serving fetch streams over real QUIC on loopback: the sharer is a node's
// Core (its endpoint, a manual clock), the requester a bare endpoint that
// writes request frames and reads replies and verified data itself.
#include "transfer/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/core.hpp"
#include "core/io.hpp"
#include "core_fixture.hpp"
#include "decoder.hpp"
#include "node_testing.hpp"
#include "outboard.hpp"
#include "room_state.hpp"
#include "task.hpp"
#include "transfer/part_files.hpp"
#include "transfer/single_flight.hpp"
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
    auto f = co_await io::read_frame_capped(recv, io::cap_of(16 * 1024));
    if (!f) {
        seen->add("read: " + f.error().message());
        co_return;
    }
    if (f->kind == kFetch) {
        auto r = co_await on_fetch(core, peer, send, recv, f->body);
        if (!r)
            seen->add("fetch: " + r.error().message());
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
        pt_rt::spawn_detached(ex, serve_one(core, api::PeerKey{conn->remote_key().bytes()}, std::move(s->first),
                                            std::move(s->second), seen));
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
        acceptor = pt_rt::spawn(co_await boost::asio::this_coro::executor,
                                accept_loop(f.core, seen));
        auto c = co_await req.connect(f.core->endpoint.node_addr(), "plumtrove/1");
        if (!c)
            co_return false;
        conn = std::move(*c);
        co_return true;
    }
    void finish() {
        conn.close(0, "done");
        acceptor.abort();
    }

    api::PeerKey requester() const { return api::PeerKey{req.key().bytes()}; }

    // The requester is a member of `room` (its founder), as the sharer sees it.
    void make_member(const api::RoomId& room) {
        f.core->state.with([&](core::State& s) {
            s.rooms.insert_or_assign(room, pt_proto::room::RoomState(room, requester()));
        });
    }

    // An own offer of the file at `path` in `room`; its id.
    api::OfferId offer(const fs::path& path, const api::RoomId& room, std::uint8_t tag) {
        struct stat st;
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        store::OfferRec rec;
        rec.id.fill(tag);
        rec.room = room.bytes;
        rec.from = f.core->public_key.bytes;
        rec.name = path.filename().string();
        rec.size = static_cast<std::uint64_t>(st.st_size);
        if (S_ISREG(st.st_mode))
            rec.root = pt_hash::compute_outboard(path)->root;
        rec.mine = true;
        rec.path = path;
        rec.mtime = mtime_of(st);
        f.core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
        return rec.id;
    }

    fs::path write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = f.root.path / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    boost::asio::awaitable<Stream> open(std::uint16_t kind, const pt_proto::Bytes& body) {
        auto p = co_await conn.open_bi();
        EXPECT_TRUE(p.has_value());
        Stream s{std::move(p->first), std::move(p->second)};
        auto w = co_await io::write_frame(s.tx, kind, body);
        EXPECT_TRUE(w.has_value());
        (void)s.tx.finish();
        co_return s;
    }
    boost::asio::awaitable<Stream> fetch(const api::RoomId& room, const api::OfferId& id,
                                         std::vector<ByteRange> ranges) {
        auto body = pt_proto::msg::to_body(FetchRequest{room, id, std::move(ranges)});
        co_return co_await open(kFetch, *body);
    }

    // The next reply, or nothing when the stream ended without one.
    static boost::asio::awaitable<std::optional<FetchReply>> next_reply(pt_net::RecvStream& rx) {
        auto fr = co_await io::read_frame(rx, 20s);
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

    // The upload rows of the table.
    std::vector<api::TransferInfo> uploads() {
        std::vector<api::TransferInfo> out;
        auto infos = f.core->xfer.infos.lock();
        for (const auto& [id, row] : *infos)
            if (row.direction == api::Direction::Upload)
                out.push_back(row);
        return out;
    }

    CoreFixture f;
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

        const auto rows = refusal_rows(room, strange_room, id, id_other, id_foreign, empty_id,
                                       data.size(), many);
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
            PT_CO_ASSERT(f.core->xfer.served.lock()->get(id, f.clock.now()) != nullptr);
            std::array<struct timespec, 2> times{};
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = 12345;
            PT_CO_ASSERT(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0) == 0);
            s.rx.stop(0);
            auto again = co_await fetch(room, id, one(0, 10));
            EXPECT_EQ(co_await next_reply(again.rx), FetchReply(FetchReply::Changed{}));
            EXPECT_EQ(f.core->xfer.served.lock()->get(id, f.clock.now()), nullptr);
        }

        // A FIFO at the offered path: Changed at once, nothing opened.
        {
            const fs::path fifo = f.root.path / "fifo";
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
        finish();
    });
}

}  // namespace
}  // namespace pt_node::transfer
