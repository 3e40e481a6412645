// BGRA to v210, SSE2 kernel: the generic kernel's bytes in integer
// arithmetic. Compiled with -msse2.
//
// The matrices hold three decimals, so 1000 x the x4 scaled matrix is
// integral and N = 1000 x (offset + S.(R, G, B)) is exact in 32 bits. The
// generic kernel's double result then lies at least 0.001 away from an
// integer, and truncates to floor(N / 1000), unless N is a multiple of 1000:
// only there the rounding of the double products decides, so those channels
// (about one in 250) are taken from the generic arithmetic itself. For 8-bit
// sources floor(N / 1000) never leaves 64..940 (Y) or 64..960 (Cb, Cr), so
// the clamps are those of the exact path only.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

namespace {

struct V210Coefs {
  __m128i br[3], ga[3];  // per Y, Cb, Cr: 16-bit (B, R) and (G, A) weights
  __m128d m[3][3];       // per Y, Cb, Cr: the scaled matrix's B, G, R weights
};

// The alpha byte is replaced by 250, whose weight carries the offset:
// 64.5 x 1000 = 250 x 258 and 512.5 x 1000 = 250 x 2050.
const int32_t kAlphaStandIn = 250;
const int32_t kOffsetWeight[3] = {258, 2050, 2050};

inline __m128i Pair16(int32_t lo, int32_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
}

V210Coefs MakeCoefs(uint32_t width) {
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

// Y, Cb, Cr of four pixels at px[0..3] (which may lie apart).
struct Ycc4 {
  __m128i v[3];
};

#if defined(__x86_64__)
// The generic kernel's arithmetic in this tree is IEEE double, operation by
// operation: offset + ((B x sB + G x sG) + R x sR), truncated and clamped. At
// a tie that double lies within 1e-9 of N / 1000 = q, so it truncates to q
// unless it is below q, and only the lower clamp can act.
inline __m128d Dot2(const __m128d m[3], __m128d b, __m128d g, __m128d r, __m128d off) {
  return _mm_add_pd(off, _mm_add_pd(_mm_add_pd(_mm_mul_pd(m[0], b), _mm_mul_pd(m[1], g)), _mm_mul_pd(m[2], r)));
}

__attribute__((noinline)) Ycc4 FixTies(Ycc4 o, __m128i t0, __m128i t1, __m128i t2, __m128i br, __m128i ga,
                                       const V210Coefs& c) {
  const __m128i tie[3] = {t0, t1, t2};
  const __m128i lo16 = _mm_set1_epi32(0xFFFF);
  const __m128i b = _mm_and_si128(br, lo16), r = _mm_srli_epi32(br, 16), g = _mm_and_si128(ga, lo16);
  const __m128d b0 = _mm_cvtepi32_pd(b), g0 = _mm_cvtepi32_pd(g), r0 = _mm_cvtepi32_pd(r);
  const __m128d b1 = _mm_cvtepi32_pd(_mm_srli_si128(b, 8)), g1 = _mm_cvtepi32_pd(_mm_srli_si128(g, 8));
  const __m128d r1 = _mm_cvtepi32_pd(_mm_srli_si128(r, 8));
  const double offsets[3] = {64.5, 512.5, 512.5};
  for (int k = 0; k < 3; ++k) {
    const __m128d off = _mm_set1_pd(offsets[k]);
    const __m128i q = o.v[k];
    const __m128d below0 = _mm_cmplt_pd(Dot2(c.m[k], b0, g0, r0, off), _mm_cvtepi32_pd(q));
    const __m128d below1 = _mm_cmplt_pd(Dot2(c.m[k], b1, g1, r1, off), _mm_cvtepi32_pd(_mm_srli_si128(q, 8)));
    const __m128i below = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(below0), _mm_castpd_ps(below1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i exact = _mm_max_epi16(_mm_add_epi32(q, below), _mm_set1_epi32(64));
    o.v[k] = _mm_or_si128(_mm_and_si128(tie[k], exact), _mm_andnot_si128(tie[k], q));
  }
  return o;
}
#else
// The generic kernel's arithmetic in this tree is x87, whose precision the
// process sets: the tied pixels go through that very code.
__attribute__((noinline)) Ycc4 FixTies(Ycc4 o, __m128i t0, __m128i t1, __m128i t2, const uint8_t* const px[4],
                                       uint32_t width) {
  const __m128i tie[3] = {t0, t1, t2};
  alignas(16) int32_t v[3][4], t[3][4];
  for (int k = 0; k < 3; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(v[k]), o.v[k]);
    _mm_store_si128(reinterpret_cast<__m128i*>(t[k]), tie[k]);
  }
  for (int lane = 0; lane < 4; ++lane) {
    if (!(t[0][lane] | t[1][lane] | t[2][lane])) continue;
    int32_t exact[3];
    BgraToV210Exact(px[lane], width, exact);
    for (int k = 0; k < 3; ++k)
      if (t[k][lane]) v[k][lane] = exact[k];
  }
  for (int k = 0; k < 3; ++k) o.v[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(v[k]));
  return o;
}
#endif

__attribute__((always_inline)) inline Ycc4 Pixels4(__m128i p, const V210Coefs& c, const uint8_t* const px[4],
                                                   uint32_t width) {
  p = _mm_or_si128(_mm_and_si128(p, _mm_set1_epi32(0x00FFFFFF)), _mm_set1_epi32(kAlphaStandIn << 24));
  const __m128i br = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF)), ga = _mm_srli_epi16(p, 8);
  Ycc4 o;
  __m128i tie[3];
  o.v[0] = Channel4(br, ga, c.br[0], c.ga[0], &tie[0]);
  o.v[1] = Channel4(br, ga, c.br[1], c.ga[1], &tie[1]);
  o.v[2] = Channel4(br, ga, c.br[2], c.ga[2], &tie[2]);
  if (__builtin_expect(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(tie[0], tie[1]), tie[2])) != 0, 0))
