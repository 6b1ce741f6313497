// The file, search, log and bandwidth commands (Cmd::Share .. Cmd::Limit),
// and the one place the bandwidth limits change.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <variant>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "names.hpp"
#include "props.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// A path as the commands show it, cut first so that cleaning stays cheap.
std::string shown(std::string_view text, std::size_t clusters) {
    return safe::safe(text, clusters);
}

// A text line (dim or not) in the current window.
void line_here(App& app, bool dim, std::string_view text) {
    app.push(app.current, {LineKind::Text{dim, safe::safe(text, safe::kLineClusters)}},
             Activity::Low);
}

constexpr std::string_view kNoLogInfo =
    "The node has not told me where its log file is yet. Try again in a moment.";

// Without a path this opens a tree to pick from, and with one it checks the path and queues a
// preview. Neither way sends a share command from here.
void share_cmd(App& app, const std::optional<std::string>& typed) {
    const auto room = app.need_room();
    if (!room)
        return;
    if (!typed) {
        std::filesystem::path start;
        // The starting folder is the home folder, then the parent of the download folder, then the
        // current directory. home_fn may itself be unset, so it is tested before it is called.
        if (auto home = app.home_fn ? app.home_fn() : std::nullopt)
            start = *home;
        else if (app.download_dir && app.download_dir->has_parent_path())
            start = app.download_dir->parent_path();
        else
            start = ".";
        const std::string start_shown = safe::safe(start.string(), 120);
        tree::Tree t = tree::local(start);
        // A tree without a single node is taken to mean that the folder could not be read, and the
        // user is asked for a path instead of being shown an empty panel.
        if (t.nodes.empty()) {
            app.say_here(NoticeLevel::Error,
                         str::cat("I can't read ", start_shown, ". Give a path: /share <folder>."));
            return;
        }
        auto it = app.rooms.find(*room);
        const std::string room_name = it == app.rooms.end() ? std::string() : it->second.name;
        auto view = std::make_unique<tree::TreeView>();
        view->tree = std::move(t);
        view->title = str::cat("Pick what to share with #", room_name, " - in ", start_shown);
        view->folder = start;
        // The room is stored with the tree, so what gets ticked belongs to the room in which the
        // panel was opened.
        view->purpose.value = tree::TreePurpose::Share{*room};
        app.open_overlay(panels::Overlay{panels::Overlay::Tree{std::move(view)}});
        return;
    }
    std::filesystem::path path = expand_tilde(*typed);
    if (!path.empty()) {
        std::error_code ec;
        // A relative path is resolved against the current directory. The error code form does not
        // report failure by throwing, and if it fails the path stays as it was for the check below
        // to judge.
        auto abs = std::filesystem::absolute(path, ec);
        if (!ec)
            path = std::move(abs);
    }
    const auto st = app.stat_fn(path);
    if (!st) {
        // The error is an errno value. Only the two permission codes get their own message; any
        // other failure is reported as not found.
        const int err = st.error();
        app.say_here(NoticeLevel::Error,
                     str::cat(err == EACCES || err == EPERM ? "Permission denied reading: "
                                                            : "I can't find that folder or file: ",
                              shown(*typed, 200)));
        return;
    }
    if (st->kind == PathKind::Other) {
        app.say_here(NoticeLevel::Error, str::cat("Only regular files and folders can be shared: ",
                                                  shown(*typed, 200)));
        return;
    }
    app.panels->previews.start(*room, {std::move(path)});
    app.next_share_preview();
}

// "#" with an optional "+" and then only digits that fit a u64.
std::optional<std::uint64_t> share_number(std::string_view q) {
    if (!q.starts_with('#'))
        return std::nullopt;
    q.remove_prefix(1);
    // The plus sign is removed by hand because std::from_chars does not accept one. "#+3" and "#3"
    // both give 3, while "3" without the "#" gives nothing.
    if (q.starts_with('+'))
        q.remove_prefix(1);
    if (q.empty())
        return std::nullopt;
    for (char c : q)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
    // The text is all digits by now, so what can still fail is the size: 18446744073709551616 is
    // one more than fits, sets ec and yields no number instead of wrapping round.
    if (ec != std::errc{} || end != q.data() + q.size())
        return std::nullopt;
    return n;
}

