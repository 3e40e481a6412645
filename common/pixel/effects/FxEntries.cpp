// Entries of the effects and transitions: each builds its descriptor on its
// own stack and runs the SSE2 kernel when the flag is set and the
// destination and its row pitch are 16-byte aligned, else the generic one,
// so a misaligned frame is still produced.
#include <cstdint>

#include "FxKernels.h"
#include "PixelEffects.h"

void ClampFloat(float* value, float lo, float hi) {
  if (!value) return;
  float v = *value;
  if (v != v) {
    *value = lo;
    return;
  }
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  *value = v;
}

namespace {

// Every kernel takes only the descriptor, so the run helpers below can choose either kernel of a
// pair with one call.
typedef void (*Kernel)(PixelOpDesc*);

// The descriptor lives on this frame, so nothing is shared between calls. The kernel choice
// depends only on dst and dstRowBytes; src alignment plays no part in it.
void RunEffect(Kernel sse2, Kernel generic, const void* src, void* dst, uint32_t fourcc,
               uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  PixelOpDesc desc;
  InitPixelOpDesc(&desc, src, dst, fourcc, width, srcRowBytes, dstRowBytes, height);
  (PixelSse2Usable(dst, dstRowBytes) ? sse2 : generic)(&desc);
}

// Posterize carries its level count in the transition form.
void RunPosterize(Kernel sse2, Kernel generic, const void* src, void* dst, uint32_t fourcc,
                  uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  PixelOpDesc desc;
  // srcB is null with a row pitch of 0, progress and both params are 0, and the last argument, 2,
  // is the level count. With 2 levels the band is 128, so bytes 0 to 127 become 127 and 128 to 255
  // become 255.
  InitTransitionDesc(&desc, src, nullptr, dst, fourcc, width, srcRowBytes, 0, dstRowBytes, height,
                     0.0f, 0.0f, 0.0f, 2);
  (PixelSse2Usable(dst, dstRowBytes) ? sse2 : generic)(&desc);
}

// progress, param1, param2 and mode go to InitTransitionDesc as given; nothing is checked or
// clamped here.
void RunTransition(Kernel sse2, Kernel generic, const void* srcA, const void* srcB, void* dst,
                   uint32_t fourcc, uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                   int32_t dstRowBytes, int32_t height, float progress, float param1,
                   float param2, int32_t mode) {
  PixelOpDesc desc;
  InitTransitionDesc(&desc, srcA, srcB, dst, fourcc, width, srcARowBytes, srcBRowBytes,
                     dstRowBytes, height, progress, param1, param2, mode);
  (PixelSse2Usable(dst, dstRowBytes) ? sse2 : generic)(&desc);
}

}  // namespace

// Each effect entry only binds its SSE2 and generic kernel pair to RunEffect, passing the caller's
// layout and pitches through.
void InvertEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                  int32_t dstRowBytes, int32_t height) {
  RunEffect(vyrfx::InvertSse2, vyrfx::InvertGeneric, src, dst, fourcc, width, srcRowBytes,
            dstRowBytes, height);
}

void BlackAndWhiteEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                         int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  RunEffect(vyrfx::BlackAndWhiteSse2, vyrfx::BlackAndWhiteGeneric, src, dst, fourcc, width,
            srcRowBytes, dstRowBytes, height);
}

void SepiaEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width, int32_t srcRowBytes,
                 int32_t dstRowBytes, int32_t height) {
  RunEffect(vyrfx::SepiaSse2, vyrfx::SepiaGeneric, src, dst, fourcc, width, srcRowBytes,
            dstRowBytes, height);
}

// Going through RunPosterize fixes the level count, so the caller has no way to choose it.
void PosterizeEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                     int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  RunPosterize(vyrfx::PosterizeSse2, vyrfx::PosterizeGeneric, src, dst, fourcc, width,
               srcRowBytes, dstRowBytes, height);
}

// For kUyvy both kernels use fixed bands and never read the level count. fourcc 0 goes to the
// plain posterize kernels.
void PosterizeUyvyEffect(const void* src, void* dst, uint32_t fourcc, uint32_t width,
                         int32_t srcRowBytes, int32_t dstRowBytes, int32_t height) {
  RunPosterize(vyrfx::PosterizeUyvySse2, vyrfx::PosterizeUyvyGeneric, src, dst, fourcc, width,
               srcRowBytes, dstRowBytes, height);
}

// Transitions take two sources, each with its own row pitch, and pass them with the timing values
// to RunTransition unchanged.
void CrossDissolve(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                   int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                   float progress, float param1, float param2, int32_t mode) {
  RunTransition(vyrfx::CrossDissolveSse2, vyrfx::CrossDissolveGeneric, srcA, srcB, dst, fourcc,
                width, srcARowBytes, srcBRowBytes, dstRowBytes, height, progress, param1, param2,
                mode);
}

void DipToBlack(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                float progress, float param1, float param2, int32_t mode) {
  RunTransition(vyrfx::DipToBlackSse2, vyrfx::DipToBlackGeneric, srcA, srcB, dst, fourcc, width,
                srcARowBytes, srcBRowBytes, dstRowBytes, height, progress, param1, param2, mode);
}

// Runs the additive dissolve for every layout on both paths.
void AdditiveDissolveUyvy(const void* srcA, const void* srcB, void* dst, uint32_t fourcc,
                          uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                          int32_t dstRowBytes, int32_t height, float progress, float param1,
                          float param2, int32_t mode) {
  RunTransition(vyrfx::AdditiveDissolveSse2, vyrfx::AdditiveDissolveGeneric, srcA, srcB, dst,
                fourcc, width, srcARowBytes, srcBRowBytes, dstRowBytes, height, progress, param1,
                param2, mode);
}

// Same kernels and arguments as AdditiveDissolveUyvy, so the two entries give the same output for
// every input.
void AdditiveDissolve(const void* srcA, const void* srcB, void* dst, uint32_t fourcc,
                      uint32_t width, int32_t srcARowBytes, int32_t srcBRowBytes,
                      int32_t dstRowBytes, int32_t height, float progress, float param1,
                      float param2, int32_t mode) {
  RunTransition(vyrfx::AdditiveDissolveSse2, vyrfx::AdditiveDissolveGeneric, srcA, srcB, dst,
                fourcc, width, srcARowBytes, srcBRowBytes, dstRowBytes, height, progress, param1,
                param2, mode);
}

// Like the other transitions, this only binds its kernel pair; what the color parameters mean is
// decided inside the kernels.
void DipToColor(const void* srcA, const void* srcB, void* dst, uint32_t fourcc, uint32_t width,
                int32_t srcARowBytes, int32_t srcBRowBytes, int32_t dstRowBytes, int32_t height,
                float progress, float param1, float param2, int32_t mode) {
  RunTransition(vyrfx::DipToColorSse2, vyrfx::DipToColorGeneric, srcA, srcB, dst, fourcc, width,
                srcARowBytes, srcBRowBytes, dstRowBytes, height, progress, param1, param2, mode);
}
