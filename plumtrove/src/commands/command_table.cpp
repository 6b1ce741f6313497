// The command table and what reads it directly: resolution, /help texts and
// suggestions for a mistyped command word. Each row also names its argument
// grammar and what its arguments complete to, so adding a command is its
// row, its parsed case and its handler.

#include <algorithm>
#include "text/str_cat.hpp"

#include "commands/command.hpp"
#include "commands/grammar.hpp"
#include "names.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::command {

namespace {
using namespace grammar;
using G = CommandGroup;
// A typed help topic quoted back.
constexpr std::size_t kShownTopicClusters = 24;
// The group of a row decides the heading it is listed under in /help all.
constexpr G kChat = G::ChatRooms;
constexpr G kFiles = G::FilesTransfers;
constexpr G kTools = G::SettingsTools;

using Words = std::span<const std::string_view>;

// For commands that complete one argument from a single source. None of the helpers copies a word
// list: an ArgCompletion holds spans, so the lists passed in need static storage, as the arrays
// below have.
constexpr ArgCompletion from(Source s) {
    return {s, "", {}, People::Here};
}
// Picks which people to offer, for example Removable for /kick and /ban but Banned for /unban.
constexpr ArgCompletion people(People p) {
    return {Source::People, "", {}, p};
}
// For a fixed set of words, where any other value has to be typed by hand, such as the address for
// /relay.
constexpr ArgCompletion words(Words w) {
    return {{Source::Words, w}, "", {}, People::Here};
}
// A first argument, then a second one after it.
constexpr ArgCompletion then(ArgSource first, std::span<const NextArg> next) {
    // The first source may be empty: /publish passes {} because a new room name cannot be guessed,
    // but still completes the second word. /verify passes People and gets the People::Here set
    // from this line.
    return {first, "", next, People::Here};
}
// First keywords that take a second word after them.
constexpr ArgCompletion keywords(Words w, std::span<const NextArg> next) {
    // The one helper that sets the second field to a space; the others leave it empty. Apart from
    // that it is then() with a word list as the first source.
    return {{Source::Words, w}, " ", next, People::Here};
}

// Only the keyword is listed; a server code cannot be completed from a fixed list.
constexpr std::string_view kServerWords[] = {"off"};
constexpr std::string_view kRelayWords[] = {"off", "use", "default"};

constexpr std::string_view kYes[] = {"yes"};
// A NextArg pairs a list of first words with the source for the word after them. The list is empty
// here because the first argument of /verify is a nick and not a keyword.
constexpr NextArg kVerifyNext[] = {{{}, {Source::Words, kYes}}};
constexpr std::string_view kListed[] = {"listed"};
// Empty first words again, since the name in /publish is free text.
constexpr NextArg kPublishNext[] = {{{}, {Source::Words, kListed}}};

constexpr std::string_view kCopyWords[] = {"ticket", "fingerprint", "path", "line", "search"};
// fp is here but not in kCopyWords: it is not offered as a completion, yet a nick can be completed
// after it.
constexpr std::string_view kFingerprint[] = {"fp", "fingerprint"};
constexpr NextArg kCopyNext[] = {{kFingerprint, {Source::People}}};

constexpr std::string_view kDccWords[] = {"send", "get", "list", "close"};
constexpr std::string_view kDccSend[] = {"send"};
// As with fp, accept and cancel are known as first words without being offered in kDccWords.
constexpr std::string_view kDccGet[] = {"get", "accept"};
constexpr std::string_view kDccClose[] = {"close", "cancel"};
// One entry for each subcommand that takes an argument. list has none because nothing follows it.
constexpr NextArg kDccNext[] = {
    {kDccSend, {Source::Paths}}, {kDccGet, {Source::Packs}}, {kDccClose, {Source::Transfers}}};

constexpr std::string_view kDebugWords[] = {"level", "tail", "report"};
constexpr std::string_view kReport[] = {"report"};
constexpr std::string_view kLevel[] = {"level"};
constexpr std::string_view kLevels[] = {"error", "warn", "info", "debug", "trace"};
// tail has no entry because a line count follows it. Each list of first words here repeats a word
// from kDebugWords, so renaming a keyword means changing both.
constexpr NextArg kDebugNext[] = {{kReport, {Source::Paths}}, {kLevel, {Source::Words, kLevels}}};

// up, down and both take a rate after them and are repeated in kDirections. The other four are
// complete by themselves and so have no entry in kLimitNext.
constexpr std::string_view kLimitWords[] = {"up",    "down",   "both",  "unlimited",
                                            "light", "medium", "turtle"};
constexpr std::string_view kDirections[] = {"up", "down", "both"};
constexpr std::string_view kRates[] = {"off", "500KB", "2MB", "10MB"};
constexpr NextArg kLimitNext[] = {{kDirections, {Source::Words, kRates}}};

// Each key here is also in exactly one of the key lists used by kSetNext. A new key needs both
// entries, or it is offered with no values to follow it, and it should be added to the help text
// of /set as well.
constexpr std::string_view kSetWords[] = {
    "theme", "download.dir", "ascii",  "mouse",           "bell",           "title",
    "emoji", "relay-only",   "limits", "copy-timestamps", "autocopy-invite"};
constexpr std::string_view kDownloadDir[] = {"download.dir"};
// bell has three values, so it has its own list and must stay out of kSwitches.
constexpr std::string_view kBell[] = {"bell"};
constexpr std::string_view kBellWords[] = {"on", "mentions", "off"};
constexpr std::string_view kThemeKey[] = {"theme"};
// The keys that are simply on or off. They share one entry in kSetNext, so a new switch needs its
// name here and in kSetWords but no entry of its own.
constexpr std::string_view kSwitches[] = {
    "ascii", "mouse", "title", "emoji", "relay-only", "copy-timestamps", "autocopy-invite"};
constexpr std::string_view kOnOff[] = {"on", "off"};
constexpr std::string_view kLimitsKey[] = {"limits"};
// The same seven words as kLimitWords with the presets first. A new preset belongs in both lists.
constexpr std::string_view kLimitsWords[] = {"unlimited", "light", "medium", "turtle",
                                             "up",        "down",  "both"};
constexpr NextArg kSetNext[] = {{kDownloadDir, {Source::Folders}},
                                {kBell, {Source::Words, kBellWords}},
                                {kThemeKey, {Source::Themes}},
                                {kSwitches, {Source::Words, kOnOff}},
                                {kLimitsKey, {Source::Words, kLimitsWords}}};

// One row per command: its names, help texts, group, argument grammar and
// what its arguments complete to.
constexpr CommandSpec kRows[] = {
    {"help",
     {"h", "?"},
     "/help [command | all]",
     "Show the command list, /help all for every command, or details about one command.",
     "/help send",
     kTools,
     {help},
     from(Source::HelpTopics)},
    {"create",
     {},
     "/create <name>",
     "Create a new private room. You are its owner.",
     "/create photos",
     kChat,
     {create, "Give the room a name."},
     {}},
    {"join",
     {"j"},
     "/join <pt1:invite | name | name@pts1:server>",
     "Join a room with an invite line from a friend (you can also just paste the line), or by "
     "the name its owner published (see /publish). The owner still has to let you in.",
     "/join pt1:abc123...",
     kChat,
     {text<Cmd::Join>, "Paste the invite line your friend sent you, or type the room's name."},
     from(Source::Rooms)},
    {"invite",
     {},
     "/invite [lifetime]",
     "Make an invite line for this room (default 1h; e.g. 15m, 2h, 1d).",
     "/invite 30m",
     kChat,
     {invite, "That lifetime is not valid (use 1m to 7d, like 15m or 2h)."},
     {}},
    {"leave",
     {"part"},
     "/leave",
     "Leave the current room, or close the current private window.",
     "/leave",
     kChat,
     {none<Cmd::Leave>},
     {}},
    {"close",
     {},
     "/close",
     "Close the open panel or the current private window.",
     "/close",
     kChat,
     {none<Cmd::Close>},
     {}},
    {"kick",
     {"remove"},
     "/kick <nick>",
     "Remove someone from this room (owner or admin; the owner can never be kicked, and admins "
     "cannot kick other admins). They need a new invite to return.",
     "/kick mallory",
     kChat,
     {nick<Cmd::Kick>, "Who do you want to remove from this room?"},
     people(People::Removable)},
    {"ban",
     {},
     "/ban <nick>",
     "Remove and permanently ban someone from this room (owner or admin; the owner can never be "
     "banned, and admins cannot ban other admins). Blocks rejoining until /unban.",
     "/ban mallory",
     kChat,
     {nick<Cmd::Ban>, "Who do you want to ban from this room?"},
     people(People::Removable)},
    {"unban",
     {},
     "/unban <nick|tag>",
     "Lift a ban so the person can be re-invited (owner bans can only be lifted by the owner). "
     "See /bans.",
     "/unban mallory",
     kChat,
     {nick<Cmd::Unban>, "Who do you want to unban? Type /bans to see banned people."},
     people(People::Banned)},
    {"bans",
     {},
     "/bans",
     "List the people banned from this room.",
     "/bans",
     kChat,
     {none<Cmd::Bans>},
     {}},
    {"admin",
     {"op", "promote"},
     "/admin <nick>",
     "Room owner only: appoint a member as a room admin. Admins can kick and ban regular members "
     "and change the topic.",
     "/admin bob",
     kChat,
     {nick<Cmd::Admin>, "Who do you want to make an admin?"},
     people(People::Promotable)},
    {"unadmin",
     {"deop", "demote"},
     "/unadmin <nick>",
     "Room owner only: remove admin status from a room admin.",
     "/unadmin bob",
     kChat,
     {nick<Cmd::Unadmin>, "Which admin do you want to remove? Type /admins to see them."},
     people(People::Admins)},
    {"admins",
     {},
     "/admins",
     "List the room owner and all admins in this room.",
     "/admins",
     kChat,
     {none<Cmd::Admins>},
     {}},
    {"msg",
     {},
     "/msg <nick> <text>",
     "Send a private message to someone you share a room with; it opens your private window with "
     "them. It goes straight to them, end-to-end encrypted, and arrives only while you are BOTH "
     "online: nothing is stored or sent later. Two people with the same name? Add the tag shown "
     "after #, like /msg bob#k3f9xq hi.",
     "/msg bob hi",
     kChat,
     {msg, "Who is it for? Give their name, then the message."},
     people(People::Contacts)},
    {"query",
     {"q"},
     "/query <nick>",
     "Open (or switch to) a private window with someone you share a room with. Text and /me "
     "typed there go only to them. /leave closes the window.",
     "/query bob",
     kChat,
     {msg, "Who do you want to talk to?"},
     people(People::Contacts)},
    {"ignore",
     {"block"},
     "/ignore [nick]",
     "Stop seeing someone's private messages. They are dropped silently and the other person is "
     "not told. It only affects private messages: room chat and files are unchanged. /ignore "
     "alone lists who you ignore.",
     "/ignore mallory",
     kChat,
     {opt_nick<Cmd::Ignore>, "Who do you want to ignore?"},
     people(People::Contacts)},
    {"unignore",
     {"unblock"},
     "/unignore <nick>",
     "See someone's private messages again (the ones sent while you ignored them are gone).",
     "/unignore mallory",
     kChat,
     {nick<Cmd::Unignore>, "Who do you want to hear from again? /ignore alone lists them."},
     people(People::Ignored)},
    {"me",
     {},
     "/me <action>",
     "Say what you are doing, shown as an action line.",
     "/me waves",
     kChat,
     {text<Cmd::Me>, "Say what you are doing."},
     from(Source::Emoji)},
    {"say",
     {},
     "/say <text>",
     "Send text as-is (useful when it starts with a slash).",
     "/say /help is a command",
     kChat,
     {text<Cmd::Say>, "There is nothing to say."},
     from(Source::Emoji)},
    {"topic",
     {},
     "/topic [text]",
     "Show the room's topic, or set a new one.",
     "/topic Holiday photos",
     kChat,
     {opt_text<Cmd::Topic>},
     {}},
    {"names",
     {},
     "/names",
     "List the people in this room.",
     "/names",
     kChat,
     {none<Cmd::Names>},
     {}},
    {"whois",
     {"w"},
     "/whois [nick]",
     "Show a person's fingerprint, verification and connection (nick may be omitted in a "
     "private window).",
     "/whois alice",
     kChat,
     {opt_word<Cmd::Whois>},
     people(People::Here)},
    {"verify",
     {},
     "/verify [nick] [yes]",
     "Check someone's fingerprint, then mark them as verified (nick may be omitted in a private "
     "window).",
     "/verify alice",
     kChat,
     {verify},
     then(Source::People, kVerifyNext)},
    {"send",
     {"offer"},
     "/send <path>",
     "Share a file or a whole folder with this room (you see exactly what will be visible "
     "first).",
     "/send C:\\photos\\beach.zip",
     kFiles,
     {path<Cmd::Send>, "Which file or folder?"},
     from(Source::Paths)},
    {"dcc",
     {},
     "/dcc send|get|list|close ...",
     "Old-school alias: /dcc send <path>, /dcc get <n>, /dcc list, /dcc close <n>.",
     "/dcc send beach.zip",
     kFiles,
     {dcc, "Unknown /dcc subcommand."},
     keywords(kDccWords, kDccNext)},
    {"share",
     {},
     "/share [path]",
     "Share a folder or file with this room. Without a path you pick it from a tree (Space "
     "ticks, Enter continues).",
     "/share C:\\photos",
     kFiles,
     {opt_path<Cmd::Share>, "Which file or folder? (Or type /share alone to browse.)"},
     from(Source::Paths)},
    {"unshare",
     {},
     "/unshare [name]",
     "Stop sharing one of your shares with this room.",
     "/unshare photos",
     kFiles,
     {unshare},
     from(Source::Shares)},
    {"files",
     {"shares"},
     "/files",
     "Browse what people share in this room as a tree. Space ticks files, Enter downloads.",
     "/files",
     kFiles,
     {none<Cmd::Files>},
     {}},
    {"browse",
     {},
     "/browse <nick>",
     "Browse the files one person shares in this room.",
     "/browse alice",
     kFiles,
     {word<Cmd::Browse>, "Whose files? Give a name."},
     people(People::Here)},
    {"cart",
     {},
     "/cart",
     "Show the files you ticked for download.",
     "/cart",
     kFiles,
     {none<Cmd::Cart>},
     {}},
    {"download",
     {"dl"},
     "/download",
     "Download the files you ticked.",
     "/download",
     kFiles,
     {none<Cmd::Download>},
     {}},
    {"queue",
     {"downloads"},
     "/queue",
     "Show the download queue.",
     "/queue",
     kFiles,
     {none<Cmd::Queue>},
     {}},
    {"search",
     {"s"},
     "/search [words]",
     "Search every file list in this room as you type. Filters: \"exact phrase\", -exclude, "
     "ext:pdf, type:video, size:>10MB, from:alice, in:folder. Also Ctrl-S.",
     "/search holiday ext:jpg",
     kFiles,
     {opt_text<Cmd::Search>},
     {}},
    {"history",
     {},
     "/history",
     "Show everything that was sent or received, with results and speeds. You can export it.",
     "/history",
     kFiles,
     {none<Cmd::History>},
     {}},
    {"debug",
     {},
     "/debug [level <lvl> | tail [n] | report [path]]",
     "Where the log file is, change how much it records, read its latest lines, or write a "
     "report to attach when asking for help.",
     "/debug tail 50",
     kTools,
     {debug},
     keywords(kDebugWords, kDebugNext)},
    {"copy",
     {"cp"},
     "/copy [ticket|fingerprint [nick]|path|line [n]|search]",
     "Copy something to the clipboard: the last invite, a fingerprint, the last saved file's "
     "path, a chat line, or the selected search hit. With nothing after it, pick chat lines to "
     "copy (also Ctrl-Y).",
     "/copy ticket",
     kChat,
     {copy},
     then({Source::Words, kCopyWords}, kCopyNext)},
    {"packs",
     {},
     "/packs",
     "List the files offered to you, with their numbers.",
     "/packs",
     kFiles,
     {none<Cmd::Packs>},
     {}},
    {"get",
     {"accept"},
     "/get [n|id]",
     "Download an offered file by its number from /packs (omit the number if only one offer is "
     "waiting).",
     "/get 3",
     kFiles,
     {opt_target<Cmd::Get>},
     from(Source::Packs)},
    {"reject",
     {},
     "/reject [n]",
     "Decline an offered file (omit the number if only one offer is waiting).",
     "/reject 3",
     kFiles,
     {opt_target<Cmd::Reject>},
     from(Source::Packs)},
    {"transfers",
     {},
     "/transfers",
     "Show the transfers window with every download and upload.",
     "/transfers",
     kFiles,
     {transfers},
     {}},
    {"transfer-owner",
     {"owner", "give-owner"},
     "/transfer-owner <admin>",
     "Room owner only: transfer room ownership to an active admin (you remain an admin). Only "
     "admins can receive ownership.",
     "/transfer-owner bob",
     kChat,
     {nick<Cmd::TransferOwner>,
      "Which admin should become the new room owner? Type /admins to see them."},
     people(People::Admins)},
    {"pause",
     {},
     "/pause [n]",
     "Pause one download or transfer by number, or omit the number to pause all.",
     "/pause",
     kFiles,
     {opt_number<Cmd::Pause>, "Give a transfer/queue number, or omit it to pause all."},
     from(Source::Transfers)},
    {"resume",
     {"unpause"},
     "/resume [n]",
     "Resume one paused download or transfer by number, or omit the number to resume all.",
     "/resume",
     kFiles,
     {opt_number<Cmd::Resume>, "Give a transfer/queue number, or omit it to resume all."},
     from(Source::Transfers)},
    {"retry",
     {},
     "/retry [n]",
     "Retry one failed download by number, or omit the number to retry all failed downloads.",
     "/retry",
     kFiles,
     {opt_number<Cmd::Retry>, "Give a transfer/queue number, or omit it to retry all failed."},
     from(Source::Transfers)},
    {"cancel",
     {},
     "/cancel <n>",
     "Cancel a queued download or transfer by number.",
     "/cancel 2",
     kFiles,
     {number<Cmd::Cancel>, "Give the transfer number."},
     from(Source::Transfers)},
    {"open", {}, "/open", "Open the downloads folder.", "/open", kFiles, {none<Cmd::Open>}, {}},
    {"accept-join",
     {"approve"},
     "/accept-join [n]",
     "Let someone into your room (omit the number if only one request is waiting; see "
     "/requests).",
     "/accept-join 1",
     kChat,
     {opt_number<Cmd::AcceptJoin>, "Give the request number."},
     from(Source::Requests)},
    {"deny-join",
     {"deny"},
     "/deny-join [n]",
     "Turn a join request down (omit the number if only one request is waiting).",
     "/deny-join 1",
     kChat,
     {opt_number<Cmd::DenyJoin>, "Give the request number."},
     from(Source::Requests)},
    {"requests",
     {"joins"},
     "/requests",
     "List the people waiting to join this room.",
     "/requests",
     kChat,
     {none<Cmd::Requests>},
     {}},
    {"server",
     {},
     "/server [pts1:code | off]",
     "Choose a room directory: a noticeboard that only lists room NAMES so friends can find a "
     "room by typing its name. It never sees chat or files. /server alone shows the one in use, "
     "/server off forgets it. Invites work without one.",
     "/server pts1:abcd2345",
     kChat,
     {server},
     words(kServerWords)},
    {"publish",
     {},
     "/publish <name> [listed]",
     "Let friends find this room by typing /join <name>; you still approve everyone who asks. "
     "Rooms stay private unless you publish them. Add listed to also show it in /list. Only the "
     "room's owner can do this, and it needs a /server.",
     "/publish friends",
     kChat,
     {publish},
     then({}, kPublishNext)},
    {"forget",
     {},
     "/forget <name>",
     "Forget who owns a room name. Use it only if you are SURE the owner legitimately changed "
     "(the app refuses a changed owner on purpose).",
     "/forget book-club",
     kChat,
     {forget, "Say which room name to forget, for example /forget book-club."},
     {}},
    {"unpublish",
     {},
     "/unpublish",
     "Take this room's name off the directory. Nobody can ask to join by name any more; invites "
     "keep working.",
     "/unpublish",
     kChat,
     {none<Cmd::Unpublish>},
     {}},
    {"list",
     {},
     "/list [start of a name]",
     "Show the rooms that were published as listed on your directory server. Join one with "
     "/join <name>.",
     "/list book",
     kChat,
     {room_start<Cmd::List>},
     from(Source::Rooms)},
    {"rooms",
     {"browse-rooms"},
     "/rooms [start of a name]",
     "Browse listed rooms on your directory server in an interactive list (Enter joins).",
     "/rooms",
     kChat,
     {room_start<Cmd::Rooms>},
     from(Source::Rooms)},
    {"find",
     {},
     "/find [text]",
     "Search messages in the current window (also Ctrl-G). Enter/Up/Down jump between matches, "
     "Esc closes.",
     "/find holiday",
     kChat,
     {opt_text<Cmd::Find>},
     {}},
    {"relay",
     {},
     "/relay [https://address | off | use]",
     "Use your group's own relay: a small server that passes along already-encrypted traffic "
     "when two computers cannot connect directly. Whoever runs it can see who talks to whom and "
     "when, never what is said. /relay alone shows the one in use, /relay off stops using it, "
     "/relay use takes the one a "
     "room's owner or your directory server suggested. Restart Plumtrove after a change.",
     "/relay https://relay.example.org",
     kTools,
     {relay},
     words(kRelayWords)},
    {"reply",
     {"r"},
     "/reply <text>",
     "Quickly reply to the last person who sent you a private message (alias: /r).",
     "/reply on my way",
     kChat,
     {text<Cmd::Reply>, "What do you want to reply?"},
     from(Source::Emoji)},
    {"nick",
     {},
     "/nick <name>",
     "Change the name other people see for you.",
     "/nick sam",
     kTools,
     {text<Cmd::Nick>, "Pick a name."},
     {}},
    {"limit",
     {"bandwidth", "bw"},
     "/limit [up|down|both] [rate]",
     "Choose how much bandwidth to give. Examples: /limit up 2MB, /limit down 10MB, /limit both "
     "off, /limit light.",
     "/limit down 10MB",
     kTools,
     {limit},
     keywords(kLimitWords, kLimitNext)},
    {"set",
     {},
     "/set [key [value]]",
     "Show or change settings: theme, download.dir, ascii, mouse, bell, title, emoji, "
     "relay-only, limits, copy-timestamps, autocopy-invite.",
     "/set ascii on",
     kTools,
     {set},
     keywords(kSetWords, kSetNext)},
    {"theme",
     {},
     "/theme [name]",
     "Pick a colour theme from a list, or switch to one by name.",
     "/theme nord",
     kTools,
     {theme},
     from(Source::Themes)},
    {"win",
     {},
     "/win <n>",
     "Switch to window number n (also Alt-1..9).",
     "/win 2",
     kTools,
     {win, "Give a window number, starting at 1."},
     {}},
    {"clear",
     {},
     "/clear",
     "Clear the lines of the current window.",
     "/clear",
     kTools,
     {none<Cmd::Clear>},
     {}},
    {"status",
     {"whoami", "info"},
     "/status",
     "Show your name, fingerprint, rooms, peer connections, relay, directory server, and "
     "download folder.",
     "/status",
     kTools,
     {none<Cmd::Status>},
     {}},
    {"netcheck",
     {"net"},
     "/netcheck",
     "Check your network connectivity, active relay, bound sockets, and live peer paths.",
     "/netcheck",
     kTools,
     {none<Cmd::NetCheck>},
     {}},
    {"tips",
     {},
     "/tips",
     "Show the quick-start guide again.",
     "/tips",
     kTools,
     {none<Cmd::Tips>},
     {}},
    {"quit", {"exit"}, "/quit", "Leave Plumtrove.", "/quit", kTools, {none<Cmd::Quit>}, {}},
};

}  // namespace

