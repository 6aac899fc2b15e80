// The token store against a real Secret Service. Each suite needs its own
// environment, made by tests/fixtures/with-secret-service and chosen in
// tests/unit/secrets.cmake:
//   TokenStore.*, TokenStoreLocked.*   gnome-keyring on a private bus
//   TokenStoreNoService.*              a private bus with no secret service
//   TokenStoreNoBus.*                  no session bus at all
#include "token_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "deployment.h"
#include "test_support.h"

namespace kalvora {
namespace {

using kalvora::testing::fixture_mode;

#define EXPECT_FIXTURE(mode)                                                                    \
  ASSERT_EQ(fixture_mode(), mode) << "run this suite under tests/fixtures/with-secret-service " \
                                     "(see tests/unit/secrets.cmake)"

// Another client of the store, knowing only the entry's two names: how a
// password manager or a second copy of the program sees the entry.
const SecretSchema* names_only() {
  static const SecretSchema schema = {
      "test.other.client",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

std::string take_error(GError* error) {
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

// Items of the entry as the other client sees them: {count, locked count}.
std::pair<int, int> count_items() {
  GError* error = nullptr;
  GHashTable* attributes =
      secret_attributes_build(names_only(), "service", deployment::APP_ID, "account", "default", nullptr);
  GList* items =
      secret_service_search_sync(nullptr, names_only(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << take_error(error);
  int total = 0;
  int locked = 0;
  for (GList* node = items; node; node = node->next) {
    ++total;
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) ++locked;
  }
  g_list_free_full(items, g_object_unref);
  return {total, locked};
}

std::string peek_secret() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(names_only(), nullptr, &error, "service", deployment::APP_ID,
                                              "account", "default", nullptr);
  EXPECT_EQ(error, nullptr) << take_error(error);
  std::string text = secret ? secret : "<none>";
  secret_password_free(secret);
  return text;
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FIXTURE("keyring");
    auto cleared = clear_token();
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
  }
};

TEST_F(TokenStore, TokensComeBackExactlyAsSaved) {
  const std::vector<std::string> tokens = {
      "eyJhbGciOiJIUzI1NiJ9.payload.sig",
      "  padded token\t ",  // blanks are part of the token, never trimmed
      "t\xC3\xB6k\xE2\x82\xAC n",
      "back\\slash \\t \\s = [x]",  // nothing is unescaped on the way
      std::string(64 * 1024, 'x'),  // no length limit
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token.substr(0, 40));
    auto saved = save_token(token);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto loaded = load_token();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, token);
  }
}

TEST_F(TokenStore, SecondSignInReplacesTheFirst) {
  ASSERT_TRUE(save_token("first").has_value());
  ASSERT_TRUE(save_token("second").has_value());
  auto loaded = load_token();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->value_or("<none>"), "second");
  EXPECT_EQ(count_items(), std::make_pair(1, 0));
}

TEST_F(TokenStore, MissingEntryIsSignedOutNotAnError) {
  auto loaded = load_token();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());

  auto status = auth_status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(*status);

  auto cleared = clear_token();
  EXPECT_TRUE(cleared.has_value()) << cleared.error();
  auto signed_out = auth_sign_out();
  EXPECT_TRUE(signed_out.has_value()) << signed_out.error();
}

TEST_F(TokenStore, SignOutRemovesTheEntry) {
  ASSERT_TRUE(save_token("tok").has_value());
  auto status = auth_status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(*status);

  auto signed_out = auth_sign_out();
  ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
  EXPECT_EQ(count_items(), std::make_pair(0, 0));
  status = auth_status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(*status);
}

// The entry is found by service name and account name alone, and nothing is
// cached: a change made by another client shows in the very next call.
TEST_F(TokenStore, EntryIsSharedWithOtherClientsByItsTwoNames) {
  ASSERT_TRUE(save_token("ours").has_value());
  EXPECT_EQ(peek_secret(), "ours");

  // Written the way secret-tool does it: the two names and no schema.
  GError* error = nullptr;
  GHashTable* attributes =
      secret_attributes_build(names_only(), "service", deployment::APP_ID, "account", "default", nullptr);
  SecretValue* value = secret_value_new("theirs", -1, "text/plain");
  const bool stored = secret_service_store_sync(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                                "elsewhere", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  ASSERT_TRUE(stored) << take_error(error);
  EXPECT_EQ(count_items(), std::make_pair(1, 0)) << "the other client's write did not replace ours";
  auto loaded = load_token();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->value_or("<none>"), "theirs");

  ASSERT_TRUE(secret_password_clear_sync(names_only(), nullptr, &error, "service", deployment::APP_ID,
                                         "account", "default", nullptr))
      << take_error(error);
  loaded = load_token();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(TokenStore, OtherAccountsOfTheSameServiceAreLeftAlone) {
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(names_only(), SECRET_COLLECTION_DEFAULT, "other", "not ours",
                                         nullptr, &error, "service", deployment::APP_ID, "account", "someone",
                                         nullptr))
      << take_error(error);
  auto loaded = load_token();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());

  ASSERT_TRUE(save_token("ours").has_value());
  ASSERT_TRUE(clear_token().has_value());
  gchar* other = secret_password_lookup_sync(names_only(), nullptr, &error, "service", deployment::APP_ID,
                                             "account", "someone", nullptr);
  EXPECT_STREQ(other, "not ours");
  secret_password_free(other);
  secret_password_clear_sync(names_only(), nullptr, nullptr, "service", deployment::APP_ID, "account",
                             "someone", nullptr);
}

