// RGB to YCbCr: entries and generic kernels (double precision).
#include <math.h>
#include <stdlib.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "PlainFpu.h"

namespace {

// Source pixel readers: channels as doubles. kBits 8: channels are bytes
// (B, G, R in that order); kFinite: every value is finite and small.
struct Bgra8 {
  enum { kBytes = 4, kBits = 8, kFinite = 1 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) { *b = p[0]; *g = p[1]; *r = p[2]; }
};
struct Rgb24 {
  enum { kBytes = 3, kBits = 8, kFinite = 1 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) { *b = p[0]; *g = p[1]; *r = p[2]; }
};
struct Bgra16 {
  enum { kBytes = 8, kBits = 16, kFinite = 1 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) {
    *b = Load16(p);
    *g = Load16(p + 2);
    *r = Load16(p + 4);
  }
};
struct BgraFloat {
  enum { kBytes = 16, kBits = 32, kFinite = 0 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) {
    *b = LoadF(p);
    *g = LoadF(p + 4);
    *r = LoadF(p + 8);
  }
};

// Sum in the order B term, G term, R term.
inline double Dot(const double m[3], double b, double g, double r) { return m[2] * b + m[1] * g + m[0] * r; }

struct Ycc {
  int32_t y, cb, cr;
};

// Pixels a row computes before it converts them together (TruncRun).
const uint32_t kUyvyRun = 128;

// Y, Cb and Cr of a run of pixels, unconverted.
template <class Px>
void Dots8(const uint8_t* p, uint32_t n, const double (*m)[3], double* o) {
  for (uint32_t x = 0; x < n; ++x, p += Px::kBytes, o += 3) {
    double b, g, r;
    Px::Read(p, &b, &g, &r);
    o[0] = Dot(m[0], b, g, r);
    o[1] = Dot(m[1], b, g, r);
    o[2] = Dot(m[2], b, g, r);
  }
}

template <class Px>
void ToUyvyGeneric(PixelOpDesc* d) {
  FpuScope fpu(kFpuDouble);
  const double (*m)[3] = PixelMatrixForWidth(d->width);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  double values[3 * kUyvyRun];
  int32_t ints[3 * kUyvyRun];
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    int32_t prevCb = 0, prevCr = 0;
    for (uint32_t run = 0; run < width; run += kUyvyRun) {
      const uint32_t n = width - run < kUyvyRun ? width - run : kUyvyRun;
      Dots8<Px>(w.src + run * Px::kBytes, n, m, values);
      TruncRun(values, ints, static_cast<int32_t>(3 * n));
      for (uint32_t i = 0; i < n; i += 2) {
        const uint32_t x = run + i;
        const bool lone = x + 1 == width;
        const int32_t* pa = ints + 3 * i;
        // A lone last pixel stands in for its missing right neighbour.
        const int32_t* pb = lone ? pa : pa + 3;
        const Ycc a = {Clamp(pa[0] + 16, 16, 235), Clamp(pa[1] + 128, 16, 240), Clamp(pa[2] + 128, 16, 240)};
        const Ycc b = {Clamp(pb[0] + 16, 16, 235), Clamp(pb[1] + 128, 16, 240), Clamp(pb[2] + 128, 16, 240)};
        const bool oddPair = ((x / 2) & 1) != 0;
        const int32_t lcb = oddPair ? prevCb : a.cb;
        const int32_t lcr = oddPair ? prevCr : a.cr;
        const int32_t cb = (a.cb + ((lcb + b.cb) >> 1)) >> 1;
        const int32_t cr = (a.cr + ((lcr + b.cr) >> 1)) >> 1;
        uint8_t* o = w.dst + x * 2;
        o[0] = static_cast<uint8_t>(cb);
        o[1] = static_cast<uint8_t>(a.y);
        if (!lone) {
          o[2] = static_cast<uint8_t>(cr);
          o[3] = static_cast<uint8_t>(b.y);
        }
        prevCb = b.cb;
        prevCr = b.cr;
      }
    }
  }
}

const double (*Scaled(uint32_t width, int bytesPerChannel))[3] {
  const bool hd = width >= kPixelHdWidth;
  switch (bytesPerChannel) {
    case 1: return hd ? PixelMatrix709x4 : PixelMatrix601x4;
    case 2: return hd ? PixelMatrix709d64 : PixelMatrix601d64;
    default: return hd ? PixelMatrix709x1024 : PixelMatrix601x1024;
  }
}

