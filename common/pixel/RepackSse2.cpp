// Ten-bit, 16-bit and packing conversions, SSE2 kernels. Compiled with
// -msse2. Each converts whole groups with vector steps and the rest of the
// row pixel by pixel with the same arithmetic.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

namespace {

inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Stream(uint8_t* p, __m128i v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i Bswap32(__m128i x) {
  const __m128i swapped16 = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
  return _mm_or_si128(_mm_slli_epi32(swapped16, 16), _mm_srli_epi32(swapped16, 16));
}

template <int InBytes, int OutBytes, int Group, class Vec, class Scalar>
void SseRows(PixelOpDesc* d, RowOrder order, Vec vec, Scalar scalar) {
  RowWalk w = MakeRowWalk(d, order);
  const uint32_t width = d->width;
  const uint32_t steps = width / Group;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, s += Group * InBytes, o += Group * OutBytes) vec(s, o);
    for (uint32_t x = steps * Group; x < width; ++x, s += InBytes, o += OutBytes) scalar(s, o);
  }
  _mm_sfence();
}

// Scalar forms of the vector arithmetic.
inline uint32_t From8(uint32_t c) { return (c * 879 + 16512) >> 8; }
inline uint32_t From16(uint32_t c) {
  uint32_t v = ((c * 56065u) >> 16) + 4128;
  return (v > 65535 ? 65535 : v) >> 6;
}
inline uint8_t To8(int32_t v) { return static_cast<uint8_t>((Clamp(v - 64, 0, 876) * 9539 + 16384) >> 15); }
inline uint16_t To16(int32_t v) {
  const int32_t x = (Clamp(v - 64, 0, 876) * 19152 + 128) >> 8;
  return static_cast<uint16_t>(x > 65535 ? 65535 : x);
}
inline uint32_t FromFloat(float c) {
  __m128 v = _mm_add_ss(_mm_mul_ss(_mm_set_ss(c), _mm_set_ss(940.0f - 64.0f)), _mm_set_ss(64.0f));
  v = _mm_min_ss(_mm_max_ss(v, _mm_set_ss(64.0f)), _mm_set_ss(940.0f));
  return static_cast<uint32_t>(_mm_cvtss_si32(v));
}

// x rotated left by K within each 16-bit lane.
template <int K>
inline __m128i Rot16(__m128i x) {
  return _mm_or_si128(_mm_slli_epi16(x, K), _mm_srli_epi16(x, 16 - K));
}

// Eight 32-bit pixels (two loads) as eight 16-bit lanes of their low halves
// and eight of their high halves. Each multiply-add yields one half
// sign-extended, so the signed pack keeps every bit pattern.
inline void Halves8(const uint8_t* s, __m128i* lo, __m128i* hi) {
  const __m128i a = LoadU(s), b = LoadU(s + 16);
  const __m128i kLo = _mm_set1_epi32(1), kHi = _mm_set1_epi32(0x10000);
  *lo = _mm_packs_epi32(_mm_madd_epi16(a, kLo), _mm_madd_epi16(b, kLo));
  *hi = _mm_packs_epi32(_mm_madd_epi16(a, kHi), _mm_madd_epi16(b, kHi));
}

// An r210 pixel's stored bytes 0-1 hold R's top six bits, then R's low four
// over G's top four; bytes 2-3 hold G's low six over B's top two, then B's
// low eight. As 16-bit lanes, R is the first half rotated left by 4 + s and
// B the second half rotated by 8 + s (each v << s, masked), and G << 2 is the
// first half's G bits joined to the second half's.

// 4v to (clamp(v - 64, 0, 876) x 9539 + 16384) >> 15: floor(x x 9539 / 16384)
// halved with rounding up. Past 876 the result only grows beyond 255 (to 279
// at most), which the byte pack or a saturating add caps.
inline __m128i Level8x4(__m128i v4) {
  const __m128i x4 = _mm_subs_epu16(v4, _mm_set1_epi16(256));
  return _mm_avg_epu16(_mm_mulhi_epu16(x4, _mm_set1_epi16(9539)), _mm_setzero_si128());
}

