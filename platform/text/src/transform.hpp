// Normalisation (UAX #15) and full case mapping in the root locale, with the
// data of the linked ICU. Texts are UTF-8; ill-formed input is read as
// U+FFFD (utf8.hpp) and written back as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pt_text {

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// Compatibility decomposition with canonical ordering (NFKD); Hangul
// syllables become jamo.
std::string nfkd(std::string_view text);
bool is_nfc(std::string_view text);

// Full upper- and lower-case mappings (SpecialCasing included: sharp s
// upper-cases to "SS", U+0130 lower-cases to "i" and U+0307). The root
// locale, so no Turkish or Lithuanian rules; to_lower applies the
// final-sigma rule of the whole text.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// The full mapping of one character, out of context (a capital sigma gives
// U+03C3), appended to `out`; a character gives up to three.
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);

// The Unicode version of the character data every function here uses. All
// nodes and the server must agree on it, since names and keys derive from it.
std::string_view unicode_version();

}  // namespace pt_text
