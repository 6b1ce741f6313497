// Strict JSON (state files, shares file): parse, and a value that parses
// dumps to text that parses back to the same value; the packed parse of the
// record readers accepts the same texts and, with its byte arrays unpacked,
// gives the same value.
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

void run(pt_fuzz::ByteView in) {
    auto v = json::parse(pt_fuzz::text_of(in));
    auto packed = json::parse_packed(pt_fuzz::text_of(in));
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
    .tokens = {"{", "}", "[", "]", ":", ",", "\"", "\\u", "\\ud800", "null", "true", "1e999", "-0",
               "[[[[[[[[", "\"k\":1,\"k\":2"},
};