// 64 v to min(65535, (clamp(v - 64, 0, 876) x 19152 + 128) >> 8): with
// y = 64 x, y + floor(21.625 x) halved with rounding up is exactly
// 74.8125 x rounded; past 875 the sum only grows, and the add saturates.
inline __m128i Level16x64(__m128i v64) {
  const __m128i y = _mm_subs_epu16(v64, _mm_set1_epi16(64 * 64));
  return _mm_adds_epu16(y, _mm_avg_epu16(_mm_mulhi_epu16(y, _mm_set1_epi16(22144)), _mm_setzero_si128()));
}

// Eight r210 words from eight pixels' 10-bit R and B and 4 x G (whose two
// low bits may hold anything).
inline void StreamR210x8(uint8_t* o, __m128i r, __m128i g4, __m128i b) {
  const __m128i lo = _mm_or_si128(Rot16<12>(r), _mm_and_si128(g4, _mm_set1_epi16(0x0F00)));
  const __m128i hi = _mm_or_si128(Rot16<8>(b), _mm_and_si128(g4, _mm_set1_epi16(0x00FC)));
  Stream(o, _mm_unpacklo_epi16(lo, hi));
  Stream(o + 16, _mm_unpackhi_epi16(lo, hi));
}

// Four 32-bit lanes of three valid low bytes into 12 packed bytes (bytes
// 12 to 15 of the result are zero).
inline __m128i Compact3of4(__m128i v) {
  const __m128i q = _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF));
  const __m128i r = _mm_or_si128(_mm_and_si128(q, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
                                 _mm_and_si128(_mm_srli_epi64(q, 8), _mm_set_epi32(0xFFFF, static_cast<int32_t>(0xFF000000u), 0xFFFF, static_cast<int32_t>(0xFF000000u))));
  return _mm_or_si128(_mm_and_si128(r, _mm_set_epi32(0, 0, -1, -1)),
                      _mm_srli_si128(_mm_and_si128(r, _mm_set_epi32(-1, -1, 0, 0)), 2));
}

// Sixteen such lanes (four vectors) into three 16-byte blocks.
inline void StreamCompact16(uint8_t* o, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  c0 = Compact3of4(c0);
  c1 = Compact3of4(c1);
  c2 = Compact3of4(c2);
  c3 = Compact3of4(c3);
  Stream(o, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  Stream(o + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  Stream(o + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

}  // namespace

void HdycToUyvySse2(PixelOpDesc* d);
void UyvyToHdycSse2(PixelOpDesc* d);

namespace {

void RematrixSse2(PixelOpDesc* d, const Rematrix& m) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  auto pair16 = [](int32_t lo, int32_t hi) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
  };
  const __m128i yEven = pair16(m.y[0], 0), yOdd = pair16(0, m.y[0]);
  const __m128i yC = pair16(m.y[1], m.y[2]), cbC = pair16(m.cb[1], m.cb[2]), crC = pair16(m.cr[1], m.cr[2]);
  const __m128i kY = _mm_set1_epi32(m.y[3]), kCb = _mm_set1_epi32(m.cb[3]), kCr = _mm_set1_epi32(m.cr[3]);
  const uint32_t width = d->width;
  const uint32_t steps = width / 8;
  RematrixRows(d, [&](const uint8_t* s, uint8_t* o) {
    for (uint32_t i = 0; i < steps; ++i, s += 16, o += 16) {
      const __m128i x = LoadU(s);
      const __m128i c = _mm_and_si128(x, mask);
      const __m128i y = _mm_srli_epi16(x, 8);
      const __m128i cy = _mm_add_epi32(_mm_madd_epi16(c, yC), kY);
      const __m128i y0 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(y, yEven), cy), 14);
      const __m128i y1 = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(y, yOdd), cy), 14);
      const __m128i cb = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(c, cbC), kCb), 14);
      const __m128i cr = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(c, crC), kCr), 14);
      const __m128i cbY = _mm_unpacklo_epi16(_mm_packs_epi32(cb, cb), _mm_packs_epi32(y0, y0));
      const __m128i crY = _mm_unpacklo_epi16(_mm_packs_epi32(cr, cr), _mm_packs_epi32(y1, y1));
      const __m128i out = _mm_packus_epi16(_mm_unpacklo_epi32(cbY, crY), _mm_unpackhi_epi32(cbY, crY));
      if ((reinterpret_cast<uintptr_t>(o) & 15) == 0)
        Stream(o, out);
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    }
    RematrixRow(s, o, width - steps * 8, m);
  });
  _mm_sfence();
}

}  // namespace

