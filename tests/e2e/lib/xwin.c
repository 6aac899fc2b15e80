// What the tests need from X that x11-utils cannot do: deliver a close
// request the way a window manager would, and read or move the input focus.
// With no window manager under Xvfb these are the only honest ways to ask a
// window to close and to see which window has the keyboard.
//
//   xwin close WINDOW       send WM_PROTOCOLS / WM_DELETE_WINDOW to WINDOW
//   xwin focus              print the window holding the input focus (0x...)
//   xwin setfocus WINDOW    give the input focus to WINDOW
//   xwin grab WINDOW        write what the window shows as a binary PPM
//   xwin locks              print the locked modifiers (2 is Caps Lock's)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window parse_window(const char *text) { return (Window)strtoul(text, NULL, 0); }

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xwin close|focus|setfocus|grab|locks [WINDOW]\n");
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
  } else if (strcmp(argv[1], "locks") == 0 && argc == 2) {
    XkbStateRec state;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) status = 1;
    else printf("%u\n", (unsigned)state.locked_mods);
  } else if (strcmp(argv[1], "setfocus") == 0 && argc == 3) {
    XSetInputFocus(dpy, parse_window(argv[2]), RevertToPointerRoot, CurrentTime);
  } else if (strcmp(argv[1], "grab") == 0 && argc == 3) {
    // Reads the pixels X holds for the window: with no compositor that is
    // exactly what is on screen, whatever WebKit's rendering mode.
    XWindowAttributes attrs;
    Window w = parse_window(argv[2]);
    XImage *img = NULL;
    if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable)
      img = XGetImage(dpy, w, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
    if (!img) {
      fprintf(stderr, "xwin: cannot read the window's pixels (not viewable?)\n");
      status = 1;
    } else {
      printf("P6\n%d %d\n255\n", img->width, img->height);
      for (int y = 0; y < img->height; y++) {
        for (int x = 0; x < img->width; x++) {
          unsigned long px = XGetPixel(img, x, y);
          unsigned char rgb[3] = {(unsigned char)((px & img->red_mask) >> 16),
                                  (unsigned char)((px & img->green_mask) >> 8),
                                  (unsigned char)(px & img->blue_mask)};
          fwrite(rgb, 1, 3, stdout);
        }
      }
      XDestroyImage(img);
    }
  } else {
    fprintf(stderr, "xwin: bad arguments\n");
    status = 2;
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return status;
}
