// Real-time effects and transitions of the pixel library.
#pragma once
#include <cstdint>

#include "FxBase.h"

// Stores min(max(*value, lo), hi) back; a value that is not a number
// becomes lo. A null address is ignored.
void ClampFloat(float* value, float lo, float hi);

// Effects: (source, destination, FourCC, width, source row bytes,
// destination row bytes, height). Rows are kept in order.
void InvertEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                  int32_t dstRowBytes, int32_t height);
void BlackAndWhiteEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                         int32_t srcRowBytes, int32_t dstRowBytes, int32_t height);
void SepiaEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                 int32_t dstRowBytes, int32_t height);
void PosterizeEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                     int32_t srcRowBytes, int32_t dstRowBytes, int32_t height);
void PosterizeUyvyEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                         int32_t srcRowBytes, int32_t dstRowBytes, int32_t height);

// Transitions: a negative height writes the destination bottom row first.
void CrossDissolve(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                   int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                   float progress, float param1, float param2, int32_t mode);
void DipToBlack(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                float progress, float param1, float param2, int32_t mode);
void AdditiveDissolveUyvy(const void* srcA, const void* srcB, void* dst, uint32_t fourcc,
                          uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                          int32_t dstRowBytes, int32_t height, float progress, float param1,
                          float param2, int32_t mode);
void AdditiveDissolve(const void* srcA, const void* srcB, void* dst, uint32_t fourcc,
                      uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                      int32_t dstRowBytes, int32_t height, float progress, float param1,
                      float param2, int32_t mode);
void DipToColor(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                float progress, float param1, float param2, int32_t mode);