void HdycToUyvySse2(PixelOpDesc* d) { RematrixSse2(d, kHdycToUyvy); }
void UyvyToHdycSse2(PixelOpDesc* d) { RematrixSse2(d, kUyvyToHdyc); }

namespace {

// Per 32-bit word of v210, the top eight bits of its three samples in bytes
// 0 to 2; then each pair of words as six bytes at the bottom of its qword.
inline __m128i V210TopBytes(__m128i x) {
  const __m128i first = _mm_and_si128(_mm_mulhi_epu16(x, _mm_set1_epi32(0x04004000)), _mm_set1_epi32(0x00FF00FF));
  const __m128i t = _mm_or_si128(first, _mm_and_si128(_mm_srli_epi32(x, 4), _mm_set1_epi32(0xFF00)));
  return _mm_or_si128(_mm_and_si128(t, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF)),
                      _mm_and_si128(_mm_srli_epi64(t, 8), _mm_set_epi32(0xFFFF, static_cast<int32_t>(0xFF000000u), 0xFFFF,
                                                                        static_cast<int32_t>(0xFF000000u))));
}

}  // namespace

void V210ToUyvySse2(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kInOrder);
  const uint32_t width = d->width;
  const uint32_t steps = width / 24;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, s += 64, o += 48) {
      // Six-byte pieces q0..q7 of the 48 output bytes, two a vector.
      const __m128i v0 = V210TopBytes(LoadU(s)), v1 = V210TopBytes(LoadU(s + 16));
      const __m128i v2 = V210TopBytes(LoadU(s + 32)), v3 = V210TopBytes(LoadU(s + 48));
      const __m128i a = _mm_unpacklo_epi64(v0, v2), b = _mm_unpackhi_epi64(v0, v2);  // (q0, q4), (q1, q5)
      const __m128i c = _mm_unpacklo_epi64(v1, v3), e = _mm_unpackhi_epi64(v1, v3);  // (q2, q6), (q3, q7)
      const __m128i x = _mm_or_si128(a, _mm_slli_epi64(b, 48));                     // bytes 0-7, 24-31
      const __m128i y = _mm_or_si128(_mm_srli_epi64(b, 16), _mm_slli_epi64(c, 32));  // bytes 8-15, 32-39
      const __m128i z = _mm_or_si128(_mm_srli_epi64(c, 32), _mm_slli_epi64(e, 16));  // bytes 16-23, 40-47
      Stream(o, _mm_unpacklo_epi64(x, y));
      Stream(o + 16, _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(x), _mm_castsi128_pd(z))));
      Stream(o + 32, _mm_unpackhi_epi64(y, z));
    }
    V210ToUyvyRow(s, o, width - steps * 24);
  }
  _mm_sfence();
}

