// The command line: every outcome of parse_args as a table, the usage text
// against its golden file, and the version line.

#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace plumtrove::cli {
namespace {

// An empty error marks a row that must parse, and want is then compared whole, so a field left out
// of its initialiser is checked against its default. With an error set, want is ignored.
struct Case {
    const char* name;
    std::vector<std::string> args;
    // Either the error sentence, or a check on the parsed result.
    std::string error = {};
    Cli want = {};
};

// The folder becomes a path only when one is given, so a get without --out expects nullopt and not
// an empty path.
Cli with_get(std::string code, std::optional<std::string> out = std::nullopt) {
    Cli c;
    c.sub = Sub{
        Sub::Get{std::move(code), out ? std::optional<std::filesystem::path>(*out) : std::nullopt}};
    return c;
}

const std::string kUnknownBogus = "Unknown option \"--bogus\". Try --help.";
const std::string kOutNeeds = "--out needs a value, for example --out <value>. Try --help.";
const std::string kOutOnly = "--out only works with get: plumtrove get <code> --out <folder>";
const std::string kNotCode =
    "That does not look like a code: it should start with pt1: and have no spaces.";
const std::string kGetOne = "get takes ONE code. If the code has spaces, paste it as one piece.";

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"nothing", {}, "", Cli{}});
    // --help does not end the scan: the bad option after it still decides the outcome.
    v.push_back({"help beside a bad option", {"--help", "--bogus"}, kUnknownBogus});
    // Without --help, a lone send is an error for its missing file. Here the word is dropped and
    // sub stays unset.
    v.push_back({"help ignores words", {"--help", "send"}, "", Cli{.help = true}});
    v.push_back({"help and version", {"-V", "-h"}, "", Cli{.help = true, .version = true}});
    // Without -h this line would break two rules, --offline with --relay-only and --out without
    // get. Help lifts both but keeps the flags.
    v.push_back({"help skips final checks",
                 {"--offline", "--relay-only", "--out", "x", "-h"},
                 "",
                 Cli{.help = true, .offline = true, .relay_only = true}});
    v.push_back({"value missing", {"--out"}, kOutNeeds});
    v.push_back({"inline value empty", {"--out="}, kOutNeeds});
    v.push_back({"next value empty", {"--out", ""}, kOutNeeds});
    // The word after a value option is taken as it stands, so --demo is data here and the demo
    // flag stays false.
    v.push_back({"value takes an option-like word",
                 {"--data-dir", "--demo"},
                 "",
                 Cli{.data_dir = "--demo"}});
    v.push_back({"value takes a double dash", {"--config-dir", "--"}, "", Cli{.config_dir = "--"}});
    v.push_back({"theme lower-cased", {"--theme=NoRd"}, "", Cli{.theme = "nord"}});
    // Only ASCII letters are lowered: B becomes b while Ä keeps its case.
    v.push_back({"theme keeps non-ASCII", {"--theme", "ÄB"}, "", Cli{.theme = "Äb"}});
    v.push_back({"later value wins", {"--theme", "a", "--theme", "b"}, "", Cli{.theme = "b"}});
    // The split is at the first equals sign, so a=b arrives whole.
    v.push_back({"inline value keeps equals", {"--data-dir=a=b"}, "", Cli{.data_dir = "a=b"}});
    v.push_back({"flag with value",
                 {"--demo=1"},
                 "--demo does not take a value. Remove =... or check --help."});
    // The equals sign alone makes it a value; the text after it may be empty.
    v.push_back({"flag with empty value",
                 {"--ascii="},
                 "--ascii does not take a value. Remove =... or check --help."});
    v.push_back({"short option never splits", {"-h=1"}, "Unknown option \"-h=1\". Try --help."});
    v.push_back({"flag twice", {"--demo", "--demo"}, "", Cli{.demo = true}});
    v.push_back({"case-sensitive names", {"--Demo"}, "Unknown option \"--Demo\". Try --help."});
    // After the double dash --demo is a plain word, so it is looked up as a command and not as a
    // flag.
    v.push_back(
        {"double dash makes words", {"--", "--demo"}, "Unknown command \"--demo\". Try --help."});
    v.push_back({"lone dash", {"-"}, "Unknown command \"-\". Try --help."});
    v.push_back({"commands are exact", {"SEND", "file"}, "Unknown command \"SEND\". Try --help."});
    // ESC and BEL are dropped and the printable rest stays: ]0;owned and x join up in the message.
    v.push_back({"hostile word is cleaned",
                 {"\x1b]0;owned\x07x"},
                 "Unknown command \"]0;ownedx\". Try --help."});
    // U+202E is a direction override and is removed. A long option is quoted without its value,
    // hence --bad, while -h=1 above is quoted whole.
    v.push_back(
        {"hostile option is cleaned", {"--\u202ebad=1"}, "Unknown option \"--bad\". Try --help."});
    v.push_back({"all flags",
                 {"--demo", "--ascii", "--offline"},
                 "",
                 Cli{.demo = true, .ascii = true, .offline = true}});
    {
        Cli c;
        c.sub = Sub{Sub::Send{"a.txt"}};
        v.push_back({"send", {"send", "a.txt"}, "", c});
        Cli d;
        d.sub = Sub{Sub::Send{"-x"}};
        v.push_back({"send after double dash", {"send", "--", "-x"}, "", d});
    }
    v.push_back({"send without file", {"send"}, "send needs a file: plumtrove send <file>"});
    v.push_back({"send two files",
                 {"send", "a.txt", "b.txt"},
                 "send takes ONE file. For several files or folders, open Plumtrove and use "
                 "/share."});
    v.push_back({"send with out", {"send", "a.txt", "--out", "x"}, kOutOnly});
    // The rule holds without any command too, not just beside send.
    v.push_back({"out alone", {"--out", "x"}, kOutOnly});
    v.push_back({"get without code",
                 {"get"},
                 "get needs the code the sender gave you: plumtrove get pt1:..."});
    v.push_back({"get two codes", {"get", "pt1:abcdef", "pt1:abcdef"}, kGetOne});
    // A lone dash passes without the pt1: check and is kept as the code.
    v.push_back({"get stdin", {"get", "-"}, "", with_get("-")});
    v.push_back(
        {"get stdin with out", {"get", "-", "--out", "D:\\in"}, "", with_get("-", "D:\\in")});
    v.push_back({"options between words",
                 {"get", "--out", "D:\\in", "pt1:abcd"},
                 "",
                 with_get("pt1:abcd", "D:\\in")});
    // A first word that is a code implies get. The prefix is lowered and white space is removed
    // inside and out, the ideographic space U+3000 included.
    v.push_back({"bare code, upper prefix, inner space",
                 {"  PT1:ab cd\u3000ef"},
                 "",
                 with_get("pt1:abcdef")});
    v.push_back({"bare code and another word", {"pt1:abcdef", "x"}, kGetOne});
    // Length is measured after the spaces go: 9 typed bytes shrink to 7, one short of the least
    // accepted, 8.
    v.push_back({"code of 7 bytes", {"get", "pt1:a b c"}, kNotCode});
    v.push_back({"code of 8 bytes", {"get", "pt1:abcd"}, "", with_get("pt1:abcd")});
    v.push_back({"code without prefix", {"get", "pt2:abcdef"}, kNotCode});
    // The prefix counts as well: 4 + 4093 is 4097 bytes, one over the limit of 4096 that the next
    // row meets exactly.
    v.push_back({"code too long", {"get", "pt1:" + std::string(4093, 'a')}, kNotCode});
    v.push_back({"code at the limit",
                 {"get", "pt1:" + std::string(4092, 'a')},
                 "",
                 with_get("pt1:" + std::string(4092, 'a'))});
    v.push_back({"demo with get",
                 {"--demo", "get", "pt1:abcdef"},
                 "--demo only works with the chat screen, not with send or get."});
    v.push_back({"offline and relay-only",
                 {"--offline", "--relay-only"},
                 "--offline and --relay-only cannot be used together (--offline disables "
                 "relays)."});
    v.push_back({"word errors come before final checks",
                 {"--offline", "--relay-only", "bogus"},
                 "Unknown command \"bogus\". Try --help."});
    return v;
}

