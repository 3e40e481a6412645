// Today's generic 8-bit RGB to v210 kernels (double precision), kept as the
// reference the table-driven form must match byte for byte. Plain code, like
// the shipped generic kernels: x87 in the 32-bit tree.
#include "PixelKernels.h"
#include "PixelRows.h"
#include "PixelRef.h"

namespace pixelref {

namespace {

struct Bgra8 {
  enum { kBytes = 4 };
  static void Read(const uint8_t* p, double* b, double* g, double* r) { *b = p[0]; *g = p[1]; *r = p[2]; }
};
// Each matrix row holds the R weight first and the B weight last.
inline double Dot(const double m[3], double b, double g, double r) { return m[2] * b + m[1] * g + m[0] * r; }

// NaN fails v >= lo and so gives lo. Otherwise the value is truncated toward zero, which, with the
// +0.5 offsets in Pixel10, rounds in-range values.
inline int32_t TruncClamp(double v, int32_t lo, int32_t hi) {
  if (!(v >= lo)) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(v);
}

struct Ycc {
  int32_t y, cb, cr;
};

// Width alone selects the matrix: widths of kPixelHdWidth and above take PixelMatrix709x4.
const double (*Scaled(uint32_t width))[3] { return width >= kPixelHdWidth ? PixelMatrix709x4 : PixelMatrix601x4; }

template <class Px>
Ycc Pixel10(const uint8_t* p, const double (*s)[3]) {
  double b, g, r;
  Px::Read(p, &b, &g, &r);
  Ycc o;
  // Luma is clamped to 64..940 and chroma to 64..960. For example, a luma sum of 100.2 gives
  // TruncClamp(164.7) = 164.
  o.y = TruncClamp(64.5 + Dot(s[0], b, g, r), 64, 940);
  o.cb = TruncClamp(512.5 + Dot(s[1], b, g, r), 64, 960);
  o.cr = TruncClamp(512.5 + Dot(s[2], b, g, r), 64, 960);
  return o;
}

// Each 6-pixel group becomes one 16-byte v210 block, processed as three pairs. Past the width, a
// pair repeats the row's last real pixel. A pair's chroma is half of a plus a quarter each of the
// left neighbour and b. For example, lcb 500, a.cb 520 and b.cb 540 give (520 + 520) >> 1 = 520.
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
        const Ycc a = x < width ? conv(w.src + x * srcBytes) : last;
        const Ycc b = x + 1 < width ? conv(w.src + (x + 1) * srcBytes) : a;
        if (x < width) last = (x + 1 < width) ? b : a;
        // lcb and lcr are seeded once per image, from the first pair. After that they carry over
        // from one row's last real pair into the next row's first pair.
        if (first) {
          lcb = a.cb;
          lcr = a.cr;
          first = false;
        }
        y[2 * k] = a.y;
        y[2 * k + 1] = b.y;
        cb[k] = (a.cb + ((lcb + b.cb) >> 1)) >> 1;
        cr[k] = (a.cr + ((lcr + b.cr) >> 1)) >> 1;
        // Padding pairs do not advance the left neighbour.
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
void ToV210Generic(PixelOpDesc* d) {
  const double (*s)[3] = Scaled(d->width);
  V210Rows(d, [s](const uint8_t* p) { return Pixel10<Px>(p, s); }, Px::kBytes);
}

}  // namespace

void BgraToV210Generic(PixelOpDesc* d) { ToV210Generic<Bgra8>(d); }

// Converts a single pixel with the same width-based matrix choice; only bgr[0..2] are read.
void BgraToV210Pixel(const uint8_t bgr[3], uint32_t width, int32_t out[3]) {
  const Ycc o = Pixel10<Bgra8>(bgr, Scaled(width));
  out[0] = o.y;
  out[1] = o.cb;
  out[2] = o.cr;
}

}  // namespace pixelref
