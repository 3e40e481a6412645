// 1440-to-1920 stretch: the interpolation pattern on both kernels, the
// layouts chosen by fourcc, row order and tails.
#include <gtest/gtest.h>

#include "PixelTestSupport.h"

using namespace pixeltest;

namespace {

// The fourcc passed to the stretch picks the source layout: 0 selects BGRA, and the UYVY and HDYC
// codes select 4:2:2.
const uint32_t kUyvyCode = 0x59565955u, kHdycCode = 0x43594448u, kV210Code = 0x30313276u;

// Runs one stretch kernel through a PixelOpDesc and returns the whole destination, row padding
// included. The output row holds width * 4 / 3 pixels of bpp bytes, rounded up to 16: 1440 gives
// 1920 * 4 = 7680 bytes, and 1441 gives 1921 * 4 = 7684, rounded to 7696.
std::vector<uint8_t> Stretch(PixelKernel k, const std::vector<uint8_t>& src, uint32_t fourcc,
                             uint32_t width, uint32_t bpp, int32_t height, uint8_t fill = 0x77) {
  // Only the magnitude of height sets the row count; its sign is passed on to the kernel.
  const uint32_t rows = height < 0 ? -height : height;
  const uint32_t outRow = ((width * 4 / 3) * bpp + 15) & ~15u;
  // The destination is prefilled with fill, so any byte the kernel skips keeps that value.
  Buffer out(outRow * rows, 0, fill);
  PixelOpDesc d;
  InitPixelOpDesc(&d, src.data(), out.data, fourcc, width, width * bpp, outRow, height);
  k(&d);
  EXPECT_TRUE(out.GuardIntact());
  return std::vector<uint8_t>(out.data, out.data + out.size);
}

// Every source pixel is grey 200 with opaque alpha.
TEST(Stretch, UniformGreyKeepsGreyButTheEnds) {
  const uint32_t w = 1440;
  std::vector<uint8_t> src(4 * w);
  for (uint32_t x = 0; x < w; ++x) src[4 * x] = src[4 * x + 1] = src[4 * x + 2] = 200, src[4 * x + 3] = 255;
  for (PixelKernel k : {StretchGeneric, StretchSse2}) {
    // Fourcc 0 with 4 bytes per pixel selects the BGRA layout, and 1440 pixels stretch to 1920.
    const auto out = Stretch(k, src, 0, w, 4, 1);
    // The first and last output pixels come out darker at 175, while every interior pixel keeps
    // 200.
    EXPECT_EQ(175, out[0]);
    EXPECT_EQ(175, out[4 * 1919]);
    for (uint32_t x = 1; x < 1919; ++x) ASSERT_EQ(200, out[4 * x + 1]) << x;
    // At the two ends the kernels disagree on alpha: generic keeps 255 and SSE2 writes 223.
    EXPECT_EQ(k == StretchGeneric ? 255 : 223, out[3]);
    EXPECT_EQ(k == StretchGeneric ? 255 : 223, out[4 * 1919 + 3]);
  }
}

TEST(Stretch, WeightsAndRounding) {
  // Triple 0: black, black, black; triple 1 white: O3 of triple 0 has a
  // white anchor and a black neighbour at weight 224; O0 of triple 1 a
  // white anchor with a black neighbour at 32.
  const uint32_t w = 24;
  std::vector<uint8_t> src(4 * w, 0);
  // Pixels 0 to 2, the first triple, stay black, and every later pixel is white.
  for (uint32_t x = 3; x < w; ++x) memset(&src[4 * x], 255, 4);
  for (PixelKernel k : {StretchGeneric, StretchSse2}) {
    const auto out = Stretch(k, src, 0, w, 4, 1);
    EXPECT_EQ(k == StretchGeneric ? 32 : 31, out[4 * 3]);  // 255 - 255 x 224 / 256: trunc 32, floor 31
    EXPECT_EQ(k == StretchGeneric ? 224 : 223, out[4 * 4]);  // 255 - 255 x 32 / 256: trunc 224, floor 223
  }
  // Black anchor with a white neighbour at weight 224 gives 223 on both.
  std::vector<uint8_t> inv(4 * w, 255);
  for (uint32_t x = 3; x < w; ++x) memset(&inv[4 * x], 0, 4);
  // 0 + 255 * 224 / 256 is 223.125, so truncation and floor both give 223.
  for (PixelKernel k : {StretchGeneric, StretchSse2}) EXPECT_EQ(223, Stretch(k, inv, 0, w, 4, 1)[4 * 3]);
  // ...and a white anchor with a black neighbour at 224 gives 32 / 31.
  std::vector<uint8_t> edge(4 * w, 0);
  // Every pixel whose index is a multiple of three is white, so each triple starts on a white
  // anchor.
  for (uint32_t x = 0; x < w; ++x) memset(&edge[4 * x], x % 3 == 0 ? 255 : 0, 4);
  EXPECT_EQ(32, Stretch(StretchGeneric, edge, 0, w, 4, 1)[4 * 3]);
  EXPECT_EQ(31, Stretch(StretchSse2, edge, 0, w, 4, 1)[4 * 3]);
}

// 1441 leaves one source pixel over, 27 and 9 are exact multiples of three, and 9 makes a
// single-row frame of only three triples.
TEST(Stretch, TailsRowOrderAndLayouts) {
  for (uint32_t w : {1441u, 1440u, 27u, 9u}) {
    const uint32_t h = 3;
    std::vector<uint8_t> src(4 * w * h);
    // Adding 60 per row makes each source row differ, so any row flip would show up in the output.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 / 5 + i / (4 * w) * 60);
    for (PixelKernel k : {StretchGeneric, StretchSse2}) {
      const auto a = Stretch(k, src, 0, w, 4, int32_t(h), 0x00);
      // The same source is run with the opposite height sign and the opposite fill byte.
      const auto b = Stretch(k, src, 0, w, 4, -int32_t(h), 0xFF);
      // Each whole triple writes four 16-byte output pixels. For 1441 that is 480 * 16 = 7680
      // bytes of a 7696-byte row, and the last 16 bytes keep their fill.
      const uint32_t outRow = ((w * 4 / 3) * 4 + 15) & ~15u, written = (w / 3) * 16;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < outRow; ++x) {
          if (x < written) {
            // Written bytes match across the two height signs, so the row order does not change
            // the stretch.
            ASSERT_EQ(a[y * outRow + x], b[y * outRow + x]) << w << " " << x;  // written, and no flip
          } else {
            ASSERT_TRUE(a[y * outRow + x] == 0 && b[y * outRow + x] == 0xFF) << w << " " << x;
          }
        }
      const auto g = Stretch(StretchGeneric, src, 0, w, 4, int32_t(h));
      for (uint32_t i = 0; i < g.size(); ++i) {
        // The kernel under test must match the generic result within one level, alpha aside.
        if (i % 4 != 3 && i % outRow < written) {
          ASSERT_NEAR(g[i], a[i], 1) << w << " " << i;
        }
      }
    }
    // 4:2:2 under both codes; another code writes nothing.
    std::vector<uint8_t> uyvy(2 * w * h + 16);
    for (size_t i = 0; i < uyvy.size(); ++i) uyvy[i] = uint8_t(100 + (i % 50));
    for (PixelKernel k : {StretchGeneric, StretchSse2}) {
      const auto u = Stretch(k, uyvy, kUyvyCode, w, 2, int32_t(h), 0x00);
      const auto hd = Stretch(k, uyvy, kHdycCode, w, 2, -int32_t(h), 0xFF);
      // Six source pixels (12 bytes) become eight output pixels (16 bytes). For width 27 that is 4
      // * 16 = 64 bytes a row.
      const uint32_t outRow = ((w * 4 / 3) * 2 + 15) & ~15u, written = (w / 6) * 16;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < written; ++x) ASSERT_EQ(u[y * outRow + x], hd[y * outRow + x]);
      // The v210 code leaves every destination byte at its fill value.
      const auto none = Stretch(k, uyvy, kV210Code, w, 2, int32_t(h), 0x42);
      for (uint8_t c : none) ASSERT_EQ(0x42, c);
    }
  }
}

