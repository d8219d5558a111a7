// The keyring token store against a real Secret Service: run by run_with_keyring.sh in a private
// D-Bus session with a keyring of its own.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "client/client.h"
#include "client/secret_token_schema.h"
#include "client/tests/fake_oauth.h"
#include "client/tests/fake_service.h"

namespace kelvara {
namespace {

using nlohmann::json;

// The label and the secret text of one keyring item, copied out of libsecret's objects.
struct Item {
  std::string label;
  std::string secret;
};

// Searches the keyring directly through libsecret, not through the store, for items of the token
// schema with the given target and the user "kelvara". The flags ask for every match, unlocking
// and loaded secrets, so labels and stored text can be checked. A search error fails the test, but
// the function still returns what it found.
std::vector<Item> ItemsFor(const std::string& target) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  // The table borrows these pointers and has no free functions, so target must outlive it; the
  // table is released right after the search.
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>("kelvara"));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, TokenSchema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  std::vector<Item> items;
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    Item copy;
    gchar* label = secret_item_get_label(item);
    copy.label = label;
    g_free(label);
    if (SecretValue* value = secret_item_get_secret(item)) {
      copy.secret = secret_value_get_text(value);
      secret_value_unref(value);
    }
    items.push_back(std::move(copy));
  }
  // The list holds a reference to each item, which is dropped only after the fields are copied
  // out.
  g_list_free_full(found, g_object_unref);
  return items;
}

// Writes a secret straight under the schema's attributes with the label "raw", so the store meets
// contents it did not write itself.
void PutRaw(const std::string& target, const char* secret) {
  GError* error = nullptr;
  secret_password_store_sync(TokenSchema(), SECRET_COLLECTION_DEFAULT, "raw", secret, nullptr, &error, "target",
                             target.c_str(), "user", "kelvara", static_cast<char*>(nullptr));
  ASSERT_EQ(error, nullptr);
}

// Other processes and older versions find the tokens by this item format: it may not drift.
TEST(KeyringTokenStoreTest, ItemsKeepTheSharedFormat) {
  // The attribute array ends at the first null name, which is why index 2 is checked.
  const SecretSchema& schema = *TokenSchema();
  EXPECT_STREQ(schema.name, "org.kelvara.client.Token");
  EXPECT_EQ(schema.flags, SECRET_SCHEMA_NONE);
  EXPECT_STREQ(schema.attributes[0].name, "target");
  EXPECT_EQ(schema.attributes[0].type, SECRET_SCHEMA_ATTRIBUTE_STRING);
  EXPECT_STREQ(schema.attributes[1].name, "user");
  EXPECT_EQ(schema.attributes[1].type, SECRET_SCHEMA_ATTRIBUTE_STRING);
  EXPECT_EQ(schema.attributes[2].name, nullptr) << "two attributes and no more";
}

// The item target is "kelvara-client/", then the store name, a slash and the key. Clearing when
// nothing is stored succeeds. A second save replaces the first, leaving one item labelled with the
// store name.
TEST(KeyringTokenStoreTest, SavesReplacesAndClearsOneItem) {
  SecretServiceTokenStore store("Padloom Test");
  const std::string key = "https://api.kelvara.example";
  const std::string target = "kelvara-client/Padloom Test/https://api.kelvara.example";
  EXPECT_FALSE(store.Load(key));
  EXPECT_TRUE(store.Clear(key)) << "nothing stored is no failure";

  ASSERT_TRUE(store.Save(key, {"at_1", "rt_1", 1800000000000, "catalog:read", "app_1"}));
  EXPECT_EQ(store.Load(key), (Tokens{"at_1", "rt_1", 1800000000000, "catalog:read", "app_1"}));
  ASSERT_TRUE(store.Save(key, {"at_2", "", 0, "", "app_1"}));
  EXPECT_EQ(store.Load(key), (Tokens{"at_2", "", 0, "", "app_1"}));
  const std::vector<Item> items = ItemsFor(target);
  ASSERT_EQ(items.size(), 1u) << "a save replaces the item";
  EXPECT_EQ(items[0].label, "Padloom Test");
  // The stored text is JSON with sorted keys. An empty refresh token and a zero expiry are written
  // as null, while an empty scope stays "".
  EXPECT_EQ(items[0].secret,
            R"({"access_token":"at_2","client_id":"app_1","expires_at":null,"refresh_token":null,"scope":""})");

  EXPECT_TRUE(store.Clear(key));
  EXPECT_FALSE(store.Load(key));
  EXPECT_TRUE(ItemsFor(target).empty());
  EXPECT_TRUE(store.Clear(key));
}

