// The XEmbed fallback of the tray icon. GtkStatusIcon is deprecated in GTK 3
// but remains the way GTK 3 docks into an XEmbed system tray, which desktops
// without a StatusNotifierWatcher still offer.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "tray/tray_xembed.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

#include "app/pixbuf.h"

namespace shell::detail {

namespace {

constexpr const char* kItemIdKey = "shell-tray-item-id";

using E = TrayEvent;

E::Button button_of(guint button) {
  switch (button) {
    case 1:
      return E::Button::Left;
    case 2:
      return E::Button::Middle;
    case 3:
      return E::Button::Right;
    default:
      return E::Button::Other;
  }
}

void on_menu_item(GtkMenuItem* item, gpointer tray) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) static_cast<TrayCore*>(tray)->menu_activated(id);
}

// Handled here, not by GtkStatusIcon's own defaults, so that presses and
// releases of every button are reported as they are.
gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<std::pair<TrayCore*, GtkWidget*>*>(data);
  E e;
  e.button = button_of(event->button);
  e.state = event->type == GDK_BUTTON_RELEASE ? E::ButtonState::Up : E::ButtonState::Down;
  e.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS ? E::Kind::DoubleClick
                                                                                : E::Kind::Click;
  if (event->type == GDK_BUTTON_PRESS && gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(event)))
    gtk_menu_popup_at_pointer(GTK_MENU(self->second), reinterpret_cast<GdkEvent*>(event));
  self->first->clicked(e);
  return TRUE;
}

}  // namespace

XembedIcon::XembedIcon(TrayCore& tray) : tray_(tray) {
  auto pixbuf = make_pixbuf(tray.options.icon);
  icon_ = gtk_status_icon_new_from_pixbuf(pixbuf.get());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& entry : tray.options.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);
  auto* data = new std::pair<TrayCore*, GtkWidget*>(&tray, menu_);
  g_signal_connect_data(
      icon_, "button-press-event", G_CALLBACK(on_button), data,
      [](gpointer p, GClosure*) { delete static_cast<std::pair<TrayCore*, GtkWidget*>*>(p); },
      GConnectFlags(0));
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), data);
  // No title, no name: the icon's own window would then carry the main
  // window's title, so a window list would show two; and naming a shown icon
  // unrealizes it, so the tray would see it leave and dock again.
  tooltip_changed();
  gtk_status_icon_set_visible(icon_, TRUE);
}

XembedIcon::~XembedIcon() {
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void XembedIcon::icon_changed() {
  auto pixbuf = make_pixbuf(tray_.options.icon);
  if (pixbuf) gtk_status_icon_set_from_pixbuf(icon_, pixbuf.get());
}

void XembedIcon::tooltip_changed() { gtk_status_icon_set_tooltip_text(icon_, tray_.options.tooltip.c_str()); }

bool XembedIcon::possible() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool XembedIcon::host_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  // The tray manager of a screen owns this selection (System Tray protocol).
  const int screen = XDefaultScreen(GDK_DISPLAY_XDISPLAY(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace shell::detail
