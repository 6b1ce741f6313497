#pragma once

// The data of the screen's panels: the one open overlay with its ten kinds,
// the download queue and the shares catalogue as the node last reported
// them, the download cart and plan, and the hit areas of the last drawn
// frame. App holds one Panels (App.panels); the key, mouse and tick
// handling read and move these fields, the screen draws them.
//
// The download queue keeps its entries, rows and sums behind its own
// functions (queue::Queue, defined in app/queue.cpp), the shares catalogue
// its shares and file lists (catalogue::Catalogue, app/catalogue.cpp); the
// other views' own operations (filters, rebuilding rows, keys) live beside
// their models in app/. The screen only reads, and what a frame lays out
// comes back through App::after_frame (app/frame_layout.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "buffer.hpp"
#include "tagged.hpp"
#include "text/input.hpp"

namespace plumtrove::panels {

using pt_node::api::PeerKey;
using pt_node::api::RoomId;
using pt_node::api::ShareId;

// Hashing of 16-byte share ids for the hash maps below.
struct ShareIdHash {
    std::size_t operator()(const ShareId& id) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uint8_t b : id)
            h = (h ^ b) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    }
};
struct ShareEntryHash {
    std::size_t operator()(const std::pair<ShareId, std::uint32_t>& k) const noexcept {
        return ShareIdHash{}(k.first) ^ (std::size_t{k.second} * 0x9E3779B97F4A7C15ull);
    }
};

// A browsed share's file list as the application keeps it.
struct Manifest {
    std::vector<pt_node::api::ManifestRow> rows = {};  // in the node's order, cleaned
    // Entry number to position in `rows`; the later row wins a repeated number.
    std::unordered_map<std::uint32_t, std::size_t> by_index = {};

    // Keeps the rows and maps each entry number to its row's position.
    static Manifest make(std::vector<pt_node::api::ManifestRow> rows);
    // The row with that entry number; null when there is none.
    const pt_node::api::ManifestRow* row(std::uint32_t n) const;
};

// A share that vanished while its owner was a room-mate.
struct GoneShare {
    std::string nick = {};  // the owner's nick as shown
    RoomId room = {};
};

}  // namespace plumtrove::panels

namespace plumtrove::catalogue {

using panels::GoneShare;
using panels::Manifest;
using panels::ShareIdHash;
using pt_node::api::PeerKey;
using pt_node::api::RoomId;
using pt_node::api::ShareId;

// The shares online in the user's rooms as the node last reported them,
// the file lists fetched of them, the shares that went away while their
// owner was a room-mate, and the labels the search gave the files it ticked
// into the cart. Every change goes through the functions below, so that a
// share, its list and its gone record leave together.
class Catalogue {
  public:
    using Shares = std::map<ShareId, pt_node::api::ShareInfo>;
    using Manifests = std::unordered_map<ShareId, Manifest, ShareIdHash>;
    using GoneShares = std::unordered_map<ShareId, GoneShare, ShareIdHash>;
    using HitLabels =
        std::unordered_map<std::pair<ShareId, std::uint32_t>, std::string, panels::ShareEntryHash>;

    const Shares& shares() const { return shares_; }
    bool listed(const ShareId& id) const { return shares_.contains(id); }
    // The listed share; null when it is not listed.
    const pt_node::api::ShareInfo* share(const ShareId& id) const;
    // The room's listed shares (only `owner`'s when given), by owner nick,
    // then share name, case folded.
    std::vector<const pt_node::api::ShareInfo*> in_room(const RoomId& room,
                                                        const std::optional<PeerKey>& owner) const;
    // The room of a listed share, else of one that went away.
    std::optional<RoomId> room_of(const ShareId& id) const;

    const Manifests& manifests() const { return manifests_; }
    // The share's fetched file list; null when none is kept.
    const Manifest* manifest(const ShareId& id) const;
    const GoneShares& gone_shares() const { return gone_; }
    // The record of a share that went away; null when there is none.
    const GoneShare* gone(const ShareId& id) const;
    const HitLabels& hit_labels() const { return labels_; }
    // The label the search gave a ticked file; null when it gave none.
    const std::string* hit_label(const ShareId& share, std::uint32_t entry) const;

