// Tab completion on the input line: what the application knows, handed to
// the command library's completion.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/peer_names.hpp"
#include "commands/complete.hpp"
#include "props.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

namespace {

// The candidate without what the input line refuses to hold; the line
// inserts candidates as given, so they are cleaned here.
std::string typable(std::string_view text) {
    // Text is judged one decoded character at a time, but the original bytes are what get copied,
    // so whatever passes keeps its exact encoding.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const pt_text::Decoded d = pt_text::decode_at(text, i);
        if (!input::is_bad_char(d.cp))
            out.append(text.substr(i, d.len));
        // The step is the decoded length in bytes, not 1, so the next decode starts on a character
        // boundary.
        i += d.len;
    }
    return out;
}

// The members other than the user that `keep` admits, by display name.
template <class Keep>
std::vector<std::string> member_names(const std::vector<api::PeerInfo>& members, Keep keep) {
    // Names are made from the whole list, the user included, so names[i] belongs to members[i].
    // Filtering the members first would break that pairing.
    const std::vector<std::string> names = display_names(members);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!members[i].me && keep(members[i]))
            out.push_back(names[i]);
    return out;
}

}  // namespace

void App::complete(bool backwards) {
    // While a completion is open, the key only steps through the candidates already found. The
    // context below is not gathered again until a new completion starts.
    if (input.completing()) {
        input.cycle(backwards);
        return;
    }

    complete::CompletionContext ctx;
    const std::vector<api::PeerInfo> members = current_members();

    // The command being typed chooses whose names are offered.
    command::People who = command::People::Here;
    // The trimmed view serves only to find the command word. Plain text and unknown commands leave
    // `who` at Here.
    const std::string_view line = pt_text::trim_white_space_start(input.text());
    if (line.starts_with('/')) {
        const std::string_view rest = line.substr(1);
        // find gives npos when there is no space yet, and min turns that into the whole rest.
        // "/abc" and "/abc de" both resolve "abc", with end at 3.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (const command::CommandSpec* spec = command::resolve(rest.substr(0, end)))
            who = spec->completion.people;
    }
    switch (who) {
        case command::People::Contacts:
            ctx.people = dm_completion(false);
            break;
        case command::People::Ignored:
            ctx.people = dm_completion(true);
            break;
        case command::People::Removable: {
            // Whether the user owns the room decides if admins are offered. With an owner A, an
            // admin B and a plain member C, the owner is offered B and C, while a user who is not
            // the owner is offered only C.
            const bool i_own = std::any_of(members.begin(), members.end(),
                                           [](const api::PeerInfo& m) { return m.me && m.owner; });
            ctx.people = member_names(
                members, [&](const api::PeerInfo& m) { return !m.owner && (i_own || !m.admin); });
            break;
        }
        case command::People::Promotable:
            ctx.people =
                member_names(members, [](const api::PeerInfo& m) { return !m.owner && !m.admin; });
            break;
        case command::People::Admins:
            ctx.people = member_names(members, [](const api::PeerInfo& m) { return m.admin; });
            break;
        case command::People::Banned:
            // Banned people come from the room's own ban list, not from the member list. An entry
            // without a tag is offered by its nick alone.
            if (const auto room = current_room()) {
                if (const auto it = rooms.find(*room); it != rooms.end())
                    for (const api::BannedInfo& b : it->second.banned)
                        ctx.people.push_back(b.tag.empty() ? b.nick : str::cat(b.nick, "#", b.tag));
            }
            break;
        case command::People::Here:
            // A direct conversation offers just its peer; elsewhere it is every member but the
            // user.
            if (const auto peer = current_dm())
                ctx.people.push_back(dm_label(*peer));
            else
                ctx.people = member_names(members, [](const api::PeerInfo&) { return true; });
            break;
    }

    // The lists from here on are filled whatever command is being typed; only the people depend on
    // it.
    for (const Theme& t : themes)
        ctx.themes.push_back(t.name);
    if (const auto room = current_room())
        for (const api::ShareInfo* s : panels->catalogue.in_room(*room, std::nullopt))
            if (s->mine)
                ctx.shares.push_back(s->name);
    for (const Pack& p : offers.packs())
        if (!p.declined)
            ctx.packs.push_back(std::to_string(p.number));
    // Failed queue entries are offered along with unfinished ones.
    for (const auto& [id, e] : panels->queue.entries()) {
        const api::QueueState& s = e.state;
        if (s.unfinished() || s.is<api::QueueState::Failed>())
            ctx.transfers.push_back(std::to_string(id));
    }
    // Live transfers are added after the queue. Done and cancelled ones are left out, and an id
    // the queue already gave is not listed twice.
    for (const auto& [id, t] : transfers) {
        if (t.state.is<api::TransferState::Done>() || t.state.is<api::TransferState::Cancelled>())
            continue;
        std::string n = std::to_string(id);
        if (std::find(ctx.transfers.begin(), ctx.transfers.end(), n) == ctx.transfers.end())
            ctx.transfers.push_back(std::move(n));
    }
    for (const auto& [id, req] : join_requests)
        ctx.requests.push_back(std::to_string(id));
    for (const api::DirEntry& e : dir.last_rooms)
        ctx.rooms.push_back(e.name);
    ctx.emoji = emoji && !ascii;

    // The untrimmed text goes in here because the cursor is a position in it, and the start that
    // comes back is used on that same text.
    const auto found = complete::complete(input.text(), input.cursor(), ctx, complete::fs_list);
    if (!found)
        return;
    std::vector<std::string> candidates;
    for (const std::string& c : found->candidates) {
        std::string clean = typable(c);
        // Cleaning can leave a candidate with nothing, which would complete to an empty word, so
        // it is dropped.
        if (!clean.empty())
            candidates.push_back(std::move(clean));
    }
    // When no candidate survives, no completion is opened, and the next key press gathers
    // everything afresh.
    if (!candidates.empty())
        input.start_completion(found->start, std::move(candidates));
}

}  // namespace plumtrove::app
