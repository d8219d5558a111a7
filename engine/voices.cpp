#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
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

using SlotBits = std::array<uint64_t, kSlotWords>;

void AddSlot(SlotBits& bits, size_t slot) { bits[slot / 64] |= uint64_t{1} << (slot % 64); }
void RemoveSlot(SlotBits& bits, size_t slot) { bits[slot / 64] &= ~(uint64_t{1} << (slot % 64)); }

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

// Frames per pass of a span: first the envelope's levels of the chunk, then the interpolation and
// the mix, with the read positions stepped as they go.
constexpr uint32_t kChunk = 32;
// Spans shorter than this go frame by frame: the chunked path would cost more than it saves.
constexpr uint32_t kShortSpan = 4;

// Read positions are stepped in fixed point, 32 bits of frames and 32 of fraction. The sums are
// exact, so where a frame is read does not depend on how the frames before it were split into spans,
// and eight positions follow from one with integer adds alone.
constexpr int kFractionBits = 32;
constexpr uint64_t kFixedOne = uint64_t{1} << kFractionBits;
// Past the end of any sound (they hold fewer than 2^28 frames), and far from overflow.
constexpr double kFixedLimitFrames = 0x1p30;

uint64_t ToFixed(double frames) {
  if (!(frames > 0.0)) return 0;  // NaN too
  return static_cast<uint64_t>(std::llround(std::min(frames, kFixedLimitFrames) * 0x1p32));
}

double FromFixed(uint64_t fixed) { return static_cast<double>(fixed) * 0x1p-32; }

inline int64_t TapOf(uint64_t fixed) { return static_cast<int64_t>(fixed >> kFractionBits); }

// The fraction of a position as the nearest float: both halves convert exactly and their sum
// rounds once. The vector forms below do the same per lane.
inline float FractionOf(uint64_t fixed) {
  const auto bits = static_cast<uint32_t>(fixed);
  return static_cast<float>(static_cast<int32_t>(bits >> 16)) * 0x1p-16f +
         static_cast<float>(static_cast<int32_t>(bits & 0xFFFFu)) * 0x1p-32f;
}

using Float4 = float __attribute__((vector_size(16)));
using Uint4 = uint32_t __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

inline Float4 Fractions4(Uint4 bits) {
  const Float4 high = __builtin_convertvector(__builtin_convertvector(bits >> 16, Int4), Float4);
  const Float4 low = __builtin_convertvector(__builtin_convertvector(bits & 0xFFFFu, Int4), Float4);
  return high * 0x1p-16f + low * 0x1p-32f;
}

inline Float4 Load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

inline Float4 Cubic4(Float4 xm1, Float4 x0, Float4 x1, Float4 x2, Float4 f) {
  const Float4 c1 = 0.5f * (x1 - xm1);
  const Float4 c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
  const Float4 c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
  return ((c3 * f + c2) * f + c1) * f + x0;
}

// The cubic at four read positions from their four taps each, k[0..3] all inside the sound.
inline Float4 Interpolate4(const float* channel, const int64_t* k, Float4 f) {
  const Float4 t0 = Load4(channel + k[0] - 1);
  const Float4 t1 = Load4(channel + k[1] - 1);
  const Float4 t2 = Load4(channel + k[2] - 1);
  const Float4 t3 = Load4(channel + k[3] - 1);
  const Float4 a = __builtin_shufflevector(t0, t1, 0, 4, 1, 5);
  const Float4 b = __builtin_shufflevector(t2, t3, 0, 4, 1, 5);
  const Float4 c = __builtin_shufflevector(t0, t1, 2, 6, 3, 7);
  const Float4 d = __builtin_shufflevector(t2, t3, 2, 6, 3, 7);
  return Cubic4(__builtin_shufflevector(a, b, 0, 1, 4, 5), __builtin_shufflevector(a, b, 2, 3, 6, 7),
                __builtin_shufflevector(c, d, 0, 1, 4, 5), __builtin_shufflevector(c, d, 2, 3, 6, 7), f);
}

// The same for eight read positions, k[0..7], on processors with 256-bit vectors: the taps of
// positions i and i + 4 share a register, and the shuffles of the four-position case run in both
// halves at once, so each result lane holds the same arithmetic as before.
using Float8 = float __attribute__((vector_size(32)));
using Uint8 = uint32_t __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline Float8 Fractions8(Uint8 bits) {
  const Float8 high = __builtin_convertvector(__builtin_convertvector(bits >> 16, Int8), Float8);
  const Float8 low = __builtin_convertvector(__builtin_convertvector(bits & 0xFFFFu, Int8), Float8);
  return high * 0x1p-16f + low * 0x1p-32f;
}

__attribute__((target("avx2"), always_inline)) inline Float8 Load8(const float* p) {
  Float8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2"), always_inline)) inline void Store8(float* p, Float8 v) {
  std::memcpy(p, &v, sizeof v);
}

__attribute__((target("avx2"), always_inline)) inline Float8 Cubic8(Float8 xm1, Float8 x0, Float8 x1, Float8 x2,
                                                                     Float8 f) {
  const Float8 c1 = 0.5f * (x1 - xm1);
  const Float8 c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
  const Float8 c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
  return ((c3 * f + c2) * f + c1) * f + x0;
}

__attribute__((target("avx2"), always_inline)) inline Float8 Taps2(const float* channel, int64_t first,
                                                                    int64_t second) {
  return __builtin_shufflevector(Load4(channel + first - 1), Load4(channel + second - 1), 0, 1, 2, 3, 4, 5, 6, 7);
}

