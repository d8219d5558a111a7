/*
 * Runs three master effects in place on stereo blocks: a tempo-synced feedback delay, a reverb of
 * eight parallel combs and four chained all-passes per side behind a pre-delay, and a compressor
 * that turns into a limiter at its lowest ratio setting. Each has Prepare, which sizes buffers and
 * smoothing coefficients for the sample rate and then calls Reset, Reset, which clears the state,
 * and Process. Process steps one-pole glides toward the knob values every frame, or once per block
 * when they have settled. The delay and the reverb return at once, clearing themselves once, while
 * the mix is zero and has faded below the bypass level.
 */
#include "engine/master_effects.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/fast_math.h"
#include "engine/fx_mapping.h"

namespace padloom {

namespace {
// Added inside feedback loops so decaying values stop short of the denormal range, which is slow
// on many processors.
constexpr float kDenormalOffset = 1e-18f;
constexpr float kBypassLevel = 0.0001f;
// Delay times are capped at 8 s, while the line holds 8.5 s rounded up to a power of two: at 48
// kHz 408000 samples become 524288.
constexpr double kMaxDelaySeconds = 8.0;
constexpr double kDelayLineSeconds = 8.5;
// Lengths in samples at 44.1 kHz, scaled to the real rate in Prepare.
constexpr std::array<int, 8> kCombTunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> kAllPassTunings{556, 441, 341, 225};
// The right side's filters are this many samples longer, so the two sides do not ring alike.
constexpr int kStereoSpread = 23;

// Fraction of the remaining distance a glide covers per sample, for a time constant in seconds:
// 0.03 s at 48 kHz gives about 0.000694, about 63% of the way after 1440 samples.
float SmoothingCoef(double seconds, double rate) { return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * rate))); }

// Gives 1 for 0; power-of-two lengths let a mask stand in for a modulo.
uint64_t PowerOfTwoAtLeast(uint64_t n) {
  uint64_t length = 1;
  while (length < n) length <<= 1;
  return length;
}

// One non-finite sample would otherwise stay in a feedback line or an envelope until a reset.
inline float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// Linear interpolation at a fractional position that may lie before 0: for -1.25 the cast gives
// -1, the floor step makes it -2 with fraction 0.75, and -2 masked is the second-to-last entry.
inline float ReadLinear(const float* line, uint64_t mask, double position) {
  auto whole = static_cast<int64_t>(position);
  whole -= static_cast<double>(whole) > position ? 1 : 0;  // floor for a position before 0
  const auto i = static_cast<uint64_t>(whole);
  const float a = line[i & mask];
  const float b = line[(i + 1) & mask];
  return a + (b - a) * static_cast<float>(position - static_cast<double>(whole));
}

// A one-pole glide that has come so close to its target that a step no longer moves it.
inline bool Settled(float value, float target, float coef) { return value + (target - value) * coef == value; }

constexpr uint32_t kReverbChunk = 64;
// Process makes two calls per side to cover its eight combs.
constexpr size_t kCombsPerPass = 4;

