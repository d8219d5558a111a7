#include "engine/stretch.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "engine/large_pages.h"
#include "engine/render_ratio.h"
#include "engine/render_scratch.h"
#include "engine/slicing.h"

namespace padloom {
namespace {

// Window lengths 2^4..2^15: below about 350 Hz the length from the formula would shrink towards a
// zero hop (a render that never ends), above about 1 MHz it would grow without bound.
constexpr double kMinWindowExponent = 4.0;
constexpr double kMaxWindowExponent = 15.0;
// Output samples whose folded window sum is below this carry next to nothing and are left as they are.
constexpr float kMinWindowSum = 1e-3f;

int64_t Mod(int64_t a, int64_t n) {
  const int64_t r = a % n;
  return r < 0 ? r + n : r;
}

using Double2 = double __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));

// Adds term o - b * kLanes to vector b of a block of candidates (see CorrelateBlock), for every
// vector b that has such a term (kEdge: near the start and the end of the terms, where some have
// none).
template <typename Vec, size_t kVectors, bool kSquares, bool kEdge>
__attribute__((always_inline)) inline void AddTerms(const double* u, const double* v, const double* v2,
                                                    size_t compared, size_t o, Vec* sum_uv, Vec* sum_vv) {
  constexpr size_t kLanes = sizeof(Vec) / sizeof(double);
  Vec x;
  std::memcpy(&x, v + o, sizeof x);
  Vec q{};
  if constexpr (kSquares) std::memcpy(&q, v2 + o, sizeof q);
#pragma GCC unroll 8
  for (size_t b = 0; b < kVectors; ++b) {
    if (kEdge && (o < b * kLanes || o - b * kLanes >= compared)) continue;
    sum_uv[b] += u[o - b * kLanes] * x;
    if constexpr (kSquares) sum_vv[b] += q;
  }
}

// For the kVectors vectors of candidates from j: uv[j + i] = sum over t of u[t] v[j + i + t], and
// (kSquares) vv[j + i] = sum of v2[j + i + t] (the squares), with the sums in registers. Vector b
// takes its term t from v + j + b * kLanes + t, so one load at offset o serves term o - b * kLanes of
// every vector: each stretch of v is read once per block, not once per vector. Every sum adds its
// terms in t order, one product and one addition each, exactly as the plain loop does: the result is
// the same bits on every processor.
template <typename Vec, size_t kVectors, bool kSquares>
__attribute__((always_inline)) inline void CorrelateBlock(const double* u, const double* v, const double* v2,
                                                          size_t compared, size_t j, double* uv, double* vv) {
  constexpr size_t kLanes = sizeof(Vec) / sizeof(double);
  constexpr size_t kLag = kLanes * (kVectors - 1);
  Vec sum_uv[kVectors] = {};
  Vec sum_vv[kVectors] = {};
  const double* vj = v + j;
  const double* qj = v2 + j;
  size_t o = 0;
  for (; o < kLag; ++o) AddTerms<Vec, kVectors, kSquares, true>(u, vj, qj, compared, o, sum_uv, sum_vv);
  for (; o < compared; ++o) AddTerms<Vec, kVectors, kSquares, false>(u, vj, qj, compared, o, sum_uv, sum_vv);
  for (; o < compared + kLag; ++o) AddTerms<Vec, kVectors, kSquares, true>(u, vj, qj, compared, o, sum_uv, sum_vv);
  for (size_t b = 0; b < kVectors; ++b) {
    std::memcpy(uv + j + b * kLanes, &sum_uv[b], sizeof(Vec));
    if constexpr (kSquares) std::memcpy(vv + j + b * kLanes, &sum_vv[b], sizeof(Vec));
  }
}

// All count candidates (at least one block's worth) in blocks; the last block starts early enough to
// end at the last candidate, computing some candidates again to the same values. A block that lies
// wholly within [known_from, known_to), whose sums of squares are known, leaves them out.
template <typename Vec, size_t kVectors>
__attribute__((always_inline)) inline void CorrelateBlocks(const double* u, const double* v, const double* v2,
                                                           size_t compared, size_t count, size_t known_from,
                                                           size_t known_to, double* uv, double* vv) {
  constexpr size_t kBlock = kVectors * sizeof(Vec) / sizeof(double);
  for (size_t j = 0; j < count; j += kBlock) {
    j = std::min(j, count - kBlock);
    if (known_from <= j && j + kBlock <= known_to) {
      CorrelateBlock<Vec, kVectors, false>(u, v, v2, compared, j, uv, vv);
    } else {
      CorrelateBlock<Vec, kVectors, true>(u, v, v2, compared, j, uv, vv);
    }
  }
}

