// Generic effect kernels: every pixel of every row, rows in stored order.
#include <cstring>

#include "FxKernels.h"
#include "FxPlan.h"

namespace vyrfx {
namespace {

// Bytes in a row of width pixels at bytesPerPixel each. The product is taken in 64 bits so it
// cannot wrap, then capped at 0x7FFFFFF0 to fit the int32_t lengths the kernels loop with. For
// example, 1920 pixels at 4 bytes gives 7680.
int32_t RowLen(uint32_t width, uint32_t bytesPerPixel) {
  uint64_t n = static_cast<uint64_t>(width) * bytesPerPixel;
  return n > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int32_t>(n);
}

// v210 in units of two words (three pixels); a partial unit at the end of
// the row lies inside the row's last block and is converted too.
int32_t V210Len(uint32_t width) {
  // Rounds the width up to whole three-pixel units of 8 bytes: 1920 pixels give (1920 + 2) / 3 =
  // 640 units, or 5120 bytes, and 1921 pixels give 641 units. The result, the cap included, is a
  // multiple of 8.
  uint64_t units = (static_cast<uint64_t>(width) + 2) / 3;
  uint64_t n = units * 8;
  return n > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int32_t>(n);
}

// ReadWord and WriteWord go through memcpy, so a 32-bit word in host byte order can be read or
// written at any byte offset without p being 4-byte aligned.
uint32_t ReadWord(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

void WriteWord(uint8_t* p, uint32_t w) { memcpy(p, &w, 4); }

// Applies f(value, isChroma) to the six values of each two-word unit.
template <class F>
void V210Units(const uint8_t* s, uint8_t* d, int32_t len, const F& f) {
  // Each step splits words w0 and w1 into three 10-bit fields each, low bits first, with the
  // chroma flag running C Y C, then Y C Y. f must return at most 1023 so the shifted fields do not
  // overlap, and the top two bits of each output word are written as zero. Bytes past the last
  // whole 8 are not touched.
  for (int32_t i = 0; i + 8 <= len; i += 8) {
    uint32_t w0 = ReadWord(s + i), w1 = ReadWord(s + i + 4);
    uint32_t o0 = f(w0 & 0x3FF, true) | f((w0 >> 10) & 0x3FF, false) << 10 |
                  f((w0 >> 20) & 0x3FF, true) << 20;
    uint32_t o1 = f(w1 & 0x3FF, false) | f((w1 >> 10) & 0x3FF, true) << 10 |
                  f((w1 >> 20) & 0x3FF, false) << 20;
    WriteWord(d + i, o0);
    WriteWord(d + i + 4, o1);
  }
}

template <class F>
void EachRow(const PixelOpDesc* desc, int32_t len, const F& f) {
  // Rows are walked with the start pointers, row count, per-row steps and byte length that
  // EffectRows puts into r. The callback gets r.len, not the len passed here.
  FxRows r;
  EffectRows((const uint8_t*)desc->src, desc->srcRowBytes, (uint8_t*)desc->dst,
             desc->dstRowBytes, desc->height, len, &r);
  const uint8_t* s = r.a;
  uint8_t* d = r.d;
  for (int64_t row = 0; row < r.count; ++row) {
    f(s, d, r.len);
    s += r.aStep;
    d += r.dStep;
  }
}

bool Is422(uint32_t fourcc) { return fourcc == 0x59565955u || fourcc == 0x43594448u; }
const uint32_t kV210 = 0x30313276u;
const uint32_t kUyvy = 0x59565955u;

// The weights 0.3f, 0.59f and 0.11f are multiples of 2^-27, so the grey
// value, 0.3f * r + 0.59f * g + 0.11f * b + 0.5 exactly, is summed times
// 2^27 in integers: the value the double sum gave, exact too, truncated.
const uint64_t kGreyUnit = uint64_t(1) << 27;
const uint32_t kGreyR = static_cast<uint32_t>(static_cast<double>(0.3f) * kGreyUnit);
const uint32_t kGreyG = static_cast<uint32_t>(static_cast<double>(0.59f) * kGreyUnit);
const uint32_t kGreyB = static_cast<uint32_t>(static_cast<double>(0.11f) * kGreyUnit);

uint32_t Grey(uint8_t b, uint8_t g, uint8_t r) {
  // Example: r = 255 and g = b = 0 gives 40265320 * 255 + 2^26 = 10334765464, and shifting right
  // by 27 yields 77.
  const uint64_t v = uint64_t(kGreyR) * r + uint64_t(kGreyG) * g + uint64_t(kGreyB) * b + kGreyUnit / 2;
  return static_cast<uint32_t>(v >> 27) & 0xFF;
}

}  // namespace

// Maps c to the top of its band of 256 / levels values. Bytes at levels * band or above keep their
// value. With levels = 3 the band is 85, so 100 becomes 169, 40 becomes 84 and 255 stays 255.
// levels must be 1 to 256, as PosterizeLevelsValid checks, or the division fails.
uint8_t PosterizeByte(uint32_t c, int32_t levels) {
  int32_t band = 256 / levels;
  if (static_cast<int32_t>(c) >= levels * band) return static_cast<uint8_t>(c);
  return static_cast<uint8_t>((static_cast<int32_t>(c) / band + 1) * band - 1);
}

bool PosterizeLevelsValid(int32_t levels) { return levels >= 1 && levels <= 256; }

void InvertGeneric(PixelOpDesc* desc) {
  uint32_t fourcc = desc->fourcc;
  if (fourcc == 0) {
    // For 32-bit pixels, every byte but the fourth of each pixel becomes 255 minus itself, and the
    // fourth is copied.
    EachRow(desc, RowLen(desc->width, 4), [](const uint8_t* s, uint8_t* d, int32_t len) {
      for (int32_t i = 0; i < len; ++i) d[i] = (i & 3) == 3 ? s[i] : static_cast<uint8_t>(255 - s[i]);
    });
  } else if (Is422(fourcc)) {
    // Even bytes become 256 - s and odd bytes 251 - s, both cut to 8 bits. For example, s = 16
    // gives 240 on an even byte and 235 on an odd one.
    EachRow(desc, RowLen(desc->width, 2), [](const uint8_t* s, uint8_t* d, int32_t len) {
      for (int32_t i = 0; i < len; ++i)
        d[i] = static_cast<uint8_t>((i & 1) ? 251 - s[i] : 256 - s[i]);
    });
  } else if (fourcc == kV210) {
    EachRow(desc, V210Len(desc->width), [](const uint8_t* s, uint8_t* d, int32_t len) {
      V210Units(s, d, len, [](uint32_t v, bool chroma) -> uint32_t {
        // Mirrors each field within its range and keeps it at 64 or above: luma 64 becomes 940,
        // luma 940 and anything above become 64, and chroma 512 stays 512.
        int32_t top = chroma ? 960 : 940;
        int32_t o = 64 + (top > static_cast<int32_t>(v) ? top - static_cast<int32_t>(v) : 0);
        return static_cast<uint32_t>(o > 1023 ? 1023 : o);
      });
    });
  }
}

void BlackAndWhiteGeneric(PixelOpDesc* desc) {
  uint32_t fourcc = desc->fourcc;
  if (fourcc == 0) {
    // Bytes 0, 1 and 2 of each pixel go to Grey as B, G and R, and all three take the result; byte
    // 3 is copied.
    EachRow(desc, RowLen(desc->width, 4), [](const uint8_t* s, uint8_t* d, int32_t len) {
      for (int32_t i = 0; i + 4 <= len; i += 4) {
        uint8_t y = static_cast<uint8_t>(Grey(s[i], s[i + 1], s[i + 2]));
        d[i] = d[i + 1] = d[i + 2] = y;
        d[i + 3] = s[i + 3];
      }
    });
  } else if (Is422(fourcc)) {
    EachRow(desc, RowLen(desc->width, 2), [](const uint8_t* s, uint8_t* d, int32_t len) {
      // Even bytes are set to 128 and odd bytes are copied.
      for (int32_t i = 0; i < len; ++i) d[i] = (i & 1) ? s[i] : 128;
    });
  } else if (fourcc == kV210) {
    EachRow(desc, V210Len(desc->width), [](const uint8_t* s, uint8_t* d, int32_t len) {
      // Chroma fields become 512 and luma fields are kept.
      V210Units(s, d, len, [](uint32_t v, bool chroma) -> uint32_t { return chroma ? 512 : v; });
    });
  }
}

void SepiaGeneric(PixelOpDesc* desc) {
  // Only fourcc 0 is handled; any other fourcc returns with dst unwritten.
  if (desc->fourcc != 0) return;
  EachRow(desc, RowLen(desc->width, 4), [](const uint8_t* s, uint8_t* d, int32_t len) {
    for (int32_t i = 0; i + 4 <= len; i += 4) {
      uint32_t g = Grey(s[i], s[i + 1], s[i + 2]);
      // Grey is scaled by 180/256, 220/256 and 250/256 into bytes 0, 1 and 2, so grey 200 gives
      // 140, 171 and 195.
      d[i] = static_cast<uint8_t>((g * 180) >> 8);
      d[i + 1] = static_cast<uint8_t>((g * 220) >> 8);
      d[i + 2] = static_cast<uint8_t>((g * 250) >> 8);
      d[i + 3] = s[i + 3];
    }
  });
}

// Three-byte runs over the row (alpha bytes of 32-bit pixels included).
void PosterizeGeneric(PixelOpDesc* desc) {
  if (desc->fourcc != 0) return;
  // desc->mode carries the level count; an out-of-range count returns before dst is written.
  const int32_t levels = desc->mode;
  if (!PosterizeLevelsValid(levels)) return;
  // Each of the first width * 3 bytes of a row is mapped on its own by PosterizeByte.
  EachRow(desc, RowLen(desc->width, 3), [levels](const uint8_t* s, uint8_t* d, int32_t len) {
    for (int32_t i = 0; i < len; ++i) d[i] = PosterizeByte(s[i], levels);
  });
}

void PosterizeUyvyGeneric(PixelOpDesc* desc) {
  // fourcc 0 goes to PosterizeGeneric with its level check, and kUyvy uses fixed bands. Any other
  // fourcc returns with dst unwritten.
  if (desc->fourcc == 0) {
    PosterizeGeneric(desc);
  } else if (desc->fourcc == kUyvy) {
    // Cb, Y0 and Cr to four bands; Y1 copied.
    EachRow(desc, RowLen(desc->width, 2), [](const uint8_t* s, uint8_t* d, int32_t len) {
      // Byte 3 of each four-byte group is copied. Each other byte keeps its top two bits and gets
      // 0x1F below them, so 200 (0xC8) becomes 223 (0xDF).
      for (int32_t i = 0; i < len; ++i)
        d[i] = (i & 3) == 3 ? s[i] : static_cast<uint8_t>((s[i] & 0xC0) | 0x1F);
    });
  }
}

}  // namespace vyrfx
