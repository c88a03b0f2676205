/* A stand-in presentation window for the X11 keyboard tests: it names its
 * window class after the name it was started by (run it through a link named
 * "evince" and the window is Evince's), says its process id in _NET_WM_PID,
 * and appends the name of every key pressed in it to a file, one a line.
 *
 *   x11_keyrecorder <keys file> [--fullscreen] [--no-input] [--fill RRGGBB[,RRGGBB...]]
 *
 * --fullscreen asks for the full-screen state before mapping; --no-input
 * sets the input hint to False, so that a window manager cannot focus it;
 * --fill paints the window in that colour (white otherwise) on a 24-bit screen.
 * With several colours the window is a slide show: Right paints the next
 * colour, Left the one before (each stops at the ends).
 * Prints "ready <window id>" once the window is mapped. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s <keys file> [--fullscreen] [--no-input] [--fill RRGGBB[,RRGGBB...]]\n",
            argv[0]);
    return 2;
  }
  int fullscreen = 0, noInput = 0;
  long fills[64];
  int nFills = 0, shown = 0;
  for (int i = 2; i < argc; i++) {
    if (!strcmp(argv[i], "--fullscreen")) fullscreen = 1;
    if (!strcmp(argv[i], "--no-input")) noInput = 1;
    if (!strcmp(argv[i], "--fill") && i + 1 < argc) {
      for (char* c = argv[++i]; *c && nFills < 64; c += *c == ',')
        fills[nFills++] = strtol(c, &c, 16);
    }
  }
  FILE* keys = fopen(argv[1], "a");
  if (!keys) {
    perror(argv[1]);
    return 1;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  Window w =
      XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, 0,
                          nFills ? (unsigned long)fills[0] : WhitePixel(dpy, DefaultScreen(dpy)));
  XClassHint cls = {(char*)name, (char*)name};
  XSetClassHint(dpy, w, &cls);
  XStoreName(dpy, w, name);
  long pid = getpid();
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char*)&pid, 1);
  XWMHints hints = {0};
  hints.flags = InputHint;
  hints.input = noInput ? False : True;
  XSetWMHints(dpy, w, &hints);
  if (fullscreen) {
    Atom full = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    (unsigned char*)&full, 1);
  }
  XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(dpy, w);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) {
      printf("ready %lu\n", (unsigned long)w);
      fflush(stdout);
    } else if (ev.type == KeyPress) {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* keyName = XKeysymToString(sym);
      fprintf(keys, "%s\n", keyName ? keyName : "?");
      fflush(keys);
      int to = sym == XK_Right ? shown + 1 : sym == XK_Left ? shown - 1 : shown;
      if (to != shown && to >= 0 && to < nFills) {
        shown = to;
        XSetWindowBackground(dpy, w, (unsigned long)fills[shown]);
        XClearWindow(dpy, w);
        XFlush(dpy);
      }
    }
  }
}
