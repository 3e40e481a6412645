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
// A write waits for the reads in flight at most this long: each of them
// ends within kReadTimeoutMs of its issue once its caller waits for it.
const DWORD kReadsDrainMs = kReadTimeoutMs + 5000;
// A write waits this long for another write of the same file to end.
const DWORD kWriteQueueMs = 30000;

struct FileLockHold {
  explicit FileLockHold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~FileLockHold() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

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
      readBytes(0),
      readsInFlight_(),
      readsInFlightCount_(0),
      writer_(0),
      writeHandle_(nullptr) {
  format.format.biSize = kFrameFormatSlotSize;
  audioFormat.cbSize = 18;
  InitializeCriticalSection(&fileLock);
  noReads_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  noWrite_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
}

MediaReader::~MediaReader() {
  CloseFile();
  if (noReads_) CloseHandle(noReads_);
  if (noWrite_) CloseHandle(noWrite_);
  DeleteCriticalSection(&fileLock);
}

HRESULT MediaReader::WaitForWrite(DWORD timeoutMs) noexcept {
  if (!noWrite_) return E_OUTOFMEMORY;
  {
    FileLockHold hold(&fileLock);
    // The write's own thread never waits for itself.
    if (!writer_ || writer_ == GetCurrentThreadId()) return 0;
  }
  return WaitForSingleObject(noWrite_, timeoutMs) == WAIT_OBJECT_0 ? 0 : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT MediaReader::BeginFileWrite() noexcept {
  if (!noReads_ || !noWrite_) return E_OUTOFMEMORY;
  const DWORD me = GetCurrentThreadId();
  const DWORD started = GetTickCount();
  for (;;) {
    {
      FileLockHold hold(&fileLock);
      if (writer_ == me) return E_UNEXPECTED;
      if (!writer_) {
        // From here no read is issued until EndFileWrite.
        writer_ = me;
        ResetEvent(noWrite_);
        break;
      }
    }
    const DWORD spent = GetTickCount() - started;
    if (spent >= kWriteQueueMs || WaitForSingleObject(noWrite_, kWriteQueueMs - spent) != WAIT_OBJECT_0)
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  // The reads in flight end on the read handle before it is closed.
  HRESULT hr = WaitForSingleObject(noReads_, kReadsDrainMs) == WAIT_OBJECT_0 ? 0 : HRESULT_FROM_WIN32(ERROR_BUSY);
  FileLockHold hold(&fileLock);
  if (hr == 0) {
    if (file) {
      g_fileIo->closeHandle(file);
      file = nullptr;
    }
    hr = OpenFile(true, true);
    if (hr == 0 && !file) hr = E_FAIL;
    if (hr == 0) writeHandle_ = file;
  }
  // Under the same hold: no reader sees the file closed while it is held.
  if (hr != 0) EndFileWrite();
  return hr;
}

void MediaReader::EndFileWrite() noexcept {
  FileLockHold hold(&fileLock);
  if (writer_ != GetCurrentThreadId()) return;
  if (file && file == writeHandle_) {
    g_fileIo->closeHandle(file);
    file = nullptr;
  }
  writeHandle_ = nullptr;
  writer_ = 0;
  SetEvent(noWrite_);
}

void MediaReader::ReadDone(OVERLAPPED* overlapped) noexcept {
  FileLockHold hold(&fileLock);
  for (uint32_t i = 0; i < readsInFlightCount_; ++i) {
    if (readsInFlight_[i] != overlapped) continue;
    readsInFlight_[i] = readsInFlight_[--readsInFlightCount_];
    readsInFlight_[readsInFlightCount_] = nullptr;
    if (!readsInFlightCount_) SetEvent(noReads_);
    return;
  }
}

HRESULT MediaReader::IssueCountedRead(void* buffer, uint32_t count, OVERLAPPED* overlapped,
                                      uint32_t minimum) noexcept {
  FileLockHold hold(&fileLock);
  // The write handle is never read through.
  if (writer_) return kRefusedByWrite;
  HRESULT hr = OpenFile(false, false);
  if (hr != 0) return hr;
  if (overlapped && readsInFlightCount_ >= kMaxReadsInFlight) return HRESULT_FROM_WIN32(ERROR_BUSY);
  hr = IssueRead(buffer, count, overlapped, minimum);
  if (hr == 1) {
    // A record carries one read at a time: one left unwaited is replaced.
    uint32_t i = 0;
    while (i < readsInFlightCount_ && readsInFlight_[i] != overlapped) ++i;
    if (i == readsInFlightCount_) readsInFlight_[readsInFlightCount_++] = overlapped;
    ResetEvent(noReads_);
  }
  return hr;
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
  // A write's handle is closed by EndFileWrite alone, when the write is done.
  if (file && file != writeHandle_) {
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
  // Sized and issued under one hold: no reopen at another sector size
  // comes between.
  FileLockHold hold(&fileLock);
  if (writer_) return kRefusedByWrite;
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
  return IssueCountedRead(buffer, static_cast<uint32_t>(total), overlapped, static_cast<uint32_t>(wanted));
}

HRESULT MediaReader::WaitRead(OVERLAPPED* overlapped, uint32_t minimum) noexcept {
  if (!overlapped) return E_POINTER;
  // The handle the read was issued on; waited for without the lock. A read
  // whose handle was closed meanwhile ended there: a reopened handle knows
  // nothing of it, so none is opened here.
  HANDLE h;
  {
    FileLockHold hold(&fileLock);
    h = file;
  }
  if (!h && !overlapped->hEvent) return E_POINTER;
  struct Done {
    MediaReader* r;
    OVERLAPPED* o;
    ~Done() { r->ReadDone(o); }
  } done{this, overlapped};
  if (overlapped->hEvent && WaitForSingleObject(overlapped->hEvent, kReadTimeoutMs) == WAIT_TIMEOUT) {
    // Never leave a read running into a buffer the caller is about to reuse.
    if (h) g_fileIo->cancelIoEx(h, overlapped);
    DWORD ignored = 0;
    g_fileIo->getOverlappedResult(h, overlapped, &ignored, TRUE);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  DWORD got = 0;
  if (!g_fileIo->getOverlappedResult(h, overlapped, &got, TRUE)) return HresultFromLastError();
  if (got == 0 || got < minimum) return E_FAIL;
  return 0;
}

bool MediaReader::WriteIsMine() noexcept {
  FileLockHold hold(&fileLock);
  return writer_ == GetCurrentThreadId();
}

// A write that begins between the wait for writes and the read refuses
// the read, which then waits for that write too, within one bound.
HRESULT MediaReader::WaitForWriteSince(DWORD started) noexcept {
  const DWORD spent = GetTickCount() - started;
  return spent < kReadTimeoutMs ? WaitForWrite(kReadTimeoutMs - spent) : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT MediaReader::ReadAt(uint64_t offset, void* buffer, uint32_t count) noexcept {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  const DWORD started = GetTickCount();
  HRESULT hr;
  do {
    hr = WaitForWriteSince(started);
    if (hr != 0) break;
    ResetEvent(ov.hEvent);
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    hr = IssueCountedRead(buffer, count, &ov, 0xFFFFFFFFu);
  } while (hr == kRefusedByWrite && !WriteIsMine());
  if (hr == 1) hr = WaitRead(&ov, count);
  CloseHandle(ov.hEvent);
  return hr;
}

HRESULT MediaReader::ReadAlignedAt(uint64_t offset, void* buffer, uint32_t count,
                                   uint32_t* lead) noexcept {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  const DWORD started = GetTickCount();
  uint64_t start = offset;
  HRESULT hr;
  do {
    hr = WaitForWriteSince(started);
    if (hr != 0) {
      CloseHandle(ov.hEvent);
      return hr;
    }
    ResetEvent(ov.hEvent);
    start = offset;
    hr = BeginAlignedRead(&ov, &start, buffer, count);
  } while (hr == kRefusedByWrite && !WriteIsMine());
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
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return HresultFromLastError();
  HRESULT r;
  const DWORD started = GetTickCount();
  for (;;) {
    // A rewrite of the file ends before this read starts; one that began
    // in between refuses the read, which then waits again.
    const DWORD spent = GetTickCount() - started;
    r = spent < kReadTimeoutMs ? WaitForWrite(kReadTimeoutMs - spent) : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    if (r != 0) break;
    // Opened and looked at under the lock: a write that starts and ends
    // meanwhile closes the handle it swapped in, which is no failure of
    // this read.
    HRESULT opened = 0;
    bool writing = false, open = false;
    {
      FileLockHold hold(&fileLock);
      writing = writer_ && writer_ != GetCurrentThreadId();
      if (!writing) {
        opened = OpenFile(false, false);
        open = file != nullptr;
      }
    }
    if (writing) continue;
    if (!open) {
      r = opened < 0 ? opened : E_FAIL;
      break;
    }
    ResetEvent(ov.hEvent);
    r = BeginRead(frame, buffer, &ov);
    if (r != kRefusedByWrite || WriteIsMine()) break;
  }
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
