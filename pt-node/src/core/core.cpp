#include "core/core.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "ids.hpp"

namespace pt_node::core {

namespace {

// The room states as Core.state holds them.
class StateMembership final : public Membership {
  public:
    explicit StateMembership(Locked<State>& state) : state_(state) {}

  private:
    void read(Reader reader) const override {
        state_.with([&](State& s) { reader(s.rooms); });
    }
    Locked<State>& state_;
};

}  // namespace

Core::Core(CoreParts parts)
    : clock(*parts.seams.clock),
      wall(std::move(parts.seams.wall)),
      env(std::move(parts.seams.env)),
      secret_key(std::move(parts.secret_key)),
      public_key(secret_key.public_key()),
      endpoint(std::move(parts.endpoint)),
      store(std::move(parts.store)),
      state(LockRank::state, "state", std::move(parts.state)),
      events(std::move(parts.events)),
      log(std::move(parts.log)),
      transfer_log(std::move(parts.transfer_log)),
      relays(std::move(parts.relays)),
      run(parts.run),
      offline(parts.offline),
      relay_only(parts.relay_only),
      executor(std::move(parts.executor)),
      conn(*parts.floors.conn),
      rooms(*parts.floors.rooms),
      shares(*parts.floors.shares),
      transfer(*parts.floors.transfer),
      dir(*parts.floors.dir),
      membership_(std::make_unique<StateMembership>(state)),
      floors_(std::move(parts.floors)) {
    auto [tx, rx] = pt_rt::watch(false);
    shutdown = std::move(tx);
    shutdown_keep_ = std::move(rx);
}

void Core::emit(api::Event event) {
    // A closed channel means the interface has gone: nothing to tell anyone.
    (void)events.send(std::move(event));
}

void Core::sys(std::optional<RoomId> room, std::uint8_t level, std::string text) {
    emit(api::Event::Notice{std::move(text), level, room});
}

bool Core::save() {
    std::lock_guard save_guard(save_lock);
    // After the shutdown's own final save, late requests leave state.json as
    // it is.
    if (stopping.load())
        return false;
    return write_state();
}

void Core::final_save_locked() {
    (void)write_state();
}

bool Core::write_state() {
    save_pending.store(false);
    store::Persist copy;
    std::vector<std::pair<RoomId, std::uint64_t>> marks;
    std::optional<std::vector<store::LeaveRec>> leaves;
    {
        auto st = state.lock();
        if (std::exchange(st->leaving_dirty, false)) {
            leaves = st->leaving;
            if (const auto& kept = st->kept_rooms)
                std::erase_if(*leaves, [&](const store::LeaveRec& l) {
                    return !kept->contains(RoomId{l.room});
                });
        }
        if (!st->rooms.empty()) {
            for (auto& rec : st->persist.rooms) {
                RoomId id{rec.id};
                auto it = st->rooms.find(id);
                if (it == st->rooms.end())
                    continue;  // not rebuilt: its saved log stays
                rec.objects.clear();
                for (const auto& obj : it->second.export_records())
                    rec.objects.push_back(store::encode_obj(obj));
            }
        }
        copy = st->persist;
        if (const auto& kept = st->kept_rooms) {
            std::erase_if(copy.rooms,
                          [&](const store::RoomRec& r) { return !kept->contains(RoomId{r.id}); });
            std::erase_if(copy.offers, [&](const store::OfferRec& o) {
                return !kept->contains(RoomId{o.room});
            });
        }
        for (auto& rec : copy.rooms) {
            auto it = st->chat_marks.find(RoomId{rec.id});
            if (it == st->chat_marks.end())
                continue;
            rec.my_seq = std::max(rec.my_seq, it->second.reserved);
            marks.emplace_back(it->first, it->second.reserved);
        }
    }
    // The leaves go first: a crash between the two writes then leaves the
    // room held with its leave kept, which start-up drops as a leave that
    // never happened, instead of a room gone whose owner is never told.
    pt_base::Status r = leaves ? store->save_leaves(*leaves) : pt_base::Status{};
    if (r)
        r = store->save_state(copy);
    if (!r) {
        if (leaves)
            state.lock()->leaving_dirty = true;
        // Still to be written: the state saver tries again until a write
        // goes through, so what was done while the disk was full reaches it
        // once there is room, without waiting for the next change.
        save_pending.store(true);
        save_notify.notify_one();
        if (!save_failing.exchange(true))
            sys(std::nullopt, api::kNoticeProblem, "could not save state: " + r.error().message());
        return false;
    }
    if (!marks.empty()) {
        auto st = state.lock();
        for (const auto& [id, reserved] : marks)
            if (auto it = st->chat_marks.find(id); it != st->chat_marks.end())
                it->second.saved = std::max(it->second.saved, reserved);
    }
    if (save_failing.exchange(false))
        sys(std::nullopt, api::kNoticeInfo, "state saved again: nothing was lost");
    return true;
}

void Core::flush_state() {
    if (save_pending.exchange(false))
        save();
}

void Core::request_save() {
    save_pending.store(true);
    save_notify.notify_one();
}

std::uint64_t Core::now_ms() const {
    return unix_ms(wall->now());
}

std::uint64_t Core::now_unix() const {
    return unix_secs(wall->now());
}

void emit_log_info(Core& core) {
    if (!core.log)
        return;
    core.emit(api::Event::LogInfo{core.log->dir(), core.log->current_file(), core.log->level()});
}

std::uint64_t unix_ms(pt_log::TimePoint t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::uint64_t unix_secs(pt_log::TimePoint t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace pt_node::core
