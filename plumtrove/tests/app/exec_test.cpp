// Typed lines through App::submit: room and chat commands, moderation and
// join requests, private messages and the ignore list, the directory.

#include "app/peer_names.hpp"
#include "app_testing.hpp"
#include "text/safe.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using app::NoticeLevel;
using Cmd = api::Command;

// What one typed line did: the commands it sent and the newest line of the
// window that was current afterwards.
struct Outcome {
    std::vector<Cmd> sent;
    std::string line;
};

Outcome run(AppHarness& h, std::string_view typed) {
    // The count taken before the submit tells a fresh answer from an old last line: when it has
    // not changed, the line is emptied, which is what the "" rows of the tables below expect.
    const std::size_t before = h->buffers[h->current].lines.size();
    h->submit(typed);
    Outcome o{h.sent(), h.last_text(h->current)};
    if (h->buffers[h->current].lines.size() == before)
        o.line.clear();  // nothing written
    return o;
}

// The newest line's notice level in the current window.
NoticeLevel level(AppHarness& h) {
    return h->buffers[h->current].lines.back().kind.as<app::LineKind::Notice>()->level;
}

// A room window (room 1, "club") whose members are the user, the owner
// (key 1), an admin (key 2, "ada") and a member (key 3, "bob"); the user is
// `role`: "owner" (then key 1 is an ordinary member "olga"), "admin" or
// "member".
std::size_t club(AppHarness& h, std::string_view role) {
    h.set_me();
    const std::size_t w =
        h.add_room(1, "club", {member(1, "olga"), member(2, "ada"), member(3, "bob")});
    // add_room puts the user in front, so the list is me, olga, ada, bob at indexes 0 to 3; later
    // tests reach into it by those numbers.
    api::RoomInfo& info = h->rooms[room_of(1)];
    for (api::PeerInfo& m : info.members) {
        // Exactly one member gets the owner flag: the user for role "owner", else key 1. Ada is an
        // admin in all three roles, and the user joins her only for role "admin".
        m.owner = role == "owner" ? m.me : m.id == key_of(1);
        m.admin = m.id == key_of(2) || (m.me && role == "admin");
    }
    // The room stores its owner as a key as well as in the member flags, and the two should name
    // the same person: /publish goes by the key and /admins by the flags.
    info.owner = role == "owner" ? key_of(0) : key_of(1);
    h->switch_to(w);
    return w;
}

TEST(ExecRoom, JoinTakesInvitesNamesAndWrappedLines) {
    AppHarness h;
    h.set_me();
    // An invite's pt1: is matched in any case and sent in lower case, and spaces or line breaks
    // inside it are removed, so a wrapped paste joins up again. Text with an @ is split into a
    // room name and a server code, and the name loses a leading #. Whatever fits neither form is
    // refused with the reason and sends nothing.
    const struct {
        const char* typed;
        std::vector<Cmd> sent;
        const char* line;
    } cases[] = {
        {"/join PT1:abcdefgh",
         {Cmd::JoinWithInvite{"pt1:abcdefgh"}},
         "Joining... if you are not let in right away the room owner may need to approve you."},
        {"/join pt1:abcd\n efgh  ijk",
         {Cmd::JoinWithInvite{"pt1:abcdefghijk"}},
         "Joining... if you are not let in right away the room owner may need to approve you."},
        {"/join pt1:abc",
         {},
         "That does not look like an invite. Invites start with pt1: - ask your friend to run "
         "/invite and paste the whole line here."},
        {"/join friends",
         {},
         "That does not look like an invite (invites start with pt1:). To join \"friends\" by its "
         "name, first choose a directory server with /server pts1:... - or type /join "
         "friends@pts1:..."},
        {"/join #friends @ pts1:ab cd",
         {Cmd::JoinByName{"friends@pts1:abcd"}},
         "Looking for \"friends\" on the directory... the owner still has to let you in."},
        {"/join friends@http://x",
         {},
         "After the @ comes a server code that starts with pts1:, like /join friends@pts1:..."},
        {"/join ab",
         {},
         "That does not look like an invite (invites start with pt1:) or a room name (room name "
         "must be 3 to 32 characters). Ask your friend for the invite line or the room's exact "
         "name."},
        {"/join my room@pts1:abc",
         {},
         "That does not look like an invite (invites start with pt1:) or a room name (room names "
         "cannot contain spaces). Ask your friend for the invite line or the room's exact name."},
    };
    for (const auto& c : cases) {
        // The flag is cleared by hand because the harness is shared by all rows; it must come back
        // set exactly when a join command went out.
        h->follow_join = false;
        const Outcome o = run(h, c.typed);
        EXPECT_EQ(o.sent, c.sent) << c.typed;
        EXPECT_EQ(o.line, c.line) << c.typed;
        EXPECT_EQ(h->follow_join, !c.sent.empty()) << c.typed;
    }
    // A server change on its way counts as a server.
    run(h, "/server pts1:abcdef");
    // The same words were refused in the table, where no server was known. The code sent a moment
    // ago is enough, with no reply to it yet.
    EXPECT_EQ(run(h, "/join friends").sent, (std::vector<Cmd>{Cmd::JoinByName{"friends"}}));
}

