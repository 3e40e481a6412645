// Today's SSE2 kernels, kept as the reference the rewritten ones must
// match byte for byte. Compiled with -msse2; never shipped.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

namespace pixelref {

namespace {

// Per channel (R, G, B): chroma weights for (Cb, Cr) and the offset.
struct YuvSet {
  // cb and cr weights multiply a pixel's Cb and Cr samples. off8 goes with the 8-bit UYVY path and
  // shift 13, and off10 with the 10-bit v210 path and shift 15.
  int32_t cb[3], cr[3];
  int32_t off8[3], off10[3];
};
// Multiplies every Y sample. It fits a signed 16-bit lane, which the _mm_madd_epi16 pairing in
// MakeVectors needs.
const int32_t kLumaWeight = 9539;
const YuvSet kSet601 = {{0, -3209, 16525}, {13075, -6660, 0},
                        {-1822078, 1114729, -2263741}, {-7300600, 4446630, -9067254}};
const YuvSet kSet709 = {{0, -1745, 17326}, {14688, -4375, 0},
                        {-2028569, 634814, -2366210}, {-8126562, 2526970, -9477128}};

// Chosen per call from d->width, so all rows of one frame use one set.
inline const YuvSet& SetFor(uint32_t width) { return width < kPixelHdWidth ? kSet601 : kSet709; }

// The vector steps' arithmetic for one pixel.
inline void ScalarPixel(uint8_t* o, int32_t y, int32_t cb, int32_t cr, const YuvSet& s,
                        const int32_t* off, int shift) {
  // Channel c runs R, G, B and lands at o[2 - c], giving bytes B, G, R and then alpha 255, the
  // same order EightPixels builds.
  for (int c = 0; c < 3; ++c)
    o[2 - c] = Sat8((kLumaWeight * y + s.cb[c] * cb + s.cr[c] * cr + off[c]) >> shift);
  o[3] = 255;
}

// Broadcast constants built once per conversion call and read by every EightPixels call.
struct Vectors {
  __m128i chroma[3];  // (Cb, Cr) weights, R G B
  __m128i off[3];
  __m128i lumaEven, lumaOdd;
  __m128i shift;
};

Vectors MakeVectors(const YuvSet& s, const int32_t* off, int shift) {
  Vectors v;
  for (int c = 0; c < 3; ++c) {
    // Each 32-bit lane holds cb in its low half and cr in its high half, matching the (Cb, Cr)
    // lanes of EightPixels' c, so one madd gives cb x Cb + cr x Cr. The 0xFFFF mask keeps a
    // negative cb from spilling into cr's half.
    v.chroma[c] = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(s.cr[c]) << 16) |
                                                      (static_cast<uint32_t>(s.cb[c]) & 0xFFFF)));
    v.off[c] = _mm_set1_epi32(off[c]);
  }
  // The zero high half selects the even pixel (low 16 bits) of each (Y0, Y1) lane; lumaOdd below
  // selects the odd one.
  v.lumaEven = _mm_set1_epi32(kLumaWeight);
  v.lumaOdd = _mm_set1_epi32(kLumaWeight << 16);
  // _mm_sra_epi32 reads its count from the vector's low 64 bits.
  v.shift = _mm_cvtsi32_si128(shift);
  return v;
}

