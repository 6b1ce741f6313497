// ICU works on UTF-8 directly here (Normalizer2::normalizeUTF8 and
// CaseMap::utf8To*), so no UTF-16 copy is made. ICU's own treatment of
// ill-formed bytes differs between functions, so such input is first
// decoded the way the rest of this library reads it.
#include "transform.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstdlib>

#include "utf8.hpp"

namespace pt_text {
namespace {

// Root locale: "" and never nullptr, which would pick up the process locale.
constexpr const char* kRoot = "";

// ICU fails only on broken data or memory exhaustion; a node that cannot map
// case gives wrong names and keys, so stopping is safer than carrying on.
[[noreturn]] void icu_failure(const char* what, UErrorCode code) {
    std::fprintf(stderr, "pt_text: ICU %s failed: %s\n", what, u_errorName(code));
    std::abort();
}

// ICU owns this shared instance, so the reference stays good after the call and must not be
// deleted.
const icu::Normalizer2& nfc_instance() {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err) || n == nullptr)
        icu_failure("NFC data", err);
    return *n;
}

const icu::Normalizer2& nfkd_instance() {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(err);
    if (U_FAILURE(err) || n == nullptr)
        icu_failure("NFKD data", err);
    return *n;
}

// Returns a plain copy when the text is already normalised, and runs the transform otherwise.
// `what` only names the step in the abort message.
std::string normalize(const icu::Normalizer2& norm, std::string_view text, const char* what) {
    // Declared outside the branch because `text` is pointed at it: the repaired copy must live
    // until ICU has read it.
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = utf8_lossy(text);
        text = valid;
    }
    UErrorCode err = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (norm.isNormalizedUTF8(piece, err) && U_SUCCESS(err))
        return std::string(text);
    // The check above may have left an error here. ICU functions return at once when handed a
    // failure code, so it is cleared and the transform itself decides.
    err = U_ZERO_ERROR;
    std::string out;
    // A guess at growth by a quarter; the string still grows if decomposition needs more.
    out.reserve(text.size() + text.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    norm.normalizeUTF8(0, piece, sink, nullptr, err);
    if (U_FAILURE(err))
        icu_failure(what, err);
    return out;
}

// Shared path for both directions: repairs ill-formed input, then gives `fn` the whole text in one
// call, since rules such as final sigma depend on neighbouring letters.
template <typename Fn>
std::string map_case(std::string_view text, Fn fn, const char* what) {
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = utf8_lossy(text);
        text = valid;
    }
    UErrorCode err = U_ZERO_ERROR;
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    fn(kRoot, 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
       err);
    if (U_FAILURE(err))
        icu_failure(what, err);
    return out;
}

// One character in UTF-16, mapped out of context by the string function.
template <typename Fn>
void append_case(std::string& out, char32_t c, Fn fn, const char* what) {
    // A surrogate or a value above U+10FFFF has no valid UTF-16 form, so it is mapped as U+FFFD.
    if (!is_scalar(c))
        c = kReplacement;
    UChar in[2];
    int32_t in_len = 0;
    // The macro checks no bounds; two units are enough for any scalar value.
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UChar mapped[8];  // full mappings give at most three characters
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = fn(mapped, 8, in, in_len, kRoot, &err);
    if (U_FAILURE(err))
        icu_failure(what, err);
    // U16_NEXT moves `i` by one or two units, so the loop has no step of its own. For U+00DF
    // upper-cased, `mapped` holds two units and two passes append "SS".
    for (int32_t i = 0; i < len;) {
        UChar32 m;
        U16_NEXT(mapped, i, len, m);
        append_utf8(out, static_cast<char32_t>(m));
    }
}

}  // namespace

std::string nfc(std::string_view text) {
    // ASCII has nothing to compose or reorder, so it is in NFC as it stands.
    if (is_ascii(text))
        return std::string(text);
    return normalize(nfc_instance(), text, "NFC");
}

std::string nfkd(std::string_view text) {
    // No ASCII character has a compatibility decomposition, so a copy is the answer.
    if (is_ascii(text))
        return std::string(text);
    return normalize(nfkd_instance(), text, "NFKD");
}

bool is_nfc(std::string_view text) {
    if (is_ascii(text))
        return true;
    // nfc would rewrite ill-formed bytes as U+FFFD, so such text cannot count as already
    // normalised.
    if (!is_valid_utf8(text))
        return false;
    UErrorCode err = U_ZERO_ERROR;
    const bool yes = nfc_instance().isNormalizedUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), err);
    if (U_FAILURE(err))
        icu_failure("NFC check", err);
    return yes;
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            // The cases lie 32 apart in ASCII: 'a' is 97 and 'A' is 65. Plain arithmetic keeps the
            // C locale out of it.
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 32);
        }
        return out;
    }
    // ICU overloads this function, so the lambda settles on the form that writes to a ByteSink.
    return map_case(
        text,
        [](const char* loc, uint32_t opts, icu::StringPiece src, icu::ByteSink& sink,
           icu::Edits* edits,
           UErrorCode& err) { icu::CaseMap::utf8ToUpper(loc, opts, src, sink, edits, err); },
        "upper-casing");
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch + 32);
        }
        return out;
    }
    return map_case(
        text,
        [](const char* loc, uint32_t opts, icu::StringPiece src, icu::ByteSink& sink,
           icu::Edits* edits,
           UErrorCode& err) { icu::CaseMap::utf8ToLower(loc, opts, src, sink, edits, err); },
        "lower-casing");
}

void append_upper(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
        return;
    }
    append_case(out, c, u_strToUpper, "upper-casing");
}

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    append_case(out, c, u_strToLower, "lower-casing");
}

std::string_view unicode_version() {
    return U_UNICODE_VERSION;
}

}  // namespace pt_text
