/*
 * Turns an input event into one short line of text. describe() picks the overload for the event's
 * type with std::visit, and the helpers above it spell out modifiers, characters, key names and
 * mouse actions. It keeps no state, and a type added to Event does not compile here until it gets
 * its own overload.
 */
#include "event.hpp"

#include <cstdio>

namespace pt_tui {
namespace {

// The order is fixed whatever the bit values are: kShift | kCtrl (3) gives "Ctrl+Shift+".
std::string mods_text(Modifiers m) {
    std::string s;
    if (m & kCtrl)
        s += "Ctrl+";
    if (m & kAlt)
        s += "Alt+";
    if (m & kShift)
        s += "Shift+";
    return s;
}

std::string char_text(char32_t c) {
    // Printable ASCII is shown as it is; other characters become a code point with at least four
    // hex digits, so an e with acute accent reads "U+00E9".
    if (c >= 0x20 && c < 0x7F)
        return std::string(1, static_cast<char>(c));
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

const char* code_name(KeyCode c) {
    switch (c) {
        case KeyCode::Backspace:
            return "Backspace";
        case KeyCode::Enter:
            return "Enter";
        case KeyCode::Left:
            return "Left";
        case KeyCode::Right:
            return "Right";
        case KeyCode::Up:
            return "Up";
        case KeyCode::Down:
            return "Down";
        case KeyCode::Home:
            return "Home";
        case KeyCode::End:
            return "End";
        case KeyCode::PageUp:
            return "PageUp";
        case KeyCode::PageDown:
            return "PageDown";
        case KeyCode::Tab:
            return "Tab";
        case KeyCode::BackTab:
            return "BackTab";
        case KeyCode::Delete:
            return "Delete";
        case KeyCode::Insert:
            return "Insert";
        case KeyCode::F:
            return "F";
        case KeyCode::Char:
            return "Char";
        case KeyCode::Esc:
            return "Esc";
    }
    // Reached just for a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator has no name here.
    return "?";
}

const char* mouse_kind(MouseKind k) {
    switch (k) {
        case MouseKind::Down:
            return "Down";
        case MouseKind::Up:
            return "Up";
        case MouseKind::Drag:
            return "Drag";
        case MouseKind::Moved:
            return "Moved";
        case MouseKind::ScrollUp:
            return "ScrollUp";
        case MouseKind::ScrollDown:
            return "ScrollDown";
        case MouseKind::ScrollLeft:
            return "ScrollLeft";
        case MouseKind::ScrollRight:
            return "ScrollRight";
    }
    return "?";
}

}  // namespace

std::string describe(const Event& e) {
    struct V {
        std::string operator()(const Key& k) const {
            std::string s = "Key(";
            s += mods_text(k.mods);
            // Char and F are spelled from their own fields: function key 5 with Ctrl gives
            // "Key(Ctrl+F5)".
            if (k.code == KeyCode::Char)
                s += char_text(k.ch);
            else if (k.code == KeyCode::F)
                s.append(1, 'F').append(std::to_string(k.f));
            else
                s += code_name(k.code);
            if (k.kind == KeyKind::Repeat)
                s += ",repeat";
            if (k.kind == KeyKind::Release)
                s += ",release";
            return s + ")";
        }
        std::string operator()(const Mouse& m) const {
            // Indexed by MouseButton, so the order must match the enum.
            static const char* buttons[] = {"Left", "Middle", "Right"};
            std::string s = std::string("Mouse(") + mods_text(m.mods) + mouse_kind(m.kind);
            // Other kinds carry no meaningful button. A left press at column 4, row 2 gives
            // "Mouse(Down,Left,4,2)", a wheel step there "Mouse(ScrollUp,4,2)".
            if (m.kind == MouseKind::Down || m.kind == MouseKind::Up || m.kind == MouseKind::Drag)
                s += std::string(",") + buttons[static_cast<int>(m.button)];
            return s + "," + std::to_string(m.column) + "," + std::to_string(m.row) + ")";
        }
        std::string operator()(const Paste& p) const {
            std::string s = "Paste(";
            // Line breaks and tabs are escaped to keep the text short and on one line; other bytes
            // are copied unchanged.
            for (char c : p.text) {
                if (c == '\n')
                    s += "\\n";
                else if (c == '\t')
                    s += "\\t";
                else
                    s += c;
            }
            return s + ")";
        }
        std::string operator()(const Resize& r) const {
            return "Resize(" + std::to_string(r.columns) + "x" + std::to_string(r.rows) + ")";
        }
        std::string operator()(const FocusGained&) const { return "FocusGained"; }
        std::string operator()(const FocusLost&) const { return "FocusLost"; }
    };
    return std::visit(V{}, e);
}

}  // namespace pt_tui
