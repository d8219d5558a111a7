/*
 * Fake CLAP host whose clap_host record points back at its FakeHost through host_data, so every
 * static callback and extension function finds its owner with From and appends a named entry to a
 * fixed-size call log. Extensions live in a small id-to-table array that tests fill, replace or
 * null out, and GetExtension logs each request and answers from it. ClapModule opens a built .clap
 * and pairs its entry's init with deinit. PluginInstance creates one plug-in from the module's
 * factory and tracks activation and processing, so its destructor can undo them in order before
 * destroy.
 */
#include "tests/support/clap_test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace padloom::test {

std::string BuiltClapPath() {
  // The environment variable overrides the path compiled in as PADLOOM_CLAP_FILE, so the tests can
  // be pointed at another build.
  if (const char* path = std::getenv("PADLOOM_CLAP_FILE")) return path;
  return PADLOOM_CLAP_FILE;
}

namespace {

// Copies at most capacity-1 chars and always terminates the result. A null id becomes an empty
// string, which is how calls without text are stored.
void CopyId(char* out, size_t capacity, const char* id) {
  std::strncpy(out, id == nullptr ? "" : id, capacity - 1);
  out[capacity - 1] = '\0';
}

const FakeHost& Host(const clap_host* host) { return FakeHost::From(host); }

// ---- built-in host extension tables: each call is recorded ----

void ParamsRescan(const clap_host* h, uint32_t flags) { Host(h).Record("params.rescan", flags); }
void ParamsClear(const clap_host* h, clap_id id, uint32_t flags) {
  // The parameter id goes in the high 32 bits and the flags in the low 32: id 5 with flags 2
  // records 0x500000002.
  Host(h).Record("params.clear", (uint64_t{id} << 32) | flags);
}
void ParamsRequestFlush(const clap_host* h) { Host(h).Record("params.request_flush"); }
constexpr clap_host_params kParams = {ParamsRescan, ParamsClear, ParamsRequestFlush};

void StateMarkDirty(const clap_host* h) { Host(h).Record("state.mark_dirty"); }
constexpr clap_host_state kState = {StateMarkDirty};

void Log(const clap_host* h, int32_t severity, const char* msg) {
  Host(h).Record("log", static_cast<uint64_t>(severity), msg);
}
constexpr clap_host_log kLog = {Log};

bool IsMainThread(const clap_host* h) {
  Host(h).Record("thread_check.is_main_thread");
  // Both thread checks compare the calling thread with the one that constructed the FakeHost, so
  // any other thread is reported as the audio thread.
  return Host(h).OnMainThread();
}
bool IsAudioThread(const clap_host* h) {
  Host(h).Record("thread_check.is_audio_thread");
  return !Host(h).OnMainThread();
}
constexpr clap_host_thread_check kThreadCheck = {IsMainThread, IsAudioThread};

bool AudioPortsRescanSupported(const clap_host* h, uint32_t flag) {
  Host(h).Record("audio_ports.is_rescan_flag_supported", flag);
  return true;
}
void AudioPortsRescan(const clap_host* h, uint32_t flags) { Host(h).Record("audio_ports.rescan", flags); }
constexpr clap_host_audio_ports kAudioPorts = {AudioPortsRescanSupported, AudioPortsRescan};

uint32_t NoteDialects(const clap_host* h) {
  Host(h).Record("note_ports.supported_dialects");
  return CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
}
void NotePortsRescan(const clap_host* h, uint32_t flags) { Host(h).Record("note_ports.rescan", flags); }
constexpr clap_host_note_ports kNotePorts = {NoteDialects, NotePortsRescan};

void GuiResizeHintsChanged(const clap_host* h) { Host(h).Record("gui.resize_hints_changed"); }
bool GuiRequestResize(const clap_host* h, uint32_t width, uint32_t height) {
  Host(h).Record("gui.request_resize", (uint64_t{width} << 32) | height);
  return true;
}
bool GuiRequestShow(const clap_host* h) {
  Host(h).Record("gui.request_show");
  return true;
}
bool GuiRequestHide(const clap_host* h) {
  Host(h).Record("gui.request_hide");
  return true;
}
void GuiClosed(const clap_host* h, bool was_destroyed) { Host(h).Record("gui.closed", was_destroyed ? 1 : 0); }
constexpr clap_host_gui kGui = {GuiResizeHintsChanged, GuiRequestResize, GuiRequestShow, GuiRequestHide, GuiClosed};

// Shared by every FakeHost in the process, so timer ids do not repeat across hosts. Ids start at 1
// and each registration takes the next.
std::atomic<clap_id> next_timer_id{1};
bool RegisterTimer(const clap_host* h, uint32_t period_ms, clap_id* timer_id) {
  Host(h).Record("timer.register", period_ms);
  if (timer_id != nullptr) *timer_id = next_timer_id++;
  return true;
}
bool UnregisterTimer(const clap_host* h, clap_id timer_id) {
  Host(h).Record("timer.unregister", timer_id);
  return true;
}
constexpr clap_host_timer_support kTimer = {RegisterTimer, UnregisterTimer};

bool RegisterFd(const clap_host* h, int fd, uint32_t flags) {
  Host(h).Record("fd.register", (static_cast<uint64_t>(fd) << 32) | flags);
  return true;
}
bool ModifyFd(const clap_host* h, int fd, uint32_t flags) {
  Host(h).Record("fd.modify", (static_cast<uint64_t>(fd) << 32) | flags);
  return true;
}
bool UnregisterFd(const clap_host* h, int fd) {
  Host(h).Record("fd.unregister", static_cast<uint64_t>(fd));
  return true;
}
constexpr clap_host_posix_fd_support kFd = {RegisterFd, ModifyFd, UnregisterFd};

}  // namespace

