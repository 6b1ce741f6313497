// The main screen: its regions, the window header, the window list, the
// people list of a room and the cart line.

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "app/panels.hpp"
#include "screen/draw_parts.hpp"
#include "screen/screen.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"

namespace plumtrove::screen {

using app::Activity;
using app::App;
using app::Buffer;
using app::BufferKind;
using app::ColorDepth;
using app::FrameLayout;
namespace api = pt_node::api;
using api::PeerKey;
using api::RoomId;

namespace {

using pt_tui::Rect;
namespace mod = pt_tui::modifier;

// draw_into refuses to draw the regions below these sizes. Its subtractions, such as h - 3 - cart
// and w - 2, rely on that check, so lowering the limits means going through them again.
constexpr std::uint16_t kMinWidth = 60;
constexpr std::uint16_t kMinHeight = 16;
constexpr std::uint16_t kListFrom = 70;     // the window list shows from this width
constexpr std::uint16_t kPeopleFrom = 100;  // the people list shows from this width
// One separator column and 25 columns of content; draw_people splits them that way.
constexpr std::uint16_t kPeopleWidth = 26;  // with its separator

// Clamps instead of wrapping: 70000 becomes 65535, while a plain cast would give 4464 and could
// land on the screen.
std::uint16_t u16(std::size_t v) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF));
}

std::size_t join_requests_for(const App& app, const RoomId& room) {
    std::size_t n = 0;
    for (const auto& [id, r] : app.join_requests)
        n += r.room == room;
    return n;
}

// Builds the header line from the kind of the current window. A kind that is not status, room or
// private falls through to the transfers text at the end.
std::string header_text(const App& app) {
    const Buffer& b = app.buffers[app.current];
    if (b.kind.is<BufferKind::Status>()) {
        std::string restart;
        // Shown while a relay setting has arrived but is not in use. An empty relay list means the
        // relay was taken away, which picks the first wording.
        if (app.relay.arrived && !app.relay.in_use)
            restart = str::cat(" | ", app.relay.relays.empty()
                                          ? "restart Plumtrove to stop using your relay"
                                          : "restart Plumtrove to use your new relay");
        return str::cat("(status) - Plumtrove", app.demo ? " DEMO (fake data)" : "", restart,
                        " | type /help for commands, /tips for the quick start");
    }
    if (const auto* r = b.kind.as<BufferKind::Room>()) {
        // The room may not be in the map. The header then still draws, with the placeholder topic
        // and 0 people.
        auto it = app.rooms.find(r->room);
        const std::string_view topic = it == app.rooms.end() || it->second.topic.empty()
                                           ? std::string_view("no topic set")
                                           : std::string_view(it->second.topic);
        const std::size_t members = it == app.rooms.end() ? 0 : it->second.members.size();
        const std::size_t requests = join_requests_for(app, r->room);
        std::string req;
        if (requests > 0)
            req = str::cat(" | ", requests, " join request", requests == 1 ? "" : "s",
                           " (/requests)");
        std::string pub;
        // The first published entry for the room is the one shown.
        for (const auto& p : app.dir.published) {
            if (p.room == r->room) {
                pub = str::cat(" | published as \"", p.name, "\"", p.listed ? " (listed)" : "");
                break;
            }
        }
        return str::cat(b.name, " - ", topic, " | ", members, members == 1 ? " person" : " people",
                        req, pub);
    }
    if (const auto* d = b.kind.as<BufferKind::Private>()) {
        const auto info = app.peer_info_any(d->peer);
        const std::string_view check =
            info && info->verified ? (app.ascii ? " [v]" : " ✓") : std::string_view();
        // The peer may share several rooms with us, so all of them are searched: one membership is
        // enough to be a member, and one online entry is enough to be online.
        bool member = false, online = false;
        for (const auto& [id, room] : app.rooms)
            for (const auto& m : room.members)
                if (!m.me && m.id == d->peer) {
                    member = true;
                    online |= m.online;
                }
        std::string state;
        // The order matters. Losing the last shared room hides the online state, and the path is
        // looked at only once the peer is known to be online.
        if (!member)
            state = "you no longer share a room: messages cannot be sent";
        else if (!online)
            state = "offline: messages fail until they are back";
        else if (info && info->path == api::kPathDirect)
            state = "online [direct]";
        else if (info && info->path == api::kPathRelay)
            state = "online [relay]";
        else
            state = "online";
        // When no answer comes back, the peer is shown as not ignored.
        const bool ignored = app.dm.is_blocked(d->peer).value_or(false);
        return str::cat(b.name, check, " - private | ", state,
                        ignored ? " | ignored (/unignore)" : "",
                        " | end-to-end encrypted, only while you are both online, nothing stored");
    }
    return "(transfers) - Queue: Space pause/resume | R retry | d cancel | c clear | /help";
}