__attribute__((target("avx2"), always_inline)) inline Float8 Interpolate8(const float* channel, const int64_t* k,
                                                                           Float8 f) {
  const Float8 t0 = Taps2(channel, k[0], k[4]);
  const Float8 t1 = Taps2(channel, k[1], k[5]);
  const Float8 t2 = Taps2(channel, k[2], k[6]);
  const Float8 t3 = Taps2(channel, k[3], k[7]);
  const Float8 a = __builtin_shufflevector(t0, t1, 0, 8, 1, 9, 4, 12, 5, 13);
  const Float8 b = __builtin_shufflevector(t2, t3, 0, 8, 1, 9, 4, 12, 5, 13);
  const Float8 c = __builtin_shufflevector(t0, t1, 2, 10, 3, 11, 6, 14, 7, 15);
  const Float8 d = __builtin_shufflevector(t2, t3, 2, 10, 3, 11, 6, 14, 7, 15);
  return Cubic8(__builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13),
                __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15),
                __builtin_shufflevector(c, d, 0, 1, 8, 9, 4, 5, 12, 13),
                __builtin_shufflevector(c, d, 2, 3, 10, 11, 6, 7, 14, 15), f);
}

// Where a voice's frames go: into its strip, written, or into its bus, added.
struct VoiceOutput {
  float* left;
  float* right;
};

template <bool kAdd>
inline void Put(float* out, float value) {
  if constexpr (kAdd) {
    *out += value;
  } else {
    *out = value;
  }
}

template <bool kAdd>
inline void Put4(float* out, Float4 value) {
  if constexpr (kAdd) {
    Store4(out, Load4(out) + value);
  } else {
    Store4(out, value);
  }
}

template <bool kAdd>
__attribute__((target("avx2"), always_inline)) inline void Put8(float* out, Float8 value) {
  if constexpr (kAdd) {
    Store8(out, Load8(out) + value);
  } else {
    Store8(out, value);
  }
}

// Eight frames read at taps k[0..7] with fractions f, all inside the sound, into the output from
// `out_left` and `out_right` on.
template <bool kStereo, bool kAdd>
__attribute__((target("avx2"), always_inline)) inline void MixEight(const VoiceSetup& s, const int64_t* k, Float8 f,
                                                                     Float8 g, float* out_left, float* out_right) {
  const Float8 left = Interpolate8(s.left, k, f);
  if constexpr (kStereo) {
    const Float8 right = Interpolate8(s.right, k, f);
    Put8<kAdd>(out_left, (s.mix_ll * left + s.mix_lr * right) * g);
    Put8<kAdd>(out_right, (s.mix_rl * left + s.mix_rr * right) * g);
  } else {
    Put8<kAdd>(out_left, left * s.mix_ll * g);
    Put8<kAdd>(out_right, left * s.mix_rl * g);
  }
}

// The frames from j on, eight at a time while they lie before `fast_to`, read from `position` on;
// returns the frame after the last one mixed.
template <bool kStereo, bool kAdd>
__attribute__((target("avx2"))) inline uint32_t MixEights(const VoiceSetup& s, uint64_t position, const float* gain,
                                                          float* out_left, float* out_right, uint32_t j,
                                                          uint32_t fast_to) {
  const VoiceSetup setup = s;  // held locally: the stores to the output could otherwise alias it
  const uint64_t rate = setup.fixed_rate;
  // The low halves of the positions a step apart: uint32 sums wrap as those of the fixed point do.
  const auto step = static_cast<uint32_t>(rate);
  const Uint8 steps = {0, step, 2 * step, 3 * step, 4 * step, 5 * step, 6 * step, 7 * step};
  for (; j + 8 <= fast_to; j += 8, position += 8 * rate) {
    const int64_t k[8] = {TapOf(position),            TapOf(position + rate),     TapOf(position + 2 * rate),
                          TapOf(position + 3 * rate), TapOf(position + 4 * rate), TapOf(position + 5 * rate),
                          TapOf(position + 6 * rate), TapOf(position + 7 * rate)};
    const Float8 f = Fractions8(static_cast<uint32_t>(position) + steps);
    MixEight<kStereo, kAdd>(setup, k, f, Load8(gain + j), out_left + j, out_right + j);
  }
  return j;
}

// Puts one frame read at tap k + f, with its gain, into frame i of the output.
template <bool kStereo, bool kLoop, bool kAdd>
inline void MixFrame(const VoiceSetup& s, VoiceOutput out, int64_t k, float f, float gain, uint32_t i) {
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
    left = Cubic(ReadTap(s.left, k - 1, s, kLoop), ReadTap(s.left, k, s, kLoop), ReadTap(s.left, k + 1, s, kLoop),
                 ReadTap(s.left, k + 2, s, kLoop), f);
    if constexpr (kStereo) {
      right = Cubic(ReadTap(s.right, k - 1, s, kLoop), ReadTap(s.right, k, s, kLoop),
                    ReadTap(s.right, k + 1, s, kLoop), ReadTap(s.right, k + 2, s, kLoop), f);
    }
  }
  if constexpr (kStereo) {
    Put<kAdd>(out.left + i, (s.mix_ll * left + s.mix_lr * right) * gain);
    Put<kAdd>(out.right + i, (s.mix_rl * left + s.mix_rr * right) * gain);
  } else {
    Put<kAdd>(out.left + i, left * s.mix_ll * gain);
    Put<kAdd>(out.right + i, left * s.mix_rl * gain);
  }
}

