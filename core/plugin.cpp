#include "core/plugin.h"

#include <algorithm>

#include "core/plugin_clap.h"
#include "engine/fx_mapping.h"

namespace padloom {
namespace {

constexpr int kEffectSlots = 5;  // the four banks and the master

}  // namespace

PadloomPlugin::PadloomPlugin(const clap_host* host_record)
    : clap(MakeClapPlugin(this)), host(host_record), kit(DefaultKit()) {
  for (auto& value : params) value.store(0.0, std::memory_order_relaxed);
  for (const ParamInfo& info : ParamRegistry()) params[info.id].store(info.default_value, std::memory_order_relaxed);
  // A fresh instance starts every slot with the Distort knob settings, so choosing Distort sounds
  // right at once; the registry still reports its plain defaults to the host.
  const auto& distort = FxKnobTable(static_cast<int>(FxType::Distort));
  for (int slot = 0; slot < kEffectSlots; ++slot) {
    for (int knob = 0; knob < 4; ++knob) {
      params[FxKnobParamId(slot, knob)].store(distort[static_cast<size_t>(knob)].default_value,
                                              std::memory_order_relaxed);
    }
  }
  tempo.exchange(kit.bpm);
}

PadloomPlugin::~PadloomPlugin() {
  // A render batch that already runs finishes before the members it uses go.
  render_worker.Stop();
}

bool PadloomPlugin::Init() {
  if (host != nullptr && host->get_extension != nullptr) {
    host_params = static_cast<const clap_host_params*>(host->get_extension(host, CLAP_EXT_PARAMS));
    host_state = static_cast<const clap_host_state*>(host->get_extension(host, CLAP_EXT_STATE));
  }
  return true;
}

bool PadloomPlugin::Activate(double, uint32_t, uint32_t) { return true; }

void PadloomPlugin::Deactivate() {}

bool PadloomPlugin::StartProcessing() { return true; }

void PadloomPlugin::StopProcessing() {}

void PadloomPlugin::Reset() {}

clap_process_status PadloomPlugin::Process(const clap_process* process) {
  if (process == nullptr || process->audio_outputs_count == 0 || process->audio_outputs == nullptr) {
    return CLAP_PROCESS_ERROR;
  }
  const clap_audio_buffer& out = process->audio_outputs[0];
  if (out.channel_count < 2 || out.data32 == nullptr || out.data32[0] == nullptr || out.data32[1] == nullptr) {
    return CLAP_PROCESS_ERROR;
  }
  std::fill_n(out.data32[0], process->frames_count, 0.0f);
  std::fill_n(out.data32[1], process->frames_count, 0.0f);
  return CLAP_PROCESS_CONTINUE;
}

void PadloomPlugin::OnMainThread() {}

void PadloomPlugin::NotifyHost() const {
  if (host != nullptr && host->request_callback != nullptr) host->request_callback(host);
}

}  // namespace padloom
