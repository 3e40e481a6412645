// Speed of every kernel at 1920x1080 next to a plain memcpy of the larger of
// its frames, best of many runs on one thread. Not a test: prints a table.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FxKernels.h"
#include "PixelKernels.h"

namespace {

const uint32_t kW = 1920, kH = 1080;

struct Case {
  const char* name;
  PixelKernel generic, sse2;
  uint32_t inBytesPerPixel16;  // bytes per 16 pixels, so v210 fits
  uint32_t outBytesPerPixel16;
  const char* kind;            // "repack" or "matrix"
};

uint32_t RowBytes(uint32_t per16) { return (kW / 16 * per16 + 127) & ~127u; }

void VuyaGeneric(PixelOpDesc* d) {
  VuyaToV210Generic(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
void VuyaSse2(PixelOpDesc* d) {
  VuyaToV210Sse2(d->src, d->dst, d->width, d->srcRowBytes, d->dstRowBytes, d->height);
}
void StretchBgraGeneric(PixelOpDesc* d) { d->width = 1440; d->fourcc = 0; StretchGeneric(d); }
void StretchBgraSse2(PixelOpDesc* d) { d->width = 1440; d->fourcc = 0; StretchSse2(d); }

const Case kCases[] = {
    {"BgraToUyvy", BgraToUyvyGeneric, BgraToUyvySse2, 64, 32, "matrix"},
    {"VuyaToV210", VuyaGeneric, VuyaSse2, 128, 43, "matrix"},
    {"UyvyToBgra", UyvyToBgraGeneric, UyvyToBgraSse2, 32, 64, "matrix"},
    {"V210ToBgra", V210ToBgraGeneric, V210ToBgraSse2, 43, 64, "matrix"},
    {"HdycToUyvy", HdycToUyvyGeneric, HdycToUyvySse2, 32, 32, "matrix"},
    {"UyvyToHdyc", UyvyToHdycGeneric, UyvyToHdycSse2, 32, 32, "matrix"},
    {"V210ToUyvy", V210ToUyvyGeneric, V210ToUyvySse2, 43, 32, "repack"},
    {"Bgra8ToR210", Bgra8ToR210Generic, Bgra8ToR210Sse2, 64, 64, "repack"},
    {"R210ToBgra", R210ToBgraGeneric, R210ToBgraSse2, 64, 64, "repack"},
    {"BgraToRgb24", BgraToRgb24Generic, BgraToRgb24Sse2, 64, 48, "repack"},
    {"Rgb24ToBgra", Rgb24ToBgraGeneric, Rgb24ToBgraSse2, 48, 64, "repack"},
    {"ArgbToBgra", ArgbToBgraGeneric, ArgbToBgraSse2, 64, 64, "repack"},
    {"BgraToArgb", BgraToArgbGeneric, BgraToArgbSse2, 64, 64, "repack"},
    {"Yuy2ToUyvy", Yuy2ToUyvyGeneric, Yuy2ToUyvySse2, 32, 32, "repack"},
    {"UyvyToYuy2", UyvyToYuy2Generic, UyvyToYuy2Sse2, 32, 32, "repack"},
    {"Bgra16ToR210", Bgra16ToR210Generic, Bgra16ToR210Sse2, 128, 64, "repack"},
    {"R210ToBgra16", R210ToBgra16Generic, R210ToBgra16Sse2, 64, 128, "repack"},
    {"BgraFloatToR210", BgraFloatToR210Generic, BgraFloatToR210Sse2, 256, 64, "repack"},
    {"BgraToBgra16", BgraToBgra16Generic, BgraToBgra16Sse2, 64, 128, "repack"},
    {"B64aToBgra", B64aToBgraGeneric, B64aToBgraSse2, 128, 64, "repack"},
    {"PremultiplyBgra", PremultiplyGeneric, PremultiplySse2, 64, 64, "repack"},
    {"Stretch1440To1920", StretchBgraGeneric, StretchBgraSse2, 48, 64, "matrix"},
};

// Transitions and effects, in every layout they take.
struct FxCase {
  const char* name;
  PixelKernel generic, sse2;
  uint32_t fourcc;
  uint32_t bytesPer16;
  bool transition;
  float progress, param1, param2;
  int32_t mode;
};

const uint32_t kUyvy = 0x59565955u, kV210 = 0x30313276u;

const FxCase kFxCases[] = {
    {"CrossDissolve BGRA", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, 0, 64, true, 0.5f, 0, 0, 0},
    {"CrossDissolve UYVY", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, kUyvy, 32, true, 0.5f, 0, 0, 0},
    {"CrossDissolve v210", vyrfx::CrossDissolveGeneric, vyrfx::CrossDissolveSse2, kV210, 43, true, 0.5f, 0, 0, 0},
    {"DipToBlack BGRA", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, 0, 64, true, 0.25f, 0.5f, 0.5f, 0},
    {"DipToBlack UYVY", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, kUyvy, 32, true, 0.25f, 0.5f, 0.5f, 0},
    {"DipToBlack v210", vyrfx::DipToBlackGeneric, vyrfx::DipToBlackSse2, kV210, 43, true, 0.25f, 0.5f, 0.5f, 0},
    {"AdditiveDissolve BGRA", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, 0, 64, true, 0.5f, 0.5f, 1, 0},
    {"AdditiveDissolve UYVY", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, kUyvy, 32, true, 0.5f, 0.5f, 1, 0},
    {"AdditiveDissolve v210", vyrfx::AdditiveDissolveGeneric, vyrfx::AdditiveDissolveSse2, kV210, 43, true, 0.5f, 0.5f, 1, 0},
    {"DipToColor BGRA", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, 0, 64, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"DipToColor UYVY", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, kUyvy, 32, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"DipToColor v210", vyrfx::DipToColorGeneric, vyrfx::DipToColorSse2, kV210, 43, true, 0.25f, 0.5f, 0.5f, 0x00FF8040},
    {"Invert BGRA", vyrfx::InvertGeneric, vyrfx::InvertSse2, 0, 64, false, 0, 0, 0, 0},
    {"Invert UYVY", vyrfx::InvertGeneric, vyrfx::InvertSse2, kUyvy, 32, false, 0, 0, 0, 0},
    {"Invert v210", vyrfx::InvertGeneric, vyrfx::InvertSse2, kV210, 43, false, 0, 0, 0, 0},
    {"BlackAndWhite BGRA", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, 0, 64, false, 0, 0, 0, 0},
    {"BlackAndWhite UYVY", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, kUyvy, 32, false, 0, 0, 0, 0},
    {"BlackAndWhite v210", vyrfx::BlackAndWhiteGeneric, vyrfx::BlackAndWhiteSse2, kV210, 43, false, 0, 0, 0, 0},
    {"Sepia BGRA", vyrfx::SepiaGeneric, vyrfx::SepiaSse2, 0, 64, false, 0, 0, 0, 0},
    {"Posterize BGRA", vyrfx::PosterizeGeneric, vyrfx::PosterizeSse2, 0, 64, false, 0, 0, 0, 2},
    {"PosterizeUyvy BGRA", vyrfx::PosterizeUyvyGeneric, vyrfx::PosterizeUyvySse2, 0, 64, false, 0, 0, 0, 2},
    {"PosterizeUyvy UYVY", vyrfx::PosterizeUyvyGeneric, vyrfx::PosterizeUyvySse2, kUyvy, 32, false, 0, 0, 0, 2},
};

double Now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return double(t.QuadPart) * 1000.0 / double(f.QuadPart);
}

uint8_t* Aligned(std::vector<uint8_t>& v, size_t n) {
  v.assign(n + 64, 0);
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(v.data()) + 63) & ~uintptr_t(63));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 20;
  InitPixelLibrary();
  SetThreadAffinityMask(GetCurrentThread(), 1);
  std::printf("%-18s %-7s %10s %10s %8s   %10s %8s\n", "entry", "kind", "memcpy ms", "SSE2 ms",
              "ratio", "generic ms", "ratio");
  for (const Case& c : kCases) {
    const uint32_t inRow = RowBytes(c.inBytesPerPixel16), outRow = RowBytes(c.outBytesPerPixel16);
    std::vector<uint8_t> inStore, outStore, copyStore;
    uint8_t* in = Aligned(inStore, size_t(inRow) * kH);
    uint8_t* out = Aligned(outStore, size_t(outRow) * kH);
    for (size_t i = 0; i < size_t(inRow) * kH; ++i) in[i] = uint8_t(i * 2654435761u >> 24);
    // 10-bit sources hold legal values: a v210 or r210 frame of mid grey.
    if (c.generic == V210ToBgraGeneric || c.generic == V210ToUyvyGeneric)
      for (size_t i = 0; i + 4 <= size_t(inRow) * kH; i += 4) { uint32_t w = 0x20080200u; memcpy(in + i, &w, 4); }
    const size_t copyBytes = std::max(size_t(inRow), size_t(outRow)) * kH;
    uint8_t* copy = Aligned(copyStore, copyBytes);
    std::vector<uint8_t> copySrcStore;
    uint8_t* copySrc = Aligned(copySrcStore, copyBytes);
    double best[3] = {1e9, 1e9, 1e9};
    for (int r = 0; r < runs; ++r) {
      double t = Now();
      memcpy(copy, copySrc, copyBytes);
      best[0] = std::min(best[0], Now() - t);
      for (int k = 0; k < 2; ++k) {
        PixelOpDesc d;
        // The re-matrixing walks its destination upwards from the last row.
        const bool up = c.generic == HdycToUyvyGeneric || c.generic == UyvyToHdycGeneric;
        InitPixelOpDesc(&d, in, up ? out + size_t(outRow) * (kH - 1) : out, kPixelNoFourcc, kW, inRow,
                        outRow, up ? int32_t(kH) : -int32_t(kH));
        t = Now();
        (k ? c.generic : c.sse2)(&d);
        best[1 + k] = std::min(best[1 + k], Now() - t);
      }
    }
    std::printf("%-18s %-7s %10.3f %10.3f %8.2f   %10.3f %8.2f\n", c.name, c.kind, best[0], best[1],
                best[1] / best[0], best[2], best[2] / best[0]);
  }

