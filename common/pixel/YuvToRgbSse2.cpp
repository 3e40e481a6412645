// YCbCr to RGB, SSE2 kernels (8192-scaled coefficient vectors). Compiled
// with -msse2.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "V210Blocks.h"

namespace {

// Per channel (R, G, B): chroma weights for (Cb, Cr) and the offset.
struct YuvSet {
  int32_t cb[3], cr[3];
  int32_t off8[3], off10[3];
};
const int32_t kLumaWeight = 9539;
const YuvSet kSet601 = {{0, -3209, 16525}, {13075, -6660, 0},
                        {-1822078, 1114729, -2263741}, {-7300600, 4446630, -9067254}};
const YuvSet kSet709 = {{0, -1745, 17326}, {14688, -4375, 0},
                        {-2028569, 634814, -2366210}, {-8126562, 2526970, -9477128}};

inline const YuvSet& SetFor(uint32_t width) { return width < kPixelHdWidth ? kSet601 : kSet709; }

// The vector steps' arithmetic for one pixel.
inline void ScalarPixel(uint8_t* o, int32_t y, int32_t cb, int32_t cr, const YuvSet& s,
                        const int32_t* off, int shift) {
  for (int c = 0; c < 3; ++c)
    o[2 - c] = Sat8((kLumaWeight * y + s.cb[c] * cb + s.cr[c] * cr + off[c]) >> shift);
  o[3] = 255;
}

// The vector steps scale every sample so that the sum's arithmetic shift
// becomes 16 (x8 for 8-bit samples, x2 for 10-bit ones): each result is then
// the high half of its 32-bit lane, and the even and odd pixels' halves
// merge into one vector of 16-bit lanes without a shift of the sums. The
// scaled sums stay well inside 32 bits (below 2^27 in magnitude).
struct Vectors {
  __m128i chroma[3];  // (Cb, Cr) weights, R G B
  __m128i off[3];     // offsets, scaled
  __m128i lumaEven, lumaOdd;
};

// scale: the factor of the sums; lumaScale: the part of it the luma weight
// carries (the rest is in the samples).
Vectors MakeVectors(const YuvSet& s, const int32_t* off, int scale, int lumaScale) {
  Vectors v;
  for (int c = 0; c < 3; ++c) {
    v.chroma[c] = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(s.cr[c]) << 16) |
                                                      (static_cast<uint32_t>(s.cb[c]) & 0xFFFF)));
    v.off[c] = _mm_set1_epi32(off[c] * scale);
  }
  v.lumaEven = _mm_set1_epi32(kLumaWeight * lumaScale);
  v.lumaOdd = _mm_set1_epi32((kLumaWeight * lumaScale) << 16);
  return v;
}

// One channel's sums for four pixels: the high half of each 32-bit lane is
// the value, not yet clamped (the low half is fraction).
__attribute__((always_inline)) inline __m128i Sum(__m128i l, __m128i c, __m128i w, __m128i off) {
  return _mm_add_epi32(_mm_madd_epi16(c, w), _mm_add_epi32(l, off));
}

// Four pixel pairs, one a 32-bit lane: le and lo, the even and odd pixels'
// weighted luma; c and co, the pair's and the odd pixel's (Cb, Cr) as
// Cb | Cr << 16, scaled. Pixels 2k and 2k + 1 of lanes 0 and 1 go to
// *outLo, those of lanes 2 and 3 to *outHi, as BGRA.
//
// The sums are packed as they stand: a signed saturating pack of a sum's
// two halves clamps the value (high half) into the odd byte and leaves the
// fraction's byte in the even one, so one pack per channel clamps eight
// pixels with no shift of the sums; the fraction bytes are dropped when the
// B | G << 8 and R | A << 8 words are formed. The words come out in the order
// even pixels, odd pixels, and one interleave of 32-bit lanes restores the
// pixel order.
__attribute__((always_inline)) inline void PairPixels(__m128i le, __m128i lo, __m128i c, __m128i co,
                                                      const Vectors& v, __m128i* outLo, __m128i* outHi) {
  const __m128i pr = _mm_packus_epi16(Sum(le, c, v.chroma[0], v.off[0]), Sum(lo, co, v.chroma[0], v.off[0]));
  const __m128i pg = _mm_packus_epi16(Sum(le, c, v.chroma[1], v.off[1]), Sum(lo, co, v.chroma[1], v.off[1]));
  const __m128i pb = _mm_packus_epi16(Sum(le, c, v.chroma[2], v.off[2]), Sum(lo, co, v.chroma[2], v.off[2]));
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
  const __m128i bg = _mm_or_si128(_mm_srli_epi16(pb, 8), _mm_and_si128(pg, high));
  const __m128i ra = _mm_or_si128(_mm_srli_epi16(pr, 8), high);
  const __m128i even = _mm_unpacklo_epi16(bg, ra), odd = _mm_unpackhi_epi16(bg, ra);
  *outLo = _mm_unpacklo_epi32(even, odd);
  *outHi = _mm_unpackhi_epi32(even, odd);
}

