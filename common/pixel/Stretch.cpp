// 1440-to-1920 stretch: entries and the generic kernel. Every source triple
// becomes four output pixels interpolated toward the preceding sample.
#include "PixelKernels.h"
#include "PixelRows.h"
#include "StretchRows.h"

namespace {

// Integer division truncates toward zero, so the step toward other rounds toward anchor: anchor
// 100, other 0 and weight 64 give 100 + (-6400 / 256) = 75.
inline int32_t Lerp(int32_t anchor, int32_t other, int32_t weight) {
  return anchor + (other - anchor) * weight / 256;  // toward zero
}

// Reads width / 3 whole triples and writes 16 bytes (four BGRA pixels) per triple; the width % 3
// leftover source pixels produce no output.
void BgraRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  const uint32_t triples = width / 3;
  const uint8_t black[4] = {0, 0, 0, 0};
  for (uint32_t t = 0; t < triples; ++t, o += 16) {
    const uint8_t* px[5];
    // The first triple has no preceding pixel, so its first output blends toward black.
    px[0] = t ? s + (3 * t - 1) * 4 : black;
    for (int k = 0; k < 3; ++k) px[k + 1] = s + (3 * t + k) * 4;
    // The fourth output is anchored on the next triple's first pixel, or on black for the row's
    // last triple.
    px[4] = t + 1 < triples ? s + (3 * t + 3) * 4 : black;
    for (int k = 0; k < 4; ++k) {
      // Output k is px[k + 1] moved toward px[k] by kStretchWeights[k], and alpha is written as
      // 255 whatever the source holds.
      for (int c = 0; c < 3; ++c) o[4 * k + c] = static_cast<uint8_t>(Lerp(px[k + 1][c], px[k][c], kStretchWeights[k]));
      o[4 * k + 3] = 255;
    }
  }
}

void UyvyRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  StretchUyvyRow(s, o, width, [](int32_t a, int32_t b, int32_t w) { return Lerp(a, b, w); });
}

}  // namespace

void StretchGeneric(PixelOpDesc* d) {
  const int kind = StretchKind(d->fourcc);
  // An unrecognised fourcc returns with the destination left untouched.
  if (kind < 0) return;
  RowWalk w = MakeRowWalk(d, kInOrder);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    if (kind == 0)
      BgraRow(w.src, w.dst, d->width);
    else
      UyvyRow(w.src, w.dst, d->width);
  }
}

void Stretch1440To1920Fourcc(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                             int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d;
  InitPixelOpDesc(&d, src, dst, fourcc, width, srcRowBytes, dstRowBytes, height);
  // The SSE2 kernel runs only when the destination pointer and row bytes pass PixelSse2Usable;
  // otherwise the generic rows run.
  if (PixelSse2Usable(dst, dstRowBytes))
    StretchSse2(&d);
  else
    StretchGeneric(&d);
}

void Stretch1440To1920(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height) {
  Stretch1440To1920Fourcc(src, dst, 0, width, srcRowBytes, dstRowBytes, height);
}

void Stretch1440To1920Uyvy(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                           int32_t dstRowBytes, int32_t height) {
  Stretch1440To1920Fourcc(src, dst, kStretchUyvy, width, srcRowBytes, dstRowBytes, height);
}
