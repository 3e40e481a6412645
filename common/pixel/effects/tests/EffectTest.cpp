// Effects: per-layout rules on both kernels, tails of odd widths, row
// order, and the kernel choice of the entries.
#include <gtest/gtest.h>

#include "FxTestSupport.h"

using namespace fxtest;

namespace {

struct Effect {
  const char* name;
  Kernel sse2;
  Kernel generic;
  EffectEntry entry;
};

const Effect kEffects[] = {
    {"Invert", vyrfx::InvertSse2, vyrfx::InvertGeneric, InvertEffect},
    {"BlackAndWhite", vyrfx::BlackAndWhiteSse2, vyrfx::BlackAndWhiteGeneric, BlackAndWhiteEffect},
    {"Sepia", vyrfx::SepiaSse2, vyrfx::SepiaGeneric, SepiaEffect},
    {"Posterize", vyrfx::PosterizeSse2, vyrfx::PosterizeGeneric, PosterizeEffect},
    {"PosterizeUyvy", vyrfx::PosterizeUyvySse2, vyrfx::PosterizeUyvyGeneric, PosterizeUyvyEffect},
};

// Runs an effect kernel on one row given as bytes (posterize with 2 levels).
std::vector<uint8_t> Apply(Kernel k, uint32_t fourcc, uint32_t width,
                           const std::vector<uint8_t>& row) {
  Buffer s(row.size()), d(row.size());
  s.copyFrom(row);
  RunEffectKernel(k, s.data(), d.data(), fourcc, width, static_cast<int32_t>(row.size()),
                  static_cast<int32_t>((row.size() + 15) / 16 * 16), 1, 2);
  return d.bytes();
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(w >> (8 * k)));
  return v;
}

uint32_t WordAt(const std::vector<uint8_t>& v, size_t i) {
  uint32_t w;
  memcpy(&w, v.data() + 4 * i, 4);
  return w;
}

}  // namespace

TEST(Effects, InvertRules) {
  for (Kernel k : {vyrfx::InvertSse2, vyrfx::InvertGeneric}) {
    bool sse2 = k == vyrfx::InvertSse2;
    std::vector<uint8_t> bgra = Apply(k, kBgra, 1, {10, 20, 30, 40});
    EXPECT_EQ((std::vector<uint8_t>{245, 235, 225, 40}), bgra);
    // U Y0 V Y1: luma 16 and 235 swap, chroma 128 stays, 240 differs by kernel.
    std::vector<uint8_t> uyvy = Apply(k, kUyvy, 4, {128, 16, 16, 235, 240, 240, 100, 0});
    EXPECT_EQ(128, uyvy[0]);
    EXPECT_EQ(235, uyvy[1]);
    EXPECT_EQ(240, uyvy[2]);
    EXPECT_EQ(16, uyvy[3]);
    EXPECT_EQ(16, uyvy[4]);
    EXPECT_EQ(sse2 ? 16 : 11, uyvy[5]);
    EXPECT_EQ(156, uyvy[6]);
    EXPECT_EQ(sse2 ? 251 : 251, uyvy[7]);
    std::vector<uint8_t> hdyc = Apply(k, kHdyc, 2, {128, 16, 128, 235});
    EXPECT_EQ((std::vector<uint8_t>{128, 235, 128, 16}), hdyc);
    // v210: black becomes white, 1000 becomes 64, chroma 0 stays in its field.
    std::vector<uint8_t> v = Apply(k, kV210, 6, Words({V210Word(512, 64, 0), V210Word(1000, 512, 64),
                                                       V210Word(512, 1000, 960), V210Word(64, 0, 940)}));
    EXPECT_EQ(V210Word(512, 940, 1023), WordAt(v, 0));
    EXPECT_EQ(V210Word(64, 512, 940), WordAt(v, 1));
    EXPECT_EQ(V210Word(512, 64, 64), WordAt(v, 2));
    EXPECT_EQ(V210Word(940, 1023, 64), WordAt(v, 3));
  }
}

