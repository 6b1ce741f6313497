// The fuzz driver's side of a target. Each target is one program: a file
// that defines `pt_fuzz::target` (its seeds and its one-input check) and is
// linked with the driver, which mutates the seeds, feeds the results to the
// check and stops at the first failure with the input saved to a file.
//
// A target checks properties beyond "no crash" with PT_FUZZ_CHECK: a decoded
// value re-encodes to the same bytes, verified data equals its source, and
// so on. The driver adds the rest: no single allocation above the target's
// max_alloc, no input running longer than the time limit, and (under the
// sanitizer build) no memory error or undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pt_fuzz {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Target {
    const char* name = "";
    // Valid inputs made with our own encoders: where mutation starts.
    std::vector<Bytes> (*seeds)() = nullptr;
    // Decodes one input and checks its properties; must not keep state
    // between calls.
    void (*run)(ByteView input) = nullptr;
    // The largest single allocation any input may cause: what the decoder's
    // stated limits allow, well below what a forged length could ask.
    std::size_t max_alloc = 16 << 20;
    // Mutated inputs are cut to this many bytes.
    std::size_t max_len = 64 << 10;
    // Words the mutator inserts whole (keywords, escapes, markers).
    std::vector<std::string> tokens{};
    // Called once after the last input of a run that did not fail, before
    // the program ends: takes down what the target keeps between inputs
    // (a node with threads of its own) while the program can still run it.
    void (*finish)() = nullptr;
};

// Defined once by each target file.
extern const Target target;

// Ends the run as a failure: prints `what` with the place and saves the
// input being run.
[[noreturn]] void fail(std::string_view what,
                       std::source_location where = std::source_location::current());

inline ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view text_of(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One input for one of several decoders: the first byte picks the decoder,
// the rest is its input. Seeds carry the byte of the decoder they were made
// for.
struct Choice {
    void (*run)(ByteView);
};

inline void run_choice(const std::vector<Choice>& choices, ByteView in) {
    if (in.empty() || choices.empty())
        return;
    choices[in[0] % choices.size()].run(in.subspan(1));
}

inline Bytes tagged(std::uint8_t tag, const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + 1);
    out.push_back(tag);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace pt_fuzz

#define PT_FUZZ_CHECK(cond)                             \
    do {                                                \
        if (!(cond))                                    \
            ::pt_fuzz::fail("property failed: " #cond); \
    } while (0)
