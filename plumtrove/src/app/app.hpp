#pragma once

// The terminal application's state: its windows and their scroll-back, what
// the node last reported, the input line, the live settings, the panels and
// the queue of terminal side effects. One App exists per interactive run;
// the terminal loop owns it and is its only caller, so nothing here locks,
// and no operation waits: the node is reached only through the unbounded
// command channel (App::send), and its answers come back as events.
//
// Every text that came from the node or from other people is stored cleaned
// (safe::safe) at its field's cap; drawing never cleans again.
//
// The App's operations are declared below grouped by the file that defines
// them (app.cpp, output.cpp, keys.cpp, tick.cpp, open_folder.cpp, mouse.cpp,
// copy.cpp, paste.cpp, events.cpp, rooms.cpp, chat_events.cpp, dm.cpp,
// dm_events.cpp, net_events.cpp, offers.cpp, exec.cpp, exec_moderation.cpp,
// exec_directory.cpp, exec_offers.cpp, exec_dm.cpp, exec_set.cpp,
// exec_files.cpp, status.cpp, exec_relay.cpp, completion.cpp); later groups
// join the same way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "app/command_sink.hpp"
#include "app/copy.hpp"
#include "app/directory.hpp"
#include "app/dm.hpp"
#include "app/offers.hpp"
#include "buffer.hpp"
#include "commands/command.hpp"
#include "commands/relay.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "error.hpp"
#include "event.hpp"
#include "log.hpp"
#include "tagged.hpp"
#include "term/clip.hpp"
#include "terminal.hpp"
#include "text/input.hpp"

// The steady clock is pt_rt's; its header brings the run time along, so
// only the files that read the clock include it (time.hpp).
namespace pt_rt {
class Clock;
}  // namespace pt_rt
namespace plumtrove::panels {
struct Panels;
struct Overlay;
struct OverlayStep;
struct PlanInfo;
class PlanState;
namespace overlay {
struct Dialog;
}  // namespace overlay
}  // namespace plumtrove::panels
namespace plumtrove::tree {
struct TreeView;
}  // namespace plumtrove::tree
namespace plumtrove::search_panel {
struct SearchView;
}  // namespace plumtrove::search_panel
namespace plumtrove::misc_panels {
struct HistoryView;
struct LogView;
}  // namespace plumtrove::misc_panels
namespace plumtrove::tree {
struct TreeView;
}  // namespace plumtrove::tree

namespace plumtrove::app {

struct FrameLayout;

namespace api = pt_node::api;
using api::Command;
using api::PeerKey;
using api::RoomId;
// App's fields are named like the modules of their types (theme, input,
// copy, clip, dm, relay, panels); inside App those names mean the fields, so
// the types go by these names.
using Theme = plumtrove::theme::Theme;
using ThemeStyles = plumtrove::theme::ThemeStyles;
using ColorDepth = plumtrove::theme::ColorDepth;
using InputLine = plumtrove::input::InputLine;
using ClipManager = plumtrove::clip::ClipManager;
using CopyState = plumtrove::copy::CopyState;
using CopyMode = plumtrove::copy::CopyMode;
using DmUi = plumtrove::dm::DmUi;
using RelayUi = plumtrove::relay::RelayUi;
using Panels = plumtrove::panels::Panels;

// How much unread material a window holds; only rises until the user looks.
enum class Activity : std::uint8_t { None = 0, Low = 1, Medium = 2, High = 3 };

// The cases of BufferKind, LineKind and TermAction live in namespaces of
// their own so that g++ sees their member defaults before a variant of them
// is built; they are named through the types (BufferKind::Room).
namespace buffer_kind {
struct Status {
    bool operator==(const Status&) const = default;
};
struct Room {
    RoomId room = {};
    bool operator==(const Room&) const = default;
};
struct Private {
    PeerKey peer = {};
    bool operator==(const Private&) const = default;
};
// Tables of offers, uploads and the download queue instead of lines.
struct Transfers {
    bool operator==(const Transfers&) const = default;
};
}  // namespace buffer_kind

// What a window shows.
struct BufferKind : pt_base::Tagged<BufferKind> {
    using Status = buffer_kind::Status;
    using Room = buffer_kind::Room;
    using Private = buffer_kind::Private;
    using Transfers = buffer_kind::Transfers;
    using Value = std::variant<Status, Room, Private, Transfers>;
    Value value;

    BufferKind() = default;
    template <typename K>
    requires std::is_constructible_v<Value, K> BufferKind(K k) : value(std::move(k)) {}