namespace {

// Eight BGRA pixels to r210: v = (c x 879 + 16512) >> 8, which is
// (floor(c x 879 / 128) + 129) >> 1, taken from c << 8; for G, 4v up to its
// two low bits is floor(c x 879 / 64) + 258.
inline void Bgra8ToR210x8(const uint8_t* s, uint8_t* o) {
  __m128i bg, ra;  // B | G << 8, R | A << 8
  Halves8(s, &bg, &ra);
  const __m128i k = _mm_set1_epi16(1758), half = _mm_set1_epi16(128);
  const __m128i b = _mm_avg_epu16(_mm_mulhi_epu16(_mm_slli_epi16(bg, 8), k), half);
  const __m128i r = _mm_avg_epu16(_mm_mulhi_epu16(_mm_slli_epi16(ra, 8), k), half);
  const __m128i g4 = _mm_add_epi16(_mm_mulhi_epu16(_mm_and_si128(bg, _mm_set1_epi16(-256)), _mm_set1_epi16(3516)),
                                   _mm_set1_epi16(258));
  StreamR210x8(o, r, g4, b);
}

}  // namespace

void Bgra8ToR210Sse2(PixelOpDesc* d) {
  SseRows<4, 4, 16>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        Bgra8ToR210x8(s, o);
        Bgra8ToR210x8(s + 32, o + 32);
      },
      [](const uint8_t* s, uint8_t* o) { Store32(o, PackR210(From8(s[2]), From8(s[1]), From8(s[0]))); });
}

namespace {

// Eight r210 pixels to BGRA. R and B stay in their pixel's lanes (one
// multiply pair rotates the halves by 6 and by 10); 4G gathers from both
// halves into eight lanes of its own. The bytes then interleave as
// B R | G 255 pairs.
inline void R210ToBgrax8(const uint8_t* s, uint8_t* o) {
  const __m128i x0 = LoadU(s), x1 = LoadU(s + 16);
  const __m128i k = _mm_set1_epi32(0x04000040), m = _mm_set1_epi16(0x0FFC), gm = _mm_set1_epi32(0x00FC0F00);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i rb0 = _mm_and_si128(_mm_or_si128(_mm_mullo_epi16(x0, k), _mm_mulhi_epu16(x0, k)), m);
  const __m128i rb1 = _mm_and_si128(_mm_or_si128(_mm_mullo_epi16(x1, k), _mm_mulhi_epu16(x1, k)), m);
  const __m128i g =
      _mm_packs_epi32(_mm_madd_epi16(_mm_and_si128(x0, gm), ones), _mm_madd_epi16(_mm_and_si128(x1, gm), ones));
  const __m128i rb = _mm_packus_epi16(Level8x4(rb0), Level8x4(rb1));  // R | B << 8 of pixels 0-7
  const __m128i br = _mm_or_si128(_mm_slli_epi16(rb, 8), _mm_srli_epi16(rb, 8));
  // G | 255 << 8: the saturating add also caps G at 255.
  const __m128i ga = _mm_adds_epu16(Level8x4(g), _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
  Stream(o, _mm_unpacklo_epi8(br, ga));
  Stream(o + 16, _mm_unpackhi_epi8(br, ga));
}

}  // namespace

void R210ToBgraSse2(PixelOpDesc* d) {
  SseRows<4, 4, 16>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        R210ToBgrax8(s, o);
        R210ToBgrax8(s + 32, o + 32);
      },
      [](const uint8_t* s, uint8_t* o) {
        int32_t r, g, b;
        UnpackR210(Load32(s), &r, &g, &b);
        o[0] = To8(b);
        o[1] = To8(g);
        o[2] = To8(r);
        o[3] = 255;
      });
}

void BgraToRgb24Sse2(PixelOpDesc* d) {
  SseRows<4, 3, 16>(
      d, kInOrder,
      [](const uint8_t* s, uint8_t* o) {
        StreamCompact16(o, LoadU(s), LoadU(s + 16), LoadU(s + 32), LoadU(s + 48));
      },
      [](const uint8_t* s, uint8_t* o) {
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
      });
}

