/*
 * Checks how a typed line becomes a Parsed value: nothing, chat text, a command or an error. The
 * first tests cover the COMMANDS table with its lookup, help pages and suggestions; the next ones
 * the small readers for words, nicks, numbers, paths and codes. The grammar tests then send whole
 * lines through parse() and compare the complete result, and the last ones fix the log forms and
 * the order of the command cases. The tests share no changing state, so they can run in any order.
 * Counts and texts are exact, so a new command means updating row and word totals, the golden help
 * and possibly the case indexes.
 */
#include "commands/command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "commands/relay.hpp"

namespace plumtrove::command {
namespace {

// Saves the grammar tables from spelling out the wrapper: a table row names the Cmd case and this
// lifts it into a Parsed.
Parsed C(Cmd c) {
    return Parsed::Command{std::move(c)};
}
// The name is that of the table row and not the alias typed: /remove without a nick expects
// E("kick", ...). It matters because the usage line in the final message is looked up by this
// name.
Parsed E(std::string_view name, std::string_view message) {
    return usage_err(name, message);
}
Parsed chat(std::string text) {
    return Parsed::Chat{std::move(text)};
}
// Repeats a whole string, which the std::string fill constructor cannot do for a character of
// several bytes such as é. A count of zero or less gives an empty string.
std::string rep(std::string_view s, int n) {
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

struct LineCase {
    std::string line;
    Parsed want;
};

// EXPECT lets the remaining lines run after a mismatch. The comparison uses the real values, but
// debug() hides private texts, so two different messages of equal length can print alike in a
// failure; the typed line above them shows the difference.
void check_lines(std::span<const LineCase> cases) {
    for (const auto& c : cases) {
        const Parsed got = parse(c.line);
        EXPECT_EQ(got, c.want) << "line: " << c.line << "\n got: " << debug(got)
                               << "\nwant: " << debug(c.want);
    }
}

// ----- The table ------------------------------------------------------------

TEST(CommandTable, NamesAliasesAndResolution) {
    // 68 names and 34 aliases make the 102 words checked below. Both totals change with the table.
    EXPECT_EQ(COMMANDS.size(), 68u);
    const auto words = all_words();
    ASSERT_EQ(words.size(), 102u);
    // The order is each row's name followed by its aliases, row by row: help, h and ?, then
    // create, then join and j. The ASSERT above keeps begin() + 7 inside the vector.
    const std::vector<std::string_view> head(words.begin(), words.begin() + 7);
    EXPECT_EQ(head,
              (std::vector<std::string_view>{"help", "h", "?", "create", "join", "j", "invite"}));
    // A word held by two rows could resolve to only one of them, so names and aliases together
    // must be unique.
    std::set<std::string_view> unique(words.begin(), words.end());
    EXPECT_EQ(unique.size(), words.size()) << "a name or alias occurs twice";
    for (const auto& row : COMMANDS) {
        // Help pages and usage errors print this text as the command's own syntax, so it has to
        // open with the slash and the row's name.
        EXPECT_TRUE(row.usage.starts_with(std::string("/") + std::string(row.name))) << row.name;
        EXPECT_FALSE(row.description.empty()) << row.name;
        // A row without a grammar would fail on its first use.
        EXPECT_NE(row.grammar.read, nullptr) << row.name;
        // Compares addresses: resolve() must return the row inside COMMANDS and not a copy. That
        // is also why the loop takes each row by reference.
        EXPECT_EQ(resolve(row.name), &row);
        for (auto a : row.aliases())
            EXPECT_EQ(resolve(a), &row) << a;
    }

    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(resolve("HELP"), nullptr);
    EXPECT_EQ(resolve("HELP")->name, "help");
    EXPECT_EQ(resolve("?")->name, "help");
    EXPECT_EQ(resolve("Owner")->name, "transfer-owner");
    // The lookup ignores case but expects the bare word; the slash has to be removed before the
    // call.
    EXPECT_EQ(resolve("/help"), nullptr);
    EXPECT_EQ(resolve(""), nullptr);
    EXPECT_EQ(resolve("frob"), nullptr);
}

TEST(CommandTable, HelpAllMatchesGolden) {
    const auto lines = help_lines("all");
    // One opening line, three section headings and one line for each of the 68 commands make 72.
    // ASSERT protects the fixed indexes that follow.
    ASSERT_EQ(lines.size(), 1u + 3u + 68u);
    EXPECT_EQ(lines[1], "  Chat & Rooms:");
    // Descriptions line up 29 characters after the slash: "/create <name>" has 14 characters and
    // is followed by 15 spaces, "/invite [lifetime]" has 18 and is followed by 11.
    EXPECT_EQ(lines[2], "    /create <name>               Create a new private room");
    EXPECT_EQ(lines[4],
              "    /invite [lifetime]           Make an invite line for this room "
              "(default 1h; e.g");
    // "help", "debug" and "relay" are tools; "copy" sits with the chat commands.
    const auto at = [&](std::string_view prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix))
                return i;
        // A prefix that is not found gives an index past the last line, so a missing heading or
        // /copy line fails the "less than" checks below.
        return lines.size();
    };
    const std::size_t files = at("  Files & Transfers:");
    const std::size_t tools = at("  Settings & Tools:");
    ASSERT_LT(files, tools);
    // The space after the name keeps the prefix from matching a longer command that starts with
    // the same letters.
    EXPECT_LT(at("    /copy "), files);
    EXPECT_GT(at("    /help "), tools);
    EXPECT_GT(at("    /debug "), tools);
    EXPECT_GT(at("    /relay "), tools);
    // help is the first row of the table yet opens the last section, so lines are grouped by
    // section and not simply printed in table order.
    EXPECT_EQ(lines[tools + 1],
              "    /help [command | all]        Show the command list, /help all for every "
              "command, or details about one command");
    // A usage longer than the column is written whole, then one space.
    EXPECT_EQ(lines[at("    /join ")].substr(0, 54),
              "    /join <pt1:invite | name | name@pts1:server> Join ");

