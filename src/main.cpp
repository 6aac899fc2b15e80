/*
 * Reads the command line: --autostart with on or off changes the login entry and ends with a
 * status, while any other start goes on to kalvora::run, which does not return.
 */
#include <cstdio>
#include <cstring>

#include "lib.h"
#include "shell/autostart.h"

namespace {

int autostart(const char* value) {
  const bool on = value && std::strcmp(value, "on") == 0;
  if (!on && !(value && std::strcmp(value, "off") == 0)) {
    std::fprintf(stderr, "kalvora: --autostart takes on or off\n");
    return 2;
  }
  auto path = shell::set_autostart(kalvora::shell_settings(), on, {"--hidden"});
  if (!path) {
    std::fprintf(stderr, "kalvora: autostart: %s\n", path.error().c_str());
    return 1;
  }
  std::printf(on ? "Kalvora starts at login (%s)\n" : "Kalvora no longer starts at login (%s removed)\n",
              path->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kalvora::Options options;
  for (int i = 1; i < argc; ++i) {
    // Acts at once, so arguments after its value are ignored. As the last argument it passes null,
    // which autostart answers with status 2.
    if (std::strcmp(argv[i], "--autostart") == 0) return autostart(i + 1 < argc ? argv[i + 1] : nullptr);
    if (std::strcmp(argv[i], "--hidden") == 0) options.hidden = true;
  }
  kalvora::run(options);
}