TEST(ParseArgs, Table) {
    for (const Case& c : cases()) {
        auto got = parse_args(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            // ASSERT is needed because the next line dereferences the result. The error is
            // streamed only when the check fails, so error() is not called on a parsed value.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

TEST(ParseArgs, LongNamesAreCutAndCapped) {
    // A huge option name is cut before cleaning and shown at 40 clusters.
    const std::string name = "--" + std::string(100000, 'x');
    auto got = parse_args(std::vector<std::string>{name});
    ASSERT_FALSE(got.has_value());
    // The two dashes count towards the 40, which leaves 38 of the letters.
    EXPECT_EQ(got.error(), "Unknown option \"--" + std::string(38, 'x') + "\". Try --help.");
}

TEST(Usage, MatchesGolden) {
    // Binary mode keeps line endings as stored, so the comparison is byte for byte. The line count
    // below takes begin() and end() from two calls, so usage() must hand out the same storage each
    // time.
    std::ifstream in(std::string(PT_TESTDATA_DIR) + "/cli/usage.txt", std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file";
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(usage(), ss.str());
    // 23 lines, each ending in a line break.
    EXPECT_EQ(std::count(usage().begin(), usage().end(), '\n'), 23);
    EXPECT_TRUE(usage().starts_with("Plumtrove - private, end-to-end encrypted file sharing"));
}

TEST(Version, Line) {
    EXPECT_EQ(version_line(), "plumtrove 0.1.0 (protocol 1)");
}

}  // namespace
}  // namespace plumtrove::cli
