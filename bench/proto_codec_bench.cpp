// The compact encoding and frames at the sizes the node meets: a room sync of
// many signed records, and a 1 MiB frame body.
#include <benchmark/benchmark.h>

#include "sign.hpp"
#include "wire.hpp"

namespace {

using pt_proto::Bytes;
using pt_proto::sign::Signed;

// Times encoding and decoding for lists of signed records, for single frames and for one large
// byte string, and also signature checks. signed_list and big_frame make the same input on each
// run, and the benchmarks build it before their loops, so signing and filling are not timed.
// Results go through DoNotOptimize so that the compiler can't drop the work. The records here
// share 16 keys and each signs a 120-character string.
std::vector<Signed> signed_list(std::size_t n) {
    std::vector<Signed> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        pt_proto::sign::Seed seed{};
        seed[0] = static_cast<std::uint8_t>(i % 16);  // a room has few signers
        auto key = pt_proto::sign::SecretKey::from_seed(seed);
        out.push_back(*pt_proto::sign::sign_value(key, 3, std::string(120, 'x')));
    }
    return out;
}

// Encodes the same list each time, so the size kept from the last pass holds for all of them. The
// argument is the number of records, which gives the item rate beside the byte rate.
void BM_EncodeSignedList(benchmark::State& state) {
    const auto list = signed_list(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto body = pt_proto::msg::to_body(list);
        bytes = body->size();
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeSignedList)->Arg(1000)->Arg(10000);

// Decoding checks every signer key is a curve point; that dominates.
void BM_DecodeSignedList(benchmark::State& state) {
    // Encoded once ahead of the loop, so only decoding is timed.
    const Bytes body =
        *pt_proto::msg::to_body(signed_list(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto list = pt_proto::msg::from_body<std::vector<Signed>>(body);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeSignedList)->Arg(1000)->Arg(10000);

// Checks one signature per iteration and goes round a list of 64, so the input changes from one
// check to the next: 16 keys with four records each.
void BM_VerifySigned(benchmark::State& state) {
    const auto list = signed_list(64);
    std::size_t i = 0;
    for (auto _ : state) {
        auto ok = list[i++ % list.size()].verify();
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifySigned);

// The largest frame: a 1 MiB length field.
pt_proto::WireFrame big_frame() {
    pt_proto::WireFrame f{.kind = 49, .reserved = 0, .body = Bytes(pt_proto::wire::kMaxBody)};
    // The cast keeps the low byte: i = 37 gives 259, stored as 3. As 7 is odd, each run of 256
    // bytes holds every byte value once.
    for (std::size_t i = 0; i < f.body.size(); ++i)
        f.body[i] = static_cast<std::uint8_t>(i * 7);
    return f;
}

// The rate counts the body bytes only, not the frame's header. The decode benchmark counts the
// same way, so the two can be compared.
void BM_EncodeFrame1MiB(benchmark::State& state) {
    const auto f = big_frame();
    for (auto _ : state) {
        auto b = pt_proto::wire::encode(f);
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pt_proto::wire::kMaxBody));
}
BENCHMARK(BM_EncodeFrame1MiB);

// The frame is built and encoded once before the loop, so the timing covers decode alone.
void BM_DecodeFrame1MiB(benchmark::State& state) {
    const Bytes b = *pt_proto::wire::encode(big_frame());
    for (auto _ : state) {
        auto f = pt_proto::wire::decode(b);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pt_proto::wire::kMaxBody));
}
BENCHMARK(BM_DecodeFrame1MiB);

// A 1 MiB byte string body through the compact encoding (length + copy).
void BM_BodyRoundTrip1MiB(benchmark::State& state) {
    // One iteration encodes and decodes this payload, but its size is counted once, so the rate is
    // for whole round trips.
    const Bytes payload(1 << 20, 0x5a);
    for (auto _ : state) {
        auto body = pt_proto::msg::to_body(payload);
        auto back = pt_proto::msg::from_body<Bytes>(*body);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BodyRoundTrip1MiB);

}  // namespace
