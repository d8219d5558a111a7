#pragma once
// A system library that the client loads when a service call first needs it rather than with the
// module: a host that scans the plug-in, or an instance that never reaches the service, maps none of
// the network and keyring stacks.

namespace kelvara {

class SystemLibrary {
 public:
  // Loads the library by its runtime name and keeps it loaded for the life of the process: its own
  // threads (a name lookup, the keyring's bus) may still be running when its last user lets it go.
  // Not loaded when the library is not installed or does not load.
  explicit SystemLibrary(const char* soname);
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // Sets `function` to the symbol `name` of the library or of the libraries it brings; one that is
  // not there leaves it null and the library counts as not loaded.
  template <typename Function>
  void Find(Function*& function, const char* name) {
    function = reinterpret_cast<Function*>(Symbol(name));
  }

  // The library and every symbol looked up so far are there.
  bool loaded() const { return handle_ != nullptr && complete_; }

 private:
  void* Symbol(const char* name);

  void* handle_ = nullptr;
  bool complete_ = true;
};

}  // namespace kelvara
