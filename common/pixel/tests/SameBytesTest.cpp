// The rewritten kernels write the same bytes as the kernels they replace
// (kept under reference/): random frames of many widths, every tail length,
// both row orders, unaligned sources; the table-driven 8-bit to v210 kernel
// against the double arithmetic for every 8-bit colour; and every 8-bit
// (Y, Cb, Cr), every 10-bit Y on a dense chroma grid, through the YCbCr to
// BGRA kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "PixelTestSupport.h"
#include "reference/PixelRef.h"

using namespace pixeltest;

namespace {

enum Fmt { kBgra, kRgb24, kBgra16, kFloat, kVuya, kUyvy, kV210, kR210, kStretchBgra, kStretchUyvy };

uint32_t Extent(Fmt f, uint32_t w) {
  switch (f) {
    case kBgra: case kR210: return 4 * w;
    case kRgb24: return 3 * w;
    case kBgra16: case kVuya: return 8 * w;
    case kFloat: return 16 * w;
    case kUyvy: return (w + 1) / 2 * 4;
    case kV210: return (w + 5) / 6 * 16;
    case kStretchBgra: return (w / 3) * 16;
    case kStretchUyvy: return (w / 6) * 16;
  }
  return 0;
}

struct Rng {
  uint32_t x;
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// Random bytes; floats mostly within -0.1 .. 1.1 with some raw bit patterns
// (infinities, not-a-number, huge values) among them.
void Fill(Fmt f, uint8_t* p, size_t n, Rng& rng) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng.Next();
    if (f == kFloat && (v & 15) != 0) {
      const float x = -0.1f + 1.2f * float(rng.Next() >> 8) / float(1 << 24);
      memcpy(&v, &x, 4);
    }
    memcpy(p + i, &v, 4);
  }
}

