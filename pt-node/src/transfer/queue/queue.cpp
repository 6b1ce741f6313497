/*
 * Writes the queue as a JSON document and reads it back with strict checks, and keeps the
 * in-memory queue ready for use. Writing appends straight to one string, field by field; reading
 * parses the text, then fills the items through a table of fields, and the first error ends it
 * with the place where it arose. Reading returns the states as stored, and turning interrupted
 * ones back into Waiting is left to Queue::load. An item's transfer id and placing flag aren't
 * written, so they don't outlive the process.
 */
#include "transfer/queue/queue.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "json.hpp"
#include "json_string.hpp"

namespace pt_node::transfer::queue {

namespace json = pt_base::json;

// Builds at most once for a run of lookups: later calls reuse the index until it is dropped or the
// vector's buffer or length differs. It may rewrite the index, so a caller needs the queue to
// itself even when it only looks something up.
QueueIndex& Queue::indexed() {
    if (!index.built_for(items))
        index.build(items);
    return index;
}

Queue Queue::load(Queue loaded) {
    for (auto& item : loaded.items) {
        // The transfer or the wait behind these states belonged to the earlier run, so the items
        // start over as Waiting. Paused, Done, Failed and Cancelled stay as they were.
        if (item.state.is<QS::Active>() || item.state.is<QS::WaitingPeer>())
            item.state.value.emplace<QS::Waiting>();
    }
    if (loaded.next_id == 0)
        loaded.next_id = 1;
    // built_for() compares only the buffer and the length, so it would not notice the states
    // rewritten above.
    loaded.index.drop();
    return loaded;
}

// ---- writing ----

namespace {

// Names of the states in QS's order; the document's state words.
constexpr std::string_view kStateNames[] = {"Waiting", "Active", "WaitingPeer", "Paused",
                                            "Done",    "Failed", "Cancelled"};

// The largest 64-bit value has 20 digits, so 24 characters are always enough and the result's
// error code needs no check.
void put_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Strings from file lists and from a parsed document are valid UTF-8
// already; a saved path may not be, and is written readable rather than
// refused.
void put_string(std::string& out, std::string_view s) {
    pt_base::append_json_string(out, s);
}

// Written as a list of decimal numbers: the bytes 1 and 255 become [1,255].
template <std::size_t N>
void put_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i)
            out += ',';
        put_number(out, bytes[i]);
    }
    out += ']';
}

void put_strings(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        put_string(out, list[i]);
    }
    out += ']';
}

// Done and Failed carry a value and become an object with one key, such as {"Failed":"text"}; the
// others are a bare word such as "Paused".
void put_state(std::string& out, const QS& state) {
    if (auto* done = state.as<QS::Done>()) {
        out += "{\"Done\":";
        put_string(out, done->path.native());
        out += '}';
    } else if (auto* failed = state.as<QS::Failed>()) {
        out += "{\"Failed\":";
        put_string(out, failed->message);
        out += '}';
    } else {
        out += '"';
        // The variant's index picks the word, so the table must follow the order of the
        // alternatives. The entries for Done and Failed are not used here but keep Cancelled at
        // index 6.
        out += kStateNames[state.value.index()];
        out += '"';
    }
}

// The keys must match those in kItemFields, through which they are read back. A field added here
// but not there would be dropped on reading, because unknown keys are ignored.
void put_item(std::string& out, const QItem& it) {
    out += "{\"id\":";
    put_number(out, it.id);
    out += ",\"share\":";
    put_bytes(out, it.share);
    out += ",\"index\":";
    put_number(out, it.index);
    out += ",\"room\":";
    put_bytes(out, it.room.bytes);
    out += ",\"from\":";
    put_bytes(out, it.from);
    out += ",\"raw\":";
    put_bytes(out, it.raw);
    out += ",\"share_name\":";
    put_string(out, it.share_name);
    out += ",\"src_path\":";
    put_strings(out, it.src_path);
    out += ",\"dest\":";
    put_strings(out, it.dest);
    out += ",\"size\":";
    put_number(out, it.size);
    out += ",\"root\":";
    put_bytes(out, it.root);
    out += ",\"state\":";
    put_state(out, it.state);
    out += '}';
}

}  // namespace

