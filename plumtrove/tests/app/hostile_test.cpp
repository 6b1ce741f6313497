// Every text a peer (or the node on a peer's behalf) puts into an event,
// hostile in every way we know: after each event the App holds and shows
// only display-safe text within its caps.

#include <functional>

#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using Ev = api::Event;
using Events = std::vector<api::Event>;

// Builds n clusters of three bytes and two code points each, so 10,000 of them come to 30,000
// bytes. A cap that counts clusters, one that counts code points and one that counts bytes would
// each cut this text at a different place.
std::string clusters(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += "e\xcc\x81";  // e and a combining acute: one cluster
    return out;
}

struct Hostile {
    const char* name;
    std::string text;
};

const std::vector<Hostile>& hostile_values() {
    // Some literals are split in two because a hex escape swallows each hex digit that follows:
    // \x9b2 would be read as one escape. The NUL value passes its length, 3, since building a
    // string from the bare literal would stop after "a".
    static const std::vector<Hostile> values = {
        {"clear screen", "a\x1b[2Jb"},
        {"window title", "a\x1b]2;pwned\x07z"},
        {"C1 CSI",
         "a\xc2\x9b"
         "2Jb"},
        {"right-to-left override",
         "a\xe2\x80\xae"
         "gnp.exe"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b"},
        {"zero-width space",
         "a\xe2\x80\x8b"
         "b"},
        {"NUL", std::string("a\0b", 3)},
        {"invalid UTF-8",
         "a\xff\xfe\xc0\x80"
         "b"},
        {"10,000 clusters", clusters(10000)},
    };
    return values;
}

// Each call gives the same two members, so an update sent with an extra member or ban and then
// sent again with a plain room(1, "r") reads as that entry going away.
api::RoomInfo room(std::uint8_t id, const std::string& name) {
    return room_info(id, name, {member(1, "bob"), member(2, "carol")}, 0);
}

api::OfferInfo offer(std::string nick, std::string name) {
    // Id 9 is the one transfer_of() refers to, which ties the transfers of this table to this
    // offer.
    return {.id = {9},
            .room = room_of(1),
            .from = key_of(1),
            .from_nick = nick,
            .name = name,
            .size = 10};
}

api::TransferInfo transfer_of(std::string nick, std::string name, api::TransferState state) {
    // The transfer id is fixed at 5, so several of these events in a row describe one transfer
    // passing through its states, not several transfers.
    api::TransferInfo t = transfer(5, api::Direction::Download, std::move(state));
    t.offer = {9};
    t.peer_nick = std::move(nick);
    t.name = std::move(name);
    return t;
}

api::Event dm(std::string nick, std::string tag, std::string text, bool outgoing = false) {
    return Ev::DmLine{key_of(1), nick, tag, text, 1, 0, outgoing, api::ChatKind::Message};
}

// One way each peer text reaches the App: the events that carry the
// hostile value h.
struct Field {
    const char* name;
    // Builds a new list on each call. The test moves the events into the App, so a stored list
    // could not be used for a second value.
    std::function<Events(const std::string&)> events;
};

const std::vector<Field>& fields() {
    using S = const std::string&;
    static const std::vector<Field> list = {
        {"own nick and fingerprint",
         [](S h) {
             return Events{Ev::Identity{key_of(0), h, h, "/tmp"}};
         }},
        {"room name",
         [](S h) {
             // The second name is the value twice over, so the update brings a changed and longer
             // name and is not a repeat of the first event.
             return Events{Ev::RoomJoined{room(3, h)}, Ev::RoomUpdated{room(3, h + h)}};
         }},
        {"topic",
         [](S h) {
             auto r = room(1, "r");
             r.topic = h;
             return Events{Ev::RoomUpdated{r}};
         }},
        {"member nick and tag",
         [](S h) {
             auto r = room(1, "r");
             r.members.push_back(member(7, h));
             r.members.back().tag = h;
             // Room 1 without member 7. The third event takes the hostile member out again, so
             // whatever the App says about the departure must come from the nick and tag it stored
             // earlier.
             auto gone = room(1, "r");
             return Events{Ev::RoomUpdated{r},
                           Ev::RoomJoined{room_info(4, "x", {r.members.back()})},
                           Ev::RoomUpdated{gone}};
         }},
        {"ban entry",
         [](S h) {
             auto r = room(1, "r");
             r.banned.push_back({key_of(8), h, h, true});
             // The ban is set and then lifted, which covers both the entry's arrival and its
             // removal.
             return Events{Ev::RoomUpdated{r}, Ev::RoomUpdated{room(1, "r")}};
         }},
        {"chat text, nick and tag",
         [](S h) {
             // The first line is hostile only in its text. The other two also carry the value as
             // nick and tag, and use the Action and Topic kinds so that each kind of line meets
             // it.
             return Events{
                 Ev::Chat{room_of(1), key_of(1), "bob", "t1", h, api::ChatKind::Message, 0},
                 Ev::Chat{room_of(1), key_of(9), h, h, h, api::ChatKind::Action, 0},
                 Ev::Chat{room_of(1), key_of(9), h, h, h, api::ChatKind::Topic, 0}};
         }},
        {"private text, nick and tag",
         [](S h) {
             // Lines in both directions come first, then a failure with a hostile reason for the
             // same peer. The last failure names key_of(6), from whom this list has no private
             // line, so it arrives without a conversation to belong to.
             return Events{dm(h, h, h), dm(h, h, h, true),
                           Ev::DmDelivery{key_of(1), 1, api::DeliveryState::Failed{h}},
                           Ev::DmDelivery{key_of(6), 1, api::DeliveryState::Failed{h}}};
         }},
        {"offer nick and file name",
         [](S h) {
             auto own = offer(h, h);
             // A second id keeps the own offer apart from the peer's offer 9; with the same id it
             // could count as an update of it.
             own.id = {10};
             own.mine = true;
             return Events{Ev::Offer{offer(h, h)}, Ev::Offer{own}};
         }},
        {"transfer nick, name, failure and saved path",
         [](S h) {
             // One transfer goes from Active through Paused and Failed to Done. The last two
             // states carry the value themselves, as failure reason and as saved path.
             return Events{Ev::Transfer{transfer_of(h, h, api::TransferState::Active{})},
                           Ev::Transfer{transfer_of(h, h, api::TransferState::Paused{})},
                           Ev::Transfer{transfer_of(h, h, api::TransferState::Failed{h})},
                           Ev::Transfer{transfer_of(h, h, api::TransferState::Done{h, false})}};
         }},
        {"join request nick and fingerprint",
         [](S h) {
             return Events{Ev::JoinRequest{4, room_of(1), h, h, key_of(5)},
                           Ev::JoinRequestClosed{4, room_of(1)}};
         }},
        {"invite code",
         [](S h) {
             return Events{Ev::InviteReady{h, room_of(1), 0}};
         }},
        {"key change nick",
         [](S h) {
             return Events{Ev::KeyChanged{key_of(1), h}};
         }},
        {"block-list nick",
         [](S h) {
             // The empty list comes first, so the second event changes the list by adding the
             // hostile entry.
             return Events{Ev::Blocklist{{}}, Ev::Blocklist{{api::BlockedInfo{key_of(1), h}}}};
         }},
        {"peer details",
         [](S h) {
             return Events{Ev::PeerDetails{key_of(1), h, h, {h, h}, false, 2}};
         }},
        {"notice text",
         [](S h) {
             // The value is sent alone and then behind ordinary words, addressed to room 1, so
             // hostile text in the middle of a notice is covered as well.
             return Events{Ev::Notice{h, 2, std::nullopt},
                           Ev::Notice{"Exported " + h, 3, room_of(1)}};
         }},
        {"relay list and suggestion",
         [](S h) {
             // The list shrinks from two entries to one. The last suggestion has a well-formed
             // address, so the other text is still tested if a bad address makes the App drop a
             // suggestion as a whole.
             return Events{Ev::Relays{{h, h}, false}, Ev::Relays{{h}, false},
                           Ev::RelaySuggestion{h, h},
                           Ev::RelaySuggestion{"https://relay.example.org", h}};
         }},
        {"directory status and listing",
         [](S h) {
             // The second entry begins with a plain "ok", so its other texts are tested even if a
             // hostile first field were enough to reject an entry.
             std::vector<api::DirEntry> rooms{{h, h, h, key_of(1)}, {"ok", h, h, key_of(2)}};
             return Events{Ev::DirStatus{h, {{room_of(1), h, true}}}, Ev::DirStatus{"x", {}},
                           Ev::DirRooms{h, rooms, true}};
         }},
        {"network check lists",
         [](S h) {
             api::NetCheckReport r;
             r.relays = {h};
             r.custom_relays = {h};
             r.addrs = {h, h};
             r.peers = {{h, h, key_of(1), 1, 5}};
             return Events{Ev::NetCheck{r}};
         }},
    };
    return list;
}

TEST(Hostile, EveryPeerTextOfEveryEventIsShownSafely) {
    // Each field meets each value in an App of its own: 18 fields and 9 values make 162 runs, and
    // no run sees text left by another.
    for (const Field& f : fields()) {
        for (const Hostile& v : hostile_values()) {
            SCOPED_TRACE(std::string(f.name) + ": " + v.name);
            AppHarness h;
            // Plain starting state: the updates, chat lines and notices for room 1 need a room
            // that the App already knows.
            h.events({Ev::Identity{key_of(0), "me", "fp", "/tmp"}, Ev::RoomJoined{room(1, "r")}});
            // The flow moves the view around: into the room, and a private
            // window for the hostile private lines to land beside.
            h->switch_to(1);
            // The loop keeps the returned vector alive and the reference is not const, so each
            // event can be moved out of it. The check runs after each event, since a later event
            // may replace a bad text before a single check at the end could see it.
            for (api::Event& e : f.events(v.text)) {
                h->handle_event(std::move(e));
                expect_display_safe(*h);
                // Asks for failures of any kind, because a non-fatal one would not stop the test
                // by itself. The return leaves both outer loops too, so the remaining fields and
                // values are not run.
                if (::testing::Test::HasFailure())
                    return;  // one value's report is enough
            }
            // Every window's title as the terminal would get it.
            for (std::size_t w = 0; w < h->buffers.size(); ++w) {
                // The title depends on the current window, so each window has to become current
                // before its title is refreshed. The check after the loop then covers what these
                // refreshes left in the App.
                h->switch_to(w);
                h->refresh_title();
            }
            expect_display_safe(*h);
        }
    }
}

}  // namespace
}  // namespace plumtrove::test
