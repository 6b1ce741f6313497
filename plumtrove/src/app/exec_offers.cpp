// Single-file offers and transfers: /packs, /get, /reject, /pause, /resume,
// /retry, /cancel, and /send.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "names.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// A typed path quoted in a refusal.
constexpr std::size_t kShownPathClusters = 200;

using api::QueueState;
using api::TransferState;

// The newest single-file transfer of an offer (the highest id).
const api::TransferInfo* newest_transfer(
    const std::map<std::uint64_t, api::TransferInfo>& transfers, const api::OfferId& offer) {
    // The map runs in ascending id order, so the last match is the highest id. The loop must
    // therefore go on after a hit; stopping at the first would return the oldest transfer. Null
    // means the offer has had no transfer.
    const api::TransferInfo* found = nullptr;
    for (const auto& [id, t] : transfers)
        if (t.offer == offer)
            found = &t;
    return found;
}

// Paused is left out on purpose of the three states here, so /get can go ahead with a paused file
// and /pause skips it.
bool running(const TransferState& s) {
    return s.is<TransferState::Queued>() || s.is<TransferState::Connecting>() ||
           s.is<TransferState::Active>();
}

// Not done and not cancelled: something /cancel still changes.
bool live(const QueueState& s) {
    // Paused and failed entries still count as live, since cancelling moves them to another state.
    return !s.is<QueueState::Done>() && !s.is<QueueState::Cancelled>();
}
bool live(const TransferState& s) {
    return !s.is<TransferState::Done>() && !s.is<TransferState::Cancelled>();
}

// Without a transfer the offer itself decides, and "declined" wins over "blocked". As soon as
// there is one, its state is shown whatever the offer's flags say.
std::string pack_state(const Pack& p, const api::TransferInfo* t) {
    if (!t)
        return p.declined ? "declined" : p.offer.held ? "blocked" : "new";
    if (t->state.is<TransferState::Paused>())
        return "paused";
    if (t->state.is<TransferState::Done>())
        return "saved";
    if (t->state.is<TransferState::Failed>())
        return "failed";
    if (t->state.is<TransferState::Cancelled>())
        return "cancelled";
    // The states left over here are queued, connecting and active, the same three that running()
    // accepts.
    return "downloading";
}

// Counts bytes, not screen columns, and returns longer text uncut. That fits numbers and sizes;
// list_packs pads the name column by display width instead.
std::string pad_left(std::string s, std::size_t width) {
    if (s.size() < width)
        s.insert(0, width - s.size(), ' ');
    return s;
}
std::string pad_right(std::string s, std::size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

// A typed path as refusals show it.
std::string shown_path(std::string_view typed) {
    return safe::safe(typed, kShownPathClusters);
}

// The file name of a queue item, for the /cancel ambiguity notice.
std::string queue_item_name(const api::QueueEntry& e) {
    // Takes the last part of the item's path, or the share's name when the path is empty, because
    // back() on an empty path is undefined.
    return safe::safe(e.path.empty() ? e.share_name : e.path.back(), safe::kShareNameClusters);
}

}  // namespace

// Writes two lower-case digits per byte, high half first, so 0x0F becomes "0f" and 0xA3 becomes
// "a3". find_pack compares typed ids with this text, so a change of case or order would break the
// match.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Uses stat and not lstat, so a link is judged by what it points to. A failure hands back the
// errno value, which send_file compares with EACCES and EPERM. Only regular files carry a size;
// folders and everything else report 0.
std::expected<PathStat, int> stat_path(const std::filesystem::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(errno);
    if (S_ISREG(st.st_mode))
        return PathStat{PathKind::File, static_cast<std::uint64_t>(st.st_size)};
    if (S_ISDIR(st.st_mode))
        return PathStat{PathKind::Folder, 0};
    return PathStat{PathKind::Other, 0};
}

void App::run(const C::Packs&) {
    list_packs();
}

