// Pasted text: cleaning it, and putting it where the keyboard focus is.

#include "app/paste.hpp"

#include <sys/stat.h>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "commands/command.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "time.hpp"
#include "utf8.hpp"

namespace plumtrove::paste {

namespace {

// Both halves of a "\r\n" pair count as breaks, so one Windows line end is seen twice.
// sanitize_paste copes because its flush adds nothing for an empty piece.
bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// An invite or server code that a chat program broke over lines: the text
// without any white space, when that is such a code.
std::optional<std::string> joined_code(std::string_view trimmed) {
    // White space goes first and the shape is tested afterwards, so "pt1:ab\n cd" becomes
    // "pt1:abcd" and then passes. The letters keep their case, as only the prefix test ignores it.
    std::string joined;
    for (char32_t c : pt_text::code_points(trimmed))
        if (!pt_text::is_white_space(c))
            pt_text::append_utf8(joined, c);
    std::size_t prefix = 0;
    if (starts_with_ci(joined, "pt1:"))
        prefix = 4;
    else if (starts_with_ci(joined, "pts1:"))
        prefix = 5;
    else
        return std::nullopt;
    // A bare "pt1:" or "pts1:" is no code and is left to the ordinary line joining.
    if (joined.size() == prefix)
        return std::nullopt;
    // One character outside ASCII letters and digits rejects the whole text, so the caller falls
    // back to joining lines with spaces.
    for (char32_t c : pt_text::code_points(std::string_view(joined).substr(prefix)))
        if (!is_ascii_alnum(c))
            return std::nullopt;
    return joined;
}

// A text that names another computer ("//host/share", "\\host\share")
// must not be looked up.
bool names_remote(std::string_view t) {
    return t.starts_with("//") || t.starts_with("\\\\") || t.starts_with("/\\") ||
           t.starts_with("\\/");
}

// The slash after the colon is required: "C:/x" passes, while "C:" and "C:x" do not.
bool is_drive_path(std::string_view t) {
    return t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) &&
           t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

}  // namespace

SanitizedPaste sanitize_paste(std::string_view raw) {
    SanitizedPaste out;
    std::string_view text = raw;
    if (text.size() > kMaxPasteBytes) {
        // text[cut] is the first byte to be dropped, and the size test above keeps that index in
        // range. If a three-byte character starts at kMaxPasteBytes - 1, the loop steps back once
        // to its lead byte and the whole character is left out.
        std::size_t cut = kMaxPasteBytes;
        // Back to the start of the character the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut);
        out.truncated = true;
    }
    // Trimming comes before the search for line breaks, so a single line copied with its final
    // newline is not reported as multiline.
    text = pt_text::trim_white_space(text);
    for (char32_t c : pt_text::code_points(text)) {
        if (is_line_break(c)) {
            out.multiline = true;
            break;
        }
    }
    std::string joined;
    if (auto code = joined_code(text)) {
        joined = std::move(*code);
    } else {
        std::string piece;
        // Ends one source line: its trimmed text is added after a single space, and a blank line
        // adds nothing. "a\r\n\r\n  b" becomes "a b". Spaces inside a line are kept as they are.
        auto flush = [&] {
            const std::string_view p = pt_text::trim_white_space(piece);
            if (!p.empty()) {
                if (!joined.empty())
                    joined += ' ';
                joined += p;
            }
            piece.clear();
        };
        for (char32_t c : pt_text::code_points(text)) {
            if (is_line_break(c))
                flush();
            else if (c == U'\t')
                piece += ' ';
            else
                pt_text::append_utf8(piece, c);
        }
        // The last line has no break after it, so it must be flushed here or it would be lost.
        flush();
    }
    out.text = safe::safe(joined, kMaxPasteBytes);
    return out;
}

bool looks_like_local_path(std::string_view text) {
    const std::string_view t = pt_text::trim_white_space(text);
    if (t.empty() || t.size() > 1024)
        return false;
    if (names_remote(t))
        return false;
    if (t.starts_with('/')) {
        // A leading slash also starts a command. When the first word resolves to one, the text is
        // not taken for a path, even if such a file exists.
        auto [word, rest] = command::first_word(t.substr(1));
        (void)rest;
        if (!word.empty() && command::resolve(word) != nullptr)
            return false;
    }
    // Answered from the prefix alone, with no lookup on disk.
    if (starts_with_ci(t, "file://"))
        return true;
    const std::string plain = command::unescape_path(t);
    // The remote test is repeated because unescaping may change how the text begins, and this is
    // the form that reaches stat. The length test drops "/" and "~/".
    if (plain.size() <= 2 || names_remote(plain))
        return false;
    const std::string_view p = plain;
    // Relative names such as "notes.txt" stop here, so ordinary words never cause a disk lookup.
    if (!(p.starts_with('/') || p.starts_with("~/") || p.starts_with("~\\") || is_drive_path(p)))
        return false;
    const std::filesystem::path local = app::expand_tilde(p);
    struct stat st;
    // Directories count as well as files. Any stat error, including a lack of permission, gives
    // false.
    return ::stat(local.c_str(), &st) == 0;
}

}  // namespace plumtrove::paste