// Runs kCombsPerPass combs side by side over n frames and adds their outputs to sum in comb order;
// several independent filter states keep the processor busy while each waits on its own feedback.
// The frames go in runs that end where the first of the buffers wraps, so the inner loop has no test.
void RunCombs(MasterReverb::Comb* combs, uint32_t n, const float* input, const float* room, const float* damp,
              float* sum) {
  std::array<float*, kCombsPerPass> buffer{};
  std::array<size_t, kCombsPerPass> size{};
  std::array<size_t, kCombsPerPass> pos{};
  std::array<float, kCombsPerPass> store{};
  for (size_t c = 0; c < kCombsPerPass; ++c) {
    buffer[c] = combs[c].buffer.data();
    size[c] = combs[c].buffer.size();
    pos[c] = static_cast<size_t>(combs[c].pos);
    store[c] = combs[c].filter_store;
  }
  for (uint32_t done = 0; done < n;) {
    size_t run = n - done;
    // A run ends at the nearest buffer end among the four: with 64 frames to do and 10 left in one
    // buffer, the first run is 10 frames.
    for (size_t c = 0; c < kCombsPerPass; ++c) run = std::min(run, size[c] - pos[c]);
    std::array<float*, kCombsPerPass> at{};
    for (size_t c = 0; c < kCombsPerPass; ++c) at[c] = buffer[c] + pos[c];
    for (size_t j = 0; j < run; ++j) {
      const size_t i = done + j;
      const float d = damp[i];
      const float keep = 1.0f - d;
      float total = sum[i];
      for (size_t c = 0; c < kCombsPerPass; ++c) {
        const float y = at[c][j];
        // One-pole low-pass in the feedback path: a larger d keeps more of the old state and
        // darkens the tail.
        store[c] = y * keep + d * store[c];
        at[c][j] = store[c] * room[i] + input[i] + kDenormalOffset;
        // The comb's output is the delayed value read before this write.
        total += y;
      }
      sum[i] = total;
    }
    for (size_t c = 0; c < kCombsPerPass; ++c) {
      pos[c] += run;
      // Runs never pass a buffer end, so only a buffer that reached it exactly wraps.
      if (pos[c] == size[c]) pos[c] = 0;
    }
    done += static_cast<uint32_t>(run);
  }
  for (size_t c = 0; c < kCombsPerPass; ++c) {
    combs[c].pos = pos[c];
    combs[c].filter_store = store[c];
  }
}

// All-pass with feedback 0.5, in place: the buffer takes half its old value plus the input, and
// the output is the old value minus the input.
void RunAllPass(MasterReverb::AllPass& allpass, uint32_t n, float* signal) {
  float* const buffer = allpass.buffer.data();
  const size_t size = allpass.buffer.size();
  auto pos = static_cast<size_t>(allpass.pos);
  for (uint32_t done = 0; done < n;) {
    const size_t run = std::min<size_t>(n - done, size - pos);
    float* const at = buffer + pos;
    float* const io = signal + done;
    for (size_t j = 0; j < run; ++j) {
      const float b = at[j];
      at[j] = b * 0.5f + io[j];
      io[j] = b - io[j];
    }
    pos += run;
    if (pos == size) pos = 0;
    done += static_cast<uint32_t>(run);
  }
  allpass.pos = pos;
}
}  // namespace

void MasterDelay::Prepare(double rate) {
  sample_rate = rate;
  // Reallocation happens only when the rate changes the length; Process is a no-op until then.
  const uint64_t length = PowerOfTwoAtLeast(static_cast<uint64_t>(kDelayLineSeconds * rate));
  if (line[0].size() != length || line[1].size() != length) {
    // Fresh lines are zero without being written, so an instance that never echoes never pays
    // for the megabytes; a kept line is cleared by Reset as far as it was written.
    written = 0;
    for (auto& channel : line) channel = ZeroedFloats();
    for (auto& channel : line) channel = ZeroedFloats(length);
  }
  line_mask = length - 1;
  // Time glides more slowly than the other knobs, so a new time moves the read point gradually
  // instead of jumping in the line.
  mix_coef = feedback_coef = tone_coef = SmoothingCoef(0.03, rate);
  time_coef = SmoothingCoef(0.08, rate);
  Reset();
}

void MasterDelay::Reset() {
  // Only what was written since the last clear can be non-zero; a full clear of several
  // megabytes would stall the audio thread.
  const auto dirty = static_cast<std::ptrdiff_t>(std::min<uint64_t>(written, line[0].size()));
  for (auto& channel : line) std::fill_n(channel.begin(), dirty, 0.0f);
  written = 0;
  write_pos = 0;
  lowpass = {};
  mix_smooth = 0.0f;
  // A negative time tells Process to jump straight to the target on its next block.
  time_smooth = -1.0f;
  // Lets a bypassed Process skip further resets.
  cleared = true;
}

