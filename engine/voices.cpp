#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/denormal_guard.h"
#include "engine/sampler_engine.h"

namespace padloom {

namespace {
constexpr double kChokeFade = 0.010;
constexpr double kMonoFade = 0.008;
constexpr double kReleaseAllFade = 0.020;
constexpr float kPreviewGain = 0.9f;
// Ten octaves up is far past any musical use; a bound keeps a corrupt tempo or sample rate from
// turning one output frame into an unbounded amount of work.
constexpr double kMaxRate = 1024.0;

void StopVoice(Voice& voice) {
  voice.active = 0;
  voice.stage = kStageAttack;
}

inline float ReadTap(const float* channel, int64_t j, const VoiceSetup& s, bool loop) {
  if (loop && j >= s.loop_end) j = s.loop_start + (j - s.loop_end) % s.loop_length;
  if (j < 0 || j >= s.frames) return 0.0f;
  return channel[j];
}

inline float Cubic(float xm1, float x0, float x1, float x2, float f) {
  const float c1 = 0.5f * (x1 - xm1);
  const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
  const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
  return ((c3 * f + c2) * f + c1) * f + x0;
}

template <bool kStereo>
void RenderSpan(Voice& voice, const VoiceSetup& s, uint32_t from, uint32_t to) {
  const bool loop = voice.loop != 0;
  const bool end_fade = voice.end_fade != 0;
  const double start = voice.start;
  const double end = voice.end;
  const double region = end - start;
  const float peak = voice.peak;
  const float attack_step = voice.attack_step;
  const float sustain_level = voice.sustain * voice.peak;
  const float decay_coef = voice.decay_coef;
  const float release_step = voice.release_step;
  // Locals, so that the stores into the bus cannot make the compiler reload the voice.
  double position = voice.position;
  float level = voice.level;
  uint8_t stage = voice.stage;
  bool active = true;
  for (uint32_t i = from; i < to; ++i) {
    if (stage == kStageAttack) {
      level += attack_step;
      if (level >= peak) {
        level = peak;
        stage = kStageDecay;
      }
    } else if (stage == kStageDecay) {
      level += (sustain_level - level) * decay_coef;
    } else {
      level -= release_step;
      if (level <= 0.0f) {
        level = 0.0f;
        active = false;
        break;
      }
    }

    if (loop) {
      if (region > 0.0 && position >= end) {
        position -= region;
        if (position >= end) {
          position = start + std::fmod(position - start, region);
          if (position >= end) position = start;
        }
      }
    } else if (position >= end) {
      active = false;
      break;
    }

    float gain = level;
    if (end_fade) {
      const auto remaining = static_cast<float>((end - position) * s.inverse_rate);
      if (remaining < s.fade_frames) gain *= std::max(remaining / s.fade_frames, 0.0f);
    }

    // The position never goes below the region start, which is at least 0, so truncation floors.
    const auto k = static_cast<int64_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(k));
    float left = 0.0f;
    float right = 0.0f;
    if (k >= 1 && k + 2 < s.fast_limit) {
      const float* l = s.left + k;
      left = Cubic(l[-1], l[0], l[1], l[2], f);
      if constexpr (kStereo) {
        const float* r = s.right + k;
        right = Cubic(r[-1], r[0], r[1], r[2], f);
      }
    } else {
      left = Cubic(ReadTap(s.left, k - 1, s, loop), ReadTap(s.left, k, s, loop), ReadTap(s.left, k + 1, s, loop),
                   ReadTap(s.left, k + 2, s, loop), f);
      if constexpr (kStereo) {
        right = Cubic(ReadTap(s.right, k - 1, s, loop), ReadTap(s.right, k, s, loop),
                      ReadTap(s.right, k + 1, s, loop), ReadTap(s.right, k + 2, s, loop), f);
      }
    }

    if constexpr (kStereo) {
      s.out_left[i] += (s.mix_ll * left + s.mix_lr * right) * gain;
      s.out_right[i] += (s.mix_rl * left + s.mix_rr * right) * gain;
    } else {
      s.out_left[i] += left * s.mix_ll * gain;
      s.out_right[i] += left * s.mix_rl * gain;
    }

    position += s.rate;
  }
  voice.position = position;
  voice.level = level;
  voice.stage = stage;
  if (!active) StopVoice(voice);
}

}  // namespace

void SamplerEngine::FadeVoice(Voice& voice, double seconds) const {
  voice.stage = kStageRelease;
  voice.release_step = static_cast<float>(std::max(1e-6, static_cast<double>(voice.level)) /
                                          (sample_rate * seconds));
}

