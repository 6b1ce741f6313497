#pragma once

// What the application knows about the room directory (App.dir), and the
// text helpers of directory listings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::directory {

struct DirState {
    // The rooms this node published, names display-safe (at most 40).
    std::vector<pt_node::api::PublishedInfo> published = {};
    // The server in use as its short text (at most 24); none when unset.
    std::optional<std::string> server = {};
    // The last listing received, cleaned (clean_listing), and its name start
    // (display-safe, at most 32).
    std::string last_prefix = {};
    std::vector<pt_node::api::DirEntry> last_rooms = {};
    bool more = false;           // the server had more rooms than it sent
    bool status_known = false;   // a directory status has arrived
    bool check_pending = false;  // a /server change awaits its status
    bool want_overlay = false;   // the awaited listing opens the directory overlay

    // The first published entry of the room, or null.
    const pt_node::api::PublishedInfo* published_for(const pt_node::api::RoomId& room) const {
        for (const auto& p : published)
            if (p.room == room)
                return &p;
        return nullptr;
    }
    bool operator==(const DirState&) const = default;
};

// The name column of a text listing is at most this wide.
inline constexpr std::size_t kNameColumn = 34;
// At most this many entries of a listing are kept.
inline constexpr std::size_t kMaxListed = 200;

// The text followed by spaces up to `width` display columns; wider text is
// returned unchanged.
std::string pad(std::string_view text, std::size_t width);

// The fingerprint made display-safe (64) and cut to its first two
// "-"-separated groups ("ab12-cd34"); one without "-" comes back whole.
std::string short_fingerprint(std::string_view fingerprint);

// One row of a text listing: two spaces, the name padded to `width`, two
// spaces, the label cut ("~") and padded to 36 columns ("-" when empty),
// two spaces, "owner " and the short fingerprint. The name is never cut.
std::string entry_line(std::string_view name, std::string_view label, std::string_view fingerprint,
                       std::size_t width);

// A listing as the node reported it, cleaned: names display-safe at 40,
// labels at 200, fingerprints at 64, the owner key unchanged; entries whose
// name cleans to nothing are left out, and at most 200 kept, in order.
std::vector<pt_node::api::DirEntry> clean_listing(std::vector<pt_node::api::DirEntry> rooms);

// Nothing when the text can be a published room name, else why not: the
// phrase of the protocol's room-name rule ("room names cannot contain
// spaces"), or the display text of any other refusal.
std::optional<std::string> check_name(std::string_view name);

// True for 6 to 2048 bytes starting with "pts1:" in any ASCII case, its
// sixth byte starting a character. The code itself is not decoded.
bool is_server_code(std::string_view text);

}  // namespace plumtrove::directory
