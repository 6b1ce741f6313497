// Terminal input: whatever bytes arrive on standard input (a paste, a
// hostile file cat to the terminal). Events come out the same whether the
// bytes arrive at once or in two pieces.
#include "fuzz.hpp"
#include "parser.hpp"

namespace {

std::vector<pt_tui::Event> parse(pt_fuzz::ByteView in, std::size_t cut) {
    pt_tui::Parser p;
    std::vector<pt_tui::Event> out;
    std::string_view s = pt_fuzz::text_of(in);
    p.feed(s.substr(0, cut), out);
    p.feed(s.substr(cut), out);
    p.flush(out);
    return out;
}

void run(pt_fuzz::ByteView in) {
    auto whole = parse(in, in.size());
    PT_FUZZ_CHECK(whole.size() <= in.size() + 1);
    if (in.size() > 1)
        PT_FUZZ_CHECK(parse(in, in.size() / 2) == whole);
}

std::vector<pt_fuzz::Bytes> seeds() {
    return {
        pt_fuzz::to_bytes("hello \xc3\xa9\xf0\x9f\x98\x80"),
        pt_fuzz::to_bytes("\x1b[A\x1b[1;5C\x1bOP\x1b[3~\x1b[200~pasted\ntext\x1b[201~"),
        pt_fuzz::to_bytes("\x1b[<0;10;5M\x1b[<0;10;5m\x1b[I\x1b[O\x1b\x7f\x03\r"),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "term_input",
    .seeds = seeds,
    .run = run,
    .max_alloc = 256 << 10,
    .max_len = 4096,
    .tokens = {"\x1b", "\x1b[", "\x1bO", "\x1b[<", "\x1b[200~", "\x1b[201~", ";", "~", "M", "m",
               "\xf0\x9f", "\xc3"},
};
