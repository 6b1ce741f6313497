#pragma once

// The slash-command language: what one submitted input line means (Parsed),
// the parsed commands (Cmd) with their argument types, the parse errors and
// the one table of commands that the parser, /help, suggestions and Tab
// completion all read. Everything here is pure: no state, no I/O, no
// failure other than the values returned.
//
// The debug forms (debug(), operator<<) are what log lines show. They never
// carry an invite line or the text of a message: those are written as
// <redacted>.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/limits.hpp"
#include "tagged.hpp"

namespace plumtrove::command {

// A sum type whose cases are plain structs, built from any case. The
// wrappers below name their cases as members (Cmd::Kick, Target::Pack).
template <class... Ts>
struct OneOf : pt_base::Tagged<OneOf<Ts...>> {
    std::variant<Ts...> value;

    template <class T>
    requires(std::is_same_v<std::remove_cvref_t<T>, Ts> || ...) OneOf(T&& v)
        : value(std::forward<T>(v)) {}

    template <class T>
    const T* get() const {
        return this->template as<T>();
    }
    bool operator==(const OneOf&) const = default;
};

// ---------------------------------------------------------------------------
// Argument types

namespace arg {
struct Pack {
    std::uint32_t number;  // at least 1
    bool operator==(const Pack&) const = default;
};
struct Id {
    std::string hex;  // 4 to 32 lower-case hex digits
    bool operator==(const Id&) const = default;
};

struct CopyMode {
    bool operator==(const CopyMode&) const = default;
};
struct CopyTicket {
    bool operator==(const CopyTicket&) const = default;
};
struct CopyFingerprint {
    std::optional<std::string> nick;
    bool operator==(const CopyFingerprint&) const = default;
};
struct CopyPath {
    bool operator==(const CopyPath&) const = default;
};
struct CopyLine {
    std::uint64_t n;  // 1 (newest) to 500
    bool operator==(const CopyLine&) const = default;
};
struct CopySearch {
    bool operator==(const CopySearch&) const = default;
};

struct DebugShow {
    bool operator==(const DebugShow&) const = default;
};
struct DebugLevel {
    std::string level;  // error, warn, info, debug or trace
    bool operator==(const DebugLevel&) const = default;
};
struct DebugTail {
    std::uint64_t lines;  // 1 to 200
    bool operator==(const DebugTail&) const = default;
};
struct DebugReport {
    std::optional<std::string> path;  // absent: the default place
    bool operator==(const DebugReport&) const = default;
};

struct RelayShow {
    bool operator==(const RelayShow&) const = default;
};
struct RelayOff {
    bool operator==(const RelayOff&) const = default;
};
struct RelayUse {
    bool operator==(const RelayUse&) const = default;
};
struct RelaySet {
    std::vector<std::string> urls;  // 1 to 3, each http:// or https://
    bool operator==(const RelaySet&) const = default;
};

struct ServerShow {
    bool operator==(const ServerShow&) const = default;
};
struct ServerOff {
    bool operator==(const ServerOff&) const = default;
};
struct ServerSet {
    std::string code;  // "pts1:" in any case and more, no white space
    bool operator==(const ServerSet&) const = default;
};
}  // namespace arg

struct Target : OneOf<arg::Pack, arg::Id> {
    using Pack = arg::Pack;
    using Id = arg::Id;
    using OneOf::OneOf;
};

struct CopyArg : OneOf<arg::CopyMode, arg::CopyTicket, arg::CopyFingerprint, arg::CopyPath,
                       arg::CopyLine, arg::CopySearch> {
    using Mode = arg::CopyMode;
    using Ticket = arg::CopyTicket;
    using Fingerprint = arg::CopyFingerprint;
    using Path = arg::CopyPath;
    using Line = arg::CopyLine;
    using Search = arg::CopySearch;
    using OneOf::OneOf;
};

struct DebugCmd : OneOf<arg::DebugShow, arg::DebugLevel, arg::DebugTail, arg::DebugReport> {
    using Show = arg::DebugShow;
    using Level = arg::DebugLevel;
    using Tail = arg::DebugTail;
    using Report = arg::DebugReport;
    using OneOf::OneOf;
};

struct RelayArg : OneOf<arg::RelayShow, arg::RelayOff, arg::RelayUse, arg::RelaySet> {
    using Show = arg::RelayShow;
    using Off = arg::RelayOff;
    using Use = arg::RelayUse;
    using Set = arg::RelaySet;
    using OneOf::OneOf;
};

struct ServerArg : OneOf<arg::ServerShow, arg::ServerOff, arg::ServerSet> {
    using Show = arg::ServerShow;
    using Off = arg::ServerOff;
    using Set = arg::ServerSet;
    using OneOf::OneOf;
};

// ---------------------------------------------------------------------------
// Parsed commands, one struct per case, in dispatch order. kName is the
// case's name in log forms.

namespace cmd {
#define PT_CMD_EMPTY(Name)                               \
    struct Name {                                        \
        static constexpr std::string_view kName = #Name; \
        bool operator==(const Name&) const = default;    \
    }
#define PT_CMD_ONE(Name, Type, field)                    \
    struct Name {                                        \
        static constexpr std::string_view kName = #Name; \
        Type field;                                      \
        bool operator==(const Name&) const = default;    \
    }
using OptString = std::optional<std::string>;
using OptNum = std::optional<std::uint64_t>;

PT_CMD_ONE(Help, OptString, topic);  // lower case, leading slashes removed
PT_CMD_EMPTY(Tips);
PT_CMD_ONE(Create, std::string, name);
PT_CMD_ONE(Join, std::string, text);  // invite line or room name, as typed
PT_CMD_ONE(Server, ServerArg, arg);
struct Publish {
    static constexpr std::string_view kName = "Publish";
    std::string name;
    bool listed;
    bool operator==(const Publish&) const = default;
};
PT_CMD_EMPTY(Unpublish);
PT_CMD_ONE(Forget, std::string, name);
PT_CMD_ONE(List, std::string, start);
PT_CMD_ONE(Rooms, std::string, start);
PT_CMD_ONE(Find, OptString, text);
PT_CMD_ONE(Relay, RelayArg, arg);
PT_CMD_ONE(Reply, std::string, text);
PT_CMD_ONE(Invite, OptNum, lifetime_secs);  // absent: the default
PT_CMD_EMPTY(Leave);
PT_CMD_EMPTY(Close);
PT_CMD_ONE(Kick, std::string, nick);
PT_CMD_ONE(Ban, std::string, nick);
PT_CMD_ONE(Unban, std::string, nick);  // nick or tag
PT_CMD_EMPTY(Bans);
PT_CMD_ONE(Admin, std::string, nick);
PT_CMD_EMPTY(Admins);
PT_CMD_ONE(Unadmin, std::string, nick);
PT_CMD_ONE(TransferOwner, std::string, nick);
struct Msg {
    static constexpr std::string_view kName = "Msg";
    std::string nick;
    std::string text;  // may be empty (/query)
    bool operator==(const Msg&) const = default;
};
PT_CMD_ONE(Ignore, OptString, nick);  // absent: list the ignored people
PT_CMD_ONE(Unignore, std::string, nick);
PT_CMD_ONE(Me, std::string, text);
PT_CMD_ONE(Say, std::string, text);
PT_CMD_ONE(Topic, OptString, text);  // absent: show the topic
PT_CMD_EMPTY(Names);
PT_CMD_ONE(Whois, OptString, nick);
struct Verify {
    static constexpr std::string_view kName = "Verify";
    OptString nick;
    bool confirm;
    bool operator==(const Verify&) const = default;
};
PT_CMD_ONE(Send, std::string, path);
PT_CMD_ONE(Share, OptString, path);  // absent: pick from a tree
PT_CMD_ONE(Unshare, OptString, name);
PT_CMD_EMPTY(Files);
PT_CMD_ONE(Copy, CopyArg, arg);
PT_CMD_ONE(Search, OptString, text);
PT_CMD_EMPTY(History);
PT_CMD_ONE(Debug, DebugCmd, arg);
PT_CMD_ONE(Browse, std::string, nick);
PT_CMD_EMPTY(Cart);
PT_CMD_EMPTY(Download);
PT_CMD_EMPTY(Queue);
PT_CMD_ONE(Limit, limits::LimitArg, arg);
PT_CMD_EMPTY(Packs);
PT_CMD_ONE(Get, std::optional<Target>, target);  // absent: the only offer
PT_CMD_ONE(Reject, std::optional<Target>, target);
PT_CMD_EMPTY(Transfers);
PT_CMD_ONE(Pause, OptNum, n);   // absent: all
PT_CMD_ONE(Resume, OptNum, n);  // absent: all
PT_CMD_ONE(Retry, OptNum, n);   // absent: all failed
PT_CMD_ONE(Cancel, std::uint64_t, n);
PT_CMD_EMPTY(Open);
PT_CMD_ONE(AcceptJoin, OptNum, n);  // absent: the only request
PT_CMD_ONE(DenyJoin, OptNum, n);
PT_CMD_EMPTY(Requests);
PT_CMD_ONE(Nick, std::string, name);
struct Set {
    static constexpr std::string_view kName = "Set";
    OptString key;  // lower case
    OptString value;
    bool operator==(const Set&) const = default;
};
PT_CMD_ONE(Theme, OptString, name);  // lower case; absent: list the themes
PT_CMD_ONE(Win, std::uint64_t, n);   // 1 or more
PT_CMD_EMPTY(Clear);
PT_CMD_EMPTY(Status);
PT_CMD_EMPTY(NetCheck);
PT_CMD_EMPTY(Quit);

#undef PT_CMD_EMPTY
#undef PT_CMD_ONE
}  // namespace cmd

// One parsed slash command. The case order is the executor's dispatch order.
struct Cmd
    : OneOf<cmd::Help, cmd::Tips, cmd::Create, cmd::Join, cmd::Server, cmd::Publish, cmd::Unpublish,
            cmd::Forget, cmd::List, cmd::Rooms, cmd::Find, cmd::Relay, cmd::Reply, cmd::Invite,
            cmd::Leave, cmd::Close, cmd::Kick, cmd::Ban, cmd::Unban, cmd::Bans, cmd::Admin,
            cmd::Unadmin, cmd::Admins, cmd::TransferOwner, cmd::Msg, cmd::Ignore, cmd::Unignore,
            cmd::Me, cmd::Say, cmd::Topic, cmd::Names, cmd::Whois, cmd::Verify, cmd::Send,
            cmd::Share, cmd::Unshare, cmd::Files, cmd::Copy, cmd::Search, cmd::History, cmd::Debug,
            cmd::Browse, cmd::Cart, cmd::Download, cmd::Queue, cmd::Limit, cmd::Packs, cmd::Get,
            cmd::Reject, cmd::Transfers, cmd::Pause, cmd::Resume, cmd::Retry, cmd::Cancel,
            cmd::Open, cmd::AcceptJoin, cmd::DenyJoin, cmd::Requests, cmd::Nick, cmd::Set,
            cmd::Theme, cmd::Win, cmd::Clear, cmd::Status, cmd::NetCheck, cmd::Quit> {
    using Help = cmd::Help;
    using Tips = cmd::Tips;
    using Create = cmd::Create;
    using Join = cmd::Join;
    using Server = cmd::Server;
    using Publish = cmd::Publish;
    using Unpublish = cmd::Unpublish;
    using Forget = cmd::Forget;
    using List = cmd::List;
    using Rooms = cmd::Rooms;
    using Find = cmd::Find;
    using Relay = cmd::Relay;
    using Reply = cmd::Reply;
    using Invite = cmd::Invite;
    using Leave = cmd::Leave;
    using Close = cmd::Close;
    using Kick = cmd::Kick;
    using Ban = cmd::Ban;
    using Unban = cmd::Unban;
    using Bans = cmd::Bans;
    using Admin = cmd::Admin;
    using Unadmin = cmd::Unadmin;
    using Admins = cmd::Admins;
    using TransferOwner = cmd::TransferOwner;
    using Msg = cmd::Msg;
    using Ignore = cmd::Ignore;
    using Unignore = cmd::Unignore;
    using Me = cmd::Me;
    using Say = cmd::Say;
    using Topic = cmd::Topic;
    using Names = cmd::Names;
    using Whois = cmd::Whois;
    using Verify = cmd::Verify;
    using Send = cmd::Send;
    using Share = cmd::Share;
    using Unshare = cmd::Unshare;
    using Files = cmd::Files;
    using Copy = cmd::Copy;
    using Search = cmd::Search;
    using History = cmd::History;
    using Debug = cmd::Debug;
    using Browse = cmd::Browse;
    using Cart = cmd::Cart;
    using Download = cmd::Download;
    using Queue = cmd::Queue;
    using Limit = cmd::Limit;
    using Packs = cmd::Packs;
    using Get = cmd::Get;
    using Reject = cmd::Reject;
    using Transfers = cmd::Transfers;
    using Pause = cmd::Pause;
    using Resume = cmd::Resume;
    using Retry = cmd::Retry;
    using Cancel = cmd::Cancel;
    using Open = cmd::Open;
    using AcceptJoin = cmd::AcceptJoin;
    using DenyJoin = cmd::DenyJoin;
    using Requests = cmd::Requests;
    using Nick = cmd::Nick;
    using Set = cmd::Set;
    using Theme = cmd::Theme;
    using Win = cmd::Win;
    using Clear = cmd::Clear;
    using Status = cmd::Status;
    using NetCheck = cmd::NetCheck;
    using Quit = cmd::Quit;
    using OneOf::OneOf;
};

// ---------------------------------------------------------------------------
// Parse errors and the outcome of one line

namespace perr {
struct Unknown {
    std::string word;                       // lower case, display-safe, at most 24 clusters
    std::optional<std::string> suggestion;  // a command name of the table
    bool operator==(const Unknown&) const = default;
};
struct Usage {
    std::string command;  // canonical command name
    std::string message;
    bool operator==(const Usage&) const = default;
};
struct NoCommand {
    bool operator==(const NoCommand&) const = default;
};
}  // namespace perr

struct ParseError : OneOf<perr::Unknown, perr::Usage, perr::NoCommand> {
    using Unknown = perr::Unknown;
    using Usage = perr::Usage;
    using NoCommand = perr::NoCommand;
    using OneOf::OneOf;

