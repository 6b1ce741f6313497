// The records of the node's state document, state.json. Keys and peer keys
// are kept as their raw bytes, the form the document stores; the runtime
// turns them into typed values (see peer_from_bytes) when it rebuilds rooms.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pt_node::store {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// A room this node left whose owner has not yet acknowledged the leave note
// (leaving.json, beside state.json): the note is sent again until it is.
struct LeaveRec {
    Bytes16 room{};
    Bytes32 owner{};
    std::uint64_t since_unix = 0;  // when the user left, Unix seconds
    // How far the owner's clock was seen ahead of or behind this node's
    // (ms, one of the two 0) when that was far enough for the note to be
    // dated by it.
    std::uint64_t owner_ahead_ms = 0;
    std::uint64_t owner_behind_ms = 0;
    bool operator==(const LeaveRec&) const = default;
};

// One invite this node issued; the secret itself is never stored.
struct InviteRec {
    Bytes32 secret_hash{};
    std::uint64_t expires_unix = 0;  // Unix seconds
    bool operator==(const InviteRec&) const = default;
};

// A room's listing in the directory.
struct PubRec {
    std::string label;
    bool listed = false;
    Bytes16 knock{};
    std::uint64_t seq = 0;
    std::optional<Bytes32> server;  // the directory server's key, when known
    bool operator==(const PubRec&) const = default;
};

struct RoomRec {
    Bytes16 id{};
    std::string name;
    std::string topic;
    // The room's founder: with `id` it seeds the state that is rebuilt from
    // `objects` at every start.
    Bytes32 owner{};
    // The room's signed membership records, each in its compact encoding.
    std::vector<std::vector<std::uint8_t>> objects;
    std::vector<InviteRec> invites;
    std::uint64_t my_seq = 0;
    // Written back unchanged; empty for rooms made or joined by this node.
    std::vector<std::pair<std::string, std::vector<std::string>>> hints;
    std::optional<PubRec> published;
    bool operator==(const RoomRec&) const = default;
};

// The owner remembered for a directory name; identified by server and key.
struct PinRec {
    Bytes32 server{};
    std::string key;
    Bytes32 owner{};
    std::uint64_t seq = 0;
    bool operator==(const PinRec&) const = default;
};

struct ContactRec {
    Bytes32 id{};
    std::string nick;
    bool verified = false;
    std::vector<std::string> addrs;
    bool operator==(const ContactRec&) const = default;
};

struct OfferRec {
    Bytes16 id{};
    Bytes16 room{};
    Bytes32 from{};
    std::string from_nick;
    std::string name;
    std::uint64_t size = 0;
    Bytes32 root{};
    bool mine = false;
    std::optional<std::filesystem::path> path;  // own offers: the local file
    // Own offers: modification time when offered (Unix seconds, nanoseconds).
    std::optional<std::pair<std::uint64_t, std::uint32_t>> mtime;
    bool operator==(const OfferRec&) const = default;
};

struct Persist {
    static constexpr std::uint32_t kSchema = 1;

    std::uint32_t schema = kSchema;
    std::string nick;
    std::filesystem::path download_dir;
    bool download_dir_custom = false;
    std::vector<RoomRec> rooms;
    std::vector<ContactRec> contacts;
    std::vector<OfferRec> offers;
    std::uint64_t up_limit_bps = 0;         // 0: no limit
    std::uint64_t down_limit_bps = 0;       // 0: no limit
    std::optional<std::string> dir_server;  // canonical "pts1:" code
    std::vector<PinRec> pins;
    std::vector<Bytes32> blocked;
    std::vector<std::string> relays;  // empty: the default relays
    bool relay_only = false;
    std::uint64_t addr_seq = 0;
    bool operator==(const Persist&) const = default;
};

}  // namespace pt_node::store
