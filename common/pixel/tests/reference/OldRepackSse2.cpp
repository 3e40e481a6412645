// Today's SSE2 kernels, kept as the reference the rewritten ones must
// match byte for byte. Compiled with -msse2; never shipped.
#include <emmintrin.h>
#include <xmmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"

namespace pixelref {

namespace {

// LoadU is an unaligned 16-byte load. Stream is a non-temporal store: its destination must be
// 16-byte aligned, and it is ordered only by the _mm_sfence each kernel issues after its rows.
inline __m128i LoadU(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Stream(uint8_t* p, __m128i v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }

// Reverses the four bytes of each 32-bit lane. It first swaps the bytes inside each 16-bit half,
// then swaps the halves, so 0xAABBCCDD becomes 0xDDCCBBAA.
inline __m128i Bswap32(__m128i x) {
  const __m128i swapped16 = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
  return _mm_or_si128(_mm_slli_epi32(swapped16, 16), _mm_srli_epi32(swapped16, 16));
}

// Runs vec on each full group of Group pixels and scalar on the width % Group pixels left at the
// row's end; InBytes and OutBytes are the per-pixel strides. For example, width 10 with Group 4
// gives two vector steps, then two scalar pixels. The fence after all rows orders the streaming
// stores before later memory accesses.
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
// Maps 16 bits to 10 bits: c = 0 gives 4128 >> 6 = 64, and c = 65535 gives (56064 + 4128) >> 6 =
// 940. The clamp mirrors the saturating add of the vector form.
inline uint32_t From16(uint32_t c) {
  uint32_t v = ((c * 56065u) >> 16) + 4128;
  return (v > 65535 ? 65535 : v) >> 6;
}
// Maps 10 bits to 8 bits: 64 and below give 0, and 940 and above give (876 * 9539 + 16384) >> 15 =
// 255.
inline uint8_t To8(int32_t v) { return static_cast<uint8_t>((Clamp(v - 64, 0, 876) * 9539 + 16384) >> 15); }
// Uses the same clamp but widens to 16 bits: 940 gives (876 * 19152 + 128) >> 8 = 65535.
inline uint16_t To16(int32_t v) {
  const int32_t x = (Clamp(v - 64, 0, 876) * 19152 + 128) >> 8;
  return static_cast<uint16_t>(x > 65535 ? 65535 : x);
}
// Scales 0..1 to 64..940 and clamps. _mm_cvtss_si32 rounds under the current rounding mode, as
// _mm_cvtps_epi32 does in the vector form, so both paths give the same result.
inline uint32_t FromFloat(float c) {
  __m128 v = _mm_add_ss(_mm_mul_ss(_mm_set_ss(c), _mm_set_ss(940.0f - 64.0f)), _mm_set_ss(64.0f));
  v = _mm_min_ss(_mm_max_ss(v, _mm_set_ss(64.0f)), _mm_set_ss(940.0f));
  return static_cast<uint32_t>(_mm_cvtss_si32(v));
}

// Three 10-bit channel vectors (32-bit lanes) into stored r210 words.
inline __m128i PackR210x4(__m128i r, __m128i g, __m128i b) {
  // Places r at bits 20..29, g at 10..19 and b at 0..9, then byte-reverses each word so that its
  // most significant byte is stored first.
  return Bswap32(_mm_or_si128(_mm_or_si128(_mm_slli_epi32(r, 20), _mm_slli_epi32(g, 10)), b));
}

// Extracts one 8-bit channel per lane and applies the From8 arithmetic. madd works here because
// each lane's high 16 bits are zero in both c and the weight, so the lane's result is just c *
// 879.
inline __m128i Bgra8Channel(__m128i px, int shift) {
  const __m128i c = _mm_and_si128(_mm_srli_epi32(px, shift), _mm_set1_epi32(0xFF));
  return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(c, _mm_set1_epi32(879)), _mm_set1_epi32(16512)), 8);
}

// Vector form of To8. The 16-bit min/max clamp is valid on 32-bit lanes: a negative lane has both
// halves negative, so both clamp to 0. A non-negative lane is at most 959 with a zero high half,
// which stays zero.
inline __m128i R210Channel8(__m128i v, int shift) {
  __m128i c = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(v, shift), _mm_set1_epi32(1023)), _mm_set1_epi32(64));
  c = _mm_min_epi16(_mm_max_epi16(c, _mm_setzero_si128()), _mm_set1_epi32(876));
  return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(c, _mm_set1_epi32(9539)), _mm_set1_epi32(16384)), 15);
}

