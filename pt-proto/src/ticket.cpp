/*
 * Converts invite tickets and server tickets to and from pasteable text, and hashes and compares
 * invite secrets. Both ticket types write their fields with put, then share encode_code, which
 * adds a version byte, a checksum and the prefix; decode_code undoes this and hands the record
 * bytes back for from_body. Each type brings its own prefix, error phrases and hint limits, and
 * applies the limits both when encoding and after decoding.
 */
#include "ticket.hpp"

#include <sodium.h>

#include "blake3.hpp"
#include "codec.hpp"
#include "domains.hpp"
#include "props.hpp"
#include "server_ticket.hpp"
#include "utf8.hpp"

namespace pt_proto::ticket {

namespace detail {

namespace {

constexpr std::size_t kCheckLen = 4;

// Catches typing and copying mistakes only; anyone can compute it, so it proves nothing about who
// made the code.
std::array<std::uint8_t, kCheckLen> check_of(ByteView payload) {
    pt_hash::Hash h = pt_hash::hash(payload);
    return {h[0], h[1], h[2], h[3]};
}

// The text with every White_Space character removed; all other bytes stay
// as they are (ill-formed bytes included, which base32 refuses later).
std::string strip_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Walks code points rather than bytes, so multi-byte white space such as U+00A0 is dropped
    // whole.
    for (auto it = pt_text::code_points(text).begin(); it != pt_text::code_points(text).end();
         ++it) {
        if (!pt_text::is_white_space(*it))
            out.append(text.substr(it.offset(), it.length()));
    }
    return out;
}

}  // namespace

std::string encode_code(std::string_view prefix, ByteView record) {
    Bytes payload;
    payload.reserve(1 + record.size() + kCheckLen);
    payload.push_back(kCodeVersion);
    payload.insert(payload.end(), record.begin(), record.end());
    // Computed while the payload holds just version and record, the same range decode_code hashes.
    auto check = check_of(payload);
    payload.insert(payload.end(), check.begin(), check.end());
    std::string out(prefix);
    out += pt_base::base32_encode(payload);  // already lower case
    return out;
}

ProtoResult<Bytes> decode_code(std::string_view text, std::string_view prefix,
                               const CodeErrors& errors) {
    // Bounds the work of stripping. The tighter limit below applies to what is left: 1,500 bytes
    // with 600 of white space pass as 900.
    if (text.size() > kMaxInputBytes)
        return fail(errors.too_large);
    std::string s = strip_white_space(text);
    if (s.size() > kMaxCodeBytes)
        return fail(errors.too_large);
    // A code is ASCII: only ASCII letters fold. Full Unicode case mapping
    // would read U+0131, U+017F and U+212A as base32 letters; any other
    // non-ASCII byte stays as it is and fails the prefix or base32 check.
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (!s.starts_with(prefix))
        return fail(errors.no_prefix);
    // The prefix is compared in lower case, but the base32 part is decoded in upper case: "PT1:
    // AB" turns into "pt1:ab", and then "AB" is decoded.
    std::string rest = s.substr(prefix.size());
    for (char& c : rest) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    auto payload = pt_base::base32_decode(rest);
    if (!payload)
        return fail(errors.bad_base32);
    // min_payload must be at least 5, one version byte and four check bytes; otherwise the
    // subtraction below could wrap and the version byte might not exist.
    if (payload->size() < errors.min_payload)
        return fail(errors.too_short);
    ByteView body(payload->data(), payload->size() - kCheckLen);
    auto check = check_of(body);
    if (!std::equal(check.begin(), check.end(), payload->end() - kCheckLen))
        return fail(errors.checksum);
    // Checked after the checksum, so a typo that hits the version byte is reported as a typo and
    // not as an unsupported version.
    if ((*payload)[0] != kCodeVersion)
        return fail(errors.version);
    return Bytes(payload->begin() + 1, payload->end() - kCheckLen);
}

}  // namespace detail

namespace {

// Exactly kMaxHints hints of exactly kMaxHintBytes bytes still pass, and so does an empty list.
bool hints_ok(const std::vector<std::string>& hints) {
    if (hints.size() > kMaxHints)
        return false;
    for (const std::string& h : hints) {
        if (h.size() > kMaxHintBytes)
            return false;
    }
    return true;
}

// min_payload 5 admits an empty record past the length check; judging the record's content is left
// to from_body.
const detail::CodeErrors kTicketErrors{
    .too_large = ProtoError::too_large("ticket"),
    .no_prefix = ProtoError::invalid("missing pt1: prefix"),
    .bad_base32 = ProtoError::invalid("ticket is not valid base32"),
    .too_short = ProtoError::invalid("ticket too short"),
    .checksum = ProtoError::invalid("ticket checksum mismatch (typo or truncated?)"),
    .version = ProtoError::invalid("unsupported ticket version"),
    .min_payload = 5,
};

constexpr std::string_view kTicketPrefix = "pt1:";

}  // namespace