    // What listing a share found.
    struct Listed {
        bool is_new = false;    // it was not listed before
        bool was_gone = false;  // it had gone away and is back
    };
    // The share is listed as `info` (already cleaned); a gone record of it
    // is dropped.
    Listed list(pt_node::api::ShareInfo info);
    // The share is no longer listed; its list and gone record stay. Returns
    // what was listed.
    std::optional<pt_node::api::ShareInfo> unlist(const ShareId& id);
    // A room-mate's share went away: kept so that its return is told as one.
    void remember_gone(const ShareId& id, GoneShare gone);
    void set_manifest(const ShareId& id, Manifest manifest);
    void drop_manifest(const ShareId& id);
    // Forgets the room's shares, listed or gone, with their lists (and the
    // list awaited of one of them); returns their ids.
    std::vector<ShareId> forget_room(const RoomId& room);

    // Where an opened file list returns to: the shares overlay of a room,
    // with only one member's shares when given.
    using Back = std::pair<RoomId, std::optional<PeerKey>>;
    // A file list asked for and awaited; it opens when it comes.
    void await_list(const ShareId& share, std::optional<Back> back);
    const std::optional<ShareId>& awaited_list() const { return awaited_; }
    const std::optional<Back>& awaited_back() const { return awaited_back_; }
    // The list is no longer awaited (it opened, was refused or went away);
    // returns where it was to go back to.
    std::optional<Back> stop_awaiting();

    void label_hit(const ShareId& share, std::uint32_t entry, std::string label);
    void forget_hit_labels() { labels_.clear(); }
    // Keeps the labels of these shares' files only.
    void keep_hit_labels_of(const std::unordered_set<ShareId, ShareIdHash>& shares);

  private:
    Shares shares_;
    Manifests manifests_;
    GoneShares gone_;
    HitLabels labels_;
    std::optional<ShareId> awaited_;
    std::optional<Back> awaited_back_;
};

}  // namespace plumtrove::catalogue

namespace plumtrove::previews {

using pt_node::api::RoomId;

// The folders the user picked to share, previewed one at a time before
// each is confirmed: the series waiting, the room it is for, and the
// preview asked for and not yet answered or dismissed.
class Previews {
  public:
    using Awaited = std::pair<RoomId, std::filesystem::path>;

    // A new series for the room; a series under way is dropped.
    void start(const RoomId& room, std::vector<std::filesystem::path> paths);
    // The next folder of the series, now awaited; none when the series is
    // over, which ends it.
    std::optional<Awaited> next();
    // The preview asked for and not yet answered: (room, path).
    const std::optional<Awaited>& awaited() const { return awaited_; }
    // The awaited preview was answered, dismissed or failed.
    void answered() { awaited_.reset(); }
    // The room the series is for; none without one.
    const std::optional<RoomId>& room() const { return room_; }
    const std::deque<std::filesystem::path>& waiting() const { return waiting_; }
    // A room left: its series and awaited preview end.
    void forget_room(const RoomId& room);

  private:
    std::deque<std::filesystem::path> waiting_;
    std::optional<Awaited> awaited_;
    std::optional<RoomId> room_;
};

}  // namespace plumtrove::previews

namespace plumtrove::panels {

// One share's answer to a download plan request.
struct PlanInfo {
    ShareId share{};
    std::filesystem::path destination = {};
    std::optional<std::uint64_t> free_space = {};
    std::vector<std::string> notes = {};
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    bool fits = true;
    std::uint64_t plan = 0;  // the node's mark of this plan, named when it is confirmed
};

// The download plan under way (Panels.plan): the entries asked for per
// share, the shares whose answer has not arrived, and the answers.
class PlanState {
  public:
    // The cart's ticked entries per share whose owner is online, in cart order.
    using Selection = std::vector<std::pair<ShareId, std::vector<std::uint32_t>>>;

