// Server codes ("pts1:..."): a directory server's node key and address
// hints, printed by the server at start-up and given to nodes by users.
// Same text form as invite codes, with its own prefix and phrases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compact.hpp"
#include "peer_key.hpp"

namespace pt_proto::dir {

inline constexpr std::size_t kMaxServerHints = 4;
inline constexpr std::size_t kMaxServerHintBytes = 128;

struct ServerTicket {
    PeerKey server{};
    std::vector<std::string> hints{};  // written in the order given

    // The canonical code text (lower case, no white space). TooLarge "server
    // ticket hints" above 4 hints or for a hint over 128 bytes or holding a
    // control character; TooLarge "server ticket" for a text over 1,024
    // characters (no valid ticket reaches it).
    ProtoResult<std::string> encode() const;
    // Errors, in order: TooLarge "server ticket"; Invalid "not a server code
    // (pts1:...)", "server code is not valid", "server code too short",
    // "server code has a typo (checksum)", "unsupported server code
    // version"; Decode; TooLarge "server ticket hints".
    static ProtoResult<ServerTicket> decode(std::string_view text);

    bool operator==(const ServerTicket&) const = default;
};

void put(Writer& w, const ServerTicket& t);
void get(Reader& r, ServerTicket& t);

}  // namespace pt_proto::dir
