// Core's snapshot, defined here since it shows the state of every floor
// below the executor.
#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "dir_client/transport.hpp"
#include "ids.hpp"
#include "rooms/dm_ops.hpp"
#include "rooms/room_ops.hpp"
#include "shares/records.hpp"
#include "transfer/offers.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/table.hpp"

namespace pt_node::core {

using namespace conn;
using namespace rooms;

void Core::snapshot() {
    // Identity.
    std::string nick = state.with([](State& s) { return s.persist.nick; });
    emit(api::Event::Identity{public_key, std::move(nick),
                              pt_proto::ids::fingerprint_string(public_key), download_dir()});
    // RoomJoined for every held room, in the order of the saved records.
    for (const auto& id : state.with([](State& s) {
             std::vector<RoomId> ids;
             for (const auto& r : s.persist.rooms)
                 ids.push_back(RoomId{r.id});
             return ids;
         }))
        emit_room_joined(*this, id);
    // Offer for every saved offer.
    for (const auto& rec : state.with([](State& s) { return s.persist.offers; }))
        emit(api::Event::Offer{transfer::offer_info(*this, rec)});
    // Transfer for every shown (not silent) transfer row.
    transfer::emit_transfer_rows(*this);
    // Share for every share record.
    for (const auto& rec : shares::all_records(*this))
        emit(api::Event::Share{shares::share_info(*this, rec)});
    // Queue.
    transfer::queue::emit_queue(*this);
    // Limits.
    auto [up, down] = state.with([](State& s) {
        return std::pair{s.persist.up_limit_bps, s.persist.down_limit_bps};
    });
    emit(api::Event::Limits{up, down});
    // DirStatus.
    dir_client::dir_status(*this);
    // Blocklist.
    rooms::dm::emit_blocklist(*this);
    // Relays and RelayOnly.
    emit_relays(*this);
    emit_relay_only(*this);
    // LogInfo.
    emit_log_info(*this);
}

}  // namespace pt_node::core