    bool operator==(const BufferKind&) const = default;
};

enum class NoticeLevel : std::uint8_t {
    Info = 0,
    Ok = 1,
    Warn = 2,
    Error = 3,
    Alert = 4,
    Arrival = 5,    // someone joined or came online
    Departure = 6,  // someone left or went offline
    Accent = 7,     // asks for the user: a join request, an offer, a suggestion
};

namespace line_kind {
struct Chat {
    bool own = false;      // the user's own message
    bool mention = false;  // the text names the user
    std::uint64_t color = 0;
    std::string nick = {};
    std::string text = {};
    bool operator==(const Chat&) const = default;
};
struct Action {
    bool own = false;
    bool mention = false;
    std::uint64_t color = 0;
    std::string nick = {};
    std::string text = {};
    bool operator==(const Action&) const = default;
};
struct Notice {
    NoticeLevel level = NoticeLevel::Info;
    std::string text = {};
    bool operator==(const Notice&) const = default;
};
struct Text {
    bool dim = false;
    std::string text = {};
    // Wrapped rows start this many columns further in than the text, so
    // that a column of descriptions stays a column.
    std::uint16_t hang = 0;
    bool operator==(const Text&) const = default;
};
}  // namespace line_kind

// What one scroll-back line is, and its text.
struct LineKind : pt_base::Tagged<LineKind> {
    using Chat = line_kind::Chat;
    using Action = line_kind::Action;
    using Notice = line_kind::Notice;
    using Text = line_kind::Text;
    using Value = std::variant<Chat, Action, Notice, Text>;
    Value value;

    LineKind() = default;
    template <typename K>
    requires std::is_constructible_v<Value, K> LineKind(K k) : value(std::move(k)) {}

    // The message text of a chat or action line, else the line's text.
    const std::string& text() const;
    // The nick of a chat or action line, else nothing.
    const std::string* nick() const;
    bool operator==(const LineKind&) const = default;
};

struct Line {
    LineKind kind;
    std::optional<dm::Delivery> delivery = {};  // on own private-message lines only
    std::uint64_t time = 0;                     // wall clock, Unix ms; 0 before 1970
    bool operator==(const Line&) const = default;
};

// One window. Line indexes count `lines` from the oldest; App::push keeps
// them pointing at the same lines when the oldest is dropped.
struct Buffer {
    // The first notable line that arrived while the window was not viewed.
    std::optional<std::size_t> first_unread = {};
    // Where the new-lines marker is drawn while the window is current.
    std::optional<std::size_t> unread_mark = {};
    std::string name = {};
    std::deque<Line> lines = {};  // oldest first, at most kMaxLines
    // Display rows scrolled up from the newest line; 0 follows the newest.
    std::size_t scroll = 0;
    std::uint32_t new_while_scrolled = 0;  // notable lines that came while scrolled up
    std::uint32_t unread = 0;              // notable lines that came while not viewed
    BufferKind kind = {};
    Activity activity = Activity::None;
    // Lines ever added by App::push: lines[i] is line number
    // pushed - lines.size() + i of the window, which caches key on.
    std::uint64_t pushed = 0;

    static constexpr std::size_t kMaxLines = 2000;
};

struct Me {
    std::string nick = {};         // display-safe, at most 24 clusters
    std::string fingerprint = {};  // display-safe, at most 64 clusters
    PeerKey key = {};
};

namespace term_action {
struct SetMouse {
    bool on = false;
    bool operator==(const SetMouse&) const = default;
};
// Clear the terminal; the next frame repaints every cell.
struct Clear {
    bool operator==(const Clear&) const = default;
};
struct Bell {
    bool operator==(const Bell&) const = default;
};
// The title; empty clears it. The terminal layer cleans and cuts it.
struct SetTitle {
    std::string text = {};
    bool operator==(const SetTitle&) const = default;
};
}  // namespace term_action

// One terminal side effect for the loop, performed in queue order.
struct TermAction : pt_base::Tagged<TermAction> {
    using SetMouse = term_action::SetMouse;
    using Clear = term_action::Clear;
    using Bell = term_action::Bell;
    using SetTitle = term_action::SetTitle;
    using Value = std::variant<SetMouse, Clear, Bell, SetTitle>;
    Value value;

    template <typename K>
    requires std::is_constructible_v<Value, K> TermAction(K k) : value(std::move(k)) {}

