// Every entry's two kernels side by side: each converts every pixel of every
// row and nothing past it, follows its row order, agrees with the other form
// within the stated rounding, and the entry picks the right form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "PixelTestSupport.h"

using namespace pixeltest;

namespace {

enum Fmt { kBgra, kRgb24, kBgra16, kFloat, kVuya, kUyvy, kV210, kR210 };

// Returns the bytes a kernel must write per row of w pixels. UYVY counts 2 bytes a pixel, so w = 5
// gives 10. v210 counts whole 6-pixel, 16-byte groups, so w = 7 gives (12 / 6) * 16 = 32.
uint32_t RowExtent(Fmt f, uint32_t w) {
  switch (f) {
    case kBgra: return 4 * w;
    case kRgb24: return 3 * w;
    case kBgra16: case kVuya: return 8 * w;
    case kFloat: return 16 * w;
    case kUyvy: return 2 * w;
    case kV210: return (w + 5) / 6 * 16;
    case kR210: return 4 * w;
  }
  return 0;
}

// Source rows are stored with room for whole pairs and blocks.
uint32_t SrcRowBytes(Fmt f, uint32_t w) {
  // UYVY rows hold whole 4-byte pairs padded to 16, so w = 5 gives 3 pairs = 12, then 16. v210
  // rows hold whole 48-pixel, 128-byte blocks, so w = 47 gives 128 and w = 49 gives 256.
  if (f == kUyvy) return ((w + 1) / 2 * 4 + 15) & ~15u;
  if (f == kV210) return ((w + 47) / 48) * 128;
  return (RowExtent(f, w) + 15) & ~15u;
}

// A smooth picture whose top and bottom differ.
std::vector<uint8_t> MakeSource(Fmt f, uint32_t w, uint32_t h) {
  // The BGRA frame is built first. Blue runs 40..189 across a row, green 30..219 down the frame,
  // red falls with both, and alpha cycles 255, 235 … 135 every 7 pixels.
  std::vector<uint8_t> bgra(4 * w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &bgra[4 * (y * w + x)];
      p[0] = uint8_t(40 + (x * 150) / (w + 1));
      p[1] = uint8_t(30 + (y * 190) / (h + 1));
      p[2] = uint8_t(200 - (x * 90) / (w + 1) - (y * 40) / (h + 1));
      p[3] = uint8_t(255 - (x % 7) * 20);
    }
  const uint32_t rb = SrcRowBytes(f, w);
  // There are 64 zero bytes past the last row.
  std::vector<uint8_t> out(rb * h + 64, 0);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = &bgra[4 * y * w];
    uint8_t* o = &out[rb * y];
    switch (f) {
      case kBgra: memcpy(o, s, 4 * w); break;
      case kRgb24: for (uint32_t x = 0; x < w; ++x) memcpy(o + 3 * x, s + 4 * x, 3); break;
      case kBgra16:
        // Multiplying by 257 maps 0..255 onto the full 16-bit range: 255 * 257 = 65535.
        for (uint32_t x = 0; x < 4 * w; ++x) { uint16_t v = s[x] * 257; memcpy(o + 2 * x, &v, 2); }
        break;
      case kFloat:
        for (uint32_t x = 0; x < 4 * w; ++x) { float v = s[x] / 255.0f; memcpy(o + 4 * x, &v, 4); }
        break;
      case kVuya:
        for (uint32_t x = 0; x < w; ++x) {
          const uint16_t v[4] = {uint16_t((100 + s[4 * x]) << 8), uint16_t((60 + s[4 * x + 1] / 2) << 8),
                                 uint16_t((20 + s[4 * x + 2] / 2) << 8), 0xFFFF};
          memcpy(o + 8 * x, v, 8);
        }
        break;
      // An odd width is padded to an even pixel count by repeating the last pixel, so the kernel
      // gets whole pairs. Each row is converted on its own, as a one-row frame.
      case kUyvy: { uint32_t pw = (w + 1) & ~1u; std::vector<uint8_t> t(4 * pw); memcpy(t.data(), s, 4 * w);
        if (pw != w) memcpy(&t[4 * w], s + 4 * (w - 1), 4);
        RunKernel(BgraToUyvyGeneric, t.data(), o, pw, 4 * pw, rb, -1); break; }
      case kV210: RunKernel(BgraToV210Generic, s, o, w, 4 * w, rb, -1); break;
      case kR210: RunKernel(Bgra8ToR210Generic, s, o, w, 4 * w, rb, -1); break;
    }
  }
  return out;
}

