// The script: what changes on its own every 250 ms. Each step works on the
// lists that commands filled (jobs, queue entries, transfers, deliveries,
// replies, scheduled lines) and reports with the events a node would send.
#include <algorithm>
#include <utility>

#include "demo/demo.hpp"
#include "ids.hpp"

namespace plumtrove::demo {

namespace {

// Bytes per second, split among the active downloads while no limit is set. One tick moves a
// quarter of a rate.
constexpr std::uint64_t kDefaultDownRate = 3'200'000;
// Floor for each download, applied after the split: 90,000 over three downloads would be 30,000
// each and is raised to 50,000.
constexpr std::uint64_t kLeastEntryRate = 50'000;
constexpr std::int64_t kMostActive = 3;
// In ticks, so places in line move every two seconds.
constexpr std::uint64_t kLineCountdownEvery = 8;
constexpr std::uint64_t kFailEvery = 53;  // queue ids that fail half-way
constexpr std::uint64_t kUploadRate = 1'200'000;

// These ids must match the byte patterns Demo::start() gives the same share and rooms, or the
// lookups below find nothing.
const api::ShareId kDaveDocs = share_id(0xB0);
const api::RoomId kPhotos = room_id(0x0A);
const api::RoomId kMusic = room_id(0x0B);

// Removes the items that are due and hands them over in their order.
template <typename T>
std::vector<T> take_due(std::vector<T>& items, std::uint64_t tick) {
    // Items need not be sorted by due tick, since the whole list is split on each call; those
    // handed over keep the order they were added in, not the order of their due ticks. The list is
    // already replaced when the caller starts its loop, so each item is handled once, even if the
    // caller then drops it.
    std::vector<T> due;
    std::vector<T> rest;
    for (auto& it : items)
        (it.due <= tick ? due : rest).push_back(std::move(it));
    items = std::move(rest);
    return due;
}

}  // namespace

// The count goes up first, so the first call runs as tick 1. Dave's change comes before sh_tick()
// so that the download step of the same tick already sees it: an entry released at tick 180 can
// start at once.
void Demo::on_tick() {
    ++tick_;
    dave_away_and_back();
    sh_tick();
    ex_tick();
    dm_tick();
    relay_suggestions();
    transfers_tick();
    lines_tick();
    // Ticks are compared for equality, so this happens once, five seconds in.
    if (tick_ == 20) {
        const api::PeerKey k = key(person::newcomer);
        emit(api::Event::JoinRequest{.request = 1,
                                     .room = kMusic,
                                     .nick = "newcomer",
                                     .fingerprint = pt_proto::ids::fingerprint_string(k),
                                     .peer = k});
    }
}

void Demo::dave_away_and_back() {
    // Does nothing when the room is no longer there, so the share and queue changes around it do
    // not depend on the user still being in "photos".
    auto set_dave = [this](bool online) {
        api::RoomInfo* photos = room(kPhotos);
        if (photos == nullptr)
            return;
        const api::PeerKey dave = key(person::dave);
        for (auto& m : photos->members) {
            if (m.id == dave) {
                m.online = online;
                m.path = online ? api::kPathDirect : api::kPathNone;
                break;
            }
        }
        room_updated(*photos);
    };
    if (tick_ == 120) {
        // If the share is not listed, nothing changes and away stays empty, which in turn makes
        // the return at tick 180 a no-op.
        auto it = std::find_if(sh_.shares.begin(), sh_.shares.end(),
                               [](const api::ShareInfo& s) { return s.id == kDaveDocs; });
        if (it == sh_.shares.end())
            return;
        sh_.away = *it;
        sh_.shares.erase(it);
        // Finished entries keep their state. The rate is cleared here because sh_tick() sets it
        // for active entries only and would leave the old figure standing.
        for (auto& e : sh_.queue) {
            if (e.share == kDaveDocs && e.state.unfinished()) {
                set_queue_state(e, api::QueueState::WaitingPeer{});
                e.rate = 0;
            }
        }
        set_dave(false);
        emit(api::Event::ShareGone{.share = kDaveDocs});
        emit_queue();
    } else if (tick_ == 180) {
        if (!sh_.away)
            return;
        api::ShareInfo back = std::move(*sh_.away);
        sh_.away.reset();
        sh_.shares.push_back(back);
        // Only entries parked by the departure go back to Waiting; they then compete for free
        // slots in queue order like the others.
        for (auto& e : sh_.queue) {
            if (e.share == back.id && e.state.is<api::QueueState::WaitingPeer>())
                set_queue_state(e, api::QueueState::Waiting{});
        }
        set_dave(true);
        emit(api::Event::Share{.info = std::move(back)});
        emit_queue();
    }
}

void Demo::sh_tick() {
    // Share preparation: a job finishes within four ticks.
    for (auto& j : sh_.jobs)
        j.done = std::min(j.total, j.done + j.total / 4 + 1);
    // Sent before finished jobs are taken out, so the client sees done equal to total before the
    // share itself is announced.
    for (const auto& j : sh_.jobs)
        emit(api::Event::ShareProgress{.path = j.path, .done = j.done, .total = j.total});
    std::vector<Job> finished;
    std::vector<Job> rest;
    for (auto& j : sh_.jobs)
        (j.done >= j.total ? finished : rest).push_back(std::move(j));
    sh_.jobs = std::move(rest);
    for (auto& j : finished) {
        ++sh_.share_counter;
        api::ShareId id;
        // With 0xEE in the other fifteen bytes, an own share cannot collide with the friends' ids,
        // which repeat one byte from 0xA0 to 0xE0.
        id.fill(0xEE);
        id[0] = sh_.share_counter;
        const std::uint64_t size = j.total * 1'000;
        sh_.manifests[id] = {shares::row(0, {j.name}, size, false)};
        api::ShareInfo info{.id = id,
                            .room = j.room,
                            .from = me(),
                            .from_nick = "sam",
                            .name = j.name,
                            .total_size = size,
                            .count = static_cast<std::uint32_t>(j.total),
                            .mine = true};
        sh_.shares.push_back(info);
        emit(api::Event::Share{.info = std::move(info)});
    }

    // Downloads.
    const std::uint64_t budget = sh_.down_limit == 0 ? kDefaultDownRate : sh_.down_limit;
    // marked[i] belongs to queue[i], so entries must not be added, removed or moved until the
    // events at the end have been sent.
    std::vector<bool> marked(sh_.queue.size(), false);
    if (tick_ % kLineCountdownEvery == 0) {
        for (std::size_t i = 0; i < sh_.queue.size(); ++i) {
            auto& e = sh_.queue[i];
            if (!e.state.is<api::QueueState::Waiting>() || !e.line_place)
                continue;
            marked[i] = true;
            // Place 3 becomes 2, then 1, then none, so it takes three countdowns. An entry that
            // loses its place here can be started further down in the same tick.
            if (*e.line_place >= 2)
                --*e.line_place;
            else
                e.line_place.reset();
        }
    }
    auto active = [this] {
        return std::count_if(sh_.queue.begin(), sh_.queue.end(), [](const api::QueueEntry& e) {
            return e.state.is<api::QueueState::Active>();
        });
    };
    // Slots are filled from the front, so queue order decides who starts. Entries still holding a
    // place in line are passed over without using a slot.
    std::int64_t free_slots = std::max<std::int64_t>(0, kMostActive - active());
    for (std::size_t i = 0; i < sh_.queue.size() && free_slots > 0; ++i) {
        auto& e = sh_.queue[i];
        if (e.state.is<api::QueueState::Waiting>() && !e.line_place) {
            set_queue_state(e, api::QueueState::Active{});
            marked[i] = true;
            --free_slots;
        }
    }
    // Counted again because entries were just started; the minimum of 1 avoids dividing by zero.
    // Three active downloads on the default budget get 1,066,666 bytes per second each, or 266,666
    // per tick.
    const std::uint64_t n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(active()));
    const std::uint64_t rate = std::max(kLeastEntryRate, budget / n);
    bool ended = false;
    for (std::size_t i = 0; i < sh_.queue.size(); ++i) {
        auto& e = sh_.queue[i];
        if (!e.state.is<api::QueueState::Active>())
            continue;
        e.rate = rate;
        e.done = std::min(e.done + rate / 4, e.size);
        // The failure test comes first: a failing entry never completes.
        if (2 * e.done >= e.size && e.id % kFailEvery == 0) {
            set_queue_state(e, api::QueueState::Failed{
                                   .message = "the sender changed this file after sharing it"});
            e.rate = 0;
            ended = true;
        } else if (e.done >= e.size) {
            // Folders are flattened into one file name: "2025", "month-01", "day-01",
            // "IMG_0003.jpg" becomes "2025_month-01_day-01_IMG_0003.jpg". Joining comes first, so
            // safe_name() sees the whole name.
            std::string joined;
            for (std::size_t k = 0; k < e.path.size(); ++k) {
                if (k > 0)
                    joined += '_';
                joined += e.path[k];
            }
            // Only a name: nothing is written.
            std::filesystem::path saved = std::filesystem::path("demo-downloads") /
                                          shares::safe_name(e.share_name) /
                                          shares::safe_name(joined);
            set_queue_state(e, api::QueueState::Done{.path = std::move(saved)});
            e.rate = 0;
            ended = true;
        }
        marked[i] = true;
    }
    if (ended)
        renumber_queue();
    // An entry that started and finished within this tick gets one event from this loop, carrying
    // its final state. Sending comes after the renumbering so that the events show its outcome.
    for (std::size_t i = 0; i < sh_.queue.size(); ++i) {
        if (marked[i])
            emit(api::Event::QueueItem{.entry = sh_.queue[i]});
    }
}

