/*
 * Signs encoded record bodies with Ed25519 and checks the resulting envelopes. sign_bytes and
 * Signed::verify both build the signed bytes through signing_input, so a change there invalidates
 * existing signatures. Because the kind is among those bytes, a signature made for one kind does
 * not verify under another.
 */
#include "sign.hpp"

#include <sodium.h>

#include "codec.hpp"
#include "domains.hpp"

namespace pt_proto::sign {

SecretKey SecretKey::from_seed(const Seed& seed) {
    detail::ensure_sodium();
    SecretKey k;
    crypto_sign_seed_keypair(k.public_.bytes.data(), k.sk_.data(), seed.data());
    return k;
}

SecretKey::~SecretKey() {
    sodium_memzero(sk_.data(), sk_.size());
}

Seed SecretKey::seed() const {
    // libsodium stores the seed in the first 32 of the 64 secret key bytes, so no separate copy is
    // kept.
    Seed s;
    std::memcpy(s.data(), sk_.data(), s.size());
    return s;
}

Signature SecretKey::sign(ByteView message) const {
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    return sig;
}

bool verify_ed25519(const PeerKey& signer, ByteView message, ByteView sig) {
    detail::ensure_sodium();
    // libsodium takes the signature as a bare pointer and reads 64 bytes, so a shorter one must be
    // stopped here.
    if (sig.size() != kSignatureLen)
        return false;
    // libsodium's verifier is the strict one (no ED25519_COMPAT build).
    return crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                       signer.bytes.data()) == 0;
}

Bytes signing_input(std::uint16_t kind, ByteView body) {
    Bytes out(domains::kSigningPrefix.size() + 3 + body.size());
    std::memcpy(out.data(), domains::kSigningPrefix.data(), domains::kSigningPrefix.size());
    std::size_t i = domains::kSigningPrefix.size();
    // For kind 10 the three bytes after the prefix are 00 00 0A.
    out[i++] = 0;
    out[i++] = static_cast<std::uint8_t>(kind >> 8);
    out[i++] = static_cast<std::uint8_t>(kind);
    if (!body.empty())
        std::memcpy(out.data() + i, body.data(), body.size());
    return out;
}

ProtoStatus Signed::verify() const {
    // Both size checks come before signing_input copies the body.
    if (body.size() > kMaxSignedBody)
        return fail(ProtoError::too_large("signed body"));
    if (sig.size() != kSignatureLen)
        return fail(ProtoError::bad_signature());
    if (!verify_ed25519(signer, signing_input(kind, body), sig)) {
        return fail(ProtoError::bad_signature());
    }
    return {};
}

std::string Signed::debug_string() const {
    return "Signed { kind: " + std::to_string(kind) + ", signer: " + signer.hex() +
           ", body: " + pt_base::hex_encode(body) + ", sig: " + pt_base::hex_encode(sig) + " }";
}

ProtoResult<Signed> sign_bytes(const SecretKey& key, std::uint16_t kind, Bytes body) {
    if (body.size() > kMaxSignedBody)
        return fail(ProtoError::too_large("signed body"));
    Signed s;
    s.kind = kind;
    s.signer = key.public_key();
    // Must run before the body is moved into the envelope.
    const Signature sig = key.sign(signing_input(kind, body));
    s.body = std::move(body);
    s.sig.assign(sig.begin(), sig.end());
    return s;
}

}  // namespace pt_proto::sign
