// Frames and sound for the host: conversion into the host's pixel formats,
// GDI scaling, raw frames and 16-bit sound through the host's audio suite.
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "AviReader.h"
#include "FrameFormat.h"
#include "ImportEntry.h"
#include "PixelLib.h"

namespace {

// The two tags around a raw frame's allocation address.
const uint32_t kRawTag1 = 0x31574152;  // "RAW1"
const uint32_t kRawTag2 = 0x32574152;  // "RAW2"
// Room before a raw frame's data: the header, the gap up to the sector-
// aligned read address (under a sector and the header), the offset of the
// frame's chunk header inside its first sector (under a sector) and that
// chunk header, for sectors up to 64 KB.
const uintptr_t kRawHeaderBytes = 28;
const uintptr_t kMaxRawSector = 65536;
const uintptr_t kMaxRawLead = 2 * kMaxRawSector + kRawHeaderBytes + 8;
// No host buffer or working image of a frame comes near this.
const uint64_t kMaxWorkBytes = 1ull << 30;

const char kAudioSuite[] = "Premiere Audio Suite";

// The largest buffer kept between calls: one HD frame (1920 x 1080 at 32
// bits, which also holds a 1080 v210 or r210 frame), with room for the
// reads' sector alignment. The host's address space is scarce in a 32-bit
// editor: anything larger is freed before the call answers.
const uint64_t kKeptBufferBytes = 1920ull * 1080 * 4 + 2 * 65536 + 4096;

// Page-aligned memory, which unbuffered reads need. Fresh pages make a read
// cost many times its copy (measured under Wine: a 1080 frame read into new
// pages each time runs at a fortieth of the speed of one into pages used
// before), so each kind of buffer up to an HD frame is kept for the next
// call; a larger one, or a call that finds the kept one in use (another
// thread), gets pages of its own for the call.
class PageBuffer {
 public:
  enum Kind { kRead, kWork, kKinds };
  PageBuffer(Kind kind, uint64_t bytes) : slot_(Slots() + kind) {
    if (!bytes || bytes > kMaxWorkBytes) return;
    if (bytes <= kKeptBufferBytes && TryEnterCriticalSection(&slot_->lock)) {
      if (slot_->size < bytes) {
        Free(slot_->data);
        slot_->data = Allocate(bytes);
        slot_->size = slot_->data ? bytes : 0;
      }
      data_ = slot_->data;
      if (!data_) LeaveCriticalSection(&slot_->lock);
      kept_ = data_ != nullptr;
    } else {
      data_ = Allocate(bytes);
    }
  }
  ~PageBuffer() {
    if (kept_)
      LeaveCriticalSection(&slot_->lock);
    else
      Free(data_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  struct Slot {
    CRITICAL_SECTION lock;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    Slot() { InitializeCriticalSection(&lock); }
    ~Slot() {
      Free(data);
      DeleteCriticalSection(&lock);
    }
  };
  static Slot* Slots() {
    static Slot slots[kKinds];
    return slots;
  }
  static uint8_t* Allocate(uint64_t bytes) {
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  static void Free(uint8_t* p) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
  }
  Slot* slot_;
  uint8_t* data_ = nullptr;
  bool kept_ = false;
};

uint32_t Rows(int32_t height) { return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height); }

typedef void (*PixelEntry)(const void* src, void* dst, uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes,
                           int32_t height);

// How an entry orders rows: a positive height flips the frame, or the
// rows keep their order whatever the sign. A null entry is CopyRows.
enum class Rowing { kPositiveFlips, kKeeps };
struct Conversion {
  PixelEntry entry;
  Rowing rowing;
};

enum class Source { kRgb32, kRgb24, kArgb32, kUyvy, kV210, kR210, kB64a, kOther };

Source SourceKind(uint32_t compression, uint32_t bitCount) {
  switch (compression) {
    case kFourccUYVY:
    case kFourccHDYC:
      return Source::kUyvy;
    case kFourccV210:
      return Source::kV210;
    case kFourccR210:
      return Source::kR210;
    case kFourccB64A:
      return Source::kB64a;
    case 0:
    case 0x20424944:  // "DIB "
      return bitCount == 32 ? Source::kRgb32 : bitCount == 24 ? Source::kRgb24 : Source::kOther;
    // At 24 bits both tags name plain B G R bytes: the byte order of the
    // 32-bit tags has no fourth byte to move.
    case kFourccBGRA:
      return bitCount == 32 ? Source::kRgb32 : bitCount == 24 ? Source::kRgb24 : Source::kOther;
    case kFourccARGB:
      return bitCount == 32 ? Source::kArgb32 : bitCount == 24 ? Source::kRgb24 : Source::kOther;
    default:
      return Source::kOther;
  }
}

bool FindConversion(uint32_t hostFormat, Source source, Conversion* c) {
  const Rowing flips = Rowing::kPositiveFlips, keeps = Rowing::kKeeps;
  switch (hostFormat) {
    case kHostPixV210:
    case kHostPixV211:
      if (source == Source::kRgb32) return *c = {ConvertBgraToV210, flips}, true;
      if (source == Source::kRgb24) return *c = {ConvertRgb24ToV210, flips}, true;
      if (source == Source::kV210) return *c = {nullptr, keeps}, true;
      return false;
    case kHostPixUyvy:
    case kHostPixUyv7:
      if (source == Source::kRgb32) return *c = {ConvertBgraToUyvy, flips}, true;
      if (source == Source::kRgb24) return *c = {ConvertRgb24ToUyvy, flips}, true;
      if (source == Source::kV210) return *c = {ConvertV210ToUyvy, keeps}, true;
      if (source == Source::kUyvy) return *c = {nullptr, keeps}, true;
      return false;
    case kHostPixBgra16:
      if (source == Source::kRgb32) return *c = {ConvertBgraToBgra16, keeps}, true;
      if (source == Source::kR210) return *c = {ConvertR210ToBgra16, flips}, true;
      if (source == Source::kB64a) return *c = {nullptr, keeps}, true;
      return false;
    case kHostPixBgra:
      switch (source) {
        case Source::kR210: return *c = {ConvertR210ToBgra, flips}, true;
        case Source::kV210: return *c = {ConvertV210ToBgra, flips}, true;
        case Source::kUyvy: return *c = {ConvertUyvyToBgra, flips}, true;
        case Source::kB64a: return *c = {ConvertB64aToBgra, keeps}, true;
        case Source::kRgb24: return *c = {ConvertRgb24ToBgra, keeps}, true;
        case Source::kArgb32: return *c = {ConvertArgbToBgra, keeps}, true;
        case Source::kRgb32: return *c = {nullptr, keeps}, true;
        default: return false;
      }
    default:
      return false;
  }
}

bool HostIsTopDown(uint32_t hostFormat) { return hostFormat != kHostPixBgra && hostFormat != kHostPixBgra16; }

// The working image of the scaling path: bottom-up 32-bit BGRA.
struct GdiScaler {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  ~GdiScaler() {
    if (bitmap) DeleteObject(bitmap);
    if (dc) DeleteDC(dc);
  }
};

int32_t ScaleFrame(const FrameFormat& f, const uint8_t* data, int32_t srcRowBytes, ImpImageRequest* request) {
  const int32_t wantW = request->width, wantH = request->height;
  // Rows of the source used: every k-th when the frame is more than twice
  // as tall as the picture asked for.
  int32_t h = static_cast<int32_t>(Rows(f.biHeight));
  int32_t step = srcRowBytes;
  if (h / 2 > wantH) {
    const int32_t k = (h / 2) / wantH;
    step = k * srcRowBytes;
    h /= k;
  }
  const uint64_t srcRow = FrameBytes64(f.biWidth, 1, 32), dstRow = uint64_t(wantW) * 4;
  const uint64_t bytes = std::max(srcRow * uint64_t(h), dstRow * uint64_t(wantH)) + 16;
  if (bytes > kMaxWorkBytes) return kImpOutOfMemory;
  PageBuffer work(PageBuffer::kWork, bytes);
  if (!work.data()) return kImpOutOfMemory;
  uint8_t* temp = work.data();
  if (!ConvertFrameFormat(f.biHeight < 0 ? -h : h, step, static_cast<uint32_t>(f.biWidth),
                          static_cast<int32_t>(srcRow), data, temp, f.biCompression, f.biBitCount, kHostPixBgra))
    return kImpFailed;

  FrameFormat image = {};
  FrameFormatFromCodec(&image, f.biWidth, h, 0);
  GdiScaler gdi;
  gdi.dc = CreateCompatibleDC(nullptr);
  if (!gdi.dc) return kImpFailed;
  BITMAPINFO target = {};
  target.bmiHeader = image;
  target.bmiHeader.biWidth = wantW;
  target.bmiHeader.biHeight = wantH;
  target.bmiHeader.biSizeImage = 0;
  void* bits = nullptr;
  gdi.bitmap = CreateDIBSection(gdi.dc, &target, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!gdi.bitmap) return kImpFailed;
  HGDIOBJ old = SelectObject(gdi.dc, gdi.bitmap);
  SetStretchBltMode(gdi.dc, COLORONCOLOR);
  BITMAPINFO source = {};
  source.bmiHeader = image;
  const int drawn = StretchDIBits(gdi.dc, 0, 0, wantW, wantH, 0, 0, f.biWidth, h, temp, &source, DIB_RGB_COLORS,
                                  SRCCOPY);
  SelectObject(gdi.dc, old);
  if (drawn == static_cast<int>(GDI_ERROR) || drawn == 0) return kImpFailed;
  GdiFlush();
  image.biWidth = wantW;
  image.biHeight = wantH;
  image.biSizeImage = static_cast<DWORD>(dstRow * uint64_t(wantH));
  BITMAPINFO back = {};
  back.bmiHeader = image;
  if (GetDIBits(gdi.dc, gdi.bitmap, 0, static_cast<UINT>(wantH), temp, &back, DIB_RGB_COLORS) != wantH)
    return kImpFailed;
  // GDI leaves alpha undefined: the picture is opaque.
  for (uint64_t i = 3; i < dstRow * uint64_t(wantH); i += 4) temp[i] = 0xFF;
  if (!ConvertFrameFormat(wantH, static_cast<int32_t>(dstRow), static_cast<uint32_t>(wantW), request->rowBytes, temp,
                          request->pixels, 0, 32, request->format))
    return kImpFailed;
  return kImpOk;
}

}  // namespace

void CopyRows(void* dst, int32_t srcRowBytes, int32_t height, const void* src, int32_t dstRowBytes) {
  if (!dst || !src || height == 0) return;
  const int32_t rows = height < 0 ? -height : height;
  const size_t bytes = static_cast<size_t>(std::min(std::abs(srcRowBytes), std::abs(dstRowBytes)));
  uint8_t* out = static_cast<uint8_t*>(dst) + intptr_t(dstRowBytes) * (rows - 1);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  intptr_t inStep = srcRowBytes;
  if (height > 0) {
    in += intptr_t(srcRowBytes) * (rows - 1);
    inStep = -inStep;
  }
  for (int32_t r = 0; r < rows; ++r, out -= dstRowBytes, in += inStep) std::memcpy(out, in, bytes);
}

bool ConvertFrameFormat(int32_t height, int32_t srcRowBytes, uint32_t width, int32_t dstRowBytes, const void* src,
                        void* dst, uint32_t compression, uint32_t bitCount, uint32_t hostFormat) {
  if (!src || !dst || height == 0 || width == 0) return false;
  const Source source = SourceKind(compression, bitCount);
  Conversion c;
  if (!FindConversion(hostFormat, source, &c)) return false;
  // RGB layouts, the 16-bit one included, are bottom-up unless the height
  // is negative; the 4:2:2 and r210 layouts are top-down.
  const bool srcTopDown = (source == Source::kRgb32 || source == Source::kRgb24 || source == Source::kArgb32 ||
                           source == Source::kB64a)
                              ? height < 0
                              : true;
  const bool flip = srcTopDown != HostIsTopDown(hostFormat);
  const int32_t rows = static_cast<int32_t>(Rows(height));
  if (!c.entry) {
    CopyRows(dst, srcRowBytes, flip ? -rows : rows, src, dstRowBytes);
    return true;
  }
  // An entry's two kernels write different pictures (their rounding and
  // chroma filters differ), and the destination's address picks the kernel:
  // a host buffer on an 8-byte boundary, as the 32-bit heap gives half of
  // its blocks, would get another picture than the same request into a
  // 16-byte aligned one. Such a frame is converted in aligned memory and
  // copied, so that an answer never depends on where the host put it.
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint8_t* bounce = nullptr;
  const size_t outBytes = size_t(std::abs(dstRowBytes)) * size_t(rows);
  if (dstRowBytes > 0 && !PixelSse2Usable(dst, dstRowBytes) && PixelSse2Usable(nullptr, dstRowBytes)) {
    // Failing that, the frame is converted in place: a picture still.
    // It starts as the host's bytes, so the rows' padding comes back as it was.
    bounce = static_cast<uint8_t*>(_aligned_malloc(outBytes, 16));
    if (bounce) {
      std::memcpy(bounce, dst, outBytes);
      out = bounce;
    }
  }
  if (c.rowing == Rowing::kPositiveFlips) {
    c.entry(src, out, width, srcRowBytes, dstRowBytes, flip ? rows : -rows);
  } else if (flip) {
    // Entries that keep the order flip by walking the source backwards.
    const uint8_t* last = static_cast<const uint8_t*>(src) + intptr_t(srcRowBytes) * (rows - 1);
    c.entry(last, out, width, -srcRowBytes, dstRowBytes, rows);
  } else {
    c.entry(src, out, width, srcRowBytes, dstRowBytes, rows);
  }
  if (bounce) {
    std::memcpy(dst, bounce, outBytes);
    _aligned_free(bounce);
  }
  return true;
}

int32_t ImportFrame(void* reader, ImpImageRequest* request) {
  return ImportGuarded([&]() -> int32_t {
    MediaReader* r = static_cast<MediaReader*>(reader);
    if (!r || !request || !request->pixels) return kImpFailed;
    // A zero duration, or the one quotient that does not fit, is a bad request.
    if (request->duration == 0 || (request->duration == -1 && request->time == INT_MIN)) return kImpBadFile;
    const int32_t frame = request->time / request->duration;
    if (frame < 0 || request->width <= 0 || request->height <= 0) return kImpBadFile;
    const FrameFormat f = r->format.format;
    const uint32_t rows = Rows(f.biHeight);
    if (f.biSize != sizeof(FrameFormat) || rows == 0 || f.biWidth <= 0) return kImpBadFile;
    // Opened first: a reopen on another volume changes the sector size,
    // and with it the buffer the read needs.
    const HRESULT opened = r->OpenFile(false, false);
    if (opened == E_OUTOFMEMORY) return kImpOutOfMemory;
    if (opened != 0) return kImpBadFile;
    PageBuffer buffer(PageBuffer::kRead, r->ReadBufferSize());
    if (!buffer.data()) return kImpOutOfMemory;
    void* data = nullptr;
    const HRESULT read = r->ReadFrame(static_cast<uint32_t>(frame), buffer.data(), &data);
    if (read == E_OUTOFMEMORY) return kImpOutOfMemory;
    if (read != 0 || !data) return kImpBadFile;
    const int32_t srcRowBytes = static_cast<int32_t>(f.biSizeImage / rows);
    // Compared with their signs: a top-down source always takes the scaling path.
    if (request->width == f.biWidth && request->height == f.biHeight)
      return ConvertFrameFormat(f.biHeight, srcRowBytes, static_cast<uint32_t>(f.biWidth), request->rowBytes, data,
                                request->pixels, f.biCompression, f.biBitCount, request->format)
                 ? kImpOk
                 : kImpFailed;
    return ScaleFrame(f, static_cast<const uint8_t*>(data), srcRowBytes, request);
  });
}

int32_t GetRawFrame(ImpRawFrameRequest* request, void** data) {
  return ImportGuarded([&]() -> int32_t {
    if (!request || !data) return kImpFailed;
    MediaReader* r = static_cast<MediaReader*>(request->reader);
    if (!r) return kImpFailed;
    // The read reopens a closed file (a movie moved to another volume) and
    // takes that volume's sector size: the block is sized after it.
    const HRESULT opened = r->OpenFile(false, false);
    if (opened == E_OUTOFMEMORY) return kImpOutOfMemory;
    if (opened != 0) return kImpBadFile;
    const uintptr_t sector = r->sectorSize;
    if (!sector || (sector & (sector - 1)) || sector > kMaxRawSector) return kImpFailed;
    const uint64_t size = uint64_t(r->ReadBufferSize()) + sector + kRawHeaderBytes;
    if (size > kMaxWorkBytes) return kImpOutOfMemory;
    uint8_t* p = new uint8_t[static_cast<size_t>(size)];
    uint8_t* read = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + sector + 27) & ~(sector - 1));
    void* frame = nullptr;
    const HRESULT got = r->ReadFrame(request->frame, read, &frame);
    if (got != 0 || !frame) {
      delete[] p;
      return got == E_OUTOFMEMORY ? kImpOutOfMemory : kImpBadFile;
    }
    uint8_t* at = static_cast<uint8_t*>(frame);
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    const uint32_t tag1 = kRawTag1, tag2 = kRawTag2, low = static_cast<uint32_t>(address);
    std::memcpy(at - 28, &tag1, 4);
    std::memcpy(at - 24, &low, 4);
    std::memcpy(at - 20, &tag2, 4);
    // The 64-bit build keeps the address's upper half after the second tag.
    const uint32_t high = static_cast<uint32_t>(uint64_t(address) >> 32);
    std::memcpy(at - 16, &high, 4);
    *data = frame;
    return kImpOk;
  });
}