// Eight pixels: y holds Y0..Y7, c the four pairs' (Cb, Cr), cn the next
// four pairs' (Cb, Cr) (each 16-bit). Writes 32 BGRA bytes.
inline void EightPixels(__m128i y, __m128i c, __m128i cn, const Vectors& v, __m128i* out0,
                        __m128i* out1) {
  // Rounded (a + b + 1) >> 1 of each pair's chroma with the next pair's, used only for odd pixels,
  // as in the scalar tails; even pixels use their own pair's chroma.
  const __m128i codd = _mm_avg_epu16(c, cn);
  const __m128i le = _mm_madd_epi16(y, v.lumaEven);
  const __m128i lo = _mm_madd_epi16(y, v.lumaOdd);
  __m128i ch[3];
  for (int k = 0; k < 3; ++k) {
    const __m128i e = _mm_sra_epi32(
        _mm_add_epi32(_mm_add_epi32(le, _mm_madd_epi16(c, v.chroma[k])), v.off[k]), v.shift);
    const __m128i o = _mm_sra_epi32(
        _mm_add_epi32(_mm_add_epi32(lo, _mm_madd_epi16(codd, v.chroma[k])), v.off[k]), v.shift);
    // Signed 16-bit saturation; lanes come out e0 e1 e2 e3 o0 o1 o2 o3.
    const __m128i p = _mm_packs_epi32(e, o);  // even pixels, then odd ones
    // Interleaves the two halves into e0 o0 e1 o1 ..., which is pixels 0 to 7 in order.
    const __m128i inorder = _mm_unpacklo_epi16(p, _mm_srli_si128(p, 8));
    // Clamps to 0..255; only the low 8 bytes are used.
    ch[k] = _mm_packus_epi16(inorder, inorder);
  }
  const __m128i bg = _mm_unpacklo_epi8(ch[2], ch[1]);
  // With bg, the 16-bit unpacks give B G R 255 per pixel: pixels 0 to 3 in out0, 4 to 7 in out1.
  const __m128i ra = _mm_unpacklo_epi8(ch[0], _mm_set1_epi8(-1));
  *out0 = _mm_unpacklo_epi16(bg, ra);
  *out1 = _mm_unpackhi_epi16(bg, ra);
}

}  // namespace

void UyvyToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off8, 13);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  // Each step turns 16 source bytes (four U Y V Y pairs) into eight pixels, 32 output bytes.
  const uint32_t steps = width / 8;
  // Counts a trailing half pair. Width 21 gives 2 steps and 11 pairs; the scalar loop handles
  // pairs 8 to 10, and pair 10 writes only pixel 20, since 2 x 10 + 1 is not below 21.
  const uint32_t pairs = (width + 1) / 2;
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* p = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, p += 16, o += 32) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i c = _mm_and_si128(px, mask);
      const __m128i y = _mm_srli_epi16(px, 8);
      // The pair after the block, or the block's own last pair at the row end.
      const uint32_t nextPair = i * 4 + 4 < pairs ? Load32(p + 16) : Load32(p + 12);
      // Lane j of cn is pair j + 1's chroma. At the row end the reused last pair makes the final
      // odd pixel average its chroma with itself. Width 16, i = 1: 8 < 8 fails, so p + 12 is read.
      const __m128i cn = _mm_or_si128(_mm_srli_si128(c, 4),
                                      _mm_slli_si128(_mm_and_si128(_mm_cvtsi32_si128(static_cast<int32_t>(nextPair)), mask), 12));
      __m128i o0, o1;
      EightPixels(y, c, cn, v, &o0, &o1);
      _mm_stream_si128(reinterpret_cast<__m128i*>(o), o0);
      _mm_stream_si128(reinterpret_cast<__m128i*>(o + 16), o1);
    }
    for (uint32_t k = steps * 4; k < pairs; ++k) {
      const uint8_t* q = w.src + 4 * k;
      // At the row end n is q itself, so the averaged chroma equals the pair's own.
      const uint8_t* n = k + 1 < pairs ? q + 4 : q;
      uint8_t* t = w.dst + 8 * k;
      ScalarPixel(t, q[1], q[0], q[2], s, s.off8, 13);
      if (2 * k + 1 < width)
        ScalarPixel(t + 4, q[3], (q[0] + n[0] + 1) >> 1, (q[2] + n[2] + 1) >> 1, s, s.off8, 13);
    }
  }
  // Orders the non-temporal stores before any later stores.
  _mm_sfence();
}

