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

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four output pixels from the anchors a = (S0, S1, S2, S3) and the others
// o = (S-1, S0, S1, S2), weights 1/8, 3/8, 5/8, 7/8 toward the other: each is
// floor(((8 - m) a + m o) / 8), three nested floor-halvings of a sum, and a
// floor-halving is the rounding-up average of the complements, complemented.
// The second and third averages take the anchor or the other per pixel:
// (a, o, a, o) is (S0, S0, S2, S2), (a, a, o, o) is (S0, S1, S1, S2).
inline __m128i Stretch4(__m128i a, __m128i o) {
  const __m128i ones = _mm_set1_epi32(-1);
  const __m128i na = _mm_xor_si128(a, ones);
  const __m128i l1 = _mm_avg_epu8(na, _mm_xor_si128(o, ones));
  const __m128i l2 = _mm_avg_epu8(_mm_shuffle_epi32(na, _MM_SHUFFLE(2, 2, 0, 0)), l1);
  return _mm_xor_si128(_mm_avg_epu8(_mm_shuffle_epi32(na, _MM_SHUFFLE(2, 1, 1, 0)), l2), ones);
}

// Four steps of Stretch4 over one group of 12 source pixels at s; a0 and o0
// are the first step's anchors and others, a3 the last step's anchors.
inline void StretchGroup(const uint8_t* s, __m128i a0, __m128i o0, __m128i a3, uint8_t* o) {
  __m128i* out = reinterpret_cast<__m128i*>(o);
  _mm_stream_si128(out, Stretch4(a0, o0));
  _mm_stream_si128(out + 1, Stretch4(LoadU(s + 12), LoadU(s + 8)));
  _mm_stream_si128(out + 2, Stretch4(LoadU(s + 24), LoadU(s + 20)));
  _mm_stream_si128(out + 3, Stretch4(a3, LoadU(s + 32)));
}

// The source is prefetched one row ahead (ahead is the next row's offset, 0
// on the last row): a large frame comes from memory, and a shorter fixed
// distance both leaves too little time and fetches the unread end of rows.
inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

void BgraRow(const uint8_t* s, uint8_t* o, uint32_t width, intptr_t ahead) {
  const uint32_t triples = width / 3;
  const uint32_t groups = width / 12;
  // Per group of 12 source pixels, four steps of four output pixels; the
  // pixel before the row and the one after its last triple are black. The
  // first group and a last one with no triple after it are taken apart, so
  // the groups between need no tests.
  if (groups) {
    Prefetch(s + ahead);
    const __m128i a0 = LoadU(s), o3 = LoadU(s + 32);
    StretchGroup(s, a0, _mm_slli_si128(a0, 4), 4 < triples ? LoadU(s + 36) : _mm_srli_si128(o3, 4), o);
    const uint8_t* gs = s + 48;
    const uint8_t* const end = s + groups * 48;
    const uint8_t* const full = triples > groups * 4 ? end : end - 48;  // groups with a pixel after them
    for (o += 64; gs < full; gs += 48, o += 64) {
      Prefetch(gs + ahead);
      StretchGroup(gs, LoadU(gs), LoadU(gs - 4), LoadU(gs + 36), o);
    }
    if (gs < end) {
      Prefetch(gs + ahead);
      StretchGroup(gs, LoadU(gs), LoadU(gs - 4), _mm_srli_si128(LoadU(gs + 32), 4), o);
      o += 64;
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

// anchor + floor((other - anchor) x m / 8) on 16-bit lanes.
inline __m128i Lerp2(__m128i anchor, __m128i other, __m128i m) {
  return _mm_add_epi16(anchor, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(other, anchor), m), 3));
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
      BgraRow(w.src, w.dst, d->width, row + 1 < w.rows ? w.srcStep : 0);
    else
      UyvyRow(w.src, w.dst, d->width);
  }
  _mm_sfence();
}