TEST(ExecRoom, CreateNickMeWinClear) {
    AppHarness h;
    const std::size_t w = club(h, "member");
    // Both typed bytes are control characters; once they are removed the name is empty, and it is
    // refused as if none had been given.
    EXPECT_EQ(run(h, "/create \x1b\x07").line, "Give the room a name, like /create friends.");
    EXPECT_EQ(run(h, "/create pals").sent, (std::vector<Cmd>{Cmd::CreateRoom{"pals"}}));

    Outcome o = run(h, "/nick big bob");
    EXPECT_EQ(o.line, "Using the name \"big_bob\" (spaces and # are not allowed).");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::SetNick{"big_bob"}}));
    EXPECT_EQ(h->me->nick, "big_bob");

    EXPECT_TRUE(run(h, "/me    ").sent.empty());
    o = run(h, "/me waves");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::Action{room_of(1), "waves"}}));
    // Too long is refused whole, never cut.
    o = run(h, "/me " + std::string(5000, 'a'));
    EXPECT_TRUE(o.sent.empty());
    EXPECT_EQ(o.line, "Message is too long to send (keep it shorter).");

    EXPECT_EQ(run(h, "/win 9").line, "There is no window 9. You have 3.");
    run(h, "/clear");
    EXPECT_TRUE(h->buffers[w].lines.empty());
    run(h, "/transfers");
    EXPECT_EQ(h->current, h->transfers_index());
    run(h, "/clear");
    EXPECT_EQ(h->flash, "Press c in the queue to clear finished downloads.");
}

TEST(ExecRoom, NamesTopicAndClose) {
    AppHarness h({.ascii = true});
    club(h, "member");
    // Index 3 is bob, because the user holds index 0. In the listing @ marks the owner, % an admin
    // and [v] a verified member, here in plain-symbol mode.
    h->rooms[room_of(1)].members[3].verified = true;
    h->rooms[room_of(1)].members[3].online = false;
    EXPECT_EQ(run(h, "/names").line, "People in #club (4): me, @olga, %ada, bob[v] (offline)");
    EXPECT_EQ(run(h, "/topic").line, "No topic is set. Set one with /topic <text>.");
    EXPECT_EQ(run(h, "/topic hi\x1b[2J").sent,
              (std::vector<Cmd>{Cmd::SetTopic{room_of(1), "hi[2J"}}));
    EXPECT_EQ(run(h, "/close").line, "Use /leave to leave a room.");
    h->switch_to(0);
    EXPECT_EQ(run(h, "/close").line, "Nothing to close here.");
    EXPECT_EQ(run(h, "/kick bob").line,
              "This window is not a room. Switch to #club (Alt-2), or start one with /create "
              "<name> or /join <invite>.");
}

