// Pasted text: whatever the clipboard or a terminal paste hands the client
// (a web page, a hostile file). What comes out is one display-safe line of
// at most 8192 bytes, with the cut flag set exactly when the paste was longer.
#include "app/paste.hpp"
#include "fuzz.hpp"
#include "names.hpp"

namespace {

void run(pt_fuzz::ByteView in) {
    const std::string_view raw = pt_fuzz::text_of(in);
    const plumtrove::paste::SanitizedPaste p = plumtrove::paste::sanitize_paste(raw);
    PT_FUZZ_CHECK(p.text.size() <= plumtrove::paste::kMaxPasteBytes);
    PT_FUZZ_CHECK(p.truncated == (raw.size() > plumtrove::paste::kMaxPasteBytes));
    PT_FUZZ_CHECK(pt_proto::names::display_safe(p.text, p.text.size() + 1) == p.text);
    PT_FUZZ_CHECK(p.text.find_first_of("\r\n\t") == std::string::npos);
}

std::vector<pt_fuzz::Bytes> seeds() {
    return {
        pt_fuzz::to_bytes("  pt1:abcDEF  \n  ghi123 \r\n jkl\n"),
        pt_fuzz::to_bytes("one\n\n\t\t\nthree\tfour \xe2\x80\xa8 five\xc2\x85six"),
        pt_fuzz::to_bytes("clear \x1b[2J title \x1b]2;x\x07 \xe2\x80\xae gpj.exe \xf0\x9f\x91\x8d"),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "paste",
    .seeds = seeds,
    .run = run,
    .max_alloc = 1 << 20,
    .max_len = 12 << 10,
    .tokens = {"pt1:", "pts1:", "\n", "\r\n", "\t", "\xe2\x80\xa8", "\xc2\x85", "\x1b[",
               "\xcc\x81", "\xe2\x80\x8d", "\xf0\x9f"},
};
