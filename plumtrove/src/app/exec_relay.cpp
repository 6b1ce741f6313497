// /relay: showing the relay setting and the newest suggestion, saving an
// own list, adopting a suggestion, turning the relay off. This build knows
// no public relays: without a relay of the group's own there is none.

#include "app/app.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// Holds no trailing space, so each caller that appends a sentence starts it with one. Show, Use
// and Set share the text so that they word the warning alike.
constexpr std::string_view kPrivacy =
    "Whoever runs a relay can see who talks to whom and when, never what is said.";
constexpr std::string_view kExample = "https://relay.example.org";

// Puts ", " before a part only once out holds something, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

// Answers from the relay state and sends changes to the node as SetRelays. This method does not
// write relay.relays or relay.in_use itself, which is why the replies to a change speak of a
// restart instead of reporting a new state.
void App::run(const C::Relay& c) {
    const command::RelayArg& arg = c.arg;
    const auto plain = [&](std::string_view text) {
        push(current, {LineKind::Text{true, safe::safe(text, safe::kLineClusters)}}, Activity::Low);
    };
    const std::string replaces = str::cat(kPrivacy, " /relay off turns it off again.");

    if (arg.is<command::RelayArg::Show>()) {
        ensure_chat_buffer_for_output();
        // Before the setting has arrived an empty relays list means "not known", not "none", so
        // Show must stop here or it would report a state nobody has confirmed.
        if (!relay.arrived) {
            say_here(NoticeLevel::Info,
                     "Your relay setting has not arrived yet - try again in a moment.");
            return;
        }
        // The messages combine two facts: relays is what is saved, and in_use tells whether that
        // saved setting is the one running. An empty list with in_use set is therefore a settled
        // "none", while an empty list without it is an "off" that still waits for a restart.
        if (!relay.relays.empty()) {
            const std::string list = joined(relay.relays);
            if (relay.in_use)
                say_here(NoticeLevel::Info, str::cat("Your relay: ", list, " (in use now)."));
            else
                say_here(NoticeLevel::Warn,
                         str::cat("Your relay: ", list,
                                  " - saved, but not in use yet. Restart Plumtrove to start using "
                                  "it."));
            plain(str::cat(kPrivacy, " /relay off turns it off again."));
        } else if (relay.in_use) {
            say_here(NoticeLevel::Info,
                     "Your relay: none. A relay passes along already-encrypted traffic when two "
                     "computers cannot connect directly.");
            plain(str::cat(kPrivacy, " To use your group's own relay: /relay ", kExample,
                           " (whoever runs it gives you the address)."));
        } else {
            say_here(NoticeLevel::Warn,
                     "Your relay: none - you turned it off. Restart Plumtrove for this to take "
                     "effect.");
        }
        if (!relay.suggestions.empty()) {
            // The newest suggestion is at the back, the same one that Use takes. The list is not
            // empty here, so size() - 1 cannot wrap: three suggestions give " (2 earlier
            // suggestions too)", and a single one adds nothing.
            const relay::Suggestion& s = relay.suggestions.back();
            const std::size_t earlier = relay.suggestions.size() - 1;
            const std::string more = earlier == 0 ? std::string()
                                                  : str::cat(" (", earlier, " earlier suggestion",
                                                             earlier == 1 ? "" : "s", " too)");
            push(current,
                 {LineKind::Text{false, safe::safe(str::cat("  Suggested to you by ", s.label, ": ",
                                                            s.url, more, ". /relay use takes it."),
                                                   safe::kLineClusters)}},
                 Activity::Low);
        }
    } else if (arg.is<command::RelayArg::Off>()) {
        // An empty list counts as "nothing to turn off" only after the setting has arrived. Before
        // that, the request is sent regardless.
        if (relay.arrived && relay.relays.empty()) {
            say_here(NoticeLevel::Info,
                     str::cat("You have no relay set, so there is nothing to turn off.",
                              relay.in_use ? "" : " Restart Plumtrove for that to take effect."));
            return;
        }
        // Turning the relay off is saving an empty list; there is no separate command for it here.
        send(api::Command::SetRelays{{}});
        say_here(NoticeLevel::Info,
                 "Turning your relay off. Restart Plumtrove for this to take effect.");
    } else if (arg.is<command::RelayArg::Use>()) {
        if (relay.suggestions.empty()) {
            say_here(NoticeLevel::Info,
                     "Nobody has suggested a relay to you. When a room's owner or your directory "
                     "server uses their own, Plumtrove tells you and /relay use takes it.");
            plain(str::cat("To set one yourself: /relay ", kExample,
                           " (ask whoever runs it for the address)."));
            return;
        }
        // The suggestion leaves the list before its address is checked, so it is used up whether
        // valid or not, and the next /relay use takes the one before it.
        relay::Suggestion s = std::move(relay.suggestions.back());
        relay.suggestions.pop_back();
        // The node would refuse it anyway; say so now rather than save a
        // setting that can never work.
        if (!relay::is_valid_relay(s.url)) {
            say_here(NoticeLevel::Warn,
                     "That suggested relay address cannot be used, so it was dropped.");
            return;
        }
        send(api::Command::SetRelays{{s.url}});
        say_here(NoticeLevel::Info, str::cat("Switching to the relay ", s.label, " suggested: ",
                                             s.url, ". Restart Plumtrove to start using it."));
        plain(replaces);
    } else if (const auto* set = arg.get<command::RelayArg::Set>()) {
        // The cleaned, shortened copies are for the reply only; the node gets the addresses as
        // they were given.
        std::vector<std::string> shown;
        for (const std::string& u : set->urls)
            shown.push_back(safe::safe(u, 80));
        send(api::Command::SetRelays{set->urls});
        say_here(NoticeLevel::Info,
                 str::cat("Saving your ", set->urls.size() == 1 ? "relay" : "relays", ": ",
                          joined(shown), ". Restart Plumtrove to start using it."));
        plain(replaces);
    }
}

}  // namespace plumtrove::app
