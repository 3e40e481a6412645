// Internal: the stretch pattern shared by both kernels (internal linkage;
// compiled into -msse2 and plain files).
#pragma once
#include <stdint.h>

namespace {

const int32_t kStretchWeights[4] = {32, 96, 160, 224};
const uint32_t kStretchUyvy = 0x59565955u;  // "UYVY"
const uint32_t kStretchHdyc = 0x43594448u;  // "HDYC"

// 0 for 32-bit BGRA, 1 for 8-bit 4:2:2, -1 for anything else.
static inline int StretchKind(uint32_t fourcc) {
  if (fourcc == 0) return 0;
  if (fourcc == kStretchUyvy || fourcc == kStretchHdyc) return 1;
  return -1;
}

// One 4:2:2 row: per 6 source pixels, 8 output pixels. The row starts from
// video black, and the luma after the row is taken as black too.
template <class Lerp>
static void StretchUyvyRow(const uint8_t* s, uint8_t* o, uint32_t width, Lerp lerp) {
  const uint32_t groups = width / 6;
  int32_t yp = 16, cbp = 128, crp = 128;
  for (uint32_t g = 0; g < groups; ++g, s += 12, o += 16) {
    const int32_t cb0 = s[0], y0 = s[1], cr0 = s[2], y1 = s[3], cb1 = s[4], y2 = s[5];
    const int32_t cr1 = s[6], y3 = s[7], cb2 = s[8], y4 = s[9], cr2 = s[10], y5 = s[11];
    const int32_t y6 = g + 1 < groups ? s[13] : 16;
    const int32_t out[16] = {
        lerp(cb0, cbp, 32), lerp(y0, yp, 32),  lerp(cr0, crp, 32), lerp(y1, y0, 96),
        lerp(cb1, cb0, 160), lerp(y2, y1, 160), lerp(cr1, cr0, 160), lerp(y3, y2, 224),
        lerp(cb1, cb0, 32), lerp(y3, y2, 32),  lerp(cr1, cr0, 32), lerp(y4, y3, 96),
        lerp(cb2, cb1, 160), lerp(y5, y4, 160), lerp(cr2, cr1, 160), lerp(y6, y5, 224)};
    for (int i = 0; i < 16; ++i) o[i] = static_cast<uint8_t>(out[i] < 0 ? 0 : out[i] > 255 ? 255 : out[i]);
    yp = y5;
    cbp = cb2;
    crp = cr2;
  }
}

}  // namespace