#if defined(__x86_64__)
    o = FixTies(o, tie[0], tie[1], tie[2], br, ga, c);
  (void)px;
  (void)width;
#else
    o = FixTies(o, tie[0], tie[1], tie[2], px, width);
#endif
  return o;
}

inline __m128 AsPs(__m128i v) { return _mm_castsi128_ps(v); }

#define VYR_SHUF(a, b, imm) _mm_castps_si128(_mm_shuffle_ps(AsPs(a), AsPs(b), imm))

// Four v210 blocks (24 pixels) a step. The pixels are regrouped so that each
// 32-bit lane works on one block, in the lane order blocks 0, 2, 1, 3; then
// the chroma filter runs across lanes and the words are transposed back.
void V210Step(const uint8_t* s, uint8_t* o, const V210Coefs& c, uint32_t width, int32_t* lcb, int32_t* lcr) {
  const __m128i* in = reinterpret_cast<const __m128i*>(s);
  const __m128i A = _mm_loadu_si128(in), B = _mm_loadu_si128(in + 1), C = _mm_loadu_si128(in + 2);
  const __m128i D = _mm_loadu_si128(in + 3), E = _mm_loadu_si128(in + 4), F = _mm_loadu_si128(in + 5);
  const __m128i u0 = VYR_SHUF(A, D, _MM_SHUFFLE(1, 0, 1, 0)), w0 = VYR_SHUF(B, E, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i u2 = VYR_SHUF(A, D, _MM_SHUFFLE(3, 2, 3, 2)), w2 = VYR_SHUF(C, F, _MM_SHUFFLE(1, 0, 1, 0));
  const __m128i u4 = VYR_SHUF(B, E, _MM_SHUFFLE(1, 0, 1, 0)), w4 = VYR_SHUF(C, F, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i P[6] = {VYR_SHUF(u0, w0, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u0, w0, _MM_SHUFFLE(3, 1, 3, 1)),
                        VYR_SHUF(u2, w2, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u2, w2, _MM_SHUFFLE(3, 1, 3, 1)),
                        VYR_SHUF(u4, w4, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u4, w4, _MM_SHUFFLE(3, 1, 3, 1))};
  __m128i y[6], cb[6], cr[6];
  for (int i = 0; i < 6; ++i) {
    const uint8_t* const px[4] = {s + 4 * i, s + 4 * (12 + i), s + 4 * (6 + i), s + 4 * (18 + i)};
    const Ycc4 v = Pixels4(P[i], c, px, width);
    y[i] = v.v[0];
    cb[i] = v.v[1];
    cr[i] = v.v[2];
  }
  // Left neighbour of each block's first pair: the previous block's last
  // pixel (lanes 0, 2, 1, 3 hold blocks 0, 1, 2, 3 in that order).
  const __m128i keep = _mm_setr_epi32(0, -1, -1, -1);
  const __m128i lb = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(cb[5], _MM_SHUFFLE(1, 0, 2, 0)), keep),
                                  _mm_cvtsi32_si128(*lcb));
  const __m128i lr = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(cr[5], _MM_SHUFFLE(1, 0, 2, 0)), keep),
                                  _mm_cvtsi32_si128(*lcr));
  *lcb = _mm_cvtsi128_si32(_mm_shuffle_epi32(cb[5], _MM_SHUFFLE(3, 3, 3, 3)));
  *lcr = _mm_cvtsi128_si32(_mm_shuffle_epi32(cr[5], _MM_SHUFFLE(3, 3, 3, 3)));
  auto filter = [](__m128i a, __m128i l, __m128i b) {
    return _mm_srli_epi32(_mm_add_epi32(a, _mm_srli_epi32(_mm_add_epi32(l, b), 1)), 1);
  };
  const __m128i cb0 = filter(cb[0], lb, cb[1]), cb1 = filter(cb[2], cb[1], cb[3]), cb2 = filter(cb[4], cb[3], cb[5]);
  const __m128i cr0 = filter(cr[0], lr, cr[1]), cr1 = filter(cr[2], cr[1], cr[3]), cr2 = filter(cr[4], cr[3], cr[5]);
  auto word = [](__m128i a, __m128i b, __m128i c3) {
    return _mm_or_si128(_mm_or_si128(a, _mm_slli_epi32(b, 10)), _mm_slli_epi32(c3, 20));
  };
  const __m128i W0 = word(cb0, y[0], cr0), W1 = word(y[1], cb1, y[2]);
  const __m128i W2 = word(cr1, y[3], cb2), W3 = word(y[4], cr2, y[5]);
  const __m128i t0 = _mm_unpacklo_epi32(W0, W1), t1 = _mm_unpacklo_epi32(W2, W3);
  const __m128i t2 = _mm_unpackhi_epi32(W0, W1), t3 = _mm_unpackhi_epi32(W2, W3);
  __m128i* out = reinterpret_cast<__m128i*>(o);
  _mm_stream_si128(out, _mm_unpacklo_epi64(t0, t1));
  _mm_stream_si128(out + 2, _mm_unpackhi_epi64(t0, t1));
  _mm_stream_si128(out + 1, _mm_unpacklo_epi64(t2, t3));
  _mm_stream_si128(out + 3, _mm_unpackhi_epi64(t2, t3));
}