// ---- FakeHost ----

FakeHost::FakeHost(clap_version_t version)
    : host_{version, this, "Padloom Test Host", "Kelvara", "", "1.0.0",
            GetExtension, RequestRestart, RequestProcess, RequestCallback},
      main_thread_(std::this_thread::get_id()),
      calls_(new Entry[kMaxCalls]) {
  // The built-in tables are added in this order. A later SetExtension or Withhold on one of these
  // ids changes its slot in place instead of adding a new one.
  SetExtension(CLAP_EXT_PARAMS, &kParams);
  SetExtension(CLAP_EXT_STATE, &kState);
  SetExtension(CLAP_EXT_LOG, &kLog);
  SetExtension(CLAP_EXT_THREAD_CHECK, &kThreadCheck);
  SetExtension(CLAP_EXT_AUDIO_PORTS, &kAudioPorts);
  SetExtension(CLAP_EXT_NOTE_PORTS, &kNotePorts);
  SetExtension(CLAP_EXT_GUI, &kGui);
  SetExtension(CLAP_EXT_TIMER_SUPPORT, &kTimer);
  SetExtension(CLAP_EXT_POSIX_FD_SUPPORT, &kFd);
}

FakeHost& FakeHost::From(const clap_host* host) { return *static_cast<FakeHost*>(host->host_data); }

// The id's slot stays, with a null table, so GetExtension answers null and Offers false. An id not
// seen before is added as a null entry.
void FakeHost::Withhold(std::string_view id) { SetExtension(id, nullptr); }

void FakeHost::WithholdAll() {
  // Clears every table but keeps the ids, so a later SetExtension on one id brings back just that
  // one.
  for (size_t i = 0; i < extension_count_; ++i) extensions_[i].table = nullptr;
}

void FakeHost::SetExtension(std::string_view id, const void* table) {
  for (size_t i = 0; i < extension_count_; ++i) {
    if (id == extensions_[i].id) {
      extensions_[i].table = table;
      return;
    }
  }
  // Aborts rather than failing quietly when all 32 slots are used or the id has 64 or more chars
  // and would not fit with its terminator.
  if (extension_count_ == kMaxExtensions || id.size() >= sizeof(Extension::id)) std::abort();
  Extension& e = extensions_[extension_count_++];
  std::memcpy(e.id, id.data(), id.size());
  e.id[id.size()] = '\0';
  e.table = table;
}

bool FakeHost::Offers(std::string_view id) const {
  for (size_t i = 0; i < extension_count_; ++i) {
    // Ids are unique because SetExtension replaces in place, so the first match decides.
    if (id == extensions_[i].id) return extensions_[i].table != nullptr;
  }
  return false;
}

// Record is const and runs on the plug-in's threads, so the log fields are mutable and guarded by
// calls_mutex_. The slots were allocated in the constructor, so recording only copies into a fixed
// slot.
void FakeHost::Record(const char* name, uint64_t value, const char* text) const {
  const std::lock_guard lock(calls_mutex_);
  // Once kMaxCalls (8192) entries are held, further calls are dropped silently until ClearCalls
  // resets the count.
  if (call_count_ >= kMaxCalls) return;
  Entry& e = calls_[call_count_++];
  // Only the name pointer is kept, so a name must outlive the log, as string literals do.
  e.name = name;
  CopyId(e.text, sizeof e.text, text);
  e.value = value;
  e.thread = std::this_thread::get_id();
}

