/*
 * Sizes frames by pixel layout, fills FrameFormat headers from codec codes, and builds frames in
 * host memory: black frames, aligned buffers and still frames copied from bitmap resources. Every
 * allocation goes through the host's memory table. Sizes come from FrameBytes64, which the 32-bit
 * FrameBytes, the codec path, the black-frame path and the resource copy all go through. The rate
 * helpers turn number pairs into durations, truncated differences and masked 16.16 lookups.
 */
#include "FrameFormat.h"

#include <cstring>

#include "../host/HostRecords.h"

bool RowsStoredTopDown(const FrameFormat& f) {
  switch (f.biCompression) {
    case BI_RGB:
    case BI_BITFIELDS:
    case 0x20424944:  // "DIB "
    case kFourccBGRA:
    case kFourccB64A:
      return f.biHeight < 0;
    case kFourccARGB:
      // At 24 bits the tag names plain B G R bytes.
      return f.biBitCount == 24 ? f.biHeight < 0 : true;
    // Any compression not listed, the YUV and 10-bit layouts among them, is read top-down whatever
    // the sign of the height.
    default:
      return true;
  }
}

namespace {

uint32_t AbsHeight(int32_t height) {
  return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
}

void* HostAllocate(const HostFunctionTables* host, uint32_t bytes) {
  if (!host || !host->memory || !host->memory->allocate) return nullptr;
  return host->memory->allocate(bytes);
}

struct CodecRow {
  uint32_t code;
  uint16_t bitCount;
  uint32_t compression;
};

// The first matching code wins; a code not listed leaves the bit count at 0.
const CodecRow kCodecs[] = {
    {0, 32, 0},
    {0x41524742, 32, 0},            // "BGRA"
    {0x52415720, 32, 0},            // " WAR"
    {0x42475241, 32, kFourccARGB},  // "ARGB"
    {0x42475220, 32, kFourccARGB},  // " RGB"
    {0x30313272, 30, kFourccR210},  // "r210", memory order only
    {0x30313276, 20, kFourccV210},  // "v210"
    {0x76323130, 20, kFourccV210},
    {0x30313256, 20, kFourccV210},  // "V210"
    {0x56323130, 20, kFourccV210},
    {0x43594448, 16, kFourccHDYC},  // "HDYC"
    {0x48445943, 16, kFourccHDYC},
    {0x59565955, 16, kFourccUYVY},  // "UYVY"
    {0x55595659, 16, kFourccUYVY},
    {0x79757632, 16, kFourccUYVY},  // "2vuy"
    {0x32767579, 16, kFourccUYVY},
    {0x79755632, 16, kFourccUYVY},  // "2Vuy"
    {0x32567579, 16, kFourccUYVY},
};

}  // namespace

uint64_t FrameBytes64(int32_t width, int32_t height, uint32_t bitCount) {
  const uint64_t w = static_cast<uint32_t>(width);
  const uint64_t h = AbsHeight(height);
  switch (bitCount) {
    case 16:
    case 24:
    case 32:
    case 64:
      return w * bitCount * h / 8;
    case 20:
      // Groups of 48 pixels take 128 bytes each: a width of 1920 gives 40 groups, or 5120 bytes a
      // row, and a width of 1921 rounds up to 41 groups.
      return ((w + 47) / 48) * 128 * h;
    case 30:
      // Each pixel takes 4 bytes and the row is rounded up to 256 bytes; since 4w is a multiple of
      // 4, adding 252 rounds up. A width of 720 gives 2880 bytes, padded to 3072.
      return ((4 * w + 252) & ~uint64_t(255)) * h;
    default:
      return 0;
  }
}

uint32_t FrameBytes(int32_t width, int32_t height, uint32_t bitCount) {
  // Counted in 64 bits (width x depth x rows passes 32 bits long before the
  // frame does); a frame past 32 bits has no size here.
  const uint64_t bytes = FrameBytes64(width, height, bitCount);
  return bytes > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(bytes);
}

