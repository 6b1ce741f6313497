/*
 * Checks signed room records and turns directory requests and replies into bytes and back. An
 * incoming message passes a size cap, then from_body, then the get overloads here; an unknown
 * variant index or error code marks the reader failed and comes back as a decode error. A record
 * carried in a message is still only an envelope: open_record checks its size, signature and owner
 * and, through validate, its name, text, hints and dates. The name rules sit in name_key, which
 * also yields the lookup key. The functions share no mutable state, and the caller supplies the
 * current time.
 */
#include "dir.hpp"

#include <sodium.h>

#include "names.hpp"
#include "props.hpp"
#include "search.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace pt_proto::dir {

namespace {

// Stops at UINT64_MAX instead of wrapping. With expires = UINT64_MAX, adding 600 would wrap to 599
// and make the record look long expired.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Goes by code points, not bytes, because a control character can take two bytes in UTF-8, as
// U+0085 does (C2 85).
bool has_control(std::string_view s) {
    for (char32_t c : pt_text::code_points(s)) {
        if (pt_text::is_control(c))
            return true;
    }
    return false;
}

// The marks a room name may stack on a letter: accents of Latin, Greek and
// Cyrillic, Hebrew points, Arabic vowels, the Indic blocks, Thai and Lao.
bool name_mark(char32_t c) {
    // The range 0x0900 to 0x0DFF takes in whole blocks, letters included, so name_key must try
    // letter_or_digit first.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05BD) ||
           (c >= 0x064B && c <= 0x065F) || c == 0x0670 || (c >= 0x0900 && c <= 0x0DFF) ||
           c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E) ||
           c == 0x0EB1 || (c >= 0x0EB4 && c <= 0x0EBC) || (c >= 0x0EC8 && c <= 0x0ECD);
}

// Symbols a room name may hold besides letters and digits: the separators
// that fold away, emoji and their joiners.
bool name_symbol(char32_t c) {
    return c == U'-' || c == U'_' || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x2600 && c <= 0x27BF) || c == 0x200D || c == 0xFE0F;
}

bool letter_or_digit(char32_t c) {
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    return pt_text::is_alphabetic(c) || pt_text::is_numeric(c);
}

const ProtoError kBadLength = ProtoError::invalid("room name must be 3 to 32 characters");
const ProtoError kSpaces = ProtoError::invalid("room names cannot contain spaces");
const ProtoError kBadChar = ProtoError::invalid("room names use letters, digits, - and _ only");

template <typename T>
ProtoResult<Bytes> encode_capped(const T& v, std::size_t cap) {
    // The message is encoded in full before it is measured, and exactly cap bytes still pass. A
    // refusal by the encoder is returned unchanged.
    auto body = msg::to_body(v);
    if (body && body->size() > cap)
        return fail(ProtoError::too_large("directory message"));
    return body;
}

template <typename T>
ProtoResult<T> decode_capped(ByteView bytes, std::size_t cap) {
    if (bytes.size() > cap)
        return fail(ProtoError::too_large("directory message"));
    return msg::from_body<T>(bytes);
}

}  // namespace

// ---- room records ----

ProtoResult<std::string> name_key(std::string_view name) {
    // Bounds the work of normalizing. The raw limit is twice the final one because composing can
    // shorten a name: 32 letters each followed by a combining accent are 64 code points here and
    // can become 32 after NFC.
    if (pt_text::count_code_points(name) > kMaxRawNameChars)
        return fail(kBadLength);
    const std::string n = pt_text::nfc(name);
    const std::size_t chars = pt_text::count_code_points(n);
    if (chars < kMinNameChars || chars > kMaxNameChars)
        return fail(kBadLength);

    std::uint32_t classes = 0;  // bit i: script class i was seen
    int marks = 0;
    bool mark_may_follow = false;
    for (char32_t c : pt_text::code_points(n)) {
        // Control characters get the message about spaces too.
        if (pt_text::is_control(c) || pt_text::is_white_space(c))
            return fail(kSpaces);
        if (names::is_hard_invisible(c))
            return fail(kBadChar);
        if (letter_or_digit(c)) {
            marks = 0;
            // A letter or digit may carry two marks. A third in a row fails this test, is no
            // symbol either, and ends in kBadChar, as does a mark at the start of the name or
            // right after a symbol.
            mark_may_follow = true;
        } else if (name_mark(c) && mark_may_follow && marks < 2) {
            ++marks;
        } else if (name_symbol(c)) {
            marks = 0;
            mark_may_follow = false;
        } else {
            return fail(kBadChar);
        }
        classes |= 1u << script_of(c);
    }
    // Compatibility forms (full-width letters and the like) count with the
    // alphabet they stand for.
    const std::string decomposed = pt_text::nfkd(n);
    // A full-width A (U+FF21) is class 0 in the loop above but decomposes to a plain A, class 1,
    // so pairing it with Cyrillic letters is caught. The bits add to those already set.
    for (char32_t c : pt_text::code_points(decomposed)) {
        if (names::is_hard_invisible(c))
            return fail(kBadChar);
        classes |= 1u << script_of(c);
    }
    // Bit 0 is masked off, so digits and separators mix with any alphabet. Latin with Cyrillic
    // sets bits 1 and 3, a count of 2, and is refused; Latin with digits leaves only bit 1 and
    // passes.
    if (std::popcount(classes & ~1u) >= 2)
        return fail(ProtoError::invalid("room name mixes look-alike alphabets"));
    // Folding can shorten a name, so the minimum is checked again on the key.
    std::string key = search::fold(n);
    if (pt_text::count_code_points(key) < kMinNameChars)
        return fail(ProtoError::invalid("room name too short after folding"));
    return key;
}

