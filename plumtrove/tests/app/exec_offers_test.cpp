// Single-file offers and transfers through typed lines: /packs, /get,
// /reject, /pause, /resume, /retry, /cancel and /send.

#include <cerrno>
#include <fstream>

#include "app/offline_shares.hpp"
#include "app_testing.hpp"
#include "temp_dir.hpp"

namespace plumtrove::test {
namespace {

using app::NoticeLevel;
using Cmd = api::Command;
using QS = api::QueueState;
using TS = api::TransferState;

// The ids made here start with byte 0xAB and differ only in the second byte, as id{} zeroes the
// rest. In hex, offer_id(2) begins ab02 and goes on with zeros, which the id-prefix lookups below
// rely on.
api::OfferId offer_id(std::uint8_t n) {
    api::OfferId id{};
    id[0] = 0xAB;
    id[1] = n;
    return id;
}

// The number doubles as the second id byte, so pack(12) and offer_transfer(2, 12, ...) mean the
// same offer. The cast keeps eight bits, so numbers must stay below 256 to give distinct ids. The
// sender is key 2, the bob whom the fixture puts in both rooms.
app::Pack pack(std::uint32_t number, std::uint8_t room = 1, std::string name = "") {
    app::Pack p;
    p.number = number;
    p.offer.id = offer_id(static_cast<std::uint8_t>(number));
    p.offer.room = room_of(room);
    p.offer.from = key_of(2);
    p.offer.from_nick = "bob";
    p.offer.name = name.empty() ? "f" + std::to_string(number) + ".txt" : name;
    p.offer.size = 2048;
    return p;
}

// The transfer's own id and the offer it belongs to are separate numbers; only the offer id ties
// it to a pack. The name follows the transfer id, so id 7 gives t7.bin, which the /cancel table
// quotes.
api::TransferInfo offer_transfer(std::uint64_t id, std::uint8_t offer, TS state,
                                 api::Direction dir = api::Direction::Download) {
    api::TransferInfo t = transfer(id, dir, std::move(state));
    t.offer = offer_id(offer);
    t.name = "t" + std::to_string(id) + ".bin";
    return t;
}

struct Outcome {
    std::vector<Cmd> sent;
    std::string line;
};

// Braced initialisers run left to right after the submit, so h->current is read last and the line
// comes from whatever window the command ended in. When a command writes nothing there, the line
// is an older one.
Outcome run(AppHarness& h, std::string_view typed) {
    h->submit(typed);
    return {h.sent(), h.last_text(h->current)};
}

class ExecOffers : public ::testing::Test {
  protected:
    void SetUp() override {
        h.set_me();
        room = h.add_room(1, "one", {member(2, "bob")});
        h.add_room(2, "two", {member(2, "bob")});
        h->switch_to(room);
    }
    AppHarness h;
    std::size_t room = 0;
};

TEST(OfflineShares, FilesWord) {
    EXPECT_EQ(offline_shares::files_word(0), "0 files");
    EXPECT_EQ(offline_shares::files_word(1), "1 file");
    EXPECT_EQ(offline_shares::files_word(2), "2 files");
}

TEST(AppHex, LowerCaseDigits) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(app::hex(bytes), "00ab7f");
    EXPECT_EQ(app::hex({}), "");
}

TEST_F(ExecOffers, GetAndRejectFindTheirPack) {
    std::deque<app::Pack> packs = {pack(1), pack(2), pack(3, 2)};
    packs[1].offer.id[2] = 1;  // ab0201.. and ab0200.. share "ab02"
    // Pack 3 moves from ab03.. to ab0200.., so it now shares ab02 with pack 2, whose third byte is
    // 01.
    packs[2].offer.id[1] = 2;
    h->offers = app::Offers(std::move(packs));
    // Packs 1 and 2 belong to this room and pack 3 to the other, so the count is two although the
    // list that follows shows all three.
    Outcome o = run(h, "/get");
    EXPECT_TRUE(o.sent.empty());
    auto texts = h.texts(room);
    // The count, the word, then the whole list.
    EXPECT_EQ(texts[texts.size() - 5],
              "2 offers are waiting - specify one with /get <n> (see /packs).");
    EXPECT_EQ(texts.back(), "  #3   f3.txt                      2.0 KiB  from bob  [new]");

    h->switch_to(0);
    EXPECT_EQ(run(h, "/reject 2").sent,
              (std::vector<Cmd>{Cmd::RejectOffer{h->offers.packs()[1].offer.id}}));
    // The refused pack stays in the list and is only flagged, leaving pack 1 as the one open offer
    // here for the bare /get that follows.
    EXPECT_TRUE(h->offers.packs()[1].declined);
    h->switch_to(room);
    // A declined pack is never picked by a bare /get, but still by number.
    o = run(h, "/get");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::AcceptOffer{offer_id(1)}}));
    EXPECT_EQ(o.line, "Asking bob for \"f1.txt\"...");
    EXPECT_EQ(run(h, "/get 2").sent,
              (std::vector<Cmd>{Cmd::AcceptOffer{h->offers.packs()[1].offer.id}}));

    // ab02 begins the ids of packs 2 and 3, so the lookup refuses to choose; one more byte,
    // ab0201, leaves only pack 2, which is found even though it is declined.
    EXPECT_EQ(run(h, "/get ab02").line,
              "That id matches more than one file. Use the number from /packs.");
    EXPECT_EQ(run(h, "/get ab0201").sent,
              (std::vector<Cmd>{Cmd::AcceptOffer{h->offers.packs()[1].offer.id}}));
    EXPECT_EQ(run(h, "/get 9").line, "No such file offer. Type /packs to see what is available.");

    // An active transfer is not asked for again; a paused one is resumed by a
    // bare /get but never picked by a bare /reject.
    h->offers = app::Offers({pack(1)});
    // The transfer carries offer 1, so /get looks past the pack to its transfer: Active blocks a
    // second request, while Paused lets the same AcceptOffer go out as the resume.
    h->transfers[4] = offer_transfer(4, 1, TS::Active{});
    EXPECT_EQ(run(h, "/get 1").line, "That file is already being downloaded. See /transfers.");
    h->transfers[4].state = TS::Paused{};
    EXPECT_EQ(run(h, "/get").sent, (std::vector<Cmd>{Cmd::AcceptOffer{offer_id(1)}}));
    EXPECT_EQ(run(h, "/reject").line, "No pending file offers here. Type /packs to see offers.");
}