    bool operator==(const TermAction&) const = default;
};

// The find bar of one window.
struct FindBar {
    InputLine input = {};
    std::vector<std::size_t> matches = {};  // line indexes of `window`, oldest first
    std::size_t window = 0;                 // the searched window
    std::size_t current = 0;                // index into `matches`; meaningful when not empty
    // The search form of the window's lines from line number folded_base
    // on (Buffer::pushed numbering), kept while the bar is open so that an
    // edit of the search text does not fold every line again.
    std::deque<std::string> folded = {};
    std::uint64_t folded_base = 0;
};

// A join request waiting for the user's answer.
struct JoinRequestEntry {
    RoomId room = {};
    std::string nick = {};                               // display-safe, at most 24 clusters
    std::string fingerprint = {};                        // display-safe, at most 64 clusters
    std::chrono::steady_clock::time_point arrived = {};  // on App's pt_rt::Clock
};

// What App is built from.
struct AppInit {
    std::vector<Theme> themes = {};       // built-in, then user themes; never empty
    std::string theme_name = {};          // the theme to start with
    std::vector<std::string> notes = {};  // start-up warnings for window 0
    CommandSink cmd_tx = {};              // the only way to the node
    bool ascii = false;
    bool mouse = false;
    bool demo = false;
    ColorDepth depth = ColorDepth::TrueColor;
};

// Shows a folder in the system's file manager without waiting for it.
class FolderOpener {
  public:
    virtual ~FolderOpener() = default;
    // Starts the file manager on `folder` (absolute, or beginning with "./").
    // The error's message is the reason shown to the user.
    virtual pt_base::Status open(const std::filesystem::path& folder) = 0;
};

// The real opener: "xdg-open" found on PATH, started with posix_spawnp and
// one argument (no shell), its standard streams on /dev/null. A thread
// named "pt-open-reap" waits for it; when that thread cannot start, the
// child is reaped when the opener goes.
std::shared_ptr<FolderOpener> system_opener();

// The outside world as App sees it; tests put fakes here.
struct AppEnv {
    pt_rt::Clock& clock;  // steady time: ticks, bells, join requests
    std::shared_ptr<const pt_log::Clock> wall = pt_log::system_clock();  // line times
    ClipManager clip = ClipManager::system();
    std::shared_ptr<FolderOpener> opener = system_opener();
};

// The guide shown to a user without rooms, once.
struct Guide {
    enum class State : std::uint8_t { NotDue = 0, Waiting = 1, Done = 2 };
    State state = State::NotDue;
    std::uint32_t ticks = 0;
};

enum class ScrollDir : std::uint8_t { Up, Down };

// The user's own role in a room.
struct RoomRole {
    bool owner = false;
    bool admin = false;
    bool operator==(const RoomRole&) const = default;
};

// What App::resolve_banned found: the one entry, or nothing and whether the
// user was already told why (the ambiguity notice).
struct BannedMatch {
    std::optional<api::BannedInfo> found = {};
    bool told = false;
};

// Each byte as two lower-case hexadecimal digits.
std::string hex(std::span<const std::uint8_t> bytes);

// "Offers from {nick} are blocked until you check with /verify {nick}.":
// what a held offer says (the key-change warning's promise).
std::string held_sentence(std::string_view nick);

// Metadata of a path as /send reads it, following links; a seam so that
// tests can play the refusals that root never meets.
enum class PathKind : std::uint8_t { File, Folder, Other };
struct PathStat {
    PathKind kind = PathKind::Other;
    std::uint64_t size = 0;
};
// The error is the errno of the failed stat.
using StatFn = std::function<std::expected<PathStat, int>(const std::filesystem::path&)>;
std::expected<PathStat, int> stat_path(const std::filesystem::path& path);

// The user's home folder: HOME, else the account's entry; nothing when
// neither is known.
std::optional<std::filesystem::path> home_or_account_folder();

// The shares overlay a file list returns to: (room, optional owner).
using ShareBack = std::pair<RoomId, std::optional<PeerKey>>;

// The trimmed text with a leading "~" or "~/" / "~\" made the home folder;
// anything else, or any text while the home folder is unknown, as trimmed.
std::filesystem::path expand_tilde(std::string_view text);

struct App {
    // Builds the two windows, picks the theme (the first one named exactly
    // theme_name, else the first theme) and writes the connecting line and
    // one warning per note into window 0. An empty theme list is a bug and
    // stops the program ("at least one theme").
    App(AppInit init, AppEnv env);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- fields that own data ----
    std::vector<Theme> themes;
    Theme theme;             // the theme in use (the picker previews by replacing it)
    std::string last_title;  // the title last queued
    std::optional<Me> me;    // absent until the node reports the identity
    std::optional<std::filesystem::path> download_dir;
    // "(status)" first, "(transfers)" last, room and private windows between.
    std::vector<Buffer> buffers;
    std::map<RoomId, api::RoomInfo> rooms;                 // cleaned snapshots
    Offers offers;                                         // single-file offers, own and made
    std::map<std::uint64_t, api::TransferInfo> transfers;  // single-file transfers by id
    std::map<std::uint64_t, JoinRequestEntry> join_requests;
    InputLine input;
    std::optional<std::string> flash;  // display-safe, at most 120 clusters
    std::uint32_t flash_ticks = 0;     // ticks the flash stays
    config::Settings settings;         // what config.toml keeps
    CommandSink cmd_tx;                // used by send() only
    std::vector<TermAction> term_actions;
    ClipManager clip;
    CopyState copy;
    std::optional<FindBar> find;
    std::unique_ptr<Panels> panels;  // never null
    directory::DirState dir;
    DmUi dm;
    RelayUi relay;

