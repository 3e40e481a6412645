// YCbCr to RGB: entries and generic kernels (lookup tables for 8-bit,
// double precision for v210).
#include "PixelKernels.h"
#include "PixelRows.h"
#include "PlainFpu.h"

namespace {

// Per sample value, its share of B, G and R in 1/64 units; LutPixel adds a luma entry and one
// entry from each chroma table, then shifts by 6.
struct Lut {
  int16_t v[256][4];  // B, G, R, A
};

// trunc(k x 64 x (i - centre) + 0.5), truncating toward zero.
constexpr Lut MakeLut(int centre, double kb, double kg, double kr) {
  Lut t{};
  // The + 0.5 before a truncating cast rounds positive products but pulls negative ones up: luma
  // at i = 0 is 1.164 x 64 x -16 = -1191.936, plus 0.5 is -1191.436, stored as -1191.
  for (int i = 0; i < 256; ++i) {
    t.v[i][0] = static_cast<int16_t>(static_cast<int>(kb * 64 * (i - centre) + 0.5));
    t.v[i][1] = static_cast<int16_t>(static_cast<int>(kg * 64 * (i - centre) + 0.5));
    t.v[i][2] = static_cast<int16_t>(static_cast<int>(kr * 64 * (i - centre) + 0.5));
    t.v[i][3] = 0;
  }
  return t;
}

// Luma is centred on 16 and chroma on 128, so video black and neutral chroma add nothing; Cb
// weighs only B and G, Cr only G and R.
constexpr Lut kLuma = MakeLut(16, 1.164, 1.164, 1.164);
constexpr Lut kCb709 = MakeLut(128, 2.115, -0.213, 0);
constexpr Lut kCr709 = MakeLut(128, 0, -0.534, 1.793);
constexpr Lut kCb601 = MakeLut(128, 2.018, -0.391, 0);
constexpr Lut kCr601 = MakeLut(128, 0, -0.813, 1.596);

static_assert(kLuma.v[0][0] == -1191 && kLuma.v[128][0] == 8344 && kLuma.v[235][0] == 16315 &&
                  kLuma.v[255][0] == 17805,
              "luma table");
// Cb 16 and 240 lie equally far from 128 yet give -15159 and 15160: -15160.32 and 15160.32, each
// plus 0.5, truncate toward zero to different magnitudes.
static_assert(kCb709.v[16][0] == -15159 && kCb709.v[16][1] == 1527 && kCb709.v[240][0] == 15160 &&
                  kCb709.v[240][1] == -1526,
              "Cb table");
static_assert(kCr709.v[240][1] == -3827 && kCr709.v[240][2] == 12852 && kCb601.v[240][0] == 14465 &&
                  kCb601.v[240][1] == -2802 && kCr601.v[16][1] == 5828 && kCr601.v[16][2] == -11439,
              "chroma tables");

// Three terms summed in 32 bits, so a bright blue saturates instead of wrapping.
inline void LutPixel(uint8_t* o, int y, int cb, int cr, const Lut& tb, const Lut& tr) {
  for (int c = 0; c < 3; ++c)
    o[c] = Sat8((kLuma.v[y][c] + tb.v[cb][c] + tr.v[cr][c]) >> 6);
  o[3] = 255;
}

// Pair k, the bytes Cb Y0 Cr Y1 at src + 4k, becomes two BGRA pixels at dst + 8k; the odd pixel
// takes the floor average of this pair's and the next pair's chroma.
void UyvyRow(const uint8_t* src, uint8_t* dst, uint32_t width, const Lut& tb, const Lut& tr) {
  // Odd widths still get their last pixel: width 5 gives 3 pairs, and the third writes only pixel
  // 4, since 2 x 2 + 1 is not below 5.
  const uint32_t pairs = (width + 1) / 2;
  for (uint32_t k = 0; k < pairs; ++k) {
    const uint8_t* p = src + 4 * k;
    const uint8_t* n = k + 1 < pairs ? p + 4 : p;
    uint8_t* o = dst + 8 * k;
    LutPixel(o, p[1], p[0], p[2], tb, tr);
    if (2 * k + 1 < width) LutPixel(o + 4, p[3], (p[0] + n[0]) >> 1, (p[2] + n[2]) >> 1, tb, tr);
  }
}

// rows rows; with flip the destination starts at its last row and steps up.
void UyvyRows(const uint8_t* src, uint8_t* dst, uint32_t width, int32_t dstRowBytes,
              int32_t srcRowBytes, int32_t rows, bool flip, const Lut& tb, const Lut& tr) {
  intptr_t dstStep = dstRowBytes;
  if (flip && rows > 0) {
    dst += static_cast<intptr_t>(dstRowBytes) * (rows - 1);
    dstStep = -dstStep;
  }
  for (int32_t row = 0; row < rows; ++row, src += srcRowBytes, dst += dstStep) UyvyRow(src, dst, width, tb, tr);
}

void UyvyRowsGeneric(PixelOpDesc* d, const Lut& tb, const Lut& tr) {
  const int32_t h = d->height;
  // A positive height flips: 1080 writes 1080 rows bottom up, -1080 the same rows top down.
  UyvyRows(static_cast<const uint8_t*>(d->src), static_cast<uint8_t*>(d->dst), d->width, d->dstRowBytes,
           d->srcRowBytes, h < 0 ? -h : h, h > 0, tb, tr);
}

// Tables of the BGRA to UYVY converters: lanes (Cb, Y, Cr, Y), scale 64.
struct RgbLut {
  int16_t v[256][4];
};
constexpr RgbLut MakeRgbLut(double ky, double kcb, double kcr) {
  RgbLut t{};
  for (int i = 0; i < 256; ++i) {
    t.v[i][0] = static_cast<int16_t>(static_cast<int>(kcb * 64 * i + 0.5));
    t.v[i][1] = static_cast<int16_t>(static_cast<int>(ky * 64 * i + 0.5));
    t.v[i][2] = static_cast<int16_t>(static_cast<int>(kcr * 64 * i + 0.5));
    // Lane 3 repeats luma; TableToUyvy reads the odd pixel's Y from it.
    t.v[i][3] = t.v[i][1];
  }
  return t;
}
struct RgbLuts {
  RgbLut b, g, r;
};
constexpr RgbLuts kRgb709 = {MakeRgbLut(0.062, 0.439, -0.040), MakeRgbLut(0.614, -0.338, -0.399),
                             MakeRgbLut(0.183, -0.101, 0.439)};
constexpr RgbLuts kRgb601 = {MakeRgbLut(0.098, 0.439, -0.071), MakeRgbLut(0.504, -0.291, -0.368),
                             MakeRgbLut(0.257, -0.148, 0.439)};
// Red 255: 2986.56 gives Y 2987, -1648.32 gives Cb -1647 (truncation toward zero after the 0.5),
// 7164.48 gives Cr 7164.
static_assert(kRgb709.r.v[255][0] == -1647 && kRgb709.r.v[255][1] == 2987 && kRgb709.r.v[255][2] == 7164,
              "BT.709 red table");

// Destination rows are 2 x width bytes, written from the last row upwards;
// width a multiple of 4.
void TableToUyvy(void* dst, const void* src, uint32_t width, int32_t srcRowBytes, int32_t rows,
                 const RgbLuts& t) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  const intptr_t dstRow = 2 * static_cast<intptr_t>(width);
  // Output starts at the last packed row (2 x width bytes, no padding) and climbs one row per
  // source row; rows of 0 or below write nothing.
  uint8_t* o = static_cast<uint8_t*>(dst) + dstRow * (rows > 0 ? rows - 1 : 0);
  auto sum = [&t](const uint8_t* p, int lane) {
    return static_cast<int16_t>(t.b.v[p[0]][lane] + t.g.v[p[1]][lane] + t.r.v[p[2]][lane]);
  };
  for (int32_t row = 0; row < rows; ++row, s += srcRowBytes, o -= dstRow) {
    for (uint32_t x = 0; x + 2 <= width; x += 2) {
      const uint8_t* p0 = s + 4 * x;
      const uint8_t* p1 = p0 + 4;
      // pm, p0 and p1 feed a 1-2-1 chroma filter around the even pixel; at the row start p0 stands
      // in for the pixel before it.
      const uint8_t* pm = x ? p0 - 4 : p0;
      uint8_t* q = o + 2 * x;
      // (pm + p1) >> 7 averages the outer pixels, p0 >> 6 is the centre, and the last shift halves
      // the sum: Cb = pm/4 + p0/2 + p1/4, floored at each shift, plus 128.
      q[0] = Sat8(((((sum(pm, 0) + sum(p1, 0)) >> 7) + (sum(p0, 0) >> 6)) >> 1) + 128);
      q[1] = Sat8((sum(p0, 1) >> 6) + 16);
      q[2] = Sat8(((((sum(pm, 2) + sum(p1, 2)) >> 7) + (sum(p0, 2) >> 6)) >> 1) + 128);
      q[3] = Sat8((sum(p1, 3) >> 6) + 16);
    }
  }
}