// Vector form of To16. After the clamp and scale, c can reach 65535, which does not fit the signed
// pack. The four results end up in both 64-bit halves of the return.
inline __m128i R210Channel16(__m128i v, int shift) {
  __m128i c = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(v, shift), _mm_set1_epi32(1023)), _mm_set1_epi32(64));
  c = _mm_min_epi16(_mm_max_epi16(c, _mm_setzero_si128()), _mm_set1_epi32(876));
  c = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(c, _mm_set1_epi32(19152)), _mm_set1_epi32(128)), 8);
  // Saturate at 65535 and narrow to unsigned 16-bit through the signed pack.
  c = _mm_sub_epi32(c, _mm_set1_epi32(32768));
  return _mm_add_epi16(_mm_packs_epi32(c, c), _mm_set1_epi16(-32768));
}


// Four 32-bit lanes of three valid low bytes into 12 packed bytes (bytes
// 12 to 15 of the result are zero).
inline __m128i Compact3of4(__m128i v) {
  // q keeps the three valid bytes of each lane. r then joins the two lanes of each 64-bit half
  // into six contiguous bytes by shifting the odd lane down one byte onto the even lane's free
  // byte 3.
  const __m128i q = _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF));
  const __m128i r = _mm_or_si128(_mm_and_si128(q, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
                                 _mm_and_si128(_mm_srli_epi64(q, 8), _mm_set_epi32(0xFFFF, static_cast<int32_t>(0xFF000000u), 0xFFFF, static_cast<int32_t>(0xFF000000u))));
  // The upper six bytes move down two places to follow the lower six, so the valid data fills
  // bytes 0 to 11.
  return _mm_or_si128(_mm_and_si128(r, _mm_set_epi32(0, 0, -1, -1)),
                      _mm_srli_si128(_mm_and_si128(r, _mm_set_epi32(-1, -1, 0, 0)), 2));
}

// Sixteen such lanes (four vectors) into three 16-byte blocks.
inline void StreamCompact16(uint8_t* o, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
  c0 = Compact3of4(c0);
  c1 = Compact3of4(c1);
  c2 = Compact3of4(c2);
  c3 = Compact3of4(c3);
  // c0's 12 bytes plus c1's first four fill the first block. c1's last eight and c2's first eight
  // fill the second. c2's last four and c3's 12 fill the third.
  Stream(o, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  Stream(o + 16, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  Stream(o + 32, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

}  // namespace

// Each step reads 24 pixels (four 16-byte v210 blocks, 64 bytes) and writes 48 UYVY bytes;
// V210ToUyvyRow handles the width % 24 pixels left over. v210 stores its samples in the same Cb,
// Y, Cr, Y order as UYVY bytes. So converting each word's three samples in place and concatenating
// them gives UYVY.
void V210ToUyvySse2(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kInOrder);
  const uint32_t width = d->width;
  const uint32_t steps = width / 24;
  const __m128i m10 = _mm_set1_epi32(1023);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t i = 0; i < steps; ++i, s += 64, o += 48) {
      __m128i lanes[4];
      for (int b = 0; b < 4; ++b) {
        const __m128i x = LoadU(s + 16 * b);
        // Each 10-bit sample drops its two low bits to become 8-bit and lands in byte 0, 1 or 2 of
        // its lane. The final mask on s2 removes the word's two unused top bits.
        const __m128i s0 = _mm_srli_epi32(_mm_and_si128(x, m10), 2);
        const __m128i s1 = _mm_slli_epi32(_mm_srli_epi32(_mm_and_si128(_mm_srli_epi32(x, 10), m10), 2), 8);
        const __m128i s2 = _mm_slli_epi32(_mm_srli_epi32(_mm_srli_epi32(x, 20), 2), 16);
        lanes[b] = _mm_or_si128(_mm_or_si128(s0, s1), _mm_and_si128(s2, _mm_set1_epi32(0xFF0000)));
      }
      StreamCompact16(o, lanes[0], lanes[1], lanes[2], lanes[3]);
    }
    V210ToUyvyRow(s, o, width - steps * 24);
  }
  _mm_sfence();
}

// Each vector step handles four BGRA pixels (16 bytes in, 16 out). Tail pixels use From8 and
// PackR210 on the same bytes.
void Bgra8ToR210Sse2(PixelOpDesc* d) {
  SseRows<4, 4, 4>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i px = LoadU(s);
        Stream(o, PackR210x4(Bgra8Channel(px, 16), Bgra8Channel(px, 8), Bgra8Channel(px, 0)));
      },
      [](const uint8_t* s, uint8_t* o) { Store32(o, PackR210(From8(s[2]), From8(s[1]), From8(s[0]))); });
}

