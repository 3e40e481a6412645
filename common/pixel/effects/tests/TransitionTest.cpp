// Transitions: shared conventions (clamping, row order, row length, layouts,
// missing sources, kernel choice) and each transition's arithmetic on both
// kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "FxTestSupport.h"

using namespace fxtest;

namespace {

// Used as a progress value and as a clamp input; the tests expect NaN to land on the low bound,
// never the high one.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Pairs the SSE2 and generic kernels of one transition with its entry point. AdditiveDissolveUyvy
// reuses the additive kernels, so the per-kernel loops run those twice, while the entry tests can
// compare the two entries.
struct Transition {
  const char* name;
  Kernel sse2;
  Kernel generic;
  TransitionEntry entry;
};

const Transition kTransitions[] = {
    {"CrossDissolve", vyrfx::CrossDissolveSse2, vyrfx::CrossDissolveGeneric, CrossDissolve},
    {"DipToBlack", vyrfx::DipToBlackSse2, vyrfx::DipToBlackGeneric, DipToBlack},
    {"AdditiveDissolve", vyrfx::AdditiveDissolveSse2, vyrfx::AdditiveDissolveGeneric,
     AdditiveDissolve},
    {"AdditiveDissolveUyvy", vyrfx::AdditiveDissolveSse2, vyrfx::AdditiveDissolveGeneric,
     AdditiveDissolveUyvy},
    {"DipToColor", vyrfx::DipToColorSse2, vyrfx::DipToColorGeneric, DipToColor},
};

// The four layouts every transition handles; YUY2 and r210 serve elsewhere as layouts no
// transition accepts.
const uint32_t kLayouts[] = {kBgra, kUyvy, kHdyc, kV210};

// One row of 16 bytes of a given layout from per-value content.
Buffer Row(uint32_t fourcc, uint32_t luma, uint32_t chroma, uint8_t alpha = 0xFF,
           size_t bytes = 32) {
  // The buffer starts filled with the 0xA5 marker, and every byte of it is then overwritten. For
  // v210, V210IsChroma puts chroma at fields 0 and 2 of even words and at field 1 of odd words, so
  // word 0 is (chroma, luma, chroma). BGRA puts alpha at every fourth byte and luma elsewhere;
  // UYVY and HDYC put chroma at even bytes and luma at odd ones.
  Buffer b(bytes);
  if (fourcc == kV210) {
    for (size_t i = 0; i < bytes / 4; ++i) {
      uint32_t f[3];
      for (int j = 0; j < 3; ++j) f[j] = V210IsChroma(i, j) ? chroma : luma;
      b.setWord(i, V210Word(f[0], f[1], f[2]));
    }
  } else if (fourcc == kBgra) {
    for (size_t i = 0; i < bytes; ++i) b[i] = (i & 3) == 3 ? alpha : static_cast<uint8_t>(luma);
  } else {
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>((i & 1) ? luma : chroma);
  }
  return b;
}

// Width is fixed at 720, and both sources and the destination share one row length. A null Buffer
// becomes a null source pointer, which the missing-source and single-source tests rely on; mode
// defaults to -1 unless a colour is passed.
TArgs Args(const Buffer* a, const Buffer* b, Buffer* d, uint32_t fourcc, int32_t rowBytes,
           int32_t height, float p, float p1 = 0.5f, float p2 = 0.5f, int32_t mode = -1) {
  return TArgs{a ? a->data() : nullptr, b ? b->data() : nullptr, d->data(), fourcc, 720,
               rowBytes, rowBytes, rowBytes, height, p, p1, p2, mode};
}

}  // namespace

// Out-of-range values snap to the nearer bound, infinities included, and NaN always takes the low
// bound, even when that bound is 0.0001. A null pointer must return without touching anything.
TEST(ClampFloat, FollowsBoundsAndMapsNotANumberToLow) {
  struct Case {
    float v, lo, hi, want;
  } cases[] = {{0.25f, 0, 1, 0.25f}, {-0.5f, 0, 1, 0},      {1.5f, 0, 1, 1},
               {kNaN, 0, 1, 0},      {kNaN, 0.0001f, 1, 0.0001f},
               {kInf, 0, 1, 1},      {-kInf, 0, 1, 0},     {0.7f, 0.0001f, 0.5f, 0.5f}};
  for (const Case& c : cases) {
    float v = c.v;
    ClampFloat(&v, c.lo, c.hi);
    EXPECT_EQ(c.want, v) << c.v;
  }
  ClampFloat(nullptr, 0, 1);  // ignored
}

// The 0.3 example: SSE2 weights 179 and 76 (summing to 255), generic exact.
TEST(CrossDissolve, ProgressPointThreeOnBothKernels) {
  // pair 0 uses 255 on both sides and pair 1 uses 100 against 200. The same values go into 8-bit
  // bytes and 10-bit v210 fields, and for BGRA into alpha too, so every byte or field of the
  // 32-byte row is checked against one value.
  for (uint32_t fourcc : kLayouts) {
    for (int pair = 0; pair < 2; ++pair) {
      uint32_t va = pair ? 100 : 255, vb = pair ? 200 : 255;
      Buffer a = Row(fourcc, va, va, static_cast<uint8_t>(va));
      Buffer b = Row(fourcc, vb, vb, static_cast<uint8_t>(vb));
      for (int path = 0; path < 2; ++path) {
        Buffer d(32);
        RunKernel(path ? vyrfx::CrossDissolveGeneric : vyrfx::CrossDissolveSse2,
                  Args(&a, &b, &d, fourcc, 32, 1, 0.3f));
        // SSE2 gives (179*100 + 76*200) / 256 = 33100/256 = 129 after truncation, and 255*255/256
        // = 254. Generic gives 0.7*100 + 0.3*200 = 130 and keeps 255.
        uint32_t want = path ? (pair ? 130 : 255) : (pair ? 129 : 254);
        for (size_t i = 0; i < 8; ++i) {
          if (fourcc == kV210) {
            for (int j = 0; j < 3; ++j) ASSERT_EQ(want, Field(d.word(i), j)) << fourcc << path;
          } else {
            for (int k = 0; k < 4; ++k) ASSERT_EQ(want, d[4 * i + k]) << fourcc << path;
          }
        }
      }
    }
  }
}

