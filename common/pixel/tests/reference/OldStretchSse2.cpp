// Today's SSE2 kernels, kept as the reference the rewritten ones must
// match byte for byte. Compiled with -msse2; never shipped.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "StretchRows.h"

namespace pixelref {

namespace {

// floor((other - anchor) x weight / 256) with weight = 32 m is
// floor((other - anchor) x m / 8): no 16-bit overflow.
inline int32_t FloorLerp(int32_t anchor, int32_t other, int32_t weight) {
  return anchor + (((other - anchor) * (weight / 32)) >> 3);
}

void BgraRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  const uint32_t triples = width / 3;
  const uint32_t groups = width / 12;
  const __m128i z = _mm_setzero_si128();
  const __m128i m01 = _mm_set_epi16(3, 3, 3, 3, 1, 1, 1, 1);
  const __m128i m23 = _mm_set_epi16(7, 7, 7, 7, 5, 5, 5, 5);
  for (uint32_t g = 0; g < groups; ++g, o += 64) {
    const uint8_t* gs = s + g * 48;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs + 32));
    // The pixels around the group: black outside the row's triples.
    const __m128i prev = _mm_cvtsi32_si128(g ? static_cast<int32_t>(Load32(gs - 4)) : 0);
    const __m128i next = _mm_cvtsi32_si128(g * 4 + 4 < triples ? static_cast<int32_t>(Load32(gs + 48)) : 0);
    // Output j has anchor pixel j - j / 4 and the pixel before it as other.
    const __m128i anchor[4] = {
        v0, _mm_or_si128(_mm_srli_si128(v0, 12), _mm_slli_si128(v1, 4)),
        _mm_or_si128(_mm_srli_si128(v1, 8), _mm_slli_si128(v2, 8)),
        _mm_or_si128(_mm_srli_si128(v2, 4), _mm_slli_si128(next, 12))};
    const __m128i other[4] = {
        _mm_or_si128(_mm_slli_si128(v0, 4), prev), _mm_or_si128(_mm_srli_si128(v0, 8), _mm_slli_si128(v1, 8)),
        _mm_or_si128(_mm_srli_si128(v1, 4), _mm_slli_si128(v2, 12)), v2};
    for (int q = 0; q < 4; ++q) {
      const __m128i av = anchor[q], ov = other[q];
      const __m128i a0 = _mm_unpacklo_epi8(av, z), a1 = _mm_unpackhi_epi8(av, z);
      const __m128i d0 = _mm_sub_epi16(_mm_unpacklo_epi8(ov, z), a0);
      const __m128i d1 = _mm_sub_epi16(_mm_unpackhi_epi8(ov, z), a1);
      const __m128i r0 = _mm_add_epi16(a0, _mm_srai_epi16(_mm_mullo_epi16(d0, m01), 3));
      const __m128i r1 = _mm_add_epi16(a1, _mm_srai_epi16(_mm_mullo_epi16(d1, m23), 3));
      _mm_stream_si128(reinterpret_cast<__m128i*>(o + 16 * q), _mm_packus_epi16(r0, r1));
    }
  }
  // The remaining triples with the same arithmetic.
  for (uint32_t t = groups * 4; t < triples; ++t, o += 16) {
    uint8_t px[5][4] = {};
    if (t) memcpy(px[0], s + (3 * t - 1) * 4, 4);
    for (int k = 0; k < 3; ++k) memcpy(px[k + 1], s + (3 * t + k) * 4, 4);
    if (t + 1 < triples) memcpy(px[4], s + (3 * t + 3) * 4, 4);
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 4; ++c)
        o[4 * k + c] = Sat8(FloorLerp(px[k + 1][c], px[k][c], kStretchWeights[k]));
  }
}

// The 4:2:2 rows use the same table with floor and saturation.
void UyvyRow(const uint8_t* s, uint8_t* o, uint32_t width) { StretchUyvyRow(s, o, width, FloorLerp); }

}  // namespace

void StretchSse2(PixelOpDesc* d) {
  const int kind = StretchKind(d->fourcc);
  if (kind < 0) return;
  RowWalk w = MakeRowWalk(d, kInOrder);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    if (kind == 0)
      BgraRow(w.src, w.dst, d->width);
    else
      UyvyRow(w.src, w.dst, d->width);
  }
  _mm_sfence();
}
}  // namespace pixelref