    // The one line the user sees.
    std::string message() const;
};

namespace parsed {
struct Nothing {
    bool operator==(const Nothing&) const = default;
};
struct Chat {
    std::string text;
    bool operator==(const Chat&) const = default;
};
struct Command {
    Cmd cmd;
    bool operator==(const Command&) const = default;
};
struct Error {
    ParseError error;
    bool operator==(const Error&) const = default;
};
}  // namespace parsed

struct Parsed : OneOf<parsed::Nothing, parsed::Chat, parsed::Command, parsed::Error> {
    using Nothing = parsed::Nothing;
    using Chat = parsed::Chat;
    using Command = parsed::Command;
    using Error = parsed::Error;
    using OneOf::OneOf;
};

// Log forms: the case name and its payload, record fields by name.
std::string debug(const Target& v);
std::string debug(const CopyArg& v);
std::string debug(const DebugCmd& v);
std::string debug(const RelayArg& v);
std::string debug(const ServerArg& v);
std::string debug(const Cmd& v);
std::string debug(const ParseError& v);
std::string debug(const Parsed& v);
std::ostream& operator<<(std::ostream& os, const Target& v);
std::ostream& operator<<(std::ostream& os, const Cmd& v);
std::ostream& operator<<(std::ostream& os, const ParseError& v);
std::ostream& operator<<(std::ostream& os, const Parsed& v);

// ---------------------------------------------------------------------------
// The command table

enum class CommandGroup : std::uint8_t { ChatRooms, FilesTransfers, SettingsTools };

// "Chat & Rooms:", "Files & Transfers:", "Settings & Tools:".
std::string_view group_heading(CommandGroup g);

struct CommandSpec;

// How a row reads the text after its command word. `read` gets the row (its
// name and message) and that text trimmed, and gives the parsed command or a
// usage error naming the row.
struct Grammar {
    using Read = Parsed (*)(const CommandSpec& row, std::string_view rest);
    constexpr Grammar(Read r, std::string_view m = {}) : read(r), message(m) {}

