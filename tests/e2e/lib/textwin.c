// A small window of the tests' own that receives typed text: one multi-line
// text view, its content printed after every change, and every key press it
// gets (repeats included) printed by name. The end-to-end tests and the
// desktop unit tests (tests/unit/desktops.cmake) share it. Standard output,
// one line each:
//   ready 0xWINDOW    mapped, with the input focus (on Wayland: ready wayland)
//   focus             the keyboard's focus came to the window (on Wayland
//                     later than the map: a key sent before it is lost)
//   key NAME MS       a key press reached the window (GDK's key name)
//   text BASE64 MS    the whole content, UTF-8, after a change
// MS is the wall-clock time in milliseconds.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>

static void print_text(GtkTextBuffer *buffer, gpointer data) {
  (void)data;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  gchar *b64 = g_base64_encode((const guchar *)text, strlen(text));
  printf("text %s %.3f\n", b64, g_get_real_time() / 1e3);
  fflush(stdout);
  g_free(b64);
  g_free(text);
}

static gboolean on_key(GtkWidget *w, GdkEventKey *event, gpointer data) {
  (void)w;
  (void)data;
  const char *name = gdk_keyval_name(event->keyval);
  printf("key %s %.3f\n", name ? name : "?", g_get_real_time() / 1e3);
  fflush(stdout);
  return FALSE;
}

static gboolean on_focus(GtkWidget *w, GdkEvent *event, gpointer data) {
  (void)w;
  (void)event;
  (void)data;
  printf("focus\n");
  fflush(stdout);
  return FALSE;
}

static gboolean on_map(GtkWidget *w, GdkEvent *event, gpointer view) {
  (void)event;
  gtk_widget_grab_focus(GTK_WIDGET(view));
  GdkWindow *gdk_window = gtk_widget_get_window(w);
  if (GDK_IS_WAYLAND_WINDOW(gdk_window))
    printf("ready wayland\n");
  else
    printf("ready 0x%lx\n", (unsigned long)gdk_x11_window_get_xid(gdk_window));
  fflush(stdout);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kalvora-e2e-text");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
  GtkWidget *view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(print_text), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), view);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
