// What the tests need from X that x11-utils cannot do: deliver a close
// request the way a window manager would, and read or move the input focus.
// With no window manager under Xvfb these are the only honest ways to ask a
// window to close and to see which window has the keyboard.
//
//   xwin close WINDOW       send WM_PROTOCOLS / WM_DELETE_WINDOW to WINDOW
//   xwin focus              print the window holding the input focus (0x...)
//   xwin setfocus WINDOW    give the input focus to WINDOW
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window parse_window(const char *text) { return (Window)strtoul(text, NULL, 0); }

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xwin close|focus|setfocus [WINDOW]\n");
    return 2;
  }
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xwin: cannot open display\n");
    return 1;
  }
  int status = 0;
  if (strcmp(argv[1], "close") == 0 && argc == 3) {
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = parse_window(argv[2]);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev)) status = 1;
  } else if (strcmp(argv[1], "focus") == 0 && argc == 2) {
    Window focus;
    int revert;
    XGetInputFocus(dpy, &focus, &revert);
    printf("0x%lx\n", (unsigned long)focus);
  } else if (strcmp(argv[1], "setfocus") == 0 && argc == 3) {
    XSetInputFocus(dpy, parse_window(argv[2]), RevertToPointerRoot, CurrentTime);
  } else {
    fprintf(stderr, "xwin: bad arguments\n");
    status = 2;
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return status;
}