uint32_t FrameFormatFromCodec(FrameFormat* out, int32_t width, int32_t height, uint32_t code) {
  if (!out) return 0;
  uint16_t bitCount = 0;
  // An unknown code keeps the compression already in out and gets a bit count of 0, so biSizeImage
  // and the result are both 0.
  uint32_t compression = out->biCompression;
  for (const CodecRow& row : kCodecs) {
    if (row.code == code) {
      bitCount = row.bitCount;
      compression = row.compression;
      break;
    }
  }
  out->biSize = 40;
  out->biWidth = width;
  out->biHeight = height;
  out->biPlanes = 1;
  out->biBitCount = bitCount;
  out->biCompression = compression;
  out->biSizeImage = FrameBytes(width, height, bitCount);
  out->biXPelsPerMeter = 0;
  out->biYPelsPerMeter = 0;
  out->biClrUsed = 0;
  out->biClrImportant = 0;
  return out->biSizeImage;
}

HRESULT AllocBlackFrame(const HostFunctionTables* host, const FrameFormat* format, void** frame) {
  if (!host || !format || !frame) return E_POINTER;
  // The block is sized from the layout, not from biSizeImage, so a header with a wrong image size
  // cannot shrink it.
  const uint32_t bytes = FrameBytes(format->biWidth, format->biHeight, format->biBitCount);
  void* block = HostAllocate(host, bytes);
  if (!block) return E_OUTOFMEMORY;
  *frame = block;

  uint32_t pattern[2];
  uint32_t patternBytes = 4;
  switch (format->biCompression) {
    case 0:
    case kFourccBGRA:
      pattern[0] = 0xFF000000u;
      break;
    case kFourccARGB:
      pattern[0] = 0x000000FFu;
      break;
    case kFourccUYVY:
    case kFourccHDYC:
      pattern[0] = 0x10801080u;
      break;
    case kFourccV210:
      pattern[0] = 0x20010200u;
      pattern[1] = 0x04080040u;
      patternBytes = 8;
      break;
    case kFourccR210:
      pattern[0] = 0;
      break;
    default:
      return E_FAIL;  // the block is the caller's to free
  }
  // Never write past the block, whatever biSizeImage claims.
  uint32_t fill = format->biSizeImage < bytes ? format->biSizeImage : bytes;
  uint8_t* p = static_cast<uint8_t*>(block);
  // Only whole patterns are written; a remainder shorter than one pattern stays as allocated.
  for (uint32_t n = fill / patternBytes; n; --n, p += patternBytes) std::memcpy(p, pattern, patternBytes);
  return S_OK;
}

int AllocAlignedHostBuffer(const HostFunctionTables* host, AlignedHostBuffer* buffer) {
  if (!buffer || !host) return 99;
  const uint32_t a = buffer->alignment;
  // The mask below needs the alignment to be a non-zero power of two; 99 is this function's only
  // failure result.
  if (a == 0 || (a & (a - 1)) != 0) return 99;
  void* raw = HostAllocate(host, buffer->size + a);
  if (!raw) return 99;
  buffer->raw = raw;
  const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
  // Rounds up within the extra a bytes: raw 0x1003 with alignment 16 gives 0x1010. raw is kept
  // because only it can be freed.
  buffer->aligned = reinterpret_cast<void*>((p + a - 1) & ~uintptr_t(a - 1));
  return 0;
}

int FreeAlignedHostBuffer(const HostFunctionTables* host, AlignedHostBuffer* buffer) {
  if (!buffer) return 99;
  // The pointers are cleared even when nothing could be freed, so a second call frees nothing.
  if (host && host->memory && host->memory->free && buffer->raw) host->memory->free(buffer->raw);
  buffer->raw = nullptr;
  buffer->aligned = nullptr;
  return 0;
}

