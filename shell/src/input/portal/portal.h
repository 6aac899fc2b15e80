#pragma once
// The desktop portal (org.freedesktop.portal.Desktop) as the key and typing
// backends use it: a private session-bus connection on a thread of its own,
// the Request/Response exchange and the sessions of GlobalShortcuts and
// RemoteDesktop. Written once for both.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/loop_thread.h"
#include "shell/result.h"

namespace shell::detail {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// One connection to the portal. Loop thread only, apart from construction
// through connect (which must run there too).
class Portal {
 public:
  // The portal's results: 0 success, 1 the user cancelled, 2 otherwise ended.
  static constexpr std::uint32_t kCancelled = 1;
  static constexpr std::uint32_t kEnded = 2;

  // A private connection to the session bus. `on_vanished` runs (on the loop
  // thread) each time the portal leaves the bus, and `on_returned` each time
  // a portal takes its name again after that (the desktop restarted it, or
  // it was updated): every session went with the one that left.
  static Result<std::unique_ptr<Portal>> connect(GMainContext* context, std::function<void()> on_vanished,
                                                 std::function<void()> on_returned = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  GDBusConnection* bus() const { return bus_; }

  // The "version" property of one portal interface; fails where the portal
  // does not offer the interface.
  Result<std::uint32_t> version(const char* interface);

  // Calls a method that answers through a Request object and waits for its
  // Response, at most `limit` (dialogs asking the user may take a while).
  // `leading` are the arguments before the options, which always come
  // last; "handle_token" is added to `options`. Gives the results on
  // success; a refusal by the user fails with `refused` as the text.
  Result<VariantPtr> request(const char* interface, const char* method, std::vector<GVariant*> leading,
                             GVariantBuilder* options, std::chrono::seconds limit,
                             const std::string& refused);

  // CreateSession of `interface` with the given options (tokens added).
  // `on_closed` runs when the desktop closes the session. `session_token`
  // names the session where the desktop keeps what a session was given by
  // its name (KDE keeps the shortcuts under it); empty: a fresh one.
  Result<std::string> create_session(const char* interface, GVariantBuilder* options,
                                     std::function<void()> on_closed, const std::string& session_token = "");
  // Closes a session of ours; its `on_closed` does not run.
  void close_session(const std::string& handle);

  // A plain method call on the portal object, waited for.
  Result<VariantPtr> call(const char* interface, const char* method, GVariant* args);

  // Subscribes to a signal of the portal object; the first argument of the
  // signals is the session handle, and only those of `session` reach
  // `handler` (each client sees every client's signals).
  guint subscribe(const char* interface, const char* member, std::string session,
                  std::function<void(GVariant* parameters)> handler);
  void unsubscribe(guint id);

  // A fresh token for handle_token and session_handle_token.
  std::string token();

  // Ends a request being waited for, and every later one, with an error:
  // the owner is going away.
  void cancel() { cancelled_ = true; }

  // How many answers are held for requests still waiting; none once every
  // request has returned, whenever its answer came.
  std::size_t answers_held() const { return responses_.size(); }

 private:
  Portal(GMainContext* context, GDBusConnection* bus, std::function<void()> on_vanished,
         std::function<void()> on_returned);
  static void on_response(GDBusConnection*, const char*, const char* path, const char*, const char*,
                          GVariant* parameters, gpointer self);
  static void on_session_closed(GDBusConnection*, const char*, const char* path, const char*, const char*,
                                GVariant*, gpointer self);
  static void on_owner_gone(GDBusConnection*, const char*, gpointer self);
  static void on_owner_appeared(GDBusConnection*, const char*, const char*, gpointer self);

  // The path the portal gives the Request object of `handle_token`.
  std::string request_path_of(const std::string& handle_token) const;
  void forget(const std::string& request_path);

  struct Subscription {
    Portal* portal;
    std::string session;
    std::function<void(GVariant*)> handler;
  };

  GMainContext* context_;
  GDBusConnection* bus_;
  std::function<void()> on_vanished_;
  std::function<void()> on_returned_;
  // Counts the portal's leavings: a request made before the last one has no
  // answer coming.
  unsigned left_ = 0;
  bool present_ = true;
  bool cancelled_ = false;
  // The code of the last Response waited for.
  std::uint32_t last_code_ = 0;
  guint response_id_ = 0;
  guint closed_id_ = 0;
  guint watch_id_ = 0;
  unsigned next_token_ = 0;
  // The answers that came for requests still waited for (awaited_), by
  // request path.
  std::map<std::string, std::pair<std::uint32_t, VariantPtr>> responses_;
  std::set<std::string> awaited_;
  std::map<std::string, std::function<void()>> sessions_;
  std::map<guint, std::unique_ptr<Subscription>> subscriptions_;
};

// A string option of a vardict, or empty.
std::string lookup_string(GVariant* vardict, const char* key);

}  // namespace shell::detail