int32_t FreeRawFrame(void* data) {
  if (!data) return kImpFailed;
  const uint8_t* at = static_cast<const uint8_t*>(data);
  uint32_t tag1, tag2, low, high;
  std::memcpy(&tag1, at - 28, 4);
  std::memcpy(&low, at - 24, 4);
  std::memcpy(&tag2, at - 20, 4);
  std::memcpy(&high, at - 16, 4);
  if (tag1 != kRawTag1 || tag2 != kRawTag2) return kImpFailed;
  uintptr_t address = low;
  if (sizeof(void*) == 8) address = static_cast<uintptr_t>(uint64_t(high) << 32 | low);
  const uintptr_t lead = reinterpret_cast<uintptr_t>(at) - address;
  if (address > reinterpret_cast<uintptr_t>(at) || lead < kRawHeaderBytes || lead > kMaxRawLead) return kImpFailed;
  uint8_t* p = reinterpret_cast<uint8_t*>(address);
  // A block freed once must not be taken for ours again.
  std::memset(const_cast<uint8_t*>(at) - 28, 0, 12);
  delete[] p;
  return kImpOk;
}

int32_t ImportAudio(HostStdParms* stdParms, void* reader, ImpAudioRequest* request) {
  return ImportGuarded([&]() -> int32_t {
    AviReader* avi = AsAviReader(reader);
    if (!avi || !request || !request->privateData || !*request->privateData) return kImpFailed;
    ImporterPrivateData* priv = reinterpret_cast<ImporterPrivateData*>(*request->privateData);
    int64_t position = request->first < 0 ? priv->audioPosition : request->first;
    int64_t wanted = request->count;
    int64_t beyond = 0;
    if (position + wanted > priv->audioTotal) {
      beyond = std::min<int64_t>(position + wanted - priv->audioTotal, wanted);
      wanted -= beyond;
      priv->audioPosition = priv->audioTotal;
    } else {
      priv->audioPosition = position + wanted;
    }
    const uint32_t channels = avi->audioFormat.nChannels;
    if (request->count) {
      if (!request->channels || channels == 0) return kImpFailed;
      for (uint32_t c = 0; c < channels; ++c)
        if (!request->channels[c]) return kImpFailed;
    }

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) return kImpFailed;
    struct EventCloser {
      HANDLE h;
      ~EventCloser() { CloseHandle(h); }
    } closer{event};

    HostUtilityFuncs* utility = stdParms && stdParms->funcs ? stdParms->funcs->utility : nullptr;
    if (!utility || !utility->suiteGetter) return kImpOk;
    HostSuiteFuncs* suites = utility->suiteGetter();
    if (!suites || !suites->acquire) return kImpOk;
    const void* found = nullptr;
    if (suites->acquire(kAudioSuite, 1, &found) != 0 || !found) return kImpFailed;
    const HostAudioSuite* suite = static_cast<const HostAudioSuite*>(found);
    int32_t result = kImpOk;
    // This call's own bounce buffer and cursor: other host threads read the
    // same reader's sound meanwhile. It goes however the reads end, a throw
    // of the host's conversion included.
    AviAudioReads reads;
    try {
      const WAVEFORMATEX wfx = avi->audioFormat;
      if (!IsPlainPcm16(wfx) || !suite->convert16ToFloat) {
        result = kImpFailed;
      } else {
        std::vector<float*> cursor(request->channels, request->channels + channels);
        while (wanted > 0) {
          OVERLAPPED ov = {};
          ov.hEvent = event;
          ResetEvent(event);
          void* data = nullptr;
          uint32_t n = 0;
          const HRESULT read = avi->ReadAudio(reads, static_cast<uint64_t>(position), &data, &n, &ov);
          if (read != 0 || n == 0 || !data) {
            result = read == E_OUTOFMEMORY ? kImpOutOfMemory : kImpFailed;
            break;
          }
          const int32_t take = static_cast<int32_t>(std::min<int64_t>(n, wanted));
          suite->convert16ToFloat(data, cursor.data(), static_cast<int32_t>(channels), take);
          position += take;
          wanted -= take;
          for (float*& c : cursor) c += take;
        }
        if (beyond > 0)
          for (uint32_t c = 0; c < channels; ++c)
            std::fill(request->channels[c] + (request->count - beyond), request->channels[c] + request->count, 0.0f);
      }
    } catch (const std::bad_alloc&) {
      result = kImpOutOfMemory;
    }
    if (suites->release) suites->release(kAudioSuite, 1);
    return result;
  });
}