// Looks for the share in steps, exact name, then number, then beginning of the name, and moves on
// only while nothing was found. Exactly one match is unshared; several are listed for the user to
// choose from.
void unshare_cmd(App& app, const std::optional<std::string>& arg) {
    const auto room = app.need_room();
    if (!room)
        return;
    struct Own {
        api::ShareId id;
        std::string name;
        std::size_t number;
    };
    std::vector<Own> own;
    // Only the user's own shares are numbered, from 1 in catalogue order, whatever other shares
    // lie between them. The same count is used in the question below and when reading "#n", so the
    // numbers agree as long as the catalogue does not change in between.
    for (const api::ShareInfo* s : app.panels->catalogue.in_room(*room, std::nullopt))
        if (s->mine)
            own.push_back({s->id, s->name, own.size() + 1});
    if (own.empty()) {
        app.say_here(NoticeLevel::Info, "You are not sharing anything in this room.");
        return;
    }
    // Holds pointers into own, which therefore must not grow or be reordered from here on.
    std::vector<const Own*> found;
    if (!arg) {
        // Without an argument every share is a candidate, so a single one is stopped at once and
        // several lead to the question.
        for (const Own& o : own)
            found.push_back(&o);
    } else {
        const std::string q = pt_text::to_lower(pt_text::trim_white_space(*arg));
        for (const Own& o : own)
            if (pt_text::to_lower(o.name) == q)
                found.push_back(&o);
        // A number is tried only after exact names, so a share really called "#2" wins over the
        // second share.
        if (found.empty()) {
            // The range is checked before the index is formed: with 3 shares "#3" picks own[2],
            // while "#0" and "#4" find nothing here and go on to the search by beginning.
            if (auto n = share_number(q); n && *n >= 1 && *n <= own.size())
                found.push_back(&own[*n - 1]);
        }
        // "ho" matches both "Holiday" and "homework" and so ends in the question. An argument of
        // only spaces was trimmed to nothing, and every name begins with that.
        if (found.empty()) {
            for (const Own& o : own)
                if (pt_text::to_lower(o.name).starts_with(q))
                    found.push_back(&o);
        }
    }
    if (found.size() == 1) {
        app.send(api::Command::Unshare{found.front()->id});
        app.say_here(NoticeLevel::Ok, str::cat("Stopped sharing \"", found.front()->name, "\"."));
    } else if (found.size() > 1) {
        std::string list;
        for (const Own* o : found) {
            if (!list.empty())
                list += ", ";
            list += str::cat("#", o->number, " ", o->name);
        }
        app.say_here(NoticeLevel::Warn, str::cat("Which one? /unshare <name> or #n: ", list));
    } else {
        app.say_here(NoticeLevel::Error, "None of your shares has that name.");
    }
}

void browse_cmd(App& app, std::string_view nick) {
    const auto room = app.need_room();
    if (!room)
        return;
    const auto peer = app.pick_peer(nick);
    if (!peer)
        return;
    // A person with a single share skips the list and goes straight to its files; with more than
    // one the overlay shows that person's shares only.
    const auto shares = app.panels->catalogue.in_room(*room, peer->id);
    if (shares.empty()) {
        app.say_here(NoticeLevel::Info,
                     str::cat(peer->nick,
                              " is not sharing right now. Shares appear while their owner is "
                              "online."));
    } else if (shares.size() == 1) {
        app.browse_share(shares.front()->id, std::pair{*room, std::optional{peer->id}});
    } else {
        panels::Overlay::Shares o;
        o.room = *room;
        o.owner = peer->id;
        app.open_overlay(panels::Overlay{std::move(o)});
    }
}

