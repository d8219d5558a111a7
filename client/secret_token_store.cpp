// The token store over the desktop keyring (libsecret, Secret Service API).
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <mutex>

#include "client/json_access.h"
#include "client/token_store.h"

namespace kelvara {
namespace {

constexpr const char* kUserName = "kelvara";

const SecretSchema* TokenSchema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "org.kelvara.client.Token";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Hosts unload and reload plug-ins. libsecret registers GObject types and keeps a service object that
// glib's own threads call back into, yet unlike glib it may be unloaded: once used, it stays loaded.
void KeepSecretLibraryLoaded() {
  static std::once_flag pinned;
  std::call_once(pinned, [] { dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); });
}

// Takes ownership of a GError; true when there was one. Its text is not kept: it may quote the item.
bool Failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
}

}  // namespace

std::optional<Tokens> SecretServiceTokenStore::Load(const std::string& key) {
  KeepSecretLibraryLoaded();
  const std::string target = CredentialTarget(key);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(TokenSchema(), nullptr, &error, "target", target.c_str(), "user",
                                              kUserName, static_cast<char*>(nullptr));
  if (Failed(error) || secret == nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return std::nullopt;
  }
  const std::string blob(secret);
  secret_password_free(secret);
  const std::optional<nlohmann::json> value = ParseJsonQuietly(blob);
  if (!value) return std::nullopt;
  return TokensFromJson(*value);
}

bool SecretServiceTokenStore::Save(const std::string& key, const Tokens& tokens) {
  KeepSecretLibraryLoaded();
  const std::string target = CredentialTarget(key);
  // Tokens come from the service: bytes that are not UTF-8 are replaced rather than thrown about.
  const std::string blob = TokensToJson(tokens).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GError* error = nullptr;
  // An item with the same attributes is replaced, not duplicated.
  const gboolean stored = secret_password_store_sync(TokenSchema(), SECRET_COLLECTION_DEFAULT, storeName_.c_str(),
                                                     blob.c_str(), nullptr, &error, "target", target.c_str(),
                                                     "user", kUserName, static_cast<char*>(nullptr));
  return !Failed(error) && stored != FALSE;
}

bool SecretServiceTokenStore::Clear(const std::string& key) {
  KeepSecretLibraryLoaded();
  const std::string target = CredentialTarget(key);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(TokenSchema(), nullptr, &error, "target", target.c_str(), "user", kUserName,
                             static_cast<char*>(nullptr));
  return !Failed(error);
}

}  // namespace kelvara