// Y, Cb and Cr of one pixel at 10 bits, unconverted, each clamped in
// floating point first, so out-of-range and NaN inputs stay legal.
inline double ClampTo(double v, double lo, double hi) { return !(v >= lo) ? lo : v >= hi ? hi : v; }
template <class Px>
inline void Dots10(const uint8_t* p, const double (*s)[3], double* o) {
  double b, g, r;
  Px::Read(p, &b, &g, &r);
  o[0] = ClampTo(64.5 + Dot(s[0], b, g, r), 64, 940);
  o[1] = ClampTo(512.5 + Dot(s[1], b, g, r), 64, 960);
  o[2] = ClampTo(512.5 + Dot(s[2], b, g, r), 64, 960);
}

// Out of line, so that the SSE2 BGRA to v210 kernel's tied pixels (through
// BgraToV210Exact) run the very instructions of the generic kernel, under
// the same control word (PlainFpu.h).
template <class Px>
__attribute__((noinline)) Ycc Pixel10(const uint8_t* p, const double (*s)[3]) {
  double v[3];
  Dots10<Px>(p, s, v);
  Ycc o;
  o.y = TruncInt(v[0]);
  o.cb = TruncInt(v[1]);
  o.cr = TruncInt(v[2]);
  return o;
}

// Pixels a row converts at once on the x87 (whole v210 blocks).
const uint32_t kV210Run = 96;

// Shared v210 writer of the generic kernels. The source gives the pixels of
// a row: src.Run(row, x, n) before it is asked for x to x + n - 1 with
// src.At(row, x). The chroma filter's left neighbour carries from each
// row's last pixel into the next row.
template <class Src>
void V210Rows(PixelOpDesc* d, Src& src) {
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  if (width == 0) return;
  bool first = true;
  int32_t lcb = 0, lcr = 0;
  // Rows are whole runs where each value is converted as it comes (SSE2).
  const uint32_t runLength = kTruncInRuns ? kV210Run : width;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    Ycc last = Ycc();
    for (uint32_t run = 0; run < width; run += runLength) {
      const uint32_t end = width - run < runLength ? width : run + runLength;
      src.Run(w.src, run, end - run);
      for (uint32_t x0 = run; x0 < end; x0 += 6) {
        int32_t y[6], cb[3], cr[3];
        for (int k = 0; k < 3; ++k) {
          const uint32_t x = x0 + 2 * k;
          // Positions past the width repeat the row's last pixel.
          const Ycc a = x < width ? src.At(w.src, x) : last;
          const Ycc b = x + 1 < width ? src.At(w.src, x + 1) : a;
          if (x < width) last = (x + 1 < width) ? b : a;
          if (first) {
            lcb = a.cb;
            lcr = a.cr;
            first = false;
          }
          y[2 * k] = a.y;
          y[2 * k + 1] = b.y;
          cb[k] = (a.cb + ((lcb + b.cb) >> 1)) >> 1;
          cr[k] = (a.cr + ((lcr + b.cr) >> 1)) >> 1;
          if (x < width) {
            lcb = b.cb;
            lcr = b.cr;
          }
        }
        StoreV210Block(w.dst + (x0 / 6) * 16, y, cb, cr);
      }
    }
  }
}

