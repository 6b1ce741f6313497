/*
 * Turns a typed name into a join, and a directory page into a list for the user. A join parses the
 * target, asks the server, has open_for check the answer and check_pin compare its owner with the
 * one remembered, saves the pins, and then hands an invite to the rooms code. Listing uses the
 * same open_for but touches no pins. Pins sit in the persisted state, so they are changed inside
 * core->state.with and written out by save_state afterwards.
 */
#include "dir_client/lookup.hpp"

#include <algorithm>
#include <set>

#include "dir_client/publish.hpp"
#include "ids.hpp"
#include "names.hpp"
#include "rooms/rooms.hpp"

namespace pt_node::dir_client {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Returns a view into the caller's text, which must outlive it. For "  #den \n" b is 2 and e is 5,
// giving the four characters "#den"; blank text gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

// Removes the whole leading run, so "##den" becomes "den"; a # further in stays.
std::string_view drop_hashes(std::string_view s) {
    while (!s.empty() && s.front() == '#')
        s.remove_prefix(1);
    return s;
}

std::string shown(std::string_view name) {
    return pt_proto::names::display_safe(name, kNameShown);
}

}  // namespace

pt_base::Result<pt_proto::dir::RoomRecord> open_for(Core& core,
                                                    const pt_proto::sign::Signed& record,
                                                    std::optional<std::string_view> asked) {
    auto rec = pt_proto::dir::open_record(record, core.now_unix());
    if (!rec)
        return pt_base::fail(rec.error().to_string());
    // put_record marks a release by giving both times the same value, so equality means the name
    // was given up and there is no room to join.
    if (rec->issued == rec->expires)
        return pt_base::fail("the server returned a released name");
    if (!asked)
        return std::move(*rec);
    auto got = pt_proto::dir::name_key(rec->name);
    auto want = pt_proto::dir::name_key(*asked);
    // Keys are compared instead of raw text, so spellings that name_key treats as one name match.
    // If just one of the two names has a key, they differ.
    const bool same = (got && want && *got == *want) || (!got && !want);
    if (!same)
        return pt_base::fail(
            "the server answered with a different room than the one you asked for - ignoring it");
    return std::move(*rec);
}

// The list is kept in order of last accepted use, oldest first, which is what makes trimming from
// the front right. Call it under the state lock, since it edits the list in place.
PinCheck check_pin(std::vector<store::PinRec>& pins, const store::PinRec& seen) {
    auto it = std::find_if(pins.begin(), pins.end(), [&](const store::PinRec& p) {
        return p.server == seen.server && p.key == seen.key;
    });
    if (it == pins.end()) {
        pins.push_back(seen);
        // With 501 pins after the append, 501 - 500 = 1 is erased from the front; a longer loaded
        // list is cut to the limit in one go.
        if (pins.size() > kMaxPins)
            pins.erase(pins.begin(), pins.begin() + static_cast<long>(pins.size() - kMaxPins));
        return PinCheck::added;
    }
    // The owner is compared before the sequence number: numbers of different owners are unrelated,
    // so a new owner with a lower number must be reported as changed, not as a replay.
    if (it->owner != seen.owner)
        return PinCheck::changed;
    // An equal number passes, because looking up an unchanged record twice is normal. With 7
    // pinned, 6 is a replay while 7 and 8 are confirmed.
    if (seen.seq < it->seq)
        return PinCheck::replay;
    // Nothing may use the iterator after this erase. The pushed copy carries the new number, which
    // becomes the floor for the next look-up.
    pins.erase(it);
    pins.push_back(seen);
    return PinCheck::confirmed;
}

pt_proto::ticket::Ticket invite_of(const pt_proto::dir::RoomRecord& record) {
    return pt_proto::ticket::Ticket{.room = record.room,
                                    .peer = record.owner,
                                    .secret = record.knock,
                                    .expires = record.expires,
                                    .hints = record.hints};
}