TEST_F(ExecOffers, PacksLines) {
    h->offers = app::Offers({pack(1, 1, std::string(30, 'n')), pack(12, 1, "a.txt")});
    // Both transfers belong to offer 12. Id 2 is the higher, so its Paused hides the earlier
    // Failed and the line ends in [paused].
    h->transfers[1] = offer_transfer(1, 12, TS::Failed{"x"});
    h->transfers[2] = offer_transfer(2, 12, TS::Paused{});
    run(h, "/packs");
    const auto texts = h.texts(room);
    EXPECT_EQ(texts[texts.size() - 3], "Files offered to you (take one with /get <n>):");
    EXPECT_EQ(texts[texts.size() - 2],
              "  #1   " + std::string(23, 'n') + "~    2.0 KiB  from bob  [new]");
    EXPECT_EQ(texts.back(), "  #12  a.txt                       2.0 KiB  from bob  [paused]")
        << "the newest transfer decides";
}

TEST_F(ExecOffers, PauseResumeRetry) {
    // Only an upload running: it is paused, with the downloads sentence.
    h->transfers[3] = offer_transfer(3, 1, TS::Active{}, api::Direction::Upload);
    Outcome o = run(h, "/pause");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::PauseTransfer{3}}));
    EXPECT_EQ(o.line, "Paused all active downloads. Use /resume to continue.");
    h->transfers[3].state = TS::Paused{};
    EXPECT_EQ(run(h, "/resume 3").line, "Transfer 3 is not a paused download.");
    EXPECT_EQ(run(h, "/resume").line, "No paused downloads to resume.");

    // A number that is both a queue item and a transfer: the queue item.
    h->panels->queue.update(3, queue_entry(3, QS::Active{}));
    o = run(h, "/pause 3");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::QueuePause{3}}));
    EXPECT_EQ(o.line, "Paused queue item #3. Use /resume 3 to continue.");
    EXPECT_EQ(run(h, "/pause 8").line, "There is no transfer 8. See /transfers.");

    h->panels->queue.update(4, queue_entry(4, QS::Failed{"x"}));
    h->transfers[5] = offer_transfer(5, 2, TS::Failed{"y"});
    o = run(h, "/retry");
    // Queue items go first and have their own retry command; a failed transfer is retried by
    // accepting its offer again, so the offer id is sent and not transfer id 5.
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::QueueRetry{4}, Cmd::AcceptOffer{offer_id(2)}}));
    EXPECT_EQ(o.line, "Retrying 2 failed downloads.");
    // Item 4 still counts as failed after the first /retry, because sending the command does not
    // change the panel's state; without transfer 5 the sentence turns singular.
    h->transfers.erase(5);
    EXPECT_EQ(run(h, "/retry").line, "Retrying 1 failed download.");
    EXPECT_EQ(run(h, "/retry 3").line, "Queue item #3 has not failed.");
}