// The rows have static storage and the span is set at compile time, so the table can be read
// during static initialization and pointers to its rows stay valid for the whole run. Names and
// aliases must be lowercase, because the lookups fold only the typed word. Row order matters too:
// it is the order within each group in /help all, and it decides ties in resolve and suggest.
constinit const std::span<const CommandSpec> COMMANDS = kRows;

// The size has to match the number of lines: with fewer, the rest would be empty views and show up
// as blank help lines. Every line between the title and the keys line has its text start after 13
// characters, for example "  Share:" with 8 characters and 5 spaces, and help_rows relies on that
// number.
constinit const std::array<std::string_view, 11> QUICK_START{
    "Quick start (/help <cmd> for details, /help all for every command):",
    "  Share:     /share (or /send) - pick a folder or file to share with the room",
    "  Download:  /files to browse what people share - Space to tick - Enter to download; /open "
    "folder",
    "  Find:      /search holiday photos (Ctrl-S) searches files; /find text (Ctrl-G) searches "
    "chat",
    "  Watch:     /queue (/pause /resume /retry /cancel), /history, /limit up 2MB or down 10MB",
    "  Rooms:     /create /join /invite /requests /leave /kick /ban /admin /transfer-owner /names "
    "/whois /topic",
    "  By name:   /publish <name> lets friends /join <name> (you still approve them); /rooms "
    "/list /server",
    "  Private:   /msg <nick> <text>, /query <nick>, /r <text> quick reply, /ignore <nick>. Both "
    "must be online.",
    "  Copy:      Ctrl-Y picks chat lines; /copy ticket|fingerprint|path|line|search. Ctrl-V "
    "pastes.",
    "  More:      /status /netcheck /close /set /theme /nick /relay /packs /debug /tips /quit. "
    "Tab completes.",
    "Keys: Alt-1..9 / Esc+1..9 switch, Alt-A / Esc+A activity, Ctrl-F files, Ctrl-N/P next/prev, "
    "PgUp/PgDn scroll.",
};

