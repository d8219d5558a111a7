#pragma once
// One plug-in instance: everything a host creates with one create_plugin call.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/workers.h"
#include "core/clap/clap.h"
#include "core/param_registry.h"
#include "engine/audio_buffer.h"
#include "engine/kit.h"

namespace padloom {

// Fields are public: the editor reads them directly on the main thread. The audio thread touches
// only the atomics.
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
  clap_process_status Process(const clap_process* process);
  void OnMainThread();

  // Wakes the host's main thread (on_main_thread follows). Any thread.
  void NotifyHost() const;

  clap_plugin clap;
  const clap_host* host;
  const clap_host_params* host_params = nullptr;
  const clap_host_state* host_state = nullptr;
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
};

}  // namespace padloom
