#pragma once
// A CLAP host for tests: loads a .clap with dlopen exactly as a host does, offers a fake clap_host
// whose extensions can each be present or absent, and records every call the plug-in makes to it.
// Recording never allocates, so calls from code under the allocation guard are fine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clap_abi/clap.h"

namespace padloom::test {

// The built module, as the build passes it to tests.
std::string BuiltClapPath();

// One call the plug-in made to the host.
struct HostCall {
  std::string name;  // "get_extension", "request_callback", "params.rescan", ...
  std::string text;  // the extension id of get_extension, else empty
  uint64_t value = 0;  // flags, ids or sizes the call carried
  bool on_main_thread = false;
};

class FakeHost {
 public:
  // The host reports `version`; every built-in host extension is offered until withheld.
  explicit FakeHost(clap_version_t version = CLAP_VERSION);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const clap_host* clap() const { return &host_; }

  // Host extensions: the built-in ones are clap.params, clap.state, clap.log, clap.thread-check,
  // clap.audio-ports, clap.note-ports, clap.gui, clap.timer-support and clap.posix-fd-support.
  // SetExtension adds or replaces a table of the test's own (null withholds it).
  void Withhold(std::string_view id);
  void WithholdAll();
  void SetExtension(std::string_view id, const void* table);
  bool Offers(std::string_view id) const;

  // Every call so far, in order; Count and ExtensionRequests are views of it.
  std::vector<HostCall> Calls() const;
  size_t Count(std::string_view name) const;
  std::vector<std::string> ExtensionRequests() const;
  void ClearCalls();

  // Appends a call to the log; host tables of tests use it too. Never allocates.
  void Record(const char* name, uint64_t value = 0, const char* text = nullptr) const;

  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

  // The FakeHost behind a clap_host record made by it.
  static FakeHost& From(const clap_host* host);

 private:
  struct Extension {
    char id[64];
    const void* table;
  };
  struct Entry {
    const char* name = nullptr;
    char text[64] = {};
    uint64_t value = 0;
    std::thread::id thread;
  };
  static constexpr size_t kMaxExtensions = 32;
  static constexpr size_t kMaxCalls = 8192;

  static const void* GetExtension(const clap_host* host, const char* id);
  static void RequestRestart(const clap_host* host);
  static void RequestProcess(const clap_host* host);
  static void RequestCallback(const clap_host* host);

  clap_host host_;
  std::thread::id main_thread_;
  Extension extensions_[kMaxExtensions] = {};
  size_t extension_count_ = 0;
  // Plug-in threads record while the test reads and clears; a slot is never written twice at once.
  mutable std::mutex calls_mutex_;
  mutable size_t call_count_ = 0;
  mutable std::unique_ptr<Entry[]> calls_;
};

// A loaded module: dlopen, clap_entry, entry init with the file's path; deinit and dlclose when
// destroyed.
class ClapModule {
 public:
  // Null with a reason in *error when the file cannot be loaded or initialised.
  static std::unique_ptr<ClapModule> Load(const std::string& path, std::string* error);
  ~ClapModule();
  ClapModule(const ClapModule&) = delete;
  ClapModule& operator=(const ClapModule&) = delete;

  const clap_plugin_entry& entry() const { return *entry_; }
  const void* GetFactory(const char* id) const { return entry_->get_factory(id); }
  const clap_plugin_factory* factory() const;

 private:
  ClapModule(void* handle, const clap_plugin_entry* entry) : handle_(handle), entry_(entry) {}
  void* handle_;
  const clap_plugin_entry* entry_;
};

// One plug-in instance driven through its lifecycle. Destruction stops processing and
// deactivates as needed, then destroys the instance, as a host must.
class PluginInstance {
 public:
  // Null when create_plugin returned null.
  static std::unique_ptr<PluginInstance> Create(const ClapModule& module, const FakeHost& host,
                                                const char* id = "kelvara.padloom");
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  const clap_plugin* plugin() const { return plugin_; }
  bool Init();
  bool Activate(double sample_rate = 48000.0, uint32_t min_frames = 1, uint32_t max_frames = 1024);
  bool StartProcessing();
  clap_process_status Process(const clap_process& process);
  void StopProcessing();
  void Deactivate();

  template <typename T>
  const T* Extension(const char* id) const {
    return static_cast<const T*>(plugin_->get_extension(plugin_, id));
  }

 private:
  explicit PluginInstance(const clap_plugin* plugin) : plugin_(plugin) {}
  const clap_plugin* plugin_;
  bool active_ = false;
  bool processing_ = false;
};

}  // namespace padloom::test
