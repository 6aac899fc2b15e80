// The process environment as the desktop's conventions define it, settled
// before GLib, GTK or WebKit read and cache any of it.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core.h"

namespace shell::detail {

namespace {

// The base directory variables name one directory each. A relative value is
// invalid and must be ignored, but GLib takes it as it is, so a relative
// XDG_DATA_HOME would make the desktop entry, WebKit's local storage and its
// caches land under whatever directory the program was started in.
constexpr const char* kSingleDirectoryVariables[] = {
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
};

// The list variables keep their absolute entries only.
constexpr const char* kListVariables[] = {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS"};

}  // namespace

void ignore_relative_base_directories() {
  for (const char* name : kSingleDirectoryVariables) {
    const char* value = std::getenv(name);
    if (!value || !*value || g_path_is_absolute(value)) continue;
    std::fprintf(stderr, "[shell] ignoring %s: \"%s\" is not an absolute path\n", name, value);
    unsetenv(name);
  }
  for (const char* name : kListVariables) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string kept;
    bool dropped = false;
    gchar** parts = g_strsplit(value, G_SEARCHPATH_SEPARATOR_S, -1);
    for (gchar** p = parts; *p; ++p) {
      if (!**p) continue;
      if (!g_path_is_absolute(*p)) {
        dropped = true;
        continue;
      }
      if (!kept.empty()) kept += G_SEARCHPATH_SEPARATOR;
      kept += *p;
    }
    g_strfreev(parts);
    if (!dropped) continue;
    std::fprintf(stderr, "[shell] ignoring the relative entries of %s\n", name);
    if (kept.empty())
      unsetenv(name);
    else
      setenv(name, kept.c_str(), 1);
  }
}

void skip_unused_webkit_renderer() {
  // The web view never composites (hardware acceleration is off), so WebKit's
  // DMA-BUF renderer is never used. Left enabled, its check brings up EGL on
  // the main thread while the web context is made, before the page's process
  // is launched; disabled, that process starts first and runs alongside.
  // Set here, before any thread exists, and never over the user's own value.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace shell::detail
