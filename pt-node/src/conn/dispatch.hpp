// One-way frames: admission (the stranger rule, frames parked while a join
// through their sender runs) and dispatch by kind through the routes table
// (conn/routes.hpp). Each kind's handler, registered by the floor that
// serves it, decodes and checks the frame once, in a fixed order (decode,
// record kind, signature, limits, signer, membership, duplicates); the
// operations it reaches take checked, typed values. A frame that fails is
// reported as one audit line and one notice, never answered, and never
// closes its connection.
#pragma once

#include <atomic>
#include <cstdint>

#include <string>

#include "conn/routes.hpp"
#include "core/core.hpp"

namespace pt_node::conn {

enum class Admission {
    parked,      // kept for replay after the join through its sender (or dropped at 256)
    dispatched,  // handed to dispatch_uni
    ignored,     // a stranger's first Hello on this connection
    refused,     // a stranger's frame: counted by conn::refuse
};

// Admission of a frame read from a one-way stream of `conn` from `sender`.
// `stranger_hello` is the connection's flag that lets one stranger Hello
// pass (silently).
Admission admit_uni(core::Core& core, const pt_net::Connection& conn, const core::PeerKey& sender,
                    std::uint16_t kind, const core::Bytes& body, std::atomic<bool>& stranger_hello);

// Routes one notification frame by kind to its registered handler and
// reports a failure (reject). Runs on the caller's task without waiting on
// the network; takes and releases each lock it needs. Unrouted kinds are
// ignored silently. Also used for frames that did not come on a stream (the
// join's offer list, replays).
void dispatch_uni(core::Core& core, const core::PeerKey& sender, std::uint16_t kind,
                  const core::Bytes& body);

// Reports a frame of `kind` from `sender` that failed its checks: the audit
// line "message rejected" and the notice "ignored a bad message from {nick}:
// {error}". For handlers whose checks finish later, on a task of their own.
void reject(core::Core& core, const core::PeerKey& sender, std::uint16_t kind,
            const std::string& error);

// After a join through `owner` succeeded (its ApprovalGuard dropped): unless
// another join through the owner is pending, dispatches the owner's parked
// frames in arrival order; other senders' frames stay.
void replay_held(core::Core& core, const core::PeerKey& owner);
// Once the room a join through `owner` asked for is stored (its guard still
// held): dispatches the owner's parked Hello frames, in arrival order, so
// the room is first shown with the owner's name; its other frames stay.
void replay_held_hellos(core::Core& core, const core::PeerKey& owner);
// Whether a Hello frame of `owner` is parked.
bool holds_hello(core::Core& core, const core::PeerKey& owner);
// After a failed join: unless another join through the owner is pending,
// drops the owner's parked frames.
void discard_held(core::Core& core, const core::PeerKey& owner);

}  // namespace pt_node::conn
