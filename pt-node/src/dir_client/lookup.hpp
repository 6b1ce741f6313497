// The joiner's side of directory names: looking a name up, checking what the
// server returned, remembering each name's owner per server (pins) so that a
// changed owner is noticed, forgetting a pinned owner, and listing the
// server's listed rooms. None of these take Core.dir.lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dir_client/transport.hpp"
#include "store/persist.hpp"
#include "ticket.hpp"

namespace pt_node::dir_client {

inline constexpr std::size_t kMaxPins = 500;
inline constexpr std::size_t kMaxListed = 50;
inline constexpr std::size_t kListLabelLimit = 120;

// Opens a record the server returned, at the wall clock's time. Errors:
// open_record's text; "the server returned a released name" (issued ==
// expires); "the server answered with a different room than the one you
// asked for - ignoring it" when `asked` is given and its name key differs
// (two names that name_key both refuses count as equal).
pt_base::Result<pt_proto::dir::RoomRecord> open_for(Core& core,
                                                    const pt_proto::sign::Signed& record,
                                                    std::optional<std::string_view> asked);

// What a look-up's record does to the pins.
enum class PinCheck {
    confirmed,  // same owner, seq not smaller: the pin moved to the end with the new seq
    added,      // first visit: appended, the oldest dropped past kMaxPins
    replay,     // same owner, smaller seq: unchanged
    changed,    // another owner: unchanged
};
PinCheck check_pin(std::vector<store::PinRec>& pins, const store::PinRec& seen);

// The invite a join by name uses: the record's room, its owner as the peer
// to ask, the knock value as the secret, its expiry and hints.
pt_proto::ticket::Ticket invite_of(const pt_proto::dir::RoomRecord& record);

// Command::JoinByName: "name", "#name", "name@" or "name@pts1:...". Errors:
// "after the @ I expected a server code (pts1:...)"; name_problem's;
// server_ticket's; dir_call's; the refusal text; kUnexpected; open_for's;
// "that is your own room"; "the server sent an older record than one I
// already saw (replay) - refusing"; "the room's owner key changed - refusing
// to join" (after a level-3 warning; the pin is kept).
Co<pt_base::Status> cmd_join_name(std::shared_ptr<Core> core, std::string target);
// Command::ForgetName: removes every pin of the name's key on every server;
// a level-0 notice says whether there was one. Error: name_problem's.
Co<pt_base::Status> cmd_forget_name(std::shared_ptr<Core> core, std::string name);
// Command::ListRooms: the first page of listed rooms whose names start with
// `prefix`, as Event::DirRooms (at most 50, one per name key).
Co<pt_base::Status> cmd_list_directory(std::shared_ptr<Core> core, std::string prefix);

}  // namespace pt_node::dir_client