// R luma, R Cr, G luma, G Cb, G Cr, B luma, B Cb.
const double kV210Matrix601[7] = {1.164, 1.596, 1.164, -0.392, -0.813, 1.164, 2.017};
const double kV210Matrix709[7] = {1.164, 1.793, 1.164, -0.213, -0.534, 1.164, 2.115};

inline uint8_t V210Channel(int32_t i) {
  if (i < 262144) return 0;
  const int32_t c = i >> 18;
  return static_cast<uint8_t>(c > 255 ? 255 : c);
}

// A pixel's B, G and R, converted.
inline void StoreBgra(uint8_t* o, const int32_t* v) {
  o[0] = V210Channel(v[0]);
  o[1] = V210Channel(v[1]);
  o[2] = V210Channel(v[2]);
  o[3] = 255;
}

// B, G and R of one pixel, unconverted.
inline void V210Pixel(double* o, int32_t y, int32_t cb, int32_t cr, const double m[7]) {
  // 10-bit black is 64 and neutral chroma 512; o gets B, G and R from m[5..6], m[2..4] and
  // m[0..1].
  const double yy = y - 64, b = cb - 512, r = cr - 512;
  o[0] = m[5] * yy + m[6] * b;
  o[1] = m[2] * yy + m[3] * b + m[4] * r;
  o[2] = m[0] * yy + m[1] * r;
}
inline void V210PixelNow(uint8_t* o, int32_t y, int32_t cb, int32_t cr, const double m[7]) {
  double v[3];
  V210Pixel(v, y, cb, cr, m);
  const int32_t i[3] = {TruncInt(v[0]), TruncInt(v[1]), TruncInt(v[2])};
  StoreBgra(o, i);
}

