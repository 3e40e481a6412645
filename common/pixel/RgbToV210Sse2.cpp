// BGRA to v210, SSE2 kernel: the generic kernel's bytes in integer
// arithmetic (RgbToV210Pixels.h). Compiled with -msse2.
#include <emmintrin.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "RgbToV210Pixels.h"
#include "V210Blocks.h"

namespace {

inline __m128 AsPs(__m128i v) { return _mm_castsi128_ps(v); }

#define VYR_SHUF(a, b, imm) _mm_castps_si128(_mm_shuffle_ps(AsPs(a), AsPs(b), imm))

// Four v210 blocks (24 pixels) a step. The pixels are regrouped so that each
// 32-bit lane works on one block, in the lane order blocks 0, 2, 1, 3; then
// the chroma filter runs across lanes and the words are transposed back.
void V210Step(const uint8_t* s, uint8_t* o, const V210Coefs& c, uint32_t width, int32_t* lcb, int32_t* lcr) {
  const __m128i* in = reinterpret_cast<const __m128i*>(s);
  const __m128i A = _mm_loadu_si128(in), B = _mm_loadu_si128(in + 1), C = _mm_loadu_si128(in + 2);
  const __m128i D = _mm_loadu_si128(in + 3), E = _mm_loadu_si128(in + 4), F = _mm_loadu_si128(in + 5);
  const __m128i u0 = VYR_SHUF(A, D, _MM_SHUFFLE(1, 0, 1, 0)), w0 = VYR_SHUF(B, E, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i u2 = VYR_SHUF(A, D, _MM_SHUFFLE(3, 2, 3, 2)), w2 = VYR_SHUF(C, F, _MM_SHUFFLE(1, 0, 1, 0));
  const __m128i u4 = VYR_SHUF(B, E, _MM_SHUFFLE(1, 0, 1, 0)), w4 = VYR_SHUF(C, F, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i P[6] = {VYR_SHUF(u0, w0, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u0, w0, _MM_SHUFFLE(3, 1, 3, 1)),
                        VYR_SHUF(u2, w2, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u2, w2, _MM_SHUFFLE(3, 1, 3, 1)),
                        VYR_SHUF(u4, w4, _MM_SHUFFLE(2, 0, 2, 0)), VYR_SHUF(u4, w4, _MM_SHUFFLE(3, 1, 3, 1))};
  __m128i y[6], cb[6], cr[6];
  for (int i = 0; i < 6; ++i) {
    const uint8_t* const px[4] = {s + 4 * i, s + 4 * (12 + i), s + 4 * (6 + i), s + 4 * (18 + i)};
    const Ycc4 v = Pixels4(P[i], c, px, width);
    y[i] = v.v[0];
    cb[i] = v.v[1];
    cr[i] = v.v[2];
  }
  // Left neighbour of each block's first pair: the previous block's last
  // pixel (lanes 0, 2, 1, 3 hold blocks 0, 1, 2, 3 in that order).
  const __m128i keep = _mm_setr_epi32(0, -1, -1, -1);
  const __m128i lb = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(cb[5], _MM_SHUFFLE(1, 0, 2, 0)), keep),
                                  _mm_cvtsi32_si128(*lcb));
  const __m128i lr = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(cr[5], _MM_SHUFFLE(1, 0, 2, 0)), keep),
                                  _mm_cvtsi32_si128(*lcr));
  *lcb = _mm_cvtsi128_si32(_mm_shuffle_epi32(cb[5], _MM_SHUFFLE(3, 3, 3, 3)));
  *lcr = _mm_cvtsi128_si32(_mm_shuffle_epi32(cr[5], _MM_SHUFFLE(3, 3, 3, 3)));
  auto filter = [](__m128i a, __m128i l, __m128i b) {
    return _mm_srli_epi32(_mm_add_epi32(a, _mm_srli_epi32(_mm_add_epi32(l, b), 1)), 1);
  };
  const __m128i cb0 = filter(cb[0], lb, cb[1]), cb1 = filter(cb[2], cb[1], cb[3]), cb2 = filter(cb[4], cb[3], cb[5]);
  const __m128i cr0 = filter(cr[0], lr, cr[1]), cr1 = filter(cr[2], cr[1], cr[3]), cr2 = filter(cr[4], cr[3], cr[5]);
  const __m128i cbf[3] = {cb0, cb1, cb2}, crf[3] = {cr0, cr1, cr2};
  StreamV210Blocks(o, y, cbf, crf, true);
}

#undef VYR_SHUF

struct Ycc {
  int32_t y, cb, cr;
};

inline Ycc Exact(const uint8_t* p, uint32_t width) {
  int32_t v[3];
  BgraToV210Exact(p, width, v);
  return {v[0], v[1], v[2]};
}

// The rest of a row, block by block, as the generic kernel writes it.
void V210Tail(const uint8_t* s, uint8_t* o, uint32_t x0, uint32_t width, int32_t* lcb, int32_t* lcr) {
  Ycc last = Ycc();
  for (; x0 < width; x0 += 6) {
    int32_t y[6], cb[3], cr[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t x = x0 + 2 * k;
      const Ycc a = x < width ? Exact(s + 4 * x, width) : last;
      const Ycc b = x + 1 < width ? Exact(s + 4 * (x + 1), width) : a;
      if (x < width) last = (x + 1 < width) ? b : a;
      y[2 * k] = a.y;
      y[2 * k + 1] = b.y;
      cb[k] = (a.cb + ((*lcb + b.cb) >> 1)) >> 1;
      cr[k] = (a.cr + ((*lcr + b.cr) >> 1)) >> 1;
      if (x < width) {
        *lcb = b.cb;
        *lcr = b.cr;
      }
    }
    StoreV210Block(o + (x0 / 6) * 16, y, cb, cr);
  }
}

}  // namespace

void BgraToV210Sse2(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  if (width == 0 || w.rows == 0) return;
  const V210Coefs c = MakeCoefs(width);
  const uint32_t steps = width / 24;
  // The frame's first pair is its own left neighbour.
  const Ycc first = Exact(w.src, width);
  int32_t lcb = first.cb, lcr = first.cr;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    for (uint32_t i = 0; i < steps; ++i) V210Step(w.src + 96 * i, w.dst + 64 * i, c, width, &lcb, &lcr);
    V210Tail(w.src, w.dst, steps * 24, width, &lcb, &lcr);
  }
  _mm_sfence();
}
