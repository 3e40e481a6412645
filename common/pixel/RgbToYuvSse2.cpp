// RGB to YCbCr, SSE2 kernels (fixed point). Compiled with -msse2.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "V210Blocks.h"

namespace {

// The fixed-point arithmetic of the vector steps, for the row tails.
struct UyvyWeights {
  int32_t y[3], cb[3], cr[3];  // B, G, R
};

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

inline int32_t Fixed(const int32_t c[3], int32_t b, int32_t g, int32_t r, int32_t round) {
  return Sat8((c[0] * b + c[1] * g + c[2] * r + round) >> 15);
}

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
  __m128i yBR, yGA, cbBR, cbGA, crBR, crGA;
};

inline __m128i Pair16(int32_t lo, int32_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) |
                                             (static_cast<uint32_t>(lo) & 0xFFFF)));
}

// The alpha byte is replaced by 1 and weighted 0x4000, the rounding shared by
// Y and the chroma: (S + 0x84000) >> 15 = ((S + 0x4000) >> 15) + 16 and
// (S + 0x404000) >> 15 = ((S + 0x4000) >> 15) + 128, added once packed.
const int32_t kRound = 0x4000;

// cB.B + cG.G + cR.R + 0x4000 per 32-bit pixel lane, >> 15; px has alpha 1.
inline __m128i Weigh(__m128i px, __m128i br, __m128i ga) {
  const __m128i pbr = _mm_and_si128(px, _mm_set1_epi32(0x00FF00FF));
  const __m128i pga = _mm_srli_epi16(px, 8);
  return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pbr, br), _mm_madd_epi16(pga, ga)), 15);
}

inline __m128i AlphaOne(__m128i px) {
  return _mm_or_si128(_mm_and_si128(px, _mm_set1_epi32(0x00FFFFFF)), _mm_set1_epi32(0x01000000));
}

}  // namespace