void MasterDelay::Process(float* left, float* right, uint32_t frames, int division, float feedback, float tone,
                          float mix, double tempo) {
  if (line[0].empty() || line[1].empty()) return;
  if (mix <= 0.0f && mix_smooth < kBypassLevel) {
    // Clearing the line here keeps an old tail from coming back when the mix is raised again.
    if (!cleared) Reset();
    return;
  }
  cleared = false;

  // Tempo is kept within 20 to 300 bpm; a NaN tempo fails the test and becomes 20.
  const double bpm = tempo >= 20.0 ? std::min(tempo, 300.0) : 20.0;
  const double seconds = std::min(DelayDivisionQuarters(division) * 60.0 / bpm, kMaxDelaySeconds);
  // If a division came to one quarter note, 120 bpm would give 0.5 s, which is 24000 samples at 48
  // kHz.
  const auto target = static_cast<float>(seconds * sample_rate);
  if (time_smooth < 0.0f) time_smooth = target;

  // The clamp keeps the read point at least one sample behind the write and short of a full turn
  // of the line, so both interpolated samples are old ones.
  const auto max_time = static_cast<float>(line_mask - 2);
  float* const l = line[0].data();
  float* const r = line[1].data();
  // No smoothed tone equals -1, so the first step always computes the filter coefficient.
  float cached_tone = -1.0f;
  float keep = 0.0f;  // 1 - a of the feedback low-pass
  float dry = 1.0f;
  float wet = 0.0f;
  float time = 0.0f;
  float gain = 0.0f;
  const auto glide = [&] {
    mix_smooth += (mix - mix_smooth) * mix_coef;
    DryWetGains(mix_smooth, dry, wet);
    time_smooth += (target - time_smooth) * time_coef;
    time = std::clamp(time_smooth, 1.0f, max_time);
    feedback_smooth += (feedback - feedback_smooth) * feedback_coef;
    gain = DelayFeedbackGain(feedback_smooth);
    tone_smooth += (tone - tone_smooth) * tone_coef;
    if (tone_smooth != cached_tone) {
      cached_tone = tone_smooth;
      // A one-pole coefficient for the tone's cutoff: 2000 Hz at 48 kHz gives a of about 0.770 and
      // keep of about 0.230.
      const double a = std::exp(-2.0 * std::numbers::pi * static_cast<double>(DelayToneHz(tone_smooth)) / sample_rate);
      keep = static_cast<float>(1.0 - a);
    }
  };
  // Once every glide has settled its steps change nothing, so one step serves the whole block.
  const bool settled = Settled(mix_smooth, mix, mix_coef) && Settled(time_smooth, target, time_coef) &&
                       Settled(feedback_smooth, feedback, feedback_coef) && Settled(tone_smooth, tone, tone_coef);
  if (settled) glide();
  for (uint32_t i = 0; i < frames; ++i) {
    if (!settled) glide();

    const double read = static_cast<double>(write_pos) - static_cast<double>(time);
    const float in_left = Finite(left[i]);
    const float in_right = Finite(right[i]);
    const float echo_left = ReadLinear(l, line_mask, read);
    const float echo_right = ReadLinear(r, line_mask, read);
    // The low-pass sits in the feedback path only: the first echo is heard unfiltered and each
    // repeat is darker.
    lowpass[0] += (echo_left - lowpass[0]) * keep + kDenormalOffset;
    lowpass[1] += (echo_right - lowpass[1]) * keep + kDenormalOffset;
    l[write_pos] = gain * lowpass[0] + in_left;
    r[write_pos] = gain * lowpass[1] + in_right;
    left[i] = in_left * dry + echo_left * wet;
    right[i] = in_right * dry + echo_right * wet;
    write_pos = (write_pos + 1) & line_mask;
  }
  // Saturates at the line length, the most Reset ever needs to clear.
  written = std::min<uint64_t>(written + frames, line_mask + 1);
}