pt_tui::Style activity_style(const App& app, Activity a) {
    switch (a) {
        case Activity::None:
            return app.styles.base;
        case Activity::Low:
            return app.styles.info;
        case Activity::Medium:
            return app.styles.mention;
        case Activity::High:
            return app.styles.own_nick.add_modifier(mod::Bold);
    }
    return app.styles.base;
}

// Draws one row per window with its number, name and counters, and a separator in the last column.
// The caller must pass a list at least one column wide, because the text width is list.width - 1.
void draw_window_list(const App& app, ui::Painter& p, Rect list, const ui::Glyphs& g,
                      app::FrameLayout& out) {
    const std::size_t n = app.buffers.size();
    const std::size_t rows = list.height;
    // Keeps the current window near the middle without running past either end. With 50 windows
    // and 20 rows, current 30 starts the list at 20, current 5 at 0, and current 45 is held at 30,
    // so the last row is filled.
    const std::size_t first =
        n > rows
            ? std::min(n - rows, app.current > rows / 2 ? app.current - rows / 2 : std::size_t{0})
            : 0;
    // Area and first index are stored together, because the window on a row is the top index plus
    // the row's offset.
    out.window_list_area = list;
    out.window_list_top = first;
    const std::size_t text_w = list.width - 1u;
    const std::uint16_t sep_x = u16(list.x + text_w);
    for (std::size_t i = 0; i < rows; ++i)
        p.put(sep_x, u16(list.y + i), g.separator, 1, app.styles.dim);

    for (std::size_t i = 0; i < rows && first + i < n; ++i) {
        const std::size_t w = first + i;
        const Buffer& b = app.buffers[w];
        const auto y = u16(list.y + i);
        const bool cur = w == app.current;
        std::size_t j = 0;
        if (const auto* r = b.kind.as<BufferKind::Room>())
            j = join_requests_for(app, r->room);
        pt_tui::Style st = cur ? app.styles.selection : activity_style(app, b.activity);
        if (cur)
            p.fill(Rect{list.x, y, u16(text_w), 1}, st);
        // Without colours the activity styles cannot be relied on to show, so a star marks windows
        // with join requests or at least medium activity.
        const bool star =
            !cur && app.depth == ColorDepth::NoColor && (j > 0 || b.activity >= Activity::Medium);
        const std::size_t num = w + 1;
        // Number and mark take three columns up to window 99, so the names line up: " 7 " and
        // "12*". From 100 on the prefix is one wider, and the name width below allows for it.
        std::string prefix = str::cat(num < 10 ? " " : "", num, star ? "*" : " ");
        // The count is capped at 999 to keep the suffix short. The current window leaves its
        // unread count out but still shows join requests, so 2 requests and 5 unread read " ?2 5"
        // elsewhere and " ?2" here.
        const std::uint32_t u = std::min<std::uint32_t>(b.unread, 999);
        std::string suffix;
        if (u > 0 && j > 0)
            suffix = cur ? str::cat(" ?", j) : str::cat(" ?", j, " ", u);
        else if (u > 0)
            suffix = cur ? std::string() : str::cat(" ", u);
        else if (j > 0)
            suffix = str::cat(" ?", j);
        const std::size_t pw = safe::width(prefix), sw = safe::width(suffix);
        // The name gets what number and counters leave over, so a long name is cut before a
        // counter is.
        const std::size_t name_w = text_w > pw + sw ? text_w - pw - sw : 0;
        std::string line = prefix + safe::truncate_width(b.name, name_w, g.ellipsis);
        const std::uint16_t end = p.put(list.x, y, line, text_w, st);
        if (!suffix.empty()) {
            // Puts the counters right against the separator. Taking the larger of this and end
            // keeps them from overwriting the name when space is tight.
            const std::size_t want = sep_x > sw ? sep_x - sw : 0;
            const auto sx = u16(std::max<std::size_t>(want, end));
            const pt_tui::Style ss = !cur && j > 0 ? app.styles.warn.add_modifier(mod::Bold) : st;
            p.put(sx, y, suffix, sep_x > sx ? sep_x - sx : 0u, ss);
        }
    }
}