// Puts `count` frames into the output from frame `at` on, read from `position` on, a step of the
// rate apart, with their gains. The frames from `fast_from` to `fast_to` have all their taps inside
// the sound: they go eight or four at a time, their positions worked out in registers. The others
// take the one-frame path with the loop mapping and the bounds check. All paths round alike, so the
// output does not depend on how a block is split.
template <bool kWide, bool kStereo, bool kLoop, bool kAdd>
__attribute__((always_inline)) inline void MixRun(const VoiceSetup& s, VoiceOutput out, uint64_t position,
                                                  const float* gain, uint32_t at, uint32_t count, uint32_t fast_from,
                                                  uint32_t fast_to) {
  const uint64_t rate = s.fixed_rate;
  // The low halves of the positions a step apart: uint32 sums wrap as those of the fixed point do.
  const auto step = static_cast<uint32_t>(rate);
  uint32_t j = 0;
  for (; j < fast_from; ++j, position += rate) {
    MixFrame<kStereo, kLoop, kAdd>(s, out, TapOf(position), FractionOf(position), gain[j], at + j);
  }
  // Held locally: the stores to the output could otherwise alias the setup and reload it every time.
  const float* const in_left = s.left;
  const float* const in_right = s.right;
  const float mix_ll = s.mix_ll;
  const float mix_lr = s.mix_lr;
  const float mix_rl = s.mix_rl;
  const float mix_rr = s.mix_rr;
  if constexpr (kWide) {
    const uint32_t first = j;
    j = MixEights<kStereo, kAdd>(s, position, gain, out.left + at, out.right + at, j, fast_to);
    position += uint64_t{j - first} * rate;
  }
  const Uint4 steps = {0, step, 2 * step, 3 * step};
  for (; j + 4 <= fast_to; j += 4, position += 4 * rate) {
    const int64_t k[4] = {TapOf(position), TapOf(position + rate), TapOf(position + 2 * rate),
                          TapOf(position + 3 * rate)};
    const Float4 f = Fractions4(static_cast<uint32_t>(position) + steps);
    const Float4 g = Load4(gain + j);
    const Float4 left = Interpolate4(in_left, k, f);
    float* const out_left = out.left + at + j;
    float* const out_right = out.right + at + j;
    if constexpr (kStereo) {
      const Float4 right = Interpolate4(in_right, k, f);
      Put4<kAdd>(out_left, (mix_ll * left + mix_lr * right) * g);
      Put4<kAdd>(out_right, (mix_rl * left + mix_rr * right) * g);
    } else {
      Put4<kAdd>(out_left, left * mix_ll * g);
      Put4<kAdd>(out_right, left * mix_rl * g);
    }
  }
  for (; j < count; ++j, position += rate) {
    MixFrame<kStereo, kLoop, kAdd>(s, out, TapOf(position), FractionOf(position), gain[j], at + j);
  }
}

// A voice's moving state over one span, with what stays fixed in it. The region end, the loop and
// the end fade are compiled in only for the voices that have them.
template <bool kLoop, bool kEndFade>
struct VoiceCursor {
  explicit VoiceCursor(const Voice& voice, const VoiceSetup& setup)
      : rate(setup.fixed_rate),
        inverse_rate(setup.inverse_rate),
        fade_frames(setup.fade_frames),
        end_frames(voice.end),
        start(ToFixed(voice.start)),
        end(ToFixed(voice.end)),
        region(end - start),
        peak(voice.peak),
        attack_step(voice.attack_step),
        sustain_level(voice.sustain * voice.peak),
        decay_coef(voice.decay_coef),
        release_step(voice.release_step),
        position(voice.fixed_position),
        level(voice.level),
        stage(voice.stage) {}

  // The envelope's step within the attack: true when it reaches the peak with it.
  bool Attack() {
    level += attack_step;
    if (!(level >= peak)) return false;
    level = peak;
    stage = kStageDecay;
    return true;
  }
  void Decay() { level += (sustain_level - level) * decay_coef; }
  // Whether the decay has reached the level it keeps: a step that leaves it where it is leaves it
  // there for good (at once when the sustain is full).
  bool DecaySettled() const { return level + (sustain_level - level) * decay_coef == level; }
  // The envelope's step within the release: false when it has reached silence.
  bool Release() {
    level -= release_step;
    if (!(level <= 0.0f)) return true;
    level = 0.0f;
    return false;
  }
  bool Step() {
    if (stage == kStageAttack) {
      Attack();
    } else if (stage == kStageDecay) {
      Decay();
    } else {
      return Release();
    }
    return true;
  }

  // The envelope's levels of the next `count` frames, a loop per stage so that the per-frame work
  // tests nothing that stays fixed. Returns how many there are: fewer when the release reaches
  // silence, which ends the voice before the frame it would have reached it in.
  uint32_t Levels(float* gain, uint32_t count) {
    uint32_t j = 0;
    if (stage == kStageAttack) {
      while (j < count) {
        const bool reached = Attack();
        gain[j++] = level;
        if (reached) break;
      }
      if (stage == kStageAttack) return count;
    }
    if (stage == kStageDecay) {
      if (DecaySettled()) {
        std::fill(gain + j, gain + count, level);
      } else {
        for (; j < count; ++j) {
          Decay();
          gain[j] = level;
        }
      }
      return count;
    }
    for (; j < count; ++j) {
      if (!Release()) return j;
      gain[j] = level;
    }
    return count;
  }

  // Moves a looping voice at or past its region's end back into the region.
  void Wrap() {
    if (region == 0 || position < end) return;
    position -= region;
    if (position >= end) position = start + (position - start) % region;
  }

  // How many frames from the present one are read before `limit`, at most 2^32 - 1.
  uint32_t FramesBefore(uint64_t limit) const {
    if (position >= limit) return 0;
    const uint64_t frames = (limit - position + rate - 1) / rate;
    return static_cast<uint32_t>(std::min<uint64_t>(frames, std::numeric_limits<uint32_t>::max()));
  }

  // The end fade's factor for the frame read at `at`: 1 before the fade.
  float EndFade(uint64_t at) const {
    const auto remaining = static_cast<float>((end_frames - FromFixed(at)) * inverse_rate);
    return remaining < fade_frames ? std::max(remaining / fade_frames, 0.0f) : 1.0f;
  }

