// Private-message commands (/reply, /msg) and the ignore list (/ignore,
// /unignore).

#include "app/app.hpp"
#include "props.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

using C = command::Cmd;

// Answers the last person who wrote. Only that person's key is remembered, so they are looked up
// again each time, and the reply is refused when the lookup no longer finds them.
void App::run(const C::Reply& c) {
    if (!dm.reply_to) {
        say_here(NoticeLevel::Info,
                 "Nobody has sent you a private message yet. Start one with /msg <nick> "
                 "<text>.");
        return;
    }
    const auto person = person_of(*dm.reply_to);
    if (!person) {
        say_here(NoticeLevel::Warn,
                 "You no longer share a room with the last person who messaged you.");
        return;
    }
    open_dm(*person, true);
    send_dm(person->key, c.text, false);
}

void App::run(const C::Msg& c) {
    // pick tells the user itself when the nick leads to no single person, using the command name
    // passed to it, so an empty result just ends the command.
    const auto person = pick(dm_people(), c.nick, "/msg");
    if (!person)
        return;
    open_dm(*person, true);
    // /msg with a nick alone only opens the window, and a text of nothing but spaces counts as no
    // text. Otherwise the text is sent untrimmed.
    if (!pt_text::trim_white_space(c.text).empty())
        send_dm(person->key, c.text, false);
}

void App::run(const C::Ignore& c) {
    if (!c.nick) {
        ensure_chat_buffer_for_output();
        // An unset list means it has not arrived yet, while an empty one means nobody is ignored.
        // The two must stay apart, or a user would be told too early that the list is empty.
        if (!dm.blocked) {
            say_here(NoticeLevel::Info,
                     "Your ignore list has not arrived yet - try again in a moment.");
            return;
        }
        if (dm.blocked->empty()) {
            say_here(NoticeLevel::Info, "You are not ignoring anyone.");
            text_here(
                "/ignore <nick> drops someone's private messages silently (they are not "
                "told). Room chat is not affected.");
            return;
        }
        const std::size_t n = dm.blocked->size();
        say_here(NoticeLevel::Info,
                 str::cat("You ignore ", n, " ", n == 1 ? "person" : "people",
                          ". Their private messages are dropped silently and they are not "
                          "told; room chat is unchanged:"));
        for (const dm::Person& p : *dm.blocked)
            push(current, {LineKind::Text{false, str::cat("  ", p.full())}}, Activity::Low);
        text_here("/unignore <nick> shows someone's private messages again.");
        return;
    }
    // Kept in a local because the label further down has to be worked out among the same people
    // the nick was resolved against.
    const std::vector<dm::Person> people = dm_people();
    const auto person = pick(people, *c.nick, "/ignore");
    if (!person)
        return;
    // Gives no answer while the list is unknown, which counts as not blocked here, so the Block
    // command is then sent without this check.
    if (dm.is_blocked(person->key).value_or(false)) {
        const std::string label = dm::label_among(people, *person);
        say_here(NoticeLevel::Info, str::cat("You already ignore ", label, ". /unignore ", label,
                                             " shows their private messages again."));
        return;
    }
    send(api::Command::Block{person->key});
}

void App::run(const C::Unignore& c) {
    // Without the list there is nothing to check against, so the nick is resolved among the known
    // people and the command is sent for whoever is found.
    if (!dm.blocked) {
        if (const auto person = pick(dm_people(), c.nick, "/unignore"))
            send(api::Command::Unblock{person->key});
        return;
    }
    if (dm.blocked->empty()) {
        say_here(NoticeLevel::Info, "You are not ignoring anyone, so there is nobody to unignore.");
        return;
    }
    const std::vector<dm::Person> blocked = *dm.blocked;
    // The ignore list is searched before dm_people, so someone on it can be unblocked even when
    // dm_people does not hold them.
    const dm::ResolvedPerson found = dm::resolve(blocked, c.nick);
    if (const auto* one = found.as<dm::ResolvedPerson::One>()) {
        send(api::Command::Unblock{one->person.key});
        return;
    }
    if (found.as<dm::ResolvedPerson::Many>()) {
        // The same list goes through pick, which explains the ambiguity to the user; a command
        // follows only if that still yields one person.
        if (const auto person = pick(blocked, c.nick, "/unignore"))
            send(api::Command::Unblock{person->key});
        return;
    }
    const std::vector<dm::Person> people = dm_people();
    // Nobody on the ignore list matched. This second search only serves to word the answer: a
    // person known but not ignored gets a clear sentence, and no Unblock is sent from here on.
    const dm::ResolvedPerson mate = dm::resolve(people, c.nick);
    if (const auto* one = mate.as<dm::ResolvedPerson::One>()) {
        say_here(NoticeLevel::Info,
                 str::cat("You are not ignoring ", dm::label_among(people, one->person),
                          ". /ignore shows who you ignore."));
        return;
    }
    // Only for the reason it gives; nothing is sent.
    (void)pick(people, c.nick, "/unignore");
}

}  // namespace plumtrove::app
