// The demo node: a simulated node that answers the client's commands on the
// node's own channel types, from a scripted world of made-up friends, rooms,
// shares, transfers and messages that moves on every 250 ms. No network, no
// data folder; the only file it makes is a private temporary log folder,
// removed again when the demo ends.
//
// `Demo` is the whole world and is synchronous: start(), on_tick() and
// command() each run to completion and put their events on the event
// channel. run.hpp drives it from a task; tests drive it directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/api_channels.hpp"
#include "demo/directory.hpp"
#include "demo/dm.hpp"
#include "demo/extra.hpp"
#include "demo/relay.hpp"
#include "demo/shares.hpp"
#include "node/program.hpp"

namespace pt_log {
class Clock;
}
namespace pt_rt {
class Clock;
}

namespace plumtrove::demo {

namespace api = pt_node::api;

// Person numbers. A person's key is never stored: key() derives it from the
// number, so every part of the demo names the same person the same way.
namespace person {
inline constexpr std::uint8_t sam = 1;  // the local user
inline constexpr std::uint8_t alice = 2;
inline constexpr std::uint8_t bob = 3;
inline constexpr std::uint8_t carol = 4;
inline constexpr std::uint8_t dave = 5;
inline constexpr std::uint8_t mallory = 6;
inline constexpr std::uint8_t eve = 7;
inline constexpr std::uint8_t bob2 = 8;  // the second "bob", another key
inline constexpr std::uint8_t yuki = 9;
inline constexpr std::uint8_t oscar = 10;
inline constexpr std::uint8_t newcomer = 11;
inline constexpr std::uint8_t dir_server = 12;   // the server set at start
inline constexpr std::uint8_t dir_server2 = 13;  // the server an accepted /server code gives
// The owners of the fake directory's thirteen rooms: 32 to 44.
inline constexpr std::uint8_t first_room_owner = 32;
}  // namespace person

// The public key of the Ed25519 secret key whose 32 bytes all equal the
// person number. The secret is wiped at once and never leaves this call.
api::PeerKey key(std::uint8_t person);

// A member row for a person; never an admin (callers set that flag).
api::PeerInfo peer(std::uint8_t person, std::string_view nick, bool verified, bool online,
                   std::uint8_t path, bool owner, bool me);

// Unix milliseconds of the wall clock; 0 before 1970.
std::uint64_t now_ms(const pt_log::Clock& wall);

// Where the demo takes time, the home folder and the temporary folder from.
struct Settings {
    // Steady time of the 250 ms tick (run.hpp); must outlive the demo task.
    // nullptr: pt_rt::steady_clock().
    pt_rt::Clock* clock = nullptr;
    // The wall clock of chat times, invite expiries and the history.
    // nullptr: pt_log::system_clock().
    std::shared_ptr<const pt_log::Clock> wall;
    // The home folder the share preview warns about; none: no warning for it.
    std::optional<std::filesystem::path> home;
    // Where the log folder is made; empty: the system's temporary folder.
    std::filesystem::path temp_dir;

    // The real clocks, the home folder from USERPROFILE or else HOME, and the
    // system's temporary folder.
    static Settings from_environment(const pt_node::Env& env);
};

// A room chat line the timeline speaks when its tick comes.
struct ScheduledLine {
    std::uint64_t due = 0;
    api::RoomId room;
    std::uint8_t person = 0;
    std::string text;
};

class Demo {
  public:
    Demo(api::EventTx events, Settings settings);
    // Removes the log folder before the event channel closes: a client that
    // sees the end finds the folder gone.
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Builds the world and sends the opening events. Call once, first.
    void start();
    // One 250 ms step of the script.
    void on_tick();
    // Answers one command. True only for Shutdown, after the log folder is
    // gone and Stopped was sent: the caller then ends the demo.
    bool command(api::Command c);

    // ---- helpers every part of the demo uses ----
    // Sends one event; a client that stopped reading is not an error.
    void emit(api::Event e);
    void sys(std::optional<api::RoomId> room, std::uint8_t level, std::string text);
    void chat(const api::RoomId& room, std::uint8_t person, std::string_view nick,
              std::string_view text, api::ChatKind kind);
    api::PeerKey me() const;
    // The first member with that key, rooms and members in list order.
    std::optional<api::PeerInfo> member(const api::PeerKey& k) const;
    std::uint64_t now_ms() const;
    api::ShareInfo share_info(const api::ShareId& id, std::uint8_t room_byte, std::uint8_t person,
                              std::string_view from_nick, std::string_view name,
                              const std::vector<api::ManifestRow>& rows) const;

    // ---- read access for tests ----
    std::uint64_t tick() const { return tick_; }
    const std::vector<api::RoomInfo>& rooms() const { return rooms_; }
    const ShareState& share_state() const { return sh_; }
    const ExtraState& extra_state() const { return ex_; }
    const DmDemoState& dm_state() const { return dm_; }