namespace {

// ASCII only and independent of the locale, so the bytes of multi-byte characters pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only the first argument; the second must already be lowercase. "HELP" equals "help", but
// swapping the two arguments would give false.
bool eq_ci(std::string_view word, std::string_view lower_name) {
    // Besides being quick, this keeps the index below valid for both strings.
    if (word.size() != lower_name.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(word[i]) != lower_name[i])
            return false;
    return true;
}

// The description up to its first ". ", without trailing full stops.
std::string_view short_description(std::string_view d) {
    if (auto cut = d.find(". "); cut != std::string_view::npos)
        d = d.substr(0, cut);
    // A description of one sentence has no ". " to cut at, so its closing full stop is removed
    // here: "Leave Plumtrove." is listed as "Leave Plumtrove". The result is still a view into the
    // table.
    while (d.ends_with('.'))
        d.remove_suffix(1);
    return d;
}

// Keeps table order, with each name followed by its aliases. The views point at the table's own
// text, so they stay valid after this function returns.
std::vector<std::string_view> build_all_words() {
    std::vector<std::string_view> words;
    for (const auto& row : COMMANDS) {
        words.push_back(row.name);
        for (auto a : row.aliases())
            words.push_back(a);
    }
    return words;
}

}  // namespace

std::string_view group_heading(CommandGroup g) {
    // There is no default case, so a compiler can warn when a new group is not handled. The group
    // must also be added to the loop in help_rows, or its commands will be absent from /help all.
    switch (g) {
        case CommandGroup::ChatRooms:
            return "Chat & Rooms:";
        case CommandGroup::FilesTransfers:
            return "Files & Transfers:";
        case CommandGroup::SettingsTools:
            return "Settings & Tools:";
    }
    // Reached only for a value outside the three groups.
    return "";
}

