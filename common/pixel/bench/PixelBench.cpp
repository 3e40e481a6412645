// Speed of every kernel at 1920x1080 and 720x486 next to a plain memcpy of
// the larger of its frames measured in the same run, best of many runs on one
// thread. Not a test: prints a table. The conversions also stand next to a
// copy of the same bytes with streaming stores, the floor of kernels that
// write past the cache.
//   pixel_bench [runs] [filter]   (runs defaults to 40; filter keeps entries
//                                  whose name contains it)
#include <emmintrin.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FxKernels.h"
#include "PixelKernels.h"

namespace {

// Source and destination layouts, for sizing frames and filling legal values.
enum Fmt { kBgra, kRgb24, kBgra16, kFloat, kVuya, kUyvy, kV210, kR210 };

// Each row is padded to a multiple of 128 bytes: UYVY at 720 is 1440 bytes, padded to 1536; v210
// packs 48 pixels in 128 bytes, so 1920 gives 40 x 128 = 5120.
uint32_t RowBytes(Fmt f, uint32_t w) {
  uint32_t n = 0;
  switch (f) {
    case kBgra: case kR210: n = 4 * w; break;
    case kRgb24: n = 3 * w; break;
    case kBgra16: case kVuya: n = 8 * w; break;
    case kFloat: n = 16 * w; break;
    case kUyvy: n = 2 * w; break;
    case kV210: n = (w + 47) / 48 * 128; break;
  }
  return (n + 127) & ~127u;
}

// Adapters from the desc to the separate arguments of the two VuyaToV210 functions.
void VuyaGeneric(PixelOpDesc* d) {
  VuyaToV210Generic(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
void VuyaSse2(PixelOpDesc* d) {
  VuyaToV210Sse2(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
// The stretch reads 3/4 of the destination width.
void StretchBgraGeneric(PixelOpDesc* d) { d->width = d->width * 3 / 4; d->fourcc = 0; StretchGeneric(d); }
// Each call narrows the width it receives, 1920 to 1440, and sets the fourcc StretchKind reads: 0
// for BGRA, the UYVY code for 4:2:2. The desc is rebuilt before every call, so the narrowing never
// compounds.
void StretchBgraSse2(PixelOpDesc* d) { d->width = d->width * 3 / 4; d->fourcc = 0; StretchSse2(d); }
void StretchUyvyGeneric(PixelOpDesc* d) { d->width = d->width * 3 / 4; d->fourcc = 0x59565955u; StretchGeneric(d); }
void StretchUyvySse2(PixelOpDesc* d) { d->width = d->width * 3 / 4; d->fourcc = 0x59565955u; StretchSse2(d); }

// One entry: a name for the filter and the table, both kernels, and the source and destination
// layouts that size and fill its frames.
struct Case {
  const char* name;
  PixelKernel generic, sse2;  // sse2 null: the entry has only its generic kernel
  Fmt in, out;
  bool upwards;               // destination walked from its last row upwards
};

const Case kCases[] = {
    {"BgraToUyvy", BgraToUyvyGeneric, BgraToUyvySse2, kBgra, kUyvy, false},
    {"BgraToV210", BgraToV210Generic, BgraToV210Sse2, kBgra, kV210, false},
    {"Rgb24ToUyvy", Rgb24ToUyvyGeneric, nullptr, kRgb24, kUyvy, false},
    {"Rgb24ToV210", Rgb24ToV210Generic, nullptr, kRgb24, kV210, false},
    {"Bgra16ToV210", Bgra16ToV210Generic, nullptr, kBgra16, kV210, false},
    {"BgraFloatToV210", BgraFloatToV210Generic, nullptr, kFloat, kV210, false},
    {"VuyaToV210", VuyaGeneric, VuyaSse2, kVuya, kV210, false},
    {"UyvyToBgra", UyvyToBgraGeneric, UyvyToBgraSse2, kUyvy, kBgra, false},
    {"V210ToBgra", V210ToBgraGeneric, V210ToBgraSse2, kV210, kBgra, false},
    {"HdycToUyvy", HdycToUyvyGeneric, HdycToUyvySse2, kUyvy, kUyvy, true},
    {"UyvyToHdyc", UyvyToHdycGeneric, UyvyToHdycSse2, kUyvy, kUyvy, true},
    {"V210ToUyvy", V210ToUyvyGeneric, V210ToUyvySse2, kV210, kUyvy, false},
    {"Bgra8ToR210", Bgra8ToR210Generic, Bgra8ToR210Sse2, kBgra, kR210, false},
    {"Rgb24ToR210", Rgb24ToR210Generic, nullptr, kRgb24, kR210, false},
    {"R210ToBgra", R210ToBgraGeneric, R210ToBgraSse2, kR210, kBgra, false},
    {"R210ToRgb24", R210ToRgb24Generic, nullptr, kR210, kRgb24, false},
    {"BgraToRgb24", BgraToRgb24Generic, BgraToRgb24Sse2, kBgra, kRgb24, false},
    {"Rgb24ToBgra", Rgb24ToBgraGeneric, Rgb24ToBgraSse2, kRgb24, kBgra, false},
    {"ArgbToBgra", ArgbToBgraGeneric, ArgbToBgraSse2, kBgra, kBgra, false},
    {"BgraToArgb", BgraToArgbGeneric, BgraToArgbSse2, kBgra, kBgra, false},
    {"Yuy2ToUyvy", Yuy2ToUyvyGeneric, Yuy2ToUyvySse2, kUyvy, kUyvy, false},
    {"UyvyToYuy2", UyvyToYuy2Generic, UyvyToYuy2Sse2, kUyvy, kUyvy, false},
    {"Bgra16ToR210", Bgra16ToR210Generic, Bgra16ToR210Sse2, kBgra16, kR210, false},
    {"R210ToBgra16", R210ToBgra16Generic, R210ToBgra16Sse2, kR210, kBgra16, false},
    {"None", NoneGeneric, nullptr, kBgra, kBgra, false},
    {"BgraFloatToR210", BgraFloatToR210Generic, BgraFloatToR210Sse2, kFloat, kR210, false},
    {"BgraToBgra16", BgraToBgra16Generic, BgraToBgra16Sse2, kBgra, kBgra16, false},
    {"B64aToBgra", B64aToBgraGeneric, B64aToBgraSse2, kBgra16, kBgra, false},
    {"PremultiplyBgra", PremultiplyGeneric, PremultiplySse2, kBgra, kBgra, false},
    {"Stretch1440To1920", StretchBgraGeneric, StretchBgraSse2, kBgra, kBgra, false},
    {"Stretch1440To1920Uyvy", StretchUyvyGeneric, StretchUyvySse2, kUyvy, kUyvy, false},
};

// Transitions and effects, in every layout they take.
struct FxCase {
  // fourcc picks the layout the kernel sees (0 for BGRA) and fmt sizes and fills the frames;
  // transition entries take two sources plus progress, param1, param2 and mode, effects only mode.
  const char* name;
  PixelKernel generic, sse2;
  uint32_t fourcc;
  Fmt fmt;
  bool transition;
  float progress, param1, param2;
  int32_t mode;
};

// kUyvyCode equals the code the stretch entries pass for UYVY.
const uint32_t kUyvyCode = 0x59565955u, kV210Code = 0x30313276u;

const FxCase kFxCases[] = {
    {"CrossDissolve BGRA", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, 0, kBgra, true, 0.5f, 0, 0, 0},
    {"CrossDissolve UYVY", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, kUyvyCode, kUyvy, true, 0.5f, 0, 0, 0},
    {"CrossDissolve v210", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, kV210Code, kV210, true, 0.5f, 0, 0, 0},
    {"DipToBlack BGRA", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, 0, kBgra, true, 0.25f, 0.5f, 0.5f, 0},
    {"DipToBlack UYVY", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, kUyvyCode, kUyvy, true, 0.25f, 0.5f, 0.5f, 0},
    {"DipToBlack v210", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, kV210Code, kV210, true, 0.25f, 0.5f, 0.5f, 0},
    {"AdditiveDissolve BGRA", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, 0, kBgra, true, 0.5f, 0.5f, 1, 0},
    {"AdditiveDissolve UYVY", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, kUyvyCode, kUyvy, true, 0.5f, 0.5f, 1, 0},
    {"AdditiveDissolve v210", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, kV210Code, kV210, true, 0.5f, 0.5f, 1, 0},
    {"DipToColor BGRA", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, 0, kBgra, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"DipToColor UYVY", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, kUyvyCode, kUyvy, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"DipToColor v210", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, kV210Code, kV210, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"Invert BGRA", vyrfx::InvertGeneric, vyrfx::InvertSse2, 0, kBgra, false, 0, 0, 0, 0},
    {"Invert UYVY", vyrfx::InvertGeneric, vyrfx::InvertSse2, kUyvyCode, kUyvy, false, 0, 0, 0, 0},
    {"Invert v210", vyrfx::InvertGeneric, vyrfx::InvertSse2, kV210Code, kV210, false, 0, 0, 0, 0},
    {"BlackAndWhite BGRA", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, 0, kBgra, false, 0, 0, 0, 0},
    {"BlackAndWhite UYVY", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, kUyvyCode, kUyvy, false, 0, 0, 0, 0},
    {"BlackAndWhite v210", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, kV210Code, kV210, false, 0, 0, 0, 0},
    {"Sepia BGRA", vyrfx::SepiaGeneric, vyrfx::SepiaSse2, 0, kBgra, false, 0, 0, 0, 0},
    {"Posterize BGRA", vyrfx::PosterizeGeneric, vyrfx::PosterizeSse2, 0, kBgra, false, 0, 0, 0, 2},
    {"PosterizeUyvy BGRA", vyrfx::PosterizeUyvyGeneric, vyrfx::PosterizeUyvySse2, 0, kBgra, false, 0, 0, 0, 2},
    {"PosterizeUyvy UYVY", vyrfx::PosterizeUyvyGeneric, vyrfx::PosterizeUyvySse2, kUyvyCode, kUyvy, false, 0, 0, 0, 2},
};

// Milliseconds from the performance counter; the frequency is queried again on each call.
double Now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return double(t.QuadPart) * 1000.0 / double(f.QuadPart);
}

struct Frame {
  // 64 spare bytes let data round up to a 64-byte boundary and still hold n bytes, as StreamCopy's
  // aligned loads and stores need; the buffer starts zeroed. data points into store, so it is
  // valid only with this Frame's own store.
  explicit Frame(size_t n) : store(n + 64, 0) {
    data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(store.data()) + 63) & ~uintptr_t(63));
  }
  std::vector<uint8_t> store;
  uint8_t* data;
};

// Pseudo-random pictures in legal ranges: random bytes, 10-bit words with
// three 10-bit fields, floats within 0..1.
void Fill(Fmt f, uint8_t* p, size_t bytes) {
  // A fixed seed: every call yields the same sequence, so two frames filled in one layout are
  // equal. Floats are next() & 0xFFFF over 65535, 0 to 1; v210 and r210 words lose their top two
  // bits, leaving three 10-bit fields.
  uint32_t x = 0x12345678u;
  auto next = [&x] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  if (f == kFloat) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) { float v = float(next() & 0xFFFF) / 65535.0f; memcpy(p + i, &v, 4); }
  } else if (f == kV210 || f == kR210) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) { uint32_t w = next() & 0x3FFFFFFFu; memcpy(p + i, &w, 4); }
  } else {
    for (size_t i = 0; i + 4 <= bytes; i += 4) { uint32_t w = next(); memcpy(p + i, &w, 4); }
  }
}