void* AllocHostBuffer512(const HostFunctionTables* host, void** aligned, uint32_t size) {
  void* raw = HostAllocate(host, size + 1050);
  if (raw && aligned) {
    // Rounds raw + 515 down to a multiple of 512 and adds 16, so raw 0x1000 gives 0x1210. The skip
    // is between 20 and 531 bytes, within the extra 1050, and lands 16 bytes past a 512 boundary.
    const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
    *aligned = reinterpret_cast<void*>(((p + 515) & ~uintptr_t(511)) + 16);
  }
  return raw;
}

bool IsHostBufferAligned(const void* pointer, uint32_t alignment) {
  if (alignment == 0) return false;
  // True only 16 bytes past a multiple of the alignment, which matches the offset
  // AllocHostBuffer512 gives with 512.
  return reinterpret_cast<uintptr_t>(pointer) % alignment == 16;
}

namespace {

// The module whose bitmaps make still frames: the one this code runs in when
// it carries the bitmap (the player), else the player the host has loaded.
// No reference is taken on either.
HMODULE BitmapModule(int resourceId) {
  HMODULE self = nullptr;
  // The module this code runs in is used only when it holds this bitmap; otherwise null comes back
  // when the player module is not loaded, and the caller then fails with E_FAIL.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&BitmapModule), &self) &&
      FindResourceA(self, MAKEINTRESOURCEA(resourceId), reinterpret_cast<LPCSTR>(RT_BITMAP)))
    return self;
  return GetModuleHandleA("VYRPlayer.prm");
}

}  // namespace

HRESULT MakeFrameFromBitmapResource(const HostFunctionTables* host, int resourceId,
                                    FrameFormat* format, void** frame) {
  if (!host || !format || !frame) return E_POINTER;
  HMODULE module = BitmapModule(resourceId);
  if (!module) return E_FAIL;
  HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(resourceId), reinterpret_cast<LPCSTR>(RT_BITMAP));
  if (!res) return E_FAIL;
  HGLOBAL loaded = LoadResource(module, res);
  const uint8_t* data = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
  const DWORD resBytes = SizeofResource(module, res);
  if (!data || resBytes < sizeof(BITMAPINFOHEADER)) return E_FAIL;
  BITMAPINFOHEADER bm;
  std::memcpy(&bm, data, sizeof bm);

  // Width and height stay the caller's; only the depth and compression come from the bitmap, so
  // the frame takes the bitmap's layout at the caller's size.
  format->biBitCount = bm.biBitCount;
  format->biCompression = bm.biCompression;
  format->biSizeImage = FrameBytes(format->biWidth, format->biHeight, format->biBitCount);
  HRESULT hr = AllocBlackFrame(host, format, frame);
  if (hr != S_OK) return hr;

  const uint32_t bmHeight = AbsHeight(bm.biHeight);
  const uint32_t frameHeight = AbsHeight(format->biHeight);
  // From here every early return is S_OK, with the black frame already in place.
  if (bmHeight == 0 || bm.biWidth <= 0) return hr;
  // The row size comes from biSizeImage when it is given, else unpadded from width and depth. The
  // pixels are read right after the header, with nothing between them.
  uint32_t srcRowBytes = bm.biSizeImage ? bm.biSizeImage / bmHeight : FrameBytes(bm.biWidth, 1, bm.biBitCount);
  const uint32_t dstRowBytes = FrameBytes(format->biWidth, 1, format->biBitCount);
  const uint32_t pixels = resBytes - sizeof(BITMAPINFOHEADER);
  if (srcRowBytes == 0) return hr;

  // Centre the bitmap; a bitmap larger than the frame is cut to it.
  uint32_t dstRow = 0, srcRow = 0, rows = bmHeight;
  // Worked case: a 1080-row frame with a 100-row bitmap gives dstRow 490; a 1200-row bitmap in
  // that frame starts at srcRow 60 and copies 1080 rows.
  if (frameHeight >= bmHeight) dstRow = (frameHeight - bmHeight) / 2;
  else { srcRow = (bmHeight - frameHeight) / 2; rows = frameHeight; }
  uint32_t dstX = 0, srcX = 0;
  // Horizontal offsets are in bytes at the frame's depth: a 1920-wide frame, a 200-wide bitmap and
  // 32 bits give dstX = 860 pixels x 4 = 3440.
  if (format->biWidth >= bm.biWidth) dstX = FrameBytes((format->biWidth - bm.biWidth) / 2, 1, format->biBitCount);
  else srcX = FrameBytes((bm.biWidth - format->biWidth) / 2, 1, format->biBitCount);
  if (srcX >= srcRowBytes || dstX >= dstRowBytes) return hr;
  uint32_t copy = srcRowBytes - srcX;
  if (copy > dstRowBytes - dstX) copy = dstRowBytes - dstX;

  uint8_t* dst = static_cast<uint8_t*>(*frame);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t from = uint64_t(srcRow + r) * srcRowBytes + srcX;
    // Stops at the first row that would read past the resource's pixel bytes; the rows already
    // copied stay.
    if (from + copy > pixels) break;
    std::memcpy(dst + uint64_t(dstRow + r) * dstRowBytes + dstX, data + sizeof(BITMAPINFOHEADER) + from, copy);
  }
  return hr;
}

