// The tray icon as a StatusNotifierItem: our own object on the session bus,
// so that the tooltip is a real ToolTip, the image travels as pixels
// (IconPixmap) and a left click reaches us as Activate. The menu goes out
// through libdbusmenu, which hosts read with GetLayout and drive with Event.
#include "tray/tray_sni.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/pixbuf.h"

namespace shell::detail {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemIdKey = "shell-tray-item-id";

// The interface as hosts expect it. GDBus checks every call against it, so a
// host that sends wrong arguments gets an error answer and we never see it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, since the returned interface points into the
// node. A failed parse is remembered as null too, and create then reports it.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B bytes
// per pixel, straight alpha like ours.
GVariant* pixmaps(const Image& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // An image that fails the check leaves the list empty, so the host still gets a value of the
  // declared type.
  if (check_image(image)) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Alpha moves from last to first: the bytes 10 20 30 FF become FF 10 20 30. The bound i + 3
    // keeps the four reads inside the buffer.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    // The byte array is copied into the variant, so argb may go out of scope afterwards.
    g_variant_builder_add_value(
        &list, g_variant_new("(ii@ay)", image.width, image.height,
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu labels treat "_" as a mnemonic mark; ours are shown as they stand.
std::string menu_label(const std::string& label) {
  // Doubling the mark makes it literal: "a_b" goes out as "a__b".
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer tray) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) static_cast<TrayCore*>(tray)->menu_activated(id);
}

// Builds the menu once from the options as they are now; later changes to options.menu do not
// reach it. Each item's handler holds the plain address of tray, so tray must outlive the menu.
// The caller owns the returned server reference.
DbusmenuServer* export_menu(TrayCore& tray) {
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : tray.options.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.label).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    // The item owns its copy of the id and frees it with itself, so activation does not depend on
    // the strings in options.menu.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), &tray);
    dbusmenu_menuitem_child_append(root, item);
    // The parent holds its own reference after the append, so ours is dropped here, as it is for
    // the root below.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  return server;
}

}  // namespace

// The object and the menu are exported before the name is requested, so a host that sees the name
// finds both in place. GDBus keeps the item's plain address as user data; moving the unique_ptr
// out leaves that address unchanged. On an early return the destructor undoes only what was set
// up.
Result<std::unique_ptr<SniItem>> SniItem::create(GDBusConnection* bus, TrayCore& tray) {
  GDBusInterfaceInfo* info = item_interface();
  if (!info) return err("tray: the StatusNotifierItem interface description is invalid");
  std::unique_ptr<SniItem> item(new SniItem(bus, tray));
  // There is no setter because every property in the interface is declared read-only.
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  GError* raw = nullptr;
  item->object_ = g_dbus_connection_register_object(bus, kItemPath, info, &vtable, item.get(), nullptr, &raw);
  if (!item->object_) {
    GErrorPtr e(raw);
    return err("tray: cannot export the StatusNotifierItem: " + error_text(e.get()));
  }
  item->menu_ = export_menu(tray);
  // The name hosts know us by, as the protocol asks: one per item.
  static std::atomic<int> next_id{1};
  // The process id separates programs and the counter separates items within one: the second item
  // of process 4242 is org.kde.StatusNotifierItem-4242-2.
  item->name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_id++);
  item->name_owner_ = g_bus_own_name_on_connection(
      bus, item->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr, nullptr, nullptr);
  return item;
}

// The name goes first, so hosts see the item leave before its object disappears. The object must
// be unregistered because its callbacks hold this address. The bus must still be open here;
// TrayCore declares it before sni, so it is destroyed after it.
SniItem::~SniItem() {
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (menu_) g_object_unref(menu_);
}

// Returns at once; done runs later from the main loop, with the reply or with the error text.
// TrayCore passes the owner reported by the name watch, not the well-known name, so a watcher that
// has since been replaced cannot be confused with its successor.
void SniItem::register_with(const std::string& watcher, std::function<void(Result<void>)> done) {
  struct Call {
    std::function<void(Result<void>)> done;
  };
  auto on_reply = [](GObject* source, GAsyncResult* res, gpointer data) {
    // Takes back the Call allocated below, so it is freed on every way out of the callback.
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw);
    GErrorPtr e(raw);
    if (reply) g_variant_unref(reply);
    // An exception must not unwind through GLib's C frames. After the unref above, reply serves
    // only as a success flag and is not read.
    try {
      call->done(reply ? ok() : Result<void>(err(error_text(e.get()))));
    } catch (...) {
      std::fprintf(stderr, "[shell] tray registration handler failed\n");
    }
  };
  // Without auto-start, the call fails rather than launching a service when the watcher has gone.
  // The -1 selects GDBus's default timeout.
  g_dbus_connection_call(bus_, watcher.c_str(), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_reply, new Call{std::move(done)});
}

// With no destination the signal is broadcast to whoever listens. It carries no arguments, so this
// suits NewIcon and NewToolTip but not NewStatus, which declares one.
Result<void> SniItem::emit(const char* signal) {
  GError* raw = nullptr;
  if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, &raw)) {
    GErrorPtr e(raw);
    return err(error_text(e.get()));
  }
  return ok();
}

// The signal has no image in it: hosts answer by reading IconPixmap again, so options.icon must be
// replaced before this call, as Tray::set_icon does. The tooltip works the same way.
Result<void> SniItem::icon_changed() { return emit("NewIcon"); }

Result<void> SniItem::tooltip_changed() { return emit("NewToolTip"); }

// No method in the interface declares an out argument, so one empty reply serves them all, Scroll
// included.
void SniItem::method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto& tray = static_cast<SniItem*>(self)->tray_;
  // Answer first: a handler may end the process.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const std::string m = method;
  using E = TrayEvent;
  // Hosts send these on release of the button, as a click.
  if (m == "Activate") tray.clicked(E{E::Kind::Click, E::Button::Left, E::ButtonState::Up});
  if (m == "SecondaryActivate") tray.clicked(E{E::Kind::Click, E::Button::Middle, E::ButtonState::Up});
  // The host shows our exported menu itself; a host that asks us instead
  // gets the right click reported and nothing else.
  if (m == "ContextMenu") tray.clicked(E{E::Kind::Click, E::Button::Right, E::ButtonState::Up});
  // Scroll: nothing to report.
}

// Values are built afresh from the tray's options on each read, so a host sees the current icon
// and tooltip. The returned variant passes to GDBus.
GVariant* SniItem::get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer self) {
  auto& item = *static_cast<SniItem*>(self);
  const TrayOptions& o = item.tray_.options;
  const std::string p = name;
  // Holding core for the whole call keeps the settings pointer valid. Once the application has
  // ended, Id and Title are answered with empty strings.
  auto core = item.tray_.app.lock();
  const Settings* settings = core ? &core->settings : nullptr;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(settings ? settings->app_id.c_str() : "");
  if (p == "Title") return g_variant_new_string(settings ? settings->product_name.c_str() : "");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps(o.icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  // The fields are icon name, icon pixmaps, title and description; our text goes out as the title
  // and the rest stay empty.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), o.tooltip.c_str(), "");
  // False tells hosts that the item handles activation itself, so a left click should arrive as
  // Activate rather than open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // GDBus requires the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace shell::detail
