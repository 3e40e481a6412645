// Frame formats for the playback tests.
#pragma once
#include "FrameFormat.h"

// Builds a one-plane frame format of the given size, depth and compression, with every other field
// zero.
inline FrameFormat Fmt(int32_t w, int32_t h, uint16_t bits, uint32_t compression) {
  FrameFormat f = {};
  f.biSize = 40;
  f.biWidth = w;
  f.biHeight = h;
  f.biPlanes = 1;
  f.biBitCount = bits;
  f.biCompression = compression;
  // FrameBytes works out the image size from width, height and depth, so it always matches them.
  f.biSizeImage = FrameBytes(w, h, bits);
  return f;
}