// Random legal frames at progress 0 and 1 must come out as exact copies of A and of B on both
// kernels. At 0.5 the SSE2 kernel must give the floor of each byte's or field's mean.
TEST(CrossDissolve, EndsCopyTheSourcesAndHalfwayAverages) {
  std::mt19937 rng(7);
  for (uint32_t fourcc : kLayouts) {
    Buffer a(96), b(96);
    FillLegal(a, fourcc, rng);
    FillLegal(b, fourcc, rng);
    if (fourcc == kV210) {
      // Bits 30-31 of a source never reach the output.
      a.setWord(0, a.word(0) | 0xC0000000u);
      b.setWord(1, b.word(1) | 0x40000000u);
    }
    for (int path = 0; path < 2; ++path) {
      Kernel k = path ? vyrfx::CrossDissolveGeneric : vyrfx::CrossDissolveSse2;
      for (float p : {0.0f, 1.0f}) {
        Buffer d(96);
        RunKernel(k, Args(&a, &b, &d, fourcc, 96, 1, p));
        // Progress 0 selects source A and progress 1 selects source B as the reference.
        const Buffer& s = p == 0 ? a : b;
        for (size_t i = 0; i < 96; i += 4) {
          uint32_t w = s.word(i / 4);
          // The v210 reference drops bits 30-31, because the sources had them set on purpose.
          if (fourcc == kV210) w &= 0x3FFFFFFF;
          ASSERT_EQ(w, d.word(i / 4)) << fourcc << " path " << path << " p " << p;
        }
      }
    }
    // Only the SSE2 kernel is held to the exact floor mean at 0.5; the generic path is not checked
    // here.
    Buffer d(96);
    RunKernel(vyrfx::CrossDissolveSse2, Args(&a, &b, &d, fourcc, 96, 1, 0.5f));
    for (size_t i = 0; i < 24; ++i) {
      if (fourcc == kV210) {
        for (int j = 0; j < 3; ++j)
          ASSERT_EQ((Field(a.word(i), j) + Field(b.word(i), j)) >> 1, Field(d.word(i), j));
      } else {
        for (int k = 0; k < 4; ++k) ASSERT_EQ((a[4 * i + k] + b[4 * i + k]) >> 1, d[4 * i + k]);
      }
    }
  }
}

// A host transition of length 0 can hand over any float.
TEST(Transitions, ProgressOutsideRangeActsAsNearerEnd) {
  // For each transition, layout and kernel, outputs at progress exactly 0 and exactly 1 are the
  // references. The mode 0x00FF8040 is the colour DipToColor uses; the other transitions are run
  // with it too.
  std::mt19937 rng(11);
  for (const Transition& t : kTransitions) {
    for (uint32_t fourcc : kLayouts) {
      Buffer a(64), b(64);
      FillLegal(a, fourcc, rng);
      FillLegal(b, fourcc, rng);
      for (int path = 0; path < 2; ++path) {
        Kernel k = path ? t.generic : t.sse2;
        Buffer at0(64), at1(64);
        RunKernel(k, Args(&a, &b, &at0, fourcc, 64, 1, 0.0f, 0.4f, 0.6f, 0x00FF8040));
        RunKernel(k, Args(&a, &b, &at1, fourcc, 64, 1, 1.0f, 0.4f, 0.6f, 0x00FF8040));
        for (float p : {kNaN, -kInf, -0.5f, kInf, 1.5f}) {
          Buffer d(64);
          RunKernel(k, Args(&a, &b, &d, fourcc, 64, 1, p, 0.4f, 0.6f, 0x00FF8040));
          // NaN and every negative value must match the progress-0 output; +inf and 1.5 must match
          // the progress-1 output.
          bool low = std::isnan(p) || p < 0;
          EXPECT_EQ((low ? at0 : at1).bytes(), d.bytes())
              << t.name << " " << fourcc << " path " << path << " p " << p;
        }
      }
    }
  }
}

TEST(Transitions, UnknownLayoutLeavesDestinationOnBothPaths) {
  // The sources hold 0x40 and 0x80 and the destination holds 0x5A, so any write is visible. Each
  // unknown layout goes through the entry with the flag both set (4) and clear (0), so both kernel
  // paths are covered.
  Buffer a(64, 0, 0x40), b(64, 0, 0x80);
  for (const Transition& t : kTransitions) {
    for (uint32_t fourcc : {kYuy2, kR210}) {
      for (int32_t flag : {4, 0}) {
        FlagScope scope(flag);
        Buffer d(64, 0, 0x5A);
        RunEntry(t.entry, Args(&a, &b, &d, fourcc, 32, 2, 0.25f));
        EXPECT_EQ(Buffer(64, 0, 0x5A).bytes(), d.bytes()) << t.name << " " << fourcc;
      }
    }
  }
}

