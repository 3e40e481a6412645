// BGRA to v210, SSE2 kernel: the generic kernel's bytes in integer
// arithmetic (RgbToV210Pixels.h). Compiled with -msse2.
#include <emmintrin.h>
#include <string.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "RgbToV210Pixels.h"
#include "V210Blocks.h"

namespace {

inline __m128 AsPs(__m128i v) { return _mm_castsi128_ps(v); }

#define VYR_SHUF(a, b, imm) _mm_castps_si128(_mm_shuffle_ps(AsPs(a), AsPs(b), imm))

// Four v210 blocks (24 pixels) a step. The pixels are regrouped so that each
// 32-bit lane works on one block, in the lane order blocks 0, 2, 1, 3: group
// i holds pixel i of the four blocks. Then the chroma filter runs across
// lanes and the words are transposed back.
struct Groups {
  __m128i p[6];
};

__attribute__((always_inline)) inline Groups Gather(const uint8_t* s) {
  const __m128i A = Load(s), B = Load(s + 16), C = Load(s + 32);
  const __m128i D = Load(s + 48), E = Load(s + 64), F = Load(s + 80);
  const __m128i u0 = VYR_SHUF(A, D, _MM_SHUFFLE(1, 0, 1, 0)), w0 = VYR_SHUF(B, E, _MM_SHUFFLE(3, 2, 3, 2));
  const __m128i u2 = VYR_SHUF(A, D, _MM_SHUFFLE(3, 2, 3, 2)), w2 = VYR_SHUF(C, F, _MM_SHUFFLE(1, 0, 1, 0));
  const __m128i u4 = VYR_SHUF(B, E, _MM_SHUFFLE(1, 0, 1, 0)), w4 = VYR_SHUF(C, F, _MM_SHUFFLE(3, 2, 3, 2));
  Groups g;
  g.p[0] = VYR_SHUF(u0, w0, _MM_SHUFFLE(2, 0, 2, 0));
  g.p[1] = VYR_SHUF(u0, w0, _MM_SHUFFLE(3, 1, 3, 1));
  g.p[2] = VYR_SHUF(u2, w2, _MM_SHUFFLE(2, 0, 2, 0));
  g.p[3] = VYR_SHUF(u2, w2, _MM_SHUFFLE(3, 1, 3, 1));
  g.p[4] = VYR_SHUF(u4, w4, _MM_SHUFFLE(2, 0, 2, 0));
  g.p[5] = VYR_SHUF(u4, w4, _MM_SHUFFLE(3, 1, 3, 1));
  return g;
}

// Chroma as Cb | Cr << 20 (both below 1024): the filter then works on both at
// once, and Cb and Cr already sit at the v210 field positions 0 and 20.
const int kCrShift = 20;
__attribute__((always_inline)) inline __m128i Chroma(const Ycc4& p) {
  return _mm_or_si128(p.v[1], _mm_slli_epi32(p.v[2], kCrShift));
}

// Lane l's pixel i lies at s + 4 i + kLanes[l].
const int16_t kLanes[4] = {0, 4 * 12, 4 * 6, 4 * 18};

// The pixels that hold a tie (tied: bit 4 i + l for group i, lane l), mended
// one at a time through the generic kernel's own arithmetic: v holds the
// step's luma and chroma, groups 0 to 5 each. Away from a tie that arithmetic
// gives floor(N / 1000) too, so the pixel's other channels stay as they were.
__attribute__((noinline)) void MendStep(__m128i* v, uint32_t tied, const uint8_t* s, uint32_t width) {
  do {  // most often a single pixel
    const int bit = __builtin_ctz(tied);
    tied &= tied - 1;
    const int i = bit / 4, lane = bit % 4;
    int32_t exact[3];
    BgraToV210Exact(s + 4 * i + kLanes[lane], width, exact);
    const uint32_t chroma = static_cast<uint32_t>(exact[1]) | static_cast<uint32_t>(exact[2]) << kCrShift;
    memcpy(reinterpret_cast<uint8_t*>(&v[i]) + 4 * lane, &exact[0], 4);
    memcpy(reinterpret_cast<uint8_t*>(&v[6 + i]) + 4 * lane, &chroma, 4);
  } while (tied);
}

// The six groups of a step: luma in v[0..5], chroma in v[6..11]. Returns the
// lanes that hold a tie (bit 4 i + l for group i, lane l), not yet mended.
__attribute__((always_inline)) inline uint32_t StepValues(const uint8_t* s, const V210Coefs& c, __m128i* v) {
  const Groups g = Gather(s);
  uint32_t tied = 0;
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    __m128i tie, t3[3];
    const Ycc4 p = Pixels4Raw(g.p[i], c, &tie, t3);
    // Each channel's lanes apart: three moves to scalar cost less here than
    // merging the masks first (tie is left unused).
    const int lanes = _mm_movemask_ps(_mm_castsi128_ps(t3[0])) | _mm_movemask_ps(_mm_castsi128_ps(t3[1])) |
                      _mm_movemask_ps(_mm_castsi128_ps(t3[2]));
    tied |= static_cast<uint32_t>(lanes) << (4 * i);
    v[i] = p.v[0];
    v[6 + i] = Chroma(p);
  }
  return tied;
}

