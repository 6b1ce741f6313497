// App's construction, windows and switching, the panels' common rules, the
// theme actions and saving the settings.

#include "app/app.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/panels.hpp"
#include "app/queue.hpp"
#include "home.hpp"
#include "props.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"

namespace plumtrove::app {

namespace {

constexpr std::string_view kTarget = "plumtrove::app";

// Adds but stops at the maximum. The test subtracts because a + b could already have wrapped: with
// a = max - 1 and b = 3, a is above max - 3, so the result is max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The list must not be empty, since the fallback is its front. The result refers into the list and
// lasts only as long as that element.
const Theme& pick_theme(const std::vector<Theme>& themes, std::string_view name) {
    for (const Theme& t : themes)
        if (t.name == name)
            return t;
    return themes.front();
}

// Runs while the themes member is being initialised, so an empty list stops the program before
// pick_theme calls front() on it.
std::vector<Theme> checked_themes(std::vector<Theme> themes) {
    if (themes.empty())
        pt_log::panic("at least one theme");
    return themes;
}

}  // namespace

// ---- lines ----

const std::string& LineKind::text() const {
    // The explicit return type keeps this a reference into the line; with a deduced type the
    // lambda would return a copy and the reference would dangle.
    return std::visit([](const auto& k) -> const std::string& { return k.text; }, value);
}

const std::string* LineKind::nick() const {
    if (const auto* c = as<Chat>())
        return &c->nick;
    if (const auto* a = as<Action>())
        return &a->nick;
    return nullptr;
}

// ---- construction ----

App::App(AppInit init, AppEnv env)
    : themes(checked_themes(std::move(init.themes))),
      theme(pick_theme(themes, init.theme_name)),
      cmd_tx(std::move(init.cmd_tx)),
      clip(std::move(env.clip)),
      panels(std::make_unique<Panels>()),
      styles(theme.styles(init.depth)),
      ascii(init.ascii),
      mouse(init.mouse),
      demo(init.demo),
      depth(init.depth),
      clock(env.clock),
      wall(std::move(env.wall)),
      opener(std::move(env.opener)) {
    // Takes the name of the theme really picked, which differs from the requested one after a
    // fallback. settings_dirty stays false, so starting up does not by itself cause a save.
    settings.theme = theme.name;
    settings.ascii = ascii;
    settings.mouse = mouse;
    minute = wall_ms() / 60000;

    // Both windows must exist before the pushes below. insert_window and remove_window rely on
    // "(transfers)" staying last.
    buffers.push_back(Buffer{.name = "(status)", .kind = {BufferKind::Status{}}});
    buffers.push_back(Buffer{.name = "(transfers)", .kind = {BufferKind::Transfers{}}});

    push(0,
         {LineKind::Text{
             .text = safe::safe("Plumtrove - private, encrypted file sharing. Connecting...",
                                safe::kLineClusters)}},
         Activity::Low);
    for (const std::string& note : init.notes)
        push(0, {LineKind::Notice{NoticeLevel::Warn, safe::safe(note, safe::kLineClusters)}},
             Activity::Medium);
}

// Defined here because the header only forward-declares Panels, and the unique_ptr needs the
// complete type to delete it.
App::~App() = default;

std::uint64_t App::wall_ms() const {
    const auto since = wall->now().time_since_epoch();
    // A negative count would turn into a huge number when cast to unsigned.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// ---- windows ----

std::optional<RoomId> App::current_room() const {
    if (const auto* r = buffers[current].kind.as<BufferKind::Room>())
        return r->room;
    return std::nullopt;
}

std::vector<api::PeerInfo> App::current_members() const {
    const auto room = current_room();
    if (!room)
        return {};
    auto it = rooms.find(*room);
    if (it == rooms.end())
        return {};
    return it->second.members;
}

bool App::in_transfers_buffer() const {
    return buffers[current].kind.is<BufferKind::Transfers>();
}

void App::mark_read(std::size_t n, bool reselect) {
    Buffer& b = buffers[n];
    if (b.first_unread) {
        if (*b.first_unread < b.lines.size())
            b.unread_mark = b.first_unread;
        else
            b.unread_mark.reset();
    } else if (!reselect) {
        b.unread_mark.reset();
    }
    b.first_unread.reset();
    b.activity = Activity::None;
    b.unread = 0;
}

void App::switch_to(std::size_t n) {
    if (n >= buffers.size())
        return;
    const bool overlay = panels->overlay.has_value();
    if (n == current) {
        // While an overlay is open the window does not count as viewed; drop_overlay marks it read
        // later.
        if (!overlay)
            mark_read(n, true);
        return;
    }
    // Leaving "(transfers)" does not overwrite prev_window, so it keeps naming a window that shows
    // lines.
    if (!in_transfers_buffer())
        prev_window = current;
    copy_mode.reset();
    find.reset();
    panels->queue_open = false;
    if (overlay) {
        // The overlay stays; the new window is marked when it closes.
        current = n;
        return;
    }
    // Must come before current changes: it removes the marker from the window being left.
    buffers[current].unread_mark.reset();
    panels->focus = false;
    current = n;
    mark_read(n, false);
}

void App::next_buffer(int step) {
    const auto w = static_cast<std::ptrdiff_t>(buffers.size());
    // The remainder keeps the sign of the left side, hence the signed types and the correction
    // below: from window 0 of 5, a step of -1 gives -1, then 4.
    std::ptrdiff_t target = (static_cast<std::ptrdiff_t>(current) + step) % w;
    if (target < 0)
        target += w;
    switch_to(static_cast<std::size_t>(target));
}

void App::digit_to_buffer(char32_t digit) {
    if (digit < U'0' || digit > U'9')
        return;
    // Window numbers are 1-based with '0' standing for 10, so the check compares with the size
    // itself and n - 1 is then a valid index.
    const std::size_t n = digit == U'0' ? 10 : static_cast<std::size_t>(digit - U'0');
    if (n > buffers.size()) {
        set_flash(str::cat("There is no window ", n, "."));
        return;
    }
    switch_to(n - 1);
}

void App::jump_activity() {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (i == current || buffers[i].activity == Activity::None)
            continue;
        // Strictly greater, so an equal later window does not replace an earlier one.
        if (!best || buffers[i].activity > buffers[*best].activity)
            best = i;
    }
    if (!best) {
        set_flash("No activity in other windows.");
        return;
    }
    switch_to(*best);
}

void App::ensure_chat_buffer_for_output() {
    if (!in_transfers_buffer())
        return;
    // The last index before "(transfers)": with 5 windows it is 3. It bounds prev_window in the
    // call below.
    const std::size_t last_chat = buffers.size() >= 2 ? buffers.size() - 2 : 0;
    switch_to(std::min(prev_window, last_chat));
}

std::size_t App::insert_window(Buffer b) {
    // The new window takes the index of "(transfers)", which moves up by one. With 4 windows the
    // insertion is at 3, and a current of 3 becomes 4 and still shows "(transfers)". prev_window
    // lies below that index and needs no change.
    const std::size_t at = buffers.size() - 1;
    buffers.insert(buffers.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
    if (current >= at)
        ++current;
    // Copy mode and the find bar are never on "(transfers)"; kept in step anyway.
    if (copy_mode && copy_mode->window >= at)
        ++copy_mode->window;
    if (find && find->window >= at)
        ++find->window;
    return at;
}

bool App::remove_window(std::size_t i) {
    // Written as i + 1 so that the test also refuses an index past the end without subtracting
    // from the size.
    if (i == 0 || i + 1 >= buffers.size())
        return false;
    buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(i));
    if (find) {
        if (find->window == i)
            find.reset();
        else if (find->window > i)
            --find->window;
    }
    if (copy_mode) {
        if (copy_mode->window == i)
            copy_mode.reset();
        else if (copy_mode->window > i)
            --copy_mode->window;
    }
    // Read before current is adjusted, since afterwards the two indexes no longer tell. i is at
    // least 1 here, so the decrement cannot wrap below 0.
    const bool was_current = current == i;
    if (current >= i)
        --current;
    // The way back from "(transfers)" must still name a chat window: the
    // window after the removed one would be a stranger the user never left.
    if (prev_window > i)
        --prev_window;
    else if (prev_window == i)
        prev_window = buffers.size() - 2;
    return was_current;
}

std::optional<RoomId> App::need_room() {
    if (auto room = current_room())
        return room;
    // Finds the first room window so that the hint can name it with its 1-based Alt number;
    // without one the hint explains how to get a room.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].kind.is<BufferKind::Room>()) {
            say_here(NoticeLevel::Warn,
                     str::cat("This window is not a room. Switch to ", buffers[i].name, " (Alt-",
                              i + 1, "), or start one with /create <name> or /join <invite>."));
            return std::nullopt;
        }
    }
    say_here(NoticeLevel::Warn,
             "You are not in any room yet. Start one with /create <name> or join with /join "
             "<invite>.");
    return std::nullopt;
}

