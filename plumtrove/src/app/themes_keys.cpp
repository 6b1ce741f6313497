// The theme picker's keys: moving previews the theme, Enter keeps it, Esc
// and q put back the theme the picker opened on.

#include <algorithm>

#include "app/app.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::keys {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

// The theme is applied only when the index really changes, so Up on the first row or Down on the
// last does not apply it again.
void move_theme(app::App& app, Overlay::Themes& o, std::size_t i) {
    const std::size_t before = o.selection;
    o.selection = i;
    if (i != before)
        app.preview_theme_idx(i);
}

}  // namespace

// Moving changes only the preview. Enter, Esc and q each settle the theme first, then set `kept`
// and close, while Tab goes back unused with nothing settled.
OverlayStep themes_key(app::App& app, Overlay::Themes& o, const Key& k) {
    const std::size_t n = app.themes.size();
    const std::size_t last = n == 0 ? 0 : n - 1;
    const std::size_t page = std::max<std::size_t>(app.panels->page_rows, 2) - 1;
    switch (k.code) {
        case KeyCode::Up:
            // A selection past the end lands on the last theme: with five themes and selection 9,
            // min(9, 5) - 1 gives 4. Inside the list it is a plain step up, 3 to 2.
            move_theme(app, o, o.selection > 0 ? std::min(o.selection, last + 1) - 1 : 0);
            return OverlayStep::keep();
        case KeyCode::Down:
            move_theme(app, o, std::min(o.selection + 1, last));
            return OverlayStep::keep();
        case KeyCode::Home:
            move_theme(app, o, 0);
            return OverlayStep::keep();
        case KeyCode::End:
            move_theme(app, o, last);
            return OverlayStep::keep();
        case KeyCode::PageUp:
            // The page is cast to a signed type before the minus, as negating the unsigned value
            // would wrap to a huge step.
            move_theme(app, o, step_within(o.selection, -static_cast<long>(page), n));
            return OverlayStep::keep();
        case KeyCode::PageDown:
            move_theme(app, o, step_within(o.selection, static_cast<long>(page), n));
            return OverlayStep::keep();
        case KeyCode::Enter: {
            // Applied again without the check in move_theme, since the first row may never have
            // been previewed. It must come before the next lines, which take the name to save from
            // the theme now in force.
            app.preview_theme_idx(o.selection);
            o.kept = true;
            app.settings.theme = app.theme.name;
            app.settings_dirty = true;
            app.say_here(app::NoticeLevel::Ok, str::cat("Theme is now ", app.theme.name, "."));
            return OverlayStep::close();
        }
        case KeyCode::Esc:
            app.restore_theme_name(o.start);
            o.kept = true;
            return OverlayStep::close();
        case KeyCode::Tab:
            return OverlayStep::unused();
        case KeyCode::Char:
            if (k.ch == U'q') {
                app.restore_theme_name(o.start);
                o.kept = true;
                return OverlayStep::close();
            }
            // Keys count from 1 and rows from 0, so 3 picks row 2. The range test comes before the
            // subtraction, and a digit past the last theme does nothing.
            if (k.ch >= U'1' && k.ch <= U'9' && std::size_t(k.ch - U'1') < n)
                move_theme(app, o, k.ch - U'1');
            return OverlayStep::keep();
        default:
            return OverlayStep::keep();
    }
}

}  // namespace plumtrove::keys
