// leaving.json: the leaves of rooms whose owner has not acknowledged them.
#include "json.hpp"
#include "store/store.hpp"

namespace json = pt_base::json;
using json::opt;
using json::req;
namespace st = pt_node::store;

template <>
struct json::Record<st::LeaveRec> {
    // The string in each entry is the key in the saved JSON, so changing one breaks the reading of
    // files already written, while a member can be renamed freely.
    static const auto& fields() {
        static const auto f = std::tuple{
            req("room", &st::LeaveRec::room),
            req("owner", &st::LeaveRec::owner),
            req("since_unix", &st::LeaveRec::since_unix),
            opt("owner_ahead_ms", &st::LeaveRec::owner_ahead_ms),
            opt("owner_behind_ms", &st::LeaveRec::owner_behind_ms),
        };
        return f;
    }
};

namespace pt_node::store {

namespace {

std::string_view text_of(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// Parses into the same type as load_leaves, so both agree on which bytes count as damaged.
bool parses_as_leave_list(ByteView bytes) {
    return json::from_text<std::vector<LeaveRec>>(text_of(bytes)).has_value();
}

// An unreadable file is an error; a missing or unparsable one gives an empty list.
Result<std::vector<LeaveRec>> Store::load_leaves() {
    auto bytes = read_file(dir_ / kLeavesName);
    // Noted before the error return, since save_leaves relies on this note to hold back from
    // replacing a file that could not be read.
    note_read(kLeavesName, bytes.has_value());
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    if (!*bytes)
        return std::vector<LeaveRec>();
    // Unparsable: at start-up the damaged file has already been moved aside
    // and reported.
    auto recs = json::from_text<std::vector<LeaveRec>>(text_of(**bytes));
    if (!recs)
        return std::vector<LeaveRec>();
    return std::move(*recs);
}

Status Store::save_leaves(const std::vector<LeaveRec>& leaves) {
    auto text = json::to_compact(leaves);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (auto st = check_not_unread(kLeavesName); !st)
        return st;
    return atomic_write(dir_ / kLeavesName, pt_base::as_bytes(*text));
}

}  // namespace pt_node::store
