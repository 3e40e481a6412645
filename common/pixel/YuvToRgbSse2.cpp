// YCbCr to RGB, SSE2 kernels (8192-scaled coefficient vectors). Compiled
// with -msse2.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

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

struct Vectors {
  __m128i chroma[3];  // (Cb, Cr) weights, R G B
  __m128i off[3];
  __m128i lumaEven;
  __m128i shift;
};

Vectors MakeVectors(const YuvSet& s, const int32_t* off, int shift) {
  Vectors v;
  for (int c = 0; c < 3; ++c) {
    v.chroma[c] = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(s.cr[c]) << 16) |
                                                      (static_cast<uint32_t>(s.cb[c]) & 0xFFFF)));
    v.off[c] = _mm_set1_epi32(off[c]);
  }
  v.lumaEven = _mm_set1_epi32(kLumaWeight);
  v.shift = _mm_cvtsi32_si128(shift);
  return v;
}

// Four pixel pairs, one a 32-bit lane: even and odd luma, the pair's (Cb, Cr)
// and the next pair's as Cb | Cr << 16. Writes the even and the odd pixels
// as BGRA, one pair a lane.
inline void PairPixels(__m128i ye, __m128i yo, __m128i c, __m128i cn, const Vectors& v, __m128i* even,
                       __m128i* odd) {
  const __m128i codd = _mm_avg_epu16(c, cn);
  const __m128i le = _mm_madd_epi16(ye, v.lumaEven), lo = _mm_madd_epi16(yo, v.lumaEven);
  __m128i ch[3];
  for (int q = 0; q < 3; ++q) {
    const __m128i e =
        _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(le, _mm_madd_epi16(c, v.chroma[q])), v.off[q]), v.shift);
    const __m128i od =
        _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(lo, _mm_madd_epi16(codd, v.chroma[q])), v.off[q]), v.shift);
    ch[q] = _mm_packs_epi32(e, od);  // even pixels, then odd ones
  }
  const __m128i br = _mm_packus_epi16(ch[2], ch[0]), ga = _mm_packus_epi16(ch[1], _mm_set1_epi16(255));
  const __m128i bg = _mm_unpacklo_epi8(br, ga), ra = _mm_unpackhi_epi8(br, ga);
  *even = _mm_unpacklo_epi16(bg, ra);
  *odd = _mm_unpackhi_epi16(bg, ra);
}

}  // namespace

void UyvyToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off8, 13);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t steps = width / 8;
  const uint32_t pairs = (width + 1) / 2;
  const __m128i mask = _mm_set1_epi32(0x00FF00FF), lowByte = _mm_set1_epi32(0xFF);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* p = w.src;
    uint8_t* o = w.dst;
    // Every step but one whose next pair lies past the row reads it with one
    // load four bytes on.
    const uint32_t inner = steps * 4 < pairs ? steps : steps - (steps > 0);
    for (uint32_t i = 0; i < steps; ++i, p += 16, o += 32) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i c = _mm_and_si128(px, mask);
      __m128i cn;
      if (i < inner) {
        cn = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), mask);
      } else {  // the block's own last pair repeated
        cn = _mm_or_si128(_mm_srli_si128(c, 4), _mm_slli_si128(_mm_srli_si128(c, 12), 12));
      }
      const __m128i ye = _mm_and_si128(_mm_srli_epi32(px, 8), lowByte), yo = _mm_srli_epi32(px, 24);
      __m128i even, odd;
      PairPixels(ye, yo, c, cn, v, &even, &odd);
      _mm_stream_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi32(even, odd));
      _mm_stream_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi32(even, odd));
    }
    for (uint32_t k = steps * 4; k < pairs; ++k) {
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
  const __m128i* in = reinterpret_cast<const __m128i*>(p);
  const __m128i x0 = _mm_loadu_si128(in), x1 = _mm_loadu_si128(in + 1);
  const __m128i x2 = _mm_loadu_si128(in + 2), x3 = _mm_loadu_si128(in + 3);
  const __m128i a0 = _mm_unpacklo_epi32(x0, x1), a1 = _mm_unpacklo_epi32(x2, x3);
  const __m128i a2 = _mm_unpackhi_epi32(x0, x1), a3 = _mm_unpackhi_epi32(x2, x3);
  // t[j]: word j of blocks 0 to 3.
  const __m128i t[4] = {_mm_unpacklo_epi64(a0, a1), _mm_unpackhi_epi64(a0, a1), _mm_unpacklo_epi64(a2, a3),
                        _mm_unpackhi_epi64(a2, a3)};
  const __m128i m = _mm_set1_epi32(1023);
  auto f0 = [&](__m128i w) { return _mm_and_si128(w, m); };
  auto f1 = [&](__m128i w) { return _mm_and_si128(_mm_srli_epi32(w, 10), m); };
  auto f2 = [&](__m128i w) { return _mm_and_si128(_mm_srli_epi32(w, 20), m); };
  // Per pair of a block: even and odd luma, and (Cb, Cr) as Cb | Cr << 16.
  const __m128i ye[3] = {f1(t[0]), f2(t[1]), f0(t[3])};
  const __m128i yo[3] = {f0(t[1]), f1(t[2]), f2(t[3])};
  const __m128i c[3] = {_mm_or_si128(f0(t[0]), _mm_slli_epi32(f2(t[0]), 16)),
                        _mm_or_si128(f1(t[1]), _mm_slli_epi32(f0(t[2]), 16)),
                        _mm_or_si128(f2(t[2]), _mm_slli_epi32(f1(t[3]), 16))};
  const __m128i cn[3] = {c[1], c[2], _mm_or_si128(_mm_srli_si128(c[0], 4), _mm_slli_si128(next, 12))};
  __m128i px[6];  // pixel i of blocks 0 to 3, BGRA
  for (int k = 0; k < 3; ++k) PairPixels(ye[k], yo[k], c[k], cn[k], v, &px[2 * k], &px[2 * k + 1]);
  // Back to memory order: block b's pixels 0 to 5 are lane b of px[0..5].
  const __m128i b0 = _mm_unpacklo_epi32(px[0], px[1]), b1 = _mm_unpacklo_epi32(px[2], px[3]);
  const __m128i b2 = _mm_unpackhi_epi32(px[0], px[1]), b3 = _mm_unpackhi_epi32(px[2], px[3]);
  const __m128i r0 = _mm_unpacklo_epi64(b0, b1), r1 = _mm_unpackhi_epi64(b0, b1);
  const __m128i r2 = _mm_unpacklo_epi64(b2, b3), r3 = _mm_unpackhi_epi64(b2, b3);
  const __m128i u01 = _mm_unpacklo_epi32(px[4], px[5]), u23 = _mm_unpackhi_epi32(px[4], px[5]);
  __m128i* out = reinterpret_cast<__m128i*>(o);
  _mm_stream_si128(out, r0);
  _mm_stream_si128(out + 1, _mm_unpacklo_epi64(u01, r1));
  _mm_stream_si128(out + 2, _mm_unpackhi_epi64(r1, u01));
  _mm_stream_si128(out + 3, r2);
  _mm_stream_si128(out + 4, _mm_unpacklo_epi64(u23, r3));
  _mm_stream_si128(out + 5, _mm_unpackhi_epi64(r3, u23));
}

}  // namespace

void V210ToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off10, 15);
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