// Items are keyed by store name and key together: stores sharing a name see the same items, and a
// different name or key sees its own.
TEST(KeyringTokenStoreTest, StoreNamesAndKeysAreApart) {
  SecretServiceTokenStore first("Padloom Apart");
  SecretServiceTokenStore same("Padloom Apart");
  SecretServiceTokenStore other("Padloom Elsewhere");
  ASSERT_TRUE(first.Save("k", {"first", "", 0, "", ""}));
  ASSERT_TRUE(other.Save("k", {"other", "", 0, "", ""}));
  ASSERT_TRUE(first.Save("k2", {"second key", "", 0, "", ""}));
  EXPECT_EQ(same.Load("k")->accessToken, "first");
  EXPECT_EQ(other.Load("k")->accessToken, "other");
  EXPECT_EQ(same.Load("k2")->accessToken, "second key");
  ASSERT_TRUE(same.Clear("k"));
  EXPECT_FALSE(first.Load("k"));
  EXPECT_EQ(other.Load("k")->accessToken, "other");
  EXPECT_EQ(first.Load("k2")->accessToken, "second key");
}

TEST(KeyringTokenStoreTest, AnUnreadableItemIsNoSessionUntilReplaced) {
  SecretServiceTokenStore store("Padloom Broken");
  // The blobs are not JSON, lack an access token, have an empty one, or are not an object. Each
  // reads as no session and stays in the keyring until a Save overwrites it.
  for (const char* blob : {"not json", "{\"refresh_token\":\"rt\"}", "{\"access_token\":\"\"}", "[1]"}) {
    PutRaw("kelvara-client/Padloom Broken/k", blob);
    EXPECT_FALSE(store.Load("k")) << blob;
    EXPECT_EQ(ItemsFor("kelvara-client/Padloom Broken/k").size(), 1u) << "left in place";
  }
  ASSERT_TRUE(store.Save("k", {"at", "", 0, "", ""}));
  EXPECT_EQ(store.Load("k")->accessToken, "at");
  EXPECT_TRUE(store.Clear("k"));
}

// Two Clients of one keyring, as two plug-in processes would have.
TEST(KeyringTokenStoreTest, ClientsSharingTheKeyringSeeEachOthersSession) {
  fake::FakeService service;
  service.oauth().SetRotation(true);
  service.oauth().ScriptPolls({fake::PollAnswer::Approve});
  // Both clients share one fake clock. Their sleep advances it instead of waiting, so polling and
  // expiry run instantly.
  std::atomic<int64_t> now{1800000000000};
  const auto makeClient = [&] {
    ClientConfig config;
    config.apiBaseUrl = service.base();
    config.clientId = "padloom-test";
    config.transport = MakeCurlTransport();
    config.tokenStore = MakeSecretServiceTokenStore("Padloom Shared");
    config.clock = [&now] { return now.load(); };
    config.sleep = [&now](int32_t ms, const std::atomic<bool>*) {
      now += ms;
      return true;
    };
    return std::make_shared<Client>(std::move(config));
  };
  const auto first = makeClient();
  const auto second = makeClient();
  ASSERT_FALSE(second->IsSignedIn());

  // Only the first client signs in. The second finds the saved session in the keyring and can make
  // authenticated requests with it.
  DeviceAuthorization auth = first->BeginSignIn().value();
  ASSERT_TRUE(first->WaitForDeviceAuthorization(auth, nullptr).ok());
  EXPECT_TRUE(auth.sessionSaved);
  EXPECT_TRUE(second->IsSignedIn());
  EXPECT_TRUE(second->Request("GET", "/v1/me", {}, nullptr, AuthMode::Required, "").ok());

  // One renews shortly before expiry; the other takes the renewed session instead of refreshing.
  now += 3600 * 1000 - 30000;
  // The first client refreshes and receives at_2. The second reads that renewed token from the
  // keyring instead of refreshing itself.
  ASSERT_EQ(first->AccessToken(false).value(), "at_2");
  EXPECT_EQ(second->AccessToken(false).value(), "at_2");
  EXPECT_EQ(service.RequestsTo("/oauth/token").size(), 2u) << "one poll, one refresh";

  // Signing out from either client removes the shared item, so a newly made client starts signed
  // out.
  EXPECT_TRUE(second->SignOut().ok());
  EXPECT_FALSE(makeClient()->IsSignedIn());
}

}  // namespace
}  // namespace kelvara
