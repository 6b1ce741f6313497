/*
 * Wraps the C hasher state: a constructor or factory picks the mode, update() feeds input and
 * returns the object for chaining, and a finalize call reads the output. The one-shot functions
 * run that chain on a temporary.
 */
#include "blake3.hpp"

namespace pt_hash {

Hasher::Hasher() {
    blake3_hasher_init(&h_);
}

Hasher Hasher::keyed(const Key& key) {
    Hasher h;
    blake3_hasher_init_keyed(&h.h_, key.data());
    return h;
}

Hasher Hasher::derive_key(std::string_view context) {
    Hasher h;
    // The raw variant takes a length, so the context needs no terminating zero.
    blake3_hasher_init_derive_key_raw(&h.h_, context.data(), context.size());
    return h;
}

Hasher& Hasher::update(ByteView data) {
    blake3_hasher_update(&h_, data.data(), data.size());
    return *this;
}

Hash Hasher::finalize() const {
    Hash out;
    blake3_hasher_finalize(&h_, out.data(), out.size());
    return out;
}

void Hasher::finalize_into(std::span<std::uint8_t> out, std::uint64_t seek) const {
    blake3_hasher_finalize_seek(&h_, seek, out.data(), out.size());
}

std::vector<std::uint8_t> Hasher::finalize(std::size_t out_len) const {
    std::vector<std::uint8_t> out(out_len);
    finalize_into(out);
    return out;
}

// Returns to the state before any update(), keeping the key and mode.
void Hasher::reset() {
    blake3_hasher_reset(&h_);
}

Hash hash(ByteView data) {
    return Hasher().update(data).finalize();
}

Hash keyed_hash(const Key& key, ByteView data) {
    return Hasher::keyed(key).update(data).finalize();
}

Key derive_key(std::string_view context, ByteView key_material) {
    return Hasher::derive_key(context).update(key_material).finalize();
}

}  // namespace pt_hash
