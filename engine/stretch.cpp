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

// The mono signal continued cyclically on both sides by `pad` samples, split into four phases so
// that a stride-4 read is contiguous: phases[i % 4][i / 4] = x[(i - pad) mod n].
class PaddedPhases {
 public:
  PaddedPhases(const std::vector<float>& x, size_t pad) {
    const size_t n = x.size();
    const size_t total = n + 2 * pad;
    for (size_t p = 0; p < 4; ++p) phases_[p].resize((total - p + 3) / 4);
    size_t k = (n - pad % n) % n;
    for (size_t i = 0; i < total; ++i) {
      phases_[i % 4][i / 4] = x[k];
      k = k + 1 == n ? 0 : k + 1;
    }
  }

  // Every fourth sample from padded index `at` (never negative: the padding covers every read).
  const float* From(int64_t at) const { return phases_[static_cast<size_t>(at % 4)].data() + at / 4; }

 private:
  std::array<std::vector<float>, 4> phases_;
};

int64_t Mod(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}


// Finds where a grain lines up best with the continuation of the previous one: normalised
// correlation over every fourth sample of half a window, tried on every second position within the
// search radius, then one sample either side of the best.
class GrainAligner {
 public:
  GrainAligner(const PaddedPhases& mono, int64_t pad, int64_t hop, int64_t radius)
      : mono_(mono), pad_(pad), radius_(radius), compared_(static_cast<size_t>((hop + 3) / 4)) {
    const auto per_phase = static_cast<size_t>(radius / 2 + 1);
    for (auto& scores : scores_) scores.resize(per_phase);
    uv_.resize(per_phase);
    vv_.resize(per_phase);
  }

  // The best position near `around` for a grain following on from `continuation`; the first of equal
  // scores wins.
  int64_t Align(int64_t continuation, int64_t around) {
    u_ = mono_.From(continuation + pad_);
    uu_ = 0.0;
    for (size_t t = 0; t < compared_; ++t) uu_ += static_cast<double>(u_[t]) * static_cast<double>(u_[t]);
    // Candidates two apart alternate between two phases of the padded signal; within a phase they are
    // four apart, one decimated sample, so each phase is scored in one sweep.
    const int64_t first = around - radius_;
    const auto count = static_cast<size_t>(radius_ + 1);
    ScorePhase(first, (count + 1) / 2, scores_[0]);
    ScorePhase(first + 2, count / 2, scores_[1]);
    int64_t best = first;
    double best_score = scores_[0][0];
    for (size_t k = 1; k < count; ++k) {
      const double s = scores_[k % 2][k / 2];
      if (s > best_score) {
        best_score = s;
        best = first + 2 * static_cast<int64_t>(k);
      }
    }
    const int64_t coarse = best;
    for (int64_t q : {coarse - 1, coarse + 1}) {
      const double s = Score(q);
      if (s > best_score) {
        best_score = s;
        best = q;
      }
    }
    return best;
  }

 private:
  // Scores of the candidates first, first + 4, ... (count of them).
  void ScorePhase(int64_t first, size_t count, std::vector<double>& scores) {
    const float* v = mono_.From(first + pad_);
    std::fill_n(uv_.begin(), count, 0.0);
    std::fill_n(vv_.begin(), count, 0.0);
    for (size_t t = 0; t < compared_; ++t) {
      const auto ut = static_cast<double>(u_[t]);
      const float* vt = v + t;
      for (size_t j = 0; j < count; ++j) {
        const auto b = static_cast<double>(vt[j]);
        uv_[j] += ut * b;
        vv_[j] += b * b;
      }
    }
    for (size_t j = 0; j < count; ++j) scores[j] = uv_[j] / std::sqrt(uu_ * vv_[j] + 1e-12);
  }

  double Score(int64_t q) const {
    const float* v = mono_.From(q + pad_);
    double uv = 0.0;
    double vv = 0.0;
    for (size_t t = 0; t < compared_; ++t) {
      const auto b = static_cast<double>(v[t]);
      uv += static_cast<double>(u_[t]) * b;
      vv += b * b;
    }
    return uv / std::sqrt(uu_ * vv + 1e-12);
  }

  const PaddedPhases& mono_;
  const int64_t pad_;
  const int64_t radius_;
  const size_t compared_;
  std::array<std::vector<double>, 2> scores_;
  std::vector<double> uv_;
  std::vector<double> vv_;
  const float* u_ = nullptr;
  double uu_ = 0.0;
};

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
  const PaddedPhases mono(MixToMono(*source), pad);

  const auto out_frames = static_cast<size_t>(length);
  const auto& channels = source->channels;
  std::vector<std::vector<float>> acc(channels.size());
  for (auto& channel : acc) channel.assign(out_frames + w.size(), 0.0f);
  // The tail past the end is folded onto the start, so the result loops. Everywhere else the
  // windows sum to 1; over the folded start they are summed here to divide by.
  const size_t fold = std::min(w.size(), out_frames);
  std::vector<float> fold_sum(fold, 0.0f);
  const auto frames = static_cast<size_t>(n);
  GrainAligner aligner(mono, static_cast<int64_t>(pad), hop, radius);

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
      position = Mod(aligner.Align(c, a), n);
    }
    const auto at = static_cast<size_t>(m * hop);
    for (size_t ch = 0; ch < channels.size(); ++ch) {
      // The grain reads the loop cyclically; a channel shorter than the first reads silence.
      const std::vector<float>& in = channels[ch];
      float* out = acc[ch].data() + at;
      auto k = static_cast<size_t>(position);
      for (size_t i = 0; i < w.size(); ++i) {
        out[i] += (k < in.size() ? in[k] : 0.0f) * w[i];
        k = k + 1 == frames ? 0 : k + 1;
      }
    }
    if (at < fold || at + w.size() > out_frames) {
      for (size_t i = 0; i < w.size(); ++i) {
        const size_t t = at + i;
        if (t < fold) {
          fold_sum[t] += w[i];
        } else if (t >= out_frames && t - out_frames < fold) {
          fold_sum[t - out_frames] += w[i];
        }
      }
    }
  }

  auto out = std::make_shared<AudioBuffer>();
  out->sample_rate = sr;
  out->identical_channels = source->identical_channels;
  for (auto& channel : acc) {
    // Dividing by the folded window sum keeps a steady input steady across the seam.
    for (size_t i = 0; i < fold; ++i) {
      channel[i] += channel[out_frames + i];
      if (fold_sum[i] > kMinWindowSum) channel[i] /= fold_sum[i];
    }
    channel.resize(out_frames);
    out->channels.push_back(std::move(channel));
  }
  return out;
}

}  // namespace padloom
