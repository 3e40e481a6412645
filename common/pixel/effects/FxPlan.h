// Per-frame set-up shared by the SSE2 and generic transition kernels:
// clamped parameters, spans, weights and the dip colour. Everything here is
// computed once per frame by plain (non-SSE2) code; the header holds only
// declarations and plain records so no helper is compiled twice.
#pragma once
#include <cstdint>

struct PixelOpDesc;

namespace vyrfx {

enum FxLayout { kFxNone = 0, kFxBgra, kFxUyvy, kFxV210 };

// 0, "UYVY"/"HDYC" and "v210"; anything else is kFxNone.
FxLayout TransitionLayout(uint32_t fourcc);

// Rows of a transition: sources read from their first row down, the
// destination written upwards when the height is negative.
struct FxRows {
  const uint8_t* a;
  intptr_t aStep;
  const uint8_t* b;
  intptr_t bStep;
  uint8_t* d;  // first destination row written
  intptr_t dStep;
  int64_t count;
  int32_t len;  // bytes handled in a row
};
void TransitionRows(const uint8_t* a, int32_t aRowBytes, const uint8_t* b, int32_t bRowBytes,
                    uint8_t* dst, int32_t dstRowBytes, int32_t height, int32_t len,
                    FxRows* rows);

// Rows of an effect: every row in stored order whatever the height's sign.
void EffectRows(const uint8_t* src, int32_t srcRowBytes, uint8_t* dst, int32_t dstRowBytes,
                int32_t height, int32_t len, FxRows* rows);

struct CrossPlan {
  float p;
  int32_t wA, wB;  // 8.8 weights of the SSE2 kernels
};
void PlanCross(float* progress, CrossPlan* plan);

enum FxSpan { kSpanFadeOut = 0, kSpanFadeIn, kSpanHold };

struct DipPlan {
  int span;
  const uint8_t* src;  // source in use (null in the hold span or when missing)
  int32_t rowBytes;    // row length of this frame
  float levelF;        // level in single precision (dip to black, generic)
  double levelD;       // level in double precision (dip to colour, generic)
  int32_t w;           // 8.8 weight of the source (SSE2)
  int32_t wk;          // 8.8 weight of black (SSE2 v210 dip to black)
  int32_t bStep;       // row bytes of the source in use, for stepping
};
// Clamps progress to [0, 1], param2 to [0, 1], param1 to [0.0001, param2].
// In the hold span no source is used and the whole destination row
// (dstRowBytes) is written with black or the colour.
void PlanDip(const uint8_t* a, int32_t aRowBytes, const uint8_t* b, int32_t bRowBytes,
             int32_t dstRowBytes, float* progress, float* param1, float* param2, DipPlan* plan);

// A dip frame's whole set-up from its descriptor: the layout, the plan and
// the rows of the source in use. False for a layout the dips do not take.
bool PlanDipFrame(PixelOpDesc* desc, FxLayout* layout, DipPlan* plan, FxRows* rows);

struct AddPlan {
  int32_t wA, wB;  // SSE2 8.8 weights
  double WAd, WBd;  // generic BGRA strengths
  float WAf, WBf;   // generic 4:2:2 strengths
};
// Clamps progress to [0, 1], param2 to [0.0001, 1], param1 to [0, param2].
void PlanAdditive(float* progress, float* param1, float* param2, AddPlan* plan);

struct DipColour {
  uint8_t bgra[4];    // the colour's own bytes
  uint8_t uyvy[4];    // SSE2: Cb, Y, Cr, Y
  uint16_t v210[4];   // SSE2: Cb, Y, Cr, Y
  int32_t off8[4];    // generic: offsets from black, Cb, Y, Cr, Y
  int32_t off10[4];   // generic 10-bit offsets, Cb, Y, Cr, Y
};
// BT.601 up to 720 pixels wide, BT.709 above.
void PlanColour(uint32_t colour, uint32_t width, DipColour* out);

}  // namespace vyrfx