// A negative height writes the destination from its last row up; sources
// are always read from their first row down.
TEST(Transitions, NegativeHeightFlipsPositiveKeeps) {
  // For each row r, the same row is run alone with height 1 as a reference. Height 3 must put it
  // at row r, and height -3 at row 2 - r. Height 0 must leave the whole destination at the marker.
  std::mt19937 rng(3);
  for (const Transition& t : kTransitions) {
    for (uint32_t fourcc : kLayouts) {
      Buffer a(3 * 64), b(3 * 64);
      FillLegal(a, fourcc, rng);
      FillLegal(b, fourcc, rng);
      for (int path = 0; path < 2; ++path) {
        Kernel k = path ? t.generic : t.sse2;
        for (float p : {0.2f, 0.8f}) {
          Buffer up(3 * 64), down(3 * 64), row(64);
          RunKernel(k, Args(&a, &b, &up, fourcc, 64, 3, p));
          RunKernel(k, Args(&a, &b, &down, fourcc, 64, -3, p));
          for (int r = 0; r < 3; ++r) {
            Buffer ra(64), rb(64);
            memcpy(ra.data(), a.data() + 64 * r, 64);
            memcpy(rb.data(), b.data() + 64 * r, 64);
            RunKernel(k, Args(&ra, &rb, &row, fourcc, 64, 1, p));
            EXPECT_EQ(0, memcmp(row.data(), up.data() + 64 * r, 64)) << t.name << r;
            EXPECT_EQ(0, memcmp(row.data(), down.data() + 64 * (2 - r), 64)) << t.name << r;
          }
          Buffer none(3 * 64);
          RunKernel(k, Args(&a, &b, &none, fourcc, 64, 0, p));
          EXPECT_EQ(Buffer(3 * 64).bytes(), none.bytes()) << t.name << " height 0";
        }
      }
    }
  }
}

// The row is the source's row bytes, all of it, on both paths; the rest of
// a longer destination row keeps what it held.
TEST(Transitions, WholeSourceRowIsWrittenIncludingTail) {
  // rowBytes is the source row length, and the destination pitch is fixed at 64. written is how
  // many bytes of each destination row a transition must produce, and every byte from written to
  // 63 must keep the 0xA5 marker. The BGRA 37 case expects a 37-byte row, not one cut to whole
  // pixels.
  struct Case {
    uint32_t fourcc;
    int32_t rowBytes;
    int32_t written;
  } cases[] = {{kBgra, 40, 40}, {kBgra, 37, 37}, {kUyvy, 36, 36},
               {kUyvy, 38, 36},  // 4-byte units
               {kV210, 40, 40}, {kV210, 56, 56}};
  std::mt19937 rng(5);
  for (const Transition& t : kTransitions) {
    for (const Case& c : cases) {
      Buffer a(3 * 64), b(3 * 64);
      FillLegal(a, c.fourcc, rng);
      FillLegal(b, c.fourcc, rng);
      Buffer ref[2] = {Buffer(3 * 64), Buffer(3 * 64)};
      for (int path = 0; path < 2; ++path) {
        Kernel k = path ? t.generic : t.sse2;
        Buffer& d = ref[path];
        // Sources are packed at c.rowBytes per row, while the destination advances 64 bytes per
        // row. The row's length comes from the source row length, not from the pitch.
        TArgs args{a.data(), b.data(), d.data(), c.fourcc, 720, c.rowBytes, c.rowBytes, 64, 3,
                   0.3f, 0.5f, 0.5f, 0x00204060};
        RunKernel(k, args);
        // Dips work in 2-byte 4:2:2 units, the blends in 4-byte ones.
        int32_t written = c.written;
        // A 38-byte UYVY row stays 36 bytes for the blends but is 38 bytes for both dips, since 38
        // & ~1 = 38.
        if (c.fourcc == kUyvy && (k == vyrfx::DipToBlackGeneric || k == vyrfx::DipToBlackSse2 ||
                                  k == vyrfx::DipToColorGeneric || k == vyrfx::DipToColorSse2))
          written = c.rowBytes & ~1;
        for (int r = 0; r < 3; ++r) {
          for (int32_t i = 0; i < 64; ++i) {
            bool kept = d[64 * r + i] == 0xA5;
            if (i >= written) {
              ASSERT_TRUE(kept) << t.name << " path " << path << " row " << r << " byte " << i;
            }
          }
        }
        // Run the same row alone, with an exact-length copy, as a reference.
        for (int r = 0; r < 3; ++r) {
          Buffer ra(64), rb(64), one(64);
          // Only rowBytes bytes are copied into a 64-byte marker buffer, and the run then claims
          // 64-byte rows. Only the first written bytes are compared, so for those bytes the
          // multi-row run must match a single row processed alone.
          memcpy(ra.data(), a.data() + c.rowBytes * r, c.rowBytes);
          memcpy(rb.data(), b.data() + c.rowBytes * r, c.rowBytes);
          TArgs one1{ra.data(), rb.data(), one.data(), c.fourcc, 720, 64, 64, 64, 1,
                     0.3f, 0.5f, 0.5f, 0x00204060};
          RunKernel(k, one1);
          ASSERT_EQ(0, memcmp(one.data(), d.data() + 64 * r, written))
              << t.name << " path " << path << " row " << r;
        }
      }
    }
  }
}

// A destination or pitch that is not a multiple of 16 takes the generic
// kernel and still gets the whole frame.
TEST(Transitions, EntryTakesGenericKernelForUnalignedDestinationOrPitch) {
  // All-255 sources at progress 0.3 separate the paths by value. The SSE2 kernel yields 254
  // (255*255/256 truncated) and the generic kernel keeps 255. Offset 4, pitch 40, or flag 0 must
  // each give 255 over all 40 bytes of the 4 rows.
  Buffer a(4 * 48, 0, 255), b(4 * 48, 0, 255);
  struct Case {
    int32_t flag;
    size_t offset;
    int32_t pitch;
    uint8_t want;
  } cases[] = {{4, 0, 48, 254}, {4, 4, 48, 255}, {4, 0, 40, 255}, {0, 0, 48, 255}};
  for (const Case& c : cases) {
    FlagScope scope(c.flag);
    Buffer d(4 * 48, c.offset);
    // Width 10 BGRA gives 40 bytes per row; the source row length is 40, and the destination pitch
    // varies by case.
    CrossDissolve(a.data(), b.data(), d.data(), kBgra, 10, 40, 40, c.pitch, 4, 0.3f, 0.5f, 0.5f,
                  -1);
    for (int r = 0; r < 4; ++r)
      for (int i = 0; i < 40; ++i)
        ASSERT_EQ(c.want, d[c.pitch * r + i]) << "offset " << c.offset << " pitch " << c.pitch;
  }
}

