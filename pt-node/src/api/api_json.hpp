// A one-line JSON form of every Command and Event, for tests and test
// programs: printing what a test recorded, and driving a node from a script
// (the node-connections harness reads commands and writes events this way).
// Never a file format or a wire format.
//
// Form: an object with one member named after the variant whose value holds
// the payload's fields in declaration order:
//   {"Say":{"room":"00112233445566778899aabbccddeeff","text":"hi"}}
//   {"Shutdown":{}}
// Keys, room ids, share and offer ids and hashes are lower-case hex; paths
// and texts are strings; ChatKind and Direction are their variant names;
// optional fields are null when absent; the state types (QueueState,
// TransferState, DeliveryState) use the same one-member form as Command.
//
// Reading is strict: every field that is not optional must be present, and
// an unknown field, a repeated key or a value of the wrong form is refused
// with a sentence naming where ("Say.room: ...").
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "error.hpp"

namespace pt_node::api {

// One line, no spaces. Texts that are not valid UTF-8 are printed with
// U+FFFD in place of the bad bytes (and then do not parse back to the same
// value).
std::string to_json(const Command& c);
std::string to_json(const Event& e);

pt_base::Result<Command> command_from_json(std::string_view text);
pt_base::Result<Event> event_from_json(std::string_view text);

// GoogleTest prints values through these.
void PrintTo(const Command& c, std::ostream* os);
void PrintTo(const Event& e, std::ostream* os);

}  // namespace pt_node::api