void VuyaNow(PixelOpDesc* d) { VuyaToV210Sse2(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height); }
void VuyaRef(PixelOpDesc* d) {
  pixelref::VuyaToV210Sse2(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
const uint32_t kUyvyCode = 0x59565955u, kHdycCode = 0x43594448u;
void StretchBgraNow(PixelOpDesc* d) { d->fourcc = 0; StretchSse2(d); }
void StretchBgraRef(PixelOpDesc* d) { d->fourcc = 0; pixelref::StretchSse2(d); }
void StretchUyvyNow(PixelOpDesc* d) { d->fourcc = kUyvyCode; StretchSse2(d); }
void StretchUyvyRef(PixelOpDesc* d) { d->fourcc = kUyvyCode; pixelref::StretchSse2(d); }
void StretchHdycNow(PixelOpDesc* d) { d->fourcc = kHdycCode; StretchSse2(d); }
void StretchOtherNow(PixelOpDesc* d) { d->fourcc = 0x30313276u; StretchSse2(d); }
void StretchOtherRef(PixelOpDesc* d) { d->fourcc = 0x30313276u; pixelref::StretchSse2(d); }

struct Case {
  const char* name;
  PixelKernel now, ref;
  Fmt in, out;
  bool sse2;  // the destination must be aligned
};

const Case kCases[] = {
    {"BgraToUyvy", BgraToUyvySse2, pixelref::BgraToUyvySse2, kBgra, kUyvy, true},
    {"VuyaToV210", VuyaNow, VuyaRef, kVuya, kV210, true},
    {"UyvyToBgra", UyvyToBgraSse2, pixelref::UyvyToBgraSse2, kUyvy, kBgra, true},
    {"V210ToBgra", V210ToBgraSse2, pixelref::V210ToBgraSse2, kV210, kBgra, true},
    {"V210ToUyvy", V210ToUyvySse2, pixelref::V210ToUyvySse2, kV210, kUyvy, true},
    {"Bgra8ToR210", Bgra8ToR210Sse2, pixelref::Bgra8ToR210Sse2, kBgra, kR210, true},
    {"R210ToBgra", R210ToBgraSse2, pixelref::R210ToBgraSse2, kR210, kBgra, true},
    {"Bgra16ToR210", Bgra16ToR210Sse2, pixelref::Bgra16ToR210Sse2, kBgra16, kR210, true},
    {"R210ToBgra16", R210ToBgra16Sse2, pixelref::R210ToBgra16Sse2, kR210, kBgra16, true},
    {"BgraFloatToR210", BgraFloatToR210Sse2, pixelref::BgraFloatToR210Sse2, kFloat, kR210, true},
    {"Stretch BGRA", StretchBgraNow, StretchBgraRef, kBgra, kStretchBgra, true},
    {"Stretch UYVY", StretchUyvyNow, StretchUyvyRef, kUyvy, kStretchUyvy, true},
    {"Stretch HDYC", StretchHdycNow, StretchUyvyRef, kUyvy, kStretchUyvy, true},
    {"Stretch v210", StretchOtherNow, StretchOtherRef, kUyvy, kStretchUyvy, true},
    // The generic kernel is unchanged: it is the reference itself.
    {"BgraToV210", BgraToV210Sse2, BgraToV210Generic, kBgra, kV210, true},
};

std::vector<uint32_t> Widths() {
  std::vector<uint32_t> w;
  for (uint32_t i = 1; i <= 64; ++i) w.push_back(i);
  for (uint32_t i : {999u, 1000u, 1440u, 1441u, 1920u, 1998u, 4096u}) w.push_back(i);
  return w;
}

// Runs both kernels on the same random frame into destinations that hold
// the same random bytes; the whole destinations must match.
bool SameBytes(const Case& c, uint32_t w, uint32_t rows, int32_t height, size_t srcOffset, Rng& rng) {
  const uint32_t srcRow = (Extent(c.in, w) + 15 + static_cast<uint32_t>(srcOffset)) & ~15u;
  const uint32_t dstRow = (Extent(c.out, w) + 32 + 15) & ~15u;
  std::vector<uint8_t> srcStore(size_t(srcRow) * rows + 64);
  uint8_t* src = srcStore.data() + srcOffset;
  Fill(c.in, src, size_t(srcRow) * rows, rng);
  Buffer now(size_t(dstRow) * rows, c.sse2 ? 0 : 3), ref(size_t(dstRow) * rows, c.sse2 ? 0 : 3);
  Fill(kBgra, now.data, now.size, rng);
  memcpy(ref.data, now.data, now.size);
  RunKernel(c.now, src, now.data, w, srcRow, dstRow, height);
  RunKernel(c.ref, src, ref.data, w, srcRow, dstRow, height);
  return memcmp(now.data, ref.data, now.size) == 0 && now.GuardIntact();
}

TEST(SameBytes, RewrittenKernelsMatchTheFormerOnes) {
  InitPixelLibrary();
  Rng rng{0x9E3779B9u};
  for (const Case& c : kCases) {
    int bad = 0;
    for (uint32_t w : Widths()) {
      const uint32_t rows = w > 1000 ? 2 : 3;
      for (int32_t height : {int32_t(rows), -int32_t(rows)})
        for (size_t off : {size_t(0), size_t(1 + w % 15)}) {
          if (!SameBytes(c, w, rows, height, off, rng)) {
            if (++bad <= 5) ADD_FAILURE() << c.name << " width " << w << " height " << height << " offset " << off;
          }
        }
    }
    EXPECT_EQ(0, bad) << c.name;
  }
}

// Larger random frames at the widths that matter, bottom-up and top-down.
TEST(SameBytes, FullFrames) {
  InitPixelLibrary();
  Rng rng{12345u};
  for (const Case& c : kCases)
    for (uint32_t w : {720u, 1920u})
      for (int32_t h : {16, -16}) EXPECT_TRUE(SameBytes(c, w, 16, h, 5, rng)) << c.name << " width " << w;
}

// Y, Cb and Cr of every 8-bit colour, both matrices, against the generic
// kernel's own per-pixel double arithmetic; in the 32-bit tree that is x87.
TEST(SameBytes, EightBitToV210EveryColour) {
  InitPixelLibrary();
  const uint32_t kRow = 65536;
  std::vector<uint8_t> px(4 * kRow);
  std::vector<int32_t> got(3 * kRow);
  for (uint32_t width : {999u, 1000u}) {
    long bad = 0;
    for (uint32_t r = 0; r < 256; ++r) {
      for (uint32_t i = 0; i < kRow; ++i) {
        px[4 * i] = uint8_t(i);
        px[4 * i + 1] = uint8_t(i >> 8);
        px[4 * i + 2] = uint8_t(r);
        px[4 * i + 3] = uint8_t(i * 7);
      }
      BgraToV210Sse2Pixels(px.data(), kRow, width, got.data());
      for (uint32_t i = 0; i < kRow; ++i) {
        int32_t want[3];
        BgraToV210Exact(&px[4 * i], width, want);
        for (int k = 0; k < 3; ++k)
          if (want[k] != got[3 * i + k] && ++bad <= 5)
            ADD_FAILURE() << "width " << width << " B " << int(px[4 * i]) << " G " << int(px[4 * i + 1]) << " R "
                          << r << " channel " << k << ": " << got[3 * i + k] << " against " << want[k];
      }
    }
    EXPECT_EQ(0, bad) << "width " << width;
  }
}

// Every 8-bit colour through the whole kernel, neighbours, chroma filter and
// packing included, in both matrices: colour i is pixel i of a frame stored
// top-down, alpha random; the frame is then read bottom-up as well.
TEST(SameBytes, EightBitToV210EveryColourWholeKernel) {
  InitPixelLibrary();
  Rng rng{4242u};
  for (uint32_t width : {999u, 4096u}) {
    const uint32_t rows = ((1u << 24) + width - 1) / width;
    const uint32_t srcRow = 4 * width, dstRow = (width + 47) / 48 * 128;
    std::vector<uint8_t> src(size_t(srcRow) * rows);
    for (size_t i = 0; i < size_t(width) * rows; ++i) {
      const uint32_t colour = uint32_t(i) & 0xFFFFFF;
      const uint32_t v = colour | (rng.Next() & 0xFF000000u);
      memcpy(&src[4 * i], &v, 4);
    }
    for (int32_t height : {-int32_t(rows), int32_t(rows)}) {
      Buffer now(size_t(dstRow) * rows), ref(size_t(dstRow) * rows);
      RunKernel(BgraToV210Sse2, src.data(), now.data, width, srcRow, dstRow, height);
      RunKernel(BgraToV210Generic, src.data(), ref.data, width, srcRow, dstRow, height);
      EXPECT_EQ(0, memcmp(now.data, ref.data, now.size)) << "width " << width << " height " << height;
      EXPECT_TRUE(now.GuardIntact());
    }
  }
}

// Before start-up the scaled matrices are zero; both forms then write the
// same flat frame.
TEST(SameBytes, EightBitToV210BeforeStartUp) {
  InitPixelLibrary();
  double saved[3][3];
  memcpy(saved, PixelMatrix709x4, sizeof(saved));
  memset(PixelMatrix709x4, 0, sizeof(saved));
  Rng rng{777u};
  for (const Case& c : kCases) {
    if (c.out != kV210 || c.in != kBgra) continue;
    EXPECT_TRUE(SameBytes(c, 1920, 4, 4, 0, rng)) << c.name;
  }
  memcpy(PixelMatrix709x4, saved, sizeof(saved));
}

// Both kernels on one prepared frame (rows of width pixels, in bytes per
// source pixel) into two destinations kept from call to call; true when every
// destination byte matches.
bool SameOnFrame(PixelKernel now, PixelKernel ref, const std::vector<uint8_t>& src, uint32_t width,
                 uint32_t inBytes, uint32_t outBytes, uint32_t rows) {
  static std::vector<uint8_t> a, b;
  const uint32_t dstRow = (width * outBytes + 15) & ~15u;
  const size_t bytes = size_t(dstRow) * rows;
  if (a.size() < bytes + 16) {
    a.assign(bytes + 16, 0);
    b.assign(bytes + 16, 0);
  }
  uint8_t* pa = a.data() + (16 - reinterpret_cast<uintptr_t>(a.data()) % 16) % 16;
  uint8_t* pb = b.data() + (16 - reinterpret_cast<uintptr_t>(b.data()) % 16) % 16;
  memset(pa, kFill, bytes);
  memset(pb, kFill, bytes);
  RunKernel(now, src.data(), pa, width, int32_t(width * inBytes), int32_t(dstRow), -int32_t(rows));
  RunKernel(ref, src.data(), pb, width, int32_t(width * inBytes), int32_t(dstRow), -int32_t(rows));
  return memcmp(pa, pb, bytes) == 0;
}

// Every r210 word's three 10-bit fields (all 2^30 combinations), with the two
// unused top bits cycling through their four values.
TEST(SameBytes, R210EveryWord) {
  InitPixelLibrary();
  const uint32_t kWidth = 4096, kRows = 256, kChunk = kWidth * kRows;
  std::vector<uint8_t> src(size_t(kChunk) * 4);
  int bad8 = 0, bad16 = 0;
  for (uint32_t base = 0; base < (1u << 30); base += kChunk) {
    for (uint32_t i = 0; i < kChunk; ++i) {
      const uint32_t v = (base + i) | ((base + i) * 0x9E3779B1u & 0xC0000000u);
      const uint32_t stored = __builtin_bswap32(v);
      memcpy(&src[size_t(i) * 4], &stored, 4);
    }
    if (!SameOnFrame(R210ToBgraSse2, pixelref::R210ToBgraSse2, src, kWidth, 4, 4, kRows) && ++bad8 <= 3)
      ADD_FAILURE() << "r210 to BGRA, words from " << base;
    if (!SameOnFrame(R210ToBgra16Sse2, pixelref::R210ToBgra16Sse2, src, kWidth, 4, 8, kRows) && ++bad16 <= 3)
      ADD_FAILURE() << "r210 to 16-bit BGRA, words from " << base;
  }
  EXPECT_EQ(0, bad8);
  EXPECT_EQ(0, bad16);
}

// Every 8-bit colour; every 16-bit value in each channel.
TEST(SameBytes, RgbToR210EveryValue) {
  InitPixelLibrary();
  std::vector<uint8_t> px(size_t(1) << 26);
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const uint32_t v = i | (i * 37u) << 24;
    memcpy(&px[size_t(i) * 4], &v, 4);
  }
  EXPECT_TRUE(SameOnFrame(Bgra8ToR210Sse2, pixelref::Bgra8ToR210Sse2, px, 4096, 4, 4, 4096));
  std::vector<uint8_t> px16(size_t(65536) * 8);
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint16_t c[4] = {uint16_t(i), uint16_t(i * 40503u + 7), uint16_t(~i), uint16_t(i * 3)};
    memcpy(&px16[size_t(i) * 8], c, 8);
  }
  EXPECT_TRUE(SameOnFrame(Bgra16ToR210Sse2, pixelref::Bgra16ToR210Sse2, px16, 1024, 8, 4, 64));
}

