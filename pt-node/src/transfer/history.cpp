/*
 * Turns a TransferNote into history records with matching log lines, and hands stored records back
 * to the interface. The start and end functions both fill their record through base_rec, append it
 * to core.transfer_log and then log the event. No state links the two calls, so the caller passes
 * the same note to both for the lines to match by id. emit_transfer_log reads that same log and
 * sends its rows as one event.
 */
#include "transfer/history.hpp"

#include "codec.hpp"
#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "log.hpp"
#include "names.hpp"
#include "rooms/rooms.hpp"

namespace pt_node::transfer {

namespace {

constexpr std::string_view kTarget = "pt_node::transfer";
// A failure's words kept in the history file.
constexpr std::size_t kDetailClusters = 300;

std::string dir_word(const TransferNote& note) {
    return note.download ? "down" : "up";
}

}  // namespace

obs::translog::Rec base_rec(core::Core& core, const std::string& kind, const TransferNote& note) {
    using pt_proto::names::display_safe;
    obs::translog::Rec r;
    r.t = kind;
    r.run = core.run;
    r.id = note.id;
    r.ts_ms = core.now_ms();
    r.dir = dir_word(note);
    r.peer = note.peer.hex();
    r.nick = display_safe(core.nick_of(note.peer), pt_proto::names::kShownNickClusters);
    r.name = display_safe(note.name, pt_proto::names::kShownComponentClusters);
    r.size = note.size;
    r.room = core.state.with([&](core::State& s) {
        for (const auto& rec : s.persist.rooms)
            if (rec.id == note.room.bytes)
                return display_safe(rec.name, rooms::kMaxRoomNameClusters);
        // Must be a std::string like the other return: a lambda deduces one type for all its
        // returns.
        return std::string();
    });
    // Eight bytes give 16 hex digits: a short mark of the content, not the whole root.
    r.root16 = pt_base::hex_encode(std::span(note.root).first(8));
    return r;
}

void tlog_start(core::Core& core, const TransferNote& note) {
    core.transfer_log->append(base_rec(core, "start", note));
    PT_INFO(kTarget, "transfer started", {"transfer", note.id}, {"dir", dir_word(note)},
            {"peer", conn::to_net_key(note.peer).short_str()}, {"size", note.size});
}

void tlog_end(core::Core& core, const TransferNote& note, std::uint64_t bytes, float secs,
              const std::string& result, const std::string& detail,
              const std::optional<std::string>& saved_path) {
    auto r = base_rec(core, "end", note);
    r.bytes = bytes;
    r.secs = secs;
    r.result = result;
    r.detail = pt_proto::names::display_safe(detail, kDetailClusters);
    // Stored as given, unlike the cleaned detail above; empty when the caller passes no path.
    r.path = saved_path;
    core.transfer_log->append(r);
    const std::string peer = conn::to_net_key(note.peer).short_str();
    if (result == "done" || result == "paused" || result == "cancelled")
        PT_INFO(kTarget, "transfer ended", {"transfer", note.id}, {"dir", dir_word(note)},
                {"peer", peer}, {"result", result}, {"bytes", bytes}, {"secs", secs});
    else
        PT_WARN(kTarget, "transfer ended", {"transfer", note.id}, {"dir", dir_word(note)},
                {"peer", peer}, {"result", result}, {"bytes", bytes}, {"secs", secs});
}

void emit_transfer_log(core::Core& core, std::uint32_t limit) {
    auto recent = core.transfer_log->recent(limit);
    api::Event::TransferLog ev;
    ev.total = recent.total;
    // A record for which to_entry gives nothing is skipped, so the event can carry fewer rows than
    // were read.
    for (const auto& rec : recent.records)
        if (auto row = rec.to_entry())
            ev.rows.push_back(std::move(*row));
    core.emit(std::move(ev));
}

}  // namespace pt_node::transfer