void copy_cmd(App& app, const command::CopyArg& arg) {
    using CA = command::CopyArg;
    if (arg.is<CA::Ticket>()) {
        if (app.copy.last_invite)
            app.copy_text(*app.copy.last_invite);
        else
            app.say_here(NoticeLevel::Info, "There is no invite yet. Make one with /invite.");
    } else if (const auto* f = arg.get<CA::Fingerprint>()) {
        // Without a nick this copies the user's own fingerprint, which can be missing because me
        // is unset or because its text is still empty.
        if (!f->nick) {
            if (app.me && !app.me->fingerprint.empty())
                app.copy_text(app.me->fingerprint);
            else
                app.say_here(NoticeLevel::Info, "Your fingerprint is not known yet.");
            return;
        }
        const auto peer = app.pick_peer(*f->nick);
        if (!peer)
            return;
        if (auto it = app.copy.fingerprints.find(peer->id); it != app.copy.fingerprints.end()) {
            app.copy_text(it->second);
            return;
        }
        // The id is noted before the request goes out, so the answer can be recognised as the one
        // to copy. There is one such slot, and a second request replaces the first.
        app.copy.pending_fingerprint = peer->id;
        app.send(api::Command::Whois{peer->id});
        app.set_flash(str::cat("Asking for ", safe::safe(peer->nick, safe::kFlashClusters),
                               "'s fingerprint..."));
    } else if (arg.is<CA::Path>()) {
        if (app.copy.last_saved)
            app.copy_text(*app.copy.last_saved);
        else
            app.say_here(NoticeLevel::Info, "Nothing has finished downloading yet.");
    } else if (const auto* l = arg.get<CA::Line>()) {
        // The typed number counts chat lines, while the buffer is indexed by all of its lines;
        // nth_chat_line converts one into the other or finds nothing.
        if (auto i = app.nth_chat_line(app.current, l->n))
            app.copy_text(app.line_plain(app.buffers[app.current].lines[*i]));
        else
            app.say_here(NoticeLevel::Info, "There is no chat line like that in this window.");
    } else if (arg.is<CA::Search>()) {
        // The pointer is null both when no overlay is open and when the open one is of another
        // kind, so one test covers both. Comparing selected with the number of hits also rules out
        // an empty result list.
        const panels::Overlay::Search* s =
            app.panels->overlay ? app.panels->overlay->as<panels::Overlay::Search>() : nullptr;
        if (s && s->view && s->view->selected < s->view->hits.size()) {
            std::string path;
            // The path is stored as separate components and joined here with a slash between them:
            // "photos", "2020" and "a.jpg" become "photos/2020/a.jpg".
            for (const std::string& c : s->view->hits[s->view->selected].path) {
                if (!path.empty())
                    path += '/';
                path += c;
            }
            app.copy_text(path);
        } else {
            app.say_here(NoticeLevel::Info,
                         "Open a search with /search, pick a result, then /copy search.");
        }
    } else if (arg.is<CA::Mode>()) {
        app.start_copy_mode();
    }
}