#undef VYR_SHUF

struct Ycc {
  int32_t y, cb, cr;
};

inline Ycc Exact(const uint8_t* p, uint32_t width) {
  int32_t v[3];
  BgraToV210Exact(p, width, v);
  return {v[0], v[1], v[2]};
}

// The rest of a row, block by block, as the generic kernel writes it.
void V210Tail(const uint8_t* s, uint8_t* o, uint32_t x0, uint32_t width, int32_t* lcb, int32_t* lcr) {
  Ycc last = Ycc();
  for (; x0 < width; x0 += 6) {
    int32_t y[6], cb[3], cr[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t x = x0 + 2 * k;
      const Ycc a = x < width ? Exact(s + 4 * x, width) : last;
      const Ycc b = x + 1 < width ? Exact(s + 4 * (x + 1), width) : a;
      if (x < width) last = (x + 1 < width) ? b : a;
      y[2 * k] = a.y;
      y[2 * k + 1] = b.y;
      cb[k] = (a.cb + ((*lcb + b.cb) >> 1)) >> 1;
      cr[k] = (a.cr + ((*lcr + b.cr) >> 1)) >> 1;
      if (x < width) {
        *lcb = b.cb;
        *lcr = b.cr;
      }
    }
    StoreV210Block(o + (x0 / 6) * 16, y, cb, cr);
  }
}

}  // namespace

void BgraToV210Sse2(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  if (width == 0 || w.rows == 0) return;
  const V210Coefs c = MakeCoefs(width);
  const uint32_t steps = width / 24;
  // The frame's first pair is its own left neighbour.
  const Ycc first = Exact(w.src, width);
  int32_t lcb = first.cb, lcr = first.cr;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    for (uint32_t i = 0; i < steps; ++i) V210Step(w.src + 96 * i, w.dst + 64 * i, c, width, &lcb, &lcr);
    V210Tail(w.src, w.dst, steps * 24, width, &lcb, &lcr);
  }
  _mm_sfence();
}

void BgraToV210Sse2Pixels(const uint8_t* bgra, uint32_t count, uint32_t width, int32_t* out) {
  const V210Coefs c = MakeCoefs(width);
  for (uint32_t i = 0; i + 4 <= count; i += 4, bgra += 16, out += 12) {
    const uint8_t* const px[4] = {bgra, bgra + 4, bgra + 8, bgra + 12};
    const Ycc4 v = Pixels4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra)), c, px, width);
    alignas(16) int32_t t[3][4];
    for (int k = 0; k < 3; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(t[k]), v.v[k]);
    for (int lane = 0; lane < 4; ++lane)
      for (int k = 0; k < 3; ++k) out[3 * lane + k] = t[k][lane];
  }
}
