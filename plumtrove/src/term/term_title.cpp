/*
 * Sends the window title to standard output as an OSC 2 escape sequence, once the text has been
 * cut and cleaned for display.
 */
#include <atomic>
#include <string>

#include "backend.hpp"
#include "names.hpp"
#include "term/term.hpp"
#include "utf8.hpp"

namespace plumtrove::term {

extern std::atomic<bool> g_title_set;

namespace {
constexpr std::size_t kTitleMaxChars = 4864;
constexpr std::size_t kTitleMaxClusters = 120;
}  // namespace

void set_title(std::string_view title) {
    std::string clean = pt_proto::names::display_safe(
        pt_text::take_code_points(title, kTitleMaxChars), kTitleMaxClusters);
    std::string seq;
    seq.reserve(clean.size() + 5);
    seq += "\x1b]2;";
    seq += clean;
    seq += '\x07';
    // The flag changes only after a successful write, and an empty title clears it.
    if (pt_tui::write_all(1, seq))
        g_title_set.store(!clean.empty());
}

}  // namespace plumtrove::term
