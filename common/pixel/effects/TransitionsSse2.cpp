// SSE2 transition kernels. Values are widened to 16-bit lanes and blended
// with one multiply-add per pair of weights; 4:2:2 lanes alternate chroma
// and luma, v210 fields are gathered into three vectors of eight lanes.
// Rows are processed in whole 16-byte (v210: 32-byte) steps; a short tail
// goes through the same arithmetic on a stack copy so every unit of the
// row is written.
#include <emmintrin.h>

#include <cstring>

#include "FxKernels.h"
#include "FxPlan.h"

namespace vyrfx {
namespace {

// The per-step helpers are forced inline so each kernel's loop is one body.
#define FX_INLINE inline __attribute__((always_inline))

// Lane pattern (x, y, x, y, ...) of eight 16-bit lanes.
__m128i Pat(int x, int y) {
  return _mm_setr_epi16(static_cast<short>(x), static_cast<short>(y), static_cast<short>(x),
                        static_cast<short>(y), static_cast<short>(x), static_cast<short>(y),
                        static_cast<short>(x), static_cast<short>(y));
}

__m128i WeightPair(int32_t w0, int32_t w1) {
  return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(w0) & 0xFFFF) |
                                         (static_cast<uint32_t>(w1) << 16)));
}

// (a * w0 + b * w1) >> 8 for eight signed 16-bit lanes.
FX_INLINE __m128i Blend16(__m128i a, __m128i b, __m128i w) {
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w);
  return _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8));
}

FX_INLINE __m128i Lo8(__m128i x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
FX_INLINE __m128i Hi8(__m128i x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }

// Gathers the fields of two v210 blocks: lanes 0-3 from x's words, 4-7 from y's.
FX_INLINE void Split(__m128i x, __m128i y, __m128i* f0, __m128i* f1, __m128i* f2) {
  const __m128i m = _mm_set1_epi32(0x3FF);
  *f0 = _mm_packs_epi32(_mm_and_si128(x, m), _mm_and_si128(y, m));
  *f1 = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(x, 10), m),
                        _mm_and_si128(_mm_srli_epi32(y, 10), m));
  *f2 = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(x, 20), m),
                        _mm_and_si128(_mm_srli_epi32(y, 20), m));
}

// Packs three field vectors back into two blocks; bits 30-31 come out 0.
FX_INLINE void Join(__m128i f0, __m128i f1, __m128i f2, __m128i* x, __m128i* y) {
  const __m128i m = _mm_set1_epi16(0x3FF);
  const __m128i z = _mm_setzero_si128();
  f0 = _mm_and_si128(f0, m);
  f1 = _mm_and_si128(f1, m);
  f2 = _mm_and_si128(f2, m);
  *x = _mm_or_si128(_mm_or_si128(_mm_unpacklo_epi16(f0, z),
                                 _mm_slli_epi32(_mm_unpacklo_epi16(f1, z), 10)),
                    _mm_slli_epi32(_mm_unpacklo_epi16(f2, z), 20));
  *y = _mm_or_si128(_mm_or_si128(_mm_unpackhi_epi16(f0, z),
                                 _mm_slli_epi32(_mm_unpackhi_epi16(f1, z), 10)),
                    _mm_slli_epi32(_mm_unpackhi_epi16(f2, z), 20));
}

// Black as the SSE2 kernels read a missing source.
__m128i BlackBgra() { return _mm_set1_epi32(static_cast<int>(0xFF000000u)); }
__m128i BlackUyvy() { return _mm_set1_epi32(0x10801080); }
void BlackV210(__m128i* x, __m128i* y) {
  *x = _mm_setr_epi32(0x20010200, 0x04080040, 0x20010200, 0x04080040);
  *y = *x;
}

FX_INLINE __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

FX_INLINE __m128i LoadPart(const uint8_t* p, int32_t n) {
  alignas(16) uint8_t t[16] = {};
  memcpy(t, p, static_cast<size_t>(n));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}