void MasterReverb::Prepare(double rate) {
  sample_rate = rate;
  for (size_t side = 0; side < 2; ++side) {
    const int spread = side == 0 ? 0 : kStereoSpread;
    for (size_t c = 0; c < kCombTunings.size(); ++c) {
      // Comb 1116 at 48 kHz: 1116 * 48000 / 44100 is about 1214.7, so the buffer has 1215 samples.
      const auto length = static_cast<size_t>(std::floor((kCombTunings[c] + spread) * rate / 44100.0)) + 1;
      combs[side][c].buffer.assign(length, 0.0f);
    }
    for (size_t a = 0; a < kAllPassTunings.size(); ++a) {
      const auto length = static_cast<size_t>(std::floor((kAllPassTunings[a] + spread) * rate / 44100.0)) + 1;
      allpasses[side][a].buffer.assign(length, 0.0f);
    }
  }
  // Room for 0.13 s plus the interpolation margin: 6244 samples at 48 kHz become 8192. Both
  // channels share one vector, left half then right half.
  const uint64_t length = PowerOfTwoAtLeast(static_cast<uint64_t>(std::floor(0.13 * rate)) + 4);
  predelay_line.assign(2 * length, 0.0f);
  predelay_mask = length - 1;
  smooth_coef = SmoothingCoef(0.03, rate);
  predelay_coef = SmoothingCoef(0.05, rate);
  Reset();
}

void MasterReverb::Reset() {
  for (auto& side : combs) {
    for (auto& comb : side) {
      std::fill(comb.buffer.begin(), comb.buffer.end(), 0.0f);
      comb.pos = 0;
      comb.filter_store = 0.0f;
    }
  }
  for (auto& side : allpasses) {
    for (auto& allpass : side) {
      std::fill(allpass.buffer.begin(), allpass.buffer.end(), 0.0f);
      allpass.pos = 0;
    }
  }
  std::fill(predelay_line.begin(), predelay_line.end(), 0.0f);
  write_pos = 0;
  mix_smooth = 0.0f;
  predelay_smooth = -1.0f;
  cleared = true;
}

