// Today's kernels, kept in the tests as the reference of the rewritten ones.
#pragma once
#include "PixelKernels.h"

namespace pixelref {

void BgraToUyvySse2(PixelOpDesc* d);
void VuyaToV210Sse2(const void* src, void* dst, uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes,
                    int32_t height);
void UyvyToBgraSse2(PixelOpDesc* d);
void V210ToBgraSse2(PixelOpDesc* d);
void V210ToUyvySse2(PixelOpDesc* d);
void Bgra8ToR210Sse2(PixelOpDesc* d);
void R210ToBgraSse2(PixelOpDesc* d);
void Bgra16ToR210Sse2(PixelOpDesc* d);
void R210ToBgra16Sse2(PixelOpDesc* d);
void BgraFloatToR210Sse2(PixelOpDesc* d);
void StretchSse2(PixelOpDesc* d);

}  // namespace pixelref

// Y, Cb, Cr of count BGRA pixels (a multiple of 4) before the chroma filter,
// from the SSE2 BGRA to v210 kernel's arithmetic.
void BgraToV210Sse2Pixels(const uint8_t* bgra, uint32_t count, uint32_t width, int32_t* out);
