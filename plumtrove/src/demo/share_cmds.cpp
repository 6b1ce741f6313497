// Answers to the single-file offer and transfer commands and to the share,
// browsing, download-planning and queue commands. Progress over time is the
// timeline's; these answers only make and change the records it advances.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "demo/demo.hpp"

namespace plumtrove::demo {

namespace {

// Turns file and share commands into records: offers_ and transfers_ for single files, and sh_ for
// shares, scan jobs and the download queue. A folder goes from preview to a job; a download goes
// from browsing through a plan, which changes nothing, to a confirmation that adds queue entries.
// Entries are matched by share and row index when added and by their own id afterwards. Queue
// commands that change something renumber the queue before sending it, so the client gets the new
// order.
constexpr std::uint64_t kUnreadableOfferSize = 1'000'000;
constexpr std::uint64_t kDemoFreeSpace = 21'474'836'480;  // 20 GiB

// A path as a list of named components: "." and empty parts dropped, so a
// trailing separator does not matter. Letter case does.
struct Parts {
    // Kept apart from the names so that "/music" and "music" do not compare equal.
    bool absolute = false;
    std::vector<std::string> names;
    bool operator==(const Parts&) const = default;
};

// Works on the text alone: links are not followed and ".." stays a name. "/home/sam/./docs/"
// becomes absolute with the names home, sam and docs.
Parts parts_of(const std::filesystem::path& p) {
    Parts out{.absolute = p.has_root_directory(), .names = {}};
    for (const auto& part : p.relative_path()) {
        const std::string& s = part.native();
        if (!s.empty() && s != ".")
            out.names.push_back(s);
    }
    return out;
}

// The file-system root (however written) and the empty path have no parent.
bool has_no_parent(const std::filesystem::path& p) {
    if (p.empty())
        return true;
    // "/" and "/./" have a root and no names, so they count; "." has no root and does not.
    return p.has_root_directory() && parts_of(p).names.empty();
}

// Looks at entries in any state, so a finished or cancelled file still counts as queued until
// QueueClearFinished removes it.
bool queued(const std::vector<api::QueueEntry>& q, const api::ShareId& share, std::uint32_t index) {
    return std::any_of(q.begin(), q.end(), [&](const api::QueueEntry& e) {
        return e.share == share && e.index == index;
    });
}

// Matches the row's own index field, not its place in the list. Null rows are allowed and give
// null, which ConfirmDownload relies on.
const api::ManifestRow* row_with(const std::vector<api::ManifestRow>* rows, std::uint32_t index) {
    if (rows == nullptr)
        return nullptr;
    for (const auto& r : *rows) {
        if (r.index == index)
            return &r;
    }
    return nullptr;
}

}  // namespace

// ---- single-file offers and transfers ----

void Demo::handle(api::Command::OfferFile c) {
    // Stays in force when the path cannot be read, so an offer is still made.
    std::uint64_t size = kUnreadableOfferSize;
    struct stat st {};
    if (::stat(c.path.c_str(), &st) == 0 && st.st_size >= 0)
        size = static_cast<std::uint64_t>(st.st_size);
    api::OfferInfo o{.id = {},
                     .room = c.room,
                     .from = me(),
                     .from_nick = "sam",
                     .name = shares::final_component(c.path).value_or("file"),
                     .size = size,
                     .root = {},
                     .mine = true};
    // The second byte is the number of offers before this one is added: with two on record it is
    // 2. It must be read before the push_back below.
    o.id[0] = 0xE0;
    o.id[1] = static_cast<std::uint8_t>(offers_.size());
    // A fixed fill, not computed from the file's contents.
    o.root.fill(0x09);
    offers_.push_back(o);
    emit(api::Event::Offer{.info = std::move(o)});
}

void Demo::handle(api::Command::AcceptOffer c) {
    auto offer = std::find_if(offers_.begin(), offers_.end(),
                              [&](const api::OfferInfo& o) { return o.id == c.offer; });
    if (offer == offers_.end())
        return;
    // An offer has at most one transfer. Accepting it again sets the existing one to Active,
    // whatever state it was in, and keeps its id and progress.
    for (auto& t : transfers_) {
        if (t.offer == c.offer) {
            t.state = api::TransferState::Active{};
            emit(api::Event::Transfer{.info = t});
            return;
        }
    }
    // Starts as Connecting with nothing done. Files from carol are shown going through a relay,
    // those from anyone else as direct.
    api::TransferInfo t{
        .id = ++transfer_counter_,
        .offer = offer->id,
        .peer = offer->from,
        .peer_nick = offer->from_nick,
        .name = offer->name,
        .size = offer->size,
        .done = 0,
        .rate = 3'200'000,
        .state = api::TransferState::Connecting{},
        .direction = api::Direction::Download,
        .path_kind = offer->from == key(person::carol) ? api::kPathRelay : api::kPathDirect};
    transfers_.push_back(t);
    emit(api::Event::Transfer{.info = std::move(t)});
}

void Demo::handle(api::Command::RejectOffer) {
    // No record changes, so the offer can still be accepted later.
    sys(std::nullopt, api::kNoticeInfo, "Offer declined.");
}

void Demo::handle(api::Command::PauseTransfer c) {
    set_transfer_state(c.id, api::TransferState::Paused{});
}

void Demo::handle(api::Command::CancelTransfer c) {
    set_transfer_state(c.id, api::TransferState::Cancelled{});
}

// ---- shares ----

void Demo::handle(api::Command::PreviewShare c) {
    const shares::ScanCounts n = shares::scan(c.path);
    std::vector<std::string> warnings;
    // The home folder may be unset, so that is tested before it is read. With home "/home/sam",
    // the path "/home/sam/" warns and "/home/sam/docs" does not.
    const bool home = settings_.home && parts_of(c.path) == parts_of(*settings_.home);
    if (home || has_no_parent(c.path))
        warnings.emplace_back(
            "This looks like your whole home folder or a drive. Everyone in the room could see a "
            "lot of private things.");
    // The warning is advice only: the preview is sent with or without it. The path is moved here
    // because the scan and both checks are done with it.
    emit(api::Event::SharePreview{.path = std::move(c.path),
                                  .warnings = std::move(warnings),
                                  .files = n.files,
                                  .total_bytes = n.bytes,
                                  .hidden_skipped = n.hidden,
                                  .links_skipped = n.links,
                                  .unreadable = 0});
}

void Demo::handle(api::Command::CreateShare c) {
    const shares::ScanCounts n = shares::scan(c.path);
    // Worked out before the path is moved into the job. A path without a final component uses its
    // full text as the name.
    std::string name = shares::final_component(c.path).value_or(c.path.string());
    // No event is sent here; the job is only recorded. Its total is at least 1, so an empty folder
    // gets 1 instead of 0.
    sh_.jobs.push_back(Job{.path = std::move(c.path),
                           .name = std::move(name),
                           .room = c.room,
                           .done = 0,
                           .total = std::max<std::uint64_t>(1, n.files)});
}

void Demo::handle(api::Command::Unshare c) {
    std::erase_if(sh_.shares, [&](const api::ShareInfo& s) { return s.id == c.share; });
    emit(api::Event::ShareGone{.share = c.share});
}

void Demo::handle(api::Command::BrowseShare c) {
    const auto* rows = sh_.rows(c.share);
    if (rows == nullptr) {
        sys(std::nullopt, api::kNoticeProblem, "That share is not available any more.");
        return;
    }
    // Sends a copy, as the share keeps its rows for later planning.
    emit(api::Event::ManifestRows{.rows = *rows, .share = c.share});
}

// ---- download planning ----

void Demo::handle(api::Command::PlanDownload c) {
    const auto* rows = sh_.rows(c.share);
    if (rows == nullptr)
        return;
    std::string share_name;
    for (const auto& s : sh_.shares) {
        if (s.id == c.share) {
            share_name = s.name;
            break;
        }
    }
    // Each row found adds to either files or skipped, while odd is counted apart from both and so
    // includes skipped rows.
    std::uint64_t files = 0, bytes = 0, skipped = 0, odd = 0;
    for (std::uint32_t index : c.entries) {
        const api::ManifestRow* r = row_with(rows, index);
        if (r == nullptr)
            continue;
        if (r->have || queued(sh_.queue, c.share, index)) {
            ++skipped;
        } else {
            ++files;
            bytes += r->size;
        }
        // Looks at every component of the path but counts the file once, however many of them are
        // odd.
        if (std::any_of(r->path.begin(), r->path.end(), shares::odd_name))
            ++odd;
    }
    std::vector<std::string> notes;
    if (odd > 0)
        notes.push_back(std::to_string(odd) +
                        " file name(s) had odd characters and will be renamed so they save "
                        "safely.");
    // A single new file has no other in the plan to clash with. Skipped files do not count towards
    // this.
    if (files > 1)
        notes.emplace_back("If two files would clash, both are kept: photo.jpg and photo (1).jpg.");
    // The fit test includes equality: a plan of exactly 21,474,836,480 bytes still fits.
    emit(api::Event::DownloadPlan{
        .free_space = kDemoFreeSpace,
        .destination = std::filesystem::path("demo-downloads") / shares::safe_name(share_name),
        .notes = std::move(notes),
        .share = c.share,
        .files = files,
        .total_bytes = bytes,
        .skipped = skipped,
        .fits = bytes <= kDemoFreeSpace});
}

void Demo::handle(api::Command::ConfirmDownload c) {
    auto share = std::find_if(sh_.shares.begin(), sh_.shares.end(),
                              [&](const api::ShareInfo& s) { return s.id == c.share; });
    if (share == sh_.shares.end())
        return;
    const auto* rows = sh_.rows(c.share);
    // Applies the plan's skip test again, because the queue may have changed since. Entries are
    // added as the loop runs, so an index listed twice is queued once.
    for (std::uint32_t index : c.entries) {
        const api::ManifestRow* r = row_with(rows, index);
        if (r == nullptr || r->have || queued(sh_.queue, c.share, index))
            continue;
        // The place in line depends on the index alone and stays between 1 and 3: index 5 gets 5 %
        // 3 + 1 = 3, index 16 gets 2, and index 6 gets none.
        api::QueueEntry e{.id = ++sh_.queue_counter,
                          .share = c.share,
                          .index = index,
                          .from = share->from,
                          .from_nick = share->from_nick,
                          .share_name = share->name,
                          .path = r->path,
                          .size = r->size,
                          .done = 0,
                          .rate = 0,
                          .state = api::QueueState::Waiting{},
                          .position = 0,
                          .line_place = std::nullopt,
                          .path_kind = api::kPathNone};
        // A few entries start further back in the sharer's upload line.
        if (index % 11 == 5)
            e.line_place = index % 3 + 1;
        sh_.queue.push_back(std::move(e));
    }
    // Done once after the loop, and also when nothing was added, so a confirmation for a known
    // share is answered with the queue.
    renumber_queue();
    emit_queue();
}

// ---- the queue ----

void Demo::handle(api::Command::QueueMove c) {
    auto it = std::find_if(sh_.queue.begin(), sh_.queue.end(),
                           [&](const api::QueueEntry& e) { return e.id == c.id; });
    if (it == sh_.queue.end())
        return;
    // Moved out before the erase, since erasing invalidates the iterator and the entry must go
    // back in at its new end.
    api::QueueEntry e = std::move(*it);
    sh_.queue.erase(it);
    if (c.to_front)
        sh_.queue.insert(sh_.queue.begin(), std::move(e));
    else
        sh_.queue.push_back(std::move(e));
    renumber_queue();
    emit_queue();
}

namespace {

// Applies `to` to the matching entries in one of the `from` states; true
// when any changed.
template <typename... From>
bool requeue(std::vector<api::QueueEntry>& q, const auto& match, const api::QueueState& to) {
    bool changed = false;
    for (auto& e : q) {
        // The state test is true if the entry is in any one of the From states; an entry in
        // another state is left alone even when it matches.
        if (match(e) && (e.state.is<From>() || ...)) {
            set_queue_state(e, to);
            // None of the callers move an entry to Active, so a speed left from before would be
            // wrong.
            e.rate = 0;
            changed = true;
        }
    }
    // Lets the callers stay silent when the command had no effect.
    return changed;
}

}  // namespace

// Without an id this pauses the whole queue. The id is read only when there is one, and finished,
// failed or cancelled entries are not touched.
void Demo::handle(api::Command::QueuePause c) {
    auto match = [&](const api::QueueEntry& e) { return !c.id || e.id == *c.id; };
    using S = api::QueueState;
    if (requeue<S::Waiting, S::Active, S::WaitingPeer>(sh_.queue, match, S::Paused{})) {
        renumber_queue();
        emit_queue();
    }
}

void Demo::handle(api::Command::QueueResume c) {
    auto match = [&](const api::QueueEntry& e) { return !c.id || e.id == *c.id; };
    using S = api::QueueState;
    // Resumed entries go to Waiting even if they were Active when paused.
    if (requeue<S::Paused>(sh_.queue, match, S::Waiting{})) {
        renumber_queue();
        emit_queue();
    }
}

// The entry stays in the queue as Cancelled, where QueueRetry can still find it. A Done entry
// cannot be cancelled.
void Demo::handle(api::Command::QueueCancel c) {
    auto match = [&](const api::QueueEntry& e) { return e.id == c.id; };
    using S = api::QueueState;
    if (requeue<S::Waiting, S::Active, S::WaitingPeer, S::Paused, S::Failed>(sh_.queue, match,
                                                                             S::Cancelled{})) {
        renumber_queue();
        emit_queue();
    }
}

void Demo::handle(api::Command::QueueRetry c) {
    auto match = [&](const api::QueueEntry& e) { return e.id == c.id; };
    using S = api::QueueState;
    // Reuses the same entry, so it keeps its id and its place in the list.
    if (requeue<S::Failed, S::Cancelled>(sh_.queue, match, S::Waiting{})) {
        renumber_queue();
        emit_queue();
    }
}

// Once its entry is gone, a file no longer counts as queued and can be planned and confirmed
// again. Unlike pause or cancel, this sends the queue even if nothing was removed.
void Demo::handle(api::Command::QueueClearFinished) {
    std::erase_if(sh_.queue, [](const api::QueueEntry& e) {
        return e.state.is<api::QueueState::Done>() || e.state.is<api::QueueState::Failed>() ||
               e.state.is<api::QueueState::Cancelled>();
    });
    renumber_queue();
    emit_queue();
}

}  // namespace plumtrove::demo
