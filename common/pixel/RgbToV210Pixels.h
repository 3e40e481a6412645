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
  __m128d m[3][3];       // per Y, Cb, Cr: the scaled matrix's B, G, R weights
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
    for (int col = 0; col < 3; ++col) c.m[row][2 - col] = _mm_set1_pd(s[row][col]);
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

// Y, Cb, Cr of four pixels, lane l's pixel at base + laneBytes[l].
struct Ycc4 {
  __m128i v[3];
};

// The rare tied lanes are mended out of line: io holds Y, Cb, Cr, their
// three tie masks, and the pixels' (B, R) and (G, A) pairs; Y, Cb, Cr are
// updated in place.
#if defined(__x86_64__)
// The generic kernel's arithmetic in this tree is IEEE double, operation by
// operation: offset + ((B x sB + G x sG) + R x sR), truncated and clamped. At
// a tie that double lies within 1e-9 of N / 1000 = q, so it truncates to q
// unless it is below q, and only the lower clamp can act.
inline __m128d Dot2(const __m128d m[3], __m128d b, __m128d g, __m128d r, __m128d off) {
  return _mm_add_pd(off, _mm_add_pd(_mm_add_pd(_mm_mul_pd(m[0], b), _mm_mul_pd(m[1], g)), _mm_mul_pd(m[2], r)));
}

__attribute__((always_inline)) inline void FixTies(__m128i* io, const V210Coefs& c, const uint8_t*, const int16_t*, uint32_t) {
  const __m128i lo16 = _mm_set1_epi32(0xFFFF);
  const __m128i br = io[6], ga = io[7];
  const __m128i b = _mm_and_si128(br, lo16), r = _mm_srli_epi32(br, 16), g = _mm_and_si128(ga, lo16);
  const __m128d b0 = _mm_cvtepi32_pd(b), g0 = _mm_cvtepi32_pd(g), r0 = _mm_cvtepi32_pd(r);
  const __m128d b1 = _mm_cvtepi32_pd(_mm_srli_si128(b, 8)), g1 = _mm_cvtepi32_pd(_mm_srli_si128(g, 8));
  const __m128d r1 = _mm_cvtepi32_pd(_mm_srli_si128(r, 8));
  const double offsets[3] = {64.5, 512.5, 512.5};
  uint32_t tied = static_cast<uint32_t>(_mm_movemask_epi8(io[3]) != 0) |
                  static_cast<uint32_t>(_mm_movemask_epi8(io[4]) != 0) << 1 |
                  static_cast<uint32_t>(_mm_movemask_epi8(io[5]) != 0) << 2;
  while (tied) {  // most often a single channel
    const int k = __builtin_ctz(tied);
    tied &= tied - 1;
    const __m128i q = io[k], tie = io[3 + k];
    const __m128d off = _mm_set1_pd(offsets[k]);
    const __m128d below0 = _mm_cmplt_pd(Dot2(c.m[k], b0, g0, r0, off), _mm_cvtepi32_pd(q));
    const __m128d below1 = _mm_cmplt_pd(Dot2(c.m[k], b1, g1, r1, off), _mm_cvtepi32_pd(_mm_srli_si128(q, 8)));
    const __m128i below = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(below0), _mm_castpd_ps(below1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i exact = _mm_max_epi16(_mm_add_epi32(q, below), _mm_set1_epi32(64));
    io[k] = _mm_or_si128(_mm_and_si128(tie, exact), _mm_andnot_si128(tie, q));
  }
}
#else
// The generic kernel's arithmetic in this tree is x87, whose precision the
// process sets: the tied pixels go through that very code.
__attribute__((always_inline)) inline void FixTies(__m128i* io, const V210Coefs&, const uint8_t* base, const int16_t* laneBytes,
                                       uint32_t width) {
  alignas(16) int32_t v[6][4];
  for (int k = 0; k < 6; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(v[k]), io[k]);
  for (int lane = 0; lane < 4; ++lane) {
    if (!(v[3][lane] | v[4][lane] | v[5][lane])) continue;
    int32_t exact[3];
    BgraToV210Exact(base + laneBytes[lane], width, exact);
    for (int k = 0; k < 3; ++k)
      if (v[3 + k][lane]) v[k][lane] = exact[k];
  }
  for (int k = 0; k < 3; ++k) io[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(v[k]));
}
#endif

// Y, Cb, Cr of four pixels (alpha replaced); *tie: the lanes where one of
// them is tied.
__attribute__((always_inline)) inline Ycc4 Pixels4Raw(__m128i p, const V210Coefs& c, __m128i* tie, __m128i* t3,
                                                      __m128i* brga) {
  const __m128i br = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i ga = _mm_max_epi16(_mm_srli_epi16(p, 8), _mm_set1_epi32(kAlphaStandIn << 16));
  Ycc4 o;
  o.v[0] = Channel4(br, ga, c.br[0], c.ga[0], &t3[0]);
  o.v[1] = Channel4(br, ga, c.br[1], c.ga[1], &t3[1]);
  o.v[2] = Channel4(br, ga, c.br[2], c.ga[2], &t3[2]);
  *tie = _mm_or_si128(_mm_or_si128(t3[0], t3[1]), t3[2]);
  brga[0] = br;
  brga[1] = ga;
  return o;
}

// The same with the tied lanes mended, as the generic kernel has them.
__attribute__((always_inline)) inline Ycc4 Pixels4(__m128i p, const V210Coefs& c, const uint8_t* base,
                                                   const int16_t* laneBytes, uint32_t width) {
  __m128i tie, t[3], brga[2];
  Ycc4 o = Pixels4Raw(p, c, &tie, t, brga);
  if (__builtin_expect(_mm_movemask_epi8(tie) != 0, 0)) {
    __m128i io[8] = {o.v[0], o.v[1], o.v[2], t[0], t[1], t[2], brga[0], brga[1]};
    FixTies(io, c, base, laneBytes, width);
    o.v[0] = io[0];
    o.v[1] = io[1];
    o.v[2] = io[2];
  }
  return o;
}

}  // namespace
