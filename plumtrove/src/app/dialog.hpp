#pragma once

// Dialogs: the questions the application asks (a box with a title, a few
// lines and a row of buttons), how they are answered by key, and the two
// dialogs built from node answers: the download plan and the share preview.
// What answering runs is App::dialog_activate (app/plans.cpp); drawing is
// screen/dialog.hpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "event.hpp"

namespace plumtrove::dialog {

using pt_node::api::RoomId;
using pt_node::api::ShareId;
using Selection = std::vector<std::pair<ShareId, std::vector<std::uint32_t>>>;

// Room the plan keeps on the download drive beyond the files themselves.
inline constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;

// Line levels 2, 3 and 4 are warnings, drawn after the other lines.
bool is_warning(std::uint8_t level);

// The plan's dialog from every share's answer: "Nothing new" (one button,
// dropping the selection's shares from the cart) when nothing is to be
// fetched, else "Download" with the totals, the first destination, the
// smallest free space, the notes once each and, when the space is short,
// the warning line and "Cancel" preselected. Sums saturate.
panels::overlay::Dialog build_plan_dialog(const std::vector<panels::PlanInfo>& answers,
                                          const Selection& selection);

// The share preview's dialog: "Share" with the counts, or "Nothing to
// share" when the scan found no file. Warnings become warning lines and
// preselect "Cancel". Texts from the scan are made display-safe here.
// Unreadable items and names that cannot be shared are each counted only
// when there are any.
struct SkipCounts {
    std::uint64_t hidden = 0;
    std::uint64_t links = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t bad_names = 0;
};
panels::overlay::Dialog build_share_dialog(std::string_view room_name, const RoomId& room,
                                           const std::filesystem::path& path, std::uint64_t files,
                                           std::uint64_t bytes, const SkipCounts& skipped,
                                           const std::vector<std::string>& warnings);

}  // namespace plumtrove::dialog

namespace plumtrove::keys {

// Every key is consumed: Left/Right and Tab move between the buttons,
// Enter answers, y confirms, n and Esc pick the last button and answer
// when that means something.
panels::OverlayStep dialog_key(app::App& app, panels::Overlay::Dialog& d, const pt_tui::Key& k);
}  // namespace plumtrove::keys
