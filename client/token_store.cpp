#include "client/token_store.h"

namespace kelvara {

std::optional<Tokens> MemoryTokenStore::Load(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool MemoryTokenStore::Save(const std::string& key, const Tokens& tokens) {
  const std::lock_guard lock(mutex_);
  entries_[key] = tokens;
  return true;
}

bool MemoryTokenStore::Clear(const std::string& key) {
  const std::lock_guard lock(mutex_);
  entries_.erase(key);
  return true;
}

std::shared_ptr<TokenStore> MakeMemoryTokenStore() { return std::make_shared<MemoryTokenStore>(); }

}  // namespace kelvara
