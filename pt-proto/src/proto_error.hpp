// ProtoError: what every encoder, decoder and validator of the protocol
// library returns. Its display text goes unchanged into the node's errors,
// log lines and user notices, so the phrases are fixed English texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pt_proto {

class ProtoError {
  public:
    // Declaration order is part of the contract (callers may switch on it).
    enum class Kind : std::uint8_t {
        Invalid,
        TooLarge,
        BadSignature,
        NotAuthorised,
        Decode,
        Expired
    };

    // `phrase` must be a string literal (or otherwise outlive every copy):
    // errors only carry a view of it so that they stay cheap to pass around.
    static ProtoError invalid(std::string_view phrase) { return {Kind::Invalid, phrase}; }
    static ProtoError too_large(std::string_view phrase) { return {Kind::TooLarge, phrase}; }
    static ProtoError bad_signature() { return {Kind::BadSignature, {}}; }
    static ProtoError not_authorised(std::string_view phrase) {
        return {Kind::NotAuthorised, phrase};
    }
    static ProtoError decode() { return {Kind::Decode, {}}; }
    static ProtoError expired() { return {Kind::Expired, {}}; }

    Kind kind() const { return kind_; }
    // Empty for the kinds that carry none.
    std::string_view phrase() const { return phrase_; }

    // What users see: "too large: frame", "decode error".
    std::string to_string() const;
    // For logs and test failures: TooLarge("frame"), Decode.
    std::string debug_string() const;
    // The same text as a base error, for callers outside the protocol library.
    pt_base::Error to_error() const { return pt_base::Error(to_string()); }

    friend bool operator==(const ProtoError& a, const ProtoError& b) {
        return a.kind_ == b.kind_ && a.phrase_ == b.phrase_;
    }

  private:
    ProtoError(Kind k, std::string_view p) : kind_(k), phrase_(p) {}
    Kind kind_;
    std::string_view phrase_;
};

template <typename T>
using ProtoResult = std::expected<T, ProtoError>;
using ProtoStatus = std::expected<void, ProtoError>;

inline std::unexpected<ProtoError> fail(ProtoError e) {
    return std::unexpected(e);
}

// Converts a protocol result into a base result with the same display text.
template <typename T>
pt_base::Result<T> to_result(ProtoResult<T> r) {
    if (!r)
        return std::unexpected(r.error().to_error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace pt_proto