// The normalised correlation of a candidate whose sum of products with u is uv and whose energy is vv,
// u's energy being uu: what the search ranks candidates by.
inline double Score(double uv, double uu, double vv) { return uv / std::sqrt(uu * vv + 1e-12); }

// How far an estimated score may be from the score, relative to either (the reciprocal square root
// estimate is within 2^-14; this leaves a wide margin), and absolutely for scores too small for their
// relative rounding to hold.
constexpr double kEstimateRelative = 1.0 / 4096.0;
constexpr double kEstimateAbsolute = 1e-300;

// uv[j] and vv[j] of u with the candidates v + j, j < count. vv[j] of the candidates in
// [known_from, known_to) are known already (they depend on the candidate alone).
template <typename Vec, size_t kVectors>
__attribute__((always_inline)) inline void CorrelateSums(const double* u, const double* v, const double* v2,
                                                         size_t compared, size_t count, size_t known_from,
                                                         size_t known_to, double* uv, double* vv) {
  constexpr size_t kLanes = sizeof(Vec) / sizeof(double);
  if (count >= kVectors * kLanes) {
    CorrelateBlocks<Vec, kVectors>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  } else if (count >= kLanes) {
    CorrelateBlocks<Vec, 1>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  } else {
    CorrelateBlocks<double, 1>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  }
}

// The sums as CorrelateSums gives them, and the candidates' exact scores.
template <typename Vec, size_t kVectors>
__attribute__((always_inline)) inline void CorrelateAll(const double* u, double uu, const double* v, const double* v2,
                                                        size_t compared, size_t count, size_t known_from,
                                                        size_t known_to, double* uv, double* vv, double* scores) {
  CorrelateSums<Vec, kVectors>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  for (size_t j = 0; j < count; ++j) scores[j] = Score(uv[j], uu, vv[j]);
}

// The sums and scores of one sweep of candidates. The scores may be estimates, each within
// kEstimateRelative of the exact score relative to either, or within kEstimateAbsolute.
using CorrelateFunction = void (*)(const double* u, double uu, const double* v, const double* v2, size_t compared,
                                   size_t count, size_t known_from, size_t known_to, double* uv, double* vv,
                                   double* scores);

// Each width takes blocks of the number of vectors that ran fastest with it: two doubles a vector
// here, four with AVX2, eight with AVX-512.
void CorrelatePlain(const double* u, double uu, const double* v, const double* v2, size_t compared, size_t count,
                    size_t known_from, size_t known_to, double* uv, double* vv, double* scores) {
  CorrelateAll<Double2, 4>(u, uu, v, v2, compared, count, known_from, known_to, uv, vv, scores);
}

// Wider registers where the processor has them; no fused multiply-add, which would round differently.
// Here the scores are estimates: a division and a square root per candidate would cost more than all
// the rest of the scoring, and only the few candidates near the top need their exact score. AVX2 has
// its reciprocal square root estimate in single precision only (within 1.5 * 2^-12): one Newton step
// in double precision brings it within 2^-20, far inside kEstimateRelative. Energies beyond the
// single-precision range are scored exactly.
__attribute__((target("avx2"))) void CorrelateAvx2(const double* u, double uu, const double* v, const double* v2,
                                                   size_t compared, size_t count, size_t known_from,
                                                   size_t known_to, double* uv, double* vv, double* scores) {
  CorrelateSums<Double4, 6>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  const __m256d energy = _mm256_set1_pd(uu);
  const __m256d floor = _mm256_set1_pd(1e-12);
  const __m256d single_limit = _mm256_set1_pd(1e37);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d three_halves = _mm256_set1_pd(1.5);
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d d = _mm256_add_pd(_mm256_mul_pd(energy, _mm256_loadu_pd(vv + j)), floor);
    if (_mm256_movemask_pd(_mm256_cmp_pd(d, single_limit, _CMP_LT_OQ)) != 0xf) {
      for (size_t i = j; i < j + 4; ++i) scores[i] = Score(uv[i], uu, vv[i]);
      continue;
    }
    const __m256d r = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(d)));
    const __m256d refined =
        _mm256_mul_pd(r, _mm256_sub_pd(three_halves, _mm256_mul_pd(_mm256_mul_pd(half, d), _mm256_mul_pd(r, r))));
    _mm256_storeu_pd(scores + j, _mm256_mul_pd(_mm256_loadu_pd(uv + j), refined));
  }
  for (; j < count; ++j) scores[j] = Score(uv[j], uu, vv[j]);
}

