// Kernels of the effects and transitions: each takes the entry's own
// descriptor. Tests call them directly to exercise both forms.
#pragma once
#include <cstdint>

#include "FxBase.h"

namespace vyrfx {

void CrossDissolveSse2(PixelOpDesc* desc);
void CrossDissolveGeneric(PixelOpDesc* desc);
void DipToBlackSse2(PixelOpDesc* desc);
void DipToBlackGeneric(PixelOpDesc* desc);
void AdditiveDissolveSse2(PixelOpDesc* desc);
void AdditiveDissolveGeneric(PixelOpDesc* desc);
void DipToColorSse2(PixelOpDesc* desc);
void DipToColorGeneric(PixelOpDesc* desc);

void InvertSse2(PixelOpDesc* desc);
void InvertGeneric(PixelOpDesc* desc);
void BlackAndWhiteSse2(PixelOpDesc* desc);
void BlackAndWhiteGeneric(PixelOpDesc* desc);
void SepiaSse2(PixelOpDesc* desc);
void SepiaGeneric(PixelOpDesc* desc);
void PosterizeSse2(PixelOpDesc* desc);
void PosterizeGeneric(PixelOpDesc* desc);
void PosterizeUyvySse2(PixelOpDesc* desc);
void PosterizeUyvyGeneric(PixelOpDesc* desc);

// Posterize levels (the descriptor's mode) outside 1..256 write nothing.
bool PosterizeLevelsValid(int32_t levels);
uint8_t PosterizeByte(uint32_t c, int32_t levels);

}  // namespace vyrfx