// Finds a row by its name or an alias, in any letter case. The whole word must match: "q" is
// /query because that is its alias, and it is not read as the start of /quit. The pointer leads
// into the table and is null when nothing matches.
const CommandSpec* resolve(std::string_view word) {
    // eq_ci calls two empty strings equal, so an empty word is turned away before anything is
    // compared.
    if (word.empty())
        return nullptr;
    for (const auto& row : COMMANDS) {
        // The first match wins. If a word were given to two rows, the later row could not be
        // reached by it.
        if (eq_ci(word, row.name))
            return &row;
        for (auto a : row.aliases())
            if (eq_ci(word, a))
                return &row;
    }
    return nullptr;
}

// Stricter than resolve: main names only, in exact letter case. "kick" is found, but "remove" and
// "KICK" are not. It suits names that come from the code, while typed words belong in resolve.
const CommandSpec* find_spec(std::string_view name) {
    for (const auto& row : COMMANDS)
        if (row.name == name)
            return &row;
    return nullptr;
}

std::span<const std::string_view> all_words() {
    // Built on the first call and kept for the rest of the run, so the returned span stays valid.
    // The language makes this first initialization happen once even if threads race for it.
    static const std::vector<std::string_view> words = build_all_words();
    return words;
}

// The rows of help_rows without their indents, for callers that need only the text. All help
// wording stays in one place that way.
std::vector<std::string> help_lines(std::optional<std::string_view> topic) {
    std::vector<std::string> out;
    for (auto& line : help_rows(topic))
        out.push_back(std::move(line.text));
    return out;
}

