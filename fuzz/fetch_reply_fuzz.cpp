// Fetch replies, the first answer on a fetch stream.
#include "fetch_reply.hpp"
#include "fuzz.hpp"
#include "proto_check.hpp"

namespace {

using pt_proto::FetchReply;

// Encodes sample fetch replies, some carrying values such as a retry delay, as starting inputs,
// and registers them with the shared round-trip check for message bodies.
std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    for (auto r : {FetchReply(FetchReply::Go{}), FetchReply(FetchReply::Queued{9, 400}),
                   FetchReply(FetchReply::Busy{}), FetchReply(FetchReply::Gone{}),
                   FetchReply(FetchReply::Changed{}), FetchReply(FetchReply::NotAllowed{}),
                   FetchReply(FetchReply::Preparing{}), FetchReply(FetchReply::RetryAfter{500})})
        out.push_back(*pt_proto::msg::to_body(r));
    return out;
}

}  // namespace

// Replies are small, so mutants are cut to 1024 bytes and a single allocation may reach 65536.
const pt_fuzz::Target pt_fuzz::target{
    .name = "fetch_reply",
    .seeds = seeds,
    .run = pt_fuzz::body_round_trip<FetchReply>,
    .max_alloc = 64 << 10,
    .max_len = 1024,
};
