// Node events about single-file offers and transfers, and the network
// check report.

#include <algorithm>

#include "app/app.hpp"
#include "app/directory.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// Two states of one transfer are the same state: the same kind, and for a
// finished one the same place and flag, for a failed one the same text.
bool same_state(const api::TransferState& a, const api::TransferState& b) {
    // Equal indexes mean both hold the same kind, which is what lets the code below use b.as
    // without a null check.
    if (a.value.index() != b.value.index())
        return false;
    if (const auto* d = a.as<api::TransferState::Done>()) {
        const auto* e = b.as<api::TransferState::Done>();
        return d->path == e->path && d->sent == e->sent;
    }
    if (const auto* f = a.as<api::TransferState::Failed>())
        return f->message == b.as<api::TransferState::Failed>()->message;
    // Other kinds match by kind alone, so one Active report after another is no change and prints
    // no new line.
    return true;
}

// The cap applies to each item separately, not to the joined text. An empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& items, std::size_t cap) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty())
            out += ", ";
        out += safe::safe(s, cap);
    }
    return out;
}

}  // namespace

// order_ and ids_ hold the same ids: the deque knows the age and room, the set answers contains
// quickly. Whatever changes one must change the other.
void SeenOffers::add(const api::OfferId& id, const RoomId& room) {
    // A repeat keeps its first place in the order and its first room; it is not moved to the young
    // end.
    if (!ids_.insert(id).second)
        return;
    order_.emplace_back(id, room);
    // One entry is added per call, so removing one is enough to return to kCap. The id is erased
    // from the set while front() still refers to it.
    if (order_.size() > kCap) {
        ids_.erase(order_.front().first);
        order_.pop_front();
    }
}

void SeenOffers::drop_room(const RoomId& room) {
    std::erase_if(order_, [&](const auto& e) {
        // The predicate also removes the id from the set, so both containers are emptied of the
        // room in one pass.
        if (e.second != room)
            return false;
        ids_.erase(e.first);
        return true;
    });
}

// Restored packs are also entered in seen_, or the node's next snapshot would number them again.
// Packs numbered 3 and 7 make the next number 8; with no packs it stays 1.
Offers::Offers(std::deque<Pack> packs) : packs_(std::move(packs)) {
    for (const Pack& p : packs_) {
        seen_.add(p.offer.id, p.offer.room);
        next_ = std::max(next_, p.number + 1);
    }
}

// Own and received offers are looked up in separate sets, so the mine flag decides which one
// counts.
bool Offers::known(const api::OfferInfo& info) const {
    return info.mine ? own_ids_.contains(info.id) : seen_.contains(info.id);
}

// The pointer leads into packs_, so it must not be used after that pack has been let go by take or
// after drop_room has erased packs.
const Pack* Offers::find(const api::OfferId& id) const {
    for (const Pack& p : packs_)
        if (p.offer.id == id)
            return &p;
    return nullptr;
}

const Pack* Offers::numbered(std::uint32_t number) const {
    for (const Pack& p : packs_)
        if (p.number == number)
            return &p;
    return nullptr;
}

// The id and room are recorded before the offer is moved into its pack. next_ only grows, so a
// number is not given again when its pack goes; the id stays in seen_ after that too, within the
// limit of that list.
std::uint32_t Offers::take(api::OfferInfo offer) {
    const std::uint32_t number = next_++;
    seen_.add(offer.id, offer.room);
    packs_.push_back(Pack{std::move(offer), number, false});
    if (packs_.size() > kMaxPacks)
        packs_.pop_front();
    return number;
}

const Pack* Offers::set_held(const api::OfferId& id, bool held) {
    const Pack* changed = nullptr;
    for (Pack& p : packs_) {
        // A pack already in the wanted state is skipped, so null means either no such pack or
        // nothing new, and a repeated snapshot causes no repeated message.
        if (p.offer.id != id || p.offer.held == held)
            continue;
        p.offer.held = held;
        changed = &p;
    }
    return changed;
}

void Offers::decline(const api::OfferId& id) {
    for (Pack& p : packs_)
        if (p.offer.id == id)
            p.declined = true;
}

void Offers::own(const api::OfferId& id, const RoomId& room) {
    own_ids_.insert(id);
    // With 500 rooms held, the next call clears them and leaves one. own_ids_ is not cleared, so
    // the older offers are still known and not announced again, but own_room finds no room for
    // them.
    if (own_rooms_.size() >= kMaxOwn)
        own_rooms_.clear();
    own_rooms_[id] = room;
}

std::optional<RoomId> Offers::own_room(const api::OfferId& id) const {
    const auto it = own_rooms_.find(id);
    if (it == own_rooms_.end())
        return std::nullopt;
    return it->second;
}

// own_ids_ is left alone, so an own offer of a room that was left still counts as known.
void Offers::drop_room(const RoomId& room) {
    std::erase_if(packs_, [&](const Pack& p) { return p.offer.room == room; });
    std::erase_if(own_rooms_, [&](const auto& kv) { return kv.second == room; });
    seen_.drop_room(room);
}

