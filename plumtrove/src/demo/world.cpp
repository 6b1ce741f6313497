// The world the demo starts with, and the events that announce it in the
// order a real node sends them after start-up.
#include <string>
#include <utility>
#include <vector>

#include "demo/demo.hpp"
#include "ids.hpp"

namespace plumtrove::demo {

namespace {

// Kept as std::string so that + with a literal compiles. Sent raw to a terminal, ESC "[31m" turns
// text red, and ESC "]0;" up to BEL sets the window title.
const std::string kEsc = "\x1b";
const std::string kBel = "\x07";
const std::string kRlo = "\u202E";

std::vector<api::ManifestRow> carol_pics() {
    using shares::row;
    const std::string zwj = "\u200D";
    // The first two rows repeat the paths and sizes of entries 3 and 4 in big_manifest(), though
    // under indexes 0 and 1. The sizes are literals here and must follow the formula there if the
    // files are to stay identical.
    std::vector<api::ManifestRow> rows{
        row(0, {"2025", "month-01", "day-01", "IMG_0003.jpg"}, 1'223'757, false),
        row(1, {"2025", "month-01", "day-01", "IMG_0004.jpg"}, 1'231'676, false),
        row(2,
            {"\U0001F389 Party 2025",
             "\U0001F468" + zwj + "\U0001F469" + zwj + "\U0001F467 Family photo.jpg"},
            2'345'678, false),
        row(3, {"videos", "holiday \u2708\uFE0F 2025.mp4"}, 300'000'000, false),
    };
    // Indexes carry on from the four rows above, giving 4 to 11. The fixed "0" in the name gives
    // two digits only while i is below ten.
    for (std::uint32_t i = 0; i < 8; ++i)
        rows.push_back(row(4 + i, {"scans", "receipt-0" + std::to_string(i) + ".pdf"},
                           90'000 + 1'000 * std::uint64_t{i}, false));
    return rows;
}

}  // namespace

// Fills the demo's state and announces it step by step. The order matters inside the method as
// well: shares need their file lists stored first, and the queued replies rely on the same tick
// count that on_tick() advances.
void Demo::start() {
    using api::ChatKind;
    using api::Event;
    const api::PeerKey self = me();

    // 1. Who the user is.
    emit(Event::Identity{.id = self,
                         .nick = "sam",
                         .fingerprint = pt_proto::ids::fingerprint_string(self),
                         .download_dir = "demo-downloads"});

    // 2. Two rooms.
    const std::string mallory_nick = kEsc + "[31mmallory" + kEsc + "[0m";
    // Two members are called "bob" with different keys, so a nick does not identify a member.
    api::RoomInfo photos{
        .id = room_id(0x0A),
        .name = "photos",
        .topic = "Family photos 2026 - please add captions",
        .owner = key(person::alice),
        .members =
            {
                peer(person::sam, "sam", true, true, api::kPathDirect, false, true),
                peer(person::alice, "alice", true, true, api::kPathDirect, true, false),
                peer(person::bob, "bob", true, true, api::kPathDirect, false, false),
                peer(person::carol, "carol", false, true, api::kPathRelay, false, false),
                peer(person::dave, "dave", false, true, api::kPathDirect, false, false),
                peer(person::mallory, mallory_nick, false, true, api::kPathDirect, false, false),
                peer(person::eve, kRlo + "eve", false, true, api::kPathRelay, false, false),
                peer(person::bob2, "bob", false, true, api::kPathDirect, false, false),
            },
        .banned = {},
    };
    // Position 2 is the first bob. Adding a member ahead of him would hand the admin flag to
    // someone else.
    photos.members[2].admin = true;
    api::RoomInfo music{
        .id = room_id(0x0B),
        .name = "music",
        .topic = "",
        .owner = self,
        .members =
            {
                peer(person::sam, "sam", true, true, api::kPathDirect, true, true),
                peer(person::bob, "bob", true, true, api::kPathDirect, false, false),
                peer(person::yuki, "ゆき\U0001F338", true, true, api::kPathDirect, false, false),
                peer(person::oscar, "oscar", true, false, api::kPathNone, false, false),
            },
        .banned = {},
    };
    rooms_ = {std::move(photos), std::move(music)};
    emit(Event::RoomJoined{.info = rooms_[0]});
    emit(Event::RoomJoined{.info = rooms_[1]});

    // 3. A few chat lines in "photos", hostile text included.
    const api::RoomId photos_id = room_id(0x0A);
    const std::string mallory_chat = kEsc + "[31mmallory";
    chat(photos_id, person::alice, "alice", "morning everyone! I put the beach pictures in a zip.",
         ChatKind::Message);
    chat(photos_id, person::bob, "bob", "anyone got the beach pics, sam?", ChatKind::Message);
    chat(photos_id, person::bob, "bob", "waves", ChatKind::Action);
    // Shown raw, this would set the window title, clear the screen and display "gpj.exe" reversed,
    // as "exe.jpg".
    chat(photos_id, person::mallory, mallory_chat,
         kEsc + "]0;pwned" + kBel + kEsc + "[2J click here " + kRlo + "gpj.exe", ChatKind::Message);
    chat(photos_id, person::carol, "carol", "sam, welcome back - the relay is a bit slow today",
         ChatKind::Message);

    // 4. Three offers.
    auto offer = [&](std::uint8_t id, std::uint8_t from, std::string nick, std::string name,
                     std::uint64_t size, std::uint8_t root) {
        // The id and root start empty and are filled with one repeated byte below. The offer is
        // stored before it is moved into the event; the other way round, offers_ would keep an
        // emptied copy.
        api::OfferInfo o{.id = {},
                         .room = photos_id,
                         .from = key(from),
                         .from_nick = std::move(nick),
                         .name = std::move(name),
                         .size = size,
                         .root = {},
                         .mine = false};
        o.id.fill(id);
        o.root.fill(root);
        offers_.push_back(o);
        emit(Event::Offer{.info = std::move(o)});
    };
    offer(0xA1, person::alice, "alice", "beach.zip", 50'540'000, 0x01);
    offer(0xB2, person::mallory, mallory_chat, kRlo + "gpj.exe", 3'100'000, 0x02);
    offer(0xC3, person::carol, "carol",
          "holiday-2026-full-resolution-video-with-a-very-long-name.mkv", 2'040'000'000, 0x03);

    // 5. An upload to carol, under way.
    api::TransferInfo t{.id = ++transfer_counter_,
                        .offer = {},
                        .peer = key(person::carol),
                        .peer_nick = "carol",
                        .name = "notes.pdf",
                        .size = 40'000'000,
                        .done = 6'000'000,
                        .rate = 1'200'000,
                        .state = api::TransferState::Active{},
                        .direction = api::Direction::Upload,
                        .path_kind = api::kPathRelay};
    // Differs from the three offer ids above, so this upload points to none of the announced
    // offers.
    t.offer.fill(0xD4);
    transfers_.push_back(t);
    emit(Event::Transfer{.info = std::move(t)});

    // 6. The friends' file lists.
    std::vector<api::ManifestRow> dave_docs = shares::small_manifest("docs", 8, 400'000);
    // Index 8 follows the eight generated rows. Name and size equal those of entry 3 in
    // "holiday-photos", but here the file sits at the top level.
    dave_docs.push_back(shares::row(8, {"IMG_0003.jpg"}, 1'223'757, false));
    // The lists must be stored before the shares are built, because step 8 dereferences the result
    // of rows() without a null check.
    sh_.manifests[share_id(0xA0)] = shares::big_manifest();
    sh_.manifests[share_id(0xB0)] = std::move(dave_docs);
    sh_.manifests[share_id(0xC0)] = shares::small_manifest("tracks", 5, 4'500'000);
    // Three rows of 1,000, 32,337 and 63,674 bytes, whose folder name carries an escape sequence.
    sh_.manifests[share_id(0xD0)] = shares::small_manifest(kEsc + "[31mfree", 3, 1'000);
    sh_.manifests[share_id(0xE0)] = carol_pics();

    // 7. No limits.
    emit(Event::Limits{.up_bps = 0, .down_bps = 0});

    // 8. Five shares.
    struct ShareRow {
        // Repeated into all sixteen bytes by share_id(); it must be one of the ids given a file
        // list above.
        std::uint8_t id;
        std::string name;
        std::uint8_t room;
        std::uint8_t owner;
        std::string nick;
    };
    // The order here becomes the order of sh_.shares and of the events. "dave-docs" keeps its
    // place only until tick 120, and on its return is appended at the end.
    const ShareRow share_rows[] = {
        {0xA0, "holiday-photos", 0x0A, person::alice, "alice"},
        {0xB0, "dave-docs", 0x0A, person::dave, "dave"},
        {0xC0, "demo-tracks", 0x0B, person::bob, "bob"},
        {0xD0, kRlo + "free-stuff", 0x0A, person::mallory, mallory_chat},
        {0xE0, "carol-pics", 0x0A, person::carol, "carol"},
    };
    for (const auto& s : share_rows) {
        const api::ShareId id = share_id(s.id);
        // The total and count can follow the stored rows, since the list itself is passed in.
        api::ShareInfo info = share_info(id, s.room, s.owner, s.nick, s.name, *sh_.rows(id));
        sh_.shares.push_back(info);
        emit(Event::Share{.info = std::move(info)});
    }

    // 9. The empty queue.
    emit_queue();

    // 10. Logging: a private folder with a fake log file.
    ex_.level = "info";
    // The level and the folder are both set before ex_log_info() is called, so it runs with the
    // final values.
    ex_.log = LogFolder::create(settings_.temp_dir, extra::demo_log_lines());
    ex_log_info();

    // 11. The directory.
    dir_status();

    // 12. What to try.
    sys(std::nullopt, api::kNoticeInfo,
        "Demo mode: everything here is fake. Try /files (Space ticks, Enter downloads), /queue, "
        "/limit down 2MB, /share, /packs, /whois bob, /theme nord, /list, /join family.");

    // 13. mallory is blocked from the start.
    dm_.blocked.push_back(key(person::mallory));
    emit_blocklist();

    // 14. Private messages that arrive later.
    dm_.replies = {
        {6, key(person::alice),
         "psst - the surprise party for carol is on Saturday. Don't tell anyone in #photos "
         "\U0001F389",
         false},
        {10, key(person::mallory),
         kEsc + "[31mFREE" + kEsc + "[0m gift card, click " + kRlo + "gpj.exe", false},
        {14, key(person::yuki),
         "こんにちは! thanks for the photos \U0001F338 which album was the beach one?", false},
        {24, key(person::bob2),
         "hi sam, I'm the OTHER bob (the one with the blue scarf) \U0001F9E3", false},
        {25, key(person::bob2), "waves from the back row", true},
    };

    // 15. More to try.
    sys(std::nullopt, api::kNoticeInfo,
        "Private messages: /msg bob hi (there are two bobs), /query ゆき\U0001F338, /msg oscar hi "
        "(he is offline), /ignore.");

    // 16, 17. Relay settings.
    emit_relays();
    // Both values are sent, because the saved choice and the one in force are held separately and
    // can differ.
    emit(Event::RelayOnly{.saved = relay_.only_saved, .active = relay_.only_active});
}

}  // namespace plumtrove::demo
