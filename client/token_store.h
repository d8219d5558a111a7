#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvara {

// A signed-in session.
struct Tokens {
  std::string accessToken;
  std::string refreshToken;  // empty when the service gave none
  int64_t expiresAt = 0;     // Unix ms; 0 when the service gave no lifetime
  std::string scope;
  std::string clientId;

  bool operator==(const Tokens&) const = default;
};

// Keeps sessions between runs and processes, by key. Implementations are safe for concurrent use.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<Tokens> Load(const std::string& key) = 0;
  virtual bool Save(const std::string& key, const Tokens& tokens) = 0;
  // True when nothing is stored under the key afterwards.
  virtual bool Clear(const std::string& key) = 0;
};

class MemoryTokenStore final : public TokenStore {
 public:
  std::optional<Tokens> Load(const std::string& key) override;
  bool Save(const std::string& key, const Tokens& tokens) override;
  bool Clear(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, Tokens> entries_;
};

std::shared_ptr<TokenStore> MakeMemoryTokenStore();

// The desktop keyring (Secret Service over D-Bus): one item per key, shared by every process of the
// user that uses the same store name. Without a reachable, unlocked keyring, Load gives none and Save
// and Clear fail; nothing is ever written elsewhere.
class SecretServiceTokenStore final : public TokenStore {
 public:
  explicit SecretServiceTokenStore(std::string storeName) : storeName_(std::move(storeName)) {}

  std::optional<Tokens> Load(const std::string& key) override;
  bool Save(const std::string& key, const Tokens& tokens) override;
  bool Clear(const std::string& key) override;

  // The item's "target" attribute: "kelvara-client/" + store name + "/" + key.
  std::string CredentialTarget(const std::string& key) const;

 private:
  std::string storeName_;
};

std::shared_ptr<TokenStore> MakeSecretServiceTokenStore(std::string storeName);

// The stored form of a session: members sorted, "expires_at" and "refresh_token" null when unset.
nlohmann::json TokensToJson(const Tokens& tokens);
// None when the value holds no access token.
std::optional<Tokens> TokensFromJson(const nlohmann::json& value);

}  // namespace kelvara