void MasterReverb::Process(float* left, float* right, uint32_t frames, float size, float tone, float predelay,
                           float mix) {
  if (predelay_line.empty()) return;
  if (mix <= 0.0f && mix_smooth < kBypassLevel) {
    if (!cleared) Reset();
    return;
  }
  cleared = false;

  // Comb feedback runs from 0.7 to 0.98; damping from 0.65 at tone 0 down to 0.05 at tone 1.
  const float room = std::clamp(size, 0.0f, 1.0f) * 0.28f + 0.7f;
  const float damp = (1.0f - std::clamp(tone, 0.0f, 1.0f)) * 0.6f + 0.05f;
  const auto delay = static_cast<float>(static_cast<double>(ReverbPredelayMs(predelay)) * 0.001 * sample_rate);
  // After a reset every glide starts at its target instead of sweeping up from zero.
  if (predelay_smooth < 0.0f) {
    predelay_smooth = delay;
    room_smooth = room;
    damp_smooth = damp;
  }

  const uint64_t right_half = predelay_mask + 1;
  // The frames go through in chunks: first the smoothing, the pre-delay and the mono input for every
  // frame of the chunk, then each filter over the whole chunk with its state in registers.
  std::array<float, kReverbChunk> dry;
  std::array<float, kReverbChunk> wet;
  std::array<float, kReverbChunk> rooms;
  std::array<float, kReverbChunk> damps;
  std::array<float, kReverbChunk> input;
  std::array<float, kReverbChunk> in_left;
  std::array<float, kReverbChunk> in_right;
  std::array<std::array<float, kReverbChunk>, 2> wet_side;
  const auto glide = [&](uint32_t i) {
    mix_smooth += (mix - mix_smooth) * smooth_coef;
    dry[i] = 1.0f;
    wet[i] = 0.0f;
    DryWetGains(mix_smooth, dry[i], wet[i]);
    room_smooth += (room - room_smooth) * smooth_coef;
    damp_smooth += (damp - damp_smooth) * smooth_coef;
    predelay_smooth += (delay - predelay_smooth) * predelay_coef;
    rooms[i] = room_smooth;
    damps[i] = damp_smooth;
  };
  // Once every glide has settled its steps change nothing, so one step serves the whole block.
  const bool settled = Settled(mix_smooth, mix, smooth_coef) && Settled(room_smooth, room, smooth_coef) &&
                       Settled(damp_smooth, damp, smooth_coef) && Settled(predelay_smooth, delay, predelay_coef);
  // Frame 0 holds the settled values, and every other frame copies them, also in later chunks.
  if (settled) glide(0);
  for (uint32_t done = 0; done < frames; done += kReverbChunk) {
    const uint32_t n = std::min<uint32_t>(kReverbChunk, frames - done);
    for (uint32_t i = 0; i < n; ++i) {
      if (settled) {
        dry[i] = dry[0];
        wet[i] = wet[0];
        rooms[i] = rooms[0];
        damps[i] = damps[0];
      } else {
        glide(i);
      }

      in_left[i] = Finite(left[done + i]);
      in_right[i] = Finite(right[done + i]);
      predelay_line[write_pos] = in_left[i];
      predelay_line[right_half + write_pos] = in_right[i];
      float delayed_left = in_left[i];
      float delayed_right = in_right[i];
      // Below one sample the pre-delay is skipped and the input goes through directly.
      if (predelay_smooth >= 1.0f) {
        const double read = static_cast<double>(write_pos) - static_cast<double>(predelay_smooth);
        delayed_left = ReadLinear(predelay_line.data(), predelay_mask, read);
        delayed_right = ReadLinear(predelay_line.data() + right_half, predelay_mask, read);
      }
      write_pos = (write_pos + 1) & predelay_mask;
      // Both channels feed the combs as one scaled mono signal.
      input[i] = (delayed_left + delayed_right) * 0.015f;
    }
    for (size_t side = 0; side < 2; ++side) {
      float* const sum = wet_side[side].data();
      std::fill_n(sum, n, 0.0f);
      for (size_t c = 0; c < combs[side].size(); c += kCombsPerPass) {
        RunCombs(&combs[side][c], n, input.data(), rooms.data(), damps.data(), sum);
      }
      // The all-passes run in series over the summed comb output.
      for (auto& allpass : allpasses[side]) RunAllPass(allpass, n, sum);
    }
    for (uint32_t i = 0; i < n; ++i) {
      left[done + i] = dry[i] * in_left[i] + wet[i] * (wet_side[0][i] * 0.75f);
      right[done + i] = dry[i] * in_right[i] + wet[i] * (wet_side[1][i] * 0.75f);
    }
  }
}

void MasterCompressor::Prepare(double rate) {
  sample_rate = rate;
  envelope = 0.0f;
  makeup_smooth = 1.0f;
  makeup_coef = SmoothingCoef(0.03, rate);
}

void MasterCompressor::Reset() {
  envelope = 0.0f;
  makeup_smooth = 1.0f;
}