void debug_cmd(App& app, const command::DebugCmd& arg) {
    using DC = command::DebugCmd;
    // A reference to an optional that stays empty until the log location is known. Showing and
    // tailing stop with a notice in that case; changing the level and writing a report work
    // without it.
    const auto& info = app.panels->log_info;
    if (arg.is<DC::Show>()) {
        app.ensure_chat_buffer_for_output();
        if (!info) {
            app.say_here(NoticeLevel::Info, kNoLogInfo);
            return;
        }
        app.say_here(NoticeLevel::Info, str::cat("Log file: ", shown(info->file.string(), 240)));
        line_here(app, false, str::cat("  Folder: ", shown(info->dir.string(), 240)));
        line_here(app, false,
                  str::cat("  Detail level: ", shown(info->level, 12),
                           "  (change: /debug level error|warn|info|debug|trace)"));
        line_here(app, true,
                  "  /debug tail shows the newest lines here. /debug report writes a file you "
                  "can attach when asking for help.");
        line_here(app, true, "  Logs go to this file only, never to your screen.");
    } else if (const auto* lv = arg.get<DC::Level>()) {
        app.send(api::Command::SetLogLevel{lv->level});
        app.say_here(NoticeLevel::Ok, str::cat("Log detail level set to ", lv->level, "."));
        if (lv->level == "debug" || lv->level == "trace")
            line_here(app, true,
                      "  debug and trace record a lot more, including file and folder names. Set "
                      "it back with /debug level info when you are done.");
    } else if (const auto* t = arg.get<DC::Tail>()) {
        if (!info) {
            app.say_here(NoticeLevel::Info, kNoLogInfo);
            return;
        }
        // A file that cannot be read and a file that is empty are different results and get
        // different messages.
        auto lines = misc_panels::tail_lines(info->file, t->lines);
        if (!lines) {
            app.say_here(NoticeLevel::Error,
                         str::cat("I can't read the log file ", shown(info->file.string(), 200),
                                  " (", lines.error().message(), ")."));
            return;
        }
        if (lines->empty()) {
            app.say_here(NoticeLevel::Info, "The log file is empty so far.");
            return;
        }
        std::vector<misc_panels::LogLine> parsed;
        parsed.reserve(lines->size());
        for (const std::string& l : *lines)
            parsed.push_back(misc_panels::parse_log_line(l));
        // Reading and parsing are finished by now, so a /debug tail that fails leaves the open
        // overlay in place.
        app.drop_overlay();
        app.open_log(misc_panels::LogView::make(info->file, t->lines, std::move(parsed)));
    } else if (const auto* r = arg.get<DC::Report>()) {
        // A path typed by the user comes first, then the log folder if known, then a bare file
        // name. The path is copied into the command because the messages below still show it.
        std::filesystem::path path;
        if (r->path)
            path = expand_tilde(*r->path);
        else if (info)
            path = info->dir / "plumtrove-diagnostics.txt";
        else
            path = "plumtrove-diagnostics.txt";
        app.send(api::Command::WriteDiagnostics{path});
        app.say_here(NoticeLevel::Info,
                     str::cat("Writing a diagnostics report to ", shown(path.string(), 240)));
        line_here(app, true,
                  "  Attach that file when you ask for help. Look it over first if you want to "
                  "know what it says.");
    }
}

}  // namespace

// A HOME variable that is set and not empty decides; only otherwise is the account entry of the
// current user read. No folder is made up: if both fail the result is empty, and callers need a
// fallback.
std::optional<std::filesystem::path> home_or_account_folder() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
        return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size, and the buffer then gets 16384 bytes. The
    // strings in pw point into this buffer, so it has to live until the folder has been copied
    // into the returned path.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so the
    // return code alone is not enough.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

void App::run(const C::Limit& c) {
    const limits::LimitArg& arg = c.arg;
    if (std::holds_alternative<limits::LimitArg::Show>(arg.value)) {
        ensure_chat_buffer_for_output();
        say_here(NoticeLevel::Info, limits_sentence(panels->up_bps, panels->down_bps));
        line_here(*this, true,
                  "Change it: /limit up 2MB, /limit down 10MB, /limit both off, or a preset: "
                  "/limit light | medium | turtle | unlimited.");
    } else if (const auto* set = std::get_if<limits::LimitArg::Set>(&arg.value)) {
        // A side that was not named keeps its present value: with downloads at 10MB, /limit up 2MB
        // passes both 2MB and 10MB on. A preset instead uses one rate for both directions.
        set_limits(set->up.value_or(panels->up_bps), set->down.value_or(panels->down_bps));
    } else if (const auto* p = std::get_if<limits::LimitArg::Preset>(&arg.value)) {
        const std::uint64_t rate = limits::preset_rate(p->preset);
        set_limits(rate, rate);
    }
}

void App::run(const C::Share& c) {
    share_cmd(*this, c.path);
}

void App::run(const C::Unshare& c) {
    unshare_cmd(*this, c.name);
}

void App::run(const C::Files&) {
    cmd_files();
}

void App::run(const C::Copy& c) {
    copy_cmd(*this, c.arg);
}

void App::run(const C::Search& c) {
    if (c.text)
        open_search(std::string_view(*c.text));
    else
        open_search(std::nullopt);
}

void App::run(const C::History&) {
    open_history();
}

