/*
 * Asks the compositor for its keymap and active layout, then lists the keysyms that layout can
 * produce. The listeners run only inside the roundtrips and form a chain: the registry's binds the
 * seat, the seat's gets the keyboard, and the keyboard's stores keymap and layout, all in one
 * Probe on the caller's stack. The keymap is compiled only after the roundtrips, since the layout
 * may come after it.
 */
#include "input/wayland/layout.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace shell::detail {

namespace {

struct Probe {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string keymap;
  xkb_layout_index_t layout = 0;
  bool has_keyboard = false;
};

void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* probe = static_cast<Probe*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      // The size sent normally counts a terminating null; strnlen leaves it out of the string and
      // stays within the mapping where there is none.
      probe->keymap.assign(static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size));
      munmap(text, size);
    }
  }
  // The descriptor belongs to the receiver of the event, so it is closed for an unknown format or
  // a failed mapping too.
  close(fd);
}
void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t group) {
  // Stays 0, the first layout, if this event never comes.
  static_cast<Probe*>(data)->layout = group;
}
void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {keymap, enter, leave, key, modifiers, repeat};

void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* probe = static_cast<Probe*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !probe->keyboard) {
    probe->has_keyboard = true;
    probe->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(probe->keyboard, &kKeyboard, probe);
  }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {capabilities, seat_name};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* probe = static_cast<Probe*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !probe->seat) {
    // Bound at version 1, at which the compositor sends neither the seat's name nor the keyboard's
    // repeat rate; their handlers only fill the listener tables.
    probe->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    wl_seat_add_listener(probe->seat, &kSeat, probe);
  }
}
void global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {global, global_remove};

}  // namespace

std::set<xkb_keysym_t> keysyms_of_keymap(const char* keymap_text, xkb_layout_index_t layout) {
  std::set<xkb_keysym_t> keysyms;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return keysyms;
  xkb_keymap* map = xkb_keymap_new_from_string(context, keymap_text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (map) {
    // An index the keymap lacks falls back to the first layout: with two layouts, 1 is kept and 2
    // becomes 0.
    if (layout >= xkb_keymap_num_layouts(map)) layout = 0;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map); ++code) {
      // Keycodes may have gaps; a code without a key has 0 levels and adds nothing.
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, code, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(map, code, layout, level, &syms);
        for (int i = 0; i < count; ++i) keysyms.insert(syms[i]);
      }
    }
    xkb_keymap_unref(map);
  }
  xkb_context_unref(context);
  return keysyms;
}

std::optional<std::set<xkb_keysym_t>> layout_keysyms() {
  // Without the variable, wl_display_connect(nullptr) would try the default name wayland-0.
  if (!std::getenv("WAYLAND_DISPLAY")) return std::nullopt;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  Probe probe;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &probe);
  // Globals, then the seat's capabilities, then the keymap (and, where the
  // compositor sends them unfocused, the modifiers with the active layout).
  for (int i = 0; i < 3 && wl_display_roundtrip(display) >= 0; ++i) {
  }
  std::optional<std::set<xkb_keysym_t>> result;
  if (!probe.keymap.empty()) result = keysyms_of_keymap(probe.keymap.c_str(), probe.layout);
  // The proxies go before the connection they belong to, and all of it before `probe`, which their
  // listeners point to.
  if (probe.keyboard) wl_keyboard_destroy(probe.keyboard);
  if (probe.seat) wl_seat_destroy(probe.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  // An empty set means the keymap did not compile or holds no keysyms; callers get nullopt, not a
  // layout that types nothing.
  if (result && result->empty()) result.reset();
  return result;
}

}  // namespace shell::detail
