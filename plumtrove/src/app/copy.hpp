#pragma once

// Copying to the clipboard: the copy-mode selection, the copy state that
// /copy and the automatic invite copy read, and the line-count word of the
// confirmation. The App operations that copy (start_copy_mode, line_plain,
// copy_text and the row copiers) are declared with App in app.hpp and
// defined in copy.cpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"

namespace plumtrove::copy {

// The copy-mode selection (App.copy_mode). Line indexes count the window's
// scroll-back from the oldest line (0); every index names an existing line
// of `window` (App::push moves them when old lines are dropped).
struct CopyMode {
    std::optional<std::size_t> start = {};  // the first mark
    std::optional<std::size_t> end = {};    // the second mark
    std::size_t window = 0;                 // the window whose lines are selected
    std::size_t cursor = 0;                 // the line under the cursor

    // (first, last), both inclusive: between the marks when both are set,
    // between the start mark and the cursor when only it is set, else the
    // cursor line twice. The last index may pass the window's last line
    // only if a caller set a mark there; callers cap it.
    std::pair<std::size_t, std::size_t> range() const;

    bool operator==(const CopyMode&) const = default;
};

// What /copy and the invite copy read (App.copy).
struct CopyState {
    std::optional<std::string> last_invite = {};  // display-safe
    std::optional<std::string> last_saved =
        {};  // where the last single file was saved, display-safe
    std::map<pt_node::api::PeerKey, std::string> fingerprints = {};
    // A /copy fingerprint waiting for the peer's details.
    std::optional<pt_node::api::PeerKey> pending_fingerprint = {};
    bool copy_timestamps = false;  // copied lines start with their hh:mm
    bool autocopy_invite = true;   // a new invite goes to the clipboard at once

    bool operator==(const CopyState&) const = default;
};

// "1 line", else "{n} lines" ("0 lines" included).
std::string files_word(std::size_t n);

}  // namespace plumtrove::copy