// Source A has values of 77 and source B is null. At progress 1 only B shows, so the output is
// whatever a null source reads as. The expected words are little-endian: 0x10801080 is bytes 128,
// 16, 128, 16 (chroma 128, luma 16). For BGRA, SSE2 gives opaque black and generic gives all zero.
TEST(Transitions, MissingSourceReadsAsBlackOfTheLayout) {
  struct Case {
    uint32_t fourcc;
    Kernel k;
    uint32_t want;  // first word of the output
  } cases[] = {{kBgra, vyrfx::CrossDissolveSse2, 0xFF000000u},
               {kBgra, vyrfx::CrossDissolveGeneric, 0},
               {kUyvy, vyrfx::CrossDissolveSse2, 0x10801080u},
               {kUyvy, vyrfx::CrossDissolveGeneric, 0x10801080u},
               {kHdyc, vyrfx::AdditiveDissolveGeneric, 0x10801080u},
               {kV210, vyrfx::CrossDissolveSse2, 0x20010200u},
               {kV210, vyrfx::CrossDissolveGeneric, 0x20010200u}};
  for (const Case& c : cases) {
    Buffer d(32);
    Buffer src = Row(c.fourcc, 77, 77);
    // Progress 1 shows source B alone (additive: param1 below 1).
    RunKernel(c.k, Args(&src, nullptr, &d, c.fourcc, 32, 1, 1.0f, 0.5f, 0.5f));
    EXPECT_EQ(c.want, d.word(0)) << c.fourcc;
    if (c.fourcc == kV210) {
      // 0x20010200 decodes to fields (512, 64, 512) and 0x04080040 to (64, 512, 64). Together they
      // are v210 black, with chroma at the positions that V210IsChroma gives.
      EXPECT_EQ(0x04080040u, d.word(1));
    }
  }
}

// Each SSE2 kernel against its generic one on random legal frames of odd
// sizes; they may differ by the rounding of their weights only: 1/256 of
// full scale, which is up to 4 levels of a 10-bit value.
TEST(Transitions, Sse2AgreesWithGenericOnRandomFrames) {
  // Both kernels get the same arguments, including a random colour, which only DipToColor reads,
  // drawn anew for each progress. Width 721 is one past 720, and heights 1, 3 and -5 cover both
  // row orders.
  std::mt19937 rng(2024);
  const int32_t heights[] = {1, 3, -5};
  const float progress[] = {0.0f, 0.1f, 0.3f, 0.5f, 0.65f, 0.9f, 1.0f};
  for (const Transition& t : kTransitions) {
    for (uint32_t fourcc : kLayouts) {
      for (int32_t height : heights) {
        // Each size is chosen so the row does not end on a 16-byte step: v210 104, BGRA 148 (37
        // pixels), 4:2:2 76.
        int32_t rowBytes = fourcc == kV210 ? 104 : fourcc == kBgra ? 4 * 37 : 2 * 37 + 2;
        // The pitch is rounded up to 16 and then 16 more added, so each destination row has
        // untouched padding. 148 gives 176.
        int32_t pitch = (rowBytes + 15) / 16 * 16 + 16;
        int32_t rows = height < 0 ? -height : height;
        // Sources at any alignment.
        Buffer a(rowBytes * rows, 3), b(rowBytes * rows, 9);
        FillLegal(a, fourcc, rng);
        FillLegal(b, fourcc, rng);
        for (float p : progress) {
          Buffer ds(pitch * rows), dg(pitch * rows);
          uint32_t colour = rng();
          TArgs args{a.data(), b.data(), ds.data(), fourcc, 721, rowBytes, rowBytes, pitch,
                     height, p, 0.5f, 0.5f, static_cast<int32_t>(colour)};
          RunKernel(t.sse2, args);
          args.d = dg.data();
          RunKernel(t.generic, args);
          // The whole destination is compared, padding included, so a kernel writing past the row
          // would also fail. The tolerances are 2 for 8-bit values and 5 for 10-bit fields.
          for (size_t i = 0; i < ds.size(); i += 4) {
            if (fourcc == kV210) {
              for (int j = 0; j < 3; ++j)
                ASSERT_NEAR(Field(ds.word(i / 4), j), Field(dg.word(i / 4), j), 5)
                    << t.name << " p " << p << " word " << i / 4;
            } else {
              for (int k = 0; k < 4; ++k)
                ASSERT_NEAR(ds[i + k], dg[i + k], 2)
                    << t.name << " " << fourcc << " p " << p << " byte " << i + k;
            }
          }
        }
      }
    }
  }
}

// ---- dip to black