// The target is taken by value so that it lives in the coroutine frame; the views cut from it
// below point into that copy.
Co<pt_base::Status> cmd_join_name(std::shared_ptr<Core> core, std::string target) {
    // "name", "#name", "name@", "name@pts1:...".
    std::string_view text = drop_hashes(trim(target));
    std::string_view name = text;
    std::optional<ServerTicket> given;
    // The first @ splits the text: "den @ pts1:abc" gives the name "den" and the code "pts1:abc".
    // With nothing after the @, `given` stays empty and the saved server is used.
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        name = trim(text.substr(0, at));
        const std::string_view code = trim(text.substr(at + 1));
        if (!code.empty()) {
            auto t = ServerTicket::decode(code);
            if (!t)
                co_return pt_base::fail("after the @ I expected a server code (pts1:...)");
            given = std::move(*t);
        }
    }
    const std::string typed(name);
    // The name checked; a server named in it must be the one asked.
    if (auto k = pt_proto::dir::name_key(typed); !k)
        co_return pt_base::fail(name_problem(k.error()));
    if (!given) {
        auto saved = server_ticket(*core);
        if (!saved)
            co_return std::unexpected(std::move(saved.error()));
        given = std::move(*saved);
    }
    const ServerTicket server = std::move(*given);

    // The directory asked to resolve the name.
    core->sys(std::nullopt, api::kNoticeInfo, "Looking up \"" + shown(typed) + "\"…");
    DirRequest resolve{DirRequest::Resolve{typed}};
    auto reply = co_await dir_call(core, server, std::move(resolve));
    if (!reply)
        co_return std::unexpected(std::move(reply.error()));
    // The reply can still be a refusal, or a kind that does not answer a look-up; each ends the
    // join before any pin is touched.
    if (const auto* err = std::get_if<DirReply::Err>(&reply->value))
        co_return pt_base::fail(dir_error_text(err->error));
    const auto* found = std::get_if<DirReply::Record>(&reply->value);
    if (!found)
        co_return pt_base::fail(std::string(kUnexpected));
    // Passing the typed name ties the answer to the question, so a record for some other room is
    // refused here.
    auto rec = open_for(*core, found->record, std::string_view(typed));
    if (!rec)
        co_return std::unexpected(std::move(rec.error()));

    // The room must belong to someone else.
    if (rec->owner == core->public_key)
        co_return pt_base::fail("that is your own room");
    // open_for has already matched this key with the typed name's, so the pin does not depend on
    // how the user spelled it.
    auto key = pt_proto::dir::name_key(rec->name);
    if (!key)
        co_return pt_base::fail(key.error().to_string());
    const std::string fingerprint = pt_proto::ids::fingerprint_string(rec->owner);

    // The owner pinned for (server, name).
    const store::PinRec seen{.server = server.server.bytes,
                             .key = *key,
                             .owner = rec->owner.bytes,
                             .seq = rec->seq};
    // Comparing and updating happen in one locked step, so two joins of the same name cannot both
    // find it unpinned. The messages wait until the lock is released.
    const PinCheck pin =
        core->state.with([&](core::State& s) { return check_pin(s.persist.pins, seen); });
    if (pin == PinCheck::replay)
        co_return pt_base::fail(
            "the server sent an older record than one I already saw (replay) - refusing");
    // check_pin left the old owner in place, so trying again meets the same refusal.
    // cmd_forget_name is the command that clears it.
    if (pin == PinCheck::changed) {
        core->sys(std::nullopt, api::kNoticeConfirm,
                  "WARNING: the owner of \"" + shown(typed) +
                      "\" has CHANGED since you last used it. This could be an impersonation. I "
                      "did not join. If you are sure it is legitimate, ask the new owner for an "
                      "invite code (pt1:...) instead.");
        co_return pt_base::fail("the room's owner key changed - refusing to join");
    }
    // Just the added and confirmed outcomes get here, and both altered the list. Saving before the
    // join keeps the pin even if the owner does not let this node in.
    co_await save_state(core);

    // The first use of a name, or a changed owner, is told with the fingerprint.
    if (pin == PinCheck::added)
        core->sys(std::nullopt, api::kNoticeInfo,
                  "First time you use \"" + shown(typed) + "\" here. Its owner's fingerprint is " +
                      fingerprint +
                      " - if it matters, check it with them (I will warn you if it ever "
                      "changes).");
    core->sys(std::nullopt, api::kNoticeInfo, "Found it. Asking the owner to let you in…");

    // The join through the owner, as with an invite code: the owner
    // takes the knock value as the join secret. The pin stays whatever the
    // outcome.
    pt_proto::ticket::Ticket invite = invite_of(*rec);
    co_return co_await rooms::join_with_ticket(core, std::move(invite));
}

