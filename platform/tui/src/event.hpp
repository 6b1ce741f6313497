#pragma once

// Terminal input events as the back end reports them.

#include <cstdint>
#include <string>
#include <variant>

namespace pt_tui {

enum class KeyCode : std::uint8_t {
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    F,     // function key; Key::f holds its number (1..)
    Char,  // Key::ch holds the character
    Esc,
};

// Modifier bits; combine with |.
enum Mod : std::uint8_t {
    kNone = 0,
    kShift = 1,
    kCtrl = 2,
    kAlt = 4,
};
using Modifiers = std::uint8_t;

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Key {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;     // for KeyCode::Char
    std::uint8_t f = 0;  // for KeyCode::F
    Modifiers mods = kNone;
    KeyKind kind = KeyKind::Press;

    bool operator==(const Key&) const = default;

    static Key chr(char32_t c, Modifiers m = kNone) {
        return Key{KeyCode::Char, c, 0, m, KeyKind::Press};
    }
    static Key of(KeyCode code, Modifiers m = kNone) { return Key{code, 0, 0, m, KeyKind::Press}; }
    static Key fn(std::uint8_t n, Modifiers m = kNone) {
        return Key{KeyCode::F, 0, n, m, KeyKind::Press};
    }
};

enum class MouseButton : std::uint8_t { Left, Middle, Right };

enum class MouseKind : std::uint8_t {
    Down,
    Up,
    Drag,
    Moved,
    ScrollUp,
    ScrollDown,
    ScrollLeft,
    ScrollRight,
};

struct Mouse {
    MouseKind kind = MouseKind::Moved;
    MouseButton button = MouseButton::Left;  // meaningful for Down, Up and Drag
    std::uint16_t column = 0;                // 0-based
    std::uint16_t row = 0;                   // 0-based
    Modifiers mods = kNone;

    bool operator==(const Mouse&) const = default;
};

struct Paste {
    std::string text;  // valid UTF-8, line ends as LF
    bool operator==(const Paste&) const = default;
};

struct Resize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};

struct FocusGained {
    bool operator==(const FocusGained&) const = default;
};
struct FocusLost {
    bool operator==(const FocusLost&) const = default;
};

using Event = std::variant<Key, Mouse, Paste, Resize, FocusGained, FocusLost>;

// A short readable form for logs and test failures, e.g. "Key(Ctrl+c)".
std::string describe(const Event& e);

}  // namespace pt_tui
