/*
 * Checks the hasher against a JSON file of known answers, then against itself. The vector test
 * rebuilds each input from its length alone and compares plain, keyed and derive-key output, both
 * from the one-shot functions and through Hasher. A second test pins down that finalize leaves the
 * state usable, and a third builds hashes of 1024 and 2048 bytes from the low-level compression
 * calls, which must match the public result.
 */
#include "blake3.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "blake3_internal.hpp"
#include "codec.hpp"

namespace pt_hash {
namespace {

using pt_base::hex_encode;

nlohmann::json load_vectors() {
    std::ifstream in(std::string(PT_VECTORS_DIR) + "/blake3_test_vectors.json");
    // EXPECT does not stop the function, so after a failed open the parse still runs and throws;
    // this message, printed first, names the path.
    EXPECT_TRUE(in.good()) << "cannot read " << PT_VECTORS_DIR << "/blake3_test_vectors.json";
    return nlohmann::json::parse(in);
}

// The period 251 shares no factor with 1024, so neighbouring chunks differ: chunk 0 starts with
// byte 0, chunk 1 with 1024 % 251 = 20. Identical chunks could hide a mix-up of their order.
std::vector<std::uint8_t> vector_input(std::size_t len) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i)
        in[i] = static_cast<std::uint8_t>(i % 251);
    return in;
}

TEST(Blake3, OfficialVectorsInAllModes) {
    auto v = load_vectors();
    std::string key_text = v["key"];
    Key key;
    // The copy below takes exactly key.size() bytes, so a text of another length has to stop the
    // test here.
    ASSERT_EQ(key_text.size(), key.size());
    std::memcpy(key.data(), key_text.data(), key.size());
    std::string context = v["context_string"];
    ASSERT_GT(v["cases"].size(), 30u);
    for (const auto& c : v["cases"]) {
        std::size_t len = c["input_len"];
        SCOPED_TRACE("input_len " + std::to_string(len));
        auto input = vector_input(len);
        std::string want_hash = c["hash"], want_keyed = c["keyed_hash"],
                    want_derive = c["derive_key"];

        // Extended output, and its first 32 bytes as the default output.
        EXPECT_EQ(hex_encode(Hasher().update(input).finalize(want_hash.size() / 2)), want_hash);
        EXPECT_EQ(hex_encode(hash(input)), want_hash.substr(0, 64));
        EXPECT_EQ(hex_encode(Hasher::keyed(key).update(input).finalize(want_keyed.size() / 2)),
                  want_keyed);
        EXPECT_EQ(hex_encode(keyed_hash(key, input)), want_keyed.substr(0, 64));
        EXPECT_EQ(
            hex_encode(Hasher::derive_key(context).update(input).finalize(want_derive.size() / 2)),
            want_derive);
        EXPECT_EQ(hex_encode(derive_key(context, input)), want_derive.substr(0, 64));

        // Incremental feeding in odd pieces gives the same answer.
        Hasher h;
        // Pieces of 97 bytes straddle both the 64-byte blocks and the 1024-byte chunks. For 1024
        // bytes there are ten full pieces and a last one of 54; for length 0 the hasher is
        // finalized without any update.
        for (std::size_t i = 0; i < len; i += 97) {
            h.update(std::span(input).subspan(i, std::min<std::size_t>(97, len - i)));
        }
        EXPECT_EQ(hex_encode(h.finalize()), want_hash.substr(0, 64));

        // Seeking into the extended output.
        if (want_hash.size() >= 2 * 80) {
            std::vector<std::uint8_t> tail(40);
            Hasher().update(input).finalize_into(tail, 40);
            EXPECT_EQ(hex_encode(tail), want_hash.substr(80, 80));
        }
    }
}

TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
    Hasher h;
    h.update("abc");
    auto first = h.finalize();
    EXPECT_EQ(h.finalize(), first);
    h.update("def");
    EXPECT_EQ(h.finalize(), hash("abcdef"));
    h.reset();
    EXPECT_EQ(h.finalize(), hash(""));
}

// The compression entry points used to build the tree by hand agree with the
// public hasher: one chunk as the root, and two chunks joined by a parent.
TEST(Blake3, InternalEntryPointsMatchPublicHasher) {
    using namespace internal;
    auto input = vector_input(2048);
    // Chains a chunk's 16 blocks through one chaining value. Only a chunk that is the whole input
    // gets kRoot; with it, the value would not fit under a parent.
    auto chunk_cv = [&](const std::uint8_t* chunk, std::uint64_t counter, bool root) {
        std::uint32_t cv[8];
        std::memcpy(cv, kIv, sizeof cv);
        for (int b = 0; b < 16; ++b) {
            std::uint8_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
            if (root && b == 15)
                flags |= kRoot;
            blake3_compress_in_place(cv, chunk + 64 * b, 64, counter, flags);
        }
        std::array<std::uint8_t, 32> out;
        std::memcpy(out.data(), cv, 32);  // little-endian machine
        return out;
    };
    EXPECT_EQ(hex_encode(chunk_cv(input.data(), 0, true)),
              hex_encode(hash(std::span(input).first(1024))));

    // Two chunks via hash_many, then the parent with ROOT.
    const std::uint8_t* inputs[2] = {input.data(), input.data() + 1024};
    std::uint8_t cvs[64];
    // The counter starts at 0 and goes up per input, so the second chunk must equal chunk_cv with
    // counter 1. The two 32-byte results lie side by side in cvs, which is already the parent's
    // 64-byte block.
    blake3_hash_many(inputs, 2, 16, kIv, 0, true, 0, kChunkStart, kChunkEnd, cvs);
    EXPECT_EQ(hex_encode(std::span(cvs, 32)), hex_encode(chunk_cv(input.data(), 0, false)));
    EXPECT_EQ(hex_encode(std::span(cvs + 32, 32)),
              hex_encode(chunk_cv(input.data() + 1024, 1, false)));
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    blake3_compress_in_place(cv, cvs, 64, 0, kParent | kRoot);
    EXPECT_EQ(hex_encode(std::span(reinterpret_cast<std::uint8_t*>(cv), 32)),
              hex_encode(hash(input)));
    EXPECT_GE(blake3_simd_degree(), 1u);
}

}  // namespace
}  // namespace pt_hash
