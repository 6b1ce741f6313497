/*
 * Turns raw terminal bytes into key, mouse, paste and focus events. feed() appends to held_ and
 * run() takes items off its front, using parse_one() for keys and escape sequences and
 * parse_paste() between the paste markers. A parse that returns 0 needs more bytes, so the rest
 * stays in held_ for the next feed(). flush() runs the same code with `final` set, which settles a
 * cut sequence as typed keys or drops it. Decoding, parameter splitting and the key tables are
 * free functions without state.
 */
#include "parser.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace pt_tui {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence longer than this is garbage, not a sequence we could use.
constexpr std::size_t kMaxCsi = 64;

enum class Utf8 { Ok, Invalid, Short };

// Decodes one character at the front of s. On Invalid, `len` is the length of
// the maximal ill-formed prefix (at least 1) to replace with one U+FFFD.
Utf8 decode_utf8(std::string_view s, char32_t& cp, std::size_t& len) {
    auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return Utf8::Ok;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        // The tighter range of the second byte keeps out overlong forms (E0 80..9F, F0 80..8F),
        // surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF).
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        len = 1;
        return Utf8::Invalid;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) {
            len = i;
            return Utf8::Short;
        }
        auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) {
            // The offending byte is left out of `len`, so it is read afresh: in E2 41 the E2 is
            // replaced and the 41 still gives "A".
            len = i;
            return Utf8::Invalid;
        }
        lo = 0x80;
        hi = 0xBF;
        // For C3 A9 the first byte leaves 3, then 3 << 6 | 0x29 gives 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    len = need;
    return Utf8::Ok;
}

// Modifier parameter of CSI keys: 1 + bits (1 shift, 2 alt, 4 ctrl, 32 meta).
Modifiers mods_from_param(unsigned m) {
    if (m < 1)
        return kNone;
    // 5 gives bits 4, Ctrl; 6 gives bits 5, Shift and Ctrl. A missing parameter reads 0 and was
    // handled above.
    unsigned bits = m - 1;
    Modifiers out = kNone;
    if (bits & 1)
        out |= kShift;
    if (bits & 2)
        out |= kAlt;
    if (bits & 4)
        out |= kCtrl;
    if (bits & 32)
        out |= kAlt;
    return out;
}

KeyKind kind_from_param(unsigned k) {
    switch (k) {
        case 2:
            return KeyKind::Repeat;
        case 3:
            return KeyKind::Release;
        default:
            return KeyKind::Press;
    }
}

// The key for one plain (not ESC-led) byte sequence, or nothing for bytes
// that carry no key. Returns the number of bytes used, 0 when more are needed.
std::size_t plain_key(std::string_view s, bool final, std::optional<Key>& key) {
    auto c = static_cast<unsigned char>(s[0]);
    // These come before the Ctrl range below, which holds 0x08, 0x09 and 0x0D too and would report
    // them as Ctrl+h, Ctrl+i and Ctrl+m.
    switch (c) {
        case 0x0D:
            key = Key::of(KeyCode::Enter);
            return 1;
        case 0x09:
            key = Key::of(KeyCode::Tab);
            return 1;
        case 0x7F:
        case 0x08:
            key = Key::of(KeyCode::Backspace);
            return 1;
        case 0x00:
            key = Key::chr(U' ', kCtrl);
            return 1;
        default:
            break;
    }
    if (c >= 0x01 && c <= 0x1A) {
        key = Key::chr(U'a' + (c - 1), kCtrl);
        return 1;
    }
    // 0x1B is missing from both ranges because parse_one() deals with ESC before it calls here.
    // 0x1C gives Ctrl+4, 0x1F Ctrl+7.
    if (c >= 0x1C && c <= 0x1F) {
        key = Key::chr(U'4' + (c - 0x1C), kCtrl);
        return 1;
    }
    char32_t cp = 0;
    std::size_t len = 0;
    switch (decode_utf8(s, cp, len)) {
        case Utf8::Ok:
            break;
        case Utf8::Invalid:
            key = Key::chr(0xFFFD);
            return len;
        case Utf8::Short:
            // The rest of the character may come with the next read; on a flush the part becomes
            // one U+FFFD.
            if (!final)
                return 0;
            key = Key::chr(0xFFFD);
            return len;
    }
    // The terminal sends just the letter, so Shift is inferred for A to Z; other capitals such as
    // U+00C9 get no modifier.
    key = Key::chr(cp, (cp >= U'A' && cp <= U'Z') ? kShift : kNone);
    return len;
}

struct Params {
    // Each parameter with its colon-separated sub-parameters; missing ones read 0.
    std::vector<std::vector<unsigned>> v;
    // `dflt` stands in just for a parameter that is absent; one left empty between separators was
    // stored as 0 and returns 0.
    unsigned get(std::size_t i, std::size_t sub = 0, unsigned dflt = 0) const {
        if (i >= v.size() || sub >= v[i].size())
            return dflt;
        return v[i][sub];
    }
};

