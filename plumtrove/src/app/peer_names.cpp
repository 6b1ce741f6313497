// Member names: the name key, display names, the mention test and the
// cleaning of room snapshots.

#include "app/peer_names.hpp"

#include <unordered_map>

#include "app/dm.hpp"
#include "names.hpp"
#include "props.hpp"
#include "search.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

namespace api = pt_node::api;

namespace {

// Nicks and tags are read this far before cleaning: 40 characters per
// allowed cluster and some, as everywhere else text is cleaned.
constexpr std::size_t kNickChars = 1024;
// Both limits leave 64 characters beyond 40 per cluster: 24 clusters give 960 + 64 = 1024 for
// nicks, 12 give 480 + 64 = 544 for tags.
constexpr std::size_t kTagChars = 544;

// "#" counts as part of a word, so in contains_word neither "#bob" nor "bob#12" mentions bob.
bool word_char(char32_t c) {
    return c == U'#' || pt_text::is_alphabetic(c) || pt_text::is_numeric(c);
}

}  // namespace

std::string nick_fold(std::string_view text) {
    return dm::name_key(text);
}

// Entries are told apart by id, so the member's own entry in the list never makes its name count
// as shared. Every call folds the nicks again until a namesake turns up; display_names avoids that
// for a whole list.
std::string display_name(const std::vector<api::PeerInfo>& members, const api::PeerInfo& member) {
    const std::string key = nick_fold(member.nick);
    for (const api::PeerInfo& m : members) {
        if (m.id != member.id && nick_fold(m.nick) == key)
            return member.nick + "#" + member.tag;
    }
    return member.nick;
}

// Two passes are needed: whether the first holder of a name needs its tag is known only after the
// rest of the list was read. With "Bob", "Ann" and "bob" under three ids, and case folding alike,
// the first and last get tags and "Ann" stays plain.
std::vector<std::string> display_names(const std::vector<api::PeerInfo>& members) {
    // Per name key, the first key seen with it and whether another differs.
    struct Seen {
        api::PeerKey first;
        bool shared = false;
    };
    std::vector<std::string> keys;
    keys.reserve(members.size());
    std::unordered_map<std::string, Seen> by_name;
    for (const api::PeerInfo& m : members) {
        keys.push_back(nick_fold(m.nick));
        // An existing record is left as it was, so first stays the earliest id with this name and
        // a repeat of that same id does not mark the name as shared.
        auto [it, fresh] = by_name.try_emplace(keys.back(), Seen{m.id});
        if (!fresh && it->second.first != m.id)
            it->second.shared = true;
    }
    std::vector<std::string> out;
    out.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        out.push_back(by_name.at(keys[i]).shared ? members[i].nick + "#" + members[i].tag
                                                 : members[i].nick);
    return out;
}

// The exact test on lower-cased text runs first, since it can find words that hold punctuation;
// the folded test then catches spellings that differ only by what the fold removes.
bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty())
        return false;
    const std::string hay = pt_text::to_lower(text);
    const std::string needle = pt_text::to_lower(word);
    if (!needle.empty()) {
        std::size_t pos = 0;
        while ((pos = hay.find(needle, pos)) != std::string::npos) {
            const std::size_t end = pos + needle.size();
            // The start and end of the text count as borders and are checked before decoding, so
            // nothing is decoded outside the text. For "bob", "hi bob, ok" passes, while "bobby"
            // fails on the right and "kebob" on the left.
            const bool left_ok = pos == 0 || !word_char(pt_text::decode_before(hay, pos).cp);
            const bool right_ok = end >= hay.size() || !word_char(pt_text::decode_at(hay, end).cp);
            if (left_ok && right_ok)
                return true;
            pos = end;
        }
    }
    const std::string folded_word = pt_proto::search::fold(word);
    // Without this return an empty folded word would equal the empty part that a piece folding to
    // nothing yields below, and such a piece would count as a mention.
    if (folded_word.empty())
        return false;
    // The fold test: a piece such as "Zoë!" folds to "zoe!"; only pieces
    // without "#" count, so "#bob" never names bob.
    std::size_t i = 0;
    while (i < text.size()) {
        // Both scans advance by the decoded length, so i and j stay on character boundaries and
        // the piece never splits a character.
        while (i < text.size() && pt_text::is_white_space(pt_text::decode_at(text, i).cp))
            i += pt_text::decode_at(text, i).len;
        std::size_t j = i;
        while (j < text.size() && !pt_text::is_white_space(pt_text::decode_at(text, j).cp))
            j += pt_text::decode_at(text, j).len;
        const std::string_view piece = text.substr(i, j - i);
        if (!piece.empty() && piece.find('#') == std::string_view::npos) {
            const std::string folded = pt_proto::search::fold(piece);
            std::size_t a = 0;
            // The "<=" lets the last part be compared too. For "zoe bob" (7 bytes) the parts are 0
            // to 3 and 4 to 7; then a becomes 8 and the loop ends.
            while (a <= folded.size()) {
                std::size_t b = folded.find(' ', a);
                if (b == std::string::npos)
                    b = folded.size();
                if (std::string_view(folded).substr(a, b - a) == folded_word)
                    return true;
                a = b + 1;
            }
        }
        i = j;
    }
    return false;
}

