// The web view: the page served from memory over the "app" scheme, the script
// bridge, link interception, permission refusals and event delivery.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/core.h"
#include "app/gobject_ptr.h"
#include "app/languages.h"
#include "app/webview.h"

namespace shell::detail {

namespace {

// The scheme name also opens kOrigin, and serve_page compares the host with "localhost" on its
// own, so a change to one of them has to be made in all three places.
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
constexpr const char* kHandler = "shell";

// Picks the type by a case-sensitive suffix match: "/index.js.map" ends in ".map" and gives
// application/json, while "/LOGO.PNG" matches nothing and gets the fallback.
const char* mime_for(const std::string& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},     {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff2", "font/woff2"},   {".woff", "font/woff"},
      {".txt", "text/plain"},      {".map", "application/json"},
  };
  for (auto& [ext, mime] : table) {
    auto n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return mime;
  }
  return "application/octet-stream";
}

// The header value of a served type: text of every kind is UTF-8, as the page
// build writes it.
std::string content_type(const char* mime) {
  std::string_view m(mime);
  bool text = m.substr(0, 5) == "text/" || m == "application/json" || m == "image/svg+xml";
  return text ? std::string(mime) + "; charset=utf-8" : std::string(mime);
}

// Every answer of the scheme, found or not, carries the page's policy.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, const char* mime,
             GInputStream* body, gint64 size, const std::string& csp) {
  // The response takes its own reference to the body, so callers still release theirs. Finishing
  // the request is the last step, because status and headers must be complete by then.
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(body, size));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given here replace the response's own, the content type set above
  // included: without this one, nosniff makes WebKit refuse the stylesheet.
  soup_message_headers_append(headers, "Content-Type", content_type(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKit wants a body stream even for an empty answer, hence a stream without data and a size of
// 0.
void not_found(WebKitURISchemeRequest* request, const std::string& csp) {
  GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  respond(request, 404, "Not Found", "text/plain", empty.get(), 0, csp);
}

// Serves app://localhost/<path> from the registered page resources.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // A bare pointer, registered in make_web_context without a destroy notify: the core has to
  // outlive the web context.
  auto* core = static_cast<AppCore*>(data);
  const std::string& csp = core->settings.csp;
  GCharPtr host;
  GCharPtr path;
  {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri) {
      host.reset(g_strdup(g_uri_get_host(uri)));
      path.reset(g_strdup(g_uri_get_path(uri)));
      g_uri_unref(uri);
    }
  }
  if (!host || std::strcmp(host.get(), "localhost") != 0 || !path) {
    not_found(request, csp);
    return;
  }
  std::string rel = path.get();
  if (rel.empty() || rel == "/") rel = "/index.html";
  // GResource paths have no "..": a lookup of such a path simply fails.
  std::string resource = core->resource_root + rel;
  // The lookup writes to a plain GError pointer; wrapping it straight afterwards frees the error
  // on the 404 path too.
  GError* raw = nullptr;
  GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  GErrorPtr error(raw);
  if (!bytes) {
    not_found(request, csp);
    return;
  }
  gsize size = g_bytes_get_size(bytes.get());
  // The stream keeps its own reference to the bytes, so it stays readable after the local pointers
  // are gone.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  respond(request, 200, "OK", mime_for(rel), stream.get(), static_cast<gint64>(size), csp);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

bool is_external_link_scheme(const char* uri) {
  if (!uri) return false;
  GCharPtr scheme(g_uri_parse_scheme(uri));
  if (!scheme) return false;
  for (const char* s : {"http", "https", "mailto", "tel"})
    if (g_ascii_strcasecmp(scheme.get(), s) == 0) return true;
  return false;
}

// The main frame never leaves the app's origin; frames may only load the
// app's own resources (the page's policy already forbids other frames).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Response decisions are left to WebKit's default. This check must come first, because the cast
  // below is valid only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Only a navigation inside an existing frame is let through. A new-window request falls to the
  // refusal below even when its address is the app's own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the page's own interception did not catch still goes to the
  // browser rather than nowhere, but only when the user clicked it.
  if (webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      is_external_link_scheme(uri)) {
    (void)AppHandle(core->shared_from_this()).open_url(uri);
  }
  // TRUE tells WebKit that the decision has been made here, so its default handler does not run.
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu outside automation builds
}