void put(Writer& w, const Ticket& t) {
    put_fields(w, t.room, t.peer, t.secret, t.expires, t.hints);
}
// Must name the fields in the same order as put, since that order is the encoding; changing it
// breaks codes already handed out.
void get(Reader& r, Ticket& t) {
    get_fields(r, t.room, t.peer, t.secret, t.expires, t.hints);
}

ProtoResult<std::string> Ticket::encode() const {
    // Refused here because decode applies the same limits and would reject the finished code.
    if (!hints_ok(hints))
        return fail(ProtoError::too_large("ticket hints"));
    Writer w;
    put(w, *this);
    return detail::encode_code(kTicketPrefix, w.data());
}

ProtoResult<Ticket> Ticket::decode(std::string_view text) {
    auto record = detail::decode_code(text, kTicketPrefix, kTicketErrors);
    if (!record)
        return fail(record.error());
    auto t = msg::from_body<Ticket>(*record);
    if (!t)
        return fail(ProtoError::decode());
    // from_body checks only that the bytes form a Ticket; the count and length of the hints need
    // this separate check.
    if (!hints_ok(t->hints))
        return fail(ProtoError::too_large("ticket hints"));
    return std::move(*t);
}

SecretHash secret_hash(const Secret& secret) {
    // The context string separates this hash from other uses of BLAKE3 on the same bytes; changing
    // it would make stored hashes stop matching.
    return pt_hash::derive_key(domains::kInviteSecretContext, secret);
}

bool secret_matches(const SecretHash& stored, const Secret& secret) {
    SecretHash h = secret_hash(secret);
    // sodium_memcmp reads every byte whatever differs, so the time taken
    // says nothing about how much of a guess was right.
    bool equal = sodium_memcmp(h.data(), stored.data(), h.size()) == 0;
    // The result is saved first, so the computed hash can be wiped before returning.
    sodium_memzero(h.data(), h.size());
    return equal;
}

}  // namespace pt_proto::ticket

namespace pt_proto::dir {

namespace {

// Unlike invite hints, these must also be free of control characters; a single one, such as a line
// feed, rejects the whole ticket.
bool server_hints_ok(const std::vector<std::string>& hints) {
    if (hints.size() > kMaxServerHints)
        return false;
    for (const std::string& h : hints) {
        if (h.size() > kMaxServerHintBytes)
            return false;
        for (char32_t c : pt_text::code_points(h)) {
            if (pt_text::is_control(c))
                return false;
        }
    }
    return true;
}

// min_payload 6 asks for at least one record byte between the version and the check value.
const ticket::detail::CodeErrors kServerErrors{
    .too_large = ProtoError::too_large("server ticket"),
    .no_prefix = ProtoError::invalid("not a server code (pts1:...)"),
    .bad_base32 = ProtoError::invalid("server code is not valid"),
    .too_short = ProtoError::invalid("server code too short"),
    .checksum = ProtoError::invalid("server code has a typo (checksum)"),
    .version = ProtoError::invalid("unsupported server code version"),
    .min_payload = 6,
};

constexpr std::string_view kServerPrefix = "pts1:";

}  // namespace

void put(Writer& w, const ServerTicket& t) {
    put_fields(w, t.server, t.hints);
}
void get(Reader& r, ServerTicket& t) {
    get_fields(r, t.server, t.hints);
}

ProtoResult<std::string> ServerTicket::encode() const {
    if (!server_hints_ok(hints))
        return fail(ProtoError::too_large("server ticket hints"));
    Writer w;
    put(w, *this);
    // Hints within their own limits can still add up to a long text, so the length is measured on
    // the finished code, prefix included.
    std::string text = ticket::detail::encode_code(kServerPrefix, w.data());
    // Decoders refuse anything longer, so never hand out such a code.
    if (text.size() > ticket::kMaxCodeBytes)
        return fail(ProtoError::too_large("server ticket"));
    return text;
}

ProtoResult<ServerTicket> ServerTicket::decode(std::string_view text) {
    auto record = ticket::detail::decode_code(text, kServerPrefix, kServerErrors);
    if (!record)
        return fail(record.error());
    auto t = msg::from_body<ServerTicket>(*record);
    if (!t)
        return fail(ProtoError::decode());
    if (!server_hints_ok(t->hints))
        return fail(ProtoError::too_large("server ticket hints"));
    return std::move(*t);
}

}  // namespace pt_proto::dir