TEST(Effects, BlackAndWhiteRules) {
  auto white = [](uint32_t width) {
    std::vector<uint8_t> row(4 * width, 255);
    for (uint32_t i = 0; i < width; ++i) row[4 * i + 3] = static_cast<uint8_t>(i);
    return row;
  };
  std::vector<uint8_t> g = Apply(vyrfx::BlackAndWhiteGeneric, kBgra, 2, white(2));
  EXPECT_EQ((std::vector<uint8_t>{255, 255, 255, 0, 255, 255, 255, 1}), g);
  std::vector<uint8_t> s = Apply(vyrfx::BlackAndWhiteSse2, kBgra, 720, white(720));
  EXPECT_EQ((std::vector<uint8_t>{218, 218, 218, 0, 218, 218, 218, 1}),
            std::vector<uint8_t>(s.begin(), s.begin() + 8));
  // The weights choose by width: 1000 and more take the HD set.
  EXPECT_EQ(219, Apply(vyrfx::BlackAndWhiteSse2, kBgra, 1920, white(1920))[0]);
  EXPECT_EQ(219, Apply(vyrfx::BlackAndWhiteSse2, kBgra, 1000, white(1000))[4 * 999]);
  EXPECT_EQ(218, Apply(vyrfx::BlackAndWhiteSse2, kBgra, 999, white(999))[4 * 998]);
  for (Kernel k : {vyrfx::BlackAndWhiteSse2, vyrfx::BlackAndWhiteGeneric}) {
    EXPECT_EQ((std::vector<uint8_t>{128, 90, 128, 200}), Apply(k, kUyvy, 2, {30, 90, 250, 200}));
    std::vector<uint8_t> v = Apply(k, kV210, 6, Words({0xC0000000u | V210Word(1, 2, 3), V210Word(4, 5, 6),
                                                       V210Word(7, 8, 9), V210Word(10, 11, 12)}));
    EXPECT_EQ(V210Word(512, 2, 512), WordAt(v, 0));
    EXPECT_EQ(V210Word(4, 512, 6), WordAt(v, 1));
    EXPECT_EQ(V210Word(512, 8, 512), WordAt(v, 2));
    EXPECT_EQ(V210Word(10, 512, 12), WordAt(v, 3));
  }
}

// The studio weights of the SSE2 kernel against the published BT.601 and
// BT.709 luma scaled to 219/255, on random pixels (truncated, so within 1.5).
TEST(Effects, BlackAndWhiteSse2FollowsStudioLuma) {
  std::mt19937 rng(1);
  for (uint32_t width : {64u, 1920u}) {
    std::vector<uint8_t> row(4 * width);
    for (uint8_t& b : row) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out = Apply(vyrfx::BlackAndWhiteSse2, kBgra, width, row);
    double kr = width < 1000 ? 0.299 : 0.2126, kb = width < 1000 ? 0.114 : 0.0722;
    for (size_t i = 0; i < width; ++i) {
      double y = 219.0 / 255 * (kr * row[4 * i + 2] + (1 - kr - kb) * row[4 * i + 1] + kb * row[4 * i]);
      ASSERT_NEAR(y, out[4 * i], 1.5) << i;
      ASSERT_EQ(out[4 * i], out[4 * i + 1]);
      ASSERT_EQ(out[4 * i], out[4 * i + 2]);
      ASSERT_EQ(row[4 * i + 3], out[4 * i + 3]);
    }
  }
}

TEST(Effects, SepiaTintsTheGrey) {
  for (Kernel k : {vyrfx::SepiaSse2, vyrfx::SepiaGeneric}) {
    EXPECT_EQ((std::vector<uint8_t>{179, 219, 249, 3, 0, 0, 0, 4}),
              Apply(k, kBgra, 2, {255, 255, 255, 3, 0, 0, 0, 4}));
    // Grey of (B 10, G 100, R 200): trunc(60 + 59 + 1.1 + 0.5) = 120.
    EXPECT_EQ((std::vector<uint8_t>{84, 103, 117, 5}), Apply(k, kBgra, 1, {10, 100, 200, 5}));
  }
}

