/*
 * Checks, words and encodes the message bodies that peers exchange. Each body has a put and get
 * pair, and get refuses only what cannot be represented, such as an unknown variant index or enum
 * value. Sizes, counts and cross-field rules are left to the check_limits and validate functions,
 * which report the first rule broken. A caller therefore decodes, looks at the reader's state,
 * runs the check and only then uses the body; open_addr_note does these steps together for address
 * notes.
 */
#include "msg.hpp"

#include "props.hpp"
#include "utf8.hpp"

namespace pt_proto::msg {

namespace {

// Writes the enumerator's numeric value, so these values are part of the wire format and cannot be
// renumbered.
template <typename E>
void put_enum(Writer& w, E v) {
    w.index(static_cast<std::uint32_t>(v));
}

// Reads an enum whose enumerators run from 0 to max without gaps, so passing the range check is
// enough to make the cast name a real enumerator. For DenyReason, with max 5, an index of 5 gives
// Banned, while 6 fails the reader and leaves v unchanged. A new enumerator needs its max constant
// raised too, or receivers refuse it.
template <typename E>
void get_enum(Reader& r, E& v, std::uint32_t max) {
    std::uint32_t i = r.index();
    if (!r.ok())
        return;
    if (i > max) {
        r.fail();
        return;
    }
    v = static_cast<E>(i);
}

}  // namespace

// ---- limits and validators ----

ProtoStatus Hello::check_limits() const {
    // Equality, not a minimum: older and newer versions are both refused. The features field is
    // not examined here.
    if (version != kProtocolVersion)
        return fail(ProtoError::invalid("unsupported protocol version"));
    // Counts bytes, not characters, as the other text limits in these checks do.
    if (nick.size() > kMaxNickBytes)
        return fail(ProtoError::too_large("nick"));
    return {};
}

std::string_view deny_message(DenyReason r) {
    // With no default label, a compiler can warn when a new DenyReason has no case here.
    switch (r) {
        case DenyReason::UnknownInvite:
            return "the owner did not recognise that invite (already used?)";
        case DenyReason::InviteExpired:
            return "that invite has expired";
        case DenyReason::Declined:
            return "the owner declined (or did not answer in time)";
        case DenyReason::RoomFull:
            return "that room is full";
        case DenyReason::OwnerBusy:
            return "the owner is busy right now, try again in a minute";
        case DenyReason::Banned:
            return "you are banned from that room";
    }
    // Reached only by a value outside the enumerators, which get() does not let through; it reads
    // the same as Declined.
    return "the owner declined (or did not answer in time)";
}

ProtoStatus JoinReply::check_limits() const {
    const auto* a = std::get_if<Accept>(&value);
    if (!a)
        return {};
    if (a->name.size() > kMaxRoomNameBytes)
        return fail(ProtoError::too_large("room name"));
    if (a->topic.size() > kMaxRoomTopicBytes)
        return fail(ProtoError::too_large("room topic"));
    // Limits the number of records only: 2200 pass and 2201 fail. Their signatures are not looked
    // at here.
    if (a->certs.size() > kMaxJoinCerts)
        return fail(ProtoError::too_large("room certs"));
    if (a->offers.size() > kMaxJoinOffers)
        return fail(ProtoError::too_large("room offers"));
    return {};
}

ProtoStatus ChatBody::check_limits() const {
    if (text.size() > kMaxChatTextBytes)
        return fail(ProtoError::too_large("chat text"));
    return {};
}

ProtoStatus OfferBody::check_limits() const {
    if (name.size() > kMaxOfferNameBytes)
        return fail(ProtoError::too_large("file name"));
    // The limit itself is allowed, so a size of exactly 2^40 bytes passes.
    if (size > kMaxOfferSize)
        return fail(ProtoError::too_large("file size"));
    return {};
}

ProtoStatus validate_ranges(const std::vector<ByteRange>& ranges, std::uint64_t size) {
    if (ranges.size() < kMinRanges || ranges.size() > kMaxRanges)
        return fail(ProtoError::invalid("range count"));
    for (const ByteRange& r : ranges) {
        // For a size of 100, [0, 100) passes, [50, 50) is refused as empty and [90, 101) as too
        // long. After this check end - start is positive and cannot wrap. With a size of 0 no
        // range can pass.
        if (r.start >= r.end || r.end > size)
            return fail(ProtoError::invalid("range out of bounds"));
    }
    return {};
}

ProtoStatus SetDigest::check_limits() const {
    if (entries.size() > kMaxSetDigestEntries)
        return fail(ProtoError::too_large("digest"));
    return {};
}

ProtoStatus AddrNote::validate() const {
    if (addrs.size() > kMaxAddrHints)
        return fail(ProtoError::too_large("address hints"));
    for (const std::string& a : addrs) {
        if (a.empty() || a.size() > kMaxAddrHintBytes)
            return fail(ProtoError::invalid("address hint"));
        // Decoded strings are valid UTF-8, so code points are exact here.
        for (char32_t c : pt_text::code_points(a)) {
            if (pt_text::is_control(c))
                return fail(ProtoError::invalid("address hint"));
        }
    }
    return {};
}

// The signature proves only who signed, so the member named inside must also equal the signer;
// otherwise one peer could publish addresses for another. The content is validated before that
// comparison, so a note with both faults reports the content error.
ProtoResult<AddrNote> open_addr_note(const Signed& record) {
    auto opened = record.open<AddrNote>(sign::RecordKind::AddrNote);
    if (!opened)
        return fail(opened.error());
    if (auto v = opened->record.validate(); !v)
        return fail(v.error());
    if (opened->record.member != opened->signer)
        return fail(ProtoError::not_authorised(
            "an address note must be signed by the member it describes"));
    return std::move(opened->record);
}

ProtoResult<std::vector<Signed>> decode_addr_notes(ByteView body) {
    // Look at the count first so that an oversized frame is refused before
    // any record is copied.
    Reader peek(body);
    // Reads the count through a second reader, leaving body whole for from_body below. If the
    // count itself cannot be read, the test is skipped and from_body reports the decoding error. A
    // count of 100 goes on and 101 is refused.
    std::uint64_t n = peek.len();
    if (peek.ok() && n > kMaxAddrNotesPerFrame)
        return fail(ProtoError::invalid("too many address notes in one message"));
    return from_body<std::vector<Signed>>(body);
}

ProtoStatus DmBody::validate() const {
    if (version != kDmVersion)
        return fail(ProtoError::invalid("unsupported private message version"));
    // Tested before the blank check, so that scan covers at most kMaxDmTextBytes bytes.
    if (text.size() > kMaxDmTextBytes)
        return fail(ProtoError::too_large("private message text"));
    if (pt_text::is_blank(text))
        return fail(ProtoError::invalid("empty private message"));
    // ChatKind is shared with room chat, where Topic is legal, so decoding accepts it and the
    // refusal has to happen here.
    if (kind == ChatKind::Topic)
        return fail(ProtoError::invalid("a private message cannot be a topic"));
    // Only zero is refused here. Whether the number follows the sender's previous one is not
    // checked by this function.
    if (id == 0)
        return fail(ProtoError::invalid("private message id"));
    return {};
}

std::string dm_refusal_message(DmRefusal r, std::string_view name) {
    std::string n(name);
    switch (r) {
        case DmRefusal::NoSharedRoom:
            return n + " cannot receive private messages from you (you no longer share a room).";
        case DmRefusal::TooFast:
            return "You are sending too fast. Wait a moment and try again.";
        case DmRefusal::Invalid:
            // Shares the closing text with a value outside the enumerators.
            break;
    }
    return n + "'s app could not accept that message.";
}

// ---- encodings ----

void put(Writer& w, const Hello& v) {
    // The field list here and the one in get() must name the same members in the same order. The
    // same holds for each put_fields and get_fields pair below.
    put_fields(w, v.version, v.features, v.nick);
}
void get(Reader& r, Hello& v) {
    get_fields(r, v.version, v.features, v.nick);
}

void put(Writer& w, const JoinRequest& v) {
    put_fields(w, v.room, v.secret, v.nick);
}
void get(Reader& r, JoinRequest& v) {
    get_fields(r, v.room, v.secret, v.nick);
}

void put(Writer& w, DenyReason v) {
    put_enum(w, v);
}
void get(Reader& r, DenyReason& v) {
    get_enum(r, v, kMaxDenyReason);
}

void put(Writer& w, const JoinReply& v) {
    // Accept is index 0 and a refusal is index 1 followed by the reason, so a RoomFull reply is
    // written as 1, then 3.
    w.index(static_cast<std::uint32_t>(v.value.index()));
    if (const auto* a = std::get_if<JoinReply::Accept>(&v.value)) {
        w.str(a->name);
        w.str(a->topic);
        // The put overloads in this namespace hide the outer ones from ordinary lookup, so the
        // list encoder is named with its namespace.
        pt_proto::put(w, a->certs);
        pt_proto::put(w, a->offers);
    } else {
        put(w, std::get<DenyReason>(v.value));
    }
}
void get(Reader& r, JoinReply& v) {
    switch (r.index()) {
        case 0: {
            // Built apart and then moved in. If a read fails part way the incomplete value is
            // still assigned, so r.ok() decides whether v may be used.
            JoinReply::Accept a;
            a.name = r.str();
            a.topic = r.str();
            pt_proto::get(r, a.certs);
            pt_proto::get(r, a.offers);
            v.value = std::move(a);
            break;
        }
        case 1: {
            DenyReason d{};
            get(r, d);
            // When the reason could not be read, d is still its initial 0, UnknownInvite; again
            // only the reader's state tells this from a real answer.
            v.value = d;
            break;
        }
        default:
            r.fail();
            break;
    }
}

void put(Writer& w, ChatKind v) {
    put_enum(w, v);
}
void get(Reader& r, ChatKind& v) {
    get_enum(r, v, kMaxChatKind);
}

void put(Writer& w, const ChatBody& v) {
    put_fields(w, v.room, v.clock, v.sent, v.kind, v.text);
}
void get(Reader& r, ChatBody& v) {
    get_fields(r, v.room, v.clock, v.sent, v.kind, v.text);
}

void put(Writer& w, const LeaveNote& v) {
    put_fields(w, v.room, v.sent);
}
void get(Reader& r, LeaveNote& v) {
    get_fields(r, v.room, v.sent);
}

void put(Writer& w, const RoomDigest& v) {
    put_fields(w, v.room, v.hash);
}
void get(Reader& r, RoomDigest& v) {
    get_fields(r, v.room, v.hash);
}

void put(Writer& w, const OfferBody& v) {
    put_fields(w, v.room, v.id, v.name, v.size, v.root, v.offered_ms);
}
void get(Reader& r, OfferBody& v) {
    get_fields(r, v.room, v.id, v.name, v.size, v.root, v.offered_ms);
}

void put(Writer& w, const ByteRange& v) {
    put_fields(w, v.start, v.end);
}
void get(Reader& r, ByteRange& v) {
    get_fields(r, v.start, v.end);
}

void put(Writer& w, const FetchRequest& v) {
    put_fields(w, v.room, v.id, v.ranges);
}
void get(Reader& r, FetchRequest& v) {
    get_fields(r, v.room, v.id, v.ranges);
}

void put(Writer& w, const FetchFileRequest& v) {
    put_fields(w, v.room, v.share, v.index, v.ranges);
}
void get(Reader& r, FetchFileRequest& v) {
    get_fields(r, v.room, v.share, v.index, v.ranges);
}

void put(Writer& w, const FetchManifestRequest& v) {
    put_fields(w, v.room, v.owner, v.share, v.manifest_root, v.ranges);
}
void get(Reader& r, FetchManifestRequest& v) {
    get_fields(r, v.room, v.owner, v.share, v.manifest_root, v.ranges);
}

void put(Writer& w, const SetDigestEntry& v) {
    put_fields(w, v.room, v.sharer, v.seq);
}
void get(Reader& r, SetDigestEntry& v) {
    get_fields(r, v.room, v.sharer, v.seq);
}

void put(Writer& w, const SetDigest& v) {
    pt_proto::put(w, v.entries);
}
void get(Reader& r, SetDigest& v) {
    pt_proto::get(r, v.entries);
}

void put(Writer& w, const AddrNote& v) {
    put_fields(w, v.member, v.seq, v.addrs);
}
void get(Reader& r, AddrNote& v) {
    get_fields(r, v.member, v.seq, v.addrs);
}

void put(Writer& w, const DmBody& v) {
    put_fields(w, v.version, v.to, v.id, v.sent, v.kind, v.text);
}
void get(Reader& r, DmBody& v) {
    get_fields(r, v.version, v.to, v.id, v.sent, v.kind, v.text);
}

void put(Writer& w, DmRefusal v) {
    put_enum(w, v);
}
void get(Reader& r, DmRefusal& v) {
    get_enum(r, v, kMaxDmRefusal);
}

void put(Writer& w, const DmStatus& v) {
    // Accepted is just index 0, a TooFast refusal is 1 then 1, and WrongNumber{41} is 2 then 41.
    w.index(static_cast<std::uint32_t>(v.value.index()));
    if (const auto* ref = std::get_if<DmRefusal>(&v.value))
        put(w, *ref);
    else if (const auto* wn = std::get_if<DmStatus::WrongNumber>(&v.value))
        w.u64(wn->last);
}
void get(Reader& r, DmStatus& v) {
    switch (r.index()) {
        case 0:
            v.value = DmStatus::Accepted{};
            break;
        case 1: {
            DmRefusal d{};
            get(r, d);
            v.value = d;
            break;
        }
        case 2:
            v.value = DmStatus::WrongNumber{r.u64()};
            break;
        // An index of 3 or more fails the reader and leaves v unchanged; a fresh DmStatus would
        // then still read as Accepted.
        default:
            r.fail();
            break;
    }
}

void put(Writer& w, const DmAck& v) {
    put_fields(w, v.id, v.status);
}
void get(Reader& r, DmAck& v) {
    get_fields(r, v.id, v.status);
}

}  // namespace pt_proto::msg