TEST(ExecRoom, WhoisVerifyHelpAndGuide) {
    AppHarness h;
    club(h, "member");
    EXPECT_EQ(run(h, "/whois bob").sent, (std::vector<Cmd>{Cmd::Whois{key_of(3)}}));
    EXPECT_EQ(run(h, "/whois").line,
              "Who do you mean? Usage: /whois <nick> (or run /whois in a private window).");
    // Without yes, /verify sends the same command as /whois and marks nobody; the mark is set by
    // the form that ends in yes.
    EXPECT_EQ(run(h, "/verify bob").sent, (std::vector<Cmd>{Cmd::Whois{key_of(3)}}));
    Outcome o = run(h, "/verify bob yes");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::MarkVerified{key_of(3)}}));
    EXPECT_EQ(o.line, "Marked bob as verified.");

    // In a private window the partner is the target, also after leaving
    // every shared room: the remembered nick then names them.
    const std::size_t dm = h.add_private(9, "zed");
    h->switch_to(dm);
    // With a partner known from the window, yes is read as the confirmation and not as a nick.
    o = run(h, "/verify yes");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::MarkVerified{key_of(9)}}));
    EXPECT_EQ(o.line, "Marked zed as verified.");
    EXPECT_EQ(run(h, "/whois").sent, (std::vector<Cmd>{Cmd::Whois{key_of(9)}}));
    // Anyone sharing a room can be named there; a stranger is not "in this room".
    EXPECT_EQ(run(h, "/whois ada").sent, (std::vector<Cmd>{Cmd::Whois{key_of(2)}}));
    EXPECT_EQ(run(h, "/whois quinn").line, "Nobody called \"quinn\" is in this room. Try /names.");

    h->switch_to(0);
    run(h, "/tips");
    auto texts = h.texts(0);
    EXPECT_EQ(texts[texts.size() - 9], "Getting started - three steps:");
    EXPECT_EQ(texts.back(),
              "Type /help for all commands, /tips to see this again. Alt-1..9 switches windows.");
    run(h, "/transfers");
    run(h, "/help");
    EXPECT_NE(h->current, h->transfers_index()) << "help is written where it can be read";
    EXPECT_FALSE(h.texts(h->current).empty());
}

TEST(ExecModeration, OfflineNicks) {
    AppHarness h;
    api::ShareId a{}, b{}, c{};
    a[0] = 1;
    b[0] = 2;
    c[0] = 3;
    // Share a is known from the catalogue's memory of gone shares, b from the cart, and c from
    // neither. The two bobs are joined into one, and the unknown sender gets general words, giving
    // two names for three shares.
    h->panels->catalogue.remember_gone(a, panels::GoneShare{"bob", room_of(1)});
    cart::CartShare part;
    part.share = b;
    part.nick = "bob";
    h->panels->cart.shares.push_back(part);
    EXPECT_EQ(h->offline_nicks({a, b, c}), "bob and The sender");
    EXPECT_EQ(h->offline_nicks({}), "");
}

// Who may remove, ban, promote and demote whom.
TEST(ExecModeration, RoleTables) {
    // An admin can act on ordinary members but not on another admin or the owner, while the owner
    // can act on admins too. Appointing and handing over are refused to an admin, and the room can
    // be handed only to an admin, so bob has to be appointed first. The nick me is the user's own
    // and gets answers of its own.
    const struct {
        const char* role;
        const char* typed;
        std::vector<Cmd> sent;
        const char* line;  // "" when nothing is written
    } cases[] = {
        {"member", "/kick bob", {}, "Only the room owner or an admin can remove members."},
        {"admin", "/kick olga", {}, "The room owner can never be kicked."},
        {"admin", "/kick ada", {}, "Only the room owner can remove an admin."},
        {"admin", "/kick bob", {Cmd::RemoveMember{room_of(1), key_of(3)}}, ""},
        {"admin", "/kick me", {}, "To leave the room yourself, type /leave."},
        {"owner", "/kick me", {}, "The room owner can never be kicked."},
        {"owner", "/kick ada", {Cmd::RemoveMember{room_of(1), key_of(2)}}, ""},
        {"owner", "/kick zed", {}, "Nobody called \"zed\" is in this room. Try /names."},
        {"member", "/ban bob", {}, "Only the room owner or an admin can ban members."},
        {"admin", "/ban ada", {}, "Only the room owner can ban an admin."},
        {"admin", "/ban olga", {}, "The room owner can never be banned."},
        {"admin", "/ban me", {}, "You cannot ban yourself. To leave the room, type /leave."},
        {"owner", "/ban ada", {Cmd::BanMember{room_of(1), key_of(2)}}, ""},
        {"owner", "/ban a", {}, "More than one person matches. Which one? ada#t2, Ann#t4"},
        {"admin", "/admin bob", {}, "Only the room owner can appoint admins."},
        {"owner", "/admin ada", {}, "ada is already an admin."},
        {"owner", "/admin me", {}, "The room owner already has full privileges."},
        {"owner", "/admin bob", {Cmd::SetAdmin{room_of(1), key_of(3), true}}, ""},
        {"owner", "/unadmin bob", {}, "bob is not an admin."},
        {"owner",
         "/unadmin me",
         {},
         "The room owner cannot be demoted. Use /transfer-owner <admin> to hand off ownership."},
        {"owner", "/unadmin ada", {Cmd::SetAdmin{room_of(1), key_of(2), false}}, ""},
        {"admin", "/transfer-owner ada", {}, "Only the current room owner can transfer ownership."},
        {"owner",
         "/transfer-owner bob",
         {},
         "bob must be an admin first - run /admin bob before transferring ownership."},
        {"owner", "/transfer-owner ada", {Cmd::TransferOwner{room_of(1), key_of(2)}}, ""},
    };
    for (const auto& c : cases) {
        AppHarness h;
        club(h, c.role);
        // Ann joins so that the letter a fits two people, ada and Ann, whatever the case. Neither
        // is an exact match, so /ban a must list both with their tags.
        h->rooms[room_of(1)].members.push_back(member(4, "Ann"));
        const Outcome o = run(h, c.typed);
        EXPECT_EQ(o.sent, c.sent) << c.role << ": " << c.typed;
        EXPECT_EQ(o.line, c.line) << c.role << ": " << c.typed;
    }
}

