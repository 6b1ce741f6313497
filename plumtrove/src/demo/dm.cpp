// Answers to private messages and blocking. The delayed halves (delivery
// confirmations and the friend's reply) come from the timeline.
#include "demo/dm.hpp"

#include <algorithm>

#include "demo/demo.hpp"
#include "ids.hpp"
#include "props.hpp"

namespace plumtrove::demo {

namespace {

// Both delays are added to the tick at which the message is sent: one sent at tick 10 has its
// confirmation due at tick 12 and its reply at tick 16.
constexpr std::uint64_t kDeliveredAfter = 2;  // ticks
constexpr std::uint64_t kReplyAfter = 6;

// Each friend answers in their own way.
std::string reply_for(const api::PeerKey& k) {
    if (k == key(person::alice))
        return "\U0001F44D see you there";
    if (k == key(person::bob))
        return "ha, got it";
    if (k == key(person::bob2))
        return "oh hi! you meant the other bob? no worries";
    if (k == key(person::yuki))
        return "ありがとう! \U0001F64F beach-2026.zip, I think";
    return "ok!";
}

}  // namespace

// The three refusals return before the counter moves, so a refused message shows up as a notice
// and uses no number. An accepted one becomes an outgoing line, then Pending, and is then either
// scheduled or failed.
void Demo::handle(api::Command::SendDm c) {
    if (c.peer == me()) {
        sys(std::nullopt, api::kNoticeProblem, "You cannot send a private message to yourself.");
        return;
    }
    const auto m = member(c.peer);
    if (!m) {
        sys(std::nullopt, api::kNoticeProblem,
            "You can only send private messages to people you share a room with.");
        return;
    }
    if (pt_text::is_blank(c.text)) {
        sys(std::nullopt, api::kNoticeProblem, "There is nothing to send.");
        return;
    }
    // The same number goes into the line, its delivery states and the queued confirmation, which
    // is how they are matched. The first line gets 1.
    const std::uint64_t n = ++dm_.counter;
    // The text is moved out here, so the blank check has to stay ahead of it.
    emit(api::Event::DmLine{
        .peer = c.peer,
        .nick = m->nick,
        .tag = pt_proto::ids::peer_tag(c.peer),
        .text = std::move(c.text),
        .number = n,
        .time_ms = now_ms(),
        .outgoing = true,
        .kind = c.kind == api::ChatKind::Action ? api::ChatKind::Action : api::ChatKind::Message});
    delivery(c.peer, n, api::DeliveryState::Pending{});
    if (m->online) {
        dm_.deliveries.push_back({.due = tick_ + kDeliveredAfter, .peer = c.peer, .number = n});
        dm_.replies.push_back({.due = tick_ + kReplyAfter,
                               .peer = c.peer,
                               .text = reply_for(c.peer),
                               .action = false});
        return;
    }
    // For an offline peer Pending turns into Failed within the same call and nothing is queued.
    delivery(c.peer, n,
             api::DeliveryState::Failed{
                 .reason = m->nick +
                           " is offline or unreachable right now. Private messages are delivered "
                           "only while you are both online, and nothing was stored: send it again "
                           "later."});
}

void Demo::delivery(const api::PeerKey& peer, std::uint64_t number, api::DeliveryState status) {
    // Filled field by field: g++ 12 with the sanitizers mistakes the
    // aggregate form's moved variant for an uninitialised string.
    api::Event::DmDelivery d;
    d.peer = peer;
    d.number = number;
    d.status = std::move(status);
    emit(std::move(d));
}

void Demo::handle(api::Command::Block c) {
    dm_block(c.peer, true);
}

void Demo::handle(api::Command::Unblock c) {
    dm_block(c.peer, false);
}

// The old state is read before the list changes, because it both prevents a second entry and picks
// the wording. Blocking twice leaves one entry, and the full list is emitted even when nothing
// changed.
void Demo::dm_block(const api::PeerKey& k, bool block) {
    auto& list = dm_.blocked;
    const bool was = std::find(list.begin(), list.end(), k) != list.end();
    if (block && !was)
        list.push_back(k);
    if (!block && was)
        std::erase(list, k);
    // The key may belong to someone member() does not find; the list still changes and the notice
    // says "someone".
    const auto m = member(k);
    const std::string nick = m ? m->nick : "someone";
    std::string text;
    if (block)
        text = was ? nick + " was already blocked."
                   : nick +
                         " is blocked: their private messages are dropped silently (they are not "
                         "told). Room chat is unchanged.";
    else
        text = was ? nick + " is unblocked." : nick + " was not blocked.";
    sys(std::nullopt, api::kNoticeInfo, std::move(text));
    emit_blocklist();
}

void Demo::emit_blocklist() {
    // The state holds bare keys, so nicks are looked up afresh for each list sent.
    std::vector<api::BlockedInfo> out;
    for (const auto& k : dm_.blocked) {
        const auto m = member(k);
        out.push_back(api::BlockedInfo{.id = k, .nick = m ? m->nick : "someone"});
    }
    emit(api::Event::Blocklist{.blocked = std::move(out)});
}

}  // namespace plumtrove::demo
