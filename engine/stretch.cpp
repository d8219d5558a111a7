#include "engine/stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/render_ratio.h"
#include "engine/slicing.h"

namespace padloom {
namespace {

// Window lengths 2^4..2^15: below about 350 Hz the length from the formula would shrink towards a
// zero hop (a render that never ends), above about 1 MHz it would grow without bound.
constexpr double kMinWindowExponent = 4.0;
constexpr double kMaxWindowExponent = 15.0;
// Output samples whose folded window sum is below this carry next to nothing and are left as they are.
constexpr float kMinWindowSum = 1e-3f;

// The signal continued cyclically on both sides: padded[i] = x[(i - pad) mod n].
std::vector<float> PadCyclic(const std::vector<float>& x, size_t n, size_t pad) {
  std::vector<float> padded(n + 2 * pad);
  size_t k = (n - pad % n) % n;
  for (float& v : padded) {
    v = k < x.size() ? x[k] : 0.0f;
    k = k + 1 == n ? 0 : k + 1;
  }
  return padded;
}

// The padded mono signal split into four phases, so that a stride-4 read is contiguous:
// phases[i % 4][i / 4] = padded[i].
struct DecimatedSignal {
  std::array<std::vector<double>, 4> phases;

  explicit DecimatedSignal(const std::vector<float>& padded) {
    for (size_t p = 0; p < 4; ++p) {
      phases[p].reserve(padded.size() / 4 + 1);
      for (size_t i = p; i < padded.size(); i += 4) phases[p].push_back(static_cast<double>(padded[i]));
    }
  }

  // Every fourth sample from padded index `at`.
  const double* From(int64_t at) const {
    return phases[static_cast<size_t>(at % 4)].data() + at / 4;
  }
};

// Normalised correlation of `count` samples (both read with stride 4 through the decimated signal).
double Similarity(const double* u, double uu, const double* v, size_t count) {
  double uv0 = 0.0, uv1 = 0.0, vv0 = 0.0, vv1 = 0.0;
  size_t t = 0;
  for (; t + 1 < count; t += 2) {
    uv0 += u[t] * v[t];
    vv0 += v[t] * v[t];
    uv1 += u[t + 1] * v[t + 1];
    vv1 += v[t + 1] * v[t + 1];
  }
  if (t < count) {
    uv0 += u[t] * v[t];
    vv0 += v[t] * v[t];
  }
  return (uv0 + uv1) / std::sqrt(uu * (vv0 + vv1) + 1e-12);
}

int64_t Mod(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}

}  // namespace

AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio) {
  if (!source || source->channels.empty() || source->channels.front().empty()) return nullptr;
  const double sr = source->sample_rate;
  if (!IsRenderableRatio(ratio) || !std::isfinite(sr) || sr <= 0.0) return nullptr;

  const auto n = static_cast<int64_t>(source->channels.front().size());
  const double exponent = std::clamp(std::round(std::log2(0.046 * sr)), kMinWindowExponent, kMaxWindowExponent);
  const int64_t window = int64_t{1} << static_cast<int>(exponent);
  const int64_t hop = window / 2;
  const int64_t radius = window / 4;
  const int64_t length = std::max<int64_t>(1, std::llround(static_cast<double>(n) * ratio));

  std::vector<float> w(static_cast<size_t>(window));
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(window)));
  }

  // A candidate lies at most `drift` from the natural continuation; the padding covers that plus the
  // search radius and the compared span, so every read stays inside the padded copies.
  const auto drift = static_cast<int64_t>(std::ceil(std::abs(static_cast<double>(hop) / ratio - static_cast<double>(hop)))) +
                     radius + 3;
  const auto pad = static_cast<size_t>(std::max(2 * window + window / 4 + 2, drift + radius + hop));
  const auto frames = static_cast<size_t>(n);
  const DecimatedSignal mono(PadCyclic(MixToMono(*source), frames, pad));
  std::vector<std::vector<float>> channels;
  for (const auto& channel : source->channels) channels.push_back(PadCyclic(channel, frames, pad));

  const auto out_frames = static_cast<size_t>(length);
  std::vector<std::vector<float>> acc(channels.size(), std::vector<float>(out_frames + w.size(), 0.0f));
  std::vector<float> window_sum(out_frames + w.size(), 0.0f);
  const auto p = static_cast<int64_t>(pad);
  const auto compared = static_cast<size_t>((hop + 3) / 4);

  int64_t position = 0;
  for (int64_t m = 0; m * hop < length; ++m) {
    if (m > 0) {
      const int64_t c = Mod(position + hop, n);
      int64_t a = Mod(std::llround(static_cast<double>(m * hop) / ratio), n);
      if (2 * (a - c) > n) {
        a -= n;
      } else if (2 * (c - a) > n) {
        a += n;
      }
      const double* u = mono.From(c + p);
      double uu = 0.0;
      for (size_t t = 0; t < compared; ++t) uu += u[t] * u[t];
      const auto score = [&](int64_t q) { return Similarity(u, uu, mono.From(q + p), compared); };
      int64_t best = a - radius;
      double best_score = score(best);
      for (int64_t q = best + 2; q <= a + radius; q += 2) {
        const double s = score(q);
        if (s > best_score) {
          best_score = s;
          best = q;
        }
      }
      const int64_t coarse = best;
      for (int64_t q : {coarse - 1, coarse + 1}) {
        const double s = score(q);
        if (s > best_score) {
          best_score = s;
          best = q;
        }
      }
      position = Mod(best, n);
    }
    const auto at = static_cast<size_t>(m * hop);
    const auto from = static_cast<size_t>(position) + pad;
    for (size_t ch = 0; ch < channels.size(); ++ch) {
      const float* in = channels[ch].data() + from;
      float* out = acc[ch].data() + at;
      for (size_t i = 0; i < w.size(); ++i) out[i] += in[i] * w[i];
    }
    for (size_t i = 0; i < w.size(); ++i) window_sum[at + i] += w[i];
  }

  // The tail past the end lands on the start, so the result loops; dividing by the window sum that
  // landed there too keeps a steady input steady across the seam.
  const size_t fold = std::min(w.size(), out_frames);
  for (size_t i = 0; i < fold; ++i) window_sum[i] += window_sum[out_frames + i];
  auto out = std::make_shared<AudioBuffer>();
  out->sample_rate = sr;
  for (auto& channel : acc) {
    for (size_t i = 0; i < fold; ++i) channel[i] += channel[out_frames + i];
    channel.resize(out_frames);
    for (size_t i = 0; i < out_frames; ++i) {
      if (window_sum[i] > kMinWindowSum) channel[i] /= window_sum[i];
    }
    out->channels.push_back(std::move(channel));
  }
  return out;
}

}  // namespace padloom
