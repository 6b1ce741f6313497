// /set: showing and changing the client's preferences.

#include <system_error>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// The spelling matches what parse_on_off accepts, so a value shown by /set can be typed back.
std::string_view on_off(bool on) {
    return on ? "on" : "off";
}

// Case does not matter: "YES" and "1" both give true. Text that is neither on nor off gives
// nullopt, not false, so that a typing error cannot switch a setting off.
std::optional<bool> parse_on_off(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (t == "on" || t == "1" || t == "yes" || t == "true")
        return true;
    if (t == "off" || t == "0" || t == "no" || t == "false")
        return false;
    return std::nullopt;
}

// Three spellings lead to the same setting. set() uses this test for the known-key check, for
// opening the panel and for changing the limits, so a new spelling added here works in all three.
bool is_limits_key(std::string_view key) {
    return key == "limits" || key == "limit" || key == "bandwidth";
}

// The preset row of the limits overlay that the limits match, else 0.
std::size_t preset_row(std::uint64_t up, std::uint64_t down) {
    // Presets have equal rates both ways, so 5'000'000 up and down gives row 2, while 5'000'000 up
    // with 1'000'000 down gives row 0. The row numbers must stay in step with the order of rows in
    // the overlay.
    if (up != down)
        return 0;
    switch (up) {
        case 1'000'000:
            return 1;
        case 5'000'000:
            return 2;
        case 200'000:
            return 3;
        default:
            return 0;
    }
}

// The saved choice and the one in force can differ until a restart. Saved on but not active gives
// "on (restart needed)"; saved off but still active gives "off (restart needed; active now)".
std::string relay_only_text(bool saved, bool active) {
    if (saved && active)
        return "on (active)";
    if (saved)
        return "on (restart needed)";
    if (active)
        return "off (restart needed; active now)";
    return "off";
}

}  // namespace

