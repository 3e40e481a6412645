// Internal, for -msse2 files only: an unaligned load, and four v210 blocks
// from vectors whose 32-bit lanes each hold one block's samples.
#pragma once
#include <emmintrin.h>
#include <stdint.h>

namespace {

__attribute__((always_inline)) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The four words of four blocks (lane j: block j, or with middleSwapped
// blocks 0, 2, 1, 3), transposed back into memory order. Streams 64 bytes.
__attribute__((always_inline)) inline void StreamV210Words(uint8_t* o, __m128i w0, __m128i w1, __m128i w2,
                                                           __m128i w3, bool middleSwapped) {
  const __m128i t0 = _mm_unpacklo_epi32(w0, w1), t1 = _mm_unpacklo_epi32(w2, w3);
  const __m128i t2 = _mm_unpackhi_epi32(w0, w1), t3 = _mm_unpackhi_epi32(w2, w3);
  __m128i* out = reinterpret_cast<__m128i*>(o);
  _mm_stream_si128(out, _mm_unpacklo_epi64(t0, t1));
  _mm_stream_si128(out + (middleSwapped ? 2 : 1), _mm_unpackhi_epi64(t0, t1));
  _mm_stream_si128(out + (middleSwapped ? 1 : 2), _mm_unpacklo_epi64(t2, t3));
  _mm_stream_si128(out + 3, _mm_unpackhi_epi64(t2, t3));
}

// y[i]: luma of pixel i, cb[k], cr[k]: chroma of pair k, all 10-bit.
__attribute__((always_inline)) inline void StreamV210Blocks(uint8_t* o, const __m128i y[6], const __m128i cb[3],
                                                            const __m128i cr[3], bool middleSwapped) {
  auto word = [](__m128i a, __m128i b, __m128i c) {
    return _mm_or_si128(_mm_or_si128(a, _mm_slli_epi32(b, 10)), _mm_slli_epi32(c, 20));
  };
  StreamV210Words(o, word(cb[0], y[0], cr[0]), word(y[1], cb[1], y[2]), word(cr[1], y[3], cb[2]),
                  word(y[4], cr[2], y[5]), middleSwapped);
}

}  // namespace