  // Transitions and effects next to a memcpy of their output frame.
  std::printf("\n%-24s %10s %10s %8s   %10s %8s\n", "transition or effect", "memcpy ms", "SSE2 ms", "ratio",
              "generic ms", "ratio");
  for (const FxCase& c : kFxCases) {
    const uint32_t row = RowBytes(c.bytesPer16);
    const size_t bytes = size_t(row) * kH;
    std::vector<uint8_t> aStore, bStore, outStore, copyStore;
    uint8_t* a = Aligned(aStore, bytes);
    uint8_t* b = Aligned(bStore, bytes);
    uint8_t* out = Aligned(outStore, bytes);
    uint8_t* copy = Aligned(copyStore, bytes);
    for (size_t i = 0; i < bytes; i += 4) {
      // Legal 10-bit words for v210; any bytes elsewhere.
      uint32_t w = c.fourcc == kV210 ? 0x20080200u + uint32_t(i % 64) : uint32_t(i * 2654435761u);
      memcpy(a + i, &w, 4);
      w ^= 0x00100401u;
      memcpy(b + i, &w, 4);
    }
    double best[3] = {1e9, 1e9, 1e9};
    for (int r = 0; r < runs; ++r) {
      double t = Now();
      memcpy(copy, out, bytes);
      best[0] = std::min(best[0], Now() - t);
      for (int k = 0; k < 2; ++k) {
        PixelOpDesc d;
        if (c.transition)
          InitTransitionDesc(&d, a, b, out, c.fourcc, kW, row, row, row, int32_t(kH), c.progress, c.param1,
                             c.param2, c.mode);
        else {
          InitPixelOpDesc(&d, a, out, c.fourcc, kW, row, row, int32_t(kH));
          d.mode = c.mode;
        }
        t = Now();
        (k ? c.generic : c.sse2)(&d);
        best[1 + k] = std::min(best[1 + k], Now() - t);
      }
    }
    std::printf("%-24s %10.3f %10.3f %8.2f   %10.3f %8.2f\n", c.name, best[0], best[1], best[1] / best[0],
                best[2], best[2] / best[0]);
  }
  return 0;
}
