#include "TgaReader.h"

#include <cstdint>
#include <cstring>

#include "BmpTgaLimits.h"
#include "FileIo.h"
#include "TgaRle.h"

namespace {
const char kTgaSignature[16] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E'};
// The users of a shared read that did not wait for it themselves give up
// after this long: the one that waits cancels it after a minute.
const DWORD kSharedWaitMs = 65000;
struct FileLockHold {
  explicit FileLockHold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~FileLockHold() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};
uint64_t RoundUp(uint64_t value, uint64_t unit) { return unit ? (value + unit - 1) / unit * unit : value; }
}  // namespace

TgaReader::TgaReader(const char* path, HRESULT* result)
    : MediaReader(path),
      header(),
      footer(),
      extensionArea(),
      imageId(),
      runLengthEncoded(0),
      sharedBuffer(nullptr),
      pendingRead(nullptr),
      users(0),
      dataOffset(0),
      dataLength(0),
      readLength(0),
      sharedReadFailed(0),
      sharedWaiter(0),
      sharedDone(CreateEventA(nullptr, TRUE, TRUE, nullptr)) {
  if (result) *result = sharedDone ? 0 : HresultFromLastError();
}

TgaReader::~TgaReader() {
  FreeShared();
  CloseFile();
  if (sharedDone) CloseHandle(sharedDone);
  lock.DeleteLock();
}

void TgaReader::FreeShared() noexcept {
  if (sharedBuffer) VirtualFree(sharedBuffer, 0, MEM_RELEASE);
  sharedBuffer = nullptr;
}

HRESULT TgaReader::Open() noexcept {
  HRESULT hr = OpenFile(true, false);
  if (hr < 0) return hr;
  struct Closer {
    TgaReader* r;
    ~Closer() { r->CloseFile(); }
  } closer{this};

  LARGE_INTEGER size;
  if (!g_fileIo->getFileSizeEx(file, &size)) return HresultFromLastError();
  uint64_t fileSize = uint64_t(size.QuadPart);
  if (fileSize < sizeof header) return E_FAIL;

  uint64_t end = fileSize;
  int64_t pos = int64_t(fileSize) - int64_t(sizeof footer);
  if (pos >= int64_t(sizeof header) && SeekFile(&pos, FILE_BEGIN) >= 0 &&
      ReadBytes(&footer, sizeof footer) >= 0 && memcmp(footer.signature, kTgaSignature, 16) == 0) {
    end = uint64_t(pos);
    if (footer.extensionOffset) {
      int64_t at = footer.extensionOffset;
      if (SeekFile(&at, FILE_BEGIN) >= 0) ReadBytes(extensionArea, 495);
    }
    if (footer.developerOffset) {
      int64_t at = footer.developerOffset;
      SeekFile(&at, FILE_BEGIN);
    }
  } else {
    memset(&footer, 0, sizeof footer);
  }
  if (end > 0xFFFFFFFFull) return E_FAIL;

  int64_t zero = 0;
  if ((hr = SeekFile(&zero, FILE_BEGIN)) < 0) return hr;
  if ((hr = ReadBytes(&header, sizeof header)) < 0) return hr;

  switch (header.imageType) {
    case 2:
    case 3:
      runLengthEncoded = 0;
      break;
    case 10:
    case 11:
      runLengthEncoded = 1;
      break;
    default:
      return E_FAIL;
  }
  if ((header.pixelDepth != 24 && header.pixelDepth != 32) || header.colorMapType != 0) return E_FAIL;
  if (header.width == 0 || header.height == 0) return E_FAIL;
  const uint64_t frameBytes = uint64_t(header.width) * header.height * (header.pixelDepth / 8);
  if (!StillFrameFits(frameBytes, sectorSize)) return E_FAIL;
  if (header.idLength && (hr = ReadBytes(imageId, header.idLength)) < 0) return hr;

  dataOffset = uint32_t(sizeof header) + header.idLength;
  // A file too short to hold its own header and image id has no pixel data.
  if (end < dataOffset) return E_FAIL;
  dataLength = uint32_t(end) - dataOffset;

  frameCount = 1;
  videoStreams = 1;
  audioStreams = 0;
  if ((hr = FrameFormatFromDepth(&format.format, header.width, header.height, header.pixelDepth)) < 0) return hr;
  if (header.descriptor & 0x20) format.format.biHeight = -format.format.biHeight;

  const uint64_t bytesPerPixel = header.pixelDepth / 8;
  const uint64_t pixels = uint64_t(header.width) * header.height;
  // Worst case of run-length data: one header byte per pixel.
  uint64_t want = runLengthEncoded ? pixels * (bytesPerPixel + 1) : frameBytes;
  if (want > dataLength) want = dataLength;
  if (runLengthEncoded && RoundUp(want + 2ull * sectorSize, sectorSize) > 0xFFFFFFFFull) return E_FAIL;
  if (!want) return E_FAIL;
  readLength = uint32_t(want);
  return 0;
}