// The second value of a line is the number of characters before its main text; it is left out
// where the text starts at the edge. The topic is tried as empty, then as "all", then as a
// command, and the first that fits decides the answer.
std::vector<HelpLine> help_rows(std::optional<std::string_view> topic) {
    std::vector<HelpLine> out;
    // "/help /" leaves an empty topic: that asks for the quick start too.
    if (!topic || topic->empty()) {
        // Each line after the title: a label, padded to the 14th column.
        for (std::size_t i = 0; i < QUICK_START.size(); ++i)
            out.push_back({std::string(QUICK_START[i]), i == 0 ? 0u : 13u});
        return out;
    }
    // Tested before the table, so a command named "all" could not get its own details from here.
    if (eq_ci(*topic, "all")) {
        out.push_back({"All commands (type /help <command> for details):"});
        // Goes through the whole table once per group. Rows therefore need not be sorted by group,
        // and within a heading they keep their table order.
        for (auto g :
             {CommandGroup::ChatRooms, CommandGroup::FilesTransfers, CommandGroup::SettingsTools}) {
            out.push_back({str::cat("  ", group_heading(g)), 2});
            for (const auto& row : COMMANDS) {
                if (row.group != g)
                    continue;
                // Usages are ASCII, so bytes are characters here.
                const std::size_t chars = pt_text::count_code_points(row.usage);
                // Four spaces, the usage padded to 28 and one more space put the description after
                // 4 + 28 + 1 = 33 characters. "/kick <nick>" has 12 characters and gets 16 spaces
                // of padding.
                std::string line = "    ";
                line += row.usage;
                // The test is needed because the numbers are unsigned: 28 - chars would wrap for a
                // longer usage. Such a usage gets no padding and pushes its own description
                // further right.
                if (chars < 28)
                    line.append(28 - chars, ' ');
                line += ' ';
                // Must be taken after the padding and before the description is added. It is 33
                // for the usages that fit and larger for the long ones, so each line carries its
                // own indent.
                const std::size_t hang = line.size();
                line += short_description(row.description);
                out.push_back({std::move(line), hang});
            }
        }
        return out;
    }
    // Aliases work as topics too: "/help cp" shows the details of /copy.
    if (const CommandSpec* row = resolve(*topic)) {
        out.push_back({std::string(row->usage)});
        out.push_back({str::cat("  ", row->description), 2});
        out.push_back({str::cat("  Example: ", row->example), 2});
        // Skipped when there are no aliases, so no bare "Also:" appears. For /kick the line reads
        // "  Also: /remove".
        if (!row->aliases().empty()) {
            std::string also = "  Also:";
            for (auto a : row->aliases())
                also += str::cat(" /", a);
            out.push_back({std::move(also), 2});
        }
        return out;
    }
    // The topic is user input, so it goes through safe::safe with a length limit before it is
    // shown again.
    const std::string shown = safe::safe(*topic, kShownTopicClusters);
    out.push_back({str::cat("No help for \"", shown, "\". Type /help for the list.")});
    return out;
}

