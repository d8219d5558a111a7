#include <dlfcn.h>

#include "client/system_library.h"

namespace kelvara {

// Never closed: RTLD_NODELETE keeps the code in place for threads the library left running.
SystemLibrary::SystemLibrary(const char* soname) : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}

void* SystemLibrary::Symbol(const char* name) {
  void* symbol = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
  if (symbol == nullptr) complete_ = false;
  return symbol;
}

}  // namespace kelvara