void BgraToUyvySse2(PixelOpDesc* d) {
  const UyvyWeights sw = WeightsFor(d->width);
  UyvyVectors v;
  v.yBR = Pair16(sw.y[0], sw.y[2]);
  v.yGA = Pair16(sw.y[1], kRound);
  v.cbBR = Pair16(sw.cb[0], sw.cb[2]);
  v.cbGA = Pair16(sw.cb[1], kRound);
  v.crBR = Pair16(sw.cr[0], sw.cr[2]);
  v.crGA = Pair16(sw.cr[1], kRound);
  const __m128i offsets = _mm_setr_epi16(128, 16, 128, 16, 128, 16, 128, 16);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t steps = width / 8;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, s += 32, o += 16) {
      const __m128i p0 = AlphaOne(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
      const __m128i p1 = AlphaOne(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)));
      const __m128i y = _mm_packs_epi32(Weigh(p0, v.yBR, v.yGA), Weigh(p1, v.yBR, v.yGA));
      // The rounded-up average of each pair, the four pairs in one vector.
      const __m128i a0 = _mm_avg_epu8(p0, _mm_srli_epi64(p0, 32)), a1 = _mm_avg_epu8(p1, _mm_srli_epi64(p1, 32));
      const __m128i avg = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(a0), _mm_castsi128_ps(a1), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i cbcr = _mm_packs_epi32(Weigh(avg, v.cbBR, v.cbGA), Weigh(avg, v.crBR, v.crGA));
      const __m128i c = _mm_unpacklo_epi16(cbcr, _mm_srli_si128(cbcr, 8));  // Cb0 Cr0 Cb1 Cr1 ...
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi16(c, y), offsets);
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi16(c, y), offsets);
      _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, hi));
    }
    for (uint32_t x = steps * 8; x < width; x += 2, s += 8, o += 4) {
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

inline VuyaWeighted WeighVuya(const uint8_t* p) {
  const uint32_t a = Load16(p + 6);
  VuyaWeighted o;
  o.v = static_cast<int16_t>((static_cast<uint16_t>(Load16(p) - 0x8000) * a) >> 16);
  o.u = static_cast<int16_t>((static_cast<uint16_t>(Load16(p + 2) - 0x8000) * a) >> 16);
  const uint16_t wy = static_cast<uint16_t>((static_cast<uint16_t>(Load16(p + 4) - 0x9000) * a) >> 16);
  o.y = static_cast<uint16_t>(static_cast<uint16_t>(wy + 0x9000) >> 6);
  return o;
}

inline int32_t RowStartNeighbour(uint16_t c) { return (static_cast<int32_t>(c) - 32768) / 256; }

// Converts count weighted pixels (count a multiple of 6 after padding) into
// v210 blocks; left is the chroma left neighbour term (already >> 8).
inline void PackVuya(const VuyaWeighted* px, uint32_t pairs, int32_t leftV, int32_t leftU,
                     uint8_t* out) {
  for (uint32_t b = 0; b < pairs / 3; ++b) {
    int32_t y[6], cb[3], cr[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t i = (b * 3 + k) * 2;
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

// 24 pixels (four v210 blocks) a step, each 32-bit lane working on one
// block: lane b holds pixel i of block b, so the chroma filter's neighbours
// are the same lane of another vector, or the lane before for a block's first
// pair. in: 12 vectors of two pixels each. *leftV, *leftU: the left
// neighbour's weighted chroma >> 8 for block 0, updated to pixel 23's.
namespace {

inline void VuyaStep(const uint8_t* s, uint8_t* o, int32_t* leftV, int32_t* leftU) {
  const __m128i off = _mm_set_epi16(0, 0x9000 - 0x10000, -0x8000, -0x8000, 0, 0x9000 - 0x10000, -0x8000, -0x8000);
  const __m128i yBack = _mm_set1_epi32(0x9000);
  const __m128i lo16 = _mm_set1_epi32(0xFFFF);
  __m128i in[12];
  for (int j = 0; j < 12; ++j) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * j));
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    in[j] = _mm_mulhi_epu16(_mm_sub_epi16(p, off), a);
  }
  // Block b's pixel i sits in vector 3b + i / 2, in its low half for even i.
  __m128i v8[6], v7[6], u8[6], u7[6], y[6];
  for (int i = 0; i < 6; ++i) {
    const int h = i / 2;
    const __m128i x01 = (i & 1) ? _mm_unpackhi_epi64(in[h], in[3 + h]) : _mm_unpacklo_epi64(in[h], in[3 + h]);
    const __m128i x23 = (i & 1) ? _mm_unpackhi_epi64(in[6 + h], in[9 + h]) : _mm_unpacklo_epi64(in[6 + h], in[9 + h]);
    const __m128 a = _mm_castsi128_ps(x01), b = _mm_castsi128_ps(x23);
    const __m128i vu = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i ya = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i v = _mm_srai_epi32(_mm_slli_epi32(vu, 16), 16), u = _mm_srai_epi32(vu, 16);
    y[i] = _mm_srli_epi32(_mm_and_si128(_mm_add_epi32(ya, yBack), lo16), 6);
    if (i & 1) {
      v8[i] = _mm_srai_epi32(v, 8);
      u8[i] = _mm_srai_epi32(u, 8);
    } else {
      v7[i] = _mm_add_epi32(_mm_srai_epi32(v, 7), _mm_set1_epi32(512));
      u7[i] = _mm_add_epi32(_mm_srai_epi32(u, 7), _mm_set1_epi32(512));
    }
  }
  // Lane 0, cleared by the shift, takes the carried neighbour (any sign).
  const __m128i lvs = _mm_or_si128(_mm_slli_si128(v8[5], 4), _mm_cvtsi32_si128(*leftV));
  const __m128i lus = _mm_or_si128(_mm_slli_si128(u8[5], 4), _mm_cvtsi32_si128(*leftU));
  *leftV = _mm_cvtsi128_si32(_mm_shuffle_epi32(v8[5], _MM_SHUFFLE(3, 3, 3, 3)));
  *leftU = _mm_cvtsi128_si32(_mm_shuffle_epi32(u8[5], _MM_SHUFFLE(3, 3, 3, 3)));
  const __m128i cr0 = _mm_add_epi32(_mm_add_epi32(v7[0], lvs), v8[1]);
  const __m128i cr1 = _mm_add_epi32(_mm_add_epi32(v7[2], v8[1]), v8[3]);
  const __m128i cr2 = _mm_add_epi32(_mm_add_epi32(v7[4], v8[3]), v8[5]);
  const __m128i cb0 = _mm_add_epi32(_mm_add_epi32(u7[0], lus), u8[1]);
  const __m128i cb1 = _mm_add_epi32(_mm_add_epi32(u7[2], u8[1]), u8[3]);
  const __m128i cb2 = _mm_add_epi32(_mm_add_epi32(u7[4], u8[3]), u8[5]);
  const __m128i cb[3] = {cb0, cb1, cb2}, cr[3] = {cr0, cr1, cr2};
  StreamV210Blocks(o, y, cb, cr, false);
}

}  // namespace

void VuyaToV210Sse2(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                    int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d;
  InitPixelOpDesc(&d, src, dst, kPixelNoFourcc, width, srcRowBytes, dstRowBytes, height);
  RowWalk w = MakeRowWalk(&d, kFlipPositive);
  if (width == 0) return;
  const uint32_t steps = width / 24;
  VuyaWeighted px[26];
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    int32_t leftV = RowStartNeighbour(Load16(s)), leftU = RowStartNeighbour(Load16(s + 2));
    for (uint32_t i = 0; i < steps; ++i, s += 192, o += 64) VuyaStep(s, o, &leftV, &leftU);
    const uint32_t rest = width - steps * 24;
    if (rest) {
      // Same arithmetic, written block by block up to the row's width; the
      // positions past it repeat the last pixel.
      uint32_t padded = (rest + 5) / 6 * 6;
      for (uint32_t j = 0; j < padded; ++j) px[j] = WeighVuya(s + 8 * (j < rest ? j : rest - 1));
      PackVuya(px, padded / 2, leftV, leftU, o);
    }
  }
  _mm_sfence();
}
