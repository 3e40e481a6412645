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

// The alpha lane of each (G, A) pair is raised to this stand-in, whose
// weights carry the rounding terms: 512 x 1056 = 0x84000 for Y, and
// 512 x 16448 = 2 x 0x404000 for the chroma, which is weighed twice over.
const int32_t kAlphaStandIn = 512;
const int32_t kRoundWeightY = kPixelWeightRoundY / kAlphaStandIn;
const int32_t kRoundWeightC = 2 * kPixelWeightRoundC / kAlphaStandIn;
static_assert(kRoundWeightY * kAlphaStandIn == kPixelWeightRoundY, "Y rounding term");
static_assert(kRoundWeightC * kAlphaStandIn == 2 * kPixelWeightRoundC, "chroma rounding term");

inline __m128 AsPs(__m128i v) { return _mm_castsi128_ps(v); }

// (B, R) and (G, stand-in) pairs of four pixels.
__attribute__((always_inline)) inline void Split(__m128i p, __m128i* br, __m128i* ga) {
  *br = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  *ga = _mm_max_epi16(_mm_srli_epi16(p, 8), _mm_set1_epi32(kAlphaStandIn << 16));
}

// cB.B + cR.R + cG.G + round per 32-bit pixel lane.
__attribute__((always_inline)) inline __m128i Weigh(__m128i br, __m128i ga, __m128i wbr, __m128i wga) {
  return _mm_add_epi32(_mm_madd_epi16(br, wbr), _mm_madd_epi16(ga, wga));
}

// Y of four pixels, (sum >> 15) in each 32-bit lane. The weights keep every
// sum within 16.5 .. 240.5 x 32768, so nothing needs clamping.
__attribute__((always_inline)) inline __m128i Luma4(__m128i p, const UyvyVectors& v) {
  __m128i br, ga;
  Split(p, &br, &ga);
  return _mm_srli_epi32(Weigh(br, ga, v.yBR, v.yGA), 15);
}

// Eight pixels (four pairs) into 16 UYVY bytes. Y in pixel order as 16-bit
// lanes; Cb and Cr weighed twice over, so each value is the high half of its
// lane (below 241 x 65536) and Cb | Cr << 16 is two operations; then each
// 16-bit lane takes its Y in the high byte.
__attribute__((always_inline)) inline __m128i Uyvy8(__m128i p0, __m128i p1, const UyvyVectors& v) {
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(AsPs(p0), AsPs(p1), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(AsPs(p0), AsPs(p1), _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128i y = _mm_packs_epi32(Luma4(p0, v), Luma4(p1, v));
  __m128i abr, aga;
  Split(_mm_avg_epu8(even, odd), &abr, &aga);  // rounded up, per byte
  const __m128i cb = Weigh(abr, aga, v.cbBR, v.cbGA), cr = Weigh(abr, aga, v.crBR, v.crGA);
  const __m128i c = _mm_or_si128(_mm_srli_epi32(cb, 16), _mm_and_si128(cr, _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u))));
  return _mm_or_si128(c, _mm_slli_epi16(y, 8));
}

}  // namespace

