// Ten-bit, 16-bit and packing conversions: entries and generic kernels.
#include "PixelKernels.h"
#include "PixelRows.h"
#include "PlainFpu.h"

namespace {

// Eight-bit level to 10-bit studio range through a 64-bit product. 0 gives 64 and 255 gives 940,
// since 255 x 3688669297 >> 30 is 876.
inline uint32_t From8(uint32_t c) {
  return 64 + static_cast<uint32_t>((static_cast<uint64_t>(c) * 3688669297u) >> 30);
}
// Sixteen-bit level to 10-bit studio range, rounded: 0 gives 64 (64.5 truncated) and 65535 gives
// 940. The largest sum, 3944752383, still fits in 32 bits.
inline uint32_t From16(uint32_t c) { return (c * 56065u + 270532608u) >> 22; }
inline uint8_t To8(int32_t v) {
  const int32_t c = ((v < 64 ? 64 : v) - 64) * 19077 + 32768;
  return static_cast<uint8_t>((c >> 16) > 255 ? 255 : c >> 16);
}
// The ends are clamped first, so 939 gives 65460 and 940 already gives 65535.
inline uint16_t To16(int32_t v) {
  if (v <= 64) return 0;
  if (v >= 940) return 65535;
  return static_cast<uint16_t>(((v - 64) * 19152 + 128) >> 8);
}
// Clamped to the legal range; not-a-number gives black. Run under a
// truncating control word: c * 876 is exact (24 bits times 10), and so is
// the sum wherever the result is not clamped; where |c * 876| < 2^-13 the
// sum rounds, but to 64.5 or beside it, 64 either way.
inline uint32_t FromFloat(float c) {
  const double v = static_cast<double>(c) * 876.0 + 64.5;
  if (!(v >= 64.0)) return 64;
  if (v >= 940.0) return 940;
  // This truncates only because BgraFloatToR210Generic loads a toward-zero control word first. For
  // example 1.0 gives 940.5 and is clamped to 940, while 0.5 gives 502.5 and truncates to 502.
  return static_cast<uint32_t>(TruncIntRz(v));
}

}  // namespace

void HdycToUyvyGeneric(PixelOpDesc* d) {
  const uint32_t w = d->width;
  // RematrixRows writes nothing for a height of 0 or less or a width below 8, and steps the
  // destination backwards from dst.
  RematrixRows(d, [w](const uint8_t* s, uint8_t* o) { RematrixRow(s, o, w, kHdycToUyvy); });
}
void UyvyToHdycGeneric(PixelOpDesc* d) {
  const uint32_t w = d->width;
  RematrixRows(d, [w](const uint8_t* s, uint8_t* o) { RematrixRow(s, o, w, kUyvyToHdyc); });
}

void V210ToUyvyGeneric(PixelOpDesc* d) {
  // Rows go in order whatever the sign of the height.
  RowWalk w = MakeRowWalk(d, kInOrder);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep)
    V210ToUyvyRow(w.src, w.dst, d->width);
}

void Bgra8ToR210Generic(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 4, 4, [](const uint8_t* s, uint8_t* o) {
    // Source bytes at offsets 0 to 2 are B, G, R and alpha is dropped. A positive height reads the
    // source from its last row upwards.
    Store32(o, PackR210(From8(s[2]), From8(s[1]), From8(s[0])));
  });
}
void Rgb24ToR210Generic(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 3, 4, [](const uint8_t* s, uint8_t* o) {
    Store32(o, PackR210(From8(s[2]), From8(s[1]), From8(s[0])));
  });
}
void R210ToBgraGeneric(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 4, 4, [](const uint8_t* s, uint8_t* o) {
    int32_t r, g, b;
    UnpackR210(Load32(s), &r, &g, &b);
    o[0] = To8(b);
    o[1] = To8(g);
    o[2] = To8(r);
    // r210 carries no alpha, so the output is always opaque.
    o[3] = 255;
  });
}
void R210ToRgb24Generic(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 4, 3, [](const uint8_t* s, uint8_t* o) {
    int32_t r, g, b;
    UnpackR210(Load32(s), &r, &g, &b);
    o[0] = To8(b);
    o[1] = To8(g);
    o[2] = To8(r);
  });
}
void BgraToRgb24Generic(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 4, 3, [](const uint8_t* s, uint8_t* o) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
  });
}
void Rgb24ToBgraGeneric(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 3, 4, [](const uint8_t* s, uint8_t* o) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[2];
    o[3] = 255;
  });
}
void ArgbToBgraGeneric(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 4, 4, [](const uint8_t* s, uint8_t* o) { Store32(o, __builtin_bswap32(Load32(s))); });
}
// Reversing a pixel's four bytes is its own inverse, so both directions run the same kernel.
void BgraToArgbGeneric(PixelOpDesc* d) { ArgbToBgraGeneric(d); }