void App::run(const C::Debug& c) {
    debug_cmd(*this, c.arg);
}

void App::run(const C::Browse& c) {
    browse_cmd(*this, c.nick);
}

void App::run(const C::Cart&) {
    if (!panels->cart.shares.empty())
        open_overlay(panels::Overlay{panels::Overlay::Cart{}});
    else
        say_here(NoticeLevel::Info,
                 "Your cart is empty. Browse with /files and tick files with Space.");
}

void App::run(const C::Download&) {
    start_plan();
}

void App::run(const C::Queue&) {
    // The overlay is closed before the switch, so that the transfers window is not left behind it.
    // Focus is given to the queue only if it has rows.
    drop_overlay();
    switch_to(transfers_index());
    if (!panels->queue.empty())
        panels->focus = true;
    panels->queue_open = false;
}

void App::cmd_files() {
    const auto room = need_room();
    if (!room)
        return;
    // An empty room gets a sentence instead of an empty overlay. The owner is left unset further
    // down, unlike in /browse, so the overlay is not narrowed to one person.
    if (panels->catalogue.in_room(*room, std::nullopt).empty()) {
        say_here(NoticeLevel::Info,
                 "No one is sharing right now. Shares appear while their owner is online.");
        return;
    }
    panels::Overlay::Shares o;
    o.room = *room;
    open_overlay(panels::Overlay{std::move(o)});
}

// Tries three outcomes in order: a share known to be unreadable is reported, one whose file list
// is already here opens at once, and for the rest the list is requested. A share the catalogue
// does not know yields a null pointer, passes the first test and goes on.
void App::browse_share(const api::ShareId& share, std::optional<ShareBack> back) {
    if (const api::ShareInfo* s = panels->catalogue.share(share); s && !s->unreadable.empty()) {
        // Said where the user types and, over an open overlay, in the flash.
        say_here(NoticeLevel::Error, s->unreadable);
        set_flash(s->unreadable);
        return;
    }
    if (panels->catalogue.manifest(share)) {
        open_tree(share, std::move(back));
        return;
    }
    // The wait is registered before the request is sent, so an answer finds it in place. back can
    // be moved here because the branch above, which moves it too, has already returned.
    panels->catalogue.await_list(share, std::move(back));
    send(api::Command::BrowseShare{share});
    set_flash("Loading the file list...");
}

// Takes its own copy, cleans the texts meant for display and returns it. Path components are
// cleaned one by one, so their number and order stay the same, and of the states only a failed one
// has a message to clean.
api::QueueEntry App::clean_entry(api::QueueEntry e) {
    e.share_name = safe::safe(e.share_name, safe::kShareNameClusters);
    e.from_nick = safe::safe(e.from_nick, safe::kNickClusters);
    for (std::string& c : e.path)
        c = safe::safe(c, safe::kComponentClusters);
    if (auto* f = e.state.as<api::QueueState::Failed>())
        f->message = safe::safe(f->message, safe::kSentenceClusters);
    return e;
}

// The stored rates, the command and the confirmation all use the same pair, so what /limit shows
// later matches what was last sent. Both directions always travel together, which is why a caller
// changing one must pass the present value of the other.
void App::set_limits(std::uint64_t up_bps, std::uint64_t down_bps) {
    panels->up_bps = up_bps;
    panels->down_bps = down_bps;
    send(api::Command::SetLimits{up_bps, down_bps});
    say_here(NoticeLevel::Ok, limits_sentence(up_bps, down_bps));
}

std::string App::limits_sentence(std::uint64_t up_bps, std::uint64_t down_bps) {
    // A rate of 0 means no limit. The short sentence needs both to be 0; if only one is, the
    // longer sentence still names both directions and leaves the wording of the 0 to format_rate.
    if (up_bps == 0 && down_bps == 0)
        return "Bandwidth is not limited: Plumtrove may use everything available.";
    return str::cat("Bandwidth limits: uploads ", limits::format_rate(up_bps), ", downloads ",
                    limits::format_rate(down_bps), ".");
}

}  // namespace plumtrove::app