// "1;5:3" becomes {1}, {5, 3}. Each separator opens a new number at 0, so ";5" gives {0}, {5}; an
// empty string gives no parameters at all.
Params split_params(std::string_view p) {
    Params out;
    out.v.emplace_back();
    out.v.back().push_back(0);
    bool any = false;
    for (char ch : p) {
        if (ch == ';') {
            out.v.emplace_back();
            out.v.back().push_back(0);
        } else if (ch == ':') {
            out.v.back().push_back(0);
        } else if (ch >= '0' && ch <= '9') {
            unsigned& n = out.v.back().back();
            // Clamped at each digit so a long run cannot overflow: at most 1000000 * 10 + 9 is
            // computed.
            n = std::min<unsigned>(n * 10 + static_cast<unsigned>(ch - '0'), 1000000u);
            any = true;
        }
    }
    if (!any && p.empty())
        out.v.clear();
    return out;
}

std::uint16_t to_cell(unsigned one_based) {
    // Terminals count from 1, cells from 0; a 0 stays 0 instead of wrapping to a huge number.
    if (one_based == 0)
        return 0;
    return static_cast<std::uint16_t>(std::min<unsigned>(one_based - 1, 65535u));
}

// Mouse event from the xterm button code (SGR and X10 share the bit layout).
std::optional<Mouse> mouse_from(unsigned cb, bool release, std::uint16_t col, std::uint16_t row) {
    Mouse m;
    m.column = col;
    m.row = row;
    if (cb & 4)
        m.mods |= kShift;
    if (cb & 8)
        m.mods |= kAlt;
    if (cb & 16)
        m.mods |= kCtrl;
    bool motion = cb & 32;
    // Without the modifier and motion bits, the value left tells buttons from wheel: 20 is 16 + 4,
    // the left button with Ctrl and Shift.
    unsigned base = cb & ~(4u | 8u | 16u | 32u);
    if (base >= 128)
        return std::nullopt;  // extra buttons: nothing we use
    if (base & 64) {
        static constexpr MouseKind wheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown,
                                              MouseKind::ScrollLeft, MouseKind::ScrollRight};
        m.kind = wheel[base & 3];
        return m;
    }
    unsigned b = base & 3;
    static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle,
                                              MouseButton::Right};
    // 35 is 32 + 3, motion with no button held; 32 is a drag with the left button.
    if (motion) {
        if (b == 3) {
            m.kind = MouseKind::Moved;
        } else {
            m.kind = MouseKind::Drag;
            m.button = buttons[b];
        }
        return m;
    }
    if (b == 3) {
        // X10 release: the button is not said; SGR never sends this.
        m.kind = MouseKind::Up;
        return m;
    }
    m.kind = release ? MouseKind::Up : MouseKind::Down;
    m.button = buttons[b];
    return m;
}

// `p` is empty for a plain arrow, so the modifier reads 0 and the kind is Press. "1;5" with final
// C is Ctrl+Right; "1;5:3" is its release.
std::optional<Key> csi_key(const Params& p, char fin) {
    Modifiers mods = mods_from_param(p.get(1));
    KeyKind kind = kind_from_param(p.get(1, 1));
    auto mk = [&](Key k) {
        // Added, not assigned, so BackTab keeps its Shift when the sequence names no modifier.
        k.mods |= mods;
        k.kind = kind;
        return std::optional<Key>(k);
    };
    switch (fin) {
        case 'A':
            return mk(Key::of(KeyCode::Up));
        case 'B':
            return mk(Key::of(KeyCode::Down));
        case 'C':
            return mk(Key::of(KeyCode::Right));
        case 'D':
            return mk(Key::of(KeyCode::Left));
        case 'H':
            return mk(Key::of(KeyCode::Home));
        case 'F':
            return mk(Key::of(KeyCode::End));
        case 'P':
            return mk(Key::fn(1));
        case 'Q':
            return mk(Key::fn(2));
        case 'R':
            return mk(Key::fn(3));
        case 'S':
            return mk(Key::fn(4));
        case 'Z':
            return mk(Key::of(KeyCode::BackTab, kShift));
        case '~': {
            unsigned n = p.get(0);
            switch (n) {
                case 1:
                case 7:
                    return mk(Key::of(KeyCode::Home));
                case 2:
                    return mk(Key::of(KeyCode::Insert));
                case 3:
                    return mk(Key::of(KeyCode::Delete));
                case 4:
                case 8:
                    return mk(Key::of(KeyCode::End));
                case 5:
                    return mk(Key::of(KeyCode::PageUp));
                case 6:
                    return mk(Key::of(KeyCode::PageDown));
                default:
                    break;
            }
            // F1..F20 as xterm numbers them, with the historical gaps.
            static constexpr std::pair<unsigned, std::uint8_t> fkeys[] = {
                {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},
                {19, 8},  {20, 9},  {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14},
                {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20}};
            for (auto [code, f] : fkeys)
                if (code == n)
                    return mk(Key::fn(f));
            return std::nullopt;
        }
        case 'u': {
            // Keys as the fixterms/kitty form reports them: code;modifiers:kind u.
            unsigned code = p.get(0);
            switch (code) {
                case 9:
                    return mk(Key::of(KeyCode::Tab));
                case 13:
                    return mk(Key::of(KeyCode::Enter));
                case 27:
                    return mk(Key::of(KeyCode::Esc));
                case 127:
                    return mk(Key::of(KeyCode::Backspace));
                default:
                    break;
            }
            if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
                (code >= 57344 && code <= 63743))  // private-use functional keys
                return std::nullopt;
            // "97;5" with final u is Ctrl+a. Shift comes from the modifier parameter here, not
            // from the letter's case.
            return mk(Key::chr(code));
        }
        default:
            return std::nullopt;
    }
}

