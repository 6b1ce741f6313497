/*
 * Turns a selection of a share's entries into destinations, sizes and notes, shows them to the
 * user, and on confirmation appends the files to the queue. Showing and confirming both plan from
 * scratch, and a 64-bit digest of the result ties them together: the event carries it out, the
 * confirmation brings it back, and a mismatch shows the new plan instead of queueing. Planning
 * waits on other work without holding the queue lock, so the confirmation looks at the queue again
 * once it has the lock.
 */
#include "transfer/queue/plan.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "blocking.hpp"
#include "share_plan.hpp"
#include "shares/fetch.hpp"
#include "shares/records.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer::queue {

boost::asio::awaitable<pt_base::Result<PlanData>> plan_data(std::shared_ptr<Core> core,
                                                            ShareId share,
                                                            std::vector<std::uint32_t> entries) {
    auto rec = shares::find_share(*core, share);
    if (!rec)
        co_return pt_base::fail("unknown share");
    if (rec->mine)
        co_return pt_base::fail("that is your own share — the files are already on this computer");
    if (entries.empty())
        co_return pt_base::fail("nothing selected");
    // The verified file list: memory, the stored copy, else the sharer.
    auto loaded = co_await shares::get_manifest(core, *rec);
    if (!loaded)
        co_return pt_base::fail(loaded.error().message);
    PlanData plan;
    plan.share = *rec;
    plan.manifest = std::move(*loaded);

    // {7, 2, 7} becomes {2, 7}. Sorting makes the items, and so the mark, independent of the order
    // the caller sent, and puts the largest number last, so one comparison checks the whole
    // selection. back() relies on the empty selection having been refused above.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (entries.back() >= plan.manifest->entries.size())
        co_return pt_base::fail(
            "that selection does not match the file list (it may be out of "
            "date — reopen the share)");

    // Destinations are planned for the whole file list, not just the selection: the result can
    // then be indexed by entry number, and a file's name doesn't depend on what else was picked.
    // The lambda holds its own copy of the name and a reference count on the manifest.
    auto dests = [name = rec->name, m = plan.manifest] {
        return pt_proto::share::plan_destinations(name, m->entries);
    };
    auto planned = co_await pt_rt::spawn_blocking(std::move(dests));
    if (!planned)
        co_return std::unexpected(std::move(planned.error()));
    // Read after the last wait, so that the skipped count is as recent as it can be.
    const auto queued = queued_indices(*core, share);

    std::uint64_t changed_names = 0, too_long = 0;
    for (const auto n : entries) {
        if (queued.contains(n)) {
            ++plan.skipped;
            continue;
        }
        const auto& dest = (*planned)[n];
        if (!dest) {
            ++too_long;
            continue;
        }
        const auto& entry = plan.manifest->entries[n];
        const std::size_t depth = entry.path.size();
        // The first two tests also guard back() and the index depth - 1. Only the file name is
        // compared; a folder that alone was renamed isn't counted.
        if (dest->empty() || depth == 0 || dest->back() != entry.path[depth - 1])
            ++changed_names;
        plan.bytes += entry.size;
        plan.items.emplace_back(n, *dest);
    }
    if (changed_names > 0)
        plan.notes.push_back(std::to_string(changed_names) +
                             " file(s) will be saved under a safe or de-duplicated name (nothing "
                             "is overwritten).");
    if (too_long > 0)
        plan.notes.push_back(std::to_string(too_long) +
                             " file(s) have paths that are too long to save and will be skipped.");
    if (plan.skipped > 0)
        plan.notes.push_back(std::to_string(plan.skipped) +
                             " file(s) are already in your queue or downloaded and will be "
                             "skipped.");
    co_return plan;
}

namespace {

std::filesystem::path destination_of(Core& core, const PlanData& plan) {
    return core.download_dir() / pt_proto::share::safe_root_name(plan.share.name);
}

// Each part is written with its length first, so that no two plans feed
// the same bytes.
void feed(pt_hash::Hasher& h, std::string_view part) {
    // Eight length bytes, lowest first. Without them "ab" then "c" would feed the same three bytes
    // as "a" then "bc".
    const std::uint64_t n = part.size();
    std::array<std::uint8_t, 8> len;
    for (std::size_t i = 0; i < len.size(); ++i)
        len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.update(pt_hash::ByteView(len));
    h.update(part);
}

void feed(pt_hash::Hasher& h, std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(pt_hash::ByteView(b));
}

}  // namespace

// Covers only what plan_data produced. The notes that plan_event and emit_plan add go into the
// event alone; in the digest they would make an unchanged share look changed when the confirmation
// plans it again.
std::uint64_t plan_mark(Core& core, const PlanData& plan) {
    pt_hash::Hasher h;
    h.update(pt_hash::ByteView(plan.share.id));
    h.update(pt_hash::ByteView(plan.share.manifest_root));
    feed(h, destination_of(core, plan).string());
    feed(h, plan.items.size());
    for (const auto& [n, dest] : plan.items) {
        const auto& entry = plan.manifest->entries[n];
        feed(h, n);
        feed(h, entry.size);
        h.update(pt_hash::ByteView(entry.hash));
        // The component count marks where this file's path ends and the next file's fields begin.
        feed(h, dest.size());
        for (const auto& c : dest)
            feed(h, c);
    }
    feed(h, plan.skipped);
    feed(h, plan.notes.size());
    for (const auto& note : plan.notes)
        feed(h, note);
    const auto digest = h.finalize();
    std::uint64_t mark = 0;
    for (std::size_t i = 0; i < 8; ++i)
        mark |= std::uint64_t{digest[i]} << (8 * i);
    // The first eight digest bytes form the mark, lowest first. As 0 becomes 1, a `shown` of 0
    // can't match a plan.
    return mark == 0 ? 1 : mark;
}

