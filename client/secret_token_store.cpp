// The token store over the desktop keyring (libsecret, Secret Service API).
#include <atomic>

#include "client/client.h"
#include "client/json_access.h"
#include "client/secret_token_schema.h"
#include "client/system_library.h"
#include "client/token_store.h"

namespace kelvara {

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

namespace {

constexpr const char* kUserName = "kelvara";

// libsecret's functions and the GLib ones used with them, the headers serving for their declarations
// only: libsecret, GIO and the rest of GLib are loaded with the first keyring call, not with the module.
// Once loaded they stay: libsecret registers GObject types and keeps a service object that GLib's own
// threads call back into.
struct KeyringApi {
  decltype(&secret_password_lookup) password_lookup = nullptr;
  decltype(&secret_password_lookup_finish) password_lookup_finish = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&secret_password_store) password_store = nullptr;
  decltype(&secret_password_store_finish) password_store_finish = nullptr;
  decltype(&secret_password_clear) password_clear = nullptr;
  decltype(&secret_password_clear_finish) password_clear_finish = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_main_context_new) main_context_new = nullptr;
  decltype(&g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_object_ref) object_ref = nullptr;
  decltype(&g_timeout_source_new) timeout_source_new = nullptr;
  decltype(&g_source_set_callback) source_set_callback = nullptr;
  decltype(&g_source_attach) source_attach = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_main_context_iteration) main_context_iteration = nullptr;
  decltype(&g_source_destroy) source_destroy = nullptr;
  decltype(&g_source_unref) source_unref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
  decltype(&g_main_context_unref) main_context_unref = nullptr;
};

KeyringApi& KeyringTable() {
  static KeyringApi api;
  return api;
}

// Loads libsecret once per process; false when it is not installed.
bool KeyringLoaded() {
  static const bool loaded = [] {
    static SystemLibrary library("libsecret-1.so.0");
    KeyringApi& api = KeyringTable();
    library.Find(api.password_lookup, "secret_password_lookup");
    library.Find(api.password_lookup_finish, "secret_password_lookup_finish");
    library.Find(api.password_free, "secret_password_free");
    library.Find(api.password_store, "secret_password_store");
    library.Find(api.password_store_finish, "secret_password_store_finish");
    library.Find(api.password_clear, "secret_password_clear");
    library.Find(api.password_clear_finish, "secret_password_clear_finish");
    library.Find(api.error_free, "g_error_free");
    library.Find(api.main_context_new, "g_main_context_new");
    library.Find(api.main_context_push_thread_default, "g_main_context_push_thread_default");
    library.Find(api.cancellable_new, "g_cancellable_new");
    library.Find(api.object_ref, "g_object_ref");
    library.Find(api.timeout_source_new, "g_timeout_source_new");
    library.Find(api.source_set_callback, "g_source_set_callback");
    library.Find(api.source_attach, "g_source_attach");
    library.Find(api.cancellable_cancel, "g_cancellable_cancel");
    library.Find(api.main_context_iteration, "g_main_context_iteration");
    library.Find(api.source_destroy, "g_source_destroy");
    library.Find(api.source_unref, "g_source_unref");
    library.Find(api.object_unref, "g_object_unref");
    library.Find(api.main_context_pop_thread_default, "g_main_context_pop_thread_default");
    library.Find(api.main_context_unref, "g_main_context_unref");
    return library.loaded();
  }();
  return loaded;
}

// Only once KeyringLoaded() has answered true.
const KeyringApi& Keyring() { return KeyringTable(); }

// Takes ownership of a GError; true when there was one. Its text is not kept: it may quote the item.
bool Failed(GError* error) {
  if (error == nullptr) return false;
  Keyring().error_free(error);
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
  GMainContext* context = Keyring().main_context_new();
  Keyring().main_context_push_thread_default(context);
  GCancellable* cancellable = Keyring().cancellable_new();
  GAsyncResult* result = nullptr;
  start(
      cancellable,
      [](GObject*, GAsyncResult* finished, gpointer data) {
        *static_cast<GAsyncResult**>(data) = static_cast<GAsyncResult*>(Keyring().object_ref(finished));
      },
      &result);
  // Wakes the loop to look at the flag.
  GSource* tick = Keyring().timeout_source_new(kCancelCheckMs);
  Keyring().source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  Keyring().source_attach(tick, context);
  const std::atomic<bool>* cancel = CancelScope::Current();
  while (result == nullptr) {
    if (cancel != nullptr && cancel->load()) Keyring().cancellable_cancel(cancellable);
    Keyring().main_context_iteration(context, TRUE);
  }
  Keyring().source_destroy(tick);
  Keyring().source_unref(tick);
  Keyring().object_unref(cancellable);
  Keyring().main_context_pop_thread_default(context);
  Keyring().main_context_unref(context);
  return result;
}

}  // namespace

std::optional<Tokens> SecretServiceTokenStore::Load(const std::string& key) {
  if (!KeyringLoaded()) return std::nullopt;
  const std::string target = CredentialTarget(key);
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    Keyring().password_lookup(TokenSchema(), cancellable, done, data, "target", target.c_str(), "user", kUserName,
                           static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  gchar* secret = Keyring().password_lookup_finish(result, &error);
  Keyring().object_unref(result);
  if (Failed(error) || secret == nullptr) {
    if (secret != nullptr) Keyring().password_free(secret);
    return std::nullopt;
  }
  const std::string blob(secret);
  Keyring().password_free(secret);
  const std::optional<nlohmann::json> value = ParseJsonQuietly(blob);
  if (!value) return std::nullopt;
  return TokensFromJson(*value);
}

bool SecretServiceTokenStore::Save(const std::string& key, const Tokens& tokens) {
  if (!KeyringLoaded()) return false;
  const std::string target = CredentialTarget(key);
  // Tokens come from the service: bytes that are not UTF-8 are replaced rather than thrown about.
  const std::string blob = TokensToJson(tokens).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // An item with the same attributes is replaced, not duplicated.
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    Keyring().password_store(TokenSchema(), SECRET_COLLECTION_DEFAULT, storeName_.c_str(), blob.c_str(), cancellable,
                          done, data, "target", target.c_str(), "user", kUserName, static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  const gboolean stored = Keyring().password_store_finish(result, &error);
  Keyring().object_unref(result);
  return !Failed(error) && stored != FALSE;
}

bool SecretServiceTokenStore::Clear(const std::string& key) {
  if (!KeyringLoaded()) return false;
  const std::string target = CredentialTarget(key);
  GAsyncResult* result = RunKeyringCall([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    Keyring().password_clear(TokenSchema(), cancellable, done, data, "target", target.c_str(), "user", kUserName,
                          static_cast<char*>(nullptr));
  });
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  Keyring().password_clear_finish(result, &error);
  Keyring().object_unref(result);
  return !Failed(error);
}

}  // namespace kelvara
