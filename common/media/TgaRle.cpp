/*
 * Expands Targa run-length packets into raw pixels, stopping at the pixel total or at the end of
 * either buffer. A packet that does not fit is skipped, but its pixels are still counted.
 */
#include "TgaRle.h"

#include <cstring>

namespace {

template <uint32_t B>
void Decode(const uint8_t* src, uint64_t srcLength, uint8_t* dst, uint64_t dstLength, uint64_t pixelTotal) {
  uint64_t s = 0, d = 0, pixels = 0;
  while (pixels < pixelTotal && s < srcLength && d < dstLength) {
    const uint32_t h = src[s];
    // Header 0x83 is a run of four pixels: twelve output bytes at three bytes per pixel.
    const uint32_t count = (h & 0x7F) + 1;
    const uint64_t n = uint64_t(count) * B;
    // A truncated run is handled as raw, and the raw length check then copies nothing.
    if (!(h & 0x80) || srcLength - (s + 1) < B) {
      // Raw packet, or a run whose value would pass the end of the source.
      if (srcLength - (s + 1) >= n && dstLength - d >= n) memcpy(dst + d, src + s + 1, size_t(n));
      s += 1 + n;
    } else {
      if (dstLength - d >= n) {
        const uint8_t* v = src + s + 1;
        uint8_t* out = dst + d;
        if (B == 4) {
          uint32_t word;
          memcpy(&word, v, 4);
          for (uint32_t i = 0; i < count; ++i) memcpy(out + 4 * i, &word, 4);
        } else {
          const uint8_t a = v[0], b = v[1], c = v[2];
          for (uint32_t i = 0; i < count; ++i) {
            out[3 * i] = a;
            out[3 * i + 1] = b;
            out[3 * i + 2] = c;
          }
        }
      }
      s += 1 + B;
    }
    d += n;
    pixels += count;
  }
}

}  // namespace

void TgaDecodeRle(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstLength,
                  uint32_t bytesPerPixel, uint64_t pixelTotal) {
  if (!src || !dst) return;
  // Any other pixel size leaves the output untouched.
  if (bytesPerPixel == 4)
    Decode<4>(src, srcLength, dst, dstLength, pixelTotal);
  else if (bytesPerPixel == 3)
    Decode<3>(src, srcLength, dst, dstLength, pixelTotal);
}