TEST(ExecModeration, BansOfFormerMembers) {
    const auto banned = [](std::uint8_t n, std::string nick, std::string tag, bool by_owner) {
        return api::BannedInfo{key_of(n), std::move(nick), std::move(tag), by_owner};
    };
    // Ban entries outlive membership, so the owner can still name carl after he has left and
    // replace the admin ban. For an admin the same line finds nobody in the room. With two eds a
    // nick alone is ambiguous: ed#Q matches tag q7 by its first letter in either case, and q7
    // alone is enough too.
    const struct {
        const char* role;
        const char* typed;
        std::vector<Cmd> sent;
        const char* line;
    } cases[] = {
        // The owner raises an admin ban on a former member to an owner ban.
        {"owner", "/ban carl", {Cmd::BanMember{room_of(1), key_of(7)}}, ""},
        {"owner", "/ban dora", {}, "dora is already banned by the owner."},
        {"admin", "/ban carl", {}, "Nobody called \"carl\" is in this room. Try /names."},
        {"admin", "/unban carl", {Cmd::UnbanMember{room_of(1), key_of(7)}}, ""},
        {"admin", "/unban dora", {}, "Only the room owner can lift a ban placed by the owner."},
        {"owner", "/unban dora", {Cmd::UnbanMember{room_of(1), key_of(8)}}, ""},
        {"owner", "/unban ed", {}, "More than one banned person matches. Which one? ed#k3, ed#q7"},
        {"owner", "/unban ed#Q", {Cmd::UnbanMember{room_of(1), key_of(10)}}, ""},
        {"owner", "/unban q7", {Cmd::UnbanMember{room_of(1), key_of(10)}}, ""},
        {"owner",
         "/unban zed",
         {},
         "Nobody matching \"zed\" is banned in this room. Type /bans to see the list."},
        {"member", "/unban carl", {}, "Only the room owner or an admin can unban people."},
    };
    for (const auto& c : cases) {
        AppHarness h;
        club(h, c.role);
        h->rooms[room_of(1)].banned = {banned(7, "carl", "", false), banned(8, "dora", "d1", true),
                                       banned(9, "ed", "k3", false), banned(10, "ed", "q7", false)};
        const Outcome o = run(h, c.typed);
        EXPECT_EQ(o.sent, c.sent) << c.role << ": " << c.typed;
        EXPECT_EQ(o.line, c.line) << c.role << ": " << c.typed;
    }

    AppHarness h;
    club(h, "admin");
    h->rooms[room_of(1)].banned = {banned(7, "carl", "", false), banned(8, "dora", "d1", true)};
    run(h, "/bans");
    const auto texts = h.texts(h->current);
    // The check comes before the offsets: size() is unsigned, so subtracting 3 from a smaller
    // count would wrap to a huge index.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "Banned in #club (2):");
    EXPECT_EQ(texts[texts.size() - 2], "  carl  [admin ban]  (/unban carl)");
    EXPECT_EQ(texts.back(), "  dora#d1  [owner ban]  (/unban dora#d1)");
}