// AVX-512 has a reciprocal square root estimate within 2^-14 in double precision.
__attribute__((target("avx512f"))) void CorrelateAvx512(const double* u, double uu, const double* v,
                                                        const double* v2, size_t compared, size_t count,
                                                        size_t known_from, size_t known_to, double* uv, double* vv,
                                                        double* scores) {
  CorrelateSums<Double8, 4>(u, v, v2, compared, count, known_from, known_to, uv, vv);
  const __m512d energy = _mm512_set1_pd(uu);
  const __m512d floor = _mm512_set1_pd(1e-12);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m512d d = _mm512_add_pd(_mm512_mul_pd(energy, _mm512_loadu_pd(vv + j)), floor);
    _mm512_storeu_pd(scores + j, _mm512_mul_pd(_mm512_loadu_pd(uv + j), _mm512_maskz_rsqrt14_pd(0xff, d)));
  }
  for (; j < count; ++j) scores[j] = Score(uv[j], uu, vv[j]);
}

// A grain into the output: out[i] += in[i] * w[i] for i < count.
template <int = 0>
__attribute__((always_inline)) inline void WindowedAddLoop(const float* __restrict in, const float* __restrict w,
                                                           size_t count, float* __restrict out) {
  for (size_t i = 0; i < count; ++i) out[i] += in[i] * w[i];
}

using WindowedAddFunction = void (*)(const float* in, const float* w, size_t count, float* out);

void WindowedAddPlain(const float* in, const float* w, size_t count, float* out) { WindowedAddLoop(in, w, count, out); }

__attribute__((target("avx2"))) void WindowedAddAvx2(const float* in, const float* w, size_t count, float* out) {
  WindowedAddLoop(in, w, count, out);
}

__attribute__((target("avx512f"))) void WindowedAddAvx512(const float* in, const float* w, size_t count,
                                                          float* out) {
  WindowedAddLoop(in, w, count, out);
}

// Groups of four consecutive samples taken apart by their place in the group, as doubles and their
// squares: v0[i] = samples[4 i], s0[i] = v0[i] * v0[i], v1[i] = samples[4 i + 1], and so on.
template <int = 0>
__attribute__((always_inline)) inline void SplitLoop(const float* __restrict samples, size_t count,
                                                     double* __restrict v0, double* __restrict v1,
                                                     double* __restrict v2, double* __restrict v3,
                                                     double* __restrict s0, double* __restrict s1,
                                                     double* __restrict s2, double* __restrict s3) {
  for (size_t i = 0; i < count; ++i) {
    const auto a = static_cast<double>(samples[4 * i]);
    const auto b = static_cast<double>(samples[4 * i + 1]);
    const auto c = static_cast<double>(samples[4 * i + 2]);
    const auto d = static_cast<double>(samples[4 * i + 3]);
    v0[i] = a;
    v1[i] = b;
    v2[i] = c;
    v3[i] = d;
    s0[i] = a * a;
    s1[i] = b * b;
    s2[i] = c * c;
    s3[i] = d * d;
  }
}

using SplitFunction = void (*)(const float* samples, size_t count, double* v0, double* v1, double* v2, double* v3,
                               double* s0, double* s1, double* s2, double* s3);

void SplitPlain(const float* samples, size_t count, double* v0, double* v1, double* v2, double* v3, double* s0,
                double* s1, double* s2, double* s3) {
  SplitLoop(samples, count, v0, v1, v2, v3, s0, s1, s2, s3);
}

__attribute__((target("avx2"))) void SplitAvx2(const float* samples, size_t count, double* v0, double* v1,
                                               double* v2, double* v3, double* s0, double* s1, double* s2,
                                               double* s3) {
  SplitLoop(samples, count, v0, v1, v2, v3, s0, s1, s2, s3);
}