    // ---- plain fields ----
    std::size_t current = 0;
    // The last window current before a switch; never "(transfers)".
    std::size_t prev_window = 0;
    std::optional<CopyMode> copy_mode;
    // What the last frame laid out (after_frame).
    std::size_t chat_width = 80;
    std::size_t chat_height = 20;
    pt_tui::Rect window_list_area;  // width 0: not shown
    std::size_t window_list_top = 0;
    std::size_t transfers_scroll = 0;  // first row of the single-transfer table
    std::uint64_t ticks = 0;           // 250 ms ticks since start
    std::uint64_t minute = 0;          // wall-clock minute last seen
    std::uint32_t quit_ticks = 0;      // the quit confirmation window
    std::uint32_t esc_ticks = 0;       // the next key counts as Alt while above 0
    Guide guide;
    std::optional<std::chrono::steady_clock::time_point> last_bell;
    ThemeStyles styles;
    bool ascii = false;
    bool mouse = false;
    bool title = true;
    bool emoji = true;
    config::BellMode bell = config::BellMode::Mentions;
    bool demo = false;
    ColorDepth depth = ColorDepth::TrueColor;
    bool welcomed = false;
    bool node_stopped = false;  // the loop ends once it is set
    bool settings_dirty = false;
    bool follow_join = false;

    // ---- the outside world ----
    pt_rt::Clock& clock;
    std::shared_ptr<const pt_log::Clock> wall;
    std::shared_ptr<FolderOpener> opener;
    StatFn stat_fn = stat_path;  // /send reads the path's metadata through this
    // Where /share without a path starts; a seam for tests.
    std::function<std::optional<std::filesystem::path>()> home_fn = home_or_account_folder;

    // ---- app.cpp: windows, panels' common rules, themes, settings ----

    // The room of the current window, when it is a room window.
    std::optional<RoomId> current_room() const;
    // The members of the current window's room; empty elsewhere or when the
    // room is not known.
    std::vector<api::PeerInfo> current_members() const;
    bool in_transfers_buffer() const;
    std::size_t transfers_index() const { return buffers.size() - 1; }
    // Switching windows: nothing past the last window; the current window
    // again marks it read (without an overlay); another window remembers
    // prev_window, ends copy mode and the find bar and, without an overlay,
    // moves the focus back to the input line and marks the new window read.
    void switch_to(std::size_t n);
    // +1 or -1, wrapping around the ends.
    void next_buffer(int step);
    // '1'..'9' select windows 1 to 9, '0' window 10.
    void digit_to_buffer(char32_t digit);
    // The other window with the highest activity (the lowest index among
    // equals), or the flash "No activity in other windows.".
    void jump_activity();
    // Leaves "(transfers)", which shows no lines, for prev_window (at most
    // the last window before it).
    void ensure_chat_buffer_for_output();
    // Inserts a room or private window just before "(transfers)"; the same
    // window stays current. Returns the new window's index.
    std::size_t insert_window(Buffer b);
    // Removes window i (never window 0 or "(transfers)"); every removal of a
    // window goes through here. A find bar or copy mode on it ends, those
    // after it move down; current moves down when it was after i and to
    // i - 1 when it was i; prev_window moves down when above i and becomes
    // the last window before "(transfers)" when it was i. Returns whether
    // the removed window was current; the caller marks the new current
    // window read as its own rules say.
    bool remove_window(std::size_t i);
    // Marks window n read: `reselect` when the current window is selected
    // again (an absent first_unread then keeps unread_mark).
    void mark_read(std::size_t n, bool reselect);

    // An overlay is open, or "(transfers)" is current and its queue table
    // can take the focus (it has entries, or it was opened while empty).
    bool has_panel() const;
    // A panel holds the keyboard: Panels.focus and has_panel().
    bool panel_has_focus() const;
    // The total download and upload rates in bytes per second.
    std::pair<std::uint64_t, std::uint64_t> rates() const;
    // Closes the open overlay: a running search is cancelled at the node, an
    // unkept theme preview is undone, the focus returns to the input line and
    // the current window is marked read. Nothing without an overlay.
    void drop_overlay();
    // Makes themes[i] the theme in use for a preview (nothing past the end).
    void preview_theme_idx(std::size_t i);
    // Makes the first theme called `name` the theme in use unless it already
    // is; nothing when no theme has the name.
    void restore_theme_name(std::string_view name);
    // The theme called exactly `name` becomes the theme in use and the
    // `theme` setting, or the user is told which themes exist.
    void set_theme(std::string_view name);
    // Saves App.settings when they changed, through the Saver of this run;
    // never in demo mode. Returns true when the screen needs a redraw (a
    // notice or a flash was added).
    bool save_settings(config::Saver& saver);
    // The room of the current window, or nothing after telling the user why.
    std::optional<RoomId> need_room();

    // ---- output.cpp: lines, notices, flashes, submission ----