// Six pixels, three pairs, stretch to eight pixels, which are 16 UYVY bytes.
TEST(Stretch, UyvyPattern) {
  // Three pairs: Cb 100 + 10k, Cr 200 - 10k, Y rising by 20 a pixel.
  std::vector<uint8_t> src(12);
  for (int k = 0; k < 3; ++k) {
    src[4 * k] = uint8_t(100 + 10 * k);
    src[4 * k + 1] = uint8_t(50 + 40 * k);
    src[4 * k + 2] = uint8_t(200 - 10 * k);
    src[4 * k + 3] = uint8_t(70 + 40 * k);
  }
  const auto out = Stretch(StretchGeneric, src, kUyvyCode, 6, 2, 1);
  // The neighbour b gets weight w out of 256, and the division truncates toward zero: lerp(50, 16,
  // 32) is 50 + (-1088 / 256) = 50 - 4 = 46.
  auto lerp = [](int a, int b, int w) { return a + (b - a) * w / 256; };
  // Where the pattern reaches past either end of the row, black appears as the other value: chroma
  // 128 and Y 16.
  const int expect[16] = {lerp(100, 128, 32), lerp(50, 16, 32), lerp(200, 128, 32), lerp(70, 50, 96),
                          lerp(110, 100, 160), lerp(90, 70, 160), lerp(190, 200, 160), lerp(110, 90, 224),
                          lerp(110, 100, 32), lerp(110, 90, 32), lerp(190, 200, 32), lerp(130, 110, 96),
                          lerp(120, 110, 160), lerp(150, 130, 160), lerp(180, 190, 160), lerp(16, 150, 224)};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(expect[i], out[i]) << i;
  const auto sse = Stretch(StretchSse2, src, kUyvyCode, 6, 2, 1);
  // SSE2 may differ from the generic pattern by one level.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(expect[i], sse[i], 1) << i;
}

// Checks that the entry points route by layout: the plain entry matches fourcc 0, and the UYVY
// entry matches the HDYC code.
TEST(Stretch, EntriesPickLayout) {
  InitPixelLibrary();
  const uint32_t w = 1440;
  std::vector<uint8_t> src(4 * w, 90);
  Buffer a(1920 * 4), b(1920 * 4);
  // Height 1 and a single row; the destination stride is 1920 * 4.
  Stretch1440To1920(src.data(), a.data, w, 4 * w, 1920 * 4, 1);
  Stretch1440To1920Fourcc(src.data(), b.data, 0, w, 4 * w, 1920 * 4, 1);
  EXPECT_EQ(0, memcmp(a.data, b.data, 1920 * 4));
  Buffer c(1920 * 2), d(1920 * 2);
  // The same 90-filled bytes are read as 4:2:2 with a 2 * w stride.
  Stretch1440To1920Uyvy(src.data(), c.data, w, 2 * w, 1920 * 2, 1);
  Stretch1440To1920Fourcc(src.data(), d.data, kHdycCode, w, 2 * w, 1920 * 2, 1);
  EXPECT_EQ(0, memcmp(c.data, d.data, 1920 * 2));
}

}  // namespace
