/*
 * Saves the SSE control register when built, sets its flush-to-zero and denormals-are-zero bits,
 * and writes the saved value back when destroyed; without SSE2 both do nothing.
 */
#include "engine/denormal_guard.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace padloom {

#if defined(__SSE2__)
namespace {
constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;
}  // namespace

DenormalGuard::DenormalGuard() : saved_mode_(_mm_getcsr()) {
  _mm_setcsr(saved_mode_ | kFlushToZero | kDenormalsAreZero);
}

DenormalGuard::~DenormalGuard() { _mm_setcsr(saved_mode_); }
#else
DenormalGuard::DenormalGuard() = default;
DenormalGuard::~DenormalGuard() = default;
#endif

}  // namespace padloom
