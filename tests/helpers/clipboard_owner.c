/* A clipboard owner for the tests: puts files on the Wayland clipboard
 * through wlr data control, each under a MIME type, and hands each one over
 * DELAY_MS milliseconds after it is asked for, as a slow application would
 * (each request on its own, so asking for all at once costs one delay).
 *
 *   clipboard_owner DELAY_MS TYPE FILE [TYPE FILE ...]
 *
 * Prints "ready" once it owns the clipboard, and "cancelled" when another
 * client has taken it; then it exits.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

static long delay_ms;
static int count;
static char** types;
static char** files;
static int cancelled_now;
static struct wl_seat* seat;
static struct zwlr_data_control_manager_v1* manager;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  else if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

/* What other clients put on the clipboard is of no interest. */
static void offered(void* data, struct zwlr_data_control_offer_v1* offer, const char* type) {
  (void)data;
  (void)offer;
  (void)type;
}
static const struct zwlr_data_control_offer_v1_listener offer_listener = {offered};
static void data_offer(void* data, struct zwlr_data_control_device_v1* device,
                       struct zwlr_data_control_offer_v1* offer) {
  (void)data;
  (void)device;
  zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, NULL);
}
static void selection(void* data, struct zwlr_data_control_device_v1* device,
                      struct zwlr_data_control_offer_v1* offer) {
  (void)data;
  (void)device;
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
static void finished(void* data, struct zwlr_data_control_device_v1* device) {
  (void)data;
  (void)device;
}
static const struct zwlr_data_control_device_v1_listener device_listener = {data_offer, selection, finished,
                                                                            selection};

static void send(void* data, struct zwlr_data_control_source_v1* source, const char* type, int fd) {
  (void)data;
  (void)source;
  for (int i = 0; i < count; ++i) {
    if (strcmp(type, types[i]) != 0) continue;
    if (fork() == 0) {
      struct timespec t = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
      nanosleep(&t, NULL);
      int in = open(files[i], O_RDONLY);
      char buffer[65536];
      ssize_t n;
      while (in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = write(fd, buffer + done, (size_t)(n - done));
          if (w <= 0) _exit(1);
          done += w;
        }
      }
      _exit(0);
    }
    break;
  }
  close(fd);
}
static void cancelled(void* data, struct zwlr_data_control_source_v1* source) {
  (void)data;
  (void)source;
  cancelled_now = 1;
}
static const struct zwlr_data_control_source_v1_listener source_listener = {send, cancelled};

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    fprintf(stderr, "usage: clipboard_owner DELAY_MS TYPE FILE [TYPE FILE ...]\n");
    return 2;
  }
  delay_ms = atol(argv[1]);
  count = (argc - 2) / 2;
  types = calloc((size_t)count, sizeof *types);
  files = calloc((size_t)count, sizeof *files);
  for (int i = 0; i < count; ++i) {
    types[i] = argv[2 + 2 * i];
    files[i] = argv[3 + 2 * i];
  }
  signal(SIGCHLD, SIG_IGN); /* the children that hand over are not waited for */
  signal(SIGPIPE, SIG_IGN);

  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "clipboard_owner: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!seat || !manager) {
    fprintf(stderr, "clipboard_owner: the compositor offers no wlr data control\n");
    return 1;
  }
  struct zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
  zwlr_data_control_device_v1_add_listener(device, &device_listener, NULL);
  struct zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
  for (int i = 0; i < count; ++i) zwlr_data_control_source_v1_offer(source, types[i]);
  zwlr_data_control_device_v1_set_selection(device, source);
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  while (!cancelled_now && wl_display_dispatch(display) != -1) {
  }
  printf("cancelled\n");
  fflush(stdout);
  return 0;
}
