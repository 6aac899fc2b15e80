// Lets a local user into the X server, as `xhost +si:localuser:NAME` does
// (xhost is not among the tests' packages): run by a user the server
// already lets in.
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  char address[256];
  const int n = snprintf(address, sizeof address, "localuser%c%s", '\0', argv[1]);
  XServerInterpretedAddress si = {9, n - 10, address, address + 10};
  XHostAddress host = {FamilyServerInterpreted, sizeof si, (char*)&si};
  XAddHost(d, &host);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