    Read read;
    std::string_view message;  // the usage sentence for a missing or wrong argument
};

// What Tab offers for an argument.
enum class Source : std::uint8_t {
    Nothing,
    Words,       // the argument's keywords
    HelpTopics,  // every command word, and "all"
    People,      // names, chosen by the row's People
    Packs,       // open offer numbers
    Transfers,   // live queue and transfer numbers
    Requests,    // pending join request numbers
    Themes,
    Rooms,    // the last directory listing
    Shares,   // own shares here; the whole text, spaces included
    Paths,    // files and folders; the whole text, spaces included
    Folders,  // folders only; the whole text, spaces included
    Emoji,    // a :shortcode as the last word of free text
};

struct ArgSource {
    constexpr ArgSource(Source k = Source::Nothing, std::span<const std::string_view> w = {})
        : kind(k), words(w) {}

    Source kind;
    std::span<const std::string_view> words;  // for Source::Words
};

// The second argument after one of the first words (after any first word
// when `after` is empty).
struct NextArg {
    std::span<const std::string_view> after;  // lower case
    ArgSource source;
};

// Whose names Source::People offers.
enum class People : std::uint8_t {
    Here,        // the private window's person, or the room's members
    Contacts,    // people to write to privately
    Ignored,     // the people the user ignores
    Removable,   // members the user may remove or ban
    Promotable,  // members that are not admins yet
    Admins,      // the room's admins
    Banned,      // the room's ban list
};

// What the arguments of a command complete to.
struct ArgCompletion {
    ArgSource first;
    std::string_view first_suffix;  // after a first keyword, where a second follows
    std::span<const NextArg> next;  // the first match is taken
    People people = People::Here;
};

struct CommandSpec {
    std::string_view name;                       // lower case, no slash
    std::array<std::string_view, 2> alias_slot;  // unused slots empty
    std::string_view usage;
    std::string_view description;
    std::string_view example;
    CommandGroup group;
    Grammar grammar;
    ArgCompletion completion;

