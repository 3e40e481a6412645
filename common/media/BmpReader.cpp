#include "BmpReader.h"

#include <cstring>

#include "BmpTgaLimits.h"
#include "FileIo.h"

BmpReader::BmpReader(const char* path, HRESULT* result) : MediaReader(path), fileHeader() {
  if (result) *result = 0;
}

HRESULT BmpReader::Open() noexcept {
  HRESULT hr = OpenFile(true, false);
  if (hr < 0) return hr;
  struct Closer {
    BmpReader* r;
    ~Closer() { r->CloseFile(); }
  } closer{this};

  LARGE_INTEGER size;
  if (!g_fileIo->getFileSizeEx(file, &size)) return HresultFromLastError();
  const uint64_t fileSize = uint64_t(size.QuadPart);

  // The "BM" signature is not examined: files without it have been played.
  if ((hr = ReadBytes(&fileHeader, sizeof fileHeader)) < 0) return hr;
  BITMAPINFOHEADER info = {};
  if ((hr = ReadBytes(&info.biSize, sizeof info.biSize)) < 0) return hr;
  if (info.biSize < sizeof info) return E_FAIL;
  if ((hr = ReadBytes(reinterpret_cast<uint8_t*>(&info) + 4, sizeof info - 4)) < 0) return hr;

  // Only plain rows can go to the card as they are stored: run-length and
  // bit-field bitmaps are refused, as are empty or oversized frames.
  if (info.biCompression != BI_RGB) return E_FAIL;
  if (info.biWidth <= 0 || info.biHeight == 0) return E_FAIL;
  const uint64_t rows = info.biHeight < 0 ? uint64_t(-int64_t(info.biHeight)) : uint64_t(info.biHeight);
  const uint64_t rowBytes = (uint64_t(info.biWidth) * info.biBitCount + 31) / 32 * 4;
  const uint64_t frameBytes = rowBytes * rows;
  if (!StillFrameFits(frameBytes, sectorSize)) return E_FAIL;
  // Rows are padded to 4 bytes; a stored size smaller than that would let a
  // reader of whole rows run past the frame.
  uint64_t image = info.biSizeImage;
  if (image < frameBytes) image = frameBytes;
  if (!StillFrameFits(image, sectorSize)) return E_FAIL;
  if (uint64_t(fileHeader.bfOffBits) + image > fileSize) return E_FAIL;
  info.biSizeImage = uint32_t(image);
  info.biSize = sizeof info;

  format.format = info;
  frameCount = 1;
  videoStreams = 1;
  audioStreams = 0;
  return 0;
}

HRESULT BmpReader::BeginRead(uint32_t, void* buffer, OVERLAPPED* overlapped) noexcept {
  if (!buffer || !overlapped) return E_POINTER;
  uint64_t offset = fileHeader.bfOffBits;
  return BeginAlignedRead(overlapped, &offset, buffer, format.format.biSizeImage);
}

HRESULT BmpReader::EndRead(uint32_t, void* buffer, void** data, OVERLAPPED* pending) noexcept {
  if (!buffer || !data) return E_POINTER;
  if (pending) {
    HRESULT hr = WaitRead(pending);
    if (hr < 0) return hr;
  }
  *data = static_cast<uint8_t*>(buffer) + SectorOffset(fileHeader.bfOffBits);
  return 0;
}