void Yuy2ToUyvyGeneric(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kInOrder);
  // SwapBytePairs counts 16-bit words, one per pixel, covering the 2 x width bytes of a row. This
  // direction keeps row order, while UyvyToYuy2 flips on a positive height.
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep)
    SwapBytePairs(w.src, w.dst, d->width);
}
void UyvyToYuy2Generic(PixelOpDesc* d) {
  RowWalk w = MakeRowWalk(d, kFlipPositive);
  for (int32_t row = 0; row < w.rows; ++row, w.src += w.srcStep, w.dst += w.dstStep)
    SwapBytePairs(w.src, w.dst, d->width);
}

void Bgra16ToR210Generic(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 8, 4, [](const uint8_t* s, uint8_t* o) {
    // The words at offsets 4, 2 and 0 are R, G, B, and the fourth word is ignored.
    Store32(o, PackR210(From16(Load16(s + 4)), From16(Load16(s + 2)), From16(Load16(s))));
  });
}
void R210ToBgra16Generic(PixelOpDesc* d) {
  EachPixel(d, kFlipPositive, 4, 8, [](const uint8_t* s, uint8_t* o) {
    int32_t r, g, b;
    UnpackR210(Load32(s), &r, &g, &b);
    Store16(o, To16(b));
    Store16(o + 2, To16(g));
    Store16(o + 4, To16(r));
    Store16(o + 6, 65535);
  });
}
// Does nothing, so ConvertNone leaves the destination untouched.
void NoneGeneric(PixelOpDesc*) {}

void BgraFloatToR210Generic(PixelOpDesc* d) {
  // Held for the whole call and restored on return, because FromFloat converts with a single
  // truncating store.
  FpuScope fpu(kFpuDouble, kFpuTowardZero);
  EachPixel(d, kFlipPositive, 16, 4, [](const uint8_t* s, uint8_t* o) {
    Store32(o, PackR210(FromFloat(LoadF(s + 8)), FromFloat(LoadF(s + 4)), FromFloat(LoadF(s))));
  });
}
void BgraToBgra16Generic(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 4, 8, [](const uint8_t* s, uint8_t* o) {
    // Multiplying by 257 copies each byte into both halves of the word: 255 gives 65535, alpha
    // included.
    for (int c = 0; c < 4; ++c) Store16(o + 2 * c, static_cast<uint16_t>(s[c] * 257));
  });
}
void B64aToBgraGeneric(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 8, 4, [](const uint8_t* s, uint8_t* o) {
    // Rounded to nearest, so 65535 gives 255 and 32768 gives 128. The fourth word is ignored and
    // alpha is set opaque.
    for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>((Load16(s + 2 * c) * 255u + 32768u) >> 16);
    o[3] = 255;
  });
}
void PremultiplyGeneric(PixelOpDesc* d) {
  EachPixel(d, kInOrder, 4, 4, [](const uint8_t* s, uint8_t* o) {
    const uint32_t a = s[3];
    // Scales each colour by alpha/255 with rounding: alpha 255 keeps the byte, and 255 at alpha
    // 128 gives 128. Output alpha is then set to 255.
    for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>((s[c] * 257u * a + 32768u) >> 16);
    o[3] = 255;
  });
}

// ConvertBgraToR210 runs the 16-bit BGRA kernels. The three VYR_GENERIC_ENTRY lines never use
// SSE2.
VYR_ENTRY(ConvertHdycToUyvy, HdycToUyvy)
VYR_ENTRY(ConvertUyvyToHdyc, UyvyToHdyc)
VYR_ENTRY(ConvertV210ToUyvy, V210ToUyvy)
VYR_ENTRY(ConvertBgra8ToR210, Bgra8ToR210)
VYR_GENERIC_ENTRY(ConvertRgb24ToR210, Rgb24ToR210)
VYR_ENTRY(ConvertR210ToBgra, R210ToBgra)
VYR_GENERIC_ENTRY(ConvertR210ToRgb24, R210ToRgb24)
VYR_ENTRY(ConvertBgraToRgb24, BgraToRgb24)
VYR_ENTRY(ConvertRgb24ToBgra, Rgb24ToBgra)
VYR_ENTRY(ConvertArgbToBgra, ArgbToBgra)
VYR_ENTRY(ConvertBgraToArgb, BgraToArgb)
VYR_ENTRY(ConvertYuy2ToUyvy, Yuy2ToUyvy)
VYR_ENTRY(ConvertBgra16ToR210, Bgra16ToR210)
VYR_ENTRY(ConvertR210ToBgra16, R210ToBgra16)
VYR_GENERIC_ENTRY(ConvertNone, None)
VYR_ENTRY(ConvertUyvyToYuy2, UyvyToYuy2)
VYR_ENTRY(ConvertBgraFloatToR210, BgraFloatToR210)
VYR_ENTRY(ConvertBgraToR210, Bgra16ToR210)
VYR_ENTRY(ConvertBgraToBgra16, BgraToBgra16)
VYR_ENTRY(ConvertB64aToBgra, B64aToBgra)
VYR_ENTRY(PremultiplyBgra, Premultiply)