// Every 8-bit colour as both pixels of a pair, so that it is the pair's
// average too: each colour's Y, Cb and Cr in both matrices, alpha varied.
TEST(SameBytes, BgraToUyvyEveryColour) {
  InitPixelLibrary();
  const uint32_t kChunk = 1u << 21;  // pixels
  std::vector<uint8_t> px(size_t(kChunk) * 4);
  for (uint32_t width : {992u, 4096u}) {
    const uint32_t rows = kChunk / width;
    int bad = 0;
    for (uint32_t base = 0; base < (1u << 24); base += rows * width / 2) {
      for (uint32_t i = 0; i < kChunk; ++i) {
        const uint32_t colour = (base + i / 2) & 0xFFFFFF;
        const uint32_t v = colour | (colour * 0x9E3779B1u + i) << 24;
        memcpy(&px[size_t(i) * 4], &v, 4);
      }
      if (!SameOnFrame(BgraToUyvySse2, pixelref::BgraToUyvySse2, px, width, 4, 2, rows) && ++bad <= 3)
        ADD_FAILURE() << "width " << width << ", colours from " << base;
    }
    EXPECT_EQ(0, bad) << "width " << width;
  }
}

// Floats of every sign, exponent and high mantissa (2^24 patterns, the low
// bits varied), in each channel.
TEST(SameBytes, FloatToR210Patterns) {
  InitPixelLibrary();
  const uint32_t kCount = 1u << 24;
  std::vector<uint8_t> px(size_t(kCount) * 16);
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint32_t bits = i << 8 | ((i * 167u) & 255u);
    const uint32_t c[4] = {bits, bits ^ 0x00A5A5A5u, (bits + 0x00400000u * 3) ^ 0x80000000u, bits};
    memcpy(&px[size_t(i) * 16], c, 16);
  }
  EXPECT_TRUE(SameOnFrame(BgraFloatToR210Sse2, pixelref::BgraFloatToR210Sse2, px, 4096, 16, 4, kCount / 4096));
}