TEST(Effects, PosterizeRules) {
  for (Kernel k : {vyrfx::PosterizeSse2, vyrfx::PosterizeGeneric}) {
    // Three-byte runs over 32-bit rows: width 4 writes 12 bytes.
    std::vector<uint8_t> row = {0, 127, 128, 255, 1, 200, 90, 130, 5, 6, 250, 100, 9, 9, 9, 9};
    std::vector<uint8_t> out = Apply(k, kBgra, 4, row);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(row[i] < 128 ? 127 : 255, out[i]) << i;
    for (int i = 12; i < 16; ++i) EXPECT_EQ(0xA5, out[i]) << i;
  }
  for (Kernel k : {vyrfx::PosterizeUyvySse2, vyrfx::PosterizeUyvyGeneric}) {
    EXPECT_EQ((std::vector<uint8_t>{31, 223, 159, 200, 95, 95, 223, 7}),
              Apply(k, kUyvy, 4, {0, 200, 130, 200, 64, 127, 255, 7}));
    EXPECT_EQ(127, Apply(k, kBgra, 1, {3, 3, 3, 3})[0]);
  }
  // Levels other than two: bands of 85 with 255 copied.
  EXPECT_EQ(84, vyrfx::PosterizeByte(0, 3));
  EXPECT_EQ(169, vyrfx::PosterizeByte(85, 3));
  EXPECT_EQ(255, vyrfx::PosterizeByte(255, 3));
  EXPECT_FALSE(vyrfx::PosterizeLevelsValid(0));
  EXPECT_FALSE(vyrfx::PosterizeLevelsValid(257));
}

// Layouts an effect does not handle are left as they were.
TEST(Effects, UnhandledLayoutsLeaveTheDestination) {
  struct Case {
    Kernel k;
    uint32_t fourcc;
  } cases[] = {{vyrfx::InvertSse2, kR210},         {vyrfx::InvertGeneric, kR210},
               {vyrfx::BlackAndWhiteSse2, kR210},  {vyrfx::BlackAndWhiteGeneric, kR210},
               {vyrfx::SepiaSse2, kUyvy},          {vyrfx::SepiaGeneric, kUyvy},
               {vyrfx::SepiaSse2, kV210},          {vyrfx::PosterizeSse2, kUyvy},
               {vyrfx::PosterizeGeneric, kV210},   {vyrfx::PosterizeUyvySse2, kHdyc},
               {vyrfx::PosterizeUyvyGeneric, kHdyc}, {vyrfx::InvertGeneric, kYuy2}};
  std::vector<uint8_t> row(64, 0x40);
  for (const Case& c : cases) {
    std::vector<uint8_t> out = Apply(c.k, c.fourcc, 16, row);
    EXPECT_EQ(std::vector<uint8_t>(64, 0xA5), out) << c.fourcc;
  }
}

