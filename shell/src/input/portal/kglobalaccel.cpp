#include "input/portal/kglobalaccel.h"

#include <cstring>

namespace shell::detail::kglobalaccel {

namespace {

constexpr const char* kService = "org.kde.kglobalaccel";
constexpr const char* kObject = "/kglobalaccel";
constexpr const char* kInterface = "org.kde.KGlobalAccel";
// The store answers at once when it is there; a hung one must not hold up
// the portal's thread for long.
constexpr int kLimitMs = 5000;

GVariant* call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  // Elsewhere the store may be installed and activatable, and nothing of it
  // should start for this.
  return g_dbus_connection_call_sync(bus, kService, kObject, kInterface, method, args,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kLimitMs,
                                     nullptr, nullptr);
}

}  // namespace

std::optional<std::vector<int>> keys_of(GDBusConnection* bus, const std::string& component,
                                        const std::string& action, const std::string& description) {
  // The action's id: component, action, and their names as the user sees them.
  const char* id[] = {component.c_str(), action.c_str(), component.c_str(), description.c_str(), nullptr};
  GVariant* reply = call(bus, "shortcut", g_variant_new("(^as)", id), "(ai)");
  if (!reply) return std::nullopt;
  std::vector<int> keys;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(ai)", &iter);
  // A key sequence of no key is kept as 0.
  for (gint32 key; g_variant_iter_next(iter, "i", &key);)
    if (key != 0) keys.push_back(key);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return keys;
}

bool forget(GDBusConnection* bus, const std::string& component, const std::string& action) {
  GVariant* reply = call(bus, "unregister", g_variant_new("(ss)", component.c_str(), action.c_str()), "(b)");
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  g_variant_unref(reply);
  return done;
}

std::vector<std::string> components(GDBusConnection* bus) {
  std::vector<std::string> names;
  GVariant* reply = call(bus, "allComponents", nullptr, "(ao)");
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(ao)", &iter);
  // "/component/NAME"
  for (const char* path; g_variant_iter_next(iter, "&o", &path);) {
    const char* slash = std::strrchr(path, '/');
    if (slash && slash[1]) names.emplace_back(slash + 1);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

}  // namespace shell::detail::kglobalaccel