// People-list order: online first, owner, admins, then the nick in lower
// case.
std::tuple<bool, bool, bool, std::string> peer_sort(const api::PeerInfo& p) {
    // The flags are negated because false sorts before true. An online admin gives {false, true,
    // false} and an offline owner {true, false, true}, so the admin comes first: being online
    // outweighs rank.
    return {!p.online, !p.owner, !p.admin, pt_text::to_lower(p.nick)};
}

// Lays out each member row from both ends: rank mark and nick from the left, the path marker and
// share count from the right. The nick is cut to what remains.
void draw_people(const App& app, ui::Painter& p, Rect col, const RoomId& room, const ui::Glyphs& g,
                 app::FrameLayout& out) {
    // col: the separator column and the 25 content columns, body high.
    for (std::size_t i = 0; i < col.height; ++i)
        p.put(col.x, u16(col.y + i), g.separator, 1, app.styles.dim);
    auto it = app.rooms.find(room);
    if (it == app.rooms.end())
        return;
    const api::RoomInfo& info = it->second;
    // Set only once the room is found, so an unknown room leaves no people area behind.
    out.hits.people_area = col;
    const std::uint16_t c = u16(col.x + 1);
    const std::size_t content = col.width - 1u;
    const std::uint16_t right = col.right();

    std::size_t online = 0;
    for (const auto& m : info.members)
        online += m.online;
    const std::string head = online == info.members.size()
                                 ? str::cat(" People (", info.members.size(), ")")
                                 : str::cat(" People (", online, "/", info.members.size(), ")");
    p.put(c, col.y, head, content, app.styles.dim);

    // Names that fold alike are told apart by their tags; shares counted
    // per member, both once per frame.
    std::unordered_map<std::string, std::size_t> folds;
    // Kept in the same order as info.members, so one index serves members, fold keys and sort
    // keys.
    std::vector<std::string> keys;
    keys.reserve(info.members.size());
    for (const auto& m : info.members) {
        keys.push_back(ui::peer_fold_key(m.nick));
        ++folds[keys.back()];
    }
    std::map<PeerKey, std::size_t> shares;
    for (const auto& [id, s] : app.panels->catalogue.shares())
        if (s.room == room)
            ++shares[s.from];

    // Sorts indices rather than members, since the room info is const and the parallel lists must
    // keep matching. Members with equal keys stay in the room's order.
    std::vector<std::size_t> order(info.members.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Computed once per member, so that the comparison does not lower the nicks again each time.
    std::vector<std::tuple<bool, bool, bool, std::string>> sort_keys;
    sort_keys.reserve(order.size());
    for (const auto& m : info.members)
        sort_keys.push_back(peer_sort(m));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sort_keys[a] < sort_keys[b]; });

    const std::size_t avail = col.height > 0 ? col.height - 1u : 0;
    std::size_t shown = order.size();
    bool more = false;
    // When not everyone fits, the last row is given up for the "+N more" line. With 30 members and
    // a height of 21, 20 rows are free, 19 people are shown and the line says "+11 more".
    if (order.size() > avail) {
        shown = avail > 0 ? avail - 1 : 0;
        more = avail > 0;
    }
    for (std::size_t i = 0; i < shown; ++i) {
        const std::size_t k = order[i];
        const api::PeerInfo& m = info.members[k];
        const auto y = u16(col.y + 1 + i);
        // Ties the screen row to the member's id rather than to a list position, which changes
        // with the sort.
        out.hits.people.push_back({y, m.id});

        if (m.owner)
            p.put(c, y, " @", 2, app.styles.warn);
        else if (m.admin)
            p.put(c, y, " %", 2, app.styles.accent);
        else
            p.put(c, y, "  ", 2, app.styles.base);

        // Being oneself comes first, then being offline, and only then the path. An online member
        // with neither known path gets "[?]".
        std::string_view marker;
        if (m.me)
            marker = "[you]";
        else if (!m.online)
            marker = "[off]";
        else if (m.path == api::kPathDirect)
            marker = "[direct]";
        else if (m.path == api::kPathRelay)
            marker = "[relay]";
        else
            marker = "[?]";
        const std::size_t mw = safe::width(marker);
        const auto mx = u16(right > mw ? right - mw : 0);
        p.put(mx, y, marker, mw,
              m.online && !m.me && m.path == api::kPathRelay ? app.styles.warn : app.styles.dim);

        // Looked up with contains first, because indexing the map would add an entry for each
        // member without shares.
        const std::size_t count = shares.contains(m.id) ? shares[m.id] : 0;
        const std::string count_text = count > 0 ? str::cat(g.up, count) : std::string();
        const std::size_t cw = safe::width(count_text);
        const std::size_t check_w = m.verified ? safe::width(g.check) : 0;
        // The 3 stands for the two columns of the rank mark and one blank before the right-hand
        // part. With content 25, "[direct]" and a two-column count, used is 3 + 8 + 3 = 14 and the
        // nick gets 11 columns, or 10 with a one-column check mark.
        const std::size_t used = (cw > 0 ? cw + 1 : 0) + mw + check_w + 3;
        const std::size_t nick_max = content > used ? content - used : 1;
        // The tag is added to each of the nicks that fold alike, not just to the later ones, and
        // it counts towards the width limit.
        const std::string shown_name = folds[keys[k]] >= 2 ? str::cat(m.nick, "#", m.tag) : m.nick;
        const std::string nick =
            ui::cap_nick(shown_name, std::max<std::size_t>(nick_max, 1), g.ellipsis);
        // The remainder keeps the colour index within the 12 nick colours.
        const pt_tui::Style ns = !m.online ? app.styles.dim
                                 : m.me    ? app.styles.own_nick
                                           : app.styles.nick[m.color % 12];
        std::uint16_t end = p.put(u16(c + 2), y, nick, content - 2, ns);
        if (m.verified)
            end = p.put(end, y, g.check, check_w, app.styles.ok);
        // The count sits one blank to the left of the marker. It is dropped if the nick or check
        // mark already reaches that column, so a tight row loses the count and not part of the
        // name.
        if (cw > 0 && mx > cw + 1) {
            const auto sx = u16(mx - 1 - cw);
            if (sx >= end)
                p.put(sx, y, count_text, cw, app.styles.accent);
        }
    }
    if (more)
        p.put(c, u16(col.y + 1 + shown), str::cat(" +", order.size() - shown, " more"), content,
              app.styles.dim);
}