// Takes a new offer in once: cleans its texts, finds its window, then either records it as the
// user's own or numbers it as a pack and announces it with a bell.
void App::offer_event(const api::OfferInfo& info) {
    // Repeats come with every snapshot: known ones cost no cleaning. A
    // known offer only changes whether it is held.
    if (offers.known(info)) {
        if (!info.mine)
            offer_held_changed(info.id, info.held);
        return;
    }
    // The cleaned copy is what gets stored, so later messages can use its nick and name without
    // cleaning them again.
    api::OfferInfo offer = info;
    offer.from_nick = safe::safe(info.from_nick, safe::kNickClusters);
    offer.name = safe::safe(info.name, safe::kFileNameClusters);
    const std::size_t w = room_target(offer.room);

    if (offer.mine) {
        offers.own(offer.id, offer.room);
        event_notice(
            w, NoticeLevel::Ok,
            str::cat("You offered \"", offer.name, "\" (", fmt::human_size(offer.size), ")."),
            Activity::Low);
        return;
    }
    // The number is read ahead because the texts need it and take, called after they are built,
    // consumes the offer. No other offer may be taken in between, or the /get shown would name the
    // wrong pack.
    const std::uint32_t number = offers.next_number();
    const std::string text =
        offer.held
            ? str::cat(offer.from_nick, " offers \"", offer.name, "\" (",
                       fmt::human_size(offer.size), ") ", ascii ? "-" : "\u2014", " ",
                       held_sentence(offer.from_nick))
            : str::cat(offer.from_nick, " offers \"", offer.name, "\" (",
                       fmt::human_size(offer.size), ") ", ascii ? "-" : "\u2014", " /get ", number);
    // Windows are indexed from 0 but shown from 1: index 2 reads "window 3".
    const std::string flash_text =
        str::cat(offer.from_nick, " offered ", offer.name, " - window ", w + 1);
    offers.take(std::move(offer));
    event_notice(w, NoticeLevel::Accent, text, Activity::High);
    ring_bell(true);
    if (w != current)
        set_flash(flash_text);
}

std::string held_sentence(std::string_view nick) {
    return str::cat("Offers from ", nick, " are blocked until you check with /verify ", nick, ".");
}

void App::offer_held_changed(const api::OfferId& id, bool held) {
    const Pack* p = offers.set_held(id, held);
    // Only a release is announced, with the number the pack already had. A pack that becomes held
    // changes without a message.
    if (p && !held)
        event_notice(room_target(p->offer.room), NoticeLevel::Info,
                     str::cat("You can take \"", p->offer.name, "\" from ", p->offer.from_nick,
                              " now ", ascii ? "-" : "\u2014", " /get ", p->number),
                     Activity::Medium);
}

// Cleans the peer's texts, compares the state with the stored one, composes at most one line, then
// stores the record and prints the line. The old record must be read before it is replaced, since
// held points at it.
void App::transfer_event(api::TransferInfo info) {
    info.peer_nick = safe::safe(info.peer_nick, safe::kNickClusters);
    info.name = safe::safe(info.name, safe::kFileNameClusters);
    if (auto* f = info.state.as<api::TransferState::Failed>())
        f->message = safe::safe(f->message, safe::kSentenceClusters);
    // Kept as the text that is shown, like every peer text.
    if (auto* d = info.state.as<api::TransferState::Done>())
        d->path = std::filesystem::path(safe::safe(d->path.string(), 300));

    // An unknown id counts as changed, so a transfer first heard of in any state can be reported.
    const auto held = transfers.find(info.id);
    const bool fresh = held == transfers.end();
    const bool changed = fresh || !same_state(held->second.state, info.state);

    const Pack* pack = offers.find(info.offer);
    // The line goes to the room of the received offer, or of the user's own offer. When neither is
    // known any more it falls back to window 0.
    std::size_t w = 0;
    if (pack)
        w = room_target(pack->offer.room);
    else if (const auto room = offers.own_room(info.offer))
        w = room_target(*room);

    const bool upload = info.direction == api::Direction::Upload;
    std::optional<std::pair<NoticeLevel, std::string>> line;
    if (changed) {
        if (info.state.is<api::TransferState::Active>()) {
            // Once finished, failed or cancelled, a transfer active again says nothing.
            const bool was_waiting = fresh || held->second.state.is<api::TransferState::Queued>() ||
                                     held->second.state.is<api::TransferState::Connecting>() ||
                                     held->second.state.is<api::TransferState::Paused>();
            if (was_waiting)
                line.emplace(
                    NoticeLevel::Info,
                    upload
                        ? str::cat("Sending \"", info.name, "\" to ", info.peer_nick, "...")
                        : str::cat("Receiving \"", info.name, "\" from ", info.peer_nick, "..."));
        } else if (info.state.is<api::TransferState::Paused>()) {
            // Once the pack has been let go there is no number to give, so the hint is a bare
            // /get.
            const std::string hint = pack ? str::cat("/get ", pack->number) : std::string("/get");
            line.emplace(NoticeLevel::Info,
                         upload
                             ? str::cat("Paused upload of \"", info.name, "\".")
                             : str::cat("Paused \"", info.name, "\". Use ", hint, " to resume."));
        } else if (const auto* d = info.state.as<api::TransferState::Done>()) {
            if (upload) {
                line.emplace(NoticeLevel::Ok,
                             str::cat("Sent \"", info.name, "\" to ", info.peer_nick, "."));
            } else {
                const std::string path = d->path.string();
                line.emplace(NoticeLevel::Ok, str::cat("Saved \"", info.name, "\" to ", path));
                // Only downloads reach this, so last_saved names a file the user received, not one
                // that was sent.
                copy.last_saved = path;
                ring_bell(true);
            }
        } else if (const auto* f = info.state.as<api::TransferState::Failed>()) {
            line.emplace(NoticeLevel::Error,
                         str::cat("Transfer of \"", info.name, "\" failed: ", f->message));
        } else if (info.state.is<api::TransferState::Cancelled>()) {
            line.emplace(NoticeLevel::Warn,
                         str::cat("Transfer of \"", info.name, "\" was cancelled."));
        }
    }
    const std::uint64_t id = info.id;
    // The record is stored even when there is no line to print, so a repeated state still brings
    // its latest figures into the table.
    transfers[id] = std::move(info);
    if (!line)
        return;
    // Info and Ok lines mark their window as Low, warnings and errors as Medium.
    const Activity a = line->first == NoticeLevel::Info || line->first == NoticeLevel::Ok
                           ? Activity::Low
                           : Activity::Medium;
    event_notice(w, line->first, line->second, a);
    const std::size_t t = transfers_index();
    // The transfers window is raised to at least Medium unless it is being looked at; max keeps a
    // higher mark already there.
    if (current != t)
        buffers[t].activity = std::max(buffers[t].activity, Activity::Medium);
}