void Demo::ex_tick() {
    // The ids are collected first, so that resending does not depend on the list of searches
    // staying unchanged during the loop. A search is due when it has never reported or when the
    // indexed count differs from its last report.
    std::vector<std::uint64_t> due;
    for (const auto& s : ex_.searches) {
        const auto [searched, total] = ex_indexed(s.room);
        (void)total;
        if (!s.reported || *s.reported != searched)
            due.push_back(s.id);
    }
    for (std::uint64_t id : due)
        ex_resend(id);
}

void Demo::dm_tick() {
    for (const auto& d : take_due(dm_.deliveries, tick_))
        delivery(d.peer, d.number, api::DeliveryState::Delivered{});
    for (auto& r : take_due(dm_.replies, tick_)) {
        // A sender who is no longer a known member loses the line for good, as take_due() has
        // already removed it. Skipped lines use up no message number, because the counter rises
        // only when the event is built.
        const auto m = member(r.peer);
        if (!m)
            continue;
        // A blocked sender's line is dropped for good, also after an unblock.
        if (std::find(dm_.blocked.begin(), dm_.blocked.end(), r.peer) != dm_.blocked.end())
            continue;
        emit(api::Event::DmLine{.peer = r.peer,
                                .nick = m->nick,
                                .tag = pt_proto::ids::peer_tag(r.peer),
                                .text = std::move(r.text),
                                .number = ++dm_.counter,
                                .time_ms = now_ms(),
                                .outgoing = false,
                                .kind = r.action ? api::ChatKind::Action : api::ChatKind::Message});
    }
}

