#include "plugin/plugin.h"

#include <algorithm>
#include <memory>
#include <new>

#include "editor/editor_window.h"
#include "engine/fx_mapping.h"
#include "plugin/plugin_clap.h"

namespace padloom {
namespace {

// No audio device runs outside this range; a rate beyond it (or NaN) would size the delay lines absurdly.
constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 1536000.0;
// The engine's buses hold at most this many frames; Process renders longer host blocks in pieces.
constexpr uint32_t kMaxPreparedFrames = 8192;

}  // namespace

PadloomPlugin::PadloomPlugin(const clap_host* host_record)
    : clap(MakeClapPlugin(this)), host(host_record), kit(DefaultKit()) {
  for (auto& value : params) value.store(0.0, std::memory_order_relaxed);
  for (const ParamInfo& info : ParamRegistry()) params[info.id].store(info.default_value, std::memory_order_relaxed);
  // A fresh instance starts every slot with the Distort knob settings, so choosing Distort sounds
  // right at once; the registry still reports its plain defaults to the host.
  const auto& distort = FxKnobTable(static_cast<int>(FxType::Distort));
  for (int slot = 0; slot < kFxSlotCount; ++slot) {
    for (int knob = 0; knob < kFxKnobCount; ++knob) {
      params[FxKnobParamId(slot, knob)].store(static_cast<double>(distort[static_cast<size_t>(knob)].default_value),
                                              std::memory_order_relaxed);
    }
  }
  tempo.exchange(kit.bpm);
}

PadloomPlugin::~PadloomPlugin() {
  // A host that destroys an active instance still gets its timer back.
  StopPumpTimer();
  // The editor window goes first: it still reaches the host and the plug-in while it closes.
  editor.reset();
  // A render batch that already runs finishes before the members it uses go; then the session
  // stops its workers while everything its tasks report to still exists.
  render_worker.Stop();
  cloud.reset();
}

CloudSession& PadloomPlugin::Cloud() {
  if (cloud == nullptr) {
    cloud = std::make_unique<CloudSession>([this] { NotifyHost(); }, &sound_total);
    RequestMissingSounds();
  }
  return *cloud;
}

bool PadloomPlugin::Init() {
  if (host != nullptr && host->get_extension != nullptr) {
    host_params = static_cast<const clap_host_params*>(host->get_extension(host, CLAP_EXT_PARAMS));
    host_state = static_cast<const clap_host_state*>(host->get_extension(host, CLAP_EXT_STATE));
  }
  Rebuild();
  return true;
}

bool PadloomPlugin::Activate(double sample_rate, uint32_t, uint32_t max_frames) {
  if (!(sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate) || max_frames == 0) return false;
  try {
    engine.Prepare(sample_rate, std::min(max_frames, kMaxPreparedFrames));
  } catch (const std::bad_alloc&) {
    // The engine stays unprepared: Process refuses every block until an activate succeeds.
    return false;
  }
  StartPumpTimer();
  return true;
}

void PadloomPlugin::Deactivate() {
  // The session's retries and the probe of a service that was down need the timer while inactive too.
  if (cloud == nullptr) StopPumpTimer();
}

bool PadloomPlugin::StartProcessing() { return true; }

void PadloomPlugin::StopProcessing() {}

void PadloomPlugin::Reset() {
  engine.ReleaseAllVoices();
  engine.ResetEffects();
}

void PadloomPlugin::NotifyHost() {
  // Raised after the caller's results are in place, so the pump that clears it finds them.
  pump_wanted.store(true, std::memory_order_release);
  if (host != nullptr && host->request_callback != nullptr) host->request_callback(host);
}

void PadloomPlugin::MarkDirty() const {
  if (host_state != nullptr && host_state->mark_dirty != nullptr) host_state->mark_dirty(host);
}

}  // namespace padloom
