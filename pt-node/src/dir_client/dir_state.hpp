// The directory client's own state (Core.dir): its endpoint, built at most
// once per run; the lock held for the whole run of the refresh, publish and
// unpublish; the refresh task's wake-up, which lower floors set off only by
// announcing PublishedChanged (core/announce.hpp).
// Only the floor's own files include this header (the builder of the
// floors' state aside; checked by Layers.NodeFloors).
#pragma once

#include "endpoint.hpp"
#include "mutex.hpp"
#include "notify.hpp"
#include "once_cell.hpp"

namespace pt_node::dir_client {

struct State {
    pt_rt::OnceCell<pt_net::Endpoint> endpoint;
    pt_rt::AsyncMutex lock;
    pt_rt::Notify notify;
};

}  // namespace pt_node::dir_client
