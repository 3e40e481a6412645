// Internal: the arithmetic of the SSE2 BGRA to v210 kernel for four pixels,
// shared with the test that checks it on every 8-bit colour. Internal
// linkage; include only from files compiled with -msse2.
//
// The matrices hold three decimals, so 1000 x the x4 scaled matrix is
// integral and N = 1000 x (offset + S.(R, G, B)) is exact in 32 bits. The
// generic kernel's double result then lies at least 0.001 away from an
// integer, and truncates to floor(N / 1000), unless N is a multiple of 1000:
// only there the rounding of the double products decides, so those channels
// (about one in 250) are taken from the generic arithmetic itself. For 8-bit
// sources floor(N / 1000) never leaves 64..940 (Y) or 64..960 (Cb, Cr), so
// the clamps are those of the exact path only.
#pragma once
#include <emmintrin.h>

#include "PixelKernels.h"

namespace {

struct V210Coefs {
  __m128i br[3], ga[3];  // per Y, Cb, Cr: 16-bit (B, R) and (G, A) weights
};

// The alpha lane of each (G, A) pair is raised to 500, whose weight carries
// the offset: 64.5 x 1000 = 500 x 129 and 512.5 x 1000 = 500 x 1025.
const int32_t kAlphaStandIn = 500;
const int32_t kOffsetWeight[3] = {129, 1025, 1025};

inline __m128i Pair16(int32_t lo, int32_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
}

inline V210Coefs MakeCoefs(uint32_t width) {
  const double (*s)[3] = width >= kPixelHdWidth ? PixelMatrix709x4 : PixelMatrix601x4;
  V210Coefs c;
  for (int row = 0; row < 3; ++row) {
    int32_t k[3];
    for (int col = 0; col < 3; ++col) {
      const double v = s[row][col] * 1000.0;
      k[col] = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);  // R, G, B
    }
    c.br[row] = Pair16(k[2], k[0]);
    c.ga[row] = Pair16(k[1], kOffsetWeight[row]);
  }
  return c;
}

// Four pixels (32-bit lanes) of one channel: floor(N / 1000), and in *tie
// the lanes whose N is a multiple of 1000.
__attribute__((always_inline)) inline __m128i Channel4(__m128i br, __m128i ga, __m128i wbr, __m128i wga,
                                                       __m128i* tie) {
  const __m128i n = _mm_add_epi32(_mm_madd_epi16(br, wbr), _mm_madd_epi16(ga, wga));
  // N is a multiple of 4 below 2^20. N times this float, which lies 2.03e-9
  // above 1/1000, truncates to floor(N / 1000) in single precision: the
  // excess lifts a tie clear of the rounding error (at least 1.3e-4 above
  // it) and keeps the largest remainder, 996, below the next integer.
  const __m128 qf = _mm_mul_ps(_mm_cvtepi32_ps(n), _mm_set1_ps(0x1.0625p-10f));
  const __m128i q = _mm_cvttps_epi32(qf);
  *tie = _mm_cmpeq_epi32(n, _mm_madd_epi16(q, _mm_set1_epi32(1000)));
  return q;
}

struct Ycc4 {
  __m128i v[3];
};

// Y, Cb, Cr of four pixels; t3: each channel's tied lanes, *tie: the lanes
// where one of them is tied.
__attribute__((always_inline)) inline Ycc4 Pixels4Raw(__m128i p, const V210Coefs& c, __m128i* tie, __m128i* t3) {
  const __m128i br = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i ga = _mm_max_epi16(_mm_srli_epi16(p, 8), _mm_set1_epi32(kAlphaStandIn << 16));
  Ycc4 o;
  o.v[0] = Channel4(br, ga, c.br[0], c.ga[0], &t3[0]);
  o.v[1] = Channel4(br, ga, c.br[1], c.ga[1], &t3[1]);
  o.v[2] = Channel4(br, ga, c.br[2], c.ga[2], &t3[2]);
  *tie = _mm_or_si128(_mm_or_si128(t3[0], t3[1]), t3[2]);
  return o;
}

// The same with the tied channels mended, lane l's pixel at base +
// laneBytes[l]. The generic kernel's arithmetic is IEEE double in one tree
// and x87 in the other, whose precision the process sets: the tied pixels go
// through that very code.
__attribute__((always_inline)) inline Ycc4 Pixels4(__m128i p, const V210Coefs& c, const uint8_t* base,
                                                   const int16_t* laneBytes, uint32_t width) {
  __m128i tie, t3[3];
  Ycc4 o = Pixels4Raw(p, c, &tie, t3);
  if (__builtin_expect(_mm_movemask_epi8(tie) != 0, 0)) {
    alignas(16) int32_t v[6][4];
    for (int k = 0; k < 3; ++k) {
      _mm_store_si128(reinterpret_cast<__m128i*>(v[k]), o.v[k]);
      _mm_store_si128(reinterpret_cast<__m128i*>(v[3 + k]), t3[k]);
    }
    for (int lane = 0; lane < 4; ++lane) {
      if (!(v[3][lane] | v[4][lane] | v[5][lane])) continue;
      int32_t exact[3];
      BgraToV210Exact(base + laneBytes[lane], width, exact);
      for (int k = 0; k < 3; ++k)
        if (v[3 + k][lane]) v[k][lane] = exact[k];
    }
    for (int k = 0; k < 3; ++k) o.v[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(v[k]));
  }
  return o;
}

}  // namespace
