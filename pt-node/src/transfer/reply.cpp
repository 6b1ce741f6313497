/*
 * Encodes a FetchReply and sends it as the body of one frame on the fetch stream.
 */
#include "transfer/reply.hpp"

#include "conn/io.hpp"
#include "msg.hpp"

namespace pt_node::transfer {

pt_proto::Bytes encode_reply(const FetchReply& reply) {
    pt_proto::Writer w;
    put(w, reply);
    return std::move(w).take();
}

boost::asio::awaitable<pt_base::Status> reply(pt_net::SendStream& send, const FetchReply& r) {
    // Kept in the coroutine's frame, so the bytes stay valid until the awaited write ends.
    const auto body = encode_reply(r);
    co_return co_await conn::io::write_frame(
        send, static_cast<std::uint16_t>(pt_proto::FrameKind::Fetch), body);
}

}  // namespace pt_node::transfer
