// The token store over the desktop keyring (libsecret, Secret Service API).
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <atomic>
#include <mutex>

#include "client/client.h"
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

// How often a keyring call looks at its caller's cancel flag.
constexpr guint kCancelCheckMs = 25;

// Runs one asynchronous keyring call to its end on a main context of this thread's own and gives its
// result, to be finished by the caller. The thread's cancel flag ends the wait: a keyring that does
// not answer (a session bus that never replies, an unlock prompt nobody sees) would otherwise hold
// whoever waits, a plug-in being closed among them.
template <typename Start>
GAsyncResult* RunKeyringCall(Start start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  start(
      cancellable,
      [](GObject*, GAsyncResult* finished, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(finished));
      },
      &result);
  // Wakes the loop to look at the flag.
  GSource* tick = g_timeout_source_new(kCancelCheckMs);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  const std::atomic<bool>* cancel = CancelScope::Current();
  while (result == nullptr) {
    if (cancel != nullptr && cancel->load()) g_cancellable_cancel(cancellable);
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

}  // namespace

std::optional<Tokens> SecretServiceTokenStore::Load(const std::string& key) {
  KeepSecretLibraryLoaded();
  const std::string target = CredentialTarget(key);
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_lookup(TokenSchema(), cancellable, done, data, "target", target.c_str(), "user", kUserName,
                           static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  g_object_unref(result);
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
  // An item with the same attributes is replaced, not duplicated.
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_store(TokenSchema(), SECRET_COLLECTION_DEFAULT, storeName_.c_str(), blob.c_str(), cancellable,
                          done, data, "target", target.c_str(), "user", kUserName, static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(result, &error);
  g_object_unref(result);
  return !Failed(error) && stored != FALSE;
}

bool SecretServiceTokenStore::Clear(const std::string& key) {
  KeepSecretLibraryLoaded();
  const std::string target = CredentialTarget(key);
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_clear(TokenSchema(), cancellable, done, data, "target", target.c_str(), "user", kUserName,
                          static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_finish(result, &error);
  g_object_unref(result);
  return !Failed(error);
}

}  // namespace kelvara