void SamplerEngine::NoteOnByKey(int key, int velocity) {
  if (velocity <= 0) {
    NoteOffByKey(key);
    return;
  }
  const auto counted = (static_cast<uint32_t>(last_note.load(std::memory_order_relaxed)) & ~0xFFu) + 256u;
  last_note.store(static_cast<int32_t>(counted | (static_cast<uint32_t>(key) & 0x7Fu)),
                  std::memory_order_relaxed);
  if (current == nullptr) return;
  DenormalGuard denormal_guard;
  for (int pad = 0; pad < kPadCount; ++pad) {
    if (current->pads[static_cast<size_t>(pad)].note == key) StartPad(pad, velocity);
  }
}

void SamplerEngine::NoteOffByKey(int key) {
  if (current == nullptr) return;
  for (int pad = 0; pad < kPadCount; ++pad) {
    if (current->pads[static_cast<size_t>(pad)].note == key) ReleasePad(pad);
  }
}

void SamplerEngine::StartPad(int pad, int velocity) {
  if (pad < 0 || pad >= kPadCount) return;
  const auto index = static_cast<size_t>(pad);
  pad_triggers[index].fetch_add(1, std::memory_order_relaxed);
  if (current == nullptr) return;
  const Pad& settings = current->pads[index];
  const AudioBufferPtr& buffer = current->play[index];
  if (settings.asset_id.empty() || !buffer || buffer->channels.empty() ||
      buffer->channels.front().empty()) {
    return;
  }

  if (settings.choke != 0) {
    for (auto& voice : voices) {
      if (voice.active && voice.pad >= 0 && voice.pad < kPadCount &&
          current->pads[static_cast<size_t>(voice.pad)].choke == settings.choke) {
        FadeVoice(voice, kChokeFade);
      }
    }
  }
  if (settings.mode == PadMode::Mono) {
    for (auto& voice : voices) {
      if (voice.active && voice.pad == pad) FadeVoice(voice, kMonoFade);
    }
  }

  const auto frames = static_cast<double>(buffer->Frames());
  const double lo = std::clamp(static_cast<double>(std::min(settings.start, settings.end)), 0.0, 1.0) * frames;
  const double hi = std::clamp(static_cast<double>(std::max(settings.start, settings.end)), 0.0, 1.0) * frames;
  // Written so that a NaN marker or sample rate also refuses to start.
  if (!(hi - lo >= 0.002 * buffer->sample_rate)) return;

  Voice& voice = AllocateVoice();
  voice.active = 1;
  voice.pad = pad;
  voice.buffer = buffer;
  voice.start = lo;
  voice.end = hi;
  voice.position = lo;
  voice.loop = settings.mode == PadMode::Loop;
  voice.end_fade = !voice.loop && hi < frames - 0.001 * buffer->sample_rate;

  const double gain = settings.gain_db <= -60.0f ? 0.0 : std::pow(10.0, static_cast<double>(settings.gain_db) / 20.0);
  const double velocity_scale =
      1.0 - (1.0 - static_cast<double>(velocity) / 127.0) * static_cast<double>(settings.velocity);
  voice.peak = static_cast<float>(velocity_scale * gain);

  voice.stage = kStageAttack;
  voice.level = 0.0f;
  voice.attack_step =
      static_cast<float>(static_cast<double>(voice.peak) / (std::max(static_cast<double>(settings.attack), 0.001) * sample_rate));
  voice.sustain = settings.sustain;
  voice.decay_coef = static_cast<float>(
      1.0 - std::exp(-1.0 / (std::max(static_cast<double>(settings.decay), 0.001) * 0.25 * sample_rate)));
  voice.serial = ++voice_serial;
  voice_setups[static_cast<size_t>(&voice - voices.data())].block = 0;
}

void SamplerEngine::StartPreview(int32_t serial) {
  if (current == nullptr || !current->preview || current->preview_serial != serial) return;
  Voice& voice = AllocateVoice();
  voice.active = 1;
  voice.pad = -1;
  voice.buffer = current->preview;
  voice.position = 0.0;
  voice.start = 0.0;
  voice.end = static_cast<double>(voice.buffer->Frames());
  voice.loop = 0;
  voice.end_fade = 0;
  voice.stage = kStageDecay;
  voice.level = kPreviewGain;
  voice.peak = kPreviewGain;
  voice.sustain = kPreviewGain;
  voice.decay_coef = 0.0f;
  voice.serial = ++voice_serial;
  voice_setups[static_cast<size_t>(&voice - voices.data())].block = 0;
}

void SamplerEngine::ReleasePad(int pad) {
  if (current == nullptr || pad < 0 || pad >= kPadCount) return;
  const Pad& settings = current->pads[static_cast<size_t>(pad)];
  if (settings.mode != PadMode::Gate && settings.mode != PadMode::Loop) return;
  const double seconds = std::max(static_cast<double>(settings.release), 0.005);
  for (auto& voice : voices) {
    if (voice.active && voice.pad == pad && voice.stage != kStageRelease) FadeVoice(voice, seconds);
  }
}