TEST(ExecModeration, Admins) {
    AppHarness h;
    club(h, "owner");
    run(h, "/admins");
    auto texts = h.texts(h->current);
    EXPECT_EQ(texts[texts.size() - 2], "Owner of #club: @me   Admins (1): %ada");
    EXPECT_EQ(texts.back(),
              "  Manage with /admin <nick>, /unadmin <nick>, or /transfer-owner <admin>.");

    AppHarness m;
    club(m, "member");
    // The owner key set by club stays in place, yet the reply is (unknown), because the listing
    // reads the flags cleared here.
    for (api::PeerInfo& p : m->rooms[room_of(1)].members)
        p.owner = p.admin = false;
    EXPECT_EQ(run(m, "/admins").line, "Owner of #club: (unknown)   Admins: none yet.");
}

TEST(ExecModeration, BareAcceptJoinPicksTheOnlyRequest) {
    AppHarness h;
    h.set_me();
    const std::size_t w1 = h.add_room(1, "one");
    const std::size_t w2 = h.add_room(2, "two");
    // Requests are put straight into the app's map, stamped with the harness clock. Room 9, used
    // below, is one the app has no entry for.
    const auto req = [&](std::uint64_t id, std::uint8_t room, std::string nick) {
        h->join_requests[id] =
            app::JoinRequestEntry{room_of(room), std::move(nick), "fp", h.clock.now()};
    };

    h->switch_to(w1);
    Outcome o = run(h, "/accept-join");
    EXPECT_EQ(o.line, "No pending join requests.");

    req(5, 2, "eve");
    req(6, 2, "fay");
    req(7, 9, "gus");
    // The bare form picks nothing from other rooms while a room window is current. None of the
    // three requests belongs here, so the refusal names where they wait: #two, and "another room"
    // for room 9, which has no name to show.
    o = run(h, "/accept-join");
    EXPECT_TRUE(o.sent.empty());
    EXPECT_EQ(o.line,
              "No join requests in this room (3 waiting in #two, another room - switch there or "
              "use /accept-join <id>; see /requests).");
    EXPECT_EQ(level(h), NoticeLevel::Warn);

    h->switch_to(w2);
    o = run(h, "/deny-join");
    EXPECT_EQ(o.line,
              "2 join requests are waiting - specify one with /deny-join <n> (see /requests).");

    // One request is left in this room, so the bare form picks 5. Answering takes it out of the
    // map at once, before the node replies.
    h->join_requests.erase(6);
    o = run(h, "/accept-join");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::AnswerJoin{5, true}}));
    EXPECT_EQ(o.line, "Let in eve to #two.");
    EXPECT_FALSE(h->join_requests.contains(5));

    // Window 0 has no room to narrow the search, so the only request left, 7, is picked. Once
    // answered, its number is unknown to /accept-join.
    h->switch_to(0);
    o = run(h, "/deny-join");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::AnswerJoin{7, false}}));
    EXPECT_EQ(o.line, "Turned away gus from.");
    EXPECT_EQ(run(h, "/accept-join 7").line, "There is no join request 7 waiting.");
}

TEST(ExecModeration, RequestsCountDown) {
    AppHarness h;
    h.set_me();
    h.add_room(1, "one");
    h->join_requests[3] = app::JoinRequestEntry{room_of(1), "eve", "ab-cd", h.clock.now()};
    run(h, "/requests");
    auto texts = h.texts(0);
    EXPECT_EQ(texts[texts.size() - 2], "Pending join requests (1):");
    EXPECT_EQ(texts.back(),
              "  #3  eve -> #one (2:00 left)  fp: ab-cd   (/accept-join 3  |  /deny-join 3)");
    h.clock.advance(121s);  // the tick has not dropped it yet
    run(h, "/requests");
    // A request has two minutes. After 121 seconds the remainder would be -1, which is shown as
    // 0:00 and not as a negative time.
    EXPECT_EQ(h.texts(0).back(),
              "  #3  eve -> #one (0:00 left)  fp: ab-cd   (/accept-join 3  |  /deny-join 3)");
}