void App::run(const C::Get& c) {
    // Both look-ups print their own message when they find nothing, so the early return needs
    // none. The `true` lets an offer with a paused transfer be chosen without a number.
    const auto pack = c.target ? find_pack(*c.target) : default_pending_pack("get", true);
    if (!pack)
        return;
    if (pack->offer.held) {
        say_here(NoticeLevel::Error, held_sentence(pack->offer.from_nick));
        return;
    }
    // Looks at every transfer of the offer, not just the newest, and only a running one blocks the
    // command. After a paused, failed or cancelled transfer, /get asks for the file again.
    for (const auto& [id, t] : transfers) {
        if (t.offer == pack->offer.id && running(t.state)) {
            say_here(NoticeLevel::Info, "That file is already being downloaded. See /transfers.");
            return;
        }
    }
    say_here(NoticeLevel::Info,
             str::cat("Asking ", pack->offer.from_nick, " for \"", pack->offer.name, "\"..."));
    send(api::Command::AcceptOffer{pack->offer.id});
}

void App::run(const C::Reject& c) {
    // The `false` leaves out offers whose transfer is paused: without a number, only an offer that
    // has not been started can be declined.
    const auto pack = c.target ? find_pack(*c.target) : default_pending_pack("reject", false);
    if (!pack)
        return;
    send(api::Command::RejectOffer{pack->offer.id});
    // `pack` is a copy, so its name can still be printed below after the offer list has been
    // changed.
    offers.decline(pack->offer.id);
    say_here(NoticeLevel::Info, str::cat("Declined \"", pack->offer.name, "\"."));
}

void App::run(const C::Pause& c) {
    const auto& queue = panels->queue.entries();
    if (c.n) {
        const std::uint64_t n = *c.n;
        // The queue is asked first, so a number that exists in both lists means the queue item.
        // /resume and /retry choose in the same order; /cancel takes more care.
        if (queue.contains(n)) {
            send(api::Command::QueuePause{n});
            say_here(NoticeLevel::Info,
                     str::cat("Paused queue item #", n, ". Use /resume ", n, " to continue."));
        } else if (transfers.contains(n)) {
            send(api::Command::PauseTransfer{n});
        } else {
            say_here(NoticeLevel::Error, str::cat("There is no transfer ", n, ". See /transfers."));
        }
        return;
    }
    // Waiting, active and waiting for a peer count as busy. If the queue holds only paused, failed
    // or finished items, no command is sent for it and it does not affect the closing message.
    const bool queue_busy = std::any_of(queue.begin(), queue.end(), [](const auto& e) {
        const QueueState& s = e.second.state;
        return s.is<QueueState::Waiting>() || s.is<QueueState::Active>() ||
               s.is<QueueState::WaitingPeer>();
    });
    bool sent_any = false;
    if (queue_busy) {
        // One command without an id covers the whole queue, whereas each transfer below needs a
        // command of its own.
        send(api::Command::QueuePause{std::nullopt});
        sent_any = true;
    }
    for (const auto& [id, t] : transfers) {
        if (running(t.state)) {
            send(api::Command::PauseTransfer{id});
            sent_any = true;
        }
    }
    say_here(NoticeLevel::Info, sent_any ? "Paused all active downloads. Use /resume to continue."
                                         : "No active downloads or transfers to pause.");
}