    // Appends a line to window w (which must exist), stamped with the wall
    // clock; keeps at most kMaxLines, moving every index into the window, and
    // keeps a scrolled-up view still. `a` raises the window's activity and
    // unread marks when the window is not being viewed.
    void push(std::size_t w, LineKind kind, Activity a);
    // A notice line of `level`, its text cleaned at 4096 clusters.
    void notice(std::size_t w, NoticeLevel level, std::string_view text);
    // A notice in the current window (with its own activity table); in
    // "(transfers)" the text is flashed too.
    void say_here(NoticeLevel level, std::string_view text);
    // A dim text line in the current window.
    void text_here(std::string_view text);
    // The nick tip, as a dim line of window 0.
    void text_line();
    // The status-bar flash for 12 ticks, cleaned at 120 clusters.
    void set_flash(std::string_view text);
    // Chat typed by the user (an action for /me), sent to the current room
    // or the private window's peer.
    void say(std::string_view text, bool action = false);
    // The text as it will be sent: emoji expanded (when on and not ASCII)
    // and display-safe. Nothing for blank text (silently) or for text over
    // 4096 clusters or bytes (the user is told; nothing is ever cut).
    std::optional<std::string> outgoing_text(std::string_view text);
    // Pages the current window up or down.
    void scroll(ScrollDir dir);
    // One line submitted with Enter.
    void submit(std::string_view line);
    // The only way a Command leaves for the node. Never waits; a closed
    // channel drops the command, logs it and gives false.
    bool send(Command cmd);
    // Queues a bell by the bell setting, at most once in 3 seconds.
    void ring_bell(bool mention);

    // ---- keys.cpp: keys and the find bar ----

    void handle_key(const pt_tui::Key& key);
    // Opens the find bar on the current window (leaving "(transfers)" first).
    void open_find(std::optional<std::string_view> first);
    // Recomputes the find bar's matches and selects the newest one; closes
    // the bar when its window is gone.
    void recompute_find();

    // ---- tick.cpp: tick, title, quitting ----

    // One 250 ms tick; true when something visible changed.
    bool on_tick();
    // Queues the terminal title when its text changed.
    void refresh_title();
    // /quit (ctrl_c false) or Ctrl-C: quits at once, or first arms the 3 s
    // confirmation.
    void request_quit(bool ctrl_c);

    // ---- open_folder.cpp ----

    // Shows the downloads folder in the file manager, creating it when it
    // is missing; every outcome is one notice in the current window.
    void open_download_dir();

    // ---- mouse.cpp ----

    void handle_mouse(const pt_tui::Mouse& m);
    // A click on row `item` of the open list (or the queue table).
    void handle_list_click(std::uint16_t column, std::uint16_t row, std::size_t item);

    // ---- copy.cpp ----

    // Enters copy mode on the current window, or flashes why not.
    void start_copy_mode();
    // The plain text of a line, "hh:mm " first when copy_timestamps is on.
    std::string line_plain(const Line& line) const;
    // The index of the n-th chat or action line of window w counting from
    // the newest (n = 1); nothing when it has fewer (or n is 0). /copy line
    // copies its line_plain, or says "There is no chat line like that in
    // this window.".
    std::optional<std::size_t> nth_chat_line(std::size_t w, std::uint64_t n) const;
    // Puts the text on the clipboard and tells the user what happened.
    void copy_text(std::string_view text);
    void copy_log_row(const plumtrove::misc_panels::LogView& view);
    void copy_history_row(const plumtrove::misc_panels::HistoryView& view, bool detailed);
    void copy_hit(const plumtrove::search_panel::SearchView& view, bool detailed);

    // ---- paste.cpp ----

    void handle_paste(std::string_view text) { paste_text(text); }
    // Cleans a paste and puts it where the keyboard focus is.
    void paste_text(std::string_view raw);

    // ---- events.cpp: node events, identity, notices, stop ----

    // Applies one node event: windows, lines, the bell, flashes. Never
    // waits and never fails; nothing goes back to the node from here.
    void handle_event(api::Event ev);
    // The first room window of the room.
    std::optional<std::size_t> room_window(const RoomId& room) const;
    // The window lines about a room go to: its window, else window 0.
    std::size_t room_target(const RoomId& room) const;
    // A notice or a text line written by an event handler with the activity
    // the handler gives; the text is cleaned at 4096 clusters.
    void event_notice(std::size_t w, NoticeLevel level, std::string_view text, Activity a);
    void event_text(std::size_t w, std::string_view text, bool dim, Activity a);
    void identity(api::Event::Identity e);
    void node_notice(const api::Event::Notice& e);

    // ---- rooms.cpp: room windows ----

    // Opens the room's window with the join lines, or refreshes the kept
    // summary when the window exists.
    void room_joined(api::RoomInfo info);
    // Writes what changed in the room; a room without a window is joined.
    void room_updated(api::RoomInfo info);
    // Forgets everything held about the room and closes its window.
    void room_left(const RoomId& room);

    // ---- chat_events.cpp: room chat, join requests, invites, key changes ----

    void chat_event(api::Event::Chat e);
    // The user's own line or action in window `w`, from the node's echo.
    void own_line(std::size_t w, api::Event::Chat e);
    void join_request(api::Event::JoinRequest e);
    void join_request_closed(const api::Event::JoinRequestClosed& e);
    void invite_ready(api::Event::InviteReady e);
    void key_changed(const api::Event::KeyChanged& e);

