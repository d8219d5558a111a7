// Any text a drag source could offer as "text/uri-list": parsing never crashes, and what comes out is
// always an absolute path without a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "editor/uri_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& path : padloom::LocalPathsFromUriList(text)) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