FX_INLINE void StorePart(uint8_t* p, __m128i v, int32_t n) {
  alignas(16) uint8_t t[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
  memcpy(p, t, static_cast<size_t>(n));
}

// 16-byte steps; op(a, b) returns the output block. unit: the smallest
// whole piece of a tail that is written.
template <class Op>
void Walk16(const FxRows& r, __m128i blackA, __m128i blackB, int32_t unit, const Op& op) {
  if (r.len <= 0 || r.count <= 0) return;
  const int32_t whole = r.len & ~15;
  const int32_t tail = (r.len - whole) / unit * unit;
  const uint8_t* a = r.a;
  const uint8_t* b = r.b;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    for (int32_t i = 0; i < whole; i += 16) {
      __m128i va = a ? Load(a + i) : blackA;
      __m128i vb = b ? Load(b + i) : blackB;
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), op(va, vb));
    }
    if (tail) {
      __m128i va = a ? LoadPart(a + whole, tail) : blackA;
      __m128i vb = b ? LoadPart(b + whole, tail) : blackB;
      StorePart(d + whole, op(va, vb), tail);
    }
    if (a) a += r.aStep;
    if (b) b += r.bStep;
    d += r.dStep;
  }
  _mm_sfence();
}

// 32-byte v210 steps; op(a0, a1, b0, b1, &o0, &o1).
template <class Op>
void Walk32(const FxRows& r, int32_t unit, const Op& op) {
  if (r.len <= 0 || r.count <= 0) return;
  const int32_t whole = r.len & ~31;
  const int32_t tail = (r.len - whole) / unit * unit;
  __m128i k0, k1;
  BlackV210(&k0, &k1);
  const uint8_t* a = r.a;
  const uint8_t* b = r.b;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    for (int32_t i = 0; i < whole; i += 32) {
      __m128i a0 = a ? Load(a + i) : k0, a1 = a ? Load(a + i + 16) : k1;
      __m128i b0 = b ? Load(b + i) : k0, b1 = b ? Load(b + i + 16) : k1;
      __m128i o0, o1;
      op(a0, a1, b0, b1, &o0, &o1);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), o0);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), o1);
    }
    if (tail) {
      alignas(16) uint8_t ta[32] = {}, tb[32] = {}, to[32];
      if (a) memcpy(ta, a + whole, static_cast<size_t>(tail));
      if (b) memcpy(tb, b + whole, static_cast<size_t>(tail));
      const __m128i* pa = reinterpret_cast<const __m128i*>(ta);
      const __m128i* pb = reinterpret_cast<const __m128i*>(tb);
      __m128i a0 = a ? _mm_load_si128(pa) : k0, a1 = a ? _mm_load_si128(pa + 1) : k1;
      __m128i b0 = b ? _mm_load_si128(pb) : k0, b1 = b ? _mm_load_si128(pb + 1) : k1;
      __m128i o0, o1;
      op(a0, a1, b0, b1, &o0, &o1);
      _mm_store_si128(reinterpret_cast<__m128i*>(to), o0);
      _mm_store_si128(reinterpret_cast<__m128i*>(to + 16), o1);
      memcpy(d + whole, to, static_cast<size_t>(tail));
    }
    if (a) a += r.aStep;
    if (b) b += r.bStep;
    d += r.dStep;
  }
  _mm_sfence();
}

// Applies f(lanesA, lanesB, pattern) to the three field vectors of a v210 step;
// pattern 0 marks vectors whose even lanes are chroma (fields 0 and 2),
// pattern 1 the middle field, whose even lanes are luma.
template <class F>
FX_INLINE void V210Each(__m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* o0, __m128i* o1,
              const F& f) {
  __m128i fa0, fa1, fa2, fb0, fb1, fb2;
  Split(a0, a1, &fa0, &fa1, &fa2);
  Split(b0, b1, &fb0, &fb1, &fb2);
  Join(f(fa0, fb0, 0), f(fa1, fb1, 1), f(fa2, fb2, 2), o0, o1);
}

}  // namespace