void ss3_key(char c, std::vector<Event>& out) {
    switch (c) {
        case 'A':
            out.emplace_back(Key::of(KeyCode::Up));
            break;
        case 'B':
            out.emplace_back(Key::of(KeyCode::Down));
            break;
        case 'C':
            out.emplace_back(Key::of(KeyCode::Right));
            break;
        case 'D':
            out.emplace_back(Key::of(KeyCode::Left));
            break;
        case 'H':
            out.emplace_back(Key::of(KeyCode::Home));
            break;
        case 'F':
            out.emplace_back(Key::of(KeyCode::End));
            break;
        case 'M':
            out.emplace_back(Key::of(KeyCode::Enter));
            break;
        case 'P':
            out.emplace_back(Key::fn(1));
            break;
        case 'Q':
            out.emplace_back(Key::fn(2));
            break;
        case 'R':
            out.emplace_back(Key::fn(3));
            break;
        case 'S':
            out.emplace_back(Key::fn(4));
            break;
        default:
            break;
    }
}

}  // namespace

// `len` is at least 1 for each outcome, so the loop moves on; a character cut off at the end also
// becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t len;
        auto r = decode_utf8(bytes.substr(i), cp, len);
        if (r == Utf8::Ok) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    return out;
}

void Parser::feed(std::string_view bytes, std::vector<Event>& out) {
    held_.append(bytes);
    run(false, out);
}

void Parser::flush(std::vector<Event>& out) {
    // A pause inside a paste says nothing about its end, so the held bytes keep waiting for the
    // end marker.
    if (in_paste_)
        return;
    run(true, out);
}

void Parser::run(bool final, std::vector<Event>& out) {
    std::size_t pos = 0;
    std::string_view all = held_;
    while (pos < all.size()) {
        std::size_t n =
            in_paste_ ? parse_paste(all.substr(pos), out) : parse_one(all.substr(pos), final, out);
        if (n == 0)
            break;
        pos += n;
    }
    // `all` views held_, so the used bytes are erased after the loop and not inside it.
    held_.erase(0, pos);
}

std::size_t Parser::parse_paste(std::string_view s, std::vector<Event>& out) {
    auto end = s.find(kPasteEnd);
    if (end == std::string_view::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = std::min(s.size(), kPasteEnd.size() - 1);
        // For "ab" ESC "[20" the last four bytes could begin the marker: they stay held and two
        // bytes are taken. Without this a marker split between reads would end up in the text.
        while (keep > 0 && !kPasteEnd.starts_with(s.substr(s.size() - keep)))
            --keep;
        paste_.append(s.substr(0, s.size() - keep));
        return s.size() - keep;
    }
    paste_.append(s.substr(0, end));
    // Line ends and UTF-8 are handled on the complete paste, so a CR LF pair or a character split
    // between reads is still seen whole.
    std::string text;
    text.reserve(paste_.size());
    for (std::size_t i = 0; i < paste_.size(); ++i) {
        if (paste_[i] == '\r') {
            text += '\n';
            if (i + 1 < paste_.size() && paste_[i + 1] == '\n')
                ++i;
        } else {
            text += paste_[i];
        }
    }
    out.emplace_back(Paste{utf8_lossy(text)});
    paste_.clear();
    paste_.shrink_to_fit();
    in_paste_ = false;
    return end + kPasteEnd.size();
}

