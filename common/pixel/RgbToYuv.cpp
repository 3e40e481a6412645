// RGB to YCbCr: entries and generic kernels (double precision).
#include <math.h>

#include "PixelKernels.h"
#include "PixelRows.h"
#include "PlainFpu.h"

namespace {

// Source pixel readers: channels as doubles.
struct Bgra8 {
  enum { kBytes = 4 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) { *b = p[0]; *g = p[1]; *r = p[2]; }
};
struct Rgb24 {
  enum { kBytes = 3 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) { *b = p[0]; *g = p[1]; *r = p[2]; }
};
struct Bgra16 {
  enum { kBytes = 8 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) {
    *b = Load16(p);
    *g = Load16(p + 2);
    *r = Load16(p + 4);
  }
};
struct BgraFloat {
  enum { kBytes = 16 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) {
    *b = LoadF(p);
    *g = LoadF(p + 4);
    *r = LoadF(p + 8);
  }
};

// Sum in the order B term, G term, R term.
inline double Dot(const double m[3], double b, double g, double r) { return m[2] * b + m[1] * g + m[0] * r; }

// Clamps in floating point first, so out-of-range and NaN inputs stay legal.
inline int32_t TruncClamp(double v, int32_t lo, int32_t hi) {
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return TruncInt(v);
}

struct Ycc {
  int32_t y, cb, cr;
};

template <class Px>
Ycc Pixel8(const uint8_t* p, const double (*m)[3]) {
  double b, g, r;
  Px::Read(p, &b, &g, &r);
  Ycc o;
  o.y = Clamp(TruncInt(Dot(m[0], b, g, r)) + 16, 16, 235);
  o.cb = Clamp(TruncInt(Dot(m[1], b, g, r)) + 128, 16, 240);
  o.cr = Clamp(TruncInt(Dot(m[2], b, g, r)) + 128, 16, 240);
  return o;
}

template <class Px>
void ToUyvyGeneric(PixelOpDesc* d) {
  FpuScope fpu(kFpuDouble);
  const double (*m)[3] = PixelMatrixForWidth(d->width);
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    int32_t prevCb = 0, prevCr = 0;
    for (uint32_t x = 0; x < width; x += 2) {
      const bool lone = x + 1 == width;
      const Ycc a = Pixel8<Px>(w.src + x * Px::kBytes, m);
      // A lone last pixel stands in for its missing right neighbour.
      const Ycc b = lone ? a : Pixel8<Px>(w.src + (x + 1) * Px::kBytes, m);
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

const double (*Scaled(uint32_t width, int bytesPerChannel))[3] {
  const bool hd = width >= kPixelHdWidth;
  switch (bytesPerChannel) {
    case 1: return hd ? PixelMatrix709x4 : PixelMatrix601x4;
    case 2: return hd ? PixelMatrix709d64 : PixelMatrix601d64;
    default: return hd ? PixelMatrix709x1024 : PixelMatrix601x1024;
  }
}

// Out of line, so that the SSE2 BGRA to v210 kernel's tied pixels (through
// BgraToV210Exact) run the very instructions of the generic kernel, under
// the same control word (PlainFpu.h).
template <class Px>
__attribute__((noinline)) Ycc Pixel10(const uint8_t* p, const double (*s)[3]) {
  double b, g, r;
  Px::Read(p, &b, &g, &r);
  Ycc o;
  o.y = TruncClamp(64.5 + Dot(s[0], b, g, r), 64, 940);
  o.cb = TruncClamp(512.5 + Dot(s[1], b, g, r), 64, 960);
  o.cr = TruncClamp(512.5 + Dot(s[2], b, g, r), 64, 960);
  return o;
}

// Shared v210 writer of the generic kernels: the chroma filter's left
// neighbour carries from each row's last pixel into the next row.
template <class Conv>
void V210Rows(PixelOpDesc* d, Conv conv, int srcBytes) {
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  if (width == 0) return;
  bool first = true;
  int32_t lcb = 0, lcr = 0;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    Ycc last = Ycc();
    for (uint32_t x0 = 0; x0 < width; x0 += 6) {
      int32_t y[6], cb[3], cr[3];
      for (int k = 0; k < 3; ++k) {
        const uint32_t x = x0 + 2 * k;
        // Positions past the width repeat the row's last pixel.
        const Ycc a = x < width ? conv(w.src + x * srcBytes) : last;
        const Ycc b = x + 1 < width ? conv(w.src + (x + 1) * srcBytes) : a;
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

template <class Px>
void ToV210Generic(PixelOpDesc* d, int bytesPerChannel) {
  FpuScope fpu(kFpuDouble);
  const double (*s)[3] = Scaled(d->width, bytesPerChannel);
  V210Rows(d, [s](const uint8_t* p) { return Pixel10<Px>(p, s); }, Px::kBytes);
}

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
  V210Rows(&d,
           [](const uint8_t* p) {
             Ycc o;
             o.cr = Load16(p) >> 6;
             o.cb = Load16(p + 2) >> 6;
             o.y = Load16(p + 4) >> 6;
             return o;
           },
           8);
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