void BgraToUyvySse2(PixelOpDesc* d) {
  const UyvyWeights sw = WeightsFor(d->width);
  UyvyVectors v;
  v.yBR = Pair16(sw.y[0], sw.y[2]);
  v.yGA = Pair16(sw.y[1], kRoundWeightY);
  v.cbBR = Pair16(2 * sw.cb[0], 2 * sw.cb[2]);
  v.cbGA = Pair16(2 * sw.cb[1], kRoundWeightC);
  v.crBR = Pair16(2 * sw.cr[0], 2 * sw.cr[2]);
  v.crGA = Pair16(2 * sw.cr[1], kRoundWeightC);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t groups = width / 8;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    uint32_t g = 0;
    // Ordinary aligned stores: measured, they cost less here than streaming
    // ones, and a frame that fits in the cache stays there for its reader.
    for (; g + 2 <= groups; g += 2, s += 64, o += 32) {
      const __m128i a = Uyvy8(Load(s), Load(s + 16), v);
      const __m128i b = Uyvy8(Load(s + 32), Load(s + 48), v);
      _mm_store_si128(reinterpret_cast<__m128i*>(o), a);
      _mm_store_si128(reinterpret_cast<__m128i*>(o + 16), b);
    }
    if (g < groups) {
      _mm_store_si128(reinterpret_cast<__m128i*>(o), Uyvy8(Load(s), Load(s + 16), v));
      s += 32;
      o += 16;
    }
    for (uint32_t x = groups * 8; x < width; x += 2, s += 8, o += 4) {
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
// pair. Chroma stays as V | U << 16 in 16-bit lanes throughout. *left: the
// left neighbour's weighted (V, U) >> 8 for block 0, updated to pixel 23's.
namespace {

inline void VuyaStep(const uint8_t* s, uint8_t* o, uint32_t* left) {
  const __m128i offVU = _mm_set1_epi32(static_cast<int32_t>(0x80008000u));
  const __m128i offYA = _mm_set1_epi32(0x9000);
  // Pixel i of the four blocks: (V, U) and (Y, A) lanes, weighted by alpha.
  auto pixel = [&](int i, __m128i* vu, __m128i* y) {
    const int h = i / 2;
    const __m128i a = Load(s + 16 * h), b = Load(s + 16 * (3 + h));
    const __m128i c = Load(s + 16 * (6 + h)), d = Load(s + 16 * (9 + h));
    const __m128i x01 = (i & 1) ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
    const __m128i x23 = (i & 1) ? _mm_unpackhi_epi64(c, d) : _mm_unpacklo_epi64(c, d);
    const __m128i pv = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x01), _mm_castsi128_ps(x23), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i py = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x01), _mm_castsi128_ps(x23), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i al = _mm_shufflehi_epi16(_mm_shufflelo_epi16(py, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
    *vu = _mm_mulhi_epu16(_mm_sub_epi16(pv, offVU), al);
    // ((weighted + 0x9000) mod 65536) in the low half; the high half is not used.
    *y = _mm_add_epi16(_mm_mulhi_epu16(_mm_sub_epi16(py, offYA), al), offYA);
  };
  __m128i vu0, vu1, vu2, vu3, vu4, vu5, y0, y1, y2, y3, y4, y5;
  pixel(0, &vu0, &y0);
  pixel(1, &vu1, &y1);
  pixel(2, &vu2, &y2);
  pixel(3, &vu3, &y3);
  pixel(4, &vu4, &y4);
  pixel(5, &vu5, &y5);
  const __m128i n1 = _mm_srai_epi16(vu1, 8), n3 = _mm_srai_epi16(vu3, 8), n5 = _mm_srai_epi16(vu5, 8);
  // Lane 0, cleared by the shift, takes the carried neighbour.
  const __m128i prev = _mm_or_si128(_mm_slli_si128(n5, 4), _mm_cvtsi32_si128(static_cast<int32_t>(*left)));
  *left = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(n5, _MM_SHUFFLE(3, 3, 3, 3))));
  const __m128i mid = _mm_set1_epi16(512);
  const __m128i c0 = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(vu0, 7), mid), _mm_add_epi16(prev, n1));
  const __m128i c1 = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(vu2, 7), mid), _mm_add_epi16(n1, n3));
  const __m128i c2 = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(vu4, 7), mid), _mm_add_epi16(n3, n5));
  // Fields in place: chroma pairs hold Cr | Cb << 16 (each below 1024), luma
  // its 16-bit value whose top ten bits are the sample.
  const __m128i f0 = _mm_set1_epi32(0x3FF), f1 = _mm_set1_epi32(0x3FF << 10), f2 = _mm_set1_epi32(0x3FF << 20);
  auto yAt0 = [&](__m128i v) { return _mm_and_si128(_mm_srli_epi32(v, 6), f0); };
  auto yAt10 = [&](__m128i v) { return _mm_and_si128(_mm_slli_epi32(v, 4), f1); };
  auto yAt20 = [&](__m128i v) { return _mm_and_si128(_mm_slli_epi32(v, 14), f2); };
  const __m128i w0 = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(c0, 16), yAt10(y0)), _mm_slli_epi32(c0, 20));
  const __m128i w1 = _mm_or_si128(_mm_or_si128(yAt0(y1), _mm_and_si128(_mm_srli_epi32(c1, 6), f1)), yAt20(y2));
  const __m128i w2 = _mm_or_si128(_mm_or_si128(_mm_and_si128(c1, f0), yAt10(y3)), _mm_and_si128(_mm_slli_epi32(c2, 4), f2));
  const __m128i w3 = _mm_or_si128(_mm_or_si128(yAt0(y4), _mm_and_si128(_mm_slli_epi32(c2, 10), f1)), yAt20(y5));
  WriteV210Words<true>(o, w0, w1, w2, w3, false);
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
    uint32_t left = (static_cast<uint32_t>(RowStartNeighbour(Load16(s))) & 0xFFFF) |
                    static_cast<uint32_t>(RowStartNeighbour(Load16(s + 2))) << 16;
    for (uint32_t i = 0; i < steps; ++i, s += 192, o += 64) VuyaStep(s, o, &left);
    const int32_t leftV = static_cast<int16_t>(left & 0xFFFF), leftU = static_cast<int16_t>(left >> 16);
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
