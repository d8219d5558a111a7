#pragma once
// One plug-in instance: everything a host creates with one create_plugin call.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_session.h"
#include "cloud/workers.h"
#include "core/clap_abi/clap.h"
#include "core/param_registry.h"
#include "core/plugin_state.h"
#include "core/sound_total.h"
#include "engine/audio_buffer.h"
#include "engine/fx_settings.h"
#include "engine/kit.h"
#include "engine/render_scratch.h"
#include "engine/sampler_engine.h"
#include "plugin/plugin_editor_port.h"
#include "plugin/render_jobs.h"

namespace padloom {

class EditorWindow;

// The module's one descriptor: what the host and the editor show of the product.
const clap_plugin_descriptor& PluginDescriptor();

enum class ParamEventKind : uint8_t { GestureBegin = 0, Value = 1, GestureEnd = 2 };

// One editor parameter change or gesture waiting for the host. A Value carries no value: the
// drain sends the parameter's value at drain time.
struct ParamEvent {
  ParamEventKind kind = ParamEventKind::Value;
  uint32_t param_id = 0;
};

inline constexpr uint32_t kParamEventRingSize = 1024;

// The editor gesture ends of one drain, counted per parameter id: a drain holds at most a ring's
// worth of entries, so a count never overflows.
struct GestureEnds {
  std::array<uint16_t, kParamIdCount> count{};
};
static_assert(kParamEventRingSize <= UINT16_MAX, "one drain's gesture ends of a parameter must fit its count");

// The steady clock's time in nanoseconds (read without a system call on Linux).
int64_t SteadyClockNs();

// The value a parameter may hold: 0 for an unknown id, the default for a value that is not
// finite, else clamped to the range and, when stepped, rounded. Any thread.
double ClampParam(uint32_t id, double v);

// The host reaches the instance through its CLAP record; the editor reads and changes it only through
// `editor_port`, on the main thread. The fields are the plug-in's own, grouped by the threads that touch
// them: the audio thread touches only the engine's audio side and the atomics shared with it.
class PadloomPlugin {
 public:
  explicit PadloomPlugin(const clap_host* host);
  ~PadloomPlugin();
  PadloomPlugin(const PadloomPlugin&) = delete;
  PadloomPlugin& operator=(const PadloomPlugin&) = delete;