    // ---- dm.cpp: private windows and people ----

    // Every other member of every room, once, rooms and members in order.
    std::vector<dm::Person> dm_people() const;
    // The person with the key among dm_people, else the remembered one.
    std::optional<dm::Person> person_of(const PeerKey& key) const;
    // The person's nick, or "nick#tag" when another known person has the
    // same name; the key's short tag for a stranger.
    std::string dm_label(const PeerKey& key) const;
    // Refreshes the remembered people from the rooms and renames every
    // private window "@" and its label.
    void refresh_dm_titles();
    // Opens (or finds) the private window with the person, switching to it
    // when `focus`; returns its index.
    std::size_t open_dm(dm::Person person, bool focus);
    // Closes the private window with the key, if there is one.
    void close_dm(const PeerKey& key);
    // The peer of the current window when it is a private window.
    std::optional<PeerKey> current_dm() const;
    // The one person `name` designates among `people`, or nothing after the
    // user was told why; `command` ("/msg") words the hints.
    std::optional<dm::Person> pick(const std::vector<dm::Person>& people, std::string_view name,
                                   std::string_view command);
    // Sends a private message (an action line when `action`); the line
    // itself appears when the node echoes it.
    void send_dm(const PeerKey& key, std::string_view text, bool action);
    // The labels private-message names complete from: the block list when
    // `blocked` and it is known, else dm_people.
    std::vector<std::string> dm_completion(bool blocked) const;
    // The member record of the key (never the user's own), preferring an
    // online one; rooms in order.
    std::optional<api::PeerInfo> peer_info_any(const PeerKey& key) const;
    // The nick colour slot 0..11 of a key.
    std::uint64_t nick_slot(const PeerKey& key) const;
    // The delivery mark of message `number` in window w, newest line first.
    dm::Delivery* dm_state(std::size_t w, std::uint64_t number);

    // ---- dm_events.cpp: private lines, delivery, block list, whois ----

    void dm_line(api::Event::DmLine e);
    void dm_delivery(const api::Event::DmDelivery& e);
    // Keeps the node's block list (at most 1000) and says what changed.
    void blocklist(const std::vector<api::BlockedInfo>& blocked);
    void peer_details(const api::Event::PeerDetails& e);

    // ---- net_events.cpp: relays and the directory ----

    void relays_event(const api::Event::Relays& e);
    void relay_suggestion(const api::Event::RelaySuggestion& e);
    void directory_status(const api::Event::DirStatus& e);
    void directory_results(api::Event::DirRooms e);

    // ---- offers.cpp: offers, single-file transfers, the network check ----

    void offer_event(const api::OfferInfo& info);
    // A numbered offer is held or free again (said when freed).
    void offer_held_changed(const api::OfferId& id, bool held);
    void transfer_event(api::TransferInfo info);
    void net_check(const api::NetCheckReport& report);

    // ---- exec.cpp: command execution, room and chat commands ----

    // Carries out one parsed command: client-side checks, answers in the
    // current window, node commands through send(). Never waits or fails.
    void exec(command::Cmd cmd);
    // The nine lines of the first-steps guide, into window w.
    void show_guide(std::size_t w);
    // The one member the typed name designates among the current window's
    // people (a room's members; in a private window the partner, then the
    // other people known for private messages), or nothing after the user
    // was told why.
    std::optional<api::PeerInfo> pick_peer(std::string_view text);

    // ---- exec_moderation.cpp: moderation, join requests, person look-ups ----

    // The request a bare /accept-join or /deny-join means (`word` is the
    // command's name), or nothing after saying why there is none.
    std::optional<std::uint64_t> default_join_request(std::string_view word);
    // The one banned entry of the room that the /unban text means.
    BannedMatch resolve_banned(const RoomId& room, std::string_view text);
    // A member record for any key: a room's row, else one built from the
    // remembered person (or the key's tag), offline and unverified.
    api::PeerInfo peer_info_or_dm(const PeerKey& key) const;
    // The owners of the shares, each once, joined by " and "; "The sender"
    // for a share known nowhere.
    std::string offline_nicks(const std::vector<api::ShareId>& shares) const;

    // ---- exec_directory.cpp: directory commands, joining by name ----

    void show_server();
    // /join with a room name, alone or followed by "@" and a server code.
    void join_by_name(std::string_view text);

    // ---- exec_offers.cpp: offers and single-file transfers ----

    void list_packs();
    // The pack a bare /get (`get` set) or /reject means, or nothing after
    // saying why there is none.
    std::optional<Pack> default_pending_pack(std::string_view word, bool get);
    // The pack the target names, or nothing after saying why.
    std::optional<Pack> find_pack(const command::Target& target);
    // /send: offers a file to the current room, or shares a folder.
    void send_file(std::string_view path_text);

    // ---- exec_set.cpp: /set ----

    void set(std::optional<std::string> key, std::optional<std::string> value);

    // ---- exec_files.cpp: file commands and bandwidth limits ----

