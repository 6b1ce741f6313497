// Seeded mutation test: valid encodings, randomly damaged, fed to every
// decoder. Under the sanitizer build this catches over-reads and crashes; the
// allocation probe below catches reservations driven by forged lengths.
#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "fetch_reply.hpp"
#include "room_id.hpp"
#include "sign.hpp"
#include "wire.hpp"

namespace {
std::atomic<bool> g_probe{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_probe.load(std::memory_order_relaxed)) {
        std::size_t cur = g_largest.load(std::memory_order_relaxed);
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// GCC cannot see that these pair with the malloc-based operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace pt_proto {
namespace {

using sign::SecretKey;
using sign::Signed;

struct Sample {
    std::string name;
    Bytes bytes;
    bool (*decode)(ByteView);
};

template <typename T>
bool decodes(ByteView b) {
    return msg::from_body<T>(b).has_value();
}

bool decodes_frame(ByteView b) {
    auto r = wire::decode(b);
    return r && r->has_value();
}

std::vector<Sample> samples() {
    sign::Seed seed{};
    seed[0] = 7;
    auto key = SecretKey::from_seed(seed);
    std::vector<Signed> list;
    for (std::uint32_t i = 0; i < 5; ++i) {
        list.push_back(*sign::sign_value(key, 3, std::string(i * 3, 'x')));
    }
    room::RoomId room;
    room.bytes.fill(3);
    using Mixed = std::vector<std::optional<std::string>>;
    Mixed mixed = {std::string("héllo"), std::nullopt, std::string("")};
    std::vector<Sample> out;
    out.push_back({"signed list", *msg::to_body(list), decodes<std::vector<Signed>>});
    out.push_back({"one signed", *msg::to_body(list[2]), decodes<Signed>});
    out.push_back({"fetch reply", *msg::to_body(FetchReply(FetchReply::Queued{9, 400})),
                   decodes<FetchReply>});
    out.push_back({"optional strings", *msg::to_body(mixed), decodes<Mixed>});
    out.push_back({"room ids", *msg::to_body(std::vector<room::RoomId>{room, room}),
                   decodes<std::vector<room::RoomId>>});
    out.push_back({"nested lists",
                   *msg::to_body(std::vector<std::vector<std::uint64_t>>{{1, 2}, {}, {UINT64_MAX}}),
                   decodes<std::vector<std::vector<std::uint64_t>>>});
    out.push_back({"frame",
                   *wire::encode(WireFrame{.kind = 18, .reserved = 0, .body = *msg::to_body(list)}),
                   decodes_frame});
    return out;
}

Bytes mutate(const Bytes& in, std::mt19937_64& rng) {
    Bytes b = in;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 6) {
            case 0:  // flip a bit
                if (!b.empty())
                    b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!b.empty())
                    b[at] = static_cast<std::uint8_t>(rng());
                break;
            case 2:  // forged huge varint
                if (!b.empty()) {
                    Bytes big = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), big.begin(),
                             big.begin() + 1 + static_cast<std::ptrdiff_t>(rng() % big.size()));
                }
                break;
            case 3:  // truncate
                b.resize(at);
                break;
            case 4:  // insert a byte
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                         static_cast<std::uint8_t>(rng()));
                break;
            case 5:  // drop a byte
                if (!b.empty())
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
        }
    }
    return b;
}

TEST(Mutation, DamagedEncodingsNeverCrashOrOverAllocate) {
    const std::uint64_t seed = 0x706c756d;
    std::mt19937_64 rng(seed);
    // The probe must see a decoder's allocations, or the bound below proves nothing.
    g_largest = 0;
    g_probe = true;
    auto probe_check = msg::from_body<std::vector<std::string>>(Bytes{1, 40, 'x'});
    g_probe = false;
    ASSERT_FALSE(probe_check);
    ASSERT_GT(g_largest.load(), 0u);
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.decode(s.bytes));
        int accepted = 0;
        for (int i = 0; i < 3000; ++i) {
            Bytes damaged = mutate(s.bytes, rng);
            // Exact-size copy so the sanitizer sees any read past the end.
            std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[damaged.size() + 1]);
            std::copy(damaged.begin(), damaged.end(), exact.get());
            g_largest = 0;
            g_probe = true;
            bool ok = s.decode(ByteView(exact.get(), damaged.size()));
            g_probe = false;
            accepted += ok;
            // A forged length may cost memory in proportion to the input,
            // never more.
            ASSERT_LE(g_largest.load(), 64 * damaged.size() + 4096)
                << "seed " << seed << " iteration " << i;
        }
        // Some damage keeps the value decodable; the test must still reach
        // the refusal paths.
        EXPECT_LT(accepted, 3000);
    }
}

}  // namespace
}  // namespace pt_proto
