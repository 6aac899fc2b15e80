// The floor the program's start-up is compared with: a GTK window holding one
// WebKit view that shows a page served from memory through a custom scheme,
// and nothing else. It also stands in for the program while the end-to-end
// harness is proven, so it accepts the same --automation flag and trace line.
//
//   reference [--automation] [--hw-accel=default|never]
//
// KALVORA_TRACE_STARTUP=1 writes "[shell] first-frame <ms>" to stderr, with
// ms counted from the process start time the kernel records, so the figure
// includes everything the dynamic loader and GTK do before main;
// KALVORA_TRACE_FIRST_VIEW picks the view whose first frame counts, as in the
// program.
#include <gtk/gtk.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#define RESOURCE_ROOT "/app/kalvora/reference/page"
// Same shape as the policy the program sends: what it costs WebKit to parse
// and enforce a policy is part of the floor.
#define CSP                                                                                      \
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "          \
  "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost https://127.0.0.1:47801"

// The same rule as the program's start-up trace, so both are timed alike:
// with KALVORA_TRACE_FIRST_VIEW set to a CSS selector, two animation frames
// after an element matching it appears in the document (the first rAF callback
// runs before the frame that holds it is painted, the second after it);
// without, two animation frames after load. %s is the selector as a script
// string literal.
static const char TRACE_SCRIPT[] =
    "(() => {"
    "  const view = %s;"
    "  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>"
    "    window.webkit.messageHandlers.referenceTrace.postMessage('first-frame')));"
    "  if (view === '') { addEventListener('load', report); return; }"
    "  const shown = () => document.querySelector(view) !== null;"
    "  if (shown()) { report(); return; }"
    "  const watch = new MutationObserver(() => {"
    "    if (!shown()) return;"
    "    watch.disconnect();"
    "    report();"
    "  });"
    "  watch.observe(document, { childList: true, subtree: true, attributes: true });"
    "})();";

static gboolean automation;
static gboolean accel_never;
static gboolean trace;
static GtkWidget *main_window;
static WebKitWebView *main_view;

static double ms_since_process_start(void) {
  // Field 22 of /proc/self/stat is the start time in clock ticks after boot.
  gchar *stat = NULL;
  if (!g_file_get_contents("/proc/self/stat", &stat, NULL, NULL)) return -1;
  const char *p = strrchr(stat, ')');
  unsigned long long start_ticks = 0;
  int field = 2;
  for (; p && *p && field < 22; p++)
    if (*p == ' ') field++;
  if (p) start_ticks = g_ascii_strtoull(p, NULL, 10);
  g_free(stat);
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// A double-quoted script literal holding `text`.
static gchar *script_string(const char *text) {
  GString *out = g_string_new("\"");
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    if (*p == '"' || *p == '\\')
      g_string_append_printf(out, "\\%c", *p);
    else if (*p < 0x20)
      g_string_append_printf(out, "\\u%04x", *p);
    else
      g_string_append_c(out, (gchar)*p);
  }
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

static const char *mime_of(const char *path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  gchar *name = g_strconcat(RESOURCE_ROOT, path, NULL);
  GError *error = NULL;
  GBytes *bytes = g_resources_lookup_data(name, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  g_free(name);
  if (!bytes) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response =
      webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, mime_of(path));
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", CSP);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static void on_trace(WebKitUserContentManager *manager, WebKitJavascriptResult *result,
                     gpointer user_data) {
  (void)manager;
  (void)result;
  (void)user_data;
  static gboolean reported;
  if (trace && !reported) {
    reported = TRUE;
    g_printerr("[shell] first-frame %.0f\n", ms_since_process_start());
  }
}

static WebKitWebView *on_create_web_view(WebKitAutomationSession *session, gpointer user_data) {
  (void)session;
  (void)user_data;
  return main_view;
}

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session,
                                  gpointer user_data) {
  (void)context;
  (void)user_data;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "KalvoraReference");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

// Hidden, not destroyed: the program keeps its page alive the same way.
static gboolean on_delete(GtkWidget *widget, GdkEvent *event, gpointer user_data) {
  (void)event;
  (void)user_data;
  gtk_widget_hide(widget);
  return TRUE;
}

static void on_activate(GtkApplication *app, gpointer user_data) {
  (void)user_data;
  if (main_window) {
    gtk_window_present(GTK_WINDOW(main_window));
    return;
  }
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  const char *view = g_getenv("KALVORA_TRACE_FIRST_VIEW");
  gchar *view_literal = script_string(view ? view : "");
  gchar *trace_source = g_strdup_printf(TRACE_SCRIPT, view_literal);
  WebKitUserScript *script = webkit_user_script_new(
      trace_source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(trace_source);
  g_free(view_literal);
  webkit_user_content_manager_register_script_message_handler(content, "referenceTrace");
  g_signal_connect(content, "script-message-received::referenceTrace", G_CALLBACK(on_trace), NULL);

  WebKitSettings *settings = webkit_settings_new();
  if (accel_never)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, "settings", settings,
                                           "is-controlled-by-automation", automation, NULL));
  g_object_unref(settings);
  g_object_unref(content);

  main_window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(main_window), "Kalvora");
  gtk_window_set_default_size(GTK_WINDOW(main_window), 380, 460);
  g_signal_connect(main_window, "delete-event", G_CALLBACK(on_delete), NULL);
  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(main_view));
  webkit_web_view_load_uri(main_view, "app://localhost/");
  gtk_widget_show_all(main_window);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--automation") == 0)
      automation = TRUE;
    else if (strcmp(argv[i], "--hw-accel=never") == 0)
      accel_never = TRUE;
    else if (strcmp(argv[i], "--hw-accel=default") != 0) {
      g_printerr("reference: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // Configured as the program is: with acceleration off it also skips
  // WebKit's DMA-BUF renderer, which then could never be used.
  if (accel_never) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  trace = g_strcmp0(g_getenv("KALVORA_TRACE_STARTUP"), "1") == 0;
  // A driven copy must not be forwarded to a running one, or the driver hangs.
  GtkApplication *app = gtk_application_new(
      "app.kalvora.BenchReference", automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  char *no_args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, no_args);
  g_object_unref(app);
  return status;
}
