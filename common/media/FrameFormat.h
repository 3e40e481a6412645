// Frame description shared by both plug-ins, frame sizes, black frames and
// frame-rate conversions.
#pragma once
#include <windows.h>
#include <cstdint>

struct HostFunctionTables;

// A BITMAPINFOHEADER whose bit count and compression name the pixel layout.
typedef BITMAPINFOHEADER FrameFormat;
static_assert(sizeof(FrameFormat) == 40, "frame format");

// Readers and frame sources keep the format in a 44-byte slot; biSize 44
// means "not filled yet", and the last word may hold the frame's row bytes.
struct FrameFormatSlot {
  FrameFormat format;
  uint32_t rowBytes;
};
static_assert(sizeof(FrameFormatSlot) == 44, "frame format slot");
const DWORD kFrameFormatSlotSize = sizeof(FrameFormatSlot);

// Compressions in memory order ("v210" has 'v' in the lowest byte).
const uint32_t kFourccUYVY = 0x59565955;
const uint32_t kFourccHDYC = 0x43594448;
const uint32_t kFourccV210 = 0x30313276;
const uint32_t kFourccR210 = 0x30313272;
const uint32_t kFourccBGRA = 0x41524742;
const uint32_t kFourccARGB = 0x42475241;
const uint32_t kFourccB64A = 0x61343662;

struct AlignedHostBuffer {
  uint32_t size;
  uint32_t alignment;
  void* aligned;
  void* raw;
};

struct RatePair {
  int32_t numerator;
  int32_t denominator;
};

// Bytes of a whole frame (height 1: of one row); the sign of height is ignored.
uint32_t FrameBytes(int32_t width, int32_t height, uint32_t bitCount);
// The same in 64 bits, for callers that must refuse sizes past 32 bits.
uint64_t FrameBytes64(int32_t width, int32_t height, uint32_t bitCount);

uint32_t FrameFormatFromCodec(FrameFormat* out, int32_t width, int32_t height, uint32_t code);
HRESULT AllocBlackFrame(const HostFunctionTables* host, const FrameFormat* format, void** frame);
int AllocAlignedHostBuffer(const HostFunctionTables* host, AlignedHostBuffer* buffer);
int FreeAlignedHostBuffer(const HostFunctionTables* host, AlignedHostBuffer* buffer);
void* AllocHostBuffer512(const HostFunctionTables* host, void** aligned, uint32_t size);
bool IsHostBufferAligned(const void* pointer, uint32_t alignment);
HRESULT MakeFrameFromBitmapResource(const HostFunctionTables* host, int resourceId,
                                    FrameFormat* format, void** frame);
int64_t FrameDurationFromRate(uint32_t scale, uint32_t rate);
uint32_t DriverPixelFormat(uint32_t compression);
// Whether the frame's rows are stored top row first. The plain RGB layouts
// (no FourCC, "DIB ", bit fields, "BGRA", "b64a", and 24-bit rows under any
// RGB tag) are bottom-up unless the height is negative; every other layout,
// "ARGB" at 32 bits included, is top-down whatever the sign, as the card
// reads it.
bool RowsStoredTopDown(const FrameFormat& format);
int64_t RateDifference(const RatePair* first, const RatePair* second);
uint32_t RateToFixed16(uint32_t numerator, uint32_t denominator);

class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void DeleteLock() { DeleteCriticalSection(&cs_); }
  void Enter() { EnterCriticalSection(&cs_); }
  void Leave() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
  ~ScopedLock() { lock_.Leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& lock_;
};

void NoOperation();