// Handles one item at the front of a non-empty `s` and returns the bytes used. 0 asks for more and
// is returned just while `final` is false, so a flush makes progress at each step. Bytes can be
// used up without an event.
std::size_t Parser::parse_one(std::string_view s, bool final, std::vector<Event>& out) {
    if (s[0] != '\x1b') {
        std::optional<Key> key;
        std::size_t n = plain_key(s, final, key);
        if (key)
            out.emplace_back(*key);
        return n;
    }
    if (s.size() == 1) {
        if (!final)
            return 0;
        out.emplace_back(Key::of(KeyCode::Esc));
        return 1;
    }
    char c1 = s[1];
    if (c1 == '\x1b') {
        // ESC ESC: the first one was a real Esc press.
        out.emplace_back(Key::of(KeyCode::Esc));
        return 1;
    }
    if (c1 == 'O') {
        if (s.size() < 3) {
            if (!final)
                return 0;
            // With nothing behind it, ESC O is what Alt and a capital O send.
            out.emplace_back(Key::chr(U'O', kAlt | kShift));
            return 2;
        }
        // Some terminals put a modifier number between O and the final byte.
        std::size_t fi = 2;
        // 1 means no modifier. ESC O 5 P has mod 5 and gives Ctrl+F1. At most four digits are
        // taken, which keeps the number small.
        unsigned mod = 1;
        if (s[2] >= '0' && s[2] <= '9') {
            mod = 0;
            while (fi < s.size() && fi < 6 && s[fi] >= '0' && s[fi] <= '9')
                mod = mod * 10 + static_cast<unsigned>(s[fi++] - '0');
            if (fi == s.size()) {
                if (!final)
                    return 0;
                return s.size();
            }
        }
        std::size_t before = out.size();
        ss3_key(s[fi], out);
        // Without a new key, out.back() would be an earlier event or not exist.
        if (out.size() > before)
            std::get<Key>(out.back()).mods |= mods_from_param(mod);
        return fi + 1;
    }
    if (c1 != '[') {
        // ESC and a key: that key with Alt.
        std::optional<Key> key;
        std::size_t n = plain_key(s.substr(1), final, key);
        if (n == 0)
            return 0;
        if (key) {
            key->mods |= kAlt;
            out.emplace_back(*key);
        }
        return 1 + n;
    }

    // CSI.
    if (s.size() == 2) {
        if (!final)
            return 0;
        out.emplace_back(Key::chr(U'[', kAlt));
        return 2;
    }
    // Checked before the general scan, which would take M as the final byte and leave the three
    // raw bytes to be read as typed keys.
    if (s[2] == 'M') {
        // X10 mouse report: three raw bytes follow, each offset by 32.
        if (s.size() < 6) {
            if (!final)
                return 0;
            return s.size();
        }
        auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
        // Bytes 32, 37, 35 are a left press at column 4, row 2. With a lower value than these
        // limits the report is used up without an event.
        if (b(3) >= 32 && b(4) >= 33 && b(5) >= 33) {
            if (auto m = mouse_from(b(3) - 32, false, to_cell(b(4) - 32), to_cell(b(5) - 32)))
                out.emplace_back(*m);
        }
        return 6;
    }
    std::size_t i = 2;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x40 && b <= 0x7E)
            break;
        // i is at least 2, so the parse moves on; the byte at i, perhaps a new ESC, is kept.
        if (b < 0x20 || b > 0x3F) {
            // Not a sequence after all: drop what we have and read on from here.
            return i;
        }
        if (i >= kMaxCsi)
            return i;
        ++i;
    }
    if (i == s.size()) {
        if (!final)
            return 0;
        return s.size();
    }
    char fin = s[i];
    std::string_view params = s.substr(2, i - 2);
    std::size_t used = i + 1;

    if (fin == '~' && params == "200") {
        in_paste_ = true;
        paste_.clear();
        return used;
    }
    if (fin == '~' && params == "201")
        return used;  // stray end marker
    // SGR mouse form: "<0;5;3" with final M is a left press at column 4, row 2; a final m means
    // release.
    if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
        Params p = split_params(params.substr(1));
        if (p.v.size() >= 3) {
            if (auto m = mouse_from(p.get(0), fin == 'm', to_cell(p.get(1)), to_cell(p.get(2))))
                out.emplace_back(*m);
        }
        return used;
    }
    if (params.empty() && fin == 'I') {
        out.emplace_back(FocusGained{});
        return used;
    }
    if (params.empty() && fin == 'O') {
        out.emplace_back(FocusLost{});
        return used;
    }
    // split_params() passes over characters that are not digits or separators, so without this
    // check "?1" would read as a plain 1 and could come out as a key.
    if (!params.empty() && (params[0] < '0' || params[0] > ';'))
        return used;  // private forms we never asked for
    if (auto key = csi_key(split_params(params), fin))
        out.emplace_back(*key);
    return used;
}

}  // namespace pt_tui