// Works in three forms: no key lists the settings, a key alone shows that setting or opens its
// panel, and a key with a value changes it. The key is checked before the value is looked at, so
// the later branches deal with known keys only.
void App::set(std::optional<std::string> key, std::optional<std::string> value) {
    if (!key) {
        ensure_chat_buffer_for_output();
        say_here(NoticeLevel::Info, "Settings (change with /set <key> <value>):");
        const std::string dir_text = download_dir
                                         ? safe::safe(download_dir->string(), safe::kPathClusters)
                                         : "(not known yet)";
        const std::string lines[] = {
            str::cat("  theme        = ", theme.name),
            str::cat("  download.dir = ", dir_text),
            str::cat("  ascii        = ", on_off(ascii), "   (plain symbols for old terminals)"),
            str::cat("  mouse        = ", on_off(mouse),
                     "   (wheel scrolling and sidebar click; breaks text selection)"),
            str::cat("  bell         = ", bell.name(), "   (terminal beep: on, mentions, off)"),
            str::cat("  title        = ", on_off(title),
                     "   (show room, alerts, and speed in terminal tab title)"),
            str::cat("  emoji        = ", on_off(emoji),
                     "   (expand :wave:, :fire:, etc. in chat; off in --ascii)"),
            str::cat("  relay-only   = ",
                     relay_only_text(relay.relay_only_saved, relay.relay_only_active),
                     "   (hide direct IP addresses; restart needed)"),
            str::cat("  limits       = up ", limits::format_rate(panels->up_bps), ", down ",
                     limits::format_rate(panels->down_bps), "   (panel: /set limits, or /limit)"),
            str::cat("  copy-timestamps = ", on_off(copy.copy_timestamps),
                     "   (copied chat lines keep their time)"),
            str::cat("  autocopy-invite = ", on_off(copy.autocopy_invite),
                     "   (a new invite is copied for you)"),
            str::cat("  colours: ", theme::depth_name(depth)),
        };
        // Only the last line carries true in the Text flag; the lines before it carry false. A
        // setting added to the array needs no change here, because the end is found from the
        // array's size.
        for (std::size_t i = 0; i < std::size(lines); ++i)
            push(current,
                 {LineKind::Text{i + 1 == std::size(lines),
                                 safe::safe(lines[i], safe::kLineClusters)}},
                 Activity::Low);
        return;
    }

    const std::string& k = *key;
    // Each key handled below has to be in this list too, or it is rejected as unknown before its
    // branch is reached.
    const bool known = k == "theme" || is_limits_key(k) || k == "bell" || k == "relay-only" ||
                       k == "download.dir" || k == "ascii" || k == "mouse" || k == "title" ||
                       k == "emoji" || k == "copy-timestamps" || k == "autocopy-invite";
    if (!known) {
        say_here(NoticeLevel::Error,
                 str::cat("Unknown setting \"", safe::safe(k, safe::kWordClusters),
                          "\". Type /set to see them."));
        return;
    }

    if (!value) {
        if (k == "theme") {
            exec(command::Cmd::Theme{std::nullopt});
        } else if (is_limits_key(k)) {
            // Opens the panel with the preset that matches the present limits already selected, or
            // row 0 when none does.
            open_overlay(panels::Overlay{
                panels::Overlay::Limits{preset_row(panels->up_bps, panels->down_bps)}});
        } else if (k == "bell") {
            say_here(NoticeLevel::Info,
                     str::cat("bell = ", bell.name(), " (use /set bell on | mentions | off)"));
        } else if (k == "relay-only") {
            // Shows the saved choice, and adds the restart hint whenever it differs from the one
            // in force.
            say_here(NoticeLevel::Info, str::cat("relay-only = ", on_off(relay.relay_only_saved),
                                                 relay.relay_only_saved != relay.relay_only_active
                                                     ? " (restart needed)"
                                                     : ""));
        } else if (k == "download.dir") {
            say_here(NoticeLevel::Info,
                     str::cat("download.dir = ",
                              download_dir ? safe::safe(download_dir->string(), safe::kPathClusters)
                                           : ""));
        } else {
            // What remains are the plain on/off settings. They are read from the live members, not
            // from settings. A new on/off key needs a line here, or it would be shown as off.
            bool live = false;
            if (k == "ascii")
                live = ascii;
            else if (k == "mouse")
                live = mouse;
            else if (k == "title")
                live = title;
            else if (k == "emoji")
                live = emoji;
            else if (k == "copy-timestamps")
                live = copy.copy_timestamps;
            else if (k == "autocopy-invite")
                live = copy.autocopy_invite;
            say_here(NoticeLevel::Info, str::cat(k, " = ", on_off(live)));
        }
        return;
    }

    const std::string& v = *value;
    if (k == "theme") {
        set_theme(ascii_lower(v));
        return;
    }
    if (is_limits_key(k)) {
        // The limits are parsed here but applied by the Limit command, so /set limits and /limit
        // share one path. A parse failure carries its own message for the user.
        auto parsed = limits::parse_limit_args(v);
        if (!parsed) {
            say_here(NoticeLevel::Error, parsed.error());
            return;
        }
        exec(command::Cmd::Limit{std::move(*parsed)});
        return;
    }
    if (k == "bell") {
        const auto mode = config::BellMode::parse(v);
        if (!mode) {
            say_here(NoticeLevel::Error, "Say on, mentions, or off.");
            return;
        }
        // The live value takes effect at once, while the copy in settings with settings_dirty
        // marks the change as one to be saved. Both must be set together, or the running client
        // and the stored preference drift apart.
        bell = *mode;
        settings.bell = *mode;
        settings_dirty = true;
        say_here(NoticeLevel::Ok, str::cat("bell is now ", mode->name(), "."));
        return;
    }
    if (k == "download.dir") {
        const std::string text = command::unescape_path(v);
        if (text.empty()) {
            say_here(NoticeLevel::Error,
                     "Give a folder path, for example /set download.dir ~/Downloads.");
            return;
        }
        // The tilde is expanded before the path is made absolute; the other way round, "~/x" would
        // be taken as a folder named "~" under the current directory.
        std::filesystem::path path = expand_tilde(text);
        if (!path.empty()) {
            std::error_code ec;
            auto abs = std::filesystem::absolute(path, ec);
            // If the path cannot be made absolute, it is kept as it was typed.
            if (!ec)
                path = std::move(abs);
        }
        const std::string shown = safe::safe(path.string(), safe::kPathClusters);
        std::error_code ec;
        // Only an existing path that is not a folder is turned down. A path that does not exist
        // yet passes, so a folder can be named before it is created.
        if (std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec)) {
            say_here(NoticeLevel::Error,
                     str::cat(shown, " is a file, not a folder. Pick a folder instead."));
            return;
        }
        say_here(NoticeLevel::Info, str::cat("Downloads will go to ", shown));
        // The member takes a copy first, because the next line moves the path into the command and
        // leaves the local one unusable.
        download_dir = path;
        send(api::Command::SetDownloadDir{std::move(path)});
        return;
    }

    // The keys with their own value formats have returned by now, so the rest share one on/off
    // parse.
    const auto on = parse_on_off(v);
    if (!on) {
        say_here(NoticeLevel::Error, "Say on or off.");
        return;
    }
    if (k == "relay-only") {
        // Only the saved half changes here; relay_only_active stays, and the difference between
        // the two brings up the restart hint. The value goes to the node and not into settings,
        // hence the return before settings_dirty is set.
        relay.relay_only_saved = *on;
        send(api::Command::SetRelayOnly{*on});
        // In window 0 the node's own notice answers.
        if (current != 0)
            say_here(NoticeLevel::Ok, str::cat("relay-only is now ", on_off(*on), ".",
                                               *on != relay.relay_only_active
                                                   ? " Restart Plumtrove for this to take effect."
                                                   : ""));
        return;
    }
    // Each branch updates the live member and its copy in settings. Some need one more step to
    // show at once: ascii queues a clear of the terminal, mouse passes the new mode to the
    // terminal, and title is refreshed.
    if (k == "ascii") {
        ascii = *on;
        settings.ascii = *on;
        queue_action(TermAction::Clear{});
    } else if (k == "mouse") {
        mouse = *on;
        settings.mouse = *on;
        queue_action(TermAction::SetMouse{*on});
    } else if (k == "title") {
        title = *on;
        settings.title = *on;
        refresh_title();
    } else if (k == "emoji") {
        emoji = *on;
        settings.emoji = *on;
    } else if (k == "copy-timestamps") {
        copy.copy_timestamps = *on;
        settings.copy_timestamps = *on;
    } else if (k == "autocopy-invite") {
        copy.autocopy_invite = *on;
        settings.autocopy_invite = *on;
    }
    // Reached only by the on/off preferences kept in settings; the keys above have returned
    // already.
    settings_dirty = true;
    say_here(NoticeLevel::Ok, str::cat(k, " is now ", on_off(*on), "."));
}

}  // namespace plumtrove::app