  // Applies the end fade to the gains of the next `count` frames. The time left only falls, so when
  // the last of them comes before the fade, all do.
  void FadeEnd(float* gain, uint32_t count) const {
    if (EndFade(position + uint64_t{count - 1} * rate) == 1.0f) return;
    uint64_t at = position;
    for (uint32_t j = 0; j < count; ++j, at += rate) gain[j] *= EndFade(at);
  }

  // The read position of the present frame, moved on by one frame; false when the region has ended.
  bool Place(int64_t& k, float& f, float& gain) {
    if constexpr (kLoop) {
      Wrap();
    } else if (position >= end) {
      return false;
    }
    gain = level;
    if constexpr (kEndFade) gain *= EndFade(position);
    k = TapOf(position);
    f = FractionOf(position);
    position += rate;
    return true;
  }

  void Store(Voice& voice, bool active) const {
    voice.fixed_position = position;
    voice.position = FromFixed(position);
    voice.level = level;
    voice.stage = stage;
    if (!active) StopVoice(voice);
  }

  const uint64_t rate;
  const double inverse_rate;
  const float fade_frames;
  const double end_frames;
  const uint64_t start;
  const uint64_t end;
  const uint64_t region;
  const float peak;
  const float attack_step;
  const float sustain_level;
  const float decay_coef;
  const float release_step;
  uint64_t position;
  float level;
  uint8_t stage;
};

// A span too short for the chunked path: frame by frame, with the same arithmetic. Returns the end
// of the frames written, short of `to` when the voice ended.
template <bool kStereo, bool kLoop, bool kEndFade, bool kAdd>
uint32_t RenderFrames(Voice& voice, const VoiceSetup& s, VoiceOutput out, uint32_t from, uint32_t to) {
  VoiceCursor<kLoop, kEndFade> cursor(voice, s);
  bool active = true;
  uint32_t i = from;
  for (; i < to; ++i) {
    int64_t k = 0;
    float f = 0.0f;
    float gain = 0.0f;
    active = cursor.Step() && cursor.Place(k, f, gain);
    if (!active) break;
    MixFrame<kStereo, kLoop, kAdd>(s, out, k, f, gain, i);
  }
  cursor.Store(voice, active);
  return i;
}

// One voice over the output frames from <= i < to, a chunk at a time: the envelope's levels, then
// the frames in runs that no wrap, end or edge of the sound interrupts, which are counted ahead
// rather than tested frame by frame.
template <bool kWide, bool kStereo, bool kLoop, bool kEndFade, bool kAdd>
__attribute__((always_inline)) inline uint32_t RenderChunks(Voice& voice, const VoiceSetup& s, VoiceOutput out,
                                                            uint32_t from, uint32_t to) {
  VoiceCursor<kLoop, kEndFade> cursor(voice, s);
  // The positions whose four taps k - 1 to k + 2 all lie inside the sound: from k = 1 on, up to the
  // k whose k + 2 is the last frame below fast_limit.
  const uint64_t fast_start = kFixedOne;
  const uint64_t fast_end = s.fast_limit > 3 ? static_cast<uint64_t>(s.fast_limit - 2) << kFractionBits : 0;
  // Frames before the position reaches the region's end, the first fast position and the first
  // position past them; each span counts anew, so a region of no length never runs out.
  uint32_t until_end = 0;
  uint32_t until_fast = 0;
  uint32_t until_slow = 0;
  const auto count_ahead = [&] {
    until_end = kLoop && cursor.region == 0 ? std::numeric_limits<uint32_t>::max() : cursor.FramesBefore(cursor.end);
    until_fast = cursor.FramesBefore(fast_start);
    until_slow = cursor.FramesBefore(fast_end);
  };
  if constexpr (kLoop) cursor.Wrap();
  count_ahead();
  std::array<float, kChunk> gain;  // filled for the frames about to be mixed before they are read
  bool active = true;
  uint32_t written = from;
  for (uint32_t at = from; active && at < to; at += kChunk) {
    const uint32_t n = std::min(kChunk, to - at);
    const uint32_t levels = cursor.Levels(gain.data(), n);
    uint32_t j = 0;
    while (j < levels) {
      if (until_end == 0) {
        if constexpr (!kLoop) {
          active = false;
          break;
        }
        cursor.Wrap();
        count_ahead();
      }
      const uint32_t run = std::min(levels - j, until_end);
      if constexpr (kEndFade) cursor.FadeEnd(gain.data() + j, run);
      const uint32_t fast_from = std::min(until_fast, run);
      const uint32_t fast_to = std::max(fast_from, std::min(until_slow, run));
      MixRun<kWide, kStereo, kLoop, kAdd>(s, out, cursor.position, gain.data() + j, at + j, run, fast_from, fast_to);
      cursor.position += uint64_t{run} * cursor.rate;
      until_end -= run;
      until_fast -= std::min(until_fast, run);
      until_slow -= std::min(until_slow, run);
      j += run;
    }
    if (levels < n) active = false;
    written = at + j;
  }
  cursor.Store(voice, active);
  return written;
}

template <bool kStereo, bool kLoop, bool kEndFade, bool kAdd>
__attribute__((noinline)) uint32_t RenderSpan(Voice& voice, const VoiceSetup& s, VoiceOutput out, uint32_t from,
                                              uint32_t to) {
  return RenderChunks<false, kStereo, kLoop, kEndFade, kAdd>(voice, s, out, from, to);
}

// The same with eight frames at a time, where the processor has 256-bit vectors; no fused
// multiply-add, so the output is the same to the bit.
template <bool kStereo, bool kLoop, bool kEndFade, bool kAdd>
__attribute__((noinline, flatten, target("avx2"))) uint32_t RenderSpanWide(Voice& voice, const VoiceSetup& s, VoiceOutput out,
                                                                  uint32_t from, uint32_t to) {
  return RenderChunks<true, kStereo, kLoop, kEndFade, kAdd>(voice, s, out, from, to);
}

