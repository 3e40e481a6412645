// The conversions against frames made by ffmpeg (zscale and swscale) from a
// noise and a gradient image, and r210 frames for ffmpeg's r210 decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "PixelTestSupport.h"

using namespace pixeltest;

namespace {

// Width and height in pixels of one reference frame; with an image name they form the file stem,
// such as noise_720x486.
struct Size {
  uint32_t w, h;
};
const Size kSizes[] = {{720, 486}, {1920, 1080}};
const char* const kImages[] = {"noise", "grad"};

class Reference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitPixelLibrary(); }
  // Reads RefDir() + name into v. A missing file adds a non-fatal failure and returns false, and
  // each caller then returns, so the remaining sizes and images of that test are not run.
  bool Load(const std::string& name, std::vector<uint8_t>* v) {
    if (!ReadFile(RefDir() + name, v)) {
      ADD_FAILURE() << "missing reference " << name;
      return false;
    }
    return true;
  }
};

// v210 packs 48 pixels into 128 bytes, and a row is padded to whole 48-pixel groups: 720 gives 767
// / 48 = 15 groups, so 1920 bytes, and 1920 gives 40 groups, so 5120 bytes.
uint32_t V210RowBytes(uint32_t w) { return (w + 47) / 48 * 128; }

TEST_F(Reference, BgraToV210GenericMatchesZscale) {
  for (const Size& s : kSizes) {
    for (const char* img : kImages) {
      const std::string base = std::string(img) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h);
      std::vector<uint8_t> bgra, ref;
      if (!Load(base + ".bgra", &bgra) || !Load(base + ".v210", &ref)) return;
      const uint32_t rb = V210RowBytes(s.w);
      std::vector<uint8_t> ours(rb * s.h, 0);
      // A negative height keeps the rows in stored order, so row y of the output lines up with row
      // y of the reference file.
      RunKernel(BgraToV210Generic, bgra.data(), ours.data(), s.w, s.w * 4, rb, -int32_t(s.h));
      uint32_t worstY = 0, worstC = 0;
      for (uint32_t y = 0; y < s.h; ++y) {
        // Both frames use the same padded row stride, so a row starts at the same offset in each.
        const uint8_t* a = ours.data() + y * rb;
        const uint8_t* b = ref.data() + y * rb;
        for (uint32_t x = 0; x < s.w; ++x)
          worstY = std::max<uint32_t>(worstY, std::abs(int(V210Y(a, x)) - int(V210Y(b, x))));
        // The chroma filter carries from the row before into each row's first pair.
        for (uint32_t k = y ? 1 : 0; k < s.w / 2; ++k) {
          worstC = std::max<uint32_t>(worstC, std::abs(int(V210Cb(a, k)) - int(V210Cb(b, k))));
          worstC = std::max<uint32_t>(worstC, std::abs(int(V210Cr(a, k)) - int(V210Cr(b, k))));
        }
      }
      printf("%s to v210: luma within %u, chroma within %u\n", base.c_str(), worstY, worstC);
      // Luma may differ by one level and chroma by two, measured as the largest difference over
      // the whole frame.
      EXPECT_LE(worstY, 1u) << base;
      EXPECT_LE(worstC, 2u) << base;
    }
  }
}

TEST_F(Reference, BgraToUyvySse2MatchesSwscale) {
  for (const Size& s : kSizes) {
    for (const char* img : kImages) {
      const std::string base = std::string(img) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h);
      std::vector<uint8_t> bgra, ref;
      if (!Load(base + ".bgra", &bgra) || !Load(base + ".uyvy", &ref)) return;
      Buffer ours(s.w * 2 * s.h);
      // UYVY takes two bytes per pixel, and the comparison runs over every byte of it, chroma and
      // luma alike.
      RunKernel(BgraToUyvySse2, bgra.data(), ours.data, s.w, s.w * 4, s.w * 2, -int32_t(s.h));
      int worst = 0;
      for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(ours.data[i] - ref[i]));
      printf("%s to UYVY (SSE2): within %d\n", base.c_str(), worst);
      EXPECT_LE(worst, 1) << base;
    }
  }
}

TEST_F(Reference, V210ToBgraMatchesZscale) {
  for (const Size& s : kSizes) {
    for (const char* img : kImages) {
      const std::string base = std::string(img) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h);
      std::vector<uint8_t> v210, ref;
      if (!Load(base + ".v210", &v210) || !Load(base + ".v210.bgra", &ref)) return;
      // Both v210 decoders are held to the same reference frame.
      for (PixelKernel k : {V210ToBgraGeneric, V210ToBgraSse2}) {
        Buffer ours(s.w * 4 * s.h);
        RunKernel(k, v210.data(), ours.data, s.w, V210RowBytes(s.w), s.w * 4, -int32_t(s.h));
        int worst = 0, worstEven = 0;
        size_t over1 = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
          // Every fourth byte is alpha, which must be opaque; it is kept out of the difference
          // counts.
          if (i % 4 == 3) {
            EXPECT_EQ(255, ours.data[i]);
            continue;
          }
          const int diff = std::abs(ours.data[i] - ref[i]);
          worst = std::max(worst, diff);
          // i / 4 is the pixel index, so this keeps the worst difference over the even pixels
          // only.
          if ((i / 4) % 2 == 0) worstEven = std::max(worstEven, diff);
          over1 += diff > 1;
        }
        printf("  even pixels within %d, %zu samples above 1\n", worstEven, over1);
        // The generic kernel averages the odd pixels' chroma truncated, which
        // costs up to one more level there.
        EXPECT_LE(worstEven, 1) << base;
        // The generic kernel is allowed a difference of 2 overall and SSE2 a difference of 1; on
        // even pixels both are allowed 1.
        const bool generic = k == V210ToBgraGeneric;
        printf("%s v210 to BGRA (%s): within %d\n", base.c_str(), generic ? "generic" : "SSE2", worst);
        EXPECT_LE(worst, generic ? 2 : 1) << base;
      }
    }
  }
}

// Written for the host-side check with ffmpeg's r210 decoder.
TEST_F(Reference, WritesR210ForFfmpeg) {
  // Only the 1920x1080 inputs are written, once through each kernel.
  const Size s = {1920, 1080};
  for (const char* img : kImages) {
    const std::string base = std::string(img) + "_1920x1080";
    std::vector<uint8_t> bgra;
    if (!Load(base + ".bgra", &bgra)) return;
    for (int sse2 = 0; sse2 < 2; ++sse2) {
      Buffer out(s.w * 4 * s.h);
      RunKernel(sse2 ? Bgra8ToR210Sse2 : Bgra8ToR210Generic, bgra.data(), out.data, s.w, s.w * 4,
          s.w * 4, -int32_t(s.h));
      // The r210 output uses the BGRA row stride of four bytes per pixel. A failed write stops the
      // test.
      ASSERT_TRUE(WriteFile(RefDir() + base + (sse2 ? ".sse2.r210" : ".generic.r210"), out.data,
                            out.size));
    }
  }
}

}  // namespace