// Every (other, anchor) byte pair at every one of the four weights, in every
// channel: a sequence holding each pair of bytes once as neighbours, laid out
// at six offsets so that each pair meets each weight away from a row start.
TEST(SameBytes, StretchEveryPair) {
  InitPixelLibrary();
  std::vector<uint8_t> seq;  // de Bruijn sequence of order 2 over 256 symbols
  {
    std::vector<int> a(3, 0);
    std::function<void(int, int)> db = [&](int t, int p) {
      if (t > 2) {
        if (2 % p == 0)
          for (int j = 1; j <= p; ++j) seq.push_back(uint8_t(a[j]));
        return;
      }
      a[t] = a[t - p];
      db(t + 1, p);
      for (int j = a[t - p] + 1; j < 256; ++j) {
        a[t] = j;
        db(t + 1, t);
      }
    };
    db(1, 1);
  }
  ASSERT_EQ(65536u, seq.size());
  const uint32_t kWidth = 1440, kRows = 65536 / kWidth + 2;
  for (uint32_t offset : {0u, 1u, 2u, 720u, 721u, 722u}) {
    std::vector<uint8_t> px(size_t(kWidth) * kRows * 4);
    for (uint32_t n = 0; n < kWidth * kRows; ++n)
      for (uint32_t c = 0; c < 4; ++c) px[size_t(n) * 4 + c] = seq[(offset + n + 11 * c) & 65535];
    EXPECT_TRUE(SameOnFrame(StretchBgraNow, StretchBgraRef, px, kWidth, 4, 16, kRows)) << "offset " << offset;
  }
}