    // A plan asked of every share of the selection: each answer is awaited.
    explicit PlanState(Selection selection);
    // A plan already answered.
    PlanState(Selection selection, PlanInfo answer);

    const Selection& selection() const { return selection_; }
    const std::vector<ShareId>& awaited() const { return awaited_; }
    const std::vector<PlanInfo>& answers() const { return answers_; }
    // Every share asked has answered.
    bool complete() const { return awaited_.empty(); }

    // One share's answer; false, and nothing kept, when it was not awaited.
    bool answer(PlanInfo info);
    // The share went away: it is neither asked for nor awaited any more.
    // True when its answer was awaited.
    bool drop_share(const ShareId& share);
    // The shares went away, their answers with them.
    void drop_shares(const std::unordered_set<ShareId, ShareIdHash>& shares);
    // One more tick since the plan was asked for; true past `limit`.
    bool tick(std::uint32_t limit) { return ++ticks_ > limit; }

  private:
    Selection selection_;
    std::vector<ShareId> awaited_;
    std::vector<PlanInfo> answers_;
    std::uint32_t ticks_ = 0;
};

// The cases of the sum types below live in namespaces of their own so that
// g++ sees their member defaults before a variant of them is built; they are
// named through the types (DialogAction::Download, Overlay::Limits).
namespace dialog_action {
struct Download {
    std::vector<std::pair<ShareId, std::vector<std::uint32_t>>> selection = {};
    // The mark of each share's plan as the dialog shows it.
    std::vector<std::pair<ShareId, std::uint64_t>> plans = {};
};
struct DropFromCart {
    std::vector<ShareId> shares = {};
};
struct Share {
    std::filesystem::path path = {};
    RoomId room = {};
};
struct Unshare {
    std::string name = {};
    ShareId share{};
};
struct ClearHistory {};
struct Reopen {
    ShareId share{};
};
struct NextPreview {};
}  // namespace dialog_action

// What answering a dialog runs.
struct DialogAction {
    using Download = dialog_action::Download;
    using DropFromCart = dialog_action::DropFromCart;
    using Share = dialog_action::Share;
    using Unshare = dialog_action::Unshare;
    using ClearHistory = dialog_action::ClearHistory;
    using Reopen = dialog_action::Reopen;
    using NextPreview = dialog_action::NextPreview;
    std::variant<Download, DropFromCart, Share, Unshare, ClearHistory, Reopen, NextPreview> value;
};

}  // namespace plumtrove::panels

namespace plumtrove::tree {

// One row of the file tree. Nodes are kept in depth-first pre-order: the
// descendants of node i are i+1 .. end-1.
struct Node {
    std::string name = {};                           // display-safe, never empty
    std::optional<std::filesystem::path> path = {};  // local nodes (share picker)
    std::optional<std::uint32_t> entry = {};         // entry number (share browser files)
    std::uint64_t size = 0;                          // a file's size, a folder's sum (saturating)
    std::uint64_t want_bytes = 0;
    std::uint64_t ticked_bytes = 0;
    std::uint32_t parent = UINT32_MAX;  // UINT32_MAX for a top-level node
    std::uint32_t end = 0;              // one past the subtree
    std::uint32_t files = 0;            // files under it (1 for a file)
    std::uint32_t wanted = 0;
    std::uint32_t ticked = 0;
    std::uint16_t depth = 0;
    bool is_dir = false;
    bool have = false;
    bool link = false;
    bool expanded = false;
    bool loaded = false;
};

struct Tree {
    std::vector<Node> nodes = {};
    std::vector<std::uint32_t> visible = {};  // node indexes of the rows shown, in order
    std::string filter = {};                  // name filter; empty: none
    std::vector<std::string> fold_cache = {};
    std::size_t cursor = 0;  // index into `visible`
    std::size_t scroll = 0;  // index into `visible` of the first row shown
    std::uint64_t skipped = 0;
    bool local = false;  // the share picker rather than a browsed share
    bool truncated = false;
};

namespace purpose {
struct Browse {
    pt_node::api::ShareId share{};
};
struct Share {
    pt_node::api::RoomId room = {};
};
}  // namespace purpose

struct TreePurpose {
    using Browse = purpose::Browse;
    using Share = purpose::Share;
    std::variant<Browse, Share> value;
};

// The state of Overlay::Tree.
struct TreeView {
    Tree tree;
    std::string title = {};
    std::optional<std::filesystem::path> folder = {};
    TreePurpose purpose = {};
    bool editing = false;  // the filter line takes the typed keys
    bool help = false;     // the key help box is shown
    // The shares overlay to return to: (room, optional owner).
    std::optional<std::pair<pt_node::api::RoomId, std::optional<pt_node::api::PeerKey>>> back = {};
};

}  // namespace plumtrove::tree