template <bool kStereo, bool kLoop, bool kEndFade, bool kAdd>
uint32_t RenderVoiceSpan(Voice& voice, const VoiceSetup& s, VoiceOutput out, uint32_t from, uint32_t to, bool wide) {
  if (to - from < kShortSpan) return RenderFrames<kStereo, kLoop, kEndFade, kAdd>(voice, s, out, from, to);
  if (wide) return RenderSpanWide<kStereo, kLoop, kEndFade, kAdd>(voice, s, out, from, to);
  return RenderSpan<kStereo, kLoop, kEndFade, kAdd>(voice, s, out, from, to);
}

// Renders the voice into output frames from <= i < to; returns the end of the frames put there,
// short of `to` when the voice ended.
template <bool kAdd>
uint32_t RenderVoiceInto(Voice& voice, const VoiceSetup& s, VoiceOutput out, uint32_t from, uint32_t to, bool wide) {
  if (s.stereo) {
    if (voice.loop != 0) return RenderVoiceSpan<true, true, false, kAdd>(voice, s, out, from, to, wide);
    if (voice.end_fade != 0) return RenderVoiceSpan<true, false, true, kAdd>(voice, s, out, from, to, wide);
    return RenderVoiceSpan<true, false, false, kAdd>(voice, s, out, from, to, wide);
  }
  if (voice.loop != 0) return RenderVoiceSpan<false, true, false, kAdd>(voice, s, out, from, to, wide);
  if (voice.end_fade != 0) return RenderVoiceSpan<false, false, true, kAdd>(voice, s, out, from, to, wide);
  return RenderVoiceSpan<false, false, false, kAdd>(voice, s, out, from, to, wide);
}


// Adds count frames of a strip into a bus.
void AddStrip(const float* strip, float* bus, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bus[i] += strip[i];
}

}  // namespace

bool ProcessorHasWideVectors() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

void SamplerEngine::FadeVoice(size_t slot, double seconds) {
  CatchUpVoice(slot);
  audio_.sure_until[slot] = audio_.voices_due;  // a release may end it
  MarkUnsure(slot);
  AddSlot(audio_.releasing_slots, slot);
  Voice& voice = audio_.voices[slot];
  voice.stage = kStageRelease;
  voice.release_step = static_cast<float>(std::max(1e-6, static_cast<double>(voice.level)) / (sample_rate_ * seconds));
}

void SamplerEngine::NoteOnByKey(int key, int velocity) {
  if (velocity <= 0) {
    NoteOffByKey(key);
    return;
  }
  const auto counted = (static_cast<uint32_t>(meters_.last_note.load(std::memory_order_relaxed)) & ~0xFFu) + 256u;
  meters_.last_note.store(static_cast<int32_t>(counted | (static_cast<uint32_t>(key) & 0x7Fu)),
                          std::memory_order_relaxed);
  if (audio_.current == nullptr) return;
  for (int pad = 0; pad < kPadCount; ++pad) {
    if (audio_.pad_notes[static_cast<size_t>(pad)] == key) StartPad(pad, velocity);
  }
}

void SamplerEngine::NoteOffByKey(int key) {
  if (audio_.current == nullptr) return;
  for (int pad = 0; pad < kPadCount; ++pad) {
    if (audio_.pad_notes[static_cast<size_t>(pad)] == key) ReleasePad(pad);
  }
}

void SamplerEngine::StartPad(int pad, int velocity) {
  if (pad < 0 || pad >= kPadCount) return;
  const auto index = static_cast<size_t>(pad);
  // Only the audio thread counts, so a plain load and store will do.
  meters_.pad_triggers[index].store(meters_.pad_triggers[index].load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
  if (audio_.current == nullptr) return;
  const Pad& settings = audio_.current->pads[index];
  const AudioBufferPtr& buffer = audio_.current->play[index];
  if (settings.asset_id.empty() || !buffer || buffer->channels.empty() ||
      buffer->channels.front().empty()) {
    return;
  }

  DenormalGuard denormal_guard;
  if (settings.choke != 0) {
    for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
      const Voice& voice = audio_.voices[slot];
      if (voice.active && voice.pad >= 0 && voice.pad < kPadCount &&
          audio_.pad_chokes[static_cast<size_t>(voice.pad)] == settings.choke && SoundsAtDueFrame(slot)) {
        FadeVoice(slot, kChokeFade);
      }
    }
  }
  if (settings.mode == PadMode::Mono) {
    for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
      if (audio_.voices[slot].active && audio_.voices[slot].pad == pad && SoundsAtDueFrame(slot))
        FadeVoice(slot, kMonoFade);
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
  voice.buffer_snapshot = audio_.snapshot_count;
  voice.start = lo;
  voice.end = hi;
  voice.position = lo;
  voice.fixed_position = ToFixed(lo);
  voice.loop = settings.mode == PadMode::Loop;
  voice.end_fade = !voice.loop && hi < frames - 0.001 * buffer->sample_rate;

  const PadVoiceConstants& constants = PadConstants(index);
  const double velocity_scale =
      1.0 - (1.0 - static_cast<double>(velocity) / 127.0) * static_cast<double>(settings.velocity);
  voice.peak = static_cast<float>(velocity_scale * constants.gain);

  voice.stage = kStageAttack;
  voice.level = 0.0f;
  voice.attack_step = static_cast<float>(static_cast<double>(voice.peak) /
                                         (std::max(static_cast<double>(settings.attack), 0.001) * sample_rate_));
  voice.sustain = settings.sustain;
  voice.decay_coef = constants.decay_coef;
  voice.serial = ++audio_.voice_serial;
  const auto slot = static_cast<size_t>(&voice - audio_.voices.data());
  audio_.voice_setups[slot].epoch = 0;
  MarkStarted(slot);
}

void SamplerEngine::StartPreview(int32_t serial) {
  if (audio_.current == nullptr || !audio_.current->preview || audio_.current->preview_serial != serial) return;
  Voice& voice = AllocateVoice();
  voice.active = 1;
  voice.pad = -1;
  voice.buffer = audio_.current->preview;
  voice.buffer_snapshot = audio_.snapshot_count;
  voice.position = 0.0;
  voice.fixed_position = 0;
  voice.start = 0.0;
  voice.end = static_cast<double>(voice.buffer->Frames());
  voice.loop = 0;
  voice.end_fade = 0;
  voice.stage = kStageDecay;
  voice.level = kPreviewGain;
  voice.peak = kPreviewGain;
  voice.sustain = kPreviewGain;
  voice.decay_coef = 0.0f;
  voice.serial = ++audio_.voice_serial;
  const auto slot = static_cast<size_t>(&voice - audio_.voices.data());
  audio_.voice_setups[slot].epoch = 0;
  MarkStarted(slot);
  audio_.sounding_preview = serial;
}

void SamplerEngine::ReleasePad(int pad) {
  if (audio_.current == nullptr || pad < 0 || pad >= kPadCount) return;
  const Pad& settings = audio_.current->pads[static_cast<size_t>(pad)];
  if (settings.mode != PadMode::Gate && settings.mode != PadMode::Loop) return;
  const double seconds = std::max(static_cast<double>(settings.release), 0.005);
  DenormalGuard denormal_guard;
  for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
    const Voice& voice = audio_.voices[slot];
    if (voice.active && voice.pad == pad && voice.stage != kStageRelease && SoundsAtDueFrame(slot)) {
      FadeVoice(slot, seconds);
    }
  }
}