// Pixels a row computes before it converts them together (whole blocks).
const uint32_t kV210Run = 96;

}  // namespace

void UyvyToBgraGeneric(PixelOpDesc* d) {
  // Widths from kPixelHdWidth up take the 709 tables, narrower ones the 601 tables.
  if (d->width >= kPixelHdWidth)
    UyvyRowsGeneric(d, kCb709, kCr709);
  else
    UyvyRowsGeneric(d, kCb601, kCr601);
}

void V210ToBgraGeneric(PixelOpDesc* d) {
  FpuScope fpu(kFpuDouble);
  const double* base = d->width >= kPixelHdWidth ? kV210Matrix709 : kV210Matrix601;
  double m[7];
  for (int i = 0; i < 7; ++i) m[i] = base[i] * 65536.0;
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  const uint32_t pairs = (width + 1) / 2;
  double values[3 * kV210Run];
  int32_t ints[3 * kV210Run];
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    // Runs of up to 96 pixels: width 720 gives seven full runs and a last one of pixels 672 to
    // 719.
    for (uint32_t run = 0; run < width; run += kV210Run) {
      const uint32_t end = width - run < kV210Run ? width : run + kV210Run;
      int32_t s[12], next[12];
      for (uint32_t x0 = run; x0 < end; x0 += 6) {
        // Block x0/6 is 16 bytes holding 6 pixels; pair k is s[4k..4k+3] as Cb, Y, Cr, Y.
        LoadV210Block(w.src + (x0 / 6) * 16, s);
        const bool more = x0 + 6 < width;
        if (more) LoadV210Block(w.src + (x0 / 6 + 1) * 16, next);
        for (int k = 0; k < 3; ++k) {
          const uint32_t x = x0 + 2 * k;
          if (x >= width) break;
          const int32_t cb = s[4 * k], cr = s[4 * k + 2];
          int32_t ncb = cb, ncr = cr;
          // The next chroma comes from this block for pairs 0 and 1 and from the next block's
          // first pair for pair 2; the row's last pair keeps its own.
          if (x / 2 + 1 < pairs) {
            ncb = k < 2 ? s[4 * k + 4] : next[0];
            ncr = k < 2 ? s[4 * k + 6] : next[2];
          }
          const int32_t ncbHalf = (cb + ncb) >> 1, ncrHalf = (cr + ncr) >> 1;
          if (kTruncInRuns) {
            double* o = values + 3 * (x - run);
            V210Pixel(o, s[4 * k + 1], cb, cr, m);
            if (x + 1 < width) V210Pixel(o + 3, s[4 * k + 3], ncbHalf, ncrHalf, m);
          } else {
            // SSE2 converts each value as it comes.
            uint8_t* o = w.dst + 4 * x;
            V210PixelNow(o, s[4 * k + 1], cb, cr, m);
            if (x + 1 < width) V210PixelNow(o + 4, s[4 * k + 3], ncbHalf, ncrHalf, m);
          }
        }
      }
      if (kTruncInRuns) {
        const uint32_t n = end - run;
        TruncRun(values, ints, static_cast<int32_t>(3 * n));
        uint8_t* o = w.dst + 4 * run;
        for (uint32_t x = 0; x < n; ++x, o += 4) StoreBgra(o, ints + 3 * x);
      }
    }
  }
}

