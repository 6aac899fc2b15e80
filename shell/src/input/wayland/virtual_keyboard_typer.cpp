// Typing on wlroots compositors (sway, Hyprland, river, labwc, niri): a
// virtual keyboard of the process's own, whose keymap holds exactly the
// characters of the text being typed, one key each. Whatever the user's
// layout, every character has a key, and the user's keyboard keeps its
// layout: the keymap belongs to our keyboard alone.
//
// The keyboard is made once and kept: on a seat that had no keyboard yet, an
// application sets its keyboard up when the seat gains one, and a key sent
// at that moment is lost (measured on sway), so the seat must have ours long
// before the first text.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "input/backends.h"
#include "input/wayland/virtual_keyboard_keymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace shell {

namespace {

constexpr const char* kLost = "the connection to the Wayland compositor was lost while typing";

constexpr std::uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
constexpr std::uint32_t kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  // The first seat: compositors of this kind have one, and the virtual
  // keyboard types into whatever has the focus there.
  if (!g->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!g->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class VirtualKeyboardTyper final : public TextTyper {
 public:
  VirtualKeyboardTyper(wl_display* display, wl_registry* registry, Globals globals,
                       zwp_virtual_keyboard_v1* keyboard, xkb_context* xkb)
      : display_(display), registry_(registry), globals_(globals), keyboard_(keyboard), xkb_(xkb) {}

  ~VirtualKeyboardTyper() override {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    zwp_virtual_keyboard_manager_v1_destroy(globals_.manager);
    wl_seat_destroy(globals_.seat);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
    xkb_context_unref(xkb_);
  }

  // Uploads a keymap, compiled by libxkbcommon so that the compositor gets
  // it whole (no includes left for it to resolve), and resets the modifiers.
  Result<void> use_keymap(const std::string& source) {
    xkb_keymap* keymap = xkb_keymap_new_from_string(xkb_, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return err("libxkbcommon could not compile the text's keymap");
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    xkb_keymap_unref(keymap);
    if (!text) return err("libxkbcommon could not write the text's keymap");
    const std::size_t size = std::strlen(text) + 1;  // the NUL counts, as for wl_keyboard
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t at = 0; written && at < size;) {
      const ssize_t n = write(fd, text + at, size - at);
      written = n > 0;
      if (written) at += static_cast<std::size_t>(n);
    }
    std::free(text);
    if (!written) {
      if (fd >= 0) close(fd);
      return err("cannot hand the keymap to the compositor (memfd)");
    }
    // libwayland sends a duplicate of the descriptor.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    close(fd);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    return ok();
  }

  Result<void> type(std::string_view text) override {
    if (wl_display_get_error(display_) != 0) return err(kLost);
    auto plan = detail::plan_virtual_keyboard_text(text);
    if (!plan) return err(plan.error());
    for (const detail::KeymapChunk& chunk : *plan) {
      if (auto used = use_keymap(chunk.keymap); !used) return used;
      for (std::uint32_t key : chunk.keys) {
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key, kPressed);
        zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key, kReleased);
        // A round trip per key keeps the compositor's queue short, so the
        // application reads the keys at the pace they come.
        if (wl_display_roundtrip(display_) < 0) return err(kLost);
      }
    }
    if (wl_display_roundtrip(display_) < 0) return err(kLost);
    return ok();
  }

 private:
  wl_display* display_;
  wl_registry* registry_;
  Globals globals_;
  zwp_virtual_keyboard_v1* keyboard_;
  xkb_context* xkb_;
};

}  // namespace

Result<std::unique_ptr<TextTyper>> detail::open_virtual_keyboard_typer() {
  // wl_display_connect(nullptr) would fall back to "wayland-0", which is no
  // promise of a Wayland session.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return err("not a Wayland session (WAYLAND_DISPLAY is not set)");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return err(std::string("cannot connect to the Wayland compositor at ") + name);
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  const bool answered = wl_display_roundtrip(display) >= 0;
  auto give_up = [&](const std::string& why) -> Result<std::unique_ptr<TextTyper>> {
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return err(why);
  };
  if (!answered) return give_up("the Wayland compositor did not answer");
  if (!globals.manager)
    return give_up("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
  if (!globals.seat) return give_up("the compositor offers no seat");
  xkb_context* xkb = xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!xkb) return give_up("libxkbcommon could not start");
  zwp_virtual_keyboard_v1* keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
  auto typer = std::make_unique<VirtualKeyboardTyper>(display, registry, globals, keyboard, xkb);
  // A keymap at once, so that the seat has a working keyboard from now on.
  if (auto used = typer->use_keymap(detail::plan_virtual_keyboard_text(" ").value().front().keymap); !used)
    return err(used.error());
  if (wl_display_roundtrip(display) < 0 || wl_display_get_error(display) != 0)
    return err("the compositor refused a virtual keyboard");
  return std::unique_ptr<TextTyper>(std::move(typer));
}

}  // namespace shell