__attribute__((target("avx512f"))) void SplitAvx512(const float* samples, size_t count, double* v0, double* v1,
                                                    double* v2, double* v3, double* s0, double* s1, double* s2,
                                                    double* s3) {
  SplitLoop(samples, count, v0, v1, v2, v3, s0, s1, s2, s3);
}

// The inner loops for the vectors this processor has, chosen once.
struct Kernels {
  CorrelateFunction correlate;
  WindowedAddFunction windowed_add;
  SplitFunction split;
};

const Kernels& Chosen() {
  static const Kernels chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Kernels{&CorrelateAvx512, &WindowedAddAvx512, &SplitAvx512};
    if (__builtin_cpu_supports("avx2")) return Kernels{&CorrelateAvx2, &WindowedAddAvx2, &SplitAvx2};
    return Kernels{&CorrelatePlain, &WindowedAddPlain, &SplitPlain};
  }();
  return chosen;
}

// The mono signal continued cyclically on both sides by `pad` samples, split into four phases so
// that a stride-4 read is contiguous: phases[i % 4][i / 4] = x[(i - pad) mod n], held as doubles
// beside their squares, which is what the correlation reads.
class PaddedPhases {
 public:
  PaddedPhases(const std::vector<float>& x, size_t pad, RenderScratch& scratch) {
    const size_t n = x.size();
    const size_t total = n + 2 * pad;
    // Each array starts on a cache line.
    const auto stride = [](size_t length) { return (length + 7) / 8 * 8; };
    size_t all = 0;
    for (size_t p = 0; p < 4; ++p) all += 2 * stride((total - p + 3) / 4);
    double* next = scratch.padded.Reserve(all);
    for (size_t p = 0; p < 4; ++p) {
      const size_t length = stride((total - p + 3) / 4);
      values_[p] = next;
      squares_[p] = next + length;
      next += 2 * length;
    }
    // Padded indices 4g..4g+3 form group g; its samples are x[k..k+3], k = (4g - pad) mod n, read in
    // one go wherever they do not wrap round the end of the loop.
    const size_t groups = total / 4;
    size_t k = (n - pad % n) % n;
    for (size_t g = 0; g < groups;) {
      const size_t run = std::min(groups - g, (n - k) / 4);
      if (run > 0) {
        Split(x.data() + k, run, g);
        g += run;
        k += 4 * run;
        if (k == n) k = 0;
      } else {
        for (size_t p = 0; p < 4; ++p) Set(p, g, x[(k + p) % n]);
        ++g;
        k = (k + 4) % n;
      }
    }
    for (size_t p = 0; p < total % 4; ++p) Set(p, groups, x[(k + p) % n]);
  }

  // Every fourth sample from padded index `at` (never negative: the padding covers every read).
  const double* From(int64_t at) const { return values_[static_cast<size_t>(at % 4)] + at / 4; }
  const double* SquaresFrom(int64_t at) const { return squares_[static_cast<size_t>(at % 4)] + at / 4; }

 private:
  void Set(size_t phase, size_t group, float sample) {
    const auto value = static_cast<double>(sample);
    values_[phase][group] = value;
    squares_[phase][group] = value * value;
  }

  // Groups g.. from `count` groups of four consecutive samples.
  void Split(const float* samples, size_t count, size_t g) {
    Chosen().split(samples, count, values_[0] + g, values_[1] + g, values_[2] + g, values_[3] + g, squares_[0] + g,
                   squares_[1] + g, squares_[2] + g, squares_[3] + g);
  }

  std::array<double*, 4> values_{};
  std::array<double*, 4> squares_{};
};

// The first k of the highest score among the candidates k, whose scores alternate between the two
// sweeps: even k in even[k / 2], odd k in odd[k / 2]. As a scan that keeps the first of equal scores:
// a NaN score never wins, and a NaN first score is never beaten.
size_t FirstOfBest(const double* even, size_t even_count, const double* odd, size_t odd_count) {
  const double first = even[0];
  if (std::isnan(first)) return 0;
  // The highest score, in independent runs.
  std::array<double, 4> highest;
  highest.fill(first);
  for (size_t i = 0; i < even_count; ++i) highest[i % 4] = even[i] > highest[i % 4] ? even[i] : highest[i % 4];
  for (size_t i = 0; i < odd_count; ++i) highest[i % 4] = odd[i] > highest[i % 4] ? odd[i] : highest[i % 4];
  double best = highest[0];
  for (double h : highest) best = h > best ? h : best;
  size_t even_at = 0;
  while (even_at < even_count && !(even[even_at] == best)) ++even_at;
  // An odd k beats the even one only before it: 2 i + 1 < 2 even_at.
  for (size_t i = 0; i < std::min(odd_count, even_at); ++i) {
    if (odd[i] == best) return 2 * i + 1;
  }
  return 2 * even_at;
}

