// 1440-to-1920 stretch, SSE2 kernel: all four channels interpolated as
// 16-bit lanes with floor; compiled with -msse2.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "StretchRows.h"

namespace {

// floor((other - anchor) x weight / 256) with weight = 32 m is
// floor((other - anchor) x m / 8): no 16-bit overflow.
inline int32_t FloorLerp(int32_t anchor, int32_t other, int32_t weight) {
  return anchor + (((other - anchor) * (weight / 32)) >> 3);
}

inline __m128i PairHiLo(__m128i a, __m128i b) {  // a's high pixel, then b's low one
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

// anchor + floor((other - anchor) x m / 8) on two pixels in 16-bit lanes.
inline __m128i Lerp2(__m128i anchor, __m128i other, __m128i m) {
  return _mm_add_epi16(anchor, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(other, anchor), m), 3));
}

void BgraRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  const uint32_t triples = width / 3;
  const uint32_t groups = width / 12;
  const __m128i z = _mm_setzero_si128();
  const __m128i m01 = _mm_set_epi16(3, 3, 3, 3, 1, 1, 1, 1);
  const __m128i m23 = _mm_set_epi16(7, 7, 7, 7, 5, 5, 5, 5);
  // Source pixels as 16-bit lanes, two a vector: u[k] = (P2k, P2k+1) of the
  // group; the pixel before the group is black at the row start.
  __m128i last = z;  // (P-2, P-1): the previous group's last pair
  for (uint32_t g = 0; g < groups; ++g, o += 64) {
    const uint8_t* gs = s + g * 48;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gs + 32));
    // The pixel after the group: black past the row's triples.
    const __m128i next = _mm_unpacklo_epi8(
        _mm_cvtsi32_si128(g * 4 + 4 < triples ? static_cast<int32_t>(Load32(gs + 48)) : 0), z);
    const __m128i u0 = _mm_unpacklo_epi8(v0, z), u1 = _mm_unpackhi_epi8(v0, z);
    const __m128i u2 = _mm_unpacklo_epi8(v1, z), u3 = _mm_unpackhi_epi8(v1, z);
    const __m128i u4 = _mm_unpacklo_epi8(v2, z), u5 = _mm_unpackhi_epi8(v2, z);
    // Odd-aligned pairs: o[k] = (P2k-1, P2k).
    const __m128i o0 = PairHiLo(last, u0), o1 = PairHiLo(u0, u1), o2 = PairHiLo(u1, u2);
    const __m128i o3 = PairHiLo(u2, u3), o4 = PairHiLo(u3, u4), o5 = PairHiLo(u4, u5);
    const __m128i o6 = PairHiLo(u5, next);
    last = u5;
    // Output j has anchor pixel j - j / 4 and the pixel before it as other.
    __m128i* out = reinterpret_cast<__m128i*>(o);
    _mm_stream_si128(out, _mm_packus_epi16(Lerp2(u0, o0, m01), Lerp2(u1, o1, m23)));
    _mm_stream_si128(out + 1, _mm_packus_epi16(Lerp2(o2, u1, m01), Lerp2(o3, u2, m23)));
    _mm_stream_si128(out + 2, _mm_packus_epi16(Lerp2(u3, o3, m01), Lerp2(u4, o4, m23)));
    _mm_stream_si128(out + 3, _mm_packus_epi16(Lerp2(o5, u4, m01), Lerp2(o6, u5, m23)));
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

// The 4:2:2 rows: per group of 6 source pixels, 8 output pairs. With the
// chroma C = (Cbp Crp Cb0 Cr0 Cb1 Cr1 Cb2 Cr2) and the luma
// Y = (Yp Y0 .. Y6) as 16-bit lanes, the first 8 output bytes interleave
// C[2..5] with Y[1..4] (anchors) and C[0..3] with Y[0..3] (others), the last
// 8 bytes C[4..7] with Y[4..7] and C[2..5] with Y[3..6].
void UyvyRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  const uint32_t groups = width / 6;
  const __m128i m = _mm_setr_epi16(1, 1, 1, 3, 5, 5, 5, 7);
  const __m128i lowBytes = _mm_set1_epi16(0xFF);
  for (uint32_t g = 0; g < groups; ++g, s += 12, o += 16) {
    // Bytes: the previous group's last pair (video black at the row start),
    // then this group's twelve.
    __m128i x;
    if (g) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 4));
    } else {
      x = _mm_or_si128(_mm_or_si128(_mm_slli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), 4),
                                    _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int32_t>(Load32(s + 8))), 12)),
                       _mm_cvtsi32_si128(0x10801080));
    }
    const __m128i c = _mm_and_si128(x, lowBytes);
    const __m128i y = _mm_insert_epi16(_mm_srli_si128(_mm_srli_epi16(x, 8), 2), g + 1 < groups ? s[13] : 16, 7);
    const __m128i c2 = _mm_srli_si128(c, 4), c4 = _mm_srli_si128(c, 8);
    const __m128i lo = Lerp2(_mm_unpacklo_epi16(c2, _mm_srli_si128(y, 2)), _mm_unpacklo_epi16(c, y), m);
    const __m128i hi = Lerp2(_mm_unpacklo_epi16(c4, _mm_srli_si128(y, 8)),
                             _mm_unpacklo_epi16(c2, _mm_srli_si128(y, 6)), m);
    _mm_stream_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, hi));
  }
}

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