std::vector<HostCall> FakeHost::Calls() const {
  std::vector<HostCall> out;
  const std::lock_guard lock(calls_mutex_);
  for (size_t i = 0; i < call_count_; ++i) {
    const Entry& e = calls_[i];
    // Under the lock, each fixed entry becomes an allocating HostCall, and its recorded thread
    // becomes a main-thread flag.
    out.push_back({e.name, e.text, e.value, e.thread == main_thread_});
  }
  return out;
}

size_t FakeHost::Count(std::string_view name) const {
  size_t n = 0;
  // Goes through a full copy from Calls on every call, so it allocates and belongs on the test
  // thread, not in code under the allocation guard.
  for (const HostCall& call : Calls()) n += call.name == name ? 1 : 0;
  return n;
}

std::vector<std::string> FakeHost::ExtensionRequests() const {
  std::vector<std::string> ids;
  for (const HostCall& call : Calls()) {
    if (call.name == "get_extension") ids.push_back(call.text);
  }
  return ids;
}

void FakeHost::ClearCalls() {
  const std::lock_guard lock(calls_mutex_);
  call_count_ = 0;
}

const void* FakeHost::GetExtension(const clap_host* host, const char* id) {
  const FakeHost& self = From(host);
  // The request is logged before the null check, so a null id still appears in the log with empty
  // text.
  self.Record("get_extension", 0, id);
  if (id == nullptr) return nullptr;
  for (size_t i = 0; i < self.extension_count_; ++i) {
    // Withheld ids answer their null table, and unknown ids fall through to null as well.
    if (std::strcmp(id, self.extensions_[i].id) == 0) return self.extensions_[i].table;
  }
  return nullptr;
}

void FakeHost::RequestRestart(const clap_host* host) { From(host).Record("request_restart"); }
void FakeHost::RequestProcess(const clap_host* host) { From(host).Record("request_process"); }
void FakeHost::RequestCallback(const clap_host* host) { From(host).Record("request_callback"); }

// ---- ClapModule ----

std::unique_ptr<ClapModule> ClapModule::Load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than part-way
  // through a test.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  // Every failure after dlopen falls through to the dlclose below. Only an entry whose init
  // succeeded is wrapped, and the destructor pairs it with deinit.
  const auto* entry = static_cast<const clap_plugin_entry*>(dlsym(handle, "clap_entry"));
  if (entry == nullptr) {
    *error = "no clap_entry in " + path;
  } else if (!clap_version_is_compatible(entry->clap_version)) {
    *error = "incompatible CLAP version";
  } else if (!entry->init(path.c_str())) {
    *error = "clap_entry.init failed";
  } else {
    return std::unique_ptr<ClapModule>(new ClapModule(handle, entry));
  }
  dlclose(handle);
  return nullptr;
}

ClapModule::~ClapModule() {
  // deinit runs before dlclose because the entry's code belongs to the loaded module.
  entry_->deinit();
  dlclose(handle_);
}

const clap_plugin_factory* ClapModule::factory() const {
  // Null when the module offers no plug-in factory, and both Create and the host_info tool check
  // for that.
  return static_cast<const clap_plugin_factory*>(GetFactory(CLAP_PLUGIN_FACTORY_ID));
}

// ---- PluginInstance ----

std::unique_ptr<PluginInstance> PluginInstance::Create(const ClapModule& module, const FakeHost& host,
                                                       const char* id) {
  const clap_plugin_factory* factory = module.factory();
  if (factory == nullptr) return nullptr;
  // The plug-in is bound to this host's clap_host record, so the FakeHost must outlive the
  // instance.
  const clap_plugin* plugin = factory->create_plugin(factory, host.clap(), id);
  if (plugin == nullptr) return nullptr;
  return std::unique_ptr<PluginInstance>(new PluginInstance(plugin));
}

PluginInstance::~PluginInstance() {
  // Stop processing, deactivate, then destroy, in that order. Each of the first two steps is
  // skipped when its flag says it is not in effect.
  StopProcessing();
  Deactivate();
  plugin_->destroy(plugin_);
}

bool PluginInstance::Init() { return plugin_->init(plugin_); }

bool PluginInstance::Activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
  // The flag records only a successful activate, so a failed activate is not followed by
  // deactivate.
  active_ = plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
  return active_;
}

bool PluginInstance::StartProcessing() {
  processing_ = plugin_->start_processing(plugin_);
  return processing_;
}

// The caller's process struct and the buffers and events it points to must stay valid for the
// call.
clap_process_status PluginInstance::Process(const clap_process& process) {
  return plugin_->process(plugin_, &process);
}

void PluginInstance::StopProcessing() {
  if (!processing_) return;
  plugin_->stop_processing(plugin_);
  processing_ = false;
}

void PluginInstance::Deactivate() {
  if (!active_) return;
  plugin_->deactivate(plugin_);
  active_ = false;
}

}  // namespace padloom::test
