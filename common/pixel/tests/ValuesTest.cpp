// Stated values of the conversions: uniform colours through both kernels,
// the matrix switch at width 1000, clamps, and the mended faults.
#include <gtest/gtest.h>

#include <cmath>

#include "PixelTestSupport.h"

using namespace pixeltest;

namespace {

// Each test starts from a freshly initialised library. V210TablesComeFromStartup depends on this,
// because it clears a matrix itself and then restores it.
class Values : public ::testing::Test {
 protected:
  void SetUp() override { InitPixelLibrary(); }
};

// Returns count back-to-back copies of a pixel of the given byte length, followed by 64 zero
// bytes.
std::vector<uint8_t> Uniform(const void* px, size_t bytes, uint32_t count) {
  std::vector<uint8_t> v(bytes * count + 64);
  for (uint32_t i = 0; i < count; ++i) memcpy(&v[i * bytes], px, bytes);
  return v;
}

// Converts a uniform BGRA row of width w and returns the first UYVY word's bytes.
std::array<int, 4> Uyvy(PixelKernel k, uint8_t b, uint8_t g, uint8_t r, uint32_t w = 16) {
  // Alpha is opaque.
  const uint8_t px[4] = {b, g, r, 255};
  auto src = Uniform(px, 4, w);
  Buffer out(2 * w);
  RunKernel(k, src.data(), out.data, w, 4 * w, 2 * w, 1);
  return {out.data[0], out.data[1], out.data[2], out.data[3]};
}

TEST_F(Values, BgraToUyvyColours) {
  using A = std::array<int, 4>;
  for (PixelKernel k : {BgraToUyvyGeneric, BgraToUyvySse2}) {
    // White gives Y 235 and black gives Y 16, both with neutral chroma 128, from both kernels.
    EXPECT_EQ((A{128, 235, 128, 235}), Uyvy(k, 255, 255, 255));
    EXPECT_EQ((A{128, 16, 128, 16}), Uyvy(k, 0, 0, 0));
  }
  // For pure red the two kernels differ by one in Cb and in Cr.
  EXPECT_EQ((A{90, 81, 240, 81}), Uyvy(BgraToUyvySse2, 0, 0, 255));
  EXPECT_EQ((A{91, 81, 239, 81}), Uyvy(BgraToUyvyGeneric, 0, 0, 255));
  // BT.601 below 1000 pixels, BT.709 from 1000.
  EXPECT_EQ(81, Uyvy(BgraToUyvyGeneric, 0, 0, 255, 999)[1]);
  EXPECT_EQ(62, Uyvy(BgraToUyvyGeneric, 0, 0, 255, 1000)[1]);
  EXPECT_EQ(81, Uyvy(BgraToUyvySse2, 0, 0, 255, 999)[1]);
  // Under BT.709 the SSE2 Y for red is one above the generic Y, 63 against 62.
  EXPECT_EQ(63, Uyvy(BgraToUyvySse2, 0, 0, 255, 1000)[1]);
}

TEST_F(Values, GenericUyvyAlternatingNeighbour) {
  // Pixels alternate black and white: even pairs filter their own first
  // pixel, odd pairs the previous pair's second pixel.
  std::vector<uint8_t> src(4 * 8);
  for (int i = 0; i < 8; ++i) memset(&src[4 * i], i % 2 ? 0 : 255, 4);
  // Colour the white pixels blue so chroma moves.
  for (int i = 0; i < 8; i += 2) src[4 * i + 1] = src[4 * i + 2] = 0;
  Buffer out(16);
  RunKernel(BgraToUyvyGeneric, src.data(), out.data, 8, 32, 16, 1);
  // int(0.439 * 255) is 111, and adding 128 gives 239, below the 240 cap.
  const int cbBlue = std::min(240, int(0.439 * 255) + 128), cbBlack = 128;
  // (239 + ((239 + 128) >> 1)) >> 1 = (239 + 183) >> 1 = 211.
  EXPECT_EQ((cbBlue + ((cbBlue + cbBlack) >> 1)) >> 1, out.data[0]);   // pair 0
  // (239 + 128) >> 1 = 183, so pair 0 and pair 1 must differ.
  EXPECT_EQ((cbBlue + ((cbBlack + cbBlack) >> 1)) >> 1, out.data[4]);  // pair 1
  EXPECT_NE(out.data[0], out.data[4]);
}

// 16-bit BGRA to UYVY in one step: each sample is the exact conversion
// rounded once (BT.601 below 1000 pixels, BT.709 from 1000), a lone last
// pixel writes only its own pair's first half, and a positive height flips.
TEST_F(Values, B64aToUyvyRoundsOnce) {
  // Each colour is given as B, G, R on a 16-bit scale.
  const uint16_t colours[][3] = {{0, 0, 0}, {65535, 65535, 65535}, {0, 0, 65535}, {1000, 20000, 40000},
                                 {65535, 257, 32896}, {12345, 54321, 30000}};  // B, G, R
  for (uint32_t w : {999u, 1000u}) {
    // The weights switch from BT.601 to BT.709 at 1000 pixels, as in the UYVY tests above.
    const double kr = w < 1000 ? 0.299 : 0.2126, kb = w < 1000 ? 0.114 : 0.0722, kg = 1 - kr - kb;
    for (const auto& c : colours) {
      SCOPED_TRACE(testing::Message() << w << " wide, " << c[0] << " " << c[1] << " " << c[2]);
      const uint16_t px[4] = {c[0], c[1], c[2], 65535};
      auto src = Uniform(px, 8, w);
      Buffer out(2 * w + 2);
      // The sentinel sits at byte 2w. For w = 999 the last pixel occupies bytes 1996 and 1997, so
      // byte 1998 must keep 0x5A.
      out.data[2 * w - 2 + 2] = 0x5A;  // past the lone last pixel's half pair
      ConvertB64aToUyvy(src.data(), out.data, w, 8 * int32_t(w), 2 * int32_t(w), 1);
      const double b = c[0] / 65535.0, g = c[1] / 65535.0, r = c[2] / 65535.0, y = kr * r + kg * g + kb * b;
      // Y, Cb and Cr, each rounded once with floor(x + 0.5). For red at 999 wide: Y = 16 + 219 *
      // 0.299 = 81.48, giving 81, and Cr = 128 + 112 = 240.
      const int want[3] = {int(std::floor(16 + 219 * y + 0.5)), int(std::floor(128 + 112 * (b - y) / (1 - kb) + 0.5)),
                           int(std::floor(128 + 112 * (r - y) / (1 - kr) + 0.5))};
      // The bytes of a pair are Cb, Y, Cr, Y.
      EXPECT_EQ(want[1], out.data[0]);
      EXPECT_EQ(want[0], out.data[1]);
      EXPECT_EQ(want[2], out.data[2]);
      EXPECT_EQ(want[0], out.data[3]);
      // The last pixel of the row, even when it stands alone, carries the same Y.
      EXPECT_EQ(want[0], out.data[2 * w - 1]);
      if (w % 2) EXPECT_EQ(0x5A, out.data[2 * w]);
    }
  }
  // Two rows, black over white: a positive height puts the last stored row first.
  std::vector<uint8_t> two(2 * 8 * 2, 0);
  std::memset(&two[16], 0xFF, 16);
  Buffer out(8);
  ConvertB64aToUyvy(two.data(), out.data, 2, 16, 4, 2);
  // With a positive height the first destination row gets Y 235, the white of stored row 1.
  EXPECT_EQ(235, out.data[1]);
  EXPECT_EQ(16, out.data[5]);
  ConvertB64aToUyvy(two.data(), out.data, 2, 16, 4, -2);
  EXPECT_EQ(16, out.data[1]);
  EXPECT_EQ(235, out.data[5]);
}

// Sample numbers follow v210 order: 0 is Cb, 1 is Y and 2 is Cr of the first pair, and 4 is Cb of
// the second pair.
uint32_t Field(const uint8_t* row, int sample) { return V210Field(row, sample); }

TEST_F(Values, ToV210Colours) {
  struct Case {
    uint8_t b, g, r;
    uint32_t y, cb, cr;
  } cases[] = {{255, 255, 255, 940, 512, 512}, {0, 0, 0, 64, 512, 512}, {0, 0, 255, 326, 361, 960}};
  for (const Case& c : cases) {
    const uint8_t px8[4] = {c.b, c.g, c.r, 255};
    // Multiplying by 257 maps 255 to 65535, and dividing by 255 gives the float form of the same
    // colour.
    const uint16_t px16[4] = {uint16_t(c.b * 257), uint16_t(c.g * 257), uint16_t(c.r * 257), 65535};
    const float pxf[4] = {c.b / 255.0f, c.g / 255.0f, c.r / 255.0f, 1.0f};
    auto s8 = Uniform(px8, 4, 12), s24 = Uniform(px8, 3, 12), s16 = Uniform(px16, 8, 12), sf = Uniform(pxf, 16, 12);
    for (auto& [k, src] : std::vector<std::pair<PixelKernel, std::vector<uint8_t>*>>{
             {BgraToV210Generic, &s8}, {Rgb24ToV210Generic, &s24}, {Bgra16ToV210Generic, &s16}, {BgraFloatToV210Generic, &sf}}) {
      Buffer out(32);
      RunKernel(k, src->data(), out.data, 12, 16 * 12, 32, 1);
      const bool hiDepth = k == Bgra16ToV210Generic || k == BgraFloatToV210Generic;
      // The 16-bit and float sources may miss by one code, while the 8-bit sources must match
      // exactly.
      const uint32_t tol = hiDepth ? 1 : 0;
      EXPECT_NEAR(c.y, Field(out.data, 1), tol);
      EXPECT_NEAR(c.cb, Field(out.data, 0), tol);
      EXPECT_NEAR(c.cr, Field(out.data, 2), tol);
      // Twelve pixels fill two 16-byte groups, eight words in all, and the top two bits of every
      // word stay zero.
      for (int w = 0; w < 8; ++w) EXPECT_EQ(0u, Load32W(out.data + 4 * w) >> 30);
    }
  }
}

// One colour lies below black and the other above white, to test clamping in both directions.
TEST_F(Values, FloatToV210ClampsBothWays) {
  const float px[4] = {-0.1f, -0.1f, -0.1f, 1.0f}, hot[4] = {1.2f, 1.2f, 1.2f, 1.0f};
  for (const float* p : {px, hot}) {
    auto src = Uniform(p, 16, 6);
    Buffer out(16);
    RunKernel(BgraFloatToV210Generic, src.data(), out.data, 6, 96, 16, 1);
    // The twelve samples of the six-pixel group all lie within 64..960, and Y clamps to 64 or 940.
    for (int s = 0; s < 12; ++s) {
      const uint32_t v = Field(out.data, s);
      EXPECT_GE(v, 64u);
      EXPECT_LE(v, 960u);
    }
    EXPECT_EQ(p == px ? 64u : 940u, Field(out.data, 1));
    for (int w = 0; w < 4; ++w) EXPECT_EQ(0u, Load32W(out.data + 4 * w) >> 30);
  }
}

// Width 6 is below 1000, so red goes through the BT.601 matrix.
TEST_F(Values, V210TablesComeFromStartup) {
  double saved[3][3];
  memcpy(saved, PixelMatrix601x4, sizeof saved);
  // With that matrix cleared, red comes out as flat black: Y 64 and Cb 512. So the kernel reads
  // the matrix each time it runs.
  memset(PixelMatrix601x4, 0, sizeof PixelMatrix601x4);
  const uint8_t red[4] = {0, 0, 255, 255};
  auto src = Uniform(red, 4, 6);
  Buffer out(16);
  RunKernel(BgraToV210Generic, src.data(), out.data, 6, 24, 16, 1);
  EXPECT_EQ(64u, Field(out.data, 1));
  EXPECT_EQ(512u, Field(out.data, 0));
  InitPixelLibrary();
  // A second initialisation restores exactly the same matrix values as the first.
  InitPixelLibrary();
  EXPECT_EQ(0, memcmp(saved, PixelMatrix601x4, sizeof saved));
  RunKernel(BgraToV210Generic, src.data(), out.data, 6, 24, 16, 1);
  EXPECT_EQ(326u, Field(out.data, 1));
}

// Each pixel is four 16-bit fields. Width 7 is not a multiple of six and needs two 16-byte groups,
// 32 bytes.
TEST_F(Values, VuyaKernels) {
  const uint16_t dark[4] = {0x8000, 0x8000, 0x1000, 0xFFFF};
  const uint16_t clear[4] = {0x2000, 0xE000, 0xD000, 0};
  const uint16_t tint[4] = {0x7FC0, 0x7FC0, 0x9000, 0xFFFF};
  auto run = [](bool sse2, const uint16_t* px, uint32_t w) {
    auto src = Uniform(px, 8, w);
    Buffer out((w + 5) / 6 * 16);
    (sse2 ? VuyaToV210Sse2 : VuyaToV210Generic)(src.data(), out.data, w, 8 * w, (w + 5) / 6 * 16, 1);
    return std::vector<uint8_t>(out.data, out.data + out.size);
  };
  for (uint32_t w : {24u, 30u, 7u}) {
    // The two kernels differ by one on the dark colour.
    EXPECT_EQ(63u, Field(run(true, dark, w).data(), 1)) << w;
    EXPECT_EQ(64u, Field(run(false, dark, w).data(), 1)) << w;
    EXPECT_EQ(576u, Field(run(true, clear, w).data(), 1)) << w;
    // The generic kernel keeps the top ten bits of 0xD000, which is 832, while SSE2 gives 576 for
    // this colour, whose last field is zero.
    EXPECT_EQ(0xD000u >> 6, Field(run(false, clear, w).data(), 1)) << w;
    EXPECT_EQ(509u, Field(run(true, tint, w).data(), 4)) << w;  // Cb of the second pair
    EXPECT_EQ(511u, Field(run(false, tint, w).data(), 4)) << w;
  }
}

// Repeats the pair (Cb, Y, Cr, Y) over w pixels and returns the first output pixel as B, G, R, A.
std::array<int, 4> UyvyToBgraPx(PixelKernel k, uint8_t y, uint8_t cb, uint8_t cr, uint32_t w = 16) {
  const uint8_t px[4] = {cb, y, cr, y};
  auto src = Uniform(px, 4, w / 2);
  Buffer out(4 * w);
  RunKernel(k, src.data(), out.data, w, 2 * w, 4 * w, 1);
  return {out.data[0], out.data[1], out.data[2], out.data[3]};
}

TEST_F(Values, UyvyToBgraColours) {
  using A = std::array<int, 4>;
  for (uint32_t w : {16u, 1000u}) {
    // Width 1000 exercises the second matrix; black maps to 0 under both.
    EXPECT_EQ((A{0, 0, 0, 255}), UyvyToBgraPx(UyvyToBgraGeneric, 16, 128, 128, w));
    EXPECT_EQ((A{0, 0, 0, 255}), UyvyToBgraPx(UyvyToBgraSse2, 16, 128, 128, w));
    // For Y 235 the generic kernel reaches 254 and SSE2 reaches 255.
    EXPECT_EQ((A{254, 254, 254, 255}), UyvyToBgraPx(UyvyToBgraGeneric, 235, 128, 128, w));
    EXPECT_EQ((A{255, 255, 255, 255}), UyvyToBgraPx(UyvyToBgraSse2, 235, 128, 128, w));
  }
  // Y 255 with Cb 255 saturates blue at 255.
  EXPECT_EQ(255, UyvyToBgraPx(UyvyToBgraGeneric, 255, 255, 128)[0]);
  // Red from Cr 240 differs between the standards.
  EXPECT_NE(UyvyToBgraPx(UyvyToBgraGeneric, 81, 90, 240, 998)[2], UyvyToBgraPx(UyvyToBgraGeneric, 81, 90, 240, 1000)[2]);
  EXPECT_NE(UyvyToBgraPx(UyvyToBgraSse2, 81, 90, 240, 998)[1], UyvyToBgraPx(UyvyToBgraSse2, 81, 90, 240, 1000)[1]);
}

TEST_F(Values, V210ToBgraColours) {
  for (uint32_t y : {64u, 940u}) {
    std::vector<uint8_t> src(128);
    for (int b = 0; b < 8; ++b) {
      // Four words carry the twelve samples of one six-pixel group in the order Cb, Y, Cr, Y and
      // so on, with neutral chroma 512 and Y given by y. Eight groups make 48 pixels.
      const uint32_t w[4] = {512 | y << 10 | 512u << 20, y | 512 << 10 | y << 20, 512 | y << 10 | 512u << 20, y | 512 << 10 | y << 20};
      memcpy(&src[16 * b], w, 16);
    }
    for (PixelKernel k : {V210ToBgraGeneric, V210ToBgraSse2}) {
      Buffer out(4 * 48);
      RunKernel(k, src.data(), out.data, 48, 128, 4 * 48, 1);
      // Y 64 gives 0. Y 940 gives 255 from SSE2 and 254 from the generic kernel.
      const int want = y == 64 ? 0 : (k == V210ToBgraSse2 ? 255 : 254);
      for (int x = 0; x < 48; ++x) {
        EXPECT_EQ(want, out.data[4 * x]);
        EXPECT_EQ(255, out.data[4 * x + 3]);
      }
    }
  }
}

TEST_F(Values, R210Values) {
  auto toBgra16 = [](PixelKernel k, uint32_t v) {
    // r210 words are stored big-endian, so the word is byte-swapped; all three 10-bit fields hold
    // v.
    const uint32_t word = __builtin_bswap32(v << 20 | v << 10 | v);
    auto src = Uniform(&word, 4, 8);
    Buffer out(64);
    RunKernel(k, src.data(), out.data, 8, 32, 64, 1);
    uint16_t c;
    memcpy(&c, out.data, 2);
    return c;
  };
  for (PixelKernel k : {R210ToBgra16Generic, R210ToBgra16Sse2}) {
    // 64 maps to 0 and 940 to 65535, and values outside 64..940 clamp to those ends.
    EXPECT_EQ(0, toBgra16(k, 64));
    EXPECT_EQ(65461, toBgra16(k, 939));
    EXPECT_EQ(65535, toBgra16(k, 940));
    EXPECT_EQ(65535, toBgra16(k, 1023));
    EXPECT_EQ(0, toBgra16(k, 10));
  }
  auto toBgra = [](PixelKernel k, uint32_t v) {
    const uint32_t word = __builtin_bswap32(v << 20 | v << 10 | v);
    auto src = Uniform(&word, 4, 8);
    Buffer out(32);
    RunKernel(k, src.data(), out.data, 8, 32, 32, 1);
    // Byte 2 of the BGRA output is red.
    return out.data[2];
  };
  for (PixelKernel k : {R210ToBgraGeneric, R210ToBgraSse2}) {
    EXPECT_EQ(255, toBgra(k, 940));
    EXPECT_EQ(255, toBgra(k, 1023));
    EXPECT_EQ(0, toBgra(k, 64));
    EXPECT_EQ(0, toBgra(k, 3));
  }
  auto from8 = [](PixelKernel k, uint8_t c) {
    const uint8_t px[4] = {c, c, c, 0};
    auto src = Uniform(px, 4, 8);
    Buffer out(32);
    RunKernel(k, src.data(), out.data, 8, 32, 32, 1);
    // After the byte swap, the top field (bits 20 to 29) is read.
    return __builtin_bswap32(Load32W(out.data)) >> 20;
  };
  EXPECT_EQ(64u, from8(Bgra8ToR210Generic, 0));
  EXPECT_EQ(940u, from8(Bgra8ToR210Generic, 255));
  EXPECT_EQ(503u, from8(Bgra8ToR210Generic, 128));
  EXPECT_EQ(64u, from8(Bgra8ToR210Sse2, 0));
  EXPECT_EQ(940u, from8(Bgra8ToR210Sse2, 255));
  // 8-bit 128 gives 503 from the generic kernel and 504 from SSE2.
  EXPECT_EQ(504u, from8(Bgra8ToR210Sse2, 128));
  auto from16 = [](PixelKernel k, uint16_t c) {
    const uint16_t px[4] = {c, c, c, 0};
    auto src = Uniform(px, 8, 8);
    Buffer out(32);
    RunKernel(k, src.data(), out.data, 8, 64, 32, 1);
    // This reads the low field, bits 0 to 9.
    return __builtin_bswap32(Load32W(out.data)) & 1023;
  };
  for (PixelKernel k : {Bgra16ToR210Generic, Bgra16ToR210Sse2}) {
    EXPECT_EQ(64u, from16(k, 0));
    EXPECT_EQ(940u, from16(k, 65535));
  }
  // Float sources are clamped to the legal range.
  auto fromFloat = [](PixelKernel k, float c) {
    const float px[4] = {c, c, c, 0};
    auto src = Uniform(px, 16, 8);
    Buffer out(32);
    RunKernel(k, src.data(), out.data, 8, 128, 32, 1);
    const uint32_t v = __builtin_bswap32(Load32W(out.data));
    // Even for out-of-range and not-a-number inputs, the two unused top bits stay zero.
    EXPECT_EQ(0u, v >> 30);
    return v & 1023;
  };
  for (PixelKernel k : {BgraFloatToR210Generic, BgraFloatToR210Sse2}) {
    EXPECT_EQ(940u, fromFloat(k, 1.2f));
    EXPECT_EQ(64u, fromFloat(k, -0.1f));
    // Not-a-number comes out as black, 64.
    EXPECT_EQ(64u, fromFloat(k, NAN));
    EXPECT_EQ(940u, fromFloat(k, 1.0f));
    EXPECT_EQ(64u, fromFloat(k, 0.0f));
  }
}

TEST_F(Values, ByteMoves) {
  const uint8_t px[4] = {1, 2, 3, 4};
  auto src = Uniform(px, 4, 8);
  for (PixelKernel k : {ArgbToBgraGeneric, ArgbToBgraSse2, BgraToArgbGeneric, BgraToArgbSse2}) {
    Buffer out(32);
    RunKernel(k, src.data(), out.data, 8, 32, 32, 1);
    // All four kernels write the same first word from source bytes 1, 2, 3, 4, so both directions
    // reorder these bytes identically.
    EXPECT_EQ(0x01020304u, Load32W(out.data));
  }
  for (PixelKernel k : {BgraToBgra16Generic, BgraToBgra16Sse2}) {
    Buffer out(64);
    RunKernel(k, src.data(), out.data, 8, 32, 64, 1);
    // Each byte is scaled by 257, so 1 becomes 257 and 2 becomes 514; the first word holds the
    // first two 16-bit channels.
    EXPECT_EQ(uint32_t(2 * 257) << 16 | 257, Load32W(out.data));
  }
  const uint16_t w16[4] = {65535, 32768, 0, 0};
  auto s16 = Uniform(w16, 8, 8);
  for (PixelKernel k : {B64aToBgraGeneric, B64aToBgraSse2}) {
    Buffer out(32);
    RunKernel(k, s16.data(), out.data, 8, 64, 32, 1);
    EXPECT_EQ(255, out.data[0]);
    EXPECT_EQ(128, out.data[1]);
    EXPECT_EQ(0, out.data[2]);
    // Source alpha is 0. The generic kernel writes 255 and SSE2 carries the 0 through.
    EXPECT_EQ(k == B64aToBgraGeneric ? 255 : 0, out.data[3]);
  }
  // With alpha 128, each colour channel is roughly halved and the written alpha is 255.
  const uint8_t half[4] = {200, 100, 255, 128};
  auto sh = Uniform(half, 4, 8);
  for (PixelKernel k : {PremultiplyGeneric, PremultiplySse2}) {
    Buffer out(32);
    RunKernel(k, sh.data(), out.data, 8, 32, 32, 1);
    EXPECT_NEAR(100, out.data[0], 1);
    EXPECT_NEAR(50, out.data[1], 1);
    EXPECT_NEAR(128, out.data[2], 1);
    EXPECT_EQ(255, out.data[3]);
  }
}

// Re-matrixing walks the destination backwards by its row bytes, in both
// kernels, and writes nothing for a height of 0 or less or a width below 8.
TEST_F(Values, RematrixBothKernelsWalkDestinationUpwards) {
  // Thirteen 4:2:2 pixels take 26 bytes of each 32-byte row; source row 0 is all 16.
  const uint32_t w = 13, h = 3, rb = 32;
  std::vector<uint8_t> src(rb * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < rb; ++i) src[y * rb + i] = uint8_t(y == 0 ? 16 : 60 + 40 * y + i);
  for (auto [g, s] : {std::pair<PixelKernel, PixelKernel>{HdycToUyvyGeneric, HdycToUyvySse2},
                      {UyvyToHdycGeneric, UyvyToHdycSse2}}) {
    Buffer a(rb * h, 0, 0), b(rb * h, 0, 0);
    // The destination pointer starts at the last row and a positive height is passed, so the
    // kernel steps back by rb for each source row.
    RunKernel(g, src.data(), a.data + rb * (h - 1), w, rb, rb, h);
    RunKernel(s, src.data(), b.data + rb * (h - 1), w, rb, rb, h);
    EXPECT_EQ(0, memcmp(a.data, b.data, rb * h));
    // Bytes 26 to 31 of the first destination row keep their zero.
    for (uint32_t x = 2 * w; x < rb; ++x) EXPECT_EQ(0, a.data[x]);  // nothing past the width
    if (g == HdycToUyvyGeneric) {
      EXPECT_EQ(0, a.data[(h - 1) * rb + 1]);  // Y 16, Cb 16, Cr 16 gives 0
    }
    // The first destination row receives source row 2, whose bytes are not 16.
    EXPECT_NE(0, a.data[1]);  // the last source row lands in the first destination row
    // Width 7 (below 8), height 0 and a negative height must each leave all 0x5A bytes in place.
    for (auto [width, height] : {std::pair<uint32_t, int32_t>{7, 3}, {13, 0}, {13, -3}}) {
      Buffer c(rb * h, 0, 0x5A);
      RunKernel(g, src.data(), c.data + rb * (h - 1), width, rb, rb, height);
      RunKernel(s, src.data(), c.data + rb * (h - 1), width, rb, rb, height);
      for (uint32_t i = 0; i < rb * h; ++i) ASSERT_EQ(0x5A, c.data[i]);
    }
  }
}

TEST_F(Values, TableConvertersAndRowLoops) {
  // Row 0 white, row 1 black; the destination is written from its last row up.
  const uint32_t w = 8;
  std::vector<uint8_t> src(4 * w * 2, 0);
  memset(src.data(), 255, 4 * w);
  for (auto fn : {ConvertBgraToUyvyTable709, ConvertBgraToUyvyTable601}) {
    std::vector<uint8_t> out(2 * w * 2, 0x11);
    // These take the destination first, then the source, width, source stride and row count.
    // Stored row 0, white, lands in the second destination row.
    fn(out.data(), src.data(), w, 4 * w, 2);
    for (uint32_t i = 0; i < 2 * w; i += 4) {
      EXPECT_EQ((std::array<int, 4>{128, 16, 128, 16}), (std::array<int, 4>{out[i], out[i + 1], out[i + 2], out[i + 3]}));
      const uint8_t* top = &out[2 * w + i];
      EXPECT_EQ((std::array<int, 4>{128, 235, 128, 235}), (std::array<int, 4>{top[0], top[1], top[2], top[3]}));
    }
  }
  // The row loops with and without flip.
  std::vector<uint8_t> uyvy = {128, 235, 128, 235, 128, 235, 128, 235, 128, 16, 128, 16, 128, 16, 128, 16};
  for (auto fn : {UyvyToBgraRows601, UyvyToBgraRows709}) {
    for (int flip : {0, 1}) {
      std::vector<uint8_t> out(32, 0);
      // Four pixels over two rows: the UYVY rows are 8 bytes (white, then black) and the BGRA rows
      // are 16. Without flip, white lands in row 0; with flip, in row 1.
      fn(uyvy.data(), out.data(), 4, 16, 8, 2, flip);
      EXPECT_EQ(flip ? 0 : 254, out[0]);
      EXPECT_EQ(flip ? 254 : 0, out[16]);
      EXPECT_EQ(255, out[3]);
    }
  }
}

TEST_F(Values, NoneWritesNothing) {
  Buffer out(64, 0, 0x33);
  const std::vector<uint8_t> src(64, 1);
  // ConvertNone leaves all 64 destination bytes at 0x33.
  ConvertNone(src.data(), out.data, 16, 64, 64, 1);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0x33, out.data[i]);
}