void R210ToBgraSse2(PixelOpDesc* d) {
  SseRows<4, 4, 4>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        // Byte-reversing first puts b at bits 0..9, g at 10..19 and r at 20..29. Alpha is set to
        // 255, as in the scalar path.
        const __m128i v = Bswap32(LoadU(s));
        const __m128i px = _mm_or_si128(
            _mm_or_si128(R210Channel8(v, 0), _mm_slli_epi32(R210Channel8(v, 10), 8)),
            _mm_or_si128(_mm_slli_epi32(R210Channel8(v, 20), 16), _mm_set1_epi32(static_cast<int32_t>(0xFF000000u))));
        Stream(o, px);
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

void Bgra16ToR210Sse2(PixelOpDesc* d) {
  SseRows<8, 4, 4>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        // 56065 is stored as a signed 16-bit constant, but _mm_mulhi_epu16 reads it as unsigned,
        // giving (c * 56065) >> 16 per lane. _mm_adds_epu16 then saturates at 65535, as the scalar
        // clamp does.
        const __m128i k = _mm_set1_epi16(static_cast<int16_t>(56065 - 65536));
        const __m128i add = _mm_set1_epi16(4128);
        // Per pixel, the weights form B + G * 1024 from the first pair of lanes and R + A * 0 from
        // the second. So m0 holds (bg0, r0, bg1, r1) and m1 holds (bg2, r2, bg3, r3). The two
        // unpack rounds regroup these into four bg words and four r words.
        const __m128i weights = _mm_set_epi16(0, 1, 1024, 1, 0, 1, 1024, 1);
        __m128i v0 = _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(LoadU(s), k), add), 6);
        __m128i v1 = _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(LoadU(s + 16), k), add), 6);
        const __m128i m0 = _mm_madd_epi16(v0, weights), m1 = _mm_madd_epi16(v1, weights);
        const __m128i lo = _mm_unpacklo_epi32(m0, m1), hi = _mm_unpackhi_epi32(m0, m1);
        const __m128i bg = _mm_unpacklo_epi32(lo, hi), r = _mm_unpackhi_epi32(lo, hi);
        Stream(o, Bswap32(_mm_or_si128(bg, _mm_slli_epi32(r, 20))));
      },
      [](const uint8_t* s, uint8_t* o) {
        Store32(o, PackR210(From16(Load16(s + 4)), From16(Load16(s + 2)), From16(Load16(s))));
      });
}

void R210ToBgra16Sse2(PixelOpDesc* d) {
  SseRows<4, 8, 4>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        const __m128i v = Bswap32(LoadU(s));
        // Each channel vector holds its four 16-bit values in the low half. Interleaving b with g,
        // and r with 65535 alpha, gives B, G, R, A per pixel: two pixels per 16-byte store, 32
        // output bytes per step.
        const __m128i bg = _mm_unpacklo_epi16(R210Channel16(v, 0), R210Channel16(v, 10));
        const __m128i ra = _mm_unpacklo_epi16(R210Channel16(v, 20), _mm_set1_epi16(-1));
        Stream(o, _mm_unpacklo_epi32(bg, ra));
        Stream(o + 16, _mm_unpackhi_epi32(bg, ra));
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

void BgraFloatToR210Sse2(PixelOpDesc* d) {
  SseRows<16, 4, 4>(
      d, kFlipPositive,
      [](const uint8_t* s, uint8_t* o) {
        // Each load is one pixel of four floats (B, G, R, A); the transpose turns these into one
        // vector per channel.
        __m128 p0 = _mm_loadu_ps(reinterpret_cast<const float*>(s));
        __m128 p1 = _mm_loadu_ps(reinterpret_cast<const float*>(s + 16));
        __m128 p2 = _mm_loadu_ps(reinterpret_cast<const float*>(s + 32));
        __m128 p3 = _mm_loadu_ps(reinterpret_cast<const float*>(s + 48));
        _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // p0 = B, p1 = G, p2 = R
        const __m128 scale = _mm_set1_ps(940.0f - 64.0f), lo = _mm_set1_ps(64.0f), hi = _mm_set1_ps(940.0f);
        auto conv = [&](__m128 c) {
          // Each channel is scaled to 64..940 and clamped as FromFloat does, then rounded under
          // the current mode.
          return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(c, scale), lo), lo), hi));
        };
        Stream(o, PackR210x4(conv(p2), conv(p1), conv(p0)));
      },
      [](const uint8_t* s, uint8_t* o) {
        Store32(o, PackR210(FromFloat(LoadF(s + 8)), FromFloat(LoadF(s + 4)), FromFloat(LoadF(s))));
      });
}

}  // namespace pixelref
