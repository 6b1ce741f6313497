// Turning events into lines: one compact JSON object per line for files, or
// a plain text line for a terminal. Both always produce valid UTF-8 (invalid
// bytes in a text become U+FFFD) and contain no line break but the final one.
#pragma once

#include <string>
#include <string_view>

#include "log.hpp"
#include "utf8.hpp"

namespace pt_log {

// The text library's UTF-8 checks, under the names this library's callers use.
using pt_text::is_valid_utf8;
using pt_text::utf8_lossy;

enum class Format : std::uint8_t {
    // {"timestamp":"…Z","level":"INFO","fields":{"message":…,…},"target":"…"}
    Json,
    // 2026-01-02T03:04:05.000006Z  INFO pt_server::dir: message key=value
    Text,
};

// Appends the event's line, final line feed included.
void format_event(std::string& out, Format format, const Event& event);

}  // namespace pt_log
