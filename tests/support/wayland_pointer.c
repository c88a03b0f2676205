// A virtual pointer for the Wayland suites (headless sway has no input
// devices). Arguments: the layout's width and height in pixels. Reads lines on
// standard input: "move X Y" (layout pixels), "press", "release" (left
// button); answers "ok" on standard output once the compositor has it.
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  (void)d, (void)v;
  if (!strcmp(iface, wl_seat_interface.name) && !seat)
    seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
  else if (!strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name))
    manager = wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
}
static void globalRemove(void* d, struct wl_registry* r, uint32_t name) {
  (void)d, (void)r, (void)name;
}
static const struct wl_registry_listener registryListener = {global, globalRemove};

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  uint32_t width = (uint32_t)atoi(argv[1]), height = (uint32_t)atoi(argv[2]);
  struct wl_display* dpy = wl_display_connect(NULL);
  if (!dpy) return 1;
  wl_registry_add_listener(wl_display_get_registry(dpy), &registryListener, NULL);
  wl_display_roundtrip(dpy);
  if (!manager) {
    fprintf(stderr, "wayland_pointer: no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* ptr =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  wl_display_roundtrip(dpy);
  char line[128];
  uint32_t t = 1;
  while (fgets(line, sizeof line, stdin)) {
    unsigned x, y;
    if (sscanf(line, "move %u %u", &x, &y) == 2) {
      zwlr_virtual_pointer_v1_motion_absolute(ptr, t++, x, y, width, height);
    } else if (!strncmp(line, "press", 5)) {
      zwlr_virtual_pointer_v1_button(ptr, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    } else if (!strncmp(line, "release", 7)) {
      zwlr_virtual_pointer_v1_button(ptr, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      continue;
    }
    zwlr_virtual_pointer_v1_frame(ptr);
    if (wl_display_roundtrip(dpy) < 0) return 1;
    puts("ok");
    fflush(stdout);
  }
  return 0;
}
