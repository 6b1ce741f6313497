#pragma once

// Turns the bytes a terminal sends into input events. Pure: no I/O, no clock;
// the caller decides when the read window has closed and calls flush().

#include <string>
#include <string_view>
#include <vector>

#include "event.hpp"

namespace pt_tui {

class Parser {
  public:
    // Parses `bytes` after whatever was held back from earlier calls and
    // appends every complete event to `out`. Bytes that may still be the
    // start of a longer sequence (a lone ESC, part of a CSI sequence or of a
    // UTF-8 character) are held for the next call or for flush().
    void feed(std::string_view bytes, std::vector<Event>& out);

    // True while bytes are held that more input could still complete. The
    // caller waits a short read window and then calls flush().
    bool pending() const { return !in_paste_ && !held_.empty(); }

    // True between the start and the end marker of a bracketed paste.
    bool in_paste() const { return in_paste_; }

    // Nothing followed within the read window: the held bytes are read as
    // they stand (a lone ESC is the Esc key, a cut UTF-8 character becomes
    // U+FFFD). Does nothing inside a paste, which only its end marker ends.
    void flush(std::vector<Event>& out);

  private:
    void run(bool final, std::vector<Event>& out);
    std::size_t parse_one(std::string_view s, bool final, std::vector<Event>& out);
    std::size_t parse_paste(std::string_view s, std::vector<Event>& out);

    std::string held_;
    bool in_paste_ = false;
    std::string paste_;  // raw bytes of the paste so far
};

// Lossy UTF-8: every invalid or cut sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pt_tui