// Prints the report into a chat window line by line, starting with the mode, then relays, sockets,
// peer totals and one row for each peer.
void App::net_check(const api::NetCheckReport& report) {
    ensure_chat_buffer_for_output();
    std::string mode = report.offline ? "offline / LAN only" : "online";
    if (report.relay_only)
        mode += ", relay-only";
    if (report.no_discovery)
        mode += ", discovery off";
    say_here(NoticeLevel::Info, str::cat("Network check (", mode, "):"));

    const auto text = [this](std::string_view t) { event_text(current, t, false, Activity::Low); };
    std::string active = joined(report.relays, 120);
    // With no relays the joined text is empty, so a reason takes its place. A refusal, tested
    // next, is the more exact reason and overrides this one.
    if (report.relays.empty())
        active = report.offline ? "disabled (--offline)" : "not connected yet";
    if (report.relays.empty() && !report.refused_by.empty())
        active = str::cat("none: ", safe::safe(report.refused_by, 120), " refuses this key (",
                          safe::safe(report.refusal, 120),
                          "); give its operator your key (the Key: line of /status)");
    text(str::cat("  Active relays: ", active));
    if (!report.custom_relays.empty())
        text(str::cat("  Custom relays: ", joined(report.custom_relays, 80)));
    const std::string sockets =
        report.addrs.empty() ? std::string("(none)") : joined(report.addrs, 60);
    text(str::cat("  Sockets:       ", sockets, "   Direct addresses: ", report.direct_addrs));
    // A peer whose path is neither direct nor relay is counted in neither sum, so the two need not
    // add up to the connected total, which comes from the report itself.
    std::size_t direct = 0, relayed = 0;
    for (const api::NetCheckPeer& p : report.peers) {
        direct += p.path == api::kPathDirect ? 1 : 0;
        relayed += p.path == api::kPathRelay ? 1 : 0;
    }
    text(str::cat("  Peers:         ", report.roommates_connected, "/", report.roommates,
                  " connected (", report.roommates_with_hints, " known; ", direct, " direct, ",
                  relayed, " relay)"));
    for (const api::NetCheckPeer& p : report.peers) {
        std::string name = safe::safe(p.nick, safe::kNickClusters);
        // The tag is added only when something is left after cleaning, so no name ends in a bare
        // "#".
        if (std::string tag = safe::safe(p.tag, safe::kTagClusters); !tag.empty())
            name += "#" + tag;
        const char* path = p.path == api::kPathDirect  ? "[direct]"
                           : p.path == api::kPathRelay ? "[relay]"
                                                       : "[?]";
        std::string row = str::cat("    ", directory::pad(name, 20), " ", path);
        // The round-trip time is optional and left out when not measured; a measured 0 is still
        // shown as "0 ms".
        if (p.rtt_ms)
            row += str::cat(" ", *p.rtt_ms, " ms");
        text(row);
    }
}

}  // namespace plumtrove::app
