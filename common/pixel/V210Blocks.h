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
// blocks 0, 2, 1, 3), transposed back into memory order: 64 bytes, with
// streaming stores or ordinary aligned ones.
template <bool kStream>
__attribute__((always_inline)) inline void WriteV210Words(uint8_t* o, __m128i w0, __m128i w1, __m128i w2, __m128i w3,
                                                          bool middleSwapped) {
  const __m128i t0 = _mm_unpacklo_epi32(w0, w1), t1 = _mm_unpacklo_epi32(w2, w3);
  const __m128i t2 = _mm_unpackhi_epi32(w0, w1), t3 = _mm_unpackhi_epi32(w2, w3);
  __m128i* out = reinterpret_cast<__m128i*>(o);
  auto put = [](__m128i* at, __m128i v) {
    if (kStream)
      _mm_stream_si128(at, v);
    else
      _mm_store_si128(at, v);
  };
  put(out, _mm_unpacklo_epi64(t0, t1));
  put(out + (middleSwapped ? 2 : 1), _mm_unpackhi_epi64(t0, t1));
  put(out + (middleSwapped ? 1 : 2), _mm_unpacklo_epi64(t2, t3));
  put(out + 3, _mm_unpackhi_epi64(t2, t3));
}

}  // namespace
