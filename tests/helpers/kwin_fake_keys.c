/* Presses real keys in KWin through its fake-input protocol, as a keyboard
 * would: the compositor's own shortcut handling sees them. KWin offers the
 * protocol to every client only when started with
 * KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
 *
 *   kwin_fake_keys hold CODE MS   press the kernel key CODE, hold it MS ms
 *                                  (KWin repeats it meanwhile), release it
 *   kwin_fake_keys tap CODE...    press and release each key in turn
 */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void key(struct wl_display* display, uint32_t code, uint32_t state) {
  org_kde_kwin_fake_input_keyboard_key(fake, code, state);
  wl_display_roundtrip(display);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kwin_fake_keys hold CODE MS | tap CODE...\n");
    return 2;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_keys: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  wl_display_roundtrip(display);
  if (!fake) {
    fprintf(stderr, "kwin_fake_keys: the compositor offers no org_kde_kwin_fake_input version 4\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake, "kalvora tests", "press keys");
  if (strcmp(argv[1], "hold") == 0 && argc == 4) {
    uint32_t code = (uint32_t)strtoul(argv[2], NULL, 0);
    key(display, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    sleep_ms(strtol(argv[3], NULL, 10));
    key(display, code, WL_KEYBOARD_KEY_STATE_RELEASED);
  } else if (strcmp(argv[1], "tap") == 0) {
    for (int i = 2; i < argc; ++i) {
      uint32_t code = (uint32_t)strtoul(argv[i], NULL, 0);
      key(display, code, WL_KEYBOARD_KEY_STATE_PRESSED);
      key(display, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    }
  } else {
    fprintf(stderr, "kwin_fake_keys: unknown command %s\n", argv[1]);
    return 2;
  }
  org_kde_kwin_fake_input_destroy(fake);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