namespace plumtrove::cart {

// The cart's part for one share; `files` is never empty.
struct CartShare {
    std::string name = {};  // the share's name as shown
    std::string nick = {};  // the sharer's nick as shown; "?" when the share was unknown
    std::vector<std::pair<std::uint32_t, std::uint64_t>> files =
        {};  // (entry, size), in order added
    // The entries of `files`, sorted: a flat list, as a whole share's ticks
    // are written here on every tick key.
    std::vector<std::uint32_t> entries = {};
    pt_node::api::ShareId share{};
};

struct Cart {
    std::vector<CartShare> shares = {};  // in the order each share first entered
    std::size_t count = 0;               // files over all parts
    std::uint64_t bytes = 0;             // their size, saturating
};

}  // namespace plumtrove::cart

namespace plumtrove::queue {

using pt_node::api::PeerKey;
using pt_node::api::ShareId;

// Counts and totals over a set of queue entries.
struct QueueStats {
    std::optional<std::uint64_t> eta = {};
    std::size_t files = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t active = 0;
    std::uint64_t bytes = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t rate = 0;
};

namespace row {
struct Group {
    QueueStats stats = {};
    std::string share_name = {};
    std::string from_nick = {};
    pt_node::api::ShareId share{};
    std::size_t entries = 0;  // the share's entries, cancelled ones included
    bool expanded = false;
};
struct File {
    std::uint64_t id = 0;  // looked up in Panels.queue
};
}  // namespace row

// One row of the queue table: a share's heading or one entry.
struct Row {
    using Group = row::Group;
    using File = row::File;
    std::variant<Group, File> value;
};

// Running sums behind a QueueStats, kept exactly (wide enough never to
// wrap) so that an entry's part can be taken out again when it changes;
// stats() saturates them into a QueueStats.
struct Totals {
    unsigned __int128 bytes = 0;
    unsigned __int128 bytes_done = 0;
    unsigned __int128 left = 0;  // bytes still to fetch of unfinished entries
    unsigned __int128 rate = 0;
    std::size_t files = 0;  // every entry but cancelled ones
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t active = 0;
    std::size_t waiting = 0;  // Waiting, Active, WaitingPeer or Paused
    std::size_t entries = 0;  // every entry, cancelled ones included

    bool operator==(const Totals&) const = default;
};

using QueueMap = std::map<std::uint64_t, pt_node::api::QueueEntry>;

// The download queue as the node last reported it, by item id, with what
// the queue table keeps beside it: its rows, cursor and scroll, the user's
// folds, and running sums over the whole queue and per share. Every change
// of the entries goes through replace() and update(), which keep the sums,
// so that no frame walks the queue.
class Queue {
  public:
    const QueueMap& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // The entry of item `id`; null when there is none.
    const pt_node::api::QueueEntry* find(std::uint64_t id) const;

    // The queue becomes `entries` (a full snapshot from the node); the sums
    // are rebuilt and the rows marked for a rebuild. Folds stay.
    void replace(QueueMap entries);
    // Entry `id` becomes `entry`, or is removed when `entry` is empty; the
    // sums follow. Marks the rows for a rebuild when the change can move,
    // add or drop a row, and otherwise refreshes the share's group row only.
    void update(std::uint64_t id, std::optional<pt_node::api::QueueEntry> entry);

