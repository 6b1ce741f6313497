// Peer frames: the length-prefixed header and body. A decoded frame
// re-encodes to the bytes it was read from, and a frame found in the whole
// input is found again when the bytes arrive in two pieces.
#include "fuzz.hpp"
#include "wire.hpp"

namespace {

using pt_proto::WireFrame;

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    for (auto f : {WireFrame{.kind = 1, .reserved = 0, .body = {1, 2, 3}},
                   WireFrame{.kind = 257, .reserved = 7, .body = {}},
                   WireFrame{.kind = 18, .reserved = 0, .body = pt_proto::Bytes(300, 0xab)}})
        out.push_back(*pt_proto::wire::encode(f));
    // Two frames back to back.
    auto two = out[0];
    two.insert(two.end(), out[1].begin(), out[1].end());
    out.push_back(two);
    return out;
}

void run(pt_fuzz::ByteView in) {
    pt_proto::ByteView all(in.data(), in.size());
    auto r = pt_proto::wire::decode(all);
    if (!r || !*r)
        return;
    const auto& d = **r;
    PT_FUZZ_CHECK(d.used <= in.size());
    auto again = pt_proto::wire::encode(d.frame);
    PT_FUZZ_CHECK(again.has_value());
    PT_FUZZ_CHECK(std::equal(again->begin(), again->end(), in.begin(), in.begin() + d.used));
    // Any shorter prefix is "need more" or the same early refusal, never
    // another frame.
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, d.used / 2, d.used - 1}) {
        if (cut >= d.used)
            continue;
        auto part = pt_proto::wire::decode(all.first(cut));
        PT_FUZZ_CHECK(!part || !*part);
    }
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "frame",
    .seeds = seeds,
    .run = run,
    .max_alloc = 2 << 20,
    .max_len = 8 << 10,
};
