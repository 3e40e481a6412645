// Today's SSE2 kernels, kept as the reference the rewritten ones must
// match byte for byte. Compiled with -msse2; never shipped.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

namespace pixelref {

namespace {

// The fixed-point arithmetic of the vector steps, for the row tails.
struct UyvyWeights {
  int32_t y[3], cb[3], cr[3];  // B, G, R
};

// Widths below kPixelHdWidth take the 601 weights. Rows are Y, Cb and Cr; columns are in B, G, R
// order.
UyvyWeights WeightsFor(uint32_t width) {
  const int16_t (*w)[3] = width < kPixelHdWidth ? kPixelWeights601 : kPixelWeights709;
  UyvyWeights o;
  for (int c = 0; c < 3; ++c) {
    o.y[c] = w[0][c];
    o.cb[c] = w[1][c];
    o.cr[c] = w[2][c];
  }
  return o;
}

// Fixed-point arithmetic with 15 fraction bits, rounded by the supplied constant and saturated to
// 0..255.
inline int32_t Fixed(const int32_t c[3], int32_t b, int32_t g, int32_t r, int32_t round) {
  return Sat8((c[0] * b + c[1] * g + c[2] * r + round) >> 15);
}

// Chroma uses the rounded-up average of the two pixels, matching _mm_avg_epu8. For a lone last
// pixel, p1 is p0 and only Cb and its Y are written, two bytes.
void UyvyPairScalar(const uint8_t* p0, const uint8_t* p1, uint8_t* o, bool lone,
                    const UyvyWeights& w) {
  o[0] = static_cast<uint8_t>(Fixed(w.cb, (p0[0] + p1[0] + 1) >> 1, (p0[1] + p1[1] + 1) >> 1,
                                    (p0[2] + p1[2] + 1) >> 1, kPixelWeightRoundC));
  o[1] = static_cast<uint8_t>(Fixed(w.y, p0[0], p0[1], p0[2], kPixelWeightRoundY));
  if (lone) return;
  o[2] = static_cast<uint8_t>(Fixed(w.cr, (p0[0] + p1[0] + 1) >> 1, (p0[1] + p1[1] + 1) >> 1,
                                    (p0[2] + p1[2] + 1) >> 1, kPixelWeightRoundC));
  o[3] = static_cast<uint8_t>(Fixed(w.y, p1[0], p1[1], p1[2], kPixelWeightRoundY));
}

struct UyvyVectors {
  __m128i yBR, yG, cbBR, cbG, crBR, crG, roundY, roundC, maskBR, maskG;
};

// Builds a 32-bit lane with lo in the low 16 bits and hi in the high 16 bits, the weight layout
// that _mm_madd_epi16 pairs with.
inline __m128i Pair16(int32_t lo, int32_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) |
                                             (static_cast<uint32_t>(lo) & 0xFFFF)));
}

// cB.B + cG.G + cR.R per 32-bit pixel lane.
inline __m128i Weigh(__m128i px, const UyvyVectors& v, __m128i br, __m128i g, __m128i round) {
  // The 0x00FF00FF mask leaves B and R as separate 16-bit values, so one madd gives B * wB + R *
  // wR. G goes through the second madd alone, with a zero high weight. The shift is arithmetic, so
  // negative chroma sums stay negative.
  const __m128i pbr = _mm_and_si128(px, v.maskBR);
  const __m128i pg = _mm_and_si128(_mm_srli_epi32(px, 8), v.maskG);
  return _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pbr, br), _mm_madd_epi16(pg, g)), round), 15);
}

// Four BGRA pixels to Y (4 lanes) and the (Cb, Cr) of their two pairs.
inline void UyvyQuad(__m128i px, const UyvyVectors& v, __m128i* y, __m128i* c) {
  *y = Weigh(px, v, v.yBR, v.yG, v.roundY);
  // Shifting each 64-bit half right by 32 bits lines up the second pixel of each pair with the
  // first, so lanes 0 and 2 hold the pair averages. Lanes 1 and 3 are not used.
  const __m128i avg = _mm_avg_epu8(px, _mm_srli_epi64(px, 32));
  const __m128i cb = Weigh(avg, v, v.cbBR, v.cbG, v.roundC);  // lanes 0 and 2
  // After both weighings, selecting lanes 0 and 2 and interleaving gives (Cb0, Cr0, Cb1, Cr1).
  const __m128i cr = Weigh(avg, v, v.crBR, v.crG, v.roundC);
  *c = _mm_unpacklo_epi32(_mm_shuffle_epi32(cb, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm_shuffle_epi32(cr, _MM_SHUFFLE(2, 0, 2, 0)));
}

}  // namespace