TEST(ExecDm, MsgReplyIgnoreUnignore) {
    AppHarness h;
    h.set_me();
    api::PeerInfo bob1 = member(2, "bob"), bob2 = member(3, "bob");
    bob1.tag = "k3";
    bob2.tag = "q7";
    h.add_room(1, "one", {bob1, bob2, member(4, "cat")});

    EXPECT_EQ(run(h, "/reply hi").line,
              "Nobody has sent you a private message yet. Start one with /msg <nick> <text>.");
    Outcome o = run(h, "/msg bob hi");
    EXPECT_TRUE(o.sent.empty());
    EXPECT_NE(o.line.find("/msg bob#k3  or  /msg bob#q7"), std::string::npos) << o.line;

    o = run(h, "/msg cat");
    EXPECT_TRUE(o.sent.empty()) << "a name alone only opens the window";
    EXPECT_TRUE(h->current_dm().has_value());

    h->switch_to(0);
    // blocked is an optional: empty means that the list has not arrived, which differs from an
    // arrived list with nobody in it, set further down.
    EXPECT_EQ(run(h, "/ignore").line,
              "Your ignore list has not arrived yet - try again in a moment.");
    // Before the list arrives /unignore still goes out for a room-mate.
    EXPECT_EQ(run(h, "/unignore cat").sent, (std::vector<Cmd>{Cmd::Unblock{key_of(4)}}));

    // With a list known to be empty the reply says so; the same typed line went out a moment ago
    // while the list was unknown.
    h->dm.blocked = std::vector<dm::Person>{};
    EXPECT_EQ(run(h, "/unignore cat").line,
              "You are not ignoring anyone, so there is nobody to unignore.");
    h->dm.blocked = std::vector<dm::Person>{{"bob", "k3", key_of(2)}};
    o = run(h, "/unignore cat");
    EXPECT_TRUE(o.sent.empty());
    EXPECT_EQ(o.line, "You are not ignoring cat. /ignore shows who you ignore.");
    // The nick is looked up among the ignored people, where only one bob is found, so it is not
    // ambiguous although the room has two.
    EXPECT_EQ(run(h, "/unignore bob").sent, (std::vector<Cmd>{Cmd::Unblock{key_of(2)}}));
    // The start of a tag is enough: bob#k can only be k3 and bob#q only q7.
    EXPECT_EQ(run(h, "/ignore bob#k").line,
              "You already ignore bob#k3. /unignore bob#k3 shows their private messages again.");
    EXPECT_EQ(run(h, "/ignore bob#q").sent, (std::vector<Cmd>{Cmd::Block{key_of(3)}}));
    // The list still shows one person, as neither the Unblock nor the Block sent above changes it.
    // The heading, the entry and one closing line make up the last three lines.
    run(h, "/ignore");
    const auto texts = h.texts(h->current);
    EXPECT_EQ(texts[texts.size() - 3].substr(0, 17), "You ignore 1 pers");
    EXPECT_EQ(texts[texts.size() - 2], "  bob#k3");
}

