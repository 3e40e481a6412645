// The two kernels of every entry, for the entries and for tests that run one
// form directly. Each takes the entry's descriptor; the VUYA kernels take the
// entry's six arguments.
#pragma once
#include "PixelLib.h"

// A descriptor of an entry that takes no FourCC.
PixelOpDesc PlainPixelOpDesc(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                             int32_t dstRowBytes, int32_t height);

// A plain conversion entry: the SSE2 kernel when the destination allows it,
// the generic one otherwise; or the generic kernel alone.
#define VYR_ENTRY(entry, kernel)                                                        \
  void entry(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,          \
             int32_t dstRowBytes, int32_t height) {                                     \
    PixelOpDesc d = PlainPixelOpDesc(src, dst, width, srcRowBytes, dstRowBytes, height); \
    if (PixelSse2Usable(dst, dstRowBytes))                                              \
      kernel##Sse2(&d);                                                                 \
    else                                                                                \
      kernel##Generic(&d);                                                              \
  }
#define VYR_GENERIC_ENTRY(entry, kernel)                                                \
  void entry(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,          \
             int32_t dstRowBytes, int32_t height) {                                     \
    PixelOpDesc d = PlainPixelOpDesc(src, dst, width, srcRowBytes, dstRowBytes, height); \
    kernel##Generic(&d);                                                                \
  }

#define VYR_PIXEL_KERNELS(name)          \
  void name##Generic(PixelOpDesc* desc); \
  void name##Sse2(PixelOpDesc* desc);

// RGB to YCbCr.
VYR_PIXEL_KERNELS(BgraToUyvy)
VYR_PIXEL_KERNELS(BgraToV210)
// Y, Cb, Cr of one BGRA pixel before the chroma filter, in the generic
// kernel's double arithmetic (the SSE2 kernel's tails and exact ties).
void BgraToV210Exact(const uint8_t* px, uint32_t width, int32_t out[3]);
void Rgb24ToUyvyGeneric(PixelOpDesc* desc);
void Rgb24ToV210Generic(PixelOpDesc* desc);
void Bgra16ToV210Generic(PixelOpDesc* desc);
void BgraFloatToV210Generic(PixelOpDesc* desc);
void VuyaToV210Generic(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                       int32_t dstRowBytes, int32_t height);
void VuyaToV210Sse2(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                    int32_t dstRowBytes, int32_t height);

// YCbCr to RGB.
VYR_PIXEL_KERNELS(UyvyToBgra)
VYR_PIXEL_KERNELS(V210ToBgra)

// Ten-bit, 16-bit and packing conversions.
VYR_PIXEL_KERNELS(HdycToUyvy)
VYR_PIXEL_KERNELS(UyvyToHdyc)
VYR_PIXEL_KERNELS(V210ToUyvy)
VYR_PIXEL_KERNELS(Bgra8ToR210)
void Rgb24ToR210Generic(PixelOpDesc* desc);
VYR_PIXEL_KERNELS(R210ToBgra)
void R210ToRgb24Generic(PixelOpDesc* desc);
VYR_PIXEL_KERNELS(BgraToRgb24)
VYR_PIXEL_KERNELS(Rgb24ToBgra)
VYR_PIXEL_KERNELS(ArgbToBgra)
VYR_PIXEL_KERNELS(BgraToArgb)
VYR_PIXEL_KERNELS(Yuy2ToUyvy)
VYR_PIXEL_KERNELS(Bgra16ToR210)
VYR_PIXEL_KERNELS(R210ToBgra16)
void NoneGeneric(PixelOpDesc* desc);
VYR_PIXEL_KERNELS(UyvyToYuy2)
VYR_PIXEL_KERNELS(BgraFloatToR210)
VYR_PIXEL_KERNELS(BgraToBgra16)
VYR_PIXEL_KERNELS(B64aToBgra)
void B64aToUyvyGeneric(PixelOpDesc* desc);
VYR_PIXEL_KERNELS(Premultiply)

// 1440-to-1920 stretch; each kernel dispatches on the descriptor's fourcc.
VYR_PIXEL_KERNELS(Stretch)
