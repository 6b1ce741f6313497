// The whole road between two nodes, sent as an interface sends it: rooms and
// joins, chat, a single-file offer, a share downloaded through the queue, a
// search, private messages, a nick change, a removal, the diagnostics
// reports, and the shutdown.
#include <gtest/gtest.h>

#include "codec.hpp"
#include "conn/conn_state.hpp"
#include "exec_testing.hpp"
#include "shares/shares_state.hpp"
#include "ticket.hpp"

namespace pt_node::exec::testing {
namespace {

using api::Command;
using api::Event;

// Every file under the folder, with its text.
std::vector<std::pair<fs::path, std::string>> files_under(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file())
            out.emplace_back(it->path(), pt_test::read_file(it->path()));
    }
    return out;
}

std::string pattern(std::size_t n, std::uint8_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

TEST(WholeRoadTest, TwoNodesThroughTheChannelPair) {
    Node a, b;
    // Distinct texts that no log line or report may hold.
    const std::string chat_a = "plover says 4411 hello";
    const std::string chat_b = "avocet answers 2207";
    const std::string topic = "godwit topic 6605";
    const std::string dm = "curlew private 3390";
    const fs::path offered = a.root.path() / "kestrel-offer-7731.bin";
    const fs::path folder = a.root.path() / "heron-share-5520";
    const std::string shared_name = "heronnotes9183.txt";
    const std::string offered_bytes = pattern(300'000, 1);
    const std::string shared_bytes = pattern(200'000, 2);
    pt_test::write_file(offered, offered_bytes);
    fs::create_directories(folder);
    pt_test::write_file(folder / shared_name, shared_bytes);
    std::string code;

    run_co(
        [&]() -> boost::asio::awaitable<void> {
            PT_CO_ASSERT(co_await a.start("ann"));
            PT_CO_ASSERT(co_await b.start("bob"));
            const api::PeerKey ka = a.core()->public_key;
            const api::PeerKey kb = b.core()->public_key;

            auto from = a.mark();
            a.send(Command::SetLogLevel{"trace"});
            auto info = co_await a.wait(is<Event::LogInfo>(), from);
            PT_CO_ASSERT(info);
            EXPECT_EQ(info->as<Event::LogInfo>()->level, "trace");

            // A room and an invite.
            from = a.mark();
            a.send(Command::CreateRoom{"den"});
            auto joined = co_await a.wait(is<Event::RoomJoined>(), from);
            PT_CO_ASSERT(joined);
            const api::RoomId room = joined->as<Event::RoomJoined>()->info.id;
            a.send(Command::CreateInvite{room, 3600});
            auto ready = co_await a.wait(is<Event::InviteReady>(), from);
            PT_CO_ASSERT(ready);
            code = ready->as<Event::InviteReady>()->code;

            // B joins; A's user lets it in.
            auto fa = a.mark();
            auto fb = b.mark();
            b.send(Command::JoinWithInvite{code});
            auto request = co_await a.wait(is<Event::JoinRequest>(), fa);
            PT_CO_ASSERT(request);
            a.send(Command::AnswerJoin{request->as<Event::JoinRequest>()->request, true});
            auto in_b = co_await b.wait(
                [&](const Event& e) {
                    auto* j = e.as<Event::RoomJoined>();
                    return j && j->info.id == room;
                },
                fb);
            PT_CO_ASSERT(in_b);
            auto in_a = co_await a.wait(
                [&](const Event& e) {
                    auto* u = e.as<Event::RoomUpdated>();
                    return u && u->info.members.size() == 2;
                },
                fa);
            PT_CO_ASSERT(in_a);

            // Chat both ways and a topic.
            auto chat_with = [](std::string text) -> EventPred {
                return [text](const Event& e) {
                    auto* c = e.as<Event::Chat>();
                    return c && c->text == text;
                };
            };
            fb = b.mark();
            a.send(Command::Say{room, chat_a});
            PT_CO_ASSERT(co_await b.wait(chat_with(chat_a), fb));
            fa = a.mark();
            b.send(Command::Say{room, chat_b});
            PT_CO_ASSERT(co_await a.wait(chat_with(chat_b), fa));
            fb = b.mark();
            a.send(Command::SetTopic{room, topic});
            PT_CO_ASSERT(co_await b.wait(
                [&](const Event& e) {
                    auto* u = e.as<Event::RoomUpdated>();
                    return u && u->info.topic == topic;
                },
                fb));

            // A single-file offer, accepted and saved by B.
            fb = b.mark();
            a.send(Command::OfferFile{room, offered});
            auto offer = co_await b.wait(
                [](const Event& e) {
                    auto* o = e.as<Event::Offer>();
                    return o && !o->info.mine;
                },
                fb);
            PT_CO_ASSERT(offer);
            b.send(Command::AcceptOffer{offer->as<Event::Offer>()->info.id});
            auto got = co_await b.wait(
                [](const Event& e) {
                    auto* t = e.as<Event::Transfer>();
                    return t && t->info.state.finished();
                },
                fb, 50ms);
            PT_CO_ASSERT(got);
            {
                auto* done = got->as<Event::Transfer>()->info.state.as<api::TransferState::Done>();
                PT_CO_ASSERT(done != nullptr);
                EXPECT_EQ(pt_test::read_file(done->path), offered_bytes);
            }

            // A share, browsed, planned, confirmed and downloaded by B.
            fa = a.mark();
            fb = b.mark();
            a.send(Command::CreateShare{room, folder, false});
            PT_CO_ASSERT(co_await a.wait(
                [](const Event& e) {
                    auto* s = e.as<Event::Share>();
                    return s && s->info.mine;
                },
                fa, 50ms));
            auto theirs = co_await b.wait(
                [](const Event& e) {
                    auto* s = e.as<Event::Share>();
                    return s && !s->info.mine;
                },
                fb, 50ms);
            PT_CO_ASSERT(theirs);
            const api::ShareId share = theirs->as<Event::Share>()->info.id;
            fb = b.mark();
            b.send(Command::BrowseShare{share});
            auto rows = co_await b.wait(is<Event::ManifestRows>(), fb, 50ms);
            PT_CO_ASSERT(rows);
            PT_CO_ASSERT(rows->as<Event::ManifestRows>()->rows.size() == 1u);
            const std::uint32_t entry = rows->as<Event::ManifestRows>()->rows[0].index;
            b.send(Command::PlanDownload{share, {entry}});
            auto plan = co_await b.wait(is<Event::DownloadPlan>(), fb);
            PT_CO_ASSERT(plan);
            EXPECT_EQ(plan->as<Event::DownloadPlan>()->files, 1u);
            EXPECT_EQ(plan->as<Event::DownloadPlan>()->total_bytes, shared_bytes.size());
            EXPECT_TRUE(plan->as<Event::DownloadPlan>()->fits);
            fb = b.mark();
            b.send(Command::ConfirmDownload{share, {entry}, plan->as<Event::DownloadPlan>()->plan});
            auto queued = co_await b.wait(
                [](const Event& e) {
                    auto* q = e.as<Event::Queue>();
                    return q && !q->entries.empty();
                },
                fb);
            PT_CO_ASSERT(queued);
            auto downloaded = co_await b.wait(
                [](const Event& e) {
                    auto* q = e.as<Event::QueueItem>();
                    return q && q->entry.state.is<api::QueueState::Done>();
                },
                fb, 50ms);
            PT_CO_ASSERT(downloaded);
            EXPECT_EQ(pt_test::read_file(downloaded->as<Event::QueueItem>()
                                             ->entry.state.as<api::QueueState::Done>()
                                             ->path),
                      shared_bytes);

            // B finds A's file, once its index holds A's share: the index
            // fills in the background, its syncs waiting on the clock.
            {
                auto vt = b.time();
                const pt_rt::testing::Drive drive{.step = 100ms};
                const bool indexed = co_await vt.co_run_until(
                    [&] {
                        return b.core()->shares.index.with(
                            [&](const auto& i) { return i.shares.contains(share); });
                    },
                    "B's index holding A's share", drive);
                PT_CO_ASSERT(indexed);
            }
            fb = b.mark();
            b.send(Command::Search{1, room, "heronnotes9183", 0});
            auto res = co_await b.wait(
                [](const Event& e) {
                    auto* r = e.as<Event::SearchResults>();
                    return r && r->id == 1;
                },
                fb, 100ms);
            PT_CO_ASSERT(res);
            bool found = false;
            for (const auto& hit : res->as<Event::SearchResults>()->hits)
                found = found || hit.name == shared_name;
            EXPECT_TRUE(found);

            // A private message, then A blocks B.
            fa = a.mark();
            b.send(Command::SendDm{ka, dm, api::ChatKind::Message});
            PT_CO_ASSERT(co_await a.wait(
                [&](const Event& e) {
                    auto* d = e.as<Event::DmLine>();
                    return d && d->text == dm && !d->outgoing;
                },
                fa));
            a.send(Command::Block{kb});
            auto blocked = co_await a.wait(
                [&](const Event& e) {
                    auto* l = e.as<Event::Blocklist>();
                    return l && l->blocked.size() == 1 && l->blocked[0].id == kb;
                },
                fa);
            PT_CO_ASSERT(blocked);

            // A new nick reaches B's member list.
            fb = b.mark();
            a.send(Command::SetNick{"annie"});
            PT_CO_ASSERT(co_await b.wait(
                [&](const Event& e) {
                    auto* u = e.as<Event::RoomUpdated>();
                    if (!u)
                        return false;
                    for (const auto& m : u->info.members)
                        if (m.id == ka && m.nick == "annie")
                            return true;
                    return false;
                },
                fb));

            // A removes B: B's connection to A closes with code 2 and B
            // sees the room go.
            auto conn =
                b.core()->conn.conns.with([&](auto& m) -> std::optional<pt_net::Connection> {
                    auto it = m.find(ka);
                    if (it == m.end())
                        return std::nullopt;
                    return it->second.conn;
                });
            PT_CO_ASSERT(conn.has_value());
            fb = b.mark();
            a.send(Command::RemoveMember{room, kb});
            PT_CO_ASSERT(co_await b.wait(
                [&](const Event& e) {
                    auto* l = e.as<Event::RoomLeft>();
                    return l && l->room == room;
                },
                fb, 50ms));
            PT_CO_ASSERT(co_await pt_node::testing::eventually(
                [&] { return conn->close_reason().has_value(); }, "the connection's close"));
            EXPECT_EQ(conn->close_reason()->code, 2u);

            // The diagnostics reports.
            for (Node* n : {&a, &b}) {
                const auto f = n->mark();
                n->send(Command::WriteDiagnostics{n->root.path() / "report.txt"});
                PT_CO_ASSERT(co_await n->wait(notice("Diagnostics report written to "), f));
            }
            if (a.core()->log)
                a.core()->log->flush();

            EXPECT_TRUE(co_await a.stop());
            EXPECT_TRUE(co_await b.stop());
        },
        std::chrono::seconds(180), 4);

    // Neither report nor any log file holds a secret, a message or a file name.
    ASSERT_FALSE(code.empty());
    auto invite = pt_proto::ticket::Ticket::decode(code);
    ASSERT_TRUE(invite.has_value());
    const std::vector<std::string> needles = {
        code,
        code.substr(4, 24),
        pt_base::hex_encode(invite->secret),
        chat_a,
        chat_b,
        topic,
        dm,
        offered.filename().string(),
        folder.filename().string(),
        shared_name,
    };
    auto texts = files_under(shared_log_dir());
    // The logs were written at trace level while all this ran.
    bool audited = false;
    for (const auto& [path, text] : texts)
        audited = audited || text.find("log level changed") != std::string::npos;
    EXPECT_TRUE(audited);
    texts.emplace_back(a.root.path() / "report.txt",
                       pt_test::read_file(a.root.path() / "report.txt"));
    texts.emplace_back(b.root.path() / "report.txt",
                       pt_test::read_file(b.root.path() / "report.txt"));
    ASSERT_FALSE(texts.back().second.empty());
    for (const auto& [path, text] : texts)
        for (const auto& needle : needles) {
            const auto at = text.find(needle);
            EXPECT_EQ(at, std::string::npos)
                << path << " holds \"" << needle
                << "\": " << text.substr(text.rfind('\n', at) + 1, 400);
        }
}

}  // namespace
}  // namespace pt_node::exec::testing
