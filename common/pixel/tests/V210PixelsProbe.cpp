// The SSE2 BGRA to v210 arithmetic on a run of pixels, for the test of every
// 8-bit colour. Compiled with -msse2.
#include "RgbToV210Pixels.h"

void BgraToV210Sse2Pixels(const uint8_t* bgra, uint32_t count, uint32_t width, int32_t* out) {
  const V210Coefs c = MakeCoefs(width);
  for (uint32_t i = 0; i + 4 <= count; i += 4, bgra += 16, out += 12) {
    static const int16_t kLanes[4] = {0, 4, 8, 12};
    const Ycc4 v = Pixels4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra)), c, bgra, kLanes, width);
    alignas(16) int32_t t[3][4];
    for (int k = 0; k < 3; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(t[k]), v.v[k]);
    for (int lane = 0; lane < 4; ++lane)
      for (int k = 0; k < 3; ++k) out[3 * lane + k] = t[k][lane];
  }
}
