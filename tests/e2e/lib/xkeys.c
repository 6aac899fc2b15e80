// Presses keys through XTest as commanded on standard input, one line each
// ("down KEYSYM", "up KEYSYM"), and answers each with the wall-clock time in
// milliseconds at which the X server had taken the key (after XSync), so
// that a benchmark can time what follows from the key itself.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

int main(void) {
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xkeys: cannot open display\n");
    return 1;
  }
  char line[256];
  char what[16];
  char name[128];
  while (fgets(line, sizeof line, stdin)) {
    if (sscanf(line, "%15s %127s", what, name) != 2) continue;
    KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(name));
    if (!code) {
      printf("error no key %s\n", name);
      fflush(stdout);
      continue;
    }
    XTestFakeKeyEvent(dpy, code, strcmp(what, "down") == 0, CurrentTime);
    XSync(dpy, False);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    printf("%.3f\n", now.tv_sec * 1e3 + now.tv_nsec / 1e6);
    fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}