void Rgb24ToBgraSse2(PixelOpDesc* d) {
  SseRows<3, 4, 16>(
      d, kInOrder,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
        for (int k = 0; k < 4; ++k) {
          const uint8_t* p = s + 12 * k;
          const uint32_t last = k < 3 ? Load32(p + 9) : (p[9] | p[10] << 8 | p[11] << 16);
          const __m128i v = _mm_set_epi32(static_cast<int32_t>(last), static_cast<int32_t>(Load32(p + 6)),
                                          static_cast<int32_t>(Load32(p + 3)), static_cast<int32_t>(Load32(p)));
          Stream(o + 16 * k, _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xFFFFFF)), alpha));
        }
      },
      [](const uint8_t* s, uint8_t* o) {
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
        o[3] = 255;
      });
}

void ArgbToBgraSse2(PixelOpDesc* d) {
  SseRows<4, 4, 4>(
      d, kInOrder, [](const uint8_t* s, uint8_t* o) { Stream(o, Bswap32(LoadU(s))); },
      [](const uint8_t* s, uint8_t* o) { Store32(o, __builtin_bswap32(Load32(s))); });
}
void BgraToArgbSse2(PixelOpDesc* d) { ArgbToBgraSse2(d); }

namespace {
void SwapWordsSse2(PixelOpDesc* d, RowOrder order) {
  SseRows<2, 2, 8>(
      d, order,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i x = LoadU(s);
        Stream(o, _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
      },
      [](const uint8_t* s, uint8_t* o) { SwapBytePairs(s, o, 1); });
}
}  // namespace

void Yuy2ToUyvySse2(PixelOpDesc* d) { SwapWordsSse2(d, kInOrder); }
void UyvyToYuy2Sse2(PixelOpDesc* d) { SwapWordsSse2(d, kFlipPositive); }

namespace {

// Eight 16-bit BGRA pixels to r210: u = min(65535, (c x 56065 >> 16) + 4128)
// is v << 6 plus six low bits.
inline void Bgra16ToR210x8(const uint8_t* s, uint8_t* o) {
  const __m128i a0 = LoadU(s), a1 = LoadU(s + 16), a2 = LoadU(s + 32), a3 = LoadU(s + 48);
  const __m128i t0 = _mm_unpacklo_epi16(a0, a1), t1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i t2 = _mm_unpacklo_epi16(a2, a3), t3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i bg0 = _mm_unpacklo_epi16(t0, t1), ra0 = _mm_unpackhi_epi16(t0, t1);  // B0-3 G0-3, R0-3 A0-3
  const __m128i bg1 = _mm_unpacklo_epi16(t2, t3), ra1 = _mm_unpackhi_epi16(t2, t3);
  const __m128i k = _mm_set1_epi16(static_cast<int16_t>(56065 - 65536)), add = _mm_set1_epi16(4128);
  const __m128i b = _mm_adds_epu16(_mm_mulhi_epu16(_mm_unpacklo_epi64(bg0, bg1), k), add);
  const __m128i g = _mm_adds_epu16(_mm_mulhi_epu16(_mm_unpackhi_epi64(bg0, bg1), k), add);
  const __m128i r = _mm_adds_epu16(_mm_mulhi_epu16(_mm_unpacklo_epi64(ra0, ra1), k), add);
  StreamR210x8(o, _mm_srli_epi16(r, 6), _mm_srli_epi16(g, 4), _mm_srli_epi16(b, 6));
}

}  // namespace

void Bgra16ToR210Sse2(PixelOpDesc* d) {
  SseRows<8, 4, 16>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        Bgra16ToR210x8(s, o);
        Bgra16ToR210x8(s + 64, o + 32);
      },
      [](const uint8_t* s, uint8_t* o) {
        Store32(o, PackR210(From16(Load16(s + 4)), From16(Load16(s + 2)), From16(Load16(s))));
      });
}

namespace {

// The two 16-bit halves of every 32-bit lane exchanged.
inline __m128i SwapHalves(__m128i x) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
}