// Returning null means no new view is made, so a page's window.open() opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document has none of the old one's listeners.
  auto* core = static_cast<AppCore*>(data);
  // The lock covers page_listeners. The start of the load is the moment to clear them: doing it
  // when the load finishes would also drop listeners the new document had registered by then.
  std::lock_guard<std::mutex> guard(core->bus_lock);
  core->page_listeners.clear();
}

// Owns one reference to each member. The deleter given to the shared_ptr in on_script_message
// releases both, once the last copy held by a callback or posted task is gone.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers the page with JSON text holding a single key: {"ok":null} for a success without a value,
// or "err" with the error. Invalid UTF-8 in a value is replaced while dumping, since the default
// handling would throw and leave the call unanswered.
void send_reply(const std::shared_ptr<PendingReply>& pending, const Invoke::Reply& r) {
  Json envelope = Json::object();
  if (r.ok)
    envelope["ok"] = r.value;
  else
    envelope["err"] = r.error;
  // Sent as text and parsed by the runtime: a value built here loses the
  // order of an object's keys on its way into the page.
  std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  GObjectPtr<JSCValue> value(jsc_value_new_string(pending->context, text.c_str()));
  webkit_script_message_reply_return_value(pending->reply, value.get());
}

// One line per console message: its own line breaks would split it, and a
// page in a loop could flood the log, so it is flattened and cut. The page
// tags its lines ("[account] ..."); an untagged one is tagged as the page's.
void write_console_line(const Json& args) {
  // Counted in bytes, not characters, and without the ellipsis, tag and line break added later.
  constexpr std::size_t kMaxLine = 2000;
  std::string text = args.is_object() && args.contains("text") && args["text"].is_string()
                         ? args["text"].get<std::string>()
                         : std::string();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > kMaxLine) {
    // Steps back over UTF-8 continuation bytes. If a three-byte character fills bytes 1999 to
    // 2001, byte 2000 is a continuation, so the cut moves to 1999 and the whole character is
    // dropped.
    std::size_t cut = kMaxLine;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    text = text.substr(0, cut) + "\u2026";
  }
  // Missing or non-string text arrives here empty and is logged as a bare "[page] " line.
  if (text.empty() || text[0] != '[') text = "[page] " + text;
  text += '\n';
  // Text and line break go out in one call, so another thread's output through stderr cannot land
  // between them.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Entry point for calls from the page. It takes references for a later answer, parses the message,