// Queue item ids and transfer ids are counted apart; /cancel must not throw
// away a live queue item's partial file when the user meant the transfer.
TEST_F(ExecOffers, CancelBetweenQueueItemAndTransfer) {
    // An empty optional leaves that side out, and both sides use id 7. With both present, the
    // transfer wins only when the item alone is finished: Done against Paused sends
    // CancelTransfer. Two finished ones go to the queue item, and two live ones send nothing and
    // ask the user to choose. An empty line means that nothing was written.
    const struct {
        const char* name;
        std::optional<QS> item;
        std::optional<TS> transfer;
        std::vector<Cmd> sent;
        std::string line;
    } cases[] = {
        {"only a queue item",
         QS::Waiting{},
         std::nullopt,
         {Cmd::QueueCancel{7}},
         "Cancelled queue item #7."},
        {"only a transfer", std::nullopt, TS::Active{}, {Cmd::CancelTransfer{7}}, ""},
        {"neither", std::nullopt, std::nullopt, {}, "There is no transfer 7. See /transfers."},
        {"live item, finished transfer",
         QS::Failed{"x"},
         TS::Done{},
         {Cmd::QueueCancel{7}},
         "Cancelled queue item #7."},
        {"finished item, live transfer", QS::Done{}, TS::Paused{}, {Cmd::CancelTransfer{7}}, ""},
        {"both finished",
         QS::Cancelled{},
         TS::Cancelled{},
         {Cmd::QueueCancel{7}},
         "Cancelled queue item #7."},
        {"both live",
         QS::Active{},
         TS::Active{},
         {},
         "7 is both a download-queue item (\"song.mp3\") and a single-file transfer (\"t7.bin\"), "
         "so nothing was cancelled. Cancel the queue item in /queue (select it, press d); then "
         "/cancel 7 cancels the transfer."},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h.set_me();
        if (c.item) {
            auto e = queue_entry(7, *c.item);
            e.path = {"music", "song.mp3"};
            h->panels->queue.update(7, std::move(e));
        }
        if (c.transfer)
            h->transfers[7] = offer_transfer(7, 1, *c.transfer);
        // last_text would hand back an older line if /cancel wrote none, so the line count is
        // taken first and compared afterwards.
        const std::size_t before = h->buffers[0].lines.size();
        h->submit("/cancel 7");
        EXPECT_EQ(h.sent(), c.sent) << c.name;
        EXPECT_EQ(h->buffers[0].lines.size() > before ? h.last_text(0) : "", c.line) << c.name;
        if (c.name == std::string("both live")) {
            EXPECT_EQ(h->buffers[0].lines.back().kind.as<app::LineKind::Notice>()->level,
                      NoticeLevel::Warn);
        }
    }
}

TEST_F(ExecOffers, SendOffersFilesAndSharesFolders) {
    TempDir dir;
    const auto file = dir.path() / "notes.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so /send finds all 5 bytes.
    std::ofstream(file) << "hello";
    ScopedEnv home("HOME", dir.path().c_str());

    Outcome o = run(h, "/send ~/notes.txt");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::OfferFile{room_of(1), file}}));
    EXPECT_EQ(o.line, "Offering \"notes.txt\" (5 B) to the room...");

    o = run(h, "/send " + dir.path().string());
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::PreviewShare{dir.path(), false}}));
    EXPECT_EQ(h->panels->previews.room(), room_of(1));
    EXPECT_TRUE(h->panels->previews.waiting().empty());
    EXPECT_EQ(h->panels->previews.awaited(), std::pair(room_of(1), dir.path()));

    o = run(h, "/send /dev/null");
    EXPECT_EQ(o.line, "Only regular files and folders can be sent: /dev/null");
    // The escape byte is dropped from the echoed path while the printable [2J stays behind as
    // ordinary text.
    o = run(h, "/send " + (dir.path() / "gone\x1b[2J").string());
    EXPECT_EQ(o.line, "I can't find that file: " + (dir.path() / "gone[2J").string());
    EXPECT_TRUE(o.sent.empty());

    // Root reads everything, so the refusal is played through the seam.
    for (int err : {EACCES, EPERM}) {
        // err is captured by value because the function stays in stat_fn after this pass of the
        // loop has ended. Both error numbers must give the same sentence.
        h->stat_fn = [err](const std::filesystem::path&) -> std::expected<app::PathStat, int> {
            return std::unexpected(err);
        };
        EXPECT_EQ(run(h, "/send secret.txt").line, "Permission denied reading: secret.txt");
    }

    // stat_fn still refuses every path here, so getting the room message shows that the window is
    // checked before a path error is reported. The room at index 1 is shown as Alt-2.
    h->switch_to(0);
    EXPECT_EQ(run(h, "/send x").line,
              "This window is not a room. Switch to #one (Alt-2), or start one with /create "
              "<name> or /join <invite>.");
}

}  // namespace
}  // namespace plumtrove::test
