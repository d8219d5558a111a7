// A libcurl that does not know one option, the one whose number REFUSED_CURL_OPTION holds, as an older
// libcurl would answer for an option added after it; everything else goes to the system's libcurl. Built as
// "libcurl.so.4" in a folder of its own, which the tests that want it put first on the library path.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

namespace {

void* SystemCurl() {
  static void* const handle = dlopen(SYSTEM_LIBCURL, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Function>
Function* Real(Function*, const char* name) {
  return reinterpret_cast<Function*>(dlsym(SystemCurl(), name));
}

}  // namespace

#define REAL(name) Real(&name, #name)

extern "C" {

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Every option the client sets is a long, a pointer or a curl_off_t: one 64-bit word.
  va_list args;
  va_start(args, option);
  void* const value = va_arg(args, void*);
  va_end(args);
  const char* const refused = std::getenv("REFUSED_CURL_OPTION");
  if (refused != nullptr && std::atol(refused) == static_cast<long>(option)) return CURLE_UNKNOWN_OPTION;
  return REAL(curl_easy_setopt)(handle, option, value);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* const out = va_arg(args, void*);
  va_end(args);
  return REAL(curl_easy_getinfo)(handle, info, out);
}

CURLcode curl_global_init(long flags) { return REAL(curl_global_init)(flags); }
CURL* curl_easy_init() { return REAL(curl_easy_init)(); }
void curl_easy_cleanup(CURL* handle) { REAL(curl_easy_cleanup)(handle); }
const char* curl_easy_strerror(CURLcode code) { return REAL(curl_easy_strerror)(code); }
CURLcode curl_easy_perform(CURL* handle) { return REAL(curl_easy_perform)(handle); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return REAL(curl_slist_append)(list, text); }
void curl_slist_free_all(curl_slist* list) { REAL(curl_slist_free_all)(list); }
CURLU* curl_url() { return REAL(curl_url)(); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return REAL(curl_url_set)(url, part, content, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return REAL(curl_url_get)(url, part, content, flags);
}
void curl_url_cleanup(CURLU* url) { REAL(curl_url_cleanup)(url); }
void curl_free(void* pointer) { REAL(curl_free)(pointer); }
CURLM* curl_multi_init() { return REAL(curl_multi_init)(); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return REAL(curl_multi_add_handle)(multi, handle); }
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return REAL(curl_multi_perform)(multi, running); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) { return REAL(curl_multi_info_read)(multi, left); }
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* fds, unsigned int count, int timeout_ms, int* numfds) {
  return REAL(curl_multi_poll)(multi, fds, count, timeout_ms, numfds);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return REAL(curl_multi_remove_handle)(multi, handle); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return REAL(curl_multi_cleanup)(multi); }

}  // extern "C"
