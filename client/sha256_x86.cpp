/*
 * Supplies a block function built on the x86 SHA instructions when the processor reports them, for
 * BestCompress to pick over CompressPortable. The state is rearranged into the two register
 * layouts the round instruction uses, each block runs as sixteen groups of four words, and the
 * layout is undone before storing. Detection and the choice each run once.
 */
#include "client/sha256_blocks.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kelvara::sha256_blocks {

#if defined(__x86_64__)
namespace {

bool HasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 1 reports SSSE3 and SSE4.1 in ECX and leaf 7 reports SHA in EBX; a missing leaf returns
  // 0, counted as no support.
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return sse41 && ssse3 && (ebx & bit_SHA) != 0;
}

// Two rounds per sha256rnds2; the state lives as ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaExtensions(uint32_t* state,
                                                                      const uint8_t* blocks,
                                                                      size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i w[4];
    for (int group = 0; group < 16; ++group) {
      // w is a ring of four groups: for group 5, current still holds group 1, and minus1 to minus3
      // hold groups 4, 3 and 2.
      __m128i& current = w[group % 4];
      if (group < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                                   byteSwap);
      } else {
        const __m128i& minus1 = w[(group + 3) % 4];
        const __m128i& minus2 = w[(group + 2) % 4];
        const __m128i& minus3 = w[(group + 1) % 4];
        const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(current, minus3),
                                          _mm_alignr_epi8(minus1, minus2, 4));
        current = _mm_sha256msg2_epu32(sum, minus1);
      }
      __m128i message = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // Each call runs two rounds on the message's low words, then the shuffle brings the high two
      // down, giving 64 rounds; the first result is the new ABEF, held in cdgh until the second
      // call.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    // Adds the block's result to the state it started from, as the portable path does.
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  // Undoes the arrangement made before the loop, storing a to h back in order.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

CompressFunction HardwareCompress() {
  static const bool available = HasShaExtensions();
  return available ? &CompressShaExtensions : nullptr;
}
#else
CompressFunction HardwareCompress() { return nullptr; }
#endif

CompressFunction BestCompress() {
  static const CompressFunction best = HardwareCompress() != nullptr ? HardwareCompress() : &CompressPortable;
  return best;
}

}  // namespace kelvara::sha256_blocks