// Each step turns eight BGRA pixels (32 bytes) into 16 UYVY bytes. The aligned store needs each
// destination row to be 16-byte aligned. The rest of the row goes through UyvyPairScalar two
// pixels at a time.
void BgraToUyvySse2(PixelOpDesc* d) {
  const UyvyWeights sw = WeightsFor(d->width);
  UyvyVectors v;
  v.yBR = Pair16(sw.y[0], sw.y[2]);
  v.yG = Pair16(sw.y[1], 0);
  v.cbBR = Pair16(sw.cb[0], sw.cb[2]);
  v.cbG = Pair16(sw.cb[1], 0);
  v.crBR = Pair16(sw.cr[0], sw.cr[2]);
  v.crG = Pair16(sw.cr[1], 0);
  v.roundY = _mm_set1_epi32(kPixelWeightRoundY);
  v.roundC = _mm_set1_epi32(kPixelWeightRoundC);
  v.maskBR = _mm_set1_epi32(0x00FF00FF);
  v.maskG = _mm_set1_epi32(0xFF);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t steps = width / 8;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, s += 32, o += 16) {
      __m128i y0, c0, y1, c1;
      UyvyQuad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), v, &y0, &c0);
      UyvyQuad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), v, &y1, &c1);
      // The signed packs give eight Y values and four (Cb, Cr) pairs as 16-bit values.
      // Interleaving c with y gives Cb Y Cr Y order, and the unsigned pack saturates each value to
      // 0..255.
      const __m128i y = _mm_packs_epi32(y0, y1);
      const __m128i c = _mm_packs_epi32(c0, c1);
      _mm_store_si128(reinterpret_cast<__m128i*>(o),
                      _mm_packus_epi16(_mm_unpacklo_epi16(c, y), _mm_unpackhi_epi16(c, y)));
    }
    for (uint32_t x = steps * 8; x < width; x += 2, s += 8, o += 4) {
      // An odd width leaves one last pixel, which is paired with itself.
      const bool lone = x + 1 == width;
      UyvyPairScalar(s, lone ? s : s + 4, o, lone, sw);
    }
  }
}

namespace {

struct VuyaWeighted {
  int16_t v, u;   // weighted offsets from mid-scale, signed
  uint16_t y;     // 10-bit luma
};

// Reads V, U, Y and A as 16-bit values at offsets 0, 2, 4 and 6, using the same arithmetic as the
// vector lanes: subtract a bias modulo 2^16, then take the high half of the unsigned product with
// A. For luma the bias is restored before the shift to 10 bits, so Y = 0x9000 gives 576 for any A.
inline VuyaWeighted WeighVuya(const uint8_t* p) {
  const uint32_t a = Load16(p + 6);
  VuyaWeighted o;
  o.v = static_cast<int16_t>((static_cast<uint16_t>(Load16(p) - 0x8000) * a) >> 16);
  o.u = static_cast<int16_t>((static_cast<uint16_t>(Load16(p + 2) - 0x8000) * a) >> 16);
  const uint16_t wy = static_cast<uint16_t>((static_cast<uint16_t>(Load16(p + 4) - 0x9000) * a) >> 16);
  o.y = static_cast<uint16_t>(static_cast<uint16_t>(wy + 0x9000) >> 6);
  return o;
}

// Seeds the row's first left chroma neighbour from the first pixel's raw value, without alpha
// weighting. The division truncates toward zero, so 32767 gives 0, where an arithmetic shift would
// give -1.
inline int32_t RowStartNeighbour(uint16_t c) { return (static_cast<int32_t>(c) - 32768) / 256; }

// Converts count weighted pixels (count a multiple of 6 after padding) into
// v210 blocks; left is the chroma left neighbour term (already >> 8).
inline void PackVuya(const VuyaWeighted* px, uint32_t pairs, int32_t leftV, int32_t leftU,
                     uint8_t* out) {
  // Three pairs make one 6-pixel block. Each chroma sample is mid-scale 512, plus half of the
  // pair's first pixel, plus a quarter of each neighbour. For example, all v at 0x4000 give 512 +
  // 128 + 64 + 64 = 768.
  for (uint32_t b = 0; b < pairs / 3; ++b) {
    int32_t y[6], cb[3], cr[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t i = (b * 3 + k) * 2;
      // The first pair of each call takes its left neighbour from the caller; later pairs use the
      // preceding pixel.
      const int32_t lv = i ? px[i - 1].v >> 8 : leftV;
      const int32_t lu = i ? px[i - 1].u >> 8 : leftU;
      cr[k] = 512 + (px[i].v >> 7) + lv + (px[i + 1].v >> 8);
      cb[k] = 512 + (px[i].u >> 7) + lu + (px[i + 1].u >> 8);
      y[2 * k] = px[i].y;
      y[2 * k + 1] = px[i + 1].y;
    }
    StoreV210Block(out + b * 16, y, cb, cr);
  }
}

}  // namespace

