// Every command the client can send gets the answer its kind calls for, on a
// fresh demo: a command left without an answer shows up here.
#include <gtest/gtest.h>

#include "demo_fixture.hpp"

namespace plumtrove::demo {
namespace {

using namespace test;
using C = api::Command;

// One line of the command table. The test sends before, discards those events, then sends cmd and
// compares the answer with kinds.
struct Row {
    std::vector<api::Command> before;
    api::Command cmd;
    // Event names in the order they must arrive, joined by single spaces as the fixture's kinds()
    // builds them. An empty string means the command must send no event at all, as for CreateShare
    // and CancelSearch.
    const char* kinds;
};

// Each row runs alone, so a row that needs earlier state, such as a ban to lift or a queued
// download to move, must set it up through its own before list.
TEST(DemoContract, EveryCommandIsAnswered) {
    // This world receives no commands. It lends its temporary folder to the rows and must outlive
    // the loop, because the folder and f.txt are used while other worlds run.
    World paths;
    paths.tmp.write("f.txt", "hello");
    const auto file = paths.tmp.path() / "f.txt";
    const api::RoomId photos = room_id(0x0A), music = room_id(0x0B);
    api::OfferId beach;
    beach.fill(0xA1);
    const auto alice = key(person::alice), bob = key(person::bob);
    // Serves both as the row under test for ConfirmDownload and as the preparation for the queue
    // rows, which need an item to act on.
    const auto queued = C::ConfirmDownload{share_id(0xA0), {0, 1}};

    // The order is fixed: row i must hold the command whose index() is i. A new command needs its
    // row at the matching place, not at the end by habit.
    const Row rows[] = {
        {{}, C::CreateRoom{"new"}, "RoomJoined"},
        {{}, C::JoinWithInvite{"pt1:abcdefgh"}, "RoomJoined"},
        {{}, C::CreateInvite{music, 3600}, "InviteReady"},
        {{}, C::LeaveRoom{music}, "RoomLeft"},
        {{}, C::RemoveMember{photos, key(person::carol)}, "RoomUpdated Notice"},
        {{}, C::BanMember{music, bob}, "RoomUpdated Notice"},
        {{C::BanMember{music, bob}}, C::UnbanMember{music, bob}, "RoomUpdated Notice"},
        {{}, C::SetAdmin{music, bob, true}, "RoomUpdated Notice"},
        {{C::SetAdmin{music, bob, true}}, C::TransferOwner{music, bob}, "RoomUpdated Notice"},
        {{}, C::Say{photos, "hi"}, "Chat"},
        {{}, C::Action{photos, "waves"}, "Chat"},
        {{}, C::SetTopic{photos, "new topic"}, "RoomUpdated"},
        {{}, C::OfferFile{photos, file}, "Offer"},
        {{}, C::AcceptOffer{beach}, "Transfer"},
        {{}, C::RejectOffer{beach}, "Notice"},
        {{}, C::PauseTransfer{1}, "Transfer"},
        {{}, C::CancelTransfer{1}, "Transfer"},
        {{}, C::AnswerJoin{1, true}, "RoomUpdated Notice"},
        {{}, C::MarkVerified{key(person::carol)}, "RoomUpdated RoomUpdated"},
        {{}, C::Whois{bob}, "PeerDetails"},
        {{}, C::SetNick{"samuel"}, "RoomUpdated RoomUpdated Notice"},
        {{}, C::SetDownloadDir{"/tmp/x"}, "Notice"},
        {{}, C::PreviewShare{paths.tmp.path(), false}, "SharePreview"},
        {{}, C::CreateShare{music, paths.tmp.path(), false}, ""},
        {{}, C::Unshare{share_id(0xA0)}, "ShareGone"},
        {{}, C::BrowseShare{share_id(0xA0)}, "ManifestRows"},
        {{}, C::PlanDownload{share_id(0xA0), {0, 1}}, "DownloadPlan"},
        {{}, queued, "Queue"},
        {{queued}, C::QueueMove{2, true}, "Queue"},
        {{queued}, C::QueuePause{std::nullopt}, "Queue"},
        {{queued, C::QueuePause{1}}, C::QueueResume{1}, "Queue"},
        {{queued}, C::QueueCancel{1}, "Queue"},
        {{queued, C::QueueCancel{1}}, C::QueueRetry{1}, "Queue"},
        {{}, C::QueueClearFinished{}, "Queue"},
        {{}, C::Search{1, photos, "jpg", 200}, "SearchResults"},
        {{C::Search{1, photos, "jpg", 200}}, C::CancelSearch{1}, ""},
        {{}, C::LoadTransferLog{50}, "TransferLog"},
        {{}, C::ClearTransferLog{}, "TransferLog"},
        {{}, C::ExportTransferLog{paths.tmp.path() / "h.csv"}, "Notice"},
        {{}, C::SetLogLevel{"debug"}, "LogInfo"},
        {{}, C::WriteDiagnostics{paths.tmp.path() / "d.txt"}, "Notice"},
        {{}, C::SetLimits{1000, 2000}, "Limits"},
        {{}, C::SetServer{"pts1:abcdefghij"}, "DirStatus Notice"},
        {{}, C::PublishRoom{music, "my-music", true}, "DirStatus Notice"},
        {{C::PublishRoom{music, "my-music", true}}, C::UnpublishRoom{music}, "DirStatus Notice"},
        {{}, C::JoinByName{"family"}, "Notice Notice Notice RoomJoined"},
        {{}, C::SendDm{alice, "hi", api::ChatKind::Message}, "DmLine DmDelivery"},
        {{}, C::Block{bob}, "Notice Blocklist"},
        {{}, C::Unblock{key(person::mallory)}, "Notice Blocklist"},
        {{}, C::SetRelays{{"https://relay.example"}}, "Relays Notice"},
        {{}, C::SetRelayOnly{true}, "RelayOnly Notice"},
        {{}, C::ForgetName{"family"}, "Notice"},
        {{}, C::ListRooms{""}, "DirRooms"},
        {{}, C::NetCheck{}, "NetCheck"},
        {{}, C::Snapshot{}, "Blocklist Relays RelayOnly RoomJoined RoomJoined"},
        {{}, C::Shutdown{}, "Stopped"},
    };
    // Together with the index check in the loop this rules out a forgotten or doubled command: the
    // count must match, and no two rows can share an index.
    static_assert(std::size(rows) == api::kCommandCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Stops at the first misplaced row, since one missing line shifts every row after it and
        // would bury the cause.
        ASSERT_EQ(r.cmd.index(), i) << "rows must follow the command numbers";
        // The constructor starts the demo and drains its opening events, so they don't mix with
        // the answer.
        World w;
        for (const auto& b : r.before)
            w.send(b);
        // Calls the demo directly because World::send drops the return value, which is checked
        // below.
        const bool last = w.demo->command(r.cmd);
        const auto ev = w.drain();
        EXPECT_EQ(kinds(ev), r.kinds) << api::name_of(r.cmd) << "\n" << dump(ev);
        // command() returns true for Shutdown and false for the rest.
        EXPECT_EQ(last, r.cmd.is<C::Shutdown>()) << api::name_of(r.cmd);
    }
}

}  // namespace
}  // namespace plumtrove::demo