    // The one place the limits change: kept at once, sent, and said.
    void set_limits(std::uint64_t up_bps, std::uint64_t down_bps);
    static std::string limits_sentence(std::uint64_t up_bps, std::uint64_t down_bps);
    // /files and Ctrl-F: the shares overlay of the current room, or a
    // notice why there is none.
    void cmd_files();
    // Opens the share's file list when it is cached; otherwise asks the
    // node for it (replacing any browse awaited) and opens it on arrival.
    void browse_share(const api::ShareId& share, std::optional<ShareBack> back);
    // A queue entry from the node made safe to show: share name 100, nick
    // 24, path components 255, a failure's message 200.
    static api::QueueEntry clean_entry(api::QueueEntry e);

    // ---- tree_keys.cpp: the file tree overlay ----

    // The share browser on a file list held in Panels.manifests, with the
    // cart's ticks for that share; nothing when the list is not there.
    void open_tree(const api::ShareId& share, std::optional<ShareBack> back);
    // y / Y in the tree: the cursor row's path, or (full) with its size.
    void copy_tree_row(const tree::TreeView& view, bool full);

    // ---- status.cpp ----

    void show_status();
    RoomRole my_room_role(const RoomId& room) const;

  private:
    // The handler of each parsed command case, which exec() picks by the
    // case's type: a case without its handler does not compile.
    // exec.cpp
    void run(const command::Cmd::Help& c);
    void run(const command::Cmd::Tips& c);
    void run(const command::Cmd::Create& c);
    void run(const command::Cmd::Join& c);
    void run(const command::Cmd::Invite& c);
    void run(const command::Cmd::Leave& c);
    void run(const command::Cmd::Close& c);
    void run(const command::Cmd::Names& c);
    void run(const command::Cmd::Topic& c);
    void run(const command::Cmd::Whois& c);
    void run(const command::Cmd::Verify& c);
    void run(const command::Cmd::Nick& c);
    void run(const command::Cmd::Me& c);
    void run(const command::Cmd::Say& c);
    void run(const command::Cmd::Win& c);
    void run(const command::Cmd::Clear& c);
    void run(const command::Cmd::Transfers& c);
    void run(const command::Cmd::Open& c);
    void run(const command::Cmd::NetCheck& c);
    void run(const command::Cmd::Quit& c);
    void run(const command::Cmd::Send& c);
    void run(const command::Cmd::Find& c);
    void run(const command::Cmd::Set& c);
    void run(const command::Cmd::Theme& c);
    void run(const command::Cmd::Status& c);
    // exec_moderation.cpp
    void run(const command::Cmd::AcceptJoin& c);
    void run(const command::Cmd::DenyJoin& c);
    void run(const command::Cmd::Requests& c);
    void run(const command::Cmd::Kick& c);
    void run(const command::Cmd::Ban& c);
    void run(const command::Cmd::Unban& c);
    void run(const command::Cmd::Bans& c);
    void run(const command::Cmd::Admin& c);
    void run(const command::Cmd::Unadmin& c);
    void run(const command::Cmd::Admins& c);
    void run(const command::Cmd::TransferOwner& c);
    // exec_directory.cpp
    void run(const command::Cmd::Server& c);
    void run(const command::Cmd::Publish& c);
    void run(const command::Cmd::Unpublish& c);
    void run(const command::Cmd::Forget& c);
    void run(const command::Cmd::List& c);
    void run(const command::Cmd::Rooms& c);
    // exec_offers.cpp
    void run(const command::Cmd::Packs& c);
    void run(const command::Cmd::Get& c);
    void run(const command::Cmd::Reject& c);
    void run(const command::Cmd::Pause& c);
    void run(const command::Cmd::Resume& c);
    void run(const command::Cmd::Retry& c);
    void run(const command::Cmd::Cancel& c);
    // exec_dm.cpp
    void run(const command::Cmd::Reply& c);
    void run(const command::Cmd::Msg& c);
    void run(const command::Cmd::Ignore& c);
    void run(const command::Cmd::Unignore& c);
    // exec_files.cpp
    void run(const command::Cmd::Limit& c);
    void run(const command::Cmd::Share& c);
    void run(const command::Cmd::Unshare& c);
    void run(const command::Cmd::Files& c);
    void run(const command::Cmd::Copy& c);
    void run(const command::Cmd::Search& c);
    void run(const command::Cmd::History& c);
    void run(const command::Cmd::Debug& c);
    void run(const command::Cmd::Browse& c);
    void run(const command::Cmd::Cart& c);
    void run(const command::Cmd::Download& c);
    void run(const command::Cmd::Queue& c);
    // exec_relay.cpp
    void run(const command::Cmd::Relay& c);

  public:
    // ---- completion.cpp ----

    // Tab (forwards) and Shift-Tab (backwards) on the input line.
    void complete(bool backwards);

    // ---- queue_keys.cpp: the queue table ----

    // Shows the transfers window with the queue table focused.
    void open_queue();
    // Copies the selected queue row (the long form when `detailed`).
    void copy_queue_row(bool detailed);