// Looks first for a name that begins with the typed text, then for the name or alias with the
// fewest typing errors. The answer is the row's main name in both cases, even when an alias was
// the closer match. It is a view into the table, so it does not depend on the typed text staying
// alive.
std::optional<std::string_view> suggest(std::string_view typed) {
    // Works on a lowercase copy, because starts_with and edit_distance both compare exactly and
    // the table is lowercase.
    std::string word(typed);
    for (char& c : word)
        c = lower(c);
    if (word.empty())
        return std::nullopt;
    // A single letter begins too many names to mean one of them, so it goes straight to the
    // distance search. For longer input the first row in table order wins: "un" gives unban,
    // although unadmin and others fit as well. Aliases are not tried in this step.
    if (word.size() > 1) {
        for (const auto& row : COMMANDS)
            if (row.name.size() >= word.size() && row.name.starts_with(word))
                return row.name;
    }
    // Words under four characters may differ by one edit, longer ones by two. Two edits in a
    // three-letter word would change most of it and make nearly any short command fit.
    const std::size_t limit = pt_text::count_code_points(word) < 4 ? 1 : 2;
    const CommandSpec* taken = nullptr;
    // Has no meaning until taken is set, which is why the test below checks the pointer first.
    std::size_t taken_dist = 0;
    for (const auto& row : COMMANDS) {
        // A row scores by its closest word, name or alias. "acept" is one edit from the alias
        // accept, so the suggestion is its main name, get.
        std::size_t d = edit_distance(word, row.name);
        for (auto a : row.aliases())
            d = std::min(d, edit_distance(word, a));
        // Strictly less, so on equal distances the earlier row is kept. For example "x" is one
        // replacement from the alias "h" in the first row, and no later row at distance 1 can
        // displace it: the result is help.
        if (d <= limit && (taken == nullptr || d < taken_dist)) {
            taken = &row;
            taken_dist = d;
        }
    }
    if (taken == nullptr)
        return std::nullopt;
    return taken->name;
}