void CrossDissolveSse2(PixelOpDesc* desc) {
  FxLayout layout = TransitionLayout(desc->fourcc);
  if (layout == kFxNone) return;
  CrossPlan plan;
  PlanCross(&desc->progress, &plan);
  FxRows rows;
  TransitionRows((const uint8_t*)desc->src, desc->srcRowBytes, (const uint8_t*)desc->srcB,
                 desc->srcBRowBytes, (uint8_t*)desc->dst, desc->dstRowBytes, desc->height,
                 desc->srcRowBytes, &rows);
  const __m128i w = WeightPair(plan.wA, plan.wB);
  auto bytes = [w](__m128i a, __m128i b) {
    return _mm_packus_epi16(Blend16(Lo8(a), Lo8(b), w), Blend16(Hi8(a), Hi8(b), w));
  };
  if (layout == kFxBgra) {
    Walk16(rows, BlackBgra(), BlackBgra(), 1, bytes);
  } else if (layout == kFxUyvy) {
    Walk16(rows, BlackUyvy(), BlackUyvy(), 4, bytes);
  } else {
    Walk32(rows, 8, [w](__m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* o0,
                        __m128i* o1) {
      V210Each(a0, a1, b0, b1, o0, o1, [w](__m128i a, __m128i b, int) { return Blend16(a, b, w); });
    });
  }
}

// The three-span dips share one walk: source in use in lane A, nothing in B.
void DipToBlackSse2(PixelOpDesc* desc) {
  FxLayout layout;
  DipPlan plan;
  FxRows rows;
  if (!PlanDipFrame(desc, &layout, &plan, &rows)) return;
  const __m128i zero = _mm_setzero_si128();
  if (layout == kFxBgra) {
    const __m128i w = WeightPair(plan.w, 0);
    Walk16(rows, BlackBgra(), zero, 1, [w, zero](__m128i x, __m128i) {
      return _mm_packus_epi16(Blend16(Lo8(x), zero, w), Blend16(Hi8(x), zero, w));
    });
  } else if (layout == kFxUyvy) {
    const __m128i w = WeightPair(plan.w, 0);
    const __m128i off = Pat(128, 16), floorIn = Pat(-128, 0);
    const __m128i lo = Pat(16, 16), hi = Pat(240, 235);
    auto lanes = [=](__m128i x) {
      __m128i t = _mm_max_epi16(_mm_sub_epi16(x, off), floorIn);
      __m128i v = _mm_add_epi16(Blend16(t, zero, w), off);
      return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    };
    Walk16(rows, BlackUyvy(), zero, 2, [=](__m128i x, __m128i) {
      return _mm_packus_epi16(lanes(Lo8(x)), lanes(Hi8(x)));
    });
  } else {
    // Mixed with a black frame; weights may sum to 257, so limit to 1023.
    const __m128i w = WeightPair(plan.w, plan.wk);
    const __m128i kc = Pat(512, 64), km = Pat(64, 512), top = _mm_set1_epi16(1023);
    Walk32(rows, 8, [=](__m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* o0,
                        __m128i* o1) {
      V210Each(a0, a1, b0, b1, o0, o1, [=](__m128i x, __m128i, int pattern) {
        return _mm_min_epi16(Blend16(x, pattern == 1 ? km : kc, w), top);
      });
    });
  }
}