namespace plumtrove::app {

namespace {
constexpr std::string_view kNowhere =
    "Nothing to paste into here. Press Tab or Esc to go back to typing.";
}  // namespace

void App::paste_text(std::string_view raw) {
    const paste::SanitizedPaste p = paste::sanitize_paste(raw);
    if (p.text.empty())
        return;

    bool inserted = false;
    bool into_input = false;
    const panels::Overlay* ov = panels->overlay ? &*panels->overlay : nullptr;
    // The first matching branch takes the paste, so copy mode and find come before whatever
    // overlay is open.
    if (copy_mode) {
        set_flash("Exit copy mode (Esc) before pasting.");
    } else if (find) {
        find->input.insert_str(p.text);
        recompute_find();
        inserted = true;
    } else if (ov && ov->is<panels::Overlay::Dialog>()) {
        set_flash(kNowhere);
    } else if (ov && panels->focus) {
        // ov points to const, so edits need this second reference to the same overlay. A kind not
        // handled below, or one whose view is not set, ends at the kNowhere message.
        panels::Overlay& open = *panels->overlay;
        if (auto* t = open.as<panels::Overlay::Tree>(); t && t->view) {
            t->view->editing = true;
            // The limit of 60 covers the old filter and the pasted text together.
            tree::set_filter(t->view->tree, safe::safe(t->view->tree.filter + p.text, 60));
            inserted = true;
        } else if (auto* s = open.as<panels::Overlay::Search>(); s && s->view) {
            s->view->editing = true;
            s->view->query.insert_str(p.text);
            s->view->touch(clock.now());
            inserted = true;
        } else if (auto* h = open.as<panels::Overlay::History>(); h && h->view) {
            // An open export path prompt takes the text ahead of the filter, and the list then
            // needs no refilter.
            if (h->view->export_path) {
                h->view->export_path->insert_str(p.text);
            } else {
                h->view->filter_editing = true;
                misc_panels::append_to_filter(h->view->filter, p.text);
                h->view->refilter();
            }
            inserted = true;
        } else if (auto* l = open.as<panels::Overlay::Log>(); l && l->view) {
            l->view->filter_editing = true;
            misc_panels::append_to_filter(l->view->filter, p.text);
            l->view->refilter();
            inserted = true;
        } else {
            set_flash(kNowhere);
        }
    } else if (!ov && panels->focus && panel_has_focus()) {
        set_flash(kNowhere);
    } else {
        // Also reached with an overlay open, as long as the panels do not have the focus.
        input.insert_str(p.text);
        inserted = true;
        into_input = true;
    }

    if (p.truncated)
        set_flash("Pasted text was cut at 8 KiB.");
    else if (p.multiline && inserted)
        set_flash("Pasted several lines as one line. Check it, then press Enter.");

    if (!into_input)
        return;
    // The hints judge the whole input line, not just the paste. A path pasted after "/send " gets
    // no path hint, because the line then starts with a command.
    const std::string_view line = pt_text::trim_white_space(input.text());
    if (command::looks_like_ticket(line)) {
        set_flash("Looks like an invite - press Enter to join");
        return;
    }
    bool spaced = false;
    for (char32_t c : pt_text::code_points(line))
        spaced = spaced || pt_text::is_white_space(c);
    // "pts1:" is five bytes long, so the size test asks for at least one character after it.
    if (line.size() > 5 && starts_with_ci(line, "pts1:") && !spaced) {
        set_flash("Looks like a server code - type /server before it");
        return;
    }
    // The room test comes first, so outside a room the disk is not touched.
    if (current_room() && paste::looks_like_local_path(line))
        set_flash("Looks like a file path - put /send or /share before it");
}

}  // namespace plumtrove::app
