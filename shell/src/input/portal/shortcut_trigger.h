#pragma once
// The dictation key as the desktop's global shortcuts name it.
#include <cstdint>
#include <string>

namespace shell::detail {

// True for the keys that the desktop's global shortcuts cannot take alone:
// the modifiers (either or one side of Shift, Ctrl, Alt and the Windows
// keys) and Caps Lock. Measured on KDE: such a trigger binds nothing usable.
bool is_modifier_key(std::uint32_t vk);

// The preferred trigger for a key, in the freedesktop shortcut-trigger
// notation ("F9", "space", "a"); empty where the key has no name or
// cannot be a trigger alone.
std::string portal_trigger_of(std::uint32_t vk);

// A name for the key in log lines ("Right Alt", "F9").
std::string key_name(std::uint32_t vk);

}  // namespace shell::detail
