// A stand-in window for the Wayland suites: one white xdg toplevel titled
// and app-id'd by its argument ("polanvik-recorder" without one), full-screen
// when "--fullscreen" follows (a slide show), that writes what it receives on
// standard output, one line each, flushed at once:
//   "ready W H"                    first frame committed at that size
//   "keyboard enter" / "keyboard leave"
//   "key NAME pressed|released"    the key's keysym name under the sent keymap
//   "pointer enter X Y"
//   "button CODE pressed|released X Y"  (surface coordinates)
// Ends when the compositor goes or on SIGTERM.
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "xdg-shell-client-protocol.h"

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm;
static struct wl_seat* seat;
static struct wl_surface* surface;
static struct xdg_surface* xsurface;
static struct xdg_toplevel* toplevel;
static struct wl_buffer* buffer;
// The size starts at 640×480, and any positive size from a toplevel configure replaces it; shown
// turns 1 after the first frame, so "ready" is printed once.
static int width = 640, height = 480, shown;
// The last pointer position in surface coordinates, from enter or motion; button lines reuse it
// because a button event carries no position.
static double px, py;
// keymap and xstate are replaced on every keymap event; xstate stays null until a keymap compiles,
// and until then key names print as "unknown".
static struct xkb_context* xkb;
static struct xkb_keymap* keymap;
static struct xkb_state* xstate;

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Each line is flushed at once, so a test reading through a pipe sees every event as it happens
// rather than when a stdio buffer fills.
static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

// Builds a shared-memory buffer of w×h XRGB pixels, all 0xFFFFFFFF (white); for 640×480 the stride
// is 2560 and the size 1228800 bytes. Any failure ends the program with status 1. The mapping,
// pool and descriptor can all go right away, since the buffer made from the pool keeps the memory
// alive for the compositor.
static struct wl_buffer* whiteBuffer(int w, int h) {
  int stride = w * 4, size = stride * h;
  int fd = memfd_create("recorder", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) exit(1);
  uint32_t* px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (px == MAP_FAILED) exit(1);
  for (int i = 0; i < w * h; ++i) px[i] = 0xFFFFFFFF;
  munmap(px, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  struct wl_buffer* b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

// A pong for every ping keeps the compositor from treating the client as unresponsive.
static void onPing(void* d, struct xdg_wm_base* b, uint32_t serial) {
  (void)d;
  xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wmListener = {onPing};

// A zero width or height leaves the choice to the client, so the previous size stays; the new size
// is drawn only at the xdg_surface configure that follows.
static void onToplevelConfigure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h,
                                struct wl_array* states) {
  (void)d, (void)t, (void)states;
  if (w > 0 && h > 0) width = w, height = h;
}
// A close request is ignored; only the compositor going away or a signal ends the program.
static void onClose(void* d, struct xdg_toplevel* t) { (void)d, (void)t; }
static const struct xdg_toplevel_listener toplevelListener = {.configure = onToplevelConfigure,
                                                              .close = onClose};

// The configure must be acked before the commit; each configure then gets a fresh buffer of the
// current size, so a full-screen resize is repainted white at its new size.
static void onSurfaceConfigure(void* d, struct xdg_surface* s, uint32_t serial) {
  (void)d;
  xdg_surface_ack_configure(s, serial);
  if (buffer) wl_buffer_destroy(buffer);
  buffer = whiteBuffer(width, height);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  wl_surface_commit(surface);
  if (!shown) say("ready %d %d", width, height);
  shown = 1;
}
static const struct xdg_surface_listener surfaceListener = {onSurfaceConfigure};

static void keymapEvent(void* d, struct wl_keyboard* k, uint32_t format, int fd, uint32_t size) {
  (void)d, (void)k;
  // Other keymap formats are skipped and the old keymap stays in use; the descriptor is closed on
  // every path, including a failed mapping.
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      // The old state is released before the keymap it was made from.
      if (xstate) xkb_state_unref(xstate);
      if (keymap) xkb_keymap_unref(keymap);
      keymap = xkb_keymap_new_from_string(xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
      xstate = keymap ? xkb_state_new(keymap) : NULL;
      munmap(text, size);
    }
  }
  close(fd);
}
static void keyEnter(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* f,
                     struct wl_array* keys) {
  (void)d, (void)k, (void)s, (void)f, (void)keys;
  say("keyboard enter");
}
static void keyLeave(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* f) {
  (void)d, (void)k, (void)s, (void)f;
  say("keyboard leave");
}
static void keyEvent(void* d, struct wl_keyboard* k, uint32_t s, uint32_t t, uint32_t key,
                     uint32_t state) {
  (void)d, (void)k, (void)s, (void)t;
  char name[64] = "unknown";
  // Wayland sends evdev key codes, and xkb key codes are those plus 8; the name is that of the
  // keysym under the current modifiers.
  if (xstate) xkb_keysym_get_name(xkb_state_key_get_one_sym(xstate, key + 8), name, sizeof name);
  say("key %s %s", name, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released");
}
static void keyMods(void* d, struct wl_keyboard* k, uint32_t s, uint32_t dep, uint32_t lat,
                    uint32_t lock, uint32_t group) {
  (void)d, (void)k, (void)s;
  // Keeps the modifiers in step with the compositor, so with Shift held the key "a" is reported as
  // "A"; group is passed as the locked layout.
  if (xstate) xkb_state_update_mask(xstate, dep, lat, lock, 0, 0, group);
}
static void keyRepeat(void* d, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)d, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboardListener = {keymapEvent, keyEnter, keyLeave,
                                                             keyEvent,    keyMods,  keyRepeat};

static void ptrEnter(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* f, wl_fixed_t x,
                     wl_fixed_t y) {
  (void)d, (void)p, (void)s, (void)f;
  // Coordinates arrive in fixed point; the line rounds them to whole pixels.
  px = wl_fixed_to_double(x), py = wl_fixed_to_double(y);
  say("pointer enter %.0f %.0f", px, py);
}
static void ptrLeave(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* f) {
  (void)d, (void)p, (void)s, (void)f;
}
static void ptrMotion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)d, (void)p, (void)t;
  px = wl_fixed_to_double(x), py = wl_fixed_to_double(y);
}
static void ptrButton(void* d, struct wl_pointer* p, uint32_t s, uint32_t t, uint32_t button,
                      uint32_t state) {
  (void)d, (void)p, (void)s, (void)t;
  // The position printed is the last one seen from enter or motion.
  say("button %u %s %.0f %.0f", button,
      state == WL_POINTER_BUTTON_STATE_PRESSED ? "pressed" : "released", px, py);
}
static void ptrAxis(void* d, struct wl_pointer* p, uint32_t t, uint32_t a, wl_fixed_t v) {
  (void)d, (void)p, (void)t, (void)a, (void)v;
}
// Designated: the events of later seat versions are never sent to this one.
static const struct wl_pointer_listener pointerListener = {.enter = ptrEnter,
                                                           .leave = ptrLeave,
                                                           .motion = ptrMotion,
                                                           .button = ptrButton,
                                                           .axis = ptrAxis};