TEST(DipToBlack, WorkedExamples) {
  // Every case fades source A out with param1 0.5 and no source B, using the level 1 - p/0.5. In
  // "uyvy tenth" the level is 0.8: luma 16 + 234*0.8 = 203.2 gives 203, and chroma 128 + 122*0.8 =
  // 225.6 gives 225. In "v210 quarter" the level is 0.5: 64 + 876/2 = 502 and 512 + 448/2 = 736.
  struct Case {
    const char* what;
    uint32_t fourcc;
    float p;
    uint32_t luma, chroma;       // source values (BGRA: every byte is luma)
    uint32_t wantY, wantC;       // SSE2
    uint32_t wantGY, wantGC;     // generic
  } cases[] = {
      {"bgra quarter halves", kBgra, 0.25f, 200, 200, 100, 100, 100, 100},
      {"bgra halfway black", kBgra, 0.5f, 200, 200, 0, 0, 0, 0},
      {"uyvy halfway black", kUyvy, 0.5f, 200, 60, 16, 128, 16, 128},
      {"v210 halfway black", kV210, 0.5f, 700, 300, 64, 512, 64, 512},
      {"v210 quarter", kV210, 0.25f, 940, 960, 502, 736, 502, 736},
      {"uyvy tenth", kUyvy, 0.1f, 250, 250, 203, 225, 203, 225},
      {"uyvy start limits on sse2", kHdyc, 0.0f, 250, 250, 235, 240, 250, 250},
      {"uyvy below black", kUyvy, 0.0f, 10, 128, 16, 128, 16, 128},
      {"uyvy below black later", kUyvy, 0.3f, 10, 128, 16, 128, 16, 128},
      {"v210 start copies", kV210, 0.0f, 1000, 1010, 1000, 1010, 1000, 1010},
  };
  for (const Case& c : cases) {
    Buffer a = Row(c.fourcc, c.luma, c.chroma, static_cast<uint8_t>(c.luma));
    for (int path = 0; path < 2; ++path) {
      Buffer d(32);
      RunKernel(path ? vyrfx::DipToBlackGeneric : vyrfx::DipToBlackSse2,
                Args(&a, nullptr, &d, c.fourcc, 32, 1, c.p));
      // Rows without the word "sse2" expect the same values on both paths. At progress 0 the HDYC
      // row must be limited to 235/240 on SSE2 only, and v210 values above range must pass through
      // on both paths.
      uint32_t wy = path ? c.wantGY : c.wantY, wc = path ? c.wantGC : c.wantC;
      for (size_t i = 0; i < 8; ++i) {
        for (int k = 0; k < (c.fourcc == kV210 ? 3 : 4); ++k) {
          uint32_t got;
          bool chroma;
          if (c.fourcc == kV210) {
            got = Field(d.word(i), k);
            chroma = V210IsChroma(i, k);
          } else {
            got = d[4 * i + k];
            // In BGRA every byte counts as luma, since Row also set alpha to the luma value. In
            // 4:2:2 the even bytes are chroma.
            chroma = c.fourcc != kBgra && !(k & 1);
          }
          ASSERT_EQ(chroma ? wc : wy, got) << c.what << " path " << path;
        }
      }
    }
  }
}

// One source is always null, so each case proves which source is read: B for the fade-in cases, A
// for the rest. At 0.75 with param2 0.5 the fade-in is half done, so 200 becomes 100.
TEST(DipToBlack, FadeInShowsSourceBAndParametersAreClamped) {
  Buffer b = Row(kBgra, 200, 200, 200);
  struct Case {
    float p, p1, p2;
    bool fromB;
    uint8_t want;
  } cases[] = {{0.75f, 0.5f, 0.5f, true, 100}, {1.0f, 0.5f, 0.5f, true, 200},
               // param1 above param2 is lowered to it: 0.25 of 0.5 is half level
               {0.25f, 0.9f, 0.5f, false, 100},
               // param1 at or below 0 becomes 0.0001: progress 0.001 lies past it
               {0.001f, -1.0f, 0.5f, false, 0}};
  for (const Case& c : cases) {
    for (int path = 0; path < 2; ++path) {
      Buffer d(32);
      // When fromB is true source A is null; otherwise source B is null.
      TArgs args = Args(c.fromB ? nullptr : &b, c.fromB ? &b : nullptr, &d, kBgra, 32, 1, c.p,
                        c.p1, c.p2);
      RunKernel(path ? vyrfx::DipToBlackGeneric : vyrfx::DipToBlackSse2, args);
      for (int i = 0; i < 32; ++i) ASSERT_EQ(c.want, d[i]) << c.p << " path " << path;
    }
  }
}

// Between the two spans the frame is black, not the buffer's old picture.
TEST(DipToBlack, HoldSpanWritesBlackOverTheWholeRow) {
  // Progress 0.5 lies between param1 0.25 and param2 0.75. The destination rows are 64 bytes while
  // the sources are 32, and the marker is 0x33. Every destination byte must become the layout's
  // black, including the 32 bytes past the source row.
  for (uint32_t fourcc : kLayouts) {
    Buffer a = Row(fourcc, 200, 200, 200, 64), b = Row(fourcc, 200, 200, 200, 64);
    for (int path = 0; path < 2; ++path) {
      Buffer d(2 * 64, 0, 0x33);
      TArgs args = Args(&a, &b, &d, fourcc, 32, 2, 0.5f, 0.25f, 0.75f);
      args.rd = 64;
      RunKernel(path ? vyrfx::DipToBlackGeneric : vyrfx::DipToBlackSse2, args);
      // For BGRA black means all bytes zero, alpha included. The 4:2:2 and v210 rows use luma
      // 16/64 and chroma 128/512, and Row ignores alpha for them.
      Buffer black = fourcc == kBgra ? Row(kBgra, 0, 0, 0, 128) : Row(fourcc, fourcc == kV210 ? 64 : 16, fourcc == kV210 ? 512 : 128, 0, 128);
      EXPECT_EQ(black.bytes(), d.bytes()) << fourcc << " path " << path;
    }
  }
}

// param2 at or below 0 makes the fade-out level 0/0 at progress 0: show A.
TEST(DipToBlack, ZeroLengthFadeOutAtStartShowsSourceA) {
  // With param1 at 0 and progress 0, a param2 of 0, -1 or NaN must still reproduce A exactly
  // rather than produce black or NaN-driven output.
  for (uint32_t fourcc : kLayouts) {
    Buffer a = Row(fourcc, 200, 100, 90);
    for (int path = 0; path < 2; ++path) {
      for (float p2 : {0.0f, -1.0f, kNaN}) {
        Buffer d(32);
        RunKernel(path ? vyrfx::DipToBlackGeneric : vyrfx::DipToBlackSse2,
                  Args(&a, nullptr, &d, fourcc, 32, 1, 0.0f, 0.0f, p2));
        EXPECT_EQ(a.bytes(), d.bytes()) << fourcc << " path " << path;
      }
    }
  }
}