// ---- the panels' common rules ----

bool App::has_panel() const {
    if (panels->overlay)
        return true;
    return in_transfers_buffer() && (!panels->queue.empty() || panels->queue_open);
}

bool App::panel_has_focus() const {
    // The focus flag alone is not enough: it can still be set when the queue has emptied or
    // another window is shown.
    return panels->focus && has_panel();
}

std::pair<std::uint64_t, std::uint64_t> App::rates() const {
    std::uint64_t down = 0, up = 0;
    for (const auto& [id, t] : transfers) {
        // Transfers that are not active add nothing, whatever rate they last had.
        if (!t.state.is<api::TransferState::Active>())
            continue;
        if (t.direction == api::Direction::Download)
            down = sat_add(down, t.rate);
        else
            up = sat_add(up, t.rate);
    }
    // The queue's part from the totals kept beside it: no walk per frame.
    down = sat_add(down, queue::stats(panels->queue.totals()).rate);
    return {down, up};
}

void App::drop_overlay() {
    if (!panels->overlay)
        return;
    // Moved into a local because the clean-up below still reads the search id and the starting
    // theme after the panel's overlay is reset.
    panels::Overlay old = std::move(*panels->overlay);
    panels->overlay.reset();
    forget_list_hits();
    if (const auto* s = old.as<panels::Overlay::Search>(); s && s->view && s->view->running())
        send(api::Command::CancelSearch{s->view->id});
    // An unkept preview goes back to the theme in use when the picker opened; set_theme sets kept
    // to prevent this.
    if (const auto* t = old.as<panels::Overlay::Themes>(); t && !t->kept)
        restore_theme_name(t->start);
    panels->focus = false;
    if (!panels->overlay)
        mark_read(current, true);
}