Co<pt_base::Status> cmd_forget_name(std::shared_ptr<Core> core, std::string name) {
    const std::string rest(drop_hashes(trim(name)));
    auto key = pt_proto::dir::name_key(rest);
    if (!key)
        co_return pt_base::fail(name_problem(key.error()));
    // The match ignores the server field, so one name pinned on three servers gives a count of 3.
    const std::size_t removed = core->state.with([&](core::State& s) {
        return std::erase_if(s.persist.pins, [&](const store::PinRec& p) { return p.key == *key; });
    });
    co_await save_state(core);
    const std::string safe = shown(name);
    if (removed == 0)
        core->sys(std::nullopt, api::kNoticeInfo,
                  "I was not remembering an owner for \"" + safe + "\".");
    else
        core->sys(std::nullopt, api::kNoticeInfo,
                  "Forgot who owns \"" + safe + "\". The next /join " + safe +
                      " is treated as a first visit (check the owner's fingerprint!).");
    co_return pt_base::Status{};
}

Co<pt_base::Status> cmd_list_directory(std::shared_ptr<Core> core, std::string prefix) {
    auto server = server_ticket(*core);
    if (!server)
        co_return std::unexpected(std::move(server.error()));
    DirRequest list{DirRequest::List{.search = prefix, .after = {}}};
    auto reply = co_await dir_call(core, std::move(*server), std::move(list));
    if (!reply)
        co_return std::unexpected(std::move(reply.error()));
    if (const auto* err = std::get_if<DirReply::Err>(&reply->value))
        co_return pt_base::fail(dir_error_text(err->error));
    const auto* page = std::get_if<DirReply::Page>(&reply->value);
    if (!page)
        co_return pt_base::fail(std::string(kUnexpected));

    // `more` tells that the server has a further page; this command asks for one page and does not
    // follow the cursor.
    api::Event::DirRooms out{.prefix = prefix, .rooms = {}, .more = page->next.has_value()};
    std::set<std::string> seen;
    for (const auto& entry : page->entries) {
        // No single name was asked for, so none is passed. A record that fails to open is skipped
        // rather than failing the page, and the owner's own `listed` flag is checked again here.
        auto rec = open_for(*core, entry, std::nullopt);
        if (!rec || !rec->listed)
            continue;
        auto key = pt_proto::dir::name_key(rec->name);
        // The first record with a given key wins. Names without a key share the empty string, so
        // at most one of them is shown.
        const bool fresh = seen.insert(key ? *key : std::string()).second;
        if (!fresh || out.rooms.size() >= kMaxListed)
            continue;
        // Name and topic are text written by other people, so both go through display_safe before
        // they reach the user interface.
        out.rooms.push_back({.name = shown(rec->name),
                             .label = pt_proto::names::display_safe(rec->topic, kListLabelLimit),
                             .owner_fingerprint = pt_proto::ids::fingerprint_string(rec->owner),
                             .owner = rec->owner});
    }
    core->emit(std::move(out));
    co_return pt_base::Status{};
}

}  // namespace pt_node::dir_client
