/*
 * Turns a frame's descriptor values into the row walk and the weights that both the SSE2 and the
 * generic transition kernels use. TransitionLayout picks the layout from the FourCC, and
 * TransitionRows or EffectRows build the FxRows walk. The Plan functions clamp progress and
 * parameters in place through their pointers, so the caller's descriptor holds the clamped values
 * afterwards. PlanDipFrame runs the layout check, PlanDip and TransitionRows in that order, so a
 * dip frame's rows follow the source its span uses. Each plan holds 8.8 fixed-point weights for
 * SSE2 and float or double levels for the generic kernels.
 */
#include "FxPlan.h"

#include <cmath>

#include "FxBase.h"
#include "PixelEffects.h"
#include "PlainFpu.h"

namespace vyrfx {
namespace {

// The single-precision weights, each operation rounded to float as the
// 64-bit build does.
float FloatDiv(float a, float b) {
  FpuScope fpu(kFpuFloat);
  return a / b;
}
float FloatOneMinusDiv(float a, float b) {
  FpuScope fpu(kFpuFloat);
  return 1.0f - a / b;
}
float FloatDivOfDiffs(float a, float b, float c, float d) {
  FpuScope fpu(kFpuFloat);
  return (a - b) / (c - d);
}

}  // namespace

// Every kernel returns without writing anything when this gives kFxNone.
FxLayout TransitionLayout(uint32_t fourcc) {
  switch (fourcc) {
    case 0: return kFxBgra;
    case 0x59565955u:  // "UYVY"
    case 0x43594448u:  // "HDYC"
      return kFxUyvy;
    case 0x30313276u:  // "v210"
      return kFxV210;
    default: return kFxNone;
  }
}

void TransitionRows(const uint8_t* a, int32_t aRowBytes, const uint8_t* b, int32_t bRowBytes,
                    uint8_t* dst, int32_t dstRowBytes, int32_t height, int32_t len,
                    FxRows* rows) {
  // Widened to 64 bits before negating, so a height of INT32_MIN cannot overflow.
  int64_t count = height < 0 ? -static_cast<int64_t>(height) : height;
  rows->a = a;
  // A null source gets step 0, so its pointer stays null on every row and the kernels read black
  // in its place.
  rows->aStep = a ? aRowBytes : 0;
  rows->b = b;
  rows->bStep = b ? bRowBytes : 0;
  rows->count = count;
  // A negative length becomes 0, so the row loops write nothing.
  rows->len = len > 0 ? len : 0;
  if (height < 0) {
    // The walk starts at the last destination row and steps back. For example, height -3 with 100
    // row bytes starts at dst + 200 and steps by -100.
    rows->d = dst + static_cast<intptr_t>(dstRowBytes) * static_cast<intptr_t>(count - 1);
    rows->dStep = -static_cast<intptr_t>(dstRowBytes);
  } else {
    rows->d = dst;
    rows->dStep = dstRowBytes;
  }
}

void EffectRows(const uint8_t* src, int32_t srcRowBytes, uint8_t* dst, int32_t dstRowBytes,
                int32_t height, int32_t len, FxRows* rows) {
  rows->a = src;
  rows->aStep = srcRowBytes;
  rows->b = nullptr;
  rows->bStep = 0;
  rows->d = dst;
  rows->dStep = dstRowBytes;
  // The sign of the height only changes the count here. Rows are never flipped.
  rows->count = height < 0 ? -static_cast<int64_t>(height) : height;
  rows->len = len > 0 ? len : 0;
}

void PlanCross(float* progress, CrossPlan* plan) {
  FpuScope fpu(kFpuDouble);
  ClampFloat(progress, 0.0f, 1.0f);
  double p = *progress;
  plan->p = *progress;
  // Only wA is rounded; wB is cut, so the two may sum to 255.
  plan->wA = static_cast<int32_t>((1.0 - p) * 256.0 + 0.5);
  plan->wB = static_cast<int32_t>(p * 256.0);
}

bool PlanDipFrame(PixelOpDesc* desc, FxLayout* layout, DipPlan* plan, FxRows* rows) {
  *layout = TransitionLayout(desc->fourcc);
  // Checked before PlanDip, so an unsupported FourCC leaves the descriptor's progress and
  // parameters unclamped.
  if (*layout == kFxNone) return false;
  PlanDip(static_cast<const uint8_t*>(desc->src), desc->srcRowBytes,
          static_cast<const uint8_t*>(desc->srcB), desc->srcBRowBytes, desc->dstRowBytes,
          &desc->progress, &desc->param1, &desc->param2, plan);
  // The span's source walks as the only source, with the span's row length. In the hold span the
  // source is null and the length is dstRowBytes, so every destination byte is written.
  TransitionRows(plan->src, plan->bStep, nullptr, 0, static_cast<uint8_t*>(desc->dst),
                 desc->dstRowBytes, desc->height, plan->rowBytes, rows);
  return true;
}

void PlanDip(const uint8_t* a, int32_t aRowBytes, const uint8_t* b, int32_t bRowBytes,
             int32_t dstRowBytes, float* progress, float* param1, float* param2, DipPlan* plan) {
  FpuScope fpu(kFpuDouble);
  ClampFloat(progress, 0.0f, 1.0f);
  ClampFloat(param2, 0.0f, 1.0f);
  ClampFloat(param1, 0.0001f, *param2);
  float p = *progress, t1 = *param1, t2 = *param2;
  // Fade-out for p <= param1, hold for param1 < p <= param2, fade-in above param2.
  if (p <= t1) {
    plan->span = kSpanFadeOut;
    plan->src = a;
    plan->rowBytes = aRowBytes;
    if (t1 == 0.0f) {
      // 0 / 0 at progress 0 with param2 at or below 0: source A at full level.
      plan->levelF = 1.0f;
      plan->levelD = 1.0;
      plan->w = 256;
      plan->wk = 0;
    } else {
      plan->levelF = FloatOneMinusDiv(p, t1);
      plan->levelD = 1.0 - static_cast<double>(p) / t1;
      // w and wk are rounded separately. They sum to 256, or to 257 when p / t1 * 256 has a
      // fraction of exactly .5. For example, 0.5 gives w = 256 and wk = 1.
      plan->w = static_cast<int32_t>((1.0 - static_cast<double>(p) / t1) * 256.0 + 0.5);
      plan->wk = static_cast<int32_t>((static_cast<double>(p) / t1) * 256.0 + 0.5);
    }
  } else if (p > t2) {
    plan->span = kSpanFadeIn;
    plan->src = b;
    plan->rowBytes = bRowBytes;
    // Here p > t2 and p is at most 1, so t2 < 1 and 1 - t2 is never zero.
    double pd = p, t2d = t2;
    plan->levelF = FloatDivOfDiffs(p, t2, 1.0f, t2);
    plan->levelD = (pd - t2d) / (1.0 - t2d);
    plan->w = static_cast<int32_t>((pd - t2d) * 256.0 / (1.0 - t2d) + 0.5);
    plan->wk = static_cast<int32_t>((1.0 - (pd - t2d) / (1.0 - t2d)) * 256.0 + 0.5);
  } else {
    // Hold: black (or the colour) over the whole destination row, so a
    // reused buffer never keeps an old picture.
    plan->span = kSpanHold;
    plan->src = nullptr;
    plan->rowBytes = dstRowBytes;
    plan->levelF = 0.0f;
    plan->levelD = 0.0;
    plan->w = 0;
    plan->wk = 256;
  }
  plan->bStep = plan->src ? plan->rowBytes : 0;
}

// A stays at full strength up to param1 and then falls linearly to 0 at progress 1. B rises from 0
// at progress 0 to full strength at param2.
void PlanAdditive(float* progress, float* param1, float* param2, AddPlan* plan) {
  FpuScope fpu(kFpuDouble);
  ClampFloat(progress, 0.0f, 1.0f);
  ClampFloat(param2, 0.0001f, 1.0f);
  ClampFloat(param1, 0.0f, *param2);
  float t = *progress, t1 = *param1, t2 = *param2;
  double td = t, t1d = t1, t2d = t2;
  if (t <= t1) {
    plan->wA = 256;
    plan->WAd = 1.0;
    plan->WAf = 1.0f;
  } else {
    // t1 = 1 always takes the branch above, so 1 - t1 is never zero here. Example with t = 0.5, t1
    // = 0.25, t2 = 0.75: wA = 0.5 * 256 / 0.75 + 0.5, giving 171, and wB is also 171. The sum is
    // above 256, which brightens the frame.
    plan->wA = static_cast<int32_t>((1.0 - td) * 256.0 / (1.0 - t1d) + 0.5);
    plan->WAd = (1.0 - td) / (1.0 - t1d);
    plan->WAf = FloatDivOfDiffs(1.0f, t, 1.0f, t1);
  }
  if (t <= t2) {
    plan->wB = static_cast<int32_t>(td / t2d * 256.0 + 0.5);
    plan->WBd = td / t2d;
    plan->WBf = FloatDiv(t, t2);
  } else {
    plan->wB = 256;
    plan->WBd = 1.0;
    plan->WBf = 1.0f;
  }
}

void PlanColour(uint32_t colour, uint32_t width, DipColour* out) {
  FpuScope fpu(kFpuDouble);
  // This transition switches matrices at 720 pixels, not at the conversions' 1000.
  const double (*m)[3] = width <= 720 ? kPixelMatrix601 : kPixelMatrix709;
  // The colour is read as R in bits 16-23, G in bits 8-15 and B in bits 0-7. bgra[k] is byte k of
  // the value, lowest first.
  double r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
  for (int k = 0; k < 4; ++k) out->bgra[k] = static_cast<uint8_t>(colour >> (8 * k));
  // Rows of the matrix: 0 Y, 1 Cb, 2 Cr; columns R, G, B.
  int32_t y8 = static_cast<int32_t>(m[0][0] * r + 16.5 + m[0][1] * g + m[0][2] * b);
  int32_t cb8 = static_cast<int32_t>(m[1][0] * r + 128.5 + m[1][1] * g + m[1][2] * b);
  int32_t cr8 = static_cast<int32_t>(m[2][0] * r + 128.5 + m[2][1] * g + m[2][2] * b);
  out->uyvy[0] = static_cast<uint8_t>(cb8);
  out->uyvy[1] = static_cast<uint8_t>(y8);
  out->uyvy[2] = static_cast<uint8_t>(cr8);
  out->uyvy[3] = static_cast<uint8_t>(y8);
  // 10-bit values are four times the 8-bit level, on bases 64 and 512. Masking keeps each one
  // within a v210 field.
  int32_t y10 = static_cast<int32_t>(4.0 * (m[0][0] * r + m[0][1] * g + m[0][2] * b) + 64.5);
  int32_t cb10 = static_cast<int32_t>(4.0 * (m[1][0] * r + m[1][1] * g + m[1][2] * b) + 512.5);
  int32_t cr10 = static_cast<int32_t>(4.0 * (m[2][0] * r + m[2][1] * g + m[2][2] * b) + 512.5);
  out->v210[0] = static_cast<uint16_t>(cb10 & 0x3FF);
  out->v210[1] = static_cast<uint16_t>(y10 & 0x3FF);
  out->v210[2] = static_cast<uint16_t>(cr10 & 0x3FF);
  out->v210[3] = static_cast<uint16_t>(y10 & 0x3FF);
  // The generic kernels round the offsets from black towards zero.
  int32_t yo8 = static_cast<int32_t>(m[0][0] * r + 0.5 + m[0][1] * g + m[0][2] * b);
  int32_t cbo8 = static_cast<int32_t>(m[1][0] * r + 0.5 + m[1][1] * g + m[1][2] * b);
  int32_t cro8 = static_cast<int32_t>(m[2][0] * r + 0.5 + m[2][1] * g + m[2][2] * b);
  out->off8[0] = cbo8;
  out->off8[1] = yo8;
  out->off8[2] = cro8;
  out->off8[3] = yo8;
  int32_t yo10 = static_cast<int32_t>(4.0 * (m[0][0] * r + m[0][1] * g + m[0][2] * b) + 0.5);
  int32_t cbo10 = static_cast<int32_t>(4.0 * (m[1][0] * r + m[1][1] * g + m[1][2] * b) + 0.5);
  int32_t cro10 = static_cast<int32_t>(4.0 * (m[2][0] * r + m[2][1] * g + m[2][2] * b) + 0.5);
  out->off10[0] = cbo10;
  out->off10[1] = yo10;
  out->off10[2] = cro10;
  out->off10[3] = yo10;
}

}  // namespace vyrfx