// Eight UYVY pixels: px holds pairs 0 to 3, next the four pairs after each.
__attribute__((always_inline)) inline void Uyvy8(__m128i px, __m128i next, const Vectors& v, uint8_t* o) {
  const __m128i m = _mm_set1_epi16(0x07F8);
  const __m128i c = _mm_and_si128(_mm_slli_epi16(px, 3), m);
  const __m128i co = _mm_and_si128(_mm_slli_epi16(_mm_avg_epu8(px, next), 3), m);
  const __m128i y = _mm_and_si128(_mm_srli_epi16(px, 5), m);
  __m128i lo, hi;
  PairPixels(_mm_madd_epi16(y, v.lumaEven), _mm_madd_epi16(y, v.lumaOdd), c, co, v, &lo, &hi);
  _mm_stream_si128(reinterpret_cast<__m128i*>(o), lo);
  _mm_stream_si128(reinterpret_cast<__m128i*>(o + 16), hi);
}

}  // namespace

void UyvyToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off8, 8, 1);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t groups = width / 8;
  const uint32_t pairs = (width + 1) / 2;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* p = w.src;
    uint8_t* o = w.dst;
    uint32_t g = 0;
    // Sixteen pixels a step while the pair after them lies in the row.
    for (; g + 2 <= groups && 4 * (g + 2) < pairs; g += 2, p += 32, o += 64) {
      Uyvy8(Load(p), Load(p + 4), v, o);
      Uyvy8(Load(p + 16), Load(p + 20), v, o + 32);
    }
    for (; g < groups; ++g, p += 16, o += 32) {
      const __m128i px = Load(p);
      // At the row's end the group's own last pair stands in for the next.
      const __m128i next = 4 * (g + 1) < pairs ? Load(p + 4)
                                               : _mm_or_si128(_mm_srli_si128(px, 4), _mm_slli_si128(_mm_srli_si128(px, 12), 12));
      Uyvy8(px, next, v, o);
    }
    for (uint32_t k = groups * 4; k < pairs; ++k) {
      const uint8_t* q = w.src + 4 * k;
      const uint8_t* n = k + 1 < pairs ? q + 4 : q;
      uint8_t* t = w.dst + 8 * k;
      ScalarPixel(t, q[1], q[0], q[2], s, s.off8, 13);
      if (2 * k + 1 < width)
        ScalarPixel(t + 4, q[3], (q[0] + n[0] + 1) >> 1, (q[2] + n[2] + 1) >> 1, s, s.off8, 13);
    }
  }
  _mm_sfence();
}

