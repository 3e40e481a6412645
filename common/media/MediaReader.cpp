#include "MediaReader.h"

#include <shlwapi.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BmpTgaLimits.h"
#include "FileIo.h"

namespace {
// A read that has not finished after this long is cancelled.
const DWORD kReadTimeoutMs = 60000;

uint64_t RoundUp(uint64_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }
}  // namespace

MediaReader::MediaReader(const char* path_)
    : refCount(0),
      path(path_ ? path_ : ""),
      file(nullptr),
      sectorSize(0),
      frameCount(0),
      videoStreams(0),
      audioStreams(0),
      format(),
      audioFormat(),
      frameDuration(0),
      identity(),
      readBytes(0) {
  format.format.biSize = kFrameFormatSlotSize;
  audioFormat.cbSize = 18;
  InitializeCriticalSection(&fileLock);
}

MediaReader::~MediaReader() {
  CloseFile();
  DeleteCriticalSection(&fileLock);
}

LONG MediaReader::AddRef() noexcept { return InterlockedIncrement(&refCount); }
LONG MediaReader::Release() noexcept { return InterlockedDecrement(&refCount); }

HRESULT MediaReader::OpenFile(bool synchronous, bool write) noexcept {
  EnterCriticalSection(&fileLock);
  HRESULT hr = 0;
  if (!file) {
    DWORD flags = synchronous ? FILE_ATTRIBUTE_READONLY
                              : FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_READONLY;
    HANDLE h = g_fileIo->createFile(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h) {
      hr = HresultFromLastError();
    } else {
      file = h;
      hr = QuerySectorSize();
      FileIdentity found;
      if (hr == 0 && IdentifyHandle(h, &found)) {
        if (!identity.known)
          identity = found;
        else if (found != identity)
          hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // not the file this reader parsed
      }
      // A handle whose sector size is unknown cannot be read unbuffered.
      if (hr != 0) {
        g_fileIo->closeHandle(file);
        file = nullptr;
      }
    }
  }
  LeaveCriticalSection(&fileLock);
  return hr;
}

HRESULT MediaReader::QuerySectorSize() noexcept {
  DWORD need = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (!need) return HresultFromLastError();
  // Out of memory answers an error: nothing may throw out of a reader.
  std::unique_ptr<char[]> full(new (std::nothrow) char[need + 1]);
  if (!full) return E_OUTOFMEMORY;
  DWORD got = GetFullPathNameA(path.c_str(), need + 1, full.get(), nullptr);
  if (!got || got > need) return HresultFromLastError();
  // The root is at the start and short; the path functions want MAX_PATH buffers.
  char root[MAX_PATH + 2] = {};
  std::strncpy(root, full.get(), MAX_PATH - 2);
  if (!PathStripToRootA(root)) return E_FAIL;
  // GetDiskFreeSpace wants the trailing backslash (a UNC root fails without it).
  if (!PathAddBackslashA(root)) return E_FAIL;
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!g_fileIo->getDiskFreeSpace(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
    return HresultFromLastError();
  if (bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) return E_FAIL;
  sectorSize = bytesPerSector;
  return 0;
}

HRESULT MediaReader::CloseFile() noexcept {
  EnterCriticalSection(&fileLock);
  if (file) {
    g_fileIo->closeHandle(file);
    file = nullptr;
  }
  LeaveCriticalSection(&fileLock);
  return 0;
}

HRESULT MediaReader::SeekFile(int64_t* position, DWORD moveMethod) noexcept {
  if (!file || !position) return E_POINTER;
  LARGE_INTEGER distance, now;
  distance.QuadPart = *position;
  if (!SetFilePointerEx(file, distance, &now, moveMethod)) return HresultFromLastError();
  *position = now.QuadPart;
  return 0;
}

HRESULT MediaReader::MoveFilePointer(LONG low, LONG high, DWORD moveMethod) noexcept {
  if (!file) return E_POINTER;
  LARGE_INTEGER distance;
  distance.LowPart = static_cast<DWORD>(low);
  distance.HighPart = high;
  if (!SetFilePointerEx(file, distance, nullptr, moveMethod)) return HresultFromLastError();
  return 0;
}

uint64_t MediaReader::TellFile(HRESULT* result) noexcept {
  if (!file) {
    if (result) *result = E_POINTER;
    return 0;
  }
  LARGE_INTEGER zero, now;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(file, zero, &now, FILE_CURRENT)) {
    if (result) *result = HresultFromLastError();
    return 0;
  }
  if (result) *result = 0;
  return static_cast<uint64_t>(now.QuadPart);
}

HRESULT MediaReader::ReadBytes(void* buffer, uint32_t count) noexcept {
  if (!file || !buffer) return E_POINTER;
  DWORD got = 0;
  if (!g_fileIo->readFile(file, buffer, count, &got, nullptr)) return HresultFromLastError();
  return got == count && got > 0 ? 0 : E_FAIL;
}

HRESULT MediaReader::IssueRead(void* buffer, uint32_t count, OVERLAPPED* overlapped,
                               uint32_t minimum) noexcept {
  if (!file || !buffer) return E_POINTER;
  if (minimum > count) minimum = count;
  DWORD got = 0;
  if (!g_fileIo->readFile(file, buffer, count, &got, overlapped)) {
    DWORD e = GetLastError();
    if (overlapped && e == ERROR_IO_PENDING) return 1;
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
  }
  // A read that ends at the end of the file stops short of the last sector.
  return got >= minimum && got <= count && got > 0 ? 0 : E_FAIL;
}

uint32_t MediaReader::SectorOffset(uint64_t offset) const noexcept {
  return sectorSize ? static_cast<uint32_t>(offset & (sectorSize - 1)) : 0;
}