int script_of(char32_t c) {
    struct Range {
        char32_t lo, hi;
        int cls;
    };
    // The ranges do not overlap, so their order does not affect the result. Class numbers must
    // stay below 32, because name_key uses them as bit positions in a 32-bit mask.
    static constexpr Range kRanges[] = {
        {0x0370, 0x03FF, 2},    {0x1F00, 0x1FFF, 2},    {0x0400, 0x052F, 3},  {0x1C80, 0x1C8F, 3},
        {0x2DE0, 0x2DFF, 3},    {0xA640, 0xA69F, 3},    {0x0530, 0x058F, 4},  {0x13A0, 0x13FF, 5},
        {0xAB70, 0xABBF, 5},    {0xA4D0, 0xA4FF, 6},    {0x0250, 0x02AF, 7},  {0x1D00, 0x1DBF, 7},
        {0x2C80, 0x2CFF, 8},    {0x10A0, 0x10FF, 9},    {0x1C90, 0x1CBF, 9},  {0x2D00, 0x2D2F, 9},
        {0x10400, 0x1044F, 10}, {0x104B0, 0x104FF, 11}, {0x1400, 0x167F, 12}, {0x2C60, 0x2C7F, 13},
        {0xA720, 0xA7FF, 13},   {0xAB30, 0xAB6F, 13},   {U'A', U'Z', 1},      {U'a', U'z', 1},
        {0x00C0, 0x024F, 1},    {0x1E00, 0x1EFF, 1},
    };
    for (const Range& r : kRanges) {
        if (c >= r.lo && c <= r.hi)
            return r.cls;
    }
    return 0;
}

ProtoStatus RoomRecord::validate(std::uint64_t now) const {
    if (auto k = name_key(name); !k)
        return fail(k.error());
    // The topic limit counts code points, while the hint limit below counts bytes.
    if (pt_text::count_code_points(topic) > kMaxTopicChars || has_control(topic))
        return fail(ProtoError::invalid("topic"));
    if (hints.size() > kMaxRecordHints)
        return fail(ProtoError::too_large("record hints"));
    for (const std::string& h : hints) {
        if (h.size() > kMaxRecordHintBytes || has_control(h))
            return fail(ProtoError::too_large("record hints"));
    }
    if (issued > add_sat(now, kClockSlackSecs))
        return fail(ProtoError::invalid("record is dated in the future"));
    if (expires < issued)
        return fail(ProtoError::invalid("record expires before it was issued"));
    // The subtraction cannot wrap, since expires < issued was refused just above. A lifetime of
    // exactly 2,592,000 seconds passes.
    if (expires - issued > kMaxLifetimeSecs)
        return fail(ProtoError::invalid("record lifetime too long"));
    // Must come before the expiry test, or an old release would be refused. A release has still
    // passed the name, topic, hint and future-date checks.
    if (issued == expires)
        return {};  // a release
    // With expires = 1000 the record passes up to now = 1600 and is refused from 1601.
    if (add_sat(expires, kClockSlackSecs) < now)
        return fail(ProtoError::invalid("record has expired"));
    return {};
}

ProtoResult<RoomRecord> open_record(const Signed& record, std::uint64_t now) {
    // Before the signature: verifying costs more than refusing.
    if (record.body.size() > kMaxRecordBody)
        return fail(ProtoError::too_large("directory record"));
    auto opened = record.open<RoomRecord>(sign::RecordKind::RoomRecord);
    if (!opened)
        return fail(opened.error());
    // A good signature proves only who signed. The owner is a field inside the body that any
    // signer could fill in, so the two keys must match.
    if (opened->signer != opened->record.owner)
        return fail(ProtoError::invalid("record not signed by its owner"));
    if (auto v = opened->record.validate(now); !v)
        return fail(v.error());
    return std::move(opened->record);
}