void SamplerEngine::ReleaseAllVoices() {
  for (auto& voice : voices) {
    if (voice.active) FadeVoice(voice, kReleaseAllFade);
  }
}

Voice& SamplerEngine::AllocateVoice() {
  Voice* chosen = nullptr;
  for (auto& voice : voices) {
    if (!voice.active) {
      chosen = &voice;
      break;
    }
  }
  if (chosen == nullptr) {
    for (auto& voice : voices) {
      if (voice.stage == kStageRelease && (chosen == nullptr || voice.serial < chosen->serial)) chosen = &voice;
    }
  }
  if (chosen == nullptr) {
    chosen = &voices.front();
    for (auto& voice : voices) {
      if (voice.serial < chosen->serial) chosen = &voice;
    }
  }
  StopVoice(*chosen);
  ParkBuffer(*chosen);
  return *chosen;
}

void SamplerEngine::RenderVoices(uint32_t from, uint32_t to) {
  to = std::min<uint32_t>(to, static_cast<uint32_t>(buses[kMasterBus].left.size()));
  if (from >= to) return;
  DenormalGuard denormal_guard;
  for (size_t v = 0; v < voices.size(); ++v) {
    Voice& voice = voices[v];
    if (!voice.active) continue;
    VoiceSetup& setup = voice_setups[v];
    if (setup.block != block_count) {
      if (!SetUpVoice(voice, setup)) {
        StopVoice(voice);
        continue;
      }
      setup.block = block_count;
    }
    if (setup.stereo) {
      RenderSpan<true>(voice, setup, from, to);
    } else {
      RenderSpan<false>(voice, setup, from, to);
    }
  }
}

bool SamplerEngine::SetUpVoice(const Voice& voice, VoiceSetup& s) {
  const AudioBuffer* buffer = voice.buffer.get();
  if (buffer == nullptr || buffer->channels.empty()) return false;
  s.stereo = buffer->channels.size() >= 2;

  double rate = buffer->sample_rate / sample_rate;
  double pan = 0.0;
  int bus = kMasterBus;
  if (voice.pad >= 0 && voice.pad < kPadCount && current != nullptr) {
    const auto index = static_cast<size_t>(voice.pad);
    const Pad& settings = current->pads[index];
    rate *= std::exp2(static_cast<double>(settings.tune) / 12.0);
    if (settings.sync == SyncMode::Pitch && current->source_bpm[index] > 0.0) {
      rate *= tempo / current->source_bpm[index];
    }
    pan = std::clamp(static_cast<double>(settings.pan), -1.0, 1.0);
    bus = voice.pad / kPadsPerBank;
  }
  // A rate that is not a positive number can only come from a broken sound or tempo.
  if (!(rate > 0.0)) return false;
  s.rate = std::min(rate, kMaxRate);
  s.inverse_rate = 1.0 / s.rate;

  s.left = buffer->channels[0].data();
  s.right = s.stereo ? buffer->channels[1].data() : s.left;
  // Channels of unequal length must not lead a tap past the shorter one.
  s.frames = static_cast<int64_t>(s.stereo ? std::min(buffer->channels[0].size(), buffer->channels[1].size())
                                           : buffer->channels[0].size());
  if (voice.loop) {
    s.loop_start = static_cast<int64_t>(voice.start);
    s.loop_end = static_cast<int64_t>(std::ceil(voice.end));
    s.loop_length = std::max<int64_t>(s.loop_end - s.loop_start, 1);
    s.fast_limit = std::min(s.loop_end, s.frames);
  } else {
    s.fast_limit = s.frames;
  }
  s.fade_frames = static_cast<float>(0.004 * sample_rate);

  double x = pan;
  if (!s.stereo) {
    x = (pan + 1.0) / 2.0;
  } else if (pan <= 0.0) {
    x = pan + 1.0;
  }
  const double theta = x * std::numbers::pi / 2.0;
  const auto gain_left = static_cast<float>(std::cos(theta));
  const auto gain_right = static_cast<float>(std::sin(theta));
  s.mix_ll = s.mix_lr = s.mix_rl = s.mix_rr = 0.0f;
  if (!s.stereo) {
    s.mix_ll = gain_left;
    s.mix_rl = gain_right;
  } else if (pan <= 0.0) {
    s.mix_ll = 1.0f;
    s.mix_lr = gain_left;
    s.mix_rr = gain_right;
  } else {
    s.mix_ll = gain_left;
    s.mix_rl = gain_right;
    s.mix_rr = 1.0f;
  }
  s.out_left = buses[static_cast<size_t>(bus)].left.data();
  s.out_right = buses[static_cast<size_t>(bus)].right.data();
  return true;
}

}  // namespace padloom
