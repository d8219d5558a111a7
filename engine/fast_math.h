#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

// Branch-free float versions of a few functions for the effect loops, so that a loop over them
// vectorises. Each stays within a few units in the last place of the library function, which
// is far below anything audible or visible on a meter.
namespace padloom {

// tanh to within a few ulp: tanh|x| = expm1(2|x|) / (expm1(2|x|) + 2), with expm1 from a power
// of two and a polynomial for the rest.
// |x| is clamped at 9.5, from where the result rounds to 1; NaN counts as past it.
inline float Tanh(float x) {
  constexpr float kLn2 = std::numbers::ln2_v<float>;
  constexpr uint32_t kLimit = std::bit_cast<uint32_t>(9.5f);
  const uint32_t magnitude = std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu;
  const float ax = std::bit_cast<float>(magnitude < kLimit ? magnitude : kLimit);
  const float z = ax * (2.0f / kLn2);
  const int n = static_cast<int>(z + 0.5f);
  const float u = (z - static_cast<float>(n)) * kLn2;
  const float q =
      u * (1.0f + u * (1.0f / 2 + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
  const float scale = std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23);
  const float em1 = scale * q + (scale - 1.0f);
  return std::copysign(em1 / (em1 + 2.0f), x);
}

// cos(2 pi p) to within 2e-7: p is folded to a quarter cycle around a zero of the sine, whose
// series converges fast there. |p| is clamped at 4.
inline float Cos2Pi(float p) {
  constexpr uint32_t kLimit = std::bit_cast<uint32_t>(4.0f);
  const uint32_t magnitude = std::bit_cast<uint32_t>(p) & 0x7FFFFFFFu;
  const float a = std::bit_cast<float>(magnitude < kLimit ? magnitude : kLimit);
  const float r = std::fabs(a - static_cast<float>(static_cast<int>(a + 0.5f)));
  const float x = (0.25f - r) * (2.0f * std::numbers::pi_v<float>);
  const float x2 = x * x;
  return x * (1.0f + x2 * (-1.0f / 6 + x2 * (1.0f / 120 + x2 * (-1.0f / 5040 + x2 * (1.0f / 362880 +
                                                x2 * (-1.0f / 39916800 + x2 * (1.0f / 6227020800.0f)))))));
}

// 2^x for x clamped to -126..126: the integer part goes into the exponent, the rest through a
// polynomial.
inline float Exp2(float x) {
  constexpr float kLn2 = std::numbers::ln2_v<float>;
  x = std::clamp(x, -126.0f, 126.0f);
  const float rounded = x + (x < 0.0f ? -0.5f : 0.5f);
  const int n = static_cast<int>(rounded);
  const float u = (x - static_cast<float>(n)) * kLn2;
  const float p =
      1.0f + u * (1.0f + u * (1.0f / 2 + u * (1.0f / 6 + u * (1.0f / 24 + u * (1.0f / 120 + u * (1.0f / 720 + u * (1.0f / 5040)))))));
  return p * std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23);
}

// log2 x for a normal positive x: the exponent, plus the logarithm of the mantissa taken to
// sqrt(0.5)..sqrt(2) through the series of atanh.
inline float Log2(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  // Mantissas from sqrt(2) up count as halves of the next power of two.
  const uint32_t shifted = bits + (0x3F800000u - 0x3F3504F3u);
  const auto exponent = static_cast<float>(static_cast<int32_t>(shifted >> 23) - 127);
  const float m = std::bit_cast<float>((shifted & 0x007FFFFFu) + 0x3F3504F3u);
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float ln_m = 2.0f * t * (1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9)))));
  return exponent + ln_m * std::numbers::log2e_v<float>;
}

}  // namespace padloom