// The line shows while the cart holds something, and also when it is empty as long as a tree is
// open for browsing, where files can be ticked. draw_into takes a row from the body for it.
bool cart_shown(const App& app) {
    if (!app.panels->cart.shares.empty())
        return true;
    if (!app.panels->overlay)
        return false;
    const auto* t = app.panels->overlay->as<panels::Overlay::Tree>();
    return t && t->view &&
           std::holds_alternative<tree::TreePurpose::Browse>(t->view->purpose.value);
}

void draw_cart_line(const App& app, ui::Painter& p, Rect row) {
    const cart::Cart& cart = app.panels->cart;
    const bool ascii = app.ascii;
    const std::string_view s1 = ascii ? ", " : " · ";
    const std::string_view s2 = ascii ? " - " : " — ";
    std::string text;
    if (cart.count == 0) {
        text = str::cat("Cart: empty", s2, "Space ticks files and folders; they collect here");
    } else {
        const std::string files =
            cart.count == 1 ? std::string("1 file") : str::cat(cart.count, " files");
        const auto* t =
            app.panels->overlay ? app.panels->overlay->as<panels::Overlay::Tree>() : nullptr;
        // The single-key hints are given only while such a tree is open; elsewhere the slash
        // commands are named instead.
        const bool browsing =
            t && t->view &&
            std::holds_alternative<tree::TreePurpose::Browse>(t->view->purpose.value);
        text = str::cat("Cart: ", files, s1, fmt::human_size(cart.bytes), s2);
        if (browsing)
            text += str::cat("Enter: download", s1, "c: review", s1, "x: clear");
        else
            text += str::cat("/download to start", s1, "/cart to review", s1, "/files to add more");
    }
    // Counts files, not shares: an unlisted share with 4 files adds 4. The cart's total above
    // still includes them.
    std::size_t gone = 0;
    for (const auto& part : cart.shares)
        if (!app.panels->catalogue.listed(part.share))
            gone += part.files.size();
    if (gone > 0)
        text += str::cat(s1, gone, " unavailable (owner offline)");
    p.fill(row, app.styles.selection);
    p.put(u16(row.x + 1), row.y, text, row.width >= 2 ? row.width - 2u : 0u, app.styles.selection);
}

}  // namespace

// Lays the base style over the whole frame first, so cells that no region writes have it too. The
// cursor is set only when draw_into returns one.
FrameLayout draw(const App& app, pt_tui::Frame& frame) {
    const Rect area = frame.area();
    frame.buffer().set_style(area, app.styles.base);
    ui::Painter p(frame.buffer(), app.ascii);
    FrameLayout out = draw_into(app, p, area);
    if (out.cursor)
        frame.set_cursor(out.cursor->x, out.cursor->y);
    return out;
}