// Each vector step turns 24 pixels (192 bytes) into four v210 blocks (64 bytes). The tail of the
// row is weighted in scalar form and padded. The streaming stores need each destination row to be
// 16-byte aligned.
void VuyaToV210Sse2(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                    int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d;
  InitPixelOpDesc(&d, src, dst, kPixelNoFourcc, width, srcRowBytes, dstRowBytes, height);
  RowWalk w = MakeRowWalk(&d, kFlipPositive);
  if (width == 0) return;
  const uint32_t steps = width / 24;
  // Subtracting off equals subtracting 0x8000 from V and U and 0x9000 from Y, modulo 2^16. The
  // alpha lane is left unchanged.
  const __m128i off = _mm_set_epi16(0, 0x9000 - 0x10000, -0x8000, -0x8000, 0, 0x9000 - 0x10000,
                                    -0x8000, -0x8000);
  const __m128i yOff = _mm_set_epi16(0, 0x9000 - 0x10000, 0, 0, 0, 0x9000 - 0x10000, 0, 0);
  alignas(16) int16_t lanes[24 * 4 + 8];
  alignas(16) uint8_t block[64];
  VuyaWeighted px[26];
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    int32_t leftV = RowStartNeighbour(Load16(s)), leftU = RowStartNeighbour(Load16(s + 2));
    for (uint32_t i = 0; i < steps; ++i, s += 192, o += 64) {
      for (int j = 0; j < 12; ++j) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * j));
        // Broadcasts each pixel's alpha word (lane 3 of its 64 bits) across that pixel's four
        // lanes.
        __m128i a = _mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 3, 3, 3));
        a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
        __m128i wgt = _mm_mulhi_epu16(_mm_sub_epi16(p, off), a);
        // Luma lanes: back to mid-scale, then to 10 bits.
        const __m128i yl = _mm_srli_epi16(_mm_add_epi16(wgt, yOff), 6);
        // Keeps the weighted V and U lanes and replaces each pixel's luma lane with its 10-bit
        // value.
        wgt = _mm_or_si128(_mm_andnot_si128(_mm_set_epi16(0, -1, 0, 0, 0, -1, 0, 0), wgt),
                           _mm_and_si128(_mm_set_epi16(0, -1, 0, 0, 0, -1, 0, 0), yl));
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 8 * j), wgt);
      }
      for (int j = 0; j < 24; ++j) {
        px[j].v = lanes[4 * j];
        px[j].u = lanes[4 * j + 1];
        px[j].y = static_cast<uint16_t>(lanes[4 * j + 2]);
      }
      // Packing into an aligned scratch block first lets the four 16-byte blocks be written with
      // streaming stores. The last pixel's chroma then becomes the left neighbour of the next
      // group.
      PackVuya(px, 12, leftV, leftU, block);
      leftV = px[23].v >> 8;
      leftU = px[23].u >> 8;
      for (int j = 0; j < 4; ++j)
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 16 * j),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * j)));
    }
    const uint32_t rest = width - steps * 24;
    if (rest) {
      // Same arithmetic, written block by block up to the row's width; the
      // positions past it repeat the last pixel.
      uint32_t padded = (rest + 5) / 6 * 6;
      // For example, rest 7 gives padded 12: pixels 7 to 11 repeat pixel 6, and two blocks are
      // written straight to o.
      for (uint32_t j = 0; j < padded; ++j) px[j] = WeighVuya(s + 8 * (j < rest ? j : rest - 1));
      PackVuya(px, padded / 2, leftV, leftU, o);
    }
  }
  // Orders the streaming stores before later memory accesses.
  _mm_sfence();
}
}  // namespace pixelref