void App::run(const C::Resume& c) {
    const auto& queue = panels->queue.entries();
    if (c.n) {
        const std::uint64_t n = *c.n;
        if (queue.contains(n)) {
            send(api::Command::QueueResume{n});
            say_here(NoticeLevel::Info, str::cat("Resuming queue item #", n, "."));
        } else if (const auto it = transfers.find(n); it != transfers.end()) {
            const api::TransferInfo& t = it->second;
            // A single-file download is resumed by accepting its offer again, so the command
            // carries the offer's id and not the transfer's number. An upload has nothing to
            // accept on this side and gets the refusal.
            if (t.direction == api::Direction::Download && t.state.is<TransferState::Paused>()) {
                send(api::Command::AcceptOffer{t.offer});
                say_here(NoticeLevel::Info, str::cat("Resuming \"", t.name, "\"..."));
            } else {
                say_here(NoticeLevel::Info, str::cat("Transfer ", n, " is not a paused download."));
            }
        } else {
            say_here(NoticeLevel::Error, str::cat("There is no transfer ", n, ". See /transfers."));
        }
        return;
    }
    bool sent_any = false;
    // The lambda's parameter is `auto`, so the type of `state` depends on it and the call needs
    // the `template` keyword. The test in /pause avoids this by binding the state to a QueueState
    // first.
    if (std::any_of(queue.begin(), queue.end(), [](const auto& e) {
            return e.second.state.template is<QueueState::Paused>();
        })) {
        send(api::Command::QueueResume{std::nullopt});
        sent_any = true;
    }
    // The same test as for a numbered transfer, but uploads and transfers in other states are
    // passed over without a message.
    for (const auto& [id, t] : transfers) {
        if (t.direction == api::Direction::Download && t.state.is<TransferState::Paused>()) {
            send(api::Command::AcceptOffer{t.offer});
            sent_any = true;
        }
    }
    say_here(NoticeLevel::Info,
             sent_any ? "Resuming paused downloads." : "No paused downloads to resume.");
}

void App::run(const C::Retry& c) {
    const auto& queue = panels->queue.entries();
    if (c.n) {
        const std::uint64_t n = *c.n;
        if (const auto q = queue.find(n); q != queue.end()) {
            // A queue item that has not failed ends the command here; a transfer with the same
            // number is not tried instead.
            if (q->second.state.is<QueueState::Failed>()) {
                send(api::Command::QueueRetry{n});
                say_here(NoticeLevel::Info, str::cat("Retrying queue item #", n, "."));
            } else {
                say_here(NoticeLevel::Info, str::cat("Queue item #", n, " has not failed."));
            }
        } else if (const auto it = transfers.find(n); it != transfers.end()) {
            const api::TransferInfo& t = it->second;
            if (t.direction == api::Direction::Download && t.state.is<TransferState::Failed>()) {
                send(api::Command::AcceptOffer{t.offer});
                say_here(NoticeLevel::Info, str::cat("Retrying \"", t.name, "\"..."));
            } else {
                say_here(NoticeLevel::Info, str::cat("Transfer ", n, " is not a failed download."));
            }
        } else {
            say_here(NoticeLevel::Error, str::cat("There is no transfer ", n, ". See /transfers."));
        }
        return;
    }
    // Everything to retry is gathered before the first command goes out, so the total is known for
    // the message and no map is being walked while commands are sent.
    std::vector<std::uint64_t> items;
    for (const auto& [id, e] : queue)
        if (e.state.is<QueueState::Failed>())
            items.push_back(id);
    // This local list hides the App member of the same name until the end of the function.
    std::vector<api::OfferId> offers;
    for (const auto& [id, t] : transfers)
        if (t.direction == api::Direction::Download && t.state.is<TransferState::Failed>())
            offers.push_back(t.offer);
    // Queue items and transfers are counted together: two failed items and one failed transfer
    // read "Retrying 3 failed downloads.", and a total of one drops the plural s.
    const std::size_t k = items.size() + offers.size();
    if (k == 0) {
        say_here(NoticeLevel::Info, "No failed downloads to retry.");
        return;
    }
    for (std::uint64_t id : items)
        send(api::Command::QueueRetry{id});
    for (const api::OfferId& o : offers)
        send(api::Command::AcceptOffer{o});
    say_here(NoticeLevel::Info,
             str::cat("Retrying ", k, " failed download", k == 1 ? "" : "s", "."));
}