void MasterCompressor::Process(float* left, float* right, uint32_t frames, float threshold, float ratio,
                               float release, float makeup) {
  const float r = CompRatio(ratio);
  const bool limit = r <= 0.0f;
  const float threshold_db = CompThresholdDb(threshold);
  const float attack_coef = limit ? 1.0f : SmoothingCoef(0.003, sample_rate);
  // The release is at least 0.1 ms, so the coefficient stays finite for a zero setting.
  const float release_coef =
      SmoothingCoef(std::max(static_cast<double>(CompReleaseMs(release)) * 0.001, 0.0001), sample_rate);
  const float target_makeup = std::pow(10.0f, CompMakeupDb(makeup) / 20.0f);
  // Linear ceiling of the limiter: threshold -6 dB with no makeup gives about 0.501.
  const float ceiling = std::pow(10.0f, threshold_db / 20.0f) * target_makeup;

  // Levels under this one lie more than the half knee below the threshold, where the curve is the
  // identity and the reduction is exactly 0; the small margin covers the rounding of the dB value.
  const auto below_knee = static_cast<float>(std::pow(10.0, (static_cast<double>(threshold_db) - 3.0) / 20.0) * 0.9999);
  // 20 log10 x = kDbPerOctave log2 x, and 10^(-dB / 20) = 2^(dB * kOctavesPerDb).
  constexpr float kDbPerOctave = 6.0205999132796f;
  constexpr float kOctavesPerDb = -1.0f / kDbPerOctave;
  // Chunks of frames: the levels in dB, then the envelope, which alone depends on the frame before,
  // then the gains.
  constexpr uint32_t kChunk = 64;
  std::array<float, kChunk> in_left;
  std::array<float, kChunk> in_right;
  std::array<float, kChunk> level;
  std::array<float, kChunk> level_db;
  std::array<float, kChunk> gain;
  float block_peak = 0.0f;
  float block_envelope = 0.0f;
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const uint32_t n = std::min(kChunk, frames - done);
    for (uint32_t i = 0; i < n; ++i) {
      in_left[i] = Finite(left[done + i]);
      in_right[i] = Finite(right[done + i]);
      level[i] = std::max(std::fabs(in_left[i]), std::fabs(in_right[i]));
      // Levels at or under 1e-6 count as -120 dB instead of taking a logarithm near zero.
      level_db[i] = level[i] <= 1e-6f ? -120.0f : kDbPerOctave * Log2(level[i]);
    }
    for (uint32_t i = 0; i < n; ++i) {
      block_peak = std::max(block_peak, level[i]);
      const float reduction =
          level[i] < below_knee ? 0.0f : level_db[i] - CompressorCurveDb(level_db[i], threshold_db, r);
      // The envelope holds gain reduction in dB; it rises at the attack rate, instantly when
      // limiting, and falls at the release rate.
      envelope += (reduction - envelope) * (reduction > envelope ? attack_coef : release_coef);
      block_envelope = std::max(block_envelope, envelope);
      makeup_smooth += (target_makeup - makeup_smooth) * makeup_coef;
      level[i] = envelope;  // from here on the envelope of the frame
      gain[i] = makeup_smooth;
    }
    float* const out_left = left + done;
    float* const out_right = right + done;
    for (uint32_t i = 0; i < n; ++i) {
      // An envelope of 6.02 dB gives Exp2(-1) = 0.5 before makeup; an envelope of exactly 0 skips
      // the Exp2.
      const float g = gain[i] * (level[i] == 0.0f ? 1.0f : Exp2(level[i] * kOctavesPerDb));
      out_left[i] = in_left[i] * g;
      out_right[i] = in_right[i] * g;
    }
    // When limiting, a hard clamp to the ceiling follows the gain.
    if (limit) {
      for (uint32_t i = 0; i < n; ++i) {
        out_left[i] = std::clamp(out_left[i], -ceiling, ceiling);
        out_right[i] = std::clamp(out_right[i], -ceiling, ceiling);
      }
    }
  }

  // The reduction meter shows the block's largest reduction or 85% of its last value, whichever is
  // more.
  gr_meter.store(std::max(gr_meter.load(std::memory_order_relaxed) * 0.85f, block_envelope),
                 std::memory_order_relaxed);
  const float peak_db = block_peak <= 1e-6f ? -120.0f : 20.0f * std::log10(block_peak);
  // The level meter falls 1.5 dB per block unless the block's peak is higher.
  level_meter.store(std::max(level_meter.load(std::memory_order_relaxed) - 1.5f, peak_db), std::memory_order_relaxed);
}

}  // namespace padloom
