// Built into the module only under ThreadSanitizer. Dear ImGui's GL loader registers its clean-up with
// atexit, which the C library ties to the module that calls it, to run when a host unloads it. Linked
// against ThreadSanitizer, the call would reach the sanitizer's own atexit instead, which keeps it for
// process exit, after the module is gone. This is the C library's own form, taking that call first.

extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

int atexit(void (*function)()) {
  return __cxa_atexit(reinterpret_cast<void (*)(void*)>(function), nullptr, &__dso_handle);
}
}