    // The table's rows as last built; out of date while rows_dirty().
    const std::vector<Row>& rows() const { return rows_; }
    bool rows_dirty() const { return rows_dirty_; }
    // A change the sums do not see (a renamed share) moves rows.
    void mark_rows_dirty() { rows_dirty_ = true; }
    // Rebuilds the rows when marked, renumbering the unfinished entries'
    // positions in order, and keeps the cursor on a row.
    void ensure_rows();
    // The share has a group row in rows().
    bool grouped(const ShareId& share) const { return groups_.contains(share); }
    // The fold the user chose for a share, kept for the whole run; the rows
    // are rebuilt with it.
    void set_expanded(const ShareId& share, bool expanded);

    // The selected row and the first row shown; set_cursor does not clamp
    // (ensure_rows does).
    std::size_t cursor() const { return cursor_; }
    void set_cursor(std::size_t row) { cursor_ = row; }
    std::size_t scroll() const { return scroll_; }
    void set_scroll(std::size_t row) { scroll_ = row; }
    // The item ids the selected row stands for; none off the rows.
    std::vector<std::uint64_t> selection() const;

    const Totals& totals() const { return totals_; }
    // The sums of the share's entries; null when it has none.
    const Totals* share_totals(const ShareId& share) const;

    // A sharer is reported offline once until one of their items is active
    // again: true the first time.
    bool sender_went_offline(const PeerKey& from);
    void sender_active(const PeerKey& from);

  private:
    // Overwrites the stats of the share's group row (if it has one) with the
    // share's totals; no other row changes.
    void refresh_group(const ShareId& share);

    QueueMap entries_;
    std::vector<Row> rows_;
    std::unordered_map<ShareId, bool, panels::ShareIdHash> expanded_;
    // The shares that have a group row in rows_; rebuilt with them.
    std::unordered_set<ShareId, panels::ShareIdHash> groups_;
    Totals totals_;
    std::unordered_map<ShareId, Totals, panels::ShareIdHash> share_totals_;
    std::set<PeerKey> offline_senders_;
    std::size_t cursor_ = 0;
    std::size_t scroll_ = 0;
    bool rows_dirty_ = true;
};

}  // namespace plumtrove::queue

namespace plumtrove::search_panel {

// The search overlay's state.
struct SearchView {
    input::InputLine query = {};
    std::optional<std::string> sent = {};  // the query last sent; set while the search runs
    std::vector<pt_node::api::SearchHit> hits = {};  // at most 500, cleaned
    std::vector<std::size_t> chosen = {};            // per hit, the source picked
    std::vector<std::string> notes = {};
    std::optional<std::string> error = {};
    pt_node::api::RoomId room = {};
    std::uint64_t id = 0;
    std::optional<std::chrono::steady_clock::time_point> due = {};  // a pt_rt::Instant
    std::uint64_t total = 0;
    std::uint64_t files_searched = 0;
    std::uint32_t shares_searched = 0;
    std::uint32_t shares_known = 0;
    std::uint32_t sharers_online = 0;
    std::size_t selected = 0;  // index into `hits`
    std::size_t scroll = 0;
    bool editing = true;    // the query line has the focus
    bool answered = false;  // results arrived since the last new query
    bool help = false;      // the syntax help box is shown

    // A sent search is open at the node until it is cancelled.
    bool running() const { return sent.has_value(); }

    // The query changed: it goes out 150 ms after `now` unless changed again.
    void touch(std::chrono::steady_clock::time_point now);
    // The source picked for row `row`; none when the row or the pick is out
    // of range.
    const pt_node::api::HitSource* chosen_source(std::size_t row) const;
    // Installs one answer: the first 500 hits, each cleaned (clean_hit), and
    // the notes made display-safe (240). The selected hit and every hit's
    // picked source follow their hit key; new hits pick best_source.
    void replace_results(std::vector<pt_node::api::SearchHit> hits, std::uint64_t total,
                         std::uint64_t files_searched, std::uint32_t shares_searched,
                         std::uint32_t shares_known, std::uint32_t sharers_online,
                         std::vector<std::string> notes);
};

}  // namespace plumtrove::search_panel

