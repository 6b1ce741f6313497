// FetchReply: the sharer's answer on a fetch stream, sent in frames of kind
// Fetch whatever kind the request had. After Go the requested bytes follow on
// the stream unframed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "compact.hpp"
#include "tagged.hpp"

namespace pt_proto {

// Holds exactly one answer. A default-built value is Go, the first alternative, so a reply that
// was never filled in looks like permission to read the file's bytes.
struct FetchReply : pt_base::Tagged<FetchReply> {
    struct Go {
        bool operator==(const Go&) const = default;
    };
    struct Gone {
        bool operator==(const Gone&) const = default;
    };
    struct NotAllowed {
        bool operator==(const NotAllowed&) const = default;
    };
    struct Busy {
        bool operator==(const Busy&) const = default;
    };
    struct Changed {
        bool operator==(const Changed&) const = default;
    };
    struct BadRequest {
        bool operator==(const BadRequest&) const = default;
    };
    struct Queued {
        std::uint16_t position = 0;
        std::uint16_t extra = 0;
        bool operator==(const Queued&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    struct RetryAfter {
        std::uint32_t ms = 0;
        bool operator==(const RetryAfter&) const = default;
    };

    // The alternatives' order is the variant index on the wire.
    using Value = std::variant<Go, Gone, NotAllowed, Busy, Changed, BadRequest, Queued, Preparing,
                               RetryAfter>;
    Value value;

    FetchReply() = default;
    // Lets a caller return or pass FetchReply::Busy{} where a FetchReply is expected. The
    // constraint takes this constructor out of overload resolution for types that Value cannot be
    // built from.
    template <typename V>
    requires std::is_constructible_v<Value, V> FetchReply(V v) : value(std::move(v)) {}

    bool operator==(const FetchReply&) const = default;
};

// The variant index, then the fields as variable-length integers.
inline void put(Writer& w, const FetchReply& r) {
    // Queued{3, 1} goes out as index 6, then 3, then 1, and RetryAfter{500} as index 8, then 500.
    // The other seven alternatives are the index alone.
    w.index(static_cast<std::uint32_t>(r.value.index()));
    if (auto* q = std::get_if<FetchReply::Queued>(&r.value)) {
        w.u16(q->position);
        w.u16(q->extra);
    } else if (auto* a = std::get_if<FetchReply::RetryAfter>(&r.value)) {
        w.u32(a->ms);
    }
}

inline void get(Reader& r, FetchReply& out) {
    // The case numbers repeat the order of the alternatives in Value by hand. A new alternative
    // belongs at the end, with a case here and, if it has fields, a branch in put().
    switch (r.index()) {
        case 0:
            out.value = FetchReply::Go{};
            break;
        case 1:
            out.value = FetchReply::Gone{};
            break;
        case 2:
            out.value = FetchReply::NotAllowed{};
            break;
        case 3:
            out.value = FetchReply::Busy{};
            break;
        case 4:
            out.value = FetchReply::Changed{};
            break;
        case 5:
            out.value = FetchReply::BadRequest{};
            break;
        case 6: {
            FetchReply::Queued q;
            // Read in the order put() writes them, position first; swapping the two reads would
            // exchange the values without any error.
            q.position = r.u16();
            q.extra = r.u16();
            out.value = q;
            break;
        }
        case 7:
            out.value = FetchReply::Preparing{};
            break;
        case 8:
            out.value = FetchReply::RetryAfter{r.u32()};
            break;
        default:
            // An index of 9 or more fails the reader and leaves out as it was, possibly still Go,
            // so the reader's state must be checked before the value is used.
            r.fail();
            break;
    }
}

}  // namespace pt_proto
