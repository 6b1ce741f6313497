// state.json: the Persist record as a JSON document, written compactly: a
// save of a big state is several times quicker so, and a document written
// pretty-printed (or edited by hand) reads the same.
#include "json.hpp"
#include "store/store.hpp"

namespace json = pt_base::json;
using json::opt;
using json::req;
namespace st = pt_node::store;

// Keys in the order in which they are written.
template <>
struct json::Record<st::InviteRec> {
    static const auto& fields() {
        static const auto f = std::tuple{req("secret_hash", &st::InviteRec::secret_hash),
                                         req("expires_unix", &st::InviteRec::expires_unix)};
        return f;
    }
};

template <>
struct json::Record<st::PubRec> {
    static const auto& fields() {
        static const auto f =
            std::tuple{req("label", &st::PubRec::label), req("listed", &st::PubRec::listed),
                       req("knock", &st::PubRec::knock), req("seq", &st::PubRec::seq),
                       opt("server", &st::PubRec::server)};
        return f;
    }
};

// Rooms nest InviteRec and PubRec, whose tables stand above: a specialisation has to be declared
// before the first use that would instantiate the template.
template <>
struct json::Record<st::RoomRec> {
    static const auto& fields() {
        static const auto f = std::tuple{req("id", &st::RoomRec::id),
                                         req("name", &st::RoomRec::name),
                                         req("topic", &st::RoomRec::topic),
                                         req("owner", &st::RoomRec::owner),
                                         req("objects", &st::RoomRec::objects),
                                         req("invites", &st::RoomRec::invites),
                                         req("my_seq", &st::RoomRec::my_seq),
                                         opt("hints", &st::RoomRec::hints),
                                         opt("published", &st::RoomRec::published)};
        return f;
    }
};

template <>
struct json::Record<st::PinRec> {
    static const auto& fields() {
        static const auto f =
            std::tuple{req("server", &st::PinRec::server), req("key", &st::PinRec::key),
                       req("owner", &st::PinRec::owner), req("seq", &st::PinRec::seq)};
        return f;
    }
};

template <>
struct json::Record<st::ContactRec> {
    static const auto& fields() {
        static const auto f = std::tuple{
            req("id", &st::ContactRec::id), req("nick", &st::ContactRec::nick),
            req("verified", &st::ContactRec::verified), opt("addrs", &st::ContactRec::addrs)};
        return f;
    }
};

template <>
struct json::Record<st::OfferRec> {
    static const auto& fields() {
        static const auto f = std::tuple{
            req("id", &st::OfferRec::id),     req("room", &st::OfferRec::room),
            req("from", &st::OfferRec::from), req("from_nick", &st::OfferRec::from_nick),
            req("name", &st::OfferRec::name), req("size", &st::OfferRec::size),
            req("root", &st::OfferRec::root), req("mine", &st::OfferRec::mine),
            opt("path", &st::OfferRec::path), opt("mtime", &st::OfferRec::mtime),
        };
        return f;
    }
};

// The root of the document; its lists pull in the tables above. The schema is an ordinary key
// here, and its value is judged only in load_state, after the whole text has parsed.
template <>
struct json::Record<st::Persist> {
    static const auto& fields() {
        static const auto f = std::tuple{
            req("schema", &st::Persist::schema),
            req("nick", &st::Persist::nick),
            req("download_dir", &st::Persist::download_dir),
            opt("download_dir_custom", &st::Persist::download_dir_custom),
            req("rooms", &st::Persist::rooms),
            req("contacts", &st::Persist::contacts),
            req("offers", &st::Persist::offers),
            opt("up_limit_bps", &st::Persist::up_limit_bps),
            opt("down_limit_bps", &st::Persist::down_limit_bps),
            opt("dir_server", &st::Persist::dir_server),
            opt("pins", &st::Persist::pins),
            opt("blocked", &st::Persist::blocked),
            opt("relays", &st::Persist::relays),
            opt("relay_only", &st::Persist::relay_only),
            opt("addr_seq", &st::Persist::addr_seq),
        };
        return f;
    }
};

namespace pt_node::store {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStateName = "state.json";
}

// Has three outcomes: no file gives an empty optional, a good document gives the record, and
// everything else is an error. A damaged document is an error too, unlike in load_leaves and
// load_shares, so the caller cannot mistake it for a first start.
Result<std::optional<Persist>> Store::load_state() {
    fs::path path = dir_ / kStateName;
    auto bytes = read_file(path);
    // Unreadable (not missing): the start fails with the system error and the
    // file stays where it is.
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    if (!*bytes)
        return std::optional<Persist>();
    const Bytes& b = **bytes;
    // Stays empty while the document is good; otherwise it becomes the middle of the error
    // message. A schema of 2, for example, gives "unsupported schema 2".
    std::string reason;
    auto parsed = json::from_text<Persist>(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    // The parse is tested first because the schema can be read only from a parsed record. Just the
    // exact number is accepted, so lower and higher ones are refused alike, and raising kSchema
    // shuts out existing documents unless a conversion is added here.
    if (!parsed)
        reason = "unreadable: " + parsed.error().message();
    else if (parsed->schema != Persist::kSchema)
        reason = "unsupported schema " + std::to_string(parsed->schema);
    if (reason.empty())
        return std::optional<Persist>(std::move(*parsed));

    // Yields a name such as state.json.corrupt-1700000000, in the same folder, so that the rename
    // stays within one file system and keeps the content for a later repair.
    fs::path corrupt = unique_corrupt_path(dir_, kStateName);
    if (ops_->rename(path.c_str(), corrupt.c_str()) != 0) {
        // errno is turned into text at once, before the string work below can change it. The
        // message then names both problems: what is wrong with the document and why it is still in
        // its old place.
        std::string why = pt_base::os_error(errno, "").message();
        return pt_base::fail("state file " + reason + "; it could not be moved to " +
                             corrupt.string() + " (" + why +
                             ") — starting fresh would lose rooms, so please restore it or "
                             "delete it deliberately");
    }
    return pt_base::fail("state file " + reason + "; moved to " + corrupt.string() +
                         " — starting fresh would lose rooms, so please restore it or delete it "
                         "deliberately");
}

// The text is complete before the disk is touched, so a failed encoding leaves the previous
// document as it was. There is no check_not_unread here, as load_state keeps no note of a failed
// read but returns it as an error.
Status Store::save_state(const Persist& state) {
    auto text = json::to_compact(state);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return atomic_write(dir_ / kStateName, pt_base::as_bytes(*text));
}

}  // namespace pt_node::store