void SamplerEngine::ReleaseAllVoices() {
  DenormalGuard denormal_guard;
  for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
    if (SoundsAtDueFrame(slot)) FadeVoice(slot, kReleaseAllFade);
  }
}

Voice& SamplerEngine::AllocateVoice() {
  // The first free slot; when every voice sounds, the oldest releasing voice, else the oldest voice.
  // The callers hold the denormal guard for what it renders.
  size_t chosen = FirstFreeSlot();
  if (chosen == audio_.voices.size()) chosen = SlotToSteal();
  // The voice leaving the slot plays up to the new one's first frame.
  CatchUpVoice(chosen);
  if (audio_.strip_runs[chosen].count == kMaxStripRuns) FinishStrip();
  audio_.sure_until[chosen] = audio_.voices_due;  // nothing is known of the new voice yet
  Voice& voice = audio_.voices[chosen];
  StopVoice(voice);
  ParkBuffer(voice);
  return voice;
}

// The first slot, in slot order, whose voice does not sound at the due frame. Only the slots that are
// idle or unsure need a look while the due frame is within what every other voice is sure of; past
// it, every slot is looked at and that frame found anew.
size_t SamplerEngine::FirstFreeSlot() {
  // A voice started at the due frame and not yet set up sounds until it renders: it stays unsure.
  const auto make_sure = [this](size_t slot) {
    if (audio_.voice_setups[slot].epoch != audio_.setup_epoch) return false;
    audio_.sure_until[slot] = std::max(audio_.sure_until[slot], audio_.voice_rendered[slot] + SureFrames(slot));
    RemoveSlot(audio_.unsure_slots, slot);
    return true;
  };
  if (audio_.voices_due <= audio_.all_sure_until) {
    for (size_t word = 0; word < kSlotWords; ++word) {
      for (uint64_t candidates = audio_.idle_slots[word] | audio_.unsure_slots[word]; candidates != 0;
           candidates &= candidates - 1) {
        const size_t slot = word * 64 + static_cast<size_t>(std::countr_zero(candidates));
        if (!SoundsAtDueFrame(slot)) return slot;
        if (make_sure(slot)) audio_.all_sure_until = std::min(audio_.all_sure_until, audio_.sure_until[slot]);
      }
    }
    return audio_.voices.size();
  }
  uint32_t lowest = std::numeric_limits<uint32_t>::max();
  for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
    if (!SoundsAtDueFrame(slot)) return slot;
    if (make_sure(slot)) {
      lowest = std::min(lowest, audio_.sure_until[slot]);
    } else {
      AddSlot(audio_.unsure_slots, slot);
    }
  }
  audio_.all_sure_until = lowest;
  return audio_.voices.size();
}

// With every voice sounding: the oldest releasing voice, else the oldest voice.
size_t SamplerEngine::SlotToSteal() {
  size_t chosen = audio_.voices.size();
  for (size_t word = 0; word < kSlotWords; ++word) {
    for (uint64_t releasing = audio_.releasing_slots[word]; releasing != 0; releasing &= releasing - 1) {
      const size_t slot = word * 64 + static_cast<size_t>(std::countr_zero(releasing));
      if (chosen == audio_.voices.size() || audio_.voices[slot].serial < audio_.voices[chosen].serial) chosen = slot;
    }
  }
  if (chosen != audio_.voices.size()) return chosen;
  // Starts whose slot has taken another voice since are dropped on the way to the oldest.
  while (audio_.starts[audio_.starts_front].serial != audio_.voices[audio_.starts[audio_.starts_front].slot].serial) {
    audio_.starts_front = (audio_.starts_front + 1) % kStartRingSize;
    --audio_.starts_count;
  }
  return audio_.starts[audio_.starts_front].slot;
}

void SamplerEngine::MarkIdle(size_t slot) {
  AddSlot(audio_.idle_slots, slot);
  RemoveSlot(audio_.unsure_slots, slot);
  RemoveSlot(audio_.releasing_slots, slot);
}

