/*
 * Hands out one client and one download transport for the whole module, each kept through a static
 * weak pointer so that callers alive at the same time share one object, and a new one is built
 * only after the last holder lets go. The client's configuration comes from the environment and
 * built-in constants, then passes through an optional test adjustment. The adjustment and the
 * cached client share one mutex, so a client is never built halfway through a change of
 * adjustment.
 */
#include "cloud/shared_client.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "client/token_store.h"

namespace padloom {
namespace {

std::mutex& ClientCacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::weak_ptr<kelvara::Client>& CachedClient() {
  static std::weak_ptr<kelvara::Client> client;
  return client;
}

std::function<void(kelvara::ClientConfig&)>& ConfigAdjustment() {
  static std::function<void(kelvara::ClientConfig&)> adjust;
  return adjust;
}

}  // namespace

kelvara::ClientConfig SharedClientConfig() {
  kelvara::ClientConfig config;
  const char* api = std::getenv("KELVARA_API");
  // An unset variable and an empty one both fall back to the built-in base.
  config.apiBaseUrl = api != nullptr && api[0] != '\0' ? api : kDefaultApiBase;
  config.clientId = kOAuthClientId;
  config.scope = kOAuthScope;
  config.userAgentPrefix = kUserAgentPrefix;
  config.tokenStore = kelvara::MakeSecretServiceTokenStore(kTokenStoreName);
  return config;
}

std::shared_ptr<kelvara::Client> SharedClient() {
  std::lock_guard lock(ClientCacheMutex());
  // Once every holder has dropped the client, lock() yields null, and a fresh client is built with
  // the configuration and adjustment as they are then.
  if (std::shared_ptr<kelvara::Client> live = CachedClient().lock()) return live;
  kelvara::ClientConfig config = SharedClientConfig();
  if (ConfigAdjustment()) ConfigAdjustment()(config);
  auto client = std::make_shared<kelvara::Client>(std::move(config));
  CachedClient() = client;
  return client;
}

std::shared_ptr<kelvara::HttpTransport> SharedTransport() {
  // The transport has its own mutex, so making one never waits on the making of a client.
  static std::mutex mutex;
  static std::weak_ptr<kelvara::HttpTransport> cached;
  std::lock_guard lock(mutex);
  if (std::shared_ptr<kelvara::HttpTransport> live = cached.lock()) return live;
  std::shared_ptr<kelvara::HttpTransport> transport = kelvara::MakeDefaultTransport();
  cached = transport;
  return transport;
}

void SetClientConfigAdjustment(std::function<void(kelvara::ClientConfig&)> adjust) {
  std::lock_guard lock(ClientCacheMutex());
  ConfigAdjustment() = std::move(adjust);
}

}  // namespace padloom
