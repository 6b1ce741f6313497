// Tab completion on the input line.

#include "app/peer_names.hpp"
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using pt_tui::Key;
using pt_tui::KeyCode;

// The candidates a fresh Tab on the typed line offers (the first shown).
std::vector<std::string> candidates(AppHarness& h, std::string_view typed) {
    // Loads the line, asks for one completion and reads the outcome from whichever place it
    // landed: the open candidate list, or the text itself when a single match was put in. For
    // "/kick " turned into "/kick bob" the tail after the typed part is "bob". An unchanged line
    // means no candidates.
    h->input.load(typed);
    h->complete(false);
    const auto& c = h->input.completion();
    if (c)
        return c->cands;
    // A single candidate is put in at once.
    if (h->input.text() != typed)
        return {h->input.text().substr(typed.size())};
    return {};
}

std::size_t club(AppHarness& h, bool i_own) {
    h.set_me();
    const std::size_t w =
        h.add_room(1, "club", {member(1, "olga"), member(2, "ada"), member(3, "bob")});
    for (api::PeerInfo& m : h->rooms[room_of(1)].members) {
        m.owner = i_own ? m.me : m.id == key_of(1);
        m.admin = m.id == key_of(2) || (m.me && !i_own);
    }
    h->switch_to(w);
    return w;
}

TEST(Completion, CyclesForwardAndBack) {
    AppHarness h;
    h.set_me();
    h->switch_to(h.add_room(1, "r", {member(2, "alice"), member(3, "alan")}));
    h.type("al");
    h.key(Key{KeyCode::Tab});
    EXPECT_EQ(h->input.text(), "alice: ");
    h.key(Key{KeyCode::Tab});
    // Candidates come in member order, not by alphabet, and the cycle wraps at both ends: Tab
    // leads from alan to alice, and BackTab from alice to alan.
    EXPECT_EQ(h->input.text(), "alan: ");
    h.key(Key{KeyCode::Tab});
    EXPECT_EQ(h->input.text(), "alice: ");
    h.key(Key{KeyCode::BackTab});
    EXPECT_EQ(h->input.text(), "alan: ");

    // One candidate is put in whole; the next Tab starts afresh.
    h->input.load("/netc");
    h.key(Key{KeyCode::Tab});
    EXPECT_EQ(h->input.text(), "/netcheck ");
    EXPECT_FALSE(h->input.completing());
}

TEST(Completion, PeopleByCommand) {
    AppHarness admin;
    club(admin, false);
    EXPECT_EQ(candidates(admin, "/kick "), std::vector<std::string>{"bob"})
        << "neither the owner nor other admins";
    EXPECT_EQ(candidates(admin, "/unadmin "), std::vector<std::string>{"ada"});
    EXPECT_EQ(candidates(admin, "/ban "), std::vector<std::string>{"bob"});
    EXPECT_EQ(candidates(admin, "/owner "), std::vector<std::string>{"ada"});

    AppHarness owner;
    club(owner, true);
    EXPECT_EQ(candidates(owner, "/kick "), (std::vector<std::string>{"olga", "ada", "bob"}));
    EXPECT_EQ(candidates(owner, "/admin "), (std::vector<std::string>{"olga", "bob"}));
    owner->rooms[room_of(1)].banned = {api::BannedInfo{key_of(7), "carl", "", false},
                                       api::BannedInfo{key_of(8), "dora", "d1", true}};
    // Carl has an empty third field and a false flag and stands by name alone; dora's "d1" follows
    // her name after a #.
    EXPECT_EQ(candidates(owner, "/unban "), (std::vector<std::string>{"carl", "dora#d1"}));

    // Window 0 is not the room, so /kick has nobody to offer, while /msg still finds the people of
    // the club.
    owner->switch_to(0);
    EXPECT_TRUE(candidates(owner, "/kick ").empty());
    EXPECT_EQ(candidates(owner, "/msg "), (std::vector<std::string>{"olga", "ada", "bob"}));
}

TEST(Completion, TransferIdsOnce) {
    AppHarness h;
    h->panels->queue.update(3, queue_entry(3, api::QueueState::Failed{"x"}));
    h->panels->queue.update(4, queue_entry(4, api::QueueState::Done{}));
    h->panels->queue.update(5, queue_entry(5, api::QueueState::Cancelled{}));
    // Id 3 is a failed queue entry and an active transfer at once, yet must be offered a single
    // time. The ids that are done or cancelled (4, 5, 7) are left out, and the paused upload 6
    // stays.
    h->transfers[3] = transfer(3, api::Direction::Download, api::TransferState::Active{});
    h->transfers[6] = transfer(6, api::Direction::Upload, api::TransferState::Paused{});
    h->transfers[7] = transfer(7, api::Direction::Download, api::TransferState::Done{});
    EXPECT_EQ(candidates(h, "/cancel "), (std::vector<std::string>{"3", "6"}));
}

TEST(Completion, NoEmojiInAsciiMode) {
    AppHarness ascii({.ascii = true});
    EXPECT_TRUE(candidates(ascii, ":wav").empty());
    AppHarness h;
    EXPECT_FALSE(candidates(h, ":wav").empty());
}

// Names from hostile peers give candidates, and a line, free of escapes,
// bidirectional overrides, line feeds and invisible characters.
TEST(Completion, HostileNamesComeOutClean) {
    AppHarness h;
    h.set_me();
    // The harmful characters sit between "zo" and "zz", so the cleaned name still matches the
    // typed "zo". Together with "zoe" that makes two candidates, which keeps the list open for the
    // checks below.
    const std::string evil = "zo\x1b[2J\u202e\n\u200bzz";
    h->switch_to(
        h.add_room(1, "r", {app::clean_peer(member(2, evil)), app::clean_peer(member(3, "zoe"))}));
    h.type("zo");
    h.key(Key{KeyCode::Tab});
    const auto& c = h->input.completion();
    ASSERT_TRUE(c.has_value());
    for (const std::string& cand : c->cands) {
        for (const std::string_view bad : {"\x1b", "\u202e", "\n", "\u200b"})
            EXPECT_EQ(cand.find(bad), std::string::npos) << cand;
    }
    h.key(Key{KeyCode::Tab});
    for (const std::string_view bad : {"\x1b", "\u202e", "\n", "\u200b"})
        EXPECT_EQ(h->input.text().find(bad), std::string::npos);
    expect_display_safe(*h);
}

}  // namespace
}  // namespace plumtrove::test
