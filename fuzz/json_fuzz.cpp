// Strict JSON (state files, shares file): parse, and a value that parses
// dumps to text that parses back to the same value; the packed parse of the
// record readers accepts the same texts and, with its byte arrays unpacked,
// gives the same value. Its quick reader takes only texts that the full
// parser takes, and gives the very value the full parser gives (kinds of
// numbers and packed arrays included).
#include "fuzz.hpp"
#include "json.hpp"

namespace {

namespace json = pt_base::json;

std::vector<pt_fuzz::Bytes> seeds() {
    return {
        pt_fuzz::to_bytes(R"({"schema":2,"rooms":[{"id":[1,2,3],"nick":"ann","seq":null}]})"),
        pt_fuzz::to_bytes(R"([0,-0,1e3,1.5,"\u00e9\ud83d\ude00",true,false,null,{},[]])"),
        pt_fuzz::to_bytes(R"({"a":{"b":[[],[{"k":1}]]},"dir":"/home/x"})"),
        pt_fuzz::to_bytes("  \"text\"\n"),
        pt_fuzz::to_bytes(
            R"({"objects":[[1,2,255],[0],[]],"id":[7,256],"n":-9223372036854775808})"),
        pt_fuzz::to_bytes(R"(["\"\\\/\b\f\n\r\t\u0000\u20AC\ud83d\ude00","\u00e9x"])"),
    };
}

// `v` with every packed byte array turned back into its list; iterative,
// as documents may nest deeply.
json::Value unpack_all(json::Value v) {
    std::vector<json::Value*> todo{&v};
    while (!todo.empty()) {
        json::Value* x = todo.back();
        todo.pop_back();
        if (x->is_binary())
            *x = json::detail::unpacked(*x);
        else if (x->is_structured())
            for (auto& child : *x)
                todo.push_back(&child);
    }
    return v;
}

// The same kinds and contents all the way down (operator== takes a signed
// zero for an unsigned one); iterative, as documents may nest deeply.
bool same_value(const json::Value& a, const json::Value& b) {
    std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&a, &b}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (x->type() != y->type())
            return false;
        if (!x->is_structured()) {
            if (*x != *y)
                return false;
            continue;
        }
        if (x->size() != y->size())
            return false;
        for (auto ix = x->begin(), iy = y->begin(); ix != x->end(); ++ix, ++iy) {
            if (x->is_object() && ix.key() != iy.key())
                return false;
            todo.emplace_back(&*ix, &*iy);
        }
    }
    return true;
}

void run(pt_fuzz::ByteView in) {
    auto v = json::parse(pt_fuzz::text_of(in));
    auto packed = json::parse_packed(pt_fuzz::text_of(in));
    auto full = json::detail::parse_packed_full(pt_fuzz::text_of(in));
    PT_FUZZ_CHECK(packed.has_value() == full.has_value());
    if (auto quick = json::detail::scan_packed(pt_fuzz::text_of(in)))
        PT_FUZZ_CHECK(full.has_value() && same_value(*quick, *full));
    if (packed)
        PT_FUZZ_CHECK(same_value(*packed, *full));
    else
        PT_FUZZ_CHECK(packed.error().message() == full.error().message());
    PT_FUZZ_CHECK(v.has_value() == packed.has_value());
    if (!v) {
        PT_FUZZ_CHECK(v.error().message() == packed.error().message());
        return;
    }
    PT_FUZZ_CHECK(unpack_all(std::move(*packed)) == *v);
    json::Ordered ordered = json::Ordered::parse(v->dump());
    auto text = json::dump_compact(ordered);
    PT_FUZZ_CHECK(text.has_value());
    auto back = json::parse(*text);
    PT_FUZZ_CHECK(back.has_value());
    PT_FUZZ_CHECK(*back == *v);
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "json",
    .seeds = seeds,
    .run = run,
    .max_alloc = 1 << 20,
    .max_len = 16 << 10,
    .tokens = {"{",
               "}",
               "[",
               "]",
               ":",
               ",",
               "\"",
               "\\u",
               "\\ud800",
               "null",
               "true",
               "1e999",
               "-0",
               "[[[[[[[[",
               "\"k\":1,\"k\":2",
               "255",
               "256",
               "18446744073709551615",
               "-9223372036854775808",
               "\\ude00",
               "\xef\xbb\xbf"},
};