HRESULT TgaReader::BeginRead(uint32_t, void* buffer, OVERLAPPED* overlapped) noexcept {
  if (!buffer || !overlapped) return E_POINTER;
  // The file lock first, then this reader's own: the order every path keeps.
  FileLockHold file(&fileLock);
  ScopedLock hold(lock);
  uint64_t offset = dataOffset;
  if (!runLengthEncoded) {
    // A file shorter than its image has no whole frame to give.
    if (readLength < uint64_t(header.width) * header.height * (header.pixelDepth / 8)) return E_FAIL;
    return BeginAlignedRead(overlapped, &offset, buffer, readLength);
  }

  users += 1;
  if (users > 1) return 0;  // the shared data is, or is being, read
  HRESULT hr = OpenFile(false, false);
  if (hr < 0 || !sectorSize) {
    users = 0;
    return hr < 0 ? hr : E_FAIL;
  }
  const uint64_t bytes = RoundUp(uint64_t(readLength) + 2ull * sectorSize, sectorSize);
  // Checked at open for that volume's sectors; a larger sector now must
  // not wrap the size in a 32-bit process.
  if (bytes > SIZE_MAX) {
    users = 0;
    return E_OUTOFMEMORY;
  }
  sharedBuffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_t(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!sharedBuffer) {
    users = 0;
    return E_OUTOFMEMORY;
  }
  sharedReadFailed = 0;
  hr = BeginAlignedRead(overlapped, &offset, sharedBuffer, readLength);
  if (hr < 0) {
    FreeShared();
    users = 0;
    return hr;
  }
  pendingRead = hr == 1 ? overlapped : nullptr;
  if (pendingRead) ResetEvent(sharedDone);
  return hr;
}

HRESULT TgaReader::EndRead(uint32_t, void* buffer, void** data, OVERLAPPED* pending) noexcept {
  if (!buffer || !data) return E_POINTER;
  if (!runLengthEncoded) {
    // The caller's own read into its own buffer: nothing shared to guard.
    HRESULT hr = pending ? WaitRead(pending, SectorOffset(dataOffset) + readLength) : 0;
    if (hr < 0) return hr;
    *data = static_cast<uint8_t*>(buffer) + SectorOffset(dataOffset);
    return 0;
  }
  // Every wait below runs with no lock held: one user waits for the shared
  // read, the others for its end.
  OVERLAPPED* wait = nullptr;
  bool others = false;
  {
    ScopedLock hold(lock);
    if (!users) return E_UNEXPECTED;  // no BeginRead counted this caller in
    if (pendingRead && !sharedWaiter) {
      wait = pendingRead;
      sharedWaiter = 1;
    } else if (pendingRead) {
      others = true;
    }
  }
  HRESULT hr = 0;
  if (wait) {
    hr = WaitRead(wait, 1);
    ScopedLock hold(lock);
    if (hr < 0) sharedReadFailed = 1;
    pendingRead = nullptr;
    sharedWaiter = 0;
    SetEvent(sharedDone);
  } else if (others && WaitForSingleObject(sharedDone, kSharedWaitMs) != WAIT_OBJECT_0) {
    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  {
    ScopedLock hold(lock);
    if (pendingRead) {
      if (hr >= 0) hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    } else if (!sharedBuffer) {
      hr = E_POINTER;
    } else if (hr >= 0 && sharedReadFailed) {
      hr = E_FAIL;
    }
  }
  // The shared data stays until this caller counts itself out below.
  if (hr >= 0) {
    TgaDecodeRle(sharedBuffer + SectorOffset(dataOffset), readLength, static_cast<uint8_t*>(buffer),
                 format.format.biSizeImage, header.pixelDepth / 8,
                 uint64_t(header.width) * header.height);
    *data = buffer;
  }
  ScopedLock hold(lock);
  users -= 1;
  if (!users && !pendingRead) {
    FreeShared();
    sharedReadFailed = 0;
  }
  return hr;
}