// One sweep of candidates: their scores, maybe estimated (see CorrelateFunction), and the sums the
// scores come from.
struct Sweep {
  double* scores;
  const double* uv;
  const double* vv;
  size_t count;
};

// The first k of the highest score among the candidates k of two sweeps (k = 2 i + s is candidate i
// of sweep s), and that score, as FirstOfBest would find from the exact scores: only the candidates
// whose estimate could reach the highest score are scored exactly. Scores that are not finite are
// all scored exactly.
std::pair<size_t, double> FirstOfBestEstimated(std::array<Sweep, 2>& sweeps, double uu) {
  const auto slack = [](double score) { return std::abs(score) * kEstimateRelative + kEstimateAbsolute; };
  // The highest and lowest estimates, in independent runs; e - e is 0 for every finite e.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::array<double, 4> highest = {-kInfinity, -kInfinity, -kInfinity, -kInfinity};
  std::array<double, 4> lowest = {kInfinity, kInfinity, kInfinity, kInfinity};
  std::array<double, 4> finite = {};
  for (const Sweep& sweep : sweeps) {
    size_t i = 0;
    for (; i + 4 <= sweep.count; i += 4) {
      for (size_t r = 0; r < 4; ++r) {
        const double e = sweep.scores[i + r];
        highest[r] = e > highest[r] ? e : highest[r];
        lowest[r] = e < lowest[r] ? e : lowest[r];
        finite[r] += e - e;
      }
    }
    for (; i < sweep.count; ++i) {
      const double e = sweep.scores[i];
      highest[0] = e > highest[0] ? e : highest[0];
      lowest[0] = e < lowest[0] ? e : lowest[0];
      finite[0] += e - e;
    }
  }
  if (!(finite[0] + finite[1] + finite[2] + finite[3] == 0.0)) {
    for (Sweep& sweep : sweeps) {
      for (size_t i = 0; i < sweep.count; ++i) sweep.scores[i] = Score(sweep.uv[i], uu, sweep.vv[i]);
    }
    const size_t k = FirstOfBest(sweeps[0].scores, sweeps[0].count, sweeps[1].scores, sweeps[1].count);
    return {k, sweeps[k % 2].scores[k / 2]};
  }
  double top = highest[0];
  double bottom = lowest[0];
  for (size_t r = 1; r < 4; ++r) {
    top = highest[r] > top ? highest[r] : top;
    bottom = lowest[r] < bottom ? lowest[r] : bottom;
  }
  // The best score is at least the top estimate less its slack; a candidate whose estimate plus its
  // slack falls short of that cannot have it. No slack is more than the largest estimate's, which
  // gives a first cut.
  const double reach = top - slack(top);
  const double cut = reach - slack(std::max(top, -bottom));
  size_t best_k = 0;
  double best = 0.0;
  bool found = false;
  for (size_t s = 0; s < 2; ++s) {
    const Sweep& sweep = sweeps[s];
    for (size_t i = 0; i < sweep.count; ++i) {
      const double e = sweep.scores[i];
      if (e < cut || e + slack(e) < reach) continue;
      const double score = Score(sweep.uv[i], uu, sweep.vv[i]);
      const size_t k = 2 * i + s;
      if (!found || score > best || (score == best && k < best_k)) {
        best = score;
        best_k = k;
        found = true;
      }
    }
  }
  return {best_k, best};
}

// A candidate's sum of products with u and its energy.
struct Sums {
  double uv;
  double vv;
};

