// A numbered series of still files (name0100.tga, name0101.tga, ...) read as
// one clip. The first frame is opened at once; a scan thread opens the
// following numbers until one is missing.
#pragma once
#include <string>

#include "MediaReader.h"
#include "ReaderFactory.h"

// Frame readers in fixed blocks that never move once made, so playback can
// look a frame up while the scan thread appends.
struct ImageSequenceFrames {
  static const uint32_t kBlockBits = 10;
  static const uint32_t kBlockSize = 1u << kBlockBits;
  static const uint32_t kMaxBlocks = 1024;
  static const uint32_t kMaxFrames = kBlockSize * kMaxBlocks;
  MediaReader** blocks[kMaxBlocks];
  MediaReader* At(uint32_t i) const { return blocks[i >> kBlockBits][i & (kBlockSize - 1)]; }
};

// Prefix, number of a minimum width, suffix: used as literal text.
struct ImageSequencePattern {
  std::string prefix;
  std::string suffix;
  uint32_t width = 0;
};

class ImageSequenceReader : public MediaReader {
 public:
  ImageSequenceReader(const char* path, uint32_t fileType, HRESULT* result);
  ~ImageSequenceReader() override;
  HRESULT Open() noexcept override;
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept override;
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override;
  uint32_t ReadBufferSize() noexcept override;

  // Ends the scan thread (waiting for it) and closes the file.
  void StopScan() noexcept;
  // Frames found so far, as published by the scan.
  uint32_t FramesFound() const noexcept;
  // Name of frame i (empty when the number would not fit).
  std::string FrameName(uint32_t i) const;

  uint32_t fileType;
  ImageSequencePattern pattern;
  uint32_t nameCapacity;
  int32_t startNumber;
  std::string nameBuffer;  // used by the scan thread only
  ImageSequenceFrames frames;
  volatile LONG stopScan;
  HANDLE scanThread;

 private:
  HRESULT BuildPattern() noexcept;
  HRESULT OpenNextFrame() noexcept;
  MediaReader* FrameReader(uint32_t frame, HRESULT* error) const noexcept;
  static DWORD WINAPI ScanThread(void* self);
  void WaitForScan() noexcept;
};