// 32 v to the same 16-bit level as Level16x64: with y = 32 x, 2y is the 64 x
// there (below 65536) and the high multiply by 44288 equals its one by 22144.
inline __m128i Level16x32(__m128i v32) {
  const __m128i y = _mm_subs_epu16(v32, _mm_set1_epi16(32 * 64));
  return _mm_adds_epu16(_mm_adds_epu16(y, y),
                        _mm_avg_epu16(_mm_mulhi_epu16(y, _mm_set1_epi16(static_cast<int16_t>(44288 - 65536))),
                                      _mm_setzero_si128()));
}

// Eight r210 pixels to 16-bit BGRA. With the halves of each pixel exchanged,
// one multiply pair rotates B (now first) by 14 and R by 10, so the levels
// come out as B | R << 16, the first and third words of the pixel; 32 G
// gathers from both halves into eight lanes of its own, and G | 65535 << 16
// interleaves with them.
inline void R210ToBgra16x8(const uint8_t* s, uint8_t* o) {
  const __m128i x0 = LoadU(s), x1 = LoadU(s + 16);
  const __m128i k = _mm_set1_epi32(0x04004000), m = _mm_set1_epi16(static_cast<int16_t>(0xFFC0));
  const __m128i s0 = SwapHalves(x0), s1 = SwapHalves(x1);
  const __m128i br0 = Level16x64(_mm_and_si128(_mm_or_si128(_mm_mullo_epi16(s0, k), _mm_mulhi_epu16(s0, k)), m));
  const __m128i br1 = Level16x64(_mm_and_si128(_mm_or_si128(_mm_mullo_epi16(s1, k), _mm_mulhi_epu16(s1, k)), m));
  const __m128i gm = _mm_set1_epi32(0x00FC0F00), eight = _mm_set1_epi16(8);
  const __m128i g = Level16x32(
      _mm_packs_epi32(_mm_madd_epi16(_mm_and_si128(x0, gm), eight), _mm_madd_epi16(_mm_and_si128(x1, gm), eight)));
  const __m128i a = _mm_set1_epi16(-1);
  const __m128i ga0 = _mm_unpacklo_epi16(g, a), ga1 = _mm_unpackhi_epi16(g, a);
  Stream(o, _mm_unpacklo_epi16(br0, ga0));
  Stream(o + 16, _mm_unpackhi_epi16(br0, ga0));
  Stream(o + 32, _mm_unpacklo_epi16(br1, ga1));
  Stream(o + 48, _mm_unpackhi_epi16(br1, ga1));
}

}  // namespace

void R210ToBgra16Sse2(PixelOpDesc* d) {
  SseRows<4, 8, 16>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        R210ToBgra16x8(s, o);
        R210ToBgra16x8(s + 32, o + 64);
      },
      [](const uint8_t* s, uint8_t* o) {
        int32_t r, g, b;
        UnpackR210(Load32(s), &r, &g, &b);
        Store16(o, To16(b));
        Store16(o + 2, To16(g));
        Store16(o + 4, To16(r));
        Store16(o + 6, 65535);
      });
}

namespace {

// Four float pixels' B, G and R as rounded 32-bit values: c x 876 + 64
// clamped to 64..940 (a NaN gives 64).
inline void FloatLevels4(const uint8_t* s, __m128i* b, __m128i* g, __m128i* r) {
  const float* f = reinterpret_cast<const float*>(s);
  const __m128 p0 = _mm_loadu_ps(f), p1 = _mm_loadu_ps(f + 4), p2 = _mm_loadu_ps(f + 8), p3 = _mm_loadu_ps(f + 12);
  const __m128 bg01 = _mm_unpacklo_ps(p0, p1), bg23 = _mm_unpacklo_ps(p2, p3);
  const __m128 ra01 = _mm_unpackhi_ps(p0, p1), ra23 = _mm_unpackhi_ps(p2, p3);
  const __m128 scale = _mm_set1_ps(940.0f - 64.0f), lo = _mm_set1_ps(64.0f), hi = _mm_set1_ps(940.0f);
  auto conv = [&](__m128 c) {
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(c, scale), lo), lo), hi));
  };
  *b = conv(_mm_movelh_ps(bg01, bg23));
  *g = conv(_mm_movehl_ps(bg23, bg01));
  *r = conv(_mm_movelh_ps(ra01, ra23));
}

