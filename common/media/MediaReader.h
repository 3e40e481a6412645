// The abstract, reference-counted reader of one media file. Both plug-ins
// build it (and every reader derived from it) from this one definition: the
// importer reads fields directly and either side may delete what the other
// made, so the layout and the order of the virtual operations are fixed.
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <string>

#include "FileIdentity.h"
#include "FrameFormat.h"

static_assert(sizeof(WAVEFORMATEX) == 18, "sound format");

class MediaReader {
 public:
  explicit MediaReader(const char* path);
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // Virtual operations, in this order. All are noexcept: they may be called
  // from the other plug-in, and no exception may cross a module boundary.
  virtual ~MediaReader();
  // Parses the file; fills frameCount, format, audioFormat and frameDuration.
  virtual HRESULT Open() noexcept = 0;
  // Starts reading one frame into buffer: 0 complete, 1 pending, < 0 error.
  virtual HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept = 0;
  // Finishes that read (waits when pending is given) and points *data at
  // the frame's first byte inside buffer.
  virtual HRESULT EndRead(uint32_t frame, void* buffer, void** data,
                          OVERLAPPED* pending) noexcept = 0;
  // Synchronous read of one frame.
  virtual HRESULT ReadFrame(uint32_t frame, void* buffer, void** data) noexcept;
  // Bytes a buffer for the read operations must hold.
  virtual uint32_t ReadBufferSize() noexcept;
  // Opens the file when it is not open; 0 or an error.
  virtual HRESULT OpenFile(bool synchronous, bool write) noexcept;

  LONG AddRef() noexcept;
  // Never deletes the reader: whoever sees 0 does.
  LONG Release() noexcept;

  HRESULT QuerySectorSize() noexcept;
  HRESULT CloseFile() noexcept;
  HRESULT SeekFile(int64_t* position, DWORD moveMethod) noexcept;
  HRESULT MoveFilePointer(LONG low, LONG high, DWORD moveMethod) noexcept;
  uint64_t TellFile(HRESULT* result) noexcept;
  HRESULT ReadBytes(void* buffer, uint32_t count) noexcept;
  // A completed read must bring at least minimum bytes (a read that covers
  // the end of the file stops short of its last sector).
  HRESULT IssueRead(void* buffer, uint32_t count, OVERLAPPED* overlapped,
                    uint32_t minimum = 0xFFFFFFFFu) noexcept;
  uint32_t SectorOffset(uint64_t offset) const noexcept;
  HRESULT BeginAlignedRead(OVERLAPPED* overlapped, uint64_t* offset, void* buffer,
                           uint32_t count) noexcept;
  HRESULT WaitRead(OVERLAPPED* overlapped, uint32_t minimum = 1) noexcept;
  HRESULT ReadAt(uint64_t offset, void* buffer, uint32_t count) noexcept;
  HRESULT ReadAlignedAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* lead) noexcept;
  HRESULT WriteBytes(const void* data, uint32_t count) noexcept;
  HRESULT WriteAt(uint64_t offset, DWORD moveMethod, const void* data, uint32_t count) noexcept;

  static HRESULT FrameFormatFromDepth(FrameFormat* out, int32_t width, int32_t height,
                                      uint32_t bitCount) noexcept;
  static uint32_t FrameBytes(int32_t width, int32_t height, uint32_t bitCount) noexcept;
  FrameFormatSlot GetFrameFormat() const noexcept { return format; }

  volatile LONG refCount;
  std::string path;
  HANDLE file;
  uint32_t sectorSize;
  uint32_t frameCount;
  uint32_t videoStreams;
  uint32_t audioStreams;
  FrameFormatSlot format;
  WAVEFORMATEX audioFormat;
  uint32_t frameDuration;
  // Guards the handle (its open, close and swap), the issue of every read
  // on it and the reads-and-write bookkeeping below.
  //
  // Lock order, the same on every path (the player's threads, the
  // importer's and the trim's, stills on host threads) and for every reader
  // (AVI, Targa, BMP, image sequences, QuickTime), outermost first:
  //   1. the reader cache's lock;
  //   2. a reader's fileLock;
  //   3. the reader's own lock (TgaReader::lock, the QuickTime runtime's).
  // An image sequence's locks come before those of its frames' readers.
  // A lock is only ever taken with nothing later in the order held. No
  // thread waits for a read, a write or another thread while it holds a
  // fileLock or a Targa reader's lock: they are held for short work only
  // (open, close, issue a read, bookkeeping), so that the cache and every
  // other user of the file never stall behind a slow volume.
  CRITICAL_SECTION fileLock;
  // The file the first open found at path; every reopen must find it
  // again, or a file made later at the path would be read as this one.
  // Changed only under fileLock.
  FileIdentity identity;

  // Reads and a rewrite of the file (AviReader::WriteMetadata) exclude each
  // other. A write waits until no read is in flight, then keeps every read
  // out until it has closed its handle again; no read is ever issued on the
  // write handle. A read arriving while a write holds the file is refused,
  // so callers first wait, holding no lock, until no write holds it.
  // 0, or ERROR_TIMEOUT when a write still holds the file after timeoutMs.
  HRESULT WaitForWrite(DWORD timeoutMs) noexcept;
  // The write's side: waits (bounded) for the reads in flight, closes the
  // read handle and opens the file for writing. 0, or an error with nothing
  // held.
  HRESULT BeginFileWrite() noexcept;
  // Closes the write handle and lets reads in again.
  void EndFileWrite() noexcept;

 protected:
  // Bytes the frame reads need: the readers may raise it when a file's frames
  // are larger than its format says.
  uint32_t readBytes;

 private:
  bool WriteIsMine() noexcept;
  HRESULT WaitForWriteSince(DWORD started) noexcept;
  // The read of overlapped, issued on the handle, is done.
  void ReadDone(OVERLAPPED* overlapped) noexcept;
  // Issues a read on the handle under fileLock and counts it in while it
  // is pending.
  HRESULT IssueCountedRead(void* buffer, uint32_t count, OVERLAPPED* overlapped, uint32_t minimum) noexcept;

  // Under fileLock: reads issued and not yet waited for, and the thread of
  // the write that holds the file (0 when none).
  static const uint32_t kMaxReadsInFlight = 64;
  OVERLAPPED* readsInFlight_[kMaxReadsInFlight];
  uint32_t readsInFlightCount_;
  DWORD writer_;
  // The write's own handle while it is the file's: closed by EndFileWrite
  // alone, so that no reader ever sees the file closed under a write.
  HANDLE writeHandle_;
  // Manual-reset: set while no read is in flight, and while no write holds
  // the file.
  HANDLE noReads_;
  HANDLE noWrite_;
};

// A read refused because a rewrite of the file holds it.
const HRESULT kRefusedByWrite = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);

// Win32 errors as the readers report them.
inline HRESULT HresultFromLastError() noexcept {
  DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}