HRESULT MediaReader::BeginAlignedRead(OVERLAPPED* overlapped, uint64_t* offset, void* buffer,
                                      uint32_t count) noexcept {
  HRESULT hr = OpenFile(false, false);
  if (hr != 0) return hr;
  if (!overlapped || !offset || !buffer) return E_POINTER;
  if (sectorSize == 0) return E_FAIL;
  uint32_t lead = SectorOffset(*offset);
  *offset -= lead;
  uint64_t wanted = static_cast<uint64_t>(lead) + count;
  uint64_t total = RoundUp(wanted, sectorSize);
  if (count == 0 || total > 0xFFFFFFFFull - sectorSize) return E_FAIL;
  overlapped->Offset = static_cast<DWORD>(*offset);
  overlapped->OffsetHigh = static_cast<DWORD>(*offset >> 32);
  return IssueRead(buffer, static_cast<uint32_t>(total), overlapped, static_cast<uint32_t>(wanted));
}

HRESULT MediaReader::WaitRead(OVERLAPPED* overlapped, uint32_t minimum) noexcept {
  HRESULT hr = OpenFile(false, false);
  if (hr != 0) return hr;
  if (!file || !overlapped) return E_POINTER;
  if (overlapped->hEvent && WaitForSingleObject(overlapped->hEvent, kReadTimeoutMs) == WAIT_TIMEOUT) {
    // Never leave a read running into a buffer the caller is about to reuse.
    g_fileIo->cancelIoEx(file, overlapped);
    DWORD ignored = 0;
    g_fileIo->getOverlappedResult(file, overlapped, &ignored, TRUE);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  DWORD got = 0;
  if (!g_fileIo->getOverlappedResult(file, overlapped, &got, TRUE)) return HresultFromLastError();
  if (got == 0 || got < minimum) return E_FAIL;
  return 0;
}

HRESULT MediaReader::ReadAt(uint64_t offset, void* buffer, uint32_t count) noexcept {
  HRESULT hr = OpenFile(false, false);
  if (hr != 0) return hr;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  hr = IssueRead(buffer, count, &ov);
  if (hr == 1) hr = WaitRead(&ov, count);
  CloseHandle(ov.hEvent);
  return hr;
}

HRESULT MediaReader::ReadAlignedAt(uint64_t offset, void* buffer, uint32_t count,
                                   uint32_t* lead) noexcept {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  uint64_t start = offset;
  HRESULT hr = BeginAlignedRead(&ov, &start, buffer, count);
  uint32_t l = static_cast<uint32_t>(offset - start);
  if (hr == 1) hr = WaitRead(&ov, l + count);
  if (lead) *lead = l;
  CloseHandle(ov.hEvent);
  return hr;
}

HRESULT MediaReader::WriteBytes(const void* data, uint32_t count) noexcept {
  if (!file || !data) return E_POINTER;
  DWORD put = 0;
  if (g_fileIo->writeFile(file, data, count, &put, nullptr) && put == count) return 0;
  return HresultFromLastError();
}

HRESULT MediaReader::WriteAt(uint64_t offset, DWORD moveMethod, const void* data, uint32_t count) noexcept {
  HRESULT hr = MoveFilePointer(static_cast<LONG>(offset), static_cast<LONG>(offset >> 32), moveMethod);
  if (hr != 0) return hr;
  return WriteBytes(data, count);
}

HRESULT MediaReader::ReadFrame(uint32_t frame, void* buffer, void** data) noexcept {
  if (!buffer || !data) return E_POINTER;
  *data = nullptr;
  const HRESULT opened = OpenFile(false, false);
  if (!file) return opened < 0 ? opened : E_FAIL;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  HRESULT r = BeginRead(frame, buffer, &ov);
  if (r >= 0) r = EndRead(frame, buffer, data, r == 1 ? &ov : nullptr);
  CloseHandle(ov.hEvent);
  return r;
}

uint32_t MediaReader::ReadBufferSize() noexcept {
  uint32_t frameBytes = format.format.biSizeImage > readBytes ? format.format.biSizeImage : readBytes;
  return frameBytes + 2 * sectorSize + 8;
}

HRESULT MediaReader::FrameFormatFromDepth(FrameFormat* out, int32_t width, int32_t height,
                                          uint32_t bitCount) noexcept {
  if (!out) return E_POINTER;
  int32_t rows = height < 0 ? -height : height;
  std::memset(out, 0, sizeof *out);
  out->biSize = 40;
  out->biWidth = width;
  out->biHeight = rows;
  out->biPlanes = 1;
  out->biBitCount = static_cast<WORD>(bitCount);
  switch (bitCount) {
    case 20:
      out->biCompression = kFourccV210;
      break;
    case 24:
    case 32:
      out->biCompression = 0;
      break;
    case 30:
      out->biCompression = kFourccR210;
      break;
    default:
      out->biCompression = kFourccUYVY;
      break;
  }
  // Counted in 64 bits: width x depth x rows passes 32 bits long before the
  // frame does. A frame no reader could read is refused, its size left 0.
  const uint64_t w = static_cast<uint32_t>(width);
  const uint64_t bytes = (bitCount == 20 || bitCount == 30) ? FrameBytes64(width, rows, bitCount)
                                                            : w * bitCount * static_cast<uint32_t>(rows) / 8;
  if (width <= 0 || bytes == 0 || bytes > kMaxFrameBytes) return E_FAIL;
  out->biSizeImage = static_cast<uint32_t>(bytes);
  return 0;
}

uint32_t MediaReader::FrameBytes(int32_t width, int32_t height, uint32_t bitCount) noexcept {
  return ::FrameBytes(width, height, bitCount);
}