std::string write_document(const Queue& queue) {
    // Only an estimate that saves reallocations; longer names and paths simply make the string
    // grow.
    std::string out;
    // About 500 bytes per item with its five byte arrays.
    out.reserve(128 + queue.items.size() * 512);
    out += "{\"items\":[";
    for (std::size_t i = 0; i < queue.items.size(); ++i) {
        if (i)
            out += ',';
        put_item(out, queue.items[i]);
    }
    out += "],\"next_id\":";
    put_number(out, queue.next_id);
    out += '}';
    return out;
}

// ---- reading ----

namespace {

using json::Value;
using json::Where;
using pt_base::Status;

// The five states without payload, by name.
std::optional<QS> plain_state(std::string_view name) {
    if (name == "Waiting")
        return QS::Waiting{};
    if (name == "Active")
        return QS::Active{};
    if (name == "WaitingPeer")
        return QS::WaitingPeer{};
    if (name == "Paused")
        return QS::Paused{};
    if (name == "Cancelled")
        return QS::Cancelled{};
    // Also the answer for Done and Failed, so callers must tell those two apart from an unknown
    // name.
    return std::nullopt;
}

// Accepts a state without payload as a word or as an object with a null value: "Paused" and
// {"Paused":null} read the same. Done and Failed are accepted only as an object holding their
// text. `out` is set only on success.
Status read_state(const Value& v, const Where& w, QS& out) {
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        if (auto s = plain_state(name)) {
            out = std::move(*s);
            return {};
        }
        if (name == "Done" || name == "Failed")
            return std::unexpected(json::error_at(w, "state `" + name + "` needs its value"));
        return std::unexpected(json::error_at(w, "unknown state `" + name + "`"));
    }
    if (!v.is_object())
        return std::unexpected(json::detail::wrong_type(v, w, "a state"));
    // Besides refusing ambiguous states, this makes sure that begin() below has an element to
    // point to.
    if (v.size() != 1)
        return std::unexpected(json::error_at(w, "a state object must have exactly one key"));
    const auto only = v.begin();
    const std::string& name = only.key();
    const Value& payload = only.value();
    if (auto s = plain_state(name)) {
        if (!payload.is_null())
            return std::unexpected(json::detail::wrong_type(payload, w.member(name), "null"));
        out = std::move(*s);
        return {};
    }
    std::string text;
    if (name == "Done") {
        if (auto st = json::read(payload, w.member(name), text); !st)
            return st;
        out = QS::Done{std::filesystem::path(std::move(text))};
        return {};
    }
    if (name == "Failed") {
        if (auto st = json::read(payload, w.member(name), text); !st)
            return st;
        out = QS::Failed{std::move(text)};
        return {};
    }
    return std::unexpected(json::error_at(w, "unknown state `" + name + "`"));
}

// One stored field: its key, whether it may be missing, and how to read it.
struct ItemField {
    std::string_view key;
    bool required;
    Status (*read)(const Value&, const Where&, QItem&);
};

// Makes one plain function per member, so that the table can hold pointers of a single type while
// json::read is chosen by the member's own type.
template <auto Member>
Status read_member(const Value& v, const Where& w, QItem& out) {
    return json::read(v, w, out.*Member);
}

// The bytes sit one level inside the room, which a single pointer to a member of QItem can't name,
// hence a function of its own.
Status read_room(const Value& v, const Where& w, QItem& out) {
    return json::read(v, w, out.room.bytes);
}

Status read_item_state(const Value& v, const Where& w, QItem& out) {
    return read_state(v, w, out.state);
}

// The order matters: it gives each field its position when an item is stored as an array, and
// decides which error is reported first. A new field changes the length an array must have, so
// arrays of the present 12 values would then be refused; an object lacking the field still loads
// if it is marked as not required.
constexpr ItemField kItemFields[] = {
    {"id", true, read_member<&QItem::id>},
    {"share", true, read_member<&QItem::share>},
    {"index", true, read_member<&QItem::index>},
    {"room", true, read_room},
    {"from", true, read_member<&QItem::from>},
    {"raw", false, read_member<&QItem::raw>},
    {"share_name", true, read_member<&QItem::share_name>},
    {"src_path", true, read_member<&QItem::src_path>},
    {"dest", true, read_member<&QItem::dest>},
    {"size", true, read_member<&QItem::size>},
    {"root", true, read_member<&QItem::root>},
    {"state", true, read_item_state},
};
constexpr std::size_t kItemFieldCount = std::size(kItemFields);