    // The other names of the command, lower case, no slash.
    std::span<const std::string_view> aliases() const {
        return {alias_slot.data(), alias_slot[0].empty() ? 0u : alias_slot[1].empty() ? 1u : 2u};
    }
};

// Every command in the order that resolution, help, suggestions and
// completion walk. No name or alias occurs twice.
extern const std::span<const CommandSpec> COMMANDS;
extern const std::array<std::string_view, 11> QUICK_START;

// The row whose name or alias is the word (ASCII case ignored), or null.
const CommandSpec* resolve(std::string_view word);
// The row with exactly this canonical name, or null.
const CommandSpec* find_spec(std::string_view name);
// Every name followed by its aliases, in table order (102 words).
std::span<const std::string_view> all_words();
// What /help shows: the quick start with no topic (or an empty one), the
// whole list for "all", a command's details, or one "No help" line.
std::vector<std::string> help_lines(std::optional<std::string_view> topic);
// The same lines, each with the column its description starts at: where
// the rest of a line that does not fit continues.
struct HelpLine {
    std::string text;
    std::size_t hang = 0;
    bool operator==(const HelpLine&) const = default;
};
std::vector<HelpLine> help_rows(std::optional<std::string_view> topic);
// The command most likely meant by an unknown word, or nothing.
std::optional<std::string_view> suggest(std::string_view word);
// Optimal string alignment distance, counted in characters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Input lines and argument readers

// What one submitted line is.
Parsed parse(std::string_view line);
// The grammar of one command (by canonical name) applied to the trimmed rest.
Parsed parse_args(std::string_view name, std::string_view rest);
// The row's grammar applied to the trimmed rest.
Parsed parse_args(const CommandSpec& row, std::string_view rest);
// Parsed::Error with ParseError::Usage.
Parsed usage_err(std::string_view name, std::string_view message);

// The text up to the first white space, and the rest after it trimmed.
std::pair<std::string_view, std::string_view> first_word(std::string_view text);
// Without its leading "#"s, as room names may be typed.
std::string_view strip_hashes(std::string_view s);
// Trimmed, without one pair of matching quotes around it.
std::string_view unquote(std::string_view text);
// A typed or pasted path (quoted, or a file:// URL) as a plain local path.
// A file:// URL naming another host gives an empty text, which every
// caller refuses.
std::string unescape_path(std::string_view text);
// True for a file:// URL that names another computer (unescape_path gives
// nothing for it), so callers can say why the path was refused.
bool is_remote_file_url(std::string_view text);
// A nick word without its leading "@"s, cut to 64 characters.
std::optional<std::string> nick_arg(std::string_view word);
// "#3" or "3": the first word as a decimal number of up to 18 digits.
std::optional<std::uint64_t> parse_num(std::string_view text);
// A /packs number or an offer id, or the sentence saying what is wrong.
std::expected<Target, std::string> parse_target(std::string_view text);
// "30m", "2h", "7d", "90": seconds from 60 to 604800, or nothing.
std::optional<std::uint64_t> parse_lifetime(std::string_view text);
// The /relay words, each unquoted.
std::vector<std::string> parse_relay(std::string_view text);
// True for "pt1:..." alone on the line, with no white space in it.
bool looks_like_ticket(std::string_view text);

}  // namespace plumtrove::command