namespace plumtrove::misc_panels {

// The transfer history overlay's state.
struct HistoryView {
    std::vector<pt_node::api::TransferLogEntry> entries = {};  // newest first, cleaned
    std::vector<std::string> texts = {};                       // per entry, its folded search text
    std::string filter = {};                                   // at most 60 clusters
    std::vector<std::size_t> visible = {};                     // entries passing the filter
    std::optional<input::InputLine> export_path = {};          // the export prompt, when open
    std::uint64_t total = 0;
    std::size_t selected = 0;  // index into `visible`
    std::size_t scroll = 0;
    bool loaded = false;  // the rows have arrived
    bool filter_editing = false;

    // Installs the node's rows, each cleaned (clean_entry), and the total;
    // the filter, selection (clamped) and scroll stay.
    void set_entries(std::vector<pt_node::api::TransferLogEntry> rows, std::uint64_t all);
    // Recomputes `visible` from the filter and clamps `selected`.
    void refilter();
};

// One parsed log line; a line that was not structured has an empty time and
// target, "?" as level and the raw text as message.
struct LogLine {
    std::string time = {};
    std::string level = {};
    std::string target = {};
    std::string message = {};
};

// The log viewer's state.
struct LogView {
    std::string title = {};
    std::filesystem::path path = {};
    std::vector<LogLine> lines = {};        // oldest first
    std::vector<std::size_t> visible = {};  // lines passing the filter
    std::string filter = {};                // at most 60 clusters
    std::uint64_t count = 0;
    std::size_t selected = 0;  // index into `visible`
    std::size_t scroll = 0;
    bool filter_editing = false;

    // All lines visible, the last one selected; `title` is the path made
    // display-safe (240).
    static LogView make(std::filesystem::path file, std::uint64_t lines_asked,
                        std::vector<LogLine> parsed);
    // Recomputes `visible` from the filter and clamps `selected`.
    void refilter();
};

}  // namespace plumtrove::misc_panels

namespace plumtrove::panels {

namespace overlay {
struct Shares {
    RoomId room = {};
    std::size_t selection = 0;  // index into the listed shares
    std::size_t scroll = 0;
    std::optional<PeerKey> owner = {};  // only this member's shares
};
struct Tree {
    std::unique_ptr<tree::TreeView> view = {};
};
struct Cart {
    std::size_t selection = 0;  // index into the cart's files, in cart order
    std::size_t scroll = 0;
};
struct Limits {
    std::size_t selection = 0;  // 0 unlimited, 1 light, 2 medium, 3 turtle
};
struct Themes {
    std::string start = {};     // the theme in use when the picker opened
    std::size_t selection = 0;  // index into App.themes
    std::size_t scroll = 0;
    bool kept = false;  // closing keeps the previewed theme
};
struct Directory {
    std::string prefix = {};
    std::vector<pt_node::api::DirEntry> entries = {};
    std::size_t selection = 0;
    std::size_t scroll = 0;
    bool more = false;
    bool loading = false;
};
struct Dialog {
    std::string title = {};
    std::vector<std::pair<std::uint8_t, std::string>> lines = {};  // (level, text)
    std::vector<std::string> buttons = {};                         // the first confirms
    DialogAction action = {};
    std::size_t selected = 0;
};
struct Search {
    std::unique_ptr<search_panel::SearchView> view = {};
};
struct History {
    std::unique_ptr<misc_panels::HistoryView> view = {};
};
struct Log {
    std::unique_ptr<misc_panels::LogView> view = {};
};
}  // namespace overlay

// The one open overlay. The large kinds are held by pointer so that an
// Overlay stays cheap to move out of Panels and back.
struct Overlay : pt_base::Tagged<Overlay> {
    using Shares = overlay::Shares;
    using Tree = overlay::Tree;
    using Cart = overlay::Cart;
    using Limits = overlay::Limits;
    using Themes = overlay::Themes;
    using Directory = overlay::Directory;
    using Dialog = overlay::Dialog;
    using Search = overlay::Search;
    using History = overlay::History;
    using Log = overlay::Log;
    using Value =
        std::variant<Shares, Tree, Cart, Limits, Themes, Directory, Dialog, Search, History, Log>;
    Value value;