// Draws the regions from the top down and collects in the returned layout what they report. The
// order is part of the contract: the status bar and the input row read values that the body has
// put into it.
FrameLayout draw_into(const App& app, ui::Painter& painter, Rect area) {
    const ui::Glyphs g = ui::Glyphs::of(app.ascii);
    const auto& styles = app.styles;
    FrameLayout out;

    ui::Painter p = painter.within(area);
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    // Too small a screen gets only this notice. The layout goes back without a cursor or any hit
    // areas.
    if (w < kMinWidth || h < kMinHeight) {
        const std::string text =
            str::cat("Terminal too small (", w, "x", h, "). Plumtrove needs at least ", kMinWidth,
                     "x", kMinHeight, ".");
        const auto lines = safe::wrap(text, w);
        for (std::size_t i = 0; i < lines.size() && i < h; ++i)
            p.put(x, u16(y + i), lines[i], w, styles.warn);
        return out;
    }

    const std::uint16_t cart = cart_shown(app) ? 1 : 0;
    // Three rows are fixed: header, status and input. With h = 24 and the cart line shown, the
    // body has 20 rows from 1 to 20, the cart is on 21, the status on 22 and the input on 23.
    const std::uint16_t body_h = u16(h - 3 - cart);
    const std::uint16_t body_y = u16(y + 1);

    // Header.
    {
        const Rect row{x, y, w, 1};
        ui::Painter hp = p.within(row);
        hp.fill(row, styles.bar);
        hp.put(u16(x + 1), y, header_text(app), w - 2u, styles.bar);
    }

    // Columns of the body.
    std::uint16_t list_w = 0;
    if (w >= kListFrom) {
        std::size_t widest = 0;
        for (const Buffer& b : app.buffers)
            widest = std::max(widest, safe::width(b.name));
        // The 7 covers three columns of number and mark, one separator and three for a counter
        // such as " 42". A widest name of 10 gives 17; the result is held between 14 and 22, so
        // one long name cannot squeeze the chat.
        list_w = u16(std::min<std::size_t>(std::max<std::size_t>(widest + 7, 14), 22));
        const Rect list{x, body_y, list_w, body_h};
        ui::Painter lp = p.within(list);
        draw_window_list(app, lp, list, g, out);
    }
    const auto room = app.current_room();
    // Needs a room as the current window as well as the width; otherwise the chat takes these
    // columns.
    const bool people = w >= kPeopleFrom && room.has_value();
    if (people) {
        const Rect col{u16(x + w - kPeopleWidth), body_y, kPeopleWidth, body_h};
        ui::Painter pp = p.within(col);
        draw_people(app, pp, col, *room, g, out);
    }
    const std::uint16_t chat_x = u16(x + list_w);
    // The chat gets what the side columns leave. At w = 100 with a list of 22 and the people
    // shown, that is 52 columns. A hidden list has width 0, so the chat starts at x.
    const std::uint16_t chat_w = u16(w - list_w - (people ? kPeopleWidth : 0));
    const Rect chat{chat_x, body_y, chat_w, body_h};
    {
        ui::Painter cp = p.within(chat);
        // An open overlay takes the chat's place whatever window is current, while the side lists
        // stay visible.
        if (app.panels->overlay) {
            draw_overlay(app, cp, chat, g, out);
        } else if (app.in_transfers_buffer()) {
            draw_transfers_window(app, cp, chat, g, out);
        } else {
            draw_chat(app, cp, chat, out);
        }
    }

    if (cart) {
        const Rect row{x, u16(y + h - 3), w, 1};
        ui::Painter rp = p.within(row);
        draw_cart_line(app, rp, row);
    }
    {
        const Rect bar{x, u16(y + h - 2), w, 1};
        ui::Painter bp = p.within(bar);
        // Uses the scroll found while drawing the body, so this must come after it.
        draw_status(app, bp, bar, g, out.chat_scroll);
    }
    const Rect input_row{x, u16(y + h - 1), w, 1};
    out.hits.input_area = input_row;
    ui::Painter ip = p.within(input_row);
    // Comes last because the cursor may belong to a field in the overlay, whose position the body
    // leaves in out.edit_cursor. The whole area is passed too, as the find hint lines up with its
    // right edge.
    out.cursor = draw_input(app, ip, input_row, area, out);
    return out;
}

}  // namespace plumtrove::screen