// A voice has just started in the slot: nothing is known of it yet, and it is the newest.
void SamplerEngine::MarkStarted(size_t slot) {
  RemoveSlot(audio_.idle_slots, slot);
  RemoveSlot(audio_.releasing_slots, slot);
  MarkUnsure(slot);
  if (audio_.starts_count == kStartRingSize) {
    // Full of starts since replaced: keep the current ones, in order.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < audio_.starts_count; ++i) {
      const VoiceStart start = audio_.starts[(audio_.starts_front + i) % kStartRingSize];
      if (audio_.voices[start.slot].serial == start.serial)
        audio_.starts[(audio_.starts_front + kept++) % kStartRingSize] = start;
    }
    audio_.starts_count = kept;
  }
  audio_.starts[(audio_.starts_front + audio_.starts_count) % kStartRingSize] =
      VoiceStart{audio_.voices[slot].serial, static_cast<uint32_t>(slot)};
  ++audio_.starts_count;
}

void SamplerEngine::MarkUnsure(size_t slot) { AddSlot(audio_.unsure_slots, slot); }

void SamplerEngine::RenderVoices(uint32_t from, uint32_t to) {
  to = std::min<uint32_t>(to, static_cast<uint32_t>(audio_.buses[kMasterBus].left.size()));
  if (from >= to || to <= audio_.voices_due) return;
  DenormalGuard denormal_guard;
  if (from > audio_.voices_due) {
    // The frames skipped stay silent, and the voices wait through them.
    FinishStrip();
    audio_.voices_due = from;
    audio_.strip_start = from;
    audio_.voice_rendered.fill(from);
  }
  // Voices render when an event needs them or the block is complete.
  audio_.voices_due = to;
  if (audio_.voices_due >= audio_.block_frames) FinishStrip();
}

// Whether the slot's voice still sounds at the due frame. A voice behind it is caught up only when it
// might have ended on the way there. What is known for sure stays known as the voice renders on: it
// renders what was foreseen.
bool SamplerEngine::SoundsAtDueFrame(size_t slot) {
  if (!audio_.voices[slot].active) return false;
  if (audio_.voices_due <= audio_.sure_until[slot]) return true;
  if (!SetUpForBlock(slot)) return false;
  audio_.sure_until[slot] = audio_.voice_rendered[slot] + SureFrames(slot);
  if (audio_.voices_due <= audio_.sure_until[slot]) return true;
  CatchUpVoice(slot);
  return audio_.voices[slot].active != 0;
}

// How many frames the slot's voice, as it stands, renders for certain before it could end: by
// passing its region's end, or by its release running out.
uint32_t SamplerEngine::SureFrames(size_t slot) const {
  constexpr double kFar = 1 << 24;
  const Voice& voice = audio_.voices[slot];
  double frames = kFar;
  if (voice.loop == 0) {
    // A frame of margin for the rounding of the positions on the way.
    frames = std::min(frames, (voice.end - voice.position - 1.0) / audio_.voice_setups[slot].rate - 2.0);
  }
  if (voice.stage == kStageRelease) {
    // Each step rounds by at most half a unit in the last place of a level no higher than the
    // present one, and a flush to zero moves it by less than the smallest normal number.
    const auto level = static_cast<double>(voice.level);
    frames = std::min(frames, level / (static_cast<double>(voice.release_step) + level * 0x1p-23 + 0x1p-125) - 1.0);
  }
  return frames >= 1.0 ? static_cast<uint32_t>(frames) : 0;  // false for NaN too
}

// Works out the slot's setup at its voice's first use in a new setup epoch; a voice it refuses stops there.
bool SamplerEngine::SetUpForBlock(size_t slot) {
  VoiceSetup& setup = audio_.voice_setups[slot];
  if (setup.epoch == audio_.setup_epoch) return true;
  if (!SetUpVoice(slot)) {
    StopVoice(audio_.voices[slot]);
    MarkIdle(slot);
    return false;
  }
  setup.epoch = audio_.setup_epoch;
  return true;
}

// Renders the slot's voice from where it stands up to the due frame, ahead of the slots before it:
// into its strip, to be added into the bus in slot order.
void SamplerEngine::CatchUpVoice(size_t slot) {
  if (audio_.voice_rendered[slot] >= audio_.voices_due) return;
  if (audio_.voices_due - audio_.strip_start > kStripFrames) {
    // Past what the strips hold: everyone renders up to here, which includes this voice.
    FinishStrip();
    return;
  }
  const uint32_t from = audio_.voice_rendered[slot];
  audio_.voice_rendered[slot] = audio_.voices_due;
  Voice& voice = audio_.voices[slot];
  if (!voice.active || !SetUpForBlock(slot)) return;
  const VoiceSetup& setup = audio_.voice_setups[slot];
  const uint32_t begin = from - audio_.strip_start;
  float* const strip = audio_.voice_strips.data() + slot * 2 * kStripFrames;
  const uint32_t written = RenderVoiceInto<false>(voice, setup, VoiceOutput{strip, strip + kStripFrames}, begin,
                                                  audio_.voices_due - audio_.strip_start, audio_.wide_voices);
  if (!voice.active) MarkIdle(slot);
  if (written == begin) return;
  // One run for each voice that played in the strip: a new voice takes a slot only with a run to spare.
  StripRuns& runs = audio_.strip_runs[slot];
  const auto bus = static_cast<uint8_t>(setup.bus);
  StripRun* last = runs.count > 0 ? &runs.runs[runs.count - 1] : nullptr;
  if (last != nullptr && last->to == begin && last->bus == bus) {
    last->to = static_cast<uint16_t>(written);
  } else {
    runs.runs[runs.count++] = StripRun{static_cast<uint16_t>(begin), static_cast<uint16_t>(written), bus};
  }
}