namespace {

// Four v210 blocks (24 pixels) a step, unpacked in registers: after a 4x4
// transpose each 32-bit lane works on one block, so every pair's samples are
// whole vectors. next: the (Cb, Cr) pair after the step, as Cb | Cr << 16.
inline void V210Step(const uint8_t* p, uint8_t* o, const Vectors& v, __m128i next) {
  const __m128i x0 = Load(p), x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  const __m128i a0 = _mm_unpacklo_epi32(x0, x1), a1 = _mm_unpacklo_epi32(x2, x3);
  const __m128i a2 = _mm_unpackhi_epi32(x0, x1), a3 = _mm_unpackhi_epi32(x2, x3);
  // tj: word j of blocks 0 to 3.
  const __m128i t0 = _mm_unpacklo_epi64(a0, a1), t1 = _mm_unpackhi_epi64(a0, a1);
  const __m128i t2 = _mm_unpacklo_epi64(a2, a3), t3 = _mm_unpackhi_epi64(a2, a3);
  const __m128i m = _mm_set1_epi32(1023), mh = _mm_set1_epi32(1023 << 16);
  // Fields 0 and 2 of a word at once, field 0 in the lane's low half and
  // field 2 in its high half: each half is shifted left (by 6 and by 2) so
  // that its field's top bit is the half's top bit, then both right by 6.
  const __m128i outer = _mm_set1_epi32(64 | 4 << 16);
  auto f02 = [&](__m128i x) { return _mm_srli_epi16(_mm_mullo_epi16(x, outer), 6); };
  // Field 1 in a lane's low half; fields 0, 1, 2 in its high half.
  auto f1 = [&](__m128i x) { return _mm_and_si128(_mm_srli_epi32(x, 10), m); };
  auto f2 = [&](__m128i x) { return _mm_srli_epi32(_mm_slli_epi32(x, 2), 22); };
  auto h0m = [&](__m128i x) { return _mm_and_si128(_mm_slli_epi32(x, 16), mh); };
  auto h1 = [&](__m128i x) { return _mm_and_si128(_mm_slli_epi32(x, 6), mh); };
  // Per pair of a block: (Cb, Cr) as Cb | Cr << 16.
  const __m128i c0 = f02(t0);
  const __m128i c1 = _mm_or_si128(f1(t1), h0m(t2));
  const __m128i c2 = _mm_or_si128(f2(t2), h1(t3));
  const __m128i c3 = _mm_or_si128(_mm_srli_si128(c0, 4), _mm_slli_si128(next, 12));
  // Luma: Y1 | Y2 << 16 and Y4 | Y5 << 16 from words 1 and 3; Y0 and Y3 alone.
  const __m128i y12 = f02(t1), y45 = f02(t3);
  auto pair = [&](__m128i le, __m128i lo, __m128i c, __m128i cn, __m128i* l, __m128i* h) {
    PairPixels(le, lo, _mm_slli_epi16(c, 1), _mm_slli_epi16(_mm_avg_epu16(c, cn), 1), v, l, h);
  };
  __m128i l0, h0v, l1, h1v, l2, h2v;  // pixels 2k, 2k + 1 of blocks 0, 1 (lk) and 2, 3 (hk)
  pair(_mm_madd_epi16(f1(t0), v.lumaEven), _mm_madd_epi16(y12, v.lumaEven), c0, c1, &l0, &h0v);
  pair(_mm_madd_epi16(y12, v.lumaOdd), _mm_madd_epi16(f1(t2), v.lumaEven), c1, c2, &l1, &h1v);
  pair(_mm_madd_epi16(y45, v.lumaEven), _mm_madd_epi16(y45, v.lumaOdd), c2, c3, &l2, &h2v);
  auto mix = [](__m128i a, __m128i b) {  // a's low half, b's high half
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 2));
  };
  __m128i* out = reinterpret_cast<__m128i*>(o);
  _mm_stream_si128(out, _mm_unpacklo_epi64(l0, l1));
  _mm_stream_si128(out + 1, mix(l2, l0));
  _mm_stream_si128(out + 2, _mm_unpackhi_epi64(l1, l2));
  _mm_stream_si128(out + 3, _mm_unpacklo_epi64(h0v, h1v));
  _mm_stream_si128(out + 4, mix(h2v, h0v));
  _mm_stream_si128(out + 5, _mm_unpackhi_epi64(h1v, h2v));
}

}  // namespace

void V210ToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off10, 2, 2);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t steps = width / 24;
  const uint32_t pairs = (width + 1) / 2;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* p = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, p += 64, o += 96) {
      // The pair after the step, or the step's own last pair at the row end.
      uint32_t next;
      if (i * 12 + 12 < pairs) {
        const uint32_t w0 = Load32(p + 64);
        next = (w0 & 1023) | ((w0 >> 20) & 1023) << 16;
      } else {
        const uint32_t w2 = Load32(p + 56), w3 = Load32(p + 60);
        next = ((w2 >> 20) & 1023) | ((w3 >> 10) & 1023) << 16;
      }
      V210Step(p, o, v, _mm_cvtsi32_si128(static_cast<int32_t>(next)));
    }
    // The rest of the row, pixel by pixel, with the same arithmetic; nothing
    // past the width is written.
    int32_t blk[12], nxt[12];
    for (uint32_t x0 = steps * 24; x0 < width; x0 += 6) {
      LoadV210Block(w.src + (x0 / 6) * 16, blk);
      if (x0 + 6 < width) LoadV210Block(w.src + (x0 / 6 + 1) * 16, nxt);
      for (int k = 0; k < 3; ++k) {
        const uint32_t x = x0 + 2 * k;
        if (x >= width) break;
        const int32_t cb = blk[4 * k], cr = blk[4 * k + 2];
        int32_t ncb = cb, ncr = cr;
        if (x / 2 + 1 < pairs) {
          ncb = k < 2 ? blk[4 * k + 4] : nxt[0];
          ncr = k < 2 ? blk[4 * k + 6] : nxt[2];
        }
        uint8_t* t = w.dst + 4 * x;
        ScalarPixel(t, blk[4 * k + 1], cb, cr, s, s.off10, 15);
        if (x + 1 < width)
          ScalarPixel(t + 4, blk[4 * k + 3], (cb + ncb + 1) >> 1, (cr + ncr + 1) >> 1, s, s.off10, 15);
      }
    }
  }
  _mm_sfence();
}
