#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace kelvara
