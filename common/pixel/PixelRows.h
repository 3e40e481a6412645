// Internal helpers shared by the kernels: the row walks and small scalar
// pieces. Everything here has internal linkage, because this header is
// compiled both into -msse2 files and into plain ones.
#pragma once
#include <stdint.h>
#include <string.h>

#include "PixelLib.h"

namespace {

// Which sign of the height flips the frame.
enum RowOrder {
  kFlipPositive,  // positive height: source read from its last row upwards
  kFlipNegative,  // negative height flips, positive keeps the order
  kInOrder,       // |height| rows in order whatever the sign
};

struct RowWalk {
  const uint8_t* src;
  uint8_t* dst;
  intptr_t srcStep;
  intptr_t dstStep;
  int32_t rows;
};

static RowWalk MakeRowWalk(const PixelOpDesc* d, RowOrder order) {
  RowWalk w;
  const int32_t h = d->height;
  w.rows = h < 0 ? -h : h;
  w.src = static_cast<const uint8_t*>(d->src);
  w.dst = static_cast<uint8_t*>(d->dst);
  w.srcStep = d->srcRowBytes;
  w.dstStep = d->dstRowBytes;
  const bool flip = (order == kFlipPositive && h > 0) || (order == kFlipNegative && h < 0);
  if (flip && w.rows > 0) {
    w.src += static_cast<intptr_t>(d->srcRowBytes) * (w.rows - 1);
    w.srcStep = -w.srcStep;
  }
  return w;
}

static inline uint8_t Sat8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
static inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
static inline uint16_t Load16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint32_t Load32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline void Store16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static inline void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static inline float LoadF(const uint8_t* p) { float v; memcpy(&v, p, 4); return v; }

// One v210 block: six pixels' luma and three pairs' chroma.
static inline void StoreV210Block(uint8_t* p, const int32_t y[6], const int32_t cb[3],
                                  const int32_t cr[3]) {
  Store32(p + 0, static_cast<uint32_t>(cb[0] | y[0] << 10 | cr[0] << 20));
  Store32(p + 4, static_cast<uint32_t>(y[1] | cb[1] << 10 | y[2] << 20));
  Store32(p + 8, static_cast<uint32_t>(cr[1] | y[3] << 10 | cb[2] << 20));
  Store32(p + 12, static_cast<uint32_t>(y[4] | cr[2] << 10 | y[5] << 20));
}

// Reads one v210 block into UYVY sample order: cb0 y0 cr0 y1 cb1 y2 ...
static inline void LoadV210Block(const uint8_t* p, int32_t s[12]) {
  for (int w = 0; w < 4; ++w) {
    const uint32_t v = Load32(p + 4 * w);
    s[3 * w] = v & 1023;
    s[3 * w + 1] = (v >> 10) & 1023;
    s[3 * w + 2] = (v >> 20) & 1023;
  }
}

// Sample i of a v210 row in stored order.
static inline uint32_t V210FieldAt(const uint8_t* row, uint32_t i) {
  return (Load32(row + (i / 3) * 4) >> (10 * (i % 3))) & 1023;
}

// r210 word as stored (big-endian) from three 10-bit values.
static inline uint32_t PackR210(uint32_t r, uint32_t g, uint32_t b) {
  const uint32_t v = (r & 1023) << 20 | (g & 1023) << 10 | (b & 1023);
  return __builtin_bswap32(v);
}
static inline void UnpackR210(uint32_t stored, int32_t* r, int32_t* g, int32_t* b) {
  const uint32_t v = __builtin_bswap32(stored);
  *r = (v >> 20) & 1023;
  *g = (v >> 10) & 1023;
  *b = v & 1023;
}

}  // namespace

namespace {

// Runs fn(srcPixel, dstPixel) over every pixel of every row.
template <class Fn>
static void EachPixel(const PixelOpDesc* d, RowOrder order, int inBytes, int outBytes, Fn fn) {
  RowWalk w = MakeRowWalk(d, order);
  const uint32_t width = d->width;
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep) {
    const uint8_t* s = w.src;
    uint8_t* o = w.dst;
    for (uint32_t x = 0; x < width; ++x, s += inBytes, o += outBytes) fn(s, o);
  }
}

// The re-matrixing of 8-bit 4:2:2: Y, Cb and Cr rows of weights (Y, Cb, Cr,
// constant), each sum >> 14 saturated.
struct Rematrix {
  int32_t y[4], cb[4], cr[4];
};
static const Rematrix kHdycToUyvy = {
    {16499, 1662, 3207, -625072}, {0, 16217, -1822, 254592}, {0, -1177, 16114, 185216}};
static const Rematrix kUyvyToHdyc = {
    {16387, -1892, -3393, 676432}, {0, 16679, 1861, -275968}, {0, 1239, 16794, -211072}};

static inline uint8_t RematrixSample(const int32_t w[4], int32_t y, int32_t cb, int32_t cr) {
  return Sat8((w[0] * y + w[1] * cb + w[2] * cr + w[3]) >> 14);
}

// One row of pairs; a lone last pixel gets its Cb and Y bytes.
static inline void RematrixRow(const uint8_t* s, uint8_t* o, uint32_t width, const Rematrix& m) {
  for (uint32_t x = 0; x < width; x += 2, s += 4, o += 4) {
    const int32_t cb = s[0], y0 = s[1], cr = s[2], y1 = s[3];
    o[0] = RematrixSample(m.cb, 0, cb, cr);
    o[1] = RematrixSample(m.y, y0, cb, cr);
    if (x + 1 < width) {
      o[2] = RematrixSample(m.cr, 0, cb, cr);
      o[3] = RematrixSample(m.y, y1, cb, cr);
    }
  }
}

// Source rows forward, destination rows backwards by dstRowBytes; nothing for
// a height of 0 or less or a width below 8.
template <class RowFn>
static void RematrixRows(const PixelOpDesc* d, RowFn fn) {
  if (d->height <= 0 || d->width < 8) return;
  const uint8_t* s = static_cast<const uint8_t*>(d->src);
  uint8_t* o = static_cast<uint8_t*>(d->dst);
  for (int32_t row = 0; row < d->height; ++row, s += d->srcRowBytes, o -= d->dstRowBytes) fn(s, o);
}

static inline void SwapBytePairs(const uint8_t* s, uint8_t* o, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) {
    o[2 * i] = s[2 * i + 1];
    o[2 * i + 1] = s[2 * i];
  }
}

// UYVY byte i is the top 8 bits of v210 sample i (the sample orders match).
static inline void V210ToUyvyRow(const uint8_t* s, uint8_t* o, uint32_t width) {
  for (uint32_t i = 0; i < 2 * width; ++i) o[i] = static_cast<uint8_t>(V210FieldAt(s, i) >> 2);
}

}  // namespace
