// Presses F7, F8 and F9 on a virtual keyboard of its own, as commanded on
// standard input ("down F9", "up F9"), and answers each with the wall-clock
// time in milliseconds at which the compositor had taken the key (after a
// round trip): the Wayland counterpart of tests/e2e/lib/xkeys.c.
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

// Both stay null until the registry's replies are dispatched, so main checks them only after its
// first round trip.
static struct wl_seat *seat;
static struct zwp_virtual_keyboard_manager_v1 *manager;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t v) {
  (void)data;
  (void)v;
  // The first seat announced is kept and later ones are ignored. Binding at version 1 works with
  // whatever version the compositor offers.
  if (!seat && strcmp(interface, wl_seat_interface.name) == 0)
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
}
static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

// XKB keycodes are the kernel's key codes plus 8, so the numbers here must stay in step with those
// main sends: F9 goes out as 67 and is looked up as 75.
static const char keymap[] =
    "xkb_keymap {\n"
    "xkb_keycodes \"k\" { minimum = 8; maximum = 255; <F7> = 73; <F8> = 74; <F9> = 75; };\n"
    "xkb_types \"k\" { type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; }; };\n"
    "xkb_compatibility \"k\" { };\n"
    "xkb_symbols \"k\" { key <F7> { [ F7 ] }; key <F8> { [ F8 ] }; key <F9> { [ F9 ] }; };\n"
    "};\n";

// Wall-clock time, not monotonic, so that another process can compare its own timestamps with the
// answers.
static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wlkeys: cannot connect to the compositor\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  wl_display_roundtrip(display);
  if (!seat || !manager) {
    fprintf(stderr, "wlkeys: no seat or no virtual keyboard manager\n");
    return 1;
  }
  struct zwp_virtual_keyboard_v1 *keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  int fd = memfd_create("wlkeys", MFD_CLOEXEC);
  // sizeof counts the terminating NUL, which the XKB v1 keymap format requires, so the size
  // announced below includes it too.
  if (fd < 0 || write(fd, keymap, sizeof keymap) != (ssize_t)sizeof keymap) return 1;
  // The protocol demands a keymap before the first key event.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, sizeof keymap);
  close(fd);
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[256], what[16], name[16];
  while (fgets(line, sizeof line, stdin)) {
    // A line with fewer than two words gets no answer at all, while an unknown key name gets an
    // error line.
    if (sscanf(line, "%15s %15s", what, name) != 2) continue;
    // 0 marks a name outside the keymap.
    const uint32_t key = strcmp(name, "F7") == 0 ? 65 : strcmp(name, "F8") == 0 ? 66 : strcmp(name, "F9") == 0 ? 67 : 0;
    if (!key) {
      printf("error no key %s\n", name);
      fflush(stdout);
      continue;
    }
    const uint32_t state = strcmp(what, "down") == 0 ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED;
    zwp_virtual_keyboard_v1_key(keyboard, (uint32_t)now_ms(), key, state);
    // Returns once the compositor has handled the key request, so the time printed next is an
    // upper bound for that moment.
    wl_display_roundtrip(display);
    printf("%.3f\n", now_ms());
    fflush(stdout);
  }
  return 0;
}
