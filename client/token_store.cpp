/*
 * Implements the in-memory token store, the factories for both stores, the keyring item naming and
 * the JSON form of a session. MemoryTokenStore keeps sessions in a std::map guarded by one mutex,
 * which each method holds for its whole body. TokensToJson and TokensFromJson form a pair: unset
 * values are written as null, and the reader falls back to empty or zero for the optional members.
 */
#include "client/token_store.h"

#include "client/json_access.h"

namespace kelvara {

std::optional<Tokens> MemoryTokenStore::Load(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later Save cannot change what the caller got.
  return it->second;
}

bool MemoryTokenStore::Save(const std::string& key, const Tokens& tokens) {
  const std::lock_guard lock(mutex_);
  // Saving under an existing key replaces the earlier session.
  entries_[key] = tokens;
  return true;
}

bool MemoryTokenStore::Clear(const std::string& key) {
  const std::lock_guard lock(mutex_);
  // Erasing a missing key does nothing, so true is correct either way: the key holds nothing
  // afterwards.
  entries_.erase(key);
  return true;
}

std::shared_ptr<TokenStore> MakeMemoryTokenStore() { return std::make_shared<MemoryTokenStore>(); }

std::shared_ptr<TokenStore> MakeSecretServiceTokenStore(std::string storeName) {
  return std::make_shared<SecretServiceTokenStore>(std::move(storeName));
}

std::string SecretServiceTokenStore::CredentialTarget(const std::string& key) const {
  // For example, store name main and key default give kelvara-client/main/default.
  return "kelvara-client/" + storeName_ + "/" + key;
}

nlohmann::json TokensToJson(const Tokens& tokens) {
  nlohmann::json value = nlohmann::json::object();
  value["access_token"] = tokens.accessToken;
  value["client_id"] = tokens.clientId;
  value["expires_at"] = tokens.expiresAt == 0 ? nlohmann::json(nullptr) : nlohmann::json(tokens.expiresAt);
  value["refresh_token"] = tokens.refreshToken.empty() ? nlohmann::json(nullptr) : nlohmann::json(tokens.refreshToken);
  value["scope"] = tokens.scope;
  return value;
}

std::optional<Tokens> TokensFromJson(const nlohmann::json& value) {
  Tokens tokens;
  tokens.accessToken = GetString(value, "access_token", "");
  // Only the access token is required. The other members are read with defaults of empty text and
  // 0, the same unset values that TokensToJson writes as null.
  if (tokens.accessToken.empty()) return std::nullopt;
  tokens.refreshToken = GetString(value, "refresh_token", "");
  tokens.expiresAt = GetInt64(value, "expires_at", 0);
  tokens.scope = GetString(value, "scope", "");
  tokens.clientId = GetString(value, "client_id", "");
  return tokens;
}

}  // namespace kelvara