int64_t FrameDurationFromRate(uint32_t scale, uint32_t rate) {
  if (rate == 0) return 0;  // no rate: no duration rather than an undefined conversion
  // The result is in 100-nanosecond units: scale 1001 and rate 30000 give 333666, with the
  // fraction truncated.
  return static_cast<int64_t>(static_cast<double>(scale) * 10000000.0 / static_cast<double>(rate));
}

uint32_t DriverPixelFormat(uint32_t compression) {
  switch (compression) {
    case 0: return 0x42475241;            // 'BGRA'
    case kFourccARGB: return 32;
    case kFourccR210: return 0x72323130;  // 'r210'
    case kFourccV210: return 0x76323130;  // 'v210'
    case kFourccUYVY:
    case kFourccHDYC: return 0x32767579;  // '2vuy'
    // Any compression not listed maps to 0.
    default: return 0;
  }
}

namespace {
float RateOf(const RatePair* r) {
  if (!r || r->denominator == 0) return 0.0f;
  float v = static_cast<float>(r->numerator) / static_cast<float>(r->denominator);
  // Values just under 24, such as 24000/1001, are snapped to 23.976 so that two spellings of that
  // rate compare equal.
  if (v > 23.976f && v < 24.0f) v = 23.976f;
  return v;
}
}  // namespace

int64_t RateDifference(const RatePair* first, const RatePair* second) {
  // The float difference is truncated toward zero: 30000/1001 against 25 gives 4, and 24 against
  // 24000/1001 gives 0.
  return static_cast<int64_t>(RateOf(first) - RateOf(second));
}

uint32_t RateToFixed16(uint32_t numerator, uint32_t denominator) {
  if (denominator == 0) return 0;
  // Rounded to the nearest 16.16 value with the low 4 bits cleared, so nearby values match one row
  // of the table. 25/1 gives 0x190000, which the table returns unchanged; any value not listed
  // gives 0.
  const uint32_t masked = ((numerator * 65536u + denominator / 2) / denominator) & ~0xFu;
  static const struct { uint32_t masked, value; } kRates[] = {
      {0x17F9D0, 1571291}, {0x17FAE0, 1571553}, {0x180000, 0x180000},
      {0x190000, 0x190000}, {0x1DF850, 1964114}, {0x1E0000, 0x1E0000},
      {0x320000, 0x320000}, {0x3BF0A0, 3928228}, {0x3C0000, 0x3C0000},
  };
  for (const auto& r : kRates)
    if (r.masked == masked) return r.value;
  return 0;
}

void NoOperation() {}