// Finds where a grain lines up best with the continuation of the previous one: normalised
// correlation over every fourth sample of half a window, tried on every second position within the
// search radius, then one sample either side of the best.
class GrainAligner {
 public:
  GrainAligner(const PaddedPhases& mono, int64_t pad, int64_t hop, int64_t radius, RenderScratch& scratch)
      : mono_(mono),
        pad_(pad),
        radius_(radius),
        compared_(static_cast<size_t>((hop + 3) / 4)),
        correlate_(Chosen().correlate),
        scores_(scratch.scores),
        uv_(scratch.uv) {
    const auto per_phase = static_cast<size_t>(radius / 2 + 1);
    for (auto& scores : scores_) scores.resize(per_phase);
    for (auto& uv : uv_) uv.resize(per_phase);
    for (size_t p = 0; p < 4; ++p) {
      scratch.energies[p].resize(per_phase);
      energies_[p] = scratch.energies[p].data();
    }
  }

  // The best position near `around` for a grain following on from `continuation`; the first of equal
  // scores wins.
  int64_t Align(int64_t continuation, int64_t around) {
    // Candidates two apart alternate between two phases of the padded signal; within a phase they are
    // four apart, one decimated sample, so each phase is scored in one sweep.
    const int64_t first = around - radius_;
    const auto count = static_cast<size_t>(radius_ + 1);
    u_ = mono_.From(continuation + pad_);
    const double* u2 = mono_.SquaresFrom(continuation + pad_);
    // The first sweep has one candidate more than a whole number of blocks (the radius is a power of
    // two). It would cost a block of its own; its sums run here beside u's energy, whose additions
    // wait on one another anyway.
    const int64_t last = first + 2 * static_cast<int64_t>(count - 1);
    const double* v = mono_.From(last + pad_);
    const double* v2 = mono_.SquaresFrom(last + pad_);
    uu_ = 0.0;
    double last_uv = 0.0;
    double last_vv = 0.0;
    for (size_t t = 0; t < compared_; ++t) {
      uu_ += u2[t];
      last_uv += u_[t] * v[t];
      last_vv += v2[t];
    }
    std::array<Sweep, 2> sweeps = {ScorePhase(first, (count + 1) / 2, 0, Sums{last_uv, last_vv}),
                                   ScorePhase(first + 2, count / 2, 1, std::nullopt)};
    const auto [k, coarse_score] = FirstOfBestEstimated(sweeps, uu_);
    const int64_t coarse = first + 2 * static_cast<int64_t>(k);
    int64_t best = coarse;
    double best_score = coarse_score;
    const std::array<double, 2> fine = ScorePair(coarse - 1, coarse + 1);
    for (size_t i = 0; i < 2; ++i) {
      if (fine[i] > best_score) {
        best_score = fine[i];
        best = coarse - 1 + 2 * static_cast<int64_t>(i);
      }
    }
    return best;
  }

 private:
  // Scores of the candidates first, first + 4, ... (count of them), as sweep `sweep`; the sums of the
  // last one are given when known.
  Sweep ScorePhase(int64_t first, size_t count, size_t sweep, std::optional<Sums> last) {
    const int64_t at = first + pad_;
    const auto phase = static_cast<size_t>(at % 4);
    const auto base = static_cast<size_t>(at / 4);
    // A candidate's energy depends on its position alone, and the searches of neighbouring grains
    // overlap: the energies of the last search in this phase are kept, moved to where this search
    // puts those positions.
    double* const energies = energies_[phase];
    const size_t overlap_from = std::max(known_from_[phase], base);
    const size_t overlap_to = std::min(known_to_[phase], base + count);
    size_t reuse_from = 0;
    size_t reuse_to = 0;
    if (overlap_from < overlap_to) {
      reuse_from = overlap_from - base;
      reuse_to = overlap_to - base;
      std::memmove(energies + reuse_from, energies + (overlap_from - known_from_[phase]),
                   (reuse_to - reuse_from) * sizeof(double));
    }
    double* const scores = scores_[sweep].data();
    double* const uv = uv_[sweep].data();
    const size_t summed = last ? count - 1 : count;
    correlate_(u_, uu_, mono_.From(at), mono_.SquaresFrom(at), compared_, summed, reuse_from, reuse_to, uv, energies,
               scores);
    if (last) {
      uv[summed] = last->uv;
      energies[summed] = last->vv;
      scores[summed] = Score(last->uv, uu_, last->vv);
    }
    known_from_[phase] = base;
    known_to_[phase] = base + count;
    return {scores, uv, energies, count};
  }