// Takes an item as an object, with keys in any order, or as an array of the values in table order.
// A failure can leave `out` partly filled, so the caller must discard it.
Status read_item(const Value& v, const Where& w, QItem& out) {
    if (v.is_object()) {
        for (const auto& f : kItemFields) {
            auto it = v.find(f.key);
            if (it == v.end()) {
                if (f.required)
                    return std::unexpected(json::detail::missing_field(w, f.key));
                continue;  // raw: zeros, as the item starts
            }
            if (auto st = f.read(*it, w.member(f.key), out); !st)
                return st;
        }
        return {};
    }
    if (v.is_array()) {
        // Positions carry the meaning here, so nothing may be left out, not even raw.
        if (v.size() != kItemFieldCount)
            return std::unexpected(json::detail::wrong_record_length(w, v.size(), kItemFieldCount));
        for (std::size_t i = 0; i < kItemFieldCount; ++i) {
            if (auto st = kItemFields[i].read(v[i], w.member(kItemFields[i].key), out); !st)
                return st;
        }
        return {};
    }
    return std::unexpected(json::detail::wrong_type(v, w, "a queue item"));
}

Status read_items(const Value& v, const Where& w, std::vector<QItem>& out) {
    if (!v.is_array())
        return std::unexpected(json::detail::wrong_type(v, w, "a list"));
    // Creates the items with their starting values first, which a field missing from an object
    // then keeps.
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (auto st = read_item(v[i], w.element(i), out[i]); !st)
            return st;
    }
    return {};
}

// Item ids are unique and below next_id (0 counting as the 1 that loading
// makes of it): new items take next_id and count up, so an id at or past it
// would be handed out a second time.
Status check_ids(const Queue& q, const Where& w) {
    // With next_id 5, ids 2 and 4 pass and 5 is refused. With a stored 0 only id 0 passes, and the
    // error text still names the 0 that was stored.
    const std::uint64_t next = std::max<std::uint64_t>(q.next_id, 1);
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(q.items.size());
    for (std::size_t i = 0; i < q.items.size(); ++i) {
        const std::uint64_t id = q.items[i].id;
        if (id >= next)
            return std::unexpected(json::error_at(
                w.element(i).member("id"),
                std::to_string(id) + " is not below next_id " + std::to_string(q.next_id)));
        if (!seen.insert(id).second)
            return std::unexpected(
                json::error_at(w.element(i).member("id"),
                               std::to_string(id) + " is already used by an earlier item"));
    }
    return {};
}

}  // namespace

// Takes the queue as an object or as the pair [items, next_id]. Any failure returns the error
// alone, never a partly filled queue.
pt_base::Result<Queue> read_document(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc)
        return std::unexpected(std::move(doc.error()));
    const Value& v = *doc;
    Where root;
    Queue q;
    // These point into the parsed document, which lives until the function returns, so both forms
    // share the reading code below.
    const Value* items = nullptr;
    const Value* next_id = nullptr;
    if (v.is_object()) {
        auto it = v.find("items");
        if (it == v.end())
            return std::unexpected(json::detail::missing_field(root, "items"));
        items = &*it;
        auto n = v.find("next_id");
        if (n == v.end())
            return std::unexpected(json::detail::missing_field(root, "next_id"));
        next_id = &*n;
    } else if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(json::detail::wrong_record_length(root, v.size(), 2));
        items = &v[0];
        next_id = &v[1];
    } else {
        return std::unexpected(json::detail::wrong_type(v, root, "a queue"));
    }
    if (auto st = read_items(*items, root.member("items"), q.items); !st)
        return std::unexpected(std::move(st.error()));
    if (auto st = json::read(*next_id, root.member("next_id"), q.next_id); !st)
        return std::unexpected(std::move(st.error()));
    // Has to come last, since it compares the ids of the items with next_id and needs both read.
    if (auto st = check_ids(q, root.member("items")); !st)
        return std::unexpected(std::move(st.error()));
    return q;
}

// Runs the full read and throws the result away, so well-formed JSON with, say, a repeated item id
// also gives false. The bytes are viewed in place, not copied.
bool parses_as_queue(std::span<const std::uint8_t> bytes) {
    return read_document(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .has_value();
}

}  // namespace pt_node::transfer::queue