// memcpy's bytes through 16-byte loads and streaming stores.
void StreamCopy(uint8_t* dst, const uint8_t* src, size_t bytes) {
  // Only whole 64-byte blocks are copied; the frames here are made of rows padded to 128 bytes, so
  // nothing is left over. Both pointers must be 16-byte aligned for the aligned load and the
  // streaming store.
  for (size_t i = 0; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), e);
  }
  _mm_sfence();
}

// A null filter keeps every entry; otherwise the name must contain the filter as a case-sensitive
// substring.
bool Wanted(const char* name, const char* filter) { return !filter || strstr(name, filter); }

// Best time of fn over runs, with a memcpy of copyBytes timed in each round.
struct Best {
  // Times start at 1e9 ms so the first measurement replaces them; sse2 stays there for entries
  // without an SSE2 kernel, which the table prints as dashes.
  double copy = 1e9, stream = 1e9, sse2 = 1e9, generic = 1e9;
};

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric run count parses as 0 and becomes 1.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
  const char* filter = argc > 2 ? argv[2] : nullptr;
  InitPixelLibrary();
  // One processor: the first the process may use, so that several benches
  // started on separate processors (taskset) stay apart.
  DWORD_PTR processMask = 0, systemMask = 0;
  // processMask & (~processMask + 1) keeps only the lowest set bit: mask 0b1100 gives 0b0100,
  // processor 2. If the query fails or the mask is 0, the thread keeps its affinity.
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask)
    SetThreadAffinityMask(GetCurrentThread(), processMask & (~processMask + 1));
  const uint32_t sizes[2][2] = {{1920, 1080}, {720, 486}};
  for (const auto& sz : sizes) {
    const uint32_t w = sz[0], h = sz[1];
    std::printf("%ux%u, best of %d\n", w, h, runs);
    std::printf("%-22s %10s %10s %7s   %10s %7s   %10s %7s\n", "entry", "memcpy ms", "SSE2 ms", "ratio", "generic ms",
                "ratio", "stream ms", "SSE2/st");
    for (const Case& c : kCases) {
      if (!Wanted(c.name, filter)) continue;
      // copyBytes is the larger frame: UyvyToBgra at 1920 has 3840-byte input rows and 7680-byte
      // output rows, so 7680 x 1080 bytes are copied.
      const uint32_t inRow = RowBytes(c.in, w), outRow = RowBytes(c.out, w);
      Frame in(size_t(inRow) * h), out(size_t(outRow) * h);
      Fill(c.in, in.data, size_t(inRow) * h);
      const size_t copyBytes = std::max(size_t(inRow), size_t(outRow)) * h;
      Frame copy(copyBytes), copySrc(copyBytes);
      Fill(kBgra, copySrc.data, copyBytes);
      Best b;
      // Each round times memcpy, the streaming copy and each kernel once, and only the smallest
      // time of each over all rounds is kept.
      for (int r = 0; r < runs; ++r) {
        double t = Now();
        memcpy(copy.data, copySrc.data, copyBytes);
        b.copy = std::min(b.copy, Now() - t);
        t = Now();
        StreamCopy(copy.data, copySrc.data, copyBytes);
        b.stream = std::min(b.stream, Now() - t);
        for (int k = 0; k < 2; ++k) {
          // k 0 runs the SSE2 kernel and k 1 the generic one; a null SSE2 kernel is skipped.
          PixelKernel kernel = k ? c.generic : c.sse2;
          if (!kernel) continue;
          PixelOpDesc d;
          // The desc is rebuilt before each call because the stretch adapters change its width and
          // fourcc. Upwards entries pass the destination's last row with height h, the rest its
          // first row with -h.
          InitPixelOpDesc(&d, in.data, c.upwards ? out.data + size_t(outRow) * (h - 1) : out.data, kPixelNoFourcc,
                          w, inRow, outRow, c.upwards ? int32_t(h) : -int32_t(h));
          t = Now();
          kernel(&d);
          (k ? b.generic : b.sse2) = std::min(k ? b.generic : b.sse2, Now() - t);
        }
      }
      // Without an SSE2 kernel, its time, both ratios that use it print as dashes.
      if (c.sse2)
        std::printf("%-22s %10.3f %10.3f %7.2f   %10.3f %7.2f   %10.3f %7.2f\n", c.name, b.copy, b.sse2,
                    b.sse2 / b.copy, b.generic, b.generic / b.copy, b.stream, b.sse2 / b.stream);
      else
        std::printf("%-22s %10.3f %10s %7s   %10.3f %7.2f   %10.3f %7s\n", c.name, b.copy, "-", "-", b.generic,
                    b.generic / b.copy, b.stream, "-");
    }

    // Transitions and effects next to a memcpy of their output frame.
    bool header = false;
    for (const FxCase& c : kFxCases) {
      if (!Wanted(c.name, filter)) continue;
      // The header prints once, and only if some effect passes the filter.
      if (!header) {
        std::printf("%-22s %10s %10s %7s   %10s %7s\n", "transition or effect", "memcpy ms", "SSE2 ms", "ratio",
                    "generic ms", "ratio");
        header = true;
      }
      const uint32_t row = RowBytes(c.fmt, w);
      const size_t bytes = size_t(row) * h;
      // The second source, output and copy share the first source's layout and size; each effect
      // is compared with a memcpy of one frame.
      Frame a(bytes), bsrc(bytes), out(bytes), copy(bytes);
      Fill(c.fmt, a.data, bytes);
      Fill(c.fmt, bsrc.data, bytes);
      // Fill restarts its sequence, so bsrc would equal a; flipping bit 6 of every byte makes the
      // transition's two sources differ.
      for (size_t i = 0; i < bytes; ++i) bsrc.data[i] ^= 0x40;
      Best b;
      for (int r = 0; r < runs; ++r) {
        double t = Now();
        memcpy(copy.data, a.data, bytes);
        b.copy = std::min(b.copy, Now() - t);
        for (int k = 0; k < 2; ++k) {
          PixelOpDesc d;
          // Transitions get both sources, equal row bytes, progress and the parameters; effects
          // read a alone and get mode assigned after InitPixelOpDesc, which takes no mode.
          if (c.transition)
            InitTransitionDesc(&d, a.data, bsrc.data, out.data, c.fourcc, w, row, row, row, int32_t(h), c.progress,
                               c.param1, c.param2, c.mode);
          else {
            InitPixelOpDesc(&d, a.data, out.data, c.fourcc, w, row, row, int32_t(h));
            d.mode = c.mode;
          }
          // Every FxCase has both kernels, so neither call is checked for null.
          t = Now();
          (k ? c.generic : c.sse2)(&d);
          (k ? b.generic : b.sse2) = std::min(k ? b.generic : b.sse2, Now() - t);
        }
      }
      std::printf("%-22s %10.3f %10.3f %7.2f   %10.3f %7.2f\n", c.name, b.copy, b.sse2, b.sse2 / b.copy, b.generic,
                  b.generic / b.copy);
    }
    std::printf("\n");
  }
  return 0;
}