// Every 8-bit (Y, Cb, Cr) on even and on odd pixels, both matrices: for each
// Cb, runs of 256 pairs share one Cr, so the odd pixels' averaged chroma is
// the pair's own; Y covers 0..255 on the even pixels and again, shifted, on
// the odd ones. The clamp and the packing of every sum the kernels form is
// thus checked against the former kernel.
TEST(SameBytes, UyvyToBgraEveryTriple) {
  InitPixelLibrary();
  for (uint32_t width : {512u, 1024u}) {
    const uint32_t rows = 256 * 512 / width;
    std::vector<uint8_t> src(2 * size_t(width) * rows);
    int bad = 0;
    for (uint32_t cb = 0; cb < 256; ++cb) {
      for (uint32_t g = 0; g < 256 * 256; ++g) {  // pair g: Cr g / 256, Y g % 256
        uint8_t* q = &src[4 * size_t(g)];
        q[0] = uint8_t(cb);
        q[1] = uint8_t(g);
        q[2] = uint8_t(g >> 8);
        q[3] = uint8_t(g + 128);
      }
      if (!SameOnFrame(UyvyToBgraSse2, pixelref::UyvyToBgraSse2, src, width, 2, 4, rows) && ++bad <= 5)
        ADD_FAILURE() << "width " << width << " Cb " << cb;
    }
    EXPECT_EQ(0, bad) << "width " << width;
  }
}

// Every 10-bit Y on even and on odd pixels against a dense grid of (Cb, Cr)
// (every 8th value and the eight at each end), both matrices; the words' two
// unused top bits are random.
TEST(SameBytes, V210ToBgraDenseTriples) {
  InitPixelLibrary();
  std::vector<uint32_t> grid;
  for (uint32_t v = 0; v < 1024; ++v)
    if (v % 8 == 0 || v < 8 || v >= 1016) grid.push_back(v);
  Rng rng{31337u};
  for (uint32_t width : {720u, 1920u}) {
    const uint32_t pairsPerRun = 1024, runs = uint32_t(grid.size());
    const uint32_t rows = (runs * pairsPerRun * 2 + width - 1) / width;
    const uint32_t srcRow = (width + 47) / 48 * 128, dstRow = 4 * width;
    std::vector<uint32_t> words(size_t(srcRow / 4) * rows);
    int bad = 0;
    for (uint32_t cb : grid) {
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t k = 0; k < width / 2; ++k) {
          const uint32_t g = r * (width / 2) + k, j = g % pairsPerRun, cr = grid[std::min(g / pairsPerRun, runs - 1)];
          const uint32_t sample[4] = {cb, j, cr, (j + 512) & 1023};
          for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t s = 4 * k + i;
            uint32_t& w = words[size_t(r) * (srcRow / 4) + s / 3];
            if (s % 3 == 0) w = rng.Next() & 0xC0000000u;
            w |= sample[i] << (10 * (s % 3));
          }
        }
      Buffer now(size_t(dstRow) * rows), ref(size_t(dstRow) * rows);
      RunKernel(V210ToBgraSse2, words.data(), now.data, width, int32_t(srcRow), int32_t(dstRow), -int32_t(rows));
      RunKernel(pixelref::V210ToBgraSse2, words.data(), ref.data, width, int32_t(srcRow), int32_t(dstRow),
                -int32_t(rows));
      if ((memcmp(now.data, ref.data, now.size) != 0 || !now.GuardIntact()) && ++bad <= 5)
        ADD_FAILURE() << "width " << width << " Cb " << cb;
    }
    EXPECT_EQ(0, bad) << "width " << width;
  }
}

}  // namespace
