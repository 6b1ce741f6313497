// Hex, base32 and base64 texts: decoded bytes encode to a text that decodes
// to the same bytes.
#include "codec.hpp"
#include "fuzz.hpp"

namespace {

// The codec pair is fixed at compile time, so each function must have exactly the type written
// here.
template <pt_base::Result<pt_base::Bytes> (*decode)(std::string_view),
          std::string (*encode)(pt_base::ByteView)>
void check(pt_fuzz::ByteView in) {
    auto b = decode(pt_fuzz::text_of(in));
    if (!b)
        return;
    // Only bytes are compared, so this text may differ from the input's spelling.
    auto text = encode(*b);
    auto back = decode(text);
    PT_FUZZ_CHECK(back.has_value());
    PT_FUZZ_CHECK(*back == *b);
}

// Calls hex_decode with the text alone, which gives check a function of the exact type it takes.
pt_base::Result<pt_base::Bytes> hex(std::string_view s) {
    return pt_base::hex_decode(s);
}

const std::vector<pt_fuzz::Choice> choices = {
    {check<hex, pt_base::hex_encode>},
    {check<pt_base::base32_decode, pt_base::base32_encode>},
    {check<pt_base::base64_decode, pt_base::base64_encode>},
};

std::vector<pt_fuzz::Bytes> seeds() {
    const pt_base::Bytes data = {0, 1, 2, 0x7f, 0x80, 0xfe, 0xff, 'a', 'b'};
    std::vector<pt_fuzz::Bytes> out;
    // Lengths 0 to 5 leave every possible remainder for base64's 3-byte groups and base32's 5-byte
    // groups; 9 is all of data, and a larger length would read past it.
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 9}) {
        pt_base::ByteView d(data.data(), n);
        out.push_back(pt_fuzz::tagged(0, pt_fuzz::to_bytes(pt_base::hex_encode(d))));
        out.push_back(pt_fuzz::tagged(1, pt_fuzz::to_bytes(pt_base::base32_encode(d))));
        out.push_back(pt_fuzz::tagged(2, pt_fuzz::to_bytes(pt_base::base64_encode(d))));
    }
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "codec",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 1 << 20,
    .max_len = 4096,
    .tokens = {"=", "==", "+", "/", "-", "_", "0x"},
};
