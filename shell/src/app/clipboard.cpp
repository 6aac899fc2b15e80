/*
 * Puts text on the desktop clipboard through GTK, reporting text that is not UTF-8, a missing
 * display or a missing clipboard as an error.
 */
#include "shell/clipboard.h"

#include <gtk/gtk.h>

namespace shell {

Result<void> copy_to_clipboard(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return err("copy: the text is not UTF-8");
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return err("copy: no display");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return err("copy: no clipboard on this display");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Null with a count of zero offers every format to a clipboard manager.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return ok();
}

}  // namespace shell