// Counts the fewest insertions, deletions, replacements and swaps of two neighbours that turn one
// text into the other. Letter case counts as a difference, so callers fold it first. The order of
// the arguments does not change the result.
std::size_t edit_distance(std::string_view a_text, std::string_view b_text) {
    // Compared as code points, so an accented letter typed wrong is one edit and not one for each
    // of its bytes.
    const std::u32string a = pt_text::to_utf32(a_text);
    const std::u32string b = pt_text::to_utf32(b_text);
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    const std::size_t w = m + 1;
    // The table is stored row by row in one vector. Cell i * w + j holds the distance between the
    // first i characters of a and the first j of b. The extra row and column stand for empty
    // beginnings, so even two empty texts have one cell, and their distance is 0.
    std::vector<std::size_t> d((n + 1) * w);
    // Turning i characters into nothing takes i deletions. The main loops start at 1 and read this
    // column, so it has to be filled before them.
    for (std::size_t i = 0; i <= n; ++i)
        d[i * w] = i;
    // The same for the first row: making j characters out of nothing takes j insertions.
    for (std::size_t j = 0; j <= m; ++j)
        d[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three choices are to keep or replace the last character, to delete one from a,
            // or to insert one from b. They read the row above and the cell to the left, which
            // this loop order has already filled.
            std::size_t v = std::min(
                {d[(i - 1) * w + j - 1] + cost, d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1});
            // Counts two swapped neighbours as one edit. For "kcik" and "kick", at i = 3 and j =
            // 3, the pairs cross, and the cell becomes d(1, 1) + 1 = 1 where the other choices
            // give 2. The tests for i and j come first because the unsigned indexes below would
            // wrap.
            if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, d[(i - 2) * w + j - 2] + 1);
            d[i * w + j] = v;
        }
    }
    // The last cell covers both texts in full.
    return d[n * w + m];
}

}  // namespace plumtrove::command