// Filters the step's chroma and writes its four blocks (ordinary stores: they
// cost less than streaming ones here). *lc: the left neighbour's Cb | Cr <<
// 20 for block 0, updated to pixel 23's.
__attribute__((always_inline)) inline void FinishStep(const __m128i* v, uint8_t* o, uint32_t* lc) {
  // (a + ((l + b) >> 1)) >> 1 on Cb and Cr at once: their sums never reach
  // the other's bits, and the shifts move Cr's low bits only into bits 18
  // and 19, which the words below leave out.
  auto filt = [](__m128i a, __m128i l, __m128i b) {
    return _mm_srli_epi32(_mm_add_epi32(a, _mm_srli_epi32(_mm_add_epi32(l, b), 1)), 1);
  };
  const __m128i c5 = v[11];
  // Left neighbour of each block's first pair: the previous block's last
  // pixel (lanes 0, 2, 1, 3 hold blocks 0, 1, 2, 3 in that order).
  const __m128i keep = _mm_setr_epi32(0, -1, -1, -1);
  const __m128i l0 = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(c5, _MM_SHUFFLE(1, 0, 2, 0)), keep),
                                  _mm_cvtsi32_si128(static_cast<int32_t>(*lc)));
  *lc = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(c5, _MM_SHUFFLE(3, 3, 3, 3))));
  const __m128i f0 = filt(v[6], l0, v[7]), f1 = filt(v[8], v[7], v[9]), f2 = filt(v[10], v[9], c5);
  // Fields in place.
  const __m128i m1 = _mm_set1_epi32(0x3FF << 10);
  const __m128i w0 = _mm_or_si128(_mm_and_si128(f0, _mm_set1_epi32(0x3FF | 0x3FF << 20)), _mm_slli_epi32(v[0], 10));
  const __m128i w1 = _mm_or_si128(_mm_or_si128(v[1], _mm_and_si128(_mm_slli_epi32(f1, 10), m1)), _mm_slli_epi32(v[2], 20));
  const __m128i w2 = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(f1, 20), _mm_slli_epi32(v[3], 10)), _mm_slli_epi32(f2, 20));
  const __m128i w3 = _mm_or_si128(_mm_or_si128(v[4], _mm_and_si128(_mm_srli_epi32(f2, 10), m1)), _mm_slli_epi32(v[5], 20));
  // The words of lane j belong to block 0, 2, 1, 3.
  WriteV210Words<false>(o, w0, w1, w2, w3, true);
}

// The steps of a row, in runs: the values of a run's steps first, then the
// few steps with a tie (about one in four) mended, then the writing. The
// branches then follow a short list instead of each step's arithmetic.
void V210Steps(const uint8_t* s, uint8_t* o, uint32_t steps, const V210Coefs& c, uint32_t width, uint32_t* lc) {
  const uint32_t kRun = 16;
  __m128i buf[kRun][12];
  uint32_t tied[kRun], list[kRun];
  for (uint32_t i0 = 0; i0 < steps; i0 += kRun) {
    const uint32_t n = steps - i0 < kRun ? steps - i0 : kRun;
    uint32_t count = 0;
    for (uint32_t j = 0; j < n; ++j) {
      tied[j] = StepValues(s + 96 * (i0 + j), c, buf[j]);
      list[count] = j;
      count += tied[j] != 0;
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t j = list[k];
      MendStep(buf[j], tied[j], s + 96 * (i0 + j), width);
    }
    for (uint32_t j = 0; j < n; ++j) FinishStep(buf[j], o + 64 * (i0 + j), lc);
  }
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
  uint32_t lc = static_cast<uint32_t>(first.cb) | static_cast<uint32_t>(first.cr) << kCrShift;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    V210Steps(w.src, w.dst, steps, c, width, &lc);
    int32_t lcb = static_cast<int32_t>(lc & 0x3FF), lcr = static_cast<int32_t>(lc >> kCrShift);
    V210Tail(w.src, w.dst, steps * 24, width, &lcb, &lcr);
    lc = static_cast<uint32_t>(lcb) | static_cast<uint32_t>(lcr) << kCrShift;
  }
}