  // CLAP lifecycle, reached through the callbacks in `clap`.
  bool Init();
  // False for a sample rate outside 1 kHz to 1.536 MHz, a maximum block of 0 or a failed allocation.
  bool Activate(double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void Deactivate();
  bool StartProcessing();
  void StopProcessing();
  void Reset();
  void OnMainThread();
  // Host timers: the pump's own, else the editor's.
  void OnTimer(clap_id timer_id);

  // Asks for the pump: raises pump_wanted and wakes the host's main thread (on_main_thread
  // follows, or the pump timer's next tick in a host that never answers). Any thread.
  void NotifyHost();

  // Editor size in pixels: the size the host set, else the default for the scale; and the nearest
  // size the editor accepts.
  bool EditorSize(uint32_t& width, uint32_t& height) const;
  bool AdjustEditorSize(uint32_t& width, uint32_t& height) const;
  // The host's gui, main thread: the editor window exists from CreateEditor until DestroyEditor.
  bool CreateEditor();
  void DestroyEditor();
  void SetEditorScale(double scale);
  void SetEditorSize(uint32_t width, uint32_t height);
  bool AttachEditor(const clap_window* window);
  bool ShowEditor(bool visible);
  void OnEditorFd(int fd, uint32_t flags);
  // What the host program says of itself in the editor's footer (null clears it), main thread.
  void SetHostNotice(const char* utf8);

  // The session, created on first use. Main thread.
  CloudSession& Cloud();

  // Rebuild and loop renders, main thread: hands the kit, its sounds and the preview to the audio
  // thread as a new snapshot and asks for the renders tempo-synced pads need.
  void Rebuild();
  // Slices of the newest Slice render of the sound, 0 when none.
  int32_t SliceCount(const std::string& sound_id) const;
  AudioBufferPtr GetSoundBuffer(const std::string& sound_id) const;

  // The pump, main thread: applies the given deliveries and everything the render worker finished,
  // rebuilds when something changed, asks for missing sounds and trims the caches.
  void Pump(std::vector<CloudSession::Delivery> deliveries);

  // Kit edits, main thread. Pad indices outside 0..63 change nothing.
  void ApplyKit(Kit new_kit, const KitMeta& new_meta, std::map<std::string, SoundInfo> new_sounds);
  // Returns how many files were placed.
  int LoadFilesToPads(int first_pad, const std::vector<std::string>& paths);
  void AssignSound(int pad, const std::string& id, const SoundInfo& info);
  void EditPad(int pad, const std::function<void(Pad&)>& edit);
  void ClearPad(int pad);
  // Sounds that failed to load are asked for anew at once, whatever the failure: put on pads again, or
  // asked for by the user (a click on the pad, "Retry" in its menu).
  void RetryFailedSounds(const std::vector<std::string>& ids);
  void MoveOrCopyPad(int from, int to, bool copy);
  void SetKitTitle(const std::string& title);
  void SetKitVisibility(const std::string& visibility);
  void NewKit();
  void DeleteCurrentKit();
  void AuditionPad(int pad);
  void PreviewSound(const std::string& id, const std::string& preview_url);
  void StopPreview();
  void SelectPad(int index);
  void SetBank(int index);
  const SoundInfo* FindSoundInfo(const std::string& id) const;
  int CountLocalPads() const;

  // Saving, main thread. The kit document is what kit files hold and what every save carries. A save
  // returns false, and asks for nothing, while an earlier save's result has not come back.
  nlohmann::json BuildKitDocument() const;
  bool SaveKitToCloud(bool as_new, bool upload_local_files);
  bool SaveKitToFile();
  // The pads' local files as the upload question lists them: those offered (the client's rule takes the
  // file and it decoded to a sound on its pads here) and the others. Uploading judges the bytes it sends
  // again.
  LocalUploads LocalFilesToUpload();

  // Audio thread.
  clap_process_status Process(const clap_process* process);
  void HandleEvent(const clap_event_header* event);
  FxSettings CurrentFxSettings() const;
  // Any thread.
  double EffectiveTempo() const;
  // Main thread.
  void SetFollowHostTempo(bool follow);
  void SetTempo(double bpm);

  // Parameters, main thread. Every change and gesture is queued for the host.
  double GetParam(uint32_t id) const;
  void SetParam(uint32_t id, double v);
  void BeginParamGesture(uint32_t id);
  void EndParamGesture(uint32_t id);
  void SetParamWithGesture(uint32_t id, double v);
  void SetMasterVolume(double v, bool mark_unsaved);
  // Sends the queued parameter events to out (null drops them). The ring's one consumer: the
  // audio thread, or the thread the host flushes on while inactive. Returns the editor gesture ends
  // of this drain, for EndEditorGestures once the host's own events of the block are applied.
  GestureEnds FlushParamEvents(const clap_output_events* out);
  // Consumer side: every drained gesture end closes one gesture; a parameter without open gestures
  // takes the host's values again.
  void EndEditorGestures(const GestureEnds& ended);

  // The state the host stores, main thread. Save fails only for a state too large to load again;
  // a refused load changes nothing.
  bool SaveStateText(std::string& out);
  bool LoadState(const clap_istream* stream);
  bool LoadStateText(const std::string& text);

  // What the host holds; its plugin_data points back at this object.
  clap_plugin clap;

 private:
  friend class PluginEditorPort;     // serves the editor the main-thread state and the engine's meters
  friend struct PadloomPluginProbe;  // tests look inside

  // Pumps the session's deliveries; on_main_thread, the pump timer and the editor's frames run it.
  // A call made while a pump runs is left to the next one.
  void RunPump();
  void RequestMissingSounds();
  void TrimCaches();
  // Registers the pump timer again while it runs. Qtractor stops its one timer for all plug-ins when an
  // editor closes and starts it again only at a registration: after the editor goes, this keeps the
  // pump running there; a host whose timers keep running sees its timer replaced by an equal one.
  void RenewPumpTimer();
  // The body of a render batch, on the render worker.
  void RunRenderJobs(const std::vector<RenderJob>& batch);
  // On the render worker, when no batch is waiting: the work memory and the let-go renders go back.
  void ReleaseRenderMemory();
  // Hands a render that the cache let go to the next render batch, which fills its memory again.
  void LetRenderGo(AudioBufferPtr render);
  // ApplyKit without telling the host: a state load is the host's own doing, so it marks nothing
  // dirty and the host learns the values through one rescan.
  void InstallKit(Kit new_kit, const KitMeta& new_meta, std::map<std::string, SoundInfo> new_sounds);
  void StartPumpTimer();
  void StopPumpTimer();
  // False when the ring was full and the entry dropped.
  bool QueueParamEvent(ParamEventKind kind, uint32_t id);
  void ReleaseEditorGestures(uint32_t id, uint32_t ends);
  void RequestParamFlush() const;
  void MarkDirty() const;
  // unsaved, a new kit revision and the host's mark_dirty: what every edit of the kit marks.
  void MarkEdited();
  void CancelWaitingRenderBatch();
  void PostRenderBatch(std::vector<RenderJob> batch);
  bool TakeSoundDelivery(CloudSession::Delivery& delivery);
  // The samples of the decoded sounds the pads hold, each buffer once, leaving out the pads of `id`.
  uint64_t KeptSoundSamples(const std::string& id) const;
  bool TakePreviewDelivery(CloudSession::Delivery& delivery);
  void OpenDeliveredKit(const CloudSession::Delivery& delivery);
  // The state as saved now, with the kit, its identity and its sounds as given (sounds of the pads
  // are taken from `new_sounds`, else from what is known).
  StateDocument StateWith(const Kit& state_kit, const KitMeta& state_meta,
                          const std::map<std::string, SoundInfo>& new_sounds, const std::string& state_kit_file) const;
  bool TakeSavedKit(const CloudSession::Delivery& delivery);
  bool StartSave(CloudSession::SaveRequest request);
  bool TakeRenderResults();
  void TakeTransportTempo(const clap_event_transport* transport);

  // ---- The host ----
  const clap_host* host;
  const clap_host_params* host_params = nullptr;
  const clap_host_state* host_state = nullptr;
  const clap_host_timer_support* host_timer = nullptr;  // asked for when the timer first starts

  // ---- Shared with the audio thread ----
  // Its main-thread side is the main thread's; declared first, it goes last.
  SamplerEngine engine;
  // Indexed by parameter id; ids without a parameter stay 0.
  std::array<std::atomic<double>, kParamIdCount> params;
  std::atomic<bool> follow_host_tempo{true};
  std::atomic<double> tempo{0.0};
  std::atomic<double> host_tempo{0.0};
  std::atomic<double> host_tempo_reported{0.0};
  // The clock each audio block is stamped with, in nanoseconds: the steady clock that the editor's taps
  // are timed by. A test plays its blocks on a clock that moves with the audio instead.
  int64_t (*block_clock_ns)() = SteadyClockNs;
  // Single producer (main thread), single consumer (see FlushParamEvents). A slot is written
  // before the write counter that covers it is published; counters only grow and wrap.
  std::array<ParamEvent, kParamEventRingSize> param_events{};
  std::atomic<uint32_t> param_events_write{0};
  std::atomic<uint32_t> param_events_read{0};
  // Editor gestures per parameter, from their begin (main thread) until their end has been drained
  // to the host (consumer): meanwhile the host's values of the parameter are not applied, so a knob
  // the user holds ends where the user left it even while the host plays automation.
  std::array<std::atomic<uint32_t>, kParamIdCount> editor_gestures{};

  // ---- Main thread: the editor ----
  // What the editor reads and asks through; it outlives the editor window.
  PluginEditorPort editor_port{*this};
  std::unique_ptr<EditorWindow> editor;  // exists while the host's gui does
  double gui_scale = 1.0;
  uint32_t gui_width = 0;
  uint32_t gui_height = 0;

  // ---- Main thread: the kit, its identity and what the editor shows of it ----
  Kit kit;
  KitMeta meta;
  std::map<std::string, SoundInfo> sounds;
  bool unsaved = false;
  int32_t bank = 0;
  int32_t selected = 0;
  std::string status;
  // What the host program says of itself in the editor's footer while it holds (the standalone: no audio
  // device, which copy it is and where its work is kept); empty in other hosts.
  std::string host_notice;
  std::string kit_file;
  // A save was handed to the session and its KitSaved delivery has not been taken yet.
  bool saving = false;
  // Raised by every edit and by ApplyKit; a save request carries it and its KitSaved delivery brings
  // it back. kit_base_revision is the revision at which the current kit was applied.
  uint64_t kit_revision = 0;
  uint64_t kit_base_revision = 0;

  // ---- Main thread: the session ----
  // What the decoded sounds of the pads, and those decoding for them, may hold together; the session
  // decodes within it, so it outlives the session.
  SoundTotal sound_total;
  std::unique_ptr<CloudSession> cloud;

  // ---- Main thread: the caches and the preview ----
  std::map<std::string, AudioBufferPtr> buffers;
  std::map<std::string, AudioBufferPtr> rendered;
  std::map<std::string, int32_t> slice_counts;
  std::vector<std::string> rendered_order;  // least recently used first
  AudioBufferPtr preview_buffer;
  int32_t preview_serial = 0;
  std::string preview_id;
  double rebuild_tempo = 0.0;

  // ---- The pump ----
  // While active, and from the first sound the session was asked for, a timer runs the pump when
  // pump_wanted is raised or a sound's retry is due, so a host whose request_callback never leads to
  // on_main_thread still gets sounds and renders in, and a host that never activates still gets its
  // sounds after an outage.
  clap_id pump_timer = CLAP_INVALID_ID;
  std::atomic<bool> pump_wanted{false};  // raised from any thread
  bool pumping = false;

  // ---- The loop renders, shared with the render worker ----
  std::mutex render_mutex;
  std::vector<RenderResult> render_results;    // guarded by render_mutex
  std::vector<AudioBufferPtr> renders_let_go;  // guarded by render_mutex
  // Render batches posted; a batch that finds none posted after it leaves the worker idle.
  std::atomic<uint64_t> render_batches_posted{0};
  std::set<std::string> render_pending;  // main thread
  LatestWorker render_worker;
  // Work memory of the loop renders, touched by the render worker only and kept from batch to batch,
  // so that renders after the first find it sized and touched. Never allocated by an instance that
  // renders nothing.
  RenderScratch render_scratch;
  // The batch posted last, while it may still be waiting: a later rebuild cancels it unless it
  // has started, and its keys then stop being pending. Main thread.
  std::shared_ptr<RenderBatchClaim> render_waiting;
  std::vector<std::string> render_waiting_keys;
};

// The file's name without its folder and its last extension: the title of a local sound.
std::string FileStem(std::string_view path);

}  // namespace padloom
