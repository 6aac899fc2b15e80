// An XEmbed system tray of the tests' own (the System Tray protocol of
// freedesktop.org), and real pointer clicks through XTest.
//
//   xtray run              own _NET_SYSTEM_TRAY_S<screen>, dock every icon
//                          that asks into a white window at (600, 0), sized
//                          32 x 32, and print "docked 0x..." / "undocked 0x..."
//   xtray click X Y BUTTON move the pointer to (X, Y) and press and release BUTTON
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0
#define ICON_SIZE 32

// Format 32 makes Xlib read the data as C longs, even where a long has 64 bits, so value has to be
// a long.
static void set_cardinal(Display *dpy, Window w, const char *name, long value) {
  XChangeProperty(dpy, w, XInternAtom(dpy, name, False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char *)&value, 1);
}

static int run_tray(Display *dpy) {
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(dpy, name, False);
  Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom xembed = XInternAtom(dpy, "_XEMBED", False);

  // Never mapped: this window just holds the selection and the tray's properties, while the icons
  // go into the separate window below.
  Window manager = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
  // Set before the selection is claimed, so an icon that reacts to the new owner finds the
  // properties in place.
  set_cardinal(dpy, manager, "_NET_SYSTEM_TRAY_ORIENTATION", 0);
  set_cardinal(dpy, manager, "_NET_SYSTEM_TRAY_ICON_SIZE", ICON_SIZE);
  set_cardinal(dpy, manager, "_NET_SYSTEM_TRAY_PADDING", 0);
  Window tray = XCreateSimpleWindow(dpy, root, 600, 0, 4 * ICON_SIZE, ICON_SIZE, 0, 0, WhitePixel(dpy, screen));
  XStoreName(dpy, tray, "xtray");
  XMapWindow(dpy, tray);

  // This request returns no outcome, so the owner is read back to learn whether the claim held.
  XSetSelectionOwner(dpy, selection, manager, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != manager) {
    fprintf(stderr, "xtray: another tray owns %s\n", name);
    return 1;
  }
  // Tell icons that were waiting for a tray that there is one now.
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = (long)selection;
  ev.xclient.data.l[2] = (long)manager;
  // Reaches the clients that selected StructureNotifyMask on the root window, which is where icons
  // wait for a tray.
  XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
  // Ensures the server has handled everything above before a reader sees "ready".
  XSync(dpy, False);
  printf("ready 0x%lx\n", (unsigned long)tray);
  fflush(stdout);

  for (;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == opcode &&
        ev.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
      Window icon = (Window)ev.xclient.data.l[2];
      // Selected before the reparenting, so that later resizes, destruction or a move to another
      // parent are reported to the loop.
      XSelectInput(dpy, icon, StructureNotifyMask);
      XReparentWindow(dpy, icon, tray, 0, 0);
      // The resulting ConfigureNotify already says 32 x 32 and is ignored below, so resizing
      // doesn't loop; an icon that sets itself to 24 x 24 is put back once.
      XResizeWindow(dpy, icon, ICON_SIZE, ICON_SIZE);
      XEvent note;
      memset(&note, 0, sizeof note);
      note.xclient.type = ClientMessage;
      note.xclient.window = icon;
      note.xclient.message_type = xembed;
      note.xclient.format = 32;
      note.xclient.data.l[0] = CurrentTime;
      note.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
      note.xclient.data.l[3] = (long)tray;
      // With an empty event mask the message goes to the client that created the icon window,
      // whatever events it selected.
      XSendEvent(dpy, icon, False, NoEventMask, &note);
      // Every icon sits at (0, 0) of the tray, so raising puts the newest on top.
      XMapRaised(dpy, icon);
      XSync(dpy, False);
      printf("docked 0x%lx\n", (unsigned long)icon);
      fflush(stdout);
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window != tray &&
               (ev.xconfigure.width != ICON_SIZE || ev.xconfigure.height != ICON_SIZE)) {
      // The tray decides an icon's size, as a panel does; icons follow.
      XResizeWindow(dpy, ev.xconfigure.window, ICON_SIZE, ICON_SIZE);
    } else if (ev.type == DestroyNotify) {
      printf("undocked 0x%lx\n", (unsigned long)ev.xdestroywindow.window);
      fflush(stdout);
    } else if (ev.type == ReparentNotify && ev.xreparent.parent != tray) {
      // Docking causes a ReparentNotify too, but its parent is the tray, so just a move elsewhere
      // gets here.
      printf("undocked 0x%lx\n", (unsigned long)ev.xreparent.window);
      fflush(stdout);
    }
  }
}

int main(int argc, char **argv) {
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xtray: cannot open display\n");
    return 1;
  }
  // run_tray returns only when it fails to get the selection; otherwise it loops until the process
  // ends.
  if (argc == 2 && strcmp(argv[1], "run") == 0) return run_tray(dpy);
  if (argc == 5 && strcmp(argv[1], "click") == 0) {
    int event, error, major, minor;
    // The four results go unused, but the call needs somewhere to put them.
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      fprintf(stderr, "xtray: the X server has no XTEST\n");
      return 1;
    }
    unsigned button = (unsigned)atoi(argv[4]);
    // Screen -1 means the one the pointer is on. The last argument of these XTest calls is a delay
    // in milliseconds, and CurrentTime is 0, so they happen at once, in order: move, press,
    // release.
    XTestFakeMotionEvent(dpy, -1, atoi(argv[2]), atoi(argv[3]), CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    // Sends the buffered requests and waits until the server has processed them; without it the
    // program could exit with the click still unsent.
    XSync(dpy, False);
    return 0;
  }
  fprintf(stderr, "usage: xtray run | xtray click X Y BUTTON\n");
  return 2;
}
