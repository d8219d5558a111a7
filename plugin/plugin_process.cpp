// The audio-thread side of the plug-in: process calls, host events, effect settings and tempo.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "plugin/plugin.h"

namespace padloom {
namespace {

constexpr double kMinTempo = 20.0;
constexpr double kMaxTempo = 300.0;
// Tempo moves smaller than this neither wake the main thread nor rebuild.
constexpr double kTempoEpsilon = 0.005;

// Rounding of parameter values for integer settings: through float, plus a half, truncated.
int32_t RoundParam(double v) { return static_cast<int32_t>(static_cast<float>(v) + 0.5f); }

int ClapVelocityToMidi(double velocity) {
  double v = velocity * 127.0;
  if (!(v >= 1.0)) v = 1.0;  // also a velocity that is not a number
  if (v > 127.0) v = 127.0;
  return static_cast<int>(std::lround(v));
}

template <typename T>
const T* EventAs(const clap_event_header* event) {
  return event->size >= sizeof(T) ? reinterpret_cast<const T*>(event) : nullptr;
}

}  // namespace

int64_t SteadyClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

clap_process_status PadloomPlugin::Process(const clap_process* process) {
  if (process == nullptr) return CLAP_PROCESS_ERROR;
  // Editor changes reach the host even when this block is refused. A gesture that ends here still
  // holds off the host's values of this block, which the host made before it saw the end.
  const GestureEnds ended_gestures = FlushParamEvents(process->out_events);
  const auto refuse = [&] {
    EndEditorGestures(ended_gestures);
    return CLAP_PROCESS_ERROR;
  };
  if (process->audio_outputs_count == 0 || process->audio_outputs == nullptr) return refuse();
  const clap_audio_buffer& out = process->audio_outputs[0];
  if (out.channel_count < 2 || out.data32 == nullptr || out.data32[0] == nullptr || out.data32[1] == nullptr) {
    return refuse();
  }
  if (engine.MaxFrames() == 0) return refuse();  // never activated

  TakeTransportTempo(process->transport);
  const double t = EffectiveTempo();
  const uint32_t frames = process->frames_count;
  const clap_input_events* in = process->in_events;
  const uint32_t event_count = in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;

  // The editor's taps carry the time they were made at: the block is stamped with the same clock, so
  // each tap lands at its own frame.
  const int64_t block_ns = block_clock_ns();

  // A block longer than the engine was prepared for is rendered in pieces of at most that size,
  // each event still at its own frame.
  uint32_t index = 0;
  uint32_t piece_start = 0;
  do {
    const uint32_t length = std::min(frames - piece_start, engine.MaxFrames());
    const uint32_t piece_end = piece_start + length;
    engine.BeginBlock(length, t,
                      block_ns + static_cast<int64_t>(static_cast<double>(piece_start) * 1e9 / engine.SampleRate()));
    uint32_t cursor = 0;
    // Renders up to `offset`, running the editor's commands due on the way at their frames.
    const auto render_to = [&](uint32_t offset) {
      for (uint32_t due = engine.NextCommandFrame(); due <= offset; due = engine.NextCommandFrame()) {
        if (due > cursor) {
          engine.RenderVoices(cursor, due);
          cursor = due;
        }
        engine.RunCommandsDueBy(cursor);
      }
      if (offset > cursor) {
        engine.RenderVoices(cursor, offset);
        cursor = offset;
      }
    };
    for (; index < event_count; ++index) {
      const clap_event_header* event = in->get(in, index);
      if (event == nullptr) continue;
      const uint32_t at = std::min(event->time, frames);
      if (at >= piece_end && piece_end < frames) break;
      render_to(at > piece_start ? at - piece_start : 0);
      HandleEvent(event);
    }
    render_to(length);
    const FxSettings fx = CurrentFxSettings();
    engine.ProcessMaster(out.data32[0] + piece_start, out.data32[1] + piece_start, length, fx, t);
    piece_start = piece_end;
  } while (piece_start < frames);
  EndEditorGestures(ended_gestures);
  return CLAP_PROCESS_CONTINUE;
}

void PadloomPlugin::TakeTransportTempo(const clap_event_transport* transport) {
  if (transport == nullptr || (transport->flags & CLAP_TRANSPORT_HAS_TEMPO) == 0 || !(transport->tempo > 0.0)) return;
  const double bpm = transport->tempo;
  host_tempo.store(bpm, std::memory_order_relaxed);
  if (std::abs(bpm - host_tempo_reported.load(std::memory_order_relaxed)) > kTempoEpsilon) {
    host_tempo_reported.store(bpm, std::memory_order_relaxed);
    // The main thread rebuilds the renders for the new tempo.
    if (follow_host_tempo.load(std::memory_order_relaxed)) NotifyHost();
  }
}

void PadloomPlugin::HandleEvent(const clap_event_header* event) {
  if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  switch (event->type) {
    case CLAP_EVENT_NOTE_ON:
      if (const auto* note = EventAs<clap_event_note>(event); note != nullptr && note->key >= 0 && note->key <= 127) {
        engine.NoteOnByKey(note->key, ClapVelocityToMidi(note->velocity));
      }
      break;
    case CLAP_EVENT_NOTE_OFF:
      if (const auto* note = EventAs<clap_event_note>(event); note != nullptr && note->key >= 0 && note->key <= 127) {
        engine.NoteOffByKey(note->key);
      }
      break;
    case CLAP_EVENT_NOTE_CHOKE:
      // Only a choke of every key is followed.
      if (const auto* note = EventAs<clap_event_note>(event); note != nullptr && note->key < 0) {
        engine.ReleaseAllVoices();
      }
      break;
    case CLAP_EVENT_PARAM_VALUE:
      if (const auto* change = EventAs<clap_event_param_value>(event);
          change != nullptr && change->param_id < kParamIdCount && FindParam(change->param_id) != nullptr &&
          editor_gestures[change->param_id].load(std::memory_order_relaxed) == 0) {
        params[change->param_id].store(ClampParam(change->param_id, change->value), std::memory_order_relaxed);
      }
      break;
    case CLAP_EVENT_MIDI:
      if (const auto* midi = EventAs<clap_event_midi>(event)) {
        const int kind = midi->data[0] >> 4;
        const int data1 = midi->data[1] & 0x7F;
        const int data2 = midi->data[2] & 0x7F;
        if (kind == 0x9) {
          engine.NoteOnByKey(data1, data2);  // velocity 0 releases
        } else if (kind == 0x8) {
          engine.NoteOffByKey(data1);
        } else if (kind == 0xB && (data1 == 120 || data1 == 123)) {
          engine.ReleaseAllVoices();
        }
      }
      break;
    default:
      break;
  }
}

FxSettings PadloomPlugin::CurrentFxSettings() const {
  const auto value = [this](uint32_t id) { return params[id].load(std::memory_order_relaxed); };
  const auto level = [&](uint32_t id) { return static_cast<float>(value(id)); };
  FxSettings fx;
  fx.volume = level(kParamVolume);
  for (int slot = 0; slot < kFxSlotCount; ++slot) {
    const auto s = static_cast<size_t>(slot);
    fx.fx_type[s] = std::clamp(RoundParam(value(FxTypeParamId(slot))), 0, 3);
    for (int knob = 0; knob < kFxKnobCount; ++knob) {
      fx.fx_knob[s][static_cast<size_t>(knob)] = level(FxKnobParamId(slot, knob));
    }
  }
  fx.delay_division = RoundParam(value(kParamDelayTime));
  fx.delay_feedback = level(kParamDelayFeedback);
  fx.delay_tone = level(kParamDelayTone);
  fx.delay_mix = level(kParamDelayMix);
  fx.reverb_size = level(kParamReverbSize);
  fx.reverb_tone = level(kParamReverbTone);
  fx.reverb_predelay = level(kParamReverbPredelay);
  fx.reverb_mix = level(kParamReverbMix);
  fx.comp_threshold = level(kParamCompThreshold);
  fx.comp_ratio = level(kParamCompRatio);
  fx.comp_release = level(kParamCompRelease);
  fx.comp_makeup = level(kParamCompMakeup);
  return fx;
}

double PadloomPlugin::EffectiveTempo() const {
  const double host_bpm = host_tempo.load(std::memory_order_relaxed);
  if (follow_host_tempo.load(std::memory_order_relaxed) && host_bpm > 0.0) {
    return std::clamp(host_bpm, kMinTempo, kMaxTempo);
  }
  return tempo.load(std::memory_order_relaxed);
}

void PadloomPlugin::SetFollowHostTempo(bool follow) {
  follow_host_tempo.store(follow, std::memory_order_relaxed);
  MarkDirty();
  Rebuild();
}

void PadloomPlugin::SetTempo(double bpm) {
  if (!std::isfinite(bpm)) return;
  const double v = std::round(std::clamp(bpm, kMinTempo, kMaxTempo) * 10.0) / 10.0;
  if (v == kit.bpm) return;
  kit.bpm = v;
  tempo.store(v, std::memory_order_relaxed);
  MarkEdited();
  Rebuild();
}

}  // namespace padloom