// checks key and origin, handles two internal commands itself and wraps the rest in an Invoke for
// dispatch. TRUE on each path tells WebKit that the reply is taken care of here.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  try {
    // A command may answer long after this handler has returned, so the reply and its script
    // context need references of their own.
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply),
                         static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))},
        [](PendingReply* p) {
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
        });

    Json msg;
    {
      // Parsing is told not to throw. A message that is not an object leaves msg null, and bad
      // JSON leaves it discarded; is_object() is false for both, so they fail the check below.
      GCharPtr json(jsc_value_is_object(message) ? jsc_value_to_json(message, 0) : nullptr);
      if (json) msg = Json::parse(json.get(), nullptr, false);
    }
    // Read before the check so that the refusal can name the command; it stays empty if missing or
    // not a string.
    std::string cmd;
    if (msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string()) cmd = msg["cmd"].get<std::string>();

    // Only the runtime injected into the main frame knows the key, and the
    // main frame must be showing the app's own page.
    auto main = core->windows.find(core->settings.window.label);
    const char* page_uri =
        main != core->windows.end() && main->second.view ? webkit_web_view_get_uri(main->second.view) : nullptr;
    bool trusted = msg.is_object() && msg.contains("key") && msg["key"].is_string() &&
                   msg["key"].get<std::string>() == core->bridge_key && is_app_uri(page_uri);
    if (!trusted) {
      send_reply(pending, Invoke::Reply{false, nullptr, command_not_allowed(cmd)});
      return TRUE;
    }
    // Args of any type may be passed on here, because write_console_line treats a non-object as
    // empty text.
    if (cmd == "__console") {
      write_console_line(msg.value("args", Json::object()));
      send_reply(pending, Invoke::Reply{true, nullptr, {}});
      return TRUE;
    }
    if (cmd == "__first_frame") {
      // The reply is sent even when tracing is off, so the page's call does not stay pending.
      if (core->trace_startup) report_first_frame();
      send_reply(pending, Invoke::Reply{true, nullptr, {}});
      return TRUE;
    }
    // Missing args, or args that are not an object, become {}, so a command can count on getting
    // an object.
    Json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : Json::object();

    // The reply callback holds the core weakly: if the core is gone when the answer comes, the
    // answer is dropped. An answer from another thread is posted to the main thread, where
    // WebKit's objects must be used.
    auto weak = core->weak_from_this();
    Invoke call(AppHandle(core->shared_from_this()), cmd, std::move(args),
                [weak, pending](Invoke::Reply r) {
                  auto c = weak.lock();
                  if (!c) return;
                  if (c->on_main_thread())
                    send_reply(pending, r);
                  else
                    c->post([pending, r = std::move(r)] { send_reply(pending, r); });
                });
    // rfind with position 0 is a prefix test. Other commands go to the dispatcher; true from it
    // means that it has taken the call, while false, or no dispatcher at all, rejects the call as
    // not found.
    if (cmd.rfind("plugin:", 0) == 0) {
      dispatch_facility(*core, call);
    } else if (!core->dispatcher || !core->dispatcher(call)) {
      call.reject(command_not_found(cmd));
    }
  } catch (const std::exception& e) {
    // Exceptions must stop here, because the caller is GLib's C signal code, which cannot pass
    // them on.
    std::fprintf(stderr, "[shell] bridge call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] bridge call failed\n");
  }
  return TRUE;
}

#ifdef SHELL_AUTOMATION
// Automation gets the existing main window's view instead of a new one, or null while that window
// is not registered.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto it = core->windows.find(core->settings.window.label);
  return it == core->windows.end() ? nullptr : it->second.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->settings.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that cannot be read keep their 0: "1.2" becomes 1.2.0, and "2.0.1-beta" becomes 2.0.1.
  std::sscanf(core->settings.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}
#endif

// An unset, empty or relative variable is ignored in favour of the fallback under the home
// directory, since a relative path would depend on where the process was started.
std::string user_dir(const char* xdg, const char* fallback) {
  const char* v = g_getenv(xdg);
  if (v && g_path_is_absolute(v)) return v;
  return std::string(g_get_home_dir()) + "/" + fallback;
}

}  // namespace

void report_first_frame() {
  // Milliseconds since the process started, from the kernel's record of it.
  unsigned long long start_ticks = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The process name sits in parentheses and may itself contain spaces or ")", so counting
    // starts at the last ")", the end of field 2. Each space then opens the next field, and the
    // loop stops on the first character of field 22, the start time in clock ticks since boot.
    const char* p = std::strrchr(buf, ')');
    for (int field = 2; p && *p && field < 22; ++p)
      if (*p == ' ') ++field;
    if (p) start_ticks = std::strtoull(p, nullptr, 10);
  }
  struct timespec now;
  // The kernel counts start ticks from boot with suspended time included, so the clock must do so
  // too. With 100 ticks a second, start tick 250000 is 2500000 ms; at 2500420 ms since boot the
  // line reads "first-frame 420".
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  double start_ms = start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
  std::fprintf(stderr, "[shell] first-frame %.0f\n", now_ms - start_ms);
  std::fflush(stderr);
}