// Takes every slot, in order, up to the due frame: what it rendered ahead into its strip is added
// into the bus, and the rest renders straight into the bus. Then the strips start anew.
void SamplerEngine::FinishStrip() {
  for (size_t slot = 0; slot < audio_.voices.size(); ++slot) {
    AddStripRuns(slot);
    const uint32_t from = audio_.voice_rendered[slot];
    audio_.voice_rendered[slot] = audio_.voices_due;
    Voice& voice = audio_.voices[slot];
    if (!voice.active || from >= audio_.voices_due || !SetUpForBlock(slot)) continue;
    const VoiceSetup& setup = audio_.voice_setups[slot];
    StereoBus& bus = audio_.buses[static_cast<size_t>(setup.bus)];
    RenderVoiceInto<true>(voice, setup, VoiceOutput{bus.left.data(), bus.right.data()}, from, audio_.voices_due,
                          audio_.wide_voices);
    if (!voice.active) MarkIdle(slot);
  }
  audio_.strip_start = audio_.voices_due;
}

void SamplerEngine::AddStripRuns(size_t slot) {
  StripRuns& runs = audio_.strip_runs[slot];
  const float* left = audio_.voice_strips.data() + slot * 2 * kStripFrames;
  const float* right = left + kStripFrames;
  for (size_t r = 0; r < runs.count; ++r) {
    const StripRun& run = runs.runs[r];
    StereoBus& bus = audio_.buses[run.bus];
    const uint32_t count = run.to - run.from;
    AddStrip(left + run.from, bus.left.data() + audio_.strip_start + run.from, count);
    AddStrip(right + run.from, bus.right.data() + audio_.strip_start + run.from, count);
  }
  runs.count = 0;
}

namespace {

// The pan law's gains for a pan in -1..1, played as a mono or as a stereo sound.
void PanGains(double pan, bool stereo_pan, float& gain_left, float& gain_right) {
  double x = pan;
  if (!stereo_pan) {
    x = (pan + 1.0) / 2.0;
  } else if (pan <= 0.0) {
    x = pan + 1.0;
  }
  const double theta = x * std::numbers::pi / 2.0;
  gain_left = static_cast<float>(std::cos(theta));
  gain_right = static_cast<float>(std::sin(theta));
}

}  // namespace

PadVoiceConstants VoiceConstantsOf(const Pad& pad, double sample_rate) {
  PadVoiceConstants constants;
  constants.tune_factor = std::exp2(static_cast<double>(pad.tune) / 12.0);
  constants.gain = pad.gain_db <= -60.0f ? 0.0 : std::pow(10.0, static_cast<double>(pad.gain_db) / 20.0);
  constants.decay_coef = static_cast<float>(
      1.0 - std::exp(-1.0 / (std::max(static_cast<double>(pad.decay), 0.001) * 0.25 * sample_rate)));
  const double pan = std::clamp(static_cast<double>(pad.pan), -1.0, 1.0);
  PanGains(pan, false, constants.mono_left, constants.mono_right);
  PanGains(pan, true, constants.stereo_left, constants.stereo_right);
  return constants;
}

const PadVoiceConstants& SamplerEngine::PadConstants(size_t pad) {
  if (audio_.pad_constants_snapshot[pad] != audio_.snapshot_count) {
    audio_.pad_constants[pad] = VoiceConstantsOf(audio_.current->pads[pad], sample_rate_);
    audio_.pad_constants_snapshot[pad] = audio_.snapshot_count;
  }
  return audio_.pad_constants[pad];
}

bool SamplerEngine::SetUpVoice(size_t slot) {
  const Voice& voice = audio_.voices[slot];
  VoiceSetup& s = audio_.voice_setups[slot];
  const AudioBuffer* buffer = voice.buffer.get();
  if (buffer == nullptr || buffer->channels.empty()) return false;
  s.stereo = buffer->channels.size() >= 2;
  // A sound kept as one channel because its two were identical pans as the stereo sound it was.
  const bool stereo_pan = s.stereo || buffer->identical_channels;

  double rate = buffer->sample_rate / sample_rate_;
  double pan = 0.0;
  int bus = kMasterBus;
  float gain_left = 0.0f;
  float gain_right = 0.0f;
  if (voice.pad >= 0 && voice.pad < kPadCount && audio_.current != nullptr) {
    const auto index = static_cast<size_t>(voice.pad);
    const Pad& settings = audio_.current->pads[index];
    const PadVoiceConstants& constants = PadConstants(index);
    rate *= constants.tune_factor;
    if (settings.sync == SyncMode::Pitch && audio_.current->source_bpm[index] > 0.0) {
      rate *= audio_.tempo / audio_.current->source_bpm[index];
    }
    pan = std::clamp(static_cast<double>(settings.pan), -1.0, 1.0);
    bus = voice.pad / kPadsPerBank;
    gain_left = stereo_pan ? constants.stereo_left : constants.mono_left;
    gain_right = stereo_pan ? constants.stereo_right : constants.mono_right;
  } else {
    PanGains(pan, stereo_pan, gain_left, gain_right);
  }
  // A rate that is not a positive number can only come from a broken sound or tempo.
  if (!(rate > 0.0)) return false;
  s.rate = std::min(rate, kMaxRate);
  s.fixed_rate = std::max<uint64_t>(ToFixed(s.rate), 1);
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
  s.fade_frames = static_cast<float>(0.004 * sample_rate_);

  s.mix_ll = s.mix_lr = s.mix_rl = s.mix_rr = 0.0f;
  if (!stereo_pan) {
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
  if (!s.stereo && stereo_pan) {
    // Both sides read the one channel: fold the right input's gains onto it.
    s.mix_ll += s.mix_lr;
    s.mix_rl += s.mix_rr;
    s.mix_lr = s.mix_rr = 0.0f;
  }
  s.bus = bus;
  return true;
}

}  // namespace padloom
