/*
 * Turns an error into text in two ways, both switching on the stored kind. One gives the sentence
 * for users, the other the bare kind name with the phrase quoted after it for the three kinds that
 * carry one.
 */
#include "proto_error.hpp"

namespace pt_proto {

namespace {

std::string_view kind_name(ProtoError::Kind k) {
    switch (k) {
        case ProtoError::Kind::Invalid:
            return "Invalid";
        case ProtoError::Kind::TooLarge:
            return "TooLarge";
        case ProtoError::Kind::BadSignature:
            return "BadSignature";
        case ProtoError::Kind::NotAuthorised:
            return "NotAuthorised";
        case ProtoError::Kind::Decode:
            return "Decode";
        case ProtoError::Kind::Expired:
            return "Expired";
    }
    // No default label above, so a compiler can warn when a new kind is left out; only a value
    // outside the enumeration gets here.
    return "Unknown";
}

bool has_phrase(ProtoError::Kind k) {
    return k == ProtoError::Kind::Invalid || k == ProtoError::Kind::TooLarge ||
           k == ProtoError::Kind::NotAuthorised;
}

}  // namespace

std::string ProtoError::to_string() const {
    switch (kind_) {
        case Kind::Invalid:
            return "invalid input: " + std::string(phrase_);
        case Kind::TooLarge:
            return "too large: " + std::string(phrase_);
        case Kind::BadSignature:
            return "bad signature";
        case Kind::NotAuthorised:
            return "not authorised: " + std::string(phrase_);
        case Kind::Decode:
            return "decode error";
        case Kind::Expired:
            return "expired";
    }
    return "unknown error";
}

std::string ProtoError::debug_string() const {
    std::string out(kind_name(kind_));
    if (!has_phrase(kind_))
        return out;
    // Quoted like a string literal so that the phrase's edges are visible.
    out += "(\"";
    // Escaping quotes and backslashes keeps the end of the phrase unambiguous: a phrase a"b comes
    // out as Invalid("a\"b").
    for (char c : phrase_) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

}  // namespace pt_proto