TEST_F(Values, Descriptors) {
  // A null descriptor is rejected with the error code 0x80004003 by both initialisers.
  EXPECT_EQ(int32_t(0x80004003u), InitPixelOpDesc(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0));
  EXPECT_EQ(int32_t(0x80004003u), InitTransitionDesc(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  PixelOpDesc d;
  memset(&d, 0, sizeof d);
  int a, b, c;
  // The arguments fill src, srcB, dst, fourcc, width, the three strides, height, progress, param1,
  // param2 and mode in that order, and the call returns 0.
  EXPECT_EQ(0, InitTransitionDesc(&d, &a, &b, &c, 7, 8, 9, 10, 11, 12, 0.5f, 1.5f, 2.5f, 13));
  EXPECT_EQ(&a, d.src);
  EXPECT_EQ(&b, d.srcB);
  EXPECT_EQ(&c, d.dst);
  EXPECT_EQ(7u, d.fourcc);
  EXPECT_EQ(8u, d.width);
  EXPECT_EQ(9, d.srcRowBytes);
  EXPECT_EQ(10, d.srcBRowBytes);
  EXPECT_EQ(11, d.dstRowBytes);
  EXPECT_EQ(12, d.height);
  EXPECT_EQ(0.5f, d.progress);
  EXPECT_EQ(1.5f, d.param1);
  EXPECT_EQ(2.5f, d.param2);
  EXPECT_EQ(13, d.mode);
}

}  // namespace
