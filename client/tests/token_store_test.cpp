/*
 * Checks the JSON form of a token set in both directions, the per-key behaviour of the in-memory
 * store, and how the Secret Service store names its item.
 */
#include <gtest/gtest.h>

#include "client/json_access.h"
#include "client/token_store.h"

namespace kelvara {
namespace {

using nlohmann::json;

TEST(TokenBlobTest, WritesTheSharedFormat) {
  // Keys come out sorted; an empty refresh token and an expiry of 0 are written as null, while an
  // empty scope and client id stay empty strings.
  EXPECT_EQ(TokensToJson({"at", "rt", 1800000000123, "a b", "app_1"}).dump(),
            R"({"access_token":"at","client_id":"app_1","expires_at":1800000000123,"refresh_token":"rt","scope":"a b"})");
  EXPECT_EQ(TokensToJson({"at", "", 0, "", ""}).dump(),
            R"({"access_token":"at","client_id":"","expires_at":null,"refresh_token":null,"scope":""})");
  const Tokens full{"at", "rt", -5, "s", "c"};
  // A negative expiry is not read as absent, so it survives the round trip.
  EXPECT_EQ(TokensFromJson(TokensToJson(full)), full);
}

TEST(TokenBlobTest, ReadsLeniently) {
  struct Case {
    const char* blob;
    std::optional<Tokens> expected;
  };
  // Reading truncates a fractional expiry toward zero (999.9 to 999, -7.9 to -7), clamps values
  // past int64 to INT64_MAX, and turns a mistyped expiry or scope into 0 or empty; only a missing,
  // empty or non-string access token, or a blob that is not an object, gives nullopt.
  const Case cases[] = {
      {R"({"access_token":"at","refresh_token":null,"expires_at":null})", Tokens{"at", "", 0, "", ""}},
      {R"({"access_token":"at","expires_at":1800000000999.9})", Tokens{"at", "", 1800000000999, "", ""}},
      {R"({"access_token":"at","expires_at":-7.9})", Tokens{"at", "", -7, "", ""}},
      {R"({"access_token":"at","expires_at":"1800000000000"})", Tokens{"at", "", 0, "", ""}},
      {R"({"access_token":"at","expires_at":1e300,"scope":5,"client_id":"c"})",
       Tokens{"at", "", INT64_MAX, "", "c"}},
      {R"({"access_token":"at","expires_at":18446744073709551615})", Tokens{"at", "", INT64_MAX, "", ""}},
      {R"({"access_token":"","refresh_token":"rt"})", std::nullopt},
      {R"({"refresh_token":"rt"})", std::nullopt},
      {R"({"access_token":7})", std::nullopt},
      {R"(["access_token","at"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokensFromJson(*ParseJsonQuietly(c.blob)), c.expected) << c.blob;
  }
}

TEST(MemoryTokenStoreTest, KeepsOneSessionPerKey) {
  const std::shared_ptr<TokenStore> store = MakeMemoryTokenStore();
  // Clearing a key never saved still succeeds, and saving a key again replaces its tokens whole,
  // leaving other keys untouched.
  EXPECT_TRUE(store->Clear("never saved"));
  EXPECT_FALSE(store->Load("a"));
  ASSERT_TRUE(store->Save("a", {"at1", "rt1", 5, "", ""}));
  ASSERT_TRUE(store->Save("b", {"bt", "", 0, "", ""}));
  ASSERT_TRUE(store->Save("a", {"at2", "", 0, "", ""}));
  EXPECT_EQ(store->Load("a"), (Tokens{"at2", "", 0, "", ""}));
  EXPECT_TRUE(store->Clear("a"));
  EXPECT_FALSE(store->Load("a"));
  EXPECT_EQ(store->Load("b")->accessToken, "bt");
}

TEST(SecretServiceTokenStoreTest, NamesItsItemByStoreAndKey) {
  const SecretServiceTokenStore store("Kelvara Tessel");
  // The item name joins a fixed prefix, the store name and the key with slashes; slashes inside
  // the key are left as they are.
  EXPECT_EQ(store.CredentialTarget("https://api.kelvara.example"),
            "kelvara-client/Kelvara Tessel/https://api.kelvara.example");
}

}  // namespace
}  // namespace kelvara