TEST(ExecDirectory, ServerPublishListRooms) {
    AppHarness h;
    h.set_me();
    const std::size_t w = h.add_room(1, "club", {member(2, "ada")});
    h->rooms[room_of(1)].members[1].owner = true;
    h->rooms[room_of(1)].owner = key_of(2);
    h->switch_to(w);

    EXPECT_EQ(run(h, "/server off").sent, (std::vector<Cmd>{Cmd::SetServer{std::nullopt}}))
        << "before any status the command goes out";
    h->dir.status_known = true;
    EXPECT_EQ(run(h, "/server off").line,
              "No directory server is set, so there is nothing to forget.");
    Outcome o = run(h, "/server pts1:" + std::string(2044, 'a'));
    EXPECT_EQ(o.line,
              "That server code is too long - check that you copied only the code (it starts with "
              "pts1:).");
    EXPECT_TRUE(o.sent.empty());

    // An admin who does not own the room is refused, naming the owner.
    h->rooms[room_of(1)].members[0].admin = true;
    EXPECT_EQ(run(h, "/publish club-room listed").line,
              "Only the room's owner can publish it. Ask ada if you want it findable by name.");
    // Changing the key is enough to pass the owner check; ada's owner flag is left set.
    h->rooms[room_of(1)].owner = key_of(0);
    // No server is set yet, but the reply is about the name, so the name is checked first; a good
    // name then runs into the missing server.
    EXPECT_EQ(run(h, "/publish x listed").line,
              "\"x\" can't be a room name: room name must be 3 to 32 characters. Use 3 to 32 "
              "letters, digits, - or _ (emoji are fine).");
    EXPECT_EQ(run(h, "/publish club-room").line,
              "No directory server is set. Ask whoever runs one for its code, then type /server "
              "pts1:... (invites work without one).");
    // The prefix matches in any case, but unlike an invite the code is sent just as typed. From
    // here the new server is pending, and /publish already relies on it.
    o = run(h, "/server PTS1:abc");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::SetServer{"PTS1:abc"}}));
    EXPECT_EQ(run(h, "/server").line, "Checking the new server - ask again in a moment.");
    o = run(h, "/publish club-room listed");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::PublishRoom{room_of(1), "club-room", true}}));
    EXPECT_EQ(o.line, "Publishing this room as \"club-room\" and listing it in /list...");

    // Sending PublishRoom did not add the room to dir.published, so there is nothing to take down
    // until that list holds it.
    EXPECT_EQ(run(h, "/unpublish").line,
              "This room is not published, so there is nothing to take down. Rooms stay private "
              "unless you /publish them.");

    h->dir.published = {api::PublishedInfo{room_of(1), "club-room", true}};
    o = run(h, "/unpublish");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::UnpublishRoom{room_of(1)}}));
    EXPECT_EQ(o.line, "Taking \"club-room\" off the directory...");

    // /rooms shows the last listing at once when the start matches in any case.
    h->dir.last_prefix = "Ab";
    // The cached listing was for Ab and aB is typed, which match without regard to case, so the
    // old entry is shown at once while loading stays set for the fresh answer. The command carries
    // the text as typed.
    h->dir.last_rooms = {api::DirEntry{"abc", "", "fp", key_of(9)}};
    h->dir.more = true;
    o = run(h, "/rooms aB");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::ListRooms{"aB"}}));
    ASSERT_TRUE(h->panels->overlay.has_value());
    const auto* view = h->panels->overlay->as<panels::Overlay::Directory>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->entries.size(), 1u);
    EXPECT_TRUE(view->more);
    EXPECT_TRUE(view->loading);
    EXPECT_TRUE(h->panels->focus);
    EXPECT_TRUE(h->dir.want_overlay);
    run(h, "/close");
    // zz does not match the cached start, so the overlay opens empty rather than showing rooms
    // from another search.
    o = run(h, "/rooms zz");
    EXPECT_TRUE(h->panels->overlay->as<panels::Overlay::Directory>()->entries.empty());
}

// Stored texts from hostile peers stay clean in every listing and refusal.
TEST(ExecHostile, ListingsStayDisplaySafe) {
    AppHarness h;
    h.set_me();
    // The text combines a terminal escape, a right-to-left override, a line break, a zero-width
    // space and a long tail, each able to upset a one-line listing in its own way.
    const std::string evil = "x\x1b[2J\u202e\n\u200b" + std::string(300, 'y');
    api::PeerInfo m = app::clean_peer(member(2, evil));
    const std::size_t w = h.add_room(1, "club", {m});
    h->rooms[room_of(1)].members[0].owner = true;
    // The stored texts go in already cleaned, with 24 or 300 as the limit given to safe, so the
    // loop exercises what the listings build from them, while the two submits after it type the
    // raw text.
    h->rooms[room_of(1)].banned = {api::BannedInfo{key_of(5), safe::safe(evil, 24), "t", true}};
    h->join_requests[1] =
        app::JoinRequestEntry{room_of(1), safe::safe(evil, 24), "fp", h.clock.now()};
    h->dm.blocked = std::vector<dm::Person>{{safe::safe(evil, 24), "t", key_of(2)}};
    h->relay.arrived = true;
    h->relay.relays = {safe::safe("https://" + evil, 300)};
    h->dir.server = safe::safe(evil, 24);
    h->switch_to(w);
    for (const char* typed : {"/names", "/bans", "/admins", "/requests", "/packs", "/status",
                              "/server", "/relay", "/ignore", "/kick x", "/unban zz", "/msg x",
                              "/join \x1b[2Jroom", "/publish \x1b[31mred"}) {
        h->submit(typed);
        // A command can leave another window current, so the club is chosen again before the next
        // line is typed.
        h->switch_to(w);
    }
    h->submit("/kick " + evil);
    h->submit("/unban " + evil);
    expect_display_safe(*h);
}

}  // namespace
}  // namespace plumtrove::test
