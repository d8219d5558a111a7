/*
 * Splits a sound at its hits and renders it at a new length by moving each slice, unchanged, to
 * its position scaled by the ratio. RenderSlice mixes the channels into scratch.mono and runs
 * DetectOnsets on that mix. Hits are frames whose energy rises sharply. RenderSlice then copies
 * every channel's slice from one onset to the next into output channels taken from the scratch.
 * Slices after the first fade in. A slice fades out when the next slice or the end of the output
 * cuts it short.
 */
#include "engine/slicing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "engine/large_pages.h"
#include "engine/render_ratio.h"

namespace padloom {
namespace {

// Rejects NaN, infinities, zero and negative rates before any duration is derived from them.
bool IsUsableRate(double sample_rate) { return std::isfinite(sample_rate) && sample_rate > 0.0; }

// A non-negative duration in samples, rounded half away from zero and capped, so that even an absurd
// sample rate converts without overflow.
size_t RoundedSamples(double samples, size_t cap) {
  // Comparing before the cast keeps an out-of-range double from ever reaching the size_t
  // conversion.
  return samples >= static_cast<double>(cap) ? cap : static_cast<size_t>(std::round(samples));
}

// Energy in dB of the first difference over each frame of 4 hops, hop by hop.
std::vector<double> FrameEnergies(const std::vector<float>& x, size_t hop, size_t frames) {
  std::vector<double> energy(frames);
  const size_t length = 4 * hop;
  for (size_t k = 0; k < frames; ++k) {
    // Starts one sample in because each difference needs its predecessor, so a frame of 4 hops
    // yields 4 * hop - 1 differences. The 1e-10 floor puts a silent frame at -100 dB instead of
    // minus infinity.
    const size_t first = k * hop + 1;
    const size_t end = std::min(k * hop + length, x.size());
    double sum = 0.0;
    for (size_t j = first; j < end; ++j) {
      const double d = static_cast<double>(x[j]) - static_cast<double>(x[j - 1]);
      sum += d * d;
    }
    energy[k] = 10.0 * std::log10(sum / static_cast<double>(length) + 1e-10);
  }
  return energy;
}

// Where a detected hit starts: the first sample reaching 0.3 of the peak near frame k, moved back
// to a zero crossing within `back` samples when there is one.
size_t RefineOnset(const std::vector<float>& x, size_t k, size_t hop, size_t back) {
  const size_t n = x.size();
  // Callers pass k >= 1, so this never underflows. The search spans from one hop before frame k to
  // five hops after it. With an all-zero span the first sample already reaches 0.3 * 0, so p stays
  // at `from`.
  const size_t from = (k - 1) * hop;
  const size_t to = std::min((k + 5) * hop, n);
  float peak = 0.0f;
  for (size_t j = from; j < to; ++j) peak = std::max(peak, std::abs(x[j]));
  size_t p = from;
  for (size_t j = from; j < to; ++j) {
    if (std::abs(x[j]) >= 0.3f * peak) {
      p = j;
      break;
    }
  }
  const size_t stop = p > back ? p - back : 0;
  // Walks back while j - 1 >= stop, returning the later sample of the first sign change met.
  for (size_t j = p; j > stop && j < n; --j) {
    if ((x[j - 1] <= 0.0f && 0.0f < x[j]) || (x[j - 1] >= 0.0f && 0.0f > x[j])) return j;
  }
  return p;
}

}  // namespace

std::vector<float> MixToMono(const AudioBuffer& buffer) {
  std::vector<float> mono;
  MixToMono(buffer, mono);
  return mono;
}

// The length follows the first channel. A shorter channel adds silence past its end, and a longer
// channel's extra samples are ignored.
void MixToMono(const AudioBuffer& buffer, std::vector<float>& mono) {
  mono.clear();
  if (buffer.channels.empty()) return;
  const size_t frames = buffer.channels.front().size();
  if (mono.capacity() < frames) {
    mono.reserve(frames);
    PrepareForWriting(mono.data(), frames * sizeof(float));
  }
  // Mixed a block at a time in the cache and appended, so the mix is written once.
  constexpr size_t kBlock = 1024;
  std::array<float, kBlock> block;
  const auto count = static_cast<float>(buffer.channels.size());
  for (size_t from = 0; from < frames; from += kBlock) {
    const size_t length = std::min(kBlock, frames - from);
    std::fill_n(block.begin(), length, 0.0f);
    for (const auto& channel : buffer.channels) {
      const size_t present = std::min(length, channel.size() > from ? channel.size() - from : 0);
      for (size_t i = 0; i < present; ++i) block[i] += channel[from + i];
    }
    for (size_t i = 0; i < length; ++i) block[i] /= count;
    mono.insert(mono.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

std::vector<uint64_t> DetectOnsets(const std::vector<float>& mono, double sample_rate) {
  std::vector<uint64_t> onsets{0};
  if (!IsUsableRate(sample_rate)) return onsets;
  const size_t n = mono.size();
  // About 5.8 ms, at least 64 samples: at 44100 Hz, 255.78 rounds to 256.
  const size_t hop = std::max<size_t>(64, RoundedSamples(0.0058 * sample_rate, n));
  if (n <= 4 * hop) return onsets;
  // Counts the frames whose whole 4-hop span fits. With n = 44100 and hop = 256, (44100 - 1024) /
  // 256 + 1 = 169.
  const size_t frames = (n - 4 * hop) / hop + 1;
  if (frames < 3) return onsets;

  const std::vector<double> energy = FrameEnergies(mono, hop, frames);
  std::vector<double> flux(frames, 0.0);
  for (size_t k = 1; k < frames; ++k) {
    const double rise = energy[k] - energy[k - 1];
    flux[k] = rise > 0.0 ? rise : 0.0;  // also keeps NaN out of the median below
  }

  // About 45 ms in frames: 0.045 * 44100 / 256 = 7.75, which rounds to 8. Starting `last` at
  // -spacing lets frame 1 qualify.
  const auto spacing = static_cast<int64_t>(std::llround(0.045 * sample_rate / static_cast<double>(hop)));
  const size_t back = RoundedSamples(0.002 * sample_rate, n);
  int64_t last = -spacing;
  std::vector<double> window;
  for (size_t k = 1; k + 1 < frames; ++k) {
    const double d = flux[k];
    // A hit needs a rise of at least 3 dB and at least `spacing` frames since the last accepted
    // hit.
    if (d < 3.0 || static_cast<int64_t>(k) - last < spacing) continue;
    // The rise must also beat 1.5 times the median flux of frames k-10..k+10, clipped to
    // 1..frames-1, plus 2 dB. For an even window, nth_element picks the upper middle.
    const size_t lo = std::max<size_t>(1, k > 10 ? k - 10 : 0);
    const size_t hi = std::min(k + 10, frames - 1);
    window.assign(flux.begin() + static_cast<ptrdiff_t>(lo), flux.begin() + static_cast<ptrdiff_t>(hi) + 1);
    const auto middle = window.begin() + static_cast<ptrdiff_t>(window.size() / 2);
    std::nth_element(window.begin(), middle, window.end());
    if (d < 1.5 * *middle + 2.0) continue;
    const size_t near_lo = std::max<size_t>(1, k > 3 ? k - 3 : 0);
    const size_t near_hi = std::min(k + 3, frames - 1);
    // Frame k must be a local maximum within 3 frames; equal neighbours do not disqualify it.
    if (std::any_of(flux.begin() + static_cast<ptrdiff_t>(near_lo), flux.begin() + static_cast<ptrdiff_t>(near_hi) + 1,
                    [d](double other) { return other > d; })) {
      continue;
    }
    last = static_cast<int64_t>(k);
    const size_t onset = RefineOnset(mono, k, hop, back);
    // An onset within one hop of the previous one is dropped, though `last` has already moved to
    // k.
    if (onset > onsets.back() + hop) onsets.push_back(onset);
  }
  return onsets;
}

AudioBufferPtr RenderSlice(const AudioBufferPtr& source, double ratio, int* slice_count) {
  RenderScratch scratch;
  return RenderSlice(source, ratio, slice_count, scratch);
}

AudioBufferPtr RenderSlice(const AudioBufferPtr& source, double ratio, int* slice_count, RenderScratch& scratch) {
  if (!source || source->channels.empty() || source->channels.front().empty()) return nullptr;
  if (!IsRenderableRatio(ratio) || !IsUsableRate(source->sample_rate)) return nullptr;
  const double sr = source->sample_rate;
  const size_t n = source->channels.front().size();
  MixToMono(*source, scratch.mono);
  const std::vector<uint64_t> onsets = DetectOnsets(scratch.mono, sr);

  // Rounded to at least one frame: n = 1000 with ratio 1.5 gives 1500.
  const auto length = static_cast<size_t>(std::max<int64_t>(1, std::llround(static_cast<double>(n) * ratio)));
  auto out = std::make_shared<AudioBuffer>();
  out->sample_rate = sr;
  out->identical_channels = source->identical_channels;
  out->channels.resize(source->channels.size());
  for (auto& channel : out->channels) channel = scratch.OutputChannel(length);
  // 1 ms in and 4 ms out, capped at n: at 48000 Hz, 48 and 192 samples.
  const size_t fade_in = RoundedSamples(0.001 * sr, n);
  const size_t fade_out = RoundedSamples(0.004 * sr, n);
  const auto scaled = [ratio](uint64_t frame) {
    return static_cast<size_t>(std::llround(static_cast<double>(frame) * ratio));
  };

  for (size_t i = 0; i < onsets.size(); ++i) {
    const size_t s = onsets[i];
    const bool last_slice = i + 1 == onsets.size();
    const size_t e = last_slice ? n : onsets[i + 1];
    const size_t d = scaled(s);
    if (d >= length) continue;
    const size_t end = last_slice ? length : scaled(e);
    if (end <= d) continue;
    // For s = 1000, e = 2000 and ratio 0.5: d = 500 and end = 1000. That makes count 500 (when
    // length - d allows), which is shorter than the slice, so it is cut.
    const size_t count = std::min({e - s, end - d, length - d});
    const bool cut = count < e - s;
    const auto gain = [&](size_t j) {
      float g = 1.0f;
      // The slice at onset 0 starts the output and gets no fade in.
      if (i > 0 && j < fade_in) g = static_cast<float>(j) / static_cast<float>(fade_in);
      if (cut && j + fade_out > count) {
        g *= std::max(static_cast<float>(count - j) / static_cast<float>(fade_out), 0.0f);
      }
      return g;
    };
    for (size_t c = 0; c < out->channels.size(); ++c) {
      const std::vector<float>& channel = source->channels[c];
      const size_t available = std::min(count, channel.size() > s ? channel.size() - s : 0);
      if (available == 0) continue;
      const float* from = channel.data() + s;
      float* to = out->channels[c].data() + d;
      // Between the fades the gain is exactly 1: a plain copy.
      const size_t plain_from = std::min(i > 0 ? fade_in : 0, available);
      // The first j where j + fade_out > count: with count 500 and fade_out 192 this is 309, which
      // gives 309 + 192 = 501.
      const size_t fade_out_from = !cut ? available : count + 1 > fade_out ? count + 1 - fade_out : 0;
      // Clamping keeps the plain range empty rather than inverted when the two fades overlap.
      const size_t plain_to = std::clamp(fade_out_from, plain_from, available);
      for (size_t j = 0; j < plain_from; ++j) to[j] = gain(j) * from[j];
      std::copy(from + plain_from, from + plain_to, to + plain_from);
      for (size_t j = plain_to; j < available; ++j) to[j] = gain(j) * from[j];
    }
  }
  // Counts every onset, including slices skipped above because they start past the output.
  if (slice_count != nullptr) *slice_count = static_cast<int>(onsets.size());
  return out;
}

}  // namespace padloom
