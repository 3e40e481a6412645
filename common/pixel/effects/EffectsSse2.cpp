// SSE2 effect kernels: 16 bytes a step with aligned stores; the end of a
// row that does not fill a step goes through the same arithmetic on a
// stack copy, so every pixel is written.
#include <emmintrin.h>

#include <cstring>

#include "FxKernels.h"
#include "FxPlan.h"

namespace vyrfx {
namespace {

const uint32_t kV210 = 0x30313276u;
const uint32_t kUyvy = 0x59565955u;
bool Is422(uint32_t fourcc) { return fourcc == kUyvy || fourcc == 0x43594448u; }

int32_t RowLen(uint32_t width, uint32_t bytesPerPixel) {
  uint64_t n = static_cast<uint64_t>(width) * bytesPerPixel;
  return n > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int32_t>(n);
}

int32_t V210Len(uint32_t width) {
  uint64_t n = (static_cast<uint64_t>(width) + 2) / 3 * 8;
  return n > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int32_t>(n);
}

template <class Op>
void Walk(const PixelOpDesc* desc, int32_t len, const Op& op) {
  FxRows r;
  EffectRows((const uint8_t*)desc->src, desc->srcRowBytes, (uint8_t*)desc->dst,
             desc->dstRowBytes, desc->height, len, &r);
  if (r.len <= 0) return;
  const int32_t whole = r.len & ~15;
  const int32_t tail = r.len - whole;
  const uint8_t* s = r.a;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    for (int32_t i = 0; i < whole; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_store_si128(reinterpret_cast<__m128i*>(d + i), op(v));
    }
    if (tail) {
      alignas(16) uint8_t t[16] = {};
      memcpy(t, s + whole, static_cast<size_t>(tail));
      __m128i v = op(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
      _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
      memcpy(d + whole, t, static_cast<size_t>(tail));
    }
    s += r.aStep;
    d += r.dStep;
  }
}

// Four v210 words as eight 16-bit lanes per field (upper four lanes unused).
void Split(__m128i x, __m128i* f0, __m128i* f1, __m128i* f2) {
  const __m128i m = _mm_set1_epi32(0x3FF);
  *f0 = _mm_packs_epi32(_mm_and_si128(x, m), _mm_setzero_si128());
  *f1 = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(x, 10), m), _mm_setzero_si128());
  *f2 = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(x, 20), m), _mm_setzero_si128());
}

__m128i Join(__m128i f0, __m128i f1, __m128i f2) {
  const __m128i m = _mm_set1_epi16(0x3FF);
  const __m128i z = _mm_setzero_si128();
  return _mm_or_si128(
      _mm_or_si128(_mm_unpacklo_epi16(_mm_and_si128(f0, m), z),
                   _mm_slli_epi32(_mm_unpacklo_epi16(_mm_and_si128(f1, m), z), 10)),
      _mm_slli_epi32(_mm_unpacklo_epi16(_mm_and_si128(f2, m), z), 20));
}

__m128i Pat(int x, int y) {
  return _mm_setr_epi16(static_cast<short>(x), static_cast<short>(y), static_cast<short>(x),
                        static_cast<short>(y), static_cast<short>(x), static_cast<short>(y),
                        static_cast<short>(x), static_cast<short>(y));
}

}  // namespace

void InvertSse2(PixelOpDesc* desc) {
  uint32_t fourcc = desc->fourcc;
  if (fourcc == 0) {
    const __m128i m = _mm_set1_epi32(0x00FFFFFF);
    Walk(desc, RowLen(desc->width, 4), [m](__m128i v) { return _mm_xor_si128(v, m); });
  } else if (Is422(fourcc)) {
    // 16 + max(0, top - x), saturating at 255.
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xEBF0));  // bytes 240, 235
    const __m128i black = _mm_set1_epi8(16);
    Walk(desc, RowLen(desc->width, 2), [=](__m128i v) {
      return _mm_adds_epu8(_mm_subs_epu8(top, v), black);
    });
  } else if (fourcc == kV210) {
    // Fields 0 and 2 of words 0 and 2 are chroma, the middle field of words 1 and 3.
    const __m128i topC = Pat(960, 940), topM = Pat(940, 960);
    const __m128i black = _mm_set1_epi16(64), limit = _mm_set1_epi16(1023);
    Walk(desc, V210Len(desc->width), [=](__m128i v) {
      __m128i f0, f1, f2;
      Split(v, &f0, &f1, &f2);
      f0 = _mm_min_epi16(_mm_add_epi16(_mm_subs_epu16(topC, f0), black), limit);
      f1 = _mm_min_epi16(_mm_add_epi16(_mm_subs_epu16(topM, f1), black), limit);
      f2 = _mm_min_epi16(_mm_add_epi16(_mm_subs_epu16(topC, f2), black), limit);
      return Join(f0, f1, f2);
    });
  }
}

