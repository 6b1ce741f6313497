// The node's frame readers on a stream: read_frame_capped (frames a peer
// sends unasked, under a per-kind cap) and read_frame (replies). The input's
// first byte sets how many bytes each stream read delivers, the next two the
// cap, the rest is what the peer sent. A frame the readers return is the
// frame the codec finds at the start of those bytes; a frame over the cap is
// refused after its 8 header bytes, before any body byte is read or held.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/io.hpp"
#include "fuzz.hpp"
#include "wire.hpp"

namespace {

namespace io = pt_node::conn::io;

// Hands out the peer's bytes `piece` at a time, then the end of the stream.
struct PieceReader {
    pt_fuzz::ByteView data;
    std::size_t piece = 1;
    std::size_t pos = 0;
    io::Task<io::StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        const std::size_t n = std::min({piece, buf.size(), data.size() - pos});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        co_return n;
    }
};

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    for (auto f :
         {pt_proto::WireFrame{.kind = 18, .reserved = 0, .body = {1, 2, 3}},
          pt_proto::WireFrame{.kind = 32, .reserved = 9, .body = {}},
          pt_proto::WireFrame{.kind = 66, .reserved = 0, .body = pt_proto::Bytes(700, 7)}}) {
        auto wire = *pt_proto::wire::encode(f);
        // 3 bytes a read, cap 4096, then the frame.
        pt_fuzz::Bytes in(3 + wire.size());
        in[0] = 3;
        in[1] = 0x01;
        std::copy(wire.begin(), wire.end(), in.begin() + 3);
        out.push_back(std::move(in));
    }
    return out;
}

template <typename T>
T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

void run(pt_fuzz::ByteView in) {
    if (in.size() < 3)
        return;
    const std::size_t piece = std::max<std::size_t>(in[0], 1);
    const std::uint64_t cap = std::uint64_t((in[1] << 8) | in[2]) * 16;
    const auto stream = in.subspan(3);
    auto decoded = pt_proto::wire::decode(pt_proto::ByteView(stream.data(), stream.size()));
    const bool whole = decoded && *decoded;

    PieceReader capped_reader{stream, piece};
    auto capped = run_sync(io::read_frame_capped(capped_reader, io::cap_of(cap)));
    if (capped) {
        PT_FUZZ_CHECK(whole);
        PT_FUZZ_CHECK(capped->kind == (*decoded)->frame.kind);
        PT_FUZZ_CHECK(capped->body == (*decoded)->frame.body);
        PT_FUZZ_CHECK(capped->body.size() <= cap);
        PT_FUZZ_CHECK(capped_reader.pos == (*decoded)->used);
    } else if (capped.error().message().starts_with("a message of kind")) {
        PT_FUZZ_CHECK(capped_reader.pos == pt_proto::wire::kHeaderLen);
    } else {
        // Any other refusal: the bytes did not hold one whole frame within
        // the cap's reach.
        PT_FUZZ_CHECK(!whole);
    }

    PieceReader plain_reader{stream, piece};
    pt_rt::ManualClock clock;  // never moves: the reader cannot stall
    auto plain = run_sync(io::read_frame(plain_reader, std::chrono::seconds(10), clock));
    PT_FUZZ_CHECK(plain.has_value() == whole);
    if (plain) {
        PT_FUZZ_CHECK(plain->kind == (*decoded)->frame.kind);
        PT_FUZZ_CHECK(plain->body == (*decoded)->frame.body);
    }
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "node_frame",
    .seeds = seeds,
    .run = run,
    // read_frame holds a whole announced frame (at most 1 MiB + 4 bytes) and
    // the codec's copy of its body.
    .max_alloc = 2 << 20,
    .max_len = 8 << 10,
};