// ---- themes ----

void App::preview_theme_idx(std::size_t i) {
    if (i >= themes.size())
        return;
    // Changes what is drawn but not settings.theme, so a preview is never saved. The styles are
    // derived from the theme and must be rebuilt with it.
    theme = themes[i];
    styles = theme.styles(depth);
    queue_action(TermAction::Clear{});
}

void App::restore_theme_name(std::string_view name) {
    // Returning early avoids a needless clear and repaint.
    if (theme.name == name)
        return;
    for (std::size_t i = 0; i < themes.size(); ++i) {
        if (themes[i].name == name) {
            preview_theme_idx(i);
            return;
        }
    }
}

void App::set_theme(std::string_view name) {
    const Theme* found = nullptr;
    for (const Theme& t : themes) {
        if (t.name == name) {
            found = &t;
            break;
        }
    }
    if (!found) {
        std::string names;
        for (const Theme& t : themes) {
            if (!names.empty())
                names += ", ";
            names += t.name;
        }
        say_here(NoticeLevel::Error,
                 str::cat("No theme called \"", safe::safe(name, safe::kWordClusters),
                          "\". Available: ", names, "."));
        return;
    }
    if (auto* picker = panels->overlay ? panels->overlay->as<panels::Overlay::Themes>() : nullptr) {
        // Must be set before drop_overlay, which would otherwise restore the theme the picker
        // started from.
        picker->kept = true;
        drop_overlay();
    }
    const Theme chosen = *found;
    styles = chosen.styles(depth);
    say_here(NoticeLevel::Ok, str::cat("Theme is now ", chosen.name, "."));
    settings.theme = chosen.name;
    theme = chosen;
    settings_dirty = true;
    queue_action(TermAction::Clear{});
}

// ---- settings ----

bool App::save_settings(config::Saver& saver) {
    if (!settings_dirty)
        return false;
    // Cleared before the attempt, so a failed save is not repeated until a setting changes again.
    // Demo mode clears it too, without writing.
    settings_dirty = false;
    if (demo)
        return false;
    config::Saver::Outcome out = saver.save(settings);
    bool redraw = false;
    // The notice and the failure are checked separately, because one save can report both.
    if (out.notice) {
        notice(0, NoticeLevel::Warn, *out.notice);
        redraw = true;
    }
    if (!out.saved) {
        PT_WARN(kTarget, "could not save settings", {"error", out.saved.error().full()});
        set_flash("Could not save settings (continuing).");
        redraw = true;
    }
    return redraw;
}

// ---- paths ----

std::filesystem::path expand_tilde(std::string_view text) {
    const std::string_view t = pt_text::trim_white_space(text);
    if (t.empty() || t[0] != '~')
        return std::filesystem::path(std::string(t));
    const bool alone = t.size() == 1;
    // Only a separator directly after the tilde counts, so "~bob/x" comes back as typed.
    const bool under = t.size() >= 2 && (t[1] == '/' || t[1] == '\\');
    if (!alone && !under)
        return std::filesystem::path(std::string(t));
    auto home = pt_base::home_folder();
    if (!home)
        return std::filesystem::path(std::string(t));
    if (alone)
        return *home;
    // Drops both the tilde and the separator: "~/a/b" becomes the home folder joined with "a/b".
    // With the separator kept, the right side would be absolute and replace the home folder.
    return *home / std::string(t.substr(2));
}

}  // namespace plumtrove::app
