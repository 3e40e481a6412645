// Generic transition kernels: plain per-value arithmetic in floating point,
// truncated towards zero. Each kernel dispatches on the layout itself.
#include <cstdlib>
#include <cstring>

#include "FxKernels.h"
#include "FxPlan.h"
#include "PlainFpu.h"

namespace vyrfx {
namespace {

// The two words UnpackUnit reads for a missing v210 source. They are the same words as the SSE2
// BlackV210.
const uint32_t kV210BlackWords[2] = {0x20010200u, 0x04080040u};
// The bytes SrcByte returns for a missing UYVY source, indexed by the byte's position in a 4-byte
// pixel pair. They match the SSE2 BlackUyvy word.
const uint8_t kUyvyBlack[4] = {0x80, 0x10, 0x80, 0x10};

// memcpy reads an unaligned word without breaking aliasing rules. The word is taken in host byte
// order.
uint32_t ReadWord(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

void WriteWord(uint8_t* p, uint32_t w) { memcpy(p, &w, 4); }

// Value k (0..5) of a two-word unit; k 0, 2 and 4 are chroma.
void UnpackUnit(const uint8_t* p, int32_t v[6]) {
  uint32_t w0 = p ? ReadWord(p) : kV210BlackWords[0];
  uint32_t w1 = p ? ReadWord(p + 4) : kV210BlackWords[1];
  v[0] = w0 & 0x3FF;          // chroma
  v[1] = (w0 >> 10) & 0x3FF;  // luma
  v[2] = (w0 >> 20) & 0x3FF;  // chroma
  v[3] = w1 & 0x3FF;          // luma
  v[4] = (w1 >> 10) & 0x3FF;  // chroma
  v[5] = (w1 >> 20) & 0x3FF;  // luma
}

// Each value is masked to 10 bits, so an out-of-range result cannot spill into the next field.
// Bits 30-31 are written as 0.
void PackUnit(uint8_t* p, const int32_t v[6]) {
  uint32_t m = 0x3FF;
  WriteWord(p, (v[0] & m) | (v[1] & m) << 10 | (v[2] & m) << 20);
  WriteWord(p + 4, (v[3] & m) | (v[4] & m) << 10 | (v[5] & m) << 20);
}

bool IsChromaField(int k) { return k == 0 || k == 2 || k == 4; }

// A missing BGRA source reads 0 for every byte, and a missing UYVY source reads kUyvyBlack.
uint8_t SrcByte(const uint8_t* row, int32_t i, FxLayout layout) {
  if (row) return row[i];
  return layout == kFxUyvy ? kUyvyBlack[i & 3] : 0;
}

// On the x87 each value's conversion costs several times its arithmetic, so
// a frame's values are looked up in tables made for that frame by the very
// expression of the loop (the same bytes). The 64-bit build computes them.
#if defined(VYR_X87_MATH)
const bool kFrameTables = true;
#else
const bool kFrameTables = false;
#endif
// A table of two bytes' blends holds 65536 values: smaller frames blend directly.
const int64_t kPairTableBytes = 1 << 17;

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// One level of the additive dissolve in single precision: A's and B's
// levels above the offset, weighted, on the offset.
inline float AddLevel(float wa, float wb, int32_t x, int32_t y, float offset) {
  // A's term and the offset are added before B's term. That order fixes the float rounding that
  // both the direct path and the run path reproduce.
  float s = wa * static_cast<float>(x) + offset;
  return s + wb * static_cast<float>(y);
}
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

void CrossDissolveGeneric(PixelOpDesc* desc) {
  FxLayout layout = TransitionLayout(desc->fourcc);
  if (layout == kFxNone) return;
  FpuScope fpu(kFpuDouble);
  CrossPlan plan;
  PlanCross(&desc->progress, &plan);
  // Each output is q * A + p * B truncated. For example, p = 0.25, A = 200 and B = 100 give 150 +
  // 25 = 175.
  const double p = plan.p;
  const double q = 1.0 - p;
  FxRows r;
  // The row length comes from source A's row bytes, not from the destination's.
  TransitionRows((const uint8_t*)desc->src, desc->srcRowBytes, (const uint8_t*)desc->srcB,
                 desc->srcBRowBytes, (uint8_t*)desc->dst, desc->dstRowBytes, desc->height,
                 desc->srcRowBytes, &r);
  // pair[x << 8 | y]: the blend of byte x of A and byte y of B.
  uint8_t* pair = nullptr;
  // The pair table is built only with frame tables enabled, for 8-bit layouts, and for frames of
  // at least 131072 bytes. For example, 256 rows of 256 bytes (65536) blend directly. If malloc
  // fails, the code falls back to the direct loop.
  if (kFrameTables && layout != kFxV210 && r.count * r.len >= kPairTableBytes &&
      (pair = static_cast<uint8_t*>(malloc(65536))) != nullptr) {
    for (int32_t x = 0; x < 256; ++x)
      for (int32_t y = 0; y < 256; ++y) pair[x << 8 | y] = static_cast<uint8_t>(TruncInt(q * x + p * y));
  }
  const uint8_t* a = r.a;
  const uint8_t* b = r.b;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    // The first lambda supplies the six values of unit u, and the second receives them as integers
    // and packs them into the destination.
    if (layout == kFxV210 && kTruncInRuns) {
      // The x87 computes runs of values and converts each run at once.
      TruncInRuns<6>(
          r.len / 8,
          [&](int32_t u, double* v) {
            int32_t va[6], vb[6];
            UnpackUnit(a ? a + 8 * u : nullptr, va);
            UnpackUnit(b ? b + 8 * u : nullptr, vb);
            for (int k = 0; k < 6; ++k) v[k] = q * va[k] + p * vb[k];
          },
          [&](int32_t u, const int32_t* vo) { PackUnit(d + 8 * u, vo); });
    } else if (layout == kFxV210) {
      // Only whole 8-byte units are written. A trailing partial unit of the row is left as it was.
      for (int32_t i = 0; i + 8 <= r.len; i += 8) {
        int32_t va[6], vb[6], vo[6];
        UnpackUnit(a ? a + i : nullptr, va);
        UnpackUnit(b ? b + i : nullptr, vb);
        for (int k = 0; k < 6; ++k) vo[k] = TruncInt(q * va[k] + p * vb[k]);
        PackUnit(d + i, vo);
      }
    } else if (pair) {
      // UYVY rounds the length down to whole 4-byte pixel pairs, while BGRA blends every byte.
      const int32_t n = layout == kFxUyvy ? r.len & ~3 : r.len;
      for (int32_t i = 0; i < n; ++i) d[i] = pair[SrcByte(a, i, layout) << 8 | SrcByte(b, i, layout)];
    } else {
      const int32_t n = layout == kFxUyvy ? r.len & ~3 : r.len;
      for (int32_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(TruncInt(q * SrcByte(a, i, layout) + p * SrcByte(b, i, layout)));
    }
    // Null sources stay null. Only sources that are present step to their next row.
    if (a) a += r.aStep;
    if (b) b += r.bStep;
    d += r.dStep;
  }
  // pair is null when no table was built.
  free(pair);
}

void DipToBlackGeneric(PixelOpDesc* desc) {
  FxLayout layout;
  DipPlan plan;
  FxRows r;
  if (!PlanDipFrame(desc, &layout, &plan, &r)) return;
  FpuScope fpu(kFpuFloat);
  // h is the source's level: 1 shows the source unchanged, 0 gives black.
  const float h = plan.levelF;
  // Tables by stored value: 8-bit chroma (and BGRA) and luma, 10-bit chroma and luma.
  uint8_t c8[256], y8[256];
  int32_t c10[1024], y10[1024];
  // Tables are indexed by stored value. 1024 entries cover every masked 10-bit field, so c10[v[k]]
  // and y10[v[k]] stay in range.
  if (kFrameTables) {
    if (layout == kFxV210) {
      for (int32_t v = 0; v < 1024; ++v) {
        c10[v] = TruncInt(static_cast<float>(v - 512) * h + 512.0f);
        y10[v] = TruncInt(static_cast<float>(Max(v - 64, 0)) * h + 64.0f);
      }
    } else {
      for (int32_t v = 0; v < 256; ++v) {
        c8[v] = layout == kFxBgra ? static_cast<uint8_t>(TruncInt(static_cast<float>(v) * h))
                                  : static_cast<uint8_t>(TruncInt(static_cast<float>(v - 128) * h + 128.0f));
        // Luma below the floor counts as the floor. For example, with h = 0.5, luma 216 gives 200
        // * 0.5 + 16 = 116, and chroma 200 gives 72 * 0.5 + 128 = 164.
        y8[v] = static_cast<uint8_t>(TruncInt(static_cast<float>(Max(v - 16, 0)) * h + 16.0f));
      }
    }
  }
  const uint8_t* s = r.a;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    if (layout == kFxBgra && kFrameTables) {
      // BGRA scales every byte towards 0, alpha included, using the c8 table.
      for (int32_t i = 0; i < r.len; ++i) d[i] = c8[s ? s[i] : 0];
    } else if (layout == kFxBgra) {
      for (int32_t i = 0; i < r.len; ++i)
        d[i] = static_cast<uint8_t>(TruncInt(static_cast<float>(s ? s[i] : 0) * h));
    } else if (layout == kFxUyvy && kFrameTables) {
      // Even bytes are chroma and odd bytes are luma. An odd final byte of the row is not written.
      for (int32_t i = 0; i + 2 <= r.len; i += 2) {
        d[i] = c8[SrcByte(s, i, layout)];
        d[i + 1] = y8[SrcByte(s, i + 1, layout)];
      }
    } else if (layout == kFxUyvy) {
      for (int32_t i = 0; i + 2 <= r.len; i += 2) {
        float c = static_cast<float>(SrcByte(s, i, layout) - 128);
        float y = static_cast<float>(Max(SrcByte(s, i + 1, layout) - 16, 0));
        d[i] = static_cast<uint8_t>(TruncInt(c * h + 128.0f));
        d[i + 1] = static_cast<uint8_t>(TruncInt(y * h + 16.0f));
      }
    } else {
      for (int32_t i = 0; i + 8 <= r.len; i += 8) {
        int32_t v[6];
        UnpackUnit(s ? s + i : nullptr, v);
        for (int k = 0; k < 6; ++k) {
          if (kFrameTables)
            v[k] = IsChromaField(k) ? c10[v[k]] : y10[v[k]];
          else if (IsChromaField(k))
            v[k] = TruncInt(static_cast<float>(v[k] - 512) * h + 512.0f);
          else
            v[k] = TruncInt(static_cast<float>(Max(v[k] - 64, 0)) * h + 64.0f);
        }
        PackUnit(d + i, v);
      }
    }
    if (s) s += r.aStep;
    d += r.dStep;
  }
}

void AdditiveDissolveGeneric(PixelOpDesc* desc) {
  FxLayout layout = TransitionLayout(desc->fourcc);
  if (layout == kFxNone) return;
  AddPlan plan;
  PlanAdditive(&desc->progress, &desc->param1, &desc->param2, &plan);
  // BGRA blends in double precision, the 4:2:2 layouts in single.
  FpuScope fpu(layout == kFxBgra ? kFpuDouble : kFpuFloat);
  FxRows r;
  TransitionRows((const uint8_t*)desc->src, desc->srcRowBytes, (const uint8_t*)desc->srcB,
                 desc->srcBRowBytes, (uint8_t*)desc->dst, desc->dstRowBytes, desc->height,
                 desc->srcRowBytes, &r);
  const float wa = plan.WAf, wb = plan.WBf;
  const uint8_t* a = r.a;
  const uint8_t* b = r.b;
  uint8_t* d = r.d;
  // The x87 computes runs of values and converts each run at once.
  for (int64_t row = 0; row < r.count; ++row) {
    if (layout == kFxBgra) {
      // For example, WAd = 1, WBd = 0.5, A = 200 and B = 120 give 260, which is capped at 255.
      auto value = [&](int32_t i) { return plan.WAd * (a ? a[i] : 0) + plan.WBd * (b ? b[i] : 0); };
      auto put = [&](int32_t i, int32_t v) { d[i] = static_cast<uint8_t>(Min(255, v)); };
      if (kTruncInRuns)
        TruncInRuns<1>(r.len, [&](int32_t i, double* v) { v[0] = value(i); },
                       [&](int32_t i, const int32_t* v) { put(i, v[0]); });
      else
        for (int32_t i = 0; i < r.len; ++i) put(i, TruncInt(value(i)));
    } else if (layout == kFxUyvy) {
      const int32_t n = r.len & ~3;
      auto value = [&](int32_t i) {
        const int32_t x = SrcByte(a, i, layout), y = SrcByte(b, i, layout);
        // Odd bytes are luma, weighted above 16 with negative levels raised to 0. Even bytes are
        // chroma, weighted around 128.
        if (i & 1) return AddLevel(wa, wb, Max(0, x - 16), Max(0, y - 16), 16.0f);
        return AddLevel(wa, wb, x - 128, y - 128, 128.0f);
      };
      auto put = [&](int32_t i, int32_t v) {
        // Luma is capped at 235, and chroma is limited to 16..240.
        d[i] = static_cast<uint8_t>((i & 1) ? Min(235, v) : Min(240, Max(16, v)));
      };
      if (kTruncInRuns)
        TruncInRuns<1>(n, [&](int32_t i, double* v) { v[0] = value(i); },
                       [&](int32_t i, const int32_t* v) { put(i, v[0]); });
      else
        for (int32_t i = 0; i < n; ++i) put(i, TruncInt(value(i)));
    } else {
      auto values = [&](int32_t u, double* v) {
        int32_t va[6], vb[6];
        UnpackUnit(a ? a + 8 * u : nullptr, va);
        UnpackUnit(b ? b + 8 * u : nullptr, vb);
        for (int k = 0; k < 6; ++k)
          v[k] = IsChromaField(k) ? AddLevel(wa, wb, va[k] - 512, vb[k] - 512, 512.0f)
                                  : AddLevel(wa, wb, Max(0, va[k] - 64), Max(0, vb[k] - 64), 64.0f);
      };
      auto put = [&](int32_t u, const int32_t* in) {
        int32_t vo[6];
        // Chroma is limited to 64..960 and luma is capped at 940, whichever path computed the
        // value.
        for (int k = 0; k < 6; ++k) vo[k] = IsChromaField(k) ? Min(960, Max(64, in[k])) : Min(940, in[k]);
        PackUnit(d + 8 * u, vo);
      };
      if (kTruncInRuns) {
        TruncInRuns<6>(r.len / 8, values, put);
      } else {
        for (int32_t i = 0; i + 8 <= r.len; i += 8) {
          int32_t va[6], vb[6], vo[6];
          UnpackUnit(a ? a + i : nullptr, va);
          UnpackUnit(b ? b + i : nullptr, vb);
          for (int k = 0; k < 6; ++k) {
            if (IsChromaField(k))
              vo[k] = Min(960, Max(64, TruncInt(AddLevel(wa, wb, va[k] - 512, vb[k] - 512, 512.0f))));
            else
              vo[k] = Min(940, TruncInt(AddLevel(wa, wb, Max(0, va[k] - 64), Max(0, vb[k] - 64), 64.0f)));
          }
          PackUnit(d + i, vo);
        }
      }
    }
    if (a) a += r.aStep;
    if (b) b += r.bStep;
    d += r.dStep;
  }
}

void DipToColorGeneric(PixelOpDesc* desc) {
  FxLayout layout;
  DipPlan plan;
  FxRows r;
  if (!PlanDipFrame(desc, &layout, &plan, &r)) return;
  DipColour colour;
  // The descriptor's mode carries the colour, and its width chooses the matrix.
  PlanColour(static_cast<uint32_t>(desc->mode), desc->width, &colour);
  FpuScope fpu(kFpuDouble);
  const double h = plan.levelD;
  // g is the colour's weight and h the source's, so the two always sum to 1.
  const double g = 1.0 - h;
  // Tables by component (B, G, R, A; Cb, Y, Cr, Y) and stored value.
  uint8_t t8[4][256];
  int32_t t10[4][1024];
  if (kFrameTables) {
    for (int32_t comp = 0; comp < 4; ++comp) {
      if (layout == kFxV210) {
        const int32_t cc = colour.off10[comp];
        for (int32_t v = 0; v < 1024; ++v)
          t10[comp][v] = (comp == 1 || comp == 3) ? TruncInt(g * cc + 64.0 + h * Max(0, v - 64))
                                                  : TruncInt(g * cc + 512.0 + h * (v - 512));
      } else if (layout == kFxBgra) {
        for (int32_t v = 0; v < 256; ++v)
          t8[comp][v] = static_cast<uint8_t>(TruncInt(colour.bgra[comp] * g + v * h));
      } else {
        const int32_t cc = colour.off8[comp];
        for (int32_t v = 0; v < 256; ++v)
          t8[comp][v] = static_cast<uint8_t>((comp == 1 || comp == 3) ? TruncInt(g * cc + 16.0 + h * Max(0, v - 16))
                                                                      : TruncInt(g * cc + 128.0 + h * (v - 128)));
      }
    }
  }
  const uint8_t* s = r.a;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    if (layout == kFxBgra && kFrameTables) {
      // Byte i of a BGRA row takes component i & 3 of the colour.
      for (int32_t i = 0; i < r.len; ++i) d[i] = t8[i & 3][s ? s[i] : 0];
    } else if (layout == kFxUyvy && kFrameTables) {
      for (int32_t i = 0; i + 2 <= r.len; i += 2) {
        // The first pair of each 4-byte group takes Cb (component 0) and the second takes Cr
        // (component 2). Luma always uses component 1.
        d[i] = t8[(i & 2) ? 2 : 0][SrcByte(s, i, layout)];
        d[i + 1] = t8[1][SrcByte(s, i + 1, layout)];
      }
    } else if (layout == kFxBgra) {
      for (int32_t i = 0; i < r.len; ++i)
        d[i] = static_cast<uint8_t>(TruncInt(colour.bgra[i & 3] * g + (s ? s[i] : 0) * h));
    } else if (layout == kFxUyvy) {
      for (int32_t i = 0; i + 2 <= r.len; i += 2) {
        // Units alternate between the U and the V byte of a pixel pair.
        int32_t cc = (i & 2) ? colour.off8[2] : colour.off8[0];
        int32_t x = SrcByte(s, i, layout), y = SrcByte(s, i + 1, layout);
        d[i] = static_cast<uint8_t>(TruncInt(g * cc + 128.0 + h * (x - 128)));
        d[i + 1] = static_cast<uint8_t>(TruncInt(g * colour.off8[1] + 16.0 + h * Max(0, y - 16)));
      }
    } else {
      for (int32_t i = 0; i + 8 <= r.len; i += 8) {
        int32_t v[6];
        UnpackUnit(s ? s + i : nullptr, v);
        // Field k of the row takes colour component k mod 4 (Cb, Y, Cr, Y).
        int32_t first = (i / 8 * 6) & 3;
        for (int k = 0; k < 6; ++k) {
          int32_t comp = (first + k) & 3;
          int32_t cc = colour.off10[comp];
          if (kFrameTables)
            v[k] = t10[comp][v[k]];
          else if (comp == 1 || comp == 3)
            v[k] = TruncInt(g * cc + 64.0 + h * Max(0, v[k] - 64));
          else
            v[k] = TruncInt(g * cc + 512.0 + h * (v[k] - 512));
        }
        PackUnit(d + i, v);
      }
    }
    // A null source stays null on every row, so each row reads black.
    if (s) s += r.aStep;
    d += r.dStep;
  }
}

}  // namespace vyrfx
