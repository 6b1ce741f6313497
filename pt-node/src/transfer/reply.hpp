// The sharer's replies on a fetch stream: one FetchReply per frame of kind
// Fetch (49), whatever the request's kind.
//
// The serving side shares a fetch stream's sending half between the task
// that serves it and the helpers that watch it (whether the requester has
// stopped it): SendHalf. Dropping the last handle finishes the half.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "endpoint.hpp"
#include "error.hpp"
#include "fetch_reply.hpp"
#include "wire.hpp"

namespace pt_node::transfer {

using pt_proto::FetchReply;
using SendHalf = std::shared_ptr<pt_net::SendStream>;

// The body of a reply: the variant index, then Queued's two fields or
// RetryAfter's milliseconds, as variable-length integers.
pt_proto::Bytes encode_reply(const FetchReply& reply);

// Writes one reply frame. On an error the caller abandons the stream.
boost::asio::awaitable<pt_base::Status> reply(pt_net::SendStream& send, const FetchReply& r);

}  // namespace pt_node::transfer
