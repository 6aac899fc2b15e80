// secret_service_get_session_dbus_path() sits behind libsecret's "unstable"
// switch although it has not changed since 0.18; it is what lets us close the
// session we opened.
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include "token_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "deployment.h"

namespace kalvora {
namespace {

constexpr const char* kAccount = "default";
constexpr const char* kLabel = "Kalvora sign-in token";
constexpr const char* kLocked = "the secret store is locked";

// The entry is identified by the two names alone (no "xdg:schema" match), so
// any Secret Service client that knows service and account finds the same entry.
// The schema only shapes the attributes and the search.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "app.kalvora.Token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Takes ownership of the error and gives the store's own description, without
// the "GDBus.Error:name: " wrapping of remote errors.
std::string describe(GError* raw) {
  ErrorPtr error(raw);
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error.get());
  return error->message ? error->message : "unknown error";
}

// libsecret never closes the sessions it opens, so every operation would leave
// one behind in the daemon for as long as the program stays connected; close
// ours before dropping the proxy.
struct ServiceClose {
  void operator()(SecretService* service) const {
    const gchar* session = secret_service_get_session_dbus_path(service);
    if (session) {
      GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, g_dbus_proxy_get_name(G_DBUS_PROXY(service)), session, "org.freedesktop.Secret.Session",
          "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
    }
    g_object_unref(service);
  }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceClose>;

// "Opening the entry": reaching the Secret Service on the session bus and
// opening a session with it. A fresh proxy per call, so a restarted daemon or
// a sign-out elsewhere is seen by the next operation.
Result<ServicePtr> open_entry() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return err("keyring entry: " + describe(error));
  return ServicePtr(service);
}

TablePtr entry_attributes() {
  return TablePtr(
      secret_attributes_build(token_schema(), "service", deployment::APP_ID, "account", kAccount, nullptr));
}

// Every item of the entry, locked ones included. A plain lookup cannot be used:
// for a locked collection it answers "no item" exactly as for a missing entry,
// and that must not read as signed out. SECRET_SEARCH_UNLOCK is left out on
// purpose: reading the token must never pop up an unlock prompt.
Result<std::vector<ItemPtr>> find_items(SecretService* service) {
  GError* error = nullptr;
  TablePtr attributes = entry_attributes();
  GList* found = secret_service_search_sync(service, token_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &error);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return err(describe(error));
  }
  std::vector<ItemPtr> items;
  for (GList* node = found; node; node = node->next) items.emplace_back(static_cast<SecretItem*>(node->data));
  g_list_free(found);
  return items;
}

}  // namespace

Result<std::optional<std::string>> load_token() {
  auto service = open_entry();
  if (!service) return err(service.error());
  auto items = find_items(service->get());
  if (!items) return err("keyring get: " + items.error());

  bool locked = false;
  for (const ItemPtr& item : *items) {
    if (secret_item_get_locked(item.get())) {
      locked = true;
      continue;
    }
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item.get(), nullptr, &error))
      return err("keyring get: " + describe(error));
    ValuePtr value(secret_item_get_secret(item.get()));
    if (!value) return err("keyring get: the entry has no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }
  if (locked) return err(std::string("keyring get: ") + kLocked);
  return std::optional<std::string>();
}

Result<void> save_token(const std::string& token) {
  auto service = open_entry();
  if (!service) return err(service.error());
  TablePtr attributes = entry_attributes();
  ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  GError* error = nullptr;
  // Written without a schema so that the item carries exactly the two names:
  // libsecret would add an "xdg:schema" attribute, and the store only replaces
  // an item whose attributes are all equal, so a write by any client that names
  // just service and account (secret-tool, say) would leave a second entry.
  if (!secret_service_store_sync(service->get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, kLabel,
                                 value.get(), nullptr, &error)) {
    return err("keyring set: " + describe(error));
  }
  return ok();
}

Result<void> clear_token() {
  auto service = open_entry();
  if (!service) return err(service.error());
  auto items = find_items(service->get());
  if (!items) return err("keyring delete: " + items.error());

  // A locked item cannot be deleted without a prompt, and libsecret's own clear
  // quietly reports "nothing deleted" for it. Refuse before touching anything,
  // so a failed sign-out leaves the entry as it was.
  for (const ItemPtr& item : *items) {
    if (secret_item_get_locked(item.get())) return err(std::string("keyring delete: ") + kLocked);
  }
  for (const ItemPtr& item : *items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error))
      return err("keyring delete: " + describe(error));
  }
  return ok();
}

Result<bool> auth_status() {
  auto token = load_token();
  if (!token) return err(token.error());
  return token->has_value();
}

Result<void> auth_sign_out() { return clear_token(); }

}  // namespace kalvora
