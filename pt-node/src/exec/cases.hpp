// The executor's cases, one overload per Command alternative, grouped by the
// file that defines them. exec.cpp visits the command and awaits the one
// overload that fits; a returned error becomes the problem notice there, so
// a case reports its own failure only by returning it.
//
// A case holds its Core handle and its own payload across every wait and no
// synchronous lock. Work that blocks on the disk goes to the blocking pool,
// except the saves of the cases the command loop runs itself (SetNick,
// SetDownloadDir, SetLogLevel, SetLimits, SetRelays, SetRelayOnly), whose
// saves are their only waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "error.hpp"
#include "ticket.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::exec {

using core::Core;
using Outcome = boost::asio::awaitable<pt_base::Status>;
using CorePtr = std::shared_ptr<Core>;
namespace cmd = api::cmd;

// ---- rooms, chat, moderation, offers, contacts (rooms.cpp) ----

// The invite in `code` when it may be tried at `now_unix`: one that expired
// at most 600 s ago still is (the grace saturates at the largest u64).
// Errors: "that invite doesn't look right: {}" (the decoding error's text),
// "that invite has expired — ask for a new one", followed for one that ran
// out less than two days ago by how long ago, as a clock set wrong on
// either side may be the cause.
inline constexpr std::uint64_t kInviteClockHintSecs = 2 * 86'400;
pt_base::Result<pt_proto::ticket::Ticket> check_invite(std::string_view code,
                                                       std::uint64_t now_unix);

Outcome run(CorePtr core, cmd::CreateRoom c);
Outcome run(CorePtr core, cmd::JoinWithInvite c);
Outcome run(CorePtr core, cmd::CreateInvite c);
Outcome run(CorePtr core, cmd::LeaveRoom c);
Outcome run(CorePtr core, cmd::RemoveMember c);
Outcome run(CorePtr core, cmd::BanMember c);
Outcome run(CorePtr core, cmd::UnbanMember c);
Outcome run(CorePtr core, cmd::SetAdmin c);
Outcome run(CorePtr core, cmd::TransferOwner c);
Outcome run(CorePtr core, cmd::Say c);
Outcome run(CorePtr core, cmd::Action c);
Outcome run(CorePtr core, cmd::SetTopic c);
Outcome run(CorePtr core, cmd::OfferFile c);
Outcome run(CorePtr core, cmd::AcceptOffer c);
Outcome run(CorePtr core, cmd::RejectOffer c);
Outcome run(CorePtr core, cmd::PauseTransfer c);
Outcome run(CorePtr core, cmd::CancelTransfer c);
Outcome run(CorePtr core, cmd::AnswerJoin c);
Outcome run(CorePtr core, cmd::MarkVerified c);
Outcome run(CorePtr core, cmd::Whois c);
Outcome run(CorePtr core, cmd::Block c);
Outcome run(CorePtr core, cmd::Unblock c);
Outcome run(CorePtr core, cmd::NetCheck c);
Outcome run(CorePtr core, cmd::Snapshot c);

// ---- the node's own settings (settings.cpp) ----

Outcome run(CorePtr core, cmd::SetNick c);
Outcome run(CorePtr core, cmd::SetDownloadDir c);
Outcome run(CorePtr core, cmd::SetLogLevel c);
Outcome run(CorePtr core, cmd::SetLimits c);
Outcome run(CorePtr core, cmd::SetRelays c);
Outcome run(CorePtr core, cmd::SetRelayOnly c);

// ---- shares, downloads, the queue, search, history, diagnostics (shares.cpp) ----

Outcome run(CorePtr core, cmd::PreviewShare c);
Outcome run(CorePtr core, cmd::CreateShare c);
Outcome run(CorePtr core, cmd::Unshare c);
Outcome run(CorePtr core, cmd::BrowseShare c);
Outcome run(CorePtr core, cmd::PlanDownload c);
Outcome run(CorePtr core, cmd::ConfirmDownload c);
Outcome run(CorePtr core, cmd::QueueMove c);
Outcome run(CorePtr core, cmd::QueuePause c);
Outcome run(CorePtr core, cmd::QueueResume c);
Outcome run(CorePtr core, cmd::QueueCancel c);
Outcome run(CorePtr core, cmd::QueueRetry c);
Outcome run(CorePtr core, cmd::QueueClearFinished c);
Outcome run(CorePtr core, cmd::Search c);
Outcome run(CorePtr core, cmd::CancelSearch c);
Outcome run(CorePtr core, cmd::LoadTransferLog c);
Outcome run(CorePtr core, cmd::ClearTransferLog c);
Outcome run(CorePtr core, cmd::ExportTransferLog c);
Outcome run(CorePtr core, cmd::WriteDiagnostics c);

// ---- the directory (directory.cpp) ----

Outcome run(CorePtr core, cmd::PublishRoom c);
Outcome run(CorePtr core, cmd::UnpublishRoom c);
Outcome run(CorePtr core, cmd::JoinByName c);
Outcome run(CorePtr core, cmd::ForgetName c);
Outcome run(CorePtr core, cmd::ListRooms c);

// ---- the command loop's own (exec.cpp): nothing here ----

Outcome run(CorePtr core, cmd::SetServer c);
Outcome run(CorePtr core, cmd::SendDm c);
Outcome run(CorePtr core, cmd::Shutdown c);

}  // namespace pt_node::exec