// Read by CheckOrder. With kFlipPos, the positive-height output must equal the negative-height
// output with its rows reversed; kFlipNeg is the reverse. With kKeep, both signs must give
// identical rows.
enum Order { kFlipPos, kFlipNeg, kKeep };

struct Pair {
  const char* name;
  PixelKernel generic, sse2;
  Fmt in, out;
  Order order;
  int tolerance;  // SSE2 against generic, per byte (-1: different operations)
  uint32_t group;
  // When set, CheckOrder skips the first 16 bytes of rows, because those bytes can differ between
  // the two row orders.
  bool carry;     // generic chroma carries across rows
};

void VuyaGeneric(PixelOpDesc* d) {
  VuyaToV210Generic(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
void VuyaSse2(PixelOpDesc* d) {
  VuyaToV210Sse2(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}

// Each entry lists the generic and SSE2 forms of one conversion, which are checked together.
const Pair kPairs[] = {
    {"VuyaToV210", VuyaGeneric, VuyaSse2, kVuya, kV210, kFlipPos, -1, 24, true},
    {"BgraToUyvy", BgraToUyvyGeneric, BgraToUyvySse2, kBgra, kUyvy, kFlipPos, 2, 8, false},
    {"UyvyToBgra", UyvyToBgraGeneric, UyvyToBgraSse2, kUyvy, kBgra, kFlipPos, 3, 8, false},  // odd pixels: chroma average rounded up against truncated, times 1.6 for red
    {"V210ToBgra", V210ToBgraGeneric, V210ToBgraSse2, kV210, kBgra, kFlipPos, 2, 24, false},
    {"V210ToUyvy", V210ToUyvyGeneric, V210ToUyvySse2, kV210, kUyvy, kKeep, 0, 24, false},
    {"Bgra8ToR210", Bgra8ToR210Generic, Bgra8ToR210Sse2, kBgra, kR210, kFlipPos, -1, 4, false},
    {"R210ToBgra", R210ToBgraGeneric, R210ToBgraSse2, kR210, kBgra, kFlipPos, 1, 4, false},
    {"BgraToRgb24", BgraToRgb24Generic, BgraToRgb24Sse2, kBgra, kRgb24, kKeep, 0, 16, false},
    {"Rgb24ToBgra", Rgb24ToBgraGeneric, Rgb24ToBgraSse2, kRgb24, kBgra, kKeep, 0, 16, false},
    {"ArgbToBgra", ArgbToBgraGeneric, ArgbToBgraSse2, kBgra, kBgra, kKeep, 0, 4, false},
    {"BgraToArgb", BgraToArgbGeneric, BgraToArgbSse2, kBgra, kBgra, kKeep, 0, 4, false},
    {"Yuy2ToUyvy", Yuy2ToUyvyGeneric, Yuy2ToUyvySse2, kUyvy, kUyvy, kKeep, 0, 8, false},
    {"UyvyToYuy2", UyvyToYuy2Generic, UyvyToYuy2Sse2, kUyvy, kUyvy, kFlipPos, 0, 8, false},
    {"Bgra16ToR210", Bgra16ToR210Generic, Bgra16ToR210Sse2, kBgra16, kR210, kFlipPos, -1, 4, false},
    {"R210ToBgra16", R210ToBgra16Generic, R210ToBgra16Sse2, kR210, kBgra16, kFlipPos, 0, 4, false},
    {"BgraFloatToR210", BgraFloatToR210Generic, BgraFloatToR210Sse2, kFloat, kR210, kFlipPos, -1, 4, false},
    {"BgraToBgra16", BgraToBgra16Generic, BgraToBgra16Sse2, kBgra, kBgra16, kKeep, 0, 4, false},
    {"B64aToBgra", B64aToBgraGeneric, B64aToBgraSse2, kBgra16, kBgra, kKeep, -1, 4, false},
    {"Premultiply", PremultiplyGeneric, PremultiplySse2, kBgra, kBgra, kKeep, 1, 4, false},
};

// These are conversions with only a generic form. They are checked for full coverage, no overrun
// and row order, but have nothing to agree with.
struct Single {
  const char* name;
  PixelKernel k;
  Fmt in, out;
  Order order;
  bool carry;
};
const Single kSingles[] = {
    {"BgraToV210", BgraToV210Generic, kBgra, kV210, kFlipPos, true},
    {"Rgb24ToUyvy", Rgb24ToUyvyGeneric, kRgb24, kUyvy, kFlipPos, false},
    {"Rgb24ToV210", Rgb24ToV210Generic, kRgb24, kV210, kFlipPos, true},
    {"Bgra16ToV210", Bgra16ToV210Generic, kBgra16, kV210, kFlipPos, true},
    {"BgraFloatToV210", BgraFloatToV210Generic, kFloat, kV210, kFlipPos, true},
    {"Rgb24ToR210", Rgb24ToR210Generic, kRgb24, kR210, kFlipPos, false},
    {"R210ToRgb24", R210ToRgb24Generic, kR210, kRgb24, kFlipPos, false},
};

struct Result {
  std::vector<uint8_t> bytes;
  uint32_t rowBytes;
};

// Runs a kernel twice over destinations filled with 0x00 and 0xFF; every
// byte of the row extent must be written and every byte past it untouched.
Result RunChecked(PixelKernel k, const std::vector<uint8_t>& src, Fmt in, Fmt out, uint32_t w,
                  uint32_t h, int32_t height, const char* name) {
  const uint32_t extent = RowExtent(out, w);
  // Each destination row gets at least 48 spare bytes past the extent, rounded to 16. For example,
  // extent 20 gives (20 + 63) & ~15 = 80.
  const uint32_t rb = (extent + 48 + 15) & ~15u;
  // The kernel runs into a frame filled with 0x00 and into one filled with 0xFF. A byte inside the
  // extent that differs between the two was never written. A byte past the extent that lost its
  // fill was overrun.
  Buffer a(rb * h, 0, 0x00), b(rb * h, 0, 0xFF);
  RunKernel(k, src.data(), a.data, w, SrcRowBytes(in, w), rb, height);
  RunKernel(k, src.data(), b.data, w, SrcRowBytes(in, w), rb, height);
  int unwritten = 0, overrun = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < rb; ++x) {
      const uint8_t va = a.data[y * rb + x], vb = b.data[y * rb + x];
      if (x < extent && va != vb) ++unwritten;
      if (x >= extent && (va != 0x00 || vb != 0xFF)) ++overrun;
    }
  EXPECT_EQ(0, unwritten) << name << " width " << w;
  EXPECT_EQ(0, overrun) << name << " width " << w;
  EXPECT_TRUE(a.GuardIntact() && b.GuardIntact()) << name;
  // Returns a copy of the 0x00-filled run, with its pitch, for comparisons.
  return {std::vector<uint8_t>(a.data, a.data + rb * h), rb};
}

void CheckOrder(PixelKernel k, Fmt in, Fmt out, Order order, bool carry, uint32_t w, const char* name) {
  const uint32_t h = 4;
  const std::vector<uint8_t> src = MakeSource(in, w, h);
  const Result pos = RunChecked(k, src, in, out, w, h, int32_t(h), name);
  const Result neg = RunChecked(k, src, in, out, w, h, -int32_t(h), name);
  // Whichever sign the order is defined against is the reference; the other sign's output is
  // compared row by row against it.
  const Result& kept = order == kFlipNeg ? pos : neg;
  const Result& flipped = order == kFlipNeg ? neg : pos;
  const uint32_t extent = RowExtent(out, w);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t from = (carry && y > 0) ? 16 : 0;  // the carried first chroma pair
    const uint8_t* want = &kept.bytes[y * kept.rowBytes];
    const uint8_t* got = order == kKeep ? &flipped.bytes[y * flipped.rowBytes]
                                        : &flipped.bytes[(h - 1 - y) * flipped.rowBytes];
    // When carry is set and rows are reordered, every row, including the first, skips its leading
    // 16 bytes. Under kKeep only rows after the first skip them.
    const uint32_t cmpFrom = (carry && order != kKeep) ? 16 : from;
    // The min keeps the length from wrapping when the extent is under 16 bytes. For w = 1 v210,
    // extent 16 minus 16 compares nothing.
    EXPECT_EQ(0, memcmp(want + cmpFrom, got + cmpFrom, extent - std::min(extent, cmpFrom)))
        << name << " row " << y;
  }
}

// The widths include odd ones, ones just around the 6-, 8- and 16-pixel groupings, and 1918, whose
// 7672-byte BGRA row is not a multiple of 16.
const uint32_t kWidths[] = {1, 2, 5, 7, 8, 9, 12, 13, 17, 20, 23, 25, 30, 47, 854, 1280, 1918};

TEST(KernelPairs, EveryPixelNothingBeyondAndRowOrder) {
  InitPixelLibrary();
  for (const Pair& p : kPairs)
    for (uint32_t w : kWidths) {
      CheckOrder(p.generic, p.in, p.out, p.order, p.carry, w, p.name);
      // The SSE2 form gets carry false, so its rows must match in full.
      CheckOrder(p.sse2, p.in, p.out, p.order, false, w, p.name);
    }
  for (const Single& s : kSingles)
    for (uint32_t w : kWidths) CheckOrder(s.k, s.in, s.out, s.order, s.carry, w, s.name);
}

TEST(KernelPairs, FormsAgreeWithinRounding) {
  InitPixelLibrary();
  for (const Pair& p : kPairs) {
    if (p.tolerance < 0) continue;
    for (uint32_t w : {720u, 1000u, 1918u}) {  // smooth enough for the filters to agree
      const uint32_t h = 3;
      const std::vector<uint8_t> src = MakeSource(p.in, w, h);
      // Both forms run on the same source with negative height, and the outputs are compared byte
      // by byte.
      const Result g = RunChecked(p.generic, src, p.in, p.out, w, h, -int32_t(h), p.name);
      const Result s = RunChecked(p.sse2, src, p.in, p.out, w, h, -int32_t(h), p.name);
      int worst = 0;
      size_t at = 0;
      for (size_t i = 0; i < g.bytes.size(); ++i)
        if (std::abs(g.bytes[i] - s.bytes[i]) > worst) worst = std::abs(g.bytes[i] - s.bytes[i]), at = i;
      // Prints the first position of the largest difference, with both bytes.
      if (worst > p.tolerance) printf("%s w %u at %zu: %d vs %d\n", p.name, w, at, g.bytes[at], s.bytes[at]);
      EXPECT_LE(worst, p.tolerance) << p.name << " width " << w;
    }
  }
}

// The SSE2 kernels read their source at any alignment.
TEST(KernelPairs, Sse2AcceptsAnySourceAlignment) {
  InitPixelLibrary();
  for (const Pair& p : kPairs) {
    const uint32_t w = 100, h = 2;
    const std::vector<uint8_t> src = MakeSource(p.in, w, h);
    const Result aligned = RunChecked(p.sse2, src, p.in, p.out, w, h, -int32_t(h), p.name);
    // Only the source is shifted, by 1, 3 or 6 bytes. The destination stays 16-aligned with the
    // same pitch, so any change comes from source alignment.
    for (size_t off : {size_t(1), size_t(3), size_t(6)}) {
      std::vector<uint8_t> shifted(src.size() + off);
      memcpy(shifted.data() + off, src.data(), src.size());
      Buffer out(aligned.bytes.size(), 0, 0);
      RunKernel(p.sse2, shifted.data() + off, out.data, w, SrcRowBytes(p.in, w), aligned.rowBytes, -int32_t(h));
      EXPECT_EQ(0, memcmp(out.data, aligned.bytes.data(), aligned.bytes.size())) << p.name << " offset " << off;
    }
  }
}

// The mended fault: an aligned destination whose pitch is not a multiple of
// 16 (a 1918-pixel BGRA row) takes the generic kernel.
TEST(KernelChoice, AlignedAddressButOddPitchTakesGeneric) {
  InitPixelLibrary();
  // The flag is set to 4 for this test and restored on exit, including after the reset below.
  FlagScope on(4);
  const uint32_t w = 1918, h = 3;
  const std::vector<uint8_t> src = MakeSource(kUyvy, w, h);
  // The buffers start 16-aligned, but the 1918-pixel pitch is 7672 bytes, 8 short of a multiple of
  // 16.
  Buffer viaEntry(w * 4 * h), generic(w * 4 * h);
  ConvertUyvyToBgra(src.data(), viaEntry.data, w, SrcRowBytes(kUyvy, w), w * 4, -int32_t(h));
  RunKernel(UyvyToBgraGeneric, src.data(), generic.data, w, SrcRowBytes(kUyvy, w), w * 4, -int32_t(h));
  EXPECT_EQ(0, memcmp(viaEntry.data, generic.data, w * 4 * h));
  // For these assertions to hold, PixelSse2Usable must reject a 7672-byte pitch and accept 7680,
  // reject an address 4 past a boundary, accept a negative 7680 pitch, and reject everything with
  // the flag at 0.
  EXPECT_FALSE(PixelSse2Usable(viaEntry.data, w * 4));
  EXPECT_TRUE(PixelSse2Usable(viaEntry.data, 1920 * 4));
  EXPECT_FALSE(PixelSse2Usable(viaEntry.data + 4, 1920 * 4));
  EXPECT_TRUE(PixelSse2Usable(viaEntry.data, -1920 * 4));
  Sse2Flag = 0;
  EXPECT_FALSE(PixelSse2Usable(viaEntry.data, 1920 * 4));
}

// Each entry reaches the SSE2 form only with the flag on and an aligned
// destination and pitch; otherwise the generic form.
TEST(KernelChoice, EntriesPickTheirKernel) {
  InitPixelLibrary();
  // The entry point signature: source, destination, width, source pitch, destination pitch,
  // height.
  typedef void (*Entry)(const void*, void*, uint32_t, int32_t, int32_t, int32_t);
  struct E {
    Entry entry;
    PixelKernel generic, sse2;
    Fmt in, out;
  } const entries[] = {
      {ConvertBgraToUyvy, BgraToUyvyGeneric, BgraToUyvySse2, kBgra, kUyvy},
      {ConvertUyvyToBgra, UyvyToBgraGeneric, UyvyToBgraSse2, kUyvy, kBgra},
      {ConvertV210ToBgra, V210ToBgraGeneric, V210ToBgraSse2, kV210, kBgra},
      {ConvertBgra8ToR210, Bgra8ToR210Generic, Bgra8ToR210Sse2, kBgra, kR210},
      {ConvertBgraToR210, Bgra16ToR210Generic, Bgra16ToR210Sse2, kBgra16, kR210},
      {ConvertBgra16ToR210, Bgra16ToR210Generic, Bgra16ToR210Sse2, kBgra16, kR210},
      {ConvertR210ToBgra, R210ToBgraGeneric, R210ToBgraSse2, kR210, kBgra},
      {ConvertBgraFloatToR210, BgraFloatToR210Generic, BgraFloatToR210Sse2, kFloat, kR210},
      {ConvertB64aToBgra, B64aToBgraGeneric, B64aToBgraSse2, kBgra16, kBgra},
      {ConvertRgb24ToBgra, Rgb24ToBgraGeneric, Rgb24ToBgraSse2, kRgb24, kBgra},
      {ConvertUyvyToYuy2, UyvyToYuy2Generic, UyvyToYuy2Sse2, kUyvy, kUyvy},
      {ConvertV210ToUyvy, V210ToUyvyGeneric, V210ToUyvySse2, kV210, kUyvy},
      {ConvertR210ToBgra16, R210ToBgra16Generic, R210ToBgra16Sse2, kR210, kBgra16},
      {PremultiplyBgra, PremultiplyGeneric, PremultiplySse2, kBgra, kBgra},
  };
  const uint32_t w = 64, h = 2;
  for (const E& e : entries) {
    const std::vector<uint8_t> src = MakeSource(e.in, w, h);
    // At 64 pixels every output extent here is a multiple of 16 (UYVY 128, v210 176, BGRA 256,
    // BGRA16 512). The pitch is therefore aligned, and only the 4-byte offset breaks alignment.
    const uint32_t rb = RowExtent(e.out, w);
    for (int flag : {0, 4})
      for (size_t off : {size_t(0), size_t(4)}) {
        FlagScope f(flag);
        Buffer got(rb * h, off), want(rb * h, off);
        e.entry(src.data(), got.data, w, SrcRowBytes(e.in, w), rb, h);
        // The expected kernel is the SSE2 form only when the flag is 4 and the destination offset
        // is 0, and the generic form in the other three cases.
        RunKernel(flag == 4 && off == 0 ? e.sse2 : e.generic, src.data(), want.data, w,
            SrcRowBytes(e.in, w), rb, h);
        EXPECT_EQ(0, memcmp(got.data, want.data, rb * h)) << "flag " << flag << " offset " << off;
      }
  }
}

}  // namespace