    // The path is joined to the macro as adjacent string literals, so PT_TESTDATA_DIR must itself
    // be a string literal.
    std::ifstream in(PT_TESTDATA_DIR "/help-all.txt");
    ASSERT_TRUE(in) << "missing golden file";
    std::stringstream golden;
    golden << in.rdbuf();
    // Every line gets a line break, the last one too, so the golden file has to end with one.
    std::string joined;
    for (const auto& l : lines)
        joined += l + "\n";
    EXPECT_EQ(joined, golden.str());
    EXPECT_EQ(help_lines("ALL"), lines);
}

TEST(CommandTable, HelpTopics) {
    // No topic, an empty one ("/help /") and the quick start.
    const auto quick = help_lines(std::nullopt);
    ASSERT_EQ(quick.size(), 11u);
    EXPECT_EQ(quick[0], "Quick start (/help <cmd> for details, /help all for every command):");
    for (std::size_t i = 1; i < 10; ++i)
        EXPECT_NE(quick[i][13], ' ') << quick[i];  // commands start at the 14th character
    EXPECT_EQ(help_lines(""), quick);

    // A page is built in a fixed order: usage, indented description, example, and the aliases with
    // their slashes. The last line is left out for a command without aliases, which gives the
    // three lines expected for create.
    EXPECT_EQ(help_lines("transfer-owner"),
              (std::vector<std::string>{
                  "/transfer-owner <admin>",
                  "  Room owner only: transfer room ownership to an active admin (you remain an "
                  "admin). Only admins can receive ownership.",
                  "  Example: /transfer-owner bob", "  Also: /owner /give-owner"}));
    EXPECT_EQ(help_lines("create").size(), 3u) << "no Also line without aliases";
    // A topic may be an alias; the page is then that of the command behind it.
    EXPECT_EQ(help_lines("w")[0], "/whois [nick]");

    EXPECT_EQ(help_lines("frob"),
              std::vector<std::string>{"No help for \"frob\". Type /help for the list."});
    // An unknown topic is echoed, but cut first: 30 letters come back as 24.
    EXPECT_EQ(help_lines(std::string(30, 'x'))[0],
              "No help for \"" + std::string(24, 'x') + "\". Type /help for the list.");
    // Only the ESC character is removed. The [2J after it is ordinary text once ESC is gone and
    // stays visible.
    EXPECT_EQ(help_lines("a\x1b[2Jb")[0], "No help for \"a[2Jb\". Type /help for the list.");
}

TEST(CommandTable, Suggestions) {
    struct Case {
        const char* word;
        std::optional<std::string_view> want;
    };
    // The answer is a row's name even when an alias was the closest word: x is one step from h,
    // yet help is offered. Swapped neighbours count as one step, which is how sned finds send.
    // ban2 is one step from both ban, by dropping the 2, and bans, by replacing it, so the tie
    // goes to ban. A word close to nothing, or an empty one, gets no suggestion.
    const Case cases[] = {
        {"x", "help"},     // one step from the alias h
        {"he", "help"},    // prefix rule, first row
        {"re", "reject"},  // prefix rule in table order
        {"hlep", "help"},      {"hepl", "help"},       {"jion", "join"},   {"sned", "send"},
        {"qiut", "quit"},      {"lsit", "list"},       {"kcik", "kick"},   {"mgs", "msg"},
        {"stauts", "status"},  {"ban2", "ban"},  // equal distance keeps the earlier row
        {"zzz", std::nullopt}, {"zzzz", std::nullopt}, {"", std::nullopt}, {"HLEP", "help"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggest(c.word), c.want) << c.word;
}

TEST(CommandTable, EditDistance) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t want;
    };
    // Swapping two neighbours costs 1, but a swapped pair may not be edited again: ca to abc costs
    // 3, although a swap to ac and an inserted b would make 2. Distances count characters and not
    // bytes: été to ete is two replacements, while its two-byte letters would cost 4 if compared
    // byte by byte.
    const Case cases[] = {
        {"ab", "ba", 1},
        {"ca", "abc", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"same", "same", 0},
        {"\xc3\xa9t\xc3\xa9", "ete", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edit_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// ----- Lines and errors -----------------------------------------------------

TEST(CommandParse, Lines) {
    // One leading slash of a double slash is dropped, so //help is sent as the chat text /help. A
    // bare invite joins without a command, but a space inside it or nothing after pt1: leaves it
    // as chat. A space right after the slash counts as no command at all. Unknown words are echoed
    // in lower case and limited by visible characters: 25 times é is cut to 24, which is 48 bytes.
    // Cleaning comes before the suggestion, so sned followed by BEL still finds send, while s[2jnd
    // is too far from it.
    const LineCase cases[] = {
        {"", Parsed::Nothing{}},
        {"   \t ", Parsed::Nothing{}},
        {"  /help  ", C(Cmd::Help{})},
        {"/HELP", C(Cmd::Help{})},
        {"/Help", C(Cmd::Help{})},
        {"hello there ", chat("hello there")},
        {"//help", chat("/help")},
        {"//", chat("/")},
        {"  PT1:AbCdEf  ", C(Cmd::Join{"PT1:AbCdEf"})},
        {"pt1:abc def", chat("pt1:abc def")},
        {"pt1:", chat("pt1:")},
        {"/", Parsed::Error{ParseError::NoCommand{}}},
        {"/ help", Parsed::Error{ParseError::NoCommand{}}},
        {"/frobnicate", Parsed::Error{ParseError::Unknown{"frobnicate", std::nullopt}}},
        {"/Frob", Parsed::Error{ParseError::Unknown{"frob", std::nullopt}}},
        {"/hlep", Parsed::Error{ParseError::Unknown{"hlep", "help"}}},
        {"/HLEP me", Parsed::Error{ParseError::Unknown{"hlep", "help"}}},
        // Cut to 24 clusters, made safe, then the suggestion is looked for.
        {"/helpxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         Parsed::Error{ParseError::Unknown{"helpxxxxxxxxxxxxxxxxxxxx", std::nullopt}}},
        {"/" + rep("\xc3\xa9", 25),
         Parsed::Error{ParseError::Unknown{rep("\xc3\xa9", 24), std::nullopt}}},
        {"/s\x1b[2Jnd", Parsed::Error{ParseError::Unknown{"s[2jnd", std::nullopt}}},
        {"/sned\x07", Parsed::Error{ParseError::Unknown{"sned", "send"}}},
        {"/remove bob", C(Cmd::Kick{"bob"})},
    };
    check_lines(cases);
}

TEST(CommandParse, ErrorMessages) {
    struct Case {
        ParseError err;
        const char* want;
    };
    // A usage error stores only the row name and the sentence; the usage text is fetched from the
    // table when the message is built. A name that is not in the table falls back to /help, so the
    // sentence still ends with something the user can type.
    const Case cases[] = {
        {ParseError::Unknown{"frobnicate", std::nullopt},
         "Unknown command /frobnicate. Type /help for the list."},
        {ParseError::Unknown{"hlep", "help"},
         "Unknown command /hlep. Did you mean /help? Type /help for the list."},
        {ParseError::Usage{"kick", "Who do you want to remove from this room?"},
         "Who do you want to remove from this room? Usage: /kick <nick>"},
        {ParseError::Usage{"nothing-like-it", "Oops."}, "Oops. Usage: /help"},
        {ParseError::NoCommand{}, "Type a command after the slash, e.g. /help."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.err.message(), c.want);
}

// ----- Readers --------------------------------------------------------------

TEST(CommandReaders, WordsQuotesNicksNumbers) {
    // Returns the first word and the rest. The whole run of white space between them is skipped,
    // U+3000 included, and trailing space is cut from the rest; with a single word the rest is
    // empty.
    EXPECT_EQ(first_word("abc"), (std::pair<std::string_view, std::string_view>{"abc", ""}));
    EXPECT_EQ(first_word("ab \u3000 cd ef "),
              (std::pair<std::string_view, std::string_view>{"ab", "cd ef"}));
    EXPECT_EQ(first_word(""), (std::pair<std::string_view, std::string_view>{"", ""}));

    // Outer spaces go first, then one pair of equal quotes. Mixed quotes stay, a second pair stays
    // as in the "x" case, and a lone quote mark is not a pair.
    EXPECT_EQ(unquote("  \"a b\"  "), "a b");
    EXPECT_EQ(unquote("'x'"), "x");
    EXPECT_EQ(unquote("'x\""), "'x\"");
    EXPECT_EQ(unquote("\"\""), "");
    EXPECT_EQ(unquote("\"\"x\"\""), "\"x\"");
    EXPECT_EQ(unquote("\""), "\"");

    // Every leading @ is removed, and if nothing is left the result is nullopt, which lets a
    // command ask for a name instead of acting on an empty one. The cut at 64 counts characters: é
    // with 63 letters after it is 65 bytes long.
    EXPECT_EQ(nick_arg("@@@"), std::nullopt);
    EXPECT_EQ(nick_arg("@@bob"), "bob");
    EXPECT_EQ(nick_arg(std::string(70, 'n')), std::string(64, 'n'));
    EXPECT_EQ(nick_arg("@\xc3\xa9" + std::string(70, 'n')), "\xc3\xa9" + std::string(63, 'n'));

    struct NumCase {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    // Leading # signs are skipped and only the first word is read, so "12 later" gives 12, but a
    // letter within that word spoils it. Signs are refused. The limit is on length, 18 digits: the
    // refused 19-digit number would still fit in 64 bits, and stopping earlier means no accepted
    // text can overflow.
    const NumCase nums[] = {
        {"#3", 3},
        {"###3", 3},
        {"0", 0},
        {" 12 later", 12},
        {"3x", std::nullopt},
        {"-3", std::nullopt},
        {"+3", std::nullopt},
        {"1234567890123456789", std::nullopt},
        {"123456789012345678", 123456789012345678ull},
        {"", std::nullopt},
        {"#", std::nullopt},
    };
    for (const auto& c : nums)
        EXPECT_EQ(parse_num(c.text), c.want) << c.text;
}

TEST(CommandReaders, TargetsAndLifetimes) {
    // Up to six digits are a pack number. Seven digits are read as an id, because digits are hex
    // characters too. An id has 4 to 32 hex characters and is lowered, so abc is one too short and
    // 33 times f one too long.
    EXPECT_EQ(parse_target("#2"), Target(Target::Pack{2}));
    EXPECT_EQ(parse_target("1234"), Target(Target::Pack{1234}));
    EXPECT_EQ(parse_target("999999"), Target(Target::Pack{999999}));
    EXPECT_EQ(parse_target("1234567"), Target(Target::Id{"1234567"}));
    EXPECT_EQ(parse_target("ABCD"), Target(Target::Id{"abcd"}));
    EXPECT_EQ(parse_target(std::string(32, 'f')), Target(Target::Id{std::string(32, 'f')}));
    EXPECT_EQ(parse_target("0").error(), "Numbers start at 1.");
    EXPECT_EQ(parse_target("abc").error(),
              "That is not a file number. Use the number shown by /packs.");
    EXPECT_EQ(parse_target(std::string(33, 'f')).error(),
              "That is not a file number. Use the number shown by /packs.");
    // A # with nothing after it gets its own sentence, as no number was given at all rather than a
    // wrong one.
    EXPECT_EQ(parse_target("#").error(), "Give the file number from /packs.");

    struct LifeCase {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    // The accepted range is 60 to 604800 seconds with both ends included, so 60s and 7d pass while
    // 59s and 8d fail. A number without a unit means seconds: 90 gives 90. Units ignore case, and
    // 2H is 2 * 3600 = 7200. Fractions, signs and a unit without a number are refused. The long
    // numbers check that big input ends as nullopt and not as a wrapped value: 9999999d would be
    // 863,999,913,600 seconds.
    const LifeCase cases[] = {
        {"1m", 60},
        {"7d", 604800},
        {"2H", 7200},
        {"90", 90},
        {" 15m ", 900},
        {"60s", 60},
        {"59", std::nullopt},
        {"59s", std::nullopt},
        {"8d", std::nullopt},
        {"0m", std::nullopt},
        {"m", std::nullopt},
        {"1w", std::nullopt},
        {"1.5h", std::nullopt},
        {"+5m", std::nullopt},
        {"10000000000", std::nullopt},
        {"9999999999", std::nullopt},
        {"9999999d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_lifetime(c.text), c.want) << c.text;
}

TEST(CommandReaders, UnescapePath) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Percent signs are decoded only in file: addresses, and an incomplete or non-hex escape stays
    // as text, so a%2 is kept. If decoding would yield invalid UTF-8 or a NUL, the whole path is
    // left undecoded. The host must be empty or exactly localhost, which is why localhostile
    // counts as another computer and gives an empty path.
    const Case cases[] = {
        {"\"/home/me/My Photos\"", "/home/me/My Photos"},
        {"  'a b'  ", "a b"},
        {"photos/beach.zip", "photos/beach.zip"},
        {"file:///home/me/My%20Photos/a.jpg", "/home/me/My Photos/a.jpg"},
        {"FILE:///tmp/x", "/tmp/x"},
        // The host is compared without regard to case.
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file://LocalHost/tmp/x", "/tmp/x"},
        {"file://LOCALHOST/tmp/x", "/tmp/x"},
        // Another computer's file is not a local path.
        {"file://nas/share/x", ""},
        {"file://localhostile/x", ""},
        {"file:///a%2", "/a%2"},
        {"file:///a%zz%", "/a%zz%"},
        {"file:///%41%62", "/Ab"},
        {"file:///bad%FF", "/bad%FF"},          // not UTF-8 once decoded: kept as typed
        {"file:///cut%00here", "/cut%00here"},  // a NUL would cut the path short
        {"file:///C:/x", "/C:/x"},              // Linux keeps "/" as the separator
        {"\"\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescape_path(c.text), c.want) << c.text;
    // unescape_path() returns the same empty string for "" and for a file on another host. This
    // check tells them apart, and the /send lines further down expect a different sentence for
    // each.
    EXPECT_TRUE(is_remote_file_url("file://nas/x"));
    EXPECT_FALSE(is_remote_file_url("file://localhost/x"));
    EXPECT_FALSE(is_remote_file_url("/x"));
}

TEST(CommandReaders, TicketsAndRelays) {
    // The prefix needs at least one character after it. Case and outer spaces do not matter, but
    // any white space inside, such as the no-break space, rules a ticket out. A server code starts
    // with pts1: and does not count.
    EXPECT_FALSE(looks_like_ticket("pt1:"));
    EXPECT_TRUE(looks_like_ticket("PT1:x"));
    EXPECT_TRUE(looks_like_ticket("  pt1:abc  "));
    EXPECT_FALSE(looks_like_ticket("pt1:a\u00a0b"));
    EXPECT_FALSE(looks_like_ticket("pts1:abc"));

    // Splits at spaces and removes the quotes around each part, leaving the case as typed. It does
    // not judge the parts; that is left to a separate check of the scheme.
    EXPECT_EQ(parse_relay("HTTPS://a.example  'https://b.example'"),
              (std::vector<std::string>{"HTTPS://a.example", "https://b.example"}));
    EXPECT_TRUE(parse_relay("  ").empty());

    EXPECT_TRUE(relay::looks_like_relay("http://x"));
    // Only the start is tested, without regard to case, so a scheme with no host after it still
    // passes.
    EXPECT_TRUE(relay::looks_like_relay("HtTpS://"));
    EXPECT_FALSE(relay::looks_like_relay(""));
    EXPECT_FALSE(relay::looks_like_relay("ftp://x"));
    EXPECT_FALSE(relay::looks_like_relay("https:/x"));
}

// ----- Grammar: chat and rooms ----------------------------------------------

TEST(CommandGrammar, ChatAndRooms) {
    // Commands that take no argument ignore extra words. Nick commands use the first word without
    // its @, whereas /whois keeps the @; free text keeps its inner spaces, as in "hi  there".
    // /verify takes a lone yes as the confirmation and not as a nick. /invite 30 fails because a
    // bare 30 means seconds, below the minimum of one minute. /copy line accepts +500, although
    // parse_num() refuses a plus sign. White space is removed from server codes but their case is
    // kept, and /browse-rooms cuts its filter from 40 characters to 32.
    const LineCase cases[] = {
        {"/leave now", C(Cmd::Leave{})},
        {"/part", C(Cmd::Leave{})},
        {"/close", C(Cmd::Close{})},
        {"/bans", C(Cmd::Bans{})},
        {"/admins", C(Cmd::Admins{})},
        {"/names", C(Cmd::Names{})},
        {"/joins", C(Cmd::Requests{})},
        {"/unpublish x", C(Cmd::Unpublish{})},
        {"/create #My Room", C(Cmd::Create{"My Room"})},
        {"/create #", E("create", "Give the room a name.")},
        {"/create", E("create", "Give the room a name.")},
        {"/join",
         E("join", "Paste the invite line your friend sent you, or type the room's name.")},
        {"/j book-club@pts1:xyz", C(Cmd::Join{"book-club@pts1:xyz"})},
        {"/invite", C(Cmd::Invite{std::nullopt})},
        {"/invite 30m", C(Cmd::Invite{1800})},
        {"/invite 30", E("invite", "That lifetime is not valid (use 1m to 7d, like 15m or 2h).")},
        {"/topic", C(Cmd::Topic{std::nullopt})},
        {"/topic Holiday  photos", C(Cmd::Topic{"Holiday  photos"})},
        {"/find", C(Cmd::Find{std::nullopt})},
        {"/find a b", C(Cmd::Find{"a b"})},
        {"/kick @bob", C(Cmd::Kick{"bob"})},
        {"/kick bob and alice", C(Cmd::Kick{"bob"})},
        {"/kick @", E("kick", "Who do you want to remove from this room?")},
        {"/remove", E("kick", "Who do you want to remove from this room?")},
        {"/ban", E("ban", "Who do you want to ban from this room?")},
        {"/unban", E("unban", "Who do you want to unban? Type /bans to see banned people.")},
        {"/unban k3f9", C(Cmd::Unban{"k3f9"})},
        {"/op", E("admin", "Who do you want to make an admin?")},
        {"/promote bob", C(Cmd::Admin{"bob"})},
        {"/deop", E("unadmin", "Which admin do you want to remove? Type /admins to see them.")},
        {"/demote @bob", C(Cmd::Unadmin{"bob"})},
        {"/give-owner",
         E("transfer-owner",
           "Which admin should become the new room owner? Type /admins to see them.")},
        {"/owner bob", C(Cmd::TransferOwner{"bob"})},
        {"/unblock",
         E("unignore", "Who do you want to hear from again? /ignore alone lists them.")},
        {"/unignore @eve", C(Cmd::Unignore{"eve"})},
        {"/ignore", C(Cmd::Ignore{std::nullopt})},
        {"/block @eve x", C(Cmd::Ignore{"eve"})},
        {"/ignore @@", E("ignore", "Who do you want to ignore?")},
        {"/whois", C(Cmd::Whois{std::nullopt})},
        {"/w @alice x", C(Cmd::Whois{"@alice"})},
        {"/msg bob", C(Cmd::Msg{"bob", ""})},
        {"/msg @bob  hi  there ", C(Cmd::Msg{"bob", "hi  there"})},
        {"/msg", E("msg", "Who is it for? Give their name, then the message.")},
        {"/query bob hello", C(Cmd::Msg{"bob", "hello"})},
        {"/q", E("query", "Who do you want to talk to?")},
        {"/verify", C(Cmd::Verify{std::nullopt, false})},
        {"/verify yes", C(Cmd::Verify{std::nullopt, true})},
        {"/verify CONFIRM", C(Cmd::Verify{std::nullopt, true})},
        {"/verify alice yes", C(Cmd::Verify{"alice", true})},
        {"/verify alice Y", C(Cmd::Verify{"alice", true})},
        {"/verify alice", C(Cmd::Verify{"alice", false})},
        {"/verify alice yes please", E("verify", "Unexpected extra words.")},
        {"/verify alice maybe", E("verify", "Unexpected extra words.")},
        {"/me waves  hi", C(Cmd::Me{"waves  hi"})},
        {"/me", E("me", "Say what you are doing.")},
        {"/say /help is a command", C(Cmd::Say{"/help is a command"})},
        {"/say", E("say", "There is nothing to say.")},
        {"/r on my way", C(Cmd::Reply{"on my way"})},
        {"/reply", E("reply", "What do you want to reply?")},
        {"/copy", C(Cmd::Copy{CopyArg::Mode{}})},
        {"/cp TICKET", C(Cmd::Copy{CopyArg::Ticket{}})},
        {"/copy invite", C(Cmd::Copy{CopyArg::Ticket{}})},
        {"/copy FP", C(Cmd::Copy{CopyArg::Fingerprint{std::nullopt}})},
        {"/copy fingerprint Alice x", C(Cmd::Copy{CopyArg::Fingerprint{"Alice"}})},
        {"/copy path", C(Cmd::Copy{CopyArg::Path{}})},
        {"/copy line", C(Cmd::Copy{CopyArg::Line{1}})},
        {"/copy line +500", C(Cmd::Copy{CopyArg::Line{500}})},
        {"/copy line 501", E("copy", "Give a line number from 1 to 500 (1 is the newest).")},
        {"/copy line 0", E("copy", "Give a line number from 1 to 500 (1 is the newest).")},
        {"/copy line 99999999999999999999999",
         E("copy", "Give a line number from 1 to 500 (1 is the newest).")},
        {"/copy search", C(Cmd::Copy{CopyArg::Search{}})},
        {"/copy lines", E("copy", "Say what to copy: ticket, fingerprint, path, line or search.")},
        {"/accept-join", C(Cmd::AcceptJoin{std::nullopt})},
        {"/approve 0", C(Cmd::AcceptJoin{0})},
        {"/deny #2", C(Cmd::DenyJoin{2})},
        {"/accept-join x", E("accept-join", "Give the request number.")},
        {"/server", C(Cmd::Server{ServerArg::Show{}})},
        {"/server OFF", C(Cmd::Server{ServerArg::Off{}})},
        {"/server forget", C(Cmd::Server{ServerArg::Off{}})},
        {"/server pts1:ab cd", C(Cmd::Server{ServerArg::Set{"pts1:abcd"}})},
        {"/server PTS1:Ab\u2028Cd", C(Cmd::Server{ServerArg::Set{"PTS1:AbCd"}})},
        {"/server pts1:",
         E("server", "Server codes start with pts1: - ask whoever runs the server for theirs.")},
        {"/server pt1:xyz",
         E("server",
           "That is an invite (pt1:), not a server code. To use an invite, type /join and paste "
           "it.")},
        {"/publish #book-club listed", C(Cmd::Publish{"book-club", true})},
        {"/publish friends", C(Cmd::Publish{"friends", false})},
        {"/publish friends PUBLIC", C(Cmd::Publish{"friends", true})},
        {"/publish friends unlisted", C(Cmd::Publish{"friends", false})},
        {"/publish book club",
         E("publish",
           "Room names are one word (try book-club). To also show it in /list, add the word "
           "listed.")},
        {"/publish", E("publish", "Pick the name people will type to find this room.")},
        {"/publish ## listed", E("publish", "Pick the name people will type to find this room.")},
        {"/forget #book-club", C(Cmd::Forget{"book-club"})},
        {"/forget", E("forget", "Say which room name to forget, for example /forget book-club.")},
        {"/list ###book", C(Cmd::List{"book"})},
        {"/list", C(Cmd::List{""})},
        {"/browse-rooms " + std::string(40, 'r'), C(Cmd::Rooms{std::string(32, 'r')})},
    };
    // Errors are compared with their row name as well, so these lines also prove that aliases
    // report the main command: /give-owner must fail as transfer-owner and /op as admin.
    check_lines(cases);

    // The message the user sees for a usage error carries the usage line.
    EXPECT_EQ(parse("/q").get<Parsed::Error>()->error.message(),
              "Who do you want to talk to? Usage: /query <nick>");
    // The sentence and the usage come from different places, the grammar and the table row, and
    // are joined only in message().
    EXPECT_EQ(parse("/ban").get<Parsed::Error>()->error.message(),
              "Who do you want to ban from this room? Usage: /ban <nick>");
}

// ----- Grammar: files, transfers, settings and tools -------------------------

TEST(CommandGrammar, FilesTransfersAndTools) {
    // /dcc hands the rest of its line to the send, get or cancel grammar, so /dcc accept 0 fails
    // under the name get. /transfers compares its whole argument: log opens the history, log now
    // does not. An empty quoted path is an error for /share but counts as no argument for
    // /unshare. Zero is refused by /get and /win but accepted by /pause. Sizes are decimal, so 2MB
    // is 2,000,000 bytes. /set lowers the key and leaves the value alone. /relay takes up to three
    // addresses, and one Plumtrove code anywhere among them rejects the list.
    const LineCase cases[] = {
        {"/files", C(Cmd::Files{})},
        {"/shares", C(Cmd::Files{})},
        {"/cart", C(Cmd::Cart{})},
        {"/dl", C(Cmd::Download{})},
        {"/downloads", C(Cmd::Queue{})},
        {"/history", C(Cmd::History{})},
        {"/packs", C(Cmd::Packs{})},
        {"/open", C(Cmd::Open{})},
        {"/clear", C(Cmd::Clear{})},
        {"/whoami", C(Cmd::Status{})},
        {"/info", C(Cmd::Status{})},
        {"/net", C(Cmd::NetCheck{})},
        {"/tips", C(Cmd::Tips{})},
        {"/exit now", C(Cmd::Quit{})},
        {"/send \"/tmp/My File.txt\"", C(Cmd::Send{"/tmp/My File.txt"})},
        {"/send \"\"", E("send", "Which file or folder?")},
        {"/send", E("send", "Which file or folder?")},
        {"/offer x", C(Cmd::Send{"x"})},
        {"/send file://nas/x",
         E("send", "That file:// address names another computer. Give a path on this one.")},
        {"/share", C(Cmd::Share{std::nullopt})},
        {"/share ~/photos", C(Cmd::Share{"~/photos"})},
        {"/share \"\"", E("share", "Which file or folder? (Or type /share alone to browse.)")},
        {"/unshare", C(Cmd::Unshare{std::nullopt})},
        {"/unshare \"\"", C(Cmd::Unshare{std::nullopt})},
        {"/unshare holiday photos", C(Cmd::Unshare{"holiday photos"})},
        {"/browse alice x", C(Cmd::Browse{"alice"})},
        {"/browse", E("browse", "Whose files? Give a name.")},
        {"/search", C(Cmd::Search{std::nullopt})},
        {"/s holiday ext:jpg", C(Cmd::Search{"holiday ext:jpg"})},
        {"/get", C(Cmd::Get{std::nullopt})},
        {"/get #3", C(Cmd::Get{Target(Target::Pack{3})})},
        {"/get 0", E("get", "Numbers start at 1.")},
        {"/accept ab12", C(Cmd::Get{Target(Target::Id{"ab12"})})},
        {"/reject", C(Cmd::Reject{std::nullopt})},
        {"/reject #", E("reject", "Give the file number from /packs.")},
        {"/reject xyz", E("reject", "That is not a file number. Use the number shown by /packs.")},
        {"/transfers", C(Cmd::Transfers{})},
        {"/transfers LOG", C(Cmd::History{})},
        {"/transfers history", C(Cmd::History{})},
        {"/transfers log now", C(Cmd::Transfers{})},
        {"/pause", C(Cmd::Pause{std::nullopt})},
        {"/pause 0", C(Cmd::Pause{0})},
        {"/pause x", E("pause", "Give a transfer/queue number, or omit it to pause all.")},
        {"/unpause #4", C(Cmd::Resume{4})},
        {"/resume x", E("resume", "Give a transfer/queue number, or omit it to resume all.")},
        {"/retry", C(Cmd::Retry{std::nullopt})},
        {"/retry x", E("retry", "Give a transfer/queue number, or omit it to retry all failed.")},
        {"/cancel 2", C(Cmd::Cancel{2})},
        {"/cancel", E("cancel", "Give the transfer number.")},
        {"/dcc LIST", C(Cmd::Transfers{})},
        {"/dcc send beach.zip", C(Cmd::Send{"beach.zip"})},
        {"/dcc send", E("send", "Which file or folder?")},
        {"/dcc get", C(Cmd::Get{std::nullopt})},
        {"/dcc accept 0", E("get", "Numbers start at 1.")},
        {"/dcc close", E("cancel", "Give the transfer number.")},
        {"/dcc cancel 7", C(Cmd::Cancel{7})},
        {"/dcc", E("dcc", "Unknown /dcc subcommand.")},
        {"/dcc chat", E("dcc", "Unknown /dcc subcommand.")},
        {"/help", C(Cmd::Help{std::nullopt})},
        {"/help /Send", C(Cmd::Help{"send"})},
        {"/h /", C(Cmd::Help{""})},
        {"/? ALL", C(Cmd::Help{"all"})},
        {"/nick Sam  Smith", C(Cmd::Nick{"Sam  Smith"})},
        {"/nick", E("nick", "Pick a name.")},
        {"/theme", C(Cmd::Theme{std::nullopt})},
        {"/theme Nord Light", C(Cmd::Theme{"nord light"})},
        {"/set", C(Cmd::Set{std::nullopt, std::nullopt})},
        {"/set ASCII on", C(Cmd::Set{"ascii", "on"})},
        {"/set Theme My Theme", C(Cmd::Set{"theme", "My Theme"})},
        {"/set bell", C(Cmd::Set{"bell", std::nullopt})},
        {"/win 0", E("win", "Give a window number, starting at 1.")},
        {"/win x", E("win", "Give a window number, starting at 1.")},
        {"/win", E("win", "Give a window number, starting at 1.")},
        {"/win #2", C(Cmd::Win{2})},
        {"/limit", C(Cmd::Limit{limits::LimitArg::Show{}})},
        {"/bw light", C(Cmd::Limit{limits::LimitArg::Preset{limits::Preset::Light}})},
        {"/bandwidth up 2MB", C(Cmd::Limit{limits::LimitArg::Set{2'000'000, std::nullopt}})},
        {"/limit up 5", E("limit",
                          "Add a unit, like 5MB or 5KB. Try something like 2MB, "
                          "500KB, 10Mbit, or off.")},
        {"/debug", C(Cmd::Debug{DebugCmd::Show{}})},
        {"/debug tail", C(Cmd::Debug{DebugCmd::Tail{50}})},
        {"/debug TAIL +200", C(Cmd::Debug{DebugCmd::Tail{200}})},
        {"/debug tail 201", E("debug", "Give a number of lines from 1 to 200.")},
        {"/debug tail 0", E("debug", "Give a number of lines from 1 to 200.")},
        {"/debug LEVEL Trace", C(Cmd::Debug{DebugCmd::Level{"trace"}})},
        {"/debug level verbose",
         E("debug", "The level must be one of error, warn, info, debug, trace.")},
        {"/debug level", E("debug", "The level must be one of error, warn, info, debug, trace.")},
        {"/debug report", C(Cmd::Debug{DebugCmd::Report{std::nullopt}})},
        {"/debug report \"/tmp/r e.txt\"", C(Cmd::Debug{DebugCmd::Report{"/tmp/r e.txt"}})},
        {"/debug report ''",
         E("debug", "Give a file path for the report (or omit it for the default).")},
        {"/debug dump", E("debug", "Unknown /debug option.")},
        {"/relay", C(Cmd::Relay{RelayArg::Show{}})},
        {"/relay Default", C(Cmd::Relay{RelayArg::Off{}})},
        {"/relay reset", C(Cmd::Relay{RelayArg::Off{}})},
        {"/relay yes", C(Cmd::Relay{RelayArg::Use{}})},
        {"/relay ACCEPT", C(Cmd::Relay{RelayArg::Use{}})},
        {"/relay HTTPS://r1.example 'https://r2.example'",
         C(Cmd::Relay{RelayArg::Set{{"HTTPS://r1.example", "https://r2.example"}}})},
        {"/relay http://a http://b http://c http://d",
         E("relay", "Give at most 3 relay addresses, separated by spaces.")},
        {"/relay pts1:xyz",
         E("relay",
           "That is a Plumtrove code, not a relay address. Directory codes go to /server, "
           "invites to /join.")},
        {"/relay https://ok PT1:abc",
         E("relay",
           "That is a Plumtrove code, not a relay address. Directory codes go to /server, "
           "invites to /join.")},
        {"/relay relay-host",
         E("relay",
           "A relay address is a web address such as https://relay.example.org (it starts with "
           "https:// or http://).")},
    };
    // Optional arguments appear as nullopt in these rows, which keeps "pause all" distinct from
    // "pause number 0". An expected value written without it would compare unequal.
    check_lines(cases);
    EXPECT_EQ(parse("/cancel").get<Parsed::Error>()->error.message(),
              "Give the transfer number. Usage: /cancel <n>");
    // The sentence comes from parse_target(), while the usage is that of /get; the same sentence
    // under another command would carry that command's usage.
    EXPECT_EQ(parse("/get 0").get<Parsed::Error>()->error.message(),
              "Numbers start at 1. Usage: /get [n|id]");
    EXPECT_EQ(parse("/dcc").get<Parsed::Error>()->error.message(),
              "Unknown /dcc subcommand. Usage: /dcc send|get|list|close ...");
}

// Every row's grammar is reachable through its name and all its aliases,
// and an alias always answers exactly like its command.
TEST(CommandGrammar, AliasesShareTheGrammar) {
    for (const auto& row : COMMANDS) {
        // The three tails reach different branches: no argument, a word that is not a number, and
        // a number followed by extra words.
        for (std::string_view args : {"", "x", "1 2 3"}) {
            const std::string tail = args.empty() ? "" : " " + std::string(args);
            // A usage error is a fair result here, since many commands refuse some of these tails.
            // Only Unknown is ruled out, as it would mean that the row's own name was not found.
            const Parsed want = parse("/" + std::string(row.name) + tail);
            EXPECT_FALSE(want.is<Parsed::Error>() &&
                         want.get<Parsed::Error>()->error.is<ParseError::Unknown>())
                << row.name;
            // Errors have to match too, which works because they hold the row's name and not the
            // alias that was typed.
            for (auto a : row.aliases())
                EXPECT_EQ(parse("/" + std::string(a) + tail), want) << a << tail;
        }
    }
}

// ----- Log forms ------------------------------------------------------------

TEST(CommandDebug, FormsAndRedaction) {
    // A single value stands in parentheses, a case without data prints its bare name, and several
    // fields are named inside braces. Optional values print as Some(...) or None, so an absent
    // nick cannot be mistaken for an empty one.
    EXPECT_EQ(debug(Cmd(Cmd::Kick{"bob"})), "Kick(\"bob\")");
    EXPECT_EQ(debug(Cmd(Cmd::Help{})), "Help(None)");
    EXPECT_EQ(debug(Cmd(Cmd::Leave{})), "Leave");
    EXPECT_EQ(debug(Cmd(Cmd::Publish{"club", true})), "Publish { name: \"club\", listed: true }");
    EXPECT_EQ(debug(Cmd(Cmd::Verify{std::nullopt, true})), "Verify { nick: None, confirm: true }");
    EXPECT_EQ(debug(Cmd(Cmd::Set{"bell", "on"})),
              "Set { key: Some(\"bell\"), value: Some(\"on\") }");
    EXPECT_EQ(debug(Cmd(Cmd::Get{Target(Target::Pack{3})})), "Get(Some(Pack(3)))");
    EXPECT_EQ(debug(Cmd(Cmd::Copy{CopyArg::Fingerprint{}})), "Copy(Fingerprint(None))");
    EXPECT_EQ(debug(Cmd(Cmd::Limit{limits::LimitArg::Set{1000, std::nullopt}})),
              "Limit(Set { up: Some(1000), down: None })");
    EXPECT_EQ(debug(Cmd(Cmd::Relay{RelayArg::Set{{"https://a"}}})), "Relay(Set([\"https://a\"]))");
    // Line breaks and quotes are escaped, so user text can neither break a log entry into two
    // lines nor close its own quotes early.
    EXPECT_EQ(debug(Cmd(Cmd::Topic{"a\n\"b\""})), "Topic(Some(\"a\\n\\\"b\\\"\"))");
    EXPECT_EQ(debug(parse("/hlep")),
              "Error(Unknown { word: \"hlep\", suggestion: Some(\"help\") })");
    EXPECT_EQ(debug(parse("/")), "Error(NoCommand)");
    EXPECT_EQ(debug(parse("")), "Nothing");

    // Secrets and message texts never reach a log line.
    const std::pair<std::string, std::string> secret[] = {
        {"pt1:SECRETSECRET", "SECRET"},
        {"/join PT1:SECRETSECRET", "SECRET"},
        {"/msg bob the-private-text", "private-text"},
        {"/query bob the-private-text", "private-text"},
        {"/r the-private-text", "private-text"},
        {"/me the-private-text", "private-text"},
        {"/say the-private-text", "private-text"},
        {"the-private-text", "private-text"},
    };
    // Each line goes through parse() first, so the test covers the form that real input takes,
    // with or without a command in front.
    for (const auto& [line, word] : secret) {
        const std::string form = debug(parse(line));
        // Searching for SECRET finds a leak of either half of the doubled word, so a partly
        // shortened ticket would fail as well.
        EXPECT_EQ(form.find(word), std::string::npos) << form;
        // The marker must be present too: a form that dropped the field altogether would pass the
        // check above. The search text has no closing bracket because a byte count follows it.
        EXPECT_NE(form.find("<redacted"), std::string::npos) << form;
    }
    // Redaction depends on the content of a join: a room name is printed in full, while the invite
    // in the list above is hidden.
    EXPECT_EQ(debug(parse("/join book-club")), "Command(Join(\"book-club\"))");
    // The count is the length of the hidden text, 2 for "hi"; the nick next to it stays readable.
    EXPECT_EQ(debug(parse("/msg bob hi")),
              "Command(Msg { nick: \"bob\", text: <redacted 2 bytes> })");
    std::ostringstream os;
    // The stream operator must give the same form as debug(). GoogleTest prints values through it
    // when a comparison fails, so the redaction applies there as well.
    os << parse("/kick bob");
    EXPECT_EQ(os.str(), "Command(Kick(\"bob\"))");
}

TEST(CommandTypes, CaseOrder) {
    // The index is the position of a case in the variant, so inserting or moving one shifts all
    // those after it. These fixed points at the start, middle and end reveal such a shift.
    EXPECT_EQ(Cmd(Cmd::Help{}).index(), 0u);
    EXPECT_EQ(Cmd(Cmd::Admins{}).index(), 22u);
    EXPECT_EQ(Cmd(Cmd::Send{"x"}).index(), 33u);
    EXPECT_EQ(Cmd(Cmd::Limit{limits::LimitArg::Show{}}).index(), 45u);
    EXPECT_EQ(Cmd(Cmd::Quit{}).index(), 65u);
    // Quit at 65 is therefore the last case. There are fewer cases than the 68 table rows because
    // rows can share one: /query produces Msg, and /dcc produces Send, Get, Transfers or Cancel.
    EXPECT_EQ(std::variant_size_v<decltype(Cmd::value)>, 66u);
}

}  // namespace
}  // namespace plumtrove::command
