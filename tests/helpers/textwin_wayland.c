/* A native Wayland window of the tests' own that receives typed text: one
 * text view with the input focus; its whole content printed after every
 * change. Standard output, one line each:
 *   ready           mapped, with the input focus
 *   text BASE64     the whole content, UTF-8, after a change
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static void print_text(GtkTextBuffer* buffer, gpointer data) {
  (void)data;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  gchar* b64 = g_base64_encode((const guchar*)text, strlen(text));
  printf("text %s\n", b64);
  fflush(stdout);
  g_free(b64);
  g_free(text);
}

static gboolean on_focus(GtkWidget* w, GdkEvent* event, gpointer data) {
  (void)w;
  (void)event;
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("wayland");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kalvora-test-text");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(print_text), NULL);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