// Sessions that the daemon keeps open for this process.
int open_sessions() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr) << take_error(error);
  if (!bus) return -1;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  EXPECT_NE(reply, nullptr) << take_error(error);
  if (!reply) return -1;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  g_variant_unref(reply);
  EXPECT_NE(node, nullptr) << take_error(error);
  if (!node) return -1;
  int count = 0;
  while (node->nodes && node->nodes[count]) ++count;
  g_dbus_node_info_unref(node);
  return count;
}

// The program runs for days and reads the token on every dictation; each call
// must leave nothing behind in the daemon.
TEST_F(TokenStore, OperationsLeaveNoSessionsOpen) {
  ASSERT_TRUE(save_token("tok").has_value());
  const int before = open_sessions();
  ASSERT_GE(before, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(load_token().has_value());
    ASSERT_TRUE(save_token("tok").has_value());
  }
  ASSERT_TRUE(clear_token().has_value());
  EXPECT_EQ(open_sessions(), before);
}

// Locks the default collection the way a screen lock or `Lock` from another
// client does. Without a prompt it stays locked for the rest of the process,
// which is why this suite runs in a process of its own.
void lock_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << take_error(error);
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(alias, nullptr) << take_error(error);
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  ASSERT_STRNE(path, "/");
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", path);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_variant_unref(alias);
  ASSERT_NE(reply, nullptr) << take_error(error);
  g_variant_unref(reply);
  g_object_unref(bus);
}

TEST(TokenStoreLocked, LockedStoreIsAnErrorNotASignOut) {
  EXPECT_FIXTURE("keyring");
  ASSERT_TRUE(save_token("tok").has_value());
  ASSERT_NO_FATAL_FAILURE(lock_default_collection());
  ASSERT_EQ(count_items(), std::make_pair(1, 1));

  auto loaded = load_token();
  ASSERT_FALSE(loaded.has_value()) << "a locked store read as "
                                   << (loaded->has_value() ? "signed in" : "signed out");
  EXPECT_EQ(loaded.error(), "keyring get: the secret store is locked");

  auto status = auth_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "keyring get: the secret store is locked");

  // A sign-out that cannot delete must say so and leave the entry in place.
  auto signed_out = auth_sign_out();
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error(), "keyring delete: the secret store is locked");
  EXPECT_EQ(count_items(), std::make_pair(1, 1));

  auto saved = save_token("new");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().rfind("keyring set: ", 0), 0u) << saved.error();
  EXPECT_EQ(count_items(), std::make_pair(1, 1));
}

using Operation = std::function<std::string()>;

// Each operation's error text, or "" when it did not fail.
std::vector<std::pair<const char*, Operation>> all_operations() {
  auto text = [](const auto& result) { return result.has_value() ? std::string() : result.error(); };
  return {
      {"load_token", [=] { return text(load_token()); }},
      {"save_token", [=] { return text(save_token("tok")); }},
      {"clear_token", [=] { return text(clear_token()); }},
      {"auth_status", [=] { return text(auth_status()); }},
      {"auth_sign_out", [=] { return text(auth_sign_out()); }},
  };
}

TEST(TokenStoreNoService, EveryOperationFailsToOpenTheEntry) {
  EXPECT_FIXTURE("no-service");
  for (const auto& [name, operation] : all_operations()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(),
              "keyring entry: The name org.freedesktop.secrets was not provided by any .service files");
  }
}

TEST(TokenStoreNoBus, EveryOperationFailsToOpenTheEntry) {
  EXPECT_FIXTURE("no-bus");
  const std::string missing_socket = std::string(std::getenv("KALVORA_FIXTURE_ROOT")) + "/no-such-bus";
  struct Case {
    const char* name;
    const char* address;  // nullptr: no address at all
    const char* expected;
  };
  const Case cases[] = {
      {"no bus address, no display", nullptr, "keyring entry: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"address of a missing socket", "", "keyring entry: Could not connect: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.address) {
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + missing_socket).c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    for (const auto& [name, operation] : all_operations()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(operation(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kalvora