// Level x 256 = 255.5 gives SSE2 weights 256 and 1; chroma 1023 must not
// spill into the next field.
TEST(DipToBlack, V210WeightsSumming257StayInsideTheField) {
  // Every field is 1023, the largest 10-bit value, so a weight sum of 257 on it produces more than
  // 10 bits.
  Buffer a(32);
  for (size_t i = 0; i < 8; ++i) a.setWord(i, V210Word(1023, 1023, 1023));
  Buffer d(32);
  // p / t1 = 1/512 exactly.
  RunKernel(vyrfx::DipToBlackSse2, Args(&a, nullptr, &d, kV210, 32, 1, 0.0009765625f));
  for (size_t i = 0; i < 8; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(1023u, Field(d.word(i), j)) << i << " " << j;
  // Bits 30-31 must stay clear, so no carry may leave the top field either.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(0u, d.word(i) >> 30);
}

// ---- additive dissolve

TEST(AdditiveDissolve, WeightsAndLimits) {
  // Below param1, A stays full and B rises as p/param1; past param2, B stays full and A falls.
  // "bgra quarter" is 100 + 80*0.5 = 140, and "three quarters" is 100 + 80*0.5 = 140. In 4:2:2,
  // offsets from 16 and 128 are summed and then limited to 16-235 and 16-240. "clamped params"
  // expects B's 50 plus half of A's 40.
  struct Case {
    const char* what;
    uint32_t fourcc;
    float p, p1, p2;
    uint32_t aY, aC, bY, bC;
    uint32_t wantY, wantC;  // both paths
  } cases[] = {
      {"bgra both full", kBgra, 0.5f, 0.5f, 0.5f, 200, 200, 200, 200, 255, 255},
      {"bgra quarter", kBgra, 0.25f, 0.5f, 0.5f, 100, 100, 80, 80, 140, 140},
      {"bgra three quarters", kBgra, 0.75f, 0.5f, 0.5f, 80, 80, 100, 100, 140, 140},
      {"bgra ends at one", kBgra, 1.0f, 1.0f, 1.0f, 60, 60, 70, 70, 130, 130},
      {"uyvy sums offsets", kUyvy, 0.5f, 0.5f, 0.5f, 100, 140, 60, 150, 16 + 84 + 44, 128 + 12 + 22},
      {"uyvy limits", kUyvy, 0.5f, 0.5f, 0.5f, 200, 230, 200, 230, 235, 240},
      {"uyvy chroma floor", kUyvy, 0.5f, 0.5f, 0.5f, 16, 16, 16, 16, 16, 16},
      {"uyvy start", kUyvy, 0.0f, 0.5f, 0.5f, 10, 100, 200, 200, 16, 100},
      {"v210 chroma floor", kV210, 0.5f, 0.5f, 0.5f, 64, 64, 64, 64, 64, 64},
      {"v210 limits", kV210, 0.5f, 0.5f, 0.5f, 900, 900, 900, 900, 940, 960},
      {"v210 end is b", kV210, 1.0f, 0.5f, 0.5f, 900, 100, 300, 700, 300, 700},
      // param2 0 acts as 0.0001 and param1 above it as param2
      {"clamped params", kBgra, 0.5f, 0.9f, 0.0f, 40, 40, 50, 50, 70, 70},
  };
  for (const Case& c : cases) {
    Buffer a = Row(c.fourcc, c.aY, c.aC, static_cast<uint8_t>(c.aY));
    Buffer b = Row(c.fourcc, c.bY, c.bC, static_cast<uint8_t>(c.bY));
    for (int path = 0; path < 2; ++path) {
      Buffer d(32);
      RunKernel(path ? vyrfx::AdditiveDissolveGeneric : vyrfx::AdditiveDissolveSse2,
                Args(&a, &b, &d, c.fourcc, 32, 1, c.p, c.p1, c.p2));
      for (size_t i = 0; i < 8; ++i) {
        for (int k = 0; k < (c.fourcc == kV210 ? 3 : 4); ++k) {
          uint32_t got = c.fourcc == kV210 ? Field(d.word(i), k) : d[4 * i + k];
          bool chroma = c.fourcc == kV210 ? V210IsChroma(i, k) : c.fourcc != kBgra && !(k & 1);
          ASSERT_EQ(chroma ? c.wantC : c.wantY, got) << c.what << " path " << path;
        }
      }
    }
  }
}

// The SSE2 v210 kernel raises each source's chroma to 64 before weighting;
// the generic kernel weights it as it is.
TEST(AdditiveDissolve, V210ChromaBelowFloorDiffersByPath) {
  // Luma sits at 64, A's chroma at 0 (below the 64 floor) and B's chroma at 1000. At progress 0.5
  // both sources are at full weight.
  Buffer a = Row(kV210, 64, 0), b = Row(kV210, 64, 1000);
  Buffer ds(32), dg(32);
  RunKernel(vyrfx::AdditiveDissolveSse2, Args(&a, &b, &ds, kV210, 32, 1, 0.5f));
  RunKernel(vyrfx::AdditiveDissolveGeneric, Args(&a, &b, &dg, kV210, 32, 1, 0.5f));
  EXPECT_EQ(552u, Field(ds.word(0), 0));  // 512 - 448 + 488
  EXPECT_EQ(488u, Field(dg.word(0), 0));  // 512 - 512 + 488
}

// Every layout on both paths, identical to the additive dissolve.
TEST(AdditiveDissolveUyvy, SameFrameAsAdditiveDissolveEverywhere) {
  // The entries, not the kernels, are compared on every layout with the flag set and clear. The
  // uyvy-named entry must give the same frame as AdditiveDissolve even for BGRA and v210.
  std::mt19937 rng(9);
  for (uint32_t fourcc : kLayouts) {
    Buffer a(2 * 96), b(2 * 96);
    FillLegal(a, fourcc, rng);
    FillLegal(b, fourcc, rng);
    for (int32_t flag : {4, 0}) {
      FlagScope scope(flag);
      for (float p : {0.2f, 0.5f, 0.8f}) {
        Buffer d1(2 * 96), d2(2 * 96);
        RunEntry(AdditiveDissolve, Args(&a, &b, &d1, fourcc, 96, 2, p));
        RunEntry(AdditiveDissolveUyvy, Args(&a, &b, &d2, fourcc, 96, 2, p));
        EXPECT_EQ(d1.bytes(), d2.bytes()) << fourcc << " flag " << flag;
        // This guards against the two entries agreeing only because neither wrote anything.
        EXPECT_NE(Buffer(2 * 96).bytes(), d2.bytes()) << "nothing written";
      }
    }
  }
}

// ---- dip to colour

namespace {

// The fields of the first pixel in stored order: UYVY bytes 0-2, or fields 0-2 of the first v210
// word.
struct Ycc {
  uint32_t cb, y, cr;
};

// At the default progress 0.5 with param1 0.5 the fade-out has ended, so the first pixel is the
// converted colour alone. Width is passed separately because the kernels choose their matrix by
// it: 720 still gives BT.601 and 721 gives BT.709.
Ycc ColourAt(Kernel k, uint32_t fourcc, uint32_t width, uint32_t colour, float p = 0.5f,
             float p1 = 0.5f, float p2 = 0.5f) {
  Buffer a = Row(fourcc, 100, 100), d(32);
  TArgs args = Args(&a, nullptr, &d, fourcc, 32, 1, p, p1, p2, static_cast<int32_t>(colour));
  args.width = width;
  RunKernel(k, args);
  if (fourcc == kV210) return Ycc{Field(d.word(0), 0), Field(d.word(0), 1), Field(d.word(0), 2)};
  return Ycc{d[0], d[1], d[2]};
}

}  // namespace

TEST(DipToColor, ColourAtEndOfFadeOut) {
  struct Case {
    uint32_t fourcc, width;
    Kernel k;
    Ycc want;
  } cases[] = {
      {kUyvy, 720, vyrfx::DipToColorSse2, {90, 82, 240}},
      {kUyvy, 720, vyrfx::DipToColorGeneric, {91, 82, 240}},
      {kUyvy, 1920, vyrfx::DipToColorSse2, {102, 63, 240}},
      {kUyvy, 1920, vyrfx::DipToColorGeneric, {103, 63, 240}},
      {kV210, 720, vyrfx::DipToColorSse2, {361, 326, 960}},
      {kV210, 720, vyrfx::DipToColorGeneric, {362, 326, 960}},
      // 720 is still the BT.601 side, 721 already BT.709
      {kUyvy, 721, vyrfx::DipToColorSse2, {102, 63, 240}},
  };
  for (const Case& c : cases) {
    Ycc got = ColourAt(c.k, c.fourcc, c.width, 0x00FF0000);
    EXPECT_EQ(c.want.cb, got.cb) << c.fourcc << " " << c.width;
    EXPECT_EQ(c.want.y, got.y) << c.fourcc << " " << c.width;
    EXPECT_EQ(c.want.cr, got.cr) << c.fourcc << " " << c.width;
  }
  for (Kernel k : {vyrfx::DipToColorSse2, vyrfx::DipToColorGeneric}) {
    for (uint32_t width : {720u, 1920u}) {
      // White and black must come out exactly at the studio limits with neutral chroma, for both
      // matrices, both kernels and both bit depths. The UYVY white also sets the top byte, which
      // must not change the result.
      Ycc w8 = ColourAt(k, kUyvy, width, 0xFFFFFFFF), w10 = ColourAt(k, kV210, width, 0xFFFFFF);
      Ycc k8 = ColourAt(k, kUyvy, width, 0), k10 = ColourAt(k, kV210, width, 0);
      EXPECT_EQ(235u, w8.y);
      EXPECT_EQ(128u, w8.cb);
      EXPECT_EQ(128u, w8.cr);
      EXPECT_EQ(940u, w10.y);
      EXPECT_EQ(512u, w10.cb);
      EXPECT_EQ(512u, w10.cr);
      EXPECT_EQ(16u, k8.y);
      EXPECT_EQ(128u, k8.cb);
      EXPECT_EQ(64u, k10.y);
      EXPECT_EQ(512u, k10.cr);
    }
  }
}

// Against the published BT.601 (Kr 0.299, Kb 0.114) and BT.709 (Kr 0.2126,
// Kb 0.0722) studio-range equations. The three-decimal matrices are off by
// up to 0.25 of an 8-bit level; SSE2 rounds the colour (half a level), the
// generic kernel rounds its offsets from black towards zero (up to 1.5).
TEST(DipToColor, ColourMatchesPublishedEquations) {
  // The references use the studio-range equations, with 8-bit values scaled by 4 for v210. The
  // tolerances are 0.75 and 1.75 for 8 bits and 1.5 and 2.5 for 10 bits (SSE2 and generic), which
  // keeps the margins named above.
  std::mt19937 rng(17);
  for (int n = 0; n < 300; ++n) {
    uint32_t colour = rng() & 0xFFFFFF;
    double r = (colour >> 16) & 255, g = (colour >> 8) & 255, b = colour & 255;
    for (uint32_t width : {720u, 1280u}) {
      double kr = width <= 720 ? 0.299 : 0.2126, kb = width <= 720 ? 0.114 : 0.0722;
      double y = kr * r + (1 - kr - kb) * g + kb * b;
      double want[3] = {128 + 224 * (b - y) / (2 * (1 - kb)) / 255, 16 + 219 * y / 255,
                        128 + 224 * (r - y) / (2 * (1 - kr)) / 255};
      for (int path = 0; path < 2; ++path) {
        Kernel k = path ? vyrfx::DipToColorGeneric : vyrfx::DipToColorSse2;
        double tol8 = path ? 1.75 : 0.75, tol10 = path ? 2.5 : 1.5;
        Ycc u = ColourAt(k, kUyvy, width, colour), v = ColourAt(k, kV210, width, colour);
        uint32_t got8[3] = {u.cb, u.y, u.cr}, got10[3] = {v.cb, v.y, v.cr};
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(want[c], got8[c], tol8) << colour << " path " << path << " comp " << c;
          ASSERT_NEAR(4 * want[c], got10[c], tol10) << colour << " path " << path << " comp " << c;
        }
      }
    }
  }
}