// Every pixel of odd widths on both kernels; rows in stored order for
// either sign of the height; where the kernels agree they agree exactly.
TEST(Effects, OddWidthsTailsAndRowOrder) {
  struct Case {
    const Effect* e;
    uint32_t fourcc;
    bool same;  // kernels agree exactly on legal frames
  };
  std::vector<Case> cases = {
      {&kEffects[0], kBgra, true},  {&kEffects[0], kUyvy, true},  {&kEffects[0], kV210, true},
      {&kEffects[1], kBgra, false}, {&kEffects[1], kHdyc, true},  {&kEffects[1], kV210, true},
      {&kEffects[2], kBgra, true},  {&kEffects[3], kBgra, true},  {&kEffects[4], kUyvy, true},
      {&kEffects[4], kBgra, true}};
  std::mt19937 rng(99);
  for (const Case& c : cases) {
    for (uint32_t width : {1u, 2u, 3u, 5u, 7u, 13u, 37u}) {
      // Bytes the effect covers in a row.
      uint32_t covered = c.fourcc == kV210 ? (width + 2) / 3 * 8
                         : c.fourcc == kBgra ? (c.e->sse2 == vyrfx::PosterizeSse2 ||
                                                c.e->sse2 == vyrfx::PosterizeUyvySse2
                                                    ? 3 * width
                                                    : 4 * width)
                                             : 2 * width;
      int32_t rowBytes = static_cast<int32_t>(c.fourcc == kV210 ? (width + 5) / 6 * 16 : 4 * width) + 4;
      int32_t pitch = (rowBytes + 15) / 16 * 16;
      Buffer s(rowBytes * 3, 5);  // sources at any alignment
      FillLegal(s, c.fourcc, rng);
      Buffer out[3] = {Buffer(pitch * 3), Buffer(pitch * 3), Buffer(pitch * 3)};
      RunEffectKernel(c.e->sse2, s.data(), out[0].data(), c.fourcc, width, rowBytes, pitch, 3, 2);
      RunEffectKernel(c.e->sse2, s.data(), out[1].data(), c.fourcc, width, rowBytes, pitch, -3, 2);
      RunEffectKernel(c.e->generic, s.data(), out[2].data(), c.fourcc, width, rowBytes, pitch, 3, 2);
      EXPECT_EQ(out[0].bytes(), out[1].bytes()) << c.e->name << " width " << width;
      if (c.same) {
        EXPECT_EQ(out[0].bytes(), out[2].bytes()) << c.e->name << " width " << width;
      }
      for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 3; ++r) {
          for (int32_t i = 0; i < pitch; ++i) {
            bool kept = out[k][pitch * r + i] == 0xA5;
            if (static_cast<uint32_t>(i) >= covered) {
              ASSERT_TRUE(kept) << c.e->name << " width " << width << " byte " << i;
            }
          }
        }
      }
      // Each row of the frame matches the same row converted alone.
      for (int r = 0; r < 3; ++r) {
        Buffer one(pitch), alone(pitch);
        memcpy(one.data(), s.data() + rowBytes * r, rowBytes);
        RunEffectKernel(c.e->sse2, one.data(), alone.data(), c.fourcc, width, rowBytes, pitch, 1, 2);
        ASSERT_EQ(0, memcmp(alone.data(), out[0].data() + pitch * r, covered)) << c.e->name;
        bool changed = false;
        for (uint32_t i = 0; i < covered; ++i) changed |= alone[i] != 0xA5;
        EXPECT_TRUE(changed) << c.e->name << " wrote nothing";
      }
    }
  }
}

// The entry takes the SSE2 kernel only with the flag and an aligned
// destination and pitch; otherwise the generic kernel writes the frame.
TEST(Effects, EntryChoosesKernelByFlagAndAlignment) {
  struct Case {
    int32_t flag;
    size_t offset;
    int32_t pitch;
    uint8_t want;
  } cases[] = {{4, 0, 32, 218}, {4, 8, 32, 255}, {4, 0, 24, 255}, {0, 0, 32, 255}};
  Buffer s(4 * 32, 0, 255);
  for (const Case& c : cases) {
    FlagScope scope(c.flag);
    Buffer d(4 * 32, c.offset);
    BlackAndWhiteEffect(s.data(), d.data(), kBgra, 5, 24, c.pitch, 4);
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < 20; i += 4) ASSERT_EQ(c.want, d[c.pitch * r + i]) << c.offset << " " << c.pitch;
  }
  // Each entry runs its own effect (white BGRA in, both flags).
  for (int32_t flag : {4, 0}) {
    FlagScope scope(flag);
    uint8_t want[] = {0, static_cast<uint8_t>(flag ? 218 : 255), 179, 255, 255};
    for (size_t e = 0; e < 5; ++e) {
      Buffer d(64);
      kEffects[e].entry(s.data(), d.data(), kBgra, 4, 16, 16, 2);
      EXPECT_EQ(want[e], d[0]) << kEffects[e].name;
    }
  }
}
