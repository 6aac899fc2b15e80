/*
 * Runs the portal's exchanges over a D-Bus connection of its own, turning the asynchronous
 * Request/Response pattern into blocking calls. request() sends a method and then turns context_
 * itself until on_response has stored an answer under the request's path, or until the wait ends
 * for another reason. create_session() builds on that and records each handle in sessions_, from
 * which the close, vanish and destructor paths take it out again. The signal handlers and the
 * waiting loop share plain fields without a lock, so they all have to run on the thread that turns
 * context_. version() has to succeed once before the portal's leaving is noticed.
 */
#include "input/portal/portal.h"

#include <unistd.h>

#include <string_view>

namespace shell::detail {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. The text is
// copied first, and a null error still gives a usable message.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::string lookup_string(GVariant* vardict, const char* key) {
  if (!vardict) return "";
  // Some portals give object paths where the documentation says strings.
  const char* value = nullptr;
  // "&s" and "&o" lend a pointer into the vardict instead of copying. Returning it as a
  // std::string makes the copy, so the result outlives the vardict.
  if (g_variant_lookup(vardict, key, "&s", &value) || g_variant_lookup(vardict, key, "&o", &value))
    return value;
  return "";
}

Result<std::unique_ptr<Portal>> Portal::connect(GMainContext* context, std::function<void()> on_vanished,
                                                std::function<void()> on_returned) {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return err("no session bus: " + error_text(error));
  // g_bus_get_sync would hand out the connection shared by the whole process. The destructor
  // closes this one, which is only possible because nobody else holds it.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return err("cannot connect to the session bus: " + error_text(error));
  // With exit-on-close set, GLib would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // std::make_unique cannot reach the private constructor. The Portal takes over the reference to
  // `bus` and drops it in its destructor.
  return std::unique_ptr<Portal>(new Portal(context, bus, std::move(on_vanished), std::move(on_returned)));
}

