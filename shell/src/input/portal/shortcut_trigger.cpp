/*
 * Maps virtual-key codes to shortcut triggers and log names, with one modifier table steering
 * both.
 */
#include "input/portal/shortcut_trigger.h"

#include <X11/Xlib.h>

#include "input/x11/keys.h"

namespace shell::detail {

namespace {

struct Named {
  std::uint32_t vk;
  const char* name;
};

// A row added here gives the key a log name and also stops it from being a trigger.
const Named kModifiers[] = {
    {0x10, "Shift"},        {0x11, "Ctrl"},          {0x12, "Alt"},        {0x14, "Caps Lock"},
    {0x5B, "Left Windows"}, {0x5C, "Right Windows"}, {0xA0, "Left Shift"}, {0xA1, "Right Shift"},
    {0xA2, "Left Ctrl"},    {0xA3, "Right Ctrl"},    {0xA4, "Left Alt"},   {0xA5, "Right Alt"},
};

}  // namespace

bool is_modifier_key(std::uint32_t vk) {
  for (const auto& m : kModifiers)
    if (m.vk == vk) return true;
  return false;
}

std::string portal_trigger_of(std::uint32_t vk) {
  if (is_modifier_key(vk)) return "";
  const auto choices = keysyms_of_virtual_key(vk);
  // Both levels are checked, since front() on an empty container is undefined.
  if (choices.empty() || choices.front().empty()) return "";
  const char* name = XKeysymToString(choices.front().front());
  // XKeysymToString returns null for a keysym it doesn't know, and a std::string can't be built
  // from null.
  return name ? name : "";
}

std::string key_name(std::uint32_t vk) {
  // Looked up first because modifiers have an empty trigger: 0xA5 would otherwise read "key code
  // 165", not "Right Alt".
  for (const auto& m : kModifiers)
    if (m.vk == vk) return m.name;
  std::string trigger = portal_trigger_of(vk);
  return trigger.empty() ? "key code " + std::to_string(vk) : trigger;
}

}  // namespace shell::detail
