/*
 * Builds an App whose surroundings the test controls, and checks the texts that App holds. The
 * harness gives the App the sending end of a command channel and keeps the receiving end, so
 * commands wait there until sent() drains them. The fakes share their state through shared
 * pointers, which lets a test set an error or read a record after the App has taken them over.
 * Peers and rooms are derived from one-byte numbers, so the same number means the same peer in a
 * member list, a private window or an owner field, with 0 standing for the user.
 */
#include "app_testing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "config/theme.hpp"
#include "grapheme.hpp"
#include "names.hpp"
#include "utf8.hpp"

namespace plumtrove::test {

using namespace std::chrono_literals;

// A failing call records nothing, so copied holds only the texts that were accepted. The error
// stays in force until the test clears it.
pt_base::Status FakeClipboard::set_text(std::string_view text) {
    if (state_->set_error)
        return pt_base::fail(*state_->set_error);
    state_->copied.emplace_back(text);
    return {};
}

// As with the clipboard, a refused folder isn't added to opened.
pt_base::Status FakeOpener::open(const std::filesystem::path& folder) {
    if (error)
        return pt_base::fail(*error);
    opened.push_back(folder);
    return {};
}

// Only the first byte varies, so different n give different keys and equal n equal ones.
api::PeerKey key_of(std::uint8_t n) {
    api::PeerKey k;
    k.bytes.fill(0x5A);
    k.bytes[0] = n;
    return k;
}

api::RoomId room_of(std::uint8_t n) {
    api::RoomId r;
    // The filler differs from key_of's, so a room and a peer of the same number don't share their
    // bytes.
    r.bytes.fill(0xC3);
    r.bytes[0] = n;
    return r;
}

api::PeerInfo member(std::uint8_t n, std::string nick, bool me) {
    api::PeerInfo p;
    p.id = key_of(n);
    p.nick = std::move(nick);
    // Tag and color follow from n: member(3, "ann") has tag "t3" and color 3. The owner flag isn't
    // set here; room_info works it out.
    p.tag = "t" + std::to_string(n);
    p.color = n;
    p.online = true;
    p.me = me;
    return p;
}

api::RoomInfo room_info(std::uint8_t id, std::string name, std::vector<api::PeerInfo> others,
                        std::uint8_t owner, bool with_me) {
    api::RoomInfo info;
    info.id = room_of(id);
    info.name = std::move(name);
    info.owner = key_of(owner);
    if (with_me)
        info.members.push_back(member(0, "me", true));
    for (auto& m : others)
        info.members.push_back(std::move(m));
    // The flag is recomputed from the ids and overwrites whatever the caller's entries carried. If
    // the owner isn't among the members, nobody is flagged.
    for (auto& m : info.members)
        m.owner = m.id == info.owner;
    return info;
}

api::QueueEntry queue_entry(std::uint64_t id, api::QueueState state, std::uint64_t rate) {
    api::QueueEntry e;
    e.id = id;
    e.from_nick = "sharer";
    e.share_name = "share";
    // The path varies with the id, so entry 7 is folder/file7, while the size is 1000 whatever the
    // state.
    e.path = {"folder", "file" + std::to_string(id)};
    e.size = 1000;
    e.rate = rate;
    e.state = std::move(state);
    return e;
}

api::TransferInfo transfer(std::uint64_t id, api::Direction direction, api::TransferState state,
                           std::uint64_t rate) {
    api::TransferInfo t;
    t.id = id;
    t.peer_nick = "peer";
    t.name = "file" + std::to_string(id);
    t.rate = rate;
    t.state = std::move(state);
    t.direction = direction;
    return t;
}

namespace {
// The terminal clipboard of the tests writes its escapes to nowhere.
int null_fd() {
    // Opened on the first call and then shared by every harness in the process, so no single test
    // may close it.
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}
}  // namespace

// The wall clock starts at a fixed moment, so stamps taken from it repeat from run to run. How
// they read still depends on the time zone, which PinnedTz settles.
AppHarness::AppHarness(AppOptions options)
    : wall(std::make_shared<pt_log::ManualClock>(pt_log::TimePoint(1'700'000'000s))) {
    auto [tx, receiver] = api::command_channel();
    rx.emplace(std::move(receiver));
    app::AppInit init{.themes = theme::builtin(),
                      .theme_name = options.theme_name,
                      .notes = options.notes,
                      .cmd_tx = std::move(tx),
                      .ascii = options.ascii,
                      .demo = options.demo};
    // The clipboard goes to the App, but its state is shared with system_clip, where the test goes
    // on reading and changing it.
    std::unique_ptr<clip::Clipboard> sys = std::make_unique<FakeClipboard>(system_clip);
    std::unique_ptr<clip::Clipboard> osc =
        std::make_unique<clip::Osc52>(null_fd(), clip::Wrap::None);
    clip::ClipManager manager = options.osc52_first
                                    ? clip::ClipManager(std::move(osc), std::move(sys))
                                    : clip::ClipManager(std::move(sys), std::move(osc));
    app = std::make_unique<app::App>(
        std::move(init), app::AppEnv{.clock = clock,
                                     .wall = wall,
                                     .clip = std::move(manager),
                                     .opener = options.opener ? options.opener : opener});
}

// Members are destroyed in reverse order of declaration, so the App goes before the receiver, the
// opener, the clipboard state and the clocks it was built with.
AppHarness::~AppHarness() = default;

std::vector<api::Command> AppHarness::sent() {
    std::vector<api::Command> out;
    // After stop_node() there is no receiver to read, so the answer is empty, and commands not
    // fetched before that are lost.
    if (!rx)
        return out;
    while (auto c = rx->try_recv())
        out.push_back(std::move(*c));
    return out;
}

// Uses key 0, the same as member(0, ...), so the identity matches the user's entry in rooms. A
// later call doesn't rename the user in rooms already added.
void AppHarness::set_me(std::string nick) {
    app->me = app::Me{std::move(nick), "fp-me", key_of(0)};
}

// The user owns the room, whoever else is in it. Unlike room_info, this leaves the members' owner
// flags as they came.
std::size_t AppHarness::add_room(std::uint8_t id, std::string name,
                                 std::vector<api::PeerInfo> others) {
    api::RoomInfo info;
    info.id = room_of(id);
    info.name = name;
    info.owner = key_of(0);
    if (app->me)
        info.members.push_back(member(0, app->me->nick, true));
    for (auto& m : others)
        info.members.push_back(std::move(m));
    // The summary is stored before the window goes in, so the room is already known when
    // insert_window runs.
    app->rooms[info.id] = info;
    return app->insert_window(
        app::Buffer{.name = "#" + name, .kind = {app::BufferKind::Room{info.id}}});
}

std::size_t AppHarness::add_private(std::uint8_t id, std::string nick) {
    // The tag is built as in member(), so person 2 here and member 2 of a room are the same peer
    // with the same "t2".
    app->dm.people[key_of(id)] = dm::Person{nick, "t" + std::to_string(id), key_of(id)};
    return app->insert_window(
        app::Buffer{.name = "@" + nick, .kind = {app::BufferKind::Private{key_of(id)}}});
}

bool AppHarness::tick(int n) {
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        clock.advance(250ms);
        // on_tick() stands first because || would skip it once changed is true, and the remaining
        // ticks would then only move the clock. The clock moves before each call, so tick(4) calls
        // on_tick at 250, 500, 750 and 1000 ms.
        changed = app->on_tick() || changed;
    }
    return changed;
}

void AppHarness::type(std::string_view text) {
    // One key per code point, not per visible character: a letter followed by a combining mark
    // arrives as two keys.
    for (char32_t c : pt_text::code_points(text))
        app->handle_key(pt_tui::Key::chr(c));
}

std::vector<std::string> AppHarness::texts(std::size_t w) const {
    std::vector<std::string> out;
    // at() makes a wrong window index throw instead of reading past the end.
    for (const auto& l : app->buffers.at(w).lines)
        out.push_back(l.kind.text());
    return out;
}

std::string AppHarness::last_text(std::size_t w) const {
    const auto& lines = app->buffers.at(w).lines;
    return lines.empty() ? std::string() : lines.back().kind.text();
}

std::vector<app::TermAction> AppHarness::take_actions() {
    std::vector<app::TermAction> out;
    // Swapping with an empty vector hands over the actions and clears the App's queue in one step.
    out.swap(app->term_actions);
    return out;
}

std::size_t AppHarness::bells() {
    std::size_t n = 0;
    // Other queued actions are thrown away with the bells: a title and two bells give 2, and the
    // title is gone. Call take_actions() instead when both matter.
    for (const auto& a : take_actions())
        n += a.is<app::TermAction::Bell>() ? 1 : 0;
    return n;
}

void AppHarness::events(std::vector<api::Event> evs) {
    for (auto& e : evs)
        app->handle_event(std::move(e));
}

namespace {

void check(const std::string& what, const std::string& s, std::size_t cap) {
    // A text counts as clean when cleaning it again changes nothing. The unlimited length keeps
    // display_safe from shortening it, so an overlong but clean text fails only the cap check
    // below.
    EXPECT_EQ(pt_proto::names::display_safe(s, std::numeric_limits<std::size_t>::max()), s)
        << what << " is not display-safe";
    // Counting as far as cap + 1 is enough to tell a text that fits from one that doesn't.
    EXPECT_LE(pt_text::count_graphemes(s, cap + 1), cap) << what << " is over its cap of " << cap;
}

// Caps of the texts the App holds, in grapheme clusters.
constexpr std::size_t kNick = 24, kTag = 12, kFingerprint = 64, kRoomName = 32, kTopic = 200,
                      kFileName = 200, kRelay = 300, kFlash = 120, kLine = 4096;
// Window names are "#" or "@" and a room name or a person's label.
constexpr std::size_t kWindowName = 1 + kNick + 1 + kTag;

}  // namespace

// Takes the App as const and uses non-fatal checks, so it can be called at any point of a test and
// reports each offending text in one run.
void expect_display_safe(const app::App& a) {
    for (std::size_t w = 0; w < a.buffers.size(); ++w) {
        const auto& b = a.buffers[w];
        const std::string at = "window " + std::to_string(w);
        // The cap is 1 + 24 + 1 + 12 = 38, which also leaves room for "#" and a 32-cluster room
        // name.
        check(at + " name", b.name, kWindowName);
        for (std::size_t i = 0; i < b.lines.size(); ++i) {
            const auto& k = b.lines[i].kind;
            const std::string line = at + " line " + std::to_string(i);
            check(line, k.text(), kLine);
            // Not every kind of line has a nick. Where there is one it gets the window name's cap
            // of 38, not the 24 of a bare nick.
            if (const std::string* nick = k.nick())
                check(line + " nick", *nick, kWindowName);
        }
    }
    if (a.flash)
        check("flash", *a.flash, kFlash);
    check("title", a.last_title, kLine);
    // Titles still queued are looked at in place, so a later take_actions() still finds them.
    for (const auto& t : a.term_actions)
        if (const auto* title = t.as<app::TermAction::SetTitle>())
            check("queued title", title->text, kLine);
    check("input line", a.input.text(), kLine);
    if (a.find)
        check("find text", a.find->input.text(), kLine);

    if (a.me) {
        check("own nick", a.me->nick, kNick);
        check("own fingerprint", a.me->fingerprint, kFingerprint);
    }
    for (const auto& [id, r] : a.rooms) {
        check("room name", r.name, kRoomName);
        check("topic", r.topic, kTopic);
        for (const auto& m : r.members) {
            check("member nick", m.nick, kNick);
            check("member tag", m.tag, kTag);
        }
        for (const auto& m : r.banned) {
            check("banned nick", m.nick, kNick);
            check("banned tag", m.tag, kTag);
        }
    }
    for (const auto& p : a.offers.packs()) {
        check("offer nick", p.offer.from_nick, kNick);
        check("offer name", p.offer.name, kFileName);
    }
    for (const auto& [id, t] : a.transfers) {
        check("transfer nick", t.peer_nick, kNick);
        check("transfer name", t.name, kFileName);
        // Failure texts and saved paths borrow the caps of file names (200) and relays (300), so
        // changing those constants moves these limits too.
        if (const auto* f = t.state.as<api::TransferState::Failed>())
            check("transfer failure", f->message, kFileName);
        if (const auto* d = t.state.as<api::TransferState::Done>())
            check("saved path", d->path.string(), kRelay);
    }
    for (const auto& [id, j] : a.join_requests) {
        check("join request nick", j.nick, kNick);
        check("join request fingerprint", j.fingerprint, kFingerprint);
    }
    if (a.copy.last_invite)
        check("last invite", *a.copy.last_invite, kLine);
    if (a.copy.last_saved)
        check("last saved", *a.copy.last_saved, kLine);
    for (const auto& [k, fp] : a.copy.fingerprints)
        check("fingerprint", fp, kFingerprint);
    for (const auto& [k, p] : a.dm.people) {
        check("person nick", p.nick, kNick);
        check("person tag", p.tag, kTag);
    }
    if (a.dm.blocked)
        for (const auto& p : *a.dm.blocked)
            check("blocked nick", p.nick, kNick);
    for (const auto& r : a.relay.relays)
        check("relay", r, kRelay);
    for (const auto& s : a.relay.suggestions) {
        check("relay suggestion source", s.label, kNick);
        check("relay suggestion", s.url, kRelay);
    }
    if (a.dir.server)
        check("directory server", *a.dir.server, kNick);
    check("directory prefix", a.dir.last_prefix, kRoomName);
    for (const auto& p : a.dir.published)
        check("published name", p.name, 40);
    for (const auto& e : a.dir.last_rooms) {
        check("directory name", e.name, 40);
        check("directory label", e.label, 200);
        check("directory fingerprint", e.owner_fingerprint, kFingerprint);
    }
    // panels is dereferenced without a test from here on, so the App must have it set.
    for (const auto& [id, s] : a.panels->catalogue.shares()) {
        check("share owner", s.from_nick, kNick);
        check("share name", s.name, 100);
    }
    for (const auto& [id, e] : a.panels->queue.entries()) {
        check("queue nick", e.from_nick, kNick);
        check("queue share", e.share_name, 100);
        // The cap applies to each path component on its own; the length of the whole path isn't
        // limited here.
        for (const auto& c : e.path)
            check("queue path", c, 255);
        if (const auto* f = e.state.as<api::QueueState::Failed>())
            check("queue failure", f->message, 200);
    }
    for (const auto& [id, m] : a.panels->catalogue.manifests())
        for (const auto& row : m.rows)
            for (const auto& c : row.path)
                check("file list path", c, 255);
    for (const auto& [id, g] : a.panels->catalogue.gone_shares())
        check("gone share owner", g.nick, kNick);

    // The open overlay's texts: search hits and notes, history rows, log
    // lines and the directory listing.
    if (!a.panels->overlay)
        return;
    // An overlay holds one kind at a time and as() gives null for the others, so at most one block
    // below runs. Tree and Cart match none of them.
    const panels::Overlay& ov = *a.panels->overlay;
    if (const auto* d = ov.as<panels::Overlay::Dialog>()) {
        check("dialog title", d->title, kLine);
        for (const auto& [level, text] : d->lines)
            check("dialog line", text, kLine);
    }
    // An overlay can be open with no view; it then has no results to check.
    if (const auto* s = ov.as<panels::Overlay::Search>(); s && s->view) {
        for (const auto& h : s->view->hits) {
            check("hit name", h.name, 255);
            for (const auto& c : h.path)
                check("hit path", c, 255);
            for (const auto& src : h.sources) {
                check("hit nick", src.nick, kNick);
                check("hit share", src.share_name, 100);
            }
        }
        for (const auto& n : s->view->notes)
            check("search note", n, 240);
        if (s->view->error)
            check("search error", *s->view->error, kLine);
    }
    if (const auto* h = ov.as<panels::Overlay::History>(); h && h->view) {
        for (const auto& e : h->view->entries) {
            check("history nick", e.nick, kNick);
            check("history name", e.name, 255);
            // The result is held to the nick's cap of 24 clusters, while the longer detail may
            // take 240.
            check("history result", e.result, kNick);
            check("history detail", e.detail, 240);
            check("history room", e.room, kRoomName);
            check("history id", e.root16, 64);
        }
    }
    if (const auto* l = ov.as<panels::Overlay::Log>(); l && l->view) {
        check("log title", l->view->title, 240);
        for (const auto& line : l->view->lines) {
            check("log time", line.time, 8);
            check("log level", line.level, 8);
            check("log target", line.target, 40);
            check("log message", line.message, 800);
        }
    }
    // Prefix, name and label keep the same caps as last_prefix and last_rooms above, so a limit
    // changed in one place must be changed in the other.
    if (const auto* d = ov.as<panels::Overlay::Directory>()) {
        check("directory overlay prefix", d->prefix, kRoomName);
        for (const auto& e : d->entries) {
            check("directory overlay name", e.name, 40);
            check("directory overlay label", e.label, 200);
        }
    }
}

}  // namespace plumtrove::test