void App::run(const C::Cancel& c) {
    const auto& queue = panels->queue.entries();
    const std::uint64_t n = c.n;
    // Both lists are searched up front, because the choice depends on whether the number exists in
    // one of them or in both.
    const auto q = queue.find(n);
    const auto t = transfers.find(n);
    // Queue item ids and transfer ids are counted apart and can meet;
    // cancelling a queue item also throws away its partial file, so a
    // guess between two live ones is never made.
    if (q != queue.end() && t != transfers.end()) {
        const bool q_live = live(q->second.state);
        const bool t_live = live(t->second.state);
        // With two live entries under one number nothing is sent. The notice names both and sends
        // the user to /queue, where the item is picked by selection and not by number.
        if (q_live && t_live) {
            say_here(NoticeLevel::Warn,
                     str::cat(n, " is both a download-queue item (\"", queue_item_name(q->second),
                              "\") and a single-file transfer (\"", t->second.name,
                              "\"), so nothing was cancelled. Cancel the queue item in /queue "
                              "(select it, press d); then /cancel ",
                              n, " cancels the transfer."));
            return;
        }
        // For example, queue item 3 is done while transfer 3 is still active: only the transfer
        // can be meant. Without this branch the queue test below would take the number first.
        if (t_live && !q_live) {
            send(api::Command::CancelTransfer{n});
            return;
        }
    }
    // Reached when only the queue has the number, or when both have it and the transfer is already
    // done or cancelled.
    if (q != queue.end()) {
        send(api::Command::QueueCancel{n});
        say_here(NoticeLevel::Info, str::cat("Cancelled queue item #", n, "."));
    } else if (t != transfers.end()) {
        send(api::Command::CancelTransfer{n});
    } else {
        say_here(NoticeLevel::Error, str::cat("There is no transfer ", n, ". See /transfers."));
    }
}

// Serves /packs and also default_pending_pack, which shows the list right after asking for a
// number so that the user can see which numbers exist.
void App::list_packs() {
    ensure_chat_buffer_for_output();
    if (offers.packs().empty()) {
        say_here(NoticeLevel::Info,
                 "Nobody has offered you a file yet. When they do it appears here, numbered.");
        return;
    }
    say_here(NoticeLevel::Info, "Files offered to you (take one with /get <n>):");
    for (const Pack& p : offers.packs()) {
        std::string name = safe::truncate_width(p.offer.name, 24, "~");
        // Measured in screen columns, since a nick or file name may hold characters that take
        // several bytes or two columns. A name 20 columns wide gets 4 spaces; the comparison keeps
        // the unsigned subtraction from wrapping round.
        const std::size_t w = safe::width(name);
        if (w < 24)
            name.append(24 - w, ' ');
        // The number is filled up on the right and the size on the left, so offer 7 starts "#7  "
        // and the sizes line up at their last digit. Longer values push the rest of the row along
        // instead of being cut.
        const std::string line =
            str::cat("  #", pad_right(std::to_string(p.number), 3), " ", name, " ",
                     pad_left(fmt::human_size(p.offer.size), 10), "  from ", p.offer.from_nick,
                     "  [", pack_state(p, newest_transfer(transfers, p.offer.id)), "]");
        push(current, {LineKind::Text{false, safe::safe(line, safe::kLineClusters)}},
             Activity::Low);
    }
}

// Picks the offer meant by a /get or /reject without a target. With a room open only its offers
// count, otherwise those of every room. One candidate is returned as a copy; none or several end
// in a message and an empty result.
std::optional<Pack> App::default_pending_pack(std::string_view word, bool get) {
    const std::optional<RoomId> room = current_room();
    std::vector<const Pack*> candidates;
    for (const Pack& p : offers.packs()) {
        if (p.declined || (room && p.offer.room != *room))
            continue;
        const api::TransferInfo* t = newest_transfer(transfers, p.offer.id);
        // An offer is pending while it has no transfer, and for /get also while its newest one is
        // paused. After a saved, failed or cancelled transfer it is no longer a default choice,
        // but it can still be named by number.
        if (!t || (get && t->state.is<TransferState::Paused>()))
            candidates.push_back(&p);
    }
    if (candidates.empty()) {
        say_here(NoticeLevel::Info, "No pending file offers here. Type /packs to see offers.");
        return std::nullopt;
    }
    if (candidates.size() == 1)
        return *candidates.front();
    say_here(NoticeLevel::Warn,
             str::cat(candidates.size(), " offers are waiting - specify one with /", word,
                      " <n> (see /packs)."));
    list_packs();
    return std::nullopt;
}