api::PeerInfo clean_peer(api::PeerInfo member) {
    member.nick =
        safe::safe(pt_text::take_code_points(member.nick, kNickChars), safe::kNickClusters);
    // Tested after cleaning, so a nick that consisted only of removed characters also becomes
    // "anon".
    if (member.nick.empty())
        member.nick = "anon";
    member.tag = safe::safe(pt_text::take_code_points(member.tag, kTagChars), safe::kTagClusters);
    member.color %= 12;
    return member;
}

api::RoomInfo clean_room(api::RoomInfo room) {
    room.name = safe::safe(room.name, safe::kRoomNameClusters);
    if (room.name.empty())
        room.name = "room";
    room.topic = safe::safe(room.topic, safe::kSentenceClusters);
    for (api::PeerInfo& m : room.members)
        m = clean_peer(std::move(m));
    for (api::BannedInfo& b : room.banned) {
        b.nick = safe::safe(b.nick, safe::kNickClusters);
        if (b.nick.empty())
            b.nick = "anon";
        b.tag = safe::safe(b.tag, safe::kTagClusters);
    }
    return room;
}

// The result points into members, so the list must outlive it and must not be changed while it is
// in use.
ResolvedPeer resolve_peer(const std::vector<api::PeerInfo>& members, std::string_view text) {
    const std::string_view t = pt_text::trim_white_space(text);
    if (t.empty() || t.front() == '#')
        return {};
    std::string_view name = t;
    std::optional<std::string> tag;
    if (const auto hash = t.find('#'); hash != std::string_view::npos) {
        name = t.substr(0, hash);
        // Only the first "#" splits, so "bob#a#b" looks for a tag starting with "a#b".
        tag = ascii_lower(t.substr(hash + 1));
    }
    const std::string key = nick_fold(name);
    const auto result = [](std::vector<const api::PeerInfo*> found) -> ResolvedPeer {
        if (found.empty())
            return {};
        if (found.size() == 1)
            return {ResolvedPeer::One{found.front()}};
        return {ResolvedPeer::Many{std::move(found)}};
    };

    std::vector<const api::PeerInfo*> exact;
    for (const api::PeerInfo& m : members) {
        if (nick_fold(m.nick) != key)
            continue;
        // An empty tag start names nobody rather than every namesake.
        if (tag && (tag->empty() || !ascii_lower(m.tag).starts_with(*tag)))
            continue;
        exact.push_back(&m);
    }
    // A given tag rules out the prefix search: "bo#12" does not find bob, whereas plain "bo" does
    // when nobody is called exactly "bo".
    if (!exact.empty() || tag)
        return result(std::move(exact));

    std::vector<const api::PeerInfo*> prefixed;
    for (const api::PeerInfo& m : members)
        if (nick_fold(m.nick).starts_with(key))
            prefixed.push_back(&m);
    return result(std::move(prefixed));
}

}  // namespace plumtrove::app