api::Event::DownloadPlan plan_event(Core& core, const PlanData& plan,
                                    std::optional<std::uint64_t> free) {
    api::Event::DownloadPlan ev;
    ev.share = plan.share.id;
    ev.destination = destination_of(core, plan);
    ev.plan = plan_mark(core, plan);
    ev.notes = plan.notes;
    ev.files = plan.items.size();
    ev.total_bytes = plan.bytes;
    ev.skipped = plan.skipped;
    ev.free_space = free;
    // Capped at the maximum, since a wrapped sum would come out small and seem to fit. For 100 MiB
    // planned, 164 MiB must be free. Unknown free space counts as fitting.
    const std::uint64_t need =
        plan.bytes > UINT64_MAX - kFreeMargin ? UINT64_MAX : plan.bytes + kFreeMargin;
    ev.fits = !(free && *free < need);
    if (!ev.fits)
        ev.notes.push_back(
            "There is not enough free space on the download drive for this "
            "selection.");
    return ev;
}

namespace {

// Holds `plan` by reference across a wait: the callers keep it in their own frames and await this
// call before going on.
boost::asio::awaitable<void> emit_plan(std::shared_ptr<Core> core, const PlanData& plan,
                                       ShareId share, bool again) {
    auto space = [core] { return free_space(*core); };
    auto free = co_await pt_rt::spawn_blocking(std::move(space));
    // A failed free-space call is treated as unknown space, so the plan is still shown.
    auto ev = plan_event(*core, plan, free ? *free : std::nullopt);
    ev.share = share;
    ev.again = again;
    if (again)
        ev.notes.insert(ev.notes.begin(),
                        "This share changed after you saw its plan, so nothing was queued. This "
                        "is the plan now.");
    core->emit(std::move(ev));
}

}  // namespace

boost::asio::awaitable<pt_base::Status> plan_enqueue(std::shared_ptr<Core> core, ShareId share,
                                                     std::vector<std::uint32_t> entries) {
    auto plan = co_await plan_data(core, share, std::move(entries));
    if (!plan)
        co_return std::unexpected(std::move(plan.error()));
    // A plan without items is no error here: the event goes out with zero files and notes that say
    // why.
    co_await emit_plan(core, *plan, share, false);
    co_return pt_base::Status{};
}

boost::asio::awaitable<pt_base::Status> enqueue(std::shared_ptr<Core> core, ShareId share,
                                                std::vector<std::uint32_t> entries,
                                                std::uint64_t shown) {
    constexpr const char* kNothingLeft =
        "everything you selected is already in your queue or downloaded";
    auto plan = co_await plan_data(core, share, std::move(entries));
    if (!plan)
        co_return std::unexpected(std::move(plan.error()));
    // Comes before the mark check, so a selection with nothing left to queue fails with this text
    // instead of being shown again.
    if (plan->items.empty())
        co_return pt_base::fail(kNothingLeft);
    // What is queued is what the user saw: a plan that moved is shown again.
    if (plan_mark(*core, *plan) != shown) {
        co_await emit_plan(core, *plan, share, true);
        co_return pt_base::Status{};
    }
    std::size_t added = 0;
    {
        auto q = core->transfer.queue.lock();
        // Other work may have queued some of these files between the planning and this lock.
        // Failed and Cancelled items don't count, so their files can be queued again; Done and
        // Paused ones do.
        std::set<std::uint32_t> queued;
        for (const auto& i : q->items)
            if (i.share == share && !i.state.is<QS::Failed>() && !i.state.is<QS::Cancelled>())
                queued.insert(i.index);
        for (const auto& [n, dest] : plan->items) {
            if (queued.contains(n))
                continue;
            const auto& entry = plan->manifest->entries[n];
            QItem item;
            item.id = q->next_id++;
            item.share = share;
            item.index = n;
            item.room = RoomId{plan->share.room};
            item.from = plan->share.from;
            item.raw = plan->share.raw;
            item.share_name = plan->share.name;
            item.src_path = entry.path.parts();
            item.dest = dest;
            item.size = entry.size;
            item.root = entry.hash;
            item.state = QS::Waiting{};
            q->items.push_back(std::move(item));
            // The new item changes the vector's length and may move its buffer, so the places in
            // the index can't be relied on after this.
            q->index.drop();
            ++added;
        }
    }
    if (added == 0)
        co_return pt_base::fail(kNothingLeft);
    // The lock ended with the block above, before the queue is saved, announced and pumped.
    save_queue(*core);
    emit_queue(*core);
    pump(core, co_await boost::asio::this_coro::executor);
    co_return pt_base::Status{};
}

}  // namespace pt_node::transfer::queue
