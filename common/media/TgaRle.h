// Run-length decoding of Targa pixel data (image types 10 and 11).
#pragma once
#include <cstdint>

// Decodes packets from src (srcLength bytes) into dst (dstLength bytes) until
// pixelTotal pixels are produced, the source is used up or the destination
// is full. Never reads past srcLength nor writes past dstLength; a packet
// that does not fit is skipped whole and leaves the destination as it was.
void TgaDecodeRle(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstLength,
                  uint32_t bytesPerPixel, uint64_t pixelTotal);