inline void FloatToR210x8(const uint8_t* s, uint8_t* o) {
  __m128i b0, g0, r0, b1, g1, r1;
  FloatLevels4(s, &b0, &g0, &r0);
  FloatLevels4(s + 64, &b1, &g1, &r1);
  StreamR210x8(o, _mm_packs_epi32(r0, r1), _mm_slli_epi16(_mm_packs_epi32(g0, g1), 2), _mm_packs_epi32(b0, b1));
}

}  // namespace

void BgraFloatToR210Sse2(PixelOpDesc* d) {
  SseRows<16, 4, 16>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        FloatToR210x8(s, o);
        FloatToR210x8(s + 128, o + 32);
      },
      [](const uint8_t* s, uint8_t* o) {
        Store32(o, PackR210(FromFloat(LoadF(s + 8)), FromFloat(LoadF(s + 4)), FromFloat(LoadF(s))));
      });
}

void BgraToBgra16Sse2(PixelOpDesc* d) {
  SseRows<4, 8, 4>(
      d, kInOrder,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i x = LoadU(s);
        Stream(o, _mm_unpacklo_epi8(x, x));
        Stream(o + 16, _mm_unpackhi_epi8(x, x));
      },
      [](const uint8_t* s, uint8_t* o) {
        for (int c = 0; c < 4; ++c) Store16(o + 2 * c, static_cast<uint16_t>(s[c] * 257));
      });
}

void B64aToBgraSse2(PixelOpDesc* d) {
  SseRows<8, 4, 4>(
      d, kInOrder,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i k = _mm_set1_epi16(static_cast<int16_t>(65281 - 65536));
        const __m128i r = _mm_set1_epi16(128);
        const __m128i a = _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(LoadU(s), k), r), 8);
        const __m128i b = _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(LoadU(s + 16), k), r), 8);
        Stream(o, _mm_packus_epi16(a, b));
      },
      [](const uint8_t* s, uint8_t* o) {
        for (int c = 0; c < 4; ++c) {
          uint32_t v = ((Load16(s + 2 * c) * 65281u) >> 16) + 128;
          o[c] = Sat8(static_cast<int32_t>((v > 65535 ? 65535 : v) >> 8));
        }
      });
}

void PremultiplySse2(PixelOpDesc* d) {
  SseRows<4, 4, 4>(
      d, kInOrder,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i x = LoadU(s), z = _mm_setzero_si128();
        __m128i half[2] = {_mm_unpacklo_epi8(x, z), _mm_unpackhi_epi8(x, z)};
        __m128i out16[2];
        for (int h = 0; h < 2; ++h) {
          const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(half[h], _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
          const __m128i ca = _mm_srli_epi16(_mm_mullo_epi16(half[h], a), 1);
          __m128i lo = _mm_unpacklo_epi16(ca, z), hi = _mm_unpackhi_epi16(ca, z);
          lo = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(lo, 8), lo), _mm_set1_epi32(16384)), 15);
          hi = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(hi, 8), hi), _mm_set1_epi32(16384)), 15);
          out16[h] = _mm_packs_epi32(lo, hi);
        }
        Stream(o, _mm_or_si128(_mm_packus_epi16(out16[0], out16[1]), _mm_set1_epi32(static_cast<int32_t>(0xFF000000u))));
      },
      [](const uint8_t* s, uint8_t* o) {
        const uint32_t a = s[3];
        for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(((((s[c] * a) >> 1) * 257) + 16384) >> 15);
        o[3] = 255;
      });
}
