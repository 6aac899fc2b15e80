#pragma once
// The keyboard layout the compositor gives every client's keyboard: which
// keysyms its keys can produce. The RemoteDesktop portal types a keysym only
// where the active layout has it, and drops the others without a word.
#include <xkbcommon/xkbcommon.h>

#include <optional>
#include <set>

namespace shell::detail {

// The keysyms of the active layout (every key and shift level), read from a
// connection of its own to WAYLAND_DISPLAY; nullopt where no compositor or
// no keyboard answers.
std::optional<std::set<xkb_keysym_t>> layout_keysyms();

// The keysyms of a keymap given as text (its first or `layout` layout).
std::set<xkb_keysym_t> keysyms_of_keymap(const char* keymap_text, xkb_layout_index_t layout = 0);

}  // namespace shell::detail
