#pragma once
// One plug-in instance: everything a host creates with one create_plugin call.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/workers.h"
#include "core/clap/clap.h"
#include "core/param_registry.h"
#include "engine/audio_buffer.h"
#include "engine/fx_settings.h"
#include "engine/kit.h"
#include "engine/sampler_engine.h"

namespace padloom {

class EditorWindow;

enum class ParamEventKind : uint8_t { GestureBegin = 0, Value = 1, GestureEnd = 2 };

// One editor parameter change or gesture waiting for the host. A Value carries no value: the
// drain sends the parameter's value at drain time.
struct ParamEvent {
  ParamEventKind kind = ParamEventKind::Value;
  uint32_t param_id = 0;
};

inline constexpr uint32_t kParamEventRingSize = 1024;

// The value a parameter may hold: 0 for an unknown id, the default for a value that is not
// finite, else clamped to the range and, when stepped, rounded. Any thread.
double ClampParam(uint32_t id, double v);

// Fields are public: the editor reads them directly on the main thread. The audio thread touches
// only the engine's audio side and the atomics.
class PadloomPlugin {
 public:
  explicit PadloomPlugin(const clap_host* host);
  ~PadloomPlugin();
  PadloomPlugin(const PadloomPlugin&) = delete;
  PadloomPlugin& operator=(const PadloomPlugin&) = delete;

  // CLAP lifecycle, reached through the callbacks in `clap`.
  bool Init();
  bool Activate(double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void Deactivate();
  bool StartProcessing();
  void StopProcessing();
  void Reset();
  void OnMainThread();

  // Wakes the host's main thread (on_main_thread follows). Any thread.
  void NotifyHost() const;

  // Editor size in pixels: the size the host set, else the default for the scale; and the nearest
  // size the editor accepts.
  bool EditorSize(uint32_t& width, uint32_t& height) const;
  bool AdjustEditorSize(uint32_t& width, uint32_t& height) const;

  // Hands the kit, its sounds and the preview to the audio thread as a new snapshot. Main thread.
  void Rebuild();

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
  // audio thread, or the thread the host flushes on while inactive.
  void FlushParamEvents(const clap_output_events* out);

  clap_plugin clap;
  const clap_host* host;
  const clap_host_params* host_params = nullptr;
  const clap_host_state* host_state = nullptr;
  std::unique_ptr<EditorWindow> editor;  // exists while the host's gui does
  SamplerEngine engine;
  double gui_scale = 1.0;
  uint32_t gui_width = 0;
  uint32_t gui_height = 0;
  Kit kit;
  KitMeta meta;
  std::map<std::string, SoundInfo> sounds;
  bool unsaved = false;
  int32_t bank = 0;
  int32_t selected = 0;
  std::string status;
  std::string kit_file;
  std::map<std::string, AudioBufferPtr> buffers;
  std::map<std::string, AudioBufferPtr> rendered;
  std::map<std::string, int32_t> slice_counts;
  std::vector<std::string> rendered_order;  // least recently used first
  AudioBufferPtr preview_buffer;
  int32_t preview_serial = 0;
  std::string preview_id;
  double rebuild_tempo = 0.0;
  std::set<std::string> render_pending;
  LatestWorker render_worker;
  // Indexed by parameter id; ids without a parameter stay 0.
  std::array<std::atomic<double>, kParamIdCount> params;
  std::atomic<bool> follow_host_tempo{true};
  std::atomic<double> tempo{0.0};
  std::atomic<double> host_tempo{0.0};
  std::atomic<double> host_tempo_reported{0.0};
  // Single producer (main thread), single consumer (see FlushParamEvents). A slot is written
  // before the write counter that covers it is published; counters only grow and wrap.
  std::array<ParamEvent, kParamEventRingSize> param_events{};
  std::atomic<uint32_t> param_events_write{0};
  std::atomic<uint32_t> param_events_read{0};

 private:
  void QueueParamEvent(ParamEventKind kind, uint32_t id);
  void RequestParamFlush() const;
  void MarkDirty() const;
  void TakeTransportTempo(const clap_event_transport* transport);
};

}  // namespace padloom
