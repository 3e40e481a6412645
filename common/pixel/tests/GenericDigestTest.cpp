// Every generic kernel, conversions, stretch, effects and transitions, on
// fixed pseudo-random frames of many widths, both row orders and (for the
// transitions) many positions: a digest of what each wrote, against one
// fixed table. The same program runs in both trees, so the 32-bit build
// (x87) and the 64-bit build (SSE2) must write the same bytes; and it runs
// each kernel under several x87 control words a host may leave on its
// thread (64-bit or 24-bit precision, rounding up or toward zero), which
// must change nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "FxKernels.h"
#include "PixelKernels.h"

namespace {

enum Fmt { kBgra, kRgb24, kBgra16, kFloat, kVuya, kUyvy, kV210, kR210, kStretchBgra, kStretchUyvy };

uint32_t RowBytes(Fmt f, uint32_t w) {
  switch (f) {
    case kBgra: case kR210: return 4 * w;
    case kRgb24: return 3 * w;
    case kBgra16: case kVuya: return 8 * w;
    case kFloat: return 16 * w;
    case kUyvy: return (w + 1) / 2 * 4;
    case kV210: return (w + 47) / 48 * 128;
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

// Random bytes; floats mostly within -0.1 .. 1.1, with raw bit patterns
// (infinities, not-a-number, huge values) among them. The floats are made
// exactly (an integer times a power of two), so that both builds fill the
// same bits.
void Fill(Fmt f, uint8_t* p, size_t n, Rng& rng) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng.Next();
    if (f == kFloat && (v & 15) != 0) {
      const float x = float(int32_t(rng.Next() % 10066330u) - 838861) * (1.0f / 8388608.0f);
      memcpy(&v, &x, 4);
    }
    memcpy(p + i, &v, 4);
  }
}

uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
const uint64_t kFnvStart = 0xCBF29CE484222325ull;

uint16_t ControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void SetControlWord(uint16_t cw) { asm volatile("fldcw %0" ::"m"(cw)); }

// The control word each kernel call runs under; the test's own arithmetic
// (the frames' floats) runs under the thread's.
uint16_t g_kernelCw;
std::vector<uint16_t> g_seen;

void RunKernelUnder(PixelKernel k, PixelOpDesc* d) {
  const uint16_t own = ControlWord();
  SetControlWord(g_kernelCw);
  k(d);
  g_seen.push_back(ControlWord());
  SetControlWord(own);
}

void VuyaGeneric(PixelOpDesc* d) {
  VuyaToV210Generic(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
void StretchBgra(PixelOpDesc* d) { d->fourcc = 0; StretchGeneric(d); }
void StretchUyvy(PixelOpDesc* d) { d->fourcc = 0x59565955u; StretchGeneric(d); }

struct Conversion {
  const char* name;
  PixelKernel kernel;
  Fmt in, out;
  bool upwards;  // writes its destination from the given row upwards, positive heights only
};

const Conversion kConversions[] = {
    {"BgraToUyvy", BgraToUyvyGeneric, kBgra, kUyvy, false},
    {"BgraToV210", BgraToV210Generic, kBgra, kV210, false},
    {"Rgb24ToUyvy", Rgb24ToUyvyGeneric, kRgb24, kUyvy, false},
    {"Rgb24ToV210", Rgb24ToV210Generic, kRgb24, kV210, false},
    {"Bgra16ToV210", Bgra16ToV210Generic, kBgra16, kV210, false},
    {"BgraFloatToV210", BgraFloatToV210Generic, kFloat, kV210, false},
    {"VuyaToV210", VuyaGeneric, kVuya, kV210, false},
    {"UyvyToBgra", UyvyToBgraGeneric, kUyvy, kBgra, false},
    {"V210ToBgra", V210ToBgraGeneric, kV210, kBgra, false},
    {"HdycToUyvy", HdycToUyvyGeneric, kUyvy, kUyvy, true},
    {"UyvyToHdyc", UyvyToHdycGeneric, kUyvy, kUyvy, true},
    {"V210ToUyvy", V210ToUyvyGeneric, kV210, kUyvy, false},
    {"Bgra8ToR210", Bgra8ToR210Generic, kBgra, kR210, false},
    {"Rgb24ToR210", Rgb24ToR210Generic, kRgb24, kR210, false},
    {"R210ToBgra", R210ToBgraGeneric, kR210, kBgra, false},
    {"R210ToRgb24", R210ToRgb24Generic, kR210, kRgb24, false},
    {"BgraToRgb24", BgraToRgb24Generic, kBgra, kRgb24, false},
    {"Rgb24ToBgra", Rgb24ToBgraGeneric, kRgb24, kBgra, false},
    {"ArgbToBgra", ArgbToBgraGeneric, kBgra, kBgra, false},
    {"Yuy2ToUyvy", Yuy2ToUyvyGeneric, kUyvy, kUyvy, false},
    {"UyvyToYuy2", UyvyToYuy2Generic, kUyvy, kUyvy, false},
    {"Bgra16ToR210", Bgra16ToR210Generic, kBgra16, kR210, false},
    {"R210ToBgra16", R210ToBgra16Generic, kR210, kBgra16, false},
    {"BgraFloatToR210", BgraFloatToR210Generic, kFloat, kR210, false},
    {"BgraToBgra16", BgraToBgra16Generic, kBgra, kBgra16, false},
    {"B64aToBgra", B64aToBgraGeneric, kBgra16, kBgra, false},
    {"Premultiply", PremultiplyGeneric, kBgra, kBgra, false},
    {"StretchBgra", StretchBgra, kBgra, kStretchBgra, false},
    {"StretchUyvy", StretchUyvy, kUyvy, kStretchUyvy, false},
};

const uint32_t kWidths[] = {1, 2, 5, 6, 7, 12, 13, 47, 48, 720, 999, 1000, 1283};

// Floats where a conversion's rounding could show: next to the values that
// 10-bit r210 steps fall on, (k - 64.5) / 876, each an integer times 2^-23;
// powers of two down to the smallest subnormal, either sign; zeros, one, the
// largest finite values, infinities and not-a-number. As bit patterns, so
// that both builds fill the same bits.
std::vector<uint32_t> EdgeFloats() {
  std::vector<uint32_t> v;
  auto add = [&](float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    v.push_back(u);
  };
  for (int32_t k = 0; k < 1024; ++k) {
    const int32_t m = int32_t((int64_t(2 * k - 129) << 22) / 876);
    for (int32_t n : {m - 1, m, m + 1}) add(float(n) * (1.0f / 8388608.0f));
  }
  for (uint32_t e = 1; e < 254; ++e) {
    v.push_back(e << 23);
    v.push_back(0x80000000u | e << 23 | 0x400000u);
  }
  for (uint32_t bit = 0; bit < 23; ++bit) {
    v.push_back(1u << bit);
    v.push_back(0x80000000u | 1u << bit);
  }
  for (uint32_t u : {0x00000000u, 0x80000000u, 0x3F800000u, 0x3F7FFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u,
                     0xFF800000u, 0x7FC00000u, 0xFFC00001u})
    v.push_back(u);
  while (v.size() % 4) v.push_back(0x3F000000u);
  return v;
}

uint64_t ConversionDigest(const Conversion& c) {
  uint64_t h = kFnvStart;
  if (c.in == kFloat) {
    const std::vector<uint32_t> floats = EdgeFloats();
    const uint32_t w = uint32_t(floats.size() / 4);
    const uint32_t outRow = RowBytes(c.out, w) + 4;
    std::vector<uint8_t> out(outRow, 0xA5);
    PixelOpDesc d;
    InitPixelOpDesc(&d, floats.data(), out.data(), kPixelNoFourcc, w, int32_t(16 * w), int32_t(outRow), 1);
    RunKernelUnder(c.kernel, &d);
    h = Fnv(h, out.data(), out.size());
  }
  Rng rng{0x9E3779B9u};
  for (uint32_t w : kWidths) {
    for (int32_t height : {3, -3}) {
      if (c.upwards && height < 0) continue;
      const int32_t rows = 3;
      const uint32_t inRow = RowBytes(c.in, w) + 4, outRow = RowBytes(c.out, w) + 4;
      std::vector<uint8_t> in(size_t(inRow) * rows), out(size_t(outRow) * rows, 0xA5);
      Fill(c.in, in.data(), in.size(), rng);
      PixelOpDesc d;
      uint8_t* dst = c.upwards ? out.data() + size_t(outRow) * (rows - 1) : out.data();
      InitPixelOpDesc(&d, in.data(), dst, kPixelNoFourcc, w, int32_t(inRow), int32_t(outRow), height);
      RunKernelUnder(c.kernel, &d);
      h = Fnv(h, out.data(), out.size());
    }
  }
  return h;
}

struct Effect {
  const char* name;
  PixelKernel kernel;
  bool transition;
};

const Effect kEffects[] = {
    {"CrossDissolve", vyrfx::CrossDissolveGeneric, true},
    {"DipToBlack", vyrfx::DipToBlackGeneric, true},
    {"AdditiveDissolve", vyrfx::AdditiveDissolveGeneric, true},
    {"DipToColor", vyrfx::DipToColorGeneric, true},
    {"Invert", vyrfx::InvertGeneric, false},
    {"BlackAndWhite", vyrfx::BlackAndWhiteGeneric, false},
    {"Sepia", vyrfx::SepiaGeneric, false},
    {"Posterize", vyrfx::PosterizeGeneric, false},
    {"PosterizeUyvy", vyrfx::PosterizeUyvyGeneric, false},
};

struct Layout {
  uint32_t fourcc;
  Fmt fmt;
};
const Layout kLayouts[] = {{0, kBgra}, {0x59565955u, kUyvy}, {0x43594448u, kUyvy}, {0x30313276u, kV210}};

// Positions and parameters: ordinary ones, both ends, the spans' edges, and
// values whose products fall next to integers.
const float kSteps[][3] = {{0.0f, 0.25f, 0.5f},  {0.1f, 0.25f, 0.5f},  {0.3f, 0.3f, 0.6f},
                           {0.5f, 0.4f, 0.6f},   {0.55f, 0.4f, 0.6f},  {0.77f, 0.2f, 0.9f},
                           {1.0f, 0.25f, 0.5f},  {1.0f / 3, 0.1f, 1.0f}, {0.999f, 0.0f, 0.0f},
                           {0.0001f, 0.7f, 0.7f}};

uint64_t EffectDigest(const Effect& e) {
  uint64_t h = kFnvStart;
  Rng rng{0x2545F491u};
  for (const Layout& l : kLayouts) {
    for (uint32_t w : {6u, 7u, 13u, 48u, 720u, 721u, 1282u}) {
      const int32_t rows = 2;
      const uint32_t row = RowBytes(l.fmt, w) + 8;
      std::vector<uint8_t> a(size_t(row) * rows), b(size_t(row) * rows);
      Fill(l.fmt, a.data(), a.size(), rng);
      Fill(l.fmt, b.data(), b.size(), rng);
      for (int32_t height : {rows, -rows}) {
        const size_t steps = e.transition ? sizeof kSteps / sizeof kSteps[0] : 3;
        for (size_t s = 0; s < steps; ++s) {
          std::vector<uint8_t> out(size_t(row) * rows, 0xA5);
          PixelOpDesc d;
          InitTransitionDesc(&d, a.data(), b.data(), out.data(), l.fourcc, w, int32_t(row), int32_t(row),
                             int32_t(row), height, kSteps[s][0], kSteps[s][1], kSteps[s][2],
                             e.transition ? int32_t(0x00FF8040u + 0x010203u * uint32_t(s)) : int32_t(2 + 3 * s));
          RunKernelUnder(e.kernel, &d);
          h = Fnv(h, out.data(), out.size());
        }
      }
    }
  }
  // Frames past 128 KB, where the 32-bit transitions take per-frame tables.
  if (e.transition) {
    for (const Layout& l : kLayouts) {
      const uint32_t w = 1920;
      const int32_t rows = 40;
      const uint32_t row = RowBytes(l.fmt, w);
      std::vector<uint8_t> a(size_t(row) * rows), b(size_t(row) * rows);
      Fill(l.fmt, a.data(), a.size(), rng);
      Fill(l.fmt, b.data(), b.size(), rng);
      for (size_t s : {3u, 5u, 7u}) {
        std::vector<uint8_t> out(size_t(row) * rows, 0xA5);
        PixelOpDesc d;
        InitTransitionDesc(&d, a.data(), b.data(), out.data(), l.fourcc, w, int32_t(row), int32_t(row), int32_t(row),
                           s == 5 ? -rows : rows, kSteps[s][0], kSteps[s][1], kSteps[s][2],
                           int32_t(0x00FF8040u + 0x010203u * uint32_t(s)));
        RunKernelUnder(e.kernel, &d);
        h = Fnv(h, out.data(), out.size());
      }
    }
  }
  return h;
}

struct Expected {
  const char* name;
  uint64_t digest;
};

// Written by the 64-bit build (IEEE double and float arithmetic).
const Expected kExpected[] = {
    {"BgraToUyvy", 0x1077ACB64BF1EB75ull},
    {"BgraToV210", 0xF3B0A5DC5C5E0E14ull},
    {"Rgb24ToUyvy", 0x7127445FA70ED9DEull},
    {"Rgb24ToV210", 0xE4FEE3AEDF70FB15ull},
    {"Bgra16ToV210", 0xED8DBA4F29955B4Dull},
    {"BgraFloatToV210", 0xCD1BE7429D213C27ull},
    {"VuyaToV210", 0x04306DFC42D9969Cull},
    {"UyvyToBgra", 0xF6C9524D101EDA00ull},
    {"V210ToBgra", 0xEE8CDB96CE55817Eull},
    {"HdycToUyvy", 0xE03A67282010DE48ull},
    {"UyvyToHdyc", 0x39A84A7B21AACC99ull},
    {"V210ToUyvy", 0x418ECB19B2C96455ull},
    {"Bgra8ToR210", 0xBDB44DA85BFFC3F1ull},
    {"Rgb24ToR210", 0xA3D2B4431BBCDDCAull},
    {"R210ToBgra", 0x88DE5109F81A982Full},
    {"R210ToRgb24", 0x0CBFD7DBC7442671ull},
    {"BgraToRgb24", 0x5E8372F84F45EBCDull},
    {"Rgb24ToBgra", 0x4D80BE866250A273ull},
    {"ArgbToBgra", 0x34EF6F2E9CD1B191ull},
    {"Yuy2ToUyvy", 0xD89B95E89D21F939ull},
    {"UyvyToYuy2", 0x30A7C3D5BEAEE19Dull},
    {"Bgra16ToR210", 0x13CDBC2A1887F30Eull},
    {"R210ToBgra16", 0x12BF50C2C7D763F9ull},
    {"BgraFloatToR210", 0xDBAAFC20C39A0D4Bull},
    {"BgraToBgra16", 0xF9DE87377D5D09BDull},
    {"B64aToBgra", 0x522B5CE01AACDF32ull},
    {"Premultiply", 0x9F8B35867BAC690Eull},
    {"StretchBgra", 0xE67A4CFD28A7E295ull},
    {"StretchUyvy", 0x4151FBC3AABD68C5ull},
    {"CrossDissolve", 0xFDF135E96DFBE1F3ull},
    {"DipToBlack", 0x2393B77EB37CEC11ull},
    {"AdditiveDissolve", 0x4389AEA834B1AFBFull},
    {"DipToColor", 0x59BA789432A9F5EDull},
    {"Invert", 0xD89A62639DB90D39ull},
    {"BlackAndWhite", 0xDA702071507C176Dull},
    {"Sepia", 0x9A02643C6AB12EE9ull},
    {"Posterize", 0x5BC59146A147FE0Dull},
    {"PosterizeUyvy", 0x064A887C7181DD2Dull},
};

uint64_t ExpectedFor(const char* name, bool* found) {
  for (const Expected& e : kExpected)
    if (!strcmp(e.name, name)) return *found = true, e.digest;
  return *found = false, 0;
}

// The control words a kernel is run under: the thread's own, then ones a
// host may leave behind (masks as the thread had them).
std::vector<uint16_t> ControlWords() {
  const uint16_t own = ControlWord();
  const uint16_t masks = own & 0x003F;
  return {own,
          uint16_t(masks | 0x0340),           // 64-bit precision, nearest
          uint16_t(masks | 0x0040 | 0x0800),  // 24-bit precision, rounding up
          uint16_t(masks | 0x0240 | 0x0C00),  // 53-bit precision, toward zero
          uint16_t(masks | 0x0340 | 0x0400)}; // 64-bit precision, rounding down
}

}  // namespace

TEST(GenericDigests, SameBytesInBothBuildsUnderEveryControlWord) {
  InitPixelLibrary();
  const uint16_t own = ControlWord();
  std::string table;
  int wrong = 0;
  auto check = [&](const char* name, uint64_t (*digest)(const void*), const void* entry) {
    bool found = false;
    const uint64_t want = ExpectedFor(name, &found);
    uint64_t first = 0;
    for (uint16_t cw : ControlWords()) {
      g_kernelCw = cw;
      g_seen.clear();
      const uint64_t got = digest(entry);
      int changed = 0;
      for (uint16_t seen : g_seen) changed += seen != cw;
      EXPECT_EQ(0, changed) << name << ": calls that left another control word";
      if (cw == own && !first) {
        first = got;
        char line[128];
        snprintf(line, sizeof line, "    {\"%s\", 0x%016llXull},\n", name, static_cast<unsigned long long>(got));
        table += line;
      }
      if (!found || got != want) {
        ++wrong;
        ADD_FAILURE() << name << " under control word 0x" << std::hex << cw << ": digest 0x" << got
                      << (found ? "" : " (no expected digest)") << ", expected 0x" << want
                      << (got == first ? "" : " (differs from the thread's own control word too)");
      }
    }
  };
  for (const Conversion& c : kConversions)
    check(c.name, [](const void* p) { return ConversionDigest(*static_cast<const Conversion*>(p)); }, &c);
  for (const Effect& e : kEffects)
    check(e.name, [](const void* p) { return EffectDigest(*static_cast<const Effect*>(p)); }, &e);
  if (wrong) printf("digests under the thread's own control word:\n%s", table.c_str());
}