    Overlay() = default;
    template <typename K>
    requires std::is_constructible_v<Value, K> Overlay(K k) : value(std::move(k)) {}
};

// What one key did to the open overlay. A handler that opens another
// overlay meanwhile wins over Keep and Close; Replace overwrites it.
struct OverlayStep {
    enum class Kind : std::uint8_t { Keep, Close, Replace };
    Kind kind = Kind::Keep;
    std::optional<Overlay> next = {};  // the overlay Replace puts in place
    bool consumed = true;              // false: Esc and Tab move the focus

    static OverlayStep keep() { return {}; }
    static OverlayStep unused() { return {Kind::Keep, std::nullopt, false}; }
    static OverlayStep close() { return {Kind::Close, std::nullopt, true}; }
    static OverlayStep replace(Overlay o) { return {Kind::Replace, std::move(o), true}; }
};

// What the last frame drew where, for the mouse. Rebuilt by every frame.
struct MouseHits {
    struct Button {
        pt_tui::Rect area = {};
        std::size_t index = 0;
    };
    struct ListRow {
        std::uint16_t row = 0;  // screen row
        std::size_t item = 0;   // index of the listed item
    };
    struct TickColumn {
        std::uint16_t row = 0;
        std::uint16_t column = 0;  // where the row's name starts
    };
    struct PersonRow {
        std::uint16_t row = 0;
        PeerKey key = {};
    };
    std::vector<Button> buttons = {};
    std::vector<ListRow> rows = {};  // inside list_area
    std::vector<TickColumn> tick_columns = {};
    std::vector<PersonRow> people = {};  // inside people_area
    pt_tui::Rect list_area = {};
    pt_tui::Rect people_area = {};
    pt_tui::Rect input_area = {};
};

struct Panels {
    std::optional<Overlay> overlay = {};  // none: the chat or the transfers tables are shown

    // The shares online in the user's rooms, their fetched file lists, gone
    // shares and the search's labels of ticked files.
    catalogue::Catalogue catalogue = {};

    cart::Cart cart = {};
    std::optional<PlanState> plan = {};  // a download plan being prepared or shown
    // The cart's parts confirmed for the queue, kept until the node queues
    // them or answers that their plan changed (and the part goes back).
    std::map<ShareId, cart::CartShare> confirmed = {};
    // The folders picked to share, previewed one at a time.
    previews::Previews previews = {};

    // The download queue and its table.
    queue::Queue queue = {};

    // The own share being prepared: (done, total) while done < total.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> share_progress = {};
    // A browsed share that vanished; its return offers to reopen it.
    std::optional<ShareId> reopen_offer = {};
    // The node's log folder and current file, once reported.
    std::optional<pt_node::api::ev::LogInfo> log_info = {};

    std::uint64_t up_bps = 0;  // bandwidth limits; 0 = unlimited
    std::uint64_t down_bps = 0;

    MouseHits hits = {};  // stored by App::after_frame
    // The keyboard goes to the overlay (or the queue table) rather than to
    // the input line.
    bool focus = false;
    // List rows the open list overlay or the queue table showed last frame.
    std::size_t page_rows = 0;
    // The transfers window's queue table may take the focus while empty.
    bool queue_open = false;
    // The last search id taken; each opened search overlay takes the next.
    std::uint64_t search_ids = 0;
};

}  // namespace plumtrove::panels
