// Reader of one uncompressed Windows bitmap. A one-frame medium: the frame
// number is ignored.
#pragma once
#include "MediaReader.h"

static_assert(sizeof(BITMAPFILEHEADER) == 14, "bitmap file header");

class BmpReader : public MediaReader {
 public:
  BmpReader(const char* path, HRESULT* result);
  HRESULT Open() noexcept override;
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept override;
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override;

  BITMAPFILEHEADER fileHeader;
};