// Accepts a list number or the start of an offer's id in hex. Each path that returns nothing has
// printed an error or a warning, which /get and /reject count on.
std::optional<Pack> App::find_pack(const command::Target& target) {
    constexpr std::string_view kNone = "No such file offer. Type /packs to see what is available.";
    if (const auto* n = target.get<command::Target::Pack>()) {
        if (const Pack* p = offers.numbered(n->number))
            return *p;
        say_here(NoticeLevel::Error, kNone);
        return std::nullopt;
    }
    // A target that is not a number is taken to be an id, and the loop below reads it on that
    // condition.
    const auto* id = target.get<command::Target::Id>();
    std::vector<const Pack*> found;
    // The typed text only has to match the beginning: "a3" fits every id whose first byte is 0xA3,
    // and "a" fits 0xA0 to 0xAF. It must be in lower case, as hex() writes it.
    for (const Pack& p : offers.packs())
        if (hex(p.offer.id).starts_with(id->hex))
            found.push_back(&p);
    if (found.size() == 1)
        return *found.front();
    if (found.size() > 1)
        say_here(NoticeLevel::Warn,
                 "That id matches more than one file. Use the number from /packs.");
    else
        say_here(NoticeLevel::Error, kNone);
    return std::nullopt;
}

void App::send_file(std::string_view path_text) {
    const auto room = need_room();
    if (!room)
        return;
    // The tilde is expanded before the path is made absolute; in the other order "~" would be
    // taken for an ordinary name below the working directory.
    std::filesystem::path path = expand_tilde(path_text);
    if (!path.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw. If it fails, the path stays as it was
        // and the check below reports on it.
        auto abs = std::filesystem::absolute(path, ec);
        if (!ec)
            path = std::move(abs);
    }
    const auto st = stat_fn(path);
    if (!st) {
        const int err = st.error();
        // Only these two codes are shown as a permission problem; every other failure reads as a
        // file that can't be found. The message quotes the text as typed, not the expanded path.
        if (err == EACCES || err == EPERM)
            say_here(NoticeLevel::Error,
                     str::cat("Permission denied reading: ", shown_path(path_text)));
        else
            say_here(NoticeLevel::Error,
                     str::cat("I can't find that file: ", shown_path(path_text)));
        return;
    }
    switch (st->kind) {
        case PathKind::Folder:
            // A folder is shared with the room rather than offered.
            panels->previews.start(*room, {path});
            // Called once the folder has been handed to the previews. No offer is sent on this
            // path, and the size is not used, since stat_path gives 0 for folders.
            next_share_preview();
            return;
        case PathKind::File: {
            const std::string name =
                safe::safe(path.filename().string(), pt_proto::names::kQuotedFileNameClusters);
            // The notice has to be put together before the send, which moves `path` away; `name`
            // is a separate string, already shortened for display, while the command gets the full
            // path.
            say_here(NoticeLevel::Info, str::cat("Offering \"", name, "\" (",
                                                 fmt::human_size(st->size), ") to the room..."));
            send(api::Command::OfferFile{*room, std::move(path)});
            return;
        }
        // Anything that is neither a regular file nor a folder, such as a device, a socket or a
        // named pipe.
        case PathKind::Other:
            say_here(NoticeLevel::Error, str::cat("Only regular files and folders can be sent: ",
                                                  shown_path(path_text)));
            return;
    }
}

}  // namespace plumtrove::app