void V210ToBgraSse2(PixelOpDesc* d) {
  const YuvSet& s = SetFor(d->width);
  const Vectors v = MakeVectors(s, s.off10, 15);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  // A step is four 16-byte v210 blocks of four 32-bit words, three 10-bit samples per word: 24
  // pixels, 96 output bytes.
  const uint32_t steps = width / 24;
  const uint32_t pairs = (width + 1) / 2;
  const __m128i mask10 = _mm_set1_epi32(1023);
  const __m128i lowWords = _mm_set1_epi32(0xFFFF);
  // A step's 48 samples, plus four slots for the following pair that the last group's cn load
  // reads.
  alignas(16) int16_t smp[48 + 4];
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* p = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, p += 64, o += 96) {
      // Samples in UYVY order, 10 bits each, as 16-bit lanes.
      for (int b = 0; b < 4; ++b) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        const __m128i s0 = _mm_and_si128(words, mask10);
        const __m128i s1 = _mm_and_si128(_mm_srli_epi32(words, 10), mask10);
        const __m128i s2 = _mm_and_si128(_mm_srli_epi32(words, 20), mask10);
        // Per word w: s0 s1 s2 -> lanes 3w, 3w+1, 3w+2.
        alignas(16) int32_t a0[4], a1[4], a2[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(a0), s0);
        _mm_store_si128(reinterpret_cast<__m128i*>(a1), s1);
        _mm_store_si128(reinterpret_cast<__m128i*>(a2), s2);
        for (int k = 0; k < 4; ++k) {
          smp[12 * b + 3 * k] = static_cast<int16_t>(a0[k]);
          smp[12 * b + 3 * k + 1] = static_cast<int16_t>(a1[k]);
          smp[12 * b + 3 * k + 2] = static_cast<int16_t>(a2[k]);
        }
      }
      // The pair after the step, or the step's own last pair at the row end.
      if (i * 12 + 12 < pairs) {
        // The next block's first word holds Cb, Y, Cr at bits 0, 10 and 20; the second word's low
        // bits hold the odd Y.
        const uint32_t w0 = Load32(p + 64), w1 = Load32(p + 68);
        smp[48] = static_cast<int16_t>(w0 & 1023);
        smp[50] = static_cast<int16_t>((w0 >> 20) & 1023);
        smp[49] = static_cast<int16_t>((w0 >> 10) & 1023);
        smp[51] = static_cast<int16_t>(w1 & 1023);
      } else {
        // Copies the step's last pair (samples 44 to 47), so its odd pixel averages its own
        // chroma.
        for (int k = 0; k < 4; ++k) smp[48 + k] = smp[44 + k];
      }
      for (int g = 0; g < 3; ++g) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(smp + 16 * g));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(smp + 16 * g + 8));
        // Viewed as 32-bit lanes, smp holds (Cb, Y) and (Cr, Y). Low halves give Cb0 Cr0 Cb1 Cr1
        // ..., the (Cb, Cr) lanes EightPixels expects, and high halves give the Y values in order.
        // Samples never exceed 1023, so packs does not saturate.
        const __m128i c = _mm_packs_epi32(_mm_and_si128(a, lowWords), _mm_and_si128(b, lowWords));
        const __m128i y = _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
        // Starting one pair (four samples) later gives the next pairs' chroma. For g = 2, n2 spans
        // smp[44..51], which includes the extra slots.
        const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(smp + 16 * g + 4));
        const __m128i n2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(smp + 16 * g + 12));
        const __m128i cn = _mm_packs_epi32(_mm_and_si128(n, lowWords), _mm_and_si128(n2, lowWords));
        __m128i o0, o1;
        EightPixels(y, c, cn, v, &o0, &o1);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 32 * g), o0);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 32 * g + 16), o1);
      }
    }
    // The rest of the row, pixel by pixel, with the same arithmetic; nothing
    // past the width is written.
    int32_t blk[12], nxt[12];
    // Whole 6-pixel v210 blocks; blk holds a block's samples as Cb, Y, Cr, Y per pair.
    for (uint32_t x0 = steps * 24; x0 < width; x0 += 6) {
      LoadV210Block(w.src + (x0 / 6) * 16, blk);
      if (x0 + 6 < width) LoadV210Block(w.src + (x0 / 6 + 1) * 16, nxt);
      for (int k = 0; k < 3; ++k) {
        const uint32_t x = x0 + 2 * k;
        if (x >= width) break;
        const int32_t cb = blk[4 * k], cr = blk[4 * k + 2];
        int32_t ncb = cb, ncr = cr;
        // Width 30: one step, then the tail block at x0 = 24. nxt is not loaded, since 30 is not
        // below 30. For k = 2, x = 28 and 15 < 15 fails, so pair 14 keeps its own chroma.
        if (x / 2 + 1 < pairs) {
          // Pairs 0 and 1 of a block take the next chroma from blk; pair 2 takes it from the next
          // block's first Cb and Cr.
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
}  // namespace pixelref
