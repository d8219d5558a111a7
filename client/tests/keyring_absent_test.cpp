// The keyring token store where no Secret Service answers (ctest points the session bus nowhere).
#include <gtest/gtest.h>

#include "client/client.h"

namespace kelvara {
namespace {

// With no Secret Service reachable, Load, Save and Clear of the store all report failure.
TEST(NoSecretServiceTest, TheStoreFailsCleanlyAndTheClientKeepsItsSession) {
  const auto store = MakeSecretServiceTokenStore("Padloom Test");
  EXPECT_FALSE(store->Load("k"));
  EXPECT_FALSE(store->Save("k", {"at", "rt", 0, "", ""}));
  EXPECT_FALSE(store->Clear("k"));

  ClientConfig config;
  config.apiBaseUrl = "http://127.0.0.1:1";
  config.tokenStore = store;
  Client client(std::move(config));
  EXPECT_FALSE(client.IsSignedIn());
  // The failed save still leaves the tokens in the client's memory, so it reports the io error yet
  // stays signed in.
  EXPECT_EQ(client.StoreTokens({{"access_token", "at"}}).error().ToString(),
            "io token_store: could not save the session");
  EXPECT_TRUE(client.IsSignedIn());
  EXPECT_EQ(client.AccessToken(false).value(), "at");
  // SignOut drops the in-memory session even though removing the saved one fails.
  EXPECT_EQ(client.SignOut().error().ToString(), "io token_store: could not remove the saved session");
  EXPECT_FALSE(client.IsSignedIn());
}

}  // namespace
}  // namespace kelvara
