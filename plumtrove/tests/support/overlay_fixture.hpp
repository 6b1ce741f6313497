#pragma once

// What the overlay tests share, on the model's side (tests/app) and the
// screen's (tests/screen): an App with a room window current and a directory
// server set, the open overlay drawn alone, directory entries and a log
// view of n lines.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/misc_panels.hpp"
#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"

namespace plumtrove::test {

// An App with a room window current and a directory server set.
struct OverlayFix {
    PinnedTz tz;
    AppHarness h;
    std::size_t room = 0;
    OverlayFix() {
        use_snapshot_theme(*h);
        h.set_me();
        room = h.add_room(1, "den", {member(2, "alice")});
        h->switch_to(room);
        h->dir.server = "pts1:test";
        h.sent();
    }
    void key(pt_tui::KeyCode c, pt_tui::Mod m = pt_tui::kNone) { h.key(pt_tui::Key::of(c, m)); }
    void chr(char32_t c, pt_tui::Mod m = pt_tui::kNone) { h.key(pt_tui::Key::chr(c, m)); }
    // The open overlay drawn alone into a w x hg buffer.
    pt_tui::Buffer draw(std::uint16_t w, std::uint16_t hg) { return draw_overlay_alone(*h, w, hg); }
    panels::Overlay* ov() { return h->panels->overlay ? &*h->panels->overlay : nullptr; }
    template <typename K>
    K* as() {
        return ov() ? ov()->as<K>() : nullptr;
    }
    std::size_t count_cancels() {
        std::size_t n = 0;
        for (const auto& c : h.sent())
            n += c.is<api::Command::CancelSearch>();
        return n;
    }
};

inline api::DirEntry dir_entry(std::string name, std::string label, std::string fp) {
    return api::DirEntry{std::move(name), std::move(label), std::move(fp), key_of(9)};
}

inline misc_panels::LogView log_view(std::size_t lines) {
    std::vector<misc_panels::LogLine> parsed;
    for (std::size_t i = 0; i < lines; ++i)
        parsed.push_back(misc_panels::parse_log_line(
            "{\"timestamp\":\"2026-01-01T10:00:0" + std::to_string(i % 10) +
            "Z\",\"level\":\"info\",\"target\":\"pt_node::core\",\"fields\":{\"message\":\"line " +
            std::to_string(i) + "\"}}"));
    return misc_panels::LogView::make("/tmp/pt.log", 200, std::move(parsed));
}

}  // namespace plumtrove::test