// sodium_memcmp takes the same time wherever the first difference lies, so timing does not reveal
// how much of a guess was right. It returns 0 for equal bytes.
bool knock_matches(const Knock& a, const Knock& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string label_display(std::string_view label) {
    return names::display_safe(label, kLabelClusters);
}

// ---- messages ----

ProtoResult<Bytes> encode(const DirRequest& req, std::size_t cap) {
    return encode_capped(req, cap);
}
ProtoResult<Bytes> encode(const DirReply& reply, std::size_t cap) {
    return encode_capped(reply, cap);
}
ProtoResult<DirRequest> decode_request(ByteView bytes, std::size_t cap) {
    return decode_capped<DirRequest>(bytes, cap);
}
ProtoResult<DirReply> decode_reply(ByteView bytes, std::size_t cap) {
    return decode_capped<DirReply>(bytes, cap);
}

void put(Writer& w, DirError v) {
    w.u8(static_cast<std::uint8_t>(v));
}
void get(Reader& r, DirError& v) {
    std::uint8_t b = r.u8();
    // kMaxDirError must rise with each error code added to the enum, or readers will refuse the
    // new code. On a refusal v keeps its old value.
    if (b > kMaxDirError)
        r.fail();
    else
        v = static_cast<DirError>(b);
}

// Info and Relay have no fields, so their index is the whole message. A List with search "ab" and
// an empty after becomes 03 02 61 62 00.
void put(Writer& w, const DirRequest& v) {
    w.index(static_cast<std::uint32_t>(v.value.index()));
    if (const auto* p = std::get_if<DirRequest::Put>(&v.value)) {
        put(w, p->record);
    } else if (const auto* res = std::get_if<DirRequest::Resolve>(&v.value)) {
        w.str(res->name);
    } else if (const auto* l = std::get_if<DirRequest::List>(&v.value)) {
        w.str(l->search);
        w.str(l->after);
    }
}
void get(Reader& r, DirRequest& v) {
    // The case numbers must follow the order of the variant's alternatives. A failed reader yields
    // index 0 and so sets Info; the caller must check ok() before using v.
    switch (r.index()) {
        case 0:
            v.value = DirRequest::Info{};
            break;
        case 1: {
            DirRequest::Put p;
            get(r, p.record);
            v.value = std::move(p);
            break;
        }
        case 2:
            v.value = DirRequest::Resolve{r.str()};
            break;
        case 3: {
            DirRequest::List l;
            l.search = r.str();
            l.after = r.str();
            v.value = std::move(l);
            break;
        }
        case 4:
            v.value = DirRequest::Relay{};
            break;
        default:
            r.fail();
            break;
    }
}

// Released matches no branch and is just its index. A Stored reply with until_unix = 300 becomes
// 01 AC 02, and a Page with no entries and no next becomes 04 00 00.
void put(Writer& w, const DirReply& v) {
    w.index(static_cast<std::uint32_t>(v.value.index()));
    std::visit(
        [&w](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, DirReply::Info>) {
                w.u8(x.version);
                w.u64(x.now_unix);
                w.u32(x.records);
            } else if constexpr (std::is_same_v<X, DirReply::Stored>) {
                w.u64(x.until_unix);
            } else if constexpr (std::is_same_v<X, DirReply::Record>) {
                put(w, x.record);
            } else if constexpr (std::is_same_v<X, DirReply::Page>) {
                pt_proto::put(w, x.entries);
                pt_proto::put(w, x.next);
            } else if constexpr (std::is_same_v<X, DirReply::Err>) {
                put(w, x.error);
            } else if constexpr (std::is_same_v<X, DirReply::Relay>) {
                pt_proto::put(w, x.url);
            }
        },
        v.value);
}
void get(Reader& r, DirReply& v) {
    // Each case reads its fields in the order the encoder wrote them, as nothing in the bytes
    // would reveal a swap. A new alternative belongs at the end of the variant, since one put in
    // the middle would renumber those after it.
    switch (r.index()) {
        case 0: {
            DirReply::Info i;
            i.version = r.u8();
            i.now_unix = r.u64();
            i.records = r.u32();
            v.value = i;
            break;
        }
        case 1:
            v.value = DirReply::Stored{r.u64()};
            break;
        case 2:
            v.value = DirReply::Released{};
            break;
        case 3: {
            DirReply::Record rec;
            get(r, rec.record);
            v.value = std::move(rec);
            break;
        }
        case 4: {
            DirReply::Page p;
            pt_proto::get(r, p.entries);
            pt_proto::get(r, p.next);
            v.value = std::move(p);
            break;
        }
        case 5: {
            DirReply::Err e;
            get(r, e.error);
            v.value = e;
            break;
        }
        case 6: {
            DirReply::Relay rl;
            pt_proto::get(r, rl.url);
            v.value = std::move(rl);
            break;
        }
        default:
            r.fail();
            break;
    }
}

void put(Writer& w, const RoomRecord& v) {
    // This order fixes the bytes of the record body, and get must list the same fields in the same
    // order. Changing it would make existing records decode wrongly or not at all.
    put_fields(w, v.name, v.room, v.owner, v.seq, v.issued, v.expires, v.listed, v.topic, v.knock,
               v.hints);
}
void get(Reader& r, RoomRecord& v) {
    // Only decodes: the limits on name, topic, hints and dates are left to validate, so a record
    // read this way alone has not been checked against them.
    get_fields(r, v.name, v.room, v.owner, v.seq, v.issued, v.expires, v.listed, v.topic, v.knock,
               v.hints);
}

}  // namespace pt_proto::dir