void Demo::relay_suggestions() {
    auto saved = [this](const char* url) {
        return std::find(relay_.saved.begin(), relay_.saved.end(), url) != relay_.saved.end();
    };
    // The suggestion is made at 7.5 seconds and repeated at 8.5 unless the address has been saved
    // by then.
    if ((tick_ == 30 || tick_ == 34) && !saved(relay::kAlice))
        emit(api::Event::RelaySuggestion{.url = relay::kAlice, .source = "alice"});
    if (tick_ == 44 && !saved(relay::kDirServer))
        emit(api::Event::RelaySuggestion{
            .url = relay::kDirServer, .source = pt_proto::ids::peer_tag(key(person::dir_server))});
}

void Demo::transfers_tick() {
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
        auto& t = transfers_[i];
        // A connecting transfer only changes state on this tick; its first bytes move on the next
        // one.
        if (t.state.is<api::TransferState::Connecting>()) {
            t.state = api::TransferState::Active{};
            marked.push_back(i);
        } else if (t.state.is<api::TransferState::Active>()) {
            const bool upload = t.direction == api::Direction::Upload;
            // Downloads wander between 3,200,000 and 4,400,000 bytes per second in a cycle of
            // seven ticks, while uploads hold steady.
            t.rate = upload ? kUploadRate : 3'200'000 + 200'000 * (tick_ % 7);
            // Each tick moves five quarters of the shown rate, so transfers run five times faster
            // than displayed. The upload from start() gains 1,500,000 bytes a tick and covers its
            // remaining 34,000,000 in 23 ticks.
            t.done = std::min(t.done + 5 * (t.rate / 4), t.size);
            if (t.done >= t.size) {
                t.state = api::TransferState::Done{
                    .path = std::filesystem::path("demo-downloads") / t.name, .sent = upload};
                t.rate = 0;
            }
            marked.push_back(i);
        }
    }
    for (std::size_t i : marked)
        emit(api::Event::Transfer{.info = transfers_[i]});
}

void Demo::lines_tick() {
    // The room is not looked up: a line still comes after the user left.
    for (const auto& l : take_due(lines_, tick_))
        chat(l.room, l.person, "bob", l.text, api::ChatKind::Message);
}

}  // namespace plumtrove::demo