// Source bytes are i*7, from 0 to 217. At the end of the fade-out each BGRA word must be the
// colour word itself, alpha byte included.
TEST(DipToColor, BgraMixesTheColourBytesAlphaIncluded) {
  Buffer a(32);
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i * 7);
  // Read little-endian, the pixel bytes are B 0, G 0, R 255 and A 128.
  const uint32_t colour = 0x80FF0000;  // alpha 128, red 255
  for (int path = 0; path < 2; ++path) {
    Kernel k = path ? vyrfx::DipToColorGeneric : vyrfx::DipToColorSse2;
    Buffer d(32);
    RunKernel(k, Args(&a, nullptr, &d, kBgra, 32, 1, 0.5f, 0.5f, 0.5f, static_cast<int32_t>(colour)));
    EXPECT_EQ(colour, d.word(0));
    Buffer q(32);
    RunKernel(k, Args(&a, nullptr, &q, kBgra, 32, 1, 0.25f, 0.5f, 0.5f, static_cast<int32_t>(colour)));
    for (int i = 0; i < 32; ++i) {
      uint32_t c = (colour >> (8 * (i & 3))) & 255;
      // At progress 0.25 the fade-out level is one half, so each byte is the mean of the source
      // byte and the matching colour byte, rounded down.
      uint32_t want = path ? static_cast<uint32_t>(0.5 * c + 0.5 * a[i]) : (a[i] + c) >> 1;
      ASSERT_EQ(want, q[i]) << i;
    }
  }
}