  private:
    // Command answers, one overload per alternative, beside the state they
    // change (rooms.cpp, share_cmds.cpp, extra.cpp, directory.cpp, dm.cpp,
    // relay.cpp; limits, snapshot and shutdown in demo.cpp). Demo::command
    // visits the variant, so an alternative without an answer does not
    // compile.
    void handle(api::Command::CreateRoom c);
    void handle(api::Command::JoinWithInvite c);
    void handle(api::Command::CreateInvite c);
    void handle(api::Command::LeaveRoom c);
    void handle(api::Command::RemoveMember c);
    void handle(api::Command::BanMember c);
    void handle(api::Command::UnbanMember c);
    void handle(api::Command::SetAdmin c);
    void handle(api::Command::TransferOwner c);
    void handle(api::Command::Say c);
    void handle(api::Command::Action c);
    void handle(api::Command::SetTopic c);
    void handle(api::Command::OfferFile c);
    void handle(api::Command::AcceptOffer c);
    void handle(api::Command::RejectOffer c);
    void handle(api::Command::PauseTransfer c);
    void handle(api::Command::CancelTransfer c);
    void handle(api::Command::AnswerJoin c);
    void handle(api::Command::MarkVerified c);
    void handle(api::Command::Whois c);
    void handle(api::Command::SetNick c);
    void handle(api::Command::SetDownloadDir c);
    void handle(api::Command::PreviewShare c);
    void handle(api::Command::CreateShare c);
    void handle(api::Command::Unshare c);
    void handle(api::Command::BrowseShare c);
    void handle(api::Command::PlanDownload c);
    void handle(api::Command::ConfirmDownload c);
    void handle(api::Command::QueueMove c);
    void handle(api::Command::QueuePause c);
    void handle(api::Command::QueueResume c);
    void handle(api::Command::QueueCancel c);
    void handle(api::Command::QueueRetry c);
    void handle(api::Command::QueueClearFinished c);
    void handle(api::Command::Search c);
    void handle(api::Command::CancelSearch c);
    void handle(api::Command::LoadTransferLog c);
    void handle(api::Command::ClearTransferLog c);
    void handle(api::Command::ExportTransferLog c);
    void handle(api::Command::SetLogLevel c);
    void handle(api::Command::WriteDiagnostics c);
    void handle(api::Command::SetLimits c);
    void handle(api::Command::SetServer c);
    void handle(api::Command::PublishRoom c);
    void handle(api::Command::UnpublishRoom c);
    void handle(api::Command::JoinByName c);
    void handle(api::Command::SendDm c);
    void handle(api::Command::Block c);
    void handle(api::Command::Unblock c);
    void handle(api::Command::SetRelays c);
    void handle(api::Command::SetRelayOnly c);
    void handle(api::Command::ForgetName c);
    void handle(api::Command::ListRooms c);
    void handle(api::Command::NetCheck c);
    void handle(api::Command::Snapshot c);
    void handle(api::Command::Shutdown c);

    // ---- pieces shared between answers and the timeline ----
    api::RoomInfo* room(const api::RoomId& id);
    // The user's own line in a room they are in, as the node echoes it.
    void echo(const api::RoomId& room, const std::string& text, api::ChatKind kind);
    void room_updated(const api::RoomInfo& r);
    void set_transfer_state(std::uint64_t id, api::TransferState s);
    // Every queue change of a command ends here: renumber, whole queue.
    void renumber_queue();
    void emit_queue();
    void emit_blocklist();
    void emit_relays();
    void dm_block(const api::PeerKey& k, bool block);
    void delivery(const api::PeerKey& peer, std::uint64_t number, api::DeliveryState status);
    void dir_status();
    void ex_log_info();
    void ex_resend(std::uint64_t search_id);
    std::pair<std::uint32_t, std::uint32_t> ex_indexed(const api::RoomId& room) const;

    // ---- the timeline's steps (timeline.cpp) ----
    void dave_away_and_back();
    void sh_tick();
    void ex_tick();
    void dm_tick();
    void relay_suggestions();
    void transfers_tick();
    void lines_tick();

    ShareState sh_;
    ExtraState ex_;
    DirDemoState dir_;
    DmDemoState dm_;
    RelayDemoState relay_;
    api::EventTx events_;
    std::vector<api::RoomInfo> rooms_;  // in the order they were joined or created
    std::vector<api::OfferInfo> offers_;
    std::vector<api::TransferInfo> transfers_;
    std::vector<ScheduledLine> lines_;
    std::uint64_t transfer_counter_ = 0;  // increased before each use: the first id is 1
    std::uint64_t tick_ = 0;              // ticks handled so far
    std::uint8_t room_counter_ = 0;       // gives fresh room ids; wraps, so ids repeat
    Settings settings_;
};

// The state a queue entry is shown with while it is active: the path kind
// follows it (direct or relay while Active, none otherwise).
void set_queue_state(api::QueueEntry& e, api::QueueState s);

}  // namespace plumtrove::demo