void AdditiveDissolveSse2(PixelOpDesc* desc) {
  FxLayout layout = TransitionLayout(desc->fourcc);
  if (layout == kFxNone) return;
  AddPlan plan;
  PlanAdditive(&desc->progress, &desc->param1, &desc->param2, &plan);
  FxRows rows;
  TransitionRows((const uint8_t*)desc->src, desc->srcRowBytes, (const uint8_t*)desc->srcB,
                 desc->srcBRowBytes, (uint8_t*)desc->dst, desc->dstRowBytes, desc->height,
                 desc->srcRowBytes, &rows);
  const __m128i w = WeightPair(plan.wA, plan.wB);
  if (layout == kFxBgra) {
    Walk16(rows, BlackBgra(), BlackBgra(), 1, [w](__m128i a, __m128i b) {
      return _mm_packus_epi16(Blend16(Lo8(a), Lo8(b), w), Blend16(Hi8(a), Hi8(b), w));
    });
  } else if (layout == kFxUyvy) {
    const __m128i off = Pat(128, 16), floorIn = Pat(-128, 0);
    const __m128i lo = Pat(16, 16), hi = Pat(240, 235);
    auto lanes = [=](__m128i a, __m128i b) {
      __m128i ta = _mm_max_epi16(_mm_sub_epi16(a, off), floorIn);
      __m128i tb = _mm_max_epi16(_mm_sub_epi16(b, off), floorIn);
      __m128i v = _mm_add_epi16(Blend16(ta, tb, w), off);
      return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    };
    Walk16(rows, BlackUyvy(), BlackUyvy(), 4, [=](__m128i a, __m128i b) {
      return _mm_packus_epi16(lanes(Lo8(a), Lo8(b)), lanes(Hi8(a), Hi8(b)));
    });
  } else {
    // Chroma of each source is raised to 64 before weighting.
    const __m128i offC = Pat(512, 64), offM = Pat(64, 512);
    const __m128i flC = Pat(-448, 0), flM = Pat(0, -448);
    const __m128i lo = _mm_set1_epi16(64);
    const __m128i hiC = Pat(960, 940), hiM = Pat(940, 960);
    Walk32(rows, 8, [=](__m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* o0,
                        __m128i* o1) {
      V210Each(a0, a1, b0, b1, o0, o1, [=](__m128i a, __m128i b, int pattern) {
        const __m128i off = pattern == 1 ? offM : offC;
        const __m128i fl = pattern == 1 ? flM : flC;
        const __m128i hi = pattern == 1 ? hiM : hiC;
        __m128i ta = _mm_max_epi16(_mm_sub_epi16(a, off), fl);
        __m128i tb = _mm_max_epi16(_mm_sub_epi16(b, off), fl);
        __m128i v = _mm_add_epi16(Blend16(ta, tb, w), off);
        return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
      });
    });
  }
}

void DipToColorSse2(PixelOpDesc* desc) {
  FxLayout layout;
  DipPlan plan;
  FxRows rows;
  if (!PlanDipFrame(desc, &layout, &plan, &rows)) return;
  DipColour colour;
  PlanColour(static_cast<uint32_t>(desc->mode), desc->width, &colour);
  const __m128i w = WeightPair(plan.w, 256 - plan.w);
  const __m128i zero = _mm_setzero_si128();
  if (layout == kFxBgra || layout == kFxUyvy) {
    uint32_t c32;
    memcpy(&c32, layout == kFxBgra ? colour.bgra : colour.uyvy, 4);
    const __m128i c = _mm_set1_epi32(static_cast<int>(c32));
    const __m128i cl = Lo8(c), ch = Hi8(c);
    Walk16(rows, layout == kFxBgra ? BlackBgra() : BlackUyvy(), zero, layout == kFxBgra ? 1 : 2,
           [=](__m128i x, __m128i) {
             return _mm_packus_epi16(Blend16(Lo8(x), cl, w), Blend16(Hi8(x), ch, w));
           });
  } else {
    // Field k of a row takes colour component k mod 4 (Cb, Y, Cr, Y).
    const uint16_t* v = colour.v210;
    const __m128i c0 = _mm_setr_epi16(v[0], v[1], v[2], v[3], v[0], v[1], v[2], v[3]);
    const __m128i c1 = _mm_setr_epi16(v[1], v[0], v[3], v[2], v[1], v[0], v[3], v[2]);
    const __m128i c2 = _mm_setr_epi16(v[2], v[3], v[0], v[1], v[2], v[3], v[0], v[1]);
    Walk32(rows, 8, [=](__m128i a0, __m128i a1, __m128i b0, __m128i b1, __m128i* o0,
                        __m128i* o1) {
      V210Each(a0, a1, b0, b1, o0, o1, [=](__m128i x, __m128i, int pattern) {
        return Blend16(x, pattern == 0 ? c0 : pattern == 1 ? c1 : c2, w);
      });
    });
  }
}

}  // namespace vyrfx