void UyvyToBgraRows601(const void* src, void* dst, uint32_t width, int32_t dstRowBytes,
                       int32_t srcRowBytes, int32_t rows, int flip) {
  UyvyRows(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), width, dstRowBytes, srcRowBytes,
           rows, flip != 0, kCb601, kCr601);
}
void UyvyToBgraRows709(const void* src, void* dst, uint32_t width, int32_t dstRowBytes,
                       int32_t srcRowBytes, int32_t rows, int flip) {
  UyvyRows(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), width, dstRowBytes, srcRowBytes,
           rows, flip != 0, kCb709, kCr709);
}
void ConvertBgraToUyvyTable709(void* dst, const void* src, uint32_t width, int32_t srcRowBytes,
                               int32_t rows) {
  // Width rounds down to a multiple of 4: 1918 becomes 1916, leaving each row's last two pixels
  // unwritten.
  TableToUyvy(dst, src, width & ~3u, srcRowBytes, rows, kRgb709);
}
void ConvertBgraToUyvyTable601(void* dst, const void* src, uint32_t width, int32_t srcRowBytes,
                               int32_t rows) {
  TableToUyvy(dst, src, width & ~3u, srcRowBytes, rows, kRgb601);
}

VYR_ENTRY(ConvertUyvyToBgra, UyvyToBgra)

VYR_ENTRY(ConvertV210ToBgra, V210ToBgra)
