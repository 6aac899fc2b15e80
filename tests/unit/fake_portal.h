/*
 * Starts a Python portal process and talks to it over D-Bus, so a test can steer the portal and
 * read back what it received. The constructor blocks until the child reports or closes its output,
 * and only then opens the bus connection; check ready() before making other calls. Queries and
 * commands go through control(), and the destructor stops and reaps the child unless quit()
 * already did.
 */
#pragma once
// tests/fakes/fake_portal.py on the test's private session bus, started per
// test with the behaviour it needs, and its control interface.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "child_output.h"

namespace kalvora::testing {

class FakePortal {
 public:
  explicit FakePortal(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", KALVORA_SOURCE_DIR "/tests/fakes/fake_portal.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = spawn_reading(argv);
    pid_ = child.pid;
    FILE* in = child.out;
    // It prints "ready" once it owns the portal's name.
    char line[64] = {};
    // A child that dies early gives end of file, so fgets returns null and ready_ stays false.
    ready_ = in && std::fgets(line, sizeof line, in) && std::string(line) == "ready\n";
    if (in) std::fclose(in);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }

  ~FakePortal() {
    // After quit() the pid is already reaped and the system may give it to another process, so it
    // must not be signalled again.
    if (pid_ > 0 && !gone_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (bus_) g_object_unref(bus_);
  }

  bool ready() const { return ready_; }

  // A control method; the reply, or null when it failed.
  GVariant* control(const char* method, GVariant* args = nullptr) {
    // Takes over a floating args value, so callers pass g_variant_new() directly. A non-null reply
    // belongs to the caller, and the call gives up after 5000 ms.
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.portal.Desktop",
                                       "/org/freedesktop/portal/desktop", "test.FakePortal", method, args,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  void done(GVariant* reply) {
    if (reply) g_variant_unref(reply);
  }

  std::vector<std::string> sessions(const char* kind) {
    std::vector<std::string> paths;
    GVariant* reply = control("Sessions", g_variant_new("(s)", kind));
    // A failed call gives the same empty list as a portal without such sessions.
    if (!reply) return paths;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ao)", &iter);
    // With "&o" the path points into the reply, so it is copied into the vector before the reply
    // is released.
    const char* path = nullptr;
    while (g_variant_iter_next(iter, "&o", &path)) paths.emplace_back(path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return paths;
  }

  // Each call the portal received, as JSON {"method", "options"}.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    GVariant* reply = control("Calls");
    if (!reply) return lines;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* line = nullptr;
    while (g_variant_iter_next(iter, "&s", &line)) lines.emplace_back(line);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return lines;
  }

  std::vector<std::pair<int, unsigned>> keysyms() {
    std::vector<std::pair<int, unsigned>> keys;
    GVariant* reply = control("Keysyms");
    if (!reply) return keys;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(iu))", &iter);
    int sym = 0;
    unsigned state = 0;
    while (g_variant_iter_next(iter, "(iu)", &sym, &state)) keys.emplace_back(sym, state);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return keys;
  }

  void activate(const std::string& session, const char* id = "dictation") {
    done(control("Activate", g_variant_new("(os)", session.c_str(), id)));
  }
  void deactivate(const std::string& session, const char* id = "dictation") {
    done(control("Deactivate", g_variant_new("(os)", session.c_str(), id)));
  }
  void close_session(const std::string& session) {
    done(control("CloseSession", g_variant_new("(o)", session.c_str())));
  }
  // The portal leaves the bus.
  void quit() {
    done(control("Quit"));
    // Blocks until the process has ended and reaps it, so the destructor has nothing left to stop.
    waitpid(pid_, nullptr, 0);
    gone_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool gone_ = false;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace kalvora::testing