// Red is used throughout, so hold-span pixels must match the BT.601 red of the end-of-fade-out
// test: Cb 90 or 91, Y 82, Cr 240.
TEST(DipToColor, SpansHoldAndEnds) {
  Buffer a = Row(kUyvy, 100, 100, 0, 64), b = Row(kUyvy, 50, 150, 0, 64);
  for (int path = 0; path < 2; ++path) {
    Kernel k = path ? vyrfx::DipToColorGeneric : vyrfx::DipToColorSse2;
    // Hold span: the colour over the whole destination row.
    Buffer d(64, 0, 0x33);
    TArgs hold = Args(&a, &b, &d, kUyvy, 32, 1, 0.5f, 0.25f, 0.75f, 0x00FF0000);
    hold.rd = 64;
    RunKernel(k, hold);
    for (int i = 0; i < 64; i += 4) {
      // Each 4-byte step covers one U Y V Y group, and all 16 groups of the 64-byte destination
      // row are checked, though the source row is 32 bytes.
      ASSERT_EQ(path ? 91 : 90, d[i]);
      ASSERT_EQ(82, d[i + 1]);
      ASSERT_EQ(240, d[i + 2]);
    }
    // Progress 1 with param2 below 1 is source B; param1 = param2 = 1 the colour.
    Buffer e(64);
    RunKernel(k, Args(&a, &b, &e, kUyvy, 64, 1, 1.0f, 0.5f, 0.5f, 0x00FF0000));
    EXPECT_EQ(b.bytes(), e.bytes());
    Buffer f(64);
    RunKernel(k, Args(&a, &b, &f, kUyvy, 64, 1, 1.0f, 1.0f, 1.0f, 0x00FF0000));
    // With param1 = param2 = 1, progress 1 is still the end of the fade-out, so the red luma 82
    // shows instead of B.
    EXPECT_EQ(82, f[1]);
    // A missing B does not matter while fading out.
    Buffer g1(64), g2(64);
    RunKernel(k, Args(&a, &b, &g1, kUyvy, 64, 1, 0.2f, 0.5f, 0.5f, 0x00FF0000));
    RunKernel(k, Args(&a, nullptr, &g2, kUyvy, 64, 1, 0.2f, 0.5f, 0.5f, 0x00FF0000));
    // At progress 0.2, before param1, output with a null B must be byte-identical to output with B
    // present.
    EXPECT_EQ(g1.bytes(), g2.bytes());
  }
}

// Luma 5 is below black, and chroma is 300 on v210 but 44 on 8-bit (300 mod 256). With the colour
// blue, SSE2 must return A unchanged at progress 0, while generic lifts luma to 16 or 64 and keeps
// chroma.
TEST(DipToColor, StartReproducesSourceAOnSse2AndRaisesLumaOnGeneric) {
  for (uint32_t fourcc : {kUyvy, kV210}) {
    Buffer a = Row(fourcc, 5, 300 % (fourcc == kV210 ? 1024 : 256));
    Buffer ds(32), dg(32);
    RunKernel(vyrfx::DipToColorSse2, Args(&a, nullptr, &ds, fourcc, 32, 1, 0.0f, 0.5f, 0.5f, 0xFF));
    RunKernel(vyrfx::DipToColorGeneric, Args(&a, nullptr, &dg, fourcc, 32, 1, 0.0f, 0.5f, 0.5f, 0xFF));
    EXPECT_EQ(a.bytes(), ds.bytes());
    if (fourcc == kV210) {
      EXPECT_EQ(64u, Field(dg.word(0), 1));
      EXPECT_EQ(Field(a.word(0), 0), Field(dg.word(0), 0));
    } else {
      EXPECT_EQ(16, dg[1]);
      EXPECT_EQ(a[0], dg[0]);
    }
  }
}