static void seatCaps(void* d, struct wl_seat* s, uint32_t caps) {
  (void)d;
  // Static, so each device is taken at most once even when the capabilities event repeats; a
  // capability that goes away does not release its device.
  static struct wl_keyboard* kb;
  static struct wl_pointer* ptr;
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !kb) {
    kb = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(kb, &keyboardListener, NULL);
  }
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !ptr) {
    ptr = wl_seat_get_pointer(s);
    wl_pointer_add_listener(ptr, &pointerListener, NULL);
  }
}
static void seatName(void* d, struct wl_seat* s, const char* name) { (void)d, (void)s, (void)name; }
static const struct wl_seat_listener seatListener = {seatCaps, seatName};

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  (void)d, (void)v;
  // Only the first seat announced is bound; later seats are ignored.
  if (!strcmp(iface, wl_compositor_interface.name))
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  else if (!strcmp(iface, wl_shm_interface.name))
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  else if (!strcmp(iface, xdg_wm_base_interface.name))
    wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
  else if (!strcmp(iface, wl_seat_interface.name) && !seat) {
    // Version 1: the pointer and keyboard events this client listens to, no more.
    seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
    wl_seat_add_listener(seat, &seatListener, NULL);
  }
}
static void globalRemove(void* d, struct wl_registry* r, uint32_t name) {
  (void)d, (void)r, (void)name;
}
static const struct wl_registry_listener registryListener = {global, globalRemove};

int main(int argc, char** argv) {
  // The same name serves as title and app-id, so a test can find the window by either.
  const char* name = argc > 1 ? argv[1] : "polanvik-recorder";
  struct wl_display* dpy = wl_display_connect(NULL);
  if (!dpy) {
    fprintf(stderr, "wayland_recorder: no Wayland display\n");
    return 1;
  }
  // Must exist before any keymap event, since keymapEvent compiles into this context.
  xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_registry_add_listener(wl_display_get_registry(dpy), &registryListener, NULL);
  // The roundtrip returns once global() has seen every global announced so far, so the checks
  // below are meaningful.
  wl_display_roundtrip(dpy);
  if (!compositor || !shm || !wm) {
    fprintf(stderr, "wayland_recorder: the compositor lacks xdg-shell or wl_shm\n");
    return 1;
  }
  // Listeners are attached before the first commit, so no configure or ping arrives unhandled.
  xdg_wm_base_add_listener(wm, &wmListener, NULL);
  surface = wl_compositor_create_surface(compositor);
  xsurface = xdg_wm_base_get_xdg_surface(wm, surface);
  xdg_surface_add_listener(xsurface, &surfaceListener, NULL);
  toplevel = xdg_surface_get_toplevel(xsurface);
  xdg_toplevel_add_listener(toplevel, &toplevelListener, NULL);
  xdg_toplevel_set_title(toplevel, name);
  xdg_toplevel_set_app_id(toplevel, name);
  // Full screen is asked for before the first commit, so the first configure already carries the
  // full-screen size.
  if (argc > 2 && !strcmp(argv[2], "--fullscreen")) xdg_toplevel_set_fullscreen(toplevel, NULL);
  // A commit with no buffer asks the compositor for the first configure, which onSurfaceConfigure
  // answers with the first frame.
  wl_surface_commit(surface);
  // Dispatch fails once the connection is lost, for example when the compositor exits; SIGTERM has
  // no handler here and simply ends the process.
  while (wl_display_dispatch(dpy) >= 0) {
  }
  return 0;
}