  // The scores of candidates p and q, summed side by side.
  std::array<double, 2> ScorePair(int64_t p, int64_t q) const {
    const double* pv = mono_.From(p + pad_);
    const double* pv2 = mono_.SquaresFrom(p + pad_);
    const double* qv = mono_.From(q + pad_);
    const double* qv2 = mono_.SquaresFrom(q + pad_);
    double p_uv = 0.0;
    double p_vv = 0.0;
    double q_uv = 0.0;
    double q_vv = 0.0;
    for (size_t t = 0; t < compared_; ++t) {
      p_uv += u_[t] * pv[t];
      p_vv += pv2[t];
      q_uv += u_[t] * qv[t];
      q_vv += qv2[t];
    }
    return {Score(p_uv, uu_, p_vv), Score(q_uv, uu_, q_vv)};
  }

  const PaddedPhases& mono_;
  const int64_t pad_;
  const int64_t radius_;
  const size_t compared_;
  const CorrelateFunction correlate_;
  std::array<std::vector<double>, 2>& scores_;
  std::array<std::vector<double>, 2>& uv_;
  std::array<double*, 4> energies_{};  // per phase: the sums of squares of the last search's candidates
  std::array<size_t, 4> known_from_{};
  std::array<size_t, 4> known_to_{};
  const double* u_ = nullptr;
  double uu_ = 0.0;
};

// Adds the grain read cyclically from `position` in `in` (a loop of `frames`; a channel shorter
// than that reads silence past its end), times the window, into out.
void AddGrain(const std::vector<float>& in, size_t frames, size_t position, const float* w, size_t length,
              float* out) {
  const WindowedAddFunction windowed_add = Chosen().windowed_add;
  size_t k = position;
  for (size_t i = 0; i < length;) {
    const size_t run = std::min(length - i, frames - k);
    const size_t present = std::min(run, in.size() > k ? in.size() - k : 0);
    // Adding the silence past a short channel's end would change nothing.
    windowed_add(in.data() + k, w + i, present, out + i);
    i += run;
    k = k + run == frames ? 0 : k + run;
  }
}

}  // namespace

AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio) {
  RenderScratch scratch;
  return RenderStretch(source, ratio, scratch);
}

AudioBufferPtr RenderStretch(const AudioBufferPtr& source, double ratio, RenderScratch& scratch) {
  if (!source || source->channels.empty() || source->channels.front().empty()) return nullptr;
  const double sr = source->sample_rate;
  if (!IsRenderableRatio(ratio) || !std::isfinite(sr) || sr <= 0.0) return nullptr;

  const auto n = static_cast<int64_t>(source->channels.front().size());
  const double exponent = std::clamp(std::round(std::log2(0.046 * sr)), kMinWindowExponent, kMaxWindowExponent);
  const int64_t window = int64_t{1} << static_cast<int>(exponent);
  const int64_t hop = window / 2;
  const int64_t radius = window / 4;
  const int64_t length = std::max<int64_t>(1, std::llround(static_cast<double>(n) * ratio));

  std::vector<float>& w = scratch.window;
  w.resize(static_cast<size_t>(window));
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(window)));
  }

  // A candidate lies at most `drift` from the natural continuation; the padding covers that plus the
  // search radius and the compared span, so every read stays inside the padded copies.
  const auto drift = static_cast<int64_t>(std::ceil(std::abs(static_cast<double>(hop) / ratio - static_cast<double>(hop)))) +
                     radius + 3;
  const auto pad = static_cast<size_t>(std::max(2 * window + window / 4 + 2, drift + radius + hop));
  MixToMono(*source, scratch.mono);
  const PaddedPhases mono(scratch.mono, pad, scratch);

  const auto out_frames = static_cast<size_t>(length);
  const auto& channels = source->channels;
  std::vector<std::vector<float>> acc(channels.size());
  // The accumulators become the result.
  for (auto& channel : acc) channel = scratch.OutputChannel(out_frames + w.size());
  // The tail past the end is folded onto the start, so the result loops. Everywhere else the
  // windows sum to 1; over the folded start they are summed here to divide by.
  const size_t fold = std::min(w.size(), out_frames);
  std::vector<float>& fold_sum = scratch.fold_sum;
  fold_sum.assign(fold, 0.0f);
  const auto frames = static_cast<size_t>(n);
  GrainAligner aligner(mono, static_cast<int64_t>(pad), hop, radius, scratch);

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
      AddGrain(channels[ch], frames, static_cast<size_t>(position), w.data(), w.size(), acc[ch].data() + at);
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
  out->channels.reserve(acc.size());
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