// Builds the context that make_web_view later reads from core.web_context. The caller receives the
// reference; the scheme handler and the automation signal keep a bare pointer to the core.
WebKitWebContext* make_web_context(AppCore& core) {
  const std::string& id = core.settings.app_id;
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", (user_dir("XDG_DATA_HOME", ".local/share") + "/" + id).c_str(),
      "base-cache-directory", (user_dir("XDG_CACHE_HOME", ".cache") + "/" + id).c_str(), nullptr));
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page learns the desktop's language from navigator.language.
  std::vector<std::string> languages = preferred_languages([](const char* var) { return g_getenv(var); });
  // With no usable locale the call is skipped and WebKit keeps its own default. The list, ended by
  // a null, points into the strings of languages, which must stay unchanged until the call
  // returns.
  if (!languages.empty()) {
    std::vector<const char*> list;
    for (auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(ctx, list.data());
  }
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve_page, &core, nullptr);
#ifdef SHELL_AUTOMATION
  if (core.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
#endif
  return ctx;
}

// Sets up the message handler and runtime script, then the view, its settings and signals, and
// loads the page last. The returned widget has a floating reference, which the container it is
// added to takes over. The handlers hold a bare pointer to the core, so it must outlive the view.
WebKitWebView* make_web_view(AppCore& core) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  // The signal's detail must equal the registered handler name, or the page's messages would not
  // reach on_script_message.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_script_message), &core);

  std::string runtime = kRuntimeJs;
  // Replaces only the first occurrence of a marker and silently leaves a runtime without it
  // unchanged, so each marker's first occurrence must be the one meant to be filled.
  auto put = [&](const std::string& marker, const std::string& value) {
    auto at = runtime.find(marker);
    if (at != std::string::npos) runtime.replace(at, marker.size(), value);
  };
  // The same value is compared in on_script_message; a runtime without it would have its calls
  // refused.
  put("__SHELL_KEY__", core.bridge_key);
  // A JSON string is a valid script literal: the selector cannot break out of it.
  put("__SHELL_TRACE__", core.trace_startup
                             ? Json(core.trace_first_view).dump(-1, ' ', true, Json::error_handler_t::replace)
                             : "null");
  // Injection at document start puts the runtime in place before the page's own scripts run, and
  // the top-frame setting keeps the key out of subframes.
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // The context and content manager can be set only at construction. The view takes its own
  // reference to the manager, so the local one is dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", ucm,
#ifdef SHELL_AUTOMATION
                                            "is-controlled-by-automation", core.automation ? TRUE : FALSE,
#endif
                                            nullptr));
  g_object_unref(ucm);

  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, core.automation ? TRUE : FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &core);
  if (!core.automation) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &core);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &core);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  // Loaded only once all handlers are connected, because this first navigation already passes
  // through on_decide_policy. serve_page then turns the path "/" into "/index.html".
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/").c_str());
  return view;
}

// Sends one event to each window that has a view. Name and payload travel as function arguments,
// not as script source, so quotes in them need no escaping; both must be valid UTF-8 for GVariant.
// If the page has no __SHELL_EVENT__ yet, the event is dropped, and with no callback given the
// sender does not learn of it.
void AppCore::deliver_to_page(const std::string& event, const std::string& payload_json) {
  for (auto& [label, w] : windows) {
    if (!w.view) continue;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // The call takes over the floating variant from the builder, so there is nothing to release
    // here, and each view needs a freshly built one.
    webkit_web_view_call_async_javascript_function(
        w.view, "if (window.__SHELL_EVENT__) window.__SHELL_EVENT__(name, payload);", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace shell::detail
