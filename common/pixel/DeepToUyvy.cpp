// 16-bit BGRA ("b64a" movies, the host's 16-bit frames) to 8-bit UYVY in one
// step: going through 8-bit RGB first rounds twice and puts luma up to a
// level and a half off. Integer arithmetic, so both builds give the same
// bytes and the 32-bit one needs no x87 conversions.
#include "PixelKernels.h"
#include "PixelRows.h"

namespace {

// Coefficients of B, G and R scaled to 8-bit levels per 16-bit unit, in
// units of 2^-kShift levels. The largest sum (luma of white, 219 levels, and
// four chroma terms in the filter below, 4 x 112 levels) stays under 2^31.
const int kShift = 22;
constexpr double kUnit = double(1 << kShift) / 65535.0;

constexpr int32_t Fixed(double levels) { return int32_t(levels * kUnit + (levels < 0 ? -0.5 : 0.5)); }

struct Matrix {
  int32_t y[3], cb[3], cr[3];  // B, G, R
};

constexpr Matrix MakeMatrix(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  const double fb = 112.0 / (1.0 - kb), fr = 112.0 / (1.0 - kr);
  return Matrix{{Fixed(219.0 * kb), Fixed(219.0 * kg), Fixed(219.0 * kr)},
                {Fixed(112.0), Fixed(-fb * kg), Fixed(-fb * kr)},
                {Fixed(-fr * kb), Fixed(-fr * kg), Fixed(112.0)}};
}

constexpr Matrix k709 = MakeMatrix(0.2126, 0.0722);
constexpr Matrix k601 = MakeMatrix(0.299, 0.114);

struct Fix {
  int32_t y, cb, cr;  // luma above 16, chroma around 128, in 2^-kShift levels
};

inline Fix Pixel(const uint8_t* p, const Matrix& m) {
  const int32_t b = Load16(p), g = Load16(p + 2), r = Load16(p + 4);
  return Fix{m.y[0] * b + m.y[1] * g + m.y[2] * r, m.cb[0] * b + m.cb[1] * g + m.cb[2] * r,
             m.cr[0] * b + m.cr[1] * g + m.cr[2] * r};
}

// Rounded to the nearest level (ties up) and clamped to the legal range.
inline uint8_t Level(int32_t v, int shift, int32_t base, int32_t lo, int32_t hi) {
  return static_cast<uint8_t>(Clamp(base + ((v + (1 << (shift - 1))) >> shift), lo, hi));
}

}  // namespace

// The chroma of each pair is filtered as the generic 8-bit kernel filters it
// (weights 2, 1, 1 over the pair's left pixel, the left neighbour of odd
// pairs or the left pixel itself, and the right pixel), in full precision.
// A positive height reads the source from its last row upwards.
void B64aToUyvyGeneric(PixelOpDesc* d) {
  const Matrix& m = d->width >= kPixelHdWidth ? k709 : k601;
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  const uint32_t width = d->width;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    Fix prev = Fix();
    for (uint32_t x = 0; x < width; x += 2) {
      const bool lone = x + 1 == width;
      const Fix a = Pixel(w.src + x * 8, m);
      // A lone last pixel stands in for its missing right neighbour.
      const Fix b = lone ? a : Pixel(w.src + (x + 1) * 8, m);
      const Fix& left = ((x / 2) & 1) != 0 ? prev : a;
      uint8_t* o = w.dst + x * 2;
      o[0] = Level(2 * a.cb + left.cb + b.cb, kShift + 2, 128, 16, 240);
      o[1] = Level(a.y, kShift, 16, 16, 235);
      if (!lone) {
        o[2] = Level(2 * a.cr + left.cr + b.cr, kShift + 2, 128, 16, 240);
        o[3] = Level(b.y, kShift, 16, 16, 235);
      }
      prev = b;
    }
  }
}

VYR_GENERIC_ENTRY(ConvertB64aToUyvy, B64aToUyvy)