void BlackAndWhiteSse2(PixelOpDesc* desc) {
  uint32_t fourcc = desc->fourcc;
  if (fourcc == 0) {
    // Studio luma weights (scale 32768) for B, G, R; alpha weighs 0.
    const bool hd = desc->width >= 1000;
    const __m128i w = hd ? _mm_setr_epi16(2032, 20120, 5997, 0, 2032, 20120, 5997, 0)
                         : _mm_setr_epi16(3208, 16519, 8414, 0, 3208, 16519, 8414, 0);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i z = _mm_setzero_si128();
    Walk(desc, RowLen(desc->width, 4), [=](__m128i v) {
      __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, z), w);
      __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, z), w);
      lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
      hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
      // Lanes Y0 Y0 Y1 Y1 and Y2 Y2 Y3 Y3; one of each pair per pixel.
      __m128i y = _mm_packs_epi32(_mm_srli_epi32(lo, 15), _mm_srli_epi32(hi, 15));
      y = _mm_and_si128(y, _mm_set1_epi32(0xFFFF));
      y = _mm_or_si128(_mm_or_si128(y, _mm_slli_epi32(y, 8)), _mm_slli_epi32(y, 16));
      return _mm_or_si128(y, _mm_and_si128(v, alpha));
    });
  } else if (Is422(fourcc)) {
    const __m128i keep = _mm_set1_epi16(static_cast<short>(0xFF00));
    const __m128i grey = _mm_set1_epi16(0x0080);
    Walk(desc, RowLen(desc->width, 2), [=](__m128i v) {
      return _mm_or_si128(_mm_and_si128(v, keep), grey);
    });
  } else if (fourcc == kV210) {
    const uint32_t cyc = 0x3FFu << 10, ycy = 0x3FFu | 0x3FFu << 20;
    const __m128i keep = _mm_setr_epi32(cyc, ycy, cyc, ycy);
    const __m128i grey = _mm_setr_epi32(512 | 512 << 20, 512 << 10, 512 | 512 << 20, 512 << 10);
    Walk(desc, V210Len(desc->width), [=](__m128i v) {
      return _mm_or_si128(_mm_and_si128(v, keep), grey);
    });
  }
}

void SepiaSse2(PixelOpDesc* desc) {
  if (desc->fourcc != 0) return;
  const __m128d wr = _mm_set1_pd(static_cast<double>(0.3f));
  const __m128d wg = _mm_set1_pd(static_cast<double>(0.59f));
  const __m128d wb = _mm_set1_pd(static_cast<double>(0.11f));
  const __m128d half = _mm_set1_pd(0.5);
  const __m128i m8 = _mm_set1_epi32(0xFF);
  const __m128i tint = _mm_setr_epi16(180, 220, 250, 0, 180, 220, 250, 0);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  Walk(desc, RowLen(desc->width, 4), [=](__m128i v) {
    __m128i b = _mm_and_si128(v, m8);
    __m128i g = _mm_and_si128(_mm_srli_epi32(v, 8), m8);
    __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), m8);
    // Exact in double: trunc(0.3 R + 0.59 G + 0.11 B + 0.5), two pixels at a time.
    __m128d lo = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(wr, _mm_cvtepi32_pd(r)), _mm_mul_pd(wg, _mm_cvtepi32_pd(g))),
                   _mm_mul_pd(wb, _mm_cvtepi32_pd(b))),
        half);
    __m128i r2 = _mm_shuffle_epi32(r, _MM_SHUFFLE(1, 0, 3, 2));
    __m128i g2 = _mm_shuffle_epi32(g, _MM_SHUFFLE(1, 0, 3, 2));
    __m128i b2 = _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 0, 3, 2));
    __m128d hi = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(wr, _mm_cvtepi32_pd(r2)), _mm_mul_pd(wg, _mm_cvtepi32_pd(g2))),
                   _mm_mul_pd(wb, _mm_cvtepi32_pd(b2))),
        half);
    __m128i d = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    d = _mm_and_si128(d, m8);
    // Grey into the B, G and R lanes of each pixel, then the tints.
    __m128i d16 = _mm_packs_epi32(d, d);            // d0 d1 d2 d3 d0 d1 d2 d3
    __m128i lo16 = _mm_unpacklo_epi16(d16, d16);    // d0 d0 d1 d1 d2 d2 d3 d3
    __m128i p01 = _mm_unpacklo_epi32(lo16, lo16);   // d0 x4, d1 x4
    __m128i p23 = _mm_unpackhi_epi32(lo16, lo16);   // d2 x4, d3 x4
    p01 = _mm_srli_epi16(_mm_mullo_epi16(p01, tint), 8);
    p23 = _mm_srli_epi16(_mm_mullo_epi16(p23, tint), 8);
    return _mm_or_si128(_mm_packus_epi16(p01, p23), _mm_and_si128(v, alpha));
  });
}

void PosterizeSse2(PixelOpDesc* desc) {
  if (desc->fourcc != 0) return;
  const int32_t levels = desc->mode;
  if (!PosterizeLevelsValid(levels)) return;
  const int32_t band = 256 / levels;
  if ((band & (band - 1)) != 0 || levels * band != 256) {
    // Bands that are not a power of two have no single vector form.
    PosterizeGeneric(desc);
    return;
  }
  // A power-of-two band: the top of a byte's band is the byte with its low bits set.
  const __m128i low = _mm_set1_epi8(static_cast<char>(band - 1));
  Walk(desc, RowLen(desc->width, 3), [low](__m128i v) { return _mm_or_si128(v, low); });
}

void PosterizeUyvySse2(PixelOpDesc* desc) {
  if (desc->fourcc == 0) {
    PosterizeSse2(desc);
  } else if (desc->fourcc == kUyvy) {
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFFC0C0C0u));
    const __m128i set = _mm_set1_epi32(0x001F1F1F);
    Walk(desc, RowLen(desc->width, 2), [=](__m128i v) {
      return _mm_or_si128(_mm_and_si128(v, keep), set);
    });
  }
}

}  // namespace vyrfx