    // ---- frame_layout.cpp: around each drawn frame ----

    // Brings what the next frame reads up to date: a current window in
    // range and, when the transfers window shows, the queue table's rows.
    void before_frame();
    // Stores what the frame worked out (screen/screen.hpp): the hit areas,
    // the window list's place, the chat size, rows per page, and the
    // clamped scroll offsets and overlay selection.
    void after_frame(FrameLayout frame);

    // ---- overlays.cpp, search_keys.cpp, history_keys.cpp: the overlays ----

    // The common opening steps: the open overlay is dropped (with its
    // clean-up), `ov` is stored and takes the keyboard. The last frame's
    // list rows and buttons are forgotten, so that no click lands on what
    // is no longer shown.
    void open_overlay(panels::Overlay ov);
    // Forgets the list rows, buttons, tick columns and list area the last
    // frame recorded; the next frame records them again.
    void forget_list_hits();
    // A key for the focused panel, true when it was used: the open overlay's
    // handler applied as it says (Panels.overlay is empty while the handler
    // runs), else the queue table's keys.
    bool panel_key(const pt_tui::Key& k);
    // The open overlay has the keyboard: a dialog always, the others while
    // Panels.focus is set.
    bool overlay_focused() const;
    // /theme without a name: the picker, on the theme in use.
    void open_theme_picker();
    // Ctrl-S and /search: opens the search of the current room (or
    // refocuses it); a given query goes out at the next poll.
    void open_search(std::optional<std::string_view> query);
    // Sends the open search's query once it is due; true when the view
    // changed.
    bool poll_search(std::chrono::steady_clock::time_point now);
    // When the open search's query is due; none when nothing is.
    std::optional<std::chrono::steady_clock::time_point> search_due() const;
    // s and Shift-Tab: the selected hit's next (or previous) source.
    void cycle_source(search_panel::SearchView& v, bool backwards);
    // /history: an empty view that asks the node for 500 rows.
    void open_history();
    // /debug tail: the log viewer on lines already read.
    void open_log(misc_panels::LogView view);

    // ---- file_events.cpp, queue_events.cpp: panel events ----

    // Shares, file lists, plans, limits, the queue, search results, the
    // transfer history and log facts: kept in Panels and said to the user.
    void handle_extra_event(api::Event ev);
    // A share appeared, changed or came back.
    void share_event(api::ShareInfo info);
    // A share left the view.
    void share_gone(const api::ShareId& id);
    // The whole queue.
    void queue_snapshot(std::vector<api::QueueEntry> entries);
    // One queue item changed; tells the user about finished, failed
    // and offline downloads.
    void queue_item(api::QueueEntry entry);
    // Results for the open search, when they are its own.
    void search_results(api::Event::SearchResults e);
    // Leaving a room: whether the open overlay shows or works for the
    // room (its shares, a tree of them or picking for it, a dialog about
    // it, a search in it).
    bool overlay_in_room(const RoomId& room) const;
    // Leaving a room: its shares leave the share list, the file lists, the
    // cart, the plan and the hit labels; a share preview series for it
    // ends.
    void forget_room_shares(const RoomId& room);

    // ---- plans.cpp: dialog answers, download plans, share previews ----

    // Runs what answering the dialog means (its selected button) and says
    // what becomes of the overlay: Close, or Keep after clearing the
    // history (whose overlay was opened meanwhile).
    panels::OverlayStep dialog_activate(panels::overlay::Dialog& d);
    // Asks the node to check the cart's shares whose owners are online; the
    // answers end in the plan dialog.
    void start_plan();
    // Every awaited answer is in: shows the plan dialog, or says that the
    // sharers went before answering when no answer came.
    void finish_plan(panels::PlanState plan);
    // The node's answer to a confirmed plan that had changed meanwhile:
    // nothing of it was queued; its cart part comes back and the new plan
    // is shown.
    void plan_changed(api::Event::DownloadPlan e);
    // The file tree's confirming key: a share preview series (share picker)
    // or a download plan (share browser). Sets *changed_tick when it ticked
    // the row under the cursor.
    panels::OverlayStep tree_confirm(tree::TreeView& view, bool* changed_tick);
    // Asks for the next share preview of the series, or ends the series.
    void next_share_preview();

    // ---- hit_ticks.cpp: ticking search hits into the cart ----

    // Space on a hit: ticks its chosen source's files, or unticks them
    // when all are ticked already. Nothing past the hits.
    void tick_hit(search_panel::SearchView& v, std::size_t row);
    // a: ticks every tickable hit, or unticks them all when all are ticked.
    void tick_all_hits(search_panel::SearchView& v);

    // ---- internals shared between the files above ----

    // Wall-clock milliseconds since the Unix epoch; 0 before it.
    std::uint64_t wall_ms() const;
    template <typename K>
    void queue_action(K action) {
        term_actions.emplace_back(std::move(action));
    }
};

}  // namespace plumtrove::app
