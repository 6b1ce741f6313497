// The C library's compression entry points, for code inside platform/hash that
// builds BLAKE3's tree itself (chunk and parent chaining values). Not for use
// outside this folder: the public interface is blake3.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pt_hash::internal {

// Domain flags of the compression function.
enum Flags : std::uint8_t {
    kChunkStart = 1 << 0,
    kChunkEnd = 1 << 1,
    kParent = 1 << 2,
    kRoot = 1 << 3,
    kKeyedHash = 1 << 4,
    kDeriveKeyContext = 1 << 5,
    kDeriveKeyMaterial = 1 << 6,
};

// BLAKE3's initialisation vector: the key words of unkeyed hashing.
inline constexpr std::uint32_t kIv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                                         0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};

}  // namespace pt_hash::internal

// Defined by the C library (blake3_dispatch.c); they pick the best SIMD code
// the processor has at run time.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void blake3_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                         std::uint8_t out[64]);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
std::size_t blake3_simd_degree(void);
}
