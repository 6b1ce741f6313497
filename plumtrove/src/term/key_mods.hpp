// Modifier tests on a decoded key, shared by the main screen's and the
// overlays' key handlers.
#pragma once

#include "event.hpp"

namespace plumtrove::key_mods {

inline bool has(const pt_tui::Key& k, pt_tui::Mod m) {
    return (k.mods & m) != 0;
}
inline bool ctrl_alone(const pt_tui::Key& k) {
    return has(k, pt_tui::kCtrl) && !has(k, pt_tui::kAlt);
}
inline bool alt_alone(const pt_tui::Key& k) {
    return has(k, pt_tui::kAlt) && !has(k, pt_tui::kCtrl);
}
inline bool ctrl_alt(const pt_tui::Key& k) {
    return has(k, pt_tui::kCtrl) && has(k, pt_tui::kAlt);
}
// A character typed as text: no Ctrl and Alt, or both (AltGr).
inline bool typed(const pt_tui::Key& k) {
    return k.code == pt_tui::KeyCode::Char && has(k, pt_tui::kCtrl) == has(k, pt_tui::kAlt);
}

}  // namespace plumtrove::key_mods