// RGB pixels. On the x87 a run is computed, then converted at once; 8-bit
// channels' products come from tables made per call by the very
// multiplications (the same sums, rounded the same), and values that are
// always finite are clamped once converted, which gives the same levels.
template <class Px>
struct RgbSource {
  const double (*s)[3];
  const double* products;  // [Y, Cb, Cr][R, G, B][256], or null
  uint32_t first;
  double values[3 * kV210Run];
  int32_t ints[3 * kV210Run];
  void Run(const uint8_t* row, uint32_t x, uint32_t n) {
    if (!kTruncInRuns) return;
    first = x;
    const uint8_t* p = row + x * Px::kBytes;
    if (products && Px::kBits == 8) {
      for (uint32_t i = 0; i < n; ++i, p += Px::kBytes) {
        const double* t = products;
        for (int c = 0; c < 3; ++c, t += 3 * 256)
          values[3 * i + c] = (c ? 512.5 : 64.5) + (t[512 + p[0]] + t[256 + p[1]] + t[p[2]]);
      }
    } else if (Px::kFinite) {
      for (uint32_t i = 0; i < n; ++i, p += Px::kBytes) {
        double b, g, r;
        Px::Read(p, &b, &g, &r);
        values[3 * i] = 64.5 + Dot(s[0], b, g, r);
        values[3 * i + 1] = 512.5 + Dot(s[1], b, g, r);
        values[3 * i + 2] = 512.5 + Dot(s[2], b, g, r);
      }
    } else {
      for (uint32_t i = 0; i < n; ++i, p += Px::kBytes) Dots10<Px>(p, s, values + 3 * i);
    }
    TruncRun(values, ints, static_cast<int32_t>(3 * n));
    if (Px::kFinite) {
      for (uint32_t i = 0; i < 3 * n; i += 3) {
        ints[i] = Clamp(ints[i], 64, 940);
        ints[i + 1] = Clamp(ints[i + 1], 64, 960);
        ints[i + 2] = Clamp(ints[i + 2], 64, 960);
      }
    }
  }
  Ycc At(const uint8_t* row, uint32_t x) {
    if (!kTruncInRuns) return Pixel10<Px>(row + x * Px::kBytes, s);
    const int32_t* v = ints + 3 * (x - first);
    return Ycc{v[0], v[1], v[2]};
  }
};

template <class Px>
void ToV210Generic(PixelOpDesc* d, int bytesPerChannel) {
  FpuScope fpu(kFpuDouble);
  RgbSource<Px> src;
  src.s = Scaled(d->width, bytesPerChannel);
  double* products = nullptr;
  if (kTruncInRuns && Px::kBits == 8 && (products = static_cast<double*>(malloc(9 * 256 * sizeof(double))))) {
    for (int row = 0; row < 3; ++row)
      for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) products[(3 * row + c) * 256 + v] = src.s[row][c] * v;
  }
  src.products = products;
  V210Rows(d, src);
  free(products);
}

// 16-bit VUYA pixels, read as they are asked for.
struct VuyaSource {
  void Run(const uint8_t*, uint32_t, uint32_t) {}
  Ycc At(const uint8_t* row, uint32_t x) {
    const uint8_t* p = row + 8 * x;
    Ycc o;
    o.cr = Load16(p) >> 6;
    o.cb = Load16(p + 2) >> 6;
    o.y = Load16(p + 4) >> 6;
    return o;
  }
};

}  // namespace

void BgraToUyvyGeneric(PixelOpDesc* d) { ToUyvyGeneric<Bgra8>(d); }
void Rgb24ToUyvyGeneric(PixelOpDesc* d) { ToUyvyGeneric<Rgb24>(d); }
void BgraToV210Generic(PixelOpDesc* d) { ToV210Generic<Bgra8>(d, 1); }

void BgraToV210Exact(const uint8_t* px, uint32_t width, int32_t out[3]) {
  FpuScope fpu(kFpuDouble);
  const Ycc o = Pixel10<Bgra8>(px, Scaled(width, 1));
  out[0] = o.y;
  out[1] = o.cb;
  out[2] = o.cr;
}
void Rgb24ToV210Generic(PixelOpDesc* d) { ToV210Generic<Rgb24>(d, 1); }
void Bgra16ToV210Generic(PixelOpDesc* d) { ToV210Generic<Bgra16>(d, 2); }
void BgraFloatToV210Generic(PixelOpDesc* d) { ToV210Generic<BgraFloat>(d, 4); }

void VuyaToV210Generic(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d = PlainPixelOpDesc(src, dst, width, srcRowBytes, dstRowBytes, height);
  VuyaSource pixels;
  V210Rows(&d, pixels);
}

VYR_ENTRY(ConvertBgraToUyvy, BgraToUyvy)
VYR_ENTRY(ConvertBgraToV210, BgraToV210)
VYR_GENERIC_ENTRY(ConvertRgb24ToUyvy, Rgb24ToUyvy)
VYR_GENERIC_ENTRY(ConvertRgb24ToV210, Rgb24ToV210)
VYR_GENERIC_ENTRY(ConvertBgra16ToV210, Bgra16ToV210)
VYR_GENERIC_ENTRY(ConvertBgraFloatToV210, BgraFloatToV210)

void ConvertVuyaToV210(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height) {
  if (PixelSse2Usable(dst, dstRowBytes))
    VuyaToV210Sse2(src, dst, width, srcRowBytes, dstRowBytes, height);
  else
    VuyaToV210Generic(src, dst, width, srcRowBytes, dstRowBytes, height);
}