Portal::Portal(GMainContext* context, GDBusConnection* bus, std::function<void()> on_vanished,
               std::function<void()> on_returned)
    : context_(context),
      bus_(bus),
      on_vanished_(std::move(on_vanished)),
      on_returned_(std::move(on_returned)) {
  // Subscribed before any request is made, so that no Response is missed.
  response_id_ = g_dbus_connection_signal_subscribe(bus_, kService, "org.freedesktop.portal.Request",
                                                    "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    on_response, this, nullptr);
  // No object path is given, so Closed arrives for any session; on_session_closed picks out ours
  // by looking the path up in sessions_.
  closed_id_ =
      g_dbus_connection_signal_subscribe(bus_, kService, "org.freedesktop.portal.Session", "Closed", nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, this, nullptr);
}

Portal::~Portal() {
  // The Close calls carry no callback, so nothing comes back to an object that is being destroyed.
  // The sessions' on_closed functions are not run either.
  for (const auto& [handle, unused] : sessions_) {
    g_dbus_connection_call(bus_, kService, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  // GLib holds raw pointers to the Subscription objects and to this Portal, so the signals are let
  // go before the members are destroyed.
  for (const auto& [id, unused] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  g_dbus_connection_signal_unsubscribe(bus_, response_id_);
  g_dbus_connection_signal_unsubscribe(bus_, closed_id_);
  // Stays 0 when version() never succeeded, and then there is no watch to remove.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  // The Close calls above go out before the connection does.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

std::string Portal::token() {
  // The process id keeps two running processes apart and the counter keeps the calls within one
  // apart: process 4321 ends its third token in "4321_3".
  return "kalvora" + std::to_string(getpid()) + "_" + std::to_string(++next_token_);
}

Result<VariantPtr> Portal::call(const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  // Blocks without turning context_, so signals that arrive meanwhile are dispatched only once the
  // loop runs again. A floating `args` is consumed by the call, also when it fails, and -1 means
  // GLib's default time limit.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kService, kObject, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return err(error_text(error));
  return VariantPtr(reply);
}

Result<std::uint32_t> Portal::version(const char* interface) {
  auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"));
  if (!reply) return err(reply.error());
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  // A property of another type counts as 0 and so ends in the same error as a missing version.
  std::uint32_t version =
      g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 0;
  g_variant_unref(boxed);
  if (version == 0) return err("the portal's " + std::string(interface) + " has no version");
  // The portal answered, so it owns its name now (it may have been started
  // by this very call): from here on its leaving is noticed.
  if (!watch_id_)
    watch_id_ = g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_owner_appeared, on_owner_gone, this, nullptr);
  return version;
}

Result<VariantPtr> Portal::request(const char* interface, const char* method, std::vector<GVariant*> leading,
                                   GVariantBuilder* options, std::chrono::seconds limit,
                                   const std::string& refused) {
  const std::string handle_token = token();
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  for (GVariant* value : leading) g_variant_builder_add_value(&args, value);
  g_variant_builder_add_value(&args, g_variant_builder_end(options));
  // The arguments are already built here, so the tuple is finished and then released; sinking the
  // floating reference first lets the unref free it together with the leading values and options.
  if (cancelled_) {
    g_variant_unref(g_variant_ref_sink(g_variant_builder_end(&args)));
    return err(std::string(method) + ": given up");
  }
  // Remembered before the call, so that any leaving dispatched during the wait shows up as a
  // difference, even if a new portal has taken the name by then.
  const unsigned left_before = left_;
  // Only the answers of requests still waited for are kept: one that comes
  // after its time limit, or for a call that failed, is let go at once.
  const std::string expected = request_path_of(handle_token);
  awaited_.insert(expected);
  auto reply = call(interface, method, g_variant_builder_end(&args));
  if (!reply) {
    forget(expected);
    return err(reply.error());
  }
  const char* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  // Portals before 0.9 could answer on another path than the one implied by
  // the token.
  const std::string request_path = path;
  // Usually the same path as `expected`, and the set then simply keeps one entry. Where they
  // differ, both are awaited and both have to be forgotten on each way out.
  awaited_.insert(request_path);

  bool timed_out = false;
  GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, context_);
  // Each turn sleeps until a source is dispatched, and the conditions are checked again after it.
  // The timer guarantees a wake-up at the limit even if the bus stays silent.
  while (!responses_.count(request_path) && !timed_out && left_ == left_before && !cancelled_)
    g_main_context_iteration(context_, TRUE);
  // The callback writes to `timed_out` on this stack frame, so the source must be gone before the
  // function returns. Destroying it after it has already fired does no harm, as our own reference
  // still holds it.
  g_source_destroy(timer);
  g_source_unref(timer);

  // The answer is looked for before the other reasons, so one that arrived in the same turn as the
  // timeout, a leaving or a cancel still counts.
  auto found = responses_.find(request_path);
  if (found == responses_.end()) {
    // Once the paths are no longer awaited, a Response that still comes takes the late branch of
    // on_response, which closes a session it may have made.
    forget(expected);
    forget(request_path);
  }
  if (found == responses_.end() && left_ != left_before)
    return err(std::string(method) + ": the portal left the bus");
  if (found == responses_.end() && cancelled_) return err(std::string(method) + ": given up");
  if (found == responses_.end()) {
    g_dbus_connection_call(bus_, kService, request_path.c_str(), "org.freedesktop.portal.Request", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return err(std::string(method) + ": the desktop gave no answer within " + std::to_string(limit.count()) +
               " s");
  }
  // Moved out first, because forget() erases the map entry that `found` points to.
  auto [code, results] = std::move(found->second);
  forget(expected);
  forget(request_path);
  // The error text alone does not tell how the request ended; create_session reads the code from
  // here to decide whether to try again.
  last_code_ = code;
  if (code == kCancelled) return err(refused);
  if (code != 0) return err(std::string(method) + ": the desktop ended the request");
  return std::move(results);
}

Result<std::string> Portal::create_session(const char* interface, GVariantBuilder* options,
                                           std::function<void()> on_closed,
                                           const std::string& session_token) {
  // g_variant_new_string copies the text, so the temporary string from token() may go at the end
  // of this statement.
  g_variant_builder_add(
      options, "{sv}", "session_handle_token",
      g_variant_new_string(session_token.empty() ? token().c_str() : session_token.c_str()));
  // The options are used twice at most, so they are kept.
  VariantPtr kept(g_variant_ref_sink(g_variant_builder_end(options)));
  // Only a placeholder to give the variable a value; the first pass of the loop replaces it.
  Result<VariantPtr> results = err("");
  // With a named session, a first answer of code 2 (kEnded) leads to a second attempt, whose
  // outcome stands whatever it is. Success, a refusal (code 1) or an unnamed session stops after
  // the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // request() ends the builder it is given, so each attempt needs a new one. `kept` never
    // receives a handle_token, which lets each attempt get its own.
    GVariantBuilder again;
    g_variant_builder_init(&again, G_VARIANT_TYPE_VARDICT);
    GVariantIter iter;
    g_variant_iter_init(&iter, kept.get());
    for (GVariant* entry; (entry = g_variant_iter_next_value(&iter));) {
      g_variant_builder_add_value(&again, entry);
      g_variant_unref(entry);
    }
    // request() can fail before any Response arrives and then leaves the code untouched; a kEnded
    // from an earlier request would otherwise cause a needless retry.
    last_code_ = 0;
    results = request(interface, "CreateSession", {}, &again, std::chrono::seconds(120),
                      "CreateSession: the user refused");
    // A KDE backend that outlived the portal in front of it still holds the
    // named session of before and ends the first CreateSession for its path;
    // having done so, it takes the next one.
    if (results || session_token.empty() || last_code_ != kEnded) break;
  }
  if (!results) return err(results.error());
  std::string handle = lookup_string(results->get(), "session_handle");
  if (handle.empty()) return err("CreateSession: the desktop gave no session");
  sessions_[handle] = std::move(on_closed);
  return handle;
}

void Portal::close_session(const std::string& handle) {
  // Erased before Close is sent, so a Closed signal that follows finds no entry. An unknown
  // handle, or one closed before, sends nothing.
  if (!sessions_.erase(handle)) return;
  g_dbus_connection_call(bus_, kService, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

guint Portal::subscribe(const char* interface, const char* member, std::string session,
                        std::function<void(GVariant*)> handler) {
  auto subscription =
      std::make_unique<Subscription>(Subscription{this, std::move(session), std::move(handler)});
  guint id = g_dbus_connection_signal_subscribe(
      bus_, kService, interface, member, kObject, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        auto* s = static_cast<Subscription*>(data);
        if (g_variant_n_children(parameters) == 0) return;
        VariantPtr first(g_variant_get_child_value(parameters, 0));
        // g_variant_get_string accepts only string-like types, so a signal whose first argument is
        // something else is dropped before it is read.
        if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
            !g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING))
          return;
        if (s->session != g_variant_get_string(first.get(), nullptr)) return;
        // The handler is called from GLib's C code, which an exception must not unwind through.
        try {
          s->handler(parameters);
        } catch (...) {
        }
      },
      subscription.get(), nullptr);
  // Moving the unique_ptr leaves the object at the same address, so the pointer given to GLib
  // above stays valid for as long as the map keeps the entry.
  subscriptions_[id] = std::move(subscription);
  return id;
}

void Portal::unsubscribe(guint id) {
  if (!subscriptions_.erase(id)) return;
  g_dbus_connection_signal_unsubscribe(bus_, id);
}

// For the unique name ":1.42" and the token "t_3" this gives
// "/org/freedesktop/portal/desktop/request/1_42/t_3". An empty token gives the prefix shared by
// all our requests, which on_response compares against.
std::string Portal::request_path_of(const std::string& handle_token) const {
  // The caller's unique name without its colon, dots made underscores.
  std::string sender = g_dbus_connection_get_unique_name(bus_);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kObject) + "/request/" + sender + "/" + handle_token;
}

void Portal::forget(const std::string& request_path) {
  awaited_.erase(request_path);
  responses_.erase(request_path);
}

void Portal::on_response(GDBusConnection*, const char*, const char* path, const char*, const char*,
                         GVariant* parameters, gpointer data) {
  auto* self = static_cast<Portal*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  std::uint32_t code = 0;
  GVariant* results = nullptr;
  // "@a{sv}" hands out a new reference to the dictionary, which `answer` then owns on every path
  // out of here.
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  VariantPtr answer(results);
  if (self->awaited_.count(path)) {
    self->responses_[path] = {code, std::move(answer)};
    return;
  }
  // Nobody waits for it any more (its time limit passed): a session it made
  // would stay open on the desktop with no one to use or close it. Only our
  // own requests' answers are looked at (each client may see every
  // client's Response).
  const std::string ours = self->request_path_of("");
  // Only a code of 0 can have made a session. Answers to other methods pass this test too, but
  // carry no session_handle and end at the next check.
  if (code != 0 || std::string_view(path).substr(0, ours.size()) != ours) return;
  const std::string session = lookup_string(answer.get(), "session_handle");
  if (session.empty()) return;
  g_dbus_connection_call(self->bus_, kService, session.c_str(), "org.freedesktop.portal.Session", "Close",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void Portal::on_session_closed(GDBusConnection*, const char*, const char* path, const char*, const char*,
                               GVariant*, gpointer data) {
  auto* self = static_cast<Portal*>(data);
  auto found = self->sessions_.find(path);
  if (found == self->sessions_.end()) return;
  // Taken out and erased before it runs, so the callback may itself create or close sessions
  // without disturbing an iterator in use.
  auto on_closed = std::move(found->second);
  self->sessions_.erase(found);
  if (on_closed) on_closed();
}

void Portal::on_owner_gone(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<Portal*>(data);
  // Lets each leaving count once: a second report without a return in between changes nothing.
  if (!self->present_) return;
  self->present_ = false;
  // A request() still waiting compares this with the value it saved and gives up, instead of
  // sitting out its time limit.
  ++self->left_;
  // Every session went with the portal.
  auto sessions = std::move(self->sessions_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly. The callbacks below
  // then see no old sessions and may add new ones while the local map is walked.
  self->sessions_.clear();
  if (self->on_vanished_) self->on_vanished_();
  for (auto& [handle, on_closed] : sessions)
    if (on_closed) on_closed();
}

void Portal::on_owner_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  auto* self = static_cast<Portal*>(data);
  // The first call is the portal that answered version(), already known.
  if (self->present_) return;
  // Set before the callback, so that a leaving reported from within it or later is counted again.
  self->present_ = true;
  if (self->on_returned_) self->on_returned_();
}

}  // namespace shell::detail
